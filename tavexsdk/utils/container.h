// The kit's encrypted container: salt(16) | nonce(12) | tag(16) | AES-256-GCM ciphertext, the key
// derived with PBKDF2-HMAC-SHA256 (100000 iterations). Configuration files, runtime exports and
// model stores all use this one core.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavex::container {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHeaderSize = kSaltSize + kNonceSize + kTagSize;
inline constexpr int kIterations = 100000;

// Fresh random salt and nonce on every call.
std::string seal(std::string_view plaintext, std::string_view password);
// Throws DecodeError for input shorter than the header and for a failed tag check (wrong password
// or any changed byte); no plaintext is ever returned unverified.
std::string open(std::string_view sealed, std::string_view password);

std::string read_file(const std::filesystem::path& path);  // FileNotFoundError / OSError
// Writes to a temporary file in the same folder, then renames it over `path`, so a failed write
// never destroys the previous file.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A new, empty file that becomes `target` on commit(), or is removed: for a file written by
// other code (an encoder, a child process) that must appear whole or not at all. It lies in the
// target's folder, so the rename replaces the target in one step, and is named "." + the
// target's name + ".tmpXXXXXX" + `suffix` (the target's extension, where the writer chooses
// the format by the name). It has the mode of the file it replaces, or the one a new file gets.
class TempFileBeside {
public:
    explicit TempFileBeside(const std::filesystem::path& target, const std::string& suffix = "");
    ~TempFileBeside();  // removes the file unless it was committed
    TempFileBeside(const TempFileBeside&) = delete;
    TempFileBeside& operator=(const TempFileBeside&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Open for writing until close(); -1 after.
    int fd() const { return fd_; }
    void close();
    // Closes the file and renames it over the target (OSError when either fails).
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace tavex::container
