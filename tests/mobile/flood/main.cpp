#include <gtest/gtest.h>

#include <QCoreApplication>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back (256 MB by default) to catch uses
// after free; every connection the flood opens would then add to the resident
// size this test measures. A small hold keeps the figure the gateway's own.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
#endif

// Qt's network classes expect an application object; the test's own thread
// plays the window thread that starts and stops the gateway.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
