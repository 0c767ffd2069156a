#include <gtest/gtest.h>

#include <QGuiApplication>

// The Qt capture path needs an application object on the test's own thread,
// which plays the window thread; a GUI one, as in the client, because Qt
// converts some frame layouts with the window system's help.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
