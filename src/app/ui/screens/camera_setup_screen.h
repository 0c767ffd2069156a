#pragma once

// After consent the student connects the cameras: the webcam and, when the
// exam asks for it, a phone paired by QR code. The page shows both previews,
// one status line per camera, fix steps while the webcam is not connected,
// the pairing link, code and placement guide (with the phone page's
// certificate fingerprint to compare), and a warning that disables Start
// exam while the screen environment is not acceptable. It only shows what
// the window tells it and reports its three buttons.

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ovira::ui::widgets {
class CameraPreview;
}

namespace ovira::ui::screens {

// The short reason for a camera state ("camera is covered"); empty for a
// state without one.
QString camera_state_reason(const QString& state);
// The label of a phone camera status and whether it counts as ready.
QString secondary_status_label(const QString& status);
bool secondary_status_ready(const QString& status);
// The phone placement guide.
QString phone_guide_text();

class CameraSetupScreen : public QWidget {
  Q_OBJECT

 public:
  explicit CameraSetupScreen(QWidget* parent = nullptr);

  void set_secondary_required(bool required);
  void set_qr(const QImage& image);
  void set_pairing(const QStringList& urls, const QString& code);
  // The phone gateway's certificate fingerprint (SHA-256, colon-separated);
  // the phone page shows the same text.
  void set_certificate_fingerprint(const QString& fingerprint);
  void set_device_status(bool primary_connected, const QString& secondary_status,
                         const QString& detail = {}, const QString& camera_state = {},
                         const QString& student_message = {});
  void set_environment_status(int displays, bool sharing, bool ok, const QString& share_label = {});

  widgets::CameraPreview* primary = nullptr;
  widgets::CameraPreview* secondary = nullptr;

  QLabel* heading() const { return heading_; }
  QLabel* status_line() const { return status_; }
  QLabel* fix_hint() const { return fix_hint_; }
  QLabel* environment_warning() const { return env_warning_; }
  QLabel* link_line() const { return link_; }
  QLabel* guide() const { return guide_; }
  QLabel* fingerprint_line() const { return fingerprint_; }
  QLabel* qr_label() const { return qr_; }
  QLineEdit* code_field() const { return code_; }
  QPushButton* start_button() const { return start_; }
  QPushButton* retry_button() const { return retry_; }
  QPushButton* cancel_button() const { return cancel_; }

 Q_SIGNALS:
  void confirmed();
  void cancelled();
  void retry_camera();

 private:
  bool secondary_required_ = false;
  QLabel* heading_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* fix_hint_ = nullptr;
  QLabel* env_warning_ = nullptr;
  QLabel* link_ = nullptr;
  QLabel* pairing_hint_ = nullptr;
  QLabel* guide_ = nullptr;
  QLabel* fingerprint_ = nullptr;
  QLabel* qr_ = nullptr;
  QLineEdit* code_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace ovira::ui::screens
