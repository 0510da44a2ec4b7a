#include "utils/archive/lz4frame.h"

#include <gtest/gtest.h>

#include <random>

#include "../../support/test_support.h"
#include "../memory_ceiling.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;

// The same bytes the fixture generator compressed.
std::string payload(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i % 1000 == 0 ? (i >> 3) : ((i >> 8) * 37 + (i >> 12))) & 0xFF);
    }
    return s;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(Lz4Frame, DecodesPythonFrames) {
    const std::string expected = payload(140000);
    EXPECT_EQ(lz4_frame_decompress(read_bytes(fixture("lz4/default.lz4"))), expected);
    // Checksums on, independent blocks, no stored size.
    EXPECT_EQ(lz4_frame_decompress(read_bytes(fixture("lz4/checksums.lz4"))),
              expected.substr(0, 5000));
}

TEST(Lz4Frame, CompressesExactlyLikePythonDefaults) {
    EXPECT_EQ(lz4_frame_compress(payload(140000)), read_bytes(fixture("lz4/default.lz4")));
}

TEST(Lz4Frame, RoundTripsAndConcatenatesFrames) {
    const std::string inputs[] = {"", "x", payload(300000), random_bytes(100000, 1)};
    for (int level : {0, 9, -1}) {
        for (const std::string& in : inputs) {
            const std::string frame = lz4_frame_compress(in, level);
            EXPECT_TRUE(lz4_frame_is_frame(frame));
            EXPECT_EQ(lz4_frame_decompress(frame), in) << in.size() << " bytes, level " << level;
        }
    }
    const std::string a = random_bytes(1000, 2), b = payload(70000);
    EXPECT_EQ(lz4_frame_decompress(lz4_frame_compress(a) + lz4_frame_compress(b)), a + b);
    EXPECT_FALSE(lz4_frame_is_frame("\x04\x22\x4d"));
    EXPECT_FALSE(lz4_frame_is_frame("PK\x03\x04"));
}

// The forms that write over a kept buffer: whatever the buffer held before (longer, shorter,
// or a frame of its own) leaves no trace in the result.
TEST(Lz4Frame, ReusedBuffersGiveTheSameBytes) {
    const std::string data = payload(140000);
    const std::string golden = read_bytes(fixture("lz4/default.lz4"));
    for (const std::string& before : {std::string(1 << 20, 'x'), std::string("abc"), golden}) {
        std::string out = before;
        lz4_frame_compress(data, out);
        EXPECT_EQ(out, golden) << before.size();
        out = before;
        lz4_frame_decompress(golden, out);
        EXPECT_EQ(out, data) << before.size();
        out = before;
        lz4_frame_decompress(lz4_frame_compress(""), out);
        EXPECT_EQ(out, "") << before.size();
    }
    // The cap counts the output, not room the buffer already has.
    std::string roomy(1 << 20, 'x');
    EXPECT_THROW(lz4_frame_decompress(golden, roomy, data.size() - 1), DecodeError);
}

TEST(Lz4Frame, OutputCapHoldsWithAndWithoutStoredSize) {
    const std::string data = payload(140000);
    const std::string with_size = lz4_frame_compress(data);
    EXPECT_EQ(lz4_frame_decompress(with_size, data.size()), data);
    EXPECT_THROW(lz4_frame_decompress(with_size, data.size() - 1), DecodeError);

    const std::string no_size = read_bytes(fixture("lz4/checksums.lz4"));
    EXPECT_EQ(lz4_frame_decompress(no_size, 5000).size(), 5000u);
    EXPECT_THROW(lz4_frame_decompress(no_size, 4999), DecodeError);
    EXPECT_THROW(lz4_frame_decompress(no_size, 0), DecodeError);
    // A second frame that pushes the total over the cap.
    EXPECT_THROW(lz4_frame_decompress(with_size + with_size, 2 * data.size() - 1), DecodeError);
}

TEST(Lz4Frame, BufferNeverGrowsPastTheCap) {
    // No stored size: the buffer grows with the output, up to the cap and not beyond.
    const std::string no_size = read_bytes(fixture("lz4/checksums.lz4"));
    for (std::size_t cap : {std::size_t{5000}, std::size_t{5001}, std::size_t{7000}}) {
        const std::string out = lz4_frame_decompress(no_size, cap);
        EXPECT_EQ(out, payload(5000)) << cap;
        EXPECT_LE(out.capacity(), cap);
    }
    // A stored size is a claim: a header announcing 1 GiB over three bytes of data gets room for
    // what the data can yield, and fails on the size mismatch.
    const std::string claim = read_bytes(fixture("lz4/claims_1gib.lz4"));
    expect_refused_within(
        std::size_t{256} << 20, [&] { lz4_frame_decompress(claim); }, "1 GiB claim");
}

TEST(Lz4Frame, MalformedInputThrowsDecodeError) {
    const std::string frame = lz4_frame_compress(payload(100000));
    std::string checksummed = read_bytes(fixture("lz4/checksums.lz4"));
    checksummed[checksummed.size() / 2] ^= 0x20;
    std::string bad_magic = frame;
    bad_magic[0] = 'X';
    const std::string cases[] = {
        "",
        "not a frame at all",
        bad_magic,
        frame.substr(0, 6),                 // header cut
        frame.substr(0, frame.size() / 2),  // data cut
        frame.substr(0, frame.size() - 1),  // end mark cut
        checksummed,                        // block checksum mismatch
        frame + "trailing",
    };
    for (const std::string& c : cases) {
        EXPECT_THROW(lz4_frame_decompress(c), DecodeError) << c.size() << " bytes";
    }
}

TEST(Lz4Frame, PythonDecodesOurFrames) {
    TempDir dir;
    const std::string data = payload(200000) + random_bytes(5000, 3);
    write_bytes(dir / "data.bin", data);
    write_bytes(dir / "data.lz4", lz4_frame_compress(data));
    write_bytes(dir / "empty.lz4", lz4_frame_compress(""));
    TAVEX_PYTHON_CHECK(
        run, R"PY(
import sys
try:
    import lz4.frame
except ImportError:
    sys.exit(77)
data = open(sys.argv[1], "rb").read()
ok = lz4.frame.decompress(open(sys.argv[2], "rb").read()) == data
ok = ok and lz4.frame.decompress(open(sys.argv[3], "rb").read()) == b""
print("ok" if ok else "mismatch")
)PY",
        {(dir / "data.bin").string(), (dir / "data.lz4").string(), (dir / "empty.lz4").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
}  // namespace tavex
