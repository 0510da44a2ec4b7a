// A helper program run by a test: started with posix_spawn, its standard output collected through a
// pipe, stopped by its own pid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tavex::testing {

class ChildProcess {
public:
    ChildProcess(const std::string& exe, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads the output until it holds `text`; false when the program ended first.
    bool wait_for(const std::string& text) {
        char buf[4096];
        while (output_.find(text) == std::string::npos) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends `signum`, reads the output to its end and returns the exit status (128 + signal
    // number when a signal ended it).
    int stop(int signum) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signum);
        wait_for(std::string("\x01never"));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// What is left to read of `fd`, which it closes; nothing when the read fails, as a read of
// /proc/<pid>/... fails once that process has been reaped (an open file of it included).
inline std::optional<std::string> read_to_end(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// /proc/<pid>/<file> (its "stat", its "environ", ...); nothing when the process is gone, as it
// may be between a listing, the open and the read.
inline std::optional<std::string> read_proc(pid_t pid, const char* file) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return read_to_end(fd);
}

// Whether process `pid` has ended: it is gone, or a zombie its parent has not reaped yet.
inline bool process_ended(pid_t pid) {
    const std::optional<std::string> stat = read_proc(pid, "stat");
    return !stat || stat->substr(stat->rfind(')') + 2, 1) == "Z";
}

// The processes whose /proc/<pid>/<file> `keep` takes; those that are gone by the time it is read
// are passed over.
inline std::vector<pid_t> processes_where(const char* file,
                                          const std::function<bool(const std::string&)>& keep) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        const std::optional<std::string> text = read_proc(pid, file);
        if (text && keep(*text)) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// The fields of a process's stat text after its name, its state first (none in a text cut
// short): the name may hold anything, but ends at the last ')'.
inline std::vector<std::string> stat_fields(const std::string& stat) {
    const std::size_t name_end = stat.rfind(')');
    std::vector<std::string> fields;
    if (name_end == std::string::npos) return fields;
    std::istringstream rest(stat.substr(name_end + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}
// Those of process `pid`: none once it is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
    return stat_fields(read_proc(pid, "stat").value_or(""));
}

// The processes whose parent is `parent` (running or not yet reaped), and whose name starts
// with `name`.
inline std::vector<pid_t> children_of(pid_t parent, std::string_view name = "") {
    return processes_where("stat", [&](const std::string& stat) {
        const std::vector<std::string> fields = stat_fields(stat);
        const std::size_t start = stat.find('(');
        return fields.size() > 1 && fields[1] == std::to_string(parent) &&
               stat.compare(start + 1, name.size(), name) == 0;
    });
}

// What a test leaves behind: the children of this process and its open descriptors that were
// not there when this was made. Earlier tests of the same process may have left readers running
// (the image reader's servers are shared by the process's threads), and those may end meanwhile
// (a server ended is reaped, and its pidfd closed, by a thread of the kit's), so a test compares
// what is there with what was, not counts.
class LeftBehind {
public:
    LeftBehind() : children_(children()), descriptors_(descriptors()) {}

    // Children started since, running or not yet reaped.
    std::vector<pid_t> new_children() const {
        std::vector<pid_t> out;
        for (const auto& child : children())
            if (std::find(children_.begin(), children_.end(), child) == children_.end())
                out.push_back(child.first);
        return out;
    }
    // Descriptors opened since and still open ("number -> what it is").
    std::vector<std::string> new_descriptors() const {
        std::vector<std::string> out;
        for (const std::string& fd : descriptors())
            if (std::find(descriptors_.begin(), descriptors_.end(), fd) == descriptors_.end())
                out.push_back(fd);
        return out;
    }

private:
    // Each with its start time, which tells it from a later process given the same pid.
    static std::vector<std::pair<pid_t, std::string>> children() {
        std::vector<std::pair<pid_t, std::string>> out;
        for (const pid_t pid : children_of(::getpid())) {
            const std::vector<std::string> fields = stat_fields(pid);
            if (fields.size() > 19) out.emplace_back(pid, fields[19]);  // starttime
        }
        return out;
    }
    // Each with what it refers to, which tells it from a later one given the same number: a
    // pipe or socket made later has another inode, and a pidfd (whose link reads alike for all
    // where pidfds are anonymous inodes) names another process.
    static std::vector<std::string> descriptors() {
        std::vector<std::string> out;
        const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";  // this one's
        std::error_code ec;
        for (std::filesystem::directory_iterator it(listing, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code link;
            const std::filesystem::path to = std::filesystem::read_symlink(it->path(), link);
            if (link || to == listing) continue;
            const std::string number = it->path().filename().string();
            std::string what = number + " -> " + to.string();
            const std::string info =
                read_proc(::getpid(), ("fdinfo/" + number).c_str()).value_or("");
            const std::size_t pid = info.find("\nPid:");
            if (pid != std::string::npos)
                what += " of " + std::to_string(std::atol(&info[pid + 5]));
            out.push_back(what);
        }
        return out;
    }

    std::vector<std::pair<pid_t, std::string>> children_;
    std::vector<std::string> descriptors_;
};

}  // namespace tavex::testing
