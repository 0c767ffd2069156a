#pragma once

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ovira::identity {

using Json = nlohmann::json;

inline constexpr const char* ID_MATCH = "ID_MATCH";
inline constexpr const char* ID_PARTIAL_MATCH = "ID_PARTIAL_MATCH";
inline constexpr const char* ID_MISMATCH = "ID_MISMATCH";
inline constexpr const char* ID_UNREADABLE = "ID_UNREADABLE";
inline constexpr const char* ID_NOT_AN_ID = "ID_NOT_AN_ID";

inline constexpr const char* MSG_MATCH = "ID verified successfully.";
inline constexpr const char* MSG_PARTIAL_MATCH =
    "We could not completely verify your ID. Please make sure the whole ID, with your name, is "
    "clearly visible.";
inline constexpr const char* MSG_MISMATCH =
    "The name on the ID could not be matched with your registered student information. Your "
    "examination can continue, but this verification has been recorded for review.";
inline constexpr const char* MSG_UNREADABLE =
    "The ID image is not clear. Please capture the ID again.";
inline constexpr const char* MSG_NOT_AN_ID =
    "This does not look like an ID. Please show a photo ID with your name: school ID, Aadhaar, "
    "passport, Emirates ID, visa or national ID.";

// Engine labels of an OCR result.
inline constexpr const char* ENGINE_TEXT_BOX = "rapidocr";
inline constexpr const char* ENGINE_TESSERACT = "tesseract";

struct IdCardOcrResult {
  std::string raw_text;
  std::optional<std::string> student_name;
  std::optional<std::string> student_id;
  std::optional<std::string> registration_number;
  std::optional<std::string> roll_number;
  bool readable = false;
  std::string engine = "none";
  Json metadata = Json::object();
};

struct IdDocumentCheck {
  bool looks_like_id = false;
  std::string reason = "not_an_id";
  Json details = Json::object();
};

struct IdMatchResult {
  std::string result;
  std::string message;
  Json details = Json::object();
  bool allow_continue = true;
};

// Fields parsed from OCR text.
struct IdCardFields {
  std::optional<std::string> student_name;
  std::optional<std::string> student_id;
  std::optional<std::string> registration_number;
  std::optional<std::string> roll_number;
};

// One text box of the text-box engine: corners top-left, top-right,
// bottom-right, bottom-left.
struct TextBox {
  std::vector<cv::Point2f> corners;
  std::string text;
  float score = 0.0F;
};

std::string normalize_identity_text(const std::optional<std::string>& text);
std::string normalize_identifier(const std::optional<std::string>& text);

// {"ok", "reason", "blur_var", "width", "height"}.
Json assess_id_card_quality(const cv::Mat& image);

// Reads the card: quality gate, OCR (text-box engine, else Tesseract), fields.
IdCardOcrResult extract_id_card_fields(const cv::Mat& image);

// Rows of boxes, tilt-corrected: rows joined by line feeds.
std::string group_text_rows(const std::vector<TextBox>& boxes);
IdCardFields parse_id_fields(const std::string& text);

IdDocumentCheck check_id_document(const cv::Mat& image, const std::string& ocr_text, bool uploaded);

struct IdMatchInput {
  std::optional<std::string> ocr_name, ocr_roll, ocr_registration, ocr_student_id, full_text;
  std::optional<std::string> name, roll, registration, student_id;
  bool readable = false;
};
IdMatchResult match_id_card_to_student(const IdMatchInput& in);

// (found, total) name words of `registered_name` in `id_text`.
std::pair<int, int> name_words_found(const std::string& registered_name,
                                     const std::string& id_text);
bool number_on_id(const std::optional<std::string>& number, const std::string& id_text);

// The packaging self-test: reads a drawn card, prints one line, returns the
// exit code.
cv::Mat selftest_card();
int selftest();

}  // namespace ovira::identity
