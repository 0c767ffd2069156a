#pragma once

// The shared look of the long-reading screens (Terms, consent): a centred
// column with a header, a document card and an agreement panel; the
// vertical page scroller of the set-up, identity and result screens; and the
// frame of the set-up and identity pages.

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <utility>

namespace ovira::ui::screens::reading {

inline constexpr int COLUMN_MAX_WIDTH = 960;

// READING_QSS: the reading screens' stylesheet.
const QString& reading_qss();
// DOC_CSS: the document style of reading cards.
const QString& doc_css();

// Adds a column of at most COLUMN_MAX_WIDTH px, centred between equal
// stretches, to `outer` and returns its layout.
QVBoxLayout* centred_column(QBoxLayout* outer);

// Logos (left-aligned), then the title and the optional subtitle.
QFrame* header(QWidget* logos, QLabel* title, QLabel* subtitle);

// The tinted agreement panel and its layout.
std::pair<QFrame*, QVBoxLayout*> agree_panel();

// Wraps `content` so that it scrolls vertically and still fills the page.
QScrollArea* scroll_page(QWidget* content);

// The frame of the pages between consent and the exam (camera set-up,
// identity check): a scrolling column that opens with the logo and the page
// title, over a button row that stays in view.
struct GatePage {
  QVBoxLayout* column = nullptr;  // the page's parts go here, after the title
  QLabel* title = nullptr;        // object name ScreenTitle
  QHBoxLayout* buttons = nullptr;
};
GatePage gate_page(QWidget* screen);

}  // namespace ovira::ui::screens::reading
