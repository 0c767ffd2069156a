// Password hashing, tokens, and the server's own scoring.
#include <gtest/gtest.h>

#include "crypto.h"
#include "scoring.h"

using namespace ovira::server;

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
  EXPECT_FALSE(looks_like_uuid("../../etc/passwd-0000-0000-000000000000"));
  std::string pw = generate_password();
  EXPECT_EQ(pw.size(), 16u);
}

TEST(Hmac, KnownVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

namespace {
ScoredQuestion choice(std::int64_t id, const std::string& type, const std::string& correct,
                      const std::string& subject = "Physics") {
  ScoredQuestion q;
  q.id = id;
  q.subject = subject;
  q.question_type = type;
  q.marks = 4;
  q.negative_marks = 1;
  for (char l : std::string("ABCD"))
    q.options.push_back({std::string(1, l), correct.find(l) != std::string::npos});
  return q;
}
ScoredAnswer pick(const std::string& labels) {
  ScoredAnswer a;
  for (char l : labels) a.selected_labels.insert(std::string(1, l));
  return a;
}
}  // namespace

TEST(Scoring, QuestionAwardsUnderTheDefaultScheme) {
  Json scheme = default_marking_scheme();
  struct Case {
    const char* type;
    const char* correct;
    const char* picked;
    double award;
    std::optional<bool> correctness;
  } cases[] = {
      {"multiple_correct", "AC", "A", 1.0, false},
      {"multiple_correct", "AC", "AC", 4.0, true},
      {"multiple_correct", "AC", "AB", -2.0, false},
      {"multiple_correct", "AC", "", 0.0, std::nullopt},
      {"single_correct", "B", "B", 4.0, true},
      {"single_correct", "B", "C", -1.0, false},
  };
  for (const auto& c : cases) {
    auto s = score_question(choice(1, c.type, c.correct), pick(c.picked), scheme);
    EXPECT_DOUBLE_EQ(s.award, c.award) << c.type << " " << c.picked;
    EXPECT_EQ(s.correct, c.correctness) << c.type << " " << c.picked;
  }
  Json aon = {{"multiple_correct", {{"mode", "all_or_nothing"}}}};
  EXPECT_DOUBLE_EQ(score_question(choice(1, "multiple_correct", "AC"), pick("A"), aon).award, -1.0);
}

TEST(Scoring, NumericalTolerance) {
  ScoredQuestion q;
  q.question_type = "numerical";
  q.marks = 4;
  q.numerical_answer = 2.5;
  q.numerical_tolerance = 0.01;
  ScoredAnswer a;
  a.numerical_value = 2.505;
  EXPECT_EQ(score_question(q, a, default_marking_scheme()).correct, true);
  a.numerical_value = 2.52;
  auto s = score_question(q, a, default_marking_scheme());
  EXPECT_EQ(s.correct, false);
  EXPECT_DOUBLE_EQ(s.award, 0.0);
  q.numerical_answer.reset();
  EXPECT_EQ(score_question(q, a, default_marking_scheme()).correct,
            false);  // attempted, not correct
}

TEST(Scoring, ReportTotals) {
  std::vector<ScoredQuestion> qs = {choice(1, "single_correct", "A"),
                                    choice(2, "single_correct", "A", "Chemistry"),
                                    choice(3, "single_correct", "A")};
  std::map<std::int64_t, ScoredAnswer> answers = {{1, pick("A")}, {2, pick("B")}};
  Json r = calculate_score(qs, answers, default_marking_scheme(), 95);
  EXPECT_EQ(r["marks"], 3.0);
  EXPECT_EQ(r["negative_marks"], 1.0);
  EXPECT_EQ(r["percentage"], 25.0);
  EXPECT_EQ(r["attempted"], 2);
  EXPECT_EQ(r["unattempted"], 1);
  EXPECT_EQ(r["max_score"], 12.0);
  EXPECT_EQ(r["time_used_seconds"], 95);
  EXPECT_EQ(r["subject_breakdown"].begin().key(), "Physics");  // first appearance order
  EXPECT_EQ(r["subject_breakdown"]["Chemistry"]["accuracy"], 0.0);
  EXPECT_EQ(r["subject_breakdown"]["Physics"]["accuracy"], 100.0);
}

TEST(Scoring, RoundsHalvesToEven) {
  EXPECT_DOUBLE_EQ(round2(0.125), 0.12);
  EXPECT_DOUBLE_EQ(round2(0.135), 0.14);
  EXPECT_DOUBLE_EQ(round2(33.333333), 33.33);
  EXPECT_DOUBLE_EQ(round2(-2.0), -2.0);
}
