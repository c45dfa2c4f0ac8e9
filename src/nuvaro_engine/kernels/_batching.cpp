// nuvaro_engine.kernels._batching: how many queries one search chunk takes, and how many
// OpenMP threads one search call may use. Every setting and private routine is looked up
// on the module at each use, so callers and tests may rebind them.
#include "pylayer/nuvaro_py.hpp"

#include <omp.h>

#include <algorithm>
#include <string>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// Decides two sizes for one search call: resolve_num_threads gives the OpenMP team size, capped at
// the query count, and resolve_batch_size gives the chunk width, either from an explicit
// batch_size or by dividing a byte budget by the bytes each query costs. When no override applies,
// the budget comes from a chain of module-level routines, each reached through global():
// _resolve_batch_byte_budget calls _resolve_available_memory_bytes, which tries
// _cgroup_memory_available first and then the MemAvailable line of /proc/meminfo. Module creation
// sets the tuning constants and the Path class that the file reads use.
constexpr const char* kModuleDoc = "Shared query-axis batching policy: chunk width and thread count.";

constexpr const char* kResolveNumThreadsDoc =
    "Thread count for one search call.\n"
    "\n"
    "Returns 1 when ``parallel`` is false or there are fewer than two queries;\n"
    "otherwise the smaller of ``n_queries`` and the OpenMP maximum team size,\n"
    "asked of the runtime at every call (it honours OMP_NUM_THREADS and CPU limits).";

constexpr const char* kResolveBatchSizeDoc =
    "Queries per chunk, in ``[1, n_queries]``.\n"
    "\n"
    "An explicit ``batch_size`` wins outright; a value larger than ``n_queries`` is a\n"
    "harmless no-op, not an error. Zero is refused rather than read as a request for\n"
    "automatic mode, and a float is refused, not truncated.\n"
    "\n"
    "In automatic mode (``batch_size=None``) batches of at most\n"
    "``AUTO_CHUNK_MIN_QUERIES`` queries run as one chunk. Larger batches divide a byte\n"
    "budget (``max_bytes``, else ``MAX_SEARCH_BATCH_BYTES``, else a share of the memory\n"
    "available now) by ``bytes_per_query``, floor the width at ``num_threads`` and\n"
    "``MIN_SEARCH_BATCH``, cap it at ``n_queries`` and rebalance the chunks so that the\n"
    "last one is not a sliver. The budget is read at call time and not cached, since\n"
    "available memory moves while other searches and processes run.";

constexpr const char* kByteBudgetDoc =
    "The byte budget `resolve_batch_size` uses when no override applies.\n"
    "\n"
    "``MEMORY_BUDGET_FRACTION`` of the available memory, clamped to\n"
    "[``MIN_DYNAMIC_BATCH_BYTES``, ``MAX_DYNAMIC_BATCH_BYTES``]; when nothing can be\n"
    "determined, ``FALLBACK_SEARCH_BATCH_BYTES``.";

constexpr const char* kAvailableMemoryDoc =
    "Best-effort available-memory estimate, cgroup-aware.\n"
    "\n"
    "A cgroup memory limit wins when one applies; otherwise the MemAvailable line of\n"
    "/proc/meminfo. Returns None when nothing could be determined.";

constexpr const char* kCgroupDoc =
    "Memory available within this process's cgroup, if one bounds it.\n"
    "\n"
    "Reads the cgroup v2 pair (memory.max, memory.current), then the v1 pair\n"
    "(memory.limit_in_bytes, memory.usage_in_bytes). Returns None when no limit applies\n"
    "or none can be read.";

// cgroup v1 reports "no limit" as a huge number rather than a marker text.
constexpr int64_t kCgroupV1Unlimited = INT64_C(4611686018427387904);

// Whether `error` is an instance of one of the named built-in exception classes.
bool error_is(const nb::python_error& error, std::initializer_list<const char*> names) {
    // Each name is looked up in the builtins dict at call time, and matches() accepts subclasses,
    // so a FileNotFoundError counts as OSError and a UnicodeDecodeError counts as ValueError; the
    // first name that matches ends the scan.
    nb::dict builtins = nb::builtins();
    for (const char* name : names)
        if (error.matches(builtins[name])) return true;
    return false;
}

// repr(value) as UTF-8 text for a message built here.
std::string repr_text(nb::handle value) {
    nb::str text = nb::repr(value);
    // c_str() yields null when the text has no UTF-8 form, and that sends control to the escaped
    // fallback below instead of failing while a message is being built.
    if (const char* utf8 = text.c_str()) return utf8;
    // Lone surrogates have no UTF-8 form: they are shown escaped, so the caller still
    // gets its TypeError or ValueError. Taking the encoding error clears it.
    nb::python_error encoding_error;
    // backslashreplace writes each unencodable code point as a backslash escape, so encode cannot
    // fail here and the message always gets some text.
    nb::bytes escaped = nb::borrow<nb::bytes>(text.attr("encode")("utf-8", "backslashreplace"));
    return std::string(escaped.c_str(), escaped.size());
}

// Path is looked up on the module at each call, so rebinding the module's Path changes where the
// cgroup and meminfo reads go.
nb::object make_path(const char* text) { return global("Path")(text); }

nb::object read_stripped(nb::handle path) { return path.attr("read_text")().attr("strip")(); }

bool path_exists(nb::handle path) { return truth(path.attr("exists")()); }

// Usage can exceed the limit, e.g. limit 100 and usage 120 give -20, so the result is clamped to
// 0. The subtraction is on Python ints and cannot overflow.
nb::object max_with_zero(nb::handle limit, nb::handle usage) {
    nb::object available = limit - usage;
    nb::int_ zero(0);
    return available < zero ? zero : available;
}

// ceil(a / b) for a >= 0, b >= 1, without forming a + b - 1 (which overflows near
// INT64_MAX).
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0); }

constexpr auto kResolveNumThreadsSig =
    signature("resolve_num_threads", {required("parallel", "object"), required("n_queries", "int")}, returns("int"));

nb::object resolve_num_threads(nb::handle, const ArgsOf<kResolveNumThreadsSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    const int64_t n_queries = a.index64(ARG(n_queries));
    // One query or none gains nothing from a team, so 1 is returned even when parallel is set.
    if (!parallel || n_queries < 2) return nb::int_(1);
    // std::max keeps the team at one or more if the runtime reports less. The result never exceeds
    // n_queries, e.g. 3 queries on an 8-thread runtime give 3.
    const int64_t max_threads = std::max(1, omp_get_max_threads());
    return nb::int_(std::min(n_queries, max_threads));
}

constexpr auto kResolveBatchSizeSig =
    signature("resolve_batch_size",
              {required("n_queries", "int"), required("bytes_per_query", "int"),
               optional("batch_size", "None", "int | None"), optional("num_threads", "1", "int"),
               optional("max_bytes", "None", "int | None")},
              returns("int"));

nb::object resolve_batch_size(nb::handle, const ArgsOf<kResolveBatchSizeSig>& a) {
    const int64_t n_queries = a.index64(ARG(n_queries));
    const int64_t bytes_per_query = a.index64(ARG(bytes_per_query));
    const int64_t num_threads = a.int32(ARG(num_threads));
    nb::object batch_size = a[ARG(batch_size)];
    nb::object max_bytes = a[ARG(max_bytes)];

    // Zero or negative query counts give 1 before batch_size is looked at, so batch_size is not
    // validated in that case.
    if (n_queries < 1) return nb::int_(1);

    if (!batch_size.is_none()) {
        // bool is a subclass of int in Python, so it is tested first and refused. A float or any
        // other non-int type is refused rather than truncated.
        if (nb::isinstance<nb::bool_>(batch_size) || !nb::isinstance<nb::int_>(batch_size))
            raise(PyExc_TypeError, "batch_size must be an int or None, got {}", repr_text(batch_size));
        // The comparisons are made on the Python int, so a huge value such as 10**30 is compared
        // correctly and is never converted to 64 bits.
        if (batch_size <= nb::int_(0))
            raise(PyExc_ValueError, "batch_size must be positive, got {}", repr_text(batch_size));
        nb::int_ n(n_queries);
        // Values at or above n_queries collapse to n_queries, which is why the conversion below
        // cannot overflow; e.g. batch_size 10**30 with 500 queries gives 500.
        if (batch_size >= n) return n;
        // Below n_queries, so it fits in 64 bits; a plain int, never the caller's subclass.
        return nb::int_(to_index64(batch_size));
    }

    nb::int_ n(n_queries);
    // With the default of 5000, a batch of 5000 queries runs as one chunk and 5001 goes through
    // the byte budget. The threshold is compared as a Python object, so any comparable value can
    // be rebound in its place.
    if (n <= global("AUTO_CHUNK_MIN_QUERIES")) return n;

    // A zero or negative bytes_per_query is raised to 1 so the division below cannot divide by
    // zero; the budget is then read directly as a count of queries.
    const int64_t per_query = std::max<int64_t>(bytes_per_query, 1);
    // Override order: the max_bytes argument, then the module's MAX_SEARCH_BATCH_BYTES, then the
    // memory-derived budget. The memory lookup runs only when both are None.
    nb::object budget_object = max_bytes;
    if (budget_object.is_none()) {
        budget_object = global("MAX_SEARCH_BATCH_BYTES");
        if (budget_object.is_none()) budget_object = global("_resolve_batch_byte_budget")();
    }
    const int64_t budget = to_index64(budget_object);
    // Floored at num_threads so a chunk holds at least as many queries as there are threads,
    // unless n_queries itself is smaller (see the cap below); e.g. a budget of 1,000,000 bytes at
    // 300 bytes per query gives 3333.
    int64_t width = std::max<int64_t>(budget / per_query, num_threads);
    const int64_t min_batch = to_index64(global("MIN_SEARCH_BATCH"));
    if (width < min_batch) width = min_batch;
    // The cap is applied after both floors, so n_queries wins over them. The outer max keeps the
    // width at 1 or more even if the floors are rebound to zero or below.
    width = std::max<int64_t>(std::min(width, n_queries), 1);
    // Rebalance so the last chunk is narrower than the others by fewer queries than
    // there are chunks, instead of being a sliver.
    const int64_t chunks = ceil_div(n_queries, width);
    // Worked example: 10000 queries at width 4000 make 3 chunks, and ceil(10000 / 3) = 3334 gives
    // chunks of 3334, 3334 and 3332 instead of 4000, 4000 and 2000.
    return nb::int_(ceil_div(n_queries, chunks));
}

constexpr auto kByteBudgetSig = signature("_resolve_batch_byte_budget", returns("int"));

nb::object resolve_batch_byte_budget(nb::handle, const ArgsOf<kByteBudgetSig>&) {
    nb::object available = global("_resolve_available_memory_bytes")();
    // None means neither the cgroup files nor /proc/meminfo gave a figure. The fallback is
    // returned as it is, without the clamp below.
    if (available.is_none()) return global("FALLBACK_SEARCH_BATCH_BYTES");
    // The float fraction makes the product a float, and int() truncates it toward zero; e.g. 1001
    // available bytes at 0.25 give 250.
    nb::object budget = nb::int_(available * global("MEMORY_BUDGET_FRACTION"));
    nb::object floor = global("MIN_DYNAMIC_BATCH_BYTES");
    if (floor > budget) budget = floor;
    // The cap is applied after the floor, so a cap rebound below the floor wins.
    nb::object cap = global("MAX_DYNAMIC_BATCH_BYTES");
    if (cap < budget) budget = cap;
    return budget;
}

nb::object meminfo_available() {
    nb::object text;
    try {
        // A missing or unreadable /proc/meminfo, or text that cannot be decoded, ends as None; any
        // other Python error propagates.
        text = make_path("/proc/meminfo").attr("read_text")();
    } catch (nb::python_error& error) {
        if (!error_is(error, {"OSError", "ValueError"})) throw;
        return nb::none();
    }
    nb::object lines = text.attr("splitlines")();
    for (nb::handle item : lines) {
        nb::object line = nb::borrow(item);
        // Only the first MemAvailable line counts. If it fails to parse, None is returned at once
        // and the scan does not go on.
        if (!truth(line.attr("startswith")("MemAvailable:"))) continue;
        nb::object fields = line.attr("split")();
        try {
            // The second whitespace-separated field is the count, which /proc/meminfo gives in kB,
            // hence the factor 1024; e.g. "MemAvailable: 2048 kB" yields 2097152.
            nb::object kilobytes = fields[1];
            return nb::int_(kilobytes) * nb::int_(1024);
        } catch (nb::python_error& error) {
            if (!error_is(error, {"IndexError", "ValueError"})) throw;
            return nb::none();
        }
    }
    // A file with no MemAvailable line also gives None.
    return nb::none();
}

constexpr auto kAvailableMemorySig = signature("_resolve_available_memory_bytes", returns("int | None"));

nb::object resolve_available_memory_bytes(nb::handle, const ArgsOf<kAvailableMemorySig>&) {
    // Called through the module, so a rebound _cgroup_memory_available is used. Its figure wins
    // even when it exceeds the host's MemAvailable; meminfo is read only when it returns None.
    nb::object cgroup = global("_cgroup_memory_available")();
    if (!cgroup.is_none()) return cgroup;
    return meminfo_available();
}

constexpr auto kCgroupSig = signature("_cgroup_memory_available", returns("int | None"));

nb::object cgroup_memory_available(nb::handle, const ArgsOf<kCgroupSig>&) {
    nb::object v2_limit = make_path("/sys/fs/cgroup/memory.max");
    // Both v2 files must exist before either is read. If the limit reads "max", or a read or parse
    // fails with OSError or ValueError, control falls through to the v1 layout rather than
    // returning.
    if (path_exists(v2_limit)) {
        nb::object v2_usage = make_path("/sys/fs/cgroup/memory.current");
        if (path_exists(v2_usage)) {
            try {
                nb::object text = read_stripped(v2_limit);
                // v2 marks "no limit" with a text, compared before any parsing.
                if (!text.equal(nb::str("max"))) {
                    nb::object limit = nb::int_(text);
                    nb::object usage = nb::int_(read_stripped(v2_usage));
                    return max_with_zero(limit, usage);
                }
            } catch (nb::python_error& error) {
                if (!error_is(error, {"OSError", "ValueError"})) throw;
            }
        }
    }

    nb::object v1_limit = make_path("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    if (path_exists(v1_limit)) {
        nb::object v1_usage = make_path("/sys/fs/cgroup/memory/memory.usage_in_bytes");
        if (path_exists(v1_usage)) {
            try {
                nb::object limit = nb::int_(read_stripped(v1_limit));
                // A limit at or above the v1 "no limit" marker returns None at once, which leaves
                // the estimate to /proc/meminfo.
                if (limit >= nb::int_(kCgroupV1Unlimited)) return nb::none();
                nb::object usage = nb::int_(read_stripped(v1_usage));
                return max_with_zero(limit, usage);
            } catch (nb::python_error& error) {
                if (!error_is(error, {"OSError", "ValueError"})) throw;
                // Unlike the v2 branch, a v1 failure returns None directly, since no further
                // cgroup layout is tried.
                return nb::none();
            }
        }
    }
    return nb::none();
}

}  // namespace

NB_MODULE(_batching, m) {
    bind_module(m);
    m.doc() = kModuleDoc;
    // Bound here so that make_path finds pathlib.Path on the module.
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    // None means no fixed byte budget, so resolve_batch_size derives one from available memory
    // unless the caller passes max_bytes.
    declare_constant(m, "MAX_SEARCH_BATCH_BYTES", nb::none(), "int | None");
    declare_constant(m, "MEMORY_BUDGET_FRACTION", nb::float_(0.25), "float");
    declare_constant(m, "MAX_DYNAMIC_BATCH_BYTES", nb::int_(INT64_C(8589934592)), "int");
    declare_constant(m, "MIN_DYNAMIC_BATCH_BYTES", nb::int_(INT64_C(67108864)), "int");
    declare_constant(m, "FALLBACK_SEARCH_BATCH_BYTES", nb::int_(INT64_C(268435456)), "int");
    declare_constant(m, "MIN_SEARCH_BATCH", nb::int_(32), "int");
    declare_constant(m, "AUTO_CHUNK_MIN_QUERIES", nb::int_(5000), "int");
    add_functions(m, {
        function<kResolveNumThreadsSig, resolve_num_threads>(kResolveNumThreadsDoc),
        function<kResolveBatchSizeSig, resolve_batch_size>(kResolveBatchSizeDoc),
        function<kByteBudgetSig, resolve_batch_byte_budget>(kByteBudgetDoc),
        function<kAvailableMemorySig, resolve_available_memory_bytes>(kAvailableMemoryDoc),
        function<kCgroupSig, cgroup_memory_available>(kCgroupDoc),
    });
}
