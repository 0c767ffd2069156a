/*
 * Runs the examination server as a child process and gives the window tests screenshots,
 * event-loop waits and direct reads of the server's database. SetUp starts the server on port 0,
 * start_server reads the printed address into url_, and the environment is filled from it
 * afterwards, with the settings cache reset last so that the new values are read. admin() and
 * server_rows() work on the same db_ file as the running server, one through the server's binary,
 * the other read-only. A restart keeps port and database, so a window holding the old address
 * finds the server again.
 */
#include "ui/window/window_fixture.h"

#include <signal.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>
#include <regex>

#include "app/config/settings.h"

#ifndef OVIRA_EXAM_SERVER
#error "OVIRA_EXAM_SERVER must name the server binary"
#endif

namespace ovira::ui::testing {

fs::path save_screenshot(QWidget& widget, const std::string& name, bool resize) {
  // Shots are taken at a laptop screen's size. Resizing a full-screen window
  // drops its full-screen state without telling it, so the state is given
  // back once the picture is taken.
  const bool full_screen = widget.isWindow() && widget.isFullScreen();
  // The full-screen state has been read above, because this resize may drop it.
  if (resize) widget.resize(SHOT_WIDTH, SHOT_HEIGHT);
  if (!widget.isVisible()) widget.show();
  // A resize that switches captions (short ones below 1100 px) sets off
  // layout requests that post further ones up the tree: let them settle, or
  // the picture shows a header half re-laid.
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  const fs::path dir = fs::path(OVIRA_TEST_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  const QPixmap shot = widget.grab();
  EXPECT_TRUE(shot.save(QString::fromStdString(file.string()))) << file;
  if (full_screen && !widget.isFullScreen()) {
    widget.showFullScreen();
    QCoreApplication::processEvents();
  }
  return file;
}

// The predicate is tested before the clock, so one that already holds returns true even with a
// limit of zero. It runs on the calling thread between rounds of events and may touch widgets.
bool wait_for(const std::function<bool()>& predicate, double seconds) {
  QElapsedTimer timer;
  timer.start();
  while (!predicate()) {
    if (timer.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void ExamServerFixture::start_server(const std::string& port) {
  // A fresh output file per start: the address is read from it.
  const fs::path out = dir_ / ("server" + std::to_string(++starts_) + ".out");
  server_ = std::make_unique<ovira::testing::ChildProcess>(
      OVIRA_EXAM_SERVER,
      [&] {
        std::vector<std::string> args{"--db",        db_,      "--demo", "--demo-password",
                                      DEMO_PASSWORD, "--port", port};
        args.insert(args.end(), server_args_.begin(), server_args_.end());
        return args;
      }(),
      std::map<std::string, std::string>{{"OVIRA_SIGNING_SECRET", "window-secret"}}, out,
      dir_ / "server.err");
  const std::regex listening("\"listening\"\\s*:\\s*\"(http://[^\"]+)\"");
  const bool up = ovira::testing::wait_until(
      [&] {
        std::smatch m;
        const std::string text = ovira::testing::read_text(out);
        if (!std::regex_search(text, m, listening)) return false;
        url_ = m[1];
        return true;
      },
      60.0);
  ASSERT_TRUE(up) << ovira::testing::read_text(dir_ / "server.err");
}

void ExamServerFixture::stop_server() {
  if (!server_) return;
  server_->send_signal(SIGTERM);
  EXPECT_TRUE(server_->wait(20.0).has_value()) << "the server did not stop";
  server_.reset();
}

void ExamServerFixture::restart_server() {
  // The port is what follows the last colon of the address. It must be taken before start_server
  // overwrites url_.
  const std::string port = url_.substr(url_.rfind(':') + 1);
  stop_server();
  start_server(port);
}

void ExamServerFixture::SetUp() {
  db_ = (dir_ / "server.db").string();
  start_server("0");
  // A failed ASSERT inside start_server leaves that function only, so SetUp has to ask for it
  // before using url_.
  if (HasFatalFailure()) return;
  fs::create_directories(dir_ / "home");
  env_.set("API_BASE_URL", url_);
  env_.set("HOME", (dir_ / "home").string());
  env_.set("LOCAL_STORE_PATH", (dir_ / "local_state.db").string());
  env_.set("OVIRA_UI_OS", "windows");
  config::reset_settings_cache();
}

void ExamServerFixture::TearDown() {
  if (server_) {
    server_->send_signal(SIGTERM);
    EXPECT_TRUE(server_->wait(20.0).has_value()) << "the server did not stop";
  }
  config::reset_settings_cache();
}

Json ExamServerFixture::admin(const std::vector<std::string>& args) {
  std::vector<std::string> full = args;
  // The database option goes right after the command name, so args must hold at least the command.
  full.insert(full.begin() + 1, {"--db", db_});
  const auto r = ovira::testing::run_process(OVIRA_EXAM_SERVER, full, {}, 60.0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out.empty() ? Json() : Json::parse(r.out);
}

// Opened read-only beside the running server, so a query cannot change what is tested. NULL and
// integers keep their types; other values arrive as strings. Every way out closes the connection,
// the failed open too, since sqlite3 may hand back a handle even then.
std::vector<Json> ExamServerFixture::server_rows(const std::string& sql) {
  std::vector<Json> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    Json row = Json::object();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const char* name = sqlite3_column_name(st, i);
      if (sqlite3_column_type(st, i) == SQLITE_NULL) {
        row[name] = nullptr;
      } else if (sqlite3_column_type(st, i) == SQLITE_INTEGER) {
        row[name] = sqlite3_column_int64(st, i);
      } else {
        row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

void ExamServerFixture::release_paper(long long exam_id, const std::string& kind) {
  const fs::path pdf = dir_ / (kind + ".pdf");
  ovira::testing::write_text(
      pdf,
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 "
      "R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n");
  admin(
      {"release-paper", "--exam", std::to_string(exam_id), "--kind", kind, "--file", pdf.string()});
}

}  // namespace ovira::ui::testing
