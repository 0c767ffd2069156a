#pragma once

// The one conversion between the UTF-8 texts of the lower layers and Qt's
// strings, used at every seam of the user interface.

#include <QString>
#include <string>
#include <string_view>

namespace ovira::ui {

inline QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string to_std(const QString& text) {
  return text.toStdString();
}

}  // namespace ovira::ui
