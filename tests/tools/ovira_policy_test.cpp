// Runs the real ovira-policy binary on files and standard input.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/json_lines.h"
#include "support/test_support.h"

namespace ovira::testing {
namespace {

using Json = nlohmann::ordered_json;

// The tool's path and its sample folder are both fixed when the tests are compiled.
const std::string BINARY = OVIRA_POLICY_BINARY;
const fs::path DATA = OVIRA_TOOLS_DATA_DIR;

// A run that exceeds the 60 s is killed and has exit status -1, so the checks of exit_status catch
// a hang as well.
ProcessResult policy(const std::vector<std::string>& args) {
  return run_process(BINARY, args, {}, 60.0);
}

// A replay file with one observation of `kind` every `step` seconds.
std::string samples(const std::string& kind, double from, double to, double step, double confidence,
                    const std::string& source = "PRIMARY_CAMERA") {
  std::string out;
  // Computes each time from i instead of adding up steps, so rounding errors do not grow along the
  // recording. From 0 to 20 in steps of 0.4 gives 51 lines, for i from 0 to 50.
  for (int i = 0;; ++i) {
    const double t = from + i * step;
    // The margin keeps the last sample when from + i * step lands a hair above to.
    if (t > to + 1e-9) break;
    Json line = {{"t", t},
                 {"observations",
                  Json::array({{{"source", source}, {"kind", kind}, {"confidence", confidence}}})}};
    out += line.dump() + "\n";
  }
  return out;
}

// The parts of one output line that the timeline tests compare. action is the decision's action,
// while label is the action written in the event itself.
struct Row {
  double t;
  std::string type, action, label, message;
  double duration;
};

std::vector<Row> rows(const std::vector<Json>& lines) {
  std::vector<Row> out;
  for (const auto& l : lines) {
    // Rounding to a tenth lets computed times equal literals such as 6.4 exactly: 16 * 0.4 may be
    // off in the last digit, but 64 / 10 is the same double as 6.4.
    out.push_back({std::round(l["t"].get<double>() * 10) / 10, l["event"]["event_type"],
                   l["decision"]["action"], l["event"]["action"],
                   l["decision"]["candidate_message"], l["event"]["duration"].get<double>()});
  }
  return out;
}

// Without options the tool uses HIGH_SECURITY with logout on violations. The second run shows that
// a preset name is also accepted in lower case and that both options show up in the output.
TEST(OviraPolicyRules, PrintsTheEngineJsonForm) {
  const auto r = policy({"rules"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Json j = Json::parse(r.out);
  // Gathered in output order to compare the sequence as well as the names. This needs
  // ordered_json, as plain json would sort the keys.
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"preset", "flags", "logout_on_violation", "exam_settings",
                                      "detector_thresholds", "rules", "decision_model"}));
  EXPECT_EQ(j["preset"], "HIGH_SECURITY");
  EXPECT_EQ(j["logout_on_violation"], true);
  // An exact count, so adding or removing a built-in rule means changing it here and in the
  // overrides test, which expects one more.
  EXPECT_EQ(j["rules"].size(), 117u);
  EXPECT_EQ(j["rules"]["PRINT_ATTEMPT"]["action"], "LOCKOUT");
  // Sorted by name, PHONE_DETECTED would stand before this one, so the check shows that the rules
  // keep an order of their own.
  EXPECT_EQ(j["rules"].begin().key(), "PRIMARY_CAMERA_DISCONNECTED");

  const auto practice = policy({"rules", "--preset", "practice", "--logout-on-violation", "false"});
  ASSERT_EQ(practice.exit_status, 0) << practice.err;
  const Json p = Json::parse(practice.out);
  EXPECT_EQ(p["preset"], "PRACTICE");
  EXPECT_EQ(p["logout_on_violation"], false);
  EXPECT_EQ(p["rules"]["SCREEN_SHARE_DETECTED"]["action"], "WARN");
}

// The overrides file changes existing rules, adds NEW_DETECTOR, which takes the count from 117 to
// 118, and fills the exam settings. A value of the wrong type does not stop the tool: the exit
// status stays 0 and stderr names the field.
TEST(OviraPolicyRules, OverridesFile) {
  const auto r =
      policy({"rules", "--preset", "STANDARD", "--overrides", (DATA / "overrides.json").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const Json j = Json::parse(r.out);
  // Comparing the dumped text also fixes the order of the keys and that the count is written as
  // 2.0, not 2.
  EXPECT_EQ(j["exam_settings"].dump(),
            R"({"face_hidden_logout":true,"keyboard_logout_after":2.0})");
  EXPECT_EQ(j["rules"]["PHONE_DETECTED"]["risk_contribution"], 60.0);
  EXPECT_EQ(j["rules"]["PHONE_DETECTED"]["max_contribution"], 40.0);
  EXPECT_EQ(j["rules"]["PHONE_DETECTED"]["cooldown_seconds"],
            12.0);  // the wrong-typed value is ignored
  EXPECT_EQ(j["rules"]["NEW_DETECTOR"]["action"], "WARN");
  EXPECT_EQ(j["rules"].size(), 118u);
  EXPECT_NE(r.err.find("PHONE_DETECTED.cooldown_seconds"), std::string::npos);
}

// Each case must end with status 2, name the problem on stderr and leave stdout empty, so a caller
// that reads stdout cannot take half a result for a good one.
TEST(OviraPolicyRules, UsageAndInputErrors) {
  TempDir dir;
  // Together with the missing file below, these two cover the three ways an overrides file can
  // fail: not readable, not JSON, and JSON that is not an object.
  write_text(dir / "broken.json", "{not json");
  write_text(dir / "list.json", "[1, 2]");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "usage"},
      {{"explain"}, "unknown command: explain"},
      {{"rules", "--overrides", (dir / "missing.json").string()}, "cannot read the overrides file"},
      {{"rules", "--overrides", (dir / "broken.json").string()}, "is not JSON"},
      {{"rules", "--overrides", (dir / "list.json").string()}, "must hold a JSON object"},
      {{"rules", "--logout-on-violation", "maybe"}, "true or false"},
      {{"rules", "--preset"}, "needs a value"},
      {{"rules", "extra"}, "unexpected argument"},
      {{"warnings", "--os", "beos"}, "macos, windows or other"},
      {{"replay", (dir / "missing.jsonl").string()}, "cannot read the replay file"},
  };
  for (const auto& c : cases) {
    const auto r = policy(c.args);
    EXPECT_EQ(r.exit_status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // Unlike the cases above, an unknown preset is no error: the tool falls back to HIGH_SECURITY,
  // says so on stderr and still prints the rules.
  const auto unknown_preset = policy({"rules", "--preset", "EXAM_MODE"});
  EXPECT_EQ(unknown_preset.exit_status, 0);
  EXPECT_EQ(Json::parse(unknown_preset.out)["preset"], "HIGH_SECURITY");
  EXPECT_NE(unknown_preset.err.find("unknown preset EXAM_MODE"), std::string::npos);
}

// Replays one recording with the defaults, with logout on violations turned off, and with
// overrides, so that the differences come from the options alone.
TEST(OviraPolicyReplay, PhoneKeyboardAndScreenShareFromAFile) {
  const auto r = policy({"replay", (DATA / "phone_and_keyboard.jsonl").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = json_lines(r.out);
  // Index 0 is the phone, 1 to 3 are the keyboard strikes and 4 is the screen sharing; the checks
  // below rely on these positions.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) {
    std::vector<std::string> keys;
    for (const auto& item : l.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "event", "decision", "risk"}));
    // Holds for LOCKOUT lines too: the event, the decision and the risk all avoid calling it
    // cheating, and the final word is left to a person.
    EXPECT_EQ(l["event"]["cheating"], false);
    EXPECT_EQ(l["decision"]["cheating"], false);
    EXPECT_EQ(l["risk"]["cheating"], false);
    EXPECT_EQ(l["event"]["metadata"]["pipeline"]["final_decision"], "PENDING_HUMAN_REVIEW");
  }
  // The phone incident: one event after 1 s with the incident's peak 0.99 > 0.95.
  EXPECT_DOUBLE_EQ(lines[0]["t"].get<double>(), 1.0);
  EXPECT_EQ(lines[0]["event"]["event_type"], "PHONE_DETECTED");
  EXPECT_DOUBLE_EQ(lines[0]["event"]["confidence"].get<double>(), 0.99);
  EXPECT_EQ(lines[0]["decision"]["action"], "LOCKOUT");
  EXPECT_EQ(lines[0]["event"]["action"], "LOCKOUT");
  EXPECT_EQ(lines[0]["event"]["severity"], "HIGH");
  EXPECT_EQ(lines[0]["event"]["evidence_policy"], "SNAPSHOT");
  EXPECT_EQ(lines[0]["event"]["metadata"]["label"], "cell phone");
  EXPECT_EQ(lines[0]["event"]["metadata"]["policy_preset"], "HIGH_SECURITY");
  // 39.6 is 40 times the confidence 0.99. As this is the first event, it also makes up the whole
  // risk score.
  EXPECT_NEAR(lines[0]["event"]["risk_contribution"].get<double>(), 39.6, 1e-9);
  EXPECT_NEAR(lines[0]["risk"]["score"].get<double>(), 39.6, 1e-9);
  // Keyboard strikes 1/3, 2/3 then the logout on the third.
  std::vector<std::string> strikes, actions;
  for (int i = 1; i <= 3; ++i) {
    strikes.push_back(lines[i]["decision"]["pipeline"]["strike"]);
    actions.push_back(lines[i]["decision"]["action"]);
  }
  EXPECT_EQ(strikes, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
  EXPECT_EQ(actions, (std::vector<std::string>{"WARN", "WARN", "LOCKOUT"}));
  // Agrees with strike 1/3: the third strike logs out, which leaves two warnings before it.
  EXPECT_NE(
      lines[1]["decision"]["candidate_message"].get<std::string>().find("This is warning 1 of 2."),
      std::string::npos);
  // Screen sharing with a named program.
  EXPECT_EQ(lines[4]["decision"]["action"], "LOCKOUT");
  // rfind with position 0 looks at the start of the text alone, so a result of 0 means that it
  // begins with these words.
  EXPECT_EQ(
      lines[4]["decision"]["candidate_message"].get<std::string>().rfind("Zoom is sharing", 0), 0u);
  // Five events but three entries, which fits one entry for each kind, with the three keyboard
  // strikes sharing theirs.
  EXPECT_EQ(lines[4]["risk"]["breakdown"].size(), 3u);
  EXPECT_EQ(lines[4]["risk"]["event_count"], 5);

  const auto off = policy(
      {"replay", "--logout-on-violation", "false", (DATA / "phone_and_keyboard.jsonl").string()});
  ASSERT_EQ(off.exit_status, 0) << off.err;
  const auto off_lines = json_lines(off.out);
  // Of the lines checked here, the option softens the phone alone; the third keyboard strike and
  // the screen sharing still end in LOCKOUT.
  EXPECT_EQ(off_lines[0]["decision"]["action"], "WARN");
  EXPECT_EQ(off_lines[3]["decision"]["action"], "LOCKOUT");  // keyboard strikes still log out
  EXPECT_EQ(off_lines[4]["decision"]["action"], "LOCKOUT");

  const auto overridden = policy({"replay", "--overrides", (DATA / "overrides.json").string(),
                                  (DATA / "phone_and_keyboard.jsonl").string()});
  const auto o_lines = json_lines(overridden.out);
  // The overrides set keyboard_logout_after to 2, so the second strike logs out already and the
  // third starts a new count at 1/2.
  EXPECT_EQ(o_lines[1]["decision"]["pipeline"]["strike"], "1/2");
  EXPECT_EQ(o_lines[2]["decision"]["action"], "LOCKOUT");
  EXPECT_EQ(o_lines[3]["decision"]["pipeline"]["strike"], "1/2");
}

// Feeds a steady stream of one observation kind and compares when events come out. An event needs
// the state to last, and repeats are spaced: FACE_ABSENT comes at 6 s and again 8 s later,
// although samples arrive every 0.4 s. FACE_PRESENT is normal and must give no event.
TEST(OviraPolicyReplay, EventEngineTimelinesFromStandardInput) {
  TempDir dir;
  // times and types run in parallel: entry i of both describes output line i.
  struct Case {
    std::string preset, file_text;
    std::vector<double> times;
    std::vector<std::string> types;
  } cases[] = {
      {"STANDARD",
       samples("FACE_ABSENT", 0, 20, 0.4, 0.8),
       {6.0, 14.0},
       {"FACE_ABSENT", "FACE_ABSENT"}},
      {"STANDARD",
       samples("LOOKING_AWAY", 0, 12, 0.5, 0.7),
       {1.0, 5.0, 11.0},
       {"LOOKING_AWAY", "PROLONGED_LOOKING_AWAY", "PROLONGED_LOOKING_AWAY"}},
      {"STANDARD",
       samples("SPEECH_ACTIVITY", 0, 7, 0.2, 0.9, "MICROPHONE"),
       {0.4, 6.4},
       {"VOICE_ACTIVITY", "VOICE_ACTIVITY"}},
      {"HIGH_SECURITY", samples("FACE_PRESENT", 0, 10, 0.4, 1.0), {}, {}},
  };
  // sh -c takes the words after its script as $0, $1 and $2, here the tool, the preset and the
  // recording. Quoted in the script, they need no escaping even if a path has spaces.
  for (const auto& c : cases) {
    write_text(dir / "timeline.jsonl", c.file_text);
    // Standard input, through the shell, so the tool reads no file itself.
    const auto r = run_process("/bin/sh", {"-c", "\"$0\" replay --preset \"$1\" < \"$2\"", BINARY,
                                           c.preset, (dir / "timeline.jsonl").string()});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto got = rows(json_lines(r.out));
    std::vector<double> times;
    std::vector<std::string> types;
    for (const auto& row : got) {
      times.push_back(row.t);
      types.push_back(row.type);
    }
    // Shows just the start of the recording on failure, which is enough to tell the cases apart by
    // their kind.
    EXPECT_EQ(times, c.times) << c.file_text.substr(0, 120);
    EXPECT_EQ(types, c.types);
  }
}

// A black camera warns at 30 s and logs out at 60 s. The recording goes on to 95 s and gives a
// third event, which is counted but not compared further.
TEST(OviraPolicyReplay, BlackCameraWarnsThenLogsOutAtTheLogoutTime) {
  TempDir dir;
  write_text(dir / "black.jsonl", samples("CAMERA_BLOCKED", 0, 95, 0.5, 0.9));
  const auto r = policy({"replay", (dir / "black.jsonl").string()});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto got = rows(json_lines(r.out));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].t, 30.0);
  EXPECT_EQ(got[0].type, "PRIMARY_CAMERA_BLOCKED");
  EXPECT_EQ(got[0].action, "WARN");
  EXPECT_EQ(got[1].t, 60.0);
  EXPECT_EQ(got[1].action, "LOCKOUT");
  // The event's own action must agree with the decision's.
  EXPECT_EQ(got[1].label, "LOCKOUT");
  EXPECT_EQ(
      got[1].message.rfind("The camera has shown a completely black picture for too long.", 0), 0u);
  // The duration covers the whole black period, not just the 30 s since the warning.
  EXPECT_GE(got[1].duration, 60.0);

  // With face-hidden logout on, a hidden face warns at 60 s and logs out at 120 s.
  write_text(dir / "settings.json", R"({"_settings": {"face_hidden_logout": true}})");
  // Runs 5 s past the expected logout at 120 s, so the event falls well inside the recording and
  // not on its last sample.
  write_text(dir / "face.jsonl", samples("FACE_ABSENT", 0, 125, 0.5, 0.9));
  const auto face = policy(
      {"replay", "--overrides", (dir / "settings.json").string(), (dir / "face.jsonl").string()});
  const auto face_rows = rows(json_lines(face.out));
  ASSERT_EQ(face_rows.size(), 2u);
  EXPECT_EQ(face_rows[0].action, "WARN");
  EXPECT_EQ(face_rows[1].t, 120.0);
  EXPECT_EQ(face_rows[1].action, "LOCKOUT");
  EXPECT_EQ(face_rows[1].message.rfind("Your face was not visible in the camera for too long.", 0),
            0u);
}

TEST(OviraPolicyReplay, MalformedLinesAreReportedAndSkipped) {
  // Of the twelve lines, 1, 11 and 12 are good and 3 is blank, which is passed over without a
  // report. The others fail in different ways, such as no t, a t that is text, an observation
  // without a confidence, an immediate event without a type, metadata that is not an object, or a
  // line that is an array.
  TempDir dir;
  write_text(
      dir / "mixed.jsonl",
      "{\"t\": 0, \"immediate\": {\"event_type\": \"PRINT_ATTEMPT\", \"source\": \"INPUT\"}}\n"
      "not json\n"
      "\n"
      "{\"observations\": []}\n"
      "{\"t\": \"soon\", \"observations\": []}\n"
      "{\"t\": 1, \"observations\": [{\"source\": \"PRIMARY_CAMERA\", \"kind\": "
      "\"PHONE_DETECTED\"}]}\n"
      "{\"t\": 1, \"immediate\": {\"source\": \"INPUT\"}}\n"
      "{\"t\": 1, \"immediate\": {\"event_type\": \"X\"}, \"observations\": []}\n"
      "{\"t\": 1, \"observations\": [{\"source\": \"S\", \"kind\": \"K\", \"confidence\": 1, "
      "\"metadata\": 3}]}\n"
      "[1]\n"
      "{\"t\": 2, \"immediate\": {\"event_type\": \"FACE_PRESENT\", \"source\": "
      "\"PRIMARY_CAMERA\"}}\n"
      "{\"t\": 3, \"immediate\": {\"event_type\": \"SCREENSHOT_ATTEMPT\", \"source\": "
      "\"INPUT\"}}\n");
  const auto r = policy({"replay", (dir / "mixed.jsonl").string()});
  // Status 1 means that the replay ran to its end but skipped bad lines, while 2 stands for usage
  // errors and files that cannot be read.
  EXPECT_EQ(r.exit_status, 1);
  for (int line : {2, 4, 5, 6, 7, 8, 9, 10}) {
    EXPECT_NE(r.err.find("line " + std::to_string(line) + ":"), std::string::npos) << line << "\n"
                                                                                   << r.err;
  }
  EXPECT_EQ(r.err.find("line 1:"), std::string::npos);
  EXPECT_EQ(r.err.find("line 3:"), std::string::npos);
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["decision"]["action"], "LOCKOUT");
  // A rejected event is shown with its reason and adds no risk.
  EXPECT_EQ(lines[1]["decision"]["accepted"], false);
  EXPECT_EQ(lines[1]["decision"]["reason"], "disabled");
  // The count stays at 1 after the rejected FACE_PRESENT and reaches 2 with the screenshot attempt
  // that follows.
  EXPECT_EQ(lines[1]["risk"]["event_count"], 1);
  EXPECT_EQ(lines[2]["event"]["event_type"], "SCREENSHOT_ATTEMPT");
  EXPECT_EQ(lines[2]["risk"]["event_count"], 2);
}

TEST(OviraPolicyWarnings, TextsBySystemAndCopyOverrides) {
  const auto windows = policy({"warnings", "--os", "windows"});
  ASSERT_EQ(windows.exit_status, 0) << windows.err;
  const Json w = Json::parse(windows.out);
  EXPECT_EQ(w["warnings"].size(), 76u);
  EXPECT_EQ(w["warnings"]["FULLSCREEN_EXIT"],
            "Fullscreen mode has been exited. Please return to the examination. Do not press F11 "
            "or Win+Down.");
  // Two texts, matching the two keyboard warnings given before the third strike logs out.
  EXPECT_EQ(w["strike_warnings"]["keyboard"].size(), 2u);

  TempDir dir;
  // A key with @other applies to that system alone, which is why the run below passes --os other.
  // The second text accuses the candidate and must not be taken over.
  write_text(dir / "copy.json",
             R"({"ui_copy": {"warnings": {"FULLSCREEN_EXIT@other": "Back to full screen, please.",
                                                            "PRINT_ATTEMPT": "You cheated."}}})");
  const auto other = policy({"warnings", "--os", "other", "--copy", (dir / "copy.json").string()});
  ASSERT_EQ(other.exit_status, 0) << other.err;
  const Json o = Json::parse(other.out);
  EXPECT_EQ(o["warnings"]["FULLSCREEN_EXIT"], "Back to full screen, please.");
  // The accusing text is refused and a neutral instruction is shown, while the other override in
  // the same file still works.
  EXPECT_EQ(o["warnings"]["PRINT_ATTEMPT"],
            "Please follow the on-screen examination instructions.");
  for (const auto& item : o["warnings"].items()) {
    const std::string lower = item.value().get<std::string>();
    EXPECT_EQ(lower.find("cheat"), std::string::npos) << item.key();
  }
}

}  // namespace
}  // namespace ovira::testing

namespace ovira::testing {
namespace {

// Policy cases, each replayed as directly emitted events through the tool.
TEST(OviraPolicyReplay, PolicyCases) {
  // Some pairs lie close around a limit. Two faces at confidence 0.96 log out but at 0.95 only
  // warn, so 0.95 itself is not enough; a black frame of 60000 ms logs out and one of 59999 ms
  // warns, so reaching the time is enough.
  struct Case {
    const char* name;
    std::vector<std::string> args;     // after "replay"
    std::vector<std::string> events;   // "immediate" objects, one per second
    // An unregistered type is no error: NEW_GADGET is dropped at confidence 0.6 and accepted at
    // 0.8, where it is just logged.
    std::vector<std::string> actions;  // final decision actions ("-" for a dropped event)
  } cases[] = {
      {"multiple faces above the lockout confidence",
       {},
       {R"({"event_type":"MULTIPLE_FACES","source":"PRIMARY_CAMERA","confidence":0.96})",
        R"({"event_type":"MULTIPLE_FACES","source":"PRIMARY_CAMERA","confidence":0.95})"},
       {"LOCKOUT", "WARN"}},
      {"multiple faces under practice",
       {"--preset", "PRACTICE"},
       {R"({"event_type":"MULTIPLE_FACES","source":"PRIMARY_CAMERA","confidence":0.99})"},
       {"WARN"}},
      {"print attempt without logout on violations",
       {"--logout-on-violation", "false"},
       {R"({"event_type":"PRINT_ATTEMPT","source":"INPUT"})"},
       {"WARN"}},
      {"focus loss away too long",
       {},
       {R"({"event_type":"APPLICATION_FOCUS_LOST","source":"SCREEN"})",
        R"({"event_type":"APPLICATION_FOCUS_LOST","source":"SCREEN","metadata":{"away_too_long":true}})",
        R"({"event_type":"SCREEN_FOCUS_LOST","source":"SCREEN"})"},
       {"WARN", "LOCKOUT", "WARN"}},
      {"focus loss under standard is a warning",
       {"--preset", "standard"},
       {R"({"event_type":"APPLICATION_FOCUS_LOST","source":"SCREEN"})",
        R"({"event_type":"APPLICATION_FOCUS_LOST","source":"SCREEN"})",
        R"({"event_type":"APPLICATION_FOCUS_LOST","source":"SCREEN"})"},
       {"WARN", "WARN", "WARN"}},
      {"unregistered detector",
       {},
       {R"({"event_type":"NEW_GADGET","source":"PRIMARY_CAMERA","confidence":0.6})",
        R"({"event_type":"NEW_GADGET","source":"PRIMARY_CAMERA","confidence":0.8})"},
       {"-", "LOG_ONLY"}},
      {"camera disconnected pauses under high security",
       {},
       {R"({"event_type":"PRIMARY_CAMERA_DISCONNECTED","source":"PRIMARY_CAMERA"})"},
       {"PAUSE_EXAM"}},
      {"black frame of exactly the logout time",
       {},
       {R"({"event_type":"PRIMARY_CAMERA_BLACK_FRAME","source":"PRIMARY_CAMERA","confidence":0.9,"duration_ms":60000})",
        R"({"event_type":"PRIMARY_CAMERA_BLACK_FRAME","source":"PRIMARY_CAMERA","confidence":0.9,"duration_ms":59999})"},
       {"LOCKOUT", "WARN"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // Wraps each event into a replay line with its index as the time, so the second one becomes
      // {"t": 1, "immediate": {...}}. The events are pasted in as text and must be valid JSON
      // objects themselves.
      text += R"({"t": )" + std::to_string(i) + R"(, "immediate": )" + c.events[i] + "}\n";
    }
    write_text(dir / "case.jsonl", text);
    // Builds replay, then the options of the case, then the file, which comes last.
    std::vector<std::string> args = {"replay"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back((dir / "case.jsonl").string());
    const auto r = policy(args);
    // Ends the test if the tool itself fails, whereas a wrong action below is noted and the
    // remaining cases still run.
    ASSERT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;
    std::vector<std::string> actions;
    for (const auto& line : json_lines(r.out)) {
      // A dropped event still prints a line, with accepted false. Noting it as "-" keeps the list
      // aligned with the events of the case.
      actions.push_back(line["decision"]["accepted"].get<bool>()
                            ? line["decision"]["action"].get<std::string>()
                            : "-");
    }
    EXPECT_EQ(actions, c.actions) << c.name;
  }
}

}  // namespace
}  // namespace ovira::testing

namespace ovira::testing {
namespace {

// The tool is the headless build of the decision layer: it must not pull in
// the widget library (or the store and network layers' libraries).
TEST(OviraPolicyBinary, LinksWithoutWidgets) {
  if (!fs::exists("/usr/bin/ldd")) GTEST_SKIP() << "ldd is not available";
  // ldd also lists libraries that come in through other libraries, so an indirect dependency on
  // one of the unwanted ones would be found too.
  const auto r = run_process("/usr/bin/ldd", {BINARY});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Shows that ldd really listed the dependencies; with empty output the checks below would pass
  // without proving anything.
  EXPECT_NE(r.out.find("libQt6Core"), std::string::npos);
  for (const char* library :
       {"libQt6Widgets", "libQt6Gui", "libQt6Network", "libsqlite3", "libcurl"}) {
    // The names carry no suffix, so libQt6Gui also matches libQt6Gui.so.6.
    EXPECT_EQ(r.out.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace ovira::testing
