#include <gtest/gtest.h>

#include <QCoreApplication>

// Qt's network classes expect an application object; the test's own thread
// plays the window thread that starts and stops the gateway.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
