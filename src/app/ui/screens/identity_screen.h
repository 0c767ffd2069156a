#pragma once

// The identity check in four steps: read the notice, show a photo ID, show
// the face, see the summary. "login" mode is the one-time check of the
// account after sign-in; "exam" mode the check before an exam that asks for
// it. A mismatch never blocks the student: after each check they may try
// again or continue; a face step that sees no usable face offers only "Try
// again" until the third such try, after which "Continue anyway" records
// the result for review. The checks (OCR, face models) run off the window
// thread; `working` tells the window to show its loading overlay meanwhile.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <utility>

#include "app/ui/identity_checks.h"

class QLabel;
class QPushButton;

namespace ovira::ui::screens {

// Tone ("ok", "warn", "skip") and text of a summary row for an ID or face
// code (an empty code is "Not checked").
std::pair<QString, QString> identity_result_text(const QString& code);
// The summary row: mark, three spaces, label, ":", two spaces, text.
QString identity_row_text(const QString& label, const QString& code);

// How many face tries without a usable face before "Continue anyway".
inline constexpr int FACE_TRIES_BEFORE_CONTINUE = 3;

class IdentityVerificationScreen : public QWidget {
  Q_OBJECT

 public:
  using FrameProvider = std::function<cv::Mat()>;
  // The file picker of "Upload ID image" (tests replace it); empty = cancelled.
  using FilePicker = std::function<QString()>;

  explicit IdentityVerificationScreen(QWidget* parent = nullptr);

  void configure(std::shared_ptr<IdentityChecks> service, FrameProvider frames, const QString& mode,
                 const nlohmann::ordered_json& candidate = {});
  std::pair<cv::Mat, cv::Mat> captured_images() const { return {id_picture_, face_picture_}; }
  void show_camera_frame(const cv::Mat& frame);
  void set_file_picker(FilePicker picker) { pick_file_ = std::move(picker); }

  const QString& step() const { return step_; }
  const QString& mode() const { return mode_; }
  bool frozen() const { return frozen_; }
  bool checking() const { return checking_; }
  int faceless_tries() const { return faceless_tries_; }

  QLabel* title_label() const { return title_; }
  QLabel* instructions() const { return instructions_; }
  QLabel* notice_steps() const { return notice_steps_; }
  QLabel* preview() const { return preview_; }
  QLabel* warning_box() const { return warning_; }
  QLabel* confirm_box() const { return confirm_; }
  QLabel* id_row() const { return id_row_; }
  QLabel* face_row() const { return face_row_; }
  QLabel* chips() const { return chips_; }
  QPushButton* back_button() const { return back_; }
  QPushButton* upload_button() const { return upload_; }
  QPushButton* retry_button() const { return retry_; }
  QPushButton* capture_button() const { return capture_; }
  QPushButton* continue_button() const { return continue_; }

 Q_SIGNALS:
  void completed(std::shared_ptr<ovira::ui::IdentityChecks> service);
  void cancelled();
  // A check started (on, with a text for the overlay) or ended (off).
  void working(bool on, const QString& text);

 private:
  void set_step(const QString& step);
  void freeze_on(const cv::Mat& picture);
  void show_picture(const cv::Mat& picture);
  void warn(const QString& text);
  void confirm(const QString& text);
  void capture_id();
  void upload_id();
  void capture_face();
  void run_check(bool face, cv::Mat picture, bool uploaded);
  void id_result(const IdentityOutcome& outcome);
  void face_result(const IdentityOutcome& outcome);
  void on_continue();
  void show_summary();
  void update_chips();

  std::shared_ptr<IdentityChecks> service_;
  FrameProvider frames_;
  FilePicker pick_file_;
  QString mode_ = QStringLiteral("exam");
  QString step_ = QStringLiteral("notice");
  bool frozen_ = false;
  bool checking_ = false;
  int faceless_tries_ = 0;
  int generation_ = 0;
  cv::Mat id_picture_;
  cv::Mat face_picture_;

  QLabel* title_ = nullptr;
  QLabel* student_ = nullptr;
  QLabel* chips_ = nullptr;
  QLabel* privacy_ = nullptr;
  QLabel* instructions_ = nullptr;
  QLabel* notice_steps_ = nullptr;
  QLabel* preview_ = nullptr;
  QLabel* id_row_ = nullptr;
  QLabel* face_row_ = nullptr;
  QLabel* summary_note_ = nullptr;
  QLabel* warning_ = nullptr;
  QLabel* confirm_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* upload_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* capture_ = nullptr;
  QPushButton* continue_ = nullptr;
};

}  // namespace ovira::ui::screens
