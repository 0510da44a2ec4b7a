#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

#include "utils/errors.h"
#include "utils/plat.h"

namespace tavex {
namespace {

const std::string kDir = TAVEX_TEST_DATA_DIR "/utils/devicetree/";

TEST(DetectMachineType, ReadsTheBoardFromTheDeviceTree) {
    struct Case {
        const char* file;
        const char* expected;
    };
    for (const Case& c : {
             Case{"no_such_file", "x86"},  // no device tree (any non-ARM machine)
             Case{"empty", "x86"}, Case{"other", "x86"},
             Case{"rk3588", "rk3588"},          // NUL-separated entries, one names the chip
             Case{"tegra_upper", "jetson"},     // content is lower-cased first
             Case{"tegra_and_3576", "rk3576"},  // "3576" is tested before "tegra"
             Case{"rdk_x5", "rdk"},
             Case{"rdk_no_blank", "x86"},  // "rdk-x5" and "rdkx5" do not match "rdk x5"
         }) {
        EXPECT_EQ(detectMachineType(kDir + c.file), c.expected) << c.file;
    }
}

TEST(DetectMachineType, UnreadableContentIsAnErrorNotX86) {
    EXPECT_THROW(detectMachineType(kDir + "not_utf8"), UnicodeError);
    EXPECT_THROW(detectMachineType(kDir), OSError);  // exists but is a folder
}

// The calling thread's mask, as taskset sets it: all it may use, then one of them, on a thread of
// its own so that the test's other threads keep theirs.
TEST(UsableProcessors, CountTheCallersMask) {
    std::thread([] {
        cpu_set_t mask;
        ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
        EXPECT_EQ(usable_processors(), CPU_COUNT(&mask));
        int first = 0;
        while (!CPU_ISSET(first, &mask)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(usable_processors(), 1);
    }).join();
}

}  // namespace
}  // namespace tavex
