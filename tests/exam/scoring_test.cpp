// Local scoring: every marking mode, numerical tolerance, report totals and
// the two-decimal rounding rule.

#include "app/exam/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace ovira::exam {
namespace {

using Json = nlohmann::ordered_json;
using Labels = std::vector<std::string>;

// ---- rounding --------------------------------------------------------------

TEST(Round2, HalvesGoToEvenOnlyWhenExact) {
  // The out column holds literals, so each expected value is the double nearest to the two-decimal
  // number, and round2 must return exactly that double.
  struct Case {
    double in;
    double out;
  };
  const std::vector<Case> cases = {
      {0.125, 0.12},    // exact half: even
      {0.375, 0.38},    // exact half: even
      {-0.125, -0.12},  // exact half, negative
      {0.625, 0.62},
      {2.675, 2.67},  // the double is just below 2.675
      {1.005, 1.0},   // the double is just below 1.005
      {0.015, 0.01},  // below the half
      {0.115, 0.12},  // just above the half
      {0.025, 0.03},  // just above the half
      {33.333333, 33.33},
      {66.666666, 66.67},
      {25.0, 25.0},
      {-1.0, -1.0},
      {1e15 + 0.125, 1e15 + 0.12},  // exact at this size too
      {0.0, 0.0},
  };
  // Exact equality is intended here: a result one binary digit away from the literal counts as a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(round2(c.in), c.out) << c.in;
  // A value that rounds to zero is plain zero, never "-0".
  EXPECT_EQ(round2(-0.001), 0.0);
  // -0.0 compares equal to 0.0, so the check above cannot see the sign; signbit can.
  EXPECT_FALSE(std::signbit(round2(-0.001)));
  // NaN is unequal even to itself, so it needs isnan rather than an equality check.
  EXPECT_TRUE(std::isnan(round2(std::nan(""))));
}

TEST(Round2, AgreesWithPrintfTwoDecimals) {
  // The fixed seed repeats the same generator sequence on each run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20261215);
  // Dividing by 1000.0 gives values with three decimals between -200 and 200. Those ending in 5,
  // such as 2.675, lie on or right beside a rounding half, where a wrong rule shows up; uniformly
  // drawn reals would rarely land there.
  std::uniform_int_distribution<int> thousandths(-200'000, 200'000);
  std::uniform_real_distribution<double> any(-1e6, 1e6);
  for (int i = 0; i < 20'000; ++i) {
    const double v = (i % 2 == 0) ? thousandths(rng) / 1000.0 : any(rng);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    // A small negative such as -0.003 prints as "-0.00", which strtod reads as -0.0; adding 0.0
    // turns it into plain zero.
    const double expected = std::strtod(buf, nullptr) + 0.0;
    // ASSERT ends the test at the first mismatch instead of reporting up to 20,000 of them.
    ASSERT_EQ(round2(v), expected) << v << " printf gives " << buf;
  }
}

// ---- score_question --------------------------------------------------------

LoadedQuestion choice(std::string type, Labels correct, double marks = 4, double negative = 1) {
  // The question has options A to D, and those named in correct are flagged. An empty list gives a
  // question with no right option, and a label outside A to D is ignored. The id is the same on
  // each call, so a paper built from several of these must renumber them.
  LoadedQuestion q;
  q.id = 1;
  q.subject = "Physics";
  q.question_type = std::move(type);
  for (const char* label : {"A", "B", "C", "D"}) {
    bool is_correct = false;
    for (const auto& c : correct) is_correct = is_correct || c == label;
    q.options.push_back({label, std::string("option ") + label, is_correct});
  }
  q.marks = marks;
  q.negative_marks = negative;
  return q;
}

// Passing nullopt as expected builds a question that has no stored answer, which is different from
// an expected answer of 0.
LoadedQuestion numerical(std::optional<double> expected, double tolerance, double marks = 4) {
  LoadedQuestion q;
  q.id = 2;
  q.subject = "Maths";
  q.question_type = "numerical";
  q.numerical_answer = expected;
  q.numerical_tolerance = tolerance;
  q.marks = marks;
  q.negative_marks = 1;
  return q;
}

// The status is "answered" even when the list is empty. The unanswered cases below therefore show
// that an empty selection scores as unanswered whatever the status says.
AnswerState labels(Labels l) {
  AnswerState a;
  a.status = "answered";
  a.selected_labels = std::move(l);
  return a;
}

// As with labels, nullopt keeps the status "answered" but carries no number, while 0.0 is a real
// answer.
AnswerState value(std::optional<double> v) {
  AnswerState a;
  a.status = "answered";
  a.numerical_value = v;
  return a;
}

// The correct field has three states: true, false, and nullopt for a question that was not judged.
// Marks alone cannot replace it, since a wrong numerical answer and an unanswered one both score 0
// under the default scheme.
struct ScoreCase {
  const char* name;
  LoadedQuestion question;
  AnswerState answer;
  Json scheme;
  double marks;
  std::optional<bool> correct;
};

// EXPECT lets the remaining rows run after a failure, and the row's name identifies which one
// failed. Comparing the optionals keeps nullopt distinct from false.
void run(const std::vector<ScoreCase>& cases) {
  for (const auto& c : cases) {
    const QuestionScore s = score_question(c.question, c.answer, c.scheme);
    EXPECT_DOUBLE_EQ(s.marks, c.marks) << c.name;
    EXPECT_EQ(s.correct, c.correct) << c.name;
  }
}

const Json& jee() {
  return config::default_jee_marking();
}

// Both edges of the tolerance band count as right: 2.5 with 0.01 accepts 2.49 and 2.51. When a
// question has no right option or no expected answer, any response is wrong, not unanswered, so it
// takes the scheme's penalty: -1 for single, 0 for numerical.
TEST(ScoreQuestion, DefaultSchemeSingleAndNumerical) {
  run({
      {"single correct", choice("single_correct", {"B"}), labels({"B"}), jee(), 4, true},
      {"single wrong", choice("single_correct", {"B"}), labels({"C"}), jee(), -1, false},
      {"single unanswered", choice("single_correct", {"B"}), labels({}), jee(), 0, std::nullopt},
      {"single, no correct option", choice("single_correct", {}), labels({"A"}), jee(), -1, false},
      {"numerical within tolerance", numerical(2.5, 0.01), value(2.505), jee(), 4, true},
      {"numerical outside tolerance", numerical(2.5, 0.01), value(2.52), jee(), 0, false},
      {"numerical lower edge of the band", numerical(2.5, 0.01), value(2.49), jee(), 4, true},
      {"numerical upper edge of the band", numerical(2.5, 0.01), value(2.51), jee(), 4, true},
      {"numerical exact, no tolerance", numerical(-7, 0), value(-7), jee(), 4, true},
      {"numerical near miss, no tolerance", numerical(0.3, 0), value(0.31), jee(), 0, false},
      {"numerical zero is an answer", numerical(0, 0), value(0.0), jee(), 4, true},
      {"numerical unanswered", numerical(2.5, 0.01), value(std::nullopt), jee(), 0, std::nullopt},
      {"numerical without expected answer", numerical(std::nullopt, 0), value(3), jee(), 0, false},
  });
}

// Partial credit is given only while no wrong label is picked. With A and C correct, A alone earns
// 1, but A, B, C takes the full -2 although both right labels are in it. Partial credit still
// reports correct as false, and the order of the picked labels does not matter.
TEST(ScoreQuestion, DefaultSchemeMultipleCorrectPartial) {
  const auto q = choice("multiple_correct", {"A", "C"});
  run({
      {"one of two correct", q, labels({"A"}), jee(), 1, false},
      {"the other one", q, labels({"C"}), jee(), 1, false},
      {"exactly the correct set", q, labels({"C", "A"}), jee(), 4, true},
      {"one wrong label", q, labels({"A", "B"}), jee(), -2, false},
      {"superset", q, labels({"A", "B", "C"}), jee(), -2, false},
      {"only wrong", q, labels({"D"}), jee(), -2, false},
      {"nothing", q, labels({}), jee(), 0, std::nullopt},
  });
  // Two right labels out of three earn 2 x 1 = 2, which shows that the credit is counted per label
  // and is not a flat amount.
  const auto three = choice("multiple_correct", {"A", "B", "D"});
  run({{"two of three", three, labels({"A", "D"}), jee(), 2, false}});
}

TEST(ScoreQuestion, AllOrNothingAndCustomBlocks) {
  // The question's own penalty is 2 while aon_penalty sets -3, so the expected marks tell which
  // source was used: -2 when the block has no "incorrect" entry, -3 when it has one.
  const auto q = choice("multiple_correct", {"A", "C"}, 4, 2);
  const Json aon = Json::parse(R"({"multiple_correct": {"mode": "all_or_nothing"}})");
  const Json aon_penalty =
      Json::parse(R"({"multiple_correct": {"mode": "all_or_nothing", "incorrect": -3}})");
  // Each number differs from the question's own marks and from the default scheme's awards for the
  // same outcome, so a value taken from the wrong place fails. A non-zero "unanswered" entry
  // changes the marks to -0.25 but leaves correct at nullopt.
  const Json custom = Json::parse(R"({
    "single_correct": {"correct": 3, "incorrect": -0.5, "unanswered": -0.25},
    "multiple_correct": {"all_correct": 5, "partial_per_correct": 1.5, "incorrect": -1},
    "numerical": {"correct": 2.5, "incorrect": -0.75, "unanswered": 0}
  })");
  // There is no all_correct entry here, so the full set earns the 6 from "correct" rather than the
  // question's 4.
  const Json correct_only = Json::parse(R"({"multiple_correct": {"correct": 6}})");
  run({
      {"all or nothing: partial takes the question's penalty", q, labels({"A"}), aon, -2, false},
      {"all or nothing: full set", q, labels({"A", "C"}), aon, 4, true},
      {"all or nothing: unanswered", q, labels({}), aon, 0, std::nullopt},
      {"all or nothing with its own penalty", q, labels({"A"}), aon_penalty, -3, false},
      {"custom all correct", q, labels({"A", "C"}), custom, 5, true},
      {"custom partial", q, labels({"C"}), custom, 1.5, false},
      {"custom wrong", q, labels({"B"}), custom, -1, false},
      {"all_correct falls back to correct", q, labels({"A", "C"}), correct_only, 6, true},
      {"custom single correct", choice("single_correct", {"A"}), labels({"A"}), custom, 3, true},
      {"custom single wrong", choice("single_correct", {"A"}), labels({"D"}), custom, -0.5, false},
      {"custom single unanswered", choice("single_correct", {"A"}), labels({}), custom, -0.25,
       std::nullopt},
      {"custom numerical wrong", numerical(10, 0), value(11), custom, -0.75, false},
      {"custom numerical right", numerical(10, 0), value(10), custom, 2.5, true},
  });
}

// Without a block, full marks come from the question, and so does the single-choice penalty,
// deducted whichever sign it is stored with: 1.5 and -1.5 both give -1.5. Multiple choice differs:
// it still gives 1 per right label and -2 for a wrong one, although these questions carry a
// penalty of 1.
TEST(ScoreQuestion, TypesWithoutABlockUseTheQuestionsMarks) {
  const Json none = Json::object();
  // A scheme of the wrong JSON type is read as one without blocks and does not raise an error.
  const Json not_a_map = Json::array({1, 2});
  run({
      {"single correct", choice("single_correct", {"A"}, 3, 1.5), labels({"A"}), none, 3, true},
      {"single wrong", choice("single_correct", {"A"}, 3, 1.5), labels({"B"}), none, -1.5, false},
      {"penalty stored negative is still a deduction", choice("single_correct", {"A"}, 3, -1.5),
       labels({"B"}), none, -1.5, false},
      {"multiple full", choice("multiple_correct", {"A", "B"}, 5), labels({"A", "B"}), none, 5,
       true},
      {"multiple partial", choice("multiple_correct", {"A", "B"}, 5), labels({"B"}), none, 1,
       false},
      {"multiple wrong", choice("multiple_correct", {"A", "B"}, 5), labels({"C"}), none, -2, false},
      {"numerical", numerical(1, 0, 7), value(1), none, 7, true},
      {"scheme that is not a map", choice("single_correct", {"A"}, 2), labels({"A"}), not_a_map, 2,
       true},
      {"unknown type", choice("matrix_match", {"A"}), labels({"A"}), jee(), 0, std::nullopt},
  });
}

// ---- calculate_score -------------------------------------------------------

TEST(CalculateScore, ThreeQuestionPaper) {
  // Awards 4, -1 and 0 (unanswered), full marks 12.
  std::vector<LoadedQuestion> paper = {choice("single_correct", {"A"}),
                                       choice("single_correct", {"B"}),
                                       choice("single_correct", {"C"})};
  // Answers are keyed by question id and choice gives each question id 1, so the paper needs
  // distinct ids before it can be scored.
  paper[0].id = 1;
  paper[1].id = 2;
  paper[2].id = 3;
  AnswerMap answers;
  answers[1] = labels({"A"});
  answers[2] = labels({"A"});
  // question 3 has no entry at all
  const ScoreReport r = calculate_score(paper, answers, jee(), 754);
  EXPECT_EQ(r.total_questions, 3);
  EXPECT_EQ(r.attempted, 2);
  EXPECT_EQ(r.unattempted, 1);
  EXPECT_EQ(r.correct, 1);
  EXPECT_EQ(r.incorrect, 1);
  EXPECT_EQ(r.marks, 3.0);
  // Deductions are reported as a positive sum. They are already contained in marks (4 - 1 = 3), so
  // final_score equals marks and does not subtract them again.
  EXPECT_EQ(r.negative_marks, 1.0);
  EXPECT_EQ(r.final_score, 3.0);
  EXPECT_EQ(r.max_score, 12.0);
  EXPECT_EQ(r.percentage, 25.0);
  EXPECT_EQ(r.time_used_seconds, 754);
  // Comparing the dumped text also fixes the key order, which ordered_json keeps as inserted, and
  // the number types: 3.0 is a double, 3 an integer. Accuracy is taken over attempted questions, 1
  // of 2, not over all 3.
  EXPECT_EQ(r.to_dict().dump(),
            R"({"total_questions":3,"attempted":2,"unattempted":1,"correct":1,"incorrect":1,)"
            R"("marks":3.0,"negative_marks":1.0,"final_score":3.0,"max_score":12.0,)"
            R"("percentage":25.0,"time_used_seconds":754,"subject_breakdown":{"Physics":)"
            R"({"total":3,"attempted":2,"correct":1,"incorrect":1,"marks":3.0,"max_score":12.0,)"
            R"("accuracy":50.0}}})");
}

TEST(CalculateScore, SubjectsInOrderOfFirstAppearanceWithEveryType) {
  std::vector<LoadedQuestion> paper;
  // Replaces the builder's fixed id and subject. The order of the add calls is the paper's order,
  // and so decides the order of the subjects in the breakdown.
  auto add = [&](LoadedQuestion q, QuestionId id, const char* subject) {
    q.id = id;
    q.subject = subject;
    paper.push_back(std::move(q));
  };
  add(choice("multiple_correct", {"A", "C"}), 1, "Physics");  // A: +1, partial
  add(numerical(9.81, 0.01), 2, "Chemistry");                 // 9.7: 0, wrong
  add(choice("single_correct", {"D"}), 3, "Physics");         // D: +4
  add(choice("multiple_correct", {"B"}), 4, "Maths");         // A, B: -2
  add(numerical(1, 0), 5, "Chemistry");                       // unanswered
  add(choice("single_correct", {"A"}), 6, "Physics");         // B: -1
  AnswerMap answers;
  answers[1] = labels({"A"});
  answers[2] = value(9.7);
  answers[3] = labels({"D"});
  answers[4] = labels({"A", "B"});
  // The question has an entry in the map but no value, and it still counts as unattempted.
  answers[5] = value(std::nullopt);
  answers[6] = labels({"B"});
  const ScoreReport r = calculate_score(paper, answers, jee(), 0);

  ASSERT_EQ(r.subject_breakdown.size(), 3u);
  EXPECT_EQ(r.subject_breakdown[0].first, "Physics");
  EXPECT_EQ(r.subject_breakdown[1].first, "Chemistry");
  EXPECT_EQ(r.subject_breakdown[2].first, "Maths");
  EXPECT_EQ(r.attempted, 5);
  EXPECT_EQ(r.unattempted, 1);
  EXPECT_EQ(r.correct, 1);
  // Questions 1, 2, 4 and 6: the partly right answer counts as incorrect although it earned a
  // mark, and so does the numerical one that cost nothing.
  EXPECT_EQ(r.incorrect, 4);
  EXPECT_EQ(r.marks, 2.0);  // 1 + 0 + 4 - 2 + 0 - 1
  // Only marks below zero are summed, 2 + 1; the wrong answer worth 0 adds nothing.
  EXPECT_EQ(r.negative_marks, 3.0);
  EXPECT_EQ(r.max_score, 24.0);
  EXPECT_EQ(r.percentage, 8.33);

  const SubjectScore* physics = r.subject("Physics");
  // ASSERT stops the test here, because the lines below dereference the pointer.
  ASSERT_NE(physics, nullptr);
  EXPECT_EQ(physics->total, 3);
  EXPECT_EQ(physics->attempted, 3);
  EXPECT_EQ(physics->correct, 1);
  EXPECT_EQ(physics->incorrect, 2);
  EXPECT_EQ(physics->marks, 4.0);
  EXPECT_EQ(physics->max_score, 12.0);
  // One right out of three attempted, rounded to two decimals.
  EXPECT_EQ(physics->accuracy, 33.33);
  const SubjectScore* chemistry = r.subject("Chemistry");
  ASSERT_NE(chemistry, nullptr);
  EXPECT_EQ(chemistry->attempted, 1);
  EXPECT_EQ(chemistry->correct, 0);
  EXPECT_EQ(chemistry->accuracy, 0.0);
  EXPECT_EQ(r.subject("Maths")->marks, -2.0);
  // A subject that is not in the paper gives a null pointer, not an empty score.
  EXPECT_EQ(r.subject("Biology"), nullptr);
}

TEST(CalculateScore, MaximumUsesTheSchemesFullMarks) {
  // The maximum follows the block's full marks (all_correct for multiple,
  // else correct), not the question's own marks, so a perfect paper is 100%.
  const Json scheme = Json::parse(R"({
    "single_correct": {"correct": 3},
    "multiple_correct": {"correct": 6}
  })");
  // The first two questions carry 10 marks each, so a maximum built from them would stand out.
  // Numerical has no block in this scheme and falls back to its own 2.5, which gives 3 + 6 + 2.5 =
  // 11.5.
  std::vector<LoadedQuestion> paper = {choice("single_correct", {"A"}, 10),
                                       choice("multiple_correct", {"A", "B"}, 10),
                                       numerical(5, 0, 2.5)};
  paper[0].id = 1;
  paper[1].id = 2;
  paper[2].id = 3;
  AnswerMap answers;
  answers[1] = labels({"A"});
  answers[2] = labels({"A", "B"});
  answers[3] = value(5);
  const ScoreReport r = calculate_score(paper, answers, scheme, 1);
  EXPECT_EQ(r.max_score, 11.5);
  EXPECT_EQ(r.marks, 11.5);
  EXPECT_EQ(r.percentage, 100.0);
}

TEST(CalculateScore, RoundsTotalsAndHandlesEmptyMaximum) {
  // 0.125 and 0.375 are exact in binary, so the totals land on true halves and the half-to-even
  // rule decides.
  const Json scheme = Json::parse(R"({"single_correct": {"correct": 0.125, "incorrect": -0.375}})");
  std::vector<LoadedQuestion> paper = {choice("single_correct", {"A"}),
                                       choice("single_correct", {"A"})};
  paper[0].id = 1;
  paper[1].id = 2;
  AnswerMap answers;
  answers[1] = labels({"A"});
  ScoreReport r = calculate_score(paper, answers, scheme, 0);
  EXPECT_EQ(r.marks, 0.12);  // 0.125, exact half to even
  EXPECT_EQ(r.max_score, 0.25);
  // The percentage uses the unrounded marks: 0.125 / 0.25 is 50, while the rounded 0.12 would give
  // 48.
  EXPECT_EQ(r.percentage, 50.0);
  answers[2] = labels({"B"});
  r = calculate_score(paper, answers, scheme, 0);
  EXPECT_EQ(r.marks, -0.25);
  EXPECT_EQ(r.negative_marks, 0.38);  // 0.375, exact half to even

  // With full marks of 0 the maximum is 0, and the percentage must be 0 instead of the NaN that 0
  // / 0 would give.
  const Json zero = Json::parse(R"({"single_correct": {"correct": 0, "incorrect": 0}})");
  r = calculate_score(paper, answers, zero, 0);
  EXPECT_EQ(r.max_score, 0.0);
  EXPECT_EQ(r.percentage, 0.0);

  r = calculate_score({}, {}, jee(), 0);
  EXPECT_EQ(r.total_questions, 0);
  EXPECT_EQ(r.percentage, 0.0);
  // An empty paper must still write an object here; a default-constructed Json would be null.
  EXPECT_TRUE(r.to_dict()["subject_breakdown"].is_object());
}

TEST(CalculateScore, SameReportForEveryArrangementOfThePaper) {
  // 4 + 4 + 4 - 0.05 - 0.05 - 0.05 is 11.849999999999998 in binary (49.37 %)
  // when added in this order, 11.85 or 11.850000000000001 (49.38 %) in some
  // others. The report must not depend on where a question is shown.
  const Json scheme = Json::parse(R"({"single_correct": {"correct": 4, "incorrect": -0.05}})");
  std::vector<LoadedQuestion> paper;
  AnswerMap answers;
  for (QuestionId id = 1; id <= 6; ++id) {
    LoadedQuestion q = choice("single_correct", {"A"});
    q.id = id;
    // Odd ids are Physics and even ids Chemistry, while ids 1 to 3 are right and 4 to 6 wrong, so
    // both subjects mix right and wrong answers.
    q.subject = id % 2 ? "Physics" : "Chemistry";
    paper.push_back(q);
    answers[id] = labels({id <= 3 ? "A" : "B"});
  }
  const ScoreReport first = calculate_score(paper, answers, scheme, 0);
  EXPECT_EQ(first.marks, 11.85);
  // 11.85 / 24 is 49.375 %, right on a rounding half, so the last binary digit of the sum decides
  // between 49.37 and 49.38.
  EXPECT_EQ(first.percentage, 49.37);
  // Every order that keeps the subjects in their first-appearance order
  // (Physics first) gives the same report, to the last digit.
  std::sort(paper.begin(), paper.end(),
            [](const LoadedQuestion& a, const LoadedQuestion& b) { return a.id < b.id; });
  // next_permutation stops after the highest order, so the loop reaches all 720 orders only
  // because the paper was sorted by ascending id first.
  int orders = 0;
  do {
    // In a do-while loop, continue jumps to the condition, so the next permutation is still made.
    // Orders with Chemistry first are skipped because their breakdown lists the subjects the other
    // way round and the text would differ.
    if (paper.front().subject != "Physics") continue;
    ++orders;
    ASSERT_EQ(calculate_score(paper, answers, scheme, 0).to_dict().dump(), first.to_dict().dump());
  } while (std::next_permutation(
      paper.begin(), paper.end(),
      [](const LoadedQuestion& a, const LoadedQuestion& b) { return a.id < b.id; }));
  // Three Physics questions can come first, each with 5! = 120 orders of the rest. The count
  // proves that the loop did not skip or end early.
  EXPECT_EQ(orders, 360);
}

}  // namespace
}  // namespace ovira::exam
