#include "app/questions/renderer.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <mutex>

#include "app/config/paths.h"
#include "app/core/digest.h"
#include "app/core/text.h"
#include "app/logging/log.h"
#include "app/questions/html_assets.h"
#include "app/questions/sanitize.h"

namespace ovira::questions {

namespace fs = std::filesystem;

const char* const QUESTION_DOC_STYLE =
    "html, body { background: #ffffff; color: #111111; font-size: 16px; "
    "font-family: 'Segoe UI', Arial, Helvetica, sans-serif; }\n"
    "p, div, span, li, td, th { color: #111111; background: transparent; }\n"
    "p, div { margin: 4px 0; }\n"
    "img { max-width: 100%; background: transparent; vertical-align: middle; }\n"
    "table { border-collapse: collapse; max-width: 100%; background: #ffffff; }\n"
    "td, th { padding: 4px 8px; color: #111111; }\n"
    ".comprehension { margin-bottom: 12px; padding: 8px 10px; background: #f3f7ff; "
    "color: #111111; border-left: 3px solid #0b3d91; }\n";

namespace {

// Formula pictures: 14 pt type at 160 dots per inch with 0.15 inch of clear
// margin on every side.
constexpr double FORMULA_DPI = 160.0;
constexpr double FORMULA_POINTS = 14.0;
constexpr int FORMULA_MARGIN_PX = static_cast<int>(0.15 * FORMULA_DPI);
constexpr int RENDER_TIMEOUT_MS = 5000;
// mimetex's largest size draws about 1.5x the height of its normal size;
// the picture is scaled from it to the wanted type size.
constexpr int MIMETEX_SIZE = 5;
constexpr double MIMETEX_X_HEIGHT_PX_AT_SIZE = 13.0;

std::mutex g_renderer_mutex;
std::optional<std::optional<fs::path>> g_renderer_override;

std::string unescape_basic_entities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    struct E {
      const char* name;
      const char* text;
    };
    bool matched = false;
    if (s[i] == '&') {
      for (const E e : {E{"&lt;", "<"},
                        {"&gt;", ">"},
                        {"&amp;", "&"},
                        {"&quot;", "\""},
                        {"&#39;", "'"},
                        {"&nbsp;", " "}}) {
        if (s.substr(i).starts_with(e.name)) {
          out += e.text;
          i += std::string_view(e.name).size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

QImage render_with_program(const fs::path& program, const std::string& expression) {
  QProcess proc;
  // The expression is one argument, never parsed by a shell; the leading
  // blank keeps an expression that starts with "-" from reading as an option.
  proc.start(QString::fromStdString(program.string()),
             {"-d", "-s", QString::number(MIMETEX_SIZE), QString::fromStdString(" " + expression)});
  if (!proc.waitForStarted(RENDER_TIMEOUT_MS)) return {};
  if (!proc.waitForFinished(RENDER_TIMEOUT_MS)) {
    proc.kill();
    proc.waitForFinished(1000);
    return {};
  }
  if (proc.exitStatus() != QProcess::NormalExit) return {};
  QImage gif;
  if (!gif.loadFromData(proc.readAllStandardOutput(), "GIF")) return {};
  return gif;
}

// Transparent background, scaled to the type size, with the margin.
QImage finish_picture(const QImage& raw) {
  QImage img = raw.convertToFormat(QImage::Format_ARGB32);
  const double wanted_px = FORMULA_POINTS * FORMULA_DPI / 72.0 * 0.45;
  const double scale = std::max(1.0, wanted_px / MIMETEX_X_HEIGHT_PX_AT_SIZE);
  const QImage scaled = img.scaled(static_cast<int>(img.width() * scale + 0.5),
                                   static_cast<int>(img.height() * scale + 0.5),
                                   Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage out(scaled.width() + 2 * FORMULA_MARGIN_PX, scaled.height() + 2 * FORMULA_MARGIN_PX,
             QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.drawImage(FORMULA_MARGIN_PX, FORMULA_MARGIN_PX, scaled);
  painter.end();
  out.setDotsPerMeterX(static_cast<int>(FORMULA_DPI / 0.0254));
  out.setDotsPerMeterY(static_cast<int>(FORMULA_DPI / 0.0254));
  return out;
}

std::string file_uri(const fs::path& p) {
  return QUrl::fromLocalFile(QString::fromStdString(fs::absolute(p).lexically_normal().string()))
      .toString(QUrl::FullyEncoded)
      .toStdString();
}

}  // namespace

void set_formula_renderer_for_tests(std::optional<fs::path> program) {
  std::lock_guard lock(g_renderer_mutex);
  if (program) {
    g_renderer_override = program->empty() ? std::optional<fs::path>() : program;
  } else {
    g_renderer_override.reset();
  }
}

std::optional<fs::path> find_formula_renderer() {
  {
    std::lock_guard lock(g_renderer_mutex);
    if (g_renderer_override) return *g_renderer_override;
  }
  std::error_code ec;
  const fs::path beside = config::executable_dir() / "mimetex";
  if (fs::is_regular_file(beside, ec)) return beside;
  const QString found = QStandardPaths::findExecutable("mimetex");
  if (!found.isEmpty()) return fs::path(found.toStdString());
  return std::nullopt;
}

fs::path default_formula_cache_dir() {
  return config::user_data_dir() / "data" / "formula_cache";
}

std::optional<std::string> formula_image_uri(std::string_view expression,
                                             const fs::path& cache_dir) {
  const auto program = find_formula_renderer();
  if (!program) return std::nullopt;
  const std::string text(expression);
  const fs::path target = cache_dir / (core::sha256_hex(text).substr(0, 16) + ".png");
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return file_uri(target);
  try {
    const QImage raw = render_with_program(*program, text);
    if (raw.isNull()) return std::nullopt;
    const QImage picture = finish_picture(raw);
    // Written under a temporary name and renamed, so a reader never sees
    // half a file.
    const fs::path partial = target.string() + ".part";
    if (!picture.save(QString::fromStdString(partial.string()), "PNG")) return std::nullopt;
    fs::rename(partial, target);
    return file_uri(target);
  } catch (const std::exception& e) {
    logging::get_logger("html_assets")->warning("Formula render failed: {}", e.what());
    return std::nullopt;
  }
}

std::string render_question_html(std::string_view text, std::optional<fs::path> cache_dir,
                                 bool fetch_images) {
  std::string html = sanitize_question_html(text);
  const std::string lower = core::to_lower(html);
  if (html.find("$$") != std::string::npos && lower.find("<img") == std::string::npos) {
    const fs::path folder = cache_dir ? *cache_dir : default_formula_cache_dir();
    fs::create_directories(folder);
    std::string out;
    size_t pos = 0;
    while (true) {
      const size_t open = html.find("$$", pos);
      if (open == std::string::npos) break;
      const size_t close = html.find("$$", open + 2);
      if (close == std::string::npos) break;
      out.append(html, pos, open - pos);
      const std::string inner(
          core::trim(std::string_view(html).substr(open + 2, close - open - 2)));
      if (!inner.empty()) {
        if (const auto uri = formula_image_uri(unescape_basic_entities(inner), folder)) {
          out += "<img src=\"" + *uri + "\" alt=\"formula\">";
        } else {
          out += inner;
        }
      }
      pos = close + 2;
    }
    out.append(html, pos, std::string::npos);
    html = std::move(out);
  }
  if (fetch_images) html = materialize_html_images(html, cache_dir);
  return html;
}

std::string wrap_question_document(std::string_view body_html) {
  if (body_html.empty()) return {};
  return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>") +
         QUESTION_DOC_STYLE + "</style></head><body>" + std::string(body_html) + "</body></html>";
}

}  // namespace ovira::questions
