#include "utils/plat.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "utils/errors.h"
#include "utils/utf8.h"

namespace tavex {
namespace {

[[noreturn]] void throw_os_error(const std::filesystem::path& path) {
    std::string message = std::string(std::strerror(errno)) + ": '" + path.string() + "'";
    if (errno == EACCES || errno == EPERM) throw PermissionError(message);
    throw OSError(message);
}

// Reading a directory or an unreadable file is an error, never an empty content.
std::string read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(path);
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            errno = saved;
            throw_os_error(path);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

std::string detectMachineType(const std::filesystem::path& compatible_path) {
    std::error_code ec;
    if (!std::filesystem::exists(compatible_path, ec)) return "x86";

    std::string content = read_whole_file(compatible_path);
    if (utf8::find_invalid(content) != std::string::npos) {
        throw UnicodeError("'" + compatible_path.string() + "' is not valid UTF-8 text");
    }
    for (char& c : content) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    static const std::pair<const char*, const char*> kBoards[] = {
        {"3588", "rk3588"}, {"rdk x5", "rdk"}, {"3576", "rk3576"}, {"tegra", "jetson"}};
    for (const auto& [needle, machine] : kBoards) {
        if (content.find(needle) != std::string::npos) return machine;
    }
    return "x86";
}

}  // namespace tavex
