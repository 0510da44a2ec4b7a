/*
 * Tests encrypt_config and decrypt_config, which serialize a Value mapping as JSON or pickle and
 * seal it with a password, either returning the container or writing it to a path. The embedded
 * Python script reads the container as a 16-byte salt, a 12-byte nonce, a 16-byte tag and then the
 * ciphertext. The key comes from PBKDF2-HMAC-SHA256 with 100000 rounds, and the cipher is AES-GCM.
 * The tests check the exact serialized text, the printed notice, what failures leave on disk, and
 * which error each bad input raises.
 */
#include "utils/crypt/encrypt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "../../support/test_support.h"
#include "utils/container.h"
#include "utils/errors.h"
#include "utils/formats/json.h"
#include "utils/settings.h"

namespace tavex {
namespace {

using namespace tavex::testing;

Value sample_config() {
    return Value::dict({
        {"SensorType", "Halo"},
        {"name", "gel \xc3\xa9\xe2\x9c\x93 \xf0\x9d\x84\x9e"},  // beyond U+FFFF too
        {"values", Value::list({1, 2.5, -3})},
        {"ok", true},
        {"none", Value()},
    });
}

TEST(EncryptConfig, WithoutPathReturnsTheContainerAndTouchesNothing) {
    TempDir dir;
    CoutCapture out;
    const Value data = sample_config();
    const std::optional<std::string> sealed = encrypt_config(data, std::nullopt, "pw");
    ASSERT_TRUE(sealed);
    const std::string payload = json_dumps(data);
    // AES-GCM keeps the plaintext length, so any size beyond header plus payload would mean
    // padding or extra framing.
    EXPECT_EQ(sealed->size(), container::kHeaderSize + payload.size());
    // Non-ASCII text is stored as \u escapes, surrogate pairs beyond U+FFFF.
    const std::string plain = container::open(*sealed, "pw");
    EXPECT_EQ(plain, payload);
    EXPECT_NE(plain.find("\\u00e9\\u2713 \\ud834\\udd1e"), std::string::npos) << plain;

    // The empty mapping: "{}" and a 46-byte container.
    const std::string empty = *encrypt_config(Value::dict(), std::nullopt, "pw");
    // 46 is the 44-byte header plus the two bytes of "{}".
    EXPECT_EQ(empty.size(), 46u);
    EXPECT_EQ(container::open(empty, "pw"), "{}");
    // Sealing the same data and password again gives different bytes, so the header does not
    // follow from those inputs alone.
    EXPECT_NE(*encrypt_config(data, std::nullopt, "pw"), *sealed);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EncryptConfig, FileRoundTripInBothFormatsPrintsTheNotice) {
    TempDir dir;
    const auto path = dir / "sensor.cfg";
    // Overwriting the 5000-byte file in place would leave trailing 'z' bytes after the shorter
    // container, and the later decrypt would fail.
    write_bytes(path, std::string(5000, 'z'));  // replaced whole, not overwritten in place
    for (const char* format : {"json", "pickle"}) {
        SCOPED_TRACE(format);
        CoutCapture out;
        // With a path the result is empty and the container goes to the file; the empty password
        // works like any other.
        EXPECT_FALSE(encrypt_config(sample_config(), path, "", format));
        EXPECT_EQ(out.text(), "模型已并保存到: " + path.string() + "\n");
        EXPECT_EQ(decrypt_config(path, "", format), sample_config());
        EXPECT_THROW(decrypt_config(path, "x", format), DecodeError);
    }
    // A single entry means the second format replaced the same file and no temporary file outlived
    // either write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(EncryptConfig, FailuresLeaveNoFileAndPrintNothing) {
    TempDir dir;
    CoutCapture out;
    const auto path = dir / "keep.cfg";
    write_bytes(path, "previous");
    EXPECT_THROW(encrypt_config(sample_config(), path, "pw", "yaml"), ValueError);
    EXPECT_THROW(encrypt_config(sample_config(), dir / "new.cfg", "pw", "yaml"), ValueError);
    // JSON has no form for raw bytes.
    EXPECT_THROW(encrypt_config(Value::dict({{"b", Value::bytes("x")}}), path, "pw"), TypeError);
    // The format check and the serialization error both come before any write, so the old content
    // and the absent path stay as they were.
    EXPECT_EQ(read_bytes(path), "previous");
    EXPECT_FALSE(std::filesystem::exists(dir / "new.cfg"));
    EXPECT_EQ(out.text(), "");
}

TEST(DecryptConfig, ErrorsByCause) {
    TempDir dir;
    write_bytes(dir / "pickled", *encrypt_config(sample_config(), std::nullopt, "pw", "pickle"));
    // 43 bytes is one short of the 44-byte header, so the container cannot even be split into its
    // parts.
    write_bytes(dir / "short", read_bytes(fixture("container/empty.bin")).substr(0, 43));
    EXPECT_THROW(decrypt_config(dir / "missing", "pw"), FileNotFoundError);
    EXPECT_THROW(decrypt_config(dir / "short", "fixture"), DecodeError);
    // A valid 44-byte container holds an empty payload: not a JSON document.
    EXPECT_THROW(decrypt_config(fixture("container/empty.bin"), "fixture"), DecodeError);
    // Pickle bytes are no JSON text.
    EXPECT_THROW(decrypt_config(dir / "pickled", "pw", "json"), DecodeError);
    // The format is checked after the container opened: a wrong password still says so.
    EXPECT_THROW(decrypt_config(dir / "pickled", "pw", "xml"), ValueError);
    // With the wrong password the container fails first, so the unknown format is never reached
    // and DecodeError wins over ValueError.
    EXPECT_THROW(decrypt_config(dir / "pickled", "bad", "xml"), DecodeError);
}

TEST(DecryptConfig, ReadsPythonWrittenFilesWithTheDefaultPasscode) {
    const Value doc = decrypt_config(fixture("container/config_json.bin"), runtime_passcode());
    EXPECT_EQ(doc.at("SensorType"), Value("Halo"));
    EXPECT_EQ(doc.at("name"), Value("gel \xc3\xa9\xe2\x9c\x93 \xf0\x9d\x84\x9e"));
    // 1e100 and the NaN entry show that exponent notation and Python's NaN token are read.
    EXPECT_EQ(doc.at("values"), Value::list({1, 2.5, -3, 1e100}));
    EXPECT_EQ(doc.at("ok"), Value(true));
    EXPECT_TRUE(doc.at("none").is_none());
    EXPECT_TRUE(std::isnan(doc.at("nan").as_float()));

    const Value runtime =
        decrypt_config(fixture("container/runtime_pickle.bin"), runtime_passcode(), "pickle");
    EXPECT_EQ(runtime.at("ConfigManager"), Value::dict({{"serial", "A1"}}));
    EXPECT_EQ(runtime.at("pair"), Value::tuple({1, "a"}));
    EXPECT_EQ(runtime.at("raw"), Value::bytes(std::string("\x00\x01", 2)));
}

TEST(EncryptConfig, PythonReadsWhatWeWrite) {
    TempDir dir;
    {
        CoutCapture quiet;
        encrypt_config(sample_config(), dir / "c.json.bin", "pw", "json");
        encrypt_config(sample_config(), dir / "c.pickle.bin", "pw", "pickle");
    }
    // The script compares the JSON bytes with Python's json.dumps, which uses its default
    // separators and ASCII escaping, so json_dumps must match that output byte for byte. The
    // script exits with 77 when the cryptography package is missing.
    TAVEX_PYTHON_CHECK(run, R"PY(
import hashlib, json, pickle, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(77)
def open_container(path):
    blob = open(path, "rb").read()
    key = hashlib.pbkdf2_hmac("sha256", b"pw", blob[:16], 100000, 32)
    return AESGCM(key).decrypt(blob[16:28], blob[44:] + blob[28:44], None)
expected = {"SensorType": "Halo", "name": "gel \u00e9\u2713 \U0001d11e",
            "values": [1, 2.5, -3], "ok": True, "none": None}
text = open_container(sys.argv[1])
assert text == json.dumps(expected).encode("ascii"), text
assert pickle.loads(open_container(sys.argv[2])) == expected
print("ok")
)PY",
                       {(dir / "c.json.bin").string(), (dir / "c.pickle.bin").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
}  // namespace tavex
