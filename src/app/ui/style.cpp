/*
 * Builds the application's stylesheet from one template and supplies the navigator's status
 * colours. app_qss() finds the tick image, normalises its path and hands it to build_app_qss(),
 * which fills the two placeholders. The finished sheet and the colour map are function-local
 * statics, built on first use and then shared by reference. Some colours appear both in the
 * template and in the map, so a change to one may need the same change in the other.
 */
#include "app/ui/style.h"

#include "app/ui/brand_logo.h"

namespace ovira::ui::style {

namespace {

// Selectors starting with # match a widget's objectName, so renaming a widget in code silently
// drops its rules. More specific rules win: QPushButton#secondary beats QPushButton:disabled,
// which is why it has a :disabled rule of its own, and header captions name #HeaderBar as well to
// beat "#HeaderBar QLabel". Between equals the later rule wins, so a selected list item under the
// mouse takes the hover background but keeps the selected border. Rules such as [compact="true"]
// read a dynamic property; after changing it at run time the widget has to be polished again
// before the new look appears.
constexpr const char* QSS_TEMPLATE = R"QSS(
QMainWindow, QDialog, QMessageBox { background: #f4f6fb; }
QWidget { font-family: @FONTS@; font-size: 14px; color: #1a1a1a; }
QStackedWidget > QWidget { background: #f4f6fb; }
#HeaderBar { background: #0b3d91; color: #ffffff; min-height: 56px; }
#HeaderBar QLabel { color: #ffffff; font-weight: 600; background: transparent; }
#HeaderBar #BrandLogo { background: transparent; }
#TimerLabel { font-size: 22px; font-weight: 700; color: #ffd54f; }
#TimerBlock { background: rgba(0, 0, 0, 46); border-radius: 8px; }
#HeaderBar #TimerCaption { color: #c5d4f5; font-size: 11px; font-weight: 600; }
#HeaderBar #HeaderStatValue { color: #ffffff; font-size: 17px; font-weight: 800; }
#HeaderBar #HeaderStatLabel { color: #c5d4f5; font-size: 11px; font-weight: 600; }
QPushButton { background: #0b3d91; color: #ffffff; border: none; border-radius: 8px;
  padding: 10px 18px; font-weight: 600; font-size: 15px; }
QPushButton:hover { background: #1450c6; }
QPushButton:disabled { background: #9aa7c2; }
QPushButton:focus { outline: none; border: 2px solid #ffd54f; }
#ExamNavBar QPushButton { font-size: 16px; font-weight: 700; }
QPushButton#secondary { background: #eceff1; color: #0b3d91; }
QPushButton#secondary:hover { background: #dde3ea; }
QPushButton#secondary:disabled { background: #eceff1; color: #9aa7c2; }
QPushButton#secondary:focus { border: 2px solid #0b3d91; }
QPushButton#danger { background: #c62828; }
QPushButton#danger:hover { background: #b71c1c; }
QPushButton#mark { background: #f9a825; color: #111111; }
QPushButton#mark:hover { background: #f57f17; }
QLineEdit#HvNumericalAnswer { font-size: 18px; font-weight: 600; padding: 8px 12px; }
#NumericalAnswerCaption { font-size: 14px; font-weight: 700; color: #102a43; }
#NumericalAnswerHint { font-size: 12px; color: #607d8b; }
#SidePanelTitle { color: #102a43; font-weight: 700; font-size: 13px; }
#ScreenTitle { font-size: 22px; font-weight: 700; color: #0b3d91; }
QFrame#LoginCard { background: #ffffff; border: 1px solid #dde3ee; border-radius: 12px; }
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTextEdit, QPlainTextEdit, QTextBrowser {
  border: 1px solid #c5cde0; border-radius: 6px; padding: 8px; background: #ffffff;
  color: #111111; }
QLineEdit:focus, QTextEdit:focus, QTextBrowser:focus { border: 1px solid #0b3d91; }
QTextBrowser#ExamHtmlView { border: 1px solid #d7deed; border-radius: 8px; padding: 10px;
  background: #ffffff; color: #111111; }
#ExamQuestionScroll, #ExamQuestionPanel { background: #ffffff; border: none; }
#ExamOptionRow { background: #ffffff; border: 1px solid #cfd8ea; border-radius: 10px; }
#ExamOptionRow:hover { border: 1px solid #7f9ccf; background: #f3f7ff; }
#ExamOptionRow[selected="true"] { border: 2px solid #0b3d91; background: #d9e6ff; }
QRadioButton, QCheckBox { spacing: 10px; color: #0b3d91; font-weight: 700; font-size: 16px;
  background: transparent; }
QRadioButton::indicator, QCheckBox::indicator { width: 24px; height: 24px; }
QRadioButton::indicator:unchecked { border: 2px solid #0b3d91; border-radius: 12px;
  background: #ffffff; }
QRadioButton::indicator:checked { border: 2px solid #0b3d91; border-radius: 12px;
  background: qradialgradient(cx:0.5, cy:0.5, radius:0.55, fx:0.5, fy:0.5,
  stop:0 #0b3d91, stop:0.45 #0b3d91, stop:0.55 #ffffff, stop:1 #ffffff); }
QCheckBox::indicator:unchecked { border: 2px solid #0b3d91; border-radius: 4px;
  background: #ffffff; }
QCheckBox::indicator:unchecked:disabled { border: 2px solid #9aa7c2; }
QCheckBox::indicator:checked { border: 2px solid #0b3d91; border-radius: 4px;
  background: #0b3d91; image: url(@TICK@); }
QCheckBox::indicator:checked:disabled { border: 2px solid #9aa7c2; background: #9aa7c2; }
QTabBar::tab { padding: 11px 22px; font-size: 15px; font-weight: 600; background: #e8eefc;
  color: #0b3d91; margin-right: 6px; border-top-left-radius: 8px;
  border-top-right-radius: 8px; }
QTabBar::tab:hover:!selected { background: #d5e1fb; }
QTabBar::tab:selected { background: #0b3d91; color: #ffffff; }
QListWidget { background: #ffffff; color: #102a43; border: 1px solid #c5cde0;
  border-radius: 8px; padding: 6px; outline: none; }
QListWidget::item { padding: 10px 12px; margin: 2px 0px; border-radius: 6px; }
QListWidget::item:selected { background: #e3edff; color: #0b3d91; border: 1px solid #0b3d91; }
QListWidget::item:hover { background: #f0f4ff; color: #0b3d91; }
QGroupBox { border: 1px solid #d5dced; border-radius: 8px; margin-top: 12px; padding: 12px;
  background: #ffffff; }
QGroupBox::title { subcontrol-origin: margin; left: 10px; color: #0b3d91; }
QPushButton#NavigatorButton { min-width: 40px; max-width: 40px; min-height: 34px; padding: 2px;
  font-size: 13px; font-weight: 700; }
#LegendAnswered { color: #2e7d32; }
#StatusChip { padding: 4px 10px; border-radius: 10px; background: #e8eefc; }
#PolicyBanner { background: rgba(183, 28, 28, 240); color: #ffffff; font-size: 18px;
  font-weight: 800; padding: 14px 40px 14px 20px; border: 2px solid rgba(127, 0, 0, 217);
  border-radius: 12px; }
#PolicyBanner[compact="true"] { font-size: 14px; padding: 8px 36px 8px 12px; border-radius: 10px; }
#IdentityWarnBanner { background: rgba(90, 60, 0, 240); color: #ffffff; font-size: 15px;
  font-weight: 700; padding: 12px 40px 12px 16px; border: 2px solid rgba(255, 193, 7, 242);
  border-radius: 12px; }
#IdentityWarnBanner[compact="true"] { font-size: 13px; padding: 8px 36px 8px 12px;
  border-radius: 10px; }
QToolButton#PolicyBannerClose, QToolButton#IdentityWarnBannerClose { color: #ffffff;
  background: rgba(0, 0, 0, 64); border: none; border-radius: 13px; font-size: 14px;
  font-weight: 800; }
QToolButton#PolicyBannerClose:hover, QToolButton#IdentityWarnBannerClose:hover {
  background: rgba(0, 0, 0, 115); }
#KeyboardRuleChip, #HeaderBar #KeyboardRuleChip { background: #d50000; color: #ffffff;
  font-weight: 800; font-size: 13px; padding: 8px 12px; border-radius: 0px; }
QLabel#LockoutNotice { background: #b71c1c; color: #ffffff; font-size: 16px; font-weight: 800;
  padding: 16px; border-radius: 8px; border: 3px solid #7f0000; }
)QSS";

}  // namespace

// Fills in a fresh copy of the template on every call and keeps nothing. The path is inserted as
// it stands, with no slash conversion, so the caller must already have prepared it. For example,
// "C:/img/tick.png" ends up as url(C:/img/tick.png), and an empty path as url().
QString build_app_qss(const QString& tick_image_path) {
  QString qss = QString::fromUtf8(QSS_TEMPLATE);
  // The fonts go in before the path, so the path's own characters are never searched for the font
  // placeholder. Each replace() covers every occurrence, so a placeholder may be used in more than
  // one rule.
  qss.replace(QStringLiteral("@FONTS@"), QString::fromUtf8(FONT_FAMILIES));
  qss.replace(QStringLiteral("@TICK@"), tick_image_path);
  return qss;
}

// The sheet is built on the first call, and later calls return the same string. A tick image that
// appears or moves afterwards is not picked up until the program restarts. The reference stays
// valid while the program runs, so callers need no copy.
const QString& app_qss() {
  static const QString qss = [] {
    QString tick = brand::tick_image_path();
    // A backslash starts an escape sequence in a stylesheet, so a Windows path such as
    // C:\img\tick.png has to become C:/img/tick.png before it goes into url().
    tick.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return build_app_qss(tick);
  }();
  return qss;
}

// The keys are exact, case-sensitive status names. Because the map is const, it can't be read with
// []; use find() and handle a missing key, or at(), which throws for one. The answered green is
// repeated in the #LegendAnswered rule and the marked_for_review amber in QPushButton#mark, so
// keep each pair equal if they are to go on matching on screen.
const std::map<std::string, std::string>& nav_colors() {
  static const std::map<std::string, std::string> colors = {
      {"unvisited", "#cfd8dc"},
      {"visited", "#90a4ae"},
      {"answered", "#2e7d32"},
      {"marked_for_review", "#f9a825"},
      {"answered_and_marked", "#7b1fa2"},
  };
  return colors;
}

}  // namespace ovira::ui::style
