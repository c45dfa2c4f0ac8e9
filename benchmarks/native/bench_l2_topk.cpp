// Time per candidate of nuvaro::l2_topk_over_candidates (the core of
// `_search` / `_search_opt`) on randomly placed candidate rows of a large
// code matrix, so that almost every row comes from DRAM as in a real rerank.
//
//   g++ -std=c++17 -O3 -fopenmp -Isrc/native benchmarks/native/bench_l2_topk.cpp -o /tmp/bench_l2_topk
//   /tmp/bench_l2_topk [--rows N] [--queries Q] [--width W] [--threads T] [--variant scalar|avx2|avx512bw]
//                      [--no-hugepages] [--warm] [--hot]
//                      [--dims 128,384,768] [--ks 10,100]
//
// Before every timed run a 1 GiB buffer is read through, so that no row of
// the matrix is left in the (here very large) last-level cache by earlier
// runs, and each run draws fresh candidates. --warm skips the flush.
// --hot draws every candidate from the first 256 rows (cache-resident), which
// isolates the arithmetic and selection cost from memory latency.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nuvaro/l2_topk.hpp"

namespace {

std::vector<int64_t> parse_list(const char* text) {
    std::vector<int64_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long long value = std::strtoll(p, &end, 10);
        if (end == p) break;  // not a number: ignore the rest
        out.push_back(value);
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

struct MappedBytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    MappedBytes(size_t n, bool hugepages) : size(n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        // NumPy asks for transparent huge pages on large arrays too, so with
        // them the benchmark sees the TLB behaviour of the real matrix.
        if (hugepages) madvise(p, n, MADV_HUGEPAGE);
        data = static_cast<uint8_t*>(p);
    }
    ~MappedBytes() { munmap(data, size); }
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
};

void fill_random(uint8_t* p, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = rng();
        std::memcpy(p + i, &x, 8);
    }
    for (; i < n; ++i) p[i] = uint8_t(rng());
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n_vectors = 1000000, n_queries = 2000, width = 500;
    int threads = 1;
    bool hugepages = true, hot = false, warm = false;
    std::string variant;
    std::vector<int64_t> dims = {128, 384, 768}, ks = {10, 100};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? argv[++i] : (std::fprintf(stderr, "missing value\n"), std::exit(2), ""); };
        if (a == "--rows") n_vectors = std::atoll(next());
        else if (a == "--queries") n_queries = std::atoll(next());
        else if (a == "--width") width = std::atoll(next());
        else if (a == "--threads") threads = std::atoi(next());
        else if (a == "--variant") variant = next();
        else if (a == "--no-hugepages") hugepages = false;
        else if (a == "--hot") hot = true;
        else if (a == "--warm") warm = true;
        else if (a == "--dims") dims = parse_list(next());
        else if (a == "--ks") ks = parse_list(next());
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    nuvaro::SquaredL2Fn fn = nullptr;
    const char* variant_name = nuvaro::squared_l2_u8_variant();
    for (auto v : {nuvaro::L2Variant::Scalar, nuvaro::L2Variant::Avx2, nuvaro::L2Variant::Avx512bw}) {
        if (variant == nuvaro::l2_variant_name(v)) {
            fn = nuvaro::l2_variant_function(v);
            variant_name = nuvaro::l2_variant_name(v);
            if (fn == nullptr) {
                std::fprintf(stderr, "variant %s not supported here\n", variant.c_str());
                return 2;
            }
        }
    }
    std::printf(
        "variant=%s rows=%lld queries=%lld width=%lld threads=%d hugepages=%d warm=%d hot=%d prefetch_lines=%lld\n",
        variant_name, (long long)n_vectors, (long long)n_queries, (long long)width, threads, int(hugepages),
        int(warm), int(hot), (long long)nuvaro::kPrefetchLinesInFlight);
    std::printf("%6s %5s %-16s %10s %12s\n", "dim", "k", "selection", "ns/cand", "Mcand/s");

    std::mt19937_64 rng(42);
    std::vector<int32_t> candidates(size_t(n_queries * width));
    const uint64_t candidate_range = uint64_t(hot ? std::min<int64_t>(256, n_vectors) : n_vectors);
    MappedBytes flush_buffer(warm ? 64 : size_t(1) << 30, false);
    fill_random(flush_buffer.data, flush_buffer.size, 3);
    volatile uint64_t flush_sink = 0;

    for (int64_t dim : dims) {
        MappedBytes vectors(size_t(n_vectors * dim), hugepages);
        fill_random(vectors.data, vectors.size, 7);
        std::vector<uint8_t> queries(size_t(n_queries * dim));
        fill_random(queries.data(), queries.size(), 9);
        for (int64_t k64 : ks) {
            const int32_t k = int32_t(k64);
            std::vector<int32_t> sd(size_t(threads) * size_t(k)), si(size_t(threads) * size_t(k));
            std::vector<int32_t> ids(size_t(n_queries * k)), dists(size_t(n_queries * k));
            for (auto sel : {nuvaro::TopKSelection::MaxHeap, nuvaro::TopKSelection::SortedInsertion}) {
                double best = 1e300;
                for (int rep = 0; rep < 3; ++rep) {
                    for (auto& c : candidates) c = int32_t(rng() % candidate_range);
                    if (!warm) {
                        uint64_t sum = 0;
                        for (size_t i = 0; i < flush_buffer.size; i += 64) sum += flush_buffer.data[i];
                        flush_sink = flush_sink + sum;
                    }
                    const auto t0 = std::chrono::steady_clock::now();
                    nuvaro::l2_topk_over_candidates(vectors.data, n_vectors, queries.data(), n_queries, dim,
                                                    candidates.data(), width, k, sel, threads, sd.data(), si.data(),
                                                    ids.data(), dists.data(), fn);
                    const auto t1 = std::chrono::steady_clock::now();
                    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
                }
                const double per = best / double(n_queries * width);
                std::printf("%6lld %5d %-16s %10.1f %12.2f\n", (long long)dim, k,
                            sel == nuvaro::TopKSelection::MaxHeap ? "max-heap" : "sorted-insertion", per,
                            1e3 / per);
            }
        }
    }
    return 0;
}
