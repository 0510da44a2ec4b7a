#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "../../support/media_check.h"
#include "../../support/test_support.h"
#include "utils/errors.h"
#include "utils/media/gifsicle.h"

namespace tavex::gif {
namespace {

namespace fs = std::filesystem;
using tavex::testing::CoutCapture;
using tavex::testing::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kCell = "\xE2\x96\x88";

std::string repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// What gifsicle reads in a GIF: image count, logical screen and the frame delays.
struct GifInfo {
    int images = -1;
    int width = 0, height = 0;
    std::vector<int> delays_cs;  // hundredths of a second
};

GifInfo gifsicle_info(const fs::path& gif) {
    const auto run =
        tavex::testing::run_command("gifsicle --info " + tavex::testing::shell_quote(gif.string()));
    GifInfo info;
    std::smatch m;
    if (std::regex_search(run.output, m, std::regex(R"((\d+) images?)")))
        info.images = std::stoi(m[1]);
    if (std::regex_search(run.output, m, std::regex(R"(logical screen (\d+)x(\d+))"))) {
        info.width = std::stoi(m[1]);
        info.height = std::stoi(m[2]);
    }
    const std::regex delay(R"(delay (\d+)\.(\d\d)s)");
    for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), delay);
         it != std::sregex_iterator(); ++it) {
        info.delays_cs.push_back(std::stoi((*it)[1]) * 100 + std::stoi((*it)[2]));
    }
    return info;
}

// 60 frames of 640 x 480 video: the left half pure red, the right half pure blue, and a white box
// moving 10 pixels a frame along the bottom, so that no two frames are alike (the optimiser merges
// equal frames) and each tells its number.
std::string moving_box(int rate) {
    const std::string r = ":r=" + std::to_string(rate);
    return "color=c=red:s=640x480" + r +
           ",drawbox=x=320:y=0:w=320:h=480:color=blue:t=fill[a];color=c=white:s=20x40" + r +
           "[b];[a][b]overlay=x=t*" + std::to_string(10 * rate) + ":y=440[out0]";
}

// The number of the clip frame a GIF frame of 320 x 240 (half scale) shows: the box's left edge
// is at 5n there.
int box_frame(const std::string& rgb) {
    constexpr int kRow = 230, kWidth = 320;
    for (int x = 0; x < kWidth; ++x) {
        const std::size_t at = (static_cast<std::size_t>(kRow) * kWidth + x) * 3;
        if (static_cast<unsigned char>(rgb[at + 1]) > 128) return (x + 2) / 5;
    }
    return -1;
}

// The clip at 30 frames per second: two seconds.
class Video2GifTest : public ::testing::Test {
protected:
    void SetUp() override {
        clip_ = dir_ / "clip.mp4";
        tavex::testing::make_clip(moving_box(30), 60, clip_);
    }
    TempDir dir_;
    fs::path clip_;
};

// 60 frames at 30 fps thinned for 12 fps: the first step consumes frame 0, frame 1 is the
// reference and every third frame after it is kept (4, 7, ..., 58): 19 frames, 1/12 s each.
TEST_F(Video2GifTest, ThinsScalesAndTimesTheFramesAndPrintsProgress) {
    struct Case {
        double shape_scale;
        std::optional<std::pair<int, int>> img_shape;
        int width, height;
    };
    for (const Case& c : {Case{1, std::nullopt, 640, 480}, Case{0.5, std::nullopt, 320, 240},
                          Case{0.5, std::pair{240, 320}, 160, 120}}) {
        SCOPED_TRACE(c.width);
        const fs::path gif = dir_ / ("out" + std::to_string(c.width) + ".gif");
        CoutCapture out;
        const int status = video2gif(
            clip_, {.save_path = gif, .shape_scale = c.shape_scale, .img_shape = c.img_shape});
        EXPECT_EQ(status, 0);

        const auto stream = tavex::testing::probe_stream(gif);
        EXPECT_EQ(stream.frames, 19);
        EXPECT_EQ(stream.width, c.width);
        EXPECT_EQ(stream.height, c.height);
        const GifInfo info = gifsicle_info(gif);
        EXPECT_EQ(info.images, 19);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        ASSERT_EQ(info.delays_cs.size(), 19u);
        int total = 0;
        for (int d : info.delays_cs) {
            EXPECT_TRUE(d == 8 || d == 9) << d;  // 1/12 s in hundredths
            total += d;
        }
        EXPECT_NEAR(total, 1900.0 / 12, 1.0);

        // Frame 4 at 4/30 s of 2 s: 1 cell, 6.67%; the last kept frame 58: 19 cells.
        const std::string text = out.text();
        EXPECT_EQ(text.substr(0, text.find('\r') + 1),
                  "Converting to gif: |" + kCell + std::string(19, ' ') + "| 6.67%\r");
        EXPECT_THAT(text, HasSubstr("Converting to gif: |" + repeat(kCell, 19) +
                                    "| 100.00%, frames: 19\nOptimizing gif...\n"));
    }
}

// The same 60 frames at other rates, also from clips whose frame times carry a rounding to
// milliseconds: a Matroska recording remuxed to MP4 as recording tools do (`-c copy`), at 30 and
// at 60 frames per second. After the reference frame 1, every k-th frame is kept (1 + k,
// 1 + 2k, ...), k the first whole number of frame periods reaching 1/fps, and each is shown for
// 1/fps s. Rates that divide the clip's rate keep frames exactly k = rate / fps apart, so the GIF
// plays at the video's speed; rates just under rate / k need k + 1 periods (29 fps of 30 keeps
// every second frame, 14.5 every third).
TEST_F(Video2GifTest, KeepsEveryFrameTheRateAllowsAndPlaysThemAtTheRate) {
    const auto remuxed = [&](int rate) {
        const fs::path mkv = dir_ / ("rec" + std::to_string(rate) + ".mkv");
        const fs::path mp4 = dir_ / ("rec" + std::to_string(rate) + ".mp4");
        tavex::testing::make_clip(moving_box(rate), 60, mkv);
        const std::string command = "ffmpeg -nostdin -v error -y -i " +
                                    tavex::testing::shell_quote(mkv.string()) + " -c copy " +
                                    tavex::testing::shell_quote(mp4.string());
        EXPECT_EQ(tavex::testing::run_command(command).status, 0) << command;
        fs::remove(mkv);
        return mp4;
    };
    struct Case {
        fs::path clip;
        double fps;
        int k;  // periods between kept frames
    };
    const fs::path remuxed30 = remuxed(30), remuxed60 = remuxed(60);
    const std::vector<Case> cases{{clip_, 30, 1},     {clip_, 29, 2},     {clip_, 15, 2},
                                  {clip_, 14.5, 3},   {clip_, 12, 3},     {clip_, 10, 3},
                                  {clip_, 6, 5},      {remuxed30, 30, 1}, {remuxed30, 15, 2},
                                  {remuxed30, 12, 3}, {remuxed60, 30, 2}, {remuxed60, 20, 3},
                                  {remuxed60, 12, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip.filename().string() + " at " + std::to_string(c.fps) + " fps");
        std::vector<int> kept;
        for (int n = 1 + c.k; n < 60; n += c.k) kept.push_back(n);
        const int frames = static_cast<int>(kept.size());

        const fs::path gif = dir_ / "rate.gif";
        CoutCapture out;
        EXPECT_EQ(video2gif(c.clip, {.save_path = gif, .fps = c.fps, .shape_scale = 0.5}), 0);
        EXPECT_THAT(out.text(), HasSubstr("%, frames: " + std::to_string(frames) + "\n"));

        std::vector<int> shown;
        for (const std::string& rgb : tavex::testing::decode_frames(gif, "rgb24", 320, 240))
            shown.push_back(box_frame(rgb));
        EXPECT_THAT(shown, ElementsAreArray(kept));

        const GifInfo info = gifsicle_info(gif);
        EXPECT_EQ(info.images, frames);
        int total = 0;
        for (int d : info.delays_cs) {
            EXPECT_LE(std::abs(d - 100 / c.fps), 1.0) << d;
            total += d;
        }
        EXPECT_NEAR(total, frames * 100 / c.fps, 1);
    }
}

TEST_F(Video2GifTest, CropsAndKeepsPureColoursThroughTheFixedPalette) {
    // The 3:3:2 palette holds red 7 * 36 = 252 and blue 3 * 85 = 255.
    struct Case {
        CropRect rect;
        std::array<unsigned char, 3> rgb;
    };
    for (const Case& c :
         {Case{{0, 0, 0.5, 0.5}, {252, 0, 0}}, Case{{0.5, 0, 0.5, 0.5}, {0, 0, 255}}}) {
        const fs::path gif = dir_ / "crop.gif";
        CoutCapture out;
        video2gif(clip_, {.save_path = gif, .shape_scale = 0.25, .crop_rect = c.rect});
        const auto frames = tavex::testing::decode_frames(gif, "rgb24", 80, 60);
        ASSERT_FALSE(frames.empty());  // equal frames are merged by the optimiser
        for (const std::string& frame : {frames.front(), frames.back()}) {
            for (const auto& [x, y] : {std::pair{0, 0}, std::pair{40, 30}, std::pair{79, 59}}) {
                const std::size_t at = (static_cast<std::size_t>(y) * 80 + x) * 3;
                EXPECT_EQ(static_cast<unsigned char>(frame[at]), c.rgb[0]);
                EXPECT_EQ(static_cast<unsigned char>(frame[at + 1]), c.rgb[1]);
                EXPECT_EQ(static_cast<unsigned char>(frame[at + 2]), c.rgb[2]);
            }
        }
    }
}

TEST_F(Video2GifTest, DefaultPathReplacesMp4AndNothingIsWrittenOnRefusal) {
    CoutCapture out;
    EXPECT_EQ(video2gif(clip_, {.fps = 30, .img_shape = std::pair{48, 64}}), 0);
    const GifInfo info = gifsicle_info(dir_ / "clip.gif");
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);

    const fs::path mov = dir_ / "clip.mov";
    fs::copy_file(clip_, mov);
    const auto before = fs::file_size(mov);
    EXPECT_THROW(video2gif(mov), ValueError);  // the default path would be the video itself
    EXPECT_THROW(video2gif(clip_, {.save_path = clip_}), ValueError);
    EXPECT_EQ(fs::file_size(mov), before);
    EXPECT_THROW(video2gif(clip_, {.save_path = dir_ / "zero.gif", .speed = 0}), ZeroDivisionError);
    EXPECT_THROW(video2gif(clip_, {.save_path = dir_ / "zero.gif", .fps = 0}), ValueError);
    EXPECT_THROW(video2gif(clip_, {.save_path = dir_ / "zero.gif", .crop_rect = {1, 0, 0.5, 1}}),
                 ValueError);
    EXPECT_FALSE(fs::exists(dir_ / "zero.gif"));
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// A conversion that fails after the output was begun leaves no file: an encoder that refuses
// the size, and a video whose second frame is cut off, so that reading fails before the first
// frame is kept.
TEST_F(Video2GifTest, AFailedConversionLeavesNoFile) {
    tavex::testing::make_clip("color=c=red:s=64x48:r=30", 30, dir_ / "whole.mp4",
                              "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 30 -movflags +faststart");
    // The packets' (size, position) in the file, as ffprobe finds them.
    const std::string packets =
        tavex::testing::run_command(
            "ffprobe -v error -select_streams v:0 -show_entries packet=size,pos -of csv=p=0 " +
            tavex::testing::shell_quote((dir_ / "whole.mp4").string()))
            .output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(packets, m, std::regex(R"(\d+,\d+\n(\d+),(\d+)\n)"))) << packets;
    const std::string whole = tavex::testing::read_bytes(dir_ / "whole.mp4");
    tavex::testing::write_bytes(dir_ / "cut.mp4",
                                whole.substr(0, std::stoul(m[2]) + std::stoul(m[1]) / 2));
    const std::set<std::string> before = names_in(dir_.path());

    CoutCapture out;
    EXPECT_THROW(video2gif(clip_, {.save_path = dir_ / "huge.gif", .shape_scale = 120}),
                 ValueError);
    EXPECT_THROW(video2gif(dir_ / "cut.mp4", {.save_path = dir_ / "cut.gif"}), DecodeError);
    EXPECT_EQ(names_in(dir_.path()), before);
}

// The optimiser writes beside the GIF; its output replaces the GIF only when it succeeded, so a
// failing or missing optimiser leaves the complete unoptimised GIF (19 frames at 12 fps).
TEST_F(Video2GifTest, AFailedOptimisationKeepsTheCompleteGif) {
    TempDir bin;
    tavex::testing::write_bytes(
        bin / "gifsicle",
        "#!/bin/sh\nwhile [ $# -gt 1 ]; do shift; done\nprintf broken > \"$1\"\nexit 3\n");
    fs::permissions(bin / "gifsicle", fs::perms::owner_all);
    const fs::path gif = dir_ / "out.gif";
    {
        tavex::testing::EnvGuard path("PATH", bin.path().string());
        std::vector<std::string> warnings;
        const WarnSink old = set_warn_sink(
            [&](std::string_view, std::string_view text) { warnings.emplace_back(text); });
        CoutCapture out;
        const int status = video2gif(clip_, {.save_path = gif, .shape_scale = 0.25});
        set_warn_sink(old);
        EXPECT_EQ(status, 3);
        EXPECT_THAT(warnings, ElementsAreArray({"gifsicle failed with exit status 3"}));
    }
    EXPECT_EQ(gifsicle_info(gif).images, 19);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"clip.mp4", "out.gif"}));

    fs::remove(gif);
    {
        tavex::testing::EnvGuard path("PATH", std::string(""));
        CoutCapture out;
        EXPECT_THROW(video2gif(clip_, {.save_path = gif, .shape_scale = 0.25}), FileNotFoundError);
    }
    EXPECT_EQ(gifsicle_info(gif).images, 19);
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"clip.mp4", "out.gif"}));
}

TEST(CropImg, TakesTruncatedFractionsCutToTheImageWithoutCopying) {
    cv::Mat img(100, 200, CV_16UC1);
    for (int r = 0; r < img.rows; ++r)
        for (int c = 0; c < img.cols; ++c) img.at<std::uint16_t>(r, c) = r * 1000 + c;
    struct Case {
        CropRect rect;
        int row0, col0, rows, cols;
    };
    for (const Case& c :
         {Case{{0.5, 0.5, 1, 1}, 50, 100, 50, 100},
          Case{{0.333, 0, 0.5, 1}, 0, 66, 100, 100},  // x = trunc(66.6)
          Case{{-0.25, 0.1, 0.5, 0.2}, 10, 0, 20, 50}, Case{{1.5, 0, 1, 1}, 0, 200, 100, 0}}) {
        SCOPED_TRACE(c.col0);
        const cv::Mat part = crop_img(img, c.rect);
        if (c.rows * c.cols == 0) {
            EXPECT_TRUE(part.empty());
            continue;
        }
        EXPECT_EQ(part.rows, c.rows);
        EXPECT_EQ(part.cols, c.cols);
        EXPECT_EQ(part.at<std::uint16_t>(0, 0), c.row0 * 1000 + c.col0);
        EXPECT_EQ(part.ptr(0), img.ptr(c.row0) + c.col0 * img.elemSize());
    }
    EXPECT_THROW(crop_img(img, {NAN, 0, 1, 1}), ValueError);
}

class OptimizeGifTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        for (const char* name : {"a.gif", "b.gif", "-x.gif", "A.GIF"})
            tavex::testing::write_bytes(name, "not a picture");
        fs::create_directory("dir.gif");
    }
    void TearDown() override { fs::current_path(old_cwd_); }
    TempDir dir_;
    fs::path old_cwd_;
};

TEST_F(OptimizeGifTest, BuildsTheCommandLine) {
    using V = std::vector<std::string>;
    EXPECT_THAT(optimize_gif_command({"a.gif"}),
                ElementsAreArray(V{"gifsicle", "a.gif", "--colors", "256", "--output", "a.gif"}));
    EXPECT_THAT(
        optimize_gif_command({"a.gif"}, {.optimize = true}),
        ElementsAreArray(V{"gifsicle", "-O3", "a.gif", "--colors", "256", "--output", "a.gif"}));
    EXPECT_THAT(
        optimize_gif_command({"a.gif"}, {.optimize = true, .options = {"--no-warnings", "-O3"}}),
        ElementsAreArray(V{"gifsicle", "--no-warnings", "-O3", "a.gif", "--colors", "256",
                           "--output", "a.gif"}));
    EXPECT_THAT(
        optimize_gif_command({"a.gif", "b.gif"}, {.destination = "c.gif", .colors = 64}),
        ElementsAreArray(V{"gifsicle", "a.gif", "b.gif", "--colors", "64", "--output", "c.gif"}));
    // A source that would read as an option; a folder named like a GIF exists.
    EXPECT_THAT(optimize_gif_command({"-x.gif", "dir.gif"}, {.destination = "out.gif"}),
                ElementsAreArray(V{"gifsicle", "./-x.gif", "dir.gif", "--colors", "256", "--output",
                                   "out.gif"}));
}

TEST_F(OptimizeGifTest, RefusesPathsBeforeStartingAnything) {
    struct Case {
        std::vector<fs::path> sources;
        std::optional<fs::path> destination;
        std::string message;
    };
    for (const Case& c :
         {Case{{"a.gif", "missing.gif"},
               std::nullopt,
               "Given source path `missing.gif` does not exist."},
          Case{{"A.GIF"}, std::nullopt, "Given source path `A.GIF` is not a gif image."},
          Case{{"a.gif"}, fs::path("c.png"), "Given destination path is not a gif image."}}) {
        try {
            optimize_gif(c.sources, {.destination = c.destination});
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_THROW(optimize_gif(std::vector<fs::path>{}), ValueError);
}

TEST_F(OptimizeGifTest, RunsTheOptimiserAndReturnsItsStatus) {
    tavex::testing::make_clip("color=c=red:s=32x24:r=10", 3, "real.gif", "-pix_fmt rgb8");
    EXPECT_EQ(optimize_gif(fs::path("real.gif"), {.destination = "small.gif", .colors = 4}), 0);
    const auto listing = tavex::testing::run_command("gifsicle --info small.gif").output;
    EXPECT_THAT(listing, HasSubstr("3 images"));
    EXPECT_THAT(listing, HasSubstr("color table [4]"));

    std::vector<std::string> warnings;
    const WarnSink old = set_warn_sink([&](std::string_view category, std::string_view text) {
        warnings.emplace_back(std::string(category) + ": " + std::string(text));
    });
    const int status = optimize_gif(fs::path("a.gif"));  // not in GIF format
    set_warn_sink(old);
    EXPECT_GT(status, 0);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "RuntimeWarning: gifsicle failed with exit status " + std::to_string(status));

    tavex::testing::EnvGuard path("PATH", std::string(""));
    try {
        optimize_gif(fs::path("real.gif"));
        ADD_FAILURE() << "no FileNotFoundError";
    } catch (const FileNotFoundError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.substr(0, message.find('\n')),
                  "The gifsicle library was not found on your system.");
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 3);
    }
}

TEST(AvalibleCodecs, PrintsOneCodecNameALine) {
    CoutCapture out;
    avalible_codecs();
    const auto lines = out.lines();
    EXPECT_THAT(lines, ::testing::Contains("gif"));
    EXPECT_THAT(lines, ::testing::Contains("libx264"));
}

}  // namespace
}  // namespace tavex::gif
