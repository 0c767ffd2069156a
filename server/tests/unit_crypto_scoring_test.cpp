// Password hashing, tokens, and scoring a paper stored in the server's
// tables.
#include <gtest/gtest.h>

#include "crypto.h"
#include "db.h"
#include "demo.h"
#include "paper.h"
#include "schema.h"
#include "scoring.h"
#include "stored_paper.h"
#include "support/test_support.h"

using namespace ovira::server;
using ovira::server::testing::Given;
using ovira::server::testing::PaperQuestion;

// A stored hash carries its own salt, so two hashes of one password differ and checking goes
// through verify_password, not string comparison. The malformed strings cover an empty value, no
// separators, a count that is not a number, a count of zero and another scheme name; each must
// give false, and a throw would fail the test too.
TEST(Passwords, SaltedHashVerifiesOnlyTheRightPassword) {
  std::string h1 = hash_password("correct horse", 1000);
  std::string h2 = hash_password("correct horse", 1000);
  EXPECT_NE(h1, h2);  // fresh salt each time
  EXPECT_EQ(h1.find("correct"), std::string::npos);
  EXPECT_LE(h1.size(), 128u);
  EXPECT_TRUE(verify_password("correct horse", h1));
  EXPECT_FALSE(verify_password("correct horsf", h1));
  EXPECT_FALSE(verify_password("", h1));
  for (const char* bad :
       {"", "plain", "pbkdf2_sha256$x$abc$def", "pbkdf2_sha256$0$AAAA$AAAA", "md5$1$AAAA$AAAA"})
    EXPECT_FALSE(verify_password("correct horse", bad)) << bad;
}

TEST(Tokens, AreRandomAndUrlSafe) {
  std::string a = new_token(), b = new_token();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 43u);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(looks_like_uuid(new_uuid()));
  // The tail looks like the last groups of a UUID while the head is a path, so checking only the
  // end of the string would not be enough.
  EXPECT_FALSE(looks_like_uuid("../../etc/passwd-0000-0000-000000000000"));
  std::string pw = generate_password();
  EXPECT_EQ(pw.size(), 16u);
}

TEST(Hmac, KnownVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The comparison is on text, so the digest has to come out as lowercase hex without separators.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

namespace {

// A fresh server database with the demo student, papers stored into it, and
// each attempt scored the way the server scores a submission: the paper read
// back from the tables, the exam's stored scheme, the shared scorer.
class StoredScoring : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees another's papers. The tables must exist before the demo
  // data, and store_paper looks up the demo student DEMO-0001 when it assigns an exam.
  void SetUp() override {
    db = std::make_unique<Db>((dir / "exam.db").string());
    create_or_migrate(*db);
    seed_demo(*db, std::string("demo-secret-pw"));
  }
  // `given` is matched to `questions` by index. A list shorter than the questions leaves the rest
  // without any entry in the answer map. The counter gives each paper its own code, so one test
  // can store several.
  Json score(const std::string& scheme, const std::vector<PaperQuestion>& questions,
             const std::vector<Given>& given, std::int64_t time_used = 0) {
    auto stored = ovira::server::testing::store_paper(*db, "UNIT-" + std::to_string(++exams),
                                                      scheme, questions);
    // The answers are keyed by the question ids the database handed out, so the paper, answers and
    // scheme must all come from the same `stored`.
    return score_attempt(paper_for_scoring(*db, stored.exam_id),
                         ovira::server::testing::answers_for(stored, given),
                         exam_marking_scheme(*db, stored.exam_id), time_used);
  }

  // Declared before `db` because members are destroyed in reverse order: the database object goes
  // first, then the folder holding its file.
  ovira::testing::TempDir dir;
  std::unique_ptr<Db> db;
  int exams = 0;
};

// `correct` holds one character per right label, so "AC" marks options A and C. `type` is stored
// unchecked, which lets a case use an empty or unknown one.
PaperQuestion choice(const std::string& type, const std::string& correct,
                     const std::string& subject = "Physics") {
  PaperQuestion q;
  q.subject = subject;
  q.type = type;
  q.correct = correct;
  q.marks = 4;
  q.negative_marks = 1;
  return q;
}

// Marks stay at the PaperQuestion default of 4. With no negative marks on the question, a wrong
// value costs something only when the scheme sets "incorrect".
PaperQuestion numerical(std::optional<double> answer, double tolerance) {
  PaperQuestion q;
  q.type = "numerical";
  q.answer = answer;
  q.tolerance = tolerance;
  q.negative_marks = 0;
  return q;
}

// Kept as text because the marking_scheme column takes text, so the default scheme is stored and
// read back like the others.
const std::string DEFAULT_SCHEME = default_marking_scheme().dump();

}  // namespace

// One question per paper: the award is the paper's marks.
TEST_F(StoredScoring, QuestionAwards) {
  // Sets the mode and no penalty, so the loss for a wrong set comes from the question's own
  // negative marks.
  const std::string aon = R"({"multiple_correct": {"mode": "all_or_nothing"}})";
  // With one question per paper, `attempted` and `correct` are 0 or 1. An answer can be attempted
  // without being correct, as for a numerical question with no expected value, while an unknown
  // type does not count as attempted even with a label picked.
  struct Case {
    const char* name;
    std::string scheme;
    PaperQuestion question;
    Given given;
    double award;
    int attempted;
    int correct;
  } cases[] = {
      {"multiple, part of the right set",
       DEFAULT_SCHEME,
       choice("multiple_correct", "AC"),
       {"A"},
       1.0,
       1,
       0},
      {"multiple, the right set",
       DEFAULT_SCHEME,
       choice("multiple_correct", "AC"),
       {"CA"},
       4.0,
       1,
       1},
      {"multiple, a wrong label",
       DEFAULT_SCHEME,
       choice("multiple_correct", "AC"),
       {"AB"},
       -2.0,
       1,
       0},
      {"multiple, nothing picked",
       DEFAULT_SCHEME,
       choice("multiple_correct", "AC"),
       {""},
       0.0,
       0,
       0},
      {"single, right", DEFAULT_SCHEME, choice("single_correct", "B"), {"B"}, 4.0, 1, 1},
      {"single, wrong", DEFAULT_SCHEME, choice("single_correct", "B"), {"C"}, -1.0, 1, 0},
      {"all or nothing, part of the set", aon, choice("multiple_correct", "AC"), {"A"}, -1.0, 1, 0},
      {"numerical inside the tolerance",
       DEFAULT_SCHEME,
       numerical(2.5, 0.01),
       {"", 2.505},
       4.0,
       1,
       1},
      {"numerical outside the tolerance",
       DEFAULT_SCHEME,
       numerical(2.5, 0.01),
       {"", 2.52},
       0.0,
       1,
       0},
      {"numerical without an expected answer",
       DEFAULT_SCHEME,
       numerical(std::nullopt, 0.01),
       {"", 2.52},
       0.0,
       1,
       0},
      // Values an exam centre's database may hold, read as the client reads them.
      {"numerical at the lower edge",
       R"({"numerical": {"incorrect": -1}})",
       numerical(2.0, 0.01),
       {"", 1.99},
       4.0,
       1,
       1},
      {"numerical at the upper edge",
       R"({"numerical": {"incorrect": -1}})",
       numerical(2.01, 0.02),
       {"", 2.03},
       4.0,
       1,
       1},
      {"negative tolerance",
       R"({"numerical": {"incorrect": -1}})",
       numerical(5.0, -0.05),
       {"", 5.0},
       4.0,
       1,
       1},
      {"negative tolerance, edge",
       R"({"numerical": {"incorrect": -1}})",
       numerical(5.0, -0.05),
       {"", 4.95},
       4.0,
       1,
       1},
      {"negative tolerance, outside",
       R"({"numerical": {"incorrect": -1}})",
       numerical(5.0, -0.05),
       {"", 5.06},
       -1.0,
       1,
       0},
      {"negative marks stored negative, single",
       R"({"single_correct": {"correct": 4}})",
       [] {
         auto q = choice("single_correct", "B");
         // The sign is not applied twice: a stored -1 costs one mark, just as the 1 set by
         // choice() does.
         q.negative_marks = -1;
         return q;
       }(),
       {"A"},
       -1.0,
       1,
       0},
      {"negative marks stored negative, all or nothing",
       aon,
       [] {
         auto q = choice("multiple_correct", "AC");
         // 1.5 differs from the 1 that choice() sets, so the award of -1.5 shows that the
         // question's own value was used.
         q.negative_marks = -1.5;
         return q;
       }(),
       {"A"},
       -1.5,
       1,
       0},
      {"scheme values as text",
       R"({"single_correct": {"correct": "3", "incorrect": "-1"}})",
       choice("single_correct", "B"),
       {"B"},
       3.0,
       1,
       1},
      {"empty question type is single-correct", DEFAULT_SCHEME, choice("", "B"), {"B"}, 4.0, 1, 1},
      {"unknown question type", DEFAULT_SCHEME, choice("matrix_match", "B"), {"B"}, 0.0, 0, 0},
  };
  for (const auto& c : cases) {
    Json r = score(c.scheme, {c.question}, {c.given});
    // EXPECT lets the loop go on after a mismatch, and the name tells which case failed.
    EXPECT_EQ(r["marks"], c.award) << c.name;
    EXPECT_EQ(r["attempted"], c.attempted) << c.name;
    EXPECT_EQ(r["correct"], c.correct) << c.name;
  }
  // Text values count in the maximum as well.
  Json r =
      score(R"({"single_correct": {"correct": "3"}})", {choice("single_correct", "B")}, {{""}});
  // Nothing is answered, so the maximum does not depend on the answers; the scheme's "3" replaces
  // the 4 marks stored with the question.
  EXPECT_EQ(r["max_score"], 3.0);
}

TEST_F(StoredScoring, ReportTotals) {
  // Two answers for three questions: the first earns 4, the second loses 1 and the third stays
  // unattempted. That gives 3 of 12 marks, or 25 percent.
  Json r = score(DEFAULT_SCHEME,
                 {choice("single_correct", "A"), choice("single_correct", "A", "Chemistry"),
                  choice("single_correct", "A")},
                 {{"A"}, {"B"}}, 95);
  EXPECT_EQ(r["marks"], 3.0);
  // The loss is reported as a positive amount.
  EXPECT_EQ(r["negative_marks"], 1.0);
  EXPECT_EQ(r["percentage"], 25.0);
  EXPECT_EQ(r["attempted"], 2);
  EXPECT_EQ(r["unattempted"], 1);
  EXPECT_EQ(r["max_score"], 12.0);
  EXPECT_EQ(r["time_used_seconds"], 95);
  // Sorted keys would put Chemistry first, so the breakdown has to keep insertion order.
  EXPECT_EQ(r["subject_breakdown"].begin().key(), "Physics");  // first appearance order
  EXPECT_EQ(r["subject_breakdown"]["Chemistry"]["accuracy"], 0.0);
  // Accuracy is taken over attempted questions: one right out of one, although the second Physics
  // question is unanswered.
  EXPECT_EQ(r["subject_breakdown"]["Physics"]["accuracy"], 100.0);
}

TEST_F(StoredScoring, RoundsTheBinaryValueHalvesToEven) {
  // 0.125 is exact in binary: to even. 100 x 2.9 / 3.2 is 90.625 in decimals
  // but just above it in binary, so it goes up, as the client rounds.
  Json r = score(R"({"single_correct": {"correct": 0.125, "incorrect": -0.375}})",
                 {choice("single_correct", "A"), choice("single_correct", "A")}, {{"A"}, {"B"}});
  EXPECT_EQ(r["marks"], -0.25);
  // 0.375 is an exact tie between 0.37 and 0.38, and the even last digit is 8.
  EXPECT_EQ(r["negative_marks"], 0.38);
  r = score(R"({"single_correct": {"correct": 0.125}})", {choice("single_correct", "A")}, {{"A"}});
  EXPECT_EQ(r["marks"], 0.12);
  r = score(R"({"single_correct": {"correct": 2.9}, "numerical": {"correct": 0.3}})",
            {choice("single_correct", "A"), numerical(1.0, 0.0)}, {{"A"}, {""}});
  // The unanswered numerical question adds 0.3 to the maximum, giving 2.9 of 3.2. Treating the
  // result as a decimal tie would give 90.62 instead.
  EXPECT_EQ(r["percentage"], 90.63);
}

TEST_F(StoredScoring, MissingOrBadSchemeUsesTheDefault) {
  // Each text is valid JSON but holds no marking rules: an array, an empty object, null, a string
  // and a number.
  for (const char* scheme : {"[]", "{}", "null", R"("a text")", "4"}) {
    Json r = score(scheme, {choice("single_correct", "A"), choice("multiple_correct", "AB")},
                   {{"B"}, {"A"}});
    EXPECT_EQ(r["marks"], 0.0) << scheme;  // -1 + 1
    // Marks of zero could also mean that nothing was scored; the separate loss of 1 shows that the
    // penalty and the partial credit were both applied.
    EXPECT_EQ(r["negative_marks"], 1.0) << scheme;
  }
}
