// Answer state, navigation statuses, counts and the navigation engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exam/engine.h"
#include "app/exam/models.h"

namespace ovira::exam {
namespace {

using Labels = std::vector<std::string>;

// Numerical questions get no options, the other types get A to D. The type matters later, since
// the engine uses it to decide how labels and values are stored.
LoadedQuestion make_question(QuestionId id, std::string subject, std::string type) {
  LoadedQuestion q;
  q.id = id;
  q.subject = std::move(subject);
  q.text = "<p>Q" + std::to_string(id) + "</p>";
  q.question_type = std::move(type);
  if (q.question_type != "numerical") {
    for (const char* label : {"A", "B", "C", "D"}) q.options.push_back({label, label, false});
  }
  q.marks = 4;
  q.negative_marks = 1;
  return q;
}

// Physics single, Physics multiple, Chemistry numerical, Chemistry single.
std::vector<LoadedQuestion> sample_paper() {
  return {make_question(11, "Physics", "single_correct"),
          make_question(12, "Physics", "multiple_correct"),
          make_question(21, "Chemistry", "numerical"),
          make_question(22, "Chemistry", "single_correct")};
}

// ---- nav_status ----------------------------------------------------------

struct StatusCase {
  const char* name;
  // The status as saved, which may disagree with the answer beside it.
  std::string stored_status;
  Labels labels;
  // No value means unanswered; 0.0 is a real answer, so presence is what counts, not truth.
  std::optional<double> value;
  bool marked;
  std::string expected;
};

// The answer and the mark decide first: both give answered_and_marked, one alone gives answered or
// marked_for_review. The stored status only matters when neither is there, and then only to tell
// unvisited from visited, which is why a stale "answered" reads as visited.
TEST(NavStatus, FollowsFromAnswerAndMark) {
  const std::vector<StatusCase> cases = {
      {"never opened", "unvisited", {}, std::nullopt, false, "unvisited"},
      {"opened only", "visited", {}, std::nullopt, false, "visited"},
      {"stale answered status, no answer", "answered", {}, std::nullopt, false, "visited"},
      {"label", "visited", {"A"}, std::nullopt, false, "answered"},
      {"zero is an answer", "visited", {}, 0.0, false, "answered"},
      {"marked, never opened", "unvisited", {}, std::nullopt, true, "marked_for_review"},
      {"marked and answered", "visited", {"B"}, std::nullopt, true, "answered_and_marked"},
      {"marked numerical", "visited", {}, -3.5, true, "answered_and_marked"},
  };
  for (const auto& c : cases) {
    AnswerState a;
    a.status = c.stored_status;
    a.selected_labels = c.labels;
    a.numerical_value = c.value;
    a.marked = c.marked;
    EXPECT_EQ(nav_status(a), c.expected) << c.name;
  }
}

// ---- apply_answer --------------------------------------------------------

struct ApplyCase {
  const char* name;
  // The state before the update; the fields after update are what must be found in it afterwards.
  AnswerState before;
  AnswerUpdate update;
  Labels labels;
  std::optional<double> value;
  bool marked;
  std::string status;
};

// Builds a state without checking that its parts agree, so tests can pair a status with an answer
// that contradicts it. The question id is 1 throughout; tests that fill a map set their own.
AnswerState state(std::string status, Labels labels = {}, std::optional<double> value = {},
                  bool marked = false) {
  AnswerState a;
  a.question_id = 1;
  a.status = std::move(status);
  a.selected_labels = std::move(labels);
  a.numerical_value = value;
  a.marked = marked;
  return a;
}

// An update field that is left out changes nothing, whereas an empty label list clears the choice.
// For numbers an empty value already means "clear", so a separate flag says whether the value is
// to be applied at all. The question type guards the rest: labels sent to a numerical question and
// values sent to a choice question do not stick.
TEST(ApplyAnswer, TableOfChanges) {
  const std::vector<ApplyCase> cases = {
      {"single keeps only the first label",
       state("unvisited"),
       {.labels = Labels{"B", "A"}, .question_type = "single_correct"},
       {"B"},
       std::nullopt,
       false,
       "answered"},
      {"multiple keeps distinct labels sorted",
       state("visited"),
       {.labels = Labels{"C", "A", "C"}, .question_type = "multiple_correct"},
       {"A", "C"},
       std::nullopt,
       false,
       "answered"},
      {"numerical keeps no labels",
       state("visited"),
       {.labels = Labels{"A"}, .question_type = "numerical"},
       {},
       std::nullopt,
       false,
       "visited"},
      {"empty label list clears a single choice",
       state("answered", {"A"}),
       {.labels = Labels{}, .question_type = "single_correct"},
       {},
       std::nullopt,
       false,
       "visited"},
      {"numerical value replaces labels",
       state("visited", {"A"}),
       {.numerical_value = 0.0, .update_numerical = true, .question_type = "numerical"},
       {},
       0.0,
       false,
       "answered"},
      {"numerical none clears the value",
       state("answered", {}, 7.5),
       {.numerical_value = std::nullopt, .update_numerical = true, .question_type = "numerical"},
       {},
       std::nullopt,
       false,
       "visited"},
      {"value without update flag is ignored",
       state("visited", {}, 7.5),
       {.numerical_value = 1.0, .question_type = "numerical"},
       {},
       7.5,
       false,
       "answered"},
      {"numerical value ignored on a choice question",
       state("visited", {"A"}),
       {.numerical_value = 2.0, .update_numerical = true, .question_type = "single_correct"},
       {"A"},
       std::nullopt,
       false,
       "answered"},
      {"mark an unopened question without visiting",
       state("unvisited"),
       {.visited = false, .marked = true},
       {},
       std::nullopt,
       true,
       "marked_for_review"},
      {"not visited keeps unvisited",
       state("unvisited"),
       {.visited = false},
       {},
       std::nullopt,
       false,
       "unvisited"},
      {"unmark an answered and marked question",
       state("answered_and_marked", {"D"}, std::nullopt, true),
       {.marked = false},
       {"D"},
       std::nullopt,
       false,
       "answered"},
  };
  for (const auto& c : cases) {
    // A copy, because apply_answer changes its argument in place and the table is const.
    AnswerState a = c.before;
    AnswerState& returned = apply_answer(a, c.update);
    // Compares addresses: the function hands back the very object it was given, not a copy.
    EXPECT_EQ(&returned, &a) << c.name;
    EXPECT_EQ(a.selected_labels, c.labels) << c.name;
    EXPECT_EQ(a.numerical_value, c.value) << c.name;
    EXPECT_EQ(a.marked, c.marked) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
  }
}

TEST(ApplyAnswer, MarkThenAnswerThenUnmark) {
  AnswerState a = state("unvisited");
  // Marking from the question list does not open the question, hence visited = false; the mark
  // alone still changes the status.
  apply_answer(a, {.visited = false, .marked = true});
  EXPECT_EQ(a.status, "marked_for_review");
  // The update says nothing about the mark, so it stays, and the answer turns the status into
  // answered_and_marked.
  apply_answer(a, {.labels = Labels{"A"}});
  EXPECT_EQ(a.status, "answered_and_marked");
  apply_answer(a, {.marked = false});
  EXPECT_EQ(a.status, "answered");
}

// Clearing removes the mark along with the answer. The starting value of 0.0 makes sure that zero
// is cleared like any other number.
TEST(ClearAnswer, LeavesQuestionVisitedNotUnvisited) {
  AnswerState a = state("answered_and_marked", {}, 0.0, true);
  clear_answer(a);
  EXPECT_TRUE(a.selected_labels.empty());
  EXPECT_FALSE(a.numerical_value.has_value());
  EXPECT_FALSE(a.marked);
  EXPECT_EQ(a.status, "visited");
  EXPECT_FALSE(a.is_answered());
}

// ---- counts --------------------------------------------------------------

TEST(Counts, TalliesEveryStatus) {
  struct Case {
    const char* name;
    std::vector<AnswerState> answers;
    AnswerCounts expected;
  };
  // The numbers overlap. "answered" and "marked" both include questions that are answered and
  // marked, while "not_answered" and "remaining" are the total less "answered". In the third case
  // 5 questions give 2 answered, 2 marked with 1 in both, and 5 - 2 = 3 remaining. "visited" and
  // "unvisited" count only questions with neither answer nor mark.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"answered, marked only, unvisited",
       {state("answered", {"A"}), state("visited", {}, std::nullopt, true), state("unvisited")},
       {.answered = 1,
        .not_answered = 2,
        .marked = 1,
        .unvisited = 1,
        .remaining = 2,
        .answered_and_marked = 0,
        .visited = 0,
        .total = 3}},
      {"one of each",
       {state("answered", {"A"}), state("x", {"B"}, std::nullopt, true),
        state("unvisited", {}, std::nullopt, true), state("unvisited"), state("visited")},
       {.answered = 2,
        .not_answered = 3,
        .marked = 2,
        .unvisited = 1,
        .remaining = 3,
        .answered_and_marked = 1,
        .visited = 1,
        .total = 5}},
      {"stored status is not trusted: derived from the answer",
       {state("answered"), state("unvisited", {}, 1.0)},
       {.answered = 1,
        .not_answered = 1,
        .marked = 0,
        .unvisited = 0,
        .remaining = 1,
        .answered_and_marked = 0,
        .visited = 1,
        .total = 2}},
  };
  for (const auto& c : cases) {
    AnswerMap map;
    QuestionId id = 1;
    // Taken by value so that the id can be changed. All states come with id 1, so each gets a key
    // of its own here; under one shared key they would overwrite each other.
    for (auto a : c.answers) {
      a.question_id = id;
      map[id++] = a;
    }
    EXPECT_EQ(counts(map), c.expected) << c.name;
  }
}

TEST(Counts, DictHasTheKeysInOrder) {
  AnswerCounts c{.answered = 1, .not_answered = 2, .total = 3};
  c.remaining = 2;
  const auto d = c.to_dict();
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison below fails when the order changes,
  // not only when a key is missing.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"answered", "not_answered", "marked", "unvisited",
                                      "remaining", "answered_and_marked", "visited", "total"}));
  EXPECT_EQ(d["remaining"], 2);
}

// ---- serialised answers --------------------------------------------------

TEST(SerializedAnswers, RoundTrip) {
  AnswerMap map;
  map[5] = state("answered_and_marked", {"A", "C"}, std::nullopt, true);
  map[5].question_id = 5;
  // Zero must come back as an answer, not as null or a missing value.
  map[17] = state("answered", {}, 0.0);
  map[17].question_id = 17;
  map[2] = state("unvisited");
  map[2].question_id = 2;

  const auto json = serialize_answers(map);
  // JSON object keys are strings, so the numeric question id 5 is found under "5".
  EXPECT_EQ(json["5"]["selected_labels"], nlohmann::ordered_json({"A", "C"}));
  EXPECT_TRUE(json["5"]["numerical_value"].is_null());
  EXPECT_EQ(json["17"]["numerical_value"], 0.0);
  EXPECT_EQ(json["5"]["marked"], true);

  // Goes through text and back, so the check covers what a stored copy would give and not just the
  // object in memory.
  const AnswerMap back = deserialize_answers(nlohmann::ordered_json::parse(json.dump()));
  ASSERT_EQ(back.size(), 3u);
  for (const auto& [id, a] : map) {
    const auto& b = back.at(id);
    EXPECT_EQ(b.question_id, id);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(b.selected_labels, a.selected_labels);
    EXPECT_EQ(b.numerical_value, a.numerical_value);
    EXPECT_EQ(b.marked, a.marked);
  }
}

TEST(SerializedAnswers, MissingAndOddFieldsReadAsDefaults) {
  // Five entries go in and four come out. Only "abc" is dropped, because its key is not a question
  // id; "8" keeps its place with default values although its content is unusable. In "4" a string
  // is neither a label list nor a number, so both fields fall back, while in "6" the label 7
  // becomes the text "7" and the mark 1 counts as true.
  const auto data = nlohmann::ordered_json::parse(R"({
    "3": {},
    "4": {"status": null, "selected_labels": "A", "numerical_value": "2", "marked": null},
    "6": {"selected_labels": ["B", 7], "numerical_value": 1.5, "marked": 1},
    "abc": {"status": "answered"},
    "8": "not an object"
  })");
  const AnswerMap map = deserialize_answers(data);
  ASSERT_EQ(map.size(), 4u);
  for (QuestionId id : {3, 4, 8}) {
    const auto& a = map.at(id);
    EXPECT_EQ(a.status, "unvisited") << id;
    EXPECT_TRUE(a.selected_labels.empty()) << id;
    EXPECT_FALSE(a.numerical_value) << id;
    EXPECT_FALSE(a.marked) << id;
  }
  EXPECT_EQ(map.at(6).selected_labels, (Labels{"B", "7"}));
  EXPECT_EQ(map.at(6).numerical_value, 1.5);
  EXPECT_TRUE(map.at(6).marked);
  // Input that is not an object gives an empty map instead of an exception.
  EXPECT_TRUE(deserialize_answers(nlohmann::ordered_json()).empty());
  EXPECT_TRUE(deserialize_answers(nlohmann::ordered_json::array()).empty());
}

// ---- ExamEngine ----------------------------------------------------------

TEST(ExamEngine, CreatesMissingAnswersAndKeepsRecoveredOnes) {
  AnswerMap recovered;
  recovered[12] = state("answered", {"A", "B"});
  recovered[12].question_id = 12;
  // The third argument is the start index, so the engine opens on question 21, the third of the
  // paper. Recovered answers are kept and the three missing ones are created as unvisited, so
  // there is an entry for each question from the start.
  ExamEngine engine(sample_paper(), true, 2, recovered);
  EXPECT_EQ(engine.total(), 4u);
  ASSERT_EQ(engine.answers.size(), 4u);
  EXPECT_EQ(engine.answers.at(12).selected_labels, (Labels{"A", "B"}));
  EXPECT_EQ(engine.answers.at(11).status, "unvisited");
  EXPECT_EQ(engine.answers.at(22).question_id, 22);
  EXPECT_EQ(engine.current().id, 21);
}

TEST(ExamEngine, ActionsOnTheCurrentQuestion) {
  ExamEngine engine(sample_paper());
  engine.visit_current();
  EXPECT_EQ(engine.answers.at(11).status, "visited");

  // The engine passes on the type of the current question: the single choice keeps only "B", while
  // the multiple choice further down sorts its labels and drops the repeated "C".
  engine.set_choice({"B", "A"});
  EXPECT_EQ(engine.answers.at(11).selected_labels, Labels{"B"});

  engine.go_to(1);
  engine.set_choice({"C", "A", "C"});
  EXPECT_EQ(engine.answers.at(12).selected_labels, (Labels{"A", "C"}));
  engine.toggle_mark();
  EXPECT_EQ(engine.answers.at(12).status, "answered_and_marked");
  engine.toggle_mark();
  EXPECT_EQ(engine.answers.at(12).status, "answered");

  engine.go_to(2);
  engine.set_numerical(0.0);
  EXPECT_EQ(engine.answers.at(21).status, "answered");
  engine.clear();
  EXPECT_EQ(engine.answers.at(21).status, "visited");
  EXPECT_FALSE(engine.answers.at(21).numerical_value);
  engine.set_numerical(12.25);
  // An empty value takes back the 12.25 but leaves the question visited, which the summary below
  // relies on.
  engine.set_numerical(std::nullopt);
  EXPECT_FALSE(engine.answers.at(21).numerical_value);

  // Questions 11 and 12 are answered, 21 was opened but ends without an answer, and 22 was never
  // reached: 2 + 1 + 1 = 4.
  const auto s = engine.summary();
  EXPECT_EQ(s.answered, 2);
  EXPECT_EQ(s.visited, 1);
  EXPECT_EQ(s.unvisited, 1);
  EXPECT_EQ(s.total, 4);
}

// At either end of the paper a step gives a null pointer and leaves the index alone; it is not an
// error. Every successful move also marks the question it lands on as visited.
TEST(ExamEngine, MovesWithBackNavigationOn) {
  ExamEngine engine(sample_paper());
  EXPECT_EQ(engine.previous(), nullptr);
  EXPECT_EQ(engine.current_index, 0u);
  ASSERT_NE(engine.next(), nullptr);
  EXPECT_EQ(engine.answers.at(12).status, "visited");
  // Jumps from index 1 to 3 without opening question 21 at index 2.
  EXPECT_EQ(engine.go_to(3).id, 22);
  EXPECT_EQ(engine.next(), nullptr);
  EXPECT_EQ(engine.current_index, 3u);
  EXPECT_EQ(engine.previous()->id, 21);
  EXPECT_EQ(engine.go_to(0).id, 11);
  // Question 21 was passed over by go_to(3) but visited by previous().
  EXPECT_EQ(engine.answers.at(21).status, "visited");
}

TEST(ExamEngine, BackNavigationOffAllowsForwardAndSameIndexOnly) {
  ExamEngine engine(sample_paper(), /*allow_back_navigation=*/false);
  EXPECT_EQ(engine.previous(), nullptr);  // nothing before the first question
  ASSERT_NE(engine.next(), nullptr);
  ASSERT_NE(engine.next(), nullptr);
  // Going to the current index is not a step back, so it is allowed.
  EXPECT_EQ(engine.go_to(2).id, 21);
  try {
    // At index 2 there is a previous question, so the ban applies and throws. At index 0 the same
    // call gave a null pointer, so callers have to handle both outcomes.
    engine.previous();
    FAIL() << "previous() should fail";
  } catch (const NavigationError& e) {
    EXPECT_STREQ(e.what(), "Back navigation is disabled for this exam");
  }
  EXPECT_THROW(engine.go_to(0), NavigationError);
  // The refused moves must leave the position untouched.
  EXPECT_EQ(engine.current_index, 2u);
  EXPECT_EQ(engine.go_to(3).id, 22);
}

TEST(ExamEngine, IndexOutOfRange) {
  ExamEngine engine(sample_paper());
  engine.go_to(1);
  try {
    // Four questions have the indexes 0 to 3, so 4 is the first one out of range.
    engine.go_to(4);
    FAIL() << "go_to(4) should fail";
  } catch (const NavigationError& e) {
    EXPECT_STREQ(e.what(), "Question index out of range");
  }
  EXPECT_EQ(engine.current_index, 1u);

  // An engine without questions can be built. Anything that needs a current question throws, while
  // next() simply finds nothing.
  ExamEngine empty({});
  EXPECT_THROW(empty.current(), NavigationError);
  EXPECT_THROW(empty.set_choice({"A"}), NavigationError);
  EXPECT_EQ(empty.next(), nullptr);
}

// The result is a position in the paper, not a question id. Physics is at 0, so callers must test
// whether there is a value, not whether it is nonzero.
TEST(ExamEngine, FirstIndexForSubject) {
  ExamEngine engine(sample_paper());
  EXPECT_EQ(engine.first_index_for_subject("Physics"), 0u);
  EXPECT_EQ(engine.first_index_for_subject("Chemistry"), 2u);
  EXPECT_EQ(engine.first_index_for_subject("Biology"), std::nullopt);
}

TEST(ExamEngine, AnswerPayload) {
  ExamEngine engine(sample_paper());
  engine.go_to(1);
  engine.set_choice({"D", "B"});
  engine.toggle_mark();
  // Takes a question id, unlike go_to, which takes an index. Comparing the dumped text fixes the
  // field order, the sorted labels and the explicit null for a missing value.
  const auto p = engine.answer_payload(12);
  EXPECT_EQ(p.dump(), R"({"question_id":12,"selected_labels":["B","D"],"numerical_value":null,)"
                      R"("status":"answered_and_marked","marked":true})");
  engine.go_to(2);
  engine.set_numerical(-0.5);
  EXPECT_EQ(engine.answer_payload(21)["numerical_value"], -0.5);
  // Question 22 was never opened, but it has had an entry since construction, so a payload exists
  // for it.
  EXPECT_EQ(engine.answer_payload(22)["status"], "unvisited");
  // An id outside the paper is std::out_of_range, not the NavigationError used for bad moves.
  EXPECT_THROW(engine.answer_payload(999), std::out_of_range);
}

}  // namespace
}  // namespace ovira::exam
