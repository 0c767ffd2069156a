#include "app/ui/main_window.h"

#include <QVBoxLayout>

#include "app/config/settings.h"

namespace ovira::ui {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QString::fromStdString(config::get_settings()->app_name));
  resize(1280, 800);
  setMinimumSize(960, 600);
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  status_ = new QLabel(tr("Starting\u2026"), central);
  status_->setObjectName("StartupStatus");
  status_->setAlignment(Qt::AlignCenter);
  layout->addWidget(status_);
  setCentralWidget(central);
}

void MainWindow::show_windowed() {
  showNormal();
  status_->setText(tr("Ready"));
}

void MainWindow::stop_upload_for_exit() {
  // No upload runs in this window yet; nothing to pause.
}

}  // namespace ovira::ui
