// The running top-`depth` selection of a tile of queries over a scan: kept rows,
// per-query cutoffs and histograms, the batched pending hits, and the final
// (distance, row) order by counting.
#pragma once

#include "batch_buffer.hpp"
#include "hamming_codes.hpp"

namespace nuvaro {
namespace hamming_detail {

// Queries that share one pass over the codes: the AVX-512 scan holds them in
// four vectors of eight lanes.
constexpr int kMaxTile = 32;

// Hits waiting for acceptance, packed as distance << kPendingDistanceShift |
// query << kPendingQueryShift | row. A scan flushes them past kPendingFlushAt;
// the buffer has room for one more row of whole vectors beyond that.
constexpr int kPendingQueryShift = 32;
constexpr int kPendingDistanceShift = 38;
constexpr int64_t kPendingFlushAt = 1024;
constexpr int64_t kPendingCapacity = kPendingFlushAt + 2 * kMaxTile;
// The fewest batched rows worth a settle (256 KiB of entries).
constexpr int64_t kMinSettleEntries = int64_t(1) << 15;

// Running top-`depth` selection for a tile of queries, by counting.
//
// Rows arrive in ascending row order. A query keeps every row whose distance
// is below its `cutoff`, the smallest distance t at which the kept rows with
// distance <= t number at least `depth`: any later row at distance >= cutoff
// has `depth` earlier rows that beat it in (distance, row) order. A histogram
// of the kept distances moves the cutoff down, and the final order is a
// counting sort by distance, stable in row order; no comparison sort.
//
// Two ways to keep rows. Offered one by one (the default), each hit updates
// its query's histogram and cutoff at once, so the cutoff is as tight as it
// can be after every row: right when it starts loose. Batched (a scan that
// starts from a sample's cutoffs, which are already near the final ones), hits
// are only appended to one buffer for the whole tile, in the order found, and
// histograms, cutoffs and compaction are settled for every query together
// when the buffer fills and when the scan ends: a hit then costs a sequential
// store instead of a scattered read-modify-write of four counters.
class TileSelection {
public:
    // Room for tiles of up to max_tile queries.
    // `dense_hits`: rows will pass the cutoff often (a deep shortlist over
    // few candidates), so the one-query scan queues them without a branch.
    TileSelection(int64_t dim, int64_t capacity, int max_tile, bool dense_hits = false)
        : dim_(dim),
          dense_hits_(dense_hits),
          max_tile_(max_tile),
          capacity_(capacity),
          words_per_row_(hamming_words_per_row(dim)),
          query_words_(size_t(std::max<int64_t>(words_per_row_, 1) * kMaxTile)),
          row_words_(size_t(std::max<int64_t>(words_per_row_, 1))),
          histograms_(size_t((dim + 2) * max_tile)),
          pending_(size_t(kPendingCapacity)),
          // Left uninitialised: only slots below kept_count_ (or, batched, below
          // pending_count_) are ever read. The tail is the room a last row's
          // vector stores may write past the batched flush point.
          kept_(make_batch_buffer<uint64_t>(size_t(capacity * max_tile + kPendingCapacity))) {}

    int64_t words_per_row() const noexcept { return words_per_row_; }
    // Batched hits always go to the pending buffer.
    bool dense_hits() const noexcept { return dense_hits_ || batched_; }
    bool batched() const noexcept { return batched_; }
    int tile_size() const noexcept { return tile_size_; }
    const uint64_t* query_words() const noexcept { return query_words_.data(); }
    const uint64_t* cutoffs() const noexcept { return cutoffs_; }
    uint64_t cutoff(int q) const noexcept { return cutoffs_[q]; }

    // Encodes `count` (at most max_tile) queries into the word-major tile
    // layout (word j of query q at j * kMaxTile + q) and clears every
    // selection, which will keep up to `depth` (at most the constructor's) rows.
    // `batched`: keep rows batched (see the class comment); only when the
    // capacity leaves room for every query's `depth` rows and as many again.
    void start(const float* queries, int count, const float* medians, int64_t depth, bool batched = false) noexcept {
        tile_size_ = count;
        set_batched(batched && capacity_ >= 2 * depth, depth);
        std::fill(query_words_.begin(), query_words_.end(), 0);
        for (int q = 0; q < count; ++q) {
            encode_median_bits(queries + int64_t(q) * dim_, medians, dim_, row_words_.data());
            for (int64_t j = 0; j < words_per_row_; ++j) query_words_[size_t(j * kMaxTile + q)] = row_words_[size_t(j)];
        }
        for (int q = 0; q < kMaxTile; ++q) {
            // Lanes past the tile accept nothing.
            cutoffs_[q] = q < count ? uint64_t(dim_ + 1) : 0;
            starting_cutoffs_[q] = cutoffs_[q];
        }
        clear(depth);
    }

    // After a scan of a sample: restarts every selection with `depth`,
    // taking only rows no farther than the farthest row the sample kept.
    // Too tight a start is detected by queries_started_too_tight().
    void restart_within_sample_cutoffs(int64_t depth) noexcept {
        set_batched(capacity_ >= 2 * depth, depth);
        for (int q = 0; q < tile_size_; ++q) {
            cutoffs_[q] = std::min(cutoffs_[q] + 1, uint64_t(dim_ + 1));
            starting_cutoffs_[q] = cutoffs_[q];
        }
        clear(depth);
    }

    // Writes the queries that found fewer than `depth` rows within their
    // starting cutoff to `queries` (room for the tile) and returns how many:
    // once `depth` rows are kept the cutoff falls below its start. After finish().
    int queries_started_too_tight(int* queries) const noexcept {
        int count = 0;
        for (int q = 0; q < tile_size_; ++q)
            if (starting_cutoffs_[q] <= uint64_t(dim_) && cutoffs_[q] == starting_cutoffs_[q]) queries[count++] = q;
        return count;
    }

    // Called only for distance < cutoff(q); after the first `depth` rows it is rare.
    void accept(int q, uint32_t row, uint32_t distance) noexcept {
        if (batched_) return append(q, row, distance);
        offer(q, row, distance, true);
    }

    // The buffer that the vector scans queue hits in, packed as
    // distance << kPendingDistanceShift | query << kPendingQueryShift | row.
    // A scan starts appending at pending_count(), hands the buffer over with
    // flush() once its count passes flush_at() (a row's hits may go up to
    // 2 * kMaxTile entries past it) and continues at the count flush()
    // returns, then ends with end_scan(): the cutoffs may have moved at each.
    uint64_t* pending() noexcept { return batched_ ? kept_.get() : pending_.data(); }
    int64_t pending_count() const noexcept { return pending_count_; }
    int64_t flush_at() const noexcept { return batched_ ? settle_at_ : kPendingFlushAt; }
    int64_t flush(int64_t count) noexcept {
        if (!batched_) {
            accept_pending(count);
            return 0;
        }
        pending_count_ = count;
        settle();
        return pending_count_;
    }
    void end_scan(int64_t count) noexcept {
        if (batched_)
            pending_count_ = count;
        else
            accept_pending(count);
    }

    // After the last scan of a pass: makes the cutoffs final. Batched rows are
    // only counted: the rows that no longer fit are dropped as emit_tile places
    // the others, rather than by a pass of their own.
    void finish() noexcept {
        if (batched_) count_and_cut();
    }

    // Writes the tile's shortlists, query q's `depth` slots from out + q * depth,
    // padded with -1; after finish().
    void emit_tile(int32_t* out) noexcept {
        if (!batched_) {
            for (int q = 0; q < tile_size_; ++q) emit(q, out + q * depth_);
            return;
        }
        // finish() left each query's histogram up to its cutoff, the cutoff's own
        // count cut to the rows that fit; it becomes each distance's next output slot.
        uint32_t counts[kMaxTile];
        for (int q = 0; q < tile_size_; ++q) {
            uint32_t* histogram = histogram_of(q);
            const uint64_t last = std::min<uint64_t>(cutoffs_[q], uint64_t(dim_));
            uint32_t next = 0;
            for (uint64_t t = 0; t <= last; ++t) {
                const uint32_t count = histogram[t];
                histogram[t] = next;
                next += count;
            }
            counts[q] = next;
        }
        // Rows past the cutoff, and rows at it once its slots are taken (they come
        // in row order), are written to a sink slot instead: no branch per row. Locals
        // rather than members, which the stores could otherwise alias.
        uint64_t cutoffs[kMaxTile];
        std::copy_n(cutoffs_, kMaxTile, cutoffs);
        const uint64_t* const entries = kept_.get();
        const int64_t entry_count = pending_count_;
        uint32_t* const histograms = histograms_.data();
        const int64_t histogram_size = dim_ + 2;
        const int64_t depth = depth_;
        int32_t sink;
        for (int64_t i = 0; i < entry_count; ++i) {
            const uint64_t entry = entries[i];
            const int64_t q = int64_t((entry >> kPendingQueryShift) & (kMaxTile - 1));
            const uint64_t distance = entry >> kPendingDistanceShift;
            uint32_t* const slot = histograms + q * histogram_size + int64_t(distance);
            const uint32_t place = *slot;
            const uint32_t keep =
                uint32_t(distance < cutoffs[q]) | (uint32_t(distance == cutoffs[q]) & uint32_t(place < counts[q]));
            // The target picked by a mask: compilers turn a conditional into a branch here.
            const uintptr_t pick = uintptr_t(0) - keep;
            int32_t* const target = reinterpret_cast<int32_t*>(
                ((reinterpret_cast<uintptr_t>(out + q * depth) + uintptr_t(place) * sizeof(int32_t)) & pick) |
                (reinterpret_cast<uintptr_t>(&sink) & ~pick));
            *target = int32_t(uint32_t(entry));
            *slot = place + keep;
        }
        for (int q = 0; q < tile_size_; ++q) std::fill(out + q * depth_ + counts[q], out + (q + 1) * depth_, int32_t(-1));
    }

    // Accepts the first `count` pending hits that are still below their
    // query's cutoff, in the order found: rows ascending for each query.
    // Deep shortlists accept about half of what they are offered, so the
    // test is arithmetic rather than a branch.
    void accept_pending(int64_t count) noexcept {
        for (int64_t i = 0; i < count; ++i) {
            const uint64_t entry = pending_[size_t(i)];
            const int q = int((entry >> kPendingQueryShift) & (kMaxTile - 1));
            const uint32_t distance = uint32_t(entry >> kPendingDistanceShift);
            offer(q, uint32_t(entry), distance, distance < cutoffs_[q]);
        }
    }

    // Writes query q's shortlist, `depth` slots, padded with -1.
    void emit(int q, int32_t* out) noexcept {
        uint32_t* histogram = histogram_of(q);
        const uint64_t cutoff = cutoffs_[q];
        // The histogram becomes each distance's next output slot; rows at the
        // cutoff take the slots that nearer rows leave, in row order.
        uint32_t next = 0;
        for (uint64_t t = 0; t < cutoff; ++t) {
            const uint32_t count = histogram[t];
            histogram[t] = next;
            next += count;
        }
        histogram[cutoff] = next;
        // Compaction leaves exactly the rows that belong in the shortlist, so
        // placing them needs no test per row.
        compact(q);
        const uint64_t* kept = kept_.get() + q * capacity_;
        for (int64_t i = 0; i < kept_count_[q]; ++i) out[histogram[kept[i] >> 32]++] = int32_t(uint32_t(kept[i]));
        std::fill(out + histogram[cutoff], out + depth_, int32_t(-1));
    }

private:
    uint32_t* histogram_of(int q) noexcept { return histograms_.data() + q * (dim_ + 2); }

    // Keeps the row when `keep` (distance < cutoff(q)); otherwise the slot
    // written is simply not counted. Distances never pass dim, so the
    // histogram slot touched always exists.
    NUVARO_HAMMING_ALWAYS_INLINE void offer(int q, uint32_t row, uint32_t distance, bool keep) noexcept {
        if (NUVARO_HAMMING_UNLIKELY(kept_count_[q] == capacity_)) {
            compact(q);
            // Unreachable (a full buffer means every candidate was kept), but
            // never write past this query's slots.
            if (kept_count_[q] == capacity_) return;
        }
        kept_[size_t(q * capacity_ + kept_count_[q])] = (uint64_t(distance) << 32) | row;
        kept_count_[q] += keep;
        uint32_t* histogram = histogram_of(q);
        histogram[distance] += keep;
        below_[q] += keep;
        if (below_[q] >= uint64_t(depth_)) {
            uint64_t cutoff = cutoffs_[q];
            uint64_t below = below_[q];
            while (below >= uint64_t(depth_)) {
                --cutoff;
                below -= histogram[cutoff];
            }
            cutoffs_[q] = cutoff;
            below_[q] = below;
        }
    }

    // Out of line: the scalar scans inline accept() into their inner loops.
    NUVARO_HAMMING_NOINLINE void append(int q, uint32_t row, uint32_t distance) noexcept {
        kept_[size_t(pending_count_++)] =
            uint64_t(distance) << kPendingDistanceShift | uint64_t(q) << kPendingQueryShift | row;
        if (pending_count_ > flush_at()) settle();
    }

    // Batched: moves every query's cutoff to the distance of its depth-th
    // nearest row so far and drops the rows that can no longer enter, as
    // offer() and compact() would have, in one pass to count and one to
    // compact. Leaves at most `depth` rows per query, and the histogram of
    // those rows up to the cutoff (the cutoff's own count cut to the rows kept).
    NUVARO_HAMMING_NOINLINE void settle() noexcept {
        count_and_cut();
        uint64_t cutoffs[kMaxTile];
        int64_t room_at_cutoff[kMaxTile];
        std::copy_n(cutoffs_, kMaxTile, cutoffs);
        std::copy_n(room_at_cutoff_, kMaxTile, room_at_cutoff);
        uint64_t* const entries = kept_.get();
        const int64_t entry_count = pending_count_;
        int64_t write = 0;
        for (int64_t i = 0; i < entry_count; ++i) {
            const uint64_t entry = entries[i];
            const int64_t q = int64_t((entry >> kPendingQueryShift) & (kMaxTile - 1));
            const uint64_t distance = entry >> kPendingDistanceShift;
            const bool at_cutoff = distance == cutoffs[q];
            const bool stays = (distance < cutoffs[q]) | (at_cutoff & (room_at_cutoff[q] > 0));
            room_at_cutoff[q] -= at_cutoff;
            entries[write] = entry;
            write += stays;
        }
        pending_count_ = write;
    }

    // settle()'s count: every query's histogram of its batched rows, its cutoff
    // moved to the distance of its depth-th nearest row, that distance's count
    // cut to the rows that fit (room_at_cutoff_).
    void count_and_cut() noexcept {
        const uint64_t* const entries = kept_.get();
        const int64_t entry_count = pending_count_;
        uint32_t* const histograms = histograms_.data();
        const int64_t histogram_size = dim_ + 2;
        std::fill(histograms, histograms + histogram_size * tile_size_, 0u);
        for (int64_t i = 0; i < entry_count; ++i) {
            const uint64_t entry = entries[i];
            const int64_t q = int64_t((entry >> kPendingQueryShift) & (kMaxTile - 1));
            ++histograms[q * histogram_size + int64_t(entry >> kPendingDistanceShift)];
        }
        for (int q = 0; q < tile_size_; ++q) {
            // Rows lie below the cutoff, or at it when an earlier settle left
            // them there (they were then among the first `depth`).
            uint32_t* histogram = histogram_of(q);
            const uint64_t last = std::min<uint64_t>(cutoffs_[q], uint64_t(dim_));
            int64_t below = 0;
            uint64_t t = 0;
            while (t <= last && below + int64_t(histogram[t]) < depth_) below += histogram[t++];
            // Fewer than `depth` rows: all stay, and none lies at the cutoff.
            room_at_cutoff_[q] = depth_;
            if (t <= last) {
                // Rows at t fill the shortlist: later rows at t or beyond are refused.
                cutoffs_[q] = t;
                room_at_cutoff_[q] = depth_ - below;
                histogram[t] = uint32_t(room_at_cutoff_[q]);
            }
        }
    }

    // Batched rows are settled once they are twice what a settle may leave (every
    // query's `depth` rows), at least kMinSettleEntries: a shallow pass (a sample)
    // then settles often in a buffer that stays in L2, moving its cutoffs down as
    // it goes, and each settle costs no more than the rows appended since the last.
    void set_batched(bool batched, int64_t depth) noexcept {
        batched_ = batched;
        settle_at_ = std::min(capacity_ * max_tile_, std::max(kMinSettleEntries, 2 * depth * tile_size_));
    }

    void clear(int64_t depth) noexcept {
        depth_ = depth;
        pending_count_ = 0;
        for (int q = 0; q < kMaxTile; ++q) {
            below_[q] = 0;
            kept_count_[q] = 0;
        }
        std::fill(histograms_.begin(), histograms_.begin() + (dim_ + 2) * tile_size_, 0u);
    }

    // Drops the rows that can no longer reach the shortlist: those past the
    // cutoff, and those at it beyond the first depth - below (later rows at
    // the cutoff are refused, and more rows below it only need fewer of
    // them). At most `depth` rows stay, so at least depth + 256 slots of the
    // 2 * depth + 256 come free and compaction costs O(1) per kept row.
    NUVARO_HAMMING_NOINLINE void compact(int q) noexcept {
        uint64_t* kept = kept_.get() + q * capacity_;
        const uint64_t cutoff = cutoffs_[q];
        int64_t room_at_cutoff = depth_ - int64_t(below_[q]);
        int64_t write = 0;
        for (int64_t i = 0; i < kept_count_[q]; ++i) {
            const uint64_t distance = kept[i] >> 32;
            const bool at_cutoff = distance == cutoff;
            const bool stays = distance < cutoff || (at_cutoff && room_at_cutoff > 0);
            room_at_cutoff -= at_cutoff;
            kept[write] = kept[i];
            write += stays;
        }
        kept_count_[q] = write;
    }

    int64_t dim_;
    bool dense_hits_;
    bool batched_ = false;
    int max_tile_;
    int64_t depth_ = 0;
    int64_t pending_count_ = 0;  // batched: rows in kept_
    int64_t capacity_;
    int64_t settle_at_ = 0;  // batched: flush_at()
    int64_t words_per_row_;
    int tile_size_ = 0;
    std::vector<uint64_t> query_words_;
    std::vector<uint64_t> row_words_;
    std::vector<uint32_t> histograms_;  // max_tile x (dim + 2)
    std::vector<uint64_t> pending_;
    BatchBuffer<uint64_t> kept_;  // max_tile x capacity; distance << 32 | row
    alignas(64) uint64_t cutoffs_[kMaxTile] = {};
    uint64_t starting_cutoffs_[kMaxTile] = {};
    uint64_t below_[kMaxTile] = {};  // kept rows below the cutoff
    int64_t kept_count_[kMaxTile] = {};
    int64_t room_at_cutoff_[kMaxTile] = {};  // batched: see count_and_cut()
};

}  // namespace hamming_detail
}  // namespace nuvaro
