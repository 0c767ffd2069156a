#pragma once

// The purpose-built pieces of the exam screen: the question palette and its
// legend, the header's count tiles, the timer, the read-only question view,
// the clickable option card and the number field.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/exam/models.h"

class QGridLayout;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace ovira::ui::widgets {

// "answered", "not answered", "marked for review", "not visited",
// "answered and marked for review" — the words a screen reader uses.
QString nav_status_words(const std::string& status);

// A grid of numbered buttons coloured by each question's status.
class QuestionNavigator : public QWidget {
  Q_OBJECT

 public:
  static constexpr int FALLBACK_WIDTH = 50;
  static constexpr int SPACING = 4;
  static constexpr int MAX_COLUMNS = 10;
  static constexpr int MARGIN = 4;

  explicit QuestionNavigator(QWidget* parent = nullptr);

  void set_count(int n);
  void fit_width(int width);
  void follow(QScrollArea* area);
  // Answer states in question order; missing ones count as not visited.
  void refresh(const std::vector<exam::AnswerState>& answers, int current);
  void scroll_to_current();

  // Columns for a usable width given the widest and narrowest button.
  static int columns_for(int width, int widest, int narrowest);

  int columns() const { return columns_; }
  const std::vector<QPushButton*>& buttons() const { return buttons_; }

 Q_SIGNALS:
  void jumped(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void relayout();

  QGridLayout* grid_ = nullptr;
  std::vector<QPushButton*> buttons_;
  // What each button shows now (status, current): a refresh restyles only
  // the buttons that changed, so a click costs two restyles, not ninety.
  std::vector<std::pair<std::string, bool>> shown_;
  // Each button's size-hint width, measured again only after its restyle
  // (-1): the fit on every refresh asked all of them.
  std::vector<int> hint_widths_;
  int columns_ = 5;
  int current_ = -1;
  QPointer<QScrollArea> area_;
};

// The palette legend's items in order: the text from the copy pack (or its
// default) and the status colour.
struct LegendEntry {
  QString text;
  QString colour;
};
std::vector<LegendEntry> legend_entries();

class PaletteLegend : public QWidget {
  Q_OBJECT

 public:
  explicit PaletteLegend(QWidget* parent = nullptr);
  void apply_ui_copy();
  QStringList texts() const;
  // 2 when the widget is at least twice the widest of the first four
  // cells plus 8 px wide, else 1.
  int columns() const { return columns_; }
  // The cells (colour chip and text) in legend order.
  const std::vector<QWidget*>& cells() const { return cells_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void lay_out(int columns);

  QGridLayout* grid_ = nullptr;
  std::vector<QWidget*> cells_;
  std::vector<QLabel*> labels_;
  int columns_ = 0;
};

// Answered / not answered / marked tiles of the header.
class HeaderStats : public QWidget {
  Q_OBJECT

 public:
  explicit HeaderStats(QWidget* parent = nullptr);
  void set_counts(const std::map<std::string, int>& counts);
  void set_compact(bool compact);
  QString text() const;

 private:
  struct Tile {
    std::string key;
    QString caption;
    QString short_caption;
    QLabel* value = nullptr;
    QLabel* label = nullptr;
  };
  std::vector<Tile> tiles_;
};

// "hh:mm:ss", light red below five minutes.
QString timer_text(std::int64_t remaining_ms);

class TimerLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TimerLabel(QWidget* parent = nullptr);
  void set_ms(std::int64_t remaining_ms);
  bool low() const { return low_; }

 private:
  bool low_ = false;
};

// The caption, the timer and the save-status line, stacked.
class TimerBlock : public QWidget {
  Q_OBJECT

 public:
  TimerBlock(TimerLabel* timer, QLabel* save_status, QWidget* parent = nullptr);
  QLabel* caption = nullptr;
};

// Read-only rich text for questions and option bodies; links neither
// followed nor opened; light colours whatever the system theme.
class HtmlContentView : public QTextBrowser {
  Q_OBJECT

 public:
  explicit HtmlContentView(bool compact = false, int max_height = 900, QWidget* parent = nullptr);
  void set_question_html(const QString& body_html);
  void set_compact_html(const QString& body_html);
  void make_see_through();
  void fit_height();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void apply_light_palette();

  bool compact_ = false;
  bool see_through_ = false;
  int max_height_ = 900;
};

// One option card: "(A)" control and the option's HTML; a click anywhere on
// the card selects it.
class HtmlOptionRow : public QFrame {
  Q_OBJECT

 public:
  HtmlOptionRow(const QString& label, const QString& option_html, bool multi = false,
                QWidget* parent = nullptr);

  // The option label ("A"); changes only through `show_option`.
  QString label;

  // Shows another option in this card (the exam screen reuses its cards
  // from question to question): label, HTML and the option's plain text for
  // screen readers. The control is left as it was; `setChecked` follows.
  void show_option(const QString& label, const QString& option_html, const QString& plain_text);
  bool multi() const { return multi_; }

  void activate_from_click();
  void setChecked(bool checked);
  bool isChecked() const;
  QAbstractButton* control() const { return control_; }
  HtmlContentView* body() const { return body_; }

 Q_SIGNALS:
  void toggled(bool checked);
  void state_changed(int state);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update_look();

  bool multi_ = false;
  QAbstractButton* control_ = nullptr;
  HtmlContentView* body_ = nullptr;
};

// True for the texts the number field accepts while typing: an optional
// minus, digits, at most one decimal separator (dot or comma), digits.
bool numerical_text_acceptable(const QString& text);

// The number field of a numerical question; the key rule is enforced in its
// own key handling so the field keeps the focus without a keyboard grab.
class NumericalAnswerEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit NumericalAnswerEdit(QWidget* parent = nullptr);
  bool guard_on = false;

 Q_SIGNALS:
  void disallowed_key();
  void restricted_print();
  void restricted_screenshot();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A floating message over the exam screen: a child label outside every
// layout (showing it never moves the question), transparent to the mouse
// and never focused, at the top right under its anchors or under the
// pop-up it stacks beneath. Only its ✕ (a sibling) takes clicks.
class ToastPopup : public QLabel {
  Q_OBJECT
  Q_PROPERTY(bool auto_hide_active READ auto_hide_active)

 public:
  static constexpr int COMPACT_BELOW = 1100;
  static constexpr int MAX_WIDTH = 420;
  static constexpr int SIDE_MARGIN = 16;

  ToastPopup(QWidget* parent, const QString& object_name, std::vector<QWidget*> anchors = {},
             ToastPopup* stack_under = nullptr);
  // Shows `text`; a positive duration hides it after that many ms, none or 0
  // keeps it up. Not closable: no ✕ (pause and lockout messages).
  void popup(const QString& text, std::optional<int> duration_ms = std::nullopt,
             bool closable = true);
  void dismiss();
  bool auto_hide_active() const { return hide_timer_.isActive(); }
  QToolButton* close_button() const { return close_; }
  // Re-places the pop-up (and its ✕) for the parent's size and the anchors.
  void reposition();

 Q_SIGNALS:
  // The ✕ was clicked (the pop-up is already hidden).
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place_close();

  std::vector<QPointer<QWidget>> anchors_;
  QPointer<ToastPopup> stack_under_;
  QToolButton* close_ = nullptr;
  QTimer hide_timer_;
  bool closable_ = true;
};

}  // namespace ovira::ui::widgets
