// Tests of nuvaro/keyword_pending.hpp: pending edits checked against sets kept the
// plain way, through folds and searches.
#include "nuvaro/keyword_pending.hpp"
#include "nuvaro/presence_topk.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "check.hpp"
#include "keyword_sets.hpp"

// The scores of `query` over these documents, best first (ties by position), as the
// term-presence kernel orders them.
static std::vector<std::pair<int64_t, double>> expected_hits(const Sets& documents, const std::vector<int32_t>& query,
                                                            const std::set<int64_t>* allowed, int32_t k) {
    // Pairs of negated score and position, so that the ascending sort below puts the highest score
    // first and breaks ties by the lower position.
    std::vector<std::pair<int, int64_t>> scored;
    for (size_t d = 0; d < documents.size(); ++d) {
        int score = 0;
        // A set's count is 0 or 1, so a query that names a term twice scores a document holding it
        // 2.
        for (int32_t t : query) score += static_cast<int>(documents[d].count(t));
        // Documents that score zero are left out; when `allowed` is given, only its positions
        // count.
        if (score > 0 && (!allowed || allowed->count(static_cast<int64_t>(d))))
            scored.emplace_back(-score, static_cast<int64_t>(d));
    }
    std::sort(scored.begin(), scored.end());
    std::vector<std::pair<int64_t, double>> hits;
    // At most k hits, and fewer when fewer documents score.
    for (size_t i = 0; i < scored.size() && i < static_cast<size_t>(k); ++i)
        hits.emplace_back(scored[i].second, -scored[i].first);
    return hits;
}

// Thrown from the callback each edit takes, to make an edit fail part-way.
struct ThrowsBetween {};

// Random documents edited at random through pending edits: after each edit the fold
// gives the rows a build of the same documents gives, a search over the main rows and
// the edits together gives the same hits as one over the sets, and an edit whose
// caller fails part-way changes nothing.
static void test_pending_edits_against_sets() {
    // A fixed seed keeps every round and step repeatable.
    std::mt19937 rng(7);
    auto random_set = [&](int32_t n_terms) {
        std::set<int32_t> terms;
        // Zero to five draws, and repeats collapse in the set, so a document may hold no terms at
        // all.
        const int count = static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) terms.insert(static_cast<int32_t>(rng() % n_terms));
        return terms;
    };
    for (int round = 0; round < 60; ++round) {
        int32_t n_terms = 1 + static_cast<int32_t>(rng() % 12);
        Sets sets;
        for (int d = 0, n = 1 + static_cast<int>(rng() % 15); d < n; ++d) sets.push_back(random_set(n_terms));
        const nuvaro::DocumentTerms main = rows_of(sets);
        const nuvaro::TermPostings postings = nuvaro::build_postings(main, n_terms);
        nuvaro::PendingEdits edits;
        // The edits start over the main rows, with slot d holding position d for every d.
        edits.reset(static_cast<int64_t>(sets.size()));
        CHECK(edits.empty());
        // The test's own model of which slot each current position occupies, checked against
        // slot_of and position_of after each edit.
        std::vector<int64_t> slot_of_position(sets.size());
        for (size_t d = 0; d < sets.size(); ++d) slot_of_position[d] = static_cast<int64_t>(d);

        for (int step = 0; step < 8; ++step) {
            const int kind = static_cast<int>(rng() % 3);
            // A copy to compare against if the edit throws.
            const nuvaro::PendingEdits before = edits;
            const bool fail = rng() % 5 == 0;
            auto between = [&] {
                if (fail) throw ThrowsBetween{};
            };
            try {
                if (kind == 0) {  // append, sometimes with new terms
                    const int32_t grown = n_terms + static_cast<int32_t>(rng() % 3);
                    Sets added;
                    for (int d = 0, n = static_cast<int>(rng() % 4); d < n; ++d) added.push_back(random_set(grown));
                    edits.append(rows_of(added), grown, between);
                    // Appended documents take the last added.size() slots; for example, with 2
                    // added and slots() now 9, they get slots 7 and 8.
                    for (size_t d = 0; d < added.size(); ++d)
                        slot_of_position.push_back(edits.slots() - static_cast<int64_t>(added.size() - d));
                    sets.insert(sets.end(), added.begin(), added.end());
                    n_terms = grown;
                } else if (kind == 1 && !sets.empty()) {  // replace; a position named twice takes its last row
                    const int32_t wider = n_terms + 1;
                    std::vector<int64_t> positions, slots;
                    Sets replacements;
                    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
                        positions.push_back(static_cast<int64_t>(rng() % sets.size()));
                        replacements.push_back(random_set(wider));
                    }
                    // The first position is named again, last, so at least one position appears
                    // twice and its final replacement must win.
                    positions.push_back(positions.front());
                    replacements.push_back(random_set(wider));
                    for (int64_t p : positions) slots.push_back(slot_of_position[p]);
                    edits.replace(slots, rows_of(replacements), main, wider, between);
                    // Applied in order, so a later replacement of the same position overwrites the
                    // earlier one.
                    for (size_t i = 0; i < positions.size(); ++i) sets[positions[i]] = replacements[i];
                    n_terms = wider;
                } else if (kind == 2 && !sets.empty()) {  // remove a random subset
                    std::vector<int64_t> slots;
                    Sets survivors;
                    std::vector<int64_t> surviving_slots;
                    for (size_t d = 0; d < sets.size(); ++d) {
                        if (rng() % 4 == 0) {
                            // Removed documents give up their slots; survivors keep theirs, and
                            // their positions close up in the order they had.
                            slots.push_back(slot_of_position[d]);
                        } else {
                            survivors.push_back(sets[d]);
                            surviving_slots.push_back(slot_of_position[d]);
                        }
                    }
                    edits.remove(slots, main, between);
                    sets = survivors;
                    slot_of_position = surviving_slots;
                }
            } catch (const ThrowsBetween&) {
                // Nothing moved: the fold is what it was before the edit.
                const nuvaro::IndexRows now = edits.merged(main, n_terms + 3);
                // Both folds use the same width, three past the current term count, so their byte
                // arrays compare whole.
                const nuvaro::IndexRows then = before.merged(main, n_terms + 3);
                CHECK_MSG(now.postings.indices == then.postings.indices && now.postings.indptr == then.postings.indptr &&
                              now.documents.bytes == then.documents.bytes,
                          "a failed edit changed the rows, round %d", round);
                CHECK(edits.slots() == before.slots() && edits.documents() == before.documents());
                continue;
            }
            // After a successful edit, the document count and the slot-position mapping must agree
            // with the model in both directions.
            CHECK(edits.documents() == static_cast<int64_t>(sets.size()));
            for (size_t p = 0; p < sets.size(); ++p) {
                CHECK(edits.slot_of(static_cast<int64_t>(p)) == slot_of_position[p]);
                CHECK(edits.position_of(slot_of_position[p]) == static_cast<int64_t>(p));
            }
            // The fold must equal what a fresh build of the current sets gives.
            const nuvaro::IndexRows folded = edits.merged(main, n_terms);
            CHECK_MSG(postings_match(folded.postings, sets, n_terms), "fold, round %d step %d", round, step);
            CHECK(documents_match(folded.documents, sets));
            // The search below draws query terms and positions from the documents, so a round with
            // none left ends here.
            if (sets.empty()) break;

            // Searches read the main rows and the edits together, in slot space.
            const nuvaro::PendingSource source{postings, edits};
            // The mask and counts are sized by slots rather than documents, since the search reads
            // rows in slot space.
            const int32_t slots = static_cast<int32_t>(edits.slots());
            const int32_t k = 1 + static_cast<int32_t>(rng() % 5);
            std::vector<int32_t> query;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i)
                query.push_back(static_cast<int32_t>(rng() % n_terms));
            std::set<int64_t> allowed;
            // -1 and the first position past the end are mixed in with the candidates and never
            // enter `allowed`, so marking must skip both.
            std::vector<int64_t> candidates{-1, static_cast<int64_t>(sets.size())};
            for (size_t p = 0; p < sets.size(); ++p)
                if (rng() % 2) allowed.insert(static_cast<int64_t>(p)), candidates.push_back(static_cast<int64_t>(p));
            std::vector<uint8_t> mask(static_cast<size_t>(slots), 0);
            edits.mark_positions(candidates.data(), static_cast<int64_t>(candidates.size()), mask.data());
            for (const bool restricted : {false, true}) {
                // A single query whose terms span offsets 0 to query.size().
                const int64_t offsets[] = {0, static_cast<int64_t>(query.size())};
                const nuvaro::QueryTermBatch batch{query.data(), offsets, 1};
                nuvaro::CountBuffers buffers;
                CHECK(buffers.allocate(1, slots, nuvaro::scratch_needs_in(batch, source, slots), k));
                std::vector<int64_t> ids(static_cast<size_t>(k));
                std::vector<double> scores(static_cast<size_t>(k));
                // A null mask searches every document; the mask limits the search to the marked
                // positions.
                CHECK(nuvaro::count_topk(source, batch, slots, k, restricted ? mask.data() : nullptr, 1, buffers,
                                         ids.data(), scores.data()));
                const auto hits = expected_hits(sets, query, restricted ? &allowed : nullptr, k);
                // The expected ids are positions, and any places past the hits must hold id -1 and
                // score 0.
                for (int32_t i = 0; i < k; ++i) {
                    const bool hit = static_cast<size_t>(i) < hits.size();
                    CHECK_MSG(ids[i] == (hit ? hits[i].first : -1) && scores[i] == (hit ? hits[i].second : 0.0),
                              "search, round %d step %d slot %d", round, step, i);
                }
            }
        }
    }
}

int main() {
    test_pending_edits_against_sets();
    return nuvaro_test::summary("test_keyword_pending");
}
