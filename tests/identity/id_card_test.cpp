/*
 * Checks how an ID card picture becomes a verdict, from text clean-up and picture quality through
 * OCR and field parsing to the comparison with the student's record. The rule tests pass text or
 * hand-made boxes straight in, so their results do not depend on an OCR engine. The OCR tests then
 * draw a card with known contents, read it back flat or tilted, and pass the text to the same
 * parsing and matching functions. They skip themselves when the engine's models or language data
 * are not installed. The model directory is set once, before the first test runs.
 */
#include "app/identity/id_card.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/identity/ocr_engine.h"
#include "identity/cards.h"

namespace ovira::identity {
namespace {

using testing::CardText;
using testing::draw_card;
using testing::place_on_scene;

// Points the model lookup at the repository's models before any test asks for an engine.
class ModelsDir : public ::testing::Environment {
 public:
  void SetUp() override {
    set_identity_model_dirs(std::vector<std::filesystem::path>{OVIRA_MODELS_DIR});
  }
};
// Registration happens during static initialisation, ahead of the test run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ModelsDir);

// A null instance means the engine could not be set up; the tests that need it skip instead of
// failing.
bool have_text_box_engine() {
  return TextBoxOcr::instance() != nullptr;
}

std::string upper(std::string s) {
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(NormalizeIdentityText, FoldsCasePunctuationAndWidth) {
  EXPECT_EQ(normalize_identity_text(std::nullopt), "");
  // Punctuation turns into a space and runs of spaces collapse to one, so words stay apart.
  // Identifiers, below, lose their separators altogether.
  EXPECT_EQ(normalize_identity_text("  Aarav   SHARMA-Jr. "), "aarav sharma jr");
  EXPECT_EQ(normalize_identity_text("\xEF\xBC\xA1\xEF\xBC\xA2"), "ab");  // full-width A B
  EXPECT_EQ(normalize_identifier("VK-1234 5678"), "vk12345678");
}

TEST(AssessIdCardQuality, GatesSizeAndSharpness) {
  EXPECT_EQ(assess_id_card_quality(cv::Mat())["reason"], "no_image");
  // cv::Mat takes rows before columns, so this picture is 199 wide and the next one 119 high;
  // either side alone is enough for a refusal.
  EXPECT_EQ(assess_id_card_quality(cv::Mat(300, 199, CV_8UC3, cv::Scalar(0)))["reason"],
            "low_resolution");
  EXPECT_EQ(assess_id_card_quality(cv::Mat(119, 300, CV_8UC3, cv::Scalar(0)))["reason"],
            "low_resolution");
  // Large enough, but a uniform grey has no edges, so sharpness is what rejects it.
  EXPECT_EQ(assess_id_card_quality(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)))["reason"],
            "blurry");
  const Json ok = assess_id_card_quality(draw_card({}));
  EXPECT_TRUE(ok["ok"]);
  EXPECT_EQ(ok["width"], 640);
  EXPECT_GT(ok["blur_var"].get<double>(), 25.0);
}

TEST(MatchIdCardToStudent, NameAndNumberRules) {
  struct Case {
    const char* text;
    const char* name;
    const char* roll;
    const char* expected;
  };
  // A doubled letter is forgiven ("Sharrma"), a different one is not ("Sharda" leaves one word of
  // two). Initials are not required. A number without the surname gives a partial match; one split
  // over two lines, or as short as "123", counts for nothing. With neither name nor number to look
  // for, the result is unreadable even though the text was readable.
  const Case cases[] = {
      {"AARAVSHARMA", "Aarav Sharma", nullptr, ID_MATCH},
      {"P<INDSHARMA<<AARAV<<<<", "Aarav Sharma", nullptr, ID_MATCH},
      {"Aaravv Sharrma", "Aarav Sharma", nullptr, ID_MATCH},
      {"Aarav Sharda", "Aarav Sharma", nullptr, ID_PARTIAL_MATCH},
      {"VERMA", "A. K. Verma", nullptr, ID_MATCH},
      {"Roll VK 1234-5678\nBHATT", "Aarav Sharma", "VK-1234 5678", ID_PARTIAL_MATCH},
      {"Roll VK 1234-5678\nSHARMA", "Aarav Sharma", "VK-1234 5678", ID_MATCH},
      {"Roll VK 1234\n5678", "Zed Quill", "VK-1234 5678", ID_MISMATCH},
      {"Code 123 Zed Quill", "Nobody Here", "123", ID_MISMATCH},
      {"SOMETHING ELSE ENTIRELY", "", nullptr, ID_UNREADABLE},
  };
  for (const auto& c : cases) {
    IdMatchInput in;
    in.full_text = c.text;
    in.name = c.name;
    if (c.roll) in.roll = c.roll;
    in.readable = true;
    const auto r = match_id_card_to_student(in);
    EXPECT_EQ(r.result, c.expected) << c.text << " vs " << c.name;
    EXPECT_TRUE(r.allow_continue);
  }
  IdMatchInput empty;
  empty.name = "Aarav Sharma";
  const auto unreadable = match_id_card_to_student(empty);
  EXPECT_EQ(unreadable.result, ID_UNREADABLE);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(unreadable.details, (Json{{"reason", "unreadable"}}));
}

TEST(ParseIdFields, LabelsNextLineAndFallbacks) {
  // The name stands on the line after its label, while the roll number shares its label's line.
  auto f = parse_id_fields("QUORVANE INSTITUTE\nRoll No: VK12345678\nName:\nASHA VERMA\n");
  EXPECT_EQ(f.roll_number, "VK12345678");
  EXPECT_EQ(f.student_name, "ASHA VERMA");
  // Without labels, the name comes from a line of words and the number from its shape.
  f = parse_id_fields("REPUBLIC OF NOWHERE\nAB-1234567\n");
  EXPECT_EQ(f.student_name, "REPUBLIC OF NOWHERE");
  EXPECT_EQ(f.roll_number, "AB-1234567");
  f = parse_id_fields("Reg No. 55-771\nAdmission 9912");
  EXPECT_EQ(f.registration_number, "55-771");
  EXPECT_EQ(f.student_id, "9912");
}

TEST(GroupTextRows, TiltedBoxesOnOneLineFormOneRow) {
  // Three words on one printed line slanted by 10°, and a second line below.
  const double a = 10.0 * CV_PI / 180.0;
  // Places a 90×30 word box in the line's own slanted coordinates. At 400 along, the slant lowers
  // a box by about 69 px, more than the 60 px between the lines, so "VK1" starts lower than "Name"
  // and sorting by height alone would misplace it.
  auto box = [&](double along, double down, const char* text) {
    auto at = [&](double u, double v) {
      return cv::Point2f(float(100 + u * std::cos(a) - v * std::sin(a)),
                         float(100 + u * std::sin(a) + v * std::cos(a)));
    };
    return TextBox{
        {at(along, down), at(along + 90, down), at(along + 90, down + 30), at(along, down + 30)},
        text,
        0.9F};
  };
  // The words are given out of reading order on purpose; the grouping has to sort them along the
  // line.
  const std::vector<TextBox> boxes{box(200, 0, "No"), box(0, 0, "Roll"), box(400, 0, "VK1"),
                                   box(0, 60, "Name")};
  EXPECT_EQ(group_text_rows(boxes), "Roll No VK1\nName");
}

TEST(CheckIdDocument, TextRules) {
  const cv::Mat none;
  EXPECT_EQ(check_id_document(none, "REPUBLIC OF INDIA Passport", false).reason, "id_wording");
  EXPECT_EQ(check_id_document(none, "P<INDSHARMA<<AARAV<<<<<<<<", false).reason, "passport_mrz");
  EXPECT_EQ(check_id_document(none, "DOB 1234 5678 9012", false).reason, "aadhaar_number");
  // The same twelve digits as above, without "DOB" beside them, are not enough.
  EXPECT_FALSE(check_id_document(none, "1234 5678 9012", false).looks_like_id);
  // 856 by 540 is a ratio of about 1.585, that of a standard bank-size card.
  const cv::Mat upload(540, 856, CV_8UC3, cv::Scalar(255, 255, 255));
  const auto card = check_id_document(upload, "Name Roll", true);
  EXPECT_EQ(card.reason, "card_with_fields");
  EXPECT_TRUE(card.details["card_shape"]);
}

TEST(CheckIdDocument, HandwrittenNoteIsNotAnId) {
  cv::Mat page(720, 1280, CV_8UC3, cv::Scalar(245, 245, 245));
  cv::putText(page, "Asha Verma", {300, 360}, cv::FONT_HERSHEY_SCRIPT_SIMPLEX, 2.0, {40, 40, 40},
              3);
  // The written words are passed in as text, so the refusal does not rest on failed reading: a
  // name alone is no sign of an ID.
  const auto check = check_id_document(page, "Asha Verma", false);
  EXPECT_FALSE(check.looks_like_id);
  EXPECT_EQ(check.reason, "not_an_id");
}

TEST(ExtractIdCardFields, SelftestCardByTextBoxEngine) {
  if (!have_text_box_engine())
    GTEST_SKIP() << "OCR models not in models/ocr (run scripts/fetch-models.sh)";
  const auto r = extract_id_card_fields(selftest_card());
  EXPECT_EQ(r.engine, ENGINE_TEXT_BOX);
  ASSERT_TRUE(r.roll_number);
  EXPECT_EQ(upper(*r.roll_number), "VK12345678");
  EXPECT_TRUE(r.readable);
}

TEST(ExtractIdCardFields, DrawnCardsFlatAndRotatedOnAScene) {
  if (!have_text_box_engine())
    GTEST_SKIP() << "OCR models not in models/ocr (run scripts/fetch-models.sh)";
  const cv::Mat photo = cv::imread(testing::GRACE_HOPPER);
  const cv::Mat card = draw_card({}, photo);
  for (double degrees : {0.0, 5.0, -7.0}) {
    // At 0° the bare card is read, like an upload; the other angles put it on the larger scene.
    const auto r = extract_id_card_fields(degrees == 0.0 ? card : place_on_scene(card, degrees));
    SCOPED_TRACE(r.raw_text);
    EXPECT_EQ(r.engine, ENGINE_TEXT_BOX);
    // The fields are filled by position: what was read from the card first, then the student's
    // record, then readability. Most have interchangeable types, so a swapped pair would still
    // compile.
    IdMatchInput in{r.student_name, r.roll_number, r.registration_number, r.student_id, r.raw_text,
                    "Asha Verma",   "VK12345678",  std::nullopt,          std::nullopt, r.readable};
    EXPECT_EQ(match_id_card_to_student(in).result, ID_MATCH) << "rotated " << degrees;
    ASSERT_TRUE(r.roll_number) << degrees;
    EXPECT_EQ(normalize_identifier(r.roll_number), "vk12345678") << degrees;
  }
}

TEST(TesseractText, ReadsTheDrawnCards) {
  const cv::Mat card = draw_card({});
  const auto text = tesseract_text(card);
  if (!text) GTEST_SKIP() << "Tesseract English data not installed";
  const auto f = parse_id_fields(*text);
  SCOPED_TRACE(*text);
  ASSERT_TRUE(f.roll_number);
  EXPECT_EQ(normalize_identifier(f.roll_number), "vk12345678");
  EXPECT_EQ(name_words_found("Asha Verma", *text), std::make_pair(2, 2));
  // A held card, tilted on a webcam scene.
  const auto held = tesseract_text(place_on_scene(card, 5.0)).value_or("");
  // Had nothing been read, the empty text would yield no roll number and fail here with a message,
  // rather than through an empty optional.
  EXPECT_EQ(normalize_identifier(parse_id_fields(held).roll_number), "vk12345678") << held;
}

TEST(ExtractIdCardFields, APageThatIsNotAnId) {
  if (!have_text_box_engine())
    GTEST_SKIP() << "OCR models not in models/ocr (run scripts/fetch-models.sh)";
  const cv::Mat coffee = cv::imread(testing::COFFEE);
  ASSERT_FALSE(coffee.empty());
  const auto r = extract_id_card_fields(coffee);
  // Whatever the engine reads in this photo goes into the check, so stray text must not be taken
  // for ID wording.
  const auto check = check_id_document(coffee, r.raw_text, false);
  EXPECT_FALSE(check.looks_like_id) << r.raw_text;
}

}  // namespace
}  // namespace ovira::identity
