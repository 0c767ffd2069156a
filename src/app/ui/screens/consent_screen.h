#pragma once

// The page read before an exam starts: the checklist, the exam's own
// instructions and the monitoring notice, with a consent box to tick.

#include <QWidget>
#include <nlohmann/json.hpp>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QTextBrowser;

namespace ovira::ui::brand {
class ZephyrionLogo;
}

namespace ovira::ui::screens {

// Usable English instructions from the exam record's "instructions" (text
// or a map of languages), or none.
std::optional<QString> normalize_exam_instructions(const nlohmann::ordered_json& value);
// An administrator-editable plain block as HTML: bands, subheadings, bullet
// lists (indented lines continue an item) and paragraphs.
QString plain_block_html(const QString& block);
// Marks the place of the palette picture in imported instructions until the
// legend replaces it.
inline constexpr const char* PALETTE_TOKEN = "HVQUESTIONPALETTELEGEND";
// The exam palette's legend as a one-row table.
QString palette_legend_html();
// Imported HTML instructions cleaned like question text, the palette picture
// after the words "question palette" replaced by the legend.
QString instructions_html(const QString& html);
// The whole page as HTML.
QString consent_html(bool secondary_camera_required, const std::optional<QString>& instructions);

class ConsentScreen : public QWidget {
  Q_OBJECT

 public:
  explicit ConsentScreen(QWidget* parent = nullptr);
  void apply_exam(bool secondary_camera_required, const std::optional<QString>& instructions,
                  bool zephyrion_branding = false);
  void apply_ui_copy();

  QCheckBox* check = nullptr;
  QLabel* warn = nullptr;
  QTextBrowser* document() const { return doc_; }
  QPushButton* continue_button() const { return continue_; }
  QLabel* subtitle() const { return subtitle_; }
  brand::ZephyrionLogo* zephyrion_logo() const { return zephyrion_; }

 Q_SIGNALS:
  void accepted();
  void cancelled();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  brand::ZephyrionLogo* zephyrion_ = nullptr;
  QTextBrowser* doc_ = nullptr;
  QPushButton* continue_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace ovira::ui::screens
