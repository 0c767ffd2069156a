/*
 * Checks the texts shown to candidates: their exact wording, which source wins when several could
 * supply one, and that built-in wording does not accuse. For a warning, a named screen-sharing
 * program comes before an administrator text, that before the built-in text, then the text given
 * by the caller and last the generic one. The administrator texts live in a copy pack shared by
 * the whole process, and copy::apply replaces it. Tests that call it therefore hold a CopyGuard.
 */
#include "app/proctoring/warnings.h"

#include <gtest/gtest.h>

#include "app/proctoring/copy_pack.h"

namespace ovira::proctoring {
namespace {

using events::Json;

// Restores the built-in copy pack after a test that applies overrides.
struct CopyGuard {
  // Applying an empty map is enough to reset, since each apply starts from the defaults. As a
  // destructor it also runs when a fatal check leaves the test early.
  ~CopyGuard() { copy::apply(Json::object()); }
};

TEST(Warnings, BuiltInTablesHaveTheirKeys) {
  EXPECT_EQ(default_warning_texts().size(), 76u);
  EXPECT_EQ(os_warning_texts("macos").size(), 23u);
  EXPECT_EQ(os_warning_texts("windows").size(), 23u);
  // An unlisted system has no table of its own and gets an empty one, so lookups go on to the
  // general texts.
  EXPECT_TRUE(os_warning_texts("other").empty());
}

TEST(Warnings, SystemVariants) {
  EXPECT_EQ(default_warning("FULLSCREEN_EXIT", "windows"),
            "Fullscreen mode has been exited. Please return to the examination. Do not press F11 "
            "or Win+Down.");
  EXPECT_EQ(default_warning("FULLSCREEN_EXIT", "other"),
            "Fullscreen mode has been exited. Please return to the examination.");
  // The arguments are the event type, the caller's text, the name of a detected program and the
  // system.
  EXPECT_EQ(
      candidate_warning("FULLSCREEN_EXIT", "", "", "macos"),
      "Fullscreen mode has been exited. Please return to the examination. Do not use the green "
      "window button or Control+Cmd+F.");
  // Keys without a system text take the general one.
  EXPECT_EQ(default_warning("PHONE_DETECTED", "macos"), default_warning("PHONE_DETECTED", "other"));
  const std::string mac_camera = default_warning("CAMERA_PERMISSION_REVOKED", "macos");
  // The placeholder for the application name must have been filled in.
  EXPECT_EQ(mac_camera.find("{app}"), std::string::npos);
  // The compared part ends just before the application name, so the test doesn't depend on that
  // name.
  EXPECT_NE(mac_camera.find("Privacy & Security \u2192 Camera and turn on "), std::string::npos);
}

TEST(Warnings, FallbacksAndGenericText) {
  // This type has no built-in warning, so the generic sentence appears when the caller gives
  // nothing either.
  EXPECT_EQ(candidate_warning("AI_ENGINE_STARTED", "", "", "other"),
            "Please follow the on-screen examination instructions.");
  EXPECT_EQ(candidate_warning("AI_ENGINE_STARTED", "Given text", "", "other"), "Given text");
  // The caller's text is only a fallback and loses to an existing built-in warning.
  EXPECT_EQ(
      candidate_warning("FACE_ABSENT", "Given text", "", "other"),
      "Please ensure your face remains clearly visible in the camera frame. If your face stays "
      "hidden, the exam may be locked.");
}

TEST(Warnings, AdministratorTextsBySystemAndForAll) {
  CopyGuard guard;
  // One input holds the different cases: a text for one system beside one for all, blank text, a
  // number, and wording that accuses.
  copy::apply(
      Json::parse(R"({"warnings": {"FACE_ABSENT@macos": "  Mac text  ", "FACE_ABSENT": "All text",
                                           "PHONE_DETECTED": "   ", "LOOKING_AWAY": 5,
                                           "PRINT_ATTEMPT": "Stop it: Cheating Detected"}})"));
  // The entry for the system wins over the general one, and its outer spaces are trimmed.
  EXPECT_EQ(candidate_warning("FACE_ABSENT", "", "", "macos"), "Mac text");
  EXPECT_EQ(candidate_warning("FACE_ABSENT", "", "", "windows"), "All text");
  // A text of spaces only counts as not given, so the built-in warning stays.
  EXPECT_EQ(candidate_warning("PHONE_DETECTED", "", "", "other"),
            default_warning("PHONE_DETECTED", "other"));
  EXPECT_EQ(candidate_warning("LOOKING_AWAY", "", "", "other"),
            "Please look toward the examination screen.");
  // An accusing administrator text is replaced by the generic warning, not by the built-in text
  // for the type.
  EXPECT_EQ(candidate_warning("PRINT_ATTEMPT", "", "", "other"), GENERIC_WARNING);
  // default_warning never consults administrator texts.
  EXPECT_NE(default_warning("FACE_ABSENT", "macos"), "Mac text");
  // A later apply starts again from the defaults.
  copy::apply(Json::parse(R"({"ui_copy": {"warnings": {"PHONE_DETECTED": "Phone text"}}})"));
  EXPECT_EQ(candidate_warning("FACE_ABSENT", "", "", "macos"),
            default_warning("FACE_ABSENT", "macos"));
  EXPECT_EQ(candidate_warning("PHONE_DETECTED", "", "", "macos"), "Phone text");
}

TEST(Warnings, ScreenShareSoftwareText) {
  CopyGuard guard;
  copy::apply(Json::parse(R"({"warnings": {"SCREEN_SHARE_DETECTED": "Admin text"}})"));
  // The program name is trimmed and its text beats the administrator's. The last sentence depends
  // on the system and is left out for "other".
  EXPECT_EQ(candidate_warning("SCREEN_SHARE_DETECTED", "", "  Zoom  ", "macos"),
            "Zoom is sharing, recording, or remotely viewing this screen. Close that program, then "
            "sign in "
            "again. If it is recording, use the stop button in the menu bar.");
  EXPECT_EQ(
      candidate_warning("SCREEN_SHARE_DETECTED", "", "OBS", "windows"),
      "OBS is sharing, recording, or remotely viewing this screen. Close that program, then sign "
      "in "
      "again. If it runs in the background, close it from the system tray (next to the clock).");
  EXPECT_EQ(candidate_warning("SCREEN_SHARE_DETECTED", "", "AnyDesk", "other"),
            "AnyDesk is sharing, recording, or remotely viewing this screen. Close that program, "
            "then sign "
            "in again.");
  // A blank program name counts as none, which lets the administrator text through.
  EXPECT_EQ(candidate_warning("SCREEN_SHARE_DETECTED", "", "   ", "other"), "Admin text");
}

TEST(Warnings, StrikeTexts) {
  // The arguments are the group, the strike number, the limit, an optional absence limit in
  // seconds and the system. The strike that reaches the limit logs the candidate out, so a limit
  // of 3 leaves only 2 warnings.
  EXPECT_EQ(
      strike_warning("keyboard", 1, 3, std::nullopt, "windows"),
      "Only number keys work in this exam. Don't press letter keys or Ctrl, Alt or Windows-key "
      "shortcuts. This is warning 1 of 2. The 3rd time, you will be logged out.");
  // The seconds are cut, not rounded: 15.7 is shown as 15.
  EXPECT_EQ(
      strike_warning("focus", 2, 3, 15.7, "other"),
      "You left the exam window. Please stay in the exam window. This is warning 2 of 2. Leaving a "
      "3rd time, or staying away longer than 15 seconds, logs you out.");
  // An absence limit of 0 is treated like none, so the sentence about staying away is dropped.
  EXPECT_EQ(
      strike_warning("focus", 1, 3, 0.0, "other"),
      "You left the exam window. Please stay in the exam window. This is warning 1 of 2. The 3rd "
      "time, you will be logged out.");
  // An unknown group has no opening sentence of its own, but the count is still given.
  EXPECT_EQ(strike_warning("unknown", 1, 2, std::nullopt, "other"),
            "This is warning 1 of 1. The 2nd time, you will be logged out.");
  EXPECT_EQ(strike_warning("keyboard", 1, 5, std::nullopt, "macos"),
            "Only number keys work in this exam. Don't press letter keys or Cmd, Option or Control "
            "shortcuts. This is warning 1 of 4. The 5th time, you will be logged out.");
  // 11 takes "th" although it ends in 1.
  EXPECT_EQ(ordinal(11), "11th");
  EXPECT_EQ(ordinal(20), "20th");
}

TEST(Warnings, NoBuiltInTextAccuses) {
  for (const char* os : {"macos", "windows", "other"}) {
    for (const auto& [key, text] : default_warning_texts()) {
      EXPECT_FALSE(contains_forbidden_phrase(text)) << key;
      EXPECT_FALSE(contains_forbidden_phrase(candidate_warning(key, "", "", os))) << key;
      // Passes a program name for every key, so the screen-sharing text is checked too.
      EXPECT_FALSE(contains_forbidden_phrase(candidate_warning(key, "", "Zoom", os))) << key;
    }
    for (const auto& [key, text] : os_warning_texts(os))
      EXPECT_FALSE(contains_forbidden_phrase(text)) << key;
    for (const char* group : {"keyboard", "focus"}) {
      // Here n is the limit, not the strike number; going up to 20 takes in many ordinals.
      for (int n = 1; n <= 20; ++n) {
        EXPECT_FALSE(contains_forbidden_phrase(strike_warning(group, 1, n, 15.0, os)));
      }
    }
  }
  EXPECT_FALSE(contains_forbidden_phrase(GENERIC_WARNING));
  // Proves that the check can find something, regardless of case. Without this line, a check that
  // always returned false would pass the whole test.
  EXPECT_TRUE(contains_forbidden_phrase("We think YOU ARE CHEATING"));
}

// Every built-in text of the copy pack, with its key path.
void collect_texts(const Json& node, const std::string& path,
                   std::vector<std::pair<std::string, std::string>>& out) {
  // Descends through nested maps and collects strings, passing over other kinds of value. The path
  // starts empty, so each collected one begins with a dot, as in ".lockout.footer".
  if (node.is_object()) {
    for (const auto& item : node.items()) collect_texts(item.value(), path + "." + item.key(), out);
  } else if (node.is_string()) {
    out.emplace_back(path, node.get<std::string>());
  }
}

TEST(CopyPack, NoBuiltInTextAccuses) {
  std::vector<std::pair<std::string, std::string>> texts;
  collect_texts(copy::default_ui_copy(), "", texts);
  // Guards against an empty or nearly empty list, with which the loop below would pass without
  // checking much.
  EXPECT_GT(texts.size(), 60u);
  for (const auto& [path, text] : texts) {
    // The lockout footer says the opposite: "not a finding that you cheated".
    if (path == ".lockout.footer") {
      // The exemption holds only while the denial is really in the text, so rewording the footer
      // makes this fail.
      EXPECT_NE(text.find("not a finding that you cheated"), std::string::npos);
      continue;
    }
    EXPECT_FALSE(contains_forbidden_phrase(text)) << path;
  }
}

TEST(CopyPack, DeepMergeRules) {
  const Json base = Json::parse(R"({"a": {"x": "1", "y": "2"}, "b": "text", "c": {"z": "3"}})");
  // Covers each rule once: maps merge key by key, null keeps the base value, plain text may
  // replace a whole map, and new keys are added at the end.
  const Json merged = copy::deep_merge(
      base, Json::parse(R"({"a": {"y": "new", "n": 4}, "b": null, "c": "flat", "d": 1})"));
  EXPECT_EQ(merged.dump(), R"({"a":{"x":"1","y":"new","n":4},"b":"text","c":"flat","d":1})");
  // An override that is not a map leaves the base as it is.
  EXPECT_EQ(copy::deep_merge(base, Json("not a map")), base);
  EXPECT_EQ(copy::deep_merge(base, Json::object()), base);
}

TEST(CopyPack, ApplyTextAndSections) {
  CopyGuard guard;
  const Json& defaults = copy::default_ui_copy();
  std::vector<std::string> sections;
  for (const auto& item : defaults.items()) sections.push_back(item.key());
  // The order of the sections is fixed along with their names.
  EXPECT_EQ(sections, (std::vector<std::string>{"version", "login", "exam_list", "consent", "exam",
                                                "result", "lockout", "warnings"}));
  // The second argument is returned only when the path leads to no usable text, so "x" would
  // reveal a failed lookup.
  EXPECT_EQ(copy::text({"login", "title"}, "x"), "Sign in to start your exam");
  EXPECT_EQ(copy::text({"exam", "legend", "answered_and_marked"}, "x"), "Answered & marked");

  copy::apply(Json::parse(
      R"({"login": {"title": "", "subtitle": null, "submit_label": 7}, "ui_copy": "text"})"));
  // The fallback is the caller's argument, not the default title: the empty string did replace
  // that title in the pack.
  EXPECT_EQ(copy::text({"login", "title"}, "Built-in"), "Built-in");  // empty falls back
  // Null, unlike an empty string, leaves the default in place.
  EXPECT_EQ(copy::text({"login", "subtitle"}, "x"), "Secure online examination");
  // A number is turned into text.
  EXPECT_EQ(copy::text({"login", "submit_label"}, "x"), "7");
  // A path that runs on past a text finds nothing and gives the fallback.
  EXPECT_EQ(copy::text({"login", "title", "deeper"}, "fb"), "fb");
  EXPECT_EQ(copy::get()["ui_copy"], "text");  // a non-map ui_copy is merged as data
  // The version is not a map, so asking for it as a section gives an empty one.
  EXPECT_TRUE(copy::section("version").empty());
  EXPECT_TRUE(copy::section("warnings").is_object());

  EXPECT_EQ(copy::os_tips_for_current_os("other"), "");
  // Searching backwards from position 0 makes this a test of how the text starts.
  EXPECT_EQ(copy::os_tips_for_current_os("macos").rfind("On this Mac, before you start", 0), 0u);
  copy::apply(Json::parse(R"({"consent": {"os_tips_other": "  Other tips  "}})"));
  // Tips set by an administrator are trimmed like the warnings.
  EXPECT_EQ(copy::os_tips_for_current_os("other"), "Other tips");
}

}  // namespace
}  // namespace ovira::proctoring
