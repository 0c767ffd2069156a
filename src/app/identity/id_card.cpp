/*
 * Reads an ID card picture and judges it in separate steps: extract_id_card_fields turns pixels
 * into text and labelled fields, check_id_document weighs wording, number layout and shape to tell
 * whether the picture is an ID at all, and match_id_card_to_student compares the text with the
 * registered name and numbers. The steps share no state, so the caller carries the OCR text from
 * the first into the others. Both sides of a text comparison go through normalize_identity_text,
 * which is why case and punctuation do not matter. OpenCV errors in the picture steps are caught
 * and give a weaker result instead of reaching the caller. selftest runs the reading step on a
 * drawn card and reports through the exit code.
 */
#include "app/identity/id_card.h"

#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <regex>
#include <set>

#include "app/ai/cascades.h"
#include "app/config/paths.h"
#include "app/identity/ocr_engine.h"
#include "app/logging/log.h"

namespace ovira::identity {

namespace {

// Entries must be single words in the form normalize_identity_text produces, lower case and
// without punctuation, because they are looked up among normalised words. Those of four or more
// letters are also found inside longer words; "pan" and "tax" count only as whole words.
const std::vector<std::string> ISSUER_WORDS = {
    "government", "govt",     "republic",       "kingdom",    "union",     "state",
    "passport",   "identity", "identification", "aadhaar",    "aadhar",    "uidai",
    "enrolment",  "emirates", "emirati",        "resident",   "residence", "visa",
    "permit",     "iqama",    "mykad",          "pengenalan", "nric",      "national",
    "school",     "college",  "university",     "institute",  "academy",   "vidyalaya",
    "vidyalayam", "student",  "pupil",          "admission",  "quorvane",  "zephyrion",
    "licence",    "license",  "driving",        "election",   "voter",     "pan",
    "income",     "tax"};
// Weaker evidence than the issuer words: without one of those, two field words are accepted only
// beside a card outline, a printed photo or another strong sign. Inside longer words they need
// five letters, so "name" must stand alone.
const std::vector<std::string> FIELD_WORDS = {
    "name",    "surname",    "given",     "dob",    "birth",   "born",      "nationality",
    "sex",     "gender",     "male",      "female", "valid",   "validity",  "expiry",
    "expires", "expiration", "issue",     "issued", "issuing", "authority", "father",
    "mother",  "guardian",   "address",   "blood",  "group",   "roll",      "class",
    "section", "session",    "signature", "holder", "card",    "id",        "no",
    "number",  "code",       "principal", "date",   "place"};

// Width over height, landscape first, then portrait. A bank-card sized ID of 85.6 by 54 mm gives
// 1.59 lying down and 0.63 upright; nearly square pictures, between 0.8 and 1.25, fit neither
// range.
bool fits_card_ratio(double ratio) {
  return (ratio >= 1.25 && ratio <= 1.95) || (ratio >= 0.5 && ratio <= 0.8);
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Splits on spaces alone, so tabs and line feeds would stay inside a word. Normalised text has
// neither. Repeated spaces yield no empty words.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Empty lines are kept and the result has at least one element: "a\n" gives "a" and "". Callers
// that want no blanks must drop them.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Machine-readable lines use "<" as filler, so "SAMPLE<<STUDENT" has to fall apart into two words.
std::string replace_lt(std::string s) {
  std::replace(s.begin(), s.end(), '<', ' ');
  return s;
}

// One OCR error allowed, only for longer words.
bool close_words(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  // One missing or extra character: each character of the longer word is left out in turn until
  // the rest equals the shorter one, as with "studnt" and "student". Lengths here are UTF-8 bytes,
  // not letters.
  if (longer.size() == shorter.size() + 1 && shorter.size() >= 5) {
    for (size_t i = 0; i < longer.size(); ++i) {
      if (longer.substr(0, i) + longer.substr(i + 1) == shorter) return true;
    }
    return false;
  }
  // A wrong character needs seven bytes, more than a missing one does: "studemt" passes for
  // "student", but two six-letter words that differ in one letter stay different.
  if (a.size() == b.size() && a.size() >= 7) {
    int diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff += a[i] != b[i];
    return diff == 1;
  }
  return false;
}

// Labels are tried in the order given, and the first that yields a value wins even if a later one
// stands earlier in the text, so callers list the most specific label first. Labels go into the
// pattern unescaped and must be plain words.
std::optional<std::string> find_label_value(const std::string& text,
                                            const std::vector<std::string>& labels) {
  for (const auto& label : labels) {
    // The word boundary keeps "name" from matching inside "surname". Between the words of a label
    // a full stop and any spacing may stand or be absent, so "roll no" also finds "RollNo" and
    // "Roll. No".
    std::string pattern = "\\b";
    const auto words = split_words(label);
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) pattern += "\\.?\\s*";
      pattern += words[i];
    }
    // The value may follow a colon or hyphen, or stand on the next line: "Name\nSAMPLE STUDENT"
    // gives "SAMPLE STUDENT". It starts with a letter or digit, has at least two characters and
    // stops at the line end or at a character outside the class, such as a slash.
    pattern += "\\.?\\s*[:\\-]?[ \\t]*\\n?[ \\t]*([A-Za-z0-9][A-Za-z0-9 .\\-]{1,60})";
    const std::regex re(pattern, std::regex::icase);
    std::smatch m;
    if (std::regex_search(text, m, re)) {
      std::string value = trim(m[1].str().substr(0, 80));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

// Takes a copy because it sorts. The 0.0 for an empty list matters to group_text_rows: with no box
// wide enough to measure, the tilt is taken as zero.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

// Compatibility normalisation turns full-width letters and ligatures into plain ones before case
// folding. Punctuation becomes a space rather than vanishing, so "VK-12/34" gives the three words
// "vk 12 34".
std::string normalize_identity_text(const std::optional<std::string>& text) {
  if (!text) return {};
  QString s = QString::fromStdString(*text)
                  .normalized(QString::NormalizationForm_KC)
                  .trimmed()
                  .toCaseFolded();
  QString out;
  out.reserve(s.size());
  for (QChar c : s) {
    if (c.isLetterOrNumber() || c == u'_' || c.isSpace()) {
      out += c;
    } else {
      out += u' ';
    }
  }
  // simplified() also turns line feeds into single spaces, so code that needs lines must split
  // before normalising.
  return out.simplified().toStdString();
}

// Keeps ASCII letters and digits alone, so "VK-1234/5" and "vk 12345" both become "vk12345". A
// missing value gives an empty string.
std::string normalize_identifier(const std::optional<std::string>& text) {
  std::string out;
  for (char c : normalize_identity_text(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// All keys are filled in from the start, so callers can read them whatever the outcome. Checks run
// from cheap to costly and the first failure sets "reason".
Json assess_id_card_quality(const cv::Mat& image) {
  Json q = {{"ok", false}, {"reason", "no_image"}, {"blur_var", 0.0}, {"width", 0}, {"height", 0}};
  if (image.empty()) return q;
  q["width"] = image.cols;
  q["height"] = image.rows;
  // The limits apply to width and height as they stand, not to the longer and shorter edge: a 150
  // by 400 picture is refused for its width.
  if (image.cols < 200 || image.rows < 120) {
    q["reason"] = "low_resolution";
    return q;
  }
  // The neutral value lies above the limit of 25, so a picture whose sharpness cannot be measured
  // passes this test.
  double blur = 100.0;
  try {
    cv::Mat grey, lap;
    if (image.channels() == 3) {
      cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else {
      grey = image;
    }
    cv::Laplacian(grey, lap, CV_64F);
    cv::Scalar mean, dev;
    cv::meanStdDev(lap, mean, dev);
    // The spread of the Laplacian measures sharpness, since blur flattens edges. OpenCV returns
    // the standard deviation, hence the square: a deviation of 5 gives 25 and just passes, 4 gives
    // 16 and counts as blurry.
    blur = dev[0] * dev[0];
  } catch (const cv::Exception&) {
    blur = 100.0;
  }
  q["blur_var"] = blur;
  if (blur < 25.0) {
    q["reason"] = "blurry";
    return q;
  }
  q["ok"] = true;
  q["reason"] = "ok";
  return q;
}

// Rebuilds text lines from loose boxes: measure the tilt of the card, turn the box centres back by
// it, gather centres of similar height into rows, then order each row from left to right. Boxes
// without exactly four corners are ignored.
std::string group_text_rows(const std::vector<TextBox>& boxes) {
  std::vector<double> angles, heights;
  for (const auto& b : boxes) {
    if (b.corners.size() != 4) continue;
    const double w = std::hypot(b.corners[1].x - b.corners[0].x, b.corners[1].y - b.corners[0].y);
    const double h = std::hypot(b.corners[3].x - b.corners[0].x, b.corners[3].y - b.corners[0].y);
    heights.push_back(h);
    // The top edge gives the angle, so the corner order matters. Short boxes are left out because
    // a pixel of error in their corners turns the edge by a large angle.
    if (w > 2 * h)
      angles.push_back(
          std::atan2(b.corners[1].y - b.corners[0].y, b.corners[1].x - b.corners[0].x));
  }
  // Medians keep one badly read box from skewing the card. With a typical text height of 20
  // pixels, centres up to 10 pixels from a row's mean belong to it.
  const double tilt = median(angles);
  const double tolerance = median(heights) / 2.0;
  struct Item {
    double row, col;
    std::string text;
  };
  std::vector<Item> items;
  for (const auto& b : boxes) {
    if (b.corners.size() != 4) continue;
    double cx = 0, cy = 0;
    for (const auto& p : b.corners) {
      cx += p.x / 4.0;
      cy += p.y / 4.0;
    }
    // Rotates the centre by minus the tilt. At 0.1 radians, centres (0, 100) and (400, 140) get
    // rows 99.5 and 99.4: one line of text, although they lie 40 pixels apart in the picture.
    items.push_back({-std::sin(tilt) * cx + std::cos(tilt) * cy,
                     std::cos(tilt) * cx + std::sin(tilt) * cy, b.text});
  }
  // Rows must arrive in ascending order, because the loop below compares an item with the latest
  // row alone. Column and text break ties, so the order of equal rows does not depend on the
  // engine.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.row, a.col, a.text) < std::tie(b.row, b.col, b.text);
  });
  std::vector<std::vector<Item>> rows;
  double row_sum = 0;
  for (const auto& item : items) {
    // row_sum belongs to the latest row, so the quotient is its running mean. With a tolerance of
    // 10, rows 100, 108 and 113 join (113 is 9 from the mean 104), while 120 is 13 from the new
    // mean 107 and starts a row.
    if (!rows.empty() && std::abs(item.row - row_sum / double(rows.back().size())) <= tolerance) {
      rows.back().push_back(item);
      row_sum += item.row;
    } else {
      rows.push_back({item});
      row_sum = item.row;
    }
  }
  std::string out;
  for (auto& row : rows) {
    std::stable_sort(row.begin(), row.end(),
                     [](const Item& a, const Item& b) { return a.col < b.col; });
    if (!out.empty()) out += '\n';
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ' ';
      out += row[i].text;
    }
  }
  return out;
}

// Looks for labelled values first and guesses name and roll number from the shape of a line when
// no label gave one. Blank lines are dropped beforehand, so a value below its label directly
// follows it.
IdCardFields parse_id_fields(const std::string& raw) {
  std::vector<std::string> lines;
  for (const auto& l : split_lines(raw)) {
    const std::string t = trim(l);
    if (!t.empty()) lines.push_back(t);
  }
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;

  IdCardFields f;
  f.student_name = find_label_value(text, {"student name", "candidate name", "name"});
  f.roll_number = find_label_value(text, {"roll number", "roll no", "roll"});
  f.registration_number = find_label_value(
      text, {"registration number", "registration no", "registration", "reg no", "reg"});
  f.student_id =
      find_label_value(text, {"student id", "id number", "id no", "admission no", "admission"});
  // The guess is the line with the most letters, at least six; on a tie the earlier line stays.
  // "SAMPLE STUDENT" with 13 beats "VK12345678" with 2. A long heading can win as well, which is
  // why the matcher searches the full text too.
  if (!f.student_name) {
    int best = 0;
    for (const auto& l : lines) {
      const int letters =
          int(std::count_if(l.begin(), l.end(), [](unsigned char c) { return std::isalpha(c); }));
      if (letters >= 6 && letters > best) {
        best = letters;
        f.student_name = trim(l.substr(0, 80));
      }
    }
  }
  // Takes the first line with 5 to 16 digits that mentions "roll", is all digits or consists of
  // capitals, digits, "-" and "/". "VK12345678" qualifies; "1234 5678 9012" does not, because of
  // its spaces.
  if (!f.roll_number) {
    for (const auto& l : lines) {
      const auto digits =
          std::count_if(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); });
      if (digits < 5 || digits > 16) continue;
      std::string lower = l;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      const bool has_roll = lower.find("roll") != std::string::npos;
      const bool only_digits =
          std::all_of(l.begin(), l.end(), [](unsigned char c) { return std::isdigit(c); });
      const bool code_like = std::all_of(l.begin(), l.end(), [](unsigned char c) {
        return std::isupper(c) || std::isdigit(c) || c == '-' || c == '/';
      });
      if (has_roll || only_digits || code_like) {
        f.roll_number = trim(l.substr(0, 80));
        break;
      }
    }
  }
  // Afterwards a field that has a value is known to hold text, which the "readable" test relies
  // on.
  for (auto* field : {&f.student_name, &f.roll_number, &f.registration_number, &f.student_id}) {
    if (*field && field->value().empty()) field->reset();
  }
  return f;
}

// The engine label tells the outcomes apart: "none" when the picture failed the quality gate,
// "unavailable" without an OCR engine, "error" after an exception, otherwise the engine that read
// the text.
IdCardOcrResult extract_id_card_fields(const cv::Mat& image) {
  IdCardOcrResult r;
  const Json quality = assess_id_card_quality(image);
  r.metadata["quality"] = quality;
  if (!quality.value("ok", false)) {
    r.engine = "none";
    return r;
  }
  auto log = logging::get_logger("identity");
  try {
    std::string text;
    cv::Mat bgr = image;
    // A cv::Mat copy shares its pixels, but the conversion changes the channel count and so gets a
    // new buffer; the caller's picture stays as it is.
    if (image.channels() == 1) cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    // Tesseract is tried only when the text-box engine does not exist, not when that engine finds
    // no text.
    if (auto* engine = TextBoxOcr::instance()) {
      text = group_text_rows(engine->read(bgr));
      r.engine = ENGINE_TEXT_BOX;
    } else if (auto tess = tesseract_text(bgr)) {
      text = *tess;
      r.engine = ENGINE_TESSERACT;
    } else {
      log->info("no OCR engine is available");
      r.engine = "unavailable";
      r.metadata["hint"] =
          "no OCR engine is installed (run scripts/fetch-models.sh or install Tesseract)";
      return r;
    }
    const IdCardFields f = parse_id_fields(text);
    r.student_name = f.student_name;
    r.roll_number = f.roll_number;
    r.registration_number = f.registration_number;
    r.student_id = f.student_id;
    // Text without any recognised field still counts as readable from nine bytes on, so the name
    // can be searched in it.
    r.readable = f.student_name || f.roll_number || f.registration_number || f.student_id ||
                 trim(text).size() > 8;
    // The cut comes after parsing, so the fields may hold text from beyond the first 2000 bytes.
    r.raw_text = text.substr(0, 2000);
  } catch (const std::exception& e) {
    log->warning("OCR failed: {}", e.what());
    // Starting afresh drops fields set before the exception; the quality report must then be put
    // back.
    r = IdCardOcrResult{};
    r.engine = "error";
    r.metadata["quality"] = quality;
    r.metadata["error"] = std::string(e.what()).substr(0, 200);
  }
  return r;
}

// Decides from text evidence whether the picture shows an ID. Card outline and printed photo are
// supporting signs that do not suffice by themselves, and without a picture the text alone is
// judged.
IdDocumentCheck check_id_document(const cv::Mat& image, const std::string& ocr_text,
                                  bool uploaded) {
  IdDocumentCheck check;
  const std::string norm = normalize_identity_text(replace_lt(ocr_text));
  const auto word_list = split_words(norm);
  // As a set, a word repeated on the card counts once.
  const std::set<std::string> words(word_list.begin(), word_list.end());
  std::vector<std::string> long_words;
  for (const auto& w : words) {
    if (w.size() > 8) long_words.push_back(w);
  }
  // OCR often loses spaces, so a keyword may also sit inside a word of more than eight bytes:
  // "studentname" counts as "student". The minimum length keeps short keywords from turning up
  // there by chance.
  auto present = [&](const std::string& k, size_t min_len) {
    if (words.count(k)) return true;
    if (k.size() < min_len) return false;
    return std::any_of(long_words.begin(), long_words.end(),
                       [&](const std::string& w) { return w.find(k) != std::string::npos; });
  };
  std::set<std::string> issuer, field;
  for (const auto& k : ISSUER_WORDS) {
    if (present(k, 4)) issuer.insert(k);
  }
  for (const auto& k : FIELD_WORDS) {
    if (present(k, 5)) field.insert(k);
  }
  // Machine-readable line: a long run holding at least three "<".
  std::string upper;
  // Whitespace goes, line feeds included, because OCR may break a machine-readable line apart.
  // "P<UTO SAMPLE<<STUDENT<<<" becomes one run of 23 characters with six "<".
  for (char c : ocr_text) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      upper += char(std::toupper(static_cast<unsigned char>(c)));
  }
  bool mrz = false;
  {
    const std::regex run("[A-Z0-9<]{20,}");
    for (auto it = std::sregex_iterator(upper.begin(), upper.end(), run);
         it != std::sregex_iterator(); ++it) {
      // Ordinary capitals also form long runs once their spaces are gone; the three fillers tell
      // the two apart.
      const std::string s = it->str();
      if (std::count(s.begin(), s.end(), '<') >= 3) mrz = true;
    }
  }
  // Twelve digits in groups of four show a layout and not a valid number, so below at least one ID
  // word must accompany them.
  const bool aadhaar = std::regex_search(ocr_text, std::regex("\\b\\d{4}\\s?\\d{4}\\s?\\d{4}\\b"));
  const int id_words = int(issuer.size() + field.size());

  bool card_shape = false;
  if (!image.empty()) {
    try {
      // An uploaded file may be cropped to the card, so its own proportions can serve as the
      // outline. A camera frame's proportions say nothing about the card, so it needs the contour
      // search, as does an upload that does not fit.
      if (uploaded && fits_card_ratio(double(image.cols) / image.rows)) {
        card_shape = true;
      } else {
        cv::Mat grey, edges;
        if (image.channels() == 3) {
          cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        } else {
          grey = image;
        }
        cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0);
        cv::Canny(grey, edges, 50, 150);
        // Thickening the edges closes small gaps, so that a broken card border can become one
        // outer contour.
        cv::dilate(edges, edges, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)),
                   cv::Point(-1, -1), 2);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(edges, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        std::sort(contours.begin(), contours.end(), [](const auto& a, const auto& b) {
          return cv::contourArea(a) > cv::contourArea(b);
        });
        const double picture = double(image.cols) * image.rows;
        // Largest first, so the first contour under 12 percent of the picture ends the search. In
        // a 1280 by 720 frame that is 110592 pixels, about a card of 420 by 265.
        for (size_t i = 0; i < std::min<size_t>(5, contours.size()); ++i) {
          if (cv::contourArea(contours[i]) < 0.12 * picture) break;
          std::vector<cv::Point> poly;
          cv::approxPolyDP(contours[i], poly, 0.03 * cv::arcLength(contours[i], true), true);
          const auto rect = cv::minAreaRect(contours[i]);
          const double lo = std::min(rect.size.width, rect.size.height);
          const double hi = std::max(rect.size.width, rect.size.height);
          // Up to six corners leave room for rounded or partly covered ones. Since hi / lo is at
          // least 1, a card at any rotation is tested against the landscape range.
          if (poly.size() >= 4 && poly.size() <= 6 && lo > 0 && fits_card_ratio(hi / lo)) {
            card_shape = true;
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      logging::get_logger("identity")->debug("card shape check failed: {}", e.what());
    }
  }
  bool printed_photo = false;
  if (!image.empty()) {
    try {
      if (auto cascade = ai::load_cascade(ai::CASCADE_NAME)) {
        cv::Mat grey;
        if (image.channels() == 3) {
          cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        } else {
          grey = image;
        }
        std::vector<cv::Rect> faces;
        cascade->detectMultiScale(grey, faces, 1.1, 4, 0, cv::Size(24, 24));
        const double picture = double(image.cols) * image.rows;
        // A face under 8 percent of the picture is taken for the photo on a card, a larger one for
        // a person at the camera. At 1280 by 720 the limit is a square of about 271 pixels.
        for (const auto& f : faces) {
          if (f.area() < 0.08 * picture) printed_photo = true;
        }
      }
    } catch (const std::exception& e) {
      logging::get_logger("identity")->debug("printed photo check failed: {}", e.what());
    }
  }
  // Shortens the report alone, in alphabetical order; the decision below uses the full sets.
  auto first8 = [](const std::set<std::string>& s) {
    std::vector<std::string> v(s.begin(), s.end());
    if (v.size() > 8) v.resize(8);
    return v;
  };
  check.details = {{"issuer_words", first8(issuer)},
                   {"field_words", first8(field)},
                   {"mrz", mrz},
                   {"aadhaar_number", aadhaar},
                   {"card_shape", card_shape},
                   {"printed_photo", printed_photo}};
  // The strongest evidence comes first and names the reason. "Student Name" has an issuer word
  // plus a field word and passes on wording, while "Name Roll" has two field words and also needs
  // an outline or a printed photo.
  if (mrz) {
    check.looks_like_id = true;
    check.reason = "passport_mrz";
  } else if (aadhaar && id_words >= 1) {
    check.looks_like_id = true;
    check.reason = "aadhaar_number";
  } else if (!issuer.empty() && id_words >= 2) {
    check.looks_like_id = true;
    check.reason = "id_wording";
  } else if (id_words >= 2 && (card_shape || printed_photo)) {
    check.looks_like_id = true;
    check.reason = "card_with_fields";
  }
  return check;
}

// Counts how many words of the registered name appear in the text, in any order. One-letter
// initials are skipped, and a total of 0 means there was nothing to compare, so callers must test
// it before reading found == total as success.
std::pair<int, int> name_words_found(const std::string& registered_name,
                                     const std::string& id_text) {
  std::vector<std::string> wanted;
  for (const auto& w : split_words(normalize_identity_text(replace_lt(registered_name)))) {
    if (w.size() >= 2) wanted.push_back(w);
  }
  if (wanted.empty()) return {0, 0};
  const auto seen = split_words(normalize_identity_text(replace_lt(id_text)));
  std::string joined;
  for (const auto& w : seen) joined += w;
  std::string wanted_joined;
  for (const auto& w : wanted) wanted_joined += w;
  const int total = int(wanted.size());
  // Comparing without spaces accepts a name that OCR ran together or broke up: "SAM PLESTUDENT"
  // still holds "samplestudent".
  if (joined.find(wanted_joined) != std::string::npos) return {total, total};
  int found = 0;
  for (const auto& w : wanted) {
    const bool close = std::any_of(seen.begin(), seen.end(),
                                   [&](const std::string& s) { return close_words(w, s); });
    // Words of four or more bytes may lie anywhere in the joined text. Shorter ones must equal a
    // whole word, as they would too easily appear across a word border.
    if (close || (w.size() >= 4 && joined.find(w) != std::string::npos)) ++found;
  }
  return {found, total};
}

// Looks for the whole number, not a part of it: "1234" is not found in "91234". Numbers under four
// characters are refused because they turn up by chance.
bool number_on_id(const std::optional<std::string>& number, const std::string& id_text) {
  const std::string target = normalize_identifier(number);
  if (target.size() < 4) return false;
  for (const auto& line : split_lines(id_text)) {
    std::vector<std::string> runs;
    std::string cur;
    for (char c : normalize_identity_text(line)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        cur += c;
      } else if (!cur.empty()) {
        runs.push_back(cur);
        cur.clear();
      }
    }
    if (!cur.empty()) runs.push_back(cur);
    // Joins up to four neighbouring runs of one line, so "VK 1234 5678" gives "vk12345678" at the
    // third step. Runs of different lines are not joined.
    for (size_t i = 0; i < runs.size(); ++i) {
      std::string joined;
      for (size_t k = 0; k < 4 && i + k < runs.size(); ++k) {
        joined += runs[i + k];
        if (joined == target) return true;
      }
    }
  }
  return false;
}

// Weighs name and number together. A missing number does not count against the student, and a full
// name is enough for a match.
IdMatchResult match_id_card_to_student(const IdMatchInput& in) {
  std::string id_text;
  // Line feeds between the parts keep number_on_id from joining the end of one with the start of
  // the next.
  for (const auto* part :
       {&in.full_text, &in.ocr_name, &in.ocr_roll, &in.ocr_registration, &in.ocr_student_id}) {
    if (*part && !part->value().empty()) id_text += (id_text.empty() ? "" : "\n") + part->value();
  }
  // Bytes from 0x80 up belong to non-ASCII characters in UTF-8, so text in other scripts counts as
  // text too.
  const bool has_text = std::count_if(id_text.begin(), id_text.end(), [](unsigned char c) {
                          return std::isalpha(c) || c >= 0x80;
                        }) >= 3;
  IdMatchResult r;
  if (!in.readable && !has_text) {
    r.result = ID_UNREADABLE;
    r.message = MSG_UNREADABLE;
    r.details = {{"reason", "unreadable"}};
    return r;
  }
  const auto [found, total] = name_words_found(in.name.value_or(""), id_text);
  bool number = false;
  for (const auto* n : {&in.roll, &in.registration}) {
    if (*n && number_on_id(*n, id_text)) number = true;
  }
  r.details = {{"name_words_found", found},
               {"name_words", total},
               {"number_on_id", number},
               {"strong_checked", number},
               {"strong_ok", number},
               {"name_checked", total > 0 && has_text},
               {"name_ok", total > 0 && found == total}};
  // The order of cases matters. For a two-word name, one word found gives a partial match, the
  // same word plus the number a match, and the number alone a partial match. A mismatch needs
  // readable text and a name to look for; otherwise the card counts as unreadable.
  if (total > 0 && found == total) {
    r.result = ID_MATCH;
  } else if (number && found >= 1) {
    r.result = ID_MATCH;
  } else if (number || found >= 1) {
    r.result = ID_PARTIAL_MATCH;
  } else if (has_text && total > 0) {
    r.result = ID_MISMATCH;
  } else {
    r.result = ID_UNREADABLE;
  }
  r.message = r.result == ID_MATCH           ? MSG_MATCH
              : r.result == ID_PARTIAL_MATCH ? MSG_PARTIAL_MATCH
              : r.result == ID_MISMATCH      ? MSG_MISMATCH
                                             : MSG_UNREADABLE;
  return r;
}

cv::Mat selftest_card() {
  cv::Mat card(300, 640, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::putText(card, "Name SAMPLE STUDENT", {30, 110}, cv::FONT_HERSHEY_SIMPLEX, 1.2, {20, 20, 20},
              3);
  cv::putText(card, "Roll No VK12345678", {30, 200}, cv::FONT_HERSHEY_SIMPLEX, 1.2, {20, 20, 20},
              3);
  return card;
}

int selftest() {
  // Runs before settings are read: the models come from the bundle alone.
  set_identity_model_dirs(std::vector<std::filesystem::path>{config::bundle_dir() / "models"});
  // Logging is not set up yet and would write to standard output, which
  // carries only the result line: send it to standard error meanwhile.
  std::fflush(stdout);
  // Keeps the real standard output reachable while its descriptor points at standard error.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const IdCardOcrResult r = extract_id_card_fields(selftest_card());
  // Buffered log text must leave before the descriptor is restored, or it would land in front of
  // the result line.
  std::fflush(stdout);
  if (saved_stdout >= 0) {
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
  }
  std::string roll = r.roll_number.value_or("");
  std::transform(roll.begin(), roll.end(), roll.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // Reading the card with Tesseract counts as a failure, because the test is about the bundled
  // models.
  const bool pass = r.engine == ENGINE_TEXT_BOX && roll == "VK12345678";
  std::cout << "OCR selftest: " << (pass ? "PASS" : "FAIL") << " engine=" << r.engine << " roll='"
            << (r.roll_number ? *r.roll_number : std::string("none")) << "'" << std::endl;
  return pass ? 0 : 1;
}

}  // namespace ovira::identity
