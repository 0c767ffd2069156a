/*
 * Turns the pictures of question HTML into data URIs held in the text itself, going through a disk
 * cache for remote ones. materialize_html_images first collects the quoted src values and builds a
 * map from source to data URI, then walks the text again and rebuilds its img tags from that map.
 * The cache directory is the state that outlives a call: a picture and its .mime side file share a
 * name derived from the URL, and a later call looks there before downloading. A source that can't
 * be loaded gets no map entry and keeps its URL, so has_unloaded_images can still find it if it is
 * an http(s) one.
 */
#include "app/questions/html_assets.h"

#include <fmt/format.h>

#include <QByteArray>
#include <QMimeDatabase>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include "app/config/paths.h"
#include "app/core/digest.h"
#include "app/core/text.h"
#include "app/logging/log.h"
#include "app/questions/image_download.h"

namespace ovira::questions {

namespace fs = std::filesystem;

namespace {

// find_cached probes these in order. The list must hold every extension that
// extension_for_download can return, ".bin" for unknown types included; otherwise a stored picture
// would not be found again and would be downloaded anew.
constexpr std::array<const char*, 8> CACHED_EXTENSIONS = {".png",  ".jpg", ".jpeg", ".gif",
                                                          ".webp", ".svg", ".bmp",  ".bin"};

// Keys are lower case with the dot, so callers lower-case an extension before the lookup. ".bin"
// has no entry on purpose of lookup: a miss makes the caller pick its own fallback.
const std::map<std::string, std::string, std::less<>>& type_by_extension() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".svg", "image/svg+xml"},
      {".bmp", "image/bmp"}};
  return m;
}

// Cuts parameters off a Content-Type: "Image/PNG; charset=x" becomes "image/png". Without a
// semicolon the whole text is kept.
std::string content_type_base(std::string_view content_type) {
  const auto semi = content_type.find(';');
  return core::to_lower(core::trim(content_type.substr(0, semi)));
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::iequals(s.substr(0, prefix.size()), prefix);
}

// The URL's own extension wins over the Content-Type, which is read only when the path has no
// known ending. Query and fragment are cut first, so "a.PNG?v=2" gives ".png". ".jpeg" is folded
// into ".jpg", and a type missing from the table gives ".bin".
std::string extension_for_download(std::string_view url, std::string_view content_type) {
  std::string path = core::to_lower(percent_decode(url));
  const auto cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  for (const char* ext : {".png", ".jpg", ".gif", ".webp", ".svg", ".bmp"}) {
    if (path.ends_with(ext)) return ext;
  }
  if (path.ends_with(".jpeg")) return ".jpg";
  const std::string type = content_type_base(content_type);
  static const std::map<std::string, std::string, std::less<>> by_type = {
      {"image/png", ".png"}, {"image/jpeg", ".jpg"},  {"image/jpg", ".jpg"},
      {"image/gif", ".gif"}, {"image/webp", ".webp"}, {"image/svg+xml", ".svg"},
      {"image/bmp", ".bmp"}};
  const auto it = by_type.find(type);
  return it == by_type.end() ? ".bin" : it->second;
}

// A file that is too small is not returned, yet it still counts as an image file and keeps its
// side file. The side file is removed only when no picture of that key exists.
std::optional<fs::path> find_cached(const fs::path& dir, const std::string& key) {
  std::error_code ec;
  bool any_image_file = false;
  for (const char* ext : CACHED_EXTENSIONS) {
    const fs::path p = dir / (key + ext);
    if (!fs::is_regular_file(p, ec)) continue;
    any_image_file = true;
    // On failure file_size returns the largest possible value, which would pass the size test, so
    // the error code has to be tested as well.
    if (fs::file_size(p, ec) > MIN_IMAGE_BYTES && !ec) return p;
  }
  const fs::path side = dir / (key + ".mime");
  if (!any_image_file && fs::exists(side, ec)) fs::remove(side, ec);
  return std::nullopt;
}

std::string read_bytes(const fs::path& p) {
  return core::read_file(p.string());
}

// Reads an image file of at most MAX_IMAGE_BYTES, the cap of downloaded
// images. The size is checked before reading and the read stops once past
// the cap, so neither a huge file nor an endless one (a device, a pipe) is
// taken into memory.
std::string read_image_bytes(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!ec && size > MAX_IMAGE_BYTES) {
    throw std::runtime_error("Image file too large (" + std::to_string(size) +
                             " bytes): " + p.string());
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read image file: " + p.string());
  std::string bytes;
  // The size only spares reallocations. It is unknown when file_size failed, and the loop below
  // enforces the cap either way.
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  std::array<char, 65536> chunk{};
  // The last, short read sets the fail state but gcount still gives its bytes, so they are
  // appended before the stream is tested again. At most one chunk beyond the cap is held before
  // the throw.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MAX_IMAGE_BYTES) {
      throw std::runtime_error("Image file too large: " + p.string());
    }
  }
  // End of file also stops the loop and is the normal way out; only the bad state means a read
  // error.
  if (in.bad()) throw std::runtime_error("Cannot read image file: " + p.string());
  return bytes;
}

void write_bytes(const fs::path& p, std::string_view data) {
  core::write_file(p.string(), data);
}

std::string base64(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

// Sources of the type in falling priority: the given type, the file extension, the .mime side
// file, then a guess from the file name. The side file matters for cached ".bin" files: a download
// sent as "image/avif" from a URL without a known ending is stored as ".bin", and only the side
// file still says "image/avif".
std::string media_type_for(const fs::path& path, const std::optional<std::string>& given) {
  const std::string ext = core::to_lower(path.extension().string());
  const auto by_ext = type_by_extension().find(ext);
  const std::string ext_type = by_ext == type_by_extension().end() ? "" : by_ext->second;
  std::string type;
  if (given && !content_type_base(*given).empty()) {
    type = content_type_base(*given);
  } else if (!ext_type.empty()) {
    type = ext_type;
  } else {
    std::error_code ec;
    const fs::path side = path.parent_path() / (path.stem().string() + ".mime");
    std::string side_text;
    if (fs::is_regular_file(side, ec)) {
      try {
        side_text = std::string(core::trim(read_bytes(side)));
      } catch (const std::exception&) {
        // An unreadable side file only loses one hint.
      }
    }
    if (side_text.starts_with("image/")) {
      type = core::to_lower(side_text);
    } else {
      // MatchExtension looks at the name alone, so the file is not opened here.
      const QString guess = QMimeDatabase()
                                .mimeTypeForFile(QString::fromStdString(path.filename().string()),
                                                 QMimeDatabase::MatchExtension)
                                .name();
      type = guess.startsWith("image/") ? guess.toStdString() : "image/png";
    }
  }
  if (type == "application/octet-stream") return "image/png";
  // A given type outside image/ gives way to the extension: "text/html" for photo.jpg ends as
  // "image/jpeg".
  if (!type.starts_with("image/")) return ext_type.empty() ? "image/png" : ext_type;
  return type;
}

// The trimmed value of a quoted attribute inside one tag, or nothing.
struct Attr {
  // Kept exactly as it stands in the tag; callers trim it where they compare or parse.
  std::string value;
  // rebuild_img takes src, alt and style only when quoted, while whole_number accepts both forms,
  // so width=120 works.
  bool quoted = false;
};

// Finds the name without regard to case, but only at the start, after white space or after '<', so
// "src" does not match inside "data-src". An opening quote without its partner gives nothing.
std::optional<Attr> tag_attribute(std::string_view tag, std::string_view name) {
  size_t pos = 0;
  while (true) {
    size_t at = std::string_view::npos;
    for (size_t i = pos; i + name.size() <= tag.size(); ++i) {
      if (core::iequals(tag.substr(i, name.size()), name) &&
          (i == 0 || std::isspace(static_cast<unsigned char>(tag[i - 1])) || tag[i - 1] == '<')) {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) return std::nullopt;
    size_t j = at + name.size();
    while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
    // The name was only the beginning of a longer one or has no value, as with "srcset" when
    // looking for "src"; the search goes on behind it.
    if (j >= tag.size() || tag[j] != '=') {
      pos = at + name.size();
      continue;
    }
    ++j;
    while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
    if (j < tag.size() && (tag[j] == '"' || tag[j] == '\'')) {
      const char q = tag[j];
      const size_t close = tag.find(q, j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return Attr{std::string(tag.substr(j + 1, close - j - 1)), true};
    }
    // An unquoted value also ends at '/', so width=120/> yields "120".
    size_t end = j;
    while (end < tag.size() && !std::isspace(static_cast<unsigned char>(tag[end])) &&
           tag[end] != '>' && tag[end] != '/') {
      ++end;
    }
    return Attr{std::string(tag.substr(j, end - j)), false};
  }
}

// Width or height in pixels from an element's style ("width: 120.7px" at the
// start or after a semicolon); zero and unreadable values do not count.
std::optional<long> style_dimension(std::string_view style, std::string_view name) {
  size_t start = 0;
  // After the last declaration start becomes size + 1, which ends the loop; an empty style runs it
  // once and finds nothing.
  while (start <= style.size()) {
    size_t end = style.find(';', start);
    if (end == std::string_view::npos) end = style.size();
    const std::string_view decl = style.substr(start, end - start);
    const auto colon = decl.find(':');
    // The whole property name is compared, so "max-width" does not count as "width".
    if (colon != std::string_view::npos && core::iequals(core::trim(decl.substr(0, colon)), name)) {
      std::string value(core::trim(decl.substr(colon + 1)));
      if (core::to_lower(value).ends_with("px")) value.resize(value.size() - 2);
      value = std::string(core::trim(value));
      char* parse_end = nullptr;
      const double v = std::strtod(value.c_str(), &parse_end);
      // The number must use up the whole value: "50%" and "auto" are refused and the search
      // continues, so "width:auto;width:50px" gives 50. Fractions are cut off, 120.7 to 120.
      if (!value.empty() && parse_end == value.c_str() + value.size() && v > 0 &&
          std::isfinite(v)) {
        return static_cast<long>(v);
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<long> whole_number(const std::optional<Attr>& attr) {
  if (!attr) return std::nullopt;
  const std::string v(core::trim(attr->value));
  // Nine digits at most keep the value within even a 32-bit long, so stol cannot throw. Signs,
  // units and "100%" fail the digit test below.
  if (v.empty() || v.size() > 9) return std::nullopt;
  for (const char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::stol(v);
}

// Only double quotes need replacing, because the result is placed between double quotes. Values
// come from HTML and may already hold entities; escaping '&' too would turn "&amp;" into
// "&amp;amp;".
std::string escape_attr(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes a new tag with src, alt, width, height and a fixed style; other attributes are dropped. A
// tag without a quoted src is returned as it was. A missing or unquoted alt becomes "figure",
// while a quoted empty alt stays empty.
std::string rebuild_img(std::string_view tag, const std::map<std::string, std::string>& rewrites) {
  const auto src = tag_attribute(tag, "src");
  if (!src || !src->quoted) return std::string(tag);
  // Trimmed just as quoted_sources trims its values; otherwise the lookup would miss.
  const std::string url(core::trim(src->value));
  const auto rewrite = rewrites.find(url);
  const std::string new_src = rewrite == rewrites.end() ? src->value : rewrite->second;
  const auto alt = tag_attribute(tag, "alt");
  const std::string alt_text = alt && alt->quoted ? alt->value : "figure";
  std::optional<long> width, height;
  if (const auto style = tag_attribute(tag, "style"); style && style->quoted) {
    width = style_dimension(style->value, "width");
    height = style_dimension(style->value, "height");
  }
  // The attributes are read after the style so that they win: width="120" with style "width:300px"
  // gives 120.
  if (const auto w = whole_number(tag_attribute(tag, "width"))) width = w;
  if (const auto h = whole_number(tag_attribute(tag, "height"))) height = h;
  std::string out =
      "<img src=\"" + escape_attr(new_src) + "\" alt=\"" + escape_attr(alt_text) + "\"";
  if (width) out += fmt::format(" width=\"{}\"", *width);
  if (height) out += fmt::format(" height=\"{}\"", *height);
  out += " style=\"max-width:100%;\">";
  return out;
}

// Every quoted src value in the text, trimmed.
std::vector<std::string> quoted_sources(std::string_view html) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 3 < html.size(); ++i) {
    if (!core::iequals(html.substr(i, 3), "src")) continue;
    // Keeps "data-src" and names that merely end in "src" out of the list.
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(html[i - 1])) || html[i - 1] == '-')) {
      continue;
    }
    size_t j = i + 3;
    while (j < html.size() && std::isspace(static_cast<unsigned char>(html[j]))) ++j;
    if (j >= html.size() || html[j] != '=') continue;
    ++j;
    while (j < html.size() && std::isspace(static_cast<unsigned char>(html[j]))) ++j;
    if (j >= html.size() || (html[j] != '"' && html[j] != '\'')) continue;
    const size_t close = html.find(html[j], j + 1);
    // Without a closing quote no later value can be delimited, so the scan ends with what it has.
    if (close == std::string_view::npos) break;
    out.emplace_back(core::trim(html.substr(j + 1, close - j - 1)));
    // Continues behind the value, so a "src=" inside a URL is not taken for another attribute.
    i = close;
  }
  return out;
}

}  // namespace

// Decodes in one pass: "%20" becomes a space and "%2520" becomes "%20". A '%' without two hex
// digits after it stays, as does '+'.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Decoding first lets "a%20b" and "a b" share one cached file. Changing this derivation would
// orphan the files already stored.
std::string image_cache_key(std::string_view url) {
  return core::sha256_hex(core::trim(percent_decode(url))).substr(0, 40);
}

fs::path image_cache_dir() {
  const fs::path dir = config::user_data_dir() / "data" / "html_image_cache";
  fs::create_directories(dir);
  return dir;
}

std::optional<fs::path> cache_remote_image(std::string_view url, std::optional<fs::path> cache_dir,
                                           double timeout_seconds) {
  const std::string clean(core::trim(percent_decode(url)));
  if (!istarts_with(clean, "http://") && !istarts_with(clean, "https://")) return std::nullopt;
  try {
    // Directory work is inside the try, so a folder that can't be created ends like a failed
    // download: a log line and no path.
    const fs::path dir = cache_dir ? *cache_dir : image_cache_dir();
    fs::create_directories(dir);
    const std::string key = image_cache_key(url);
    if (auto cached = find_cached(dir, key)) return cached;
    // The request uses the URL with its escapes intact; the decoded form serves the scheme test,
    // the extension and the log.
    const DownloadedImage image = download_image(std::string(core::trim(url)), timeout_seconds);
    if (image.body.size() < MIN_IMAGE_BYTES) return std::nullopt;
    const std::string ext = extension_for_download(clean, image.content_type);
    // The body goes to a ".part" name, which find_cached never probes, and gets its final name
    // only when complete. An interrupted write therefore can't be taken for a cached picture.
    const fs::path partial = dir / (key + ".part");
    const fs::path target = dir / (key + ext);
    write_bytes(partial, image.body);
    fs::rename(partial, target);
    std::string type = content_type_base(image.content_type);
    if (type.empty()) {
      const auto it = type_by_extension().find(ext);
      type = it == type_by_extension().end() ? "image/png" : it->second;
    }
    // Read back by media_type_for when the extension tells no type.
    write_bytes(dir / (key + ".mime"), type);
    return target;
  } catch (const std::exception& e) {
    logging::get_logger("html_assets")
        ->warning("Question image download failed {}: {}", clean.substr(0, 140), e.what());
    return std::nullopt;
  }
}

std::string file_to_data_uri(const fs::path& path, std::optional<std::string> content_type) {
  if (path.string().ends_with(".mime")) {
    throw std::runtime_error("Refusing to embed mime sidecar as image: " + path.string());
  }
  const std::string bytes = read_image_bytes(path);
  if (bytes.size() < MIN_IMAGE_BYTES) {
    throw std::runtime_error("Image file too small: " + path.string());
  }
  const std::string head = bytes.substr(0, 64);
  // Catches text that names a media type instead of holding pixels. A bare "image/png" has 9 bytes
  // and already fails the size test above; this one is for longer text, recognised by its prefix
  // and by having no zero byte among the first 64.
  bool descriptor = false;
  for (const char* prefix : {"image/gif", "image/jpg", "image/png", "image/jpeg"}) {
    if (istarts_with(bytes, prefix)) descriptor = true;
  }
  if (descriptor && head.find('\0') == std::string::npos &&
      core::trim(bytes).starts_with("image/")) {
    throw std::runtime_error("Path looks like a mime descriptor, not image bytes: " +
                             path.string());
  }
  return "data:" + media_type_for(path, content_type) + ";base64," + base64(bytes);
}

bool has_unloaded_images(std::string_view html) {
  // Offsets found in the lower-cased copy are used on the original text, so to_lower must keep
  // every byte in its place.
  const std::string lower = core::to_lower(html);
  for (size_t i = 0; (i = lower.find("<img", i)) != std::string::npos; ++i) {
    const size_t end = html.find('>', i);
    const auto src = tag_attribute(
        html.substr(i, end == std::string_view::npos ? html.size() - i : end - i + 1), "src");
    if (src && src->quoted) {
      const std::string v(core::trim(src->value));
      if (istarts_with(v, "http://") || istarts_with(v, "https://")) return true;
    }
  }
  return false;
}

std::string materialize_html_images(std::string_view html, std::optional<fs::path> cache_dir) {
  if (html.empty()) return {};
  // Errors from creating the folder are not caught here and reach the caller, unlike failures of
  // single pictures below.
  const fs::path dir = cache_dir ? *cache_dir : image_cache_dir();
  fs::create_directories(dir);
  auto log = logging::get_logger("html_assets");

  std::map<std::string, std::string> rewrites;
  for (const auto& url : quoted_sources(html)) {
    if (rewrites.count(url)) continue;
    if (istarts_with(url, "http://") || istarts_with(url, "https://")) {
      const auto cached = cache_remote_image(url, dir);
      if (!cached) continue;
      try {
        rewrites[url] = file_to_data_uri(*cached);
      } catch (const std::exception& e) {
        log->warning("Skip bad cached image {}: {}", cached->string(), e.what());
        std::error_code ec;
        // The bad file has to go first, or the next call would return it from the cache instead of
        // downloading again. There is one retry only.
        fs::remove(*cached, ec);
        if (const auto again = cache_remote_image(url, dir)) {
          try {
            rewrites[url] = file_to_data_uri(*again);
          } catch (const std::exception&) {
            // Quietly keep the remote source; has_unloaded_images reports it.
          }
        }
      }
    } else if (istarts_with(url, "file:")) {
      std::string local = percent_decode(url.substr(5));
      if (local.starts_with("//")) local = local.substr(2);  // file:///path or file://host/path
      if (!local.starts_with("/")) {
        const auto slash = local.find('/');
        local = slash == std::string::npos ? local : local.substr(slash);
      }
      std::error_code ec;
      if (local.ends_with(".mime") || !fs::is_regular_file(local, ec)) continue;
      try {
        rewrites[url] = file_to_data_uri(local);
      } catch (const std::exception& e) {
        // A refused file keeps its URL.
        log->warning("Question image not embedded: {}", e.what());
      }
    }
  }

  // Second pass: text between img tags is copied byte for byte, and each complete img tag is
  // rebuilt even if its source has no rewrite.
  std::string out;
  const std::string lower = core::to_lower(html);
  size_t pos = 0;
  while (true) {
    const size_t open = lower.find("<img", pos);
    if (open == std::string::npos) break;
    // Find the end of the tag, skipping '>' inside quoted values.
    size_t i = open + 4;
    char quote = 0;
    for (; i < html.size(); ++i) {
      if (quote) {
        if (html[i] == quote) quote = 0;
      } else if (html[i] == '"' || html[i] == '\'') {
        quote = html[i];
      } else if (html[i] == '>') {
        break;
      }
    }
    // An img tag that never closes is not rebuilt; the final append copies it with the rest of the
    // text.
    if (i >= html.size()) break;
    out.append(html.substr(pos, open - pos));
    out += rebuild_img(html.substr(open, i - open + 1), rewrites);
    pos = i + 1;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace ovira::questions
