/*
 * Looks up wording in the copy pack and fills its placeholders, falling back to the built-in text
 * when an override is malformed.
 */
#include "app/ui/ui_copy.h"

#include <optional>

#include "app/proctoring/copy_pack.h"
#include "app/ui/qt_text.h"

namespace ovira::ui::copy {

QString text(std::initializer_list<std::string_view> path, std::string_view fallback) {
  return qs(proctoring::copy::text(path, fallback));
}

// A token that does not occur leaves the text unchanged.
QString replace_token(QString text, const QString& name, const QString& value) {
  return text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
}

// Reads the pattern once from left to right and never rescans inserted values, so braces inside a
// value are harmless. With n = 3, "{{{n}}}" becomes "{3}".
std::optional<QString> try_format_named(const QString& pattern,
                                        const std::map<QString, QString>& values) {
  QString out;
  out.reserve(pattern.size());
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c == QLatin1Char('{')) {
      if (i + 1 < pattern.size() && pattern[i + 1] == QLatin1Char('{')) {
        out += QLatin1Char('{');
        ++i;
        continue;
      }
      const qsizetype end = pattern.indexOf(QLatin1Char('}'), i + 1);
      if (end < 0) return std::nullopt;
      const QString name = pattern.mid(i + 1, end - i - 1);
      const auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      out += it->second;
      // Stops on the closing brace; the loop's own ++i steps past it.
      i = end;
    } else if (c == QLatin1Char('}')) {
      if (i + 1 < pattern.size() && pattern[i + 1] == QLatin1Char('}')) {
        out += QLatin1Char('}');
        ++i;
        continue;
      }
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

QString format_named(std::initializer_list<std::string_view> path, std::string_view fallback,
                     const std::map<QString, QString>& values) {
  // An override with an unknown placeholder is dropped whole. If the fallback can't be formatted
  // either, it is shown raw, braces included.
  if (auto done = try_format_named(text(path, fallback), values)) return *done;
  return try_format_named(qs(fallback), values).value_or(qs(fallback));
}

}  // namespace ovira::ui::copy
