// nuvaro_engine.kernels._batching: how many queries one search chunk takes, and how many
// OpenMP threads one search call may use. Every setting and private routine is looked up
// on the module at each use, so callers and tests may rebind them.
#include "pylayer/nuvaro_py.hpp"

#include <omp.h>

#include <algorithm>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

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
constexpr const char* kCgroupV1Unlimited = "4611686018427387904";

bool error_matches(const nb::python_error& error, std::initializer_list<PyObject*> types) {
    for (PyObject* type : types)
        if (error.matches(type)) return true;
    return false;
}

nb::object make_path(PyObject* module, const char* text) {
    nb::object path_type = module_attr(module, "Path");
    nb::object argument = nb::str(text);
    return call(path_type.ptr(), argument.ptr());
}

nb::object read_stripped(const nb::object& path) {
    nb::object text = call_method(path.ptr(), "read_text");
    return call_method(text.ptr(), "strip");
}

nb::object parse_int(const nb::object& text) {
    return steal_or_throw(PyNumber_Long(text.ptr()));
}

bool path_exists(const nb::object& path) {
    nb::object result = call_method(path.ptr(), "exists");
    return truth(result.ptr());
}

nb::object max_with_zero(const nb::object& limit, const nb::object& usage) {
    nb::object available = steal_or_throw(PyNumber_Subtract(limit.ptr(), usage.ptr()));
    nb::object zero = int_object(0);
    return compare(available.ptr(), zero.ptr(), Py_LT) ? zero : available;
}

nb::object resolve_num_threads(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    static const Signature sig{"resolve_num_threads", {"parallel", "n_queries"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    const bool parallel = truth(a[0]);
    const int64_t n_queries = to_index64(a[1]);
    if (!parallel || n_queries < 2) return int_object(1);
    const int64_t max_threads = std::max(1, omp_get_max_threads());
    return int_object(std::min(n_queries, max_threads));
}

nb::object resolve_batch_size(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static const Signature sig{
        "resolve_batch_size",
        {"n_queries", "bytes_per_query", "batch_size", "num_threads", "max_bytes"}, 2};
    Arguments<5> a(sig, args, nargs, kwnames);
    const int64_t n_queries = to_index64(a[0]);
    const int64_t bytes_per_query = to_index64(a[1]);
    const int64_t num_threads = a.given(3) ? to_int32(a[3]) : 1;
    PyObject* batch_size = a.get(2, Py_None);
    PyObject* max_bytes = a.get(4, Py_None);

    if (n_queries < 1) return int_object(1);

    if (batch_size != Py_None) {
        if (PyBool_Check(batch_size) || !PyLong_Check(batch_size))
            raise_with_repr(PyExc_TypeError, "batch_size must be an int or None, got ", batch_size);
        nb::object zero = int_object(0);
        if (compare(batch_size, zero.ptr(), Py_LE))
            raise_with_repr(PyExc_ValueError, "batch_size must be positive, got ", batch_size);
        nb::object n = int_object(n_queries);
        if (compare(batch_size, n.ptr(), Py_GE)) return n;
        // Below n_queries, so it fits in 64 bits; a plain int, never the caller's subclass.
        return int_object(PyLong_AsLongLong(batch_size));
    }

    nb::object auto_threshold = module_attr(module, "AUTO_CHUNK_MIN_QUERIES");
    nb::object n = int_object(n_queries);
    if (compare(n.ptr(), auto_threshold.ptr(), Py_LE)) return n;

    const int64_t per_query = std::max<int64_t>(bytes_per_query, 1);
    nb::object budget_object;
    if (max_bytes != Py_None) {
        budget_object = nb::borrow(max_bytes);
    } else {
        budget_object = module_attr(module, "MAX_SEARCH_BATCH_BYTES");
        if (budget_object.is_none()) {
            nb::object routine = module_attr(module, "_resolve_batch_byte_budget");
            budget_object = call0(routine.ptr());
        }
    }
    const int64_t budget = to_index64(budget_object.ptr());
    int64_t width = std::max<int64_t>(budget / per_query, num_threads);
    nb::object min_batch_object = module_attr(module, "MIN_SEARCH_BATCH");
    const int64_t min_batch = to_index64(min_batch_object.ptr());
    if (width < min_batch) width = min_batch;
    width = std::max<int64_t>(std::min(width, n_queries), 1);
    // Rebalance so the last chunk is narrower than the others by fewer queries than
    // there are chunks, instead of being a sliver.
    const int64_t chunks = (n_queries + width - 1) / width;
    return int_object((n_queries + chunks - 1) / chunks);
}

nb::object resolve_batch_byte_budget(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    static const Signature sig{"_resolve_batch_byte_budget", {}, 0};
    Arguments<1> a(sig, args, nargs, kwnames);
    nb::object reader = module_attr(module, "_resolve_available_memory_bytes");
    nb::object available = call0(reader.ptr());
    if (available.is_none()) return module_attr(module, "FALLBACK_SEARCH_BATCH_BYTES");
    nb::object fraction = module_attr(module, "MEMORY_BUDGET_FRACTION");
    nb::object product = steal_or_throw(PyNumber_Multiply(available.ptr(), fraction.ptr()));
    nb::object budget = steal_or_throw(PyNumber_Long(product.ptr()));
    nb::object floor = module_attr(module, "MIN_DYNAMIC_BATCH_BYTES");
    if (compare(floor.ptr(), budget.ptr(), Py_GT)) budget = floor;
    // The cap is applied after the floor, so a cap rebound below the floor wins.
    nb::object cap = module_attr(module, "MAX_DYNAMIC_BATCH_BYTES");
    if (compare(cap.ptr(), budget.ptr(), Py_LT)) budget = cap;
    return budget;
}

nb::object meminfo_available(PyObject* module) {
    nb::object text;
    try {
        nb::object path = make_path(module, "/proc/meminfo");
        text = call_method(path.ptr(), "read_text");
    } catch (nb::python_error& error) {
        if (!error_matches(error, {PyExc_OSError, PyExc_ValueError})) throw;
        return nb::none();
    }
    nb::object lines = call_method(text.ptr(), "splitlines");
    nb::object prefix = nb::str("MemAvailable:");
    nb::object iterator = steal_or_throw(PyObject_GetIter(lines.ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object line = nb::steal(raw);
        nb::object starts = call_method(line.ptr(), "startswith", prefix.ptr());
        if (!truth(starts.ptr())) continue;
        nb::object fields = call_method(line.ptr(), "split");
        try {
            nb::object kilobytes = steal_or_throw(PySequence_GetItem(fields.ptr(), 1));
            nb::object value = parse_int(kilobytes);
            nb::object factor = int_object(1024);
            return steal_or_throw(PyNumber_Multiply(value.ptr(), factor.ptr()));
        } catch (nb::python_error& error) {
            if (!error_matches(error, {PyExc_IndexError, PyExc_ValueError})) throw;
            return nb::none();
        }
    }
    if (PyErr_Occurred()) throw_current_error();
    return nb::none();
}

nb::object resolve_available_memory_bytes(PyObject* module, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"_resolve_available_memory_bytes", {}, 0};
    Arguments<1> a(sig, args, nargs, kwnames);
    nb::object reader = module_attr(module, "_cgroup_memory_available");
    nb::object cgroup = call0(reader.ptr());
    if (!cgroup.is_none()) return cgroup;
    return meminfo_available(module);
}

nb::object cgroup_memory_available(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    static const Signature sig{"_cgroup_memory_available", {}, 0};
    Arguments<1> a(sig, args, nargs, kwnames);

    nb::object v2_limit = make_path(module, "/sys/fs/cgroup/memory.max");
    if (path_exists(v2_limit)) {
        nb::object v2_usage = make_path(module, "/sys/fs/cgroup/memory.current");
        if (path_exists(v2_usage)) {
            try {
                nb::object text = read_stripped(v2_limit);
                // v2 marks "no limit" with a text, compared before any parsing.
                nb::object marker = nb::str("max");
                if (!compare(text.ptr(), marker.ptr(), Py_EQ)) {
                    nb::object limit = parse_int(text);
                    nb::object usage = parse_int(read_stripped(v2_usage));
                    return max_with_zero(limit, usage);
                }
            } catch (nb::python_error& error) {
                if (!error_matches(error, {PyExc_OSError, PyExc_ValueError})) throw;
            }
        }
    }

    nb::object v1_limit = make_path(module, "/sys/fs/cgroup/memory/memory.limit_in_bytes");
    if (path_exists(v1_limit)) {
        nb::object v1_usage = make_path(module, "/sys/fs/cgroup/memory/memory.usage_in_bytes");
        if (path_exists(v1_usage)) {
            try {
                nb::object limit = parse_int(read_stripped(v1_limit));
                nb::object unlimited =
                    steal_or_throw(PyLong_FromString(kCgroupV1Unlimited, nullptr, 10));
                if (compare(limit.ptr(), unlimited.ptr(), Py_GE)) return nb::none();
                nb::object usage = parse_int(read_stripped(v1_usage));
                return max_with_zero(limit, usage);
            } catch (nb::python_error& error) {
                if (!error_matches(error, {PyExc_OSError, PyExc_ValueError})) throw;
                return nb::none();
            }
        }
    }
    return nb::none();
}

}  // namespace

NB_MODULE(_batching, m) {
    m.doc() = kModuleDoc;
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("MAX_SEARCH_BATCH_BYTES") = nb::none();
    m.attr("MEMORY_BUDGET_FRACTION") = nb::float_(0.25);
    m.attr("MAX_DYNAMIC_BATCH_BYTES") = int_object(8589934592LL);
    m.attr("MIN_DYNAMIC_BATCH_BYTES") = int_object(67108864LL);
    m.attr("FALLBACK_SEARCH_BATCH_BYTES") = int_object(268435456LL);
    m.attr("MIN_SEARCH_BATCH") = int_object(32);
    m.attr("AUTO_CHUNK_MIN_QUERIES") = int_object(5000);
    add_functions(m, {
        method_def<resolve_num_threads>("resolve_num_threads", kResolveNumThreadsDoc),
        method_def<resolve_batch_size>("resolve_batch_size", kResolveBatchSizeDoc),
        method_def<resolve_batch_byte_budget>("_resolve_batch_byte_budget", kByteBudgetDoc),
        method_def<resolve_available_memory_bytes>("_resolve_available_memory_bytes",
                                                   kAvailableMemoryDoc),
        method_def<cgroup_memory_available>("_cgroup_memory_available", kCgroupDoc),
    });
}
