#include "app/ui/accessibility.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace ovira::ui {

namespace {

// A scroll area: its viewport, the containers of its visible scroll bars and
// its visible corner widget, in that order, as Qt lists them; every index is
// checked against the list as it is now.
class ScrollAreaAccessible : public QAccessibleWidget {
 public:
  explicit ScrollAreaAccessible(QAbstractScrollArea* area)
      : QAccessibleWidget(area, QAccessible::Client) {}

  int childCount() const override { return static_cast<int>(children().size()); }

  QAccessibleInterface* child(int index) const override {
    const QWidgetList kids = children();
    if (index < 0 || index >= kids.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(kids.at(index));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr || child->object() == nullptr || !child->object()->isWidgetType()) {
      return -1;
    }
    return static_cast<int>(children().indexOf(static_cast<QWidget*>(child->object())));
  }

 private:
  QWidgetList children() const {
    QWidgetList out;
    auto* area = static_cast<QAbstractScrollArea*>(widget());
    if (area == nullptr) return out;
    if (QWidget* viewport = area->viewport()) out.append(viewport);
    for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()}) {
      if (bar != nullptr && bar->isVisible() && bar->parentWidget() != nullptr) {
        out.append(bar->parentWidget());
      }
    }
    if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible()) {
      out.append(corner);
    }
    return out;
  }
};

}  // namespace

QAccessibleInterface* accessible_for(const QString& class_name, QObject* object) {
  // Named classes only: item views, text views and the other scroll areas
  // Qt describes more fully keep Qt's own interfaces.
  if (class_name != QLatin1String("QScrollArea") &&
      class_name != QLatin1String("QAbstractScrollArea")) {
    return nullptr;
  }
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area != nullptr ? new ScrollAreaAccessible(area) : nullptr;
}

void install_accessibility() {
  // Factories installed later are asked first.
  QAccessible::installFactory(&accessible_for);
}

}  // namespace ovira::ui
