// The server's marks and the client's for the same answers to the same
// paper: the server over loopback (start, submit, the result in its reply),
// the client with its own reading of the paper reply and its own scorer on a
// paper shuffled the way it shows it. Both must agree on every field of the
// result, to the last digit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "app/exam/records.h"
#include "app/exam/scoring.h"
#include "app/exam/shuffle.h"
#include "crypto.h"
#include "db.h"
#include "http_support.h"
#include "scoring.h"
#include "stored_paper.h"

using namespace ovira::server;
using namespace ovira::server::testing;
namespace exam = ovira::exam;

namespace {

struct ClientExam {
  StoredPaper stored;
  exam::ExamInfo info;
  std::vector<exam::LoadedQuestion> paper;  // in the order of the paper reply
};

class ScoringAgreement : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    db = std::make_unique<Db>(server->db_url());
    token = sign_in();
  }

  // Stores the paper and reads it back as the client does.
  ClientExam add_exam(const std::string& code, const std::string& scheme,
                      const std::vector<PaperQuestion>& questions,
                      std::vector<std::int64_t> positions = {}) {
    ClientExam e;
    e.stored = store_paper(*db, code, scheme, questions, std::move(positions));
    const Json reply = paper(token, e.stored.exam_id);
    e.info = exam::ExamInfo::from_dict(reply.at("exam"));
    e.paper = exam::questions_from_payload(reply.at("questions"));
    put_back_key(e.paper, e.stored, questions);
    return e;
  }

  // One attempt with these answers, started with the order the client shows
  // and submitted as the client submits; the server's result.
  Json server_result(const ClientExam& e, const std::vector<exam::LoadedQuestion>& shown,
                     const exam::AnswerMap& answers) {
    Json order = Json::array();
    for (const auto& q : shown) order.push_back(q.id);
    const std::string attempt = new_uuid();
    Reply started = post("/api/student/attempts", token,
                         Json{{"exam_id", e.stored.exam_id},
                              {"attempt_uuid", attempt},
                              {"session_uuid", new_uuid()},
                              {"question_order", order}});
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string uuid = started.json().value("attempt_uuid", attempt);
    Json list = Json::array();
    for (const auto& q : shown) {
      const auto it = answers.find(q.id);
      if (it == answers.end()) continue;
      list.push_back(
          {{"question_id", q.id},
           {"selected_labels", it->second.selected_labels},
           {"numerical_value",
            it->second.numerical_value ? Json(*it->second.numerical_value) : Json(nullptr)},
           {"status", it->second.status},
           {"idempotency_key", uuid + ":" + std::to_string(q.id)}});
    }
    Reply r = post("/api/student/attempts/" + uuid + "/submit", token,
                   Json{{"status", "submitted"}, {"answers", list}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("result", Json());
  }

  // The client's result for the same answers on the paper as it shows it,
  // with the server's time so that only the marks can differ.
  static Json client_result(const ClientExam& e, const std::vector<exam::LoadedQuestion>& shown,
                            const exam::AnswerMap& answers, const Json& server) {
    const std::int64_t time_used =
        server.is_object() ? server.value("time_used_seconds", std::int64_t{0}) : 0;
    return exam::calculate_score(shown, answers, e.info.marking_scheme, time_used).to_dict();
  }

  std::unique_ptr<Db> db;
  std::string token;
};

std::string describe(const exam::AnswerMap& answers) {
  Json out = Json::object();
  for (const auto& [id, a] : answers) {
    out[std::to_string(id)] = {{"labels", a.selected_labels},
                               {"value", a.numerical_value ? Json(*a.numerical_value) : Json()}};
  }
  return out.dump();
}

PaperQuestion choice(const std::string& subject, const std::string& type,
                     const std::string& correct, double marks = 4, double negative = 1) {
  PaperQuestion q;
  q.subject = subject;
  q.type = type;
  q.correct = correct;
  q.marks = marks;
  q.negative_marks = negative;
  return q;
}

PaperQuestion numerical(const std::string& subject, std::optional<double> answer,
                        double tolerance) {
  PaperQuestion q;
  q.subject = subject;
  q.type = "numerical";
  q.answer = answer;
  q.tolerance = tolerance;
  q.negative_marks = 0;
  return q;
}

// ---- one point at a time ---------------------------------------------------

// Marks pass through the database's number columns (question marks,
// tolerances, typed values), so the agreement is checked on both back ends.
class EachRule : public ScoringAgreement, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

TEST_P(EachRule, GivesTheSameMarksOnBothSides) {
  const std::string wrong_costs_one = R"({"numerical": {"correct": 4, "incorrect": -1}})";
  struct Case {
    const char* name;
    std::string scheme;
    std::vector<PaperQuestion> questions;
    std::vector<Given> given;
    double marks;
    int correct;
    int attempted;
    double percentage;
    std::vector<std::int64_t> positions = {};
  };
  const std::vector<Case> cases = {
      {"numerical at the lower edge of 2.0 +/- 0.01",
       wrong_costs_one,
       {numerical("Physics", 2.0, 0.01)},
       {{"", 1.99}},
       4,
       1,
       1,
       100},
      {"numerical at the upper edge of 2.0 +/- 0.01",
       wrong_costs_one,
       {numerical("Physics", 2.0, 0.01)},
       {{"", 2.01}},
       4,
       1,
       1,
       100},
      {"numerical at the upper edge of 2.01 +/- 0.02",
       wrong_costs_one,
       {numerical("Physics", 2.01, 0.02)},
       {{"", 2.03}},
       4,
       1,
       1,
       100},
      {"numerical just outside 2.01 +/- 0.02",
       wrong_costs_one,
       {numerical("Physics", 2.01, 0.02)},
       {{"", 2.031}},
       -1,
       0,
       1,
       -25},
      {"negative tolerance: the exact value, the edge and outside",
       wrong_costs_one,
       {numerical("Physics", 5.0, -0.05), numerical("Physics", 5.0, -0.05),
        numerical("Physics", 5.0, -0.05)},
       {{"", 5.0}, {"", 4.95}, {"", 5.06}},
       7,
       2,
       3,
       58.33},
      {"negative marks stored negative, no incorrect value",
       R"({"single_correct": {"correct": 4}, "multiple_correct": {"mode": "all_or_nothing"}})",
       {choice("Physics", "single_correct", "B", 4, -1),
        choice("Physics", "multiple_correct", "AC", 4, -1.5)},
       {{"A"}, {"A"}},
       -2.5,
       0,
       2,
       -31.25},
      {"scheme values written as text",
       R"({"single_correct": {"correct": "3", "incorrect": "-1"},
           "numerical": {"correct": "2.5"}})",
       {choice("Physics", "single_correct", "B"), choice("Physics", "single_correct", "B"),
        numerical("Physics", 7.0, 0.0)},
       {{"B"}, {"C"}, {"", 7.0}},
       4.5,
       2,
       3,
       52.94},
      {"empty question type is single-correct; an unknown type is not attempted",
       "{}",
       {choice("Physics", "", "B"), choice("Physics", "", "B"),
        choice("Physics", "matrix_match", "A")},
       {{"B"}, {"D"}, {"A"}},
       3,
       1,
       2,
       25},
      {"a percentage at a decimal half rounds the binary value",
       R"({"single_correct": {"correct": 2.9}, "numerical": {"correct": 0.3}})",
       {choice("Physics", "single_correct", "A"), numerical("Physics", 1.0, 0.0)},
       {{"A"}, {""}},
       2.9,
       1,
       1,
       90.63},
      // 4 + 4 + 4 - 0.05 - 0.05 - 0.05 in this order is 49.37 %; other orders
      // of the same additions give 49.38 %. The paper shows the wrong answers
      // first, and the client shuffles it too.
      {"sums in question-id order, whatever order the paper is shown in",
       R"({"single_correct": {"correct": 4, "incorrect": -0.05}})",
       {choice("Physics", "single_correct", "A"), choice("Physics", "single_correct", "A"),
        choice("Physics", "single_correct", "A"), choice("Physics", "single_correct", "A"),
        choice("Physics", "single_correct", "A"), choice("Physics", "single_correct", "A")},
       {{"A"}, {"A"}, {"A"}, {"B"}, {"B"}, {"B"}},
       11.85,
       3,
       6,
       49.37,
       {5, 4, 3, 2, 1, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientExam e =
        add_exam("CASE-" + std::to_string(++n), c.scheme, c.questions, c.positions);
    const exam::AnswerMap answers = answers_for(e.stored, c.given);
    const Json server = server_result(e, e.paper, answers);
    ASSERT_TRUE(server.is_object());
    EXPECT_EQ(server["marks"], c.marks);
    EXPECT_EQ(server["correct"], c.correct);
    EXPECT_EQ(server["attempted"], c.attempted);
    EXPECT_EQ(server["percentage"], c.percentage);
    // The paper as the server lists it, reversed, and shuffled by the client.
    std::vector<std::vector<exam::LoadedQuestion>> orders = {e.paper,
                                                             {e.paper.rbegin(), e.paper.rend()}};
    std::mt19937_64 rng(static_cast<std::uint64_t>(n));
    for (int i = 0; i < 4; ++i)
      orders.push_back(exam::shuffle_paper(e.paper, e.info, rng).questions);
    for (const auto& shown : orders)
      EXPECT_EQ(client_result(e, shown, answers, server).dump(), server.dump());
  }
}

INSTANTIATE_TEST_SUITE_P(Db, EachRule, both_backends(), backend_name);

// ---- random answer sets ------------------------------------------------------

// A paper with every kind of question and stored value the rules treat
// specially, shown in an order unlike the id order.
std::vector<PaperQuestion> mixed_paper() {
  return {
      choice("Physics", "single_correct", "B"),
      choice("Physics", "single_correct", "C", 4, -1),  // negative marks stored negative
      choice("Physics", "multiple_correct", "AC", 4, 2),
      choice("Physics", "multiple_correct", "ABD", 4, -1.5),
      numerical("Physics", 2.0, 0.01),
      numerical("Physics", 2.01, 0.02),
      choice("Chemistry", "", "A"),  // empty type
      choice("Chemistry", "single_correct", "D", 1.1, 0.37),
      choice("Chemistry", "multiple_correct", "BCD", 3.3, 2),
      numerical("Chemistry", 5.0, -0.05),         // negative tolerance
      numerical("Chemistry", std::nullopt, 0.0),  // no expected answer
      choice("Chemistry", "matrix_match", "A"),   // not scored
      choice("Mathematics", "single_correct", "A", 3, 1),
      numerical("Mathematics", 30.0, 0.0),
      numerical("Mathematics", 2.5, 0.01),
      choice("Mathematics", "multiple_correct", "AB", 4, 2),
  };
}

// What a student might enter: nothing, the right labels, any labels, and
// for numbers values typed as decimals around the tolerance band's edges.
exam::AnswerMap random_answers(const StoredPaper& stored, const std::vector<PaperQuestion>& qs,
                               std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  exam::AnswerMap out;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const double roll = unit(rng);
    if (roll < 0.2) continue;  // never opened: no entry at all
    exam::AnswerState a;
    a.question_id = stored.question_ids[i];
    a.status = "visited";
    if (roll >= 0.3) {
      if (qs[i].type == "numerical") {
        const double expected = qs[i].answer.value_or(1.0);
        const double step = std::max(std::fabs(qs[i].tolerance), 0.001);
        const double steps[] = {-2, -1.5, -1, -0.5, 0, 0, 0.5, 1, 1, -1, 1.5, 2};
        const double raw = unit(rng) < 0.1 ? expected + (unit(rng) - 0.5) * 10
                                           : expected + steps[rng() % std::size(steps)] * step;
        char typed[64];
        std::snprintf(typed, sizeof typed, "%.4f", raw);
        a.numerical_value = std::strtod(typed, nullptr);
      } else if (unit(rng) < 0.3) {
        for (char c : qs[i].correct) a.selected_labels.emplace_back(1, c);
      } else {
        std::string labels = "ABCD";
        std::shuffle(labels.begin(), labels.end(), rng);
        const std::size_t count = 1 + rng() % (qs[i].type == "multiple_correct" ? 4 : 2);
        for (std::size_t k = 0; k < count; ++k) a.selected_labels.emplace_back(1, labels[k]);
      }
      std::shuffle(a.selected_labels.begin(), a.selected_labels.end(), rng);
      a.status = "answered";
    }
    out[a.question_id] = std::move(a);
  }
  return out;
}

struct Scheme {
  const char* name;
  std::string text;
  Backend backend = Backend::SQLITE;
};

void PrintTo(const Scheme& scheme, std::ostream* os) {
  *os << scheme.name;
}

// One test per scheme, so that each stays short enough to run beside others.
class RandomAnswerSets : public ScoringAgreement, public ::testing::WithParamInterface<Scheme> {
 protected:
  Backend backend() const override { return GetParam().backend; }
};

TEST_P(RandomAnswerSets, GiveTheSameResultOnBothSides) {
  constexpr int SETS = 200;
  const std::vector<PaperQuestion> questions = mixed_paper();
  std::vector<std::int64_t> positions;
  for (std::size_t i = 0; i < questions.size(); ++i)
    positions.push_back(static_cast<std::int64_t>((i * 7) % questions.size()));
  const ClientExam e = add_exam("RANDOM", GetParam().text, questions, positions);

  std::mt19937_64 rng(20261215);
  int differing = 0;
  for (int set = 0; set < SETS; ++set) {
    const exam::AnswerMap answers = random_answers(e.stored, questions, rng);
    const auto shown = exam::shuffle_paper(e.paper, e.info, rng).questions;
    const Json server = server_result(e, shown, answers);
    const Json client = client_result(e, shown, answers, server);
    if (client.dump() != server.dump() && ++differing <= 3) {
      ADD_FAILURE() << "answers " << describe(answers) << "\nclient " << client.dump()
                    << "\nserver " << server.dump();
    }
  }
  EXPECT_EQ(differing, 0) << "of " << SETS << " answer sets";
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, RandomAnswerSets,
    ::testing::Values(
        Scheme{"Default", default_marking_scheme().dump()},
        Scheme{"AllOrNothingValuesAsText",
               R"({"single_correct": {"correct": "3", "incorrect": "-0.75", "unanswered": "0"},
                   "multiple_correct": {"mode": "all_or_nothing", "all_correct": "5.5"},
                   "numerical": {"correct": "3.3", "incorrect": "-0.1"}})"},
        Scheme{"QuestionMarksWhereABlockIsMissing", R"({"numerical": {"correct": "2.5"}})"},
        // The marks stored per question, read back from MariaDB's columns.
        Scheme{"QuestionMarksWhereABlockIsMissingOnMariaDb", R"({"numerical": {"correct": "2.5"}})",
               Backend::MARIADB},
        Scheme{"FractionalMarks",
               R"({"single_correct": {"correct": 1.1, "incorrect": -0.37},
                   "multiple_correct": {"mode": "jee_advanced_partial", "all_correct": 2.2,
                                        "partial_per_correct": 0.33, "incorrect": -0.67},
                   "numerical": {"correct": 0.7, "incorrect": -0.3, "unanswered": 0.1}})"}),
    [](const ::testing::TestParamInfo<Scheme>& info) { return std::string(info.param.name); });

}  // namespace
