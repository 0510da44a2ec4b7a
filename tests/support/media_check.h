// Media files checked by independent programs: clips made by the ffmpeg program, streams counted
// by ffprobe, frames decoded by ffmpeg to raw pixels, GIFs described by gifsicle. The kit's own
// readers are never used to check what the kit wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tavex::testing {

struct CommandRun {
    int status = -1;     // exit status
    std::string output;  // standard output
};

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a fixed command line of the test (paths quoted with shell_quote) and reads its output.
inline CommandRun run_command(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 65536> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Writes `frames` frames of an ffmpeg lavfi source to `out` (H.264, no B-frames, a key frame
// every 10 frames unless `codec` says otherwise).
inline void make_clip(
    const std::string& lavfi, int frames, const std::filesystem::path& out,
    const std::string& codec = "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 10 -qp 4") {
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i " + shell_quote(lavfi) +
                                " -frames:v " + std::to_string(frames) + " " + codec + " " +
                                shell_quote(out.string());
    ASSERT_EQ(run_command(command).status, 0) << command;
}

// A clip whose frames tell their number: frame n is flat grey at level 20 + 5n (so at most 48
// frames), 30 frames per second, a key frame every 10 frames.
inline void make_grey_clip(const std::filesystem::path& out, int frames = 40,
                           const std::string& size = "64x48") {
    make_clip("nullsrc=s=" + size + ":r=30,format=gray,geq=lum='20+5*N'", frames, out);
}

// The frame number a grey level of such a clip stands for.
inline int grey_frame_number(int level) {
    return static_cast<int>(std::lround((level - 20) / 5.0));
}

struct StreamInfo {
    int width = 0;
    int height = 0;
    long frames = -1;  // frames decoded
};

// ffprobe's view of the first video stream, frames counted by decoding.
inline StreamInfo probe_stream(const std::filesystem::path& file) {
    const CommandRun run = run_command(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,nb_read_frames -of default=nw=1 " +
        shell_quote(file.string()));
    StreamInfo info;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "width") info.width = std::stoi(value);
        if (key == "height") info.height = std::stoi(value);
        if (key == "nb_read_frames") info.frames = std::stol(value);
    }
    return info;
}

// Every frame stored in the file (none repeated to fill a constant rate), decoded by ffmpeg as raw
// pixels in `pix_fmt` ("rgb24": 3 bytes a pixel, "gray": 1), one string of width x height x
// bytes-per-pixel bytes per frame.
inline std::vector<std::string> decode_frames(const std::filesystem::path& file,
                                              const std::string& pix_fmt, int width, int height) {
    const CommandRun run =
        run_command("ffmpeg -nostdin -v error -i " + shell_quote(file.string()) +
                    " -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " -");
    const std::size_t channels = pix_fmt == "gray" ? 1 : 3;
    const std::size_t size = static_cast<std::size_t>(width) * height * channels;
    std::vector<std::string> frames;
    for (std::size_t at = 0; size > 0 && at + size <= run.output.size(); at += size)
        frames.push_back(run.output.substr(at, size));
    return frames;
}

}  // namespace tavex::testing
