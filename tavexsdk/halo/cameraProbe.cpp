/*
 * Runs a camera probe in a child process and reads back its one-line verdict over a pipe.
 * probe_av_source builds the argument list from the source and the Motion-JPEG open options, then
 * spawns the child with the pipe's write end duplicated onto the report descriptor. It closes its
 * own copy of the write end, so the child's exit shows up as end of file, and polls the read end
 * until a newline, end of file, an oversized buffer or the deadline. After that, stop_child
 * terminates and reaps the child, while Fd closes each descriptor on every return path.
 */
#include "halo/cameraProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "utils/process.h"

namespace tavex {

namespace {

using Clock = std::chrono::steady_clock;

// Both pipe ends moved above the standard descriptors and the one the child reports on, so the
// child's dup2 onto that number always creates a fresh, inheritable descriptor.
constexpr int kReportFd = 3;

// Owns one descriptor, with -1 meaning none, and closes it when destroyed or replaced; copying is
// deleted so that a descriptor is closed only once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // The held descriptor is closed before the new one is taken; reset() with no argument just
    // closes.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Polls with WNOHANG every 2 ms until the child is reaped or the limit passes. It also returns
// true when waitpid fails other than by EINTR, so a child that cannot be waited for is not waited
// on. A zero limit makes exactly one check, since the deadline has already passed after the first
// try.
bool reap_within(pid_t pid, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Blocks until the child is reaped, retrying only when a signal interrupts the wait.
void reap_blocking(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Stops a child that has not ended: terminate, a grace period, then kill; always reaped.
void stop_child(pid_t pid, double grace_sec) {
    // A child that has already ended is reaped here without being sent any signal.
    if (reap_within(pid, Clock::duration::zero())) return;
    ::kill(pid, SIGTERM);
    // A negative grace clamps to zero, which gives the child a single check after SIGTERM before
    // SIGKILL.
    const auto grace = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(grace_sec > 0 ? grace_sec : 0));
    if (reap_within(pid, grace)) return;
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
}

// One report line: "ok" or "fail<TAB>description".
ProbeReport parse_report(const std::string& line) {
    // "ok" gives status ok and no description, because substr(0, npos) takes the whole line;
    // "fail<TAB>no frame" gives ("fail", "no frame"); "okay" or an empty line gives fail with
    // "malformed probe report".
    const auto tab = line.find('\t');
    std::string status = line.substr(0, tab);
    if (status != "ok" && status != "fail") return {"fail", "malformed probe report"};
    if (tab == std::string::npos) return {status, std::nullopt};
    return {status, line.substr(tab + 1)};
}

}  // namespace

// For example, cam_id 2 gives ("v4l2", "/dev/video2").
AvSource v4l2_source(int cam_id) { return {"v4l2", "/dev/video" + std::to_string(cam_id)}; }

std::string size_text(cv::Size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

AvOptions mjpeg_open_options(cv::Size size) {
    return {{"input_format", "mjpeg"}, {"video_size", size_text(size)}};
}

// dladdr names the binary that contains this function, so the helper is looked for beside the
// library or executable it was loaded from; if that lookup fails, only the bare name is returned.
std::filesystem::path default_probe_program() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&default_probe_program), &info) && info.dli_fname) {
        return std::filesystem::path(info.dli_fname).parent_path() / "tavex_camera_probe";
    }
    return "tavex_camera_probe";
}

ProbeReport probe_av_source(const AvSource& source, cv::Size img_size, double timeout_sec,
                            const ProbeOptions& options) {
    // value_or evaluates default_probe_program even when a program is given, because its argument
    // is built first.
    const std::filesystem::path program = options.program.value_or(default_probe_program());

    int fds[2];
    // O_CLOEXEC keeps both ends out of any child; only the dup2 done at spawn makes the write end
    // visible to the probe, at kReportFd.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"fail", std::string("pipe: ") + std::strerror(errno)};
    // A failed fcntl yields -1, which Fd holds as none and the check below turns into a failure
    // report.
    Fd read_end(::fcntl(fds[0], F_DUPFD_CLOEXEC, 10));
    Fd write_end(::fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
    ::close(fds[0]);
    ::close(fds[1]);
    if (read_end.get() < 0 || write_end.get() < 0) return {"fail", "cannot set up the report pipe"};

    // For camera 0 at 640x480 this is: program --report-fd 3 v4l2 /dev/video0, followed by
    // input_format=mjpeg and video_size=640x480.
    std::vector<std::string> args = {program.string(), "--report-fd", std::to_string(kReportFd),
                                     source.format, source.url};
    for (const auto& [key, value] : mjpeg_open_options(img_size)) args.push_back(key + "=" + value);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int err = spawn_process(args, pid, {.dup2 = {{write_end.get(), kReportFd}}});
    // Closing the parent's write end lets read return 0 once the child exits; otherwise a child
    // that died silently would only be noticed at the deadline.
    write_end.reset();
    if (err != 0) return {"fail", "cannot start " + program.string() + ": " + std::strerror(err)};

    // Wait for one line (or the end of the pipe) until the deadline; the wait covers the child's
    // start-up too.
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(timeout_sec > 0 ? timeout_sec : 0));
    std::string received;
    std::optional<ProbeReport> report;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The remaining time is rounded down to milliseconds, so less than 1 ms counts as expired.
        if (left.count() <= 0) break;
        pollfd pfd{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that times out or fails leaves report empty, which ends as "timeout".
        if (ready <= 0) break;
        char buf[1024];
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file before a newline means the child exited or closed its end without reporting;
        // any partial text is dropped.
        if (n <= 0) {
            report = ProbeReport{"fail", "probe ended without a report"};
            break;
        }
        received.append(buf, static_cast<std::size_t>(n));
        // Only the first line counts, and bytes after its newline are ignored.
        if (const auto eol = received.find('\n'); eol != std::string::npos) {
            report = parse_report(received.substr(0, eol));
            break;
        }
        // 64 KiB without a newline ends the wait instead of growing the buffer further.
        if (received.size() > 64 * 1024) {
            report = ProbeReport{"fail", "malformed probe report"};
            break;
        }
    }
    // Closing the read end first means a child still writing gets SIGPIPE or EPIPE rather than
    // blocking on a full pipe while it is being stopped.
    read_end.reset();
    stop_child(pid, options.grace_sec);
    if (!report) return {"timeout", "probe timeout"};
    return *report;
}

// Only "ok" counts; "fail" and "timeout" both give false.
bool probe_camera_av(int cam_id, cv::Size img_size, double timeout_sec) {
    return probe_av_source(v4l2_source(cam_id), img_size, timeout_sec).status == "ok";
}

}  // namespace tavex
