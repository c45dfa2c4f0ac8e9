// Tests of nuvaro/hit_positions.hpp: a key's position with deleted keys taken out,
// against a renumbering done by hand; the mask marks exactly its positions, none outside
// its rows; the first unmarked position is found wherever it is, and empty slots (-1)
// never count.
#include "nuvaro/hit_positions.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include "check.hpp"

static void check_key_positions() {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        const int64_t keys = 1 + static_cast<int64_t>(rng() % 300);
        std::vector<int64_t> gone, position(static_cast<size_t>(keys), -1);
        int64_t next = 0;
        for (int64_t key = 0; key < keys; ++key) {
            if (rng() % 3 == 0) gone.push_back(key);
            else position[static_cast<size_t>(key)] = next++;
        }
        // The same keys taken out, dealt into two arrays as the gated index keeps them.
        std::vector<int64_t> older, recent;
        for (int64_t key : gone) (rng() % 2 ? older : recent).push_back(key);
        for (int64_t key = 0; key < keys; ++key) {
            if (position[static_cast<size_t>(key)] < 0) continue;
            CHECK_MSG(nuvaro::key_position(key, gone.data(), static_cast<int64_t>(gone.size())) ==
                          position[static_cast<size_t>(key)],
                      "round %d, key %lld", round, static_cast<long long>(key));
            CHECK(nuvaro::key_position(key, older.data(), static_cast<int64_t>(older.size()), recent.data(),
                                       static_cast<int64_t>(recent.size())) == position[static_cast<size_t>(key)]);
        }
    }
    CHECK(nuvaro::key_position(7, nullptr, 0) == 7);
}

static void check_masks() {
    for (int64_t rows : {0, 1, 63, 64, 65, 200}) {
        std::vector<uint64_t> bits(static_cast<size_t>((rows + 63) / 64 + 1), 0);
        std::vector<int64_t> all;
        for (int64_t p = 0; p < rows; p += 3) {
            bits[static_cast<size_t>(p / 64)] |= uint64_t{1} << (p % 64);
            all.push_back(p);
        }
        for (int64_t p = -2; p < rows + 70; ++p)
            CHECK_MSG(nuvaro::marked(bits.data(), rows, p) == (p >= 0 && p < rows && p % 3 == 0),
                      "rows %lld, position %lld", static_cast<long long>(rows), static_cast<long long>(p));
        CHECK(nuvaro::first_unmarked(all.data(), static_cast<int64_t>(all.size()), bits.data(), rows) == -1);
        std::vector<int64_t> slots = all;
        slots.insert(slots.begin(), -1);
        CHECK(nuvaro::first_unmarked(slots.data(), static_cast<int64_t>(slots.size()), bits.data(), rows) == -1);
        if (rows > 2) {
            for (size_t at : {size_t{0}, slots.size() / 2, slots.size() - 1}) {
                std::vector<int64_t> bad = slots;
                bad[at] = 1;  // 1 % 3 != 0: never marked
                CHECK_MSG(nuvaro::first_unmarked(bad.data(), static_cast<int64_t>(bad.size()), bits.data(), rows) ==
                              static_cast<int64_t>(at),
                          "rows %lld, bad at %zu", static_cast<long long>(rows), at);
            }
        }
        const int64_t past[] = {rows};  // the first row past the mask
        CHECK(nuvaro::first_unmarked(past, 1, bits.data(), rows) == 0);
        // Only -1 is an empty slot: any other negative value is no position.
        for (int64_t negative : {int64_t{-2}, int64_t{-64}, INT64_MIN}) {
            const int64_t odd[] = {-1, negative};
            CHECK(nuvaro::first_unmarked(odd, 2, bits.data(), rows) == 1);
        }
    }
}

int main() {
    check_key_positions();
    check_masks();
    return nuvaro_test::summary("test_hit_positions");
}
