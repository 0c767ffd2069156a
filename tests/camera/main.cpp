#include <gtest/gtest.h>

#include <QCoreApplication>

// The Qt capture path needs an application object on the test's own thread,
// which plays the window thread.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
