// ovira-identity ocr CARD.png
//   Reads an ID picture with the client's OCR and prints one JSON object:
//   {"engine", "fields": {...}, "lines": [...], "readable", "quality", "ms"}.
//
// Log lines go to standard error; standard output carries only the result.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "app/identity/id_card.h"

namespace {

using ovira::identity::Json;

// Standard output as it was before log lines were moved to standard error.
std::FILE* g_out = stdout;

void print(const Json& j) {
  std::fputs((j.dump() + "\n").c_str(), g_out);
  std::fflush(g_out);
}

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: ovira-identity ocr CARD.png\n"
      "       ovira-identity check --id CARD.png --face SELFIE.png --candidate CANDIDATE.json\n"
      "                            [--reference REF.json] [--stage LOGIN|EXAM]\n");
}

Json optional_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

int run_ocr(const std::string& file) {
  const cv::Mat image = cv::imread(file, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::fprintf(stderr, "ovira-identity: cannot read picture %s\n", file.c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto r = ovira::identity::extract_id_card_fields(image);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Json lines = Json::array();
  std::string line;
  for (char c : r.raw_text + "\n") {
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  Json out = {{"file", file},
              {"engine", r.engine},
              {"readable", r.readable},
              {"fields",
               {{"student_name", optional_text(r.student_name)},
                {"roll_number", optional_text(r.roll_number)},
                {"registration_number", optional_text(r.registration_number)},
                {"student_id", optional_text(r.student_id)}}},
              {"lines", lines},
              {"metadata", r.metadata},
              {"ms", std::round(ms * 10) / 10}};
  print(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Log lines (the logger writes to standard output) go to standard error.
  const int out_fd = ::dup(STDOUT_FILENO);
  std::FILE* out = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
  if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ovira-identity: cannot set up standard output\n");
    return 1;
  }
  g_out = out;
  if (args[0] == "ocr" && args.size() == 2) return run_ocr(args[1]);
  usage(stderr);
  return 2;
}
