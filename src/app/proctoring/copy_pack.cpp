/*
 * Holds the wording the candidate sees: a built-in JSON pack, and an active pack made by laying
 * overrides over it. apply() swaps the active pack under one mutex; get, section, text and
 * string_at take the same mutex and hand back copies, so a later apply() cannot change what a
 * caller already has. The built-in pack is parsed once and then only read, so it needs no lock. A
 * missing key is no error: depending on the reader, the caller gets an empty object, its own
 * fallback or nullopt.
 */
#include "app/proctoring/copy_pack.h"

#include <mutex>

#include "app/core/text.h"
#include "app/platform_support/os_hints.h"

namespace ovira::proctoring::copy {

namespace {

// The raw string passes each \n and \" below to the JSON parser as written, and the parser turns
// them into line breaks and quotes; a real line break inside a value would be invalid JSON. Names
// in braces, such as {percent} or {minutes}, are plain text to this code, so readers receive them
// unfilled. The character sequence that closes the raw string must not occur inside a value.
constexpr const char* DEFAULT_UI_COPY_JSON = R"json(
{
  "version": 1,
  "login": {
    "title": "Sign in to start your exam",
    "subtitle": "Secure online examination",
    "username_label": "Username or form number",
    "username_placeholder": "Enter username",
    "password_label": "Password",
    "password_placeholder": "Enter password",
    "submit_label": "Sign in"
  },
  "exam_list": {
    "hello_template": "Hello {name}. Choose an assigned exam.",
    "refresh_label": "Refresh exams",
    "start_label": "Start exam",
    "continue_label": "Continue exam",
    "sign_out_label": "Sign out",
    "pending_upload": "Some exam data is still on this computer and was not uploaded. Click below to finish uploading before you leave.",
    "resume_upload_label": "Finish uploading exam data",
    "upload_running": "Uploading exam data in the background ({percent}%). You can start or continue an exam now: the upload pauses during the exam and finishes afterwards.",
    "upload_waiting": "{count} exam data file(s) from an earlier exam are still on this computer. They upload in the background; you can start your exam.",
    "upload_now_label": "Upload now",
    "upload_retry_label": "Retry upload",
    "fixed_end": "Ends {time} for everyone",
    "fixed_end_left": ", {minutes} min left",
    "fixed_end_late_title": "Exam time",
    "fixed_end_late_start": "This exam ends at {time} for everyone.\n\nIf you start now, you have {minutes} minutes (not the full {full} minutes). The time keeps running if your exam is interrupted, and no extra time is given.",
    "fixed_end_late_continue": "Continue"
  },
  "consent": {
    "title": "Exam instructions & monitoring notice",
    "checkbox_label": "I have read the do’s and don’ts and consent to monitoring for this exam.",
    "continue_label": "Continue",
    "cancel_label": "Cancel",
    "must_confirm": "You must confirm the instructions and consent before starting.",
    "secondary_extra": "System (secondary camera)\n• Phone on the same Wi‑Fi as this laptop for the secondary camera QR code",
    "secondary_monitoring": "• A mobile phone camera on the local Wi‑Fi (secondary), as required for this exam",
    "checklist": "══════════════════════════════════════\n BEFORE YOU START — CHECKLIST\n══════════════════════════════════════\nSystem\n• Windows 10/11 or supported Mac with the exam app installed\n• One display only — unplug extra monitors (blank/mirrored still count)\n• Working webcam and microphone — allow access when asked\n• Stable internet; charger plugged in\n\nYour place\n• Sit alone in a quiet room\n• Plain / light (ideally white) background behind you\n• Face well lit — avoid strong backlight\n• Keep water, pen/pencil, and blank rough paper on the desk before you begin\n  so you do not leave the camera frame",
    "dos_donts": "══════════════════════════════════════\n DO\n══════════════════════════════════════\n• Stay in the camera frame with your face clearly visible\n• Look toward the exam screen\n• Use ONLY number keys (0–9) for numerical answers\n• Stay in the exam fullscreen window\n• Keep the room silent (voices behind you also count)\n• Don’t hold a pen in front of your face for long\n• Sign in on one computer only (a new login closes the previous session)\n\n══════════════════════════════════════\n DON’T\n══════════════════════════════════════\n• Don’t leave your seat or cover the camera\n• Don’t open other apps, browsers, or minimize the exam\n• Don’t connect a second monitor\n• Don’t use screen share, remote desktop, or recording tools (Zoom share, OBS, etc.)\n• Don’t press letter keys or Ctrl/Cmd shortcuts (a warning; the 3rd time logs you out)\n• Don’t take screenshots or try to print\n• Don’t talk or let others talk near you\n• Don’t keep a second phone, tablet, notes, or headphones in view\n  (unless your centre has allowed them)\n\n══════════════════════════════════════\n MONITORING NOTICE\n══════════════════════════════════════\nThis exam is monitored using:\n• Your laptop camera (primary)\n• Microphone sound level (never treated as cheating on its own)\n• Application focus / fullscreen state\n• A single attached display\n• Blocked screen sharing, remote desktop, and recording software\n• Examination-relevant clipboard actions (never the copied text)\n\nDuring the exam only number keys may be used (for numerical answers). Other keys are\nblocked. A letter key, a shortcut or leaving the exam window gives a warning; the 3rd\ntime logs you out and you sign in again to continue.\n\nAI on this computer generates probabilistic events for later human review.\nThose events are signals, not proof of cheating. A human reviewer decides the outcome.\nContinuous video is NOT streamed live. Short clips, snapshots, and audio snippets may be\nsaved on this computer when a high-severity event occurs. After you finish the exam,\nthat data may be uploaded to the examination server for administrator review.\n\nYour face is compared with the photo verified for your account, only to confirm that it\nis you who writes the exam; a mismatch is recorded for review and never logs you out.\nThis system does not read private files or browser history, does not store keystrokes\nor clipboard contents, and does not use race, gender, religion, skin tone, disability,\nor appearance to score risk.\n\nBy continuing you confirm you understand these instructions and consent to monitoring.",
    "os_tips_macos": "On this Mac, before you start\n• Turn on Do Not Disturb: Control Centre → Focus → Do Not Disturb\n  (a notification banner can take focus away from the exam and log you out)\n• Quit other apps (Cmd+Q), especially FaceTime, Zoom, Teams, browsers and Messages\n• Turn off Screen Mirroring / AirPlay / Sidecar in Control Centre\n• Allow Camera and Microphone for this app when macOS asks\n  (later: System Settings → Privacy & Security → Camera / Microphone)\n• Do not use Cmd+Tab, Mission Control, Spotlight or Cmd shortcuts during the exam",
    "os_tips_windows": "On this Windows PC, before you start\n• Turn on Do not disturb: Settings → System → Notifications\n  (a notification pop-up can take focus away from the exam and log you out)\n• Close other apps, especially the Camera app, Zoom, Teams, Skype, browsers and AnyDesk\n• Press Win+P and choose \"PC screen only\" (unplug extra monitors)\n• Allow camera and microphone: Settings → Privacy & security → Camera / Microphone →\n  \"Let desktop apps access your camera / microphone\"\n• Open the camera privacy shutter if your laptop has one\n• Do not use Alt+Tab, the Windows key, Win+D or Ctrl shortcuts during the exam"
  },
  "exam": {
    "keyboard_rule": "NUMBER KEYS ONLY — any other key locks the exam",
    "keyboard_rule_warn": "NUMBER KEYS ONLY — other keys give a warning",
    "time_left_label": "Time left",
    "time_corrected": "Your exam time was corrected to match the server ({minutes} min less).",
    "closed_by_server": "Your exam time is over. Submitting your answers…",
    "fixed_end_lowered": "This exam ends at the same time for everyone. The {minutes} min lost while the exam was interrupted are not added back.",
    "closed_by_reset": "The exam team has reset this exam…",
    "closed_reset_title": "Exam reset",
    "closed_reset_heading": "Your exam has been reset.",
    "closed_reset_body": "The exam team has reset this exam. Start it again from your exam list: you begin from the first question.",
    "palette_title": "Question palette",
    "legend": {
      "answered": "Answered",
      "not_answered": "Not answered",
      "marked": "Marked",
      "not_visited": "Not visited",
      "answered_and_marked": "Answered & marked"
    },
    "previous_label": "Previous",
    "mark_label": "Mark for Review",
    "clear_label": "Clear",
    "next_label": "Save and Next",
    "submit_label": "Submit exam"
  },
  "result": {
    "title": "Thank you for taking the exam",
    "message": "Our team will inform you when the result is published.\nStay connected on WhatsApp.",
    "upload_busy": "Your exam data is being uploaded.\nPlease don't close this window until the bar turns green.",
    "upload_done": "Upload complete. You can now click Close exam.",
    "upload_incomplete": "Upload incomplete. Do not close this window — click Retry upload.",
    "upload_incomplete_wait": "Upload incomplete. Do not close this window — click Retry upload.",
    "upload_busy_background": "Your answers are saved. Exam data is uploading in the background.\nYou can go back to your exams; keep Ovira open until the bar turns green.",
    "upload_busy_wait": "Your exam data is being uploaded.\nPlease wait: your answers have not reached the server yet.",
    "upload_incomplete_background": "Upload incomplete. Click Retry upload, or go back to your exams: the files stay on this computer and upload later.",
    "back_label": "Back to exams",
    "close_label": "Close exam",
    "retry_label": "Retry upload",
    "reopen_hint": "If submitted by mistake, contact your invigilator to reopen.",
    "score_title": "Your result",
    "score_message": "Practice paper score. Keep practising the topics you left blank.",
    "score_later": "Your result will be available once your answers reach the server."
  },
  "lockout": {
    "title": "Examination locked",
    "heading": "The examination has been locked.",
    "footer": "The examination has been locked. Please sign in again to continue. This is a policy lock, not a finding that you cheated.",
    "button": "Sign in again"
  },
  "warnings": {}
})json";

// A function-local static is created on first use, and the language makes that thread-safe, so the
// lock also works for callers that run during static initialisation. It is not recursive: code
// that holds it must not call apply() or one of the readers below.
std::mutex& pack_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared object, so pack_mutex() must be held for as long as the
// reference, or a pointer into the tree, is in use.
Json& active_pack() {
  // Starts as a copy of the built-in pack, so readers get complete wording before any apply().
  static Json pack = default_ui_copy();
  return pack;
}

// Strings come back without quotes, which dump() would add. Other values become their JSON text:
// the number at "version" reads as "1", and a whole section reads as its serialised object.
std::string leaf_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

const Json& default_ui_copy() {
  // Parsing throws when the literal is malformed, so an editing mistake shows at the first call
  // rather than at build time. A static whose initialiser threw is tried again on the next call.
  static const Json pack = Json::parse(DEFAULT_UI_COPY_JSON);
  return pack;
}

// Overrides win key by key and the rest of the base stays. For example, {"login": {"title": "Hi"}}
// over the built-in pack changes that one title and keeps the other login labels.
Json deep_merge(const Json& base, const Json& override_tree) {
  // Working on a copy leaves the base untouched, and it also lets the recursive call below take
  // *existing as its base while its result is assigned back to the same node.
  Json result = base;
  // If either side is not an object there is nothing to merge, and the base comes back unchanged.
  if (!override_tree.is_object() || !base.is_object()) return result;
  for (auto it = override_tree.begin(); it != override_tree.end(); ++it) {
    const Json& value = it.value();
    auto existing = result.find(it.key());
    // The merge goes deeper only when both sides are objects. In the other cases the override
    // replaces the whole value, so an array is swapped as a unit and a string given for a section
    // removes every label under it.
    if (existing != result.end() && existing->is_object() && value.is_object()) {
      *existing = deep_merge(*existing, value);
    } else if (!value.is_null()) {
      // Keys the base lacks are added here. A null never gets this far, so an override cannot
      // delete a label by setting it to null; the base text stays.
      result[it.key()] = value;
    }
  }
  return result;
}

// Returns a copy that the caller may change without touching the built-in pack.
Json defaults() {
  return default_ui_copy();
}

// Accepts either the pack itself or an object that carries it under "ui_copy", and returns the
// pack now in force.
Json apply(const Json& payload) {
  const Json* source = &payload;
  if (payload.is_object()) {
    const auto inner = payload.find("ui_copy");
    // Points into the payload instead of copying; the payload outlives the pointer because both
    // are used only within this call.
    if (inner != payload.end() && inner->is_object()) source = &*inner;
  }
  // The merge starts from the built-in pack, not from the active one, so labels set by an earlier
  // apply() are gone unless this payload repeats them. A payload that is not an object puts the
  // built-in wording back.
  Json merged = source->is_object() ? deep_merge(default_ui_copy(), *source) : default_ui_copy();
  // Taken only after the merge, so readers wait for one assignment and not for the whole tree
  // walk.
  std::lock_guard lock(pack_mutex());
  active_pack() = merged;
  return merged;
}

Json get() {
  std::lock_guard lock(pack_mutex());
  // The copy is made while the lock is still held, because the guard is released after the return
  // value is built.
  return active_pack();
}

// An unknown name and a value that is not an object both give an empty object, so callers can look
// up keys without checking first. The result looks the same as for a section that exists but is
// empty, such as the built-in "warnings".
Json section(std::string_view name) {
  std::lock_guard lock(pack_mutex());
  const Json& pack = active_pack();
  const auto it = pack.find(std::string(name));
  if (it != pack.end() && it->is_object()) return *it;
  return Json::object();
}

// Walks the path one key at a time, so {"exam", "legend", "marked"} gives "Marked" with the
// built-in pack. The fallback covers a missing key, a path that runs through a non-object, a null
// and an empty string.
std::string text(std::initializer_list<std::string_view> path, std::string_view fallback) {
  std::lock_guard lock(pack_mutex());
  // The pointer moves through the live tree, so the lock has to cover the whole walk and the
  // conversion to a string.
  const Json* node = &active_pack();
  for (auto key : path) {
    // Reached when an override replaced a section by a plain value, or when the path is longer
    // than the tree is deep.
    if (!node->is_object()) return std::string(fallback);
    const auto it = node->find(std::string(key));
    if (it == node->end()) return std::string(fallback);
    node = &*it;
  }
  if (node->is_null()) return std::string(fallback);
  std::string out = leaf_text(*node);
  // An override of "" therefore cannot blank a label read through this function; string_at() is
  // the reader that reports the empty text.
  return out.empty() ? std::string(fallback) : out;
}

// The strict counterpart of text(): it does no conversion and has no fallback. An empty string is
// returned as it is, while a number, an object or a missing key gives nullopt, so the caller can
// tell "set to nothing" from "not set".
std::optional<std::string> string_at(std::initializer_list<std::string_view> path) {
  std::lock_guard lock(pack_mutex());
  const Json* node = &active_pack();
  for (auto key : path) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(std::string(key));
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// Uses the tips for the given system, or for the current one when none is given. A name with no
// tips in either pack gives an empty string.
std::string os_tips_for_current_os(std::optional<std::string_view> os) {
  const std::string name = os ? std::string(*os) : platform_support::current_os();
  // The name becomes part of the key, so it must match the ending used in the pack: "macos" leads
  // to "os_tips_macos".
  const std::string key = "os_tips_" + name;
  std::string fallback;
  // On a const object, operator[] requires the key to exist, so the built-in pack must keep its
  // "consent" section.
  const Json& consent = default_ui_copy()["consent"];
  // The fallback comes from the built-in pack, so tips that were overridden with an empty string,
  // or lost because "consent" was replaced by a plain value, still show the built-in text. No lock
  // is held here, which matters because text() takes it.
  if (const auto it = consent.find(key); it != consent.end() && it->is_string()) {
    fallback = it->get<std::string>();
  }
  // Trimming comes after the fallback is chosen, so tips made only of spaces do not bring the
  // built-in text back.
  return std::string(core::trim(text({"consent", key}, fallback)));
}

}  // namespace ovira::proctoring::copy
