// The camera probe's child program. Usage:
//   tavex_camera_probe --report-fd FD FORMAT URL [KEY=VALUE ...]
// Opens URL with the FFmpeg input FORMAT and the given demuxer options, decodes one frame and
// writes one line to FD: "ok", or "fail" and a tab and the reason.
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "halo/avInput.h"

int main(int argc, char** argv) {
    if (argc < 5 || std::string(argv[1]) != "--report-fd") return 2;
    const int fd = std::atoi(argv[2]);
    av_log_set_level(AV_LOG_QUIET);
    tavex::AvSource source{argv[3], argv[4]};
    tavex::AvOptions options;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        options.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    const tavex::ProbeReport report = tavex::_probe_worker(source, options);
    std::string line = report.status;
    if (report.info) {
        std::string info = *report.info;
        for (char& c : info) {
            if (c == '\n' || c == '\t') c = ' ';
        }
        line += "\t" + info;
    }
    line += "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) return 1;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}
