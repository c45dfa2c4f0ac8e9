// Tests of nuvaro/pending_slots.hpp: the fold policy, and dead slots against a plain
// list of the live slots, through random deletions.
#include "nuvaro/pending_slots.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "check.hpp"

static void test_fold_policy() {
    using nuvaro::fold_due;
    using nuvaro::kFoldFloor;
    using nuvaro::kFoldShare;
    CHECK(!fold_due(kFoldFloor, 0) && fold_due(kFoldFloor + 1, 0));
    const int64_t main = 100 * kFoldFloor;  // past the floor, the share rules
    CHECK(!fold_due(main / kFoldShare, main) && fold_due(main / kFoldShare + 1, main));
    CHECK(fold_due(9, 0, 8) && !fold_due(8, 0, 8));  // a lowered floor
}

// After every batch of deletions, position_of and slot_of agree with the live slots
// listed in order, and a batch merged in leaves the old one as it was.
static void test_dead_slots_against_a_list() {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        const int64_t slots = 1 + static_cast<int64_t>(rng() % 200);
        std::vector<int64_t> live;
        for (int64_t s = 0; s < slots; ++s) live.push_back(s);
        nuvaro::DeadSlots dead;
        while (live.size() > 1) {
            std::vector<int64_t> doomed;
            for (size_t i = 0; i < live.size(); ++i)
                if (rng() % 5 == 0) doomed.push_back(live[i]);
            const nuvaro::DeadSlots before = dead;
            nuvaro::DeadSlots after = dead.with(doomed);
            CHECK(before.count() == dead.count());
            dead.swap(after);
            std::vector<int64_t> kept;
            for (int64_t s : live)
                if (!std::binary_search(doomed.begin(), doomed.end(), s)) kept.push_back(s);
            live.swap(kept);
            CHECK(dead.count() + static_cast<int64_t>(live.size()) == slots);
            for (size_t p = 0; p < live.size(); ++p) {
                CHECK_MSG(dead.position_of(live[p]) == static_cast<int64_t>(p), "round %d slot %lld", round,
                          static_cast<long long>(live[p]));
                CHECK(dead.slot_of(static_cast<int64_t>(p)) == live[p]);
                CHECK(!dead.is_dead(live[p]));
            }
            for (int64_t s : doomed) CHECK(dead.is_dead(s));
        }
    }
}

int main() {
    test_fold_policy();
    test_dead_slots_against_a_list();
    return nuvaro_test::summary("test_pending_slots");
}
