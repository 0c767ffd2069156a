// The yardstick of the start-up benchmark: a bare Qt Widgets program with one
// window, printing the same ready line as the client once its window is
// shown. Not a Google Benchmark program; startup_bench.py runs it.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setCentralWidget(new QLabel(QStringLiteral("Ready"), &window));
  window.resize(1280, 800);
  window.show();
  std::printf("exam UI ready\n");
  std::fflush(stdout);
  return app.exec();
}
