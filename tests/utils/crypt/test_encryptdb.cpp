// The model store: its text form, entry operations, the encrypted file and its exchange with
// stores that Python writes and reads.
#include "utils/crypt/encryptDB.h"

#include <gtest/gtest.h>

#include <string>

#include "../../support/test_support.h"
#include "utils/container.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using testing::CoutCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Concatenates unit the given number of times; zero or a negative count gives the empty string.
std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Every byte value once, in order from 0 to 255, so stored payloads include NUL and high bytes.
std::string byte_range() {
    std::string out;
    for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
    return out;
}

// The entries encryptdb_python.py writes and checks, in its order.
EncryptDB python_table(bool compress) {
    // Keys go in out of alphabetical order, so a store that sorted them would fail the key
    // comparison. The entries also cover an empty payload, a non-ASCII key, 1400 bytes of
    // alternating 0x00 and 0xFF, and a non-bytes value.
    EncryptDB db(EncryptDBOptions{.compress = compress});
    db.add_data("zeta.onnx", Value::bytes(repeat(byte_range(), 3)));
    db.add_data("alpha", Value::bytes(""));
    db.add_data("depth-240x144.onnx.config", Value::bytes("yaml: 1\n"));
    db.add_data("unicode-\u30ad\u30fc", Value::bytes(repeat(std::string("\x00\xff", 2), 700)));
    db.add_data("n", Value(3));
    return db;
}

// Compares order as well as content: keys() must match as a sequence before the values are
// compared one by one.
void expect_same(const EncryptDB& got, const EncryptDB& want) {
    ASSERT_EQ(got.keys(), want.keys());
    for (const std::string& key : want.keys()) EXPECT_EQ(got[key], want[key]) << key;
}

TEST(EncryptDB, ReprShowsSizesInKilobytesRoundedHalfToEven) {
    EXPECT_EQ(EncryptDB().repr(), "EncryptDB(compress=False, 0 items)");
    struct Case {
        std::size_t bytes;
        const char* shown;
    };
    // Sizes are bytes divided by 1000 and rounded half to even. 1500 gives 1.5 and rounds to 2,
    // 2500 gives 2.5 and also rounds to 2, and 500 gives 0.5 and rounds to 0.
    for (Case c : {Case{1500, "2"}, Case{2500, "2"}, Case{499, "0"}, Case{500, "0"},
                   Case{1499, "1"}, Case{0, "0"}, Case{123456, "123"}}) {
        EncryptDB db;
        db.add_data("a", Value::bytes(std::string(c.bytes, 'x')));
        EXPECT_EQ(db.repr(),
                  std::string("EncryptDB(compress=False, 1 items)\n  - a : ") + c.shown + " KB")
            << c.bytes;
    }
    // Non-bytes values show their value instead of a size, in Python's style: a string unquoted at
    // top level but quoted inside a tuple, and the flag as True or False.
    EncryptDB db(EncryptDBOptions{.compress = true});
    db.add_data("n", Value(3));
    db.add_data("s", Value("text"));
    db.add_data("t", Value::tuple({Value(1), Value("a")}));
    EXPECT_EQ(db.repr(),
              "EncryptDB(compress=True, 3 items)\n  - n : 3\n  - s : text\n  - t : (1, 'a')");
}

TEST(EncryptDB, EntriesKeepInsertionOrderAndReportMissingKeys) {
    EncryptDB db;
    db.add_data("b", Value::bytes("1"));
    db.add_data("a", Value::bytes("2"));
    db.add_data("b", Value::bytes("3"));  // replaced in place
    EXPECT_EQ(db.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(db["b"], Value::bytes("3"));

    try {
        db.read_data("x");
        FAIL() << "read_data of a missing key";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "x not found in data");
    }
    {
        CoutCapture out;
        // pop both prints the message and throws, while read_data only throws.
        EXPECT_THROW(db.pop("x"), KeyError);
        EXPECT_EQ(out.text(), "x not found in data\n");
    }
    EXPECT_EQ(db.pop("b"), Value::bytes("3"));
    EXPECT_EQ(db.keys(), (std::vector<std::string>{"a"}));
}

TEST(EncryptDB, AddFileAndSaveFileCopyBytesExactly) {
    TempDir dir;
    // The NUL inside the tail and the full byte range check that neither copy stops at a zero byte
    // or changes any byte.
    const std::string content = byte_range() + std::string("\0tail", 5);
    write_bytes(dir / "in.bin", content);
    EncryptDB db;
    db.add_file("m", dir / "in.bin");
    {
        CoutCapture out;
        db.save_file("m", dir / "out.bin");
        EXPECT_EQ(out.text(), "数据已保存到: " + (dir / "out.bin").string() + "\n");
    }
    EXPECT_EQ(read_bytes(dir / "out.bin"), content);

    // A missing key fails before the output file is created, and a missing source file leaves no
    // entry behind.
    EXPECT_THROW(db.save_file("missing", dir / "never.bin"), KeyError);
    EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));
    EXPECT_THROW(db.add_file("gone", dir / "no-such-file"), FileNotFoundError);
    EXPECT_FALSE(db.contains("gone"));
}

TEST(EncryptDB, SaveAndLoadRoundTripPlainAndCompressed) {
    TempDir dir;
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        EncryptDB db = python_table(compress);
        const auto path = dir / "store.edb";
        {
            CoutCapture out;
            db.save(path);
            EXPECT_EQ(out.text(), "数据已加密并保存到: " + path.string() + "\n");
        }
        // Reading back needs the compress setting the file was saved with, as the refusal test
        // below shows.
        EncryptDB back(EncryptDBOptions{
            .compress = compress, .input_path = path.string(), .password = "Hb5uJv7fJx0KaV6s"});
        expect_same(back, db);
        EXPECT_EQ(back.repr(), db.repr());
    }
}

TEST(EncryptDB, EachSaveDrawsFreshSaltAndNonce) {
    TempDir dir;
    EncryptDB db = python_table(false);
    db.save(dir / "one.edb");
    db.save(dir / "two.edb");
    const std::string one = read_bytes(dir / "one.edb"), two = read_bytes(dir / "two.edb");
    // The first 28 bytes are the 16-byte salt and the 12-byte nonce. Two saves of the same data
    // must differ there while keeping the same length.
    EXPECT_NE(one.substr(0, 28), two.substr(0, 28));
    EXPECT_EQ(one.size(), two.size());
    // The ciphertext is as long as the pickled map: header + payload, nothing else.
    EXPECT_EQ(container::open(one, "Hb5uJv7fJx0KaV6s").size() + 44, one.size());
}

TEST(EncryptDB, LoadRefusesWrongPasswordDamageAndMismatchedCompression) {
    TempDir dir;
    python_table(false).save(dir / "plain.edb");
    python_table(true).save(dir / "zipped.edb");
    const std::string good = read_bytes(dir / "plain.edb");

    EncryptDB db;
    db.add_data("keep", Value::bytes("me"));
    auto expect_refused = [&](const std::filesystem::path& path, const std::string& password,
                              bool compress, const std::string& why) {
        EncryptDB target(EncryptDBOptions{.compress = compress});
        target.add_data("keep", Value::bytes("me"));
        // Every refusal is a ValueError and leaves the target's existing entry untouched, so load
        // decodes fully before it replaces anything.
        EXPECT_THROW(target.load(path, password), ValueError) << why;
        EXPECT_EQ(target.keys(), (std::vector<std::string>{"keep"})) << why;
    };
    // A password one character off from the right one.
    expect_refused(dir / "plain.edb", "Hb8uLo1aTi9FmX7r", false, "wrong password");
    expect_refused(dir / "plain.edb", "", false, "empty password");
    // A compression mismatch is refused in both directions, not turned into wrong entries.
    expect_refused(dir / "plain.edb", "Hb5uJv7fJx0KaV6s", true, "plain file, compress on");
    expect_refused(dir / "zipped.edb", "Hb5uJv7fJx0KaV6s", false, "zipped file, compress off");
    // The offsets hit the salt (0), the nonce (20), the tag (30), the first ciphertext byte (44)
    // and the last byte. Flipping one bit at any of them must fail.
    for (std::size_t offset :
         {std::size_t{0}, std::size_t{20}, std::size_t{30}, std::size_t{44}, good.size() - 1}) {
        std::string bad = good;
        bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
        write_bytes(dir / "bad.edb", bad);
        expect_refused(dir / "bad.edb", "Hb5uJv7fJx0KaV6s", false,
                       "byte flipped at " + std::to_string(offset));
    }
    // One byte short of the 44-byte header.
    write_bytes(dir / "short.edb", good.substr(0, 43));
    expect_refused(dir / "short.edb", "Hb5uJv7fJx0KaV6s", false, "43 bytes");
    EncryptDB target;
    // A missing file keeps its own error type and does not become a ValueError.
    EXPECT_THROW(target.load(dir / "absent.edb", "x"), FileNotFoundError);
}

TEST(EncryptDB, LoadReplacesTheWholeMap) {
    TempDir dir;
    EncryptDB saved;
    saved.add_data("new", Value::bytes("1"));
    saved.save(dir / "s.edb");
    EncryptDB db;
    db.add_data("old", Value::bytes("0"));
    // Loading replaces the map instead of merging it, so "old" is gone.
    db.load(dir / "s.edb", "Hb5uJv7fJx0KaV6s");
    EXPECT_EQ(db.keys(), (std::vector<std::string>{"new"}));
}

TEST(EncryptDB, ConstructorLoadsOnlyANonEmptyPathAndNeedsAPasswordForIt) {
    EXPECT_EQ(EncryptDB(EncryptDBOptions{.input_path = ""}).size(), 0u);
    try {
        // The password is checked before the path is opened, so this path, which does not exist,
        // raises TypeError and not FileNotFoundError.
        EncryptDB(EncryptDBOptions{.input_path = "/some/store.edb"});
        FAIL() << "no password";
    } catch (const TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("password"), std::string::npos);
    }
}

TEST(EncryptDB, SavePasswordComesFromTheSettingUnlessGiven) {
    TempDir dir;
    // With this variable set, a save without a password uses its value, and an explicit password
    // overrides it.
    testing::EnvGuard env("TAVEX_MODEL_STORE_PASSWORD", "another secret");
    EncryptDB db = python_table(false);
    db.save(dir / "setting.edb");
    db.save(dir / "given.edb", std::string("given"));
    EncryptDB back;
    back.load(dir / "setting.edb", "another secret");
    expect_same(back, db);
    back.load(dir / "given.edb", "given");
    expect_same(back, db);
    // The built-in password does not open a store saved under the setting.
    EXPECT_THROW(back.load(dir / "setting.edb", "Hb5uJv7fJx0KaV6s"), ValueError);
}

TEST(EncryptDB, SaveReplacesTheFileThroughATemporaryOne) {
    TempDir dir;
    const auto path = dir / "store.edb";
    write_bytes(path, "previous content");
    python_table(false).save(path);
    EncryptDB back;
    back.load(path, "Hb5uJv7fJx0KaV6s");
    expect_same(back, python_table(false));
    // Counting the directory's entries shows that no temporary file from the save stayed behind
    // next to the store.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";

    // A save that cannot complete leaves the existing store as it was.
    std::filesystem::create_directory(dir / "blocked.edb");
    // A directory at the target path makes the save fail with OSError, and the directory itself
    // survives.
    EXPECT_THROW(python_table(false).save(dir / "blocked.edb"), OSError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked.edb"));
}

TEST(EncryptDB, ReadsStoresThatPythonWrote) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        const std::string file = compress ? "python_store_z.edb" : "python_store.edb";
        // The constructor loads the fixture at once because input_path is non-empty and a password
        // is given.
        EncryptDB db(EncryptDBOptions{.compress = compress,
                                      .input_path = testing::fixture("encryptdb/" + file).string(),
                                      .password = "Hb5uJv7fJx0KaV6s"});
        expect_same(db, python_table(compress));
    }
}

TEST(EncryptDB, WritesStoresThatPythonReads) {
    TempDir dir;
    const std::string script = read_bytes(testing::fixture("encryptdb_python.py"));
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        const auto path = dir / "cpp.edb";
        python_table(compress).save(path);
        // The script's check mode takes the store path and, for a compressed store, a trailing
        // "z".
        std::vector<std::string> args{"check", path.string()};
        if (compress) args.push_back("z");
        TAVEX_PYTHON_CHECK(run, script, args);
        // The script prints "ok" only after its checks pass.
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "ok\n");
    }
}

}  // namespace
}  // namespace tavex
