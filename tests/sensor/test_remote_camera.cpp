// The remote camera and the remote configuration source against a sensor node faked in this
// process (a service and a publisher named by the serial number), over loopback DDS.
#include <gtest/gtest.h>

#include <lz4frame.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "../ambra/capture.h"
#include "../support/test_support.h"
#include "ambra/node.h"
#include "halo/remoteCamera.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/runtimeCodec.h"
#include "utils/archive/lz4frame.h"
#include "utils/callback_manager.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

namespace tavex {
namespace {

using OT = OutputType;
using Clock = std::chrono::steady_clock;

std::set<OT> types_of(const Value& v) {
    std::set<OT> out;
    for (const Value& item : v.items()) out.insert(*output_type_from_value(item));
    return out;
}

Value rectify_map(uint8_t level) {
    SensorCache c;
    c.set(OT::Rectify, cv::Mat(700, 400, CV_8UC3, cv::Scalar::all(level)));
    return remote_data_value(c, {OT::Rectify});
}

// A sensor node of this process: its service records every call, and its topic carries what the
// test hands it, again and again while `streaming`, since a subscription sees nothing until
// discovery has matched it.
class FakeSensorNode {
public:
    struct Call {
        std::string action;
        std::vector<Value> args;
    };

    explicit FakeSensorNode(std::string serial_number)
        : serial(std::move(serial_number)),
          node_(std::make_shared<ambra::Node>(serial + "_fake", 0, "FATAL")) {
        auto server = node_->create_service(serial);
        for (const char* action :
             {"reset_sensor", "calibrate", "reset_fetch_types", "export_runtime", "config"}) {
            server->register_callback(
                action, [this, action](const std::vector<Value>& args, const Dict&) {
                    std::lock_guard lock(mutex_);
                    calls_.push_back({action, args});
                    auto it = replies.find(action);
                    return it == replies.end() ? Value(true) : it->second(args);
                });
        }
        publisher_ = node_->create_publisher<ambra::BytesMessage>(serial);
        streamer_ = std::thread([this] {
            while (!stop_) {
                std::optional<ambra::BytesMessage> msg;
                {
                    std::lock_guard lock(mutex_);
                    msg = stream_;
                }
                if (msg) publisher_->publish(*msg);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
    }
    ~FakeSensorNode() {
        stop_ = true;
        streamer_.join();
        node_->shutdown();
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> actions() {
        std::vector<std::string> names;
        for (const Call& c : calls()) names.push_back(c.action);
        return names;
    }
    // Streams `msg` from now on; nullopt stops the stream.
    void stream(std::optional<ambra::BytesMessage> msg) {
        std::lock_guard lock(mutex_);
        stream_ = std::move(msg);
    }
    void stream(const Value& payload) { stream(ambra::BytesMessage(payload)); }
    // Publishes `msg` until `received` holds.
    bool publish_until(const ambra::BytesMessage& msg, const std::function<bool()>& received) {
        return eventually([&] {
            publisher_->publish(msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return received();
        });
    }

    const std::string serial;
    // Set before the first call.
    std::map<std::string, std::function<Value(const std::vector<Value>&)>> replies;

private:
    std::shared_ptr<ambra::Node> node_;
    std::shared_ptr<ambra::Publisher> publisher_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<ambra::BytesMessage> stream_;
    std::atomic<bool> stop_{false};
    std::thread streamer_;
};

// The map reads give once the stream has stopped and the maps on their way are in: two reads in
// a row give the same one.
std::shared_ptr<SensorCache> settled_map(RemoteCamera& cam) {
    std::shared_ptr<SensorCache> last;
    EXPECT_TRUE(eventually([&] {
        auto first = cam.get_data({OT::Rectify});
        last = cam.get_data({OT::Rectify});
        return first && first.get() == last.get();
    }));
    return last;
}

// The level of a map's rectified image (rectify_map(level) is flat).
int level_of(const std::shared_ptr<SensorCache>& data) {
    return data ? data->mat(OT::Rectify).at<cv::Vec3b>(0, 0)[0] : -1;
}

TEST(RemoteCamera, AsksTheSensorNodeForWhatItNeeds) {
    FakeSensorNode fake(unique_name("SN"));
    RemoteCamera cam(fake.serial, "10.1.2.3", {.rectify_size = cv::Size(400, 700)});
    EXPECT_EQ(cam.node_name(), fake.serial + "x");
    EXPECT_EQ(cam.master_ip(), "10.1.2.3");
    EXPECT_EQ(cam.rectify().img_sz(), cv::Size(400, 700));
    ASSERT_EQ(fake.actions(), (std::vector<std::string>{"reset_sensor", "calibrate"}));
    EXPECT_EQ(fake.calls()[0].args, (std::vector<Value>{400, 700}));

    // New types are asked for, with every type asked so far, and the first map is awaited.
    fake.stream(rectify_map(7));
    const auto [ok, image] = cam.get_raw_frame();
    ASSERT_TRUE(ok);
    EXPECT_EQ(image->at<cv::Vec3b>(699, 399), cv::Vec3b(7, 7, 7));
    ASSERT_TRUE(cam.get_data({OT::Depth, OT::Rectify}));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(types_of(calls[2].args.at(0)), std::set<OT>{OT::Rectify});
    EXPECT_EQ(types_of(calls[3].args.at(0)), (std::set<OT>{OT::Rectify, OT::Depth}));

    // Known types are read without asking; without new maps the newest one comes back, the same
    // object each time. Reads begin at least 10 ms apart.
    // Maps already on their way may still arrive: two reads in a row agree once they are in.
    fake.stream(std::nullopt);
    const auto start = Clock::now();
    EXPECT_TRUE(eventually([&] {
        const auto first = cam.get_data({OT::Rectify});
        const auto second = cam.get_data({});
        return first && first.get() == second.get();
    }));
    EXPECT_GE(seconds_since(start), 0.01);
    EXPECT_EQ(fake.calls().size(), 4u);

    // A camera without a node: reads fail, the rest does nothing.
    cam.release();
    cam.release();
    cam.reset_reference();
    EXPECT_EQ(fake.calls().size(), 4u);
    EXPECT_TRUE(cam.node_name().empty());
    EXPECT_THROW(cam.get_data({OT::Rectify}), AttributeError);
    EXPECT_THROW(cam.get_frame(), AttributeError);
}

TEST(RemoteCamera, ErrorReportsAndANewNodeKeepTheCamerasState) {
    FakeSensorNode fake(unique_name("SN"));
    std::atomic<int> reports{0};  // counted by the camera's subscriber until the camera goes
    RemoteCamera cam(fake.serial, "127.0.0.1");
    EXPECT_EQ(fake.actions(), std::vector<std::string>{"calibrate"});  // no size asked for
    EXPECT_EQ(cam.rectify().img_sz(), cv::Size(640, 480));
    cam._callback_manager().register_callback([&] { ++reports; });

    fake.stream(rectify_map(1));
    const auto data = cam.get_data({OT::Rectify, OT::Difference});
    ASSERT_TRUE(data);
    fake.stream(std::nullopt);
    // Maps already on their way may still arrive: take the kept one once they are in.
    const auto kept = settled_map(cam);
    ASSERT_TRUE(kept);
    const ambra::BytesMessage error(Value::dict({{"ERROR", "overheated"}}));
    ASSERT_TRUE(fake.publish_until(error, [&] { return reports > 0; }));
    EXPECT_FALSE(cam._connected());
    EXPECT_EQ(level_of(cam.get_data({OT::Rectify})), 1);  // error maps are not kept

    // A new node is asked for every type asked so far, and error reports still reach the
    // callbacks registered on the camera.
    cam.init(fake.serial);
    const auto calls = fake.calls();
    EXPECT_EQ(calls.back().action, "reset_fetch_types");
    EXPECT_EQ(types_of(calls.back().args.at(0)), (std::set<OT>{OT::Rectify, OT::Difference}));
    const int before = reports;
    ASSERT_TRUE(fake.publish_until(error, [&] { return reports > before; }));
    EXPECT_THROW(cam.init(3), TypeError);
}

TEST(RemoteCamera, AServiceThatNeverAnswersIsAClearError) {
    const std::string serial = unique_name("absent");
    const auto start = Clock::now();
    try {
        RemoteCamera cam(serial, "127.0.0.1");
        ADD_FAILURE() << "no sensor node answered";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Sensor service " + serial + " is not available");
    }
    EXPECT_GT(seconds_since(start), 3.9);
    EXPECT_THROW(RemoteCamera(std::nullopt, "127.0.0.1"), TypeError);
}

// The pickle of os.system("touch <path>"): building it would run a command.
std::string command_pickle(const std::string& path) {
    return "cposix\nsystem\n(S'touch " + path + "'\ntR.";
}

// An LZ4 frame header declaring `size` bytes of content, followed by the end mark.
std::string frame_declaring(unsigned long long size) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.contentSize = size;
    LZ4F_cctx* ctx = nullptr;
    LZ4F_createCompressionContext(&ctx, LZ4F_VERSION);
    std::string out(LZ4F_HEADER_SIZE_MAX, '\0');
    const size_t n = LZ4F_compressBegin(ctx, out.data(), out.size(), &prefs);
    LZ4F_freeCompressionContext(ctx);
    out.resize(LZ4F_isError(n) ? 0 : n);
    return out + std::string(4, '\0');
}

TEST(RemoteCamera, HostilePayloadsAreRefusedWithoutHarm) {
    // The camera's subscriber logs its refusals: the capture outlives the camera.
    testing::CoutCapture log;
    FakeSensorNode fake(unique_name("SN"));
    RemoteCamera cam(fake.serial, "127.0.0.1", {.rectify_size = cv::Size(400, 700)});
    fake.stream(rectify_map(5));
    ASSERT_TRUE(cam.get_data({OT::Rectify}));
    fake.stream(std::nullopt);
    ASSERT_EQ(level_of(settled_map(cam)), 5);

    testing::TempDir dir;
    const std::string valid = *ambra::BytesMessage(rectify_map(9)).data;
    // A pickle whose frame claims 2**64 - 1 bytes.
    const std::string huge_pickle = std::string("\x80\x04\x95", 3) + std::string(8, '\xff') + "].";
    SensorCache small;
    small.set(OT::Rectify, cv::Mat(350, 200, CV_8UC3, cv::Scalar::all(3)));
    struct Hostile {
        ambra::BytesMessage msg;
        const char* logged;  // in how the camera's node refused it
    };
    const std::vector<Hostile> hostile{
        {ambra::BytesMessage(
             Value::bytes(lz4_frame_compress(command_pickle((dir / "ran").string())))),
         "posix.system"},
        {ambra::BytesMessage(Value::bytes(valid.substr(0, valid.size() / 2))), "LZ4"},
        {ambra::BytesMessage(Value::bytes(frame_declaring(1ull << 60))), "LZ4"},
        {ambra::BytesMessage(Value::bytes(lz4_frame_compress(huge_pickle))), "pickle"},
        {ambra::BytesMessage(remote_data_value(small, {OT::Rectify})),
         "OutputType.Rectify is (350, 200, 3) uint8, not of the rectified size 400 x 700"},
        {ambra::BytesMessage(Value::list({1, 2, 3})), "the payload is a list, not a mapping"},
    };
    for (const Hostile& h : hostile) {
        const std::size_t before = log.text().size();
        for (int i = 0; i < 5; ++i) fake.publish_until(h.msg, [] { return true; });
        EXPECT_EQ(level_of(cam.get_data({OT::Rectify})), 5) << h.logged;
        EXPECT_TRUE(eventually([&] { return contains(log.text().substr(before), h.logged); }))
            << h.logged;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    EXPECT_TRUE(cam._connected());
    // The camera still takes good maps.
    ASSERT_TRUE(fake.publish_until(ambra::BytesMessage(rectify_map(9)),
                                   [&] { return level_of(cam.get_data({OT::Rectify})) == 9; }));
}

TEST(RemoteCamera, RuntimeExportIsTheSensorNodesBytes) {
    std::atomic<int> calls{0};  // before the node whose action counts it
    FakeSensorNode fake(unique_name("SN"));
    fake.replies["export_runtime"] = [&](const std::vector<Value>&) {
        return ++calls == 1 ? Value::bytes(std::string("\x00runtime", 8)) : Value("text");
    };
    RemoteCamera cam(fake.serial, "127.0.0.1");
    EXPECT_EQ(cam.export_runtime(), std::string("\x00runtime", 8));
    EXPECT_THROW(cam.export_runtime(), TypeError);

    // A node that never publishes: the first read waits for a map, later ones do not.
    auto start = Clock::now();
    const auto [ok, image] = cam.get_raw_frame();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(image);
    EXPECT_GT(seconds_since(start), 3.9);
    EXPECT_FALSE(cam.get_frame().first);
}

// ---- the remote configuration source ----

const Value& field_of(const Value& record, const std::string& name) {
    for (const auto& [field, v] : record.as_record().fields) {
        if (field == name) return v;
    }
    throw KeyError(name);
}

// The copy of a record value with field `name` replaced.
Value with_field(const Value& record, const std::string& name, Value value) {
    Record r = record.as_record();
    for (auto& [field, v] : r.fields) {
        if (field == name) v = std::move(value);
    }
    return Value(std::move(r));
}

// The configuration a serving computer holds: every field the remote source takes differs from
// the defaults of a local manager.
std::shared_ptr<ConfigManager> served_config() {
    auto c = std::make_shared<ConfigManager>(ConfigManager::Restore{});
    c->kwargs = Value::dict({{"fineness", 0.6}});
    c->sensor_config.set_data(
        {.sensor_type = SensorType::from_name("Thimble"), .force_calibrate_param = {{2, 3, 4}}});
    c->sensor_config.serial_number = "ServerSide";
    c->sensor_config.has_marker = false;
    c->marker_config = MarkerConfig{.x0 = 31, .y0 = 62, .dx = 44.5, .ncol = 8, .nrow = 16};
    c->rectify_config.rot = 2.5;
    c->rectify_config.trans_x = 3;
    c->rectify_config.trans_y = -4;
    c->rectify_config.scale = 1.25;
    c->rectify_config.padding = {1, 2, 3, 4};
    NdArray grid(DType::F64, {3, 4, 2});
    for (std::size_t i = 0; i < grid.size(); ++i) grid.ptr<double>()[i] = 10.0 * i + 0.5;
    c->rectify_config.base_grid = grid;
    return c;
}

ConfigManager local_config() {
    ConfigManager local(ConfigManager::Restore{});
    local.sensor_config.set_data({.sensor_type = SensorType::from_name("Halo")});
    local.rectify_config.width = 200;
    local.rectify_config.height = 350;
    return local;
}

// Every number is checked as it arrived, kind and range, before it is narrowed to the manager's
// int fields: a value that an int would wrap into range is refused, not taken.
TEST(RemoteConfig, ValuesAreCheckedAsTheyArrived) {
    const Value good = config_manager_to_value(*served_config());
    const auto decoded = remote_config_from_value(good);
    EXPECT_EQ(decoded->rectify_config.trans_x, 3);
    EXPECT_EQ(decoded->marker_config.ncol, 8);

    const int64_t wraps = (int64_t{1} << 32);  // + n arrives as n once narrowed to int
    NdArray far_grid(DType::F64, {3, 4, 2});
    far_grid.ptr<double>()[5] = std::nan("");
    struct Case {
        const char* record;
        const char* field;
        Value value;
    };
    const std::vector<Case> cases = {
        {"marker_config", "ncol", wraps + 5},
        {"marker_config", "width", wraps + 400},
        {"marker_config", "x0", int64_t{INT32_MIN}},
        {"marker_config", "dx", std::nan("")},
        {"rectify_config", "trans_x", int64_t{INT32_MIN}},
        {"rectify_config", "trans_y", wraps + 3},
        {"rectify_config", "trans_x", 100001},
        {"rectify_config", "width", wraps + 200},
        {"rectify_config", "padding", Value::list({1e10, 0, 0, 0})},
        {"rectify_config", "padding", Value::list({1, 2, 3})},
        {"rectify_config", "padding", Value::tuple({0, 0, 0, 1e10})},
        {"rectify_config", "padding", Value::set({1, 2, 3, 4})},
        {"rectify_config", "scale", 0.0},
        {"rectify_config", "rot", std::numeric_limits<double>::infinity()},
        {"rectify_config", "base_grid", far_grid},
        {"sensor_config", "force_calibrate_param", Value::list({1.0, 1e13})},
        {"sensor_config", "camera_id", wraps + 1},
        {"sensor_config", "default_raw_size", Value::tuple({wraps + 640, 480})},
        {"infer_config", "width", wraps + 1},
        {"infer_config", "machine_type",
         Value::enum_member("tavexsdk.tavexInterface.sensorEnum.MachineType", "X86", wraps + 0)},
    };
    for (const Case& c : cases) {
        const Value bad =
            with_field(good, c.record, with_field(field_of(good, c.record), c.field, c.value));
        EXPECT_THROW(remote_config_from_value(bad), ValueError)
            << c.record << "." << c.field << " = " << py_repr(c.value);
    }
    // The bounds themselves are taken.
    const Value edge =
        with_field(good, "rectify_config",
                   with_field(with_field(field_of(good, "rectify_config"), "trans_x", -100000),
                              "padding", Value::list({100000, -100000, 0.5, 0})));
    EXPECT_EQ(remote_config_from_value(edge)->rectify_config.trans_x, -100000);
    // Margins are any sequence, as the record takes them: a peer's tuple arrives as a tuple.
    allow_runtime_classes();
    const Value tuple_padding = pickle_loads(pickle_dumps(with_field(
        good, "rectify_config",
        with_field(field_of(good, "rectify_config"), "padding", Value::tuple({5, 6.5, -7, 8})))));
    EXPECT_EQ(remote_config_from_value(tuple_padding)->rectify_config.padding,
              (std::vector<double>{5, 6.5, -7, 8}));
}

// A reply whose rectifier grid is a chain of 30 lists, each ten references to the one below:
// 1.6 KB that stand for 10^30 points. It is refused as it is read, for what a walk of it visits,
// and, come as a value, by the configuration's checks before any of it is converted.
TEST(RemoteConfig, AGridOfSharedRowsIsRefusedAtOnce) {
    allow_runtime_classes();
    const Value good = config_manager_to_value(*served_config());
    Value chain = Value::list({0.5, 0.5});
    for (int level = 0; level < 30; ++level) chain = Value::list(std::vector<Value>(10, chain));
    const auto with_grid = [&](Value grid) {
        return with_field(good, "rectify_config",
                          with_field(field_of(good, "rectify_config"), "base_grid", grid));
    };
    EXPECT_THROW(remote_config_from_value(with_grid(chain)), ValueError);

    // The same chain as a peer writes it, with memo puts and gets, where the grid was.
    const auto index = [](char op, uint32_t i) {
        std::string out(1, op);
        for (int b = 0; b < 4; ++b) out += static_cast<char>(i >> (8 * b));
        return out;
    };
    const auto reply_of = [&](uint32_t levels) {
        const std::string half("G\x3f\xe0\0\0\0\0\0\0", 9);  // BINFLOAT 0.5
        std::string crafted = "](" + half + half + "e" + index('r', 100000);
        for (uint32_t level = 1; level <= levels; ++level) {
            crafted += "0](";  // POP: the level below is got from the memo
            for (int i = 0; i < 10; ++i) crafted += index('j', 100000 + level - 1);
            crafted += "e" + index('r', 100000 + level);
        }
        std::string reply = pickle_dumps(with_grid(Value("@grid@")));
        const std::string placeholder = "\x8c\x06@grid@";
        const std::size_t at = reply.find(placeholder);
        EXPECT_EQ(reply.substr(0, 3), "\x80\x04\x95");  // one frame, whose length grows
        uint64_t frame = 0;
        std::memcpy(&frame, reply.data() + 3, 8);
        frame += crafted.size() - placeholder.size();
        std::memcpy(reply.data() + 3, &frame, 8);
        reply.replace(at, placeholder.size(), crafted);
        ambra::ServiceResponse response;
        response.ret = reply;
        return response;
    };
    // Ten rows of ten points read, and are taken.
    const auto grid = remote_config_from_value(reply_of(2).get_ret())->rectify_config.base_grid;
    EXPECT_EQ(grid.shape(), (std::vector<int64_t>{10, 10, 2}));
    const ambra::ServiceResponse hostile = reply_of(30);
    EXPECT_LT(hostile.ret->size(), 4096u);
    try {
        hostile.get_ret();
        ADD_FAILURE() << "the reply was read";
    } catch (const DecodeError& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("payload exceeds the walk limit: a walk of its value", 0),
            0u)
            << e.what();
    }
}

TEST(RemoteConfig, TakesTheFirstSaneConfigurationOfTheSensorNode) {
    const auto served = served_config();
    const Value good = config_manager_to_value(*served);
    const Value rectify = field_of(good, "rectify_config");
    NdArray flat(DType::F64, {24, 2});
    // Not a configuration, a grid of the wrong shape, then a shift out of range: no answer each
    // time, and nothing of them is applied.
    std::atomic<int> tries{0};
    FakeSensorNode fake(unique_name("SN"));  // after what its action reads
    fake.replies["config"] = [&](const std::vector<Value>&) {
        switch (++tries) {
            case 1:
                return Value("ConfigManager");
            case 2:
                return with_field(good, "rectify_config", with_field(rectify, "base_grid", flat));
            case 3:  // a shift that an int holds but no check may take
                return with_field(good, "rectify_config",
                                  with_field(rectify, "trans_x", int64_t{INT32_MIN}));
            default:
                return good;
        }
    };
    ConfigManager local = local_config();
    testing::CoutCapture out;
    ASSERT_TRUE(local.readConfigFromRemote(fake.serial, unique_name("ip")));
    EXPECT_EQ(tries, 4);
    EXPECT_TRUE(
        contains(out.text(), "Remote sensor " + fake.serial + " initialized successfully."));
    EXPECT_EQ(fake.actions(), std::vector<std::string>(4, "config"));

    const SensorConfig& s = local.sensor_config;
    EXPECT_EQ(s.sensor_type->name(), "Thimble");
    EXPECT_EQ(s.force_calibrate_param, (std::vector<double>{2, 3, 4}));
    EXPECT_FALSE(s.has_marker);
    EXPECT_EQ(s.serial_number, fake.serial);
    EXPECT_EQ(s.default_raw_size, served->sensor_config.default_raw_size);  // Thimble's file
    EXPECT_EQ(local.marker_config.to_dict(), served->marker_config.to_dict());
    const RectifyConfig& r = local.rectify_config;
    EXPECT_EQ(r.width, 200);  // the rectified size stays the local one
    EXPECT_EQ(r.height, 350);
    EXPECT_EQ(r.rot, 2.5);
    EXPECT_EQ(r.trans_x, 3);
    EXPECT_EQ(r.trans_y, -4);
    EXPECT_EQ(r.scale, 1.25);
    EXPECT_EQ(r.padding, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_TRUE(r.base_grid.equals(served->rectify_config.base_grid));
}

TEST(RemoteConfig, StartsAnOfflineSensorThroughItsServingComputer) {
    const std::string serial = unique_name("SN");
    // A dotted address, as users give it: DDS refuses dots in topic names.
    const int pid = static_cast<int>(getpid());
    const std::string ip =
        "127." + std::to_string(pid % 256) + "." + std::to_string(pid / 256 % 256) + ".7";
    EXPECT_EQ(master_service_name("192.168.0.12"), "master_192_168_0_12");
    std::unique_ptr<FakeSensorNode> started;
    std::mutex m;
    std::vector<Value> launches;
    ambra::Node master(master_service_name(ip), 0, "FATAL");
    master.create_service(master_service_name(ip))
        ->register_callback("launch_sensor", [&](const std::vector<Value>& args, const Dict&) {
            std::lock_guard lock(m);
            launches.push_back(args.at(0));
            started = std::make_unique<FakeSensorNode>(serial);
            started->replies["config"] = [](const std::vector<Value>&) {
                return config_manager_to_value(*served_config());
            };
            return Value(false);  // anything but nothing counts as accepted
        });
    ConfigManager local = local_config();
    testing::CoutCapture out;
    ASSERT_TRUE(local.readConfigFromRemote(serial, ip));
    EXPECT_EQ(launches, std::vector<Value>{serial});
    EXPECT_EQ(local.sensor_config.sensor_type->name(), "Thimble");
    std::lock_guard lock(m);
    started.reset();
}

TEST(RemoteConfig, ALaunchWhoseNodeNeverAnswersIsAClearError) {
    const std::string serial = unique_name("SN");
    const std::string ip = unique_name("ip");
    ambra::Node master("master_" + ip, 0, "FATAL");
    master.create_service("master_" + ip)
        ->register_callback("launch_sensor",
                            [](const std::vector<Value>&, const Dict&) { return Value(true); });
    ConfigManager local = local_config();
    testing::CoutCapture out;
    const auto start = Clock::now();
    try {
        local.readConfigFromRemote(serial, ip);
        ADD_FAILURE() << "no sensor node answered";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Sensor service " + serial + " is not available");
    }
    EXPECT_GT(seconds_since(start), 12.9);  // three probes, then 10 s for the node's service
    EXPECT_TRUE(
        contains(out.text(), "Error in TmpNode: Sensor service " + serial + " is not available"));
}

TEST(RemoteConfig, FailuresEndWithAnErrorAndTheNodeShutDown) {
    const std::string serial = unique_name("SN");
    {
        // Nobody answers: neither the sensor node nor the serving computer.
        ConfigManager local = local_config();
        testing::CoutCapture out;
        try {
            local.readConfigFromRemote(serial, unique_name("ip"));
            ADD_FAILURE() << "nothing answered";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to launch sensor " + serial);
        }
        EXPECT_TRUE(contains(out.text(), "Error in TmpNode: Failed to launch sensor " + serial));
        EXPECT_EQ(local.sensor_config.sensor_type->name(), "Halo");
    }
    {
        // A node that never sends a sane configuration: a sensor type that is no type of this
        // kit (a path), never looked up as a file.
        const Value good = config_manager_to_value(*served_config());
        const Value sensor = field_of(good, "sensor_config");
        const Value bad = with_field(
            good, "sensor_config",
            with_field(sensor, "sensor_type",
                       Value::enum_member("tavexsdk.tavexInterface.sensorEnum.SensorType",
                                          "../../../etc/passwd", "../../../etc/passwd")));
        FakeSensorNode fake(serial);  // after what its action reads
        fake.replies["config"] = [&](const std::vector<Value>&) { return bad; };
        ConfigManager local = local_config();
        testing::CoutCapture out;
        const auto start = Clock::now();
        try {
            local.readConfigFromRemote(serial, "127.0.0.1");
            ADD_FAILURE() << "no configuration was sane";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to initialize sensor " + serial);
        }
        // Asked again every second for 15 s: more than once, and at most once a second (how many
        // times in between: as busy as the machine is).
        EXPECT_GT(seconds_since(start), 14.9);
        const auto asked = fake.actions();
        const auto configs = std::count(asked.begin(), asked.end(), "config");
        EXPECT_GE(configs, 3);
        EXPECT_LE(configs, 17);
        EXPECT_EQ(local.sensor_config.sensor_type->name(), "Halo");
        EXPECT_EQ(local.rectify_config.base_grid.shape(), (std::vector<int64_t>{7, 12, 2}));
    }
}

}  // namespace
}  // namespace tavex
