// Paper shuffling and putting a paper into the server's order.

#include "app/exam/shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ovira::exam {
namespace {

using Json = nlohmann::ordered_json;
using Labels = std::vector<std::string>;
using Ids = std::vector<QuestionId>;

// The option at index 1 is the right one, "B" with the default labels, and each text repeats its
// label. A test can thus tell after a shuffle whether label, text and correctness stayed together.
LoadedQuestion q(QuestionId id, std::string subject, Labels labels = {"A", "B", "C", "D"}) {
  LoadedQuestion out;
  out.id = id;
  out.subject = std::move(subject);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    out.options.push_back({labels[i], "text " + labels[i], i == 1});
  }
  return out;
}

Ids ids_of(const std::vector<LoadedQuestion>& qs) {
  Ids out;
  for (const auto& x : qs) out.push_back(x.id);
  return out;
}

Labels labels_of(const LoadedQuestion& x) {
  Labels out;
  for (const auto& o : x.options) out.push_back(o.label);
  return out;
}

ExamInfo exam_with(bool questions, bool options) {
  ExamInfo e;
  e.id = 1;
  e.shuffle_questions = questions;
  e.shuffle_options = options;
  return e;
}

// Physics, Chemistry, Physics, Maths, Chemistry, Physics: interleaved subjects.
std::vector<LoadedQuestion> interleaved() {
  // Physics holds ids 1, 3 and 6, Chemistry 2 and 5, and Maths only 4. The tests below rely on
  // these ids and group sizes.
  return {q(1, "Physics"), q(2, "Chemistry"), q(3, "Physics"),
          q(4, "Maths"),   q(5, "Chemistry"), q(6, "Physics")};
}

TEST(ShufflePaper, WithoutFlagsNothingMoves) {
  std::mt19937_64 rng(1);
  const ShuffledPaper s = shuffle_paper(interleaved(), exam_with(false, false), rng);
  EXPECT_EQ(ids_of(s.questions), (Ids{1, 2, 3, 4, 5, 6}));
  for (const auto& x : s.questions) EXPECT_EQ(labels_of(x), (Labels{"A", "B", "C", "D"}));
  // A null Json is also empty(), so the type is checked separately: without option shuffling the
  // map is an empty object.
  EXPECT_TRUE(s.option_order.is_object());
  EXPECT_TRUE(s.option_order.empty());
}

TEST(ShufflePaper, SubjectsStayTogetherInOrderOfFirstAppearance) {
  const std::set<QuestionId> physics = {1, 3, 6}, chemistry = {2, 5};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    std::mt19937_64 rng(seed);
    const ShuffledPaper s = shuffle_paper(interleaved(), exam_with(true, false), rng);
    const Ids got = ids_of(s.questions);
    // The iterator ranges below need six elements, so a wrong size must end the test here.
    ASSERT_EQ(got.size(), 6u);
    // Comparing sets ignores the order inside a subject; only the block's position and members are
    // fixed.
    EXPECT_EQ(std::set<QuestionId>(got.begin(), got.begin() + 3), physics) << seed;
    EXPECT_EQ(std::set<QuestionId>(got.begin() + 3, got.begin() + 5), chemistry) << seed;
    // Maths appears last and has a single question, so it stays in the last place for each seed.
    EXPECT_EQ(got[5], 4) << seed;
    EXPECT_TRUE(s.option_order.empty());
    for (const auto& x : s.questions) EXPECT_EQ(labels_of(x), (Labels{"A", "B", "C", "D"}));
  }
}

TEST(ShufflePaper, EveryOrderOfASubjectIsAboutEquallyLikely) {
  // One generator serves all the runs. Seeding it anew inside the loop would repeat the same order
  // each time.
  std::mt19937_64 rng(20261215);
  std::map<Ids, int> seen;
  const int runs = 6000;
  for (int i = 0; i < runs; ++i) {
    const ShuffledPaper s = shuffle_paper(interleaved(), exam_with(true, false), rng);
    const Ids got = ids_of(s.questions);
    // The first three places hold the Physics block, so the key is its order alone.
    ++seen[Ids(got.begin(), got.begin() + 3)];
  }
  ASSERT_EQ(seen.size(), 6u);  // 3! orders of the Physics questions
  for (const auto& [order, n] : seen) {
    // The limits lie about five standard deviations from the expectation, wide enough for chance
    // but not for a clearly biased shuffle.
    EXPECT_GT(n, 850);  // expectation 1000, standard deviation about 29
    EXPECT_LT(n, 1150);
  }
}

TEST(ShufflePaper, OptionsKeepTheirLabelsAndTheMapFollowsTheNewOrder) {
  std::mt19937_64 rng(7);
  const ShuffledPaper s = shuffle_paper(interleaved(), exam_with(true, true), rng);
  ASSERT_EQ(s.option_order.size(), 6u);
  std::vector<std::string> keys;
  // ordered_json yields keys in insertion order, so this compares the order in which the map was
  // filled with the order of the shuffled questions. The keys are question ids as text.
  for (const auto& [k, v] : s.option_order.items()) keys.push_back(k);
  Ids from_keys;
  for (const auto& k : keys) from_keys.push_back(std::stoll(k));
  EXPECT_EQ(from_keys, ids_of(s.questions));
  bool any_moved = false;
  for (const auto& x : s.questions) {
    const Labels l = labels_of(x);
    EXPECT_EQ(s.option_order[std::to_string(x.id)].get<Labels>(), l);
    Labels sorted = l;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Labels{"A", "B", "C", "D"}));
    for (const auto& o : x.options) {
      EXPECT_EQ(o.text, "text " + o.label);
      // B was the right option before the shuffle and must still be, wherever it now stands.
      EXPECT_EQ(o.is_correct, o.label == "B");
    }
    any_moved = any_moved || l != Labels{"A", "B", "C", "D"};
  }
  // Without this check, a shuffle that moved nothing would pass all the others.
  EXPECT_TRUE(any_moved);
}

TEST(ShufflePaper, OptionsOnlyKeepsQuestionOrder) {
  std::mt19937_64 rng(3);
  const ShuffledPaper s = shuffle_paper(interleaved(), exam_with(false, true), rng);
  EXPECT_EQ(ids_of(s.questions), (Ids{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s.option_order.size(), 6u);
  EXPECT_EQ(s.option_order.begin().key(), "1");
}

TEST(ApplyOptionOrder, Table) {
  struct Case {
    const char* name;
    const char* order;  // option-order map for question 9
    Labels expected;
  };
  // Listed labels come first and the unlisted ones follow in their current order: Z, B, B, A gives
  // B, A, then C, D. Input of the wrong shape leaves the options as they were, and JSON numbers
  // match labels by their text, so 2 finds "2".
  const std::vector<Case> cases = {
      {"full order", R"({"9": ["D", "C", "B", "A"]})", {"D", "C", "B", "A"}},
      {"partial order: the rest follow in current order", R"({"9": ["C"]})", {"C", "A", "B", "D"}},
      {"unknown and repeated labels skipped",
       R"({"9": ["Z", "B", "B", "A"]})",
       {"B", "A", "C", "D"}},
      {"empty list leaves it", R"({"9": []})", {"A", "B", "C", "D"}},
      {"not a list leaves it", R"({"9": "DCBA"})", {"A", "B", "C", "D"}},
      {"other question only", R"({"10": ["D"]})", {"A", "B", "C", "D"}},
      {"not a map", R"([["D"]])", {"A", "B", "C", "D"}},
      {"numeric labels", R"({"9": [2, 1]})", {"2", "1", "3"}},
  };
  for (const auto& c : cases) {
    // The case name selects the question with labels 1 to 3, so renaming that row would make it
    // run against A to D and fail.
    std::vector<LoadedQuestion> qs = {
        std::string(c.name) == "numeric labels" ? q(9, "P", {"1", "2", "3"}) : q(9, "P")};
    apply_option_order(qs, Json::parse(c.order));
    EXPECT_EQ(labels_of(qs[0]), c.expected) << c.name;
  }
}

TEST(QuestionIdsFromJson, IntegersAndDigitTextsOnly) {
  // Digit texts count as ids, but a sign, a leading space or a fraction rules an entry out. Such
  // entries are dropped and the rest keep their order.
  EXPECT_EQ(question_ids_from_json(Json::parse(R"([3, "4", "x", 5.5, null, "-2", " 7", 12])")),
            (Ids{3, 4, 12}));
  EXPECT_TRUE(question_ids_from_json(Json::parse(R"({"a": 1})")).empty());
  EXPECT_TRUE(question_ids_from_json(Json()).empty());
}

TEST(ArrangeByIds, ServerOrderWithAndWithoutTheRest) {
  const auto paper = interleaved();
  // 6 and 2 lead as listed, the unknown 99 and the repeated 6 are skipped, and the unlisted 1, 3,
  // 4, 5 follow in paper order. With false, the unlisted questions are left out.
  EXPECT_EQ(ids_of(arrange_by_ids(paper, {6, 99, 2, 6}, true)), (Ids{6, 2, 1, 3, 4, 5}));
  EXPECT_EQ(ids_of(arrange_by_ids(paper, {6, 99, 2, 6}, false)), (Ids{6, 2}));
  EXPECT_EQ(ids_of(arrange_by_ids(paper, {}, true)), (Ids{1, 2, 3, 4, 5, 6}));
  // If no listed id is known and the rest is not wanted, the result is an empty paper.
  EXPECT_TRUE(arrange_by_ids(paper, {98, 99}, false).empty());
}

}  // namespace
}  // namespace ovira::exam
