#pragma once

// The screen on which the student answers the paper, bound to one running
// attempt. Every answer change is saved at once through the session and
// said so in the save status; the 200 ms UI timer shows the time left,
// persists the attempt when the elapsed time enters a new five-second
// bucket, and submits on time-out.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/exam/models.h"

class QButtonGroup;
class QGridLayout;
class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QTabBar;
class QVBoxLayout;
class QImage;

namespace ovira::exam {
class RuntimeSession;
}

namespace ovira::ui::brand {
class ZephyrionLogo;
}

namespace ovira::ui::widgets {
class QuestionNavigator;
class PaletteLegend;
class HeaderStats;
class TimerLabel;
class TimerBlock;
class HtmlContentView;
class HtmlOptionRow;
class NumericalAnswerEdit;
class ToastPopup;
class ConnectivityIcon;
}  // namespace ovira::ui::widgets

namespace ovira::ui::screens {

// "Single correct — choose one", "Multiple correct — choose one or more",
// "Numerical — type your answer", else the type in words.
QString question_type_label(const std::string& type);
// "Q. 3  ·  Physics  ·  Single correct — choose one".
QString question_line(std::size_t index, const exam::LoadedQuestion& question);
// The size a picture element is shown at: its width and height attributes,
// else the picture's own size (a width alone keeps the aspect ratio); none
// when the picture cannot be read.
std::optional<QSize> displayed_image_size(const QString& img_tag);
// Whether the options stand in two columns: at least two, no table, every
// picture of a known size within 340 x 160 px, each at most 42 characters of
// plain text on one line.
bool options_fit_two_columns(const std::vector<QString>& option_html);
// The keyboard chip's wording for the rule.
QString keyboard_rule_text(bool locks, int logout_after);
// max(1, round-half-even(ms / 60000)).
int notice_minutes(std::int64_t lowered_ms);
// The policy action as shown: PAUSE_EXAM → PAUSE, REQUIRE_RECONNECT and
// ESCALATE → WARN, LOG_ONLY → nothing (empty), others unchanged.
QString shown_policy_action(const QString& action);
// "EXAM PAUSED", "EXAM LOCKED", "IMPORTANT" (a warning about other people
// in view) or "WARNING".
QString policy_prefix(const QString& shown_action, const QString& event_type);

// A camera preview: the latest frame scaled into the tile, or a caption
// while there is none.
class CameraPreviewTile : public QLabel {
  Q_OBJECT

 public:
  CameraPreviewTile(const QString& caption, bool compact = true, QWidget* parent = nullptr);
  void set_frame(const QImage& frame);
  void clear_frame();

 private:
  QString caption_;
};

class ExamScreen : public QWidget {
  Q_OBJECT

 public:
  explicit ExamScreen(QWidget* parent = nullptr);
  ~ExamScreen() override;

  void bind(exam::RuntimeSession* runtime);
  void unbind();
  void render();
  void apply_ui_copy();
  void set_keyboard_locks(bool locks, int logout_after = 3);
  void set_secondary_camera_visible(bool visible);
  // Exams without camera supervision show no camera tiles.
  void set_camera_previews_visible(bool visible);
  // ok: true green, false red, none grey.
  void set_save_status(const QString& text, std::optional<bool> ok = std::nullopt);
  void start_key_guard();
  void stop_key_guard();
  void show_time_corrected(std::int64_t lowered_ms);
  void show_fixed_end_lowered(std::int64_t lowered_ms);
  void force_submit(const QString& message = {});
  // Policy pop-up: PAUSE_EXAM pauses, REQUIRE_RECONNECT/ESCALATE warn,
  // LOG_ONLY shows nothing, LOCKOUT locks, TERMINATE submits.
  void show_policy(const QString& action, const QString& message, const QString& event_type = {});
  void show_identity_warning(const QString& message, bool escalate = false);
  // The phone's newest pairing (QR picture, link, manual code): shown in
  // the middle of the page while the exam is paused, so a student whose
  // phone dropped can pair it again without leaving the exam.
  void set_phone_pairing(const QImage& qr, const QString& link, const QString& code);
  QFrame* phone_pairing_panel() const { return pairing_panel_; }
  QLabel* phone_pairing_text() const { return pairing_text_; }
  // Hides the policy pop-up unless a pause or lockout is up.
  void clear_warn_banner();
  // Hides the policy pop-up and lifts a pause or lockout.
  void clear_policy();

  // Dialog seams: every box of this screen goes through these, so the key
  // grab is released around it (tests answer them without a modal loop).
  using Confirm = std::function<bool(const QString& title, const QString& text)>;
  using Inform = std::function<void(const QString& title, const QString& text)>;
  void set_dialogs(Confirm confirm, Inform inform);

  // One UI tick (the 200 ms timer's work; public for tests).
  void tick();
  // Clicks of the navigation bar (public for tests and the e2e driver).
  void go_previous();
  void save_and_next();
  void toggle_mark();
  void clear_answer();
  void request_submit();
  void jump_to(int index);

  exam::RuntimeSession* runtime() const { return runtime_; }
  bool submitted_flag() const { return submitted_; }
  bool key_guard_on() const { return key_guard_; }
  bool keyboard_grabbed() const { return grabbed_; }
  int persist_count() const { return persist_count_; }

  CameraPreviewTile* primary_preview = nullptr;
  CameraPreviewTile* secondary_preview = nullptr;
  widgets::ConnectivityIcon* connectivity = nullptr;
  bool paused_overlay = false;
  bool terminate_requested = false;

  // Parts for tests.
  widgets::QuestionNavigator* navigator() const { return navigator_; }
  widgets::HeaderStats* header_stats() const { return stats_; }
  widgets::TimerLabel* timer_label() const { return timer_; }
  QLabel* save_status() const { return save_status_; }
  QLabel* question_line_label() const { return question_line_; }
  QLabel* keyboard_chip() const { return chip_; }
  QTabBar* subject_tabs() const { return tabs_; }
  widgets::HtmlContentView* stem() const { return stem_; }
  const std::vector<widgets::HtmlOptionRow*>& option_cards() const { return cards_; }
  widgets::NumericalAnswerEdit* numerical_field() const { return number_; }
  bool two_columns() const { return two_columns_; }
  widgets::ToastPopup* policy_popup() const { return policy_popup_; }
  widgets::ToastPopup* identity_popup() const { return identity_popup_; }
  bool warn_timer_active() const { return warn_timer_.isActive(); }
  int warn_timer_interval() const { return warn_timer_.interval(); }
  QWidget* options_box() const { return options_box_; }
  QFrame* image_retry_bar() const { return retry_bar_; }
  QPushButton* image_retry_button() const { return retry_button_; }
  QLabel* image_retry_text() const { return retry_text_; }
  bool narrow() const { return narrow_; }
  bool short_window() const { return short_; }
  QWidget* side_panel() const { return side_; }
  QPushButton* mark_button() const { return mark_; }
  QPushButton* submit_button() const { return submit_; }
  brand::ZephyrionLogo* zephyrion_logo() const { return zephyrion_; }

 Q_SIGNALS:
  void submitted();
  void focus_changed(bool active);
  void fullscreen_changed(bool on);
  void clipboard_action(const QString& action);
  void answers_saved();
  void disallowed_key();
  void restricted_print();
  void restricted_screenshot();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // While the guard is on, keys typed into another window of ours (a box
  // this screen or the main window opened) are judged as the exam's own.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build_options();
  void show_time_notice(const QString& text);
  void retry_images();
  void apply_responsive();
  // Picks the largest tab look with which every subject tab fits the row.
  void fit_tabs();
  void size_previews();
  void on_choice_changed();
  void on_number_edited();
  // Reads the number field into the engine; true when the engine changed.
  bool read_number_field();
  bool save_current(bool report);
  void after_save(bool ok);
  void refresh_counts();
  void choose_key_mode();
  void grab(bool on);
  bool current_is_numerical() const;
  void finish_submit(bool save_first);
  bool confirm(const QString& title, const QString& text);
  void inform(const QString& title, const QString& text);
  void move_with(const std::function<void()>& move);
  const QString& stem_html(std::size_t index);
  const QString& option_html(std::size_t index, std::size_t option);

  exam::RuntimeSession* runtime_ = nullptr;
  bool building_ = false;
  bool submitted_ = false;
  bool key_guard_ = false;
  // The judgement of one guarded key press (capture and print shortcuts,
  // clipboard chords, disallowed keys): true when the key is taken.
  bool guard_key(QKeyEvent* key);
  // True for a shortcut the guard must see as a key press.
  bool guard_overrides(QKeyEvent* key) const;
  bool grabbed_ = false;
  bool dialog_open_ = false;
  bool locks_ = true;
  int logout_after_ = 3;
  bool two_columns_ = false;
  std::int64_t last_bucket_ = -1;
  int persist_count_ = 0;
  QTimer ui_timer_;
  Confirm confirm_;
  Inform inform_;
  // Rendered HTML per question (and option), so moving back and forth
  // only sets text.
  std::map<std::size_t, QString> stem_cache_;
  std::map<std::pair<std::size_t, std::size_t>, QString> option_cache_;
  struct OptionLayout {
    bool two_columns = false;
    std::vector<QString> shown;  // card HTML, white picture backgrounds see-through
    std::vector<QString> plain;  // what a screen reader reads of each option
  };
  std::map<std::size_t, OptionLayout> layout_cache_;
  std::map<std::size_t, bool> unloaded_cache_;
  // Whether the question still points at a picture that did not download.
  bool has_unloaded_images(std::size_t index);
  const OptionLayout& option_layout(std::size_t index);
  int save_tone_ = -1;

  QLabel* exam_name_ = nullptr;
  brand::ZephyrionLogo* zephyrion_ = nullptr;
  widgets::HeaderStats* stats_ = nullptr;
  widgets::TimerLabel* timer_ = nullptr;
  widgets::TimerBlock* timer_block_ = nullptr;
  QLabel* save_status_ = nullptr;
  QLabel* chip_ = nullptr;
  QTabBar* tabs_ = nullptr;
  std::vector<std::string> tab_subjects_;
  QLabel* question_line_ = nullptr;
  widgets::HtmlContentView* stem_ = nullptr;
  QWidget* options_box_ = nullptr;
  QGridLayout* options_grid_ = nullptr;
  std::vector<widgets::HtmlOptionRow*> cards_;
  // Cards kept for the next question: single choice [0], multiple [1].
  std::vector<widgets::HtmlOptionRow*> card_pool_[2];
  QButtonGroup* group_ = nullptr;
  widgets::NumericalAnswerEdit* number_ = nullptr;
  QWidget* number_box_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* mark_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* submit_ = nullptr;
  QLabel* palette_title_ = nullptr;
  widgets::PaletteLegend* legend_ = nullptr;
  widgets::QuestionNavigator* navigator_ = nullptr;
  QScrollArea* nav_scroll_ = nullptr;
  QLabel* camera_caption_ = nullptr;
  QWidget* side_ = nullptr;
  QFrame* header_ = nullptr;
  QFrame* retry_bar_ = nullptr;
  QLabel* retry_text_ = nullptr;
  QPushButton* retry_button_ = nullptr;
  // While the exam is paused or locked the pop-up keeps its message; a time
  // notice or a warning that comes meanwhile is added under it, in full,
  // until the pause ends (the latest of each kind).
  void show_held_message();
  QString held_message_;
  QString held_time_notice_;
  QString held_warning_;
  widgets::ToastPopup* policy_popup_ = nullptr;
  QFrame* pairing_panel_ = nullptr;
  QLabel* pairing_qr_ = nullptr;
  QLabel* pairing_text_ = nullptr;
  bool pairing_set_ = false;
  // Shows the pairing panel while a pause is up and a pairing is known.
  void update_pairing_panel();
  widgets::ToastPopup* identity_popup_ = nullptr;
  QTimer warn_timer_;
  QTimer identity_timer_;
  QHBoxLayout* body_ = nullptr;
  QVBoxLayout* left_ = nullptr;
  std::vector<QPushButton*> nav_buttons_;
  bool narrow_ = false;
  bool short_ = false;
  bool camera_shown_ = true;
  bool secondary_shown_ = false;
};

}  // namespace ovira::ui::screens
