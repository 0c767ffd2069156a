/*
 * Builds the page where the student connects the webcam and, if required, a phone, and turns
 * device and environment states into text, colours and button states. The constructor creates the
 * widgets once; the setters then only change their text, visibility or enabled state, so they can
 * be called again with each new status. The secondary_required_ flag is shared between them: it
 * decides whether the phone widgets show, whether a stored fingerprint is visible and whether the
 * status has one line or two. Button clicks leave the page as signals, and the environment check
 * alone enables or disables the start button.
 */
#include "app/ui/screens/camera_setup_screen.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "app/camera/camera_states.h"
#include "app/platform_support/os_hints.h"
#include "app/screen/share_programs.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/reading_page.h"
#include "app/ui/widgets/camera_preview.h"

namespace ovira::ui::screens {

namespace {

// Changes the first letter only, so that a detail can follow the dash in the status line: "Device
// is busy" becomes "device is busy".
QString first_lower(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toLower() + text.mid(1);
}

// Unlike first_lower this also lowers the rest, which turns upper-case status words into a
// readable label: "NOT READY" becomes "Not ready".
QString sentence_case(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1).toLower();
}

// The text is escaped because it can hold a device detail from outside this page, and a "<" in it
// would otherwise be read as markup. Both values go into a single arg() call, so a "%1" inside the
// text is not replaced in turn.
QString status_html(const QString& text, bool ready) {
  return QStringLiteral(
             "<span style=\"color:%1;font-size:15px\">\u25CF</span>&nbsp; "
             "<span style=\"color:#263238\">%2</span>")
      .arg(ready ? QStringLiteral("#1b5e20") : QStringLiteral("#b71c1c"), text.toHtmlEscaped());
}

// The status lines, each (text, ready), as dotted rich text; screen readers
// read the plain lines as the label's name.
void show_status_lines(QLabel* label, const QList<std::pair<QString, bool>>& lines) {
  // The same lines are kept twice: the HTML version carries the coloured dots, while the plain one
  // spares screen readers the markup.
  QStringList html;
  QStringList plain;
  for (const auto& [text, ready] : lines) {
    html << status_html(text, ready);
    plain << text;
  }
  label->setText(html.join(QStringLiteral("<br>")));
  label->setAccessibleName(plain.join(QLatin1Char('\n')));
}

}  // namespace

// Gives a short reason for the states listed here. An empty result means there is none, and
// set_device_status then falls back to the detail text.
QString camera_state_reason(const QString& state) {
  if (state == QLatin1String(camera::CAMERA_PERMISSION_DENIED)) {
    return QStringLiteral("camera permission needed");
  }
  if (state == QLatin1String(camera::CAMERA_NOT_FOUND)) return QStringLiteral("no camera found");
  if (state == QLatin1String(camera::CAMERA_BLOCKED)) return QStringLiteral("camera is covered");
  if (state == QLatin1String(camera::CAMERA_INITIALIZING)) return QStringLiteral("starting\u2026");
  if (state == QLatin1String(camera::CAMERA_RECOVERING)) {
    return QStringLiteral("reconnecting\u2026");
  }
  return {};
}

QString secondary_status_label(const QString& status) {
  if (status == QLatin1String("OPTIONAL")) return QStringLiteral("Optional (not connected)");
  if (status == QLatin1String("CONNECTED")) return QStringLiteral("Connected");
  if (status == QLatin1String("WAITING")) return QStringLiteral("Waiting for your phone");
  if (status == QLatin1String("DISCONNECTED")) return QStringLiteral("Not connected");
  // A status not listed above still gets a readable label: "PAIRING_EXPIRED" becomes "PAIRING
  // EXPIRED" and then "Pairing expired".
  QString words = status;
  words.replace(QLatin1Char('_'), QLatin1Char(' '));
  return sentence_case(words);
}

// Decides the dot's colour, not whether a phone is there: an optional phone that is not connected
// counts as ready and gets the green dot.
bool secondary_status_ready(const QString& status) {
  return status == QLatin1String("OPTIONAL") || status == QLatin1String("CONNECTED");
}

QString phone_guide_text() {
  return QStringLiteral(
      "Place your phone to the side of the desk so the camera can see:\n"
      "\u2022 your head and upper body\n"
      "\u2022 the laptop screen from an angle\n"
      "\u2022 your hands and the desk\n"
      "\u2022 the area around you\n"
      "\n"
      "Scan the QR on the same Wi-Fi as this laptop (https). That address is this exam PC,\n"
      "not the admin website. The phone will warn that the certificate is not trusted.\n"
      "Tap Continue / Advanced / Visit anyway, then Allow camera.\n"
      "\n"
      "Rooms differ \u2014 use this as a guide, not a rigid pose.\n"
      "Confirm the preview is acceptable before starting.");
}

// Widgets appear on the page in the order they are added to the column, so moving an addWidget
// call moves the widget on screen. The previews and labels are children of the column's own
// widget, while the footer buttons are children of the screen itself.
CameraSetupScreen::CameraSetupScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("CameraSetupScreen"));
  const reading::GatePage frame = reading::gate_page(this);
  QVBoxLayout* page = frame.column;
  QWidget* content = page->parentWidget();
  heading_ = frame.title;
  heading_->setText(QStringLiteral("Connect camera"));

  auto* row = new QHBoxLayout();
  row->setSpacing(16);
  row->addStretch(1);
  primary = new widgets::CameraPreview(QStringLiteral("Primary camera"), false, content);
  secondary = new widgets::CameraPreview(QStringLiteral("Secondary camera"), false, content);
  row->addWidget(primary, 2);
  row->addWidget(secondary, 2);
  qr_ = new QLabel(QStringLiteral("QR"), content);
  qr_->setAlignment(Qt::AlignCenter);
  qr_->setMinimumSize(200, 200);
  qr_->setMaximumSize(240, 240);
  qr_->setStyleSheet(QStringLiteral("background:white;border:1px solid #ccc;"));
  qr_->setAccessibleName(QStringLiteral("Pairing QR code"));
  row->addWidget(qr_);
  row->addStretch(1);
  page->addLayout(row);

  status_ = new QLabel(content);
  status_->setTextFormat(Qt::RichText);
  status_->setAlignment(Qt::AlignCenter);
  show_status_lines(status_, {{QStringLiteral("Primary camera: waiting"), false}});
  page->addWidget(status_);

  // A general hint for the platform, shown from the start. set_device_status replaces it when it
  // has a more specific message for the student.
  fix_hint_ = new QLabel(QStringLiteral("If the camera stays disconnected: ") +
                             qs(platform_support::camera_fix_hint()),
                         content);
  fix_hint_->setStyleSheet(QStringLiteral("color:#7a4f00;"));
  fix_hint_->setAlignment(Qt::AlignCenter);
  fix_hint_->setWordWrap(true);
  page->addWidget(fix_hint_);

  env_warning_ = new QLabel(content);
  // The name must match the selector in the style sheet below; if the two differ, the banner loses
  // its red background.
  env_warning_->setObjectName(QStringLiteral("PolicyBanner"));
  env_warning_->setWordWrap(true);
  env_warning_->setStyleSheet(QStringLiteral(
      "QLabel#PolicyBanner{background:#b71c1c;color:white;border-radius:8px;padding:10px 14px;"
      "font-weight:600;}"));
  env_warning_->hide();
  page->addWidget(env_warning_);

  link_ = new QLabel(QStringLiteral("Phone camera link: "), content);
  link_->setStyleSheet(QStringLiteral("color:#607d8b;font-size:12px;"));
  link_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  page->addWidget(link_);
  pairing_hint_ = new QLabel(
      QStringLiteral("If the QR code does not scan, open the link on the phone or use the code:"),
      content);
  page->addWidget(pairing_hint_);
  code_ = new QLineEdit(content);
  code_->setReadOnly(true);
  code_->setPlaceholderText(QStringLiteral("Manual pairing code"));
  code_->setAccessibleName(QStringLiteral("Manual pairing code"));
  pairing_hint_->setBuddy(code_);
  page->addWidget(code_);
  // The fingerprint sits by the link, where the student looks before the
  // phone's certificate warning, not under the guide below the fold.
  fingerprint_ = new QLabel(content);
  fingerprint_->setObjectName(QStringLiteral("CertificateFingerprint"));
  fingerprint_->setWordWrap(true);
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fingerprint_->setStyleSheet(QStringLiteral("color:#263238;font-size:12px;"));
  // Stays hidden until there is a fingerprint to compare and a phone is required.
  fingerprint_->hide();
  page->addWidget(fingerprint_);
  guide_ = new QLabel(phone_guide_text(), content);
  guide_->setObjectName(QStringLiteral("CameraGuide"));
  // Plain text keeps the guide's line breaks, which rich text would fold into spaces.
  guide_->setTextFormat(Qt::PlainText);
  guide_->setStyleSheet(
      QStringLiteral("QLabel#CameraGuide{background:white;border:1px solid #d5dced;"
                     "border-radius:8px;padding:10px 12px;color:#263238;}"));
  page->addWidget(guide_);
  page->addStretch(1);

  QHBoxLayout* footer = frame.buttons;
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("secondary"));
  retry_ = new QPushButton(QStringLiteral("Retry camera"), this);
  retry_->setObjectName(QStringLiteral("secondary"));
  start_ = new QPushButton(QStringLiteral("Start exam"), this);
  start_->setMinimumWidth(180);
  footer->addWidget(cancel_);
  footer->addStretch(1);
  footer->addWidget(retry_);
  footer->addWidget(start_);

  // Each click is passed on as a signal of the screen; whoever owns the page decides what happens
  // next.
  connect(start_, &QPushButton::clicked, this, &CameraSetupScreen::confirmed);
  connect(cancel_, &QPushButton::clicked, this, &CameraSetupScreen::cancelled);
  connect(retry_, &QPushButton::clicked, this, &CameraSetupScreen::retry_camera);
  // Has to come last, because it touches the heading, the status label and the phone widgets,
  // which must all exist by then.
  set_secondary_required(false);
}

// Switches the page between webcam only and webcam with phone. It can be called before or after
// the pairing setters, since hidden widgets keep their contents.
void CameraSetupScreen::set_secondary_required(bool required) {
  secondary_required_ = required;
  heading_->setText(required ? QStringLiteral("Connect cameras")
                             : QStringLiteral("Connect camera"));
  // The fingerprint label is left out of this list because it also needs a text before it may
  // show.
  for (QWidget* w :
       std::initializer_list<QWidget*>{secondary, qr_, link_, pairing_hint_, code_, guide_}) {
    w->setVisible(required);
  }
  fingerprint_->setVisible(required && !fingerprint_->text().isEmpty());
  // Removes a leftover phone line and returns to the waiting text until the next
  // set_device_status. When a phone is required the present lines stay until that call.
  if (!required) show_status_lines(status_, {{QStringLiteral("Primary camera: waiting"), false}});
}

void CameraSetupScreen::set_qr(const QImage& image) {
  // A null image leaves the QR code already on the label in place.
  if (image.isNull()) return;
  // Fits the image into 200 by 200 without distorting it: 1024 by 1024 becomes 200 by 200, and 400
  // by 200 would become 200 by 100.
  qr_->setPixmap(QPixmap::fromImage(
      image.scaled(QSize(200, 200), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void CameraSetupScreen::set_pairing(const QStringList& urls, const QString& code) {
  // Only the first URL is shown, the same one the session takes the server address from. With an
  // empty list just the caption remains.
  link_->setText(QStringLiteral("Phone camera link: ") +
                 (urls.isEmpty() ? QString() : urls.front()));
  code_->setText(code);
}

void CameraSetupScreen::set_certificate_fingerprint(const QString& fingerprint) {
  // Clearing the text matters as well as hiding: set_secondary_required shows the label again
  // whenever it holds any text.
  if (fingerprint.isEmpty()) {
    fingerprint_->clear();
    fingerprint_->hide();
    return;
  }
  fingerprint_->setText(
      QStringLiteral("Before you tap Visit anyway, open the certificate details from the "
                     "phone browser's warning and check that its SHA-256 fingerprint is "
                     "exactly this one. If it is not, do not continue and tell your proctor:\n") +
      fingerprint);
  // If no phone is required yet, the text is stored and appears once set_secondary_required(true)
  // is called.
  fingerprint_->setVisible(secondary_required_);
}

// Refreshes the status lines, the preview captions, the tooltip and the fix hint from one snapshot
// of the devices. The secondary status is used only while a phone is required.
void CameraSetupScreen::set_device_status(bool primary_connected, const QString& secondary_status,
                                          const QString& detail, const QString& camera_state,
                                          const QString& student_message) {
  QString reason;
  if (!primary_connected) {
    // The reason is chosen in three steps: the fixed text for a known state, then a short detail,
    // then a pointer to the steps below. A detail of 40 characters is still shown in the line; one
    // of 41 is not, but it can be read in full in the tooltip.
    reason = camera_state_reason(camera_state);
    if (reason.isEmpty()) {
      reason = detail.size() <= 40 && !detail.isEmpty() ? first_lower(detail)
                                                        : QStringLiteral("see the steps below");
    }
  }
  const QString primary_line =
      primary_connected ? QStringLiteral("Primary camera: Connected")
                        : QStringLiteral("Primary camera: Not connected \u2014 ") + reason;
  QStringList tip;
  if (!camera_state.isEmpty()) tip << camera_state;
  if (!detail.isEmpty()) tip << detail;
  status_->setToolTip(tip.join(QLatin1Char(' ')));
  if (secondary_required_) {
    show_status_lines(
        status_, {{primary_line, primary_connected},
                  {QStringLiteral("Secondary camera: ") + secondary_status_label(secondary_status),
                   secondary_status_ready(secondary_status)}});
    // The preview needs a real connection, so OPTIONAL gives a green dot in the status line above
    // but an unconnected preview here.
    secondary->show_status(secondary_status == QLatin1String("CONNECTED"),
                           secondary_status_label(secondary_status));
  } else {
    show_status_lines(status_, {{primary_line, primary_connected}});
  }
  // Gives screen reader users the state and detail that others find by hovering.
  status_->setAccessibleDescription(status_->toolTip());
  primary->show_status(primary_connected,
                       primary_connected ? QStringLiteral("Connected") : sentence_case(reason));
  if (primary_connected) {
    fix_hint_->hide();
  } else {
    // An empty message keeps the hint text that is already there, so the label does not go blank.
    if (!student_message.isEmpty()) fix_hint_->setText(student_message);
    fix_hint_->show();
  }
}

// `ok` alone decides whether the exam can start; the display count and the sharing flag only
// choose the words of the warning. Both causes can apply together, and their texts are then joined
// in one banner.
void CameraSetupScreen::set_environment_status(int displays, bool sharing, bool ok,
                                               const QString& share_label) {
  if (ok) {
    env_warning_->hide();
    start_->setEnabled(true);
    return;
  }
  QStringList parts;
  // One display is normal. With 2 the text begins "2 displays are connected" and ends with the
  // platform's advice on fixing it.
  if (displays > 1) {
    parts << QStringLiteral("%1 displays are connected (blank or mirrored screens still count). ")
                     .arg(displays) +
                 qs(platform_support::display_fix_hint());
  }
  if (sharing) {
    parts << qs(screen::sharing_warning_text(to_std(share_label))) + QStringLiteral(" ") +
                 qs(platform_support::share_close_hint());
  }
  env_warning_->setText(QStringLiteral("WARNING \u2014 ") + parts.join(QLatin1Char(' ')));
  env_warning_->setAccessibleName(env_warning_->text());
  env_warning_->show();
  // The button stays disabled until a later call reports ok, so the environment has to be checked
  // again after the student fixes it.
  start_->setEnabled(false);
}

}  // namespace ovira::ui::screens
