// Time per candidate of nuvaro::l2_topk_over_candidates (the core of
// `_search` / `_search_opt`) on randomly placed candidate rows of a large
// code matrix, so that almost every row comes from DRAM as in a real rerank.
//
//   g++ -std=c++17 -O3 -fopenmp -Isrc/native benchmarks/native/bench_l2_topk.cpp -o /tmp/bench_l2_topk
//   /tmp/bench_l2_topk [--rows N] [--queries Q] [--width W] [--threads T] [--variant scalar|avx2|avx512bw]
//                      [--no-hugepages] [--warm] [--hot]
//                      [--dims 128,384,768] [--ks 10,100]
//
//   /tmp/bench_l2_topk --paths query,rows:256,rows:1024 ...
//
// --paths lists the rerank paths compared: "query" is the per-query path,
// "rows:Q" the storage-order path with Q queries per chunk, "auto" the
// path and chunk plan_row_order picks; every repetition runs each path once,
// on the same candidates, in the order given. --flush-mib sets the buffer
// read before each run (0 skips it).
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

// One rerank path of --paths: the per-query path (chunk 0), the storage-order
// path with a fixed chunk, or the one plan_row_order picks (chunk -1).
struct RerankPath {
    std::string name;
    int64_t chunk;
};

std::vector<RerankPath> parse_paths(const std::string& text) {
    std::vector<RerankPath> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == "query") out.push_back({item, 0});
        else if (item == "auto") out.push_back({item, -1});
        else if (item.rfind("rows:", 0) == 0) out.push_back({item, std::atoll(item.c_str() + 5)});
        else {
            std::fprintf(stderr, "unknown path %s (query, auto or rows:Q)\n", item.c_str());
            std::exit(2);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t n_vectors = 1000000, n_queries = 2000, width = 500, flush_mib = 1024;
    int threads = 1, reps = 3;
    bool hugepages = true, hot = false, warm = false;
    std::string variant, paths_text = "query";
    std::vector<int64_t> dims = {128, 384, 768}, ks = {10, 100};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? argv[++i] : (std::fprintf(stderr, "missing value\n"), std::exit(2), ""); };
        if (a == "--rows") n_vectors = std::atoll(next());
        else if (a == "--queries") n_queries = std::atoll(next());
        else if (a == "--width") width = std::atoll(next());
        else if (a == "--threads") threads = std::atoi(next());
        else if (a == "--reps") reps = std::atoi(next());
        else if (a == "--variant") variant = next();
        else if (a == "--paths") paths_text = next();
        else if (a == "--flush-mib") flush_mib = std::atoll(next());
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
    const std::vector<RerankPath> paths = parse_paths(paths_text);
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
    if (warm) flush_mib = 0;
    std::printf(
        "variant=%s rows=%lld queries=%lld width=%lld threads=%d hugepages=%d flush_mib=%lld hot=%d "
        "prefetch_lines=%lld\n",
        variant_name, (long long)n_vectors, (long long)n_queries, (long long)width, threads, int(hugepages),
        (long long)flush_mib, int(hot), (long long)nuvaro::kPrefetchLinesInFlight);
    std::printf("%6s %5s %-16s %-12s %10s %12s %12s\n", "dim", "k", "selection", "path", "ns/cand", "Mcand/s",
                "us/query");

    std::mt19937_64 rng(42);
    std::vector<int32_t> candidates(size_t(n_queries * width));
    const uint64_t candidate_range = uint64_t(hot ? std::min<int64_t>(256, n_vectors) : n_vectors);
    MappedBytes flush_buffer(flush_mib > 0 ? size_t(flush_mib) << 20 : 64, false);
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
                std::vector<double> best(paths.size(), 1e300);
                std::vector<std::string> labels(paths.size());
                for (int rep = 0; rep < reps; ++rep) {
                    for (auto& c : candidates) c = int32_t(rng() % candidate_range);
                    for (size_t p = 0; p < paths.size(); ++p) {
                        int64_t chunk = paths[p].chunk;
                        nuvaro::RowOrderPlan plan =
                            chunk < 0 ? nuvaro::plan_row_order(n_vectors, n_queries, dim, width, threads)
                                      : nuvaro::row_order_plan_for_chunk(n_vectors, dim, width, chunk);
                        chunk = plan.queries_per_chunk;
                        labels[p] = paths[p].chunk < 0 ? "auto:" + std::to_string(chunk) : paths[p].name;
                        std::vector<unsigned char> memory(size_t(threads) * size_t(plan.bytes_per_thread()) + 64);
                        nuvaro::RowOrderScratch row_order{plan, memory.data() + (64 - reinterpret_cast<uintptr_t>(
                                                                                          memory.data()) % 64)};
                        if (flush_mib > 0) {
                            uint64_t sum = 0;
                            for (size_t i = 0; i < flush_buffer.size; i += 64) sum += flush_buffer.data[i];
                            flush_sink = flush_sink + sum;
                        }
                        const auto t0 = std::chrono::steady_clock::now();
                        nuvaro::l2_topk_over_candidates(vectors.data, n_vectors, queries.data(), n_queries, dim,
                                                        candidates.data(), width, k, sel, threads, sd.data(),
                                                        si.data(), ids.data(), dists.data(), fn, 0, nullptr,
                                                        chunk > 0 ? &row_order : nullptr);
                        const auto t1 = std::chrono::steady_clock::now();
                        best[p] = std::min(best[p], std::chrono::duration<double, std::nano>(t1 - t0).count());
                    }
                }
                for (size_t p = 0; p < paths.size(); ++p) {
                    const double per = best[p] / double(n_queries * width);
                    std::printf("%6lld %5d %-16s %-12s %10.1f %12.2f %12.1f\n", (long long)dim, k,
                                sel == nuvaro::TopKSelection::MaxHeap ? "max-heap" : "sorted-insertion",
                                labels[p].c_str(), per, 1e3 / per, best[p] / 1e3 / double(n_queries));
                }
            }
        }
    }
    return 0;
}
