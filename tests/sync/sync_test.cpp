/*
 * Checks how queued local changes reach the server, using a store in a temporary folder, an HTTP
 * client and a loopback server whose replies each test scripts. A test queues items, sets a reply,
 * calls flush_http and then compares the returned count, the batches the server recorded and the
 * rows left in the store. The later tests send the same push through SyncThread, which makes a
 * health check first and reports news as Qt signals. Steps within a test build on the rows the
 * previous step left, so their order matters.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <mutex>

#include "app/core/time_utils.h"
#include "app/sync/sync_thread.h"
#include "app/sync/sync_worker.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

using ovira::api::ApiClient;
using ovira::api::ApiError;
using ovira::database::LocalStore;
using ovira::database::OUTBOX_RETRY_BASE_SECONDS;
namespace core = ovira::core;
using ovira::sync::Json;
using ovira::sync::SyncThread;
using ovira::sync::SyncWorker;
using ovira::testing::json_reply;
using ovira::testing::LoopbackHttpServer;
using ovira::testing::LoopbackRequest;
using ovira::testing::LoopbackResponse;

namespace {

// A sync server whose reply to each push is built by a function of the
// items it received; health and everything else answer ok.
class SyncServer {
 public:
  using Reply = std::function<LoopbackResponse(const Json& items)>;
  // flush_http blocks the test thread until the answer comes, so the handler runs on another
  // thread; pushes and reply are therefore touched under the mutex.
  SyncServer() {
    server.set_handler([this](const LoopbackRequest& q) {
      // Other paths return before anything is recorded, so pushes holds sync requests alone.
      // Health checks are visible through server.requests().
      if (q.path != "/api/student/sync") return json_reply({{"ok", true}});
      const Json items = Json::parse(q.body)["items"];
      Reply r;
      {
        std::lock_guard lock(mutex);
        pushes.push_back(items);
        // The function is copied under the lock and called after its release, so a slow reply, or
        // one that uses this object itself, does not block the test or deadlock.
        r = reply;
      }
      return r ? r(items) : json_reply(Json::object());
    });
  }
  void set_reply(Reply r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
  }
  // Returns a copy, which the caller can index without holding the lock.
  std::vector<Json> pushed() {
    std::lock_guard lock(mutex);
    return pushes;
  }
  static std::vector<std::string> keys(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["idempotency_key"]);
    return out;
  }
  // Accepts every item.
  static LoopbackResponse accept_all(const Json& items) {
    // Starting from an array keeps "synced" a list even for no items; a default Json would be
    // null.
    Json synced = Json::array();
    for (const auto& i : items) synced.push_back(i["idempotency_key"]);
    return json_reply({{"synced", synced}});
  }

  LoopbackHttpServer server;
  std::mutex mutex;
  std::vector<Json> pushes;
  Reply reply;
};

// The order of the members matters: store lives inside dir and client needs the URL of sync, so
// each is built after what it uses. Destruction runs in reverse, so the store goes before its
// folder is removed.
class SyncTest : public ::testing::Test {
 protected:
  ovira::testing::TempDir dir;
  LocalStore store{dir / "local_state.db", "sync test"};
  SyncServer sync;
  ApiClient client{sync.server.url(), "tok"};

  // Saving the same q again reuses the key att:q, which the test of an answer re-saved during a
  // push relies on.
  void answer(int q, const std::string& label = "A") {
    store.save_answer("att", q, std::vector<std::string>{label}, std::nullopt, "ANSWERED", 0,
                      "att:" + std::to_string(q));
  }
};

}  // namespace

// Queues 47 items with the answers first, so that queue order and send order differ: the session
// goes first, then the heartbeat, then the answers by number. The default limit splits them into
// batches of 30 and 17.
TEST_F(SyncTest, PushesInSendOrderInBatchesAndMarksWhatTheServerStored) {
  for (int q = 1; q <= 45; ++q) answer(q);
  store.enqueue("attempt_heartbeat", "att:hb", {{"remaining_ms", 1000}});
  store.enqueue("proctoring_session", "sess", {{"id", "sess"}});
  sync.set_reply(SyncServer::accept_all);

  SyncWorker worker(store);
  EXPECT_EQ(worker.flush_http(client), 30);
  ASSERT_EQ(sync.pushed().size(), 1u);
  const auto first = SyncServer::keys(sync.pushed()[0]);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first[0], "sess");
  EXPECT_EQ(first[1], "att:hb");
  // With the session and the heartbeat at 0 and 1, index 2 holds att:1 and index 29 holds att:28,
  // so the next batch starts at att:29.
  for (int i = 2; i < 30; ++i) EXPECT_EQ(first[i], "att:" + std::to_string(i - 1));
  const Json item = sync.pushed()[0][2];
  EXPECT_EQ(item["entity_type"], "attempt_answer");
  EXPECT_EQ(item["payload"]["selected_labels"], Json::array({"A"}));
  // Collecting the keys shows that an item on the wire has exactly these three fields, with none
  // of the store's own columns such as attempts.
  std::vector<std::string> order;
  for (auto it = item.begin(); it != item.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"entity_type", "idempotency_key", "payload"}));

  EXPECT_EQ(worker.flush_http(client), 17);
  const auto second = SyncServer::keys(sync.pushed()[1]);
  ASSERT_EQ(second.size(), 17u);
  EXPECT_EQ(second.front(), "att:29");
  EXPECT_EQ(second.back(), "att:45");
  EXPECT_TRUE(store.pending_outbox().empty());
  for (const auto& a : store.list_answers("att")) EXPECT_EQ(a["synced"], 1);

  // Nothing pending: no request at all.
  EXPECT_EQ(worker.flush_http(client), 0);
  EXPECT_EQ(sync.pushed().size(), 2u);
}

// One reply sorts three items into synced, waiting and failed. att:1 is listed twice but counts
// once, and the malformed failed entries, a bare string and a numeric key, must not disturb the
// valid one.
TEST_F(SyncTest, WaitingAndFailedItemsStayPendingWithTheirReasonAndGoAgain) {
  answer(1);
  answer(2);
  answer(3);
  sync.set_reply([](const Json&) {
    return json_reply({{"synced", {"att:1", "att:1"}},
                       {"waiting", {{{"idempotency_key", "att:2"}}}},
                       {"failed",
                        {{{"idempotency_key", "att:3"}, {"reason", "question not in paper"}},
                         "junk",
                         {{"idempotency_key", 5}}}}});
  });
  SyncWorker worker(store);
  EXPECT_EQ(worker.flush_http(client), 1);
  // list_outbox still includes the confirmed row, unlike pending_outbox, so rows 0, 1 and 2 are
  // att:1, att:2 and att:3.
  auto rows = store.list_outbox();
  EXPECT_FALSE(rows[0]["synced_at"].is_null());
  EXPECT_EQ(rows[1]["attempts"], 1);
  EXPECT_EQ(rows[1]["last_error"], "waiting");
  EXPECT_EQ(rows[2]["attempts"], 1);
  EXPECT_EQ(rows[2]["last_error"], "question not in paper");

  // Held-back rows step aside for a while, then go again in their place.
  EXPECT_EQ(worker.flush_http(client), 0);
  EXPECT_EQ(sync.pushed().size(), 1u) << "nothing is due yet";
  // Moves the store's clock one second past the first retry delay, which makes both held-back rows
  // due without sleeping.
  store.set_clock([] {
    return core::iso_utc_from_seconds(core::wall_seconds() + OUTBOX_RETRY_BASE_SECONDS + 1.0);
  });
  sync.set_reply([](const Json&) {
    return json_reply({{"failed", {{{"idempotency_key", "att:3"}, {"reason", ""}}}}});
  });
  EXPECT_EQ(worker.flush_http(client), 0);
  EXPECT_EQ(SyncServer::keys(sync.pushed()[1]), (std::vector<std::string>{"att:2", "att:3"}));
  rows = store.list_outbox();
  EXPECT_EQ(rows[2]["attempts"], 2);
  // The reply gave an empty reason, so the row gets the word failed in its place.
  EXPECT_EQ(rows[2]["last_error"], "failed");
}

TEST_F(SyncTest, NewsIsReplacedByEachReplyAndWrongTypesCountAsMissing) {
  answer(1);
  // This reply neither confirms nor rejects att:1, so the item stays due and each later flush in
  // this test makes a request again.
  sync.set_reply([](const Json&) {
    return json_reply({{"synced", Json::array()},
                       {"time_grants", {{{"attempt_uuid", "att"}, {"applied_extra_ms", 60000}}}},
                       {"timer", {{{"attempt_uuid", "att"}, {"closed", true}}, 7, "x"}},
                       {"proctoring_policy", {{"attempt_uuid", "att"}, {"revision", 3}}}});
  });
  SyncWorker worker(store);
  worker.flush_http(client);
  EXPECT_EQ(worker.last_time_grants().size(), 1u);
  // The 7 and the "x" in the timer list are dropped and the one object is kept.
  EXPECT_EQ(worker.last_timer(), Json::array({{{"attempt_uuid", "att"}, {"closed", true}}}));
  ASSERT_TRUE(worker.last_proctoring_policy());
  EXPECT_EQ((*worker.last_proctoring_policy())["revision"], 3);

  // Each field now has the wrong type: text for the grants, an object for the timer list, an array
  // for the policy. They must clear the earlier news, or the worker would go on reporting values
  // the server no longer sends.
  sync.set_reply([](const Json&) {
    return json_reply({{"time_grants", "soon"},
                       {"timer", {{"closed", true}}},
                       {"proctoring_policy", Json::array()}});
  });
  worker.flush_http(client);
  EXPECT_TRUE(worker.last_time_grants().empty());
  EXPECT_TRUE(worker.last_timer().empty());
  EXPECT_FALSE(worker.last_proctoring_policy());

  // A reply that is not an object at all is an empty verdict.
  sync.set_reply([](const Json&) { return json_reply(Json::array({"att:1"})); });
  EXPECT_EQ(worker.flush_http(client), 0);
  EXPECT_EQ(store.pending_outbox().size(), 1u);
}

TEST_F(SyncTest, FailedRequestsKeepItemsPendingButSignedInElsewhereIsRaised) {
  answer(1);
  SyncWorker worker(store);
  sync.set_reply([](const Json&) { return json_reply({{"error", "Token expired."}}, 401); });
  EXPECT_EQ(worker.flush_http(client), 0);
  sync.set_reply([](const Json&) { return json_reply({{"error", "busy"}}, 503); });
  EXPECT_EQ(worker.flush_http(client), 0);
  EXPECT_EQ(store.pending_outbox().size(), 1u);
  // A request that fails as a whole gives no verdict on the item, so its attempts stay at 0 and
  // the next flush sends it again at once.
  EXPECT_EQ(store.list_outbox()[0]["attempts"], 0);

  // The status is 401 here as for the expired token above; the message in the body makes the
  // difference.
  sync.set_reply([](const Json&) {
    return json_reply({{"error", "You signed in on another device."}}, 401);
  });
  try {
    worker.flush_http(client);
    FAIL() << "not raised";
  } catch (const ApiError& e) {
    EXPECT_TRUE(e.session_superseded());
  }
  // Nothing listens on this port, so the request fails without an HTTP status. That too is no
  // exception, just a count of 0.
  ApiClient offline("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()), "t");
  EXPECT_EQ(worker.flush_http(offline), 0);
  EXPECT_EQ(store.pending_outbox().size(), 1u);
}

// The student re-saves an answer while the older payload is on the wire: the
// reply confirming the older payload must not retire the newer one.
TEST_F(SyncTest, AnAnswerResavedDuringThePushIsSentAgain) {
  answer(1, "A");
  // Saving B inside the reply function places the re-save exactly between sending A and reading
  // its confirmation. This works because SyncServer calls the function with its mutex released.
  sync.set_reply([this](const Json& items) {
    answer(1, "B");
    return SyncServer::accept_all(items);
  });
  SyncWorker worker(store);
  // The server confirmed one item, so the count is 1 although the row stays pending with the newer
  // payload.
  EXPECT_EQ(worker.flush_http(client), 1);
  const auto pending = store.pending_outbox();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["payload"]["selected_labels"], Json::array({"B"}));
  EXPECT_EQ(store.list_answers("att")[0]["synced"], 0);

  sync.set_reply(SyncServer::accept_all);
  worker.flush_http(client);
  EXPECT_EQ(sync.pushed()[1][0]["payload"]["selected_labels"], Json::array({"B"}));
  EXPECT_TRUE(store.pending_outbox().empty());
}

// A limit of 0 is raised to 1, so att:1 goes alone. The reply also confirms att:status, which is
// queued but was not part of this push and must therefore stay pending.
TEST_F(SyncTest, ConfirmationsOfKeysNotSentAreIgnoredAndTheLimitIsAtLeastOne) {
  answer(1);
  answer(2);
  store.enqueue("attempt_status", "att:status", {{"status", "submitted"}});
  sync.set_reply([](const Json& items) {
    Json r = Json::parse(SyncServer::accept_all(items).body);
    r["synced"].push_back("att:status");
    return json_reply(r);
  });
  SyncWorker worker(store);
  EXPECT_EQ(worker.flush_http(client, 0), 2);  // the server reported att:1 and att:status
  EXPECT_EQ(SyncServer::keys(sync.pushed()[0]), std::vector<std::string>{"att:1"});
  const auto pending = SyncServer::keys(Json(store.pending_outbox()));
  EXPECT_EQ(pending, (std::vector<std::string>{"att:2", "att:status"}));
}

// ---- SyncThread -----------------------------------------------------------

namespace {

// What one run of the thread emitted, in order of arrival; an empty list means the signal did not
// come.
struct Signals {
  std::vector<QString> superseded;
  std::vector<Json> grants, timers, policies;
};

// Runs one SyncThread to its end while the event loop delivers its signals.
Signals run_thread(LocalStore& store, const ApiClient& client,
                   const std::function<void(ApiClient&)>& after_create = {}) {
  Signals s;
  // A copy, so that after_create can change the client without touching the fixture's. It runs
  // between construction and start, which shows whether the thread kept its own client.
  ApiClient local = client;
  SyncThread thread(store, local);
  if (after_create) after_create(local);
  // A lambda connected without a receiver object runs directly in the emitting thread, so s may be
  // read only after thread.wait().
  QObject::connect(&thread, &SyncThread::session_superseded,
                   [&](const QString& m) { s.superseded.push_back(m); });
  QObject::connect(&thread, &SyncThread::time_grants,
                   [&](const Json& j) { s.grants.push_back(j); });
  QObject::connect(&thread, &SyncThread::server_timer,
                   [&](const Json& j) { s.timers.push_back(j); });
  QObject::connect(&thread, &SyncThread::proctoring_policy,
                   [&](const Json& j) { s.policies.push_back(j); });
  QEventLoop loop;
  // loop belongs to this thread, so quit arrives as a queued call and still takes effect when the
  // thread ends before exec is entered.
  QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  thread.start();
  loop.exec();
  // finished is emitted shortly before the thread really ends, and a QThread must not be destroyed
  // while it runs.
  thread.wait();
  QCoreApplication::processEvents();
  return s;
}

}  // namespace

TEST_F(SyncTest, ThreadPushesAfterTheHealthCheckAndEmitsTheNews) {
  answer(1);
  sync.set_reply([](const Json& items) {
    Json r = Json::parse(SyncServer::accept_all(items).body);
    r["time_grants"] = {{{"attempt_uuid", "att"}, {"applied_extra_ms", 5000}}};
    r["timer"] = {{{"attempt_uuid", "att"}, {"remaining_ms", 1000}}};
    r["proctoring_policy"] = {{"attempt_uuid", "att"}, {"revision", 2}};
    return json_reply(r);
  });
  // A token change after the thread was made does not reach it.
  const Signals s = run_thread(store, client, [](ApiClient& c) { c.set_token(""); });
  const auto reqs = sync.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/health");
  EXPECT_EQ(reqs[1].path, "/api/student/sync");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
  ASSERT_EQ(s.grants.size(), 1u);
  EXPECT_EQ(s.grants[0][0]["applied_extra_ms"], 5000);
  ASSERT_EQ(s.timers.size(), 1u);
  ASSERT_EQ(s.policies.size(), 1u);
  EXPECT_TRUE(s.superseded.empty());
  EXPECT_TRUE(store.pending_outbox().empty());
}

// Counts requests to show how far the thread gets: none without a token, one when the health check
// says no, one when the outbox is empty.
TEST_F(SyncTest, ThreadStaysQuietWithoutTokenServerOrNews) {
  answer(1);
  // No token: nothing at all is sent.
  run_thread(store, ApiClient(sync.server.url(), ""));
  EXPECT_EQ(sync.server.request_count(), 0u);
  // Health check fails: no push.
  sync.server.set_handler([](const LoopbackRequest&) { return json_reply({{"ok", false}}); });
  run_thread(store, client);
  EXPECT_EQ(sync.server.request_count(), 1u);
  EXPECT_EQ(store.pending_outbox().size(), 1u);

  // An empty outbox: health check only, no signals.
  SyncServer fresh;
  ApiClient fresh_client(fresh.server.url(), "tok");
  ovira::testing::TempDir d2;
  LocalStore empty_store(d2 / "s.db", "x");
  Signals s = run_thread(empty_store, fresh_client);
  EXPECT_EQ(fresh.server.request_count(), 1u);
  EXPECT_TRUE(s.grants.empty() && s.timers.empty() && s.policies.empty());

  // A "timer" that is not a list gives no server_timer signal.
  fresh.set_reply([](const Json&) { return json_reply({{"timer", {{"closed", true}}}}); });
  // Without a pending row the thread would stop after the health check and not see the timer
  // reply. The count of pushes at the end proves that it did.
  empty_store.enqueue("attempt_heartbeat", "a:hb", {{"x", 1}});
  s = run_thread(empty_store, fresh_client);
  EXPECT_TRUE(s.timers.empty());
  EXPECT_EQ(fresh.pushed().size(), 1u);
}

// Three 401 replies share one queued answer, which stays pending after each. The first is
// recognised by its message and the second by its code; as the second message is blank, the signal
// carries the fixed text. An expired token gives no signal.
TEST_F(SyncTest, ThreadEscalatesOnlySignInElsewhere) {
  answer(1);
  struct Case {
    Json body;
    std::vector<QString> expected;
  };
  const std::vector<Case> cases = {
      {{{"error", "You signed in on another device."}}, {"You signed in on another device."}},
      {{{"error", "   "}, {"code", "SESSION_SUPERSEDED"}},
       {QString::fromUtf8(ovira::api::SESSION_KICK_MESSAGE)}},
      {{{"error", "Token expired."}}, {}},
  };
  for (const auto& c : cases) {
    sync.set_reply([&](const Json&) { return json_reply(c.body, 401); });
    const Signals s = run_thread(store, client);
    EXPECT_EQ(s.superseded, c.expected) << c.body.dump();
  }
}
