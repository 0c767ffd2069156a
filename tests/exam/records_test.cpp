// Reading the server's exam and question objects.

#include "app/exam/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovira::exam {
namespace {

using Json = nlohmann::ordered_json;

// Feeds small JSON texts to ExamInfo::from_dict and questions_from_payload and pins the values
// that come back. The exam tests run from an object holding just an id, through one with its
// fields filled in, to empty, null and oddly typed values, and end with ids that must raise
// RecordError. The question tests follow the same path for a list of questions, including which
// faults drop an entry and which reject the whole list. Each test parses its own JSON and shares
// no state, so they can run in any order.
TEST(ExamInfo, DefaultsFromABareObject) {
  const ExamInfo e = ExamInfo::from_dict(Json::parse(R"({"id": 7})"));
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.name, "");
  EXPECT_EQ(e.duration_seconds, 0);
  // Compared with the config function rather than a literal, so this check follows the configured
  // marking when it changes.
  EXPECT_EQ(e.marking_scheme, config::default_jee_marking());
  EXPECT_TRUE(e.shuffle_questions);
  EXPECT_TRUE(e.shuffle_options);
  EXPECT_TRUE(e.allow_back_navigation);
  EXPECT_TRUE(e.auto_submit_on_timeout);
  EXPECT_TRUE(e.fullscreen_required);
  EXPECT_TRUE(e.primary_camera_required);
  // Defaults differ from flag to flag: this camera and the microphone start off while the primary
  // camera starts on, so one shared fallback for missing flags would fail here.
  EXPECT_FALSE(e.secondary_camera_required);
  EXPECT_FALSE(e.microphone_required);
  EXPECT_EQ(e.secondary_camera_disconnect_policy, "PAUSE");
  EXPECT_EQ(e.secondary_camera_grace_seconds, 30);
  EXPECT_FALSE(e.pause_timer_on_policy_pause);
  EXPECT_EQ(e.proctoring_preset, "HIGH_SECURITY");
  EXPECT_FALSE(e.proctoring_policy_json);
  EXPECT_TRUE(e.logout_on_violation);
  EXPECT_FALSE(e.identity_verification_enabled);
  EXPECT_FALSE(e.show_result_after_submit);
  EXPECT_FALSE(e.zephyrion_branding);
  EXPECT_FALSE(e.fixed_end_time);
  EXPECT_FALSE(e.fixed_end_local);
  // Tests for presence, not value. A present 0 would fail this check, which keeps "no minutes
  // given" apart from "no minutes left".
  EXPECT_FALSE(e.fixed_end_minutes_left);
}

TEST(ExamInfo, EveryFieldGiven) {
  // Each flag holds the opposite of its default, so a field that was never read would show up as a
  // failure. The status and subjects keys are not checked below; they must merely not upset the
  // reading.
  const ExamInfo e = ExamInfo::from_dict(Json::parse(R"({
    "id": 42, "name": "Mock JEE 3", "duration_seconds": 10800,
    "marking_scheme": {"single_correct": {"correct": 3}},
    "shuffle_questions": false, "shuffle_options": false, "allow_back_navigation": false,
    "auto_submit_on_timeout": false, "fullscreen_required": false,
    "primary_camera_required": false, "secondary_camera_required": true,
    "microphone_required": true, "secondary_camera_disconnect_policy": "WARN",
    "secondary_camera_grace_seconds": 45, "pause_timer_on_policy_pause": true,
    "proctoring_preset": "STANDARD", "proctoring_policy_json": {"PHONE_DETECTED": {"action": "WARN"}},
    "logout_on_violation": false, "identity_verification_enabled": true,
    "show_result_after_submit": true, "zephyrion_branding": true, "fixed_end_time": true,
    "fixed_end_local": "2026-12-15 10:30", "fixed_end_minutes_left": 95,
    "status": "ACTIVE", "subjects": ["Physics"]
  })"));
  EXPECT_EQ(e.id, 42);
  EXPECT_EQ(e.name, "Mock JEE 3");
  EXPECT_EQ(e.duration_seconds, 10800);
  // A given scheme replaces the default one whole. Nothing is merged in, so the dump holds the
  // single "correct": 3 entry and no other question types.
  EXPECT_EQ(e.marking_scheme.dump(), R"({"single_correct":{"correct":3}})");
  EXPECT_FALSE(e.shuffle_questions);
  EXPECT_FALSE(e.shuffle_options);
  EXPECT_FALSE(e.allow_back_navigation);
  EXPECT_FALSE(e.auto_submit_on_timeout);
  EXPECT_FALSE(e.fullscreen_required);
  EXPECT_FALSE(e.primary_camera_required);
  EXPECT_TRUE(e.secondary_camera_required);
  EXPECT_TRUE(e.microphone_required);
  EXPECT_EQ(e.secondary_camera_disconnect_policy, "WARN");
  EXPECT_EQ(e.secondary_camera_grace_seconds, 45);
  EXPECT_TRUE(e.pause_timer_on_policy_pause);
  EXPECT_EQ(e.proctoring_preset, "STANDARD");
  // Must stop the test when empty, since the next line dereferences it.
  ASSERT_TRUE(e.proctoring_policy_json);
  EXPECT_EQ((*e.proctoring_policy_json)["PHONE_DETECTED"]["action"], "WARN");
  EXPECT_FALSE(e.logout_on_violation);
  EXPECT_TRUE(e.identity_verification_enabled);
  EXPECT_TRUE(e.show_result_after_submit);
  EXPECT_TRUE(e.zephyrion_branding);
  EXPECT_TRUE(e.fixed_end_time);
  EXPECT_EQ(e.fixed_end_local, "2026-12-15 10:30");
  EXPECT_EQ(e.fixed_end_minutes_left, 95);
}

TEST(ExamInfo, FallbacksForMissingEmptyOrOddValues) {
  struct Case {
    const char* name;
    const char* json;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*check)(const ExamInfo&);
  };
  const std::vector<Case> cases = {
      {"marking scheme as a list", R"({"id":1,"marking_scheme":[1,2]})",
       [](const ExamInfo& e) { EXPECT_EQ(e.marking_scheme, config::default_jee_marking()); }},
      {"marking scheme empty", R"({"id":1,"marking_scheme":{}})",
       [](const ExamInfo& e) { EXPECT_EQ(e.marking_scheme, config::default_jee_marking()); }},
      {"marking scheme null", R"({"id":1,"marking_scheme":null})",
       [](const ExamInfo& e) { EXPECT_EQ(e.marking_scheme, config::default_jee_marking()); }},
      {"grace 0 reads as 30", R"({"id":1,"secondary_camera_grace_seconds":0})",
       [](const ExamInfo& e) { EXPECT_EQ(e.secondary_camera_grace_seconds, 30); }},
      {"grace null reads as 30", R"({"id":1,"secondary_camera_grace_seconds":null})",
       [](const ExamInfo& e) { EXPECT_EQ(e.secondary_camera_grace_seconds, 30); }},
      {"grace as text", R"({"id":1,"secondary_camera_grace_seconds":"12"})",
       [](const ExamInfo& e) { EXPECT_EQ(e.secondary_camera_grace_seconds, 12); }},
      {"empty policy and preset",
       R"({"id":1,"secondary_camera_disconnect_policy":"","proctoring_preset":""})",
       [](const ExamInfo& e) {
         // Empty text counts as missing for these two settings and gives the same defaults as an
         // absent key.
         EXPECT_EQ(e.secondary_camera_disconnect_policy, "PAUSE");
         EXPECT_EQ(e.proctoring_preset, "HIGH_SECURITY");
       }},
      {"null flags take their defaults",
       R"({"id":1,"shuffle_questions":null,"secondary_camera_required":null})",
       [](const ExamInfo& e) {
         // Null means "not given", so the result depends on the flag: true for shuffle_questions,
         // false for the secondary camera. A 0, as in the next case, is a given value and turns
         // shuffle_questions off.
         EXPECT_TRUE(e.shuffle_questions);
         EXPECT_FALSE(e.secondary_camera_required);
       }},
      {"flags by JSON truth",
       R"({"id":1,"shuffle_questions":0,"shuffle_options":"","allow_back_navigation":[],
           "microphone_required":1,"fixed_end_time":"yes","zephyrion_branding":{"a":1}})",
       [](const ExamInfo& e) {
         // Zero, empty text and an empty list read as false, although all three flags default to
         // true.
         EXPECT_FALSE(e.shuffle_questions);
         EXPECT_FALSE(e.shuffle_options);
         EXPECT_FALSE(e.allow_back_navigation);
         EXPECT_TRUE(e.microphone_required);
         // True because the text is not empty.
         EXPECT_TRUE(e.fixed_end_time);
         EXPECT_TRUE(e.zephyrion_branding);
       }},
      {"empty fixed end texts", R"({"id":1,"fixed_end_local":"","fixed_end_minutes_left":""})",
       [](const ExamInfo& e) {
         // Empty text leaves both values absent; for the minutes it becomes neither 0 nor an
         // error. The text "0" in the next case is a real value and stays 0.
         EXPECT_FALSE(e.fixed_end_local);
         EXPECT_FALSE(e.fixed_end_minutes_left);
       }},
      {"minutes left as text, zero kept", R"({"id":1,"fixed_end_minutes_left":"0"})",
       [](const ExamInfo& e) { EXPECT_EQ(e.fixed_end_minutes_left, 0); }},
      {"name null, duration as a float", R"({"id":1,"name":null,"duration_seconds":5400.0})",
       [](const ExamInfo& e) {
         EXPECT_EQ(e.name, "");
         EXPECT_EQ(e.duration_seconds, 5400);
       }},
      {"policy overrides given as text kept as given", R"({"id":1,"proctoring_policy_json":"{}"})",
       [](const ExamInfo& e) {
         // The text "{}" is neither parsed into an object nor dropped as empty. A failed ASSERT
         // here leaves this lambda alone, so the remaining cases still run.
         ASSERT_TRUE(e.proctoring_policy_json);
         EXPECT_TRUE(e.proctoring_policy_json->is_string());
       }},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message from the shared loop.
    SCOPED_TRACE(c.name);
    c.check(ExamInfo::from_dict(Json::parse(c.json)));
  }
}

// The id gets no fallback or conversion: "7" is refused here, while the grace seconds accept "12"
// as text.
TEST(ExamInfo, IdMustBeAnInteger) {
  for (const char* json :
       {R"({})", R"({"id":null})", R"({"id":"7"})", R"({"id":7.5})", R"({"id":true})", R"([])"}) {
    EXPECT_THROW(ExamInfo::from_dict(Json::parse(json)), RecordError) << json;
  }
}

TEST(QuestionsFromPayload, ReadsEveryField) {
  // The second question carries its wording in question_text and has no options, image_path or
  // negative_marks, so it covers the other key and the defaults beside the full first entry.
  const auto qs = questions_from_payload(Json::parse(R"([
    {"id": 101, "subject": "Physics", "text": "<p>Speed?</p>", "question_type": "multiple_correct",
     "options": [{"label": "A", "text": "1", "is_correct": true},
                 {"label": "B", "text": "2", "is_correct": false},
                 {"label": "C", "text": "3", "is_correct": 1}],
     "marks": 4, "negative_marks": 2, "image_path": "/media/q101.png", "formula": "v=d/t"},
    {"id": 102, "subject": "Maths", "question_text": "<p>Root?</p>", "question_type": "numerical",
     "marks": 4.5, "numerical_answer": 1.414, "numerical_tolerance": 0.001}
  ])"));
  ASSERT_EQ(qs.size(), 2u);
  const auto& a = qs[0];
  EXPECT_EQ(a.id, 101);
  EXPECT_EQ(a.subject, "Physics");
  EXPECT_EQ(a.text, "<p>Speed?</p>");
  EXPECT_EQ(a.question_type, "multiple_correct");
  ASSERT_EQ(a.options.size(), 3u);
  EXPECT_EQ(a.options[2].label, "C");
  EXPECT_EQ(a.options[2].text, "3");
  EXPECT_TRUE(a.options[0].is_correct);
  EXPECT_FALSE(a.options[1].is_correct);
  // Given as the number 1, so option flags accept more than JSON booleans.
  EXPECT_TRUE(a.options[2].is_correct);
  EXPECT_EQ(a.marks, 4.0);
  EXPECT_EQ(a.negative_marks, 2.0);
  EXPECT_EQ(a.image_path, "/media/q101.png");
  EXPECT_EQ(a.formula, "v=d/t");
  // A missing answer stays absent, while a missing tolerance becomes 0.0.
  EXPECT_FALSE(a.numerical_answer);
  EXPECT_EQ(a.numerical_tolerance, 0.0);

  const auto& b = qs[1];
  EXPECT_EQ(b.text, "<p>Root?</p>");
  EXPECT_EQ(b.question_type, "numerical");
  EXPECT_TRUE(b.options.empty());
  EXPECT_EQ(b.marks, 4.5);
  EXPECT_EQ(b.negative_marks, 0.0);
  // Exact comparison holds because the JSON text and the literal are the same decimal and give the
  // same double.
  EXPECT_EQ(b.numerical_answer, 1.414);
  EXPECT_EQ(b.numerical_tolerance, 0.001);
  EXPECT_FALSE(b.image_path);
}

TEST(QuestionsFromPayload, MissingValues) {
  const auto qs = questions_from_payload(Json::parse(R"([
    {"id": 1},
    {"id": 2, "text": "", "question_text": "fallback", "numerical_answer": null,
     "options": [{"label": "A"}, "junk"], "question_type": null, "image_path": null},
    {"id": 3, "numerical_answer": "2.5", "marks": "4", "negative_marks": null}
  ])"));
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].subject, "");
  EXPECT_EQ(qs[0].text, "");
  EXPECT_EQ(qs[0].question_type, "single_correct");
  EXPECT_TRUE(qs[0].options.empty());
  EXPECT_EQ(qs[0].marks, 0.0);
  // An empty text falls through to question_text, just as a missing one does.
  EXPECT_EQ(qs[1].text, "fallback");
  EXPECT_EQ(qs[1].question_type, "single_correct");
  // The "junk" entry is not an object and is skipped, leaving option A alone. A question that is
  // not an object throws instead.
  ASSERT_EQ(qs[1].options.size(), 1u);
  EXPECT_EQ(qs[1].options[0].text, "");
  EXPECT_FALSE(qs[1].options[0].is_correct);
  EXPECT_FALSE(qs[1].numerical_answer);
  EXPECT_FALSE(qs[1].image_path);
  // Numbers sent as text are converted, here "2.5" to 2.5 and below "4" to 4.0.
  EXPECT_EQ(qs[2].numerical_answer, 2.5);
  EXPECT_EQ(qs[2].marks, 4.0);
  EXPECT_EQ(qs[2].negative_marks, 0.0);
}

TEST(QuestionsFromPayload, BadEntries) {
  // A payload that is null or an object rather than a list gives no questions and no error.
  EXPECT_TRUE(questions_from_payload(Json()).empty());
  EXPECT_TRUE(questions_from_payload(Json::object()).empty());
  // One entry without an id fails the whole call, so the valid question 1 is not returned either.
  EXPECT_THROW(questions_from_payload(Json::parse(R"([{"id": 1}, {"subject": "x"}])")),
               RecordError);
  EXPECT_THROW(questions_from_payload(Json::parse(R"([{"id": "abc"}])")), RecordError);
  EXPECT_THROW(questions_from_payload(Json::parse(R"([5])")), RecordError);
}

}  // namespace
}  // namespace ovira::exam
