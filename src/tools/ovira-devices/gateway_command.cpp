// ovira-devices gateway --bind ADDRESS --data DIR [--ttl S] [--frames-out DIR]:
// the real phone camera gateway. Prints the pairing data as one line, then a
// line per status change and per received picture; stops on SIGTERM, SIGINT
// or the end of standard input.
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>

#include "app/evidence/capture/private_files.h"
#include "app/mobile/mobile_gateway.h"
#include "devices_tool.h"

namespace ovira::tools {

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char c = 's';
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &c, 1);
}

// Blocks until standard input ends or a stop signal arrives.
void wait_for_stop() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
  char buf[256];
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;  // end of input (or an error)
    }
  }
}

}  // namespace

int gateway_command(const std::vector<std::string>& args, std::FILE* out) {
  std::string bind;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> frames_out;
  std::optional<double> ttl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bind") {
      bind = option_value(args, i);
    } else if (args[i] == "--data") {
      data = option_value(args, i);
    } else if (args[i] == "--ttl") {
      ttl = number_value(args, i);
      if (*ttl <= 0) throw UsageError("--ttl takes a positive number of seconds");
    } else if (args[i] == "--frames-out") {
      frames_out = option_value(args, i);
    } else {
      throw UsageError("unknown argument " + args[i]);
    }
  }
  if (bind.empty()) throw UsageError("gateway needs --bind ADDRESS");
  if (!data || data->empty()) throw UsageError("gateway needs --data DIR");

  int argc = 1;
  char name[] = "ovira-devices";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  mobile::GatewayOptions options = mobile::GatewayOptions::from_settings();
  options.bind_host = bind;
  options.port = 0;
  options.cert_dir = *data / "certs";
  if (ttl) options.token_ttl_seconds = *ttl;
  // Pictures show a person: kept owner-only, like evidence.
  if (frames_out) evidence::ensure_private_dir(*frames_out);

  std::mutex out_mutex;
  const auto print_line = [&](const Json& line) {
    std::lock_guard lock(out_mutex);
    write_line(out, line);
  };
  std::uint64_t count = 0;
  mobile::MobileCameraGateway gateway(options);
  if (::pipe(stop_pipe) != 0) throw std::runtime_error("cannot set up signal handling");
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);

  const mobile::PairingSession session = gateway.start("pending");
  const auto qr_path = *data / "pairing-qr.png";
  cv::imwrite(qr_path.string(), gateway.make_qr_image());
  Json pairing;
  pairing["urls"] = gateway.pairing_urls();
  pairing["manual_code"] = gateway.manual_code();
  pairing["qr"] = qr_path.string();
  pairing["port"] = gateway.port();
  pairing["expires_at"] = session.expires_at;
  pairing["fingerprint"] = gateway.certificate_fingerprint();
  pairing["key_pin"] = gateway.certificate_key_pin();
  pairing["status"] = gateway.status();
  print_line(pairing);
  // Status changes from here on; the pairing line carries the first.
  gateway.set_callbacks(
      [&](const cv::Mat& frame, double received_at) {
        Json line;
        line["frame"] = ++count;
        line["width"] = frame.cols;
        line["height"] = frame.rows;
        line["t"] = received_at;
        if (frames_out) {
          char file[32];
          std::snprintf(file, sizeof file, "frame-%05llu.jpg",
                        static_cast<unsigned long long>(count));
          const auto path = *frames_out / file;
          evidence::create_private_file(path);
          if (cv::imwrite(path.string(), frame)) line["file"] = path.string();
        }
        print_line(line);
      },
      [&](const std::string& status) {
        print_line(Json{{"status", status}});
      });

  wait_for_stop();
  gateway.stop();
  return EXIT_OK;
}

}  // namespace ovira::tools
