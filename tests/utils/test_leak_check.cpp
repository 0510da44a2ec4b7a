// Built with the sanitizers only, and registered as a test that must fail: it leaks on purpose, so
// that a leak of the kit's own code is seen to fail its test whatever config/lsan.supp suppresses.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

namespace {

// Cleared right after the allocation, so nothing reaches the block at exit.
char* volatile g_block = nullptr;

[[gnu::noinline]] void leak_a_block() {
    g_block = new char[64];
    g_block = nullptr;
}

TEST(LeakCheck, ALeakOfTheKitsOwnCodeIsReported) {
    int argc = 1;
    char name[] = "test_utils_leak_check";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Leaked in a callback that Qt's event loop runs, as much of the kit's code is: a suppression
    // of a system library on that path would hide it.
    QTimer::singleShot(0, [] {
        leak_a_block();
        QCoreApplication::quit();
    });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(g_block, nullptr);
}

}  // namespace
