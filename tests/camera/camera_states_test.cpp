// Camera states, student texts and the capture-format rule.
#include "app/camera/camera_states.h"

#include <gtest/gtest.h>

#include "app/platform_support/os_hints.h"

namespace ovira::camera {
namespace {

namespace ps = platform_support;

// Checks format picking, error classification and student texts by comparing results with fixed
// expectations. Two tables pair inputs with the expected result, and a loop calls the function
// once per row, putting the row's name or cause in the failure message. An error cause and two
// flags become a camera state, and that state with a system name becomes the sentence a student
// reads. The tests share no state, so their order does not matter.
struct FormatCase {
  const char* name;
  std::vector<CameraFormat> formats;
  // Empty only for the row without formats; a list holding just unsuitable formats still yields
  // one.
  std::optional<CameraFormat> expected;
};

// Traced for the first row: 1920x1080 exceeds the size limit, 640x480 at 60 is in a worse rate
// class, and the two 720p formats tie on class and area, so the lower rate, 15, wins. Size limits
// give way when no format meets them, which is why a lone 320x240 is still taken.
TEST(PickCameraFormat, ChoosesBySizeLimitsThenRateClassThenAreaThenLowerRate) {
  const std::vector<FormatCase> cases = {
      {"720p at 15 beats 720p at 30, 1080p and 480p at 60",
       {{1920, 1080, 30}, {1280, 720, 30}, {1280, 720, 15}, {640, 480, 60}},
       CameraFormat{1280, 720, 15}},
      {"only a small format: it is taken", {{320, 240, 30}}, CameraFormat{320, 240, 30}},
      {"nothing fits the maximum: smallest area",
       {{2560, 1440, 30}, {1920, 1080, 30}},
       CameraFormat{1920, 1080, 30}},
      {"rate class beats area", {{1280, 720, 60}, {640, 480, 30}}, CameraFormat{640, 480, 30}},
      {"below 15 fps is the worst class",
       {{1280, 720, 10}, {640, 480, 31}},
       CameraFormat{640, 480, 31}},
      {"unreadable rate counts as below 15",
       {{1280, 720, 0}, {800, 600, 20}},
       CameraFormat{800, 600, 20}},
      {"small formats are ignored when a usable one exists",
       {{320, 240, 30}, {640, 480, 10}},
       CameraFormat{640, 480, 10}},
      {"none fit: smallest area, then rate class",
       {{1920, 1080, 60}, {1920, 1080, 24}},
       CameraFormat{1920, 1080, 24}},
      {"no formats", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_camera_format(c.formats), c.expected) << c.name;
  }
}

TEST(PickCameraFormat, ReadsAndWritesTheCommandLineForm) {
  EXPECT_EQ(parse_camera_format("1280x720@30"), (CameraFormat{1280, 720, 30}));
  EXPECT_EQ(parse_camera_format(" 640x480@7.5 "), (CameraFormat{640, 480, 7.5}));
  // Each text spoils one part of the form: a size or rate is absent, negative or not a number. The
  // parser must then return nothing rather than a partly filled format.
  for (const char* bad : {"", "1280x720", "1280@30", "x720@30", "1280x720@", "-1x720@30",
                          "1280x720@fast", "1280x720@-5"}) {
    EXPECT_FALSE(parse_camera_format(bad)) << bad;
  }
  // A whole rate is written without decimals, which is the form the parser above reads back.
  EXPECT_EQ(format_text({1280, 720, 15}), "1280x720@15");
}

struct ClassifyCase {
  const char* cause;
  bool connected;
  bool has_frame;
  const char* expected;
};

// The rows fix the order of the rules. Connected with a frame is ready even if the cause says
// access was denied; one flag alone is not enough. The cause text is weighed next, so "Device not
// found" while connected without a frame gives not found, and the same flags with an empty cause
// give recovering.
TEST(ClassifyCameraError, FirstMatchingRuleWins) {
  const std::vector<ClassifyCase> cases = {
      {"Camera access denied", true, true, CAMERA_READY},
      {"Camera access denied", false, true, CAMERA_PERMISSION_DENIED},
      {"Not authorized to capture video", false, false, CAMERA_PERMISSION_DENIED},
      {"Blocked by Privacy settings", false, false, CAMERA_PERMISSION_DENIED},
      {"No camera was found. ", false, false, CAMERA_NOT_FOUND},
      {"Device not found", true, false, CAMERA_NOT_FOUND},
      {"The camera is unavailable", false, false, CAMERA_NOT_FOUND},
      {"Device busy", false, false, CAMERA_ERROR},
      {"camera already in use", false, true, CAMERA_ERROR},
      {"", true, false, CAMERA_RECOVERING},
      {"Could not open the laptop camera. ", false, false, CAMERA_DISCONNECTED},
      {"", false, true, CAMERA_DISCONNECTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_camera_error(c.cause, c.connected, c.has_frame), c.expected) << c.cause;
  }
}

// Hints come from camera_fix_hint instead of being spelled out, so rewording a hint leaves this
// test passing, while the sentence in front of it is pinned word for word.
TEST(StudentMessage, NamesTheFixForTheStudentsSystem) {
  // The busy cause on Windows ends in the Windows fix hint.
  const std::string busy = classify_camera_error("Device busy", false, false);
  EXPECT_EQ(student_message(busy, "windows"),
            "The camera stopped responding. " + ps::camera_fix_hint("windows"));
  EXPECT_EQ(
      student_message(classify_camera_error("No camera was found. ", false, false), "windows"),
      "No camera was detected. Reconnect your webcam, or open the camera privacy shutter or "
      "camera key on your laptop, then click Retry camera.");
  // The not-found state has a complete text of its own for each system, without the general hint
  // appended.
  EXPECT_EQ(student_message(CAMERA_NOT_FOUND, "macos"),
            "No camera was detected. If you use an external webcam, unplug it and plug it in "
            "again, then click Retry camera.");
  EXPECT_EQ(student_message(CAMERA_PERMISSION_DENIED, "macos"),
            "Camera permission is required. " + ps::camera_fix_hint("macos"));
  EXPECT_EQ(student_message(CAMERA_DISCONNECTED, "windows"),
            "Your camera is temporarily unavailable. " + ps::camera_fix_hint("windows"));
  // Elsewhere, and for states without a hint, the default texts.
  EXPECT_EQ(student_message(CAMERA_NOT_FOUND, "other"),
            "No camera was detected. Connect a camera, then click Retry camera.");
  EXPECT_EQ(student_message(CAMERA_DISCONNECTED, "other"),
            "Your camera is temporarily unavailable. Please check camera permission and ensure no "
            "other application is using the camera, then click Retry camera.");
  EXPECT_EQ(student_message(CAMERA_READY, "windows"), "Camera ready.");
  EXPECT_EQ(student_message(CAMERA_INITIALIZING, "macos"), "Starting camera\u2026");
  EXPECT_EQ(student_message(CAMERA_BLOCKED, "other"),
            "The camera appears covered or blocked. Uncover it so your face is visible.");
  EXPECT_EQ(student_message(CAMERA_RECOVERING, "other"), "Trying to restore the camera\u2026");
  // An unknown state must still give the student a usable sentence, so it falls back to the
  // general error text.
  EXPECT_EQ(student_message("SOMETHING_ELSE", "other"), student_message(CAMERA_ERROR, "other"));
}

}  // namespace
}  // namespace ovira::camera
