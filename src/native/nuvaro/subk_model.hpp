// Reading answers off a sampled sub-k grid: for a corpus size and a cutoff, the text
// depth at which one more text candidate stops paying its price, the vector depth, and
// the recall to expect. Corpus sizes and cutoffs are located on their axes in log space
// and blended linearly (extrapolated beyond the ends); the recall is blended in log
// miss-rate space. No Python here: the grid is a set of pointers into arrays that the
// owner keeps alive and never writes, and every routine reads only those arrays and the
// caller's scratch.
//
// Faults of the grid never read outside an array: NaN in a grid or a NaN price gives a
// NaN curve, which lands on the deep end, and every double that becomes an int64 is
// rounded half to even and saturated.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nuvaro::subk {

// A uint16 code q of a grid with range (low, high) stands for low + q * (high - low) / kQuantScale.
constexpr double kQuantScale = 65535.0;
// The smallest miss rate whose logarithm is taken.
constexpr double kMissRateFloor = 1e-9;

// The one logarithm of this model: the axes are built with it and the values located on
// them are taken with it, so a value equal to a node lands exactly on that node.
inline double log_of(double value) { return std::log(value); }

// Nearest integer, ties to even, as an int64; values beyond the int64 range saturate, and
// NaN counts as the top of the range (a depth nothing bounds). Magnitudes of 2^52 and
// more are integers already and are converted as they are. Independent of the
// floating-point rounding mode.
inline int64_t round_half_even(double value) {
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(value) || value >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (value < -kTwo63) return std::numeric_limits<int64_t>::min();
    if (std::fabs(value) >= 4503599627370496.0) return static_cast<int64_t>(value);
    double floor = std::floor(value);
    const double fraction = value - floor;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) floor += 1.0;
    return static_cast<int64_t>(floor);
}

// The arrays of one model. Grids are indexed [corpus node][cutoff node][depth node],
// tables [corpus node][cutoff node]. Every axis has at least two nodes.
struct Grid {
    int64_t n_corpus = 0, n_cut = 0, n_depth = 0;
    const double* log_corpus = nullptr;          // [n_corpus]
    const double* log_cutoff = nullptr;          // [n_cut]
    const int64_t* cutoff = nullptr;             // [n_cut]
    const int64_t* vector_k = nullptr;           // [n_cut]
    const int64_t* recall_needs_corpus = nullptr;  // [n_cut]
    const int64_t* depth = nullptr;              // [n_depth]
    const double* log_depth = nullptr;           // [n_depth]
    const uint16_t* log_value = nullptr;         // marginal recall per candidate, log, coded
    double log_value_low = 0.0, log_value_high = 0.0;
    const double* log_deepest_depth = nullptr;   // [n_corpus]
    const uint16_t* recall = nullptr;            // recall at each depth, coded
    double recall_low = 0.0, recall_high = 0.0;
    const float* recall_at_deep_end = nullptr;   // [n_corpus][n_cut]
    const float* recall_at_cutoff = nullptr;     // [n_corpus][n_cut]

    int64_t cell(int64_t corpus_node, int64_t cutoff_node) const { return corpus_node * n_cut + cutoff_node; }
    // Doubles of scratch one prediction needs.
    int64_t scratch_size() const { return 3 * n_depth; }
};

// Where a value falls on one axis: one node of weight 1, or two neighbouring nodes with
// weights 1 - t and t (t outside [0, 1] beyond the ends of the axis).
struct AxisBracket {
    int32_t count = 1;
    int64_t node[2] = {0, 0};
    double weight[2] = {1.0, 0.0};
};

// How the text depth was settled, which decides where its recall is read.
enum class DepthStatus : int32_t { Rounded = 0, DeepEnd = 1, RaisedToCutoff = 2 };

// Brackets x on an axis of n >= 2 nodes; always the pair of nodes around x, the first
// two below the axis and the last two above it.
inline AxisBracket locate(double x, const double* axis, int64_t n) {
    int64_t lo = 0, hi = n;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (x > axis[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    const int64_t i = lo <= 0 ? 1 : std::min(lo, n - 1);
    const double span = axis[i] - axis[i - 1];
    AxisBracket bracket;
    if (span == 0.0) {
        bracket.node[0] = i - 1;
        return bracket;
    }
    const double t = (x - axis[i - 1]) / span;
    if (t == 0.0 || t == 1.0) {
        bracket.node[0] = t == 0.0 ? i - 1 : i;
        return bracket;
    }
    bracket.count = 2;
    bracket.node[0] = i - 1;
    bracket.node[1] = i;
    bracket.weight[0] = 1.0 - t;
    bracket.weight[1] = t;
    return bracket;
}

// Piecewise-linear interpolation of one point in the table (X, Y) of m >= 1 pairs, X
// ascending, held at the end values outside it (NumPy's interp for one point). NaN in,
// NaN out; a table whose first X is NaN has no node at or below x and gives NaN too.
inline double interpolate(double x, const double* X, const double* Y, int64_t m) {
    if (std::isnan(x)) return x;
    if (x < X[0]) return Y[0];
    if (x > X[m - 1]) return Y[m - 1];
    int64_t lo = 0, hi = m;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (x >= X[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    const int64_t j = lo - 1;
    if (j < 0) return std::numeric_limits<double>::quiet_NaN();
    if (lo == m || x == X[j]) return Y[j];
    const double slope = (Y[j + 1] - Y[j]) / (X[j + 1] - X[j]);
    const double r = (x - X[j]) * slope + Y[j];
    if (!std::isnan(r)) return r;
    const double r2 = (x - X[j + 1]) * slope + Y[j + 1];
    if (!std::isnan(r2) || Y[j] != Y[j + 1]) return r2;
    return Y[j];
}

// The text depth (unrounded) at which the marginal recall of one more candidate falls to
// `price`: +infinity when the curve is still above the price at the deepest node, the
// depth of the peak when even the peak is below it. Uses all of `scratch`.
inline double depth_worth_paying_for(const Grid& g, const AxisBracket& corpus, const AxisBracket& cut,
                                     double* scratch, double price) {
    const int64_t n = g.n_depth;
    double* curve = scratch;
    std::fill(curve, curve + n, 0.0);
    // Blended on the raw codes and dequantised once: the weights sum to 1.
    for (int32_t a = 0; a < corpus.count; ++a) {
        for (int32_t b = 0; b < cut.count; ++b) {
            const double weight = corpus.weight[a] * cut.weight[b];
            const uint16_t* codes = g.log_value + g.cell(corpus.node[a], cut.node[b]) * n;
            for (int64_t k = 0; k < n; ++k) curve[k] = curve[k] + codes[k] * weight;
        }
    }
    const double step = (g.log_value_high - g.log_value_low) / kQuantScale;
    for (int64_t k = 0; k < n; ++k) curve[k] = curve[k] * step + g.log_value_low;

    int64_t peak = 0;
    for (int64_t k = 1; k < n; ++k)
        if (curve[k] > curve[peak]) peak = k;
    const double x = std::log(price);
    if (x >= curve[peak]) return static_cast<double>(g.depth[peak]);
    if (curve[n - 1] >= x) return std::numeric_limits<double>::infinity();
    // The tail from the peak to the deepest node, reversed so that its values ascend.
    const int64_t m = n - peak;
    double* values = scratch + n;
    double* log_depths = scratch + 2 * n;
    for (int64_t d = 0; d < m; ++d) {
        values[d] = curve[n - 1 - d];
        log_depths[d] = g.log_depth[n - 1 - d];
    }
    return std::exp(interpolate(x, values, log_depths, m));
}

// The deepest sampled depth, interpolated (and extrapolated) in log-log space.
inline int64_t deep_end(const Grid& g, const AxisBracket& corpus) {
    double v = 0.0;
    for (int32_t a = 0; a < corpus.count; ++a) v = v + g.log_deepest_depth[corpus.node[a]] * corpus.weight[a];
    return round_half_even(std::exp(v));
}

// The text depth to run at: the depth worth paying for, capped at the deep end first and
// then raised to the cutoff.
inline int64_t text_depth_for(const Grid& g, const AxisBracket& corpus, const AxisBracket& cut, int64_t cutoff,
                              DepthStatus* status, double* scratch, double price) {
    const double depth = depth_worth_paying_for(g, corpus, cut, scratch, price);
    const int64_t deep = deep_end(g, corpus);
    // A NaN depth (NaN price or grid) has no place on the curve: take the deep end.
    if (std::isnan(depth) || depth > static_cast<double>(deep)) {
        *status = DepthStatus::DeepEnd;
        return deep;
    }
    if (static_cast<double>(cutoff) > depth) {
        *status = DepthStatus::RaisedToCutoff;
        return cutoff;
    }
    *status = DepthStatus::Rounded;
    return round_half_even(depth);
}

// The vector depth for a cutoff: linear in the integer cutoffs, extended beyond the ends.
// Differences are taken in 128 bits, so no int64 pair overflows.
inline int64_t vector_k_at(const Grid& g, int64_t cutoff) {
    const int64_t n = g.n_cut;
    int64_t lo = 0, hi = n;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (cutoff > g.cutoff[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    const int64_t i = lo <= 0 ? 1 : std::min(lo, n - 1);
    const __int128 span = static_cast<__int128>(g.cutoff[i]) - g.cutoff[i - 1];
    const double t = span == 0 ? 0.0
                               : static_cast<double>(static_cast<__int128>(cutoff) - g.cutoff[i - 1]) /
                                     static_cast<double>(span);
    const double rise = static_cast<double>(static_cast<__int128>(g.vector_k[i]) - g.vector_k[i - 1]);
    return round_half_even(rise * t + static_cast<double>(g.vector_k[i - 1]));
}

// The recall to expect at `text_depth`, blended in log miss-rate space and held to
// [0, 1]; false when the model gives no estimate for this corpus size. A NaN node recall
// gives a NaN recall.
inline bool recall_at(const Grid& g, const AxisBracket& corpus, const AxisBracket& cut, int64_t corpus_size,
                      int64_t text_depth, DepthStatus status, double* scratch, double* recall) {
    int64_t needs = g.recall_needs_corpus[cut.node[0]];
    if (cut.count == 2) needs = std::max(needs, g.recall_needs_corpus[cut.node[1]]);
    if (corpus_size < needs) return false;
    const double d = log_of(static_cast<double>(std::max<int64_t>(text_depth, 1)));
    const int64_t n = g.n_depth;
    const double step = (g.recall_high - g.recall_low) / kQuantScale;
    double sum = 0.0;
    for (int32_t a = 0; a < corpus.count; ++a) {
        for (int32_t b = 0; b < cut.count; ++b) {
            const int64_t cell = g.cell(corpus.node[a], cut.node[b]);
            double r;
            if (status == DepthStatus::DeepEnd) {
                r = g.recall_at_deep_end[cell];
            } else if (status == DepthStatus::RaisedToCutoff) {
                r = g.recall_at_cutoff[cell];
            } else {
                const uint16_t* codes = g.recall + cell * n;
                for (int64_t k = 0; k < n; ++k) scratch[k] = codes[k] * step + g.recall_low;
                r = interpolate(d, g.log_depth, scratch, n);
            }
            const double miss = 1.0 - r;
            const double floored = std::isnan(miss) ? miss : std::max(kMissRateFloor, miss);
            sum = std::log(floored) * (corpus.weight[a] * cut.weight[b]) + sum;
        }
    }
    // Blends with weights outside [0, 1] (a corpus size beyond the sampled ones) can leave
    // [0, 1]; a recall is a fraction, so it is held there. NaN (a NaN grid) stays NaN.
    const double blended = 1.0 - std::exp(sum);
    *recall = blended < 0.0 ? 0.0 : blended > 1.0 ? 1.0 : blended;
    return true;
}

// The first fault that makes a grid read from a file unusable: the array at fault (its
// name in the model file) and what is wrong with it, or {nullptr, nullptr}. A sound grid
// has axes of values >= 1 that ascend strictly (located by binary search, taken as
// logarithms), ordered finite dequantisation ranges, finite recall tables, deep ends
// and vector depths of at least 1, and finite prices >= 0 (0 asks for the deep end).
struct GridFault {
    const char* array = nullptr;
    const char* problem = nullptr;
    explicit operator bool() const { return array != nullptr; }
};

inline GridFault grid_fault(const Grid& g, const double* prices, int64_t n_prices) {
    const char* kAxis = "must hold values of at least 1 in strictly ascending order";
    auto ascending_from_one = [](const auto* values, int64_t n, double one) {
        for (int64_t i = 0; i < n; ++i)
            if (!(values[i] >= one) || !std::isfinite(static_cast<double>(values[i])) ||
                (i > 0 && !(values[i] > values[i - 1])))
                return false;
        return true;
    };
    // The corpus axis is held as logarithms: a size >= 1 is a logarithm >= 0.
    if (!ascending_from_one(g.log_corpus, g.n_corpus, 0.0)) return {"corpus_size", kAxis};
    if (!ascending_from_one(g.cutoff, g.n_cut, 1.0)) return {"cutoff", kAxis};
    if (!ascending_from_one(g.depth, g.n_depth, 1.0)) return {"depth", kAxis};
    auto ordered = [](double low, double high) { return std::isfinite(low) && std::isfinite(high) && low <= high; };
    if (!ordered(g.recall_low, g.recall_high)) return {"recall_range", "must hold two finite values, low <= high"};
    if (!ordered(g.log_value_low, g.log_value_high))
        return {"log_value_range", "must hold two finite values, low <= high"};
    auto all_finite = [](const float* values, int64_t n) {
        for (int64_t i = 0; i < n; ++i)
            if (!std::isfinite(values[i])) return false;
        return true;
    };
    const int64_t cells = g.n_corpus * g.n_cut;
    if (!all_finite(g.recall_at_deep_end, cells)) return {"recall_at_deep_end", "must hold finite values"};
    if (!all_finite(g.recall_at_cutoff, cells)) return {"recall_at_cutoff", "must hold finite values"};
    for (int64_t i = 0; i < g.n_corpus; ++i)
        if (!(g.log_deepest_depth[i] >= 0.0) || !std::isfinite(g.log_deepest_depth[i]))
            return {"deepest_depth", "must hold finite values of at least 1"};
    for (int64_t j = 0; j < g.n_cut; ++j)
        if (g.vector_k[j] < 1) return {"vector_k", "must hold values of at least 1"};
    for (int64_t k = 0; k < n_prices; ++k)
        if (!(prices[k] >= 0.0) || !std::isfinite(prices[k])) return {"price", "must hold finite values >= 0"};
    return {};
}

struct Prediction {
    int64_t text_k = 0;
    int64_t vector_k = 0;
    bool has_recall = false;
    double recall = 0.0;
};

// The whole answer for a corpus of `corpus_size` (>= 1) asked for `cutoff` results
// (already clipped to the corpus size, >= 1) at `price`. `scratch` holds
// `g.scratch_size()` doubles.
inline Prediction predict(const Grid& g, int64_t corpus_size, int64_t cutoff, double price, double* scratch) {
    const AxisBracket corpus = locate(log_of(static_cast<double>(corpus_size)), g.log_corpus, g.n_corpus);
    const AxisBracket cut = locate(log_of(static_cast<double>(cutoff)), g.log_cutoff, g.n_cut);
    Prediction answer;
    DepthStatus status = DepthStatus::Rounded;
    answer.text_k = text_depth_for(g, corpus, cut, cutoff, &status, scratch, price);
    answer.has_recall = recall_at(g, corpus, cut, corpus_size, answer.text_k, status, scratch, &answer.recall);
    answer.vector_k = vector_k_at(g, cutoff);
    return answer;
}

}  // namespace nuvaro::subk
