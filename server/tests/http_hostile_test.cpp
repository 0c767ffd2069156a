// Hostile requests against the real server over loopback: deeply nested
// JSON, forged log lines, forged hosts, replayed and oversized uploads,
// clock tricks, password guessing and broken HTTP framing. Each case checks
// that the server refuses the request, keeps running and keeps its data.
#include <gtest/gtest.h>

#include <set>

#include "admin.h"
#include "app/core/time_utils.h"
#include "http_support.h"
#include "service.h"

using namespace ovira::server;
using namespace ovira::server::testing;

namespace {

// The requests that reach the database run on both back ends; the framing
// cases below are refused before any storage is touched.
using HostileTest = BackendTest;

double now_seconds() {
  return ovira::core::wall_seconds();
}

// Asks for an upload link for one new evidence file of an attempt; the link
// entry of the reply (null when refused) and the whole reply.
std::pair<Json, Reply> presign_one(ServerTest& t, const std::string& token,
                                   const std::string& attempt, const std::string& file) {
  // Only the fields for one file are sent, so the reply holds at most one upload entry. A refusal
  // may carry no "uploads" at all; the default empty array below turns that into a null entry
  // instead of an exception.
  Reply r = t.post_json("/api/student/evidence/presign", token,
                        Json{{"attempt_uuid", attempt},
                             {"files", Json::array({{{"uuid", file},
                                                     {"kind", "snapshot"},
                                                     {"filename", "snap.jpg"},
                                                     {"content_type", "image/jpeg"}}})}});
  Json uploads = r.json().value("uploads", Json::array());
  return {uploads.empty() ? Json(nullptr) : uploads[0], r};
}

// Sends the bytes to the link in an entry from presign_one, with the content type that entry
// names. The entry must be an object: reading a field of a null one throws.
Reply put_file(const Json& upload, const std::string& bytes) {
  return http("PUT", upload["upload_url"].get<std::string>(), bytes,
              {"Content-Type: " + upload["content_type"].get<std::string>()});
}

TEST_P(HostileTest, DeeplyNestedJsonIsRefusedOnEveryJsonRoute) {
  std::string t = sign_in();
  // 65,500 brackets each way make 131,000 bytes of balanced, well-formed JSON, so the depth is
  // what the parser has to refuse. A recursive reader without a limit could run out of stack here
  // and take the whole process down.
  const std::string deep = std::string(65'500, '[') + std::string(65'500, ']');
  const std::string deep_object = R"({"username":)" + deep + R"(,"password":"x"})";
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/auth/login", deep},
      {"/api/auth/login", deep_object},
      {"/api/student/attempts", R"({"exam_id":2,"question_order":)" + deep + "}"},
      {"/api/student/sync", R"({"items":)" + deep + "}"},
      {"/api/student/readiness", R"({"issues":)" + deep + "}"},
      {"/api/student/evidence/presign", R"({"files":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    Reply r = post(c.path, t, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    // The code matters as well as the status: it shows that the body was turned away as JSON, and
    // not for its size or for a missing field.
    EXPECT_EQ(r.json()["code"], "BAD_JSON") << r.body;
  }
  // A nesting a real client sends is still read.
  Reply ok = post("/api/student/readiness", t,
                  Json{{"uuid", new_uuid()}, {"details", {{"a", {{"b", {{"c", {1, 2}}}}}}}}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // An answer whose labels are deep JSON text is stored without them.
  Json fresh = start(t, MOCK);
  std::string attempt = fresh["attempt_uuid"];
  // Here the nested text travels inside one JSON string, so the request itself is shallow and
  // parses. The depth only appears if the server parses the label text in its turn, which is a
  // second place where it needs a limit.
  Json item = answer_item(attempt, fresh["question_order"][0], deep, nullptr);
  EXPECT_EQ(sync(t, Json::array({item}))["synced"].size(), 1u);
  // A crash while handling any request above would show here, even if that request had already
  // been answered.
  ASSERT_TRUE(server->running());
  EXPECT_EQ(http("GET", server->url() + "/api/health").status, 200);
}

TEST_P(HostileTest, RequestDataCannotForgeLogLines) {
  // Decoded, %0a and %0d%0a are line breaks: written raw, this path would put a line of its own
  // into the log, beginning with a timestamp like a real entry.
  http("GET", server->url() + "/api/x%0a2026-12-15T00:00:00Z%20INFO%20forged%0d%0a");
  std::string t = sign_in();
  // The same attempt through a JSON body, where the escapes in the strings become real line breaks
  // once parsed.
  sync(t, Json::array({{{"entity_type", "attempt_answer\nFORGED"},
                        {"idempotency_key", "k\r\nFORGED"},
                        {"payload", Json::object()}}}));
  // Polls for up to 10 s, since the log text may become visible only after the reply has arrived.
  ASSERT_TRUE(ovira::testing::wait_until(
      [&] { return server->log().find("/api/x") != std::string::npos; }, 10.0));
  for (const auto& line : ovira::testing::read_lines(dir / "server.err")) {
    // rfind with position 0 only looks at the start of the line, so 0 means the line begins with
    // the text. The same text further along a line is fine: it is then plainly part of another
    // entry.
    EXPECT_NE(line.rfind("2026-12-15T00:00:00Z", 0), 0u) << line;
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  // The request must still be logged, with its line break spelled out as the four characters \x0A.
  // Without this check, a server that dropped the entry would pass too.
  EXPECT_NE(server->log().find("/api/x\\x0A2026"), std::string::npos) << server->log();
}

TEST_P(HostileTest, StudentPapersCarryNoAnswerKey) {
  std::string t = sign_in();
  for (std::int64_t exam : {PRACTICE, MOCK}) {
    Reply r = get("/api/student/exams/" + std::to_string(exam) + "/paper", t);
    ASSERT_EQ(r.status, 200) << r.body;
    // Searches the raw body and not chosen fields, so the name is found at whatever depth it might
    // appear.
    EXPECT_EQ(r.body.find("is_correct"), std::string::npos);
    EXPECT_EQ(r.body.find("numerical_answer"), std::string::npos);
    Json questions = r.json()["questions"];
    // An empty paper would pass the two searches above without proving anything, so the questions
    // and the options of the non-numerical ones must be there.
    EXPECT_FALSE(questions.empty());
    for (const auto& q : questions) {
      if (q["question_type"] != "numerical") {
        EXPECT_FALSE(q["options"].empty());
      }
    }
  }
}

// An administrator releases both papers at the start, yet the student sees the answer key only
// after the third and last allowed attempt is submitted. Until then it is missing from the exam's
// list and its own route answers 403, so knowing the address does not help either.
TEST_P(HostileTest, AnswerKeyIsReleasedOnlyWhenNoAttemptCanStillRun) {
  std::string t = sign_in();
  ovira::testing::write_text(dir / "key.pdf", "%PDF-1.4\n% key\n%%EOF\n");
  for (const char* kind : {"answer_key", "question_paper"})
    ASSERT_EQ(server
                  ->admin({"release-paper", "--exam", "1", "--kind", kind, "--file",
                           (dir / "key.pdf").string()})
                  .exit_status,
              0);
  // Collects the kinds into a set, so the comparisons below do not depend on the order in which
  // the server lists the papers.
  auto kinds = [&] {
    std::set<std::string> out;
    const Json exam = get("/api/student/exams/1", t).json()["exam"];
    for (const auto& p : exam["papers"]) out.insert(p["kind"].get<std::string>());
    return out;
  };
  auto key_status = [&] { return get("/api/student/exams/1/papers/answer_key", t).status; };
  // Not started, running, and between retakes (three attempts allowed).
  EXPECT_EQ(key_status(), 403);
  EXPECT_EQ(kinds(), std::set<std::string>{"question_paper"});
  // Each pass asks while an attempt is running, with 0, 1 and then 2 attempts already submitted. A
  // server that released the key after the first submission would fail on the second pass.
  for (int i = 0; i < 3; ++i) {
    std::string attempt = start(t, PRACTICE)["attempt_uuid"];
    EXPECT_EQ(key_status(), 403);
    ASSERT_EQ(post("/api/student/attempts/" + attempt + "/submit", t, Json::object()).status, 200);
  }
  EXPECT_EQ(kinds(), (std::set<std::string>{"question_paper", "answer_key"}));
  Reply link = get("/api/student/exams/1/papers/answer_key", t);
  ASSERT_EQ(link.status, 200) << link.body;
  // The link comes as a path on this server and is fetched without the sign-in token, so the link
  // alone must be enough to download the file.
  EXPECT_EQ(http("GET", server->url() + link.json()["url"].get<std::string>()).status, 200);
}

TEST_P(HostileTest, ConfirmedEvidenceIsWriteOnce) {
  std::string t = sign_in();
  std::string attempt = start(t, MOCK)["attempt_uuid"], file = new_uuid();
  auto [up, r] = presign_one(*this, t, attempt, file);
  ASSERT_TRUE(up.is_object()) << r.body;
  const std::string original = "original snapshot bytes";
  ASSERT_EQ(put_file(up, original).status, 200);
  // Confirms the one file with the given hash and returns the reply, in which the file is listed
  // under "completed" or under "failed" with a reason.
  auto complete = [&](const std::string& sha) {
    return post("/api/student/evidence/complete", t,
                Json{{"attempt_uuid", attempt},
                     {"items",
                      Json::array({{{"uuid", file}, {"key", up["key"]}, {"sha256", sha}}})}})
        .json();
  };
  ASSERT_EQ(complete(sha256_hex(original))["completed"].size(), 1u);
  // The key doubles as the file's path below the storage directory, which lets the test read the
  // stored bytes directly at the end.
  const fs::path stored = server->storage_dir() / up["key"].get<std::string>();

  // Replaying the link, a new link for the same id, and a second
  // confirmation with another hash are all refused.
  Reply replay = put_file(up, "replacement");
  EXPECT_EQ(replay.status, 409) << replay.body;
  EXPECT_EQ(replay.json()["code"], "EVIDENCE_CONFIRMED");
  auto [again, again_reply] = presign_one(*this, t, attempt, file);
  EXPECT_TRUE(again.is_null()) << again_reply.body;
  EXPECT_EQ(again_reply.json()["refused"][0]["reason"], "evidence already confirmed");
  Json other = complete(sha256_hex("replacement"));
  EXPECT_EQ(other["completed"].size(), 0u);
  EXPECT_EQ(other["failed"][0]["reason"], "evidence already confirmed");
  // The same confirmation again (a lost reply) still succeeds.
  EXPECT_EQ(complete(sha256_hex(original))["completed"].size(), 1u);
  // Also after submission.
  ASSERT_EQ(post("/api/student/attempts/" + attempt + "/submit", t, Json::object()).status, 200);
  // The original link is tried once more, as submitting must not reopen what confirmation has
  // closed.
  EXPECT_EQ(put_file(up, "after submission").status, 409);

  // The refusals above are only replies. Reading the file and the database row shows that no
  // refused request changed the bytes or the hash on its way to being refused.
  EXPECT_EQ(ovira::testing::read_text(stored), original);
  Db db(server->db_url());
  EXPECT_EQ(db.scalar_text("SELECT sha256 FROM evidence WHERE uuid = ?", {file}),
            sha256_hex(original));
}

TEST_P(HostileTest, AttemptIdsCompareInOneCaseAndOtherStudentsAttemptsLookUnknown) {
  std::string t = sign_in();
  std::string upper = new_uuid();
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json fresh = start(t, MOCK, upper);
  const std::string canonical = fresh["attempt_uuid"];
  // The attempt was started under the upper-case spelling, but the server must answer with the
  // canonical one, which clients then use.
  EXPECT_EQ(canonical, ovira::server::canonical_uuid(upper));
  // Either spelling finds the attempt on every route.
  for (const std::string& id : {upper, canonical}) {
    auto [up, r] = presign_one(*this, t, id, new_uuid());
    ASSERT_TRUE(up.is_object()) << r.body;
    EXPECT_EQ(put_file(up, "x").status, 200);
    Json s = sync(
        t, Json::array({answer_item(id, fresh["question_order"][0], Json::array({"A"}), nullptr)}));
    EXPECT_EQ(s["synced"].size(), 1u) << s.dump();
  }
  // Starting again without naming an id must resume the same attempt: the two spellings have not
  // led to a second one.
  EXPECT_EQ(start(t, MOCK)["attempt_uuid"], canonical);

  // Another student: their answer for this attempt is the one for an id
  // that does not exist.
  {
    // The second student needs both rows, the user to sign in and the candidate to act as a
    // student. The braces close this connection before the requests start.
    Db db(server->db_url());
    std::int64_t uid = upsert_user(db, "ravi", "ravi-password-1", "student");
    db.run("INSERT INTO candidates (user_id, roll_number, full_name) VALUES (?, 'R-2', 'Ravi')",
           {uid});
  }
  std::string other = sign_in("ravi", "ravi-password-1");
  // One id belongs to the first student and the other to nobody. All three routes must give the
  // same 404 and code for both, so a reply does not tell whether an attempt exists.
  for (const std::string& id : {canonical, new_uuid()}) {
    Reply p = presign_one(*this, other, id, new_uuid()).second;
    Reply c = post("/api/student/evidence/complete", other,
                   Json{{"attempt_uuid", id}, {"items", Json::array()}});
    Reply s = post("/api/student/attempts/" + id + "/submit", other, Json::object());
    for (const Reply& r : {p, c, s}) {
      EXPECT_EQ(r.status, 404) << id << " " << r.body;
      EXPECT_EQ(r.json()["code"], "NOT_FOUND");
    }
  }
}

TEST_P(HostileTest, PasswordGuessingIsSlowedDownPerNameWithoutLockingOthersOut) {
  // Five wrong passwords are answered as plain failures; the delay shows from the sixth try on,
  // whatever password it brings.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("demo", "guess-" + std::to_string(i)).status, 401);
  Reply slowed = login();  // even the right password waits for the delay
  EXPECT_EQ(slowed.status, 429);
  EXPECT_EQ(slowed.json()["code"], "TOO_MANY_ATTEMPTS");
  EXPECT_NE(slowed.json()["error"].get<std::string>().find("Wait 1 second"), std::string::npos)
      << slowed.body;
  // Other students at the same address still sign in.
  {
    Db db(server->db_url());
    std::int64_t uid = upsert_user(db, "ravi", "ravi-password-1", "student");
    db.run("INSERT INTO candidates (user_id, roll_number, full_name) VALUES (?, 'R-2', 'Ravi')",
           {uid});
  }
  // The delay goes with the name and not the address: in these tests every student signs in from
  // the same machine, as in an exam hall behind one address.
  EXPECT_EQ(login("ravi", "ravi-password-1").status, 200);
  // The delay is short: the student gets in once it has passed.
  EXPECT_TRUE(ovira::testing::wait_until([&] { return login().status == 200; }, 5.0));
}

TEST_P(HostileTest, LinksIgnoreTheHostHeaderAndOldOrUnnamedClientsAreTurnedAway) {
  std::string t = sign_in();
  std::string attempt = start(t, MOCK)["attempt_uuid"];
  // Sent with hand-written headers to name a false host in both places a server might take it from
  // when it builds a link.
  Reply r = http("POST", server->url() + "/api/student/evidence/presign",
                 Json{{"attempt_uuid", attempt},
                      {"files", Json::array({{{"uuid", new_uuid()}, {"filename", "a.jpg"}}})}}
                     .dump(),
                 {"Authorization: Bearer " + t, "Content-Type: application/json",
                  "Host: attacker.example:80", "X-Forwarded-Host: attacker.example"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string link = r.json()["uploads"][0]["upload_url"];
  // The link must begin with the server's own address. A link built from the Host header would
  // send the student's upload to whatever host the request named.
  EXPECT_EQ(link.rfind(server->url() + "/storage/", 0), 0u) << link;

  ASSERT_EQ(server->admin({"set-setting", "--key", "min_client_version", "--json", "\"0.2.5\""})
                .exit_status,
            0);
  const std::string body = Json{{"username", "demo"}, {"password", DEMO_PASSWORD}}.dump();
  // With 0.2.5 as the minimum, 0.2.4 is too old and 0.2.11 is new enough. Compared as text, 0.2.11
  // would sort before 0.2.5, so the last case shows that the parts are compared as numbers. A
  // missing and an empty version both count as too old.
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{"Content-Type: application/json"}, 426},
      {{"Content-Type: application/json", "X-Ovira-Version: 0.2.4"}, 426},
      {{"Content-Type: application/json", "X-Ovira-Version;"}, 426},  // sent empty
      {{"Content-Type: application/json", "X-Ovira-Version: 0.2.11"}, 200},
  };
  for (const auto& c : cases) {
    Reply lr = http("POST", server->url() + "/api/auth/login", body, c.headers);
    EXPECT_EQ(lr.status, c.status) << lr.body;
    if (c.status == 426) {
      EXPECT_EQ(lr.json()["code"], "APP_UPDATE_REQUIRED");
    }
  }
}

TEST_P(HostileTest, ClientClocksCannotAddTimeOrFreezeAnswers) {
  std::string t = sign_in();
  Json fresh = start(t, MOCK);  // 3,600 s
  std::string attempt = fresh["attempt_uuid"];
  std::int64_t q = fresh["question_order"][0];
  // Every heartbeat of the attempt has the same idempotency key, so a later one must update the
  // attempt and not be dropped as a repeat.
  auto heartbeat = [&](const Json& elapsed, const Json& remaining, const std::string& when) {
    return sync(t, Json::array({{{"entity_type", "attempt_heartbeat"},
                                 {"idempotency_key", attempt + ":hb"},
                                 {"payload",
                                  {{"attempt_uuid", attempt},
                                   {"elapsed_ms", elapsed},
                                   {"remaining_ms", remaining},
                                   {"last_heartbeat_wall_utc", when},
                                   {"status", "in_progress"}}}}}));
  };
  // Claims no time used and 9.9e11 ms left, far more than the exam's 3,600,000 ms, under a stamp
  // decades ahead.
  heartbeat(0, 9.9e11, "2099-01-01T00:00:00.000000+00:00");
  Json back = start(t, MOCK);
  EXPECT_EQ(back["recovered"], true);
  EXPECT_LE(back["remaining_ms"].get<double>(), 3'600'000.0);
  // The lower bound checks the opposite error: the odd stamp must not use up the student's time
  // either. It leaves ten minutes for a slow test run.
  EXPECT_GT(back["remaining_ms"].get<double>(), 3'000'000.0);
  // A heartbeat stamped 2099 does not freeze later ones.
  heartbeat(120'000, 3'480'000, "2026-01-01T00:00:00.000000+00:00");
  // Stamped with the present, which is earlier than 2099: had the first stamp been kept as sent,
  // this one would look stale. The elapsed 240,000 ms read back below proves that it was stored.
  EXPECT_EQ(heartbeat(240'000, 3'360'000, iso_from_epoch(now_seconds()))["synced"].size(), 1u);
  EXPECT_EQ(start(t, MOCK)["elapsed_ms"], 240'000);

  // An answer stamped 2099 does not freeze the question: the next change is stored.
  sync(t, Json::array({answer_item(attempt, q, Json::array({"A"}), nullptr,
                                   "2099-01-01T00:00:00.000000+00:00")}));
  // B is stamped two minutes ahead of this clock, so it counts as newer only if the time kept for
  // A is no later than that, and not 2099 as sent.
  Json later = sync(t, Json::array({answer_item(attempt, q, Json::array({"B"}), nullptr,
                                                iso_from_epoch(now_seconds() + 120))}));
  EXPECT_EQ(later["synced"].size(), 1u) << later.dump();
  // A copy older than the stored answer is reported failed, not synced.
  Json old = sync(t, Json::array({answer_item(attempt, q, Json::array({"C"}), nullptr,
                                              "2026-01-01T00:00:00.000000+00:00")}));
  // The client must be able to tell that C was not stored, and the answer read back afterwards
  // must still be B.
  EXPECT_EQ(old["synced"].size(), 0u);
  ASSERT_EQ(old["failed"].size(), 1u) << old.dump();
  const Json answers = start(t, MOCK)["answers"];
  for (const auto& a : answers) {
    if (a["question_id"] == q) {
      EXPECT_EQ(a["selected_labels"], Json::array({"B"}));
    }
  }
}

class SmallQuotaTest : public BackendTest {
 protected:
  std::vector<std::string> server_args() const override {
    return {"--attempt-storage-mb", "1", "--student-photo-mb", "6"};
  }
};

TEST_P(SmallQuotaTest, StorageIsLimitedPerAttemptAndPerStudent) {
  std::string t = sign_in();
  std::string attempt = start(t, MOCK)["attempt_uuid"];
  // One clip of 700 KiB fits in the 1 MB allowed per attempt; two make 1,400 KiB and do not.
  const std::string clip(700 * 1024, 'v');
  auto [first, r1] = presign_one(*this, t, attempt, new_uuid());
  ASSERT_EQ(put_file(first, clip).status, 200);
  auto [second, r2] = presign_one(*this, t, attempt, new_uuid());
  Reply full = put_file(second, clip);
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.json()["code"], "EVIDENCE_QUOTA");
  // Replacing the one unconfirmed file with one of the same size still fits.
  EXPECT_EQ(put_file(first, clip).status, 200);

  // At most 2,000 evidence files per attempt.
  int refused_at = -1;
  // The files here are only announced and not uploaded, so the limit counts the links given out.
  // 25 batches are more than the limit can take, which ends the loop even if no refusal comes.
  for (int batch = 0; batch < 25 && refused_at < 0; ++batch) {
    Json files = Json::array();
    for (int i = 0; i < 100; ++i) files.push_back({{"uuid", new_uuid()}, {"kind", "clip"}});
    Reply r =
        post("/api/student/evidence/presign", t, Json{{"attempt_uuid", attempt}, {"files", files}});
    // Batches 0 to 18 bring the count to 1,902. Batch 19 would make it 2,002, over the 2,000
    // allowed, and is refused.
    if (r.status == 429) refused_at = batch;
  }
  EXPECT_EQ(refused_at, 19);  // 2 + 19 x 100 files fit, the 20th hundred does not

  // Identity photos: bytes per student (413), then checks per student (429).
  const std::string photo = base64_encode(std::string(2'000'000, 'p'));
  Json check = {{"stage", "LOGIN"}, {"face_result", "FACE_MATCH"}, {"face_image", photo}};
  std::vector<long> statuses;
  for (int i = 0; i < 30; ++i) {
    statuses.push_back(post("/api/student/identity/checks", t, check).status);
    // Stopping at the first refusal keeps the list short, so one comparison shows how many photos
    // were accepted and what ended the run.
    if (statuses.back() != 200) break;
  }
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 413}));
  long last = 200;
  int small = 0;
  // These checks carry no photo, so the byte limit has no part in them and only their number can
  // stop them.
  for (; small < 60 && last == 200; ++small)
    last = post("/api/student/identity/checks", t, Json{{"stage", "LOGIN"}}).status;
  EXPECT_EQ(last, 429);
  // The two checks with a photo and 38 without make 40. Neither the 413 nor the 429 may leave a
  // row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_checks"), 40);
}

INSTANTIATE_TEST_SUITE_P(Db, HostileTest, both_backends(), backend_name);
INSTANTIATE_TEST_SUITE_P(Db, SmallQuotaTest, both_backends(), backend_name);

// A server that closes idle connections after one second.
class FramingTest : public ServerTest {
 protected:
  std::vector<std::string> server_args() const override { return {"--idle-timeout", "1"}; }

  // Builds a complete request head, ending with the blank line; a case that wants a body appends
  // it. The Host line is put in for every case, so a missing one cannot be the reason for a
  // refusal.
  static std::string head(const std::string& request_line, const std::vector<std::string>& lines) {
    std::string h = request_line + "\r\nHost: 127.0.0.1\r\n";
    for (const auto& l : lines) h += l + "\r\n";
    return h + "\r\n";
  }
  // The JSON error code of a raw reply ("" when none).
  static std::string code_of(const RawReply& r) {
    const auto body = r.text.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That is not
    // an object, so the result is "" and the comparison fails with the case's name instead of a
    // throw.
    const Json j = Json::parse(r.text.substr(body + 4), nullptr, false);
    return j.is_object() ? j.value("code", "") : "";
  }
};

TEST_F(FramingTest, AmbiguousOrOversizedHeadsAreRefusedAndTheConnectionClosed) {
  const std::string login = "POST /api/auth/login HTTP/1.1";
  std::vector<std::string> many;
  // Each header is short, so this case is about their number, while the 64 KiB one is about size.
  for (int i = 0; i < 200; ++i) many.push_back("X-Filler-" + std::to_string(i) + ": 1");
  struct Case {
    const char* what;
    std::string bytes;
    long status;
    const char* code;
  } cases[] = {
      {"length and chunked",
       head(login, {"Content-Length: 5", "Transfer-Encoding: chunked"}) + "0\r\n\r\n", 400,
       "BAD_FRAMING"},
      {"chunked and length",
       head(login, {"Transfer-Encoding: chunked", "Content-Length: 5"}) + "0\r\n\r\n", 400,
       "BAD_FRAMING"},
      {"two different lengths", head(login, {"Content-Length: 2", "Content-Length: 40"}) + "{}",
       400, "BAD_FRAMING"},
      {"length not a number", head(login, {"Content-Length: 2x"}) + "{}", 400, "BAD_FRAMING"},
      {"chunked only", head(login, {"Transfer-Encoding: chunked"}) + "2\r\n{}\r\n0\r\n\r\n", 411,
       "LENGTH_REQUIRED"},
      {"one 64 KiB header", head("GET /api/health HTTP/1.1", {"X-Big: " + std::string(65536, 'a')}),
       431, "HEADERS_TOO_LARGE"},
      {"200 headers", head("GET /api/health HTTP/1.1", many), 431, "HEADERS_TOO_LARGE"},
      {"folded header line", head("GET /api/health HTTP/1.1", {"X-A: 1", " folded"}), 400,
       "BAD_REQUEST"},
      {"not HTTP/1", head("GET /api/health HTTP/2.0", {}), 505, "HTTP_VERSION"},
  };
  for (const auto& c : cases) {
    const RawReply r = raw_http(server->url(), c.bytes, 10.0);
    EXPECT_EQ(r.status(), c.status) << c.what << ": " << r.text.substr(0, 200);
    EXPECT_EQ(code_of(r), c.code) << c.what;
    // When the length of a request is in doubt, the server cannot tell where the next one starts.
    // Leftover bytes read as a new request would be answered to the wrong sender, so the
    // connection has to end here.
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_NE(r.text.find("Connection: close"), std::string::npos) << c.what;
  }
  ASSERT_TRUE(server->running());
  EXPECT_EQ(http("GET", server->url() + "/api/health").status, 200);
  // Well-formed requests still share one connection, one after the other.
  const RawReply two = raw_http(
      server->url(), head("GET /api/health HTTP/1.1", {}) + head("GET /health HTTP/1.1", {}), 10.0);
  std::size_t oks = 0;
  // Both requests were sent in one piece, so two status lines in the text received show that the
  // second was neither lost nor taken as a body of the first.
  for (auto at = two.text.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = two.text.find("HTTP/1.1 200 OK", at + 1))
    ++oks;
  EXPECT_EQ(oks, 2u) << two.text;
}

TEST_F(FramingTest, OversizedBodiesAreRefusedBeforeAByteOfThemIsRead) {
  std::string t = sign_in();
  std::string attempt = start(t, MOCK)["attempt_uuid"];
  auto [upload, presigned] = presign_one(*this, t, attempt, new_uuid());
  ASSERT_TRUE(upload.is_object()) << presigned.body;
  const std::string link = upload["upload_url"];
  // A raw request line needs only the path and query, so the scheme and host are cut off the link.
  const std::string target = link.substr(link.find("/storage/"));
  const std::string ct = "Content-Type: " + upload["content_type"].get<std::string>();
  // Everything before the signature stays as issued, which leaves the signature as the only thing
  // wrong with this link.
  const std::string bad_sig = target.substr(0, target.find("&sig=")) + "&sig=00";
  // Only the head is sent: each reply must come without the body.
  struct Case {
    const char* what;
    std::string bytes;
    long status;
    const char* code;
  } cases[] = {
      {"500 MB upload with a bad signature",
       head("PUT " + bad_sig + " HTTP/1.1", {ct, "Content-Length: 524288000"}), 403,
       "BAD_SIGNATURE"},
      {"300 MB upload on a good link",
       head("PUT " + target + " HTTP/1.1", {ct, "Content-Length: 314572800"}), 413, "TOO_LARGE"},
      {"100 MB sign-in before any token",
       head("POST /api/auth/login HTTP/1.1",
            {"Content-Type: application/json", "Content-Length: 104857600"}),
       413, "TOO_LARGE"},
      {"1 MB readiness report",
       head("POST /api/student/readiness HTTP/1.1",
            {"Authorization: Bearer " + t, "Content-Length: 1048576"}),
       413, "TOO_LARGE"},
  };
  // The first case is too large as well, at 500 MB, but expects 403: the signature is judged
  // before the size. A server that waited for a body would run into its one-second limit and give
  // none of these replies.
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const RawReply r = raw_http(server->url(), c.bytes, 10.0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status(), c.status) << c.what << ": " << r.text.substr(0, 300);
    EXPECT_EQ(code_of(r), c.code) << c.what;
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_LT(took, 5.0) << c.what;
  }
  // An upload that may go on is told to continue and then stored.
  const std::string photo(1000, 'j');
  // The same link was refused for 300 MB just above and must still take a proper upload: a refusal
  // does not use it up. Connection: close ends the exchange after the final reply.
  const RawReply ok =
      raw_http(server->url(),
               head("PUT " + target + " HTTP/1.1",
                    {ct, "Content-Length: 1000", "Expect: 100-continue", "Connection: close"}) +
                   photo,
               10.0);
  // The interim reply must come first and the final one right behind it; a client that waits for
  // "100 Continue" would otherwise hold its body back.
  EXPECT_EQ(ok.text.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << ok.text;
  ASSERT_TRUE(server->running());
}

// The one-second limit has to cover each stage of a connection: before the first byte, inside the
// head, inside the body and between requests. A request that was begun gets a 408, while a
// connection on which nothing was sent is closed without a reply.
TEST_F(FramingTest, IdleAndSlowConnectionsAreClosed) {
  struct Case {
    const char* what;
    std::string bytes;
    long status;  // 0: closed without a reply
  } cases[] = {
      {"nothing sent", "", 0},
      {"head never finished", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408},
      {"body stops half way", head("POST /api/auth/login HTTP/1.1", {"Content-Length: 40"}) + "{",
       408},
      {"idle after one request", head("GET /api/health HTTP/1.1", {}), 200},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const RawReply r = raw_http(server->url(), c.bytes, 15.0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_EQ(r.status(), c.status) << c.what << ": " << r.text.substr(0, 200);
    // Well above the one-second limit, to allow for a slow machine, but below the 15 s given to
    // raw_http, so the end must come from the server.
    EXPECT_LT(took, 8.0) << c.what;
  }
  ASSERT_TRUE(server->running());
}

}  // namespace
