#include "utils/archive/weightfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "../../support/ctest_env.h"
#include "../../support/test_support.h"
#include "../decode_probe_client.h"
#include "../memory_ceiling.h"
#include "../size_refusal.h"
#include "read_alike.h"
#include "utils/archive/npz.h"
#include "utils/archive/zip.h"
#include "utils/boundedBuffer.h"
#include "utils/errors.h"
#include "zip_fixtures.h"

namespace tavex {
namespace {

using namespace tavex::testing;

std::vector<double> values(const NdArray& a) {
    const NdArray d = a.astype(DType::F64);
    const auto* p = static_cast<const double*>(d.data());
    return std::vector<double>(p, p + d.size());
}

// Weight files made by hand: protocol-2 pickles of state dictionaries laid out as torch.save lays
// them out, in archives of the kit's zip writer.
std::string pickled_text(const std::string& s) {
    const auto n = static_cast<uint32_t>(s.size());
    std::string out = "X";
    out.append(reinterpret_cast<const char*>(&n), 4);
    return out + s;
}

std::string pickled_int(int64_t v) {
    std::string out = "\x8a\x08";
    out.append(reinterpret_cast<const char*>(&v), 8);
    return out;
}

std::string pickled_ints(const std::vector<int64_t>& v) {
    std::string out = "(";
    for (int64_t x : v) out += pickled_int(x);
    return out + "t";
}

// A tensor over storage `key` (a FloatStorage, or `type`, of `numel` elements).
struct View {
    std::string key;
    int64_t numel;
    int64_t offset;
    std::vector<int64_t> size, stride;
    std::string type = "FloatStorage";
};

std::string pickled_view(const View& v) {
    return "ctorch._utils\n_rebuild_tensor_v2\n((" + pickled_text("storage") + "ctorch\n" + v.type +
           "\n" + pickled_text(v.key) + pickled_text("cpu") + pickled_int(v.numel) + "tQ" +
           pickled_int(v.offset) + pickled_ints(v.size) + pickled_ints(v.stride) +
           "\x89"
           "ccollections\nOrderedDict\n)RtR";
}

std::string state_dict(const std::vector<std::pair<std::string, View>>& entries) {
    std::string out = "\x80\x02}(";
    for (const auto& [name, view] : entries) out += pickled_text(name) + pickled_view(view);
    return out + "u.";
}

std::string floats(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// An archive of (name, data) members, all stored or all deflated.
std::string archive(const std::vector<std::pair<std::string, std::string>>& members,
                    bool deflate = false) {
    ZipWriter zip(deflate);
    for (const auto& [name, data] : members) zip.add(name, data);
    return zip.finish();
}

// One tensor "x" over a storage of `numel` floats 0, 1, ..., 1023, 0, 1, ...
std::string plain_file(int64_t numel, bool deflate = false) {
    std::vector<float> data(static_cast<std::size_t>(numel));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 1024);
    return archive({{"archive/data.pkl", state_dict({{"x", {"0", numel, 0, {numel}, {1}}}})},
                    {"archive/data/0", floats(data)}},
                   deflate);
}

// Runs `read`, which must be refused for size with a message that names max_bytes of the
// WeightFileLimits and the figure to raise it to, and returns that figure (0 when it is missing).
std::size_t refused_for_size(const std::function<void()>& read) {
    try {
        read();
        ADD_FAILURE() << "read";
    } catch (const DecodeError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("weight file exceeds the size limit: ", 0), 0u) << m;
        const std::string raise = "raise max_bytes of the WeightFileLimits to ";
        const std::size_t at = m.find(raise);
        EXPECT_NE(at, std::string::npos) << m;
        if (at != std::string::npos && m.size() > at + raise.size())
            return std::stoull(m.substr(at + raise.size()));
    }
    return 0;
}

// Files written by the tensor library itself and hand-made hostile ones, made at build time into
// the directory $WEIGHT_FILES (tests/data/make_weight_files.py): it holds `made` once they were
// made, or `skipped`, saying why they could not be.
class WeightFileTest : public ::testing::Test {
protected:
    // The first test looks: where the files are, and whether the build made them.
    void SetUp() override {
        if (dir_.empty()) {
            dir_ = ctest_path("WEIGHT_FILES");
            if (std::filesystem::exists(dir_ / "made")) return;
            if (std::filesystem::exists(dir_ / "skipped")) {
                skip_ = read_bytes(dir_ / "skipped");
            } else {
                failure_ = "no weight files in " + dir_.string() + " (the build makes them)";
            }
        }
        ASSERT_TRUE(failure_.empty()) << failure_;
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static std::filesystem::path file(const std::string& name) { return dir_ / name; }

    static inline std::filesystem::path dir_;
    static inline std::string skip_;
    static inline std::string failure_;
};

TEST_F(WeightFileTest, ReadsAModulesStateDictionaryInOrder) {
    const WeightEntries w = weight_file_load(file("module.pth"));
    std::vector<std::string> names;
    for (const auto& [name, _] : w) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias",
                                               "1.running_mean", "1.running_var",
                                               "1.num_batches_tracked"}));
    EXPECT_EQ(w[0].second.shape(), (std::vector<int64_t>{3, 2, 1, 1}));
    EXPECT_EQ(values(w[0].second), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(values(w[1].second), (std::vector<double>{0.5, -0.5, 1.5}));
    EXPECT_EQ(values(w[4].second), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(values(w[5].second), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(w[6].second.dtype(), DType::I64);
    EXPECT_EQ(w[6].second.ndim(), 0);
    EXPECT_EQ(values(w[6].second), (std::vector<double>{7}));
}

TEST_F(WeightFileTest, ReadsViewsDtypesAndSingleEntries) {
    const WeightEntries single = weight_file_load(file("single.pth"));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].second.dtype(), DType::F16);
    EXPECT_EQ(values(single[0].second), (std::vector<double>{1.5, -2.0}));

    // Several tensors over one storage: offsets and strides of the views are honoured.
    const WeightEntries v = weight_file_load(file("views.pth"));
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(values(v[0].second), (std::vector<double>{41}));
    EXPECT_EQ(values(v[1].second), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(v[2].second.shape(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(values(v[2].second), (std::vector<double>{8, 9, 10, 11}));
    EXPECT_EQ(v[3].second.shape(), (std::vector<int64_t>{4, 3}));
    EXPECT_EQ(values(v[3].second), (std::vector<double>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    EXPECT_EQ(v[4].second.dtype(), DType::Bool);
    EXPECT_EQ(values(v[4].second), (std::vector<double>{1, 0}));

    const WeightEntries ok = weight_file_load(file("ok.pth"));
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].second.shape(), (std::vector<int64_t>{3}));
}

TEST_F(WeightFileTest, ManySmallTensorsFitTheDefaultBudget) {
    // 20000 tensors of 4 floats: the unpickler's structures outweigh the tensors many times.
    const WeightEntries w = weight_file_load(file("many.pth"));
    ASSERT_EQ(w.size(), 20000u);
    EXPECT_EQ(w.back().first, "layer19999.bias");
    EXPECT_EQ(values(w.back().second), (std::vector<double>{19999, 19999, 19999, 19999}));
}

TEST_F(WeightFileTest, TiedWeightsCostTheirStorageOnce) {
    // The head's weight is the embedding's (1 MiB), the layer has 1 MiB of its own: 2 MiB of
    // data, which a budget of 2.5 MiB holds only if the shared storage is charged once.
    const WeightEntries w = weight_file_load(file("tied.pth"), {.max_bytes = 5 * (1 << 19)});
    std::vector<std::string> names;
    for (const auto& [name, _] : w) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"emb.weight", "layer.weight", "layer.bias",
                                               "head.weight"}));
    for (std::size_t i : {0, 1, 2, 4}) {
        const std::size_t at = i * 1021 * 61;
        SCOPED_TRACE(at);
        EXPECT_EQ(w[0].second.at_flat(at), static_cast<double>(at % 1000));
        EXPECT_EQ(w[3].second.at_flat(at), static_cast<double>(at % 1000));
        EXPECT_EQ(w[1].second.at_flat(at), static_cast<double>(at % 999));
    }
    EXPECT_EQ(w[3].second.shape(), (std::vector<int64_t>{256, 1024}));
    EXPECT_EQ(values(w[2].second), std::vector<double>(512, 0.5));
}

TEST_F(WeightFileTest, ReadsExpandedViews) {
    // 4.8 KB on disk: a row of 1024 floats repeated 512 times (2 MiB), and a column repeated.
    const WeightEntries w = weight_file_load(file("expanded.pth"));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].second.shape(), (std::vector<int64_t>{512, 1024}));
    for (std::size_t at : {0, 1023, 1024 + 5, 511 * 1024 + 1000})
        EXPECT_EQ(w[0].second.at_flat(at), static_cast<double>(at % 1024)) << at;
    EXPECT_EQ(w[1].second.dtype(), DType::I16);
    EXPECT_EQ(values(w[1].second), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
}

// A view of one row expanded to 4096 rows (torch.save writes 17 KB) takes 64 MiB gathered: beyond
// what a file so small is allowed by default. The refusal says to raise max_bytes, and to what;
// raised so, the file reads.
TEST_F(WeightFileTest, RefusalsForSizeSayWhatToRaise) {
    const std::size_t enough =
        refused_for_size([] { weight_file_load(file("expanded_large.pth")); });
    EXPECT_GE(enough, std::size_t{64} << 20);
    EXPECT_LE(enough, std::size_t{72} << 20);
    const WeightEntries w = weight_file_load(file("expanded_large.pth"), {.max_bytes = enough});
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].second.shape(), (std::vector<int64_t>{1, 1, 4096, 4096}));
    const auto* x = w[0].second.ptr<float>();
    EXPECT_TRUE(std::all_of(x, x + w[0].second.size(), [](float v) { return v == 1.0f; }));

    // So do the zip layer's refusals: a directory of half a million members, and a deflated
    // record larger than the budget. Raised as they say, the directory fits (and the archive is
    // found to hold no pickle), and the record reads.
    ZipWriter many(false);
    for (int i = 0; i < 500000; ++i) many.add(std::to_string(i), "");
    const std::string members = many.finish();
    const std::size_t directory = refused_for_size([&] { weight_file_loads(members); });
    try {
        weight_file_loads(members, {.max_bytes = directory});
        ADD_FAILURE() << "read";
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), "weight file: no data.pkl in the archive");
    }
    const std::string deflated = plain_file(1 << 18, true);
    const std::size_t record =
        refused_for_size([&] { weight_file_loads(deflated, {.max_bytes = 1 << 20}); });
    EXPECT_EQ(weight_file_loads(deflated, {.max_bytes = record})[0].second.at_flat(1025), 1.0);
}

// Refused for size anywhere past its directory, a file is named what reading it whole needs, to
// the byte (records, their copies and the gathered views included), so that one retry with it
// reads the file: files the tensor library wrote, and one whose record is deflated, each read
// from memory and from its file a piece at a time. The figures were what the step refused
// needed, and a file took a retry per tensor.
TEST_F(WeightFileTest, RefusalsNameWhatTheWholeFileNeeds) {
    // The fixtures are shared by tests running side by side: the file made here goes elsewhere.
    TempDir own;
    const std::vector<std::filesystem::path> paths{
        file("module.pth"), file("many.pth"),     file("tied.pth"),
        file("views.pth"),  file("expanded.pth"), own / "deflated_record.pth"};
    write_bytes(paths.back(), plain_file(1 << 18, true));
    for (const std::filesystem::path& path : paths) {
        const std::string bytes = read_bytes(path);
        for (const bool from_file : {false, true}) {
            SCOPED_TRACE(path.filename().string() +
                         (from_file ? " from its file" : " from memory"));
            const auto read = [&](std::size_t limit) {
                return from_file ? weight_file_load(path, {.max_bytes = limit})
                                 : weight_file_loads(bytes, {.max_bytes = limit});
            };
            // From a limit the directory fits in, where the reading of the pickle stops: soon,
            // and half way.
            std::size_t from = 256;
            SizeRefusal named = size_refusal([&] { read(from); });
            // The directory itself (from a file: its bytes, then what is built of them).
            for (int step = 0; step < 2 && named.at_least; ++step) {
                from = named.needed;
                named = size_refusal([&] { read(from); });
            }
            EXPECT_FALSE(named.at_least);
            const SizeRefusal later = size_refusal([&] { read((from + named.needed) / 2); });
            EXPECT_EQ(later.needed, named.needed);
            EXPECT_FALSE(later.at_least);
            const WeightEntries got = read(named.needed);
            EXPECT_EQ(got.size(), weight_file_loads(bytes).size());
            EXPECT_THROW(read(named.needed - 1), DecodeError);
        }
    }
}

TEST_F(WeightFileTest, RefusesWhatIsNotPlainWeights) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"evil.pth", "posix.system"},
        {"numel.pth", "does not match its record"},
        {"offset.pth", "outside its storage"},
        {"stride.pth", "outside its storage"},
        {"huge.pth", "exceeds the size limit"},
        {"key.pth", "storage key"},
        {"missing.pth", "no record for storage 1"},
        {"bf16.pth", "BFloat16Storage"},
        {"notensor.pth", "is not a tensor"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        try {
            weight_file_load(file(name));
            ADD_FAILURE() << "read";
        } catch (const DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(WeightFile, RefusesArchivesWithoutAPickle) {
    EXPECT_THROW(weight_file_loads("not a zip"), DecodeError);
    const std::string npz = npz_dumps({{"a", NdArray(DType::F32, {2})}});
    ByteBudget budget(1 << 20);
    EXPECT_EQ(ZipReader(npz, budget).members().size(), 1u);
    EXPECT_THROW(weight_file_loads(npz), DecodeError);
}

// What a read makes of a weight file: its entries and their values, or the refusal's words.
std::string outcome_of(const std::function<WeightEntries()>& read) {
    try {
        std::string text;
        for (const auto& [name, array] : read()) {
            text += name + "=";
            for (double v : values(array)) text += std::to_string(v) + ",";
            text += ";";
        }
        return text;
    } catch (const DecodeError& e) {
        return std::string("DecodeError: ") + e.what();
    }
}

// What `bytes` make from memory, expected of them from a path in `dir` and through a pipe.
std::string expect_weights_read_alike(const std::filesystem::path& dir, const std::string& bytes) {
    return expect_read_alike(
        dir, bytes,
        [](const std::string& b) { return outcome_of([&] { return weight_file_loads(b); }); },
        [](const std::filesystem::path& p) {
            return outcome_of([&] { return weight_file_load(p); });
        });
}

// A file reads as its bytes read from memory, from its path (a piece at a time) and through a
// pipe (whole): the same tensors, or the same refusal. A path read charged a data.pkl's declared
// size before judging it: one declaring 512 MiB in a file of 747 bytes was refused there for size
// (naming 538,968,064 bytes, at which it was then refused as from memory), from memory for its
// sizes.
TEST(WeightFile, APathOrAPipeReadsAsMemory) {
    const std::string pickle = state_dict({{"x", {"0", 4, 0, {4}, {1}}}});
    const std::string four = floats({1, 2, 3, 4});
    const std::string stored = archive({{"archive/data.pkl", pickle}, {"archive/data/0", four}});
    const std::string deflated =
        archive({{"archive/data.pkl", pickle}, {"archive/data/0", four}}, true);
    std::string bad_crc = stored;
    bad_crc[stored.find(four)] ^= 1;
    const std::string not_zip =
        "DecodeError: zip: not a zip archive (it does not start with a zip header)";
    const struct {
        const char* what;
        std::string bytes;
        std::string says;  // what the read from memory makes of it, at its start
    } cases[] = {
        {"stored", stored, "x=1.000000,2.000000,3.000000,4.000000,;"},
        {"deflated", deflated, "x=1.000000,2.000000,3.000000,4.000000,;"},
        {"a data.pkl declaring 512 MiB", declare_size(stored, "archive/data.pkl", 512u << 20),
         "DecodeError: zip: bad stored entry sizes"},
        {"a record declaring 512 MiB", declare_size(stored, "archive/data/0", 512u << 20),
         "DecodeError: zip: bad stored entry sizes"},
        {"a deflated data.pkl declaring 1 GiB",
         declare_size(deflated, "archive/data.pkl", 1u << 30),
         "DecodeError: zip: implausible size for entry 'archive/data.pkl'"},
        {"a deflated record declaring 1 GiB", declare_size(deflated, "archive/data/0", 1u << 30),
         "DecodeError: zip: implausible size for entry 'archive/data/0'"},
        {"a record whose CRC does not match", bad_crc,
         "DecodeError: zip: CRC mismatch in 'archive/data/0'"},
        {"cut in half", stored.substr(0, stored.size() / 2), "DecodeError: zip: "},
        {"zeros", std::string(4096, '\0'), not_zip},
        {"text", "not a weight file\n", not_zip},
        {"nothing", "", not_zip},
        {"an archive behind other bytes", "#!" + stored, not_zip},
        {"an .npz", npz_dumps({{"a", NdArray(DType::F32, {2})}}),
         "DecodeError: weight file: no data.pkl in the archive"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from_memory = expect_weights_read_alike(dir.path(), c.bytes);
        EXPECT_EQ(from_memory.rfind(c.says, 0), 0u) << from_memory;
    }
}

// A pipe whose writer sends a few bytes and keeps it open is refused as soon as they can no longer
// start an archive; a weight file sent whole reads once the writer closes.
TEST(WeightFile, APipeHeldOpenIsJudgedByTheBytesSent) {
    const std::string pickle = state_dict({{"x", {"0", 4, 0, {4}, {1}}}});
    TempDir dir;
    expect_held_pipe_judged(
        dir.path(), {"GIF", "PK\x03\x03", "\x80\x02"},
        archive({{"archive/data.pkl", pickle}, {"archive/data/0", floats({1, 2, 3, 4})}}, true),
        [](const std::string& b) { return outcome_of([&] { return weight_file_loads(b); }); },
        [](const std::filesystem::path& p) {
            return outcome_of([&] { return weight_file_load(p); });
        });
}

// Files the tensor library wrote read alike from memory, from their path and through a pipe.
TEST_F(WeightFileTest, FilesOfTheTensorLibraryReadAlikeFromAPathAPipeAndMemory) {
    for (const char* name :
         {"module.pth", "single.pth", "views.pth", "many.pth", "tied.pth", "expanded.pth"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string from_memory =
            expect_weights_read_alike(dir.path(), read_bytes(file(name)));
        EXPECT_EQ(from_memory.find("DecodeError"), std::string::npos) << from_memory;
    }
}

// A first read charges what read_charge says, which callers reserve ahead: the inflated size of
// a deflated member, nothing for a stored one (a view of the archive); a second read nothing more.
TEST(WeightFile, ZipReadsChargeWhatTheyAnnounce) {
    const std::string data(5000, 'a');
    for (const bool deflate : {true, false}) {
        ZipWriter writer(deflate);
        writer.add("m", data);
        const std::string archive = writer.finish();
        ByteBudget budget(1 << 20);
        ZipReader zip(archive, budget);
        const ZipMember& m = zip.members().at(0);
        const std::size_t before = budget.used();
        EXPECT_EQ(zip.read(m, budget), data);
        EXPECT_EQ(budget.used() - before, ZipReader::read_charge(m)) << deflate;
        EXPECT_EQ(ZipReader::read_charge(m), deflate ? data.size() : 0) << deflate;
        zip.read(m, budget);
        EXPECT_EQ(budget.used() - before, ZipReader::read_charge(m)) << deflate;
    }
}

TEST(WeightFile, ReadsRepeatedNamesAsZipfileDoes) {
    // The last member of a name is the one read, for the pickle and for the records alike.
    const WeightEntries w = weight_file_loads(archive({
        {"archive/data.pkl", state_dict({{"x", {"0", 4, 0, {4}, {1}}}})},
        {"archive/data/0", floats({0, 0, 0, 0})},
        {"archive/data.pkl", state_dict({{"y", {"0", 4, 1, {2}, {2}}}})},
        {"archive/data/0", floats({1, 2, 3, 4})},
    }));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].first, "y");
    EXPECT_EQ(values(w[0].second), (std::vector<double>{2, 4}));
}

TEST(WeightFile, ExpandedViewsCostWhatTheyHold) {
    const auto file = [](int64_t numel, std::vector<int64_t> size, std::vector<int64_t> stride) {
        std::vector<float> data(static_cast<std::size_t>(numel), 0.0f);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i + 1);
        return archive({{"archive/data.pkl", state_dict({{"x", {"0", numel, 0, size, stride}}})},
                        {"archive/data/0", floats(data)}});
    };
    // Rows repeated (stride 0), as expand() saves them; columns repeated; both, over a transpose.
    EXPECT_EQ(values(weight_file_loads(file(3, {2, 3}, {0, 1}))[0].second),
              (std::vector<double>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(values(weight_file_loads(file(2, {2, 3}, {1, 0}))[0].second),
              (std::vector<double>{1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(values(weight_file_loads(file(6, {2, 2, 3}, {0, 1, 2}))[0].second),
              (std::vector<double>{1, 3, 5, 2, 4, 6, 1, 3, 5, 2, 4, 6}));
    // A view larger than its storage costs its bytes like any tensor: 40 MiB of one element are
    // beyond the default allowance of a small file, and within a caller's 48 MiB.
    const std::string forty = file(1, {10 << 20}, {0});
    EXPECT_GT(refused_for_size([&] { weight_file_loads(forty); }), std::size_t{40} << 20);
    const WeightEntries w = weight_file_loads(forty, {.max_bytes = std::size_t{48} << 20});
    EXPECT_EQ(w[0].second.nbytes(), std::size_t{40} << 20);
    EXPECT_EQ(w[0].second.at_flat((10 << 20) - 1), 1.0);
    // A large storage may be viewed whole, or reshaped.
    EXPECT_EQ(weight_file_loads(file(1 << 19, {1 << 10, 1 << 9}, {1 << 9, 1}))[0].second.size(),
              std::size_t{1} << 19);
}

TEST(WeightFile, CallersSetTheBudget) {
    // One tensor of 1 MiB. Stored or deflated, its record is read straight into the tensor's
    // buffer, charged once (inflating it charged it twice: inflated, then copied).
    const std::string stored = plain_file(1 << 18), deflated = plain_file(1 << 18, true);
    const std::size_t mib = std::size_t{1} << 20;
    const struct {
        const std::string& file;
        std::size_t budget;
        bool loads;
    } cases[] = {
        {stored, mib / 2, false},
        {stored, mib + mib / 2, true},
        {deflated, mib / 2, false},
        {deflated, mib + mib / 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.budget) + (&c.file == &stored ? " stored" : " deflated"));
        if (c.loads) {
            const WeightEntries w = weight_file_loads(c.file, {.max_bytes = c.budget});
            EXPECT_EQ(w[0].second.at_flat(12345), 12345.0 - 12 * 1024);
        } else {
            try {
                weight_file_loads(c.file, {.max_bytes = c.budget});
                ADD_FAILURE() << "read";
            } catch (const DecodeError& e) {
                EXPECT_NE(std::string(e.what()).find("exceeds the size limit"), std::string::npos)
                    << e.what();
            }
        }
    }
    // Unset, the budget follows the file: 64 MiB of tensor data fit a file of 64 MiB, not one the
    // same data deflates to a few kilobytes.
    EXPECT_EQ(weight_file_loads(plain_file(1 << 24))[0].second.size(), std::size_t{1} << 24);
    EXPECT_THROW(weight_file_loads(plain_file(1 << 24, true)), DecodeError);
}

// A real model's file, 205 MB, whose head shares its 60 MiB weight with an embedding: read with
// the default budget, in no more memory than its data takes.
TEST_F(WeightFileTest, TiedWeightsOfAFullSizeModelLoad) {
    for (const char* kind : {"weights", "weights-file"}) {
        SCOPED_TRACE(kind);
        const ProbeResult r = probe({kind, file("tied_large.pth").string()});
        EXPECT_EQ(r.outcome, "ok");
        if (kCanCapMemory) {
            const long data = (60L + 137) << 20;
            EXPECT_LE(r.growth_kib * 1024, data + (64L << 20)) << r.growth_kib << " KiB";
        }
    }
}

// Hostile files, each made by its test alone (some take a second and 128 MiB to make).
std::string zeros_128_mib() { return std::string(std::size_t{128} << 20, '\0'); }

std::string unread_member_file() {
    return archive({{"archive/data.pkl", state_dict({{"x", {"0", 4, 0, {4}, {1}}}})},
                    {"archive/data/0", floats({1, 2, 3, 4})},
                    {"archive/junk", zeros_128_mib()}},
                   true);
}

// 256 views of 1 MiB each over one 4-byte storage: all the same (one array), or each its own.
std::string views_file(bool same) {
    std::vector<std::pair<std::string, View>> views;
    for (int i = 0; i < 256; ++i)
        views.push_back({"v" + std::to_string(i), {"0", 1, 0, {(1 << 18) - (same ? 0 : i)}, {0}}});
    return archive({{"archive/data.pkl", state_dict(views)}, {"archive/data/0", floats({1})}});
}

// Eighty views of 64 dimensions, 1 MiB each, over a byte storage: 20 axes of 2 with strides 0 and
// 1 by turns, so that no two merge, then 44 of 1.
std::string deep_views_file() {
    std::vector<std::pair<std::string, View>> deep;
    for (int i = 0; i < 80; ++i) {
        View v{"0",          128, i, std::vector<int64_t>(64, 1), std::vector<int64_t>(64, 0),
               "ByteStorage"};
        for (int k = 0; k < 20; ++k) {
            v.size[k] = 2;
            v.stride[k] = k % 2;
        }
        deep.push_back({"d" + std::to_string(i), v});
    }
    return archive(
        {{"archive/data.pkl", state_dict(deep)}, {"archive/data/0", std::string(128, 'x')}});
}

// 16 MiB of MARKs deflate to 16 KB; inflated, they fit the budget, the mark stack does not.
std::string marks_file() {
    return archive(
        {{"archive/data.pkl", "\x80\x02" + std::string(std::size_t{16} << 20, '(') + "N."}}, true);
}

struct Hostile {
    const char* name;  // of its test
    const char* what;
    const char* kind;
    std::string (*make)();
    std::size_t payload;  // the bytes of data the file really holds
    const char* outcome;
    const char* budget_mib = "";
    // The pickle the count of what a refused read needs goes through, holding what the read
    // would (8 bytes a MARK): its memory is bounded by the pickle's size.
    std::size_t counted = 0;
    // Or refused at the budget a file of its size gets (its pickle deflated takes less than the
    // file), which it costs at most, with 64 MiB.
    bool refused_at_its_budget = false;
};

void PrintTo(const Hostile& c, std::ostream* os) { *os << c.what; }

const Hostile kHostileFiles[] = {
    {"UnreadDeflatedMember", "an unread deflated member of 128 MiB", "weights", unread_member_file,
     16, "ok"},
    {"MemberListedFourTimes", "that member listed 4 times", "weights",
     [] { return relist_member(unread_member_file(), 2, 4); }, 16, "DecodeError"},
    {"RecordClaiming128MiB", "a record claiming 128 MiB", "weights",
     [] {
         return archive({{"archive/data.pkl", state_dict({{"x", {"0", 32 << 20, 0, {4}, {1}}}})},
                         {"archive/data/0", zeros_128_mib()}},
                        true);
     },
     0, "DecodeError"},
    {"PickleOf16MiMarks", "a pickle of 16 Mi MARKs", "weights", marks_file, 0, "DecodeError", "",
     std::size_t{16} << 20},
    {"MarksUnderACallersBudget", "that pickle under a caller's budget of 48 MiB", "weights",
     marks_file, 0, "DecodeError", "48", std::size_t{16} << 20},
    {"ViewOf1GiBOverOneElement", "a view of 1 GiB over one element", "weights",
     [] {
         return archive({{"a/data.pkl", state_dict({{"x", {"0", 1, 0, {1 << 28}, {0}}}})},
                         {"a/data/0", floats({1})}});
     },
     4, "DecodeError"},
    {"SameViewsOverOneElement", "256 views of 1 MiB over one element, all the same", "weights",
     [] { return views_file(true); }, std::size_t{1} << 20, "ok"},
    {"OwnViewsOverOneElement", "256 views of 1 MiB over one element, each its own", "weights",
     [] { return views_file(false); }, 4, "DecodeError"},
    {"DeepViewsUnderACallersBudget",
     "eighty views of 64 dimensions under a caller's budget of 128 MiB", "weights", deep_views_file,
     std::size_t{80} << 20, "ok", "128"},
    {"MillionEmptyMembers", "a million empty members", "weights",
     [] { return empty_members(1000000); }, 0, "DecodeError"},
    {"MillionEmptyMembersInAnNpz", "a million empty members in an .npz under 64 MiB", "npz",
     [] { return empty_members(1000000); }, 0, "DecodeError", "64"},
    {"NpzMemberListed16Times", "an .npz member of 128 MiB listed 16 times", "npz",
     [] {
         return relist_member(npz_dumps({{"a", NdArray(DType::U8, {128 << 20})}}, true), 0, 16);
     },
     0, "DecodeError"},
    // 30 Mi EMPTY_LIST and 20 Mi MEMOIZE opcodes deflate to 20-30 KB: refused at the file's own
    // budget, their count cost 1.1 GB and 596 MiB.
    {"PickleOf30MiEmptyList", "a pickle of 30 Mi EMPTY_LIST", "weights",
     [] {
         return archive({{"archive/data.pkl", "\x80\x02" + std::string(30u << 20, ']') + "."}},
                        true);
     },
     0, "DecodeError", "", 0, true},
    {"PickleOf20MiMemoize", "a pickle of 20 Mi MEMOIZE", "weights",
     [] {
         return archive({{"archive/data.pkl", "\x80\x04N" + std::string(20u << 20, '\x94') + "."}},
                        true);
     },
     0, "DecodeError", "", 0, true},
};

// Each hostile file in a process of its own: refused with DecodeError (never bad_alloc), or read
// when its hostile part is never needed, with the resident memory rising no more than 64 MiB above
// the data the file really holds.
class HostileFile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFile, CostsLittle) {
    const Hostile& c = GetParam();
    SCOPED_TRACE(c.what);
    const std::string file = c.make();
    // The budget a file of that size gets (its pickle deflated takes less than the file).
    const std::size_t refused_at =
        c.refused_at_its_budget
            ? file.size() + kWeightFileAllowance + kWeightFilePickleFactor * file.size()
            : 0;
    TempDir dir;
    const std::filesystem::path path = dir / "hostile";
    write_bytes(path, file);
    std::vector<std::string> args{c.kind, path.string()};
    if (*c.budget_mib) args.push_back(c.budget_mib);
    // A weight file both from memory and from its file, a piece at a time.
    for (const char* kind : {c.kind, std::strcmp(c.kind, "weights") ? "" : "weights-file"}) {
        if (!*kind) continue;
        SCOPED_TRACE(kind);
        args[0] = kind;
        const ProbeResult r = probe(args);
        EXPECT_EQ(r.outcome, c.outcome);
        // Under the sanitizers freed blocks wait in a quarantine and every block carries
        // shadow memory, so resident growth there overstates what the reader keeps.
        if (kCanCapMemory) {
            EXPECT_LE(r.growth_kib * 1024, static_cast<long>(c.payload + (std::size_t{64} << 20) +
                                                             8 * c.counted + refused_at))
                << r.growth_kib << " KiB";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WeightFileMemory, HostileFile, ::testing::ValuesIn(kHostileFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of 205 MB that torch.save wrote, with tied weights (two tensors over one storage) and a
// transposed view, is read a piece at a time, each record straight into its storage: refused at
// 1 MiB within that limit and 64 MiB, and read at the figure the refusal names within that figure
// and 64 MiB, the tied tensors sharing one copy. It was read whole first: the refusal cost the
// file's size, and the read the file and its data.
TEST(WeightFileMemory, AFileIsReadWithinItsLimit) {
    if (!peak_measured())
        GTEST_SKIP() << "resident sizes mean little under sanitizers, or the peak cannot be reset";
    TempDir dir;
    const std::filesystem::path path = dir / "large.pth";
    TAVEX_PYTHON_CHECK(
        run,
        "import sys\n"
        "try:\n"
        "    import torch\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "emb = (torch.arange(16 << 20) % 1000).float().reshape(16384, 1024)\n"
        "small = (torch.arange(1 << 20) % 997).float().reshape(1024, 1024)\n"
        "torch.save({'emb.weight': emb, 'head.weight': emb,\n"
        "            'layer.weight': (torch.arange(32 << 20) % 999).float()"
        ".reshape(8192, 4096),\n"
        "            'proj.weight': small, 'proj_t.weight': small.t()}, sys.argv[1])\n",
        {path.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    // Each element is its index in its storage modulo `cycle` (transposed: of the transpose).
    const auto holds = [](const NdArray& a, std::vector<int64_t> shape, int64_t cycle,
                          bool transposed) {
        if (a.dtype() != DType::F32 || a.shape() != shape) return false;
        const float* v = a.ptr<float>();
        for (int64_t r = 0; r < shape[0]; ++r)
            for (int64_t c = 0; c < shape[1]; ++c) {
                const int64_t flat = transposed ? c * shape[0] + r : r * shape[1] + c;
                if (v[r * shape[1] + c] != static_cast<float>(flat % cycle)) return false;
            }
        return true;
    };
    const auto values_ok = [&](const WeightEntries& w) {
        const std::vector<std::string> names{"emb.weight", "head.weight", "layer.weight",
                                             "proj.weight", "proj_t.weight"};
        if (w.size() != names.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k)
            if (w[k].first != names[k]) return false;
        return holds(w[0].second, {16384, 1024}, 1000, false) &&
               w[1].second.data() == w[0].second.data() &&
               w[1].second.shape() == w[0].second.shape() &&
               holds(w[2].second, {8192, 4096}, 999, false) &&
               holds(w[3].second, {1024, 1024}, 997, false) &&
               holds(w[4].second, {1024, 1024}, 997, true);
    };
    const std::size_t mib = std::size_t{1} << 20;
    const PeakGrowth refused = peak_growth([&] {
        try {
            weight_file_load(path, {.max_bytes = mib});
        } catch (const DecodeError& e) {
            return std::string(e.what()).find("raise max_bytes") != std::string::npos;
        }
        return false;
    });
    EXPECT_TRUE(refused.ok);
    ASSERT_GE(refused.kib, 0);
    EXPECT_LE(std::size_t(refused.kib) * 1024, mib + 64 * mib) << refused.kib << " KiB";

    // The data once, and the transposed view gathered: 196 MiB and 4 MiB.
    const SizeRefusal named = size_refusal([&] { weight_file_load(path, {.max_bytes = mib}); });
    EXPECT_FALSE(named.at_least);
    EXPECT_GE(named.needed, 200 * mib);
    EXPECT_LE(named.needed, 201 * mib);
    const PeakGrowth read = peak_growth(
        [&] { return values_ok(weight_file_load(path, {.max_bytes = named.raise_to})); });
    EXPECT_TRUE(read.ok) << "refused, or the values differ from what torch wrote";
    ASSERT_GE(read.kib, 0);
    EXPECT_LE(std::size_t(read.kib) * 1024, named.raise_to + 64 * mib) << read.kib << " KiB";
}

}  // namespace
}  // namespace tavex
