/*
 * Builds the shared parts of the reading and gate pages as Qt widgets, with their style text.
 * Except in gate_page, which lays out the screen it is given, new frames and scroll areas start
 * without a parent, so the caller must place them in a layout or give them one. The object names
 * set here are what the style rules select by, so a name and its rule must change together.
 */
#include "app/ui/screens/reading_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ui/brand_logo.h"

namespace ovira::ui::screens::reading {

const QString& reading_qss() {
  static const QString qss = QStringLiteral(
      "#ReadingHeader { background: transparent; }"
      "QLabel#ReadingTitle { color: #0b3d91; font-size: 24px; font-weight: 800; }"
      "QLabel#ReadingSubtitle { color: #486581; font-size: 14px; }"
      "QTextEdit#DocCard, QTextBrowser#DocCard { background: #ffffff; border: 1px solid #d9e2ef; "
      "border-radius: 12px; }"
      "QFrame#AgreePanel { background: #f3f7ff; border: 1px solid #c9d8f5; border-radius: 12px; }"
      "QFrame#AgreePanel QLabel { background: transparent; }"
      "QFrame#AgreePanel QCheckBox { color: #102a43; font-size: 15px; font-weight: 600; }"
      "QFrame#AgreePanel QCheckBox:disabled { color: #829ab1; }"
      "QLabel#ScrollHint { color: #0b3d91; background: #e8eefc; border-radius: 12px; "
      "padding: 4px 12px; font-size: 13px; font-weight: 600; }"
      "QLabel#FormError { color: #c62828; font-size: 13px; font-weight: 600; "
      "background: transparent; }"
      "QPushButton#outline { background: #ffffff; color: #0b3d91; border: 1px solid #9fb3d9; "
      "border-radius: 8px; }"
      "QPushButton#outline:hover { background: #eef3fc; border: 1px solid #0b3d91; }"
      "QPushButton#outline:disabled { color: #9aa7c2; border: 1px solid #d9e2ef; "
      "background: #ffffff; }"
      "QPushButton#primaryAction:disabled { background: #c5d0e6; color: #ffffff; }");
  return qss;
}

// These selectors name HTML elements, so the text is for a QTextDocument's default style sheet,
// not for a widget's. Qt applies that sheet only to HTML set after it, so it must be in place
// before the text.
const QString& doc_css() {
  static const QString css = QStringLiteral(
      "p, li { font-size: 15px; line-height: 150%; color: #243b53; }"
      "h1 { font-size: 21px; font-weight: bold; color: #0b3d91; margin-top: 14px; }"
      "h2 { font-size: 17px; font-weight: bold; color: #0b3d91; margin-top: 12px; }"
      "h3 { font-size: 15px; font-weight: bold; color: #102a43; margin-top: 10px; }"
      "ul, ol { margin-left: 4px; -qt-list-indent: 1; }");
  return css;
}

QVBoxLayout* centred_column(QBoxLayout* outer) {
  auto* row = new QHBoxLayout();
  auto* holder = new QWidget();
  holder->setMaximumWidth(COLUMN_MAX_WIDTH);
  holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  // The large stretch lets the holder take nearly all the width until its maximum stops it. In a
  // row 1200 px wide its share would be about 1176, so it stays at 960 and the two sides split the
  // other 240.
  row->addWidget(holder, 100);
  row->addStretch(1);
  outer->addLayout(row, 1);
  return column;
}

// Either `logos` or `subtitle` may be null and is then left out; `title` must not be. The labels'
// object names are overwritten, and the frame becomes their parent.
QFrame* header(QWidget* logos, QLabel* title, QLabel* subtitle) {
  auto* frame = new QFrame();
  frame->setObjectName("ReadingHeader");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(6);
  if (logos != nullptr) layout->addWidget(logos, 0, Qt::AlignLeft);
  title->setObjectName("ReadingTitle");
  title->setWordWrap(true);
  layout->addWidget(title);
  if (subtitle != nullptr) {
    subtitle->setObjectName("ReadingSubtitle");
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle);
  }
  return frame;
}

std::pair<QFrame*, QVBoxLayout*> agree_panel() {
  auto* frame = new QFrame();
  frame->setObjectName("AgreePanel");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(18, 14, 18, 14);
  layout->setSpacing(8);
  return {frame, layout};
}

QScrollArea* scroll_page(QWidget* content) {
  auto* area = new QScrollArea();
  area->setObjectName("ScrollPage");
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content follows the viewport's width, so word-wrapped labels wrap instead of needing the
  // horizontal bar turned off above.
  area->setWidgetResizable(true);
  area->setStyleSheet("QScrollArea#ScrollPage { background: transparent; }");
  // A name the caller has already set is kept, so its own style rules still match.
  if (content->objectName().isEmpty()) content->setObjectName("ScrollPageContent");
  area->setWidget(content);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

// `screen` must not have a layout yet, as Qt refuses a second one. The returned pointers belong to
// the screen's widget tree and are valid only while it lives.
GatePage gate_page(QWidget* screen) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* content = new QWidget();
  GatePage page;
  page.column = new QVBoxLayout(content);
  page.column->setContentsMargins(24, 16, 24, 8);
  page.column->setSpacing(10);
  page.column->addWidget(new brand::BrandLogo(40), 0, Qt::AlignLeft);
  page.title = new QLabel(content);
  page.title->setObjectName(QStringLiteral("ScreenTitle"));
  page.title->setWordWrap(true);
  page.column->addWidget(page.title);
  // The content already has its layout here, as QScrollArea requires before setWidget. Stretch 1
  // gives the scroller the spare height, and the buttons stay outside it.
  outer->addWidget(scroll_page(content), 1);
  page.buttons = new QHBoxLayout();
  page.buttons->setContentsMargins(24, 8, 24, 14);
  page.buttons->setSpacing(10);
  outer->addLayout(page.buttons);
  return page;
}

}  // namespace ovira::ui::screens::reading
