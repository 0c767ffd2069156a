#pragma once

// Every message that live proctoring shows a student. The texts say what was
// seen and what to do; they never accuse. Administrators may replace any text
// through the copy pack's `warnings` section, for all systems
// ("<EVENT>") or for one ("<EVENT>@<os>").

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovira::proctoring {

inline constexpr std::array<std::string_view, 4> FORBIDDEN_PHRASES = {
    "you are cheating", "cheating detected", "you cheated", "caught cheating"};

inline constexpr std::string_view GENERIC_WARNING =
    "Please follow the on-screen examination instructions.";

// Message keys that are not event types: the absence lockouts.
inline constexpr std::string_view FACE_HIDDEN_LOCKOUT = "FACE_HIDDEN_LOCKOUT";
inline constexpr std::string_view CAMERA_BLACK_SCREEN_LOCKOUT = "CAMERA_BLACK_SCREEN_LOCKOUT";

// Strike groups.
inline constexpr std::string_view STRIKE_KEYBOARD = "keyboard";
inline constexpr std::string_view STRIKE_FOCUS = "focus";

// Whether the text, lower-cased, holds any forbidden phrase.
bool contains_forbidden_phrase(std::string_view text);

// The built-in general texts in their order (76 keys).
const std::vector<std::pair<std::string, std::string>>& default_warning_texts();
// The built-in texts of one system ("macos" or "windows"; empty otherwise),
// with `{app}` still in place.
const std::vector<std::pair<std::string, std::string>>& os_warning_texts(std::string_view os);

// The built-in text for the system (its own text, else the general one, else
// empty), with `{app}` replaced. Administrator texts are not consulted.
std::string default_warning(std::string_view event_type,
                            std::optional<std::string_view> os = std::nullopt);

// The text to show for an event (administrator text, built-in text, the
// fallback, the generic text; a named screen-sharing program gets its own
// text). Never returns a text holding a forbidden phrase.
std::string candidate_warning(std::string_view event_type, std::string_view fallback = {},
                              std::string_view software = {},
                              std::optional<std::string_view> os = std::nullopt);

// The text for a strike that ended as a warning.
std::string strike_warning(std::string_view group, long long count, long long needed,
                           std::optional<double> grace_seconds = std::nullopt,
                           std::optional<std::string_view> os = std::nullopt);

// The text for an event of a strike group that ended as a warning without a
// strike count (a preset whose rule only warns, or an exam that never logs
// out): what the student should do, never that they have been logged out.
std::string strike_group_warning(std::string_view group,
                                 std::optional<std::string_view> os = std::nullopt);

// "1st", "2nd", "3rd", "4th", ...
std::string ordinal(long long n);

}  // namespace ovira::proctoring
