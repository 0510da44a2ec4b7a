/*
 * Seals bytes under a password and opens them again, and reads and replaces files for the kit's
 * encrypted container. seal() builds the whole result in one string: salt, then nonce, then a tag
 * slot, then the ciphertext, with the tag filled in last. open() takes the same offsets apart and
 * rebuilds the key from the stored salt. A wrong password or a changed byte ends in a DecodeError.
 * write_file_atomic() writes through a TempFileBeside in the target's folder, syncs it to disk,
 * then renames it over the target, so a reader sees either the old file or the new one whole.
 */
#include "utils/container.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "utils/errors.h"
#include "utils/outsideFiles.h"

namespace tavex::container {

namespace {

// 32 bytes is the key length AES-256 needs, and also the length PBKDF2 is asked to derive.
constexpr std::size_t kKeySize = 32;

// The derived key is wiped when it goes out of scope.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
    // away.
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Wrapping the context at once frees it on every throw that follows in seal() and open().
CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw RuntimeError("cannot create a cipher context");
    return ctx;
}

// A given password and salt always give the same key, which is how open() gets back seal()'s key
// from the salt stored in the header. Each call runs all kIterations rounds.
void derive_key(std::string_view password, const unsigned char* salt, Key& key) {
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                          static_cast<int>(kSaltSize), kIterations, EVP_sha256(),
                          static_cast<int>(kKeySize), key.bytes.data()) != 1) {
        throw RuntimeError("key derivation failed");
    }
}

// OpenSSL takes unsigned char pointers; the offsets point into the header layout, for example
// kSaltSize (16) for the nonce.
unsigned char* ubytes(std::string& s, std::size_t offset = 0) {
    return reinterpret_cast<unsigned char*>(s.data()) + offset;
}
const unsigned char* ubytes(std::string_view s, std::size_t offset = 0) {
    return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

// EVP update lengths are ints; feed long inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Mode bits a new file gets from open(..., 0666): the process umask is applied. Reading the umask
// through umask() would change it for a moment under other threads, so take it from /proc.
mode_t default_file_mode() {
    // If /proc cannot be read or has no Umask line, the common default 022 is assumed.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // For "Umask:\t0027", substr(6) leaves "\t0027", stoul skips the whitespace and reads
            // octal 027, and the mode becomes 0666 & ~027 = 0640.
            mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            break;
        }
    }
    return 0666 & ~mask;
}

// write may store fewer bytes than asked, so this loops until all are written; an interrupted call
// is retried.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "write failed", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// GCM adds no padding, so the ciphertext is exactly as long as the plaintext: 100 bytes of
// plaintext give 144 bytes of output.
std::string seal(std::string_view plaintext, std::string_view password) {
    std::string out(kHeaderSize + plaintext.size(), '\0');
    unsigned char* salt = ubytes(out);
    unsigned char* nonce = ubytes(out, kSaltSize);
    unsigned char* tag = ubytes(out, kSaltSize + kNonceSize);
    unsigned char* cipher = ubytes(out, kHeaderSize);

    // The salt is drawn first because the key is derived from it.
    if (RAND_bytes(salt, static_cast<int>(kSaltSize)) != 1) {
        throw RuntimeError("no secure random bytes available");
    }
    Key key;
    derive_key(password, salt, key);
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        throw RuntimeError("no secure random bytes available");
    }

    CipherCtx ctx = new_ctx();
    // Set-up takes two steps: the first picks the cipher, then the nonce length is set to 12 bytes
    // before the key and nonce are given.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        throw RuntimeError("cannot set up AES-256-GCM encryption");
    }
    std::size_t written = 0;
    // With kChunk at 1 GiB, a 3 GiB input takes three updates. `written` keeps the output offset,
    // because the pieces need not line up with what each update returns.
    for (std::size_t pos = 0; pos < plaintext.size(); pos += kChunk) {
        int len = 0;
        int in_len = static_cast<int>(std::min(kChunk, plaintext.size() - pos));
        if (EVP_EncryptUpdate(ctx.get(), cipher + written, &len, ubytes(plaintext, pos), in_len) !=
            1) {
            throw RuntimeError("encryption failed");
        }
        written += static_cast<std::size_t>(len);
    }
    int len = 0;
    // The tag exists only once Final has run; it is copied into the slot reserved at offset 28.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
        throw RuntimeError("encryption failed");
    }
    return out;
}

std::string open(std::string_view sealed, std::string_view password) {
    // The container has no length field; anything shorter than the header cannot hold a full
    // nonce and tag, and a short tag would weaken the check.
    if (sealed.size() < kHeaderSize) {
        throw DecodeError("encrypted data too short: " + std::to_string(sealed.size()) +
                          " bytes, the header alone takes " + std::to_string(kHeaderSize));
    }
    const unsigned char* salt = ubytes(sealed);
    const unsigned char* nonce = ubytes(sealed, kSaltSize);
    // The tag is copied into a mutable array because the SET_TAG control takes a non-const
    // pointer.
    std::array<unsigned char, kTagSize> tag{};
    std::memcpy(tag.data(), ubytes(sealed, kSaltSize + kNonceSize), kTagSize);
    // Input of exactly 44 bytes gives an empty ciphertext, and its tag is still checked.
    std::string_view cipher = sealed.substr(kHeaderSize);

    Key key;
    derive_key(password, salt, key);
    CipherCtx ctx = new_ctx();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1) {
        throw RuntimeError("cannot set up AES-256-GCM decryption");
    }
    std::string plain(cipher.size(), '\0');
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < cipher.size(); pos += kChunk) {
        int len = 0;
        int in_len = static_cast<int>(std::min(kChunk, cipher.size() - pos));
        if (EVP_DecryptUpdate(ctx.get(), ubytes(plain, written), &len, ubytes(cipher, pos),
                              in_len) != 1) {
            // Partly decrypted bytes are wiped before the throw.
            OPENSSL_cleanse(plain.data(), plain.size());
            throw DecodeError("decryption failed");
        }
        written += static_cast<std::size_t>(len);
    }
    int len = 0;
    // The expected tag must be set before DecryptFinal, which makes the comparison. The updates
    // above produce plaintext before anything is verified, so `plain` is returned only after this
    // check.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), ubytes(plain, written), &len) != 1) {
        // Never hand out plaintext whose tag did not verify.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw DecodeError("authentication failed: wrong password or damaged data");
    }
    return plain;
}

// The guard closes the descriptor on every return and throw. A directory is refused by hand
// because opening one read-only succeeds.
std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, "", path);
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(errno, "", path);
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "", path);

    std::string out;
    // The size only serves to reserve space: the loop reads until end of file, so a file that
    // grows, shrinks or reports size 0 is still read whole.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "", path);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The data is synced before the rename, so the name never points to contents not yet on disk. A
// failure to open or sync the folder afterwards is ignored.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
    // Writing through a symbolic link replaces the file it points to, as a plain open would; the
    // link itself stays.
    std::error_code ec;
    std::filesystem::path path = target;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
        // weakly_canonical follows the whole chain of links, even when the final file does not
        // exist yet.
        path = std::filesystem::weakly_canonical(target, ec);
        if (ec) throw_os_error(ec.value(), "cannot resolve link", target);
    }
    TempFileBeside tmp(path);
    write_all(tmp.fd(), bytes, path);
    if (::fsync(tmp.fd()) != 0) throw_os_error(errno, "fsync failed", path);
    tmp.commit();
    // Make the rename itself durable.
    const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

TempFileBeside::TempFileBeside(const std::filesystem::path& target, const std::string& suffix)
    : target_(target) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    // For target "out/model.onnx" with suffix ".onnx", the template is
    // "out/.model.onnx.tmpXXXXXX.onnx". mkstemps replaces the six X's and leaves the suffix at the
    // end.
    std::string tmpl = (dir / ("." + target.filename().string() + ".tmpXXXXXX" + suffix)).string();
    fd_ = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd_ < 0) throw_os_error(errno, "cannot create a temporary file beside", target);
    path_ = tmpl;
    // Keep the permissions of the file being replaced; a new file gets what open() would give.
    struct stat st {};
    // stat follows links, so the mode comes from the file the target points to. The 07777 mask
    // keeps the permission bits together with setuid, setgid and sticky.
    const mode_t mode =
        ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : default_file_mode();
    // A constructor that throws runs no destructor, so the file is closed and removed here by
    // hand.
    if (::fchmod(fd_, mode) != 0) {
        const int err = errno;
        ::close(fd_);
        ::unlink(path_.c_str());
        throw_os_error(err, "chmod failed", path_);
    }
}

// After close() fd_ is -1, so a file is never closed twice. The temporary file stays only when
// commit() succeeded.
TempFileBeside::~TempFileBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
}

void TempFileBeside::close() {
    if (fd_ < 0) return;
    const int rc = ::close(fd_);
    // fd_ is cleared before the throw, because the descriptor is released even when close reports
    // an error.
    fd_ = -1;
    if (rc != 0) throw_os_error(errno, "close failed", target_);
}

void TempFileBeside::commit() {
    close();
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        throw_os_error(errno, "rename failed", target_);
    // If the rename fails, committed_ stays false and the destructor removes the temporary file.
    committed_ = true;
}

}  // namespace tavex::container
