// Tests of nuvaro/term_overlap_model.hpp: the TermTable's dense ids across its growth,
// keys that differ only past a word or in a zero byte, clearing, and the reset of an
// index that keeps its stop words.
#include "nuvaro/term_overlap_model.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "term_overlap_reference.hpp"

using namespace term_overlap_test;

namespace {

void test_term_table_ids_are_dense_and_stable() {
    TermTable table;
    CHECK(table.empty() && table.find("a", 1) == -1);
    // Keys of every length around the hash's 8-byte steps, many enough to grow the
    // table several times, some sharing a first word or differing in a zero byte.
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("key" + std::to_string(i) + std::string(size_t(i % 19), 'x'));
    keys.push_back(std::string("abcdefgh\0i", 10));
    keys.push_back(std::string("abcdefgh\0j", 10));
    keys.push_back("");
    bool dense = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto [id, inserted] = table.insert(keys[i].data(), keys[i].size());
        dense = dense && inserted && id == int32_t(i);
    }
    CHECK(dense && table.size() == keys.size());
    bool found = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto [id, inserted] = table.insert(keys[i].data(), keys[i].size());
        found = found && !inserted && id == int32_t(i) && table.find(keys[i].data(), keys[i].size()) == int32_t(i) &&
                table.key(int32_t(i)) == keys[i];
    }
    CHECK(found);
    CHECK(table.find("key1xx", 6) == -1 && table.find("abcdefgh", 8) == -1);
    table.clear();
    CHECK(table.empty() && table.find(keys[0].data(), keys[0].size()) == -1);
    CHECK(table.insert("z", 1) == std::make_pair(int32_t(0), true));
    const TermTable listed{"the", "a", "the"};
    CHECK(listed.size() == 2 && listed.find("a", 1) == 1);
}

void test_reset_keeps_stop_words() {
    TermIndex index = build({"apple pear", "pear plum"}, 1);
    index.stopwords = StopWords{"the"};
    CHECK(index.n_docs == 2 && index.is_trained);
    reset(index);
    CHECK(index.n_docs == 0 && !index.is_trained && index.vocab.empty() && index.term_indices.empty());
    CHECK(index.stopwords.size() == 1 && index.stopwords.find("the", 3) == 0);
    const MemoryBytes bytes = memory_bytes(index);
    CHECK(bytes.vocab_nodes == 0 && bytes.vocab_key_heap == 0);
}

}  // namespace

int main() {
    test_term_table_ids_are_dense_and_stable();
    test_reset_keeps_stop_words();
    return nuvaro_test::summary("test_term_overlap_model");
}
