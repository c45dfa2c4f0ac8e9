// Tests of nuvaro/term_overlap_tokeniser.hpp: the tokeniser's rules over the three
// storage widths, token streams over every varint width, and the chunking of a batch.
#include "nuvaro/term_overlap_tokeniser.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "term_overlap_reference.hpp"

using namespace term_overlap_test;

static void test_tokeniser() {
    CHECK((terms_of(Text(ascii("Hello, hello WORLD"))) == Strings{"hello", "world"}));
    CHECK((terms_of(Text(ascii("foo_bar don't e-mail"))) == Strings{"foo_bar", "don", "t", "e", "mail"}));
    CHECK(terms_of(Text(ascii(""))).empty());
    CHECK(terms_of(Text(ascii(" ,.- "))).empty());
    // Dotted capital I: "i" ends the token, whatever came before it.
    CHECK((terms_of(Text({0x130, 's', 't', 'a', 'n', 'b', 'u', 'l'})) == Strings{"i", "stanbul"}));
    CHECK((terms_of(Text({'K', 0x130, 'T', 'A', 'P'})) == Strings{"ki", "tap"}));
    CHECK((terms_of(Text({0x130})) == Strings{"i"}));
    // Capital sigma lower-cases to U+03C3 (CF 83) everywhere; sharp s stays (C3 9F).
    CHECK((terms_of(Text({0x3A3, 'x', 0x3A3})) == Strings{"\xCF\x83x\xCF\x83"}));
    CHECK((terms_of(Text({'S', 't', 'r', 'a', 0xDF, 'e'})) == Strings{"stra\xC3\x9F" "e"}));
    // A code point that is no word character (a combining accent here) ends the token.
    CHECK((terms_of(Text({'c', 'a', 'f', 'e', 0x301})) == Strings{"cafe"}));
    // The same words read the same from each storage width.
    for (int kind : {1, 2, 4}) CHECK((terms_of(Text({'A', 'b', ' ', 0xC9, 't', 0xE9}, kind)) == Strings{"ab", "\xC3\xA9t\xC3\xA9"}));
    CHECK((terms_of(Text({'a', 'b', 'c', ' ', 0x1F600})) == Strings{"abc"}));

    // Stop words are dropped before they reach the map; bytes must match exactly.
    StopWords stop{"the", "x\xCF\x82"};
    TermMap terms;
    ScanBuffers out;
    scan_text_terms(Text(ascii("The cat and THE dog")).ref(), 0, terms, out, stop, true, TestChars{});
    CHECK(terms.count("the") == 0 && terms.size() == 3);
    // The chunk tables of a build read the same.
    TermTable table;
    ScanBuffers table_out;
    scan_text_terms(Text(ascii("The cat and THE dog cat")).ref(), 0, table, table_out, stop, true, TestChars{});
    CHECK(table.size() == 3 && table.key(0) == "cat" && table.key(2) == "dog" && table.find("and", 3) == 1);
    CHECK((table_out.terms == std::vector<int32_t>{0, 1, 2}));
    CHECK((terms_of(Text({'X', 0x3A3}), stop) == Strings{"x\xCF\x83"}));

    // One marks array over several texts: a different stamp per text reports again.
    TermMap shared;
    ScanBuffers both;
    scan_text_terms(Text(ascii("a b a")).ref(), 0, shared, both, {}, false, TestChars{});
    scan_text_terms(Text(ascii("b c")).ref(), 1, shared, both, {}, false, TestChars{});
    CHECK((both.terms == std::vector<int32_t>{0, 1, 1, 2}));
    CHECK((both.stamps == std::vector<int32_t>{0, 0, 1, 1}));
}

// Token streams: a round trip over values of every varint width, in blocks.
static void test_term_stream() {
    TermStream stream;
    std::vector<std::vector<int32_t>> texts;
    std::mt19937 rng(3);
    for (int i = 0; i < 5000; ++i) {
        std::vector<int32_t> terms(rng() % 40);
        for (auto& t : terms) t = static_cast<int32_t>(rng() >> (rng() % 32));
        if (i == 7) terms.assign(20000, 1 << 30);  // longer than a block
        stream.put_text(terms.data(), terms.size());
        texts.push_back(terms);
    }
    size_t at = 0;
    bool same = true;
    std::vector<int32_t> scratch;
    stream.for_each_text([&](const int32_t* terms, size_t n) {
        same = same && std::vector<int32_t>(terms, terms + n) == texts[at++];
    }, scratch, true);
    CHECK(same && at == texts.size() && stream.bytes() == 0);
}

static void test_chunking() {
    CHECK(chunk_count(1999, true, 8) == 1);
    CHECK(chunk_count(2000, true, 8) == 8);
    CHECK(chunk_count(2000, true, 4000) == 2000);
    CHECK(chunk_count(100000, true, 1) == 1);
    CHECK(chunk_count(100000, false, 8) == 1);
    CHECK((chunk_bounds(2000, 3) == std::vector<int64_t>{0, 666, 1333, 2000}));

    // Serial and parallel builds hold the same postings, term by term.
    std::mt19937 rng(5);
    std::vector<std::string> docs;
    for (int d = 0; d < 5000; ++d) {
        std::string text;
        const int words = static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) text += "w" + std::to_string(rng() % 700) + (rng() % 3 ? " " : ", ");
        docs.push_back(text);
    }
    const TermIndex serial = build(docs, 1);
    for (int chunks : {2, 3, 7}) {
        const TermIndex parallel = build(docs, chunks);
        CHECK(postings_by_term(parallel) == postings_by_term(serial));
        CHECK(parallel.doc_indptr == serial.doc_indptr);
        check_invariants(parallel);
    }

    // A chunk that runs out of memory fails the whole batch, on any chunk count.
    std::vector<Text> texts;
    for (const auto& d : docs) texts.emplace_back(ascii(d));
    std::vector<TextRef> refs;
    for (const auto& t : texts) refs.push_back(t.ref());
    for (int chunks : {1, 4}) {
        std::atomic<int64_t> seen{0};
        FailingChars failing;
        failing.seen = &seen;
        failing.fail_at = 20000;
        TokenisedBatch batch;
        CHECK(!tokenise_batch(refs.data(), static_cast<int64_t>(refs.size()), chunks, {}, false, failing, batch));
    }
}

int main() {
    test_tokeniser();
    test_term_stream();
    test_chunking();
    return nuvaro_test::summary("test_term_overlap_tokeniser");
}
