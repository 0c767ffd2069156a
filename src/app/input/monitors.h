#pragma once

// Clipboard and keyboard signals as observations. Neither records what was
// copied or which key was pressed.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/events/records.h"

namespace ovira::input {

using ObservationSink = std::function<void(const std::vector<events::Observation>&)>;

class ClipboardMonitor {
 public:
  // False until the main window enables it after consent.
  bool enabled = false;

  void set_callback(ObservationSink callback) { callback_ = std::move(callback); }

  // CUT, COPY or PASTE (any case; other names become UNKNOWN) as a
  // CLIPBOARD_ACTION_DETECTED observation; nothing while disabled.
  std::optional<events::Observation> notify_action(std::string_view action);

 private:
  ObservationSink callback_;
};

class InteractionMonitor {
 public:
  void set_callback(ObservationSink callback) { callback_ = std::move(callback); }

  // A DISALLOWED_KEYBOARD_INPUT observation (reason non_numeric_key).
  events::Observation notify_disallowed_keyboard();

 private:
  ObservationSink callback_;
};

}  // namespace ovira::input
