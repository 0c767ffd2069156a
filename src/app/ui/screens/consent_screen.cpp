#include "app/ui/screens/consent_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "app/proctoring/copy_pack.h"
#include "app/questions/renderer.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/reading_page.h"
#include "app/ui/ui_copy.h"

namespace ovira::ui::screens {

namespace {

QString without_tags(const QString& text) {
  static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
  return QString(text).replace(tags, QStringLiteral(" "));
}

bool mostly_indic(const QString& text) {
  int indic = 0;
  int ascii = 0;
  for (const QChar c : without_tags(text)) {
    const auto u = c.unicode();
    if ((u >= 0x0900 && u <= 0x097F) || (u >= 0x0A80 && u <= 0x0AFF)) ++indic;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) ++ascii;
  }
  return indic >= 20 && indic > ascii;
}

bool looks_english(const QString& text) {
  static const QRegularExpression run(QStringLiteral("[A-Za-z]{8,}"));
  const QString plain = without_tags(text).trimmed();
  return !plain.isEmpty() && !mostly_indic(text) && run.match(plain).hasMatch();
}

std::optional<QString> from_languages(const nlohmann::ordered_json& map) {
  for (const char* key : {"English", "english", "ENGLISH", "en", "En"}) {
    const auto it = map.find(key);
    if (it != map.end() && it->is_string() && looks_english(qs(it->get<std::string>()))) {
      return qs(it->get<std::string>()).trimmed();
    }
  }
  for (const auto& [key, value] : map.items()) {
    if (value.is_string() && looks_english(qs(value.get<std::string>()))) {
      return qs(value.get<std::string>()).trimmed();
    }
  }
  return std::nullopt;
}

bool is_rule(const QString& line) {
  static const QRegularExpression rule(QStringLiteral("^[\\s═=─━_-]*$"));
  static const QRegularExpression marks(QStringLiteral("[═=─━_-]"));
  return rule.match(line).hasMatch() && line.count(marks) >= 6;
}

QString section_band(const QString& title) {
  return QStringLiteral(
             "<table width=\"100%\" cellpadding=\"6\" style=\"margin-top:14px;\"><tr><td "
             "style=\"background:#e8eefc;color:#0b3d91;font-weight:800;font-size:15px;\">%1</td>"
             "</tr></table>")
      .arg(title);
}

// Administrator-editable plain blocks: rule-framed titles become bands,
// "•" lines bullet lists, other lines paragraphs.
QString plain_block_html(const QString& block) {
  const QStringList lines = block.split(QLatin1Char('\n'));
  QString html;
  bool in_list = false;
  auto end_list = [&] {
    if (in_list) html += QStringLiteral("</ul>");
    in_list = false;
  };
  for (int i = 0; i < lines.size(); ++i) {
    const QString line = lines[i];
    const QString t = line.trimmed();
    if (t.isEmpty() || is_rule(line)) {
      end_list();
      continue;
    }
    if (i > 0 && i + 1 < lines.size() && is_rule(lines[i - 1]) && is_rule(lines[i + 1])) {
      end_list();
      html += section_band(t.toHtmlEscaped());
      continue;
    }
    if (t.startsWith(QChar(0x2022))) {
      if (!in_list) html += QStringLiteral("<ul style=\"margin-left:18px;\">");
      in_list = true;
      QString item = t;
      while (!item.isEmpty() && (item[0] == QChar(0x2022) || item[0].isSpace())) item.remove(0, 1);
      html += QStringLiteral("<li>") + item.toHtmlEscaped() + QStringLiteral("</li>");
      continue;
    }
    end_list();
    html += QStringLiteral("<p>") + t.toHtmlEscaped() + QStringLiteral("</p>");
  }
  end_list();
  return html;
}

}  // namespace

std::optional<QString> normalize_exam_instructions(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return from_languages(value);
  QString text = value.is_string() ? qs(value.get<std::string>()) : qs(value.dump());
  text = text.trimmed();
  if (text.isEmpty() || text == QLatin1String("[object Object]") ||
      text.startsWith(QStringLiteral("Imported from paper API"), Qt::CaseInsensitive)) {
    return std::nullopt;
  }
  if (text.startsWith(QLatin1Char('{')) &&
      (text.contains(QStringLiteral("English")) || text.contains(QStringLiteral("Hindi")))) {
    const auto parsed = nlohmann::ordered_json::parse(to_std(text), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return from_languages(parsed);
  }
  if (mostly_indic(text)) return std::nullopt;
  return text;
}

QString consent_html(bool secondary_camera_required, const std::optional<QString>& instructions) {
  QString html = QStringLiteral("<style>") + reading::doc_css() + QStringLiteral("</style>");
  html += plain_block_html(copy::text({"consent", "checklist"}, ""));
  if (secondary_camera_required) {
    html += plain_block_html(copy::text({"consent", "secondary_extra"}, ""));
  }
  html += plain_block_html(qs(proctoring::copy::os_tips_for_current_os()));
  if (instructions) {
    html += section_band(QStringLiteral("EXAM INSTRUCTIONS"));
    // Imported instructions are HTML from outside: cleaned like question text.
    const bool is_html = instructions->contains(QLatin1Char('<'));
    html += is_html
                ? qs(questions::render_question_html(to_std(*instructions), std::nullopt, false))
                : plain_block_html(*instructions);
  }
  html += plain_block_html(copy::text({"consent", "dos_donts"}, ""));
  if (secondary_camera_required) {
    html += plain_block_html(copy::text({"consent", "secondary_monitoring"}, ""));
  }
  return html;
}

ConsentScreen::ConsentScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("ConsentScreen");
  setStyleSheet(reading::reading_qss());
  auto* outer = new QHBoxLayout(this);
  QVBoxLayout* col = reading::centred_column(outer);
  title_ = new QLabel(this);
  title_->setObjectName("ReadingTitle");
  title_->setWordWrap(true);
  col->addWidget(reading::header(nullptr, title_, nullptr));
  doc_ = new QTextBrowser(this);
  doc_->setObjectName("DocCard");
  doc_->setOpenLinks(false);
  doc_->setAccessibleName(QStringLiteral("Exam instructions"));
  col->addWidget(doc_, 1);
  auto [panel, panel_col] = reading::agree_panel();
  check = new QCheckBox(panel);
  panel_col->addWidget(check);
  warn = new QLabel(panel);
  warn->setObjectName("FormError");
  warn->setWordWrap(true);
  warn->hide();
  panel_col->addWidget(warn);
  auto* buttons = new QHBoxLayout();
  cancel_ = new QPushButton(panel);
  cancel_->setObjectName("outline");
  continue_ = new QPushButton(panel);
  continue_->setObjectName("primaryAction");
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(continue_);
  panel_col->addLayout(buttons);
  col->addWidget(panel);
  connect(cancel_, &QPushButton::clicked, this, &ConsentScreen::cancelled);
  connect(continue_, &QPushButton::clicked, this, [this] {
    if (!check->isChecked()) {
      warn->setText(copy::text({"consent", "must_confirm"},
                               "You must confirm the instructions and consent before starting."));
      warn->show();
      return;
    }
    warn->hide();
    Q_EMIT accepted();
  });
  connect(check, &QCheckBox::toggled, this, [this](bool on) {
    if (on) warn->hide();
  });
  apply_ui_copy();
}

void ConsentScreen::apply_ui_copy() {
  title_->setText(copy::text({"consent", "title"}, "Exam instructions & monitoring notice"));
  check->setText(copy::text({"consent", "checkbox_label"},
                            "I have read the do’s and don’ts and consent to monitoring for this "
                            "exam."));
  continue_->setText(copy::text({"consent", "continue_label"}, "Continue"));
  cancel_->setText(copy::text({"consent", "cancel_label"}, "Cancel"));
}

void ConsentScreen::apply_exam(bool secondary_camera_required,
                               const std::optional<QString>& instructions, bool) {
  check->setChecked(false);
  warn->clear();
  warn->hide();
  doc_->setHtml(consent_html(secondary_camera_required, instructions));
  doc_->verticalScrollBar()->setValue(0);
}

}  // namespace ovira::ui::screens
