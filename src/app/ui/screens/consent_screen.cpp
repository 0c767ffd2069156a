/*
 * Turns editable text blocks and an exam's imported instructions into one HTML page and shows it
 * above a consent box. consent_html joins the parts in page order: plain blocks go through
 * plain_block_html, while imported instructions are first reduced to usable English by
 * normalize_exam_instructions and then, if they hold markup, cleaned by instructions_html. The
 * widget starts with a page for no particular exam; apply_exam swaps in the chosen exam's page and
 * clears an earlier tick. The Continue button follows the tick box, so accepted is emitted with
 * the box ticked.
 */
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
#include "app/questions/sanitize.h"
#include "app/ui/brand_logo.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/reading_page.h"
#include "app/ui/ui_copy.h"
#include "app/ui/widgets/exam_widgets.h"

namespace ovira::ui::screens {

namespace {

// Each tag becomes a space, not nothing, so that words on both sides of a tag do not run together.
// The language checks below count letters, and tag and attribute names would otherwise count as
// English.
QString without_tags(const QString& text) {
  static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
  return QString(text).replace(tags, QStringLiteral(" "));
}

// Counts Devanagari and Gujarati characters against Latin letters outside tags. At least 20 are
// needed, so a few quoted words do not decide: 25 Indic and 10 Latin gives true, 15 Indic and no
// Latin gives false.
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

// One unbroken run of eight Latin letters is the test for real prose: "Instructions" passes, while
// "Read all" fails because its longest run is four. Empty text fails too.
bool looks_english(const QString& text) {
  static const QRegularExpression run(QStringLiteral("[A-Za-z]{8,}"));
  const QString plain = without_tags(text).trimmed();
  return !plain.isEmpty() && !mostly_indic(text) && run.match(plain).hasMatch();
}

// Two passes: the usual English keys in this order, then the other values in the order the map
// holds them, because an English text may sit under an unexpected key. A value that is not a
// string or does not look English is passed over, even under an English key.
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

// An empty line matches the first pattern as well; the count of six marks is what tells a rule
// from a blank line or a short dash. "=== ===" is a rule, "-----" is not.
bool is_rule(const QString& line) {
  static const QRegularExpression rule(QStringLiteral("^[\\s═=─━_-]*$"));
  static const QRegularExpression marks(QStringLiteral("[═=─━_-]"));
  return rule.match(line).hasMatch() && line.count(marks) >= 6;
}

// A tinted full-width band that starts a document section; `title` is
// already escaped.
QString section_band(const QString& title, bool first = false) {
  // Both values go into one arg call, so a "%2" inside the title is not taken for the margin. The
  // margin text made here with 18 is searched for literally by consent_html, so the two must
  // change together.
  return QStringLiteral(
             "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"8\" "
             "style=\"margin-top:%2px;margin-bottom:8px;\"><tr><td style=\"background:#eef3fc;"
             "color:#0b3d91;font-size:13px;font-weight:800;letter-spacing:0.6px;\">%1</td></tr>"
             "</table>")
      .arg(title, first ? QStringLiteral("0") : QStringLiteral("18"));
}

// Looks at the first character alone, so the caller must trim the line first.
bool is_bullet(const QString& trimmed) {
  return trimmed.startsWith(QChar(0x2022));
}

}  // namespace

// Administrator-editable plain blocks: rule-framed titles become bands,
// "•" lines bullet lists (an indented line continues the item above), a
// short line over a list its subheading, and other lines paragraphs. Lines
// that follow each other without an empty line between them are one
// paragraph: the blocks are wrapped by hand at about 90 characters, and a
// paragraph per line broke sentences in the middle.
QString plain_block_html(const QString& block) {
  // items and paragraph are buffers for the block being read. At most one of them holds text at a
  // time: a bullet closes the paragraph before it, and a paragraph line closes the list before it.
  // That keeps the output in the order of the input.
  const QStringList lines = block.split(QLatin1Char('\n'));
  QString html;
  QStringList items;
  QString paragraph;
  // Does nothing without items, so it may be called at each boundary without leaving an empty list
  // in the page.
  auto end_list = [&] {
    if (items.isEmpty()) return;
    html += QStringLiteral(
        "<ul style=\"margin-top:2px;margin-bottom:8px;margin-left:18px;-qt-list-indent:0;\">");
    for (const QString& item : items) {
      html += QStringLiteral(
                  "<li style=\"margin-top:4px;margin-bottom:4px;font-size:15px;"
                  "line-height:150%;color:#243b53;\">") +
              item.toHtmlEscaped() + QStringLiteral("</li>");
    }
    html += QStringLiteral("</ul>");
    items.clear();
  };
  // The text is escaped at this point, once the lines are joined, so a "<" typed in a block shows
  // as a character.
  auto end_paragraph = [&] {
    if (paragraph.isEmpty()) return;
    html += QStringLiteral(
                "<p style=\"margin-top:4px;margin-bottom:4px;font-size:15px;line-height:150%;"
                "color:#243b53;\">") +
            paragraph.toHtmlEscaped() + QStringLiteral("</p>");
    paragraph.clear();
  };
  auto end_all = [&] {
    end_list();
    end_paragraph();
  };
  // Looks ahead past blank lines and rules for the next line with words; empty at the end of the
  // block. It does not move the main loop on.
  auto next_content = [&](int i) -> QString {
    for (int j = i + 1; j < lines.size(); ++j) {
      const QString t = lines[j].trimmed();
      if (!t.isEmpty() && !is_rule(lines[j])) return t;
    }
    return {};
  };
  for (int i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    const QString t = line.trimmed();
    // A blank line or rule ends whatever is open and prints nothing itself.
    if (t.isEmpty() || is_rule(line)) {
      end_all();
      continue;
    }
    // A title needs a rule directly above and directly below, so the first and last lines of a
    // block can never be one. The rules around it have their own turn in the loop and are dropped
    // there.
    if (i > 0 && i + 1 < lines.size() && is_rule(lines[i - 1]) && is_rule(lines[i + 1])) {
      end_all();
      html += section_band(t.toHtmlEscaped());
      continue;
    }
    // Repeated bullet signs and the spaces after them are stripped, since the list item draws its
    // own marker.
    if (is_bullet(t)) {
      end_paragraph();
      QString item = t;
      while (!item.isEmpty() && (item[0] == QChar(0x2022) || item[0].isSpace())) item.remove(0, 1);
      items << item;
      continue;
    }
    // The indent must be read from the untrimmed line. It counts only while a list is open: after
    // a blank line the items are flushed, and the same indented line starts a paragraph.
    const bool indented = line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'));
    if (indented && !items.isEmpty()) {
      items.last() += QLatin1Char(' ') + t;
      continue;
    }
    // "Before you start:" has 17 characters, so with a bullet as the next line of words it becomes
    // a subheading, even across a blank line. This test must come before the paragraph step, which
    // would take the line as prose.
    if (t.size() <= 60 && is_bullet(next_content(i))) {
      end_all();
      html += QStringLiteral(
                  "<p style=\"margin-top:14px;margin-bottom:4px;font-size:15px;font-weight:700;"
                  "color:#102a43;\">") +
              t.toHtmlEscaped() + QStringLiteral("</p>");
      continue;
    }
    end_list();
    paragraph += (paragraph.isEmpty() ? QString() : QStringLiteral(" ")) + t;
  }
  // A block need not end with a blank line; without this its last list or paragraph would be lost.
  end_all();
  return html;
}

// A map must yield a text that looks English, whereas plain text is refused only when empty, a
// known filler or mostly Indic. So a short plain "Be on time" is kept, but the same words as a map
// value are not.
std::optional<QString> normalize_exam_instructions(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return from_languages(value);
  QString text = value.is_string() ? qs(value.get<std::string>()) : qs(value.dump());
  text = text.trimmed();
  // "[object Object]" is what JavaScript prints for an object turned into a string, so it carries
  // no instructions.
  if (text.isEmpty() || text == QLatin1String("[object Object]") ||
      text.startsWith(QStringLiteral("Imported from paper API"), Qt::CaseInsensitive)) {
    return std::nullopt;
  }
  // The language map may arrive as a string holding JSON. Parsing runs with exceptions off: broken
  // JSON comes back as discarded and the text goes on as plain text, while a valid map without
  // English gives none.
  if (text.startsWith(QLatin1Char('{')) &&
      (text.contains(QStringLiteral("English")) || text.contains(QStringLiteral("Hindi")))) {
    const auto parsed = nlohmann::ordered_json::parse(to_std(text), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return from_languages(parsed);
  }
  if (mostly_indic(text)) return std::nullopt;
  return text;
}

QString palette_legend_html() {
  QString cells;
  for (const auto& entry : widgets::legend_entries()) {
    cells += QStringLiteral(
                 "<td width=\"18\" bgcolor=\"%1\">&nbsp;</td>"
                 "<td style=\"padding:0px 14px 0px 4px;font-size:13px;font-weight:600;"
                 "color:#102a43;\">%2</td>")
                 .arg(entry.colour, entry.text.toHtmlEscaped());
  }
  return QStringLiteral(
             "<table cellspacing=\"4\" cellpadding=\"3\" "
             "style=\"margin-top:6px;margin-bottom:6px;\"><tr>") +
         cells + QStringLiteral("</tr></table>");
}

// The picture is swapped for a plain-letter token before cleaning, and the token for the legend
// after it, so the legend's own table markup does not pass through the cleaner. Without a matching
// picture there is no token and the last replace changes nothing.
QString instructions_html(const QString& html) {
  // Imported instructions carry a picture of some other palette after the
  // words "question palette": the student sees this exam's own legend.
  static const QRegularExpression words(QStringLiteral("question\\s+palette"),
                                        QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression image(QStringLiteral("<img\\b[^>]*>"),
                                        QRegularExpression::CaseInsensitiveOption);
  QString marked = html;
  auto found = words.globalMatch(marked);
  while (found.hasNext()) {
    // A picture counts when it starts at most 600 characters after the words: words ending at 120
    // and an image at 500 are 380 apart and match. The loop must stop after replacing, because the
    // remaining match positions belong to the text before the change.
    const qsizetype after = found.next().capturedEnd();
    const auto picture = image.match(marked, after);
    if (picture.hasMatch() && picture.capturedStart() - after <= 600) {
      marked.replace(
          picture.capturedStart(), picture.capturedLength(),
          QStringLiteral("<div>") + QLatin1String(PALETTE_TOKEN) + QStringLiteral("</div>"));
      break;
    }
  }
  QString cleaned;
  try {
    cleaned = qs(questions::render_question_html(to_std(marked), std::nullopt, false));
  } catch (const std::exception&) {
    // If rendering throws, the text is still sanitized and shown, but with its images removed.
    static const QRegularExpression any_image(QStringLiteral("<img\\b[^>]*>"),
                                              QRegularExpression::CaseInsensitiveOption);
    cleaned = qs(questions::sanitize_question_html(to_std(marked))).remove(any_image);
  }
  return cleaned.replace(QLatin1String(PALETTE_TOKEN), palette_legend_html());
}

// The exam's instructions stand between the checklist and the do's and don'ts. When they are
// absent or normalize to none, their band is left out as well.
QString consent_html(bool secondary_camera_required, const std::optional<QString>& instructions) {
  // An empty override falls back to the built-in block.
  auto block = [](const char* key) {
    const auto& builtin = proctoring::copy::default_ui_copy()["consent"][key];
    return copy::text({"consent", key}, builtin.is_string() ? builtin.get<std::string>() : "")
        .trimmed();
  };
  QString checklist = block("checklist");
  // The single newline lets a bullet in the extra block continue a list that ends the checklist.
  // The tips below come after an empty line, which closes that list.
  if (secondary_camera_required) checklist += QLatin1Char('\n') + block("secondary_extra");
  const QString tips = qs(proctoring::copy::os_tips_for_current_os()).trimmed();
  if (!tips.isEmpty()) checklist += QStringLiteral("\n\n") + tips;
  QString body = plain_block_html(checklist);
  const auto cleaned =
      instructions ? normalize_exam_instructions(to_std(*instructions)) : std::optional<QString>();
  if (cleaned && !cleaned->isEmpty()) {
    body += section_band(QStringLiteral("EXAM INSTRUCTIONS"));
    // Both angle brackets must occur for the text to count as HTML; "score > 40" alone stays plain
    // and is escaped.
    if (cleaned->contains(QLatin1Char('<')) && cleaned->contains(QLatin1Char('>'))) {
      // Imported instructions are HTML from outside: cleaned like question text.
      body += QStringLiteral("<div style=\"font-size:15px;line-height:150%;color:#243b53;\">") +
              instructions_html(*cleaned) + QStringLiteral("</div>");
    } else {
      body += plain_block_html(*cleaned);
    }
  }
  QString dos = block("dos_donts");
  if (secondary_camera_required) {
    QStringList lines = dos.split(QLatin1Char('\n'));
    // The anchor line is compared word for word after trimming. If the block words it differently,
    // the phone lines are not added. The loop ends at the first match, so they go in once.
    for (int i = 0; i < lines.size(); ++i) {
      if (lines[i].trimmed() == QStringLiteral("• Your laptop camera (primary)")) {
        lines.insert(i + 1, block("secondary_monitoring"));
        break;
      }
    }
    dos = lines.join(QLatin1Char('\n'));
  }
  body += plain_block_html(dos);
  // The first band starts the page: no gap above it.
  const QString first_band = QStringLiteral("margin-top:18px;margin-bottom:8px;");
  // Changes the first band alone, whichever section it belongs to; a page without bands stays as
  // it is.
  const int at = body.indexOf(first_band);
  if (at >= 0)
    body.replace(at, first_band.size(), QStringLiteral("margin-top:0px;margin-bottom:8px;"));
  return QStringLiteral("<style>") + reading::doc_css() + QStringLiteral("</style>") +
         QStringLiteral("<div style=\"color:#102a43;\">") + body + QStringLiteral("</div>");
}

ConsentScreen::ConsentScreen(QWidget* parent) : QWidget(parent) {
  setObjectName("ConsentScreen");
  setStyleSheet(reading::reading_qss());
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(32, 22, 32, 22);
  QVBoxLayout* col = reading::centred_column(outer);
  col->setSpacing(12);
  auto* logos = new QWidget(this);
  auto* logo_row = new QHBoxLayout(logos);
  logo_row->setContentsMargins(0, 0, 0, 0);
  logo_row->setSpacing(24);
  logo_row->addWidget(new brand::BrandLogo(36, false, logos));
  zephyrion_ = new brand::ZephyrionLogo(36, false, logos);
  logo_row->addWidget(zephyrion_);
  logo_row->addStretch(1);
  title_ = new QLabel(this);
  subtitle_ = new QLabel(
      QStringLiteral("Read everything below before you start. Tick the box at the end to "
                     "continue."),
      this);
  col->addWidget(reading::header(logos, title_, subtitle_));
  doc_ = new QTextBrowser(this);
  doc_->setObjectName("DocCard");
  // A click on a link in the instructions must not load another page in place of the document.
  doc_->setOpenLinks(false);
  doc_->document()->setDocumentMargin(20);
  // Must be set before setHtml, as a default style sheet applies to HTML inserted after it.
  doc_->document()->setDefaultStyleSheet(reading::doc_css());
  doc_->setAccessibleName(QStringLiteral("Exam instructions"));
  doc_->setHtml(consent_html(false, std::nullopt));
  col->addWidget(doc_, 1);
  auto [panel, panel_col] = reading::agree_panel();
  check = new QCheckBox(panel);
  panel_col->addWidget(check);
  warn = new QLabel(panel);
  warn->setObjectName("FormError");
  warn->setWordWrap(true);
  warn->hide();
  panel_col->addWidget(warn);
  col->addWidget(panel);
  auto* buttons = new QHBoxLayout();
  cancel_ = new QPushButton(this);
  cancel_->setObjectName("outline");
  cancel_->setMinimumSize(120, 42);
  continue_ = new QPushButton(this);
  continue_->setObjectName("primaryAction");
  continue_->setMinimumSize(220, 42);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(continue_);
  col->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &ConsentScreen::cancelled);
  // The button is disabled while the box is clear; this check keeps accepted from being emitted if
  // the click handler runs in that state anyway.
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
  // toggled fires only on a change, so the state for the unticked box has to be set by hand here.
  continue_->setEnabled(false);
  connect(check, &QCheckBox::toggled, this, [this](bool on) {
    continue_->setEnabled(on);
    if (on) warn->hide();
  });
  // Comes last because it writes into widgets created above.
  apply_ui_copy();
}

void ConsentScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Gives the space to the document on low windows: hidden at 699 pixels, shown at 700.
  subtitle_->setVisible(height() >= 700);
}

// Can be called again when the texts change; it leaves the document and the tick alone.
void ConsentScreen::apply_ui_copy() {
  title_->setText(copy::text({"consent", "title"}, "Exam instructions & monitoring notice"));
  check->setText(copy::text({"consent", "checkbox_label"},
                            "I have read the do’s and don’ts and consent to monitoring for this "
                            "exam."));
  continue_->setText(copy::text({"consent", "continue_label"}, "Continue"));
  cancel_->setText(copy::text({"consent", "cancel_label"}, "Cancel"));
}

// Call this for each exam before showing the page. Clearing a ticked box fires toggled, which also
// disables Continue, so consent to one exam does not carry over to the next. The scroll bar is
// reset after the new HTML is in place, so reading starts at the top.
void ConsentScreen::apply_exam(bool secondary_camera_required,
                               const std::optional<QString>& instructions,
                               bool zephyrion_branding) {
  zephyrion_->setVisible(zephyrion_branding);
  check->setChecked(false);
  warn->clear();
  warn->hide();
  doc_->setHtml(consent_html(secondary_camera_required, instructions));
  doc_->verticalScrollBar()->setValue(0);
}

}  // namespace ovira::ui::screens
