// Tests of nuvaro/keyword_rows.hpp: packed term rows, postings built from them and
// read back, the checks of saved postings and the ids file writer.
#include "nuvaro/keyword_rows.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "keyword_sets.hpp"

// Packed rows keep every term id of the 32-bit range in its given order, and the rows
// read back from postings list each document's terms ascending.
static void test_packed_rows() {
    // The third row pairs ids on either side of 2^7, 2^14, 2^21 and 2^28 and ends with INT32_MAX,
    // so the packing is round-tripped at each of those boundaries; the empty second row checks a
    // row with no ids.
    const std::vector<std::vector<int32_t>> given = {
        {5, 0, 127}, {}, {128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, INT32_MAX}, {300, 1}};
    nuvaro::DocumentTerms rows;
    for (const auto& row : given) rows.append_row(row.data(), row.data() + row.size());
    CHECK(rows.size() == 4);
    for (size_t d = 0; d < given.size(); ++d) {
        // row decodes a document's ids in the order they were appended, not sorted, as row 0 {5,
        // 0, 127} shows.
        CHECK(rows.row(static_cast<int64_t>(d)) == given[d]);
        CHECK(rows.count(static_cast<int64_t>(d)) == static_cast<int64_t>(given[d].size()));
    }
    // offsets[d] and offsets[d + 1] bound row d's packed bytes, so this difference is row 0's
    // length, with 5, 0 and 127 all below 128.
    CHECK(rows.offsets[1] - rows.offsets[0] == 1 + 1 + 1);  // small ids take a byte each
    nuvaro::DocumentTerms copy;
    // Copying rows back to front with append_row_of reverses the document order, so copy's row 0
    // is the source's row 3.
    for (int64_t d = rows.size() - 1; d >= 0; --d) copy.append_row_of(rows, d);
    CHECK(copy.row(0) == given[3] && copy.row(3) == given[0]);

    const std::vector<std::vector<int32_t>> small = {{3, 200}, {}, {200, 0, 20000}};
    nuvaro::DocumentTerms unordered;
    for (const auto& row : small) unordered.append_row(row.data(), row.data() + row.size());
    // The term count 20001 is one more than the largest id, 20000, so every id in the rows lies
    // below it.
    const nuvaro::TermPostings postings = nuvaro::build_postings(unordered, 20001);
    // Read back by document, each row lists its ids ascending whatever their packed order: row 2
    // {200, 0, 20000} returns as {0, 200, 20000}, and the empty row 1 stays empty.
    const nuvaro::DocumentTerms read_back = nuvaro::documents_from_postings(postings, 3);
    CHECK((read_back.row(0) == std::vector<int32_t>{3, 200}));
    CHECK(read_back.row(1).empty());
    CHECK((read_back.row(2) == std::vector<int32_t>{0, 200, 20000}));
}

static void test_postings_faults() {
    struct Case {
        std::vector<int64_t> indptr, indices;
        int64_t n_docs, n_terms;
        const char* fault;  // nullptr: sound
    };
    // indptr has one entry more than n_terms and bounds each term's slice of indices, which are
    // document ids; in the sound case term 0 holds {0, 2} and term 1 holds {1}. Each faulty case
    // breaks one rule: 2 offsets for 2 terms, a first offset of 1, offsets falling from 2 to 1, a
    // last offset of 2 for 3 indices, a document 3 or -1 outside 0..2, and documents 2 then 0, or
    // 1 repeated, so duplicates count as not ascending.
    const Case cases[] = {
        {{0, 2, 3}, {0, 2, 1}, 3, 2, nullptr},
        {{0}, {}, 0, 0, nullptr},
        {{0, 2}, {0, 2, 1}, 3, 2, "offsets"},
        {{1, 2, 3}, {0, 2, 1}, 3, 2, "start at 0"},
        {{0, 2, 1}, {0, 2, 1}, 3, 2, "decreases"},
        {{0, 1, 2}, {0, 2, 1}, 3, 2, "ends at"},
        {{0, 2, 3}, {0, 3, 1}, 3, 2, "outside"},
        {{0, 2, 3}, {0, -1, 1}, 3, 2, "outside"},
        {{0, 2, 3}, {2, 0, 1}, 3, 2, "ascending"},
        {{0, 2, 3}, {1, 1, 1}, 3, 2, "ascending"},
    };
    for (const Case& c : cases) {
        const std::string fault = nuvaro::postings_fault(c.indptr.data(), static_cast<int64_t>(c.indptr.size()),
                                                         c.indices.data(), static_cast<int64_t>(c.indices.size()),
                                                         c.n_docs, c.n_terms);
        // Faults are matched by substring, so only the key phrase of each message is fixed.
        if (c.fault == nullptr)
            CHECK_MSG(fault.empty(), "unexpected fault: %s", fault.c_str());
        else
            CHECK_MSG(fault.find(c.fault) != std::string::npos, "expected '%s', got '%s'", c.fault, fault.c_str());
    }
}

static void test_ids_file() {
    char name[] = "/tmp/keyword_rows_ids_XXXXXX";
    // mkstemp replaces the X's with a unique name and creates the file; the descriptor is closed
    // at once because write_ids_json takes a path.
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    close(fd);
    // The ids go in as ready JSON text and appear verbatim in the output; 0 is the success result.
    CHECK(nuvaro::write_ids_json(name, "[\"a\", \"b\", \"c\"]", rows_of({{3, 1}, {}, {2}})) == 0);
    std::FILE* file = std::fopen(name, "rb");
    char buffer[256] = {};
    const size_t size = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    std::remove(name);
    // doc_terms keeps each row in its given order, [3, 1] unsorted, and writes the empty row as
    // [].
    CHECK(std::string(buffer, size) == "{\"ids\": [\"a\", \"b\", \"c\"], \"doc_terms\": [[3, 1], [], [2]]}");
    // A path in a missing directory makes the writer return ENOENT rather than 0.
    CHECK(nuvaro::write_ids_json("/nonexistent-dir/ids.json", "[]", {}) == ENOENT);
}

int main() {
    test_packed_rows();
    test_postings_faults();
    test_ids_file();
    return nuvaro_test::summary("test_keyword_rows");
}
