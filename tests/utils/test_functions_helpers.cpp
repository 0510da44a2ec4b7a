/*
 * Tests for the console, path, copy, wrapper and table helpers declared in utils/functions.h.
 * Scratch gives a test its own empty folder under the build tree and removes it on destruction,
 * and write_file and read_file move raw bytes in and out of it. Warnings swaps the warning sink
 * for one scope so a test can inspect the texts it collected. The copy_to_temp_path tests check
 * contents, permissions, timestamps, link handling and removal at scope exit. Where needed they
 * use inotify to prove nothing outside the source is opened, and a forked child as an ordinary
 * user.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "../support/ctest_env.h"
#include "utils/functions.h"

namespace tavex {
namespace {

namespace fs = std::filesystem;

// The ESC byte that starts every ANSI code; the expected strings below are built from it.
const std::string kEsc = "\033";

// A fresh folder under the build tree, removed afterwards.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string& name) : dir(fs::path(TAVEX_TEST_BINARY_DIR) / name) {
        // Removing first means a folder left behind by an interrupted earlier run cannot leak
        // files into this test.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // The whole tree goes on destruction, so a test that returns early through an ASSERT still
    // leaves nothing behind.
    ~Scratch() { fs::remove_all(dir); }
};

void write_file(const fs::path& path, const std::string& bytes) {
    // Missing parent folders are created, so nested paths such as tree/sub/b.txt take one call;
    // the temporary stream flushes and closes at the end of the statement.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads in binary mode up to end of file; a missing file yields an empty string rather than an
    // error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Console helpers

TEST(Colorstr, WrapsTextInTheNamedCodes) {
    // With only a text, it gets the blue and bold codes and a closing reset; a non-string value is
    // formatted first, so 3.5 becomes "3.5".
    EXPECT_EQ(colorstr("hello"), kEsc + "[34m" + kEsc + "[1mhello" + kEsc + "[0m");
    EXPECT_EQ(colorstr("yellow", 3.5), kEsc + "[33m3.5" + kEsc + "[0m");
    EXPECT_EQ(colorstr("red", "bold", "x"), kEsc + "[31m" + kEsc + "[1mx" + kEsc + "[0m");
    EXPECT_EQ(colorstr("bright_white", "underline", 7),
              kEsc + "[97m" + kEsc + "[4m7" + kEsc + "[0m");
    try {
        colorstr("purple", "x");
        FAIL() << "an unknown colour must throw";
    } catch (const KeyError& e) {
        // The KeyError message is the unknown name in single quotes; a call with no arguments at
        // all throws IndexError instead.
        EXPECT_STREQ(e.what(), "'purple'");
    }
    EXPECT_THROW(colorstr(), IndexError);
}

TEST(Clip, ScalarTestsTheLowerBoundFirst) {
    EXPECT_EQ(clip_scalar(5, 0, 10), 5);
    EXPECT_EQ(clip_scalar(-1, 0, 10), 0);
    EXPECT_EQ(clip_scalar(11, 0, 10), 10);
    // With the bounds reversed (10, 0), 5 gives 10: the lower bound is applied and wins over the
    // upper one.
    EXPECT_EQ(clip_scalar(5, 10, 0), 10);
    // NaN passes through, since every comparison with NaN is false.
    EXPECT_TRUE(std::isnan(clip_scalar(std::nan(""), 0.0, 1.0)));
}

TEST(Clip, ArrayWithOneOrBothBounds) {
    cv::Mat values = (cv::Mat_<double>(1, 3) << -2, 0.5, 3);
    cv::Mat both = clip_array(values, 0.0, 1.0);
    EXPECT_EQ(cv::countNonZero(both != (cv::Mat_<double>(1, 3) << 0, 0.5, 1)), 0);
    cv::Mat upper = clip_array(values, std::nullopt, 1.0);
    EXPECT_EQ(cv::countNonZero(upper != (cv::Mat_<double>(1, 3) << -2, 0.5, 1)), 0);
    cv::Mat lower = clip_array(values, 0.0, std::nullopt);
    EXPECT_EQ(cv::countNonZero(lower != (cv::Mat_<double>(1, 3) << 0, 0.5, 3)), 0);
    // vmin > vmax gives vmax everywhere.
    EXPECT_EQ(cv::countNonZero(clip_array(values, 2.0, 1.0) != 1.0), 0);
    // Passing nullopt for a bound clips one side only; leaving out both bounds is an error.
    EXPECT_THROW(clip_array(values, std::nullopt, std::nullopt), ValueError);

    cv::Mat out(1, 3, CV_64F);
    const uchar* buffer = out.data;
    // With an out matrix the result is written into its existing buffer and the returned Mat
    // shares it; the unchanged data pointer proves nothing was reallocated.
    cv::Mat returned = clip_array(values, 0.0, 1.0, &out);
    EXPECT_EQ(out.data, buffer);
    EXPECT_EQ(returned.data, buffer);
    EXPECT_EQ(out.at<double>(0, 2), 1.0);
}

TEST(Filter, SmoothsNumbersAndArrays) {
    Filter<double> f;
    EXPECT_EQ(f.data(), 0.0);
    f.update(10.0);
    // The first update of an unseeded filter takes the sample as it is instead of blending it with
    // the starting zero.
    EXPECT_DOUBLE_EQ(f.data(), 10.0);
    f.update(20.0);
    // 12 = 10 + 0.2 × (20 − 10), so the default weight of a new sample is 0.2.
    EXPECT_DOUBLE_EQ(f.data(), 12.0);

    Filter<double> seeded(5.0, 0.5);
    seeded.update(7.0);
    // 5 + 0.5 × (7 − 5) = 6: an explicit start value is blended with the first sample, not
    // replaced by it.
    EXPECT_DOUBLE_EQ(seeded.data(), 6.0);

    Filter<cv::Mat> frames;
    EXPECT_EQ(frames.data().at<double>(0, 0), 0.0);
    cv::Mat first(2, 2, CV_8U, cv::Scalar(10));
    frames.update(first);
    // As with scalars: 10, then 10 + 0.2 × (20 − 10) = 12, kept as double.
    frames.update(cv::Mat(2, 2, CV_8U, cv::Scalar(20)));
    ASSERT_EQ(frames.data().type(), CV_64F);  // no rounding to 8 bits on the way
    EXPECT_DOUBLE_EQ(frames.data().at<double>(1, 1), 12.0);
    EXPECT_EQ(first.at<uchar>(0, 0), 10);  // the sample itself is left alone
}

TEST(IncrementPath, PicksTheFirstFreeNumberedName) {
    Scratch scratch("increment_path");
    fs::path video = scratch.dir / "out" / "video.mp4";
    // The number goes between the stem and the extension as four digits; the missing parent folder
    // is created on the way.
    EXPECT_EQ(increment_path(video), (scratch.dir / "out" / "video_0000.mp4").string());
    EXPECT_TRUE(fs::is_directory(scratch.dir / "out"));
    write_file(scratch.dir / "out" / "video_0000.mp4", "");
    EXPECT_EQ(increment_path(video), (scratch.dir / "out" / "video_0001.mp4").string());
    // A name without an extension gets the number at its end.
    EXPECT_EQ(increment_path(scratch.dir / "log"), (scratch.dir / "log_0000").string());
}

TEST(IncrementPath, ThrowsWhenEveryNumberedNameIsTaken) {
    Scratch scratch("increment_path_full");
    char name[32];
    // Files numbered 0000 to 9998 are enough to use up every candidate name.
    for (int n = 0; n <= 9998; ++n) {
        std::snprintf(name, sizeof name, "img_%04d.jpg", n);
        std::ofstream(scratch.dir / name);
    }
    EXPECT_THROW(increment_path(scratch.dir / "img.jpg"), FileExistsError);
    fs::remove(scratch.dir / "img_0042.jpg");
    // After one name is freed in the middle, the search finds that gap, not a name past the
    // highest one.
    EXPECT_EQ(increment_path(scratch.dir / "img.jpg"), (scratch.dir / "img_0042.jpg").string());
}

// "dd_dd_..." with digits where the pattern has 'd'.
bool matches_digits(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char keeps isdigit defined for bytes above 127.
        bool ok = pattern[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

TEST(Now, FormatsTheLocalTime) {
    // The default format is six two-digit fields joined by underscores; a custom format string is
    // used instead of it.
    EXPECT_TRUE(matches_digits(now(), "dd_dd_dd_dd_dd_dd")) << now();
    EXPECT_TRUE(matches_digits(now("%Y-%m"), "dddd-dd")) << now("%Y-%m");
}

TEST(GetPath, IsTheThreeDPackageFolderOfThePackageDirectory) {
    const std::string package = testing::ctest_path("TAVEX_PACKAGE_DIR");
    // Compared after weakly_canonical, so a relative or unnormalised package path still matches
    // the absolute result of get_path.
    EXPECT_EQ(get_path(), fs::weakly_canonical(fs::path(package) / "rova"));
    EXPECT_TRUE(get_path().is_absolute());
}

// ---- Path and text helpers

TEST(HasChinese, LooksForUnifiedIdeographsOnly) {
    struct Case {
        const char* text;
        bool expected;
    };
    for (const Case& c : {
             Case{"", false}, Case{"/home/user/models/halo.stl", false},
             Case{"/data/\xe4\xb8\x80/x", true},       // U+4E00
             Case{"end\xe9\xbf\xbf", true},            // U+9FFF
             Case{"\xe3\x90\x80", false},              // U+3400, an extension block
             Case{"a\xef\xbc\x8c b", false},           // U+FF0C full-width comma
             Case{"\xe3\x81\x82\xea\xb0\x80", false},  // kana and Hangul
             Case{"\xe4\xb8", false},                  // a cut-off sequence
         }) {
        // The input is printed on failure, since the cases are a loop and give no other label.
        EXPECT_EQ(has_chinese(c.text), c.expected) << c.text;
    }
}

TEST(CopyToTempPath, CopiesAFileUnderAFixedName) {
    Scratch scratch("copy_file");
    write_file(scratch.dir / "model.stl", "solid cube");
    // Set to 0640 explicitly so that keeping the permission bits is tested against a known value.
    fs::permissions(scratch.dir / "model.stl", fs::perms(0640));
    fs::path temp_dir;
    {
        TempPathCopy copy = copy_to_temp_path(scratch.dir / "model.stl");
        EXPECT_EQ(copy.path().filename(), "dst_path");
        EXPECT_EQ(read_file(copy.path()), "solid cube");
        EXPECT_EQ(fs::status(copy.path()).permissions(), fs::perms(0640));
        temp_dir = copy.path().parent_path();
        // Each copy gets a new folder directly in the system temporary folder, and the file inside
        // always has the fixed name dst_path.
        EXPECT_EQ(temp_dir.parent_path(), fs::temp_directory_path());

        // Two open copies have two directories.
        TempPathCopy other = copy_to_temp_path(scratch.dir / "model.stl");
        EXPECT_NE(other.path(), copy.path());
    }
    // Destroying the TempPathCopy removed its whole folder, not only the copied file.
    EXPECT_FALSE(fs::exists(temp_dir));
}

TEST(CopyToTempPath, CopiesAFolderTreeAndRemovesItOnErrors) {
    Scratch scratch("copy_tree");
    write_file(scratch.dir / "model" / "halo.obj", "v 0 0 0");
    write_file(scratch.dir / "model" / "textures" / "gel.png", "png");
    fs::path temp_dir;
    try {
        TempPathCopy copy = copy_to_temp_path(scratch.dir / "model");
        temp_dir = copy.path().parent_path();
        EXPECT_EQ(read_file(copy.path() / "halo.obj"), "v 0 0 0");
        EXPECT_EQ(read_file(copy.path() / "textures" / "gel.png"), "png");
        // Modification times are carried over as well as contents.
        EXPECT_EQ(fs::last_write_time(copy.path() / "halo.obj"),
                  fs::last_write_time(scratch.dir / "model" / "halo.obj"));
        // The throw unwinds the try block and destroys copy, so the check after the catch shows
        // that the folder is removed on errors too.
        throw std::runtime_error("loader failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "loader failed");
    }
    EXPECT_FALSE(temp_dir.empty());
    EXPECT_FALSE(fs::exists(temp_dir));
}

// Collects the warnings given in one scope.
class Warnings {
public:
    // The sink keeps only the text and drops the category; the previous sink is stored and put
    // back by the destructor.
    Warnings()
        : old_(set_warn_sink(
              [this](std::string_view, std::string_view t) { texts.emplace_back(t); })) {}
    ~Warnings() { set_warn_sink(old_); }
    std::vector<std::string> texts;

private:
    WarnSink old_;
};

// Inside the tree a link gives what it points to, relative or absolute, through other links;
// a link back to a folder it lies in and a dangling link are left out. A link that leads out of
// the tree, even one that comes back in, is left out with a warning naming it.
TEST(CopyToTempPath, LinksInsideGiveWhatTheyPointToAndLinksOutAreLeftOut) {
    Scratch scratch("copy_links");
    fs::path tree = scratch.dir / "tree";
    write_file(tree / "a.txt", "inside");
    write_file(tree / "sub" / "b.txt", "deeper");
    write_file(scratch.dir / "outside.txt", "outside");
    // Absolute link to a file inside the tree.
    fs::create_symlink(tree / "a.txt", tree / "link_in.txt");
    // Relative link that resolves through the folder link created on the next line.
    fs::create_symlink("sub_link/b.txt", tree / "through.txt");
    fs::create_directory_symlink(tree / "sub", tree / "sub_link");
    // A hard link is a second name for the same file, not a link, and must still yield one shared
    // copy.
    fs::create_hard_link(tree / "sub" / "b.txt", tree / "second_name.txt");
    fs::create_symlink(scratch.dir / "outside.txt", tree / "link_out.txt");
    // A folder link to the scratch folder, which contains the tree: it leads outside.
    fs::create_directory_symlink(scratch.dir, tree / "up");
    fs::create_symlink("../tree/a.txt", tree / "out_and_back.txt");
    // sub/loop points back to tree, a folder it lies in, so it is left out without a warning.
    fs::create_directory_symlink("..", tree / "sub" / "loop");
    fs::create_symlink(tree / "missing", tree / "dangling");

    Warnings warned;
    TempPathCopy copy = copy_to_temp_path(tree);
    const fs::path& dst = copy.path();
    EXPECT_EQ(read_file(dst / "a.txt"), "inside");
    EXPECT_EQ(read_file(dst / "link_in.txt"), "inside");
    // The copy holds a regular file, not a link.
    EXPECT_FALSE(fs::is_symlink(dst / "link_in.txt"));
    EXPECT_EQ(read_file(dst / "through.txt"), "deeper");
    EXPECT_EQ(read_file(dst / "sub_link" / "b.txt"), "deeper");
    EXPECT_EQ(read_file(dst / "second_name.txt"), "deeper");
    // One copy of each file, whatever the names and links leading to it.
    EXPECT_TRUE(fs::equivalent(dst / "link_in.txt", dst / "a.txt"));
    EXPECT_TRUE(fs::equivalent(dst / "through.txt", dst / "sub" / "b.txt"));
    EXPECT_TRUE(fs::equivalent(dst / "second_name.txt", dst / "sub" / "b.txt"));
    EXPECT_TRUE(fs::equivalent(dst / "sub_link", dst / "sub"));
    for (const char* name : {"link_out.txt", "up", "out_and_back.txt", "sub/loop", "dangling"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / name))) << name;
    std::vector<std::string> expected;
    // Only the three links that leave the tree warn; the loop and the dangling link are dropped
    // silently.
    for (const char* name : {"link_out.txt", "out_and_back.txt", "up"})
        expected.push_back("'" + (tree / name).string() +
                           "' is not copied: it is a link that leads outside '" + tree.string() +
                           "'");
    // Sorted because the test does not fix the order in which the links are visited.
    std::sort(warned.texts.begin(), warned.texts.end());
    EXPECT_EQ(warned.texts, expected);
}

// Eight levels of links, each level pointing twice at the one below, over a 1 MiB file: 256
// paths lead to the file, and the copy still holds it once (it held 511 MiB) and reads it
// through every path.
TEST(CopyToTempPath, LinksThatMultiplyPathsCostNoMoreThanTheFolder) {
    Scratch scratch("copy_doubling");
    const fs::path tree = scratch.dir / "tree";
    std::string big(1 << 20, '\0');
    // A varying byte pattern, so reading the wrong bytes or a truncated file fails the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    write_file(tree / "level0" / "big", big);
    // Each level k holds a and b, both pointing at level k−1, so level8 reaches the file through
    // 2^8 = 256 paths.
    for (int k = 1; k <= 8; ++k) {
        const fs::path level = tree / ("level" + std::to_string(k));
        fs::create_directories(level);
        for (const char* name : {"a", "b"})
            fs::create_directory_symlink("../level" + std::to_string(k - 1), level / name);
    }
    TempPathCopy copy = copy_to_temp_path(tree);
    uintmax_t bytes = 0;
    // Each file is counted once by (device, inode), so extra names of one file cannot inflate the
    // byte count.
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(copy.path())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (S_ISREG(st.st_mode) && files.insert({st.st_dev, st.st_ino}).second)
            bytes += static_cast<uintmax_t>(st.st_blocks) * 512;
    }
    EXPECT_EQ(files.size(), 1u);
    // 64 KiB of slack on top of 1 MiB allows for block rounding while still ruling out a second
    // copy.
    EXPECT_LE(bytes, (uintmax_t{1} << 20) + 65536);
    EXPECT_EQ(
        read_file(copy.path() / "level8" / "a" / "b" / "b" / "a" / "a" / "b" / "a" / "b" / "big"),
        big);
}

// A link to a folder outside, and to a file there: nothing outside is opened (the kernel's
// notices of opens and reads in that folder say so), and both links are left out.
TEST(CopyToTempPath, NothingOutsideTheFolderIsOpened) {
    Scratch scratch("copy_outside");
    const fs::path outside = scratch.dir / "outside", tree = scratch.dir / "tree";
    write_file(outside / "notes.txt", "private");
    write_file(outside / "deeper" / "more.txt", "private too");
    write_file(tree / "model.obj", "v 0 0 0");
    fs::create_directory_symlink(outside, tree / "folder");
    fs::create_symlink(outside / "notes.txt", tree / "file.txt");
    fs::create_directory_symlink("../outside/deeper", tree / "relative");

    // Non-blocking, so the read loop below ends when no events are pending instead of waiting for
    // more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Both folders are watched, because an inotify watch does not cover subfolders.
    for (const fs::path& dir : {outside, outside / "deeper"})
        ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_ACCESS), 0);
    Warnings warned;
    {
        TempPathCopy copy = copy_to_temp_path(tree);
        EXPECT_EQ(read_file(copy.path() / "model.obj"), "v 0 0 0");
        for (const char* name : {"folder", "file.txt", "relative"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy.path() / name))) << name;
    }
    // Aligned for inotify_event, because records are read in place through that type.
    alignas(inotify_event) char events[4096];
    std::vector<std::string> opened;
    // Once the queue is empty, read returns −1 (EAGAIN), which ends the loop.
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // An event with no name refers to the watched folder itself.
            opened.push_back(e->len > 0 ? e->name : "(the folder)");
            // Each record is the fixed header followed by len bytes of name, so this steps to the
            // next record.
            p += sizeof(inotify_event) + e->len;
        }
    ::close(watch);
    EXPECT_EQ(opened, std::vector<std::string>{});
    // One warning for each of the three outside links.
    EXPECT_EQ(warned.texts.size(), 3u);
}

TEST(CopyToTempPath, CopiesOfReadOnlyFoldersAreRemoved) {
    // The copy keeps the folders' permission bits, and the scope must still remove it. Root
    // ignores permission bits, so this runs in a child process as an ordinary user.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // When running as root, it switches to an unprivileged id; the group is changed first,
        // because after setuid it can no longer be. Exit 90 marks failure.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        int code = 0;
        try {
            // mkdtemp replaces XXXXXX with a unique suffix and creates the folder owned by the
            // child's user.
            std::string pattern = (fs::temp_directory_path() / "tavex_ro_XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) ::_exit(91);
            const fs::path tree = fs::path(pattern) / "tree";
            write_file(tree / "locked" / "inner" / "file.txt", "kept");
            fs::path temp_dir;
            // Every folder becomes 0555: readable and searchable, but nothing inside can be added
            // or removed.
            for (const fs::path& d : {tree / "locked" / "inner", tree / "locked", tree})
                fs::permissions(d, fs::perms(0555));
            {
                TempPathCopy copy = copy_to_temp_path(tree);
                temp_dir = copy.path().parent_path();
                if (read_file(copy.path() / "locked" / "inner" / "file.txt") != "kept") code = 2;
                // Code 3 means the copy did not keep the source folder's 0555 bits.
                if (fs::status(copy.path() / "locked").permissions() != fs::perms(0555)) code = 3;
            }
            if (fs::exists(temp_dir)) code = 1;
            // Write bits are restored so that remove_all can delete the source tree.
            for (const fs::path& d : {tree, tree / "locked", tree / "locked" / "inner"})
                fs::permissions(d, fs::perms(0755));
            fs::remove_all(pattern);
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Not exited means the child was killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the temporary folder was left behind; 2, 3: the copy differs; 4: an error; 9x: "
           "set-up failed";
}

TEST(CopyToTempPath, MissingSourceNamesItsAbsolutePath) {
    Scratch scratch("copy_missing");
    fs::path previous = fs::current_path();
    fs::current_path(scratch.dir);
    try {
        // A relative name is resolved against the current folder, which is switched to the scratch
        // folder above.
        auto copy = copy_to_temp_path("no_such_model");
        FAIL() << "a missing source must throw";
    } catch (const ValueError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "路径无效或不存在: " + fs::weakly_canonical(scratch.dir / "no_such_model").string());
    }
    fs::current_path(previous);
}

// ---- Instance and call wrappers

struct Counted {
    static inline int made = 0;
    explicit Counted(int v) : value(v) {
        // A negative value throws before the counter moves, so a failed construction is not
        // counted.
        if (v < 0) throw std::invalid_argument("negative");
        ++made;
    }
    int value;
};

TEST(Wrappers, SingletonFactoryBuildsOnceAndIgnoresLaterArguments) {
    auto make = functions::singleton<Counted>();
    EXPECT_THROW(make(-1), std::invalid_argument);  // nothing stored: the next call tries again
    auto first = make(1);
    // The later argument 2 is ignored, and the first instance is returned.
    EXPECT_EQ(make(2), first);
    EXPECT_EQ(first->value, 1);
    // Each application has its own instance.
    EXPECT_NE(functions::singleton<Counted>()(3), first);
}

TEST(Wrappers, MultitonFactoryReturnsTheFirstAfterTheLimit) {
    auto make = functions::multiton<Counted>(3);
    // The first three calls each build a new instance.
    auto a = make(1), b = make(2), c = make(3);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(make(4), a);
    EXPECT_EQ(make(5), a);
    // A limit of 0 has no first instance to return, so the first call throws IndexError.
    EXPECT_THROW(functions::multiton<Counted>(0)(1), IndexError);
}

struct Widget {
    // call_once is exercised on a type holding a functions::CalledOnce member; the results below
    // show runs tracked per object and per method.
    functions::CalledOnce _called_once;
    int calls = 0;
    // It throws only on its first call when fail_first is set, and returns 5 otherwise; calls
    // counts every run, failed or not.
    int setup() { return ++calls == 1 && fail_first ? throw std::runtime_error("not yet") : 5; }
    void init_gl() { ++calls; }
    bool fail_first = false;
};

TEST(Wrappers, CallOnceRunsOncePerObjectAndMethod) {
    Widget w, other;
    EXPECT_EQ(functions::call_once<&Widget::setup>(w), 5);
    // A repeated call does not run the method and gives nullopt instead of a value.
    EXPECT_EQ(functions::call_once<&Widget::setup>(w), std::nullopt);
    EXPECT_EQ(functions::call_once<&Widget::setup>(other), 5);
    functions::call_once<&Widget::init_gl>(w);  // counted apart from setup
    functions::call_once<&Widget::init_gl>(w);
    EXPECT_EQ(w.calls, 2);

    Widget flaky;
    flaky.fail_first = true;
    // A call that throws is not recorded as done, so the next call runs setup again and returns 5.
    EXPECT_THROW(functions::call_once<&Widget::setup>(flaky), std::runtime_error);
    EXPECT_EQ(functions::call_once<&Widget::setup>(flaky), 5);
}

// ---- Array-to-image table

int text_height(double scale = 0.5, int thickness = 1) {
    int baseline = 0;
    // The height of a space at the table's default scale 0.5 and thickness 1; a table row is this
    // plus 10 pixels.
    return cv::getTextSize(" ", cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline).height;
}

TEST(DrawArrayOnImage, DrawsOneBorderedCellPerElement) {
    cv::Mat values = (cv::Mat_<int>(2, 3) << 7, 8, 9, 10, 11, 12);
    cv::Mat image = draw_array_on_image(values);
    const int cell_height = text_height() + 10;
    ASSERT_EQ(image.type(), CV_8UC1);
    // Three cells of the default width 50 make 150 pixels, and two rows make 2 × cell_height.
    ASSERT_EQ(image.size(), cv::Size(150, 2 * cell_height));
    EXPECT_EQ(cv::countNonZero(image.row(0)), 0);
    EXPECT_EQ(cv::countNonZero(image.col(0)), 0);
    EXPECT_EQ(cv::countNonZero(image.row(cell_height)), 0);  // line between the two rows
    // Black lines at row 0, column 0, between the rows and between cells mark the cell borders.
    EXPECT_EQ(cv::countNonZero(image.col(50)), 0);
    EXPECT_EQ(image.at<uchar>(image.rows - 1, image.cols - 1), 255);  // no closing border
    EXPECT_EQ(image.at<uchar>(2, 45), 255);

    // The text of a cell is drawn in black inside it.
    cv::Mat cell = image(cv::Rect(1, 1, 49, cell_height - 1));
    // The interior of the first cell starts past its borders at (1, 1) and is 49 pixels wide.
    EXPECT_GT(cv::countNonZero(cell == 0), 0);

    cv::Mat wide = draw_array_on_image(values, {.cell_width = 100});
    // A cell width of 100 doubles the table width to 300, and the height is unchanged.
    EXPECT_EQ(wide.size(), cv::Size(300, image.rows));
}

TEST(DrawArrayOnImage, TextsEmptyTablesAndWrongShapes) {
    // A cell shows the element's plain text: drawing "7" as text gives the same picture as 7.
    cv::Mat from_number = draw_array_on_image((cv::Mat_<int>(1, 2) << 7, 25));
    cv::Mat from_text = draw_array_on_image(std::vector<std::vector<std::string>>{{"7", "25"}});
    EXPECT_EQ(cv::countNonZero(from_number != from_text), 0);
    cv::Mat from_float = draw_array_on_image((cv::Mat_<float>(1, 1) << 0.1f));
    cv::Mat float_text = draw_array_on_image(std::vector<std::vector<std::string>>{{"0.1"}});
    // 0.1f is shown as "0.1", not in a fixed six-decimal form.
    EXPECT_EQ(cv::countNonZero(from_float != float_text), 0);

    // Zero rows keep the width of three cells and no height; zero columns give no width.
    EXPECT_EQ(draw_array_on_image(cv::Mat(0, 3, CV_32S)).size(), cv::Size(150, 0));
    EXPECT_EQ(draw_array_on_image(cv::Mat(2, 0, CV_32S)).size(),
              cv::Size(0, 2 * (text_height() + 10)));
    // Multi-channel, three-dimensional and ragged inputs are all refused with ValueError.
    EXPECT_THROW(draw_array_on_image(cv::Mat(2, 2, CV_32FC3)), ValueError);
    int sizes[] = {2, 2, 2};
    EXPECT_THROW(draw_array_on_image(cv::Mat(3, sizes, CV_32F)), ValueError);
    EXPECT_THROW(draw_array_on_image(std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}),
                 ValueError);
}

}  // namespace
}  // namespace tavex
