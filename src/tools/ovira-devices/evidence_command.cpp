// ovira-devices evidence: a recording through the real evidence buffer, and
// the upload copy of an evidence file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/videoio.hpp>

#include "app/core/text.h"
#include "app/events/records.h"
#include "app/evidence/capture/evidence_buffer.h"
#include "app/evidence/capture/upload_copy.h"
#include "devices_tool.h"

namespace ovira::tools {

namespace {

namespace fs = std::filesystem;
using namespace ovira::evidence;

// What a captured file is recorded as before any copy is made.
std::string captured_content_type(const fs::path& p) {
  // The extension is lower-cased before the lookup, so "A.JPG" gives image/jpeg. An extension not
  // listed falls back to application/octet-stream.
  static const std::map<std::string, std::string> types = {
      {".avi", "video/x-msvideo"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".wav", "audio/wav"},  {".txt", "text/plain"},
      {".mp4", "video/mp4"}};
  const auto it = types.find(core::to_lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Describes the result by its name and, for .avi, by decoding it. "event_snap.jpg" has the stem
// "event_snap" and is a snapshot; another file that is not .avi is reported as empty.
Json describe_clip(const fs::path& path) {
  Json line = Json::object();
  line["path"] = path.string();
  if (path.extension() != ".avi") {
    line["kind"] = core::ends_with(path.stem().string(), "_snap") ? "snapshot" : "empty";
    return line;
  }
  cv::VideoCapture cap(path.string());
  long frames = 0;
  int width = 0, height = 0;
  cv::Mat f;
  // Counts the frames that really decode instead of asking the container for a number. The size is
  // that of the last frame; a file that gives none reports 0 for all three.
  while (cap.read(f)) {
    ++frames;
    width = f.cols;
    height = f.rows;
  }
  line["kind"] = "clip";
  line["frames"] = frames;
  line["fps"] = events::round_to(cap.get(cv::CAP_PROP_FPS), 3);
  line["width"] = width;
  line["height"] = height;
  return line;
}

// Plays a video file into an EvidenceBuffer as if it were live, asks for one capture at --at
// seconds and describes the file that results.
int clip(const std::vector<std::string>& args, std::FILE* out) {
  std::optional<fs::path> video, dir;
  double fps = 2.0, pre = 15.0, post = 15.0, at = 0.0;
  std::string event_id = "event";
  // Starts at 1 because args[0] is the subcommand name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--fps") {
      fps = number_value(args, i);
    } else if (a == "--pre") {
      pre = number_value(args, i);
    } else if (a == "--post") {
      post = number_value(args, i);
    } else if (a == "--at") {
      at = number_value(args, i);
    } else if (a == "--dir") {
      dir = fs::path(option_value(args, i));
    } else if (a == "--event") {
      event_id = option_value(args, i);
    } else if (!video && a.rfind("--", 0) != 0) {
      video = fs::path(a);
    } else {
      throw UsageError("unexpected argument: " + a);
    }
  }
  if (!video || !dir) throw UsageError("evidence clip needs VIDEO and --dir");
  if (fps <= 0.0 || pre < 0.0 || post < 0.0 || at < 0.0) {
    throw UsageError("--fps must be above 0; --pre, --post and --at at least 0");
  }
  cv::VideoCapture cap(video->string());
  if (!cap.isOpened()) {
    std::fprintf(stderr, "ovira-devices evidence: cannot open video %s\n", video->c_str());
    return EXIT_FAILED;
  }
  double video_fps = cap.get(cv::CAP_PROP_FPS);
  // Written as a negated range so that NaN, which fails both comparisons, also gets the default of
  // 30, like 0 and absurdly high rates.
  if (!(video_fps > 0.0 && video_fps < 1000.0)) video_fps = 30.0;

  // The buffer's clock and the capture callback refer to these locals. They are declared before
  // the buffer and so outlive it.
  double now = 0.0;
  std::mutex m;
  std::optional<fs::path> result;
  EvidenceBuffer buffer(fps, pre, post, *dir);
  buffer.set_clock([&now] { return now; });
  bool asked = false;
  // The path can arrive as the return value or through the callback, and either one fills result.
  // The mutex is not held during the call itself, so a callback made from inside it can take the
  // lock.
  auto ask = [&] {
    asked = true;
    const auto path = buffer.capture_high_severity(event_id, [&](const fs::path& p) {
      std::lock_guard lock(m);
      result = p;
    });
    if (path) {
      std::lock_guard lock(m);
      result = *path;
    }
  };
  // Frames enter at the buffer's rate, stamped with the recording's time.
  const double step = 1.0 / buffer.fps();
  // With a 30 fps video and a buffer at 2 fps, step is 0.5 and frames 0, 15 and 30 are pushed. The
  // 1e-9 absorbs rounding in the sums. When the video is slower than the buffer, the inner loop
  // moves next_push past now, so a frame is pushed once and not repeated.
  double next_push = 0.0;
  cv::Mat frame;
  for (long index = 0; cap.read(frame); ++index) {
    now = index / video_fps;
    // Tested before the rate check below, so a frame that is not pushed can still start the
    // capture. The clock is already at this frame's time.
    if (!asked && now >= at) ask();
    if (now + 1e-9 < next_push) continue;
    buffer.push(frame);
    while (next_push <= now + 1e-9) next_push += step;
  }
  if (!asked) ask();  // the recording ended before --at
  buffer.finish_pending();
  buffer.wait_for_writers();
  // result is read after both calls above, because the callback may still set it until then.
  std::lock_guard lock(m);
  if (!result) {
    std::fprintf(stderr, "ovira-devices evidence: no clip was written\n");
    return EXIT_FAILED;
  }
  write_line(out, describe_clip(*result));
  return EXIT_OK;
}

// Makes the upload copy of one file and prints its path, type and size beside those of the source.
// Without --kind an empty kind is passed on.
int copy(const std::vector<std::string>& args, std::FILE* out) {
  std::optional<fs::path> file;
  std::string kind;
  std::vector<std::string> codecs = default_clip_codecs();
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--kind") {
      kind = option_value(args, i);
      if (kind != "snapshot" && kind != "clip" && kind != "audio") {
        throw UsageError("--kind takes snapshot, clip or audio");
      }
    } else if (a == "--codecs") {
      codecs.clear();
      std::string one;
      // The added comma closes the last name and empty names are dropped: "a,,b" gives a and b.
      // The range is evaluated once, so option_value advances i a single time.
      for (char c : option_value(args, i) + ",") {
        if (c != ',') {
          one += c;
        } else if (!one.empty()) {
          codecs.push_back(one);
          one.clear();
        }
      }
    } else if (!file && a.rfind("--", 0) != 0) {
      file = fs::path(a);
    } else {
      throw UsageError("unexpected argument: " + a);
    }
  }
  if (!file) throw UsageError("evidence upload-copy needs FILE");
  std::error_code ec;
  // The error_code form returns false instead of throwing, so a missing file, a directory and a
  // failed lookup end here alike.
  if (!fs::is_regular_file(*file, ec)) {
    std::fprintf(stderr, "ovira-devices evidence: no such file %s\n", file->c_str());
    return EXIT_FAILED;
  }
  const fs::path path = upload_copy(*file, kind, codecs);
  Json line = Json::object();
  line["path"] = path.string();
  line["content_type"] = content_type_for_upload(path, captured_content_type(*file));
  // Getting the source path back means that no separate copy was made.
  line["copy"] = path != *file;
  line["bytes"] = fs::file_size(path, ec);
  line["source_bytes"] = fs::file_size(*file, ec);
  write_line(out, line);
  return EXIT_OK;
}

}  // namespace

// The first argument picks the subcommand, which receives the whole list and skips that entry
// itself.
int evidence_command(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) throw UsageError("evidence needs clip or upload-copy");
  if (args[0] == "clip") return clip(args, out);
  if (args[0] == "upload-copy") return copy(args, out);
  throw UsageError("unknown evidence command: " + args[0]);
}

}  // namespace ovira::tools
