// Stopping a long loop early at the caller's request (Ctrl-C), between blocks of work,
// never per row. Only the thread that made the check polls it (the master of an OpenMP
// team); every thread reads the latched answer, so a team skips the blocks that remain.
// A poll asks the caller at most once per interval, and not before the first interval
// has passed, so short work never asks at all.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nuvaro {

class StopCheck {
public:
    using Clock = std::chrono::steady_clock;
    // Asks whether to stop; called only from the polling thread.
    using Ask = bool (*)(void* context);

    StopCheck() noexcept = default;
    StopCheck(Ask ask, void* context, Clock::duration interval) noexcept
        : ask_(ask), context_(context), interval_(interval), next_(Clock::now() + interval) {}

    // The polling thread, between blocks: true once a stop has been asked for.
    bool poll() noexcept {
        if (stopped()) return true;
        if (!ask_) return false;
        const Clock::time_point now = Clock::now();
        if (now < next_) return false;
        next_ = now + interval_;
        if (ask_(context_)) stopped_.store(true, std::memory_order_relaxed);
        return stopped();
    }

    // Any thread.
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

private:
    Ask ask_ = nullptr;
    void* context_ = nullptr;
    Clock::duration interval_{};
    Clock::time_point next_{};
    std::atomic<bool> stopped_{false};
};

// Thrown by a computation that a StopCheck ended part-way; it has published nothing.
struct Stopped {};

// body(start, stop) over consecutive blocks of [0, n), polling `check` (may be null)
// before each block; false when it stopped before the end.
template <typename Body>
bool for_each_block(int64_t n, int64_t block, StopCheck* check, Body&& body) {
    block = std::max<int64_t>(block, 1);
    for (int64_t start = 0; start < n; start += block) {
        if (check && check->poll()) return false;
        body(start, std::min(start + block, n));
    }
    return true;
}

// One thread's view of a StopCheck inside a loop that may run on an OpenMP team: the
// team's master (the thread that made the check) polls at its first item and then once
// every `every` items (a master that a dynamic schedule leaves few items still polls),
// every other thread reads the latched answer, so a team skips what remains soon after a
// stop. Made inside the parallel region, one per thread.
class StopProbe {
public:
    StopProbe(StopCheck* stop, int64_t every) noexcept
        : stop_(stop), every_(std::max<int64_t>(every, 1)), master_(is_master()) {}

    // True once a stop has been asked for; `stop` null never stops.
    bool stop_now() noexcept {
        if (!stop_) return false;
        if (master_ && ++count_ >= every_) {
            count_ = 0;
            return stop_->poll();
        }
        return stop_->stopped();
    }

private:
    static bool is_master() noexcept {
#ifdef _OPENMP
        return omp_get_thread_num() == 0;
#else
        return true;
#endif
    }

    StopCheck* stop_;
    int64_t every_;
    int64_t count_ = every_ - 1;
    bool master_;
};

}  // namespace nuvaro
