// A child process for the tests: started with extra environment variables, its standard output
// and error collected, signalled, and waited for with a bound.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
        int out[2], err[2];
        // When a pipe cannot be made, the constructor returns with pid_ still -1, so started() is
        // false and the destructor has no process to kill.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output and error become the write ends of the pipes; the originals
        // carry O_CLOEXEC and close at exec, while descriptors 1 and 2 made by dup2 stay open.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv_text{exe};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        // An inherited entry whose name (the text before '=') is a key of `env` is left out, so
        // each variable appears once: with env {"AMBRA_PEER_DOMAIN": "3"}, an inherited
        // AMBRA_PEER_DOMAIN=0 is dropped and AMBRA_PEER_DOMAIN=3 is appended.
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
        }
        for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn does not search PATH, so `exe` has to name the program's file.
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        // The parent closes its copies of the write ends, so a read returns end of file once the
        // child has closed its own; without this, pump would only stop at its deadline.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    // A child still running when the object goes away is killed and reaped, so a test that fails
    // early leaves no process behind.
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads until standard output holds `text`; false when the time runs out or output ends.
    bool wait_for(const std::string& text, double seconds = 60.0) {
        const auto end = deadline(seconds);
        while (out_.find(text) == std::string::npos) {
            if (!pump(end)) return out_.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int signum) {
        if (pid_ > 0) ::kill(pid_, signum);
    }

    // Collects the rest of the output and returns the exit status (128 + signal when killed by
    // one); -1 when the process had to be killed after `seconds`.
    int wait(double seconds = 60.0) {
        const auto end = deadline(seconds);
        // Both pipes are drained until they end; a child blocked writing to a full pipe could not
        // exit before they were.
        while (pump(end)) {
        }
        // A second wait() returns the status kept by the first.
        if (pid_ <= 0) return status_;
        int status = 0;
        // A deadline that passed means the pipes stayed open: the child is killed and the result
        // is -1, not its status.
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return status_ = -1;
        }
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by SIGTERM (15) gives 128 + 15 = 143.
        return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    using Time = std::chrono::steady_clock::time_point;
    static Time deadline(double seconds) {
        return std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
    }

    // Reads what is available on either pipe; false once both have ended or `end` has passed.
    bool pump(Time end) {
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // Each poll waits at most 100 ms; a failed poll counts as a pass with nothing read, and
        // the deadline still ends the loop.
        if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) < 0) return true;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            int& fd = i == 0 ? out_fd_ : err_fd_;
            // A read of 0 (end of file) or -1 closes that pipe and sets its descriptor to -1,
            // which poll then ignores.
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fd);
                fd = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};
