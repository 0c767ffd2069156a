/*
 * Defines the level names and event-type lists that drive the classification, and declares the two
 * functions that apply them. The usual order is to classify an event first and pass the resulting
 * level on to `action_taken_label`. Both functions work from their arguments and these constants
 * alone, so the event count has to be tracked elsewhere.
 */
#pragma once

// Severity levels of policy outcomes and the short "action taken" label that
// is stored with each event.

#include <array>
#include <string>
#include <string_view>

namespace ovira::proctoring {

// The result when no other rule applies, including for an event type that is in neither list
// below.
inline constexpr std::string_view LEVEL_MINOR = "MINOR";
// Compared by value in `action_taken_label`, where it turns a plain warning or a log-only outcome
// into WARNING_REPEATED.
inline constexpr std::string_view LEVEL_REPEATED = "REPEATED";
// Depends on the action alone: a lockout or terminate gives this level whatever the event type or
// count.
inline constexpr std::string_view LEVEL_CRITICAL = "CRITICAL";

// Types that start at MINOR even when the action is to escalate, pause or reconnect, and rise to
// REPEATED by count. Matching is by exact string. Keep the array size equal to the number of
// names: too many names fail to compile, while too few leave empty entries that would match an
// empty event type.
inline constexpr std::array<std::string_view, 31> MINOR_EVENT_TYPES = {"LOOKING_UP",
                                                                       "LOOKING_DOWN",
                                                                       "LOOKING_LEFT",
                                                                       "LOOKING_RIGHT",
                                                                       "LOOKING_AWAY",
                                                                       "PROLONGED_LOOKING_AWAY",
                                                                       "FACE_ABSENT",
                                                                       "FACE_TOO_FAR",
                                                                       "FACE_TOO_CLOSE",
                                                                       "FACE_OBSTRUCTED",
                                                                       "FACE_OUT_OF_FRAME",
                                                                       "FACE_NOT_TRACKABLE",
                                                                       "FACE_PARTIALLY_VISIBLE",
                                                                       "FACE_PARTIALLY_OBSTRUCTED",
                                                                       "CAMERA_BLOCKED",
                                                                       "PRIMARY_CAMERA_BLOCKED",
                                                                       "PRIMARY_CAMERA_COVERED",
                                                                       "PRIMARY_CAMERA_BLACK_FRAME",
                                                                       "PRIMARY_CAMERA_FROZEN",
                                                                       "CAMERA_FRAME_STALL",
                                                                       "BOOK_DETECTED",
                                                                       "PAPER_DETECTED",
                                                                       "NOTEBOOK_DETECTED",
                                                                       "PRINTED_MATERIAL_DETECTED",
                                                                       "UNUSUAL_AUDIO",
                                                                       "VOICE_ACTIVITY",
                                                                       "SPEECH_ACTIVITY",
                                                                       "SUSTAINED_SPEECH",
                                                                       "POSSIBLE_CONVERSATION",
                                                                       "FULLSCREEN_EXIT",
                                                                       "EXAM_WINDOW_MINIMIZED"};

// Types that climb to REPEATED at the threshold while their action is log-only or warn. With the
// default threshold of 3, MULTIPLE_FACES under a warn action is MINOR at counts 1 and 2 and
// REPEATED at 3. Under a pause action it is REPEATED from the first event, because it is not in
// the minor list.
inline constexpr std::array<std::string_view, 6> REPEATED_CANDIDATE_EVENTS = {
    "MULTIPLE_FACES",
    "MULTIPLE_PERSONS",
    "PERSON_ENTERED_FRAME",
    "SECOND_PERSON_PRESENT",
    "PRIMARY_CAMERA_DISCONNECTED",
    "SECONDARY_CAMERA_DISCONNECTED"};

// MINOR, REPEATED or CRITICAL for one accepted event; `event_count` counts
// the accepted events of the type including this one.
std::string classify_proctoring_level(std::string_view event_type, std::string_view action,
                                      long long event_count = 1, long long repeated_threshold = 3);

// LOCKOUT, PAUSE, REQUIRE_RECONNECT, WARNING_REPEATED, LOGGED or WARNING.
std::string action_taken_label(std::string_view action, std::string_view level);

}  // namespace ovira::proctoring
