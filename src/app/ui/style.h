#pragma once

// The application's one stylesheet and the navigator colours.

#include <QString>
#include <map>
#include <string>

namespace ovira::ui::style {

// The font families of every screen: the product's own families first, then
// packaged fonts with free licences (Noto covers the Indian scripts of
// students' names, DejaVu the rest).
inline constexpr const char* FONT_FAMILIES =
    "\"Segoe UI\", \"SF Pro Text\", \"Helvetica Neue\", Arial, \"Noto Sans\", \"DejaVu Sans\", "
    "sans-serif";

// APP_QSS: built once, with the check-box tick image's path put into the
// checked-indicator rule (empty when the image is missing).
const QString& app_qss();

// The stylesheet for a given tick image path (forward slashes; may be empty).
QString build_app_qss(const QString& tick_image_path);

// NAV_COLORS: navigator and legend colour by answer status.
const std::map<std::string, std::string>& nav_colors();

}  // namespace ovira::ui::style
