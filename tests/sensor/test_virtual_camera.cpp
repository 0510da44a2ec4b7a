/*
 * Tests that a VirtualCamera replays an HDF5 recording or a video file as a looping stream of
 * frames. Each frame carries a numeric tag that `tag_of` reads back, so the order of replay can be
 * checked. The tests cover wrap-around, which paths count as recordings, opening errors, damaged
 * elements, a reader that cannot start, release and re-init, pass-through rectification and one
 * frame counter shared between threads.
 */
#include "halo/virtualCamera.h"

#include <gtest/gtest.h>

#include <thread>

#include "../support/test_support.h"
#include "camera_fixtures.h"
#include "halo/recordCodec.h"
#include "utils/confined/confinedProcess.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;

// JPEG keeps flat colours to within a step or two.
int tag_of(const FrameResult& result) {
    // A failed read or a missing image gives -1, which no tag in these tests uses, so the
    // concurrency test can count failures as negative results.
    if (!result.first || !result.second) return -1;
    // Rounds to the tens with a bias: a decoded 78 gives 80, and so does an 87, while 77 drops to
    // 70. Tags must therefore be multiples of ten.
    return (frame_tag(*result.second) + 2) / 10 * 10;
}

// cv::Size is width by height, so the default frames are 400 columns by 700 rows.
std::vector<cv::Mat> tagged_frames(std::initializer_list<int> tags, cv::Size size = {400, 700}) {
    std::vector<cv::Mat> frames;
    for (int t : tags) frames.push_back(tagged_frame(t, size));
    return frames;
}

TEST(VirtualCamera, ReplaysARecordingAndWrapsAround) {
    TempDir dir;
    write_recording(dir / "rec.h5", tagged_frames({10, 20, 30}));
    VirtualCamera cam((dir / "rec.h5").string(), {.size = cv::Size(10, 10)});
    for (int expected : {10, 20, 30}) {
        auto frame = cam.get_raw_frame();
        EXPECT_EQ(tag_of(frame), expected);
        EXPECT_EQ(frame.second->size(), cv::Size(400, 700));  // the stored size, not the option
    }
    // After three reads of a three-frame recording the counter is back at 0, so the next frame is
    // the first again.
    EXPECT_EQ(cam.count(), 0);
    EXPECT_EQ(tag_of(cam.get_frame()), 10);

    write_recording(dir / "one.h5", tagged_frames({40}));
    VirtualCamera single((dir / "one.h5").string());
    // With a single element, every read wraps straight back to it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tag_of(single.get_raw_frame()), 40);
}

TEST(VirtualCamera, ReplaysAVideoAndWrapsAround) {
    TempDir dir;
    write_video(dir / "clip.avi", tagged_frames({50, 100, 150, 200}, {320, 240}));
    VirtualCamera cam((dir / "clip.avi").string());
    // Four frames and then two more show that a video also restarts from its first frame after its
    // last.
    for (int expected : {50, 100, 150, 200, 50, 100})
        EXPECT_EQ(tag_of(cam.get_raw_frame()), expected);
}

TEST(VirtualCamera, RecordingsAreKnownByTheirSuffix) {
    // The suffix is matched without regard to case, only on the last path component, and only
    // after a non-empty stem: ".h5" alone and "x.h5/clip" are not recordings.
    const std::pair<const char*, bool> cases[] = {
        {"a.h5", true},    {"dir/REC.H5", true}, {"a.b.H5", true},
        {"a.hdf5", false}, {"a.h5.bak", false},  {".h5", false},
        {"a.", false},     {"plain", false},     {"x.h5/clip", false}};
    for (const auto& [path, recording] : cases) {
        EXPECT_EQ(VirtualCamera::is_recording_path(path), recording) << path;
    }
}

TEST(VirtualCamera, OpeningErrors) {
    TempDir dir;
    try {
        VirtualCamera cam((dir / "missing.mp4").string());
        FAIL();
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(e.what(), "Video file " + (dir / "missing.mp4").string() + " not found.");
    }
    write_bytes(dir / "fake.h5", "not an HDF5 file");
    // A file that is not HDF5 fails when the camera is constructed, whereas an empty recording
    // opens and only fails on its first read.
    EXPECT_THROW(VirtualCamera((dir / "fake.h5").string()), OSError);
    write_recording(dir / "empty.H5", std::vector<std::vector<std::uint8_t>>{});
    VirtualCamera empty((dir / "empty.H5").string());
    EXPECT_THROW(empty.get_raw_frame(), IndexError);

    // Something that exists but is no video opens, and reads nothing.
    VirtualCamera folder(dir.path().string());
    EXPECT_TRUE(no_frame(folder.get_raw_frame()));
}

TEST(VirtualCamera, ElementsThatDecodeToNothingAreFailedReads) {
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> elements;
    elements.push_back(encode_record_frame(tagged_frame(60, {400, 700})));
    elements.emplace_back(1000, 0x42);  // long enough to unscramble, but no image
    elements.emplace_back(10, 0xff);    // shorter than the two scrambled blocks
    elements.push_back(encode_record_frame(tagged_frame(70, {400, 700})));
    write_recording(dir / "damaged.h5", elements);
    VirtualCamera cam((dir / "damaged.h5").string());
    EXPECT_EQ(tag_of(cam.get_raw_frame()), 60);
    EXPECT_TRUE(no_frame(cam.get_raw_frame()));
    EXPECT_TRUE(no_frame(cam.get_raw_frame()));
    EXPECT_EQ(tag_of(cam.get_raw_frame()), 70);  // the replay goes on past damaged frames
    EXPECT_EQ(tag_of(cam.get_raw_frame()), 60);
}

// A frame that goes to the image reader (a comment segment after its start) while the reader
// cannot start is an error of its own, not a failed frame: the replay would skip every such frame.
// Once the package folder is set right, the same frame reads.
TEST(VirtualCamera, AReaderThatCannotStartIsNotAFailedFrame) {
    TempDir dir;
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", tagged_frame(80, {400, 700}), jpeg));
    const std::uint8_t comment[] = {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'};
    // A COM segment (marker FF FE, a length of 4 that counts its own two bytes, then "hi") is
    // placed straight after the two-byte SOI marker.
    jpeg.insert(jpeg.begin() + 2, std::begin(comment), std::end(comment));
    ASSERT_TRUE(swap_record_blocks(jpeg));
    write_recording(dir / "rec.h5", std::vector<std::vector<std::uint8_t>>{jpeg});
    VirtualCamera cam((dir / "rec.h5").string());
    // The variable is saved and later put back, so that later tests in the same process see the
    // environment unchanged.
    const char* set = std::getenv("TAVEX_PACKAGE_DIR");
    const std::string before = set ? set : "";
    ::setenv("TAVEX_PACKAGE_DIR", (dir / "nothing").c_str(), 1);
    EXPECT_THROW(cam.get_raw_frame(), ReaderStartError);
    if (set)
        ::setenv("TAVEX_PACKAGE_DIR", before.c_str(), 1);
    else
        ::unsetenv("TAVEX_PACKAGE_DIR");
    // The same single-element recording read again gives the frame, so the earlier exception did
    // not spoil the camera.
    EXPECT_EQ(tag_of(cam.get_raw_frame()), 80);
}

TEST(VirtualCamera, ReleaseAndReopen) {
    TempDir dir;
    write_video(dir / "clip.avi", tagged_frames({50, 100}, {320, 240}));
    write_recording(dir / "rec.h5", tagged_frames({10, 20, 30}));
    VirtualCamera cam((dir / "rec.h5").string());
    cam.get_raw_frame();
    cam.release();
    cam.release();
    // A second release does not throw, and reading after a release is a RuntimeError rather than a
    // missing frame.
    EXPECT_THROW(cam.get_raw_frame(), RuntimeError);

    cam.init((dir / "clip.avi").string());
    EXPECT_EQ(tag_of(cam.get_raw_frame()), 50);
    cam.destroyFetchThread();
    // Once the fetch thread is gone, a read reports no frame instead of throwing.
    EXPECT_TRUE(no_frame(cam.get_raw_frame()));

    cam.init((dir / "rec.h5").string());
    EXPECT_EQ(tag_of(cam.get_raw_frame()), 20);  // the frame counter carried on
    EXPECT_EQ(cam.video_path(), (dir / "rec.h5").string());

    EXPECT_THROW(cam.init(3), TypeError);
    // The refused init has already released the camera, so reads throw just as they do after
    // release().
    EXPECT_THROW(cam.get_raw_frame(), RuntimeError);  // released before the refusal
}

TEST(VirtualCamera, FramesPassThroughUnchanged) {
    TempDir dir;
    write_recording(dir / "rec.h5", tagged_frames({10}));
    VirtualCamera cam((dir / "rec.h5").string());
    const cv::Mat img = tagged_frame(3, {17, 9});
    // The same data pointer shows that rectify returns its input unchanged, both before and after
    // a grid is set.
    EXPECT_EQ(cam.rectify()(img).data, img.data);
    const cv::Mat grid = (cv::Mat_<cv::Vec2f>(2, 2) << cv::Vec2f(5, 5), cv::Vec2f(90, 4),
                          cv::Vec2f(6, 70), cv::Vec2f(95, 80));
    cam.rectify().set({.src_grid = grid, .img_sz = cv::Size(300, 500)});
    EXPECT_EQ(cam.rectify()(img).data, img.data);

    cam.set_diff_enabled(true);
    auto [ok, frame] = cam.get_frame();
    EXPECT_TRUE(ok);
    // With diff enabled, the frame still keeps the flat colour of its tag at opposite corners.
    EXPECT_EQ(frame->at<cv::Vec3b>(0, 0)[2], frame->at<cv::Vec3b>(699, 399)[2]);
    EXPECT_THROW(cam.id(), AttributeError);
    EXPECT_THROW(cam._connected(), AttributeError);
}

TEST(VirtualCamera, ConcurrentReadersShareOneCounter) {
    TempDir dir;
    write_recording(dir / "rec.h5", tagged_frames({10, 20, 30, 40, 50, 60, 70}, {64, 64}));
    VirtualCamera cam((dir / "rec.h5").string());
    std::atomic<int> failures{0};
    auto reader = [&] {
        for (int i = 0; i < 50; ++i) {
            if (tag_of(cam.get_raw_frame()) < 0) failures++;
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    // 100 reads in total over 7 frames leave the counter at 100 % 7 = 2, so each read advanced the
    // shared counter exactly once.
    EXPECT_EQ(cam.count(), 100 % 7);
}

}  // namespace
}  // namespace tavex
