#include <gtest/gtest.h>

#include <QApplication>

// Image decoding and painting need a GUI application object; the offscreen
// platform needs no display.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
