#include "utils/archive/npz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <zlib.h>

#include "../../support/forked_child.h"
#include "../../support/hand_off.h"
#include "../../support/test_support.h"
#include "../memory_ceiling.h"
#include "../size_refusal.h"
#include "peak_rss.h"
#include "read_alike.h"
#include "utils/archive/arraySlabs.h"
#include "utils/archive/weightfile.h"
#include "utils/archive/zip.h"
#include "utils/boundedBuffer.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/sanitizers.h"
#include "zip_fixtures.h"

namespace tavex {
namespace {

using namespace tavex::testing;

struct Expected {
    std::string name;
    DType dtype;
    std::vector<int64_t> shape;
    std::vector<double> values;  // flat, C order
};

std::vector<double> iota(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

// What the fixture generator saved.
std::vector<Expected> expected_arrays() {
    return {
        {"a", DType::F32, {2, 3}, {0, 0.5, 1, 1.5, 2, 2.5}},
        {"b", DType::I64, {5}, {-2, -1, 0, 1, 2}},
        {"c", DType::U8, {2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"d", DType::Bool, {3}, {1, 0, 1}},
        {"e", DType::F64, {}, {3.25}},
        {"f", DType::F32, {0, 3}, {}},
        {"g", DType::F16, {2}, {1.5, -2.0}},
        {"h", DType::I32, {3, 2}, {0, 1, 2, 3, 4, 5}},  // saved in Fortran order
        {"k", DType::F64, {2, 3, 4}, iota(24)},         // likewise
        {"i8", DType::I8, {2}, {-128, 127}},
        {"i16", DType::I16, {2}, {-30000, 30000}},
        {"u16", DType::U16, {1}, {65535}},
        {"u32", DType::U32, {1}, {4000000000.0}},
        {"u64", DType::U64, {1}, {18446744073709551615.0}},
    };
}

void expect_array(const NdArray& a, const Expected& e) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(a.dtype(), e.dtype);
    EXPECT_EQ(a.shape(), e.shape);
    ASSERT_EQ(a.size(), e.values.size());
    for (std::size_t i = 0; i < e.values.size(); ++i) EXPECT_EQ(a.at_flat(i), e.values[i]) << i;
}

void expect_all(const NpzEntries& entries, const std::vector<Expected>& expected) {
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].first, expected[i].name);
        expect_array(entries[i].second, expected[i]);
    }
}

TEST(Npz, ReadsNumpyArchives) {
    // Stored, deflated, and with zip64 extra fields, sizes, offsets and end records.
    expect_all(npz_load(fixture("npz/arrays.npz")), expected_arrays());
    expect_all(npz_load(fixture("npz/arrays_compressed.npz")), expected_arrays());
    const auto all = expected_arrays();
    expect_all(npz_load(fixture("npz/zip64.npz")), {all[0], all[1], all[2]});
    EXPECT_EQ(read_bytes(fixture("npz/arrays.npz")).find("PK\x06\x06"), std::string::npos);
    EXPECT_NE(read_bytes(fixture("npz/zip64.npz")).find("PK\x06\x06"), std::string::npos);
    // The largest unsigned value survives bit for bit.
    const NpzEntries entries = npz_load(fixture("npz/arrays.npz"));
    EXPECT_EQ(npz_get(entries, "u64").ptr<uint64_t>()[0], ~uint64_t{0});
    EXPECT_THROW(npz_get(entries, "missing"), KeyError);
}

TEST(Npz, WritesNpyExactlyLikeNumpy) {
    const auto all = expected_arrays();
    const NpzEntries entries = npz_load(fixture("npz/arrays.npz"));
    EXPECT_EQ(npy_dumps(npz_get(entries, "a")), read_bytes(fixture("npz/a_f4.npy")));
    EXPECT_EQ(npy_dumps(npz_get(entries, "e")), read_bytes(fixture("npz/scalar_f8.npy")));
    expect_array(npy_load(fixture("npz/a_f4.npy")), all[0]);
}

TEST(Npz, RefusesObjectArrays) {
    EXPECT_THROW(npy_load(fixture("npz/object.npy")), DecodeError);
    EXPECT_THROW(npz_load(fixture("npz/object.npz")), DecodeError);
}

TEST(Npz, RoundTripsStoredDeflatedAndZip64) {
    const NpzEntries entries = npz_load(fixture("npz/arrays.npz"));
    for (bool compressed : {false, true}) {
        for (uint64_t limit : {uint64_t{0xFFFFFFFF}, uint64_t{0}}) {
            const std::string bytes = detail::npz_dumps(entries, compressed, limit);
            EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, limit == 0);
            const NpzEntries back = npz_loads(bytes);
            ASSERT_EQ(back.size(), entries.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(back[i].first, entries[i].first);
                EXPECT_TRUE(back[i].second.equals(entries[i].second)) << entries[i].first;
            }
        }
    }
    EXPECT_TRUE(npz_loads(npz_dumps({})).empty());
}

TEST(Npz, MalformedArchivesThrowDecodeError) {
    using namespace std::string_view_literals;
    const std::string good = read_bytes(fixture("npz/arrays.npz"));
    const std::string deflated = read_bytes(fixture("npz/arrays_compressed.npz"));
    const std::size_t cd = good.find("PK\x01\x02");
    const std::size_t eocd = good.rfind("PK\x05\x06");
    ASSERT_NE(cd, std::string::npos);
    ASSERT_NE(eocd, std::string::npos);

    auto patched = [](std::string s, std::size_t pos, std::string_view bytes) {
        std::memcpy(s.data() + pos, bytes.data(), bytes.size());
        return s;
    };
    // The first deflated entry claiming a size one byte off either way.
    auto size_claim = [&](int delta) {
        std::string s = deflated;
        const std::size_t field = s.find("PK\x01\x02") + 24;
        uint32_t size = 0;
        std::memcpy(&size, s.data() + field, 4);
        size += delta;
        std::memcpy(s.data() + field, &size, 4);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"not a zip", "hello world, this is not an archive at all"},
        {"cut at the end", good.substr(0, good.size() - 5)},
        {"cut before the directory", good.substr(0, cd) + good.substr(eocd)},
        {"data byte flipped (CRC)", patched(good, 200, "\x7f"sv)},
        {"deflate stream damaged", patched(deflated, 60, "\xff\xff\xff\xff"sv)},
        {"directory offset past the end", patched(good, eocd + 16, "\xff\xff\xff\x7f"sv)},
        {"entry count too large", patched(good, eocd + 10, "\xff\x7f"sv)},
        {"local header offset bogus", patched(good, cd + 42, "\x00\x00\x00\x70"sv)},
        {"size claim absurd",
         patched(deflated, deflated.find("PK\x01\x02") + 24, "\xff\xff\xff\x7f"sv)},
        {"inflates past its size", size_claim(-1)},
        {"inflates short of its size", size_claim(+1)},
        {"unknown method", patched(good, cd + 10, "\x63\x00"sv)},
        {"encrypted entry", patched(good, cd + 8, "\x01\x00"sv)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        EXPECT_THROW(npz_loads(c.bytes), DecodeError) << c.what;
        write_bytes(dir / "bad.npz", c.bytes);
        EXPECT_THROW(npz_load(dir / "bad.npz"), DecodeError) << c.what << ", from a file";
    }
}

TEST(Npz, BigEndianArraysAreSwappedOnReading) {
    expect_all(npz_load(fixture("npz/big_endian.npz")),
               {{"f8", DType::F64, {3}, {1.5, -2.25, std::numeric_limits<double>::infinity()}},
                {"i4", DType::I32, {2, 3}, {-2, -1, 0, 1, 2, 3}},  // saved in Fortran order
                {"u2", DType::U16, {3}, {1, 258, 65535}}});
}

// A deflated entry of 1 MiB whose directory claims 1 GiB (a ratio deflate could reach): room
// grows with what inflates, so the claim ends in DecodeError, never in an allocation of it.
TEST(Npz, DeclaredEntrySizeIsNotAllocatedUpFront) {
    std::mt19937 rng(5);
    NdArray noise(DType::U8, {1 << 20});
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise.ptr<uint8_t>()[i] = static_cast<uint8_t>(rng());
    std::string archive = npz_dumps({{"noise", noise}}, true);
    const std::size_t field = archive.find("PK\x01\x02") + 24;
    const uint32_t claim = uint32_t{1} << 30;
    std::memcpy(archive.data() + field, &claim, 4);
    expect_refused_within(
        std::size_t{256} << 20, [&] { npz_loads(archive); }, "1 GiB claim");
}

TEST(Npz, MembersAreReadAsNumpyReadsThem) {
    const NdArray first = NdArray::from_vector<int32_t>({2}, {1, 2});
    const NdArray second = NdArray::from_vector<int32_t>({3}, {7, 8, 9});
    const NdArray other = NdArray::from_vector<int32_t>({1}, {5});
    // A name listed twice is the last member of that name, in the place of its first listing.
    expect_all(npz_loads(npz_dumps({{"a", first}, {"b", other}, {"a", second}})),
               {{"a", DType::I32, {3}, {7, 8, 9}}, {"b", DType::I32, {1}, {5}}});
    // One member listed twice, both listings at the same bytes: no writer makes that.
    for (bool compressed : {false, true})
        EXPECT_THROW(npz_loads(relist_member(npz_dumps({{"a", first}}, compressed), 0, 2)),
                     DecodeError);
}

// An .npy file of `array` whose header claims `descr` and Fortran order as given, followed by
// `data` as it stands.
std::string npy_as(const NdArray& array, const std::string& descr, bool fortran,
                   const std::string& data) {
    std::string npy = npy_dumps(array);
    const std::size_t header = npy.find('{');
    const std::size_t start = npy.size() - array.nbytes();
    std::string text = npy.substr(header, start - header);
    text.replace(text.find(dtype_descr(array.dtype())), dtype_descr(array.dtype()).size(), descr);
    if (fortran) text.replace(text.find("False"), 5, "True ");
    return npy.substr(0, header) + text + data;
}

// A refusal for size names what reading the whole archive needs, so that one retry with that
// max_bytes reads it: a refusal named only the member it stopped at ("the arrays exceeds the
// size limit"), one retry per array, and numpy's archives of 500 arrays took 12 retries and more.
// The figure is exact, to the byte, for stored and deflated members, and for members copied
// into C order.
TEST(Npz, ARefusalNamesWhatTheWholeArchiveNeeds) {
    TempDir dir;
    TAVEX_PYTHON_CHECK(run,
                       "import sys\n"
                       "try:\n"
                       "    import numpy as np\n"
                       "except ImportError:\n"
                       "    sys.exit(77)\n"
                       "arrays = {'a%d' % i: np.arange(1000.0) + 1000 * i for i in range(500)}\n"
                       "np.savez(sys.argv[1], **arrays)\n"
                       "np.savez_compressed(sys.argv[2], **arrays)\n",
                       {(dir / "stored.npz").string(), (dir / "deflated.npz").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::size_t mib = std::size_t{1} << 20;
    std::string column_major(mib, '\0');
    ZipWriter zip(true);
    for (const char* name : {"a.npy", "b.npy", "c.npy"})
        zip.add(name, npy_as(NdArray(DType::U8, {1024, 1024}), "|u1", true, column_major));
    const std::vector<std::pair<std::string, std::string>> archives = {
        {"np.savez", read_bytes(dir / "stored.npz")},
        {"np.savez_compressed", read_bytes(dir / "deflated.npz")},
        {"Fortran order", zip.finish()}};
    // From memory, or from a file, whose directory's bytes are held too.
    const std::filesystem::path path = dir / "archive.npz";
    const auto load = [&](const std::string& bytes, bool file, std::size_t max_bytes) {
        return file ? npz_load(path, max_bytes) : npz_loads(bytes, max_bytes);
    };
    for (const auto& [what, bytes] : archives)
        for (bool file : {false, true}) {
            SCOPED_TRACE(what + (file ? " from a file" : ""));
            write_bytes(path, bytes);
            const SizeRefusal named = size_refusal([&] { load(bytes, file, 256 << 10); });
            EXPECT_FALSE(named.at_least);
            const NpzEntries got = load(bytes, file, named.raise_to);
            EXPECT_NO_THROW(load(bytes, file, named.needed));
            EXPECT_THROW(load(bytes, file, named.needed - 1), DecodeError);
            if (got.size() == 500) {
                for (int i : {0, 1, 499})
                    for (int j : {0, 999})
                        EXPECT_EQ(npz_get(got, "a" + std::to_string(i)).at_flat(j), 1000.0 * i + j);
            } else {
                EXPECT_EQ(got.size(), 3u);
            }
        }
}

TEST(Npz, MembersDrawFromOneBudget) {
    // Two arrays of 1 MiB cost 2 MiB, stored (copied out of the archive) or deflated (inflated
    // straight into the array).
    const NpzEntries arrays = {{"a", NdArray(DType::U8, {1 << 20})},
                               {"b", NdArray(DType::U8, {1 << 20})}};
    const std::size_t mib = std::size_t{1} << 20;
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        EXPECT_EQ(npz_loads(npz_dumps(arrays, compressed), 2 * mib + mib / 4).size(), 2u);
        EXPECT_THROW(npz_loads(npz_dumps(arrays, compressed), mib + mib / 2), DecodeError);
    }
    // Fortran-ordered members are copied into C order a piece at a time as they inflate, into
    // their arrays: three of 1 MiB cost 3 MiB.
    std::string column_major(mib, '\0');
    for (std::size_t i = 0; i < mib; ++i) column_major[i] = static_cast<char>(i % 251);
    const NdArray square(DType::U8, {1024, 1024});
    ZipWriter zip(true);
    for (const char* name : {"a.npy", "b.npy", "c.npy"})
        zip.add(name, npy_as(square, "|u1", true, column_major));
    const std::string fortran = zip.finish();
    const NpzEntries got = npz_loads(fortran, 3 * mib + mib / 4);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& [name, array] : got) {
        SCOPED_TRACE(name);
        for (std::size_t r : {0, 1, 700})
            for (std::size_t c : {0, 3, 1023})
                EXPECT_EQ(array.at_flat(r * 1024 + c), static_cast<double>((c * 1024 + r) % 251));
    }
    EXPECT_THROW(npz_loads(fortran, 3 * mib - mib / 4), DecodeError);
}

TEST(Npz, DeflatedMembersReadInTheirOwnBuffer) {
    // Big-endian data is swapped where it was inflated; data that is not aligned for its type
    // (a header one byte longer than numpy writes) is copied out.
    const NdArray values = NdArray::from_vector<int32_t>({3}, {1, -2, 0x01020304});
    std::string swapped(static_cast<const char*>(values.data()), values.nbytes());
    for (std::size_t i = 0; i < swapped.size(); i += 4) std::reverse(&swapped[i], &swapped[i + 4]);
    std::string shifted = npy_dumps(values);
    shifted.insert(shifted.find('}') + 1, " ");
    shifted[8] = static_cast<char>(shifted[8] + 1);  // the header's length
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        ZipWriter zip(compressed);
        zip.add("big.npy", npy_as(values, ">i4", false, swapped));
        zip.add("shifted.npy", shifted);
        const NpzEntries got = npz_loads(zip.finish());
        ASSERT_EQ(got.size(), 2u);
        for (const auto& [name, array] : got) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(array.equals(values));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % 4, 0u);
        }
    }
}

TEST(Npz, TheDirectoryDrawsFromTheBudget) {
    // 100,000 empty members: 9 MB of archive, a few MiB of directory to keep.
    const std::string archive = empty_members(100000);
    EXPECT_TRUE(npz_loads(archive, std::size_t{32} << 20).empty());
    try {
        npz_loads(archive, std::size_t{2} << 20);
        ADD_FAILURE() << "read";
    } catch (const DecodeError& e) {
        // The directory beyond the limit is not read again to work out the whole: "at least".
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("npz exceeds the size limit: zip: the directory needs at least ", 0), 0u)
            << m;
    }
}

// Damaged archives either load or fail with DecodeError; nothing reads out of bounds (run under
// the sanitizer build to see that too).
TEST(Npz, RandomDamageIsContained) {
    std::mt19937 rng(7);
    for (const char* name : {"npz/arrays.npz", "npz/arrays_compressed.npz", "npz/zip64.npz"}) {
        const std::string good = read_bytes(fixture(name));
        for (int round = 0; round < 400; ++round) {
            std::string bad = good;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<char>(rng());
            if (round % 5 == 0) bad.resize(rng() % bad.size());
            try {
                npz_loads(bad);
            } catch (const DecodeError&) {
            }
        }
    }
}

// What a read makes of some bytes: the arrays, or the refusal's words.
std::string outcome(const std::function<NpzEntries()>& read) {
    try {
        std::string text;
        for (const auto& [name, array] : read()) text += name + "=" + npy_dumps(array) + ";";
        return text;
    } catch (const DecodeError& e) {
        return std::string("DecodeError: ") + e.what();
    }
}

// A file is read at offsets, a member at a time; the same bytes read the same as from memory,
// whole or damaged.
TEST(Npz, AFileReadsAsItsBytesRead) {
    TempDir dir;
    const std::filesystem::path path = dir / "a.npz";
    std::mt19937 rng(11);
    for (const char* name :
         {"npz/arrays.npz", "npz/arrays_compressed.npz", "npz/zip64.npz", "npz/big_endian.npz"}) {
        SCOPED_TRACE(name);
        const std::string good = read_bytes(fixture(name));
        for (int round = 0; round < 60; ++round) {
            std::string bytes = good;
            for (int f = 0; round > 0 && f < 1 + static_cast<int>(rng() % 3); ++f)
                bytes[rng() % bytes.size()] = static_cast<char>(rng());
            if (round % 7 == 6) bytes.resize(rng() % bytes.size());
            write_bytes(path, bytes);
            const std::string from_memory = outcome([&] { return npz_loads(bytes); });
            if (round == 0) {
                EXPECT_EQ(from_memory.rfind("DecodeError", 0), std::string::npos);
            }
            EXPECT_EQ(outcome([&] { return npz_load(path); }), from_memory) << round;
        }
    }
}

// What cannot be read at offsets (a pipe) is read whole, within the limit.
TEST(Npz, APipeIsReadWithinTheLimit) {
    TempDir dir;
    const std::string bytes = read_bytes(fixture("npz/arrays_compressed.npz"));
    for (std::size_t limit : {kNpzMaxBytes, std::size_t{1024}}) {
        SCOPED_TRACE(limit);
        FifoFeed pipe(dir / "pipe.npz", bytes);  // a refused read may stop reading it
        const std::string got = outcome([&] { return npz_load(pipe.path(), limit); });
        if (limit == kNpzMaxBytes) {
            EXPECT_EQ(got, outcome([&] { return npz_loads(bytes); }));
        } else {
            EXPECT_NE(got.find("npz exceeds the size limit: npz: the archive (not a regular "
                               "file) needs at least "),
                      std::string::npos)
                << got;
        }
    }
}

// An archive reads as its bytes read from memory, from its path (a member at a time) and through
// a pipe (whole): the same arrays, or the same refusal. numpy's own archives and crafted ones.
TEST(Npz, APathOrAPipeReadsAsMemory) {
    const NdArray values = NdArray::from_vector<int32_t>({3}, {1, -2, 3});
    const std::string stored = npz_dumps({{"a", values}});
    std::string bad_crc = stored;
    bad_crc[stored.find("PK\x01\x02") - 1] ^= 1;  // the last byte of the member's data
    const struct {
        const char* what;
        std::string bytes;
        const char* says;  // what the read from memory makes of it, at its start
    } cases[] = {
        {"np.savez", read_bytes(fixture("npz/arrays.npz")), "a="},
        {"np.savez_compressed", read_bytes(fixture("npz/arrays_compressed.npz")), "a="},
        {"zip64", read_bytes(fixture("npz/zip64.npz")), "a="},
        {"big-endian", read_bytes(fixture("npz/big_endian.npz")), "f8="},
        {"no arrays (np.savez())", ZipWriter(false).finish(), ""},
        {"a member declaring 512 MiB", declare_size(stored, "a.npy", 512u << 20),
         "DecodeError: zip: bad stored entry sizes"},
        {"a deflated member declaring 1 GiB",
         declare_size(npz_dumps({{"a", values}}, true), "a.npy", 1u << 30),
         "DecodeError: zip: implausible size for entry 'a.npy'"},
        {"a CRC that does not match", bad_crc, "DecodeError: zip: CRC mismatch in 'a.npy'"},
        {"cut in half", stored.substr(0, stored.size() / 2), "DecodeError: zip: "},
        {"zeros", std::string(4096, '\0'),
         "DecodeError: zip: not a zip archive (it does not start with a zip header)"},
        {"text", "not an archive\n",
         "DecodeError: zip: not a zip archive (it does not start with a zip header)"},
        {"nothing", "",
         "DecodeError: zip: not a zip archive (it does not start with a zip header)"},
        {"an archive behind other bytes", "#!" + stored,
         "DecodeError: zip: not a zip archive (it does not start with a zip header)"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from_memory = expect_read_alike(
            dir.path(), c.bytes,
            [](const std::string& b) { return outcome([&] { return npz_loads(b); }); },
            [](const std::filesystem::path& p) { return outcome([&] { return npz_load(p); }); });
        EXPECT_EQ(from_memory.rfind(c.says, 0), 0u) << from_memory.substr(0, 200);
    }
    expect_all(npz_load(fixture("npz/arrays_compressed.npz")), expected_arrays());
}

// A device or a pipe that does not start as the file wanted is refused by its first bytes, as
// numpy and the tensor library refuse it, with the words a read of those bytes from memory says:
// /dev/zero under a ceiling of 64 MiB, and a pipe of 64 MiB of zeros or text is left after its
// first bytes.
TEST(Npz, WhatDoesNotStartAsTheFileWantedIsRefusedAtOnce) {
    const std::string not_zip = "zip: not a zip archive (it does not start with a zip header)";
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> read;
        std::string says;
    } readers[] = {
        {"npy_load", [](const std::filesystem::path& p) { npy_load(p); }, "npy: bad magic"},
        {"npz_load", [](const std::filesystem::path& p) { npz_load(p); }, not_zip},
        {"weight_file_load", [](const std::filesystem::path& p) { weight_file_load(p); }, not_zip},
    };
    TempDir dir;
    std::string text;
    while (text.size() < (1u << 16)) text += "not an array, nor an archive\n";
    for (const auto& r : readers) {
        SCOPED_TRACE(r.what);
        expect_refused_within(
            std::size_t{64} << 20, [&] { r.read("/dev/zero"); }, "/dev/zero");
        for (const std::string& chunk : {std::string(1 << 16, '\0'), text}) {
            FifoFeed pipe(dir / "pipe", chunk, (std::size_t{64} << 20) / chunk.size());
            try {
                r.read(pipe.path());
                ADD_FAILURE() << "read";
            } catch (const DecodeError& e) {
                EXPECT_EQ(e.what(), r.says);
            }
            EXPECT_LT(pipe.fed(), std::size_t{1} << 20);
        }
    }
}

// A pipe whose writer sends a few bytes and keeps it open is judged on those bytes: refused as
// soon as they can no longer start the file wanted; bytes that can start it are read on, to the
// pipe's end.
TEST(Npz, APipeHeldOpenIsJudgedByTheBytesSent) {
    const NdArray values = NdArray::from_vector<int32_t>({2}, {7, -8});
    TempDir dir;
    {
        SCOPED_TRACE("npz_load");
        expect_held_pipe_judged(
            dir.path(), {"GIF", "P\x05", "PK\x03\x05", "PK\x05\x04", std::string(1, '\0')},
            npz_dumps({{"a", values}}, true),
            [](const std::string& b) { return outcome([&] { return npz_loads(b); }); },
            [](const std::filesystem::path& p) { return outcome([&] { return npz_load(p); }); });
    }
    SCOPED_TRACE("npy_load");
    const auto npy_outcome = [](const std::function<NdArray()>& read) {
        return outcome([&] { return NpzEntries{{"a", read()}}; });
    };
    expect_held_pipe_judged(
        dir.path(), {"GIF", "\x93NUMPX", "\x93NUMPY\x04", std::string("\x93NUMPY\x00", 7)},
        npy_dumps(values),
        [&](const std::string& b) { return npy_outcome([&] { return npy_loads(b); }); },
        [&](const std::filesystem::path& p) { return npy_outcome([&] { return npy_load(p); }); });
}

// Readers go from thread to thread: made on some threads, read there and on others, and dropped
// on others while further ones are made, so that what a reader or a stream leaves for the next
// (listing, window, inflater, buffers) is given back on one thread and taken on another. Eight
// archives, stored and deflated, of one layout (the same names and sizes, and stored, the same
// offsets) but other bytes, each small enough to lie in one window: a window or a stage kept from
// one must never be read as another's. Each member read is its own archive's.
TEST(Npz, ZipReadersMadeOnSomeThreadsAndDroppedOnOthersReadTheirOwnBytes) {
    constexpr int kArchives = 8, kMembers = 12;
    struct Archive {
        std::vector<std::string> data;  // member i is named "m<i>"
        std::string bytes;
        std::filesystem::path path;
    };
    TempDir dir;
    std::vector<Archive> archives(kArchives);
    for (int a = 0; a < kArchives; ++a) {
        std::mt19937 rng(static_cast<unsigned>(a));
        ZipWriter writer(a % 2 == 1);
        for (int i = 0; i < kMembers; ++i) {
            std::string data(i == kMembers - 1 ? 20000 : static_cast<std::size_t>(i) * 130, '\0');
            for (char& c : data) c = static_cast<char>('a' + rng() % 7);  // compressible
            writer.add("m" + std::to_string(i), data);
            archives[a].data.push_back(std::move(data));
        }
        archives[a].bytes = writer.finish();
        archives[a].path = dir / ("a" + std::to_string(a) + ".zip");
        write_bytes(archives[a].path, archives[a].bytes);
    }

    // A reader and a stream of it that its maker began to read, for another thread to finish.
    struct Handed {
        int archive = 0, member = 0;
        std::unique_ptr<ByteBudget> budget;
        std::unique_ptr<ZipReader> zip;
        std::unique_ptr<ZipReader::Stream> stream;
        std::string got;
        std::size_t at = 0;
    };
    std::mutex mutex;  // of `errors`
    HandOff<Handed> handed(8, 3);
    std::atomic<int> reads{0}, wrong{0};
    std::vector<std::string> errors;
    const auto note = [&](const std::exception& e) {
        const std::lock_guard lock(mutex);
        errors.push_back(e.what());
    };
    // Reads the rest of the stream in pieces of up to 700 bytes, and checks it.
    const auto finish = [&](Handed& h) {
        const std::string& want = archives[h.archive].data[h.member];
        h.got.resize(want.size());
        for (std::size_t n; h.at < want.size(); h.at += n) {
            n = std::min<std::size_t>(want.size() - h.at, 1 + (h.at * 31 + 7) % 700);
            h.stream->read(h.got.data() + h.at, n);
        }
        h.stream->finish();
        h.stream.reset();
        if (h.got != want) ++wrong;
        ++reads;
    };
    const auto read_one = [&](const ZipReader& zip, int archive, int member) {
        Handed h;
        h.archive = archive;
        h.member = member;
        h.stream =
            std::make_unique<ZipReader::Stream>(zip.open(*zip.find("m" + std::to_string(member))));
        finish(h);
    };

    constexpr int kRounds = 150;
    const auto produce = [&](int p) {
        for (int r = 0; r < kRounds; ++r) {
            Handed h;
            h.archive = (p * 5 + r) % kArchives;
            h.member = (p + 3 * r) % kMembers;
            try {
                h.budget = std::make_unique<ByteBudget>(std::size_t{1} << 30);
                const Archive& a = archives[h.archive];
                h.zip = r % 3 == 2 ? std::make_unique<ZipReader>(a.bytes, *h.budget)
                                   : std::make_unique<ZipReader>(RegularFile(a.path), *h.budget);
                read_one(*h.zip, h.archive, (h.member + 5) % kMembers);
                h.stream = std::make_unique<ZipReader::Stream>(
                    h.zip->open(*h.zip->find("m" + std::to_string(h.member))));
                // A header-sized piece here, the rest on the thread that takes it.
                h.got.resize(archives[h.archive].data[h.member].size());
                h.at = std::min<std::size_t>(h.got.size(), 10);
                h.stream->read(h.got.data(), h.at);
            } catch (const std::exception& e) {
                note(e);
                continue;
            }
            handed.push(std::move(h));
        }
        handed.done();
    };
    const auto consume = [&] {
        while (std::optional<Handed> taken = handed.take()) {
            Handed& h = *taken;
            try {
                finish(h);
                read_one(*h.zip, h.archive, (h.member + 7) % kMembers);
            } catch (const std::exception& e) {
                note(e);
            }
            h.stream.reset();
            h.zip.reset();  // what it kept goes to the next reader, on whichever thread
        }
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p) threads.emplace_back(produce, p);
    for (int c = 0; c < 3; ++c) threads.emplace_back(consume);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(reads.load(), 3 * kRounds * 3);
}

// An archive of deflated members whose deflate data is made here: each member's `plain` deflated
// against `dictionary` as a preset dictionary (which no zip writer uses), so that its data may
// refer back past its own start.
struct RawMember {
    std::string name, plain, dictionary;
};
std::string deflated_against(const std::vector<RawMember>& members) {
    ZipWriter writer(false);
    for (const RawMember& m : members) {
        z_stream zs{};
        EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        if (!m.dictionary.empty())
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(m.dictionary.data()),
                                 static_cast<uInt>(m.dictionary.size()));
        std::string raw(deflateBound(&zs, m.plain.size()), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.plain.data()));
        zs.avail_in = static_cast<uInt>(m.plain.size());
        zs.next_out = reinterpret_cast<Bytef*>(raw.data());
        zs.avail_out = static_cast<uInt>(raw.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        raw.resize(zs.total_out);
        deflateEnd(&zs);
        writer.add(m.name, raw);  // stored, then declared deflated below
    }
    std::string archive = writer.finish();
    // The readers go by the central directory: each record's method, CRC and size.
    const auto u16 = [&](std::size_t at) {
        uint16_t v;
        std::memcpy(&v, archive.data() + at, 2);
        return v;
    };
    uint32_t pos;
    std::memcpy(&pos, archive.data() + archive.rfind("PK\x05\x06") + 16, 4);
    for (const RawMember& m : members) {
        const uint16_t method = 8;
        const auto crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(m.plain.data()), m.plain.size()));
        const auto size = static_cast<uint32_t>(m.plain.size());
        std::memcpy(archive.data() + pos + 10, &method, 2);
        std::memcpy(archive.data() + pos + 16, &crc, 4);
        std::memcpy(archive.data() + pos + 24, &size, 4);
        pos += 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
    }
    return archive;
}

// A stream takes over the inflater of the one before it, of the same reader or of the last reader
// that went: none of the bytes that inflater made can be reached from the next member. A member
// whose data refers back into the member before it (deflated against it) is refused as corrupt,
// read after that member in one archive or from another archive, from memory and from a file.
// (Kept with its history, the inflater read such a member as the other one's bytes.)
TEST(Npz, AMemberCannotReachBackIntoTheMemberReadBeforeIt) {
    std::mt19937 rng(3);
    std::string secret(5000, '\0');
    for (char& c : secret) c = static_cast<char>('A' + rng() % 26);
    const std::string tail = secret.substr(2000);
    const std::string both = deflated_against({{"secret", secret, ""}, {"tail", tail, secret}});
    const std::string only_secret = deflated_against({{"secret", secret, ""}});
    TempDir dir;
    write_bytes(dir / "both.zip", both);
    write_bytes(dir / "secret.zip", only_secret);
    const auto read = [](const ZipReader& zip, const char* name) {
        ZipReader::Stream stream = zip.open(*zip.find(name));
        std::string got(stream.remaining(), '\0');
        stream.read(got.data(), got.size());
        stream.finish();
        return got;
    };
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "from a file" : "from memory");
        const auto open = [&](const std::string& bytes, const char* file, ByteBudget& budget) {
            return from_file ? std::make_unique<ZipReader>(RegularFile(dir / file), budget)
                             : std::make_unique<ZipReader>(bytes, budget);
        };
        ByteBudget budget(std::size_t{1} << 30);
        {
            const auto zip = open(both, "both.zip", budget);
            EXPECT_EQ(read(*zip, "secret"), secret);
            EXPECT_THROW(read(*zip, "tail"), DecodeError);
        }
        {
            const auto zip = open(only_secret, "secret.zip", budget);
            EXPECT_EQ(read(*zip, "secret"), secret);
        }
        const auto zip = open(both, "both.zip", budget);
        EXPECT_THROW(read(*zip, "tail"), DecodeError);
    }
}

// One reader serves several threads at once: each reads every member, in pieces of several
// sizes, over and over, and gets its bytes; stored and deflated members, from a file and from
// memory, small ones that share windows and staged reads and large ones that do not.
TEST(Npz, AZipReaderServesSeveralThreadsAtOnce) {
    std::mt19937 rng(5);
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 120; ++i) {
        std::string data(i % 10 == 9 ? 40000 + rng() % 300000 : rng() % 3000, '\0');
        for (char& c : data) c = static_cast<char>(rng() % 7);  // compressible
        members.emplace_back("m" + std::to_string(i), std::move(data));
    }
    TempDir dir;
    for (const bool deflate : {false, true}) {
        ZipWriter writer(deflate);
        for (const auto& [name, data] : members) writer.add(name, data);
        const std::string bytes = writer.finish();
        write_bytes(dir / "a.zip", bytes);
        for (const bool from_file : {true, false}) {
            SCOPED_TRACE(std::string(deflate ? "deflated" : "stored") +
                         (from_file ? ", from a file" : ", from memory"));
            ByteBudget budget(std::size_t{1} << 30);
            const ZipReader zip = from_file ? ZipReader(RegularFile(dir / "a.zip"), budget)
                                            : ZipReader(bytes, budget);
            std::atomic<int> reads{0}, wrong{0};
            std::vector<std::string> errors(8);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    std::mt19937 order(static_cast<unsigned>(t));
                    std::string got;
                    try {
                        for (int round = 0; round < 6; ++round) {
                            for (std::size_t k = 0; k < members.size(); ++k) {
                                const auto& [name, data] =
                                    members[(k * 7 + order()) % members.size()];
                                ZipReader::Stream stream = zip.open(*zip.find(name));
                                got.assign(data.size(), '\x7f');
                                // A header-sized read, then the rest in pieces.
                                for (std::size_t at = 0; at < data.size();) {
                                    const std::size_t n =
                                        std::min<std::size_t>(data.size() - at, 1 + order() % 9000);
                                    stream.read(got.data() + at, n);
                                    at += n;
                                }
                                stream.finish();
                                if (got != data) ++wrong;
                                ++reads;
                            }
                        }
                    } catch (const std::exception& e) {
                        errors[t] = e.what();
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            for (const std::string& e : errors) EXPECT_EQ(e, "");
            EXPECT_EQ(wrong.load(), 0);
            EXPECT_EQ(reads.load(), 8 * 6 * static_cast<int>(members.size()));
        }
    }
}

// Small arrays share slabs: each must still be an array of its own. numpy writes 3,000 of
// them, of four types and of 0 to 650 elements (up to 5,200 bytes, past the slabs' limit),
// a tenth of them Fortran-ordered; array i holds (7 j + i) % 100 at flat index j, in C order.
class SmallArrays : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        auto run = run_python(
            "import sys\n"
            "try:\n"
            "    import numpy as np\n"
            "except ImportError:\n"
            "    sys.exit(77)\n"
            "arrays = {}\n"
            "for i in range(3000):\n"
            "    n = i % 651\n"
            "    a = ((7 * np.arange(n) + i) % 100).astype(['u1', '<i2', '<f4', '<f8'][i % 4])\n"
            "    if i % 10 == 3 and n % 2 == 0:\n"
            "        a = np.asfortranarray(a.reshape(2, n // 2))\n"
            "    arrays['a%d' % i] = a\n"
            "np.savez(sys.argv[1], **arrays)\n"
            "np.savez_compressed(sys.argv[2], **arrays)\n",
            {(*dir_ / "stored.npz").string(), (*dir_ / "deflated.npz").string()});
        if (run && run->status == 0) {
            stored_ = new std::string(read_bytes(*dir_ / "stored.npz"));
            deflated_ = new std::string(read_bytes(*dir_ / "deflated.npz"));
        }
    }
    void SetUp() override {
        if (!stored_) GTEST_SKIP() << "python3 with numpy is needed";
    }

    // Each array as numpy wrote it; "" or what differs first.
    static std::string differs(const NpzEntries& got) {
        if (got.size() != 3000) return "entries: " + std::to_string(got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& [name, array] = got[i];
            if (name != "a" + std::to_string(i) || array.size() != i % 651)
                return name + ": name or size";
            for (std::size_t j = 0; j < array.size(); ++j)
                if (array.at_flat(j) != static_cast<double>((7 * j + i) % 100))
                    return name + " at " + std::to_string(j);
        }
        return "";
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::string* stored_ = nullptr;
    static inline std::string* deflated_ = nullptr;
};

TEST_F(SmallArrays, AreIndependentAlignedAndOutliveTheirLoad) {
    for (const bool deflated : {false, true})
        for (const bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(deflated ? "deflated" : "stored") +
                         (from_file ? ", from a file" : ", from memory"));
            const std::string& bytes = deflated ? *deflated_ : *stored_;
            const auto load = [&] {
                return from_file ? npz_load(*dir_ / (deflated ? "deflated.npz" : "stored.npz"))
                                 : npz_loads(bytes);
            };
            NpzEntries got = load();
            EXPECT_EQ(differs(got), "");
            // Aligned, and no two arrays share a byte.
            std::vector<std::pair<const char*, const char*>> spans;
            for (const auto& [name, array] : got) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % 64, 0u) << name;
                const char* at = static_cast<const char*>(array.data());
                spans.emplace_back(at, at + array.nbytes());
            }
            std::sort(spans.begin(), spans.end());
            for (std::size_t k = 1; k < spans.size(); ++k)
                EXPECT_LE(spans[k - 1].second, spans[k].first) << "arrays overlap";
            // Writes to one array are seen in no other.
            for (std::size_t i = 0; i < got.size(); ++i)
                std::memset(got[i].second.data(), static_cast<int>(i % 251),
                            got[i].second.nbytes());
            for (std::size_t i = 0; i < got.size(); ++i) {
                const auto* v = static_cast<const unsigned char*>(got[i].second.data());
                EXPECT_EQ(std::count(v, v + got[i].second.nbytes(), i % 251),
                          static_cast<std::ptrdiff_t>(got[i].second.nbytes()))
                    << got[i].first;
            }
            // A few arrays kept, the rest dropped: the next loads reuse the space of the
            // dropped ones, never of the kept.
            const NdArray kept[] = {got[5].second.clone(), got[1300].second.clone()};
            NpzEntries held = {got[5], got[1300]};
            got.clear();
            for (int round = 0; round < 3; ++round) EXPECT_EQ(differs(load()), "");
            for (std::size_t k = 0; k < 2; ++k) EXPECT_TRUE(held[k].second.equals(kept[k]));
        }
}

TEST_F(SmallArrays, LoadAndDropOnManyThreadsAtOnce) {
    // Each load's arrays are dropped by another thread than the one that loaded them, while
    // other loads take the slots they free.
    std::vector<std::string> errors(8);
    std::mutex passing;
    NpzEntries passed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<NdArray> kept;
            try {
                for (int round = 0; round < 5 && errors[t].empty(); ++round) {
                    NpzEntries got =
                        (round + t) % 2 ? npz_loads(*deflated_) : npz_load(*dir_ / "stored.npz");
                    errors[t] = differs(got);
                    // This thread's mark on one array; kept arrays must keep it.
                    NdArray mine = got[static_cast<std::size_t>(97 * (t + 1) + round)].second;
                    std::memset(mine.data(), t + 1, mine.nbytes());
                    kept.push_back(mine);
                    NpzEntries dropped;
                    {
                        const std::lock_guard lock(passing);
                        dropped = std::exchange(passed, std::move(got));
                    }
                }
                for (const NdArray& a : kept) {
                    const auto* v = static_cast<const unsigned char*>(a.data());
                    if (std::count(v, v + a.nbytes(), t + 1) !=
                        static_cast<std::ptrdiff_t>(a.nbytes()))
                        errors[t] = "a kept array changed";
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
}

TEST_F(SmallArrays, ARetryWithTheFigureNamedReads) {
    // Each small array is charged its slot, and the figure a refusal names counts the same; a
    // limit smaller than a slab still reads, each array in a block of its own.
    for (const bool deflated : {false, true}) {
        SCOPED_TRACE(deflated ? "deflated" : "stored");
        const std::string& bytes = deflated ? *deflated_ : *stored_;
        const SizeRefusal named = size_refusal([&] { npz_loads(bytes, 1 << 20); });
        EXPECT_FALSE(named.at_least);
        EXPECT_EQ(differs(npz_loads(bytes, named.raise_to)), "");
        EXPECT_EQ(differs(npz_loads(bytes, named.needed)), "");
    }
    const NpzEntries one = {{"a", NdArray::from_vector<int32_t>({3}, {4, -5, 6})}};
    const NpzEntries got = npz_loads(npz_dumps(one), 64 << 10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].second.equals(one[0].second));
}

TEST(SlabPool, KeepsAtMostItsBound) {
    // 6,000 arrays of 4 KiB fill 24 MiB of slabs; dropped, the pool keeps at most its bound.
    NpzEntries arrays;
    for (int i = 0; i < 6000; ++i)
        arrays.emplace_back("a" + std::to_string(i), NdArray(DType::F32, {1024}));
    const std::string bytes = npz_dumps(arrays);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(npz_loads(bytes).size(), 6000u);
        EXPECT_LE(slab_pool_kept_bytes(), kSlabPoolMaxBytes);
    }
}

// A dataset loop: a caller keeps each sample's label (8 bytes) and drops the rest of its archive,
// 199 arrays of 8 to 4096 bytes and one of 512 KiB, 2,000 times over 40 archives, from memory
// and from files, stored and deflated. What the labels hold is what the process grows by, with
// room for the pool of empty slabs and the heap's own slack.
TEST(KeptArrays, HoldAboutTheirOwnBytes) {
    if (kSanitized) GTEST_SKIP() << "freed blocks wait in the sanitizer's quarantine";
    TempDir dir;
    std::vector<std::string> bytes;
    std::mt19937 random(7);
    for (int f = 0; f < 40; ++f) {
        NpzEntries entries;
        const std::size_t label_at = random() % 199;
        for (std::size_t i = 0; i < 199; ++i) {
            if (i == label_at)
                entries.emplace_back("label", NdArray::from_vector<int64_t>({}, {f}));
            const int64_t n = 2 + static_cast<int64_t>(random() % 1023);
            entries.emplace_back("x" + std::to_string(i), NdArray(DType::F32, {n}));
        }
        entries.emplace_back("image", NdArray(DType::F32, {128 * 1024}));
        bytes.push_back(npz_dumps(entries, f % 2 == 1));
        write_bytes(dir / (std::to_string(f) + ".npz"), bytes.back());
    }
    const auto load = [&](int i) {
        const int f = i % 40;
        return npz_get(i % 3 == 0 ? npz_load(dir / (std::to_string(f) + ".npz"))
                                  : npz_loads(bytes[static_cast<std::size_t>(f)]),
                       "label");
    };
    constexpr int kLoads = 2000;
    std::vector<NdArray> labels;
    labels.reserve(kLoads);
    labels.push_back(load(0));
    const long before_kib = status_kib("VmRSS");
    for (int i = 1; i < kLoads; ++i) labels.push_back(load(i));
    const long grown_kib = status_kib("VmRSS") - before_kib;
    for (int i = 0; i < kLoads; ++i) ASSERT_EQ(labels[i].at_flat(0), i % 40) << i;
    const std::size_t kept = kLoads * slab_slot_bytes(8);
    const long bound_kib = static_cast<long>((kept + kSlabPoolMaxBytes + (8 << 20)) / 1024);
    EXPECT_LE(grown_kib, bound_kib) << "the labels hold " << kept << " bytes";
}

// Arrays read on one thread and dropped on others while loads go on: an input pipeline. One
// thread loads an archive of 700 one-element arrays again and again and hands its arrays,
// shuffled, in batches of 16 to consumers that check them, mark them and drop them. A slot given
// out twice shows as a value changed under its array, or as two live arrays on one buffer.
TEST(ArraysAcrossThreads, ALoaderHandsItsArraysToConsumersThatDropThem) {
    constexpr int kArrays = 700, kLoads = 3000, kBatch = 16;
    const auto value_of = [](int i) { return std::int64_t{7919} * i + 13; };
    NpzEntries arrays;
    for (int i = 0; i < kArrays; ++i)
        arrays.emplace_back("a" + std::to_string(i),
                            NdArray::from_vector<int64_t>({1}, {value_of(i)}));
    const std::string bytes = npz_dumps(arrays);
    TempDir dir;
    write_bytes(dir / "a.npz", bytes);
    for (const int consumers : {1, 3}) {
        SCOPED_TRACE(std::to_string(consumers) + " consumers");
        using Batch = std::vector<std::pair<int, NdArray>>;
        HandOff<Batch> batches(64, 1);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < consumers; ++t)
            threads.emplace_back([&] {
                while (std::optional<Batch> batch = batches.take())
                    for (auto& [i, a] : *batch) {
                        auto* v = static_cast<std::int64_t*>(a.data());
                        if (a.size() != 1 || *v != value_of(i)) ++wrong;
                        *v = -1;  // what another array on this buffer would see
                    }
            });
        std::mt19937 random(11);
        std::vector<const void*> buffers;
        for (int load = 0; load < kLoads && wrong == 0; ++load) {
            NpzEntries got = load % 4 == 0 ? npz_load(dir / "a.npz") : npz_loads(bytes);
            // (No ASSERT here: the consumers wait to be joined.)
            if (got.size() != static_cast<std::size_t>(kArrays)) {
                ADD_FAILURE() << "load " << load << " read " << got.size() << " arrays";
                break;
            }
            buffers.clear();
            std::vector<std::pair<int, NdArray>> mine;
            for (int i = 0; i < kArrays; ++i) {
                buffers.push_back(got[i].second.data());
                mine.emplace_back(i, got[i].second);
            }
            std::sort(buffers.begin(), buffers.end());
            if (std::adjacent_find(buffers.begin(), buffers.end()) != buffers.end()) ++wrong;
            std::shuffle(mine.begin(), mine.end(), random);
            // The loader's own owners go as the consumers drop theirs: either may be the last.
            for (int at = 0; at < kArrays; at += kBatch)
                batches.push(
                    Batch(std::make_move_iterator(mine.begin() + at),
                          std::make_move_iterator(mine.begin() + std::min(at + kBatch, kArrays))));
        }
        batches.done();
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(wrong, 0);
    }
}

// The fifteen arrays of 4 KiB of one load fill one slab; three threads drop the arrays of sixteen
// loads at one moment, slab by slab, while the next sixteen loads, already read, hold their own. A
// slab moved by two of them at once would be given to two loads, or freed under one. Sixteen slabs
// a round give the droppers sixteen meetings for each time they wait for one another, which is
// what a busy machine makes slow. A release that skips the pool's lock fails it.
TEST(ArraysAcrossThreads, ThreadsDropTheArraysOfOneSlabAtOnce) {
    constexpr int kArrays = 15, kLoads = 16, kRounds = 2500, kDroppers = 3;
    NpzEntries arrays;
    for (int i = 0; i < kArrays; ++i)
        arrays.emplace_back("a" + std::to_string(i),
                            NdArray::from_vector<int32_t>({1024}, std::vector<int32_t>(1024, i)));
    const std::string bytes = npz_dumps(arrays);
    using Loads = std::vector<NpzEntries>;
    const auto load = [&] {
        Loads loads;
        for (int k = 0; k < kLoads; ++k) loads.push_back(npz_loads(bytes));
        return loads;
    };
    const auto intact = [](const Loads& loads) {
        for (const NpzEntries& got : loads)
            for (int i = 0; i < kArrays; ++i) {
                const auto* v = static_cast<const std::int32_t*>(got[i].second.data());
                if (std::count(v, v + 1024, i) != 1024) return false;
            }
        return true;
    };
    Loads current = load();
    std::barrier meet(kDroppers + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kDroppers; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                meet.arrive_and_wait();  // `current` is theirs to drop
                if (stop) return;
                for (NpzEntries& got : current)
                    for (int i = t; i < kArrays; i += kDroppers) {
                        std::memset(got[i].second.data(), 0xff, got[i].second.nbytes());
                        got[i].second = NdArray();
                    }
                meet.arrive_and_wait();  // all dropped
            }
        });
    int wrong = 0;
    for (int round = 0; round < kRounds && wrong == 0; ++round) {
        Loads next = load();
        std::vector<const void*> buffers;
        for (const Loads* loads : {&current, &next})
            for (const NpzEntries& got : *loads)
                for (const auto& entry : got) buffers.push_back(entry.second.data());
        std::sort(buffers.begin(), buffers.end());
        if (!intact(next) || !intact(current) ||
            std::adjacent_find(buffers.begin(), buffers.end()) != buffers.end())
            ++wrong;
        meet.arrive_and_wait();
        meet.arrive_and_wait();
        if (!intact(next)) ++wrong;
        current = std::move(next);
    }
    stop = true;
    meet.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

// A child forked while other threads load and drop small arrays reads them too: it finds no
// lock of the slabs held by a thread it does not have. The threads' loads are of three small
// arrays, each of a slot size of its own, so that they take and give back slabs all the time.
TEST(SmallArraysAndFork, AChildForkedDuringLoadsReadsThem) {
    // Under the sanitizers no slab is used, and GCC 12's AddressSanitizer does not lock its
    // allocator around fork: a child forked while a loader refills its cache waits forever on
    // the size class's region lock, which a thread of the parent held at the fork.
    if (kSanitized)
        GTEST_SKIP() << "no slabs under the sanitizers, and their allocator is not fork-safe";
    const NpzEntries three = {
        {"a", NdArray::from_vector<int16_t>({3}, {1, -2, 3})},
        {"b", NdArray::from_vector<double>({20}, std::vector<double>(20, 0.5))},
        {"c", NdArray(DType::U8, {1000})}};
    const std::string bytes = npz_dumps(three);
    const auto reads_right = [&] {
        const NpzEntries got = npz_loads(bytes);
        return got.size() == 3 && got[0].second.equals(three[0].second) &&
               got[1].second.equals(three[1].second) && got[2].second.equals(three[2].second);
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop) reads_right();
        });
    ChildEnds ends;
    for (int k = 0; k < 200 && ends.all_passed(); ++k)
        ends.add(reap_child(fork_child(reads_right)));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(ends.all_passed()) << ends.text();
}

// In the sanitizer build every array read is a heap block of its own size: a write one byte past
// its end, or a read after its load's every owner has gone, is reported as for any block.
TEST(ArraysUnderAddressSanitizer, AnOverrunAndAUseAfterReleaseAreReported) {
    if (!kAddressSanitized) GTEST_SKIP() << "needs the AddressSanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const NpzEntries small = {{"a", NdArray::from_vector<int16_t>({3}, {1, 2, 3})},
                              {"b", NdArray::from_vector<int32_t>({2}, {4, 5})}};
    const NpzEntries large = {{"a", NdArray(DType::U8, {5000})}};
    write_bytes(dir / "small.npz", npz_dumps(small));
    write_bytes(dir / "a.npy", npy_dumps(small[0].second));
    const struct {
        const char* what;
        std::function<NpzEntries()> load;
    } cases[] = {
        {"stored", [&] { return npz_loads(npz_dumps(small)); }},
        {"deflated", [&] { return npz_loads(npz_dumps(small, true)); }},
        {"from a file", [&] { return npz_load(dir / "small.npz"); }},
        {"past the slots' size", [&] { return npz_loads(npz_dumps(large)); }},
        {"npy",
         [&] {
             return NpzEntries{{"a", npy_load(dir / "a.npy")}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                NpzEntries got = c.load();
                NdArray& a = got[0].second;
                static_cast<volatile char*>(a.data())[a.nbytes()] = 1;
            },
            "heap-buffer-overflow");
        EXPECT_DEATH(
            {
                const volatile char* data = nullptr;
                {
                    NpzEntries got = c.load();
                    data = static_cast<const char*>(got[0].second.data());
                }
                static_cast<void>(data[0]);
            },
            "heap-use-after-free");
    }
}

TEST(Npz, MalformedNpyThrowsDecodeError) {
    const std::string good = read_bytes(fixture("npz/a_f4.npy"));
    auto with_header = [](const std::string& header) {
        std::string out = "\x93NUMPY\x01";
        out.push_back('\0');
        out.push_back(static_cast<char>(header.size()));
        out.push_back('\0');
        return out + header + std::string(64, '\0');
    };
    const std::string cases[] = {
        "",
        "\x93NUMPX",
        good.substr(0, good.size() - 1),  // data cut short
        with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (1000,), }"),
        with_header(
            "{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296), }"),
        with_header("{'descr': '<U3', 'fortran_order': False, 'shape': (1,), }"),
        with_header("{'descr': [('x', '<f4')], 'fortran_order': False, 'shape': (1,), }"),
        with_header("{'descr': '<f4', 'shape': (1,), }"),
        with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (1,, }"),
        with_header("{'descr': '<f4', 'fortran_order': Maybe, 'shape': (1,), }"),
    };
    for (const std::string& c : cases) {
        EXPECT_THROW(npy_loads(c), DecodeError) << c.substr(0, 80);
    }
    TempDir dir;
    for (const std::string& c : cases) {
        write_bytes(dir / "bad.npy", c);
        EXPECT_THROW(npy_load(dir / "bad.npy"), DecodeError) << c.substr(0, 80) << ", from a file";
    }
}

// A .npy file reads as its bytes read from memory, from its path (straight into its array) and
// through a pipe (whole): the same array, or the same refusal.
TEST(Npz, AnNpyFileReadsAsItsBytes) {
    const NdArray values = NdArray::from_vector<int32_t>({3}, {1, -2, 0x01020304});
    std::string swapped(static_cast<const char*>(values.data()), values.nbytes());
    for (std::size_t i = 0; i < swapped.size(); i += 4) std::reverse(&swapped[i], &swapped[i + 4]);
    std::string column_major(6 * 4, '\0');
    for (int i = 0; i < 6; ++i) column_major[4 * i] = static_cast<char>(10 + i);
    std::string shifted = npy_dumps(values);  // a header one byte longer than numpy writes
    shifted.insert(shifted.find('}') + 1, " ");
    shifted[8] = static_cast<char>(shifted[8] + 1);
    const std::string plain = npy_dumps(values);
    const std::string cases[] = {
        read_bytes(fixture("npz/a_f4.npy")),
        npy_as(values, ">i4", false, swapped),
        npy_as(NdArray(DType::I32, {3, 2}), "<i4", true, column_major),
        shifted,
        npy_dumps(NdArray(DType::F64, {0, 4})),
        plain.substr(0, plain.size() - 1),  // data cut short
        plain.substr(0, 40),                // the header cut short
        plain.substr(0, 9),
        "",
        std::string(4096, '\0'),
        "\x93NUMPY\x07\x00" + plain.substr(8),  // a version numpy never wrote
    };
    TempDir dir;
    const auto outcome = [](const std::function<NdArray()>& read) {
        try {
            return npy_dumps(read());
        } catch (const DecodeError& e) {
            return std::string("DecodeError: ") + e.what();
        }
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c.substr(0, 80));
        expect_read_alike(
            dir.path(), c,
            [&](const std::string& b) { return outcome([&] { return npy_loads(b); }); },
            [&](const std::filesystem::path& p) { return outcome([&] { return npy_load(p); }); });
    }
    EXPECT_EQ(outcome([&] { return npy_loads(cases[1]); }), plain);
    EXPECT_EQ(outcome([&] { return npy_loads(cases[5]); }), "DecodeError: npy: file is truncated");
    EXPECT_EQ(outcome([&] { return npy_loads(cases[9]); }), "DecodeError: npy: bad magic");
    // Column-major data lands in C order: row r, column c held 10 + r + 3 * c.
    write_bytes(dir / "a.npy", cases[2]);
    const NdArray f = npy_load(dir / "a.npy");
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(f.at_flat(r * 2 + c), 10 + r + 3 * c);
}

// Within `max_bytes`, a file is read; beyond, refused with the figure that reads it: a pipe, whose
// bytes count too (2 GiB unless given), and a file, whose array does.
TEST(Npz, AnNpyFileIsReadWithinItsLimit) {
    const std::string bytes = npy_dumps(NdArray(DType::F64, {1 << 16}));  // 512 KiB of data
    TempDir dir;
    write_bytes(dir / "a.npy", bytes);
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a file");
        const auto read = [&](std::optional<std::size_t> limit) {
            if (!pipe) return npy_load(dir / "a.npy", limit);
            FifoFeed feed(dir / "pipe.npy", bytes);
            return npy_load(feed.path(), limit);
        };
        EXPECT_EQ(read(std::nullopt).size(), std::size_t{1} << 16);
        // A pipe refused while its bytes come in is not read on to the end: "at least".
        EXPECT_EQ(size_refusal([&] { read(std::size_t{64} << 10); }).at_least, pipe);
        const SizeRefusal named =
            size_refusal([&] { read(pipe ? std::size_t{1} << 20 : std::size_t{64} << 10); });
        EXPECT_FALSE(named.at_least);
        const std::size_t array = std::size_t{1} << 19;
        if (pipe) {  // the bytes, held in room that doubles as they come, and the array
            EXPECT_GE(named.needed, bytes.size() + array);
            EXPECT_LE(named.needed, 2 * bytes.size() + array);
        } else {
            EXPECT_EQ(named.needed, array);
        }
        EXPECT_EQ(read(named.needed).size(), std::size_t{1} << 16);
        EXPECT_THROW(read(named.needed - 1), DecodeError);
    }
}

TEST(Npz, NumpyReadsWhatWeWrite) {
    TempDir dir;
    const NpzEntries entries = npz_load(fixture("npz/arrays.npz"));
    npz_save(dir / "stored.npz", entries);
    npz_save(dir / "deflated.npz", entries, true);
    write_bytes(dir / "zip64.npz", detail::npz_dumps(entries, true, 0));
    npy_save(dir / "h.npy", npz_get(entries, "h"));
    TAVEX_PYTHON_CHECK(
        run, R"PY(
import sys
try:
    import numpy as np
except ImportError:
    sys.exit(77)
ref = np.load(sys.argv[1])
for path in sys.argv[2:5]:
    with np.load(path) as got:
        assert list(got.keys()) == list(ref.keys()), (path, list(got.keys()))
        for k in ref.keys():
            a, b = ref[k], got[k]
            assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b), (path, k)
h = np.load(sys.argv[5])
assert h.flags.c_contiguous and np.array_equal(h, np.arange(6, dtype=np.int32).reshape(3, 2))
print("ok")
)PY",
        {fixture("npz/arrays.npz").string(), (dir / "stored.npz").string(),
         (dir / "deflated.npz").string(), (dir / "zip64.npz").string(), (dir / "h.npy").string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

// Reading an archive from a file costs what its arrays hold: its directory is read from the
// file, then each member straight into its array (a deflated one inflated a piece at a time, one
// in Fortran order put in C order as it comes), never the whole file. A stored archive of 400 MB
// refused at 1 MiB cost 382 MiB, and read at the figure its refusal named it peaked at twice its
// size; a deflated member a little past 128 MiB peaked at twice that, its buffer grown by copying;
// a .npy file was read whole and copied. The growth is measured in a child process; the values
// are numpy's.
TEST(NpzMemory, AFileIsReadWithinItsLimit) {
    if (!peak_measured())
        GTEST_SKIP() << "resident sizes mean little under sanitizers, or the peak cannot be reset";
    TempDir dir;
    TAVEX_PYTHON_CHECK(
        run,
        "import sys\n"
        "try:\n"
        "    import numpy as np\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "cycle = np.arange(251, dtype=np.uint8)\n"
        "np.savez(sys.argv[1], a=np.arange(48 << 20, dtype=np.int32),\n"
        "         f=np.asfortranarray(np.resize(cycle, (4096, 8192))))\n"
        "np.savez_compressed(sys.argv[2], c=np.resize(cycle, 160 << 20))\n"
        "np.save(sys.argv[3], np.arange(48 << 20, dtype=np.int32))\n",
        {(dir / "stored.npz").string(), (dir / "deflated.npz").string(), (dir / "a.npy").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    // Each array holds i % 251 at flat index i in C order, but "a", which holds i.
    const auto values_ok = [](const NpzEntries& got, const std::vector<std::string>& names,
                              const std::vector<std::vector<int64_t>>& shapes) {
        if (got.size() != names.size()) return false;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const NdArray& array = got[k].second;
            if (got[k].first != names[k] || array.shape() != shapes[k]) return false;
            if (names[k] == "a") {
                const int32_t* v = array.ptr<int32_t>();
                for (std::size_t i = 0; i < array.size(); ++i)
                    if (array.dtype() != DType::I32 || v[i] != static_cast<int32_t>(i))
                        return false;
                continue;
            }
            const uint8_t* v = array.ptr<uint8_t>();
            for (std::size_t i = 0; i < array.size(); ++i)
                if (array.dtype() != DType::U8 || v[i] != i % 251) return false;
        }
        return true;
    };
    struct Archive {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::vector<int64_t>> shapes;
    };
    const Archive archives[] = {{"stored.npz", {"a", "f"}, {{48 << 20}, {4096, 8192}}},
                                {"deflated.npz", {"c"}, {{160 << 20}}}};
    const std::size_t mib = std::size_t{1} << 20;
    for (const Archive& archive : archives) {
        SCOPED_TRACE(archive.name);
        const std::filesystem::path path = dir / archive.name;
        const PeakGrowth refused = peak_growth([&] {
            try {
                npz_load(path, mib);
            } catch (const DecodeError& e) {
                return std::string(e.what()).find("raise max_bytes") != std::string::npos;
            }
            return false;
        });
        EXPECT_TRUE(refused.ok);
        ASSERT_GE(refused.kib, 0);
        EXPECT_LE(std::size_t(refused.kib) * 1024, mib + 64 * mib);

        const SizeRefusal named = size_refusal([&] { npz_load(path, mib); });
        EXPECT_FALSE(named.at_least);
        EXPECT_GE(named.needed, 160 * mib);
        const PeakGrowth read = peak_growth([&] {
            return values_ok(npz_load(path, named.raise_to), archive.names, archive.shapes);
        });
        EXPECT_TRUE(read.ok) << "refused, or the values differ from numpy's";
        ASSERT_GE(read.kib, 0);
        EXPECT_LE(std::size_t(read.kib) * 1024, named.raise_to + 64 * mib);
    }
    // A .npy file is read straight into its array too (it was read whole, then copied).
    const PeakGrowth npy = peak_growth([&] {
        return values_ok({{"a", npy_load(dir / "a.npy")}}, {"a"}, {{48 << 20}});
    });
    EXPECT_TRUE(npy.ok) << "the values differ from numpy's";
    ASSERT_GE(npy.kib, 0);
    EXPECT_LE(std::size_t(npy.kib) * 1024, 192 * mib + 64 * mib);
}

}  // namespace
}  // namespace tavex
