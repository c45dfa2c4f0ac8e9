// Tests of nuvaro/stop_check.hpp and its use by the coarse stage: a check asks nothing
// within its first interval, a stop latches and ends a block loop before the next block,
// and a coarse-stage fit or append that is stopped throws Stopped and publishes nothing.
#include "nuvaro/stop_check.hpp"
#include "nuvaro/hamming_index.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "check.hpp"

namespace {

struct Asker {
    int asked = 0;
    int stop_after = 0;  // asks answered "go on" before the first "stop"
    static bool ask(void* context) {
        auto* self = static_cast<Asker*>(context);
        return ++self->asked > self->stop_after;
    }
};

template <typename F>
bool throws_stopped(F&& f) {
    try {
        f();
    } catch (const nuvaro::Stopped&) {
        return true;
    }
    return false;
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    {
        // Short work never asks.
        Asker asker;
        nuvaro::StopCheck check(&Asker::ask, &asker, 10s);
        int64_t covered = 0;
        CHECK(nuvaro::for_each_block(1000, 7, &check, [&](int64_t a, int64_t b) { covered += b - a; }));
        CHECK(covered == 1000 && asker.asked == 0);
    }
    {
        // With no interval, the second ask stops the loop before its block, and it stays stopped.
        Asker asker{0, 1};
        nuvaro::StopCheck check(&Asker::ask, &asker, 0s);
        int64_t blocks = 0;
        CHECK(!nuvaro::for_each_block(100, 10, &check, [&](int64_t, int64_t) { ++blocks; }));
        CHECK(blocks == 1 && check.stopped() && check.poll() && asker.asked == 2);
    }
    {
        nuvaro::StopCheck never;
        CHECK(!never.poll() && !never.stopped());
    }
    {
        const int64_t rows = 200000, dim = 16;
        std::vector<float> data(static_cast<size_t>(rows * dim));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 2654435761u) % 1000) - 500.0f;
        nuvaro::HammingIndex index;
        index.fit(data.data(), 1000, dim, false);
        const auto before = index.snapshot();
        for (bool parallel : {false, true}) {
            Asker asker;
            nuvaro::StopCheck check(&Asker::ask, &asker, 0s);
            CHECK(throws_stopped([&] { index.fit(data.data(), rows, dim, parallel, &check); }));
            nuvaro::StopCheck again(&Asker::ask, &asker, 0s);
            CHECK(throws_stopped([&] { index.append(data.data(), rows, parallel, &again); }));
            CHECK(index.snapshot() == before);
        }
        // Unasked, the same calls run to the end.
        index.append(data.data(), rows, true, nullptr);
        CHECK(index.snapshot()->rows == 1000 + rows);
    }
    return nuvaro_test::summary("stop_check");
}
