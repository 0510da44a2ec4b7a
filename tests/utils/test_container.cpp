/*
 * Tests the password container and its file helpers. seal and open must round-trip any payload and
 * password, and refuse a wrong password, any changed byte or a short input. Sealed data must match
 * the layout a Python script decrypts: 16 bytes of salt, 12 of nonce, 16 of tag, then ciphertext,
 * with the key from PBKDF2-HMAC-SHA256 over 100000 rounds and AES-GCM. The file tests check read
 * errors and that an atomic write either replaces the whole file, keeping its mode, or leaves the
 * old one with no temporary file behind.
 */
#include "utils/container.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "../support/test_support.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;

std::string binary_payload(std::size_t n) {
    std::string s(n, '\0');
    // The multiplier 131 is odd, so any 256 consecutive bytes take every value once; for example i
    // = 0 gives 7 and i = 1 gives 138.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

TEST(Container, SealOpenRoundTripsAndUsesFreshSaltAndNonce) {
    struct Case {
        std::string payload, password;
    };
    const Case cases[] = {
        {"", "pw"},
        {"{}", ""},  // an empty password is valid
        {binary_payload(70000), "p\xc3\xa4sswort"},
    };
    for (const Case& c : cases) {
        const std::string a = container::seal(c.payload, c.password);
        const std::string b = container::seal(c.payload, c.password);
        // The sealed size is the header plus exactly the payload's length, so an empty payload
        // seals to the header alone.
        EXPECT_EQ(a.size(), container::kHeaderSize + c.payload.size());
        // The first 28 bytes are the 16-byte salt and 12-byte nonce, which must differ between two
        // seals of the same input.
        EXPECT_NE(a.substr(0, 28), b.substr(0, 28)) << "salt and nonce must differ per call";
        EXPECT_EQ(container::open(a, c.password), c.payload);
        EXPECT_EQ(container::open(b, c.password), c.payload);
    }
}

TEST(Container, RefusesWrongPasswordDamageAndShortInput) {
    const std::string sealed = container::seal("secret payload", "password1");
    EXPECT_THROW(container::open(sealed, "password2"), DecodeError);
    EXPECT_THROW(container::open(sealed, ""), DecodeError);
    // One changed byte anywhere: salt, nonce, tag, ciphertext.
    for (std::size_t pos : {0u, 15u, 16u, 27u, 28u, 43u, 44u, 57u}) {
        std::string damaged = sealed;
        damaged[pos] ^= 0x01;
        EXPECT_THROW(container::open(damaged, "password1"), DecodeError) << "byte " << pos;
    }
    // Too short to hold salt, nonce and a full tag; a truncated tag must not pass.
    for (std::size_t n : {0u, 1u, 28u, 43u}) {
        EXPECT_THROW(container::open(sealed.substr(0, n), "password1"), DecodeError) << n;
    }
    // Cutting the ciphertext breaks the tag as well.
    EXPECT_THROW(container::open(sealed.substr(0, sealed.size() - 1), "password1"), DecodeError);
}

TEST(Container, OpensWhatPythonSealed) {
    EXPECT_EQ(container::open(read_bytes(fixture("container/plain.bin")), "fixture"),
              "hello container");
    const std::string empty = read_bytes(fixture("container/empty.bin"));
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(container::open(empty, "fixture"), "");
    EXPECT_THROW(container::open(empty, "fixturE"), DecodeError);
}

TEST(Container, PythonOpensWhatWeSealed) {
    TempDir dir;
    const std::string payload = binary_payload(1000) + "end";
    write_bytes(dir / "sealed.bin", container::seal(payload, "caf\xc3\xa9"));
    write_bytes(dir / "plain.bin", payload);
    // The script exits 77 when the cryptography module is missing. AESGCM takes the ciphertext
    // with the tag appended, so the script joins ct and tag in that order.
    TAVEX_PYTHON_CHECK(run, R"PY(
import hashlib, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(77)
blob = open(sys.argv[1], "rb").read()
salt, nonce, tag, ct = blob[:16], blob[16:28], blob[28:44], blob[44:]
key = hashlib.pbkdf2_hmac("sha256", "caf\u00e9".encode("utf-8"), salt, 100000, 32)
plain = AESGCM(key).decrypt(nonce, ct + tag, None)
print("ok" if plain == open(sys.argv[2], "rb").read() else "mismatch")
)PY",
                       {(dir / "sealed.bin").string(), (dir / "plain.bin").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

TEST(ContainerFiles, ReadFileReportsOsErrors) {
    TempDir dir;
    EXPECT_THROW(container::read_file(dir / "missing"), FileNotFoundError);
    // Reading a directory's path fails with OSError rather than FileNotFoundError.
    EXPECT_THROW(container::read_file(dir.path()), OSError);
    write_bytes(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(container::read_file(dir / "f"), std::string("a\0b", 3));
}

TEST(ContainerFiles, AtomicWriteReplacesWholeFileAndKeepsItsMode) {
    TempDir dir;
    const auto path = dir / "out.bin";
    container::write_file_atomic(path, "a much longer first content");
    ::chmod(path.c_str(), 0640);
    container::write_file_atomic(path, "short");
    EXPECT_EQ(read_bytes(path), "short");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only the target is left in the folder: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Through a link: the file it points to changes, the link stays a link.
    std::filesystem::create_symlink(path, dir / "link.bin");
    // Writing through a symlink changes the file it points to and leaves the link itself in place.
    container::write_file_atomic(dir / "link.bin", "via link");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(read_bytes(path), "via link");

    EXPECT_THROW(container::write_file_atomic(dir / "no_such_dir" / "x", "data"), OSError);
}

TEST(ContainerFiles, FailedWriteLeavesPreviousFileIntact) {
    TempDir dir;
    const auto path = dir / "config.bin";
    container::write_file_atomic(path, "previous content");

    // Make the write itself fail part-way: a file size limit below the new content's size.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        container::write_file_atomic(path, std::string(5000, 'x'));
    } catch (const OSError&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(read_bytes(path), "previous content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tavex
