// Stand-in for the camera probe's child program, with the same arguments:
//   probe_stub --report-fd FD MODE PATH [KEY=VALUE ...]
// MODE "hang": ignores the terminate signal, writes its process id to PATH and never reports.
// MODE "silent": ends without a report. MODE "echo": reports "fail" with its arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const int fd = std::atoi(argv[2]);
    const std::string mode = argv[3];
    if (mode == "hang") {
        ::signal(SIGTERM, SIG_IGN);
        std::ofstream(argv[4]) << ::getpid() << "\n";
        for (;;) ::pause();
    }
    if (mode == "echo") {
        std::string line = "fail\t";
        for (int i = 4; i < argc; ++i) line += std::string(argv[i]) + (i + 1 < argc ? " " : "\n");
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
    }
    return 0;
}
