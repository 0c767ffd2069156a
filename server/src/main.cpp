// ovira-exam-server: the reference examination server and its administrator
// commands. Every command prints JSON on standard output, or a JSON error on
// standard error with a non-zero exit status.
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin.h"
#include "crypto.h"
#include "db.h"
#include "demo.h"
#include "http_frontend.h"
#include "schema.h"
#include "server_log.h"
#include "service.h"
#include "worker_pool.h"

using namespace ovira::server;

namespace {

// Printed on standard output for --help and on standard error after a usage error. The defaults
// shown here are plain text: host, port and workers are set in serve(), the idle timeout in
// HttpLimits, so a change there must be repeated here.
const char* USAGE =
    "usage:\n"
    "  ovira-exam-server [serve] --db FILE [--host 127.0.0.1] [--port 8765] [--storage DIR]\n"
    "                    [--cert FILE --key FILE] [--public-url URL] [--demo] [--demo-password "
    "PW]\n"
    "                    [--upload-link-ttl SECONDS] [--attempt-storage-mb MB (2048)]\n"
    "                    [--student-photo-mb MB (48)] [--idle-timeout SECONDS (30)] [--workers N "
    "(4)]\n"
    "  ovira-exam-server init --db FILE [--demo] [--demo-password PW]\n"
    "  ovira-exam-server grant-time --db FILE --attempt UUID --seconds N\n"
    "  ovira-exam-server reopen --db FILE --attempt UUID [--seconds N]\n"
    "  ovira-exam-server close --db FILE --attempt UUID --reason TEXT [--message TEXT]\n"
    "  ovira-exam-server reset --db FILE --attempt UUID\n"
    "  ovira-exam-server set-policy --db FILE --exam ID --preset NAME [--policy-json FILE]\n"
    "                    [--logout-on-violation true|false]\n"
    "  ovira-exam-server set-devices --db FILE --exam ID [--primary-camera true|false]\n"
    "                    [--secondary-camera true|false] [--microphone true|false]\n"
    "                    [--secondary-disconnect-policy WARN|PAUSE|TERMINATE]\n"
    "                    [--secondary-grace-seconds N] [--pause-timer-on-policy-pause "
    "true|false]\n"
    "  ovira-exam-server release-paper --db FILE --exam ID --kind question_paper|answer_key --file "
    "PDF [--name NAME]\n"
    "  ovira-exam-server list-attempts --db FILE [--exam ID]\n"
    "  ovira-exam-server print-schema [--dialect sqlite|mysql]\n"
    "  ovira-exam-server add-student --db FILE --username U --full-name N --roll-number R [--exams "
    "1,2]\n"
    "                    (password from OVIRA_NEW_PASSWORD, else generated and printed)\n"
    "  ovira-exam-server set-ui-copy --db FILE --file JSON\n"
    "  ovira-exam-server set-terms --db FILE --file HTML [--title TEXT]\n"
    "  ovira-exam-server set-setting --db FILE --key NAME --json VALUE\n"
    "settings from the environment: OVIRA_SIGNING_SECRET (key of signed links), "
    "OVIRA_DEMO_PASSWORD,\n"
    "OVIRA_EVIDENCE_DIR (evidence storage folder), OVIRA_PUBLIC_URL,\n"
    "OVIRA_DB_PASSWORD (password of a mysql:// database)\n"
    "--db is a SQLite file or mysql://USER@HOST:PORT/DATABASE (MariaDB or MySQL)\n";

// The parsed command line. Keys in opts have lost their leading dashes while entries in flags keep
// them, hence get("db") but has_flag("--demo").
struct Args {
  std::string command;
  std::map<std::string, std::string> opts;
  std::vector<std::string> flags;
  bool has_flag(const std::string& f) const {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
  }
  // Tells an absent option (nullopt) from one given with an empty value, which comes back as an
  // empty string.
  std::optional<std::string> get(const std::string& k) const {
    auto it = opts.find(k);
    if (it == opts.end()) return std::nullopt;
    return it->second;
  }
};

// A mistake in how the program was called. main() answers it with the usage text and exit status
// 2; the text "help" is reserved for a request for help, which ends with status 0.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Splits the arguments into a command, options with values and bare flags. With no arguments, or
// when the first one starts with a dash, the command is "serve". A repeated option keeps its last
// value, and option names are not checked here.
Args parse_args(int argc, char** argv) {
  static const std::vector<std::string> bare_flags = {"--demo"};
  Args a;
  int i = 1;
  if (argc > 1 && argv[1][0] != '-') {
    a.command = argv[1];
    i = 2;
  } else {
    a.command = "serve";
  }
  for (; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--help" || k == "-h") throw UsageError("help");
    if (k.rfind("--", 0) != 0) throw UsageError("unexpected argument " + k);
    if (std::find(bare_flags.begin(), bare_flags.end(), k) != bare_flags.end()) {
      a.flags.push_back(k);
      continue;
    }
    // For "--port=8765" the equals sign is at index 6, so the key is the 4 characters from index
    // 2, "port", and the value is "8765". Only the first equals sign splits, so a value may
    // contain more of them.
    auto eq = k.find('=');
    if (eq != std::string::npos) {
      a.opts[k.substr(2, eq - 2)] = k.substr(eq + 1);
      continue;
    }
    if (i + 1 >= argc) throw UsageError("missing value for " + k);
    // The next argument is taken as the value whatever it looks like, so "--seconds -60" yields
    // "-60" and is not mistaken for another option.
    a.opts[k.substr(2)] = argv[++i];
  }
  return a;
}

// Returns a mandatory option. An empty value counts as missing, unlike in get().
std::string need(const Args& a, const std::string& k) {
  auto v = a.get(k);
  if (!v || v->empty()) throw UsageError("--" + k + " is required");
  return *v;
}

std::int64_t need_int(const Args& a, const std::string& k) {
  std::string v = need(a, k);
  try {
    std::size_t used = 0;
    long long n = std::stoll(v, &used);
    // stoll stops at the first character that is not a digit, so "12abc" parses as 12 with used =
    // 2. Comparing with the length of 5 refuses it, and the handler below turns this and
    // out-of-range numbers into the same usage error.
    if (used != v.size()) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception&) {
    throw UsageError("--" + k + " must be a whole number");
  }
}

// Reads an environment variable, treating one that is set but empty as not set, so the fallbacks
// of the callers apply to both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void print(const Json& j) {
  // endl flushes, so a program reading the output through a pipe sees the "listening" line while
  // the server is still running.
  std::cout << j.dump() << std::endl;
}

std::optional<std::string> demo_password(const Args& a) {
  if (auto p = a.get("demo-password")) return p;
  return env("OVIRA_DEMO_PASSWORD");
}

// The --db value as a database address (password from OVIRA_DB_PASSWORD).
DbTarget parse_db(const std::string& db_url) {
  try {
    // A malformed address is turned into a usage error, so it ends with status 2 and the usage
    // text like other bad options.
    return DbTarget::parse(db_url, db_password_from_env());
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// Carries a stop signal into the event loop: the handler writes one byte to end 1, and the
// notifier in serve() watches end 0. A signal handler may call write() but not app.quit(), which
// is not async-signal-safe.
int stop_fds[2] = {-1, -1};
void on_stop_signal(int) {
  char c = 1;
  if (write(stop_fds[1], &c, 1) < 0) {
    // Nothing more can be done inside a signal handler.
  }
}

// Runs the server until SIGTERM or SIGINT. The order matters: the schema is brought up to date
// before the worker pool is built on the same target, the front end is built on the pool and the
// service, and the signal handlers go in last. The port and worker count are checked before the
// database is opened, the other options as they are reached.
int serve(const Args& a, int argc, char** argv) {
  std::string db_path = need(a, "db");
  std::string host = a.get("host").value_or("127.0.0.1");
  std::int64_t port = a.get("port") ? need_int(a, "port") : 8765;
  if (port < 0 || port > 65535) throw UsageError("--port must be between 0 and 65535");

  int workers = 4;
  if (a.get("workers")) {
    const std::int64_t n = need_int(a, "workers");
    if (n < 1 || n > 64) throw UsageError("--workers must be between 1 and 64");
    workers = static_cast<int>(n);
  }

  // Needed before the sockets and the notifier, which depend on its event loop. The options were
  // parsed earlier, so arguments that Qt removes from argv do not affect them.
  QCoreApplication app(argc, argv);
  DbTarget target = parse_db(db_path);
  Db db(target);
  log_info("Database {}", db.path());
  int before = create_or_migrate(db);
  if (before != SCHEMA_VERSION)
    log_info("Database schema at version {} (was {})", SCHEMA_VERSION, before);
  if (a.has_flag("--demo")) {
    Json demo = seed_demo(db, demo_password(a));
    print(Json{{"demo", demo}});
  }

  ServiceConfig cfg;
  // The option wins over the environment, which wins over empty. Since get() keeps empty values,
  // "--storage=" overrides OVIRA_EVIDENCE_DIR with an empty path.
  cfg.storage_dir = a.get("storage").value_or(env("OVIRA_EVIDENCE_DIR").value_or(""));
  cfg.public_url = a.get("public-url").value_or(env("OVIRA_PUBLIC_URL").value_or(""));
  if (auto s = env("OVIRA_SIGNING_SECRET")) {
    cfg.signing_secret = *s;
  } else {
    // A fresh key for each start: links signed by an earlier run no longer verify.
    cfg.signing_secret = random_bytes(32);
    log_warning(
        "OVIRA_SIGNING_SECRET is not set; signed links are valid only until this process stops");
  }
  if (auto ttl = a.get("upload-link-ttl"))
    cfg.upload_link_ttl_seconds = static_cast<int>(need_int(a, "upload-link-ttl"));
  if (a.get("attempt-storage-mb")) {
    const std::int64_t mb = need_int(a, "attempt-storage-mb");
    if (mb <= 0) throw UsageError("--attempt-storage-mb must be positive");
    // Widened to 64 bits before multiplying: 2048 MB is 2147483648 bytes, one more than a 32-bit
    // signed integer can hold.
    cfg.max_evidence_bytes_per_attempt = static_cast<std::uint64_t>(mb) * 1024u * 1024u;
  }
  if (a.get("student-photo-mb")) {
    const std::int64_t mb = need_int(a, "student-photo-mb");
    if (mb <= 0) throw UsageError("--student-photo-mb must be positive");
    cfg.max_identity_image_bytes_per_student = mb * 1024 * 1024;
  }
  // Requests run on the workers, each with its own connection; the serving
  // thread's own service only decides on request heads (body limits, upload
  // links) before a body is read.
  WorkerPool pool(workers, target, cfg);
  // Built after the pool because it takes the pool's login throttle, so there is one set of
  // failure counts and not a separate one here.
  ExamService service(db, cfg, {}, pool.throttle());

  HttpLimits limits;
  if (a.get("idle-timeout")) {
    const std::int64_t seconds = need_int(a, "idle-timeout");
    if (seconds <= 0 || seconds > 3600)
      throw UsageError("--idle-timeout must be between 1 and 3600 seconds");
    limits.idle_timeout_ms = static_cast<int>(seconds * 1000);
  }
  // Both callbacks hold references to the service and the pool. These are declared earlier and so
  // are destroyed after the front end.
  HttpFrontend frontend(
      [&service](const HttpRequest& head, std::uint64_t length) {
        return service.admit(head, length);
      },
      [&pool](HttpRequest&& request, HttpReplyFn done) {
        // Held by a shared pointer so that copying the task copies a pointer and not the request
        // body. `done` is copied into the task, not moved, because the refusal below still needs
        // it when submit() returns false.
        auto shared = std::make_shared<HttpRequest>(std::move(request));
        const bool queued = pool.submit([shared, done](ExamService* worker) {
          // A null worker means there is no service to handle the request, so it is answered with
          // 503 instead of being left without a reply.
          done(worker ? worker->handle(*shared)
                      : HttpReply::error(503,
                                         "The exam server cannot reach its database. Try "
                                         "again in a minute.",
                                         "DATABASE_UNAVAILABLE"));
        });
        if (!queued) {
          HttpReply busy = HttpReply::error(503, "The exam server is busy. Try again in a moment.",
                                            "SERVER_BUSY");
          // Retry-After is in seconds.
          busy.headers.emplace_back("Retry-After", "2");
          done(std::move(busy));
        }
      },
      limits);
  // Either option alone turns TLS on, and need() then demands the other, so half a pair is a usage
  // error and not a silent fall back to plain HTTP.
  bool tls = a.get("cert").has_value() || a.get("key").has_value();
  if (tls) {
    QFile cf(QString::fromStdString(need(a, "cert"))), kf(QString::fromStdString(need(a, "key")));
    if (!cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly))
      throw std::runtime_error("cannot read the certificate or key file");
    QSslCertificate cert(&cf, QSsl::Pem);
    QSslKey key(&kf, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) {
      // QSslKey has to be told the algorithm, so RSA is tried first and EC second. The first
      // attempt has consumed the file; without going back to the start the second would find
      // nothing to read.
      kf.seek(0);
      key = QSslKey(&kf, QSsl::Ec, QSsl::Pem);
    }
    if (cert.isNull() || key.isNull())
      throw std::runtime_error("the certificate or key could not be read");
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(cert);
    config.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    frontend.set_tls(config);
  }
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(host)))
    throw UsageError("--host must be an IP address");
  // Port 0 lets the system pick a free port. The address printed below therefore uses the bound
  // port, not the requested one.
  quint16 bound = frontend.listen(address, static_cast<quint16>(port));
  if (bound == 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));

  // Must exist before the handlers are installed, or an early signal would write to descriptor -1
  // and be lost. Until then the signals keep their default action and simply end the process.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, stop_fds) != 0)
    throw std::runtime_error("socketpair failed");
  QSocketNotifier notifier(stop_fds[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&app] {
    char c;
    if (read(stop_fds[0], &c, 1) < 0) {
      // The notifier fired; quitting is all that matters.
    }
    app.quit();
  });
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);

  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string url =
      std::string(tls ? "https://" : "http://") + shown_host + ":" + std::to_string(bound);
  // Printed only once the socket is listening, so a script that started the server can take this
  // line as the sign to connect. With --demo, the demo data is printed before it.
  print(Json{{"listening", url},
             {"host", host},
             {"port", bound},
             {"storage", !cfg.storage_dir.empty()},
             {"workers", workers}});
  log_info("ovira-exam-server listening on {}", url);
  int rc = app.exec();
  // Workers finish what they hold before the front end they answer to goes.
  pool.stop();
  log_info("ovira-exam-server stopped");
  return rc;
}

// Picks the command. serve and print-schema leave early, the first because it opens its own
// database and the second because it needs none; the rest share the connection opened below.
int run(int argc, char** argv) {
  Args a = parse_args(argc, argv);
  const std::string& c = a.command;
  if (c == "serve") return serve(a, argc, argv);
  if (c == "print-schema") {
    std::string dialect = a.get("dialect").value_or("sqlite");
    if (dialect != "sqlite" && dialect != "mysql")
      throw UsageError("--dialect must be sqlite or mysql");
    std::cout << schema_ddl(dialect == "mysql" ? Dialect::MYSQL : Dialect::SQLITE);
    return 0;
  }
  static const std::vector<std::string> known = {
      "init",        "grant-time",  "reopen",        "close",         "reset",
      "set-policy",  "set-devices", "release-paper", "list-attempts", "add-student",
      "set-ui-copy", "set-terms",   "set-setting"};
  // Checked before the database is opened, so a misspelt command cannot migrate anything. A new
  // command needs both an entry in this list and a branch below.
  if (std::find(known.begin(), known.end(), c) == known.end())
    throw UsageError("unknown command " + c);
  Db db(parse_db(need(a, "db")));
  if (c == "init") {
    // Returns the version found before migrating, which is reported as previous_version next to
    // the current one.
    int before = create_or_migrate(db);
    Json out = {{"ok", true},
                {"db", db.path()},
                {"schema_version", SCHEMA_VERSION},
                {"previous_version", before}};
    if (a.has_flag("--demo")) out["demo"] = seed_demo(db, demo_password(a));
    print(out);
    return 0;
  }
  // The remaining commands also bring the schema up to date first, so they work on a database that
  // init has not been run on since an upgrade.
  create_or_migrate(db);
  if (c == "grant-time") {
    print(grant_time(db, need(a, "attempt"), need_int(a, "seconds")));
  } else if (c == "reopen") {
    // Left empty when --seconds is not given, so reopen_attempt can tell "not specified" from a
    // number such as 0.
    std::optional<std::int64_t> seconds;
    if (a.get("seconds")) seconds = need_int(a, "seconds");
    print(reopen_attempt(db, need(a, "attempt"), seconds));
  } else if (c == "close") {
    print(close_attempt(db, need(a, "attempt"), need(a, "reason"), a.get("message").value_or("")));
  } else if (c == "reset") {
    print(reset_attempt(db, need(a, "attempt")));
  } else if (c == "set-policy") {
    std::optional<std::string> policy;
    if (auto f = a.get("policy-json")) {
      QFile file(QString::fromStdString(*f));
      if (!file.open(QIODevice::ReadOnly)) throw AdminError("cannot read " + *f);
      policy = file.readAll().toStdString();
    }
    // Three states: true, false, or not given. Other spellings, such as "TRUE" or "1", are refused
    // and not read as false.
    std::optional<bool> logout;
    if (auto v = a.get("logout-on-violation")) {
      if (*v != "true" && *v != "false")
        throw UsageError("--logout-on-violation must be true or false");
      logout = *v == "true";
    }
    print(set_policy(db, need_int(a, "exam"), need(a, "preset"), policy, logout));
  } else if (c == "set-devices") {
    // Every option is optional here, so a misspelt one would leave its
    // setting unchanged and still report success: refuse it instead.
    static const std::vector<std::string> allowed = {"db",
                                                     "exam",
                                                     "primary-camera",
                                                     "secondary-camera",
                                                     "microphone",
                                                     "secondary-disconnect-policy",
                                                     "secondary-grace-seconds",
                                                     "pause-timer-on-policy-pause"};
    for (const auto& [name, value] : a.opts) {
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        throw UsageError("unknown option --" + name + " for set-devices");
    }
    // Reads a switch with three states; nullopt stands for an option that was not given, which
    // leaves that setting as it is.
    auto flag = [&a](const std::string& name) -> std::optional<bool> {
      auto v = a.get(name);
      if (!v) return std::nullopt;
      if (*v != "true" && *v != "false") throw UsageError("--" + name + " must be true or false");
      return *v == "true";
    };
    DeviceRequirements d;
    d.primary_camera = flag("primary-camera");
    d.secondary_camera = flag("secondary-camera");
    d.microphone = flag("microphone");
    d.secondary_disconnect_policy = a.get("secondary-disconnect-policy");
    if (a.get("secondary-grace-seconds"))
      d.secondary_grace_seconds = need_int(a, "secondary-grace-seconds");
    d.pause_timer_on_policy_pause = flag("pause-timer-on-policy-pause");
    print(set_devices(db, need_int(a, "exam"), d));
  } else if (c == "release-paper") {
    print(release_paper(db, need_int(a, "exam"), need(a, "kind"), need(a, "file"), a.get("name")));
  } else if (c == "list-attempts") {
    std::optional<std::int64_t> exam;
    if (a.get("exam")) exam = need_int(a, "exam");
    print(list_attempts(db, exam));
  } else if (c == "add-student") {
    std::vector<std::int64_t> exams;
    if (auto list = a.get("exams")) {
      std::string item;
      std::stringstream ss(*list);
      // "1,2" gives the ids 1 and 2. An empty item, as in "1,,2", is not a number and is refused,
      // while a trailing comma adds no item. Without --exams the list stays empty.
      while (std::getline(ss, item, ',')) {
        try {
          exams.push_back(std::stoll(item));
        } catch (const std::exception&) {
          throw UsageError("--exams must be exam ids separated by commas");
        }
      }
    }
    // The password is read from the environment and is nullopt when the variable is unset or
    // empty, the case in which one is generated.
    print(add_student(db, need(a, "username"), env("OVIRA_NEW_PASSWORD"), need(a, "full-name"),
                      need(a, "roll-number"), exams));
  } else if (c == "set-ui-copy" || c == "set-terms") {
    // Both commands take a whole file as text, so they share the reading and differ only in the
    // call that stores it.
    std::string path = need(a, "file");
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw AdminError("cannot read " + path);
    std::string text = file.readAll().toStdString();
    print(c == "set-ui-copy" ? set_ui_copy(db, text)
                             : set_terms(db, a.get("title").value_or(""), text));
  } else if (c == "set-setting") {
    // need() refuses an empty value, so an empty JSON string has to arrive with its two quote
    // characters.
    print(set_setting(db, need(a, "key"), need(a, "json")));
  } else {
    // Reached only if a name is in the known list but has no branch above.
    throw UsageError("unknown command " + c);
  }
  return 0;
}

}  // namespace

// Turns exceptions into exit statuses: 2 for usage errors, 1 for failures, 0 for help. UsageError
// derives from std::runtime_error, so its handler must stay ahead of the one for std::exception,
// or usage mistakes would end with status 1 and no usage text.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    if (std::string(e.what()) == "help") {
      std::cout << USAGE;
      return 0;
    }
    // Here the JSON error is the first line and the usage text follows, so a caller that parses
    // standard error should read just that line when the status is 2.
    std::cerr << Json{{"error", e.what()}}.dump() << "\n" << USAGE;
    return 2;
  } catch (const AdminError& e) {
    std::cerr << Json{{"error", e.what()}}.dump() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << Json{{"error", e.what()}}.dump() << std::endl;
    return 1;
  }
}
