/*
 * Makes the white of embedded pictures transparent, so that they can lie on any background.
 * transparent_white_images walks the HTML for quoted src values holding base64 image data, asks a
 * process-wide memo keyed by the payload, and lets convert_payload recompute the pixels on a miss.
 * Other sources pass through unchanged, so pictures must be embedded beforehand.
 */
#include "app/questions/image_alpha.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

namespace ovira::questions {

namespace {

// Keeps the most recently used results, newest at the front of order_. Each list node has exactly
// one index_ entry, and both change under the same lock.
class Memo {
 public:
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing moves the node without invalidating its iterator, so index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > ALPHA_MEMO_SIZE) {
      // The index entry goes first, since its key is read from the node that pop_back destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::string>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

Memo& memo() {
  static Memo m;
  return m;
}

// Rounds to the nearest byte, 0.5 to 128; the clamp absorbs small rounding errors outside the
// range.
inline uint8_t to_byte(double v) {
  const double scaled = std::floor(v * 255.0 + 0.5);
  return static_cast<uint8_t>(std::clamp(scaled, 0.0, 255.0));
}

// The new base64 PNG payload, or nothing to keep the source as it is.
std::optional<std::string> convert_payload(const std::string& payload) {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(payload));
  QImage img;
  if (!img.loadFromData(bytes)) return std::nullopt;
  if (static_cast<long long>(img.width()) * img.height() > MAX_ALPHA_PIXELS) return std::nullopt;
  // This format fixes the byte order as R, G, B, A on every platform, which the indexing below
  // relies on.
  img = img.convertToFormat(QImage::Format_RGBA8888);
  const int w = img.width();
  for (int y = 0; y < img.height(); ++y) {
    uint8_t* px = img.scanLine(y);
    for (int x = 0; x < w; ++x, px += 4) {
      const double r = px[0] / 255.0, g = px[1] / 255.0, b = px[2] / 255.0, a0 = px[3] / 255.0;
      // The smallest opacity that reproduces the colour over white: opaque (255,128,128) becomes
      // (255,0,0) with alpha 127. White gets alpha 0, hence the substitute divisor.
      const double alpha = std::max({1.0 - r, 1.0 - g, 1.0 - b});
      const double div = alpha == 0.0 ? 1.0 : alpha;
      px[0] = to_byte((r - (1.0 - alpha)) / div);
      px[1] = to_byte((g - (1.0 - alpha)) / div);
      px[2] = to_byte((b - (1.0 - alpha)) / div);
      px[3] = to_byte(alpha * a0);
    }
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!img.save(&buffer, "PNG")) return std::nullopt;
  return png.toBase64().toStdString();
}

}  // namespace

std::string transparent_white_images(std::string_view html) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t src = html.find("src=", pos);
    if (src == std::string_view::npos || src + 5 > html.size()) break;
    const char quote = html[src + 4];
    if (quote != '"' && quote != '\'') {
      // Copies past "src=" so that the search moves on.
      out.append(html.substr(pos, src + 4 - pos));
      pos = src + 4;
      continue;
    }
    const size_t value_start = src + 5;
    const size_t close = html.find(quote, value_start);
    if (close == std::string_view::npos) break;
    const std::string_view value = html.substr(value_start, close - value_start);
    const size_t marker = value.find(";base64,");
    out.append(html.substr(pos, value_start - pos));
    if (value.starts_with("data:image/") && marker != std::string_view::npos) {
      const std::string payload(value.substr(marker + 8));
      std::optional<std::string> converted = memo().get(payload);
      if (!converted) {
        // Runs outside the memo's lock, so two threads may convert the same payload; the later put
        // just overwrites.
        const auto result = convert_payload(payload);
        // A failure is remembered as the unchanged source.
        converted = result ? "data:image/png;base64," + *result : std::string(value);
        memo().put(payload, *converted);
      }
      out += *converted;
    } else {
      out.append(value);
    }
    // The closing quote is left for the next copied stretch.
    pos = close;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace ovira::questions
