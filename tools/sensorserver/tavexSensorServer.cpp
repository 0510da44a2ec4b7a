// tavex_sensor_server: a TEST sensor server. It plays the serving computer of a remote sensor for
// the kit's tests, benchmarks and demos: it replays a recording through a Virtual sensor and
// offers, over the kit's middleware, what a remote sensor's users call:
//   - service "master_<ip>" (dots as underscores; also the node's name): "launch_sensor" (starts
//   the sensor node of a
//     serial number from its own table, refuses any other) and "system_info";
//   - service "<serial>": "config", "reset_sensor", "calibrate", "reset_fetch_types",
//     "export_runtime";
//   - topic "<serial>": one mapping per tick of the requested base outputs.
// It is not a sensor driver and serves no real hardware.
//
// Usage: tavex_sensor_server [--ip 127.0.0.1] [--serial SN] [--recording FILE.h5] [--rate HZ]
//                            [--no-sensor-node] [--hold-first-frame] [--error-after N]
//   --no-sensor-node    start only the master; the sensor node starts on "launch_sensor"
//   --hold-first-frame  publish, for ever, the outputs of the first frame read after the sensor
//                       opened (recording frame 2: frame 0 is its reference, frame 1 its marker
//                       check), so that they can be compared with a local sensor's; the reference
//                       then never changes ("calibrate" is answered and ignored)
//   --error-after N     after N data mappings, publish error reports ({"ERROR": ...}) only
// It prints READY once its services are up, and stops on SIGINT or SIGTERM. Run it only with a
// loopback-only DDS configuration (CYCLONEDDS_URI) unless peers elsewhere must reach it.
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ambra/context.h"
#include "ambra/node.h"
#include "halo/camera.h"
#include "halo/remoteCamera.h"
#include "tavexInterface/DAGRunner.h"
#include "tavexInterface/TavexSensor.h"
#include "tavexInterface/configManager.h"
#include "tavexInterface/dataProcessor.h"
#include "tavexInterface/runtimeCodec.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace fs = std::filesystem;
using tavex::OutputType;
using tavex::SensorCache;
using tavex::Value;

namespace {

struct Args {
    std::string ip = "127.0.0.1";
    std::string serial = "TestSensor";
    fs::path recording;
    double rate = 30.0;
    bool no_sensor_node = false;
    bool hold_first_frame = false;
    std::optional<long> error_after;
};

const char* const kUsage =
    "usage: tavex_sensor_server [--ip IP] [--serial SN] [--recording FILE.h5] [--rate HZ]\n"
    "                           [--no-sensor-node] [--hold-first-frame] [--error-after N]\n"
    "A TEST sensor server: it replays a recording (default: the sample recording) as sensor SN\n"
    "(default TestSensor) served from IP (default 127.0.0.1), publishing at HZ (default 30).\n"
    "SN names DDS topics: ASCII letters, digits, '_' and '/', not starting with a digit.\n"
    "  --no-sensor-node    start only the master; the sensor node starts on launch_sensor\n"
    "  --hold-first-frame  publish the outputs of one frame for ever (the first read after\n"
    "                      the sensor opened); calibrate then keeps the reference\n"
    "  --error-after N     after N data maps, publish error reports only\n";

[[noreturn]] void usage(const std::string& error) {
    std::cerr << "tavex_sensor_server: " << error << "\n" << kUsage;
    std::exit(2);
}

long parse_long(const std::string& text, const char* name) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
        usage(std::string("bad value for ") + name + ": " + text);
    }
    return v;
}

Args parse(int argc, char** argv) {
    Args a;
    a.recording = tavex::package_dir() / "samples" / "sample_recording.h5";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + arg);
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--ip") {
            a.ip = value();
        } else if (arg == "--serial") {
            a.serial = value();
        } else if (arg == "--recording") {
            a.recording = value();
        } else if (arg == "--rate") {
            a.rate = static_cast<double>(parse_long(value(), "--rate"));
            if (a.rate < 1 || a.rate > 1000) usage("--rate must be 1 .. 1000");
        } else if (arg == "--no-sensor-node") {
            a.no_sensor_node = true;
        } else if (arg == "--hold-first-frame") {
            a.hold_first_frame = true;
        } else if (arg == "--error-after") {
            a.error_after = parse_long(value(), "--error-after");
        } else {
            usage("unknown argument " + arg);
        }
    }
    try {
        tavex::check_remote_serial_number(a.serial);
    } catch (const std::exception& e) {
        usage(e.what());
    }
    return a;
}

int int_argument(const std::vector<Value>& args, std::size_t i, int lo, int hi) {
    if (args.size() <= i || !args[i].is_int()) throw tavex::TypeError("expected an integer");
    const int64_t v = args[i].as_int();
    if (v < lo || v > hi) throw tavex::ValueError("argument out of range");
    return static_cast<int>(v);
}

// The sensor node: a replayed sensor behind the service and the topic of its serial number.
class SensorNode {
public:
    explicit SensorNode(const Args& args) : args_(args) {
        sensor_ = tavex::Sensor::create(
            {.cam_id = std::nullopt, .use_gpu = false, .video_path = args.recording.string()});
        // The replayed sensor stands for the sensor of this serial number (runtime exports).
        sensor_->_config_manager()->sensor_config.serial_number = args.serial;
        size_ = sensor_->rectify_size();
        if (args.hold_first_frame) held_ = read_frame();

        node_ = std::make_shared<ambra::Node>(args.serial + "_node", 0, "WARNING");
        publisher_ = node_->create_publisher<ambra::BytesMessage>(args.serial);
        auto server = node_->create_service(args.serial);
        auto action = [this, server](const std::string& name, auto body) {
            server->register_callback(
                name, [this, body](const std::vector<Value>& a, const tavex::Dict&) {
                    std::lock_guard lock(mutex_);
                    return body(a);
                });
        };
        action("config", [this](const std::vector<Value>&) {
            return tavex::config_manager_to_value(*sensor_->_config_manager());
        });
        action("reset_sensor", [this](const std::vector<Value>& a) { return reset_sensor(a); });
        action("calibrate", [this](const std::vector<Value>&) {
            if (!held_) take_reference();
            return Value(true);
        });
        action("reset_fetch_types",
               [this](const std::vector<Value>& a) { return reset_fetch_types(a); });
        action("export_runtime", [this](const std::vector<Value>&) {
            const tavex::RuntimeExport out = sensor_->exportRuntimeConfig(".", true);
            return out.bytes ? Value::bytes(*out.bytes) : Value();
        });
        timer_ = node_->create_timer(1000.0 / args.rate, [this] { tick(); });
    }

    void shutdown() {
        node_->shutdown();
        std::lock_guard lock(mutex_);
        sensor_->release();
        std::cout << "sensor node " << args_.serial << " published " << published_ << " data maps"
                  << std::endl;
    }

private:
    cv::Mat read_frame() {
        auto [ok, frame] = sensor_->_real_camera()->get_frame();
        if (!ok || !frame) throw tavex::RuntimeError("the recording gave no frame");
        return *frame;
    }

    // The next frame at the rectified size the remote camera asked for.
    cv::Mat next_frame() {
        cv::Mat frame = held_ ? *held_ : read_frame();
        if (frame.size() != size_) cv::resize(frame, frame, size_, 0, 0, cv::INTER_LINEAR);
        return frame;
    }

    void take_reference() {
        const cv::Mat frame = next_frame();
        sensor_->_dag_runner()->resetReferenceImage(
            tavex::convertUint8ToInfer(frame, sensor_->infer_size()));
    }

    Value reset_sensor(const std::vector<Value>& a) {
        const cv::Size size(int_argument(a, 0, 16, 4096), int_argument(a, 1, 16, 4096));
        if (size == size_) return Value(true);
        size_ = size;
        held_message_.reset();
        tavex::ConfigManager& config = *sensor_->_config_manager();
        config.rectify_config.width = size.width;
        config.rectify_config.height = size.height;
        if (!held_) take_reference();
        return Value(true);
    }

    Value reset_fetch_types(const std::vector<Value>& a) {
        if (a.size() != 1 || !(a[0].is_set() || a[0].is_sequence())) {
            throw tavex::TypeError("reset_fetch_types takes one set of output types");
        }
        std::vector<OutputType> wanted;
        for (OutputType t : tavex::RemoteDAGRunner::_remote_types()) {
            for (const Value& item : a[0].items()) {
                if (tavex::output_type_from_value(item) == t) {
                    wanted.push_back(t);
                    break;
                }
            }
        }
        types_ = std::move(wanted);
        held_message_.reset();
        return Value(true);
    }

    void tick() {
        std::unique_lock lock(mutex_);
        if (types_.empty()) return;
        if (args_.error_after && published_ >= *args_.error_after) {
            lock.unlock();
            publisher_->publish(ambra::BytesMessage(
                Value::dict({{"ERROR", "test server: the sensor reports an error"}})));
            return;
        }
        ++published_;
        // A held frame's map never changes: it is made once per set of types and size.
        if (held_ && held_message_) {
            const ambra::BytesMessage msg = *held_message_;
            lock.unlock();
            publisher_->publish(msg);
            return;
        }
        SensorCache cache;
        const cv::Mat frame = next_frame();
        cache.set(OutputType::Raw, frame);
        cache.set(OutputType::Rectify, frame);
        tavex::DAGBase& runner = *sensor_->_dag_runner();
        {
            // Base types beyond the public request bound (ImgMarkerEnhance) are wanted too, so
            // the table is walked directly.
            auto request = runner.lock_requests();
            cache.mark();
            for (OutputType t : types_) runner._getOutputType(t, cache);
            cache.unmark();
        }
        const std::vector<OutputType> types = types_;
        const cv::Size size = size_;
        const bool held = held_.has_value();
        lock.unlock();
        // Encoding and sending need no lock: the services answer meanwhile.
        ambra::BytesMessage msg(tavex::remote_data_value(cache, types));
        publisher_->publish(msg);
        if (held) {
            lock.lock();
            if (types == types_ && size == size_) held_message_ = std::move(msg);
        }
    }

    const Args args_;
    std::mutex mutex_;  // the sensor is used by the service's and the timer's threads
    std::shared_ptr<tavex::Sensor> sensor_;
    cv::Size size_;
    std::optional<cv::Mat> held_;
    std::optional<ambra::BytesMessage> held_message_;
    std::vector<OutputType> types_;
    long published_ = 0;
    std::shared_ptr<ambra::Node> node_;
    std::shared_ptr<ambra::Publisher> publisher_;
    std::shared_ptr<ambra::Timer> timer_;
};

class Master {
public:
    explicit Master(const Args& args) : args_(args) {
        const std::string name = tavex::master_service_name(args.ip);
        node_ = std::make_shared<ambra::Node>(name, 0, "WARNING");
        auto server = node_->create_service(name);
        server->register_callback(
            "launch_sensor",
            [this](const std::vector<Value>& a, const tavex::Dict&) { return launch_sensor(a); });
        server->register_callback(
            "system_info", [this](const std::vector<Value>&, const tavex::Dict&) {
                return Value::dict(
                    {{"sensor_dict",
                      Value::dict({{args_.serial, "test sensor replaying " +
                                                      args_.recording.filename().string()}})},
                     {"cams", Value::list()},
                     {"tavexsdk_ver", "1.7.0"},
                     {"tavexclasp_ver", "test server"}});
            });
        // A sensor node that cannot start now fails the server, before it reports READY.
        if (!args.no_sensor_node) start_sensor_node();
    }

    ~Master() {
        if (starter_.joinable()) starter_.join();
    }

    void shutdown() {
        node_->shutdown();
        if (starter_.joinable()) starter_.join();
        std::lock_guard lock(mutex_);
        if (sensor_node_) sensor_node_->shutdown();
    }

private:
    // Only a serial number of the server's own table is started; its text builds nothing.
    Value launch_sensor(const std::vector<Value>& a) {
        if (a.size() != 1 || !a[0].is_str() || a[0].as_str() != args_.serial) return Value();
        std::lock_guard lock(mutex_);
        if (!sensor_node_ && !starting_) {
            starting_ = true;
            // Opening the sensor takes a while: the reply says it is being started.
            starter_ = std::thread([this] {
                // A failure here is reported, and the master keeps serving.
                try {
                    start_sensor_node();
                } catch (const std::exception& e) {
                    std::cerr << "tavex_sensor_server: cannot start the sensor node: " << e.what()
                              << std::endl;
                }
            });
        }
        return Value(true);
    }

    void start_sensor_node() {
        auto node = std::make_unique<SensorNode>(args_);
        std::lock_guard lock(mutex_);
        sensor_node_ = std::move(node);
        std::cout << "sensor node " << args_.serial << " started" << std::endl;
    }

    const Args args_;
    std::shared_ptr<ambra::Node> node_;
    std::mutex mutex_;
    std::unique_ptr<SensorNode> sensor_node_;
    bool starting_ = false;
    std::thread starter_;
};

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    try {
        ambra::init("WARNING");
        tavex::allow_runtime_classes();  // requests carry output types
        std::cout << "tavex_sensor_server: a TEST sensor server replaying "
                  << args.recording.string() << " as sensor " << args.serial << std::endl;
        Master master(args);
        std::cout << "READY" << std::endl;
        ambra::spin();
        master.shutdown();
    } catch (const std::exception& e) {
        std::cerr << "tavex_sensor_server: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
