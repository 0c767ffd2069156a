/*
 * Chooses and composes the texts shown to a candidate for proctoring events and counted strikes.
 * For an event, a named screen-sharing program wins, then a copy-pack override, the built-in table
 * of the operating system, the general table, the caller's fallback and at last the generic
 * warning. Strike messages join a head, chosen by group and operating system, to a counting tail.
 * Both paths end in one filter that swaps a text holding a forbidden phrase for the generic
 * warning, while the table accessors and `default_warning` return unfiltered text.
 */
#include "app/proctoring/warnings.h"

#include <algorithm>
#include <cmath>

#include "app/core/text.h"
#include "app/platform_support/os_hints.h"
#include "app/proctoring/copy_pack.h"

namespace ovira::proctoring {

namespace {

using Texts = std::vector<std::pair<std::string, std::string>>;

// clang-format off
const Texts& general_texts() {
  // Base table, consulted after the operating system's own. Types such as
  // PRIMARY_CAMERA_BLACK_FRAME exist only here, so they read the same on every system. As a
  // function-local static it is built once, on first use, and references and pointers into it stay
  // valid for later calls.
  static const Texts texts = {
      {"FACE_ABSENT", "Please ensure your face remains clearly visible in the camera frame. If your face stays hidden, the exam may be locked."},
      {"FACE_HIDDEN_LOCKOUT", "Your face was not visible in the camera for too long. You have been logged out. Sit facing the camera with your face well lit, then sign in again."},
      {"FACE_PARTIALLY_VISIBLE", "Your face is only partly visible. Please sit fully in the camera frame."},
      {"FACE_TOO_FAR", "Please move a little closer to the camera."},
      {"FACE_TOO_CLOSE", "Please move a little farther from the camera."},
      {"FACE_OUT_OF_FRAME", "Please ensure your face remains clearly visible in the camera frame."},
      {"FACE_OBSTRUCTED", "Your face is not clearly visible. Please remove any obstruction."},
      {"FACE_PARTIALLY_OBSTRUCTED", "Your face is partly covered. Please adjust your position."},
      {"FACE_NOT_TRACKABLE", "The camera cannot see your face clearly. Please adjust lighting or position."},
      {"LOOKING_AWAY", "Please look toward the examination screen."},
      {"LOOKING_LEFT", "Please look toward the examination screen."},
      {"LOOKING_RIGHT", "Please look toward the examination screen."},
      {"LOOKING_UP", "Please look toward the examination screen."},
      {"LOOKING_DOWN", "Please look toward the examination screen."},
      {"PROLONGED_LOOKING_AWAY", "Please look toward the examination screen."},
      {"MULTIPLE_FACES", "More than one face appears in the camera view. If you are alone, move pens or other objects away from your face and face the camera clearly."},
      {"MULTIPLE_PERSONS", "Another person appears to be in view. Please ensure the examination area is private."},
      {"SECOND_PERSON_PRESENT", "Another person appears to be in view. Please ensure the examination area is private."},
      {"PERSON_ENTERED_FRAME", "Someone has entered the camera view. Please ensure the examination area is private."},
      {"PHONE_DETECTED", "A mobile phone or other object is visible in the frame. Please keep unauthorized items away from the camera view."},
      {"TABLET_DETECTED", "A mobile phone or other object is visible in the frame. Please keep unauthorized items away from the camera view."},
      {"OTHER_ELECTRONIC_DEVICE", "A mobile phone or other object is visible in the frame. Please keep unauthorized items away from the camera view."},
      {"UNKNOWN_OBJECT_DETECTED", "A mobile phone or other object is visible in the frame. Please keep unauthorized items away from the camera view."},
      {"BOOK_DETECTED", "Printed material may be visible. Please follow the allowed-materials rules."},
      {"PRINTED_MATERIAL_DETECTED", "Printed material may be visible. Please follow the allowed-materials rules."},
      {"NOTEBOOK_DETECTED", "A notebook may be visible. Please follow the allowed-materials rules."},
      {"PAPER_DETECTED", "Paper may be visible. Please follow the allowed-materials rules."},
      {"WRITTEN_NOTES_DETECTED", "Notes may be visible. Please follow the allowed-materials rules."},
      {"HEADPHONES_DETECTED", "Headphones may be visible. Please remove audio accessories if they are not allowed."},
      {"EARBUD_DETECTED", "Earbuds may be visible. Please remove audio accessories if they are not allowed."},
      {"WIRED_EARPHONES_DETECTED", "Earphones may be visible. Please remove audio accessories if they are not allowed."},
      {"BLUETOOTH_HEADSET_DETECTED", "A headset may be visible. Please remove audio accessories if they are not allowed."},
      {"PRIMARY_CAMERA_DISCONNECTED", "Your camera is temporarily unavailable. Please check camera permission and ensure no other application is using the camera, then click Retry camera."},
      {"CAMERA_DISCONNECTED", "Your camera is temporarily unavailable. Please check camera permission and ensure no other application is using the camera, then click Retry camera."},
      {"PRIMARY_CAMERA_BLOCKED", "The camera picture is black or covered. Uncover the camera so your face is visible. If the camera stays black, the exam may be locked."},
      {"PRIMARY_CAMERA_COVERED", "The camera picture is black or covered. Uncover the camera so your face is visible. If the camera stays black, the exam may be locked."},
      {"CAMERA_BLOCKED", "The camera picture is black or covered. Uncover the camera so your face is visible. If the camera stays black, the exam may be locked."},
      {"PRIMARY_CAMERA_BLACK_FRAME", "The camera is not showing a picture. Please check the camera and lighting."},
      {"CAMERA_BLACK_SCREEN_LOCKOUT", "The camera has shown a completely black picture for too long. You have been logged out. Uncover the camera and make sure your face is lit, then sign in again."},
      {"PRIMARY_CAMERA_FROZEN", "The primary camera picture appears frozen. Please check the camera or click Retry camera."},
      {"CAMERA_PERMISSION_REVOKED", "Camera permission is required. Please allow camera access, then click Retry camera."},
      {"CAMERA_NOT_AVAILABLE", "A camera was not found. Please connect a camera, then click Retry camera."},
      {"SECONDARY_CAMERA_DISCONNECTED", "Your secondary camera has disconnected. Please reconnect your phone."},
      {"SECONDARY_CAMERA_STREAM_FAILURE", "The secondary camera is not sending pictures. Please reconnect your phone."},
      {"SECONDARY_CAMERA_BLOCKED", "The secondary camera view is blocked. Please adjust the phone camera."},
      {"SECONDARY_CAMERA_COVERED", "The secondary camera view is covered. Please uncover the phone camera."},
      {"SECONDARY_VIEW_INVALID", "The secondary camera view is not usable. Please show your desk and laptop."},
      {"SECONDARY_VIEW_OBSTRUCTED", "The secondary camera view is obstructed. Please adjust the phone position."},
      {"SECONDARY_VIEW_TOO_DARK", "The secondary camera view is too dark. Please add light to the desk area."},
      {"SECONDARY_VIEW_TOO_BLURRY", "The secondary camera picture is blurry. Please hold the phone steady."},
      {"APPLICATION_FOCUS_LOST", "The examination window lost focus. You have been logged out. Please sign in again and stay in the examination window."},
      {"SCREEN_FOCUS_LOST", "The examination window lost focus. You have been logged out. Please sign in again and stay in the examination window."},
      {"FULLSCREEN_EXIT", "Fullscreen mode has been exited. Please return to the examination."},
      {"EXAM_WINDOW_MINIMIZED", "The examination window was minimised. Please return to the examination."},
      {"MULTIPLE_DISPLAY_DETECTED", "More than one display is connected, including a blank or mirrored screen. Disconnect extra monitors so only one display is attached, then sign in again."},
      {"SCREEN_SHARE_DETECTED", "Screen sharing, remote desktop, or recording software was detected. Stop sharing and close that software, then sign in again."},
      {"REMOTE_ADDON_MISSING", "Ovira can't check your own PC: the Ovira Remote Desktop add-on stopped reporting or is not installed there. Run Ovira-RemoteDesktop-Addon-Setup.exe on your own PC, close Remote Desktop Connection, connect again, then sign in again."},
      {"MICROPHONE_DISCONNECTED", "The microphone is disconnected. Please reconnect it if it is required."},
      {"AUDIO_DISCONNECTED", "The microphone is disconnected. Please reconnect it if it is required."},
      {"AUDIO_MUTED", "The microphone appears muted. Please unmute it if it is required."},
      {"VOICE_ACTIVITY", "Unexpected sound was heard on the microphone. Please keep the room quiet."},
      {"SPEECH_ACTIVITY", "Unexpected sound was heard on the microphone. Please keep the room quiet."},
      {"SUSTAINED_SPEECH", "Sound is still being heard. Please keep the room quiet."},
      {"MULTIPLE_SPEAKERS", "More than one voice may be audible. Please ensure you are alone."},
      {"POSSIBLE_CONVERSATION", "Conversation may be audible. Please ensure you are alone."},
      {"UNUSUAL_AUDIO", "Unexpected audio was detected. Please keep the examination area quiet."},
      {"CAMERA_TOO_DARK", "The camera image is too dark. Please improve lighting."},
      {"CAMERA_TOO_BLURRY", "The camera image is blurry. Please adjust focus or hold the camera steady."},
      {"CAMERA_QUALITY_LOW", "Camera quality is low. Please check lighting and the camera lens."},
      {"NETWORK_DISCONNECTED", "The internet connection dropped. The exam will continue when it returns."},
      {"MOBILE_DISCONNECTED", "Your phone camera has disconnected. Please reconnect your phone."},
      {"CLIPBOARD_ACTION_DETECTED", "A clipboard action was detected. Please complete the examination in this window."},
      {"PRINT_ATTEMPT", "A print action was detected. Printing is not available during the examination."},
      {"SCREENSHOT_ATTEMPT", "A screenshot or photo-capture shortcut was detected. Please stay in the examination window."},
      {"DISALLOWED_KEYBOARD_INPUT", "Only number keys are allowed during this examination. The exam is locked. Please sign in again to continue."},
      {"UNEXPECTED_INPUT_STATE", "Unexpected keyboard use was detected. Please use only number keys."},  };
  return texts;
}
// clang-format on

// clang-format off
const Texts& macos_texts() {
  // Holds only the types whose advice differs on macOS; a type left out falls through to the
  // general table. `{app}` is a placeholder that `default_warning` fills in, so a caller reading
  // this table directly sees it raw.
  static const Texts texts = {
      {"PRIMARY_CAMERA_DISCONNECTED", "Your camera is not available. Open System Settings → Privacy & Security → Camera and turn on {app}. Quit FaceTime, Photo Booth, Zoom or Teams if they are using the camera, then click Retry camera."},
      {"CAMERA_DISCONNECTED", "Your camera is not available. Open System Settings → Privacy & Security → Camera and turn on {app}. Quit FaceTime, Photo Booth, Zoom or Teams if they are using the camera, then click Retry camera."},
      {"CAMERA_PERMISSION_REVOKED", "Your camera is not available. Open System Settings → Privacy & Security → Camera and turn on {app}. Quit FaceTime, Photo Booth, Zoom or Teams if they are using the camera, then click Retry camera."},
      {"PRIMARY_CAMERA_FROZEN", "The camera picture appears frozen. Quit other apps that use the camera (FaceTime, Zoom, Teams), then click Retry camera."},
      {"CAMERA_NOT_AVAILABLE", "No camera was found. If you use an external webcam, unplug it and plug it in again, then click Retry camera."},
      {"MICROPHONE_DISCONNECTED", "The microphone is not available. Open System Settings → Privacy & Security → Microphone and turn on {app}, and check System Settings → Sound → Input."},
      {"AUDIO_DISCONNECTED", "The microphone is not available. Open System Settings → Privacy & Security → Microphone and turn on {app}, and check System Settings → Sound → Input."},
      {"AUDIO_MUTED", "The microphone appears muted. Open System Settings → Sound → Input and raise the input volume, and check any mute switch on your headset."},
      {"APPLICATION_FOCUS_LOST", "The examination window lost focus. You have been logged out. Please sign in again and stay in the examination window. Do not use Cmd+Tab, Mission Control, Spotlight (Cmd+Space) or click notifications. Turn on Do Not Disturb (Control Centre → Focus) before you continue."},
      {"SCREEN_FOCUS_LOST", "The examination window lost focus. You have been logged out. Please sign in again and stay in the examination window. Do not use Cmd+Tab, Mission Control, Spotlight (Cmd+Space) or click notifications. Turn on Do Not Disturb (Control Centre → Focus) before you continue."},
      {"PRIMARY_CAMERA_BLOCKED", "The camera picture is black or covered. Remove anything covering the camera above the screen and turn on a light in front of you. If the camera stays black, the exam may be locked."},
      {"PRIMARY_CAMERA_COVERED", "The camera picture is black or covered. Remove anything covering the camera above the screen and turn on a light in front of you. If the camera stays black, the exam may be locked."},
      {"CAMERA_BLOCKED", "The camera picture is black or covered. Remove anything covering the camera above the screen and turn on a light in front of you. If the camera stays black, the exam may be locked."},
      {"CAMERA_BLACK_SCREEN_LOCKOUT", "The camera has shown a completely black picture for too long. You have been logged out. Remove anything covering the camera above the screen, turn on a light in front of you, then sign in again."},
      {"FULLSCREEN_EXIT", "Fullscreen mode has been exited. Please return to the examination. Do not use the green window button or Control+Cmd+F."},
      {"EXAM_WINDOW_MINIMIZED", "The examination window was minimised. Click the exam app in the Dock to return. Do not use Cmd+M or Cmd+H."},
      {"MULTIPLE_DISPLAY_DETECTED", "More than one display is connected, including AirPlay, Sidecar or a mirrored screen. Unplug extra monitors and turn off Screen Mirroring in Control Centre so only one display is attached, then sign in again."},
      {"SCREEN_SHARE_DETECTED", "Screen sharing, remote access or recording was detected. Stop sharing in Zoom, Teams or Meet, stop any screen recording (the stop button in the menu bar), turn off Screen Sharing in System Settings → General → Sharing, then sign in again."},
      {"SCREENSHOT_ATTEMPT", "A screenshot shortcut (Cmd+Shift+3, 4 or 5) was detected. Screenshots are not allowed. Please stay in the examination window."},
      {"PRINT_ATTEMPT", "A print action (Cmd+P) was detected. Printing is not available during the examination."},
      {"DISALLOWED_KEYBOARD_INPUT", "Only number keys are allowed during this examination. Letter keys and Cmd, Option or Control shortcuts lock the exam. Please sign in again to continue."},
      {"UNEXPECTED_INPUT_STATE", "Unexpected keyboard use was detected. Please use only number keys (no Cmd shortcuts)."},
      {"CLIPBOARD_ACTION_DETECTED", "Copy or paste (Cmd+C / Cmd+V) is not available. Please complete the examination in this window."},  };
  return texts;
}
// clang-format on

// clang-format off
const Texts& windows_texts() {
  // Covers the same event types as the macOS table, with Windows settings paths and shortcuts.
  // When adding a type to one of the two, consider the other: without an entry there, candidates
  // on that system get the general wording.
  static const Texts texts = {
      {"PRIMARY_CAMERA_DISCONNECTED", "Your camera is not available. Open Settings → Privacy & security → Camera and turn on Camera access and Let desktop apps access your camera. Close the Camera app, Zoom, Teams or Skype if they are using it, open the camera privacy shutter or camera key if your laptop has one, then click Retry camera."},
      {"CAMERA_DISCONNECTED", "Your camera is not available. Open Settings → Privacy & security → Camera and turn on Camera access and Let desktop apps access your camera. Close the Camera app, Zoom, Teams or Skype if they are using it, open the camera privacy shutter or camera key if your laptop has one, then click Retry camera."},
      {"CAMERA_PERMISSION_REVOKED", "Your camera is not available. Open Settings → Privacy & security → Camera and turn on Camera access and Let desktop apps access your camera. Close the Camera app, Zoom, Teams or Skype if they are using it, open the camera privacy shutter or camera key if your laptop has one, then click Retry camera."},
      {"PRIMARY_CAMERA_FROZEN", "The camera picture appears frozen. Close other apps that use the camera (Camera app, Zoom, Teams, Skype), then click Retry camera."},
      {"CAMERA_NOT_AVAILABLE", "No camera was found. Reconnect your webcam, or open the camera privacy shutter or camera key on your laptop, then click Retry camera."},
      {"MICROPHONE_DISCONNECTED", "The microphone is not available. Open Settings → Privacy & security → Microphone and turn on Microphone access and Let desktop apps access your microphone, and check Settings → System → Sound → Input."},
      {"AUDIO_DISCONNECTED", "The microphone is not available. Open Settings → Privacy & security → Microphone and turn on Microphone access and Let desktop apps access your microphone, and check Settings → System → Sound → Input."},
      {"AUDIO_MUTED", "The microphone appears muted. Open Settings → System → Sound → Input and check the volume, and check any mute key on your keyboard or headset."},
      {"APPLICATION_FOCUS_LOST", "The examination window lost focus. You have been logged out. Please sign in again and stay in the examination window. Do not use Alt+Tab, the Windows key, Win+D or click notifications. Turn on Do not disturb (Settings → System → Notifications) before you continue."},
      {"SCREEN_FOCUS_LOST", "The examination window lost focus. You have been logged out. Please sign in again and stay in the examination window. Do not use Alt+Tab, the Windows key, Win+D or click notifications. Turn on Do not disturb (Settings → System → Notifications) before you continue."},
      {"PRIMARY_CAMERA_BLOCKED", "The camera picture is black or covered. Open the camera privacy shutter or press the camera key (often F8/F10) if your laptop has one, remove anything covering the camera and turn on a light. If the camera stays black, the exam may be locked."},
      {"PRIMARY_CAMERA_COVERED", "The camera picture is black or covered. Open the camera privacy shutter or press the camera key (often F8/F10) if your laptop has one, remove anything covering the camera and turn on a light. If the camera stays black, the exam may be locked."},
      {"CAMERA_BLOCKED", "The camera picture is black or covered. Open the camera privacy shutter or press the camera key (often F8/F10) if your laptop has one, remove anything covering the camera and turn on a light. If the camera stays black, the exam may be locked."},
      {"CAMERA_BLACK_SCREEN_LOCKOUT", "The camera has shown a completely black picture for too long. You have been logged out. Open the camera privacy shutter or press the camera key (often F8/F10) if your laptop has one, remove anything covering the camera, turn on a light, then sign in again."},
      {"FULLSCREEN_EXIT", "Fullscreen mode has been exited. Please return to the examination. Do not press F11 or Win+Down."},
      {"EXAM_WINDOW_MINIMIZED", "The examination window was minimised. Click the exam app on the taskbar to return. Do not use Win+D, Win+M or Win+Down."},
      {"MULTIPLE_DISPLAY_DETECTED", "More than one display is connected, including a blank, mirrored or wireless (Cast) screen. Unplug extra monitors and press Win+P → PC screen only so only one display is attached, then sign in again."},
      {"SCREEN_SHARE_DETECTED", "Screen sharing, remote access or recording was detected. Stop sharing in Zoom, Teams or Meet, close AnyDesk, TeamViewer, Quick Assist, OBS or Xbox Game Bar recording, disconnect Remote Desktop, then sign in again."},
      {"SCREENSHOT_ATTEMPT", "A screenshot shortcut (PrtScn, Win+Shift+S or Snipping Tool) was detected. Screenshots are not allowed. Please stay in the examination window."},
      {"PRINT_ATTEMPT", "A print action (Ctrl+P) was detected. Printing is not available during the examination."},
      {"DISALLOWED_KEYBOARD_INPUT", "Only number keys are allowed during this examination. Letter keys and Ctrl, Alt or Windows-key shortcuts lock the exam. Please sign in again to continue."},
      {"UNEXPECTED_INPUT_STATE", "Unexpected keyboard use was detected. Please use only number keys (no Ctrl or Windows-key shortcuts)."},
      {"CLIPBOARD_ACTION_DETECTED", "Copy or paste (Ctrl+C / Ctrl+V) is not available. Please complete the examination in this window."},  };
  return texts;
}
// clang-format on

const std::string* lookup(const Texts& texts, std::string_view key) {
  // Linear scan in table order, so if a key were listed twice the first entry would win. Binding
  // by reference matters: with a copy, the address returned below would point to a loop variable
  // that is already gone.
  for (const auto& [k, v] : texts) {
    if (k == key) return &v;
  }
  // Null means "no entry here" and lets `default_warning` move on to the next table.
  return nullptr;
}

// Works on its own copy of the text, so the shared static tables are never altered. `from` has to
// be non-empty; the one caller passes the literal `{app}`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, not at its start, so a replacement that itself
  // contains `from` cannot loop forever. In "turn on {app}." with the name "Exam", the match is at
  // 8 and the next search starts at 12, on the full stop.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A given name is taken as it is, with no change of case or spelling, and an empty name still
// counts as given. Only a missing value asks the platform. A name that equals neither the macOS
// nor the Windows constant leads to the general texts.
std::string os_or_current(std::optional<std::string_view> os) {
  return os ? std::string(*os) : platform_support::current_os();
}

// Extra closing advice for the sentence that names a program. Each non-empty suffix begins with a
// space because it is appended straight after a full stop; other systems add nothing.
std::string screen_share_suffix(std::string_view os) {
  if (os == platform_support::MACOS)
    return " If it is recording, use the stop button in the menu bar.";
  if (os == platform_support::WINDOWS) {
    return " If it runs in the background, close it from the system tray (next to the clock).";
  }
  return "";
}

// First part of a strike message, without any count. These texts do not pass through the `{app}`
// replacement, so the application name is written out and a placeholder added here would be shown
// literally.
std::string strike_head(std::string_view group, std::string_view os) {
  const bool mac = os == platform_support::MACOS;
  const bool win = os == platform_support::WINDOWS;
  // Each group ends in a plain sentence without shortcut names, used when the system is neither
  // macOS nor Windows.
  if (group == STRIKE_KEYBOARD) {
    if (mac) {
      return "Only number keys work in this exam. Don't press letter keys or Cmd, Option or "
             "Control "
             "shortcuts.";
    }
    if (win) {
      return "Only number keys work in this exam. Don't press letter keys or Ctrl, Alt or "
             "Windows-key shortcuts.";
    }
    return "Only number keys work in this exam. Don't press letter keys or shortcuts.";
  }
  if (group == STRIKE_FOCUS) {
    if (mac) {
      return "You left the exam window. Stay in Ovira: don't use Cmd+Tab, Mission Control, "
             "Spotlight or notifications, and turn on Do Not Disturb (Control Centre \u2192 "
             "Focus).";
    }
    if (win) {
      return "You left the exam window. Stay in Ovira: don't use Alt+Tab, the Windows key or "
             "notifications, and turn on Do not disturb (Settings \u2192 System \u2192 "
             "Notifications).";
    }
    return "You left the exam window. Please stay in the exam window.";
  }
  // An unknown group gives an empty head, not an error. `strike_group_warning` then returns an
  // empty string, while `strike_warning` still produces its counting sentence.
  return "";
}

// Last step for composed messages. A hit discards the whole text instead of cutting out the
// phrase, so the candidate never sees a half sentence; any advice or count in the text is lost
// with it.
std::string filtered(std::string text) {
  if (contains_forbidden_phrase(text)) return std::string(GENERIC_WARNING);
  return text;
}

}  // namespace

// True when the text holds at least one entry of `FORBIDDEN_PHRASES`, in any mix of ASCII upper
// and lower case. Matching is by substring, so a phrase inside a longer word counts too.
bool contains_forbidden_phrase(std::string_view text) {
  // Case-insensitive search without a lower-cased copy: every message that
  // reaches a student passes here. The phrases are ASCII, so an ASCII fold is
  // enough; every phrase holds "cheat", which most texts lack, so that is
  // looked for first.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Folds only the first argument, the character from the text; `std::search` passes the phrase
  // character second. Phrases must therefore be stored in lower case, since a capital letter in
  // one could never match.
  auto equal = [&](char a, char b) { return lower(a) == b; };
  // This shortcut is valid only while every forbidden phrase contains these letters. A new phrase
  // without them would be missed in any text that lacks "cheat", so adding one means changing or
  // removing this check.
  constexpr std::string_view common = "cheat";
  if (std::search(text.begin(), text.end(), common.begin(), common.end(), equal) == text.end())
    return false;
  // Reached only by texts that contain "cheat". That alone is not a hit: one complete phrase has
  // to be present.
  for (auto phrase : FORBIDDEN_PHRASES) {
    if (std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), equal) != text.end())
      return true;
  }
  return false;
}

// Exposes the general table itself, not a copy, in its listed order.
const std::vector<std::pair<std::string, std::string>>& default_warning_texts() {
  return general_texts();
}

// Gives just the system-specific entries, without merging in the general table. A caller that
// wants the effective text for a type should use `default_warning`, which combines both and fills
// in `{app}`.
const std::vector<std::pair<std::string, std::string>>& os_warning_texts(std::string_view os) {
  // The function returns a reference, so the empty result for other systems needs an object that
  // outlives the call.
  static const Texts none;
  if (os == platform_support::MACOS) return macos_texts();
  if (os == platform_support::WINDOWS) return windows_texts();
  return none;
}

// Built-in text for a type, with the system's own wording ahead of the general one. An unknown
// type yields an empty string, which `candidate_warning` relies on to move on to its fallback. On
// macOS, FULLSCREEN_EXIT finds the text about the green window button, while LOOKING_AWAY has no
// macOS entry and comes from the general table.
std::string default_warning(std::string_view event_type, std::optional<std::string_view> os) {
  const std::string system = os_or_current(os);
  // Points into a static table, so it remains usable after the lookup returns.
  const std::string* text = lookup(os_warning_texts(system), event_type);
  if (!text) text = lookup(general_texts(), event_type);
  if (!text) return "";
  // Most texts have no placeholder, so the display name is requested only when one is found.
  if (text->find("{app}") == std::string::npos) return *text;
  return replace_all(*text, "{app}", platform_support::app_display_name());
}

// Always returns a non-empty message as long as the generic warning is non-empty. Sources are
// tried from the most specific to the least, and the first usable one is returned through the
// filter without consulting the rest.
std::string candidate_warning(std::string_view event_type, std::string_view fallback,
                              std::string_view software, std::optional<std::string_view> os) {
  // Resolved once, so the override key, the built-in table and the screen-share suffix all refer
  // to the same system.
  const std::string system = os_or_current(os);
  // Trimmed first so that a name made only of blanks counts as absent and the ordinary texts are
  // used.
  const std::string_view label = core::trim(software);
  // Comes before the overrides: when the program is known, its name replaces even a configured
  // text for this event type. For other event types `software` is ignored. The name is part of
  // what gets filtered, so a program name holding a forbidden phrase turns the whole sentence into
  // the generic warning.
  if (event_type == "SCREEN_SHARE_DETECTED" && !label.empty()) {
    return filtered(std::string(label) +
                    " is sharing, recording, or remotely viewing this screen. Close that program, "
                    "then sign in again." +
                    screen_share_suffix(system));
  }
  const std::string type(event_type);
  // The key with the system suffix is tried before the bare type. For FULLSCREEN_EXIT that means
  // FULLSCREEN_EXIT, an "@" and the system name, then FULLSCREEN_EXIT alone, so one override can
  // serve all systems while another refines a single one.
  for (const std::string& key : {type + "@" + system, type}) {
    // An override is used as written: `{app}` is not replaced here, unlike in the built-in tables.
    if (auto admin = copy::string_at({"warnings", key})) {
      const std::string_view trimmed = core::trim(*admin);
      // A blank override counts as not set and the search goes on. One that fails the filter does
      // not: it returns the generic warning at once, without trying the next key or the built-in
      // text.
      if (!trimmed.empty()) return filtered(std::string(trimmed));
    }
  }
  // Passes the resolved system on, so the platform is not asked a second time.
  std::string text = default_warning(event_type, system);
  // The caller's fallback ranks below the built-in tables and so matters only for types that
  // neither table knows. It is filtered like the rest.
  if (text.empty()) text = std::string(fallback);
  if (text.empty()) text = std::string(GENERIC_WARNING);
  return filtered(std::move(text));
}

// The strike advice alone, for use without a count. An unknown group gives an empty string,
// because the filter leaves empty text unchanged, so the caller has to allow for that.
std::string strike_group_warning(std::string_view group, std::optional<std::string_view> os) {
  return filtered(strike_head(group, os_or_current(os)));
}

// Special forms exist for 1, 2 and 3; 4 becomes "4th". `strike_warning` uses it for the strike
// that ends the session.
std::string ordinal(long long n) {
  if (n == 1) return "1st";
  if (n == 2) return "2nd";
  if (n == 3) return "3rd";
  return std::to_string(n) + "th";
}

// Builds the message for a strike that does not yet log the candidate out. It expects `count` to
// be at least 1 and below `needed`; neither is checked, and the numbers go into the text as given.
std::string strike_warning(std::string_view group, long long count, long long needed,
                           std::optional<double> grace_seconds,
                           std::optional<std::string_view> os) {
  const std::string system = os_or_current(os);
  const std::string head = strike_head(group, system);
  // The strike numbered `needed` is the logout itself, so only `needed - 1` warnings can come
  // before it. With count 1 and needed 3 this reads "This is warning 1 of 2. ", and the sentence
  // added below names the 3rd time.
  std::string tail =
      "This is warning " + std::to_string(count) + " of " + std::to_string(needed - 1) + ". ";
  // Only the focus group has a time limit for staying away. A missing, zero or negative grace
  // period, or a different group, gets the sentence that mentions the count alone.
  if (group == STRIKE_FOCUS && grace_seconds && *grace_seconds > 0) {
    // Cut to whole seconds, never rounded up, so the text does not promise more time than the
    // given value: 10.9 is shown as 10.
    const auto whole = static_cast<long long>(std::trunc(*grace_seconds));
    tail += "Leaving a " + ordinal(needed) + " time, or staying away longer than " +
            std::to_string(whole) + " seconds, logs you out.";
  } else {
    tail += "The " + ordinal(needed) + " time, you will be logged out.";
  }
  // Trimming removes the leading space left by an empty head. The filter runs on the joined text,
  // so a phrase formed across the join is caught as well. The trimmed result is copied into a
  // string within the same expression, while the temporary holding the joined text still exists.
  return filtered(std::string(core::trim(head + " " + tail)));
}

}  // namespace ovira::proctoring
