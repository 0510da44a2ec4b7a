// The process-wide parameter store, its JSON files and the per-node views.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "ambra/parameter.h"
#include "capture.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
using ambra::NodeParameters;
using ambra::ParameterServer;
using tavex::Value;

namespace {

// Reads the file as raw bytes so saved JSON can be compared byte for byte. If the file cannot be
// opened, both iterators are at end and the result is an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The store is one per process: each test works under names of its own and removes them after.
struct ParameterStore : ::testing::Test {
    // The fixture only refers to the process-wide store and owns no copy. Anything a test leaves
    // under its prefix stays visible to later tests until TearDown removes it.
    ParameterServer& store = ParameterServer::instance();
    std::string prefix = unique_name("p") + ".";
    fs::path dir;

    // Turns a short name into this test's full name. For example, with a prefix of "p7.", n("a")
    // gives "p7.a".
    std::string n(const std::string& name) const { return prefix + name; }

    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
        // It creates a fresh directory, giving each test its own folder for parameter files.
        char tmpl[] = "/tmp/ambra_param_XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        // Deleting each stored name also drops the callbacks registered on it, so a callback
        // cannot fire in a later test. Callbacks on names that were never stored are kept.
        for (const auto& name : store.list_parameters(prefix)) store.delete_parameter(name);
        fs::remove_all(dir);
    }
};

}  // namespace

TEST_F(ParameterStore, OneInstanceKeepsInsertionOrder) {
    ParameterServer* other = nullptr;
    // instance() reached from another thread yields the same object, so the store is shared by the
    // whole process rather than kept per thread.
    std::thread([&] { other = &ParameterServer::instance(); }).join();
    EXPECT_EQ(other, &store);

    EXPECT_TRUE(store.set_parameter(n("a"), 1));
    store.set_parameter(n("b"), 2);
    store.set_parameter(n("c"), 3);
    store.set_parameter(n("a"), 10);  // keeps its place
    EXPECT_EQ(store.list_parameters(prefix), (std::vector<std::string>{n("a"), n("b"), n("c")}));
    // delete_parameter reports whether the name was present: true the first time, false once it is
    // gone.
    EXPECT_TRUE(store.delete_parameter(n("a")));
    EXPECT_FALSE(store.delete_parameter(n("a")));
    store.set_parameter(n("a"), 11);  // goes last
    EXPECT_EQ(store.list_parameters(prefix), (std::vector<std::string>{n("b"), n("c"), n("a")}));
    // A prefix is a plain leading match, not a substring.
    store.set_parameter("x" + n("b"), 0);
    EXPECT_EQ(store.list_parameters(n("b")), std::vector<std::string>{n("b")});
    store.delete_parameter("x" + n("b"));

    store.set_parameter(n("none"), Value());
    EXPECT_TRUE(store.has_parameter(n("none")));
    // A stored None still counts as present, so the default 5 is ignored. Only an absent name
    // falls back to the default.
    EXPECT_TRUE(store.get_parameter(n("none"), 5).is_none());
    EXPECT_EQ(store.get_parameter(n("absent"), 5), Value(5));
    EXPECT_FALSE(store.has_parameter(n("absent")));
}

TEST_F(ParameterStore, CallbacksRunInOrderAndSurviveErrors) {
    std::vector<std::string> calls;
    auto record = [&](const std::string& tag) {
        // Each call is recorded as tag:name=new<old in Python repr. The first write to a name
        // shows old as None.
        return [&calls, tag](const std::string& name, const Value& v, const Value& old) {
            calls.push_back(tag + ":" + name + "=" + tavex::py_repr(v) + "<" + tavex::py_repr(old));
        };
    };
    const std::string x = n("x");
    store.add_parameter_callback(x, record("first"));
    store.add_parameter_callback(
        x, [](const std::string&, const Value&, const Value&) { throw tavex::ValueError("boom"); });
    const auto twice = record("twice");
    // Registering the same callable twice gives two entries, and both run. Removing id1 later
    // removes only one of them.
    const auto id1 = store.add_parameter_callback(x, twice);
    store.add_parameter_callback(x, twice);
    {
        CaptureStdout out;
        EXPECT_TRUE(store.set_parameter(x, 1));
        EXPECT_EQ(out.text(), "参数回调函数出错: boom\n");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"first:" + x + "=1<None", "twice:" + x + "=1<None",
                                               "twice:" + x + "=1<None"}));
    calls.clear();
    store.remove_parameter_callback(x, id1);
    // With notify false the value is still stored, which is why the next write reports 2 as the
    // old value, but no callback runs.
    store.set_parameter(x, 2, /*notify=*/false);
    EXPECT_TRUE(calls.empty());
    {
        CaptureStdout out;
        store.set_parameter(x, 3);
    }
    // One "twice" remains after the removal. The throwing callback is still registered, which is
    // why stdout is captured again.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:" + x + "=3<2", "twice:" + x + "=3<2"}));

    // Deleting an absent name keeps its callbacks; deleting a present one drops them.
    calls.clear();
    const std::string y = n("y");
    store.add_parameter_callback(y, record("y"));
    // Deleting an absent name returns false and keeps y's callback, so the next write fires it
    // once. After y is actually deleted, the write that follows fires nothing.
    EXPECT_FALSE(store.delete_parameter(y));
    store.set_parameter(y, 1);
    EXPECT_EQ(calls.size(), 1u);
    store.delete_parameter(y);
    store.set_parameter(y, 2);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ParameterStore, CallbackMayWriteToTheStoreOnItsThread) {
    const std::string a = n("a"), b = n("b");
    store.add_parameter_callback(a, [&](const std::string&, const Value& v, const Value&) {
        // The callback runs after the value is stored, on the writing thread, and can call back
        // into the store from there.
        EXPECT_EQ(store.get_parameter(a), v);  // the new value is already stored
        store.set_parameter(b, v.as_int() * 2);
    });
    // join() ensures the callback has finished before b is read: 21 * 2 = 42.
    std::thread([&] { store.set_parameter(a, 21); }).join();
    EXPECT_EQ(store.get_parameter(b), Value(42));
}

TEST_F(ParameterStore, FileTextMatchesPythonsJsonModule) {
    // json.dump(..., indent=2, ensure_ascii=False) of the same mapping.
    const std::vector<std::pair<std::string, Value>> values = {
        {"a", 1},
        {"b", Value::list({1, 2.0, Value::dict({{"c", Value()}})})},
        {"d", Value::dict()},
        {"e", Value::list()},
        {"ü", "ß\n"},
        {"f", std::numeric_limits<double>::infinity()},
        {"g", 1e16},
        {"h", Value::tuple({1, 2})},
    };
    for (const auto& [name, value] : values) store.set_parameter(n(name), value);
    // This is the layout the store must produce. 2.0 keeps its decimal point, infinity becomes
    // Infinity, 1e16 becomes 1e+16, and the tuple becomes a list. Non-ASCII text is written
    // unescaped while the newline is escaped.
    std::string expected =
        "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2.0,\n    {\n      \"c\": null\n    }\n  ],\n"
        "  \"d\": {},\n  \"e\": [],\n  \"ü\": \"ß\\n\",\n  \"f\": Infinity,\n  \"g\": 1e+16,\n"
        "  \"h\": [\n    1,\n    2\n  ]\n}";
    // Our names carry the test's prefix; the layout is the same.
    for (const auto& [name, value] : values) {
        const std::string quoted = "\"" + name + "\":";
        // Matching the quoted key together with its colon finds the key rather than some string
        // value. For example, "\"a\":" becomes "\"p7.a\":".
        expected.replace(expected.find(quoted), quoted.size(), "\"" + n(name) + "\":");
    }

    // Only this test's names: take them through a fresh file of our own.
    const fs::path path = dir / "params.json";
    store.save_to_file(path);
    const std::string text = read_text(path);
    // Other tests of this process may hold parameters too; compare when we are alone.
    if (store.list_parameters().size() == values.size()) {
        EXPECT_EQ(text, expected);
    }

    // Round trip: JSON kinds and type names come back, a tuple as a list, 2.0 as a float.
    for (const auto& [name, value] : values) store.delete_parameter(n(name));
    store.load_from_file(path);
    EXPECT_EQ(store.get_parameter(n("h")), Value::list({1, 2}));
    EXPECT_TRUE(store.get_parameter(n("h")).is_list());
    // Because the file kept "2.0", the value reads back as a float, not an int.
    EXPECT_TRUE(store.get_parameter(n("b")).items()[1].is_float());
    EXPECT_EQ(store.get_parameter(n("ü")), Value("ß\n"));
    EXPECT_TRUE(std::isinf(store.get_parameter(n("f")).as_float()));
    const std::vector<std::pair<std::string, std::string>> types = {
        {"a", "int"}, {"b", "list"}, {"d", "dict"}, {"ü", "str"}, {"f", "float"}, {"g", "float"}};
    for (const auto& [name, type] : types) {
        // type() reports Python type names. The "1e+16" text reads back as a float.
        EXPECT_EQ(ambra::ParameterValue(store.get_parameter(n(name))).type(), type) << name;
    }
}

TEST(ParameterValue, TextForms) {
    ambra::ParameterValue v("abc");
    // str() gives the value followed by its type name in parentheses. repr() wraps the same parts
    // and quotes strings as Python does.
    EXPECT_EQ(v.str(), "abc (str)");
    EXPECT_EQ(v.repr(), "ParameterValue(abc, type=str)");
    v.set(Value());
    EXPECT_EQ(v.str(), "None (NoneType)");
    v.set(Value::list({"a", 2.0}));
    EXPECT_EQ(v.repr(), "ParameterValue(['a', 2.0], type=list)");
}

TEST_F(ParameterStore, EmptyStoreFileAndLoadMerges) {
    // An empty object written by hand loads as nothing; loading never runs callbacks and keeps
    // what the file does not name.
    std::ofstream(dir / "empty.json") << "{}";
    store.set_parameter(n("keep"), 1);
    int calls = 0;
    store.add_parameter_callback(n("v"), [&](auto&&...) { ++calls; });
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the load. The upper-case ".JSON" suffix is accepted.
    std::ofstream(dir / "p.JSON") << "{\"" << n("v") << "\": 5}";
    store.load_from_file(dir / "empty.json");
    store.load_from_file(dir / "p.JSON");
    // Loading a value into v did not run its callback.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(store.get_parameter(n("v")), Value(5));
    EXPECT_EQ(store.get_parameter(n("keep")), Value(1));
}

TEST_F(ParameterStore, LoadFailuresStoreNothing) {
    std::ofstream(dir / "params.yaml") << "{}";
    std::ofstream(dir / ".json") << "{}";
    std::ofstream(dir / "params.") << "{}";
    // A JSON array parses successfully but is not a mapping; the truncated file that follows does
    // not parse at all.
    std::ofstream(dir / "list.json") << "[1, 2]";
    std::ofstream(dir / "bad.json") << "{\"a\": ";
    const auto message = [&](const fs::path& path) -> std::string {
        try {
            store.load_from_file(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message(dir / "params.yaml"), "不支持的参数文件格式: .yaml");
    // Following pathlib, a lone leading dot belongs to the name, and a trailing dot yields no
    // suffix. Both of these files therefore report an empty suffix.
    EXPECT_EQ(message(dir / ".json"), "不支持的参数文件格式: ");
    EXPECT_EQ(message(dir / "params."), "不支持的参数文件格式: ");
    // The array fails as AttributeError and the truncated text as ValueError. A directory with a
    // .json name passes the name check but fails as OSError.
    EXPECT_THROW(store.load_from_file(dir / "list.json"), tavex::AttributeError);
    EXPECT_THROW(store.load_from_file(dir / "bad.json"), tavex::ValueError);
    fs::create_directory(dir / "folder.json");
    EXPECT_THROW(store.load_from_file(dir / "folder.json"), tavex::OSError);
    EXPECT_THROW(store.load_from_file(dir / "missing.json"), tavex::FileNotFoundError);
    // The message carries the path's pathlib text form: repeated slashes, "." parts and the
    // trailing slash are dropped, while ".." is kept.
    EXPECT_EQ(message("a//b/./c/../d/"), "参数文件不存在: a/b/c/../d");
}

// The name is judged before anything is opened, and only a regular file of bounded size is read:
// a device, a pipe or a huge file can neither block the load nor exhaust the memory.
TEST_F(ParameterStore, LoadReadsOnlyABoundedRegularFile) {
    // A FIFO with no writer would block an open for reading, so it must be rejected before any
    // open.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // opening it would block
    // The link's name ends in .json, yet it is refused as not a regular file, so the check looks
    // at what the link points to.
    fs::create_symlink("/dev/zero", dir / "zero.json");         // reading it would never end
    {
        // Sparse: one byte beyond the bound costs no disk.
        std::ofstream big(dir / "big.json");
        big << "{\"" << n("big") << "\": 1}";
    }
    // The size check must fail before any byte is parsed, otherwise n("big") would be stored.
    fs::resize_file(dir / "big.json", ambra::kMaxParameterFileBytes + 1);
    const auto message = [&](const fs::path& path) -> std::string {
        try {
            store.load_from_file(path);
        } catch (const tavex::OSError& e) {
            return std::string("OSError: ") + e.what();
        } catch (const tavex::ValueError& e) {
            return std::string("ValueError: ") + e.what();
        }
        return "no error";
    };
    // /dev/zero has no suffix, so it is rejected by its name (ValueError) before any check on the
    // file itself.
    EXPECT_EQ(message("/dev/zero"), "ValueError: 不支持的参数文件格式: ");
    EXPECT_EQ(message(dir / "pipe.json"),
              "OSError: not a regular file: '" + (dir / "pipe.json").string() + "'");
    EXPECT_EQ(message(dir / "zero.json"),
              "OSError: not a regular file: '" + (dir / "zero.json").string() + "'");
    EXPECT_EQ(message(dir / "big.json"),
              "ValueError: file larger than 67108864 bytes: '" + (dir / "big.json").string() + "'");
    // None of the refused loads stored anything, not even big.json's valid-looking entry.
    EXPECT_TRUE(store.list_parameters(prefix).empty());
}

TEST(ParameterPaths, PathlibTextAndSuffix) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a//b/./c/../d/", "a/b/c/../d", ""},
        {"", ".", ""},
        {"./x.json", "x.json", ".json"},
        {"//net/x.tar.gz", "//net/x.tar.gz", ".gz"},
        {"///x", "/x", ""},
        {"dir.d/params", "dir.d/params", ""},
        {".json", ".json", ""},
        {"params.", "params.", ""},
        {"p.JSON", "p.JSON", ".JSON"},
    };
    // Each case lists the input, the expected pathlib text and the expected suffix. An empty path
    // becomes ".", a leading "//" is kept, and three or more leading slashes collapse to one.
    for (const auto& [path, text, suffix] : cases) {
        EXPECT_EQ(ambra::detail::pathlib_text(path), text) << path;
        EXPECT_EQ(ambra::detail::pathlib_suffix(path), suffix) << path;
    }
}

TEST_F(ParameterStore, SaveWithoutAJsonFormLeavesTheOldFile) {
    const fs::path path = dir / "params.json";
    std::ofstream(path) << "{\"old\": 1}";
    store.set_parameter(n("raw"), Value::bytes("\x01"));
    // A bytes value has no JSON form. The TypeError is raised before the existing file is touched.
    EXPECT_THROW(store.save_to_file(path), tavex::TypeError);
    EXPECT_EQ(read_text(path), "{\"old\": 1}");
    store.delete_parameter(n("raw"));
    EXPECT_THROW(store.save_to_file(dir / "no" / "such" / "p.json"), tavex::OSError);
    // Only params.json remains, so neither failed save left a partial or temporary file in dir.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ParameterStore, NodeViewsNameRelativeToTheNode) {
    const std::string node = prefix + "cam";
    NodeParameters view(node);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"exposure", node + ".exposure"}, {"/exposure", "exposure"}, {"//x", "/x"}, {"/", ""}};
    for (const auto& [name, full] : names) EXPECT_EQ(view.get_full_name(name), full);

    std::vector<std::string> seen;
    view.add_parameter_callback("speed", [&](const std::string& name, const Value&, const Value&) {
        seen.push_back(name);
    });
    // declare_parameter writes the default only when the name is absent, and returns the current
    // value either way.
    EXPECT_EQ(view.declare_parameter("speed", 1), Value(1));
    EXPECT_EQ(view.declare_parameter("speed", 2), Value(1));  // no write, no callback
    ambra::set_global_parameter(node + ".speed", 3);
    // Two entries come from the first declare and the global write. The callback receives the full
    // name, not the relative one.
    EXPECT_EQ(seen, (std::vector<std::string>{node + ".speed", node + ".speed"}));
    EXPECT_EQ(view.get_parameter("speed"), Value(3));

    // Declaring without a default stores None. That counts as present, so the default 7 is not
    // used.
    EXPECT_TRUE(view.declare_parameter("unset").is_none());
    EXPECT_TRUE(view.has_parameter("unset"));
    EXPECT_TRUE(view.get_parameter("unset", 7).is_none());

    // A global name is not listed by the view; a child node's names are.
    const std::string global = prefix + "g";
    // The leading slash stores the value under the global name. get_global_parameter does not
    // strip a slash, so "/"+global is absent and yields "d".
    view.declare_parameter("/" + global, 9);
    EXPECT_EQ(ambra::get_global_parameter(global), Value(9));
    EXPECT_EQ(ambra::get_global_parameter("/" + global, "d"), Value("d"));
    NodeParameters left(node + ".left");
    left.set_parameter("gain", 0.5);
    // Names are listed relative to the node in insertion order. A child node's names are included;
    // global names are not.
    EXPECT_EQ(view.list_parameters(), (std::vector<std::string>{"speed", "unset", "left.gain"}));
    // A new view of the same node sees the same value, since values live in the shared store
    // rather than in a view.
    EXPECT_EQ(NodeParameters(node).get_parameter("left.gain"), Value(0.5));
    store.delete_parameter(global);

    // A loaded file reaches the view without callbacks.
    const fs::path path = dir / "n.json";
    std::ofstream(path) << "{\"" << node << ".speed\": 8}";
    seen.clear();
    // Values loaded from a file are stored without notifying, so seen stays empty.
    ambra::load_parameters_from_file(path);
    EXPECT_EQ(view.get_parameter("speed"), Value(8));
    EXPECT_TRUE(seen.empty());
}
