#pragma once

// The Terms & Conditions, accepted once per account: read to the end, tick
// the agreement, sign, accept. Nothing can be ticked or signed before the
// text has been scrolled to its end.

#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QWidget>
#include <functional>

#include "app/api/api_client.h"
#include "app/ui/widgets/signature_pad.h"

namespace ovira::ui::screens {

inline constexpr const char* TERMS_DEFAULT_TITLE = "Terms & Conditions";
inline constexpr const char* TERMS_ACCEPT_LABEL = "Accept and continue";
inline constexpr const char* TERMS_SAVING_LABEL = "Saving\u2026";
inline constexpr const char* TERMS_CHECK_LABEL =
    "I have read and agree to the Terms && Conditions.";
inline constexpr const char* TERMS_SCROLL_HINT =
    "\u2193  Scroll to the end of the Terms & Conditions to continue";
inline constexpr const char* TERMS_SIGN_LABEL =
    "Sign in the box with your mouse, trackpad or finger \u2192";
inline constexpr const char* TERMS_SAVE_FAILED =
    "We could not save your acceptance. Check your internet connection and click Accept and "
    "continue again.";
inline constexpr const char* TERMS_SUBTITLE =
    "Please read the Terms & Conditions carefully. You accept them once, then you can see your "
    "exams.";

// "Signed by Asha Rao, form number F-12 · 05 Jan 2027", or "Signed on …".
QString signer_line(const QString& name, const QString& roll, const QDate& date);

class TermsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit TermsScreen(QWidget* parent = nullptr);

  void show_terms(const api::Json& terms, const QString& student_name = {},
                  const QString& roll_number = {});
  void set_busy(bool busy);
  void show_error(const QString& message = {});
  // Shows a message of the server's in the error line as it is.
  void show_message(const QString& message);

  bool read_to_end() const { return read_to_end_; }
  long long revision_id() const { return revision_id_; }
  // Today's date for the signer line (tests fix it).
  void set_today(std::function<QDate()> today) { today_ = std::move(today); }

  QTextBrowser* text_view() const { return text_; }
  QCheckBox* agree_box() const { return check_; }
  widgets::SignaturePad* pad() const { return pad_; }
  QPushButton* accept_button() const { return accept_; }
  QPushButton* clear_button() const { return clear_; }
  QPushButton* sign_out_button() const { return sign_out_; }
  QLabel* error_label() const { return error_; }
  QLabel* scroll_hint() const { return hint_; }
  QLabel* signer_label() const { return signer_; }
  QLabel* title_label() const { return title_; }

 Q_SIGNALS:
  void accept_requested(long long revision_id, const QString& signature);
  void sign_out();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void check_read_gate();
  void apply_rules();
  void on_accept();

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QTextBrowser* text_ = nullptr;
  QLabel* hint_ = nullptr;
  QCheckBox* check_ = nullptr;
  QLabel* sign_label_ = nullptr;
  QLabel* signer_ = nullptr;
  QPushButton* clear_ = nullptr;
  widgets::SignaturePad* pad_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* sign_out_ = nullptr;
  QPushButton* accept_ = nullptr;
  long long revision_id_ = 0;
  bool read_to_end_ = false;
  bool busy_ = false;
  std::function<QDate()> today_;
};

}  // namespace ovira::ui::screens
