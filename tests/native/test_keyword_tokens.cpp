// Tests of nuvaro/keyword_tokens.hpp: the token table, the scanners and a batch's rows
// of token ids (and the term rows they become).
#include "nuvaro/keyword_tokens.hpp"

#include <string>
#include <vector>

#include "check.hpp"
#include "keyword_sets.hpp"

static std::vector<std::string> ascii_words(const std::string& text) {
    std::vector<std::string> words;
    std::string scratch;
    nuvaro::for_each_ascii_word(text.data(), static_cast<int64_t>(text.size()), scratch,
                                [&](std::string_view w) { words.emplace_back(w); });
    return words;
}

static void test_token_table() {
    nuvaro::TokenTable table;
    CHECK(table.intern("dog") == 0);
    CHECK(table.intern("cat") == 1);
    CHECK(table.intern("dog") == 0);
    CHECK(table.intern("") == 2);
    // Enough tokens to grow the slot array several times; ids stay dense and stable.
    for (int i = 0; i < 5000; ++i) table.intern("w" + std::to_string(i));
    CHECK(table.size() == 5003);
    CHECK(table.intern("w4999") == 5002);
    CHECK(table.token(1) == "cat");
    CHECK(table.token(2).empty());
}

static void test_scanners() {
    CHECK((ascii_words("The DOG's tail-wag, x_y 42b!") ==
           std::vector<std::string>{"the", "dog", "s", "tail", "wag", "x_y", "42b"}));
    CHECK(ascii_words("  ,;  ").empty());
    CHECK((ascii_words("end") == std::vector<std::string>{"end"}));

    // Wide units: a predicate decides the word characters, tokens come out as UTF-8.
    const std::u32string text = U"caf\u00e9 \u03b4\u03bf\u03b3-\U0001F600x";
    std::vector<std::string> words;
    std::string scratch;
    auto is_word = [](uint32_t c) { return c != U' ' && c != U'-' && c != 0x1F600; };
    nuvaro::for_each_word(reinterpret_cast<const uint32_t*>(text.data()), static_cast<int64_t>(text.size()), is_word,
                          scratch, [&](std::string_view w) { words.emplace_back(w); });
    CHECK((words == std::vector<std::string>{"caf\xc3\xa9", "\xce\xb4\xce\xbf\xce\xb3", "x"}));

    std::string utf8;
    for (uint32_t c : {0x24u, 0xA2u, 0x20ACu, 0x10348u}) nuvaro::append_utf8(utf8, c);
    CHECK(utf8 == "\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88");
}

static void test_batch_rows() {
    nuvaro::TokenBatch distinct, repeated(true);
    for (auto* batch : {&distinct, &repeated}) {
        for (const char* w : {"a", "b", "a"}) batch->add(w);
        batch->finish_row();
        batch->finish_row();  // an empty text
        for (const char* w : {"b", "c", "b"}) batch->add(w);
        batch->finish_row();
    }
    CHECK(distinct.rows() == 3 && distinct.tokens().size() == 3);
    CHECK(distinct.row_end(0) - distinct.row_begin(0) == 2);
    CHECK(distinct.row_end(1) == distinct.row_begin(1));
    CHECK(distinct.row_end(2) - distinct.row_begin(2) == 2);
    CHECK(repeated.row_end(0) - repeated.row_begin(0) == 3);
    CHECK(repeated.row_begin(2)[2] == 1);

    // Tokens a, b, c stem to terms 0, -1 (a stop word), 0: one term per document.
    const nuvaro::DocumentTerms rows = nuvaro::document_terms(distinct, {0, -1, 0}, 1);
    CHECK(documents_match(rows, {{0}, {}, {0}}));
}

int main() {
    test_token_table();
    test_scanners();
    test_batch_rows();
    return nuvaro_test::summary("test_keyword_tokens");
}
