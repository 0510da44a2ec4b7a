// The model reader's parent side (modelImport.h).
#include "rova/items/modelImport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "rova/items/modelRecords.h"
#include "utils/errors.h"
#include "utils/paths.h"

#ifndef TAVEX_MODEL_READER_DIR
#error "TAVEX_MODEL_READER_DIR must name the reader's folder below the package folder"
#endif

extern char** environ;

namespace rova::model_import {

namespace records = model_records;
using tavex::DType;
using tavex::NdArray;

namespace {

std::uint64_t setting(const char* name, std::uint64_t fallback, std::uint64_t least) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    // Up to a day, or a tebibyte: any larger number is a mistake, and must not overflow below.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
    std::uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= kMost; ++p) value = value * 10 + (*p - '0');
    if (*p != '\0' || value < least || value > kMost)
        throw tavex::ValueError(fmt::format("{} must be a whole number from {} to {}, not '{}'",
                                            name, least, kMost, text));
    return value;
}

// ---------------------------------------------------------------------------------------------
// Reading the answer

[[noreturn]] void inconsistent(const std::string& what) {
    throw tavex::ValueError("the model reader's answer is inconsistent: " + what);
}

// The bytes of a record, taken in order; nothing is read past them.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    template <class T>
    T get(const char* what) {
        T value;
        std::memcpy(&value, take(1, sizeof(T), what).data(), sizeof(T));
        return value;
    }
    // `count` items of `size` bytes, checked against what is left.
    std::string_view take(std::uint64_t count, std::size_t size, const char* what) {
        const std::uint64_t left = bytes_.size() - pos_;
        if (size != 0 && count > left / size)
            inconsistent(fmt::format("{} {} of {} bytes, {} bytes left", count, what, size, left));
        const std::string_view out = bytes_.substr(pos_, count * size);
        pos_ += count * size;
        return out;
    }
    bool done() const { return pos_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - pos_; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

NdArray floatRows(Cursor& in, std::uint32_t rows, int64_t columns, const char* what) {
    const std::string_view bytes = in.take(rows, columns * sizeof(float), what);
    NdArray out(DType::F32, {static_cast<int64_t>(rows), columns});
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

MaterialDict readMaterial(Cursor& in) {
    MaterialDict d;
    const auto present = in.get<std::uint8_t>("material flags");
    const auto colour = [&](std::uint8_t bit) -> std::optional<std::vector<double>> {
        if (!(present & bit)) return std::nullopt;
        const float r = in.get<float>("colour"), g = in.get<float>("colour"),
                    b = in.get<float>("colour");
        return std::vector<double>{r, g, b};
    };
    d.COLOR_AMBIENT = colour(records::kAmbient);
    d.COLOR_DIFFUSE = colour(records::kDiffuse);
    d.COLOR_SPECULAR = colour(records::kSpecular);
    if (present & records::kShininess) d.SHININESS = in.get<float>("shininess");
    if (present & records::kOpacity) d.OPACITY = in.get<float>("opacity");
    const auto types = in.get<std::uint32_t>("texture type count");
    TexturePaths textures;
    for (std::uint32_t t = 0; t < types; ++t) {
        std::pair<TextureKey, std::vector<std::string>> entry;
        entry.first.emplace<int>(static_cast<int>(in.get<std::uint32_t>("texture type")));
        const auto paths = in.get<std::uint32_t>("texture path count");
        for (std::uint32_t p = 0; p < paths; ++p) {
            const auto length = in.get<std::uint32_t>("texture path length");
            entry.second.emplace_back(in.take(length, 1, "texture path bytes"));
        }
        if (entry.second.empty()) inconsistent("a texture type without paths");
        textures.push_back(std::move(entry));
    }
    if (!textures.empty()) d.TEXTURES = std::move(textures);
    return d;
}

ImportedMesh readMesh(Cursor& in) {
    ImportedMesh mesh;
    const auto n = in.get<std::uint32_t>("vertex count");
    const auto present = in.get<std::uint8_t>("mesh flags");
    mesh.vertices = floatRows(in, n, 3, "positions");
    if (present & records::kNormals) mesh.normals = floatRows(in, n, 3, "normals");
    if (present & records::kTexcoords) mesh.texcoords = floatRows(in, n, 2, "texture coordinates");
    mesh.material_index = in.get<std::uint32_t>("material index");

    const auto faces = in.get<std::uint32_t>("face count");
    const auto size = in.get<std::uint8_t>("face size");
    std::vector<std::uint32_t> sizes;
    std::uint64_t total = std::uint64_t{faces} * size;
    if (size == 0) {
        const std::string_view bytes = in.take(faces, sizeof(std::uint32_t), "face sizes");
        sizes.resize(faces);
        std::memcpy(sizes.data(), bytes.data(), bytes.size());
        for (const std::uint32_t s : sizes) {
            if (s == 0) inconsistent("a face without vertices");
            total += s;
        }
    }
    const std::string_view bytes = in.take(total, sizeof(std::uint32_t), "vertex indices");
    const auto indexAt = [&](std::uint64_t i) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
        if (v >= n) inconsistent(fmt::format("vertex index {} of a mesh of {} vertices", v, n));
        return v;
    };
    if (size == 3) {  // triangles, as nearly every mesh holds after the triangulation
        NdArray rows(DType::U32, {static_cast<int64_t>(faces), 3});
        auto* out = rows.ptr<std::uint32_t>();
        for (std::uint64_t i = 0; i < total; ++i) out[i] = indexAt(i);
        mesh.faces = std::move(rows);
    } else {
        std::vector<std::vector<int64_t>> lists(faces);
        std::uint64_t i = 0;
        for (std::uint32_t f = 0; f < faces; ++f) {
            lists[f].resize(size != 0 ? size : sizes[f]);
            for (auto& v : lists[f]) v = indexAt(i++);
        }
        mesh.faces = std::move(lists);
    }
    return mesh;
}

// ---------------------------------------------------------------------------------------------
// The reader process

using Clock = std::chrono::steady_clock;

// A started reader and the read end of its answer: killed (when still running) and reaped on
// every way out.
class Reader {
public:
    Reader(const std::filesystem::path& program, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) startFailed(program, errno);
        answer_ = fds[0];
        // The write end is moved above the descriptors the reader gets, so that giving those
        // cannot close it (a process may run with its standard streams closed).
        if (fds[1] <= records::kAnswerFd) {
            const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, records::kAnswerFd + 1);
            ::close(fds[1]);
            fds[1] = moved;
            if (moved < 0) {
                const int err = errno;
                ::close(answer_);
                answer_ = -1;
                startFailed(program, err);
            }
        }
        // A larger pipe takes a large scene in fewer steps (best effort).
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], records::kAnswerFd);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Whatever else this process has open (without close-on-exec) stays here.
        posix_spawn_file_actions_addclosefrom_np(&actions, records::kAnswerFd + 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = readerEnvironment();
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        const int err = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        if (err != 0) {
            pid_ = -1;
            ::close(answer_);  // no destructor runs for a constructor that throws
            answer_ = -1;
            startFailed(program, err);
        }
    }
    ~Reader() {
        if (answer_ >= 0) ::close(answer_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the answer until the reader closes it: true, or false at `deadline` (the reader is
    // still running). More than `cap` bytes: ValueError.
    bool read(std::string& out, Clock::time_point deadline, std::uint64_t cap) {
        std::vector<char> chunk(std::size_t{1} << 20);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{answer_, POLLIN, 0};
            const int ready =
                ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR)
                throw tavex::OSError(std::string("cannot wait for the model reader: ") +
                                     std::strerror(errno));
            if (ready <= 0) continue;
            const ssize_t n = ::read(answer_, chunk.data(), chunk.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                throw tavex::OSError(std::string("cannot read the model reader's answer: ") +
                                     std::strerror(errno));
            if (n == 0) return true;
            if (n > 0) out.append(chunk.data(), static_cast<std::size_t>(n));
            if (out.size() > cap)
                throw tavex::ValueError(
                    fmt::format("the model reader answered more than {} MiB", cap >> 20));
        }
    }
    // The reader's end: its exit status, minus the signal that ended it, or nothing at
    // `deadline`. An application that reaps children itself leaves none to wait for: 0.
    std::optional<int> wait(Clock::time_point deadline) {
        // It closed its answer a moment before it ends: short naps, then longer ones.
        auto nap = std::chrono::microseconds(50);
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || (got < 0 && errno == ECHILD)) {
                pid_ = -1;
                if (got < 0) return 0;
                return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            }
            if (got < 0 && errno != EINTR)
                throw tavex::OSError(std::string("cannot wait for the model reader: ") +
                                     std::strerror(errno));
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(nap);
            nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(5));
        }
    }

private:
    // This process's environment, with the reader's allocator asked to back its heap with huge
    // pages where the system gives them on request: a new process touches every page of what
    // the import allocates for the first time, and on virtual machines each such fault is
    // dear (a 1 MB COLLADA file: 19,000 faults and 0.7 s, against 3,000 and 0.2 s).
    static std::vector<std::string> readerEnvironment() {
        constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
        constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
        std::vector<std::string> env;
        std::string tunables;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with(kTunables)) {
                tunables = entry.substr(kTunables.size());
            } else {
                env.emplace_back(entry);
            }
        }
        if (tunables.find("glibc.malloc.hugetlb") == std::string::npos)
            tunables += (tunables.empty() ? "" : ":") + std::string(kHugePages);
        env.push_back(std::string(kTunables) + tunables);
        return env;
    }
    [[noreturn]] static void startFailed(const std::filesystem::path& program, int err) {
        throw tavex::ValueError(
            fmt::format("the model reader '{}' cannot be started: [Errno {}] {}", program.string(),
                        err, std::strerror(err)));
    }

    pid_t pid_ = -1;
    int answer_ = -1;
};

std::string signalName(int signal) {
    const char* text = ::strsignal(signal);
    return text != nullptr ? text : "signal " + std::to_string(signal);
}

}  // namespace

Limits limits() {
    Limits l;
    l.memory_mib = setting("TAVEX_MODEL_MEMORY_MIB", l.memory_mib, 64);
    l.cpu_seconds = setting("TAVEX_MODEL_CPU_SECONDS", l.cpu_seconds, 1);
    l.timeout_seconds = setting("TAVEX_MODEL_TIMEOUT_SECONDS", l.timeout_seconds, 1);
    return l;
}

std::filesystem::path reader_program() {
    return tavex::package_dir() / TAVEX_MODEL_READER_DIR / "tavex_model_reader";
}

ImportedScene parse_scene(std::string_view bytes) {
    Cursor in(bytes);
    ImportedScene scene;
    const auto materials = in.get<std::uint32_t>("material count");
    // Each material takes at least its flags and its texture type count.
    if (materials > in.left() / 5)
        inconsistent(fmt::format("{} materials in {} bytes", materials, in.left()));
    scene.materials.reserve(materials);
    for (std::uint32_t m = 0; m < materials; ++m) scene.materials.push_back(readMaterial(in));
    const auto meshes = in.get<std::uint32_t>("mesh count");
    // Each mesh takes at least its counts, flags, material index and face size.
    if (meshes > in.left() / 14)
        inconsistent(fmt::format("{} meshes in {} bytes", meshes, in.left()));
    scene.meshes.reserve(meshes);
    for (std::uint32_t m = 0; m < meshes; ++m) scene.meshes.push_back(readMesh(in));
    if (!in.done()) inconsistent(fmt::format("{} bytes after the scene", in.left()));
    return scene;
}

Answer parse_answer(std::string_view bytes) {
    Answer answer;
    Cursor in(bytes);
    while (!in.done()) {
        const auto tag = in.get<char>("frame tag");
        const auto length = in.get<std::uint64_t>("frame length");
        const std::string_view payload = in.take(length, 1, "frame bytes");
        if (tag == records::kWarning) {
            answer.warnings.emplace_back(payload);
        } else if (tag == records::kError && !answer.error && !answer.scene) {
            answer.error.emplace(payload);
        } else if (tag == records::kScene && !answer.error && !answer.scene) {
            answer.scene = parse_scene(payload);
        } else {
            inconsistent(fmt::format("an unexpected frame {}",
                                     static_cast<int>(static_cast<unsigned char>(tag))));
        }
    }
    if (!answer.error && !answer.scene) inconsistent("no scene and no error");
    return answer;
}

ImportedScene import_model(const Request& request, const Limits& limits) {
    std::vector<std::string> args{std::to_string(request.flags), std::to_string(limits.memory_mib),
                                  std::to_string(limits.cpu_seconds), request.model.string(),
                                  request.imported};
    for (const auto& root : request.roots) args.push_back(root.string());
    const auto deadline = Clock::now() + std::chrono::seconds(limits.timeout_seconds);
    Reader reader(reader_program(), args);
    std::string bytes;
    const bool closed = reader.read(bytes, deadline, limits.memory_mib << 20);
    const std::optional<int> status = closed ? reader.wait(deadline) : std::nullopt;
    if (!status)
        throw tavex::ValueError(
            fmt::format("the importer took longer than {} s on it (TAVEX_MODEL_TIMEOUT_SECONDS)",
                        limits.timeout_seconds));
    if (*status == records::kExitOutOfMemory)
        throw tavex::ValueError(
            fmt::format("the importer needed more than {} MiB for it (TAVEX_MODEL_MEMORY_MIB)",
                        limits.memory_mib));
    if (*status == -SIGKILL)
        throw tavex::ValueError("the model reader was killed while it imported it");
    if (*status == -SIGXCPU)
        throw tavex::ValueError(
            fmt::format("the importer took longer than {} s of processor time on it "
                        "(TAVEX_MODEL_CPU_SECONDS)",
                        limits.cpu_seconds));
    if (*status < 0)
        throw tavex::ValueError("the importer crashed on it (" + signalName(-*status) + ")");
    if (*status != 0)
        throw tavex::ValueError(fmt::format("the model reader ended with status {}", *status));
    Answer answer = parse_answer(bytes);
    bytes = std::string();
    for (const std::string& text : answer.warnings) tavex::warn("RuntimeWarning", text);
    if (answer.error) throw tavex::ValueError(*answer.error);
    return std::move(*answer.scene);
}

}  // namespace rova::model_import
