/*
 * Walks the student through four steps (notice, photo ID, face, summary) and shows what the
 * identity checks found. configure() starts a run and set_step() rebuilds the page for one step. A
 * capture or upload freezes the picture in the preview, and run_check() hands it to the shared
 * service on a worker thread, whose result comes back to id_result() or face_result() on the
 * page's own thread. Those two decide whether the student may go on, and on_continue() moves one
 * step ahead until it emits completed() with the service. A generation number, raised by
 * configure(), keeps results of an earlier run from reaching the current one.
 */
#include "app/ui/screens/identity_screen.h"

#include <QBoxLayout>
#include <QFileDialog>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <opencv2/imgcodecs.hpp>

#include "app/api/errors.h"
#include "app/exam/json_values.h"
#include "app/logging/log.h"
#include "app/ui/qt_text.h"
#include "app/ui/screens/reading_page.h"
#include "app/ui/widgets/camera_preview.h"

namespace ovira::ui::screens {

namespace jv = exam::json_values;

namespace {

// Larger pictures are refused before decoding (a small file may claim a
// huge size in its header).
constexpr qint64 MAX_UPLOAD_PIXELS = 40'000'000;

// The order of the steps is the order of this array, and STEP_LABELS runs parallel to it:
// update_chips() uses one index for both and loops to a fixed 4. A step added here needs its label
// there and the loop bound raised.
const char* const STEP_NAMES[] = {"notice", "id", "face", "summary"};
const char* const STEP_LABELS[] = {"Read the notice", "Photo ID", "Face", "Done"};

std::shared_ptr<logging::Logger> log() {
  return logging::get_logger("identity.screen");
}

// The codes that say no usable face was in the picture, as opposed to a face that was compared and
// did not match. Only these count towards the tries in face_result().
bool faceless(const std::string& code) {
  return code == "FACE_QUALITY_LOW" || code == "FACE_NOT_DETECTED" ||
         code == "FACE_MULTIPLE_DETECTED";
}

QPushButton* make_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setMinimumSize(150, 44);
  return b;
}

}  // namespace

// Turns a result code into a tone and a wording. The tone is "ok", "warn" or "skip", and both the
// mark in identity_row_text() and the row colours in the style sheet depend on exactly these
// words.
std::pair<QString, QString> identity_result_text(const QString& code) {
  static const std::map<QString, std::pair<QString, QString>> table = {
      {QStringLiteral("ID_MATCH"), {QStringLiteral("ok"), QStringLiteral("Verified")}},
      {QStringLiteral("ID_PARTIAL_MATCH"),
       {QStringLiteral("warn"), QStringLiteral("Partly verified \u2014 recorded for review")}},
      {QStringLiteral("ID_MISMATCH"),
       {QStringLiteral("warn"), QStringLiteral("Name did not match \u2014 recorded for review")}},
      {QStringLiteral("ID_UNREADABLE"),
       {QStringLiteral("warn"), QStringLiteral("ID was not readable \u2014 recorded for review")}},
      {QStringLiteral("ID_NOT_AN_ID"),
       {QStringLiteral("warn"),
        QStringLiteral("Did not look like an ID \u2014 recorded for review")}},
      {QStringLiteral("FACE_MATCH"),
       {QStringLiteral("ok"), QStringLiteral("Face clearly visible")}},
      {QStringLiteral("FACE_MISMATCH"),
       {QStringLiteral("warn"),
        QStringLiteral("Face check did not match \u2014 recorded for review")}},
      {QStringLiteral("FACE_MULTIPLE_DETECTED"),
       {QStringLiteral("warn"), QStringLiteral("More than one face \u2014 recorded for review")}},
      {QStringLiteral("FACE_NOT_DETECTED"),
       {QStringLiteral("warn"), QStringLiteral("Face not found \u2014 recorded for review")}},
      {QStringLiteral("FACE_QUALITY_LOW"),
       {QStringLiteral("warn"), QStringLiteral("Face not clear \u2014 recorded for review")}},
      {QStringLiteral("FACE_VERIFICATION_ERROR"),
       {QStringLiteral("warn"),
        QStringLiteral("Could not check (technical issue) \u2014 recorded")}},
  };
  // An empty code means no result was recorded, so it gets its own neutral tone and not the
  // warning that unknown codes get.
  if (code.isEmpty()) return {QStringLiteral("skip"), QStringLiteral("Not checked")};
  if (auto it = table.find(code); it != table.end()) return it->second;
  // A code missing from the table is still shown, as a warning in plain words: "ID_EXPIRED"
  // becomes "ID EXPIRED", then "id expired", then "Id expired".
  QString words = code;
  words.replace(QLatin1Char('_'), QLatin1Char(' '));
  words = words.toLower();
  if (!words.isEmpty()) words[0] = words[0].toUpper();
  return {QStringLiteral("warn"), words};
}

// Puts a mark before the text so the outcome does not rest on colour alone: a tick for "ok", an
// exclamation mark for "warn", a dash for the rest. "Photo ID" with ID_MATCH gives a tick followed
// by "Photo ID:  Verified".
QString identity_row_text(const QString& label, const QString& code) {
  const auto [tone, text] = identity_result_text(code);
  const QString mark = tone == QLatin1String("ok")     ? QStringLiteral("\u2713")
                       : tone == QLatin1String("warn") ? QStringLiteral("!")
                                                       : QStringLiteral("\u2013");
  return mark + QStringLiteral("   ") + label + QStringLiteral(":  ") + text;
}

// Builds every widget once; steps later only show, hide and relabel them. The labels go into the
// page's column, the buttons into the separate row that gate_page() returns.
IdentityVerificationScreen::IdentityVerificationScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("IdentityVerificationScreen"));
  const reading::GatePage frame = reading::gate_page(this);
  QVBoxLayout* page = frame.column;
  QWidget* content = page->parentWidget();
  title_ = frame.title;
  student_ = new QLabel(content);
  // Plain text because the line holds the candidate's name and number: characters such as "<" must
  // appear as typed and not be read as markup.
  student_->setTextFormat(Qt::PlainText);
  page->addWidget(student_);
  chips_ = new QLabel(content);
  chips_->setTextFormat(Qt::RichText);
  page->addWidget(chips_);
  privacy_ = new QLabel(
      QStringLiteral("Your ID and camera image are used only for examination identity "
                     "verification and proctoring review. Mismatches are logged for review and "
                     "will not automatically end your exam."),
      content);
  privacy_->setWordWrap(true);
  privacy_->setStyleSheet(QStringLiteral("color:#546e7a;"));
  page->addWidget(privacy_);
  instructions_ = new QLabel(content);
  instructions_->setWordWrap(true);
  instructions_->setStyleSheet(QStringLiteral("font-size:15px;color:#263238;"));
  page->addWidget(instructions_);
  notice_steps_ = new QLabel(content);
  notice_steps_->setWordWrap(true);
  notice_steps_->setTextFormat(Qt::PlainText);
  page->addWidget(notice_steps_);
  preview_ = new QLabel(QStringLiteral("Starting camera\u2026"), content);
  preview_->setObjectName(QStringLiteral("IdentityPreview"));
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setMinimumSize(560, 340);
  preview_->setMaximumSize(720, 440);
  preview_->setStyleSheet(QStringLiteral("background:#111;color:#ddd;border-radius:8px;"));
  preview_->setAccessibleName(QStringLiteral("Camera preview"));
  page->addWidget(preview_, 0, Qt::AlignHCenter);
  id_row_ = new QLabel(content);
  face_row_ = new QLabel(content);
  // The base rule is the grey look for an unchecked result; the two rules with a tone property
  // override it for "ok" and "warn". The property itself is set in show_summary().
  for (QLabel* row : {id_row_, face_row_}) {
    row->setTextFormat(Qt::PlainText);
    row->setObjectName(QStringLiteral("IdentityResultRow"));
    row->setStyleSheet(QStringLiteral(
        "QLabel#IdentityResultRow{border-radius:8px;padding:8px 12px;font-size:15px;"
        "font-weight:600;background:#eceff1;color:#607d8b;}"
        "QLabel#IdentityResultRow[tone=\"ok\"]{background:#e8f5e9;color:#1b5e20;}"
        "QLabel#IdentityResultRow[tone=\"warn\"]{background:#fff8e1;color:#6d4c00;}"));
    page->addWidget(row);
  }
  summary_note_ = new QLabel(
      QStringLiteral("Anything that did not match is only recorded for review."), content);
  summary_note_->setStyleSheet(QStringLiteral("color:#78909c;font-size:12px;"));
  page->addWidget(summary_note_);
  warning_ = new QLabel(content);
  warning_->setWordWrap(true);
  warning_->setStyleSheet(QStringLiteral(
      "background:#fff8e1;color:#6d4c00;border:1px solid #ffe082;border-radius:8px;padding:10px;"));
  page->addWidget(warning_);
  confirm_ = new QLabel(content);
  confirm_->setWordWrap(true);
  confirm_->setStyleSheet(QStringLiteral(
      "background:#e8f5e9;color:#1b5e20;border:1px solid #a5d6a7;border-radius:8px;padding:10px;"));
  page->addWidget(confirm_);
  page->addStretch(1);

  QHBoxLayout* buttons = frame.buttons;
  back_ = make_button(QStringLiteral("Back"), this);
  back_->setObjectName(QStringLiteral("secondary"));
  upload_ = make_button(QStringLiteral("Upload ID image"), this);
  upload_->setObjectName(QStringLiteral("secondary"));
  retry_ = make_button(QStringLiteral("Try again"), this);
  retry_->setObjectName(QStringLiteral("secondary"));
  capture_ = make_button(QStringLiteral("Capture"), this);
  continue_ = make_button(QStringLiteral("Continue"), this);
  continue_->setDefault(true);
  buttons->addWidget(back_);
  buttons->addStretch(1);
  for (QPushButton* b : {upload_, retry_, capture_, continue_}) buttons->addWidget(b);

  // The file dialog sits behind a callable, so upload_id() depends only on getting a path back,
  // with an empty one meaning that nothing was chosen.
  pick_file_ = [this] {
    return QFileDialog::getOpenFileName(this, QStringLiteral("Select a photo of your ID"), {},
                                        QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp)"));
  };
  connect(back_, &QPushButton::clicked, this, &IdentityVerificationScreen::cancelled);
  connect(upload_, &QPushButton::clicked, this, &IdentityVerificationScreen::upload_id);
  // Trying again is simply entering the same step anew: that unfreezes the preview, clears the
  // messages and brings the capture button back. The count of faceless tries is not touched.
  connect(retry_, &QPushButton::clicked, this, [this] { set_step(step_); });
  // One button serves both camera steps, so its action is chosen by the current step at the time
  // of the click.
  connect(capture_, &QPushButton::clicked, this, [this] {
    if (step_ == QLatin1String("id")) {
      capture_id();
    } else if (step_ == QLatin1String("face")) {
      capture_face();
    }
  });
  connect(continue_, &QPushButton::clicked, this, &IdentityVerificationScreen::on_continue);
  // Must come last, since configure() writes to the labels and buttons made above. It leaves the
  // page in a valid state with no service and no camera until a real run is set up.
  configure(nullptr, {}, QStringLiteral("exam"));
}

// Starts a new run and drops all that the last one left: pictures, tries and the checking flag. It
// may be called while a check is still running; the worker then finishes on its own copies.
void IdentityVerificationScreen::configure(std::shared_ptr<IdentityChecks> service,
                                           FrameProvider frames, const QString& mode,
                                           const nlohmann::ordered_json& candidate) {
  // Raised before anything else changes, so a check started under the old number is recognised as
  // stale when it finishes. For example, a check begun at 4 is ignored once this makes it 5.
  ++generation_;
  service_ = std::move(service);
  frames_ = std::move(frames);
  // Any mode other than "login" is treated as "exam", so later code needs to test for "login"
  // alone.
  mode_ = mode == QLatin1String("login") ? mode : QStringLiteral("exam");
  id_picture_ = cv::Mat();
  face_picture_ = cv::Mat();
  faceless_tries_ = 0;
  checking_ = false;
  const bool login = mode_ == QLatin1String("login");
  title_->setText(login ? QStringLiteral("Verify your account")
                        : QStringLiteral("Student identity verification"));
  // The first non-empty value wins: full_name, then name, then the word "Student". The number
  // falls back from form_number to roll_number and stays blank when both are empty.
  QString name = qs(jv::read_text(candidate, "full_name"));
  if (name.isEmpty()) name = qs(jv::read_text(candidate, "name"));
  if (name.isEmpty()) name = QStringLiteral("Student");
  QString number = qs(jv::read_text(candidate, "form_number"));
  if (number.isEmpty()) number = qs(jv::read_text(candidate, "roll_number"));
  student_->setText(QStringLiteral("Registered student: ") + name +
                    QStringLiteral("  \u00b7  Form number: ") + number);
  back_->setText(login ? QStringLiteral("Sign out") : QStringLiteral("Back"));
  notice_steps_->setText(
      QStringLiteral("1. Hold any photo ID with your name up to the camera (or upload a photo of "
                     "it): school ID, Aadhaar, passport, Emirates ID, visa or national ID.\n"
                     "2. Look at the camera so we can see your face clearly.\n3. ") +
      (login ? QStringLiteral("Continue to your exams. This is done once for your account.")
             : QStringLiteral("Continue to the exam. Nothing here stops your exam.")));
  set_step(QStringLiteral("notice"));
}

// Draws the progress line. Steps before the current one get a tick, the current one is filled blue
// and later ones stay white. At "face" the index is 2, so chips 1 and 2 are ticked, chip 3 shows
// its number on blue, and the accessible name reads "Step 3 of 4: Face".
void IdentityVerificationScreen::update_chips() {
  int current = 0;
  for (int i = 0; i < 4; ++i) {
    if (step_ == QLatin1String(STEP_NAMES[i])) current = i;
  }
  QStringList parts;
  for (int i = 0; i < 4; ++i) {
    QString style;
    QString mark = QString::number(i + 1);
    if (i == current) {
      style = QStringLiteral("background:#0b3d91;color:white;");
    } else if (i < current) {
      style = QStringLiteral("background:#e8f5e9;color:#1b5e20;");
      mark = QStringLiteral("\u2713");
    } else {
      style = QStringLiteral("background:white;color:#90a4ae;");
    }
    parts << QStringLiteral("<span style=\"%1 padding:4px 10px;\">&nbsp;%2&nbsp;%3&nbsp;</span>")
                 .arg(style, mark, QString::fromUtf8(STEP_LABELS[i]));
  }
  chips_->setText(parts.join(QStringLiteral(" \u2014 ")));
  chips_->setAccessibleName(QStringLiteral("Step %1 of 4: %2")
                                .arg(current + 1)
                                .arg(QString::fromUtf8(STEP_LABELS[current])));
}

// The one place where the step changes. It first resets the page to a common state, with messages
// and action buttons hidden and all buttons enabled, then shows what the step needs. Entering the
// current step again is allowed and is how a retry works. A name that is none of the first three
// is handled as the summary.
void IdentityVerificationScreen::set_step(const QString& step) {
  step_ = step;
  update_chips();
  const bool camera_step = step == QLatin1String("id") || step == QLatin1String("face");
  const bool login = mode_ == QLatin1String("login");
  preview_->setVisible(camera_step);
  notice_steps_->setVisible(step == QLatin1String("notice"));
  privacy_->setVisible(step == QLatin1String("notice"));
  for (QLabel* row : {id_row_, face_row_, summary_note_}) {
    row->setVisible(step == QLatin1String("summary"));
  }
  warning_->hide();
  confirm_->hide();
  back_->show();
  upload_->hide();
  retry_->hide();
  capture_->hide();
  continue_->hide();
  for (QPushButton* b : {back_, upload_, retry_, capture_, continue_}) b->setEnabled(true);
  if (camera_step) {
    // The freeze must be lifted before a frame is shown below, because show_camera_frame() ignores
    // frames while frozen. Without this a retry would keep the old still picture.
    frozen_ = false;
    preview_->setPixmap({});
    preview_->setText(QStringLiteral("Starting camera\u2026"));
    // Shows one frame straight away if the camera has one, so the placeholder text does not linger
    // until the next frame is delivered.
    if (frames_) {
      const cv::Mat frame = frames_();
      if (!frame.empty()) show_camera_frame(frame);
    }
  }
  if (step == QLatin1String("notice")) {
    instructions_->setText(
        login ? QStringLiteral("Once for your account, we check a photo ID and your face. You "
                               "will not be asked again for your exams (unless an exam asks "
                               "again).")
              : QStringLiteral("Before the exam we check a photo ID and your face."));
    continue_->setText(QStringLiteral("I understand \u2014 continue"));
    continue_->show();
  } else if (step == QLatin1String("id")) {
    instructions_->setText(QStringLiteral(
        "Any photo ID with your name works: school ID, Aadhaar, passport, Emirates ID, visa or "
        "national ID. Hold it up to the camera so the whole ID and your name are visible and "
        "readable, then click Capture ID. You can also upload a photo of it."));
    upload_->show();
    capture_->setText(QStringLiteral("Capture ID"));
    capture_->show();
  } else if (step == QLatin1String("face")) {
    instructions_->setText(
        QStringLiteral("Look directly at the camera so your whole face is "
                       "clearly visible, then click Take photo."));
    capture_->setText(QStringLiteral("Take photo"));
    capture_->show();
  } else {
    show_summary();
  }
}

// Fills the two result rows from the service's own summary and not from the outcomes seen on this
// page. With no service the summary is an empty object, so both codes read as empty and both rows
// say "Not checked".
void IdentityVerificationScreen::show_summary() {
  const bool login = mode_ == QLatin1String("login");
  instructions_->setText(login ? QStringLiteral("All done \u2014 you can go to your exams.")
                               : QStringLiteral("All done \u2014 you can start the exam."));
  nlohmann::ordered_json summary =
      service_ ? service_->summary() : nlohmann::ordered_json::object();
  const auto show_row = [&summary](QLabel* row, const QString& label, const char* key) {
    const QString code = qs(jv::read_text(summary, key));
    row->setText(identity_row_text(label, code));
    // The tone colours the row: green when verified, yellow when recorded
    // for review, grey when not checked.
    row->setProperty("tone", identity_result_text(code).first);
    // Qt does not apply a style sheet's property selectors again by itself when a dynamic property
    // changes. Unpolishing and polishing the row makes the new tone take effect; otherwise it
    // could keep the colours of an earlier run.
    row->style()->unpolish(row);
    row->style()->polish(row);
  };
  show_row(id_row_, QStringLiteral("Photo ID"), "id_card_verification");
  show_row(face_row_, QStringLiteral("Face"), "face_verification");
  continue_->setText(login ? QStringLiteral("Continue to my exams")
                           : QStringLiteral("Continue to exam"));
  continue_->show();
}

// Entry for live frames. They are dropped while a captured picture is on show and outside the two
// camera steps, so a caller may keep sending them whatever the page displays.
void IdentityVerificationScreen::show_camera_frame(const cv::Mat& frame) {
  if (frozen_ || frame.empty()) return;
  if (step_ != QLatin1String("id") && step_ != QLatin1String("face")) return;
  show_picture(frame);
}

// Scales a picture to fit the preview while keeping its shape: 1280 x 720 in a 560 x 340 label
// becomes 560 x 315. It does not look at the freeze, which lets freeze_on() use it for the still.
// A picture that cannot be converted leaves the preview as it was.
void IdentityVerificationScreen::show_picture(const cv::Mat& picture) {
  const QImage image = widgets::frame_to_image(picture, 1280);
  if (image.isNull()) return;
  preview_->setText({});
  preview_->setPixmap(QPixmap::fromImage(
      image.scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Holds the picture being checked on screen, so the student sees what was judged and not the live
// camera. Capture and upload stay hidden until set_step() runs again, which makes "Try again" the
// way to take another picture.
void IdentityVerificationScreen::freeze_on(const cv::Mat& picture) {
  show_picture(picture);
  frozen_ = true;
  capture_->hide();
  upload_->hide();
}

// The warning and the confirmation exclude each other, so each of these two methods hides the
// other's box. The accessible name is set with the text so a screen reader gets the current
// message.
void IdentityVerificationScreen::warn(const QString& text) {
  confirm_->hide();
  warning_->setText(QStringLiteral("\u26a0 ") + text);
  warning_->setAccessibleName(warning_->text());
  warning_->show();
}

void IdentityVerificationScreen::confirm(const QString& text) {
  warning_->hide();
  confirm_->setText(QStringLiteral("\u2713 ") + text);
  confirm_->setAccessibleName(confirm_->text());
  confirm_->show();
}

void IdentityVerificationScreen::capture_id() {
  const cv::Mat frame = frames_ ? frames_() : cv::Mat();
  // Nothing is frozen in this case, so both the capture and the upload button stay in place and
  // the student can simply press again.
  if (frame.empty()) {
    warn(
        QStringLiteral("The camera is not ready yet. Wait a moment or upload a photo of your ID."));
    return;
  }
  // A copied cv::Mat shares its pixels with the source. The clone gives the check a picture of its
  // own that later camera frames cannot overwrite while the worker reads it.
  id_picture_ = frame.clone();
  freeze_on(id_picture_);
  run_check(false, id_picture_, false);
}

void IdentityVerificationScreen::upload_id() {
  const QString path = pick_file_ ? pick_file_() : QString();
  if (path.isEmpty()) return;
  try {
    QImageReader reader(path);
    // Asks for the dimensions the image header declares, so the limit can be applied before
    // cv::imread() allocates and decodes the full picture.
    const QSize size = reader.size();
    cv::Mat picture;
    // One factor is widened to 64 bits before multiplying, since 65536 x 65536 would overflow an
    // int. The limit is inclusive: 8000 x 5000 is exactly 40,000,000 and passes, 8000 x 5001 does
    // not. A refused size leaves the picture empty and ends in the same message as a file that
    // cannot be decoded.
    if (size.isValid() && static_cast<qint64>(size.width()) * size.height() <= MAX_UPLOAD_PIXELS) {
      picture = cv::imread(to_std(path), cv::IMREAD_COLOR);
    }
    if (picture.empty()) {
      warn(QStringLiteral("Could not read that image. Please try another file."));
      return;
    }
    id_picture_ = picture;
    freeze_on(id_picture_);
    run_check(false, id_picture_, true);
  } catch (const std::exception& e) {
    log()->warning("ID image upload failed: {}", e.what());
    const QString text = qs(api::student_error_text(e));
    warn(text.isEmpty() ? QStringLiteral("Could not open that image. Please try another file.")
                        : text);
  }
}

void IdentityVerificationScreen::capture_face() {
  const cv::Mat frame = frames_ ? frames_() : cv::Mat();
  // Unlike the ID step there is no upload to fall back on, so a missing frame offers both a retry
  // and a way on. No check is started here.
  if (frame.empty()) {
    warn(
        QStringLiteral("We were unable to complete face verification due to a technical "
                       "issue. Please ensure your camera is working correctly."));
    retry_->show();
    continue_->setText(QStringLiteral("Continue anyway"));
    continue_->show();
    return;
  }
  face_picture_ = frame.clone();
  freeze_on(face_picture_);
  run_check(true, face_picture_, false);
}

// Runs one check away from the UI thread and delivers its outcome to the result method of that
// step. The picture is taken by value: the header is copied and the pixels are shared by reference
// count, so resetting id_picture_ or face_picture_ in the meantime does not free what the worker
// reads.
void IdentityVerificationScreen::run_check(bool face, cv::Mat picture, bool uploaded) {
  // With no service the result is delivered at once, without a thread and without the working
  // signal. It takes the same path as a failed check, so the student still gets a way on.
  if (!service_) {
    const IdentityOutcome none{face ? "FACE_VERIFICATION_ERROR" : "ID_UNREADABLE",
                               "The identity check is not available on this computer."};
    face ? face_result(none) : id_result(none);
    return;
  }
  checking_ = true;
  // With all five buttons off, no second check can be started from this page and the step cannot
  // be left by a click while one is running.
  for (QPushButton* b : {back_, upload_, retry_, capture_, continue_}) b->setEnabled(false);
  Q_EMIT working(true,
                 face ? QStringLiteral("Checking your face") : QStringLiteral("Reading your ID"));
  // The outcome lives on the heap, shared by the worker that writes it and the handler that reads
  // it. The handler runs only after the thread has finished, so no lock is needed.
  auto outcome = std::make_shared<IdentityOutcome>();
  // The lambda captures this local copy and not the page, which keeps the service alive until the
  // worker is done even if configure() replaces it or the page is destroyed.
  auto service = service_;
  QThread* thread = QThread::create([service, outcome, face, picture, uploaded] {
    // An exception leaving the thread function would end the whole program, so a failure is turned
    // into an ordinary outcome with a code that the result methods treat as a warning.
    try {
      *outcome = face ? service->check_face(picture, "PRE_EXAM", false)
                      : service->check_id_card_image(picture, uploaded);
    } catch (const std::exception& e) {
      log()->warning("Identity check failed: {}", e.what());
      *outcome = face ? IdentityOutcome{"FACE_VERIFICATION_ERROR",
                                        "We were unable to complete face verification due to a "
                                        "technical issue. Please ensure your camera is working "
                                        "correctly."}
                      : IdentityOutcome{"ID_UNREADABLE",
                                        "Your ID could not be read. This has been recorded for "
                                        "review; you can continue."};
    }
  });
  thread->setObjectName(face ? QStringLiteral("IdentityFaceCheck")
                             : QStringLiteral("IdentityIdCheck"));
  const int generation = generation_;
  // Queued to this page; dropped with it when the page is gone.
  connect(thread, &QThread::finished, this, [this, outcome, face, generation] {
    // A stale result must leave everything alone, the buttons and the checking flag included,
    // because they now belong to the newer run.
    if (generation != generation_) return;
    checking_ = false;
    for (QPushButton* b : {back_, upload_, retry_, capture_, continue_}) b->setEnabled(true);
    Q_EMIT working(false, {});
    face ? face_result(*outcome) : id_result(*outcome);
  });
  // The thread has no parent and frees itself through this second connection, which does not
  // involve the page and so still works when the page is already gone.
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

// Shows the ID outcome. Continuing is offered whatever the code is, since a failed ID check never
// blocks the student; only the message and the button's wording differ.
void IdentityVerificationScreen::id_result(const IdentityOutcome& outcome) {
  if (step_ != QLatin1String("id")) return;
  retry_->show();
  continue_->show();
  if (outcome.code == "ID_MATCH") {
    confirm(qs(outcome.message));
    continue_->setText(QStringLiteral("Continue to face check"));
  } else {
    warn(qs(outcome.message));
    continue_->setText(QStringLiteral("Continue anyway"));
  }
}

// Shows the face outcome. A match or a mismatch lets the student go on at once; only a picture
// without a usable face can hold them back, and only for a limited number of tries.
void IdentityVerificationScreen::face_result(const IdentityOutcome& outcome) {
  if (step_ != QLatin1String("face")) return;
  retry_->show();
  if (outcome.code == "FACE_MATCH") {
    confirm(qs(outcome.message));
    continue_->setText(QStringLiteral("Continue"));
    continue_->show();
    return;
  }
  if (faceless(outcome.code)) {
    // The count runs across retries and is cleared only by configure(). Were the limit 3, the
    // first and second faceless pictures would offer just "Try again", and the third would add
    // "Continue anyway".
    ++faceless_tries_;
    if (faceless_tries_ < FACE_TRIES_BEFORE_CONTINUE) {
      warn(qs(outcome.message));
      continue_->hide();
      return;
    }
    // A detector that keeps missing a face must not keep the student out.
    log()->info("Face not seen after {} tries; continuing is offered", faceless_tries_);
    warn(qs(outcome.message) +
         QStringLiteral("\nYou can try again or continue: this is recorded for review."));
    continue_->setText(QStringLiteral("Continue anyway"));
    continue_->show();
    return;
  }
  warn(qs(outcome.message));
  continue_->setText(QStringLiteral("Continue anyway"));
  continue_->show();
}

// Moves strictly forward through the steps. The service is handed on with completed() at the end
// and can be null when the page was configured without one, so a receiver has to allow for that.
void IdentityVerificationScreen::on_continue() {
  if (checking_) return;
  if (step_ == QLatin1String("notice")) {
    set_step(QStringLiteral("id"));
  } else if (step_ == QLatin1String("id")) {
    set_step(QStringLiteral("face"));
  } else if (step_ == QLatin1String("face")) {
    set_step(QStringLiteral("summary"));
  } else {
    Q_EMIT completed(service_);
  }
}

}  // namespace ovira::ui::screens
