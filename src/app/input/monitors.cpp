#include "app/input/monitors.h"

#include "app/core/text.h"
#include "app/events/vocabulary.h"
#include "app/logging/log.h"

namespace ovira::input {

std::optional<events::Observation> ClipboardMonitor::notify_action(std::string_view action) {
  if (!enabled) return std::nullopt;
  std::string name = core::to_upper(core::trim(action));
  if (name != "CUT" && name != "COPY" && name != "PASTE") name = "UNKNOWN";
  events::Observation observation{std::string(events::SOURCE_CLIPBOARD),
                                  "CLIPBOARD_ACTION_DETECTED", 1.0, events::Json{{"action", name}}};
  logging::get_logger("clipboard")->info("Clipboard action recorded (contents not stored)");
  if (callback_) callback_({observation});
  return observation;
}

events::Observation InteractionMonitor::notify_disallowed_keyboard() {
  events::Observation observation{std::string(events::SOURCE_INPUT), "DISALLOWED_KEYBOARD_INPUT",
                                  1.0, events::Json{{"reason", "non_numeric_key"}}};
  if (callback_) callback_({observation});
  return observation;
}

}  // namespace ovira::input
