// Tests of nuvaro/subk_model.hpp: rounding, axis brackets, table interpolation, the
// value-curve depth search with its cap and raise, the vector depth line and the recall
// blend, including the grid faults that must never read outside an array.
#include "nuvaro/subk_model.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"

static bool near(double a, double b, double tolerance = 1e-9) { return std::fabs(a - b) <= tolerance; }

using namespace nuvaro::subk;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A grid of corpus sizes {1000, 10000}, cutoffs {10, 100}, depths {1, 10, 100, 1000}.
// The value curve is linear in log depth from its peak at depth 10 down to the deepest
// node, the same at every node; recall rows hold 0.5, 0.7, 0.9, 0.95 (codes over [0, 1]).
struct Fixture {
    std::vector<double> log_corpus{std::log(1000.0), std::log(10000.0)};
    std::vector<double> log_cutoff{std::log(10.0), std::log(100.0)};
    std::vector<int64_t> cutoff{10, 100};
    std::vector<int64_t> vector_k{20, 200};
    std::vector<int64_t> needs{1000, 5000};
    std::vector<int64_t> depth{1, 10, 100, 1000};
    std::vector<double> log_depth{std::log(1.0), std::log(10.0), std::log(100.0), std::log(1000.0)};
    std::vector<uint16_t> log_value;
    std::vector<double> log_deepest{std::log(1000.0), std::log(4000.0)};
    std::vector<uint16_t> recall;
    std::vector<float> at_deep_end{0.96f, 0.97f, 0.98f, 0.99f};
    std::vector<float> at_cutoff{0.6f, 0.65f, 0.7f, 0.75f};
    std::vector<double> scratch = std::vector<double>(12);
    Grid g;

    Fixture() {
        for (int cell = 0; cell < 4; ++cell) {
            for (uint16_t code : {40000, 60000, 50000, 40000}) log_value.push_back(code);
            for (double r : {0.5, 0.7, 0.9, 0.95}) recall.push_back(static_cast<uint16_t>(std::lround(r * 65535.0)));
        }
        g.n_corpus = 2;
        g.n_cut = 2;
        g.n_depth = 4;
        g.log_corpus = log_corpus.data();
        g.log_cutoff = log_cutoff.data();
        g.cutoff = cutoff.data();
        g.vector_k = vector_k.data();
        g.recall_needs_corpus = needs.data();
        g.depth = depth.data();
        g.log_depth = log_depth.data();
        g.log_value = log_value.data();
        g.log_value_low = -20.0;
        g.log_value_high = 0.0;
        g.log_deepest_depth = log_deepest.data();
        g.recall = recall.data();
        g.recall_low = 0.0;
        g.recall_high = 1.0;
        g.recall_at_deep_end = at_deep_end.data();
        g.recall_at_cutoff = at_cutoff.data();
    }
    // The value (log marginal recall) of code `code`.
    double value(double code) const { return code * (20.0 / kQuantScale) - 20.0; }
    // The price at which the depth search lands on `target` (on the curve's falling tail).
    double price_for_depth(double target) const {
        const double t = (std::log(target) - std::log(10.0)) / (std::log(1000.0) - std::log(10.0));
        return std::exp(value(60000) + t * (value(40000) - value(60000)));
    }
    AxisBracket corpus(double size) const { return locate(log_of(size), g.log_corpus, 2); }
    AxisBracket cut(double c) const { return locate(log_of(c), g.log_cutoff, 2); }
};

static void test_rounding() {
    CHECK(round_half_even(2.5) == 2 && round_half_even(3.5) == 4 && round_half_even(-2.5) == -2);
    CHECK(round_half_even(150.5) == 150 && round_half_even(151.5) == 152 && round_half_even(0.49999999999999994) == 0);
    CHECK(round_half_even(-0.5) == 0 && round_half_even(-1.5) == -2 && round_half_even(7.2) == 7);
    CHECK(round_half_even(9007199254740993.0) == 9007199254740992LL);  // beyond 2^52: as it is
    CHECK(round_half_even(kNaN) == kMax && round_half_even(kInf) == kMax && round_half_even(-kInf) == kMin);
    CHECK(round_half_even(9223372036854775808.0) == kMax && round_half_even(-1e300) == kMin);
    CHECK(round_half_even(-9223372036854775808.0) == kMin);
}

static void test_locate() {
    const double axis[] = {std::log(1000.0), std::log(10000.0)};
    AxisBracket below = locate(log_of(100.0), axis, 2);
    CHECK(below.count == 2 && below.node[0] == 0 && below.node[1] == 1);
    CHECK(near(below.weight[0], 2.0) && near(below.weight[1], -1.0));
    AxisBracket above = locate(log_of(100000.0), axis, 2);
    CHECK(above.count == 2 && near(above.weight[0], -1.0) && near(above.weight[1], 2.0));
    AxisBracket middle = locate(log_of(3162.0), axis, 2);
    CHECK(near(middle.weight[0], 0.5, 1e-4) && near(middle.weight[1], 0.5, 1e-4));
    // On a node: one node, weight exactly 1, at either end and inside.
    const double three[] = {log_of(10.0), log_of(100.0), log_of(1000.0)};
    for (int i = 0; i < 3; ++i) {
        AxisBracket on = locate(three[i], three, 3);
        CHECK(on.count == 1 && on.node[0] == i && on.weight[0] == 1.0);
    }
    const double flat[] = {1.0, 1.0};
    AxisBracket zero_span = locate(5.0, flat, 2);
    CHECK(zero_span.count == 1 && zero_span.node[0] == 0 && zero_span.weight[0] == 1.0);
    AxisBracket nan = locate(kNaN, three, 3);  // stays on real nodes
    CHECK(nan.count == 2 && nan.node[0] == 0 && nan.node[1] == 1);
}

static void test_interpolate() {
    const double X[] = {0.0, 1.0, 3.0};
    const double Y[] = {10.0, 20.0, 0.0};
    CHECK(interpolate(-1.0, X, Y, 3) == 10.0 && interpolate(4.0, X, Y, 3) == 0.0);
    CHECK(interpolate(1.0, X, Y, 3) == 20.0 && interpolate(3.0, X, Y, 3) == 0.0);
    CHECK(near(interpolate(0.5, X, Y, 3), 15.0) && near(interpolate(2.0, X, Y, 3), 10.0));
    CHECK(std::isnan(interpolate(kNaN, X, Y, 3)));
    // A table that starts with NaN has no node at or below x: NaN, never X[-1].
    const double nan_x[] = {kNaN, kNaN, kNaN};
    CHECK(std::isnan(interpolate(1.0, nan_x, Y, 3)));
    const double inf_y[] = {kInf, kInf};
    const double two[] = {0.0, 1.0};
    CHECK(interpolate(0.5, two, inf_y, 2) == kInf);  // both NaN candidates, equal ends
}

static void test_depth_search() {
    Fixture f;
    const AxisBracket corpus = f.corpus(1000), cut = f.cut(10);
    double* s = f.scratch.data();
    // Above the peak: the peak's own depth. At or below the deepest value: unbounded.
    CHECK(depth_worth_paying_for(f.g, corpus, cut, s, std::exp(f.value(60000)) * 1.01) == 10.0);
    CHECK(depth_worth_paying_for(f.g, corpus, cut, s, std::exp(f.value(40000))) == kInf);
    CHECK(depth_worth_paying_for(f.g, corpus, cut, s, 0.0) == kInf);
    CHECK(near(depth_worth_paying_for(f.g, corpus, cut, s, f.price_for_depth(100.0)), 100.0, 1e-6));
    CHECK(near(depth_worth_paying_for(f.g, corpus, cut, s, f.price_for_depth(316.0)), 316.0, 1e-6));
    CHECK(std::isnan(depth_worth_paying_for(f.g, corpus, cut, s, -1.0)));
    CHECK(std::isnan(depth_worth_paying_for(f.g, corpus, cut, s, kNaN)));
}

static void test_text_depth_statuses() {
    Fixture f;
    const AxisBracket corpus = f.corpus(1000), cut = f.cut(100);
    double* s = f.scratch.data();
    DepthStatus status;
    CHECK(text_depth_for(f.g, corpus, cut, 100, &status, s, f.price_for_depth(99.6)) == 100);
    CHECK(status == DepthStatus::RaisedToCutoff);
    CHECK(text_depth_for(f.g, corpus, cut, 100, &status, s, f.price_for_depth(100.4)) == 100);
    CHECK(status == DepthStatus::Rounded);
    CHECK(text_depth_for(f.g, corpus, cut, 100, &status, s, f.price_for_depth(412.7)) == 413);
    CHECK(status == DepthStatus::Rounded);
    // Beyond the deep end (1000 at this corpus size): capped, whatever the cutoff.
    CHECK(text_depth_for(f.g, corpus, cut, 100, &status, s, 0.0) == 1000 && status == DepthStatus::DeepEnd);
    CHECK(text_depth_for(f.g, corpus, cut, 5000, &status, s, 0.0) == 1000 && status == DepthStatus::DeepEnd);
    // A cutoff beyond the deep end with a shallow depth: raised past the deep end.
    CHECK(text_depth_for(f.g, corpus, cut, 5000, &status, s, 1.0) == 5000 && status == DepthStatus::RaisedToCutoff);
    // NaN prices land on the deep end.
    CHECK(text_depth_for(f.g, corpus, cut, 10, &status, s, kNaN) == 1000 && status == DepthStatus::DeepEnd);
    CHECK(text_depth_for(f.g, corpus, cut, 10, &status, s, -3.0) == 1000 && status == DepthStatus::DeepEnd);
}

static void test_nan_grid_lands_on_deep_end() {
    Fixture f;
    f.g.log_value_low = kNaN;  // every value of the curve is NaN
    DepthStatus status;
    const int64_t depth = text_depth_for(f.g, f.corpus(1000), f.cut(10), 10, &status, f.scratch.data(), 1e-3);
    CHECK(depth == 1000 && status == DepthStatus::DeepEnd);
    f.log_deepest[0] = kNaN;  // and a NaN deep end saturates instead of converting NaN
    CHECK(deep_end(f.g, f.corpus(1000)) == kMax);
}

static void test_deep_end_log_log() {
    Fixture f;
    CHECK(deep_end(f.g, f.corpus(1000)) == 1000 && deep_end(f.g, f.corpus(10000)) == 4000);
    CHECK(deep_end(f.g, f.corpus(100)) == 250);  // 1000 * (1000 / 4000)
    CHECK(deep_end(f.g, f.corpus(100000)) == 16000);
    CHECK(deep_end(f.g, f.corpus(1e300)) == kMax);
}

static void test_vector_k() {
    Fixture f;
    CHECK(vector_k_at(f.g, 10) == 20 && vector_k_at(f.g, 100) == 200 && vector_k_at(f.g, 55) == 110);
    CHECK(vector_k_at(f.g, 1) == 2 && vector_k_at(f.g, 1000) == 2000);  // the line goes on
    std::vector<int64_t> cutoff{10, 20}, odd{10, 11}, steep{1, kMax};
    f.g.cutoff = cutoff.data();
    f.g.vector_k = odd.data();
    CHECK(vector_k_at(f.g, 15) == 10);  // 10.5, ties to even
    f.g.vector_k = steep.data();
    CHECK(vector_k_at(f.g, 30) == kMax);  // far beyond int64: saturated, no overflow
    std::vector<int64_t> wide{kMin, kMax};
    f.g.cutoff = wide.data();
    f.g.vector_k = cutoff.data();
    CHECK(vector_k_at(f.g, 0) == 15);  // a span of 2^64 - 1 still divides
}

static void test_recall() {
    Fixture f;
    double* s = f.scratch.data();
    double r = -1.0;
    // Below the threshold of the cutoff node: no estimate.
    CHECK(!recall_at(f.g, f.corpus(999), f.cut(10), 999, 10, DepthStatus::Rounded, s, &r));
    CHECK(recall_at(f.g, f.corpus(1000), f.cut(10), 1000, 10, DepthStatus::Rounded, s, &r) && near(r, 0.7, 1e-4));
    // Between the cutoff nodes the larger threshold holds.
    CHECK(!recall_at(f.g, f.corpus(4000), f.cut(30), 4000, 10, DepthStatus::Rounded, s, &r));
    CHECK(recall_at(f.g, f.corpus(5000), f.cut(30), 5000, 10, DepthStatus::Rounded, s, &r));
    // Each status reads its own table; blends are in log miss-rate space.
    recall_at(f.g, f.corpus(1000), f.cut(10), 1000, 1000, DepthStatus::DeepEnd, s, &r);
    CHECK(near(r, double(0.96f)));
    recall_at(f.g, f.corpus(1000), f.cut(10), 1000, 10, DepthStatus::RaisedToCutoff, s, &r);
    CHECK(near(r, double(0.6f)));
    recall_at(f.g, f.corpus(std::sqrt(1e7)), f.cut(10), 3162, 1000, DepthStatus::DeepEnd, s, &r);
    CHECK(near(r, 1.0 - std::sqrt((1.0 - double(0.96f)) * (1.0 - double(0.98f))), 1e-9));
    // Interpolated along the depth axis in log depth, held at the ends; depth 0 reads as 1.
    recall_at(f.g, f.corpus(1000), f.cut(10), 1000, 0, DepthStatus::Rounded, s, &r);
    CHECK(near(r, 0.5, 1e-4));
    recall_at(f.g, f.corpus(1000), f.cut(10), 1000, 5000, DepthStatus::Rounded, s, &r);
    CHECK(near(r, 0.95, 1e-4));
    // A miss rate of 0 is floored: the blend stays finite.
    f.at_deep_end[0] = 1.0f;
    recall_at(f.g, f.corpus(std::sqrt(1e7)), f.cut(10), 3162, 1000, DepthStatus::DeepEnd, s, &r);
    CHECK(near(r, 1.0 - std::sqrt(1e-9 * (1.0 - double(0.98f))), 1e-12));
    // An extrapolated blend that leaves [0, 1] is held at its edge: the blend is
    // 1 - 0.1^-2 * 0.5^3 = -11.5 here.
    f.at_deep_end[0] = 0.9f;
    f.at_deep_end[2] = 0.5f;
    recall_at(f.g, f.corpus(1e6), f.cut(10), 1000000, 1000, DepthStatus::DeepEnd, s, &r);
    CHECK(r == 0.0);
    // NaN in a grid gives a NaN recall, not a floored one.
    f.at_deep_end[0] = std::numeric_limits<float>::quiet_NaN();
    recall_at(f.g, f.corpus(1000), f.cut(10), 1000, 1000, DepthStatus::DeepEnd, s, &r);
    CHECK(std::isnan(r));
}

static void test_predict_on_a_node_is_that_node() {
    Fixture f;
    const Prediction p = predict(f.g, 10000, 100, 0.0, f.scratch.data());
    CHECK(p.text_k == 4000 && p.vector_k == 200 && p.has_recall);
    CHECK(p.recall == 1.0 - std::exp(std::log(1.0 - double(0.99f)) * 1.0));
}

static void test_grid_faults_name_the_array() {
    std::vector<double> prices{1e-3, 0.0};
    {
        Fixture f;
        CHECK(!grid_fault(f.g, prices.data(), 2));
    }
    // Each damage and the array it names.
    struct Damage {
        const char* array;
        void (*apply)(Fixture&, std::vector<double>&);
    };
    const Damage damages[] = {
        {"corpus_size", [](Fixture& f, std::vector<double>&) { std::swap(f.log_corpus[0], f.log_corpus[1]); }},
        {"corpus_size", [](Fixture& f, std::vector<double>&) { f.log_corpus[1] = f.log_corpus[0]; }},
        {"corpus_size", [](Fixture& f, std::vector<double>&) { f.log_corpus[1] = kInf; }},
        {"corpus_size", [](Fixture& f, std::vector<double>&) { f.log_corpus[0] = kNaN; }},
        {"corpus_size", [](Fixture& f, std::vector<double>&) { f.log_corpus[0] = -1.0; }},
        {"cutoff", [](Fixture& f, std::vector<double>&) { f.cutoff[0] = 0; }},
        {"cutoff", [](Fixture& f, std::vector<double>&) { f.cutoff[1] = 5; }},
        {"depth", [](Fixture& f, std::vector<double>&) { f.depth[0] = -1; }},
        {"depth", [](Fixture& f, std::vector<double>&) { f.depth[3] = 100; }},
        {"recall_range", [](Fixture& f, std::vector<double>&) { std::swap(f.g.recall_low, f.g.recall_high); }},
        {"recall_range", [](Fixture& f, std::vector<double>&) { f.g.recall_high = kNaN; }},
        {"log_value_range", [](Fixture& f, std::vector<double>&) { f.g.log_value_low = -kInf; }},
        {"recall_at_deep_end", [](Fixture& f, std::vector<double>&) { f.at_deep_end[3] = std::nanf(""); }},
        {"recall_at_cutoff", [](Fixture& f, std::vector<double>&) { f.at_cutoff[1] = -kInf; }},
        {"deepest_depth", [](Fixture& f, std::vector<double>&) { f.log_deepest[1] = -0.5; }},
        {"deepest_depth", [](Fixture& f, std::vector<double>&) { f.log_deepest[0] = kNaN; }},
        {"vector_k", [](Fixture& f, std::vector<double>&) { f.vector_k[1] = 0; }},
        {"price", [](Fixture&, std::vector<double>& p) { p[0] = -1e-3; }},
        {"price", [](Fixture&, std::vector<double>& p) { p[1] = kNaN; }},
        {"price", [](Fixture&, std::vector<double>& p) { p[1] = kInf; }},
    };
    for (const Damage& damage : damages) {
        Fixture f;
        std::vector<double> p = prices;
        damage.apply(f, p);
        const GridFault fault = grid_fault(f.g, p.data(), 2);
        CHECK_MSG(fault && std::string(fault.array) == damage.array, "expected %s, got %s", damage.array,
                  fault ? fault.array : "no fault");
    }
}

int main() {
    test_grid_faults_name_the_array();
    test_rounding();
    test_locate();
    test_interpolate();
    test_depth_search();
    test_text_depth_statuses();
    test_nan_grid_lands_on_deep_end();
    test_deep_end_log_log();
    test_vector_k();
    test_recall();
    test_predict_on_a_node_is_that_node();
    return nuvaro_test::summary("subk_model");
}
