#pragma once

// Screens read every student-facing text through these helpers: the active
// copy pack (with the server's overrides) by key path, the built-in wording
// as the fall-back, and the two ways a text's placeholders are filled.

#include <QString>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>

namespace ovira::ui::copy {

// The text at the key path of the active pack, else `fallback`.
QString text(std::initializer_list<std::string_view> path, std::string_view fallback);

// Replaces every "{name}" token of `text` by `value` (plain replacement).
QString replace_token(QString text, const QString& name, const QString& value);

// Named-placeholder formatting: "{name}" takes the value of that name and
// "{{" / "}}" stand for single braces. Nothing when a placeholder is unknown
// or a brace is unmatched.
std::optional<QString> try_format_named(const QString& pattern,
                                        const std::map<QString, QString>& values);

// The override read at `path` formatted with `values`; when it cannot be
// formatted, the built-in `fallback` formatted instead.
QString format_named(std::initializer_list<std::string_view> path, std::string_view fallback,
                     const std::map<QString, QString>& values);

}  // namespace ovira::ui::copy
