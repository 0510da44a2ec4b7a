// The model reader's parent side (modelImport.h).
#include "rova/items/modelImport.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_set>
#include <utility>

#include "rova/items/assetPath.h"
#include "rova/items/modelRecords.h"
#include "utils/errors.h"
#include "utils/paths.h"
#include "utils/value/value.h"

#ifndef TAVEX_MODEL_READER_DIR
#error "TAVEX_MODEL_READER_DIR must name the reader's folder below the package folder"
#endif

namespace rova::model_import {

namespace records = model_records;
using tavex::ConfinedError;
using tavex::DType;
using tavex::NdArray;

namespace {

constexpr std::size_t kMaxText = records::kMaxText;

// ---------------------------------------------------------------------------------------------
// A whole answer in memory, read as the reader's answer is read from the reader: frame by frame,
// nothing past the current frame.

class AnswerBytes {
public:
    explicit AnswerBytes(std::string_view bytes) : bytes_(bytes) {}

    std::optional<tavex::ConfinedProcess::Frame> next_frame() {
        pos_ = frame_end_;
        if (pos_ == bytes_.size()) return std::nullopt;
        frame_end_ = bytes_.size();  // the header is read from what is left
        const auto tag = get<char>("frame tag");
        const auto length = get<std::uint64_t>("frame length");
        expect(length, 1, "frame bytes");
        frame_end_ = pos_ + length;
        return tavex::ConfinedProcess::Frame{tag, length};
    }
    std::uint64_t frame_left() const { return frame_end_ - pos_; }
    void read(void* dst, std::size_t n) {
        expect(n, 1, "bytes");
        std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
    }
    template <class T>
    T get(const char* what) {
        if (frame_left() < sizeof(T)) inconsistent(std::string("a frame cut short in its ") + what);
        T value;
        read(&value, sizeof value);
        return value;
    }
    std::string read_text(std::size_t cap) {
        if (frame_left() > cap) inconsistent(fmt::format("a text of {} bytes", frame_left()));
        std::string text(bytes_.substr(pos_, frame_left()));
        pos_ = frame_end_;
        return text;
    }
    void expect(std::uint64_t count, std::uint64_t size, const char* what) const {
        if (size != 0 && count > frame_left() / size)
            inconsistent(
                fmt::format("{} {} of {} bytes, {} bytes left", count, what, size, frame_left()));
    }
    [[noreturn]] void inconsistent(const std::string& what) const {
        throw ConfinedError(ConfinedError::Kind::Inconsistent,
                            "the model reader's answer is inconsistent: " + what);
    }
    void check_deadline() {}
    void finish() {}

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t frame_end_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading the answer, from the reader or from bytes. Each record is made once, at its final size,
// after its counts have been checked against the bytes still to come and against what it will
// make this process hold, and each array is read straight into.

// What this process holds for a record beyond the bytes of its arrays and texts (objects, their
// allocation headers, a block's layout): a mesh (the Mesh, its four blocks, its place in the
// list), an array, a material (the Material, its folder and asset roots, its place in the list),
// a list of textures, a texture type's entry, a texture path (its text in a block of its own, which
// the lists share) and a list's place for one. Generous: a count that passes these holds no more.
constexpr std::uint64_t kMeshObjects = sizeof(Mesh) + 4 * (sizeof(GLDataBlock) + 64) + 128;
constexpr std::uint64_t kArrayObjects = 64;
constexpr std::uint64_t kMaterialObjects = sizeof(Material) + 256;
constexpr std::uint64_t kTextureListObjects =
    sizeof(TexturePaths) + sizeof(TexturePaths::Entries) + 64;
constexpr std::uint64_t kTextureTypeObjects = sizeof(TexturePaths::Entry) + 32;
constexpr std::uint64_t kTexturePathObjects = sizeof(TexturePath) + sizeof(std::string) + 64;
constexpr std::uint64_t kTexturePathPlace = sizeof(TexturePath);

// An array whose bytes are read into it next: not zero-filled, so that its pages are touched
// only as its bytes arrive, by reads that keep to the deadline.
NdArray unfilled(DType dtype, std::uint32_t rows, int64_t columns) {
    const std::size_t bytes =
        std::size_t{rows} * static_cast<std::size_t>(columns) * tavex::dtype_size(dtype);
    std::shared_ptr<unsigned char[]> buffer =
        std::make_shared_for_overwrite<unsigned char[]>(std::max<std::size_t>(bytes, 1));
    void* data = buffer.get();
    return NdArray(dtype, {static_cast<int64_t>(rows), columns}, std::move(buffer), data);
}

template <class In>
NdArray floatRows(In& in, std::uint32_t rows, int64_t columns, const char* what) {
    in.expect(rows, columns * sizeof(float), what);
    NdArray out = unfilled(DType::F32, rows, columns);
    in.read(out.data(), out.nbytes());
    return out;
}

// Triangles, every index checked against the mesh's `vertices`.
template <class In>
NdArray triangleRows(In& in, std::uint32_t rows, std::uint32_t vertices) {
    NdArray out = unfilled(DType::U32, rows, 3);
    in.read(out.data(), out.nbytes());
    const auto* index = out.ptr<std::uint32_t>();
    for (std::size_t i = 0; i < out.size(); ++i)
        if (index[i] >= vertices)
            in.inconsistent(
                fmt::format("vertex index {} of a mesh of {} vertices", index[i], vertices));
    return out;
}

// The texture paths the materials name, each once.
template <class In>
std::vector<TexturePath> readTexturePaths(In& in, AnswerBudget& budget) {
    const auto count = in.template get<std::uint32_t>("texture path count");
    in.expect(count, 4, "texture paths");  // each a length
    budget.charge(count, kTexturePathObjects, "texture paths");
    std::vector<TexturePath> paths;
    paths.reserve(count);
    for (std::uint32_t p = 0; p < count; ++p) {
        const auto length = in.template get<std::uint32_t>("texture path length");
        in.expect(length, 1, "texture path bytes");
        budget.charge(length, 1, "texture path bytes");
        std::string path(length, '\0');
        in.read(path.data(), length);
        paths.push_back(std::move(path));
    }
    return paths;
}

// The lists of texture paths the materials name, each once: each list is held once, whatever
// number of materials name it, and shares each path it names with the other lists.
template <class In>
std::vector<TexturePaths> readTextureLists(In& in, AnswerBudget& budget,
                                           const std::vector<TexturePath>& paths) {
    const auto count = in.template get<std::uint32_t>("texture list count");
    in.expect(count, 16, "texture lists");  // each a type count, a type, a path count, a path
    budget.charge(count, kTextureListObjects, "texture lists");
    std::vector<TexturePaths> lists;
    lists.reserve(count);
    for (std::uint32_t l = 0; l < count; ++l) {
        const auto types = in.template get<std::uint32_t>("texture type count");
        if (types == 0) in.inconsistent("a texture list without types");
        in.expect(types, 8, "texture types");  // each a type and a path count
        budget.charge(types, kTextureTypeObjects, "texture types");
        TexturePaths::Entries entries;
        entries.reserve(types);
        for (std::uint32_t t = 0; t < types; ++t) {
            TexturePaths::Entry& entry = entries.emplace_back();
            entry.first.emplace<int>(
                static_cast<int>(in.template get<std::uint32_t>("texture type")));
            const auto named = in.template get<std::uint32_t>("texture path count");
            if (named == 0) in.inconsistent("a texture type without paths");
            in.expect(named, 4, "texture path positions");
            budget.charge(named, kTexturePathPlace, "texture paths");
            entry.second.reserve(named);
            for (std::uint32_t p = 0; p < named; ++p) {
                const auto at = in.template get<std::uint32_t>("texture path position");
                if (at >= paths.size())
                    in.inconsistent(fmt::format("texture path {} of {}", at, paths.size()));
                entry.second.push_back(paths[at]);
            }
        }
        lists.emplace_back(std::move(entries));
    }
    return lists;
}

template <class In>
MaterialDict readMaterial(In& in, const std::vector<TexturePaths>& lists) {
    MaterialDict d;
    const auto present = in.template get<std::uint8_t>("material flags");
    const auto colour = [&](std::uint8_t bit) -> std::optional<std::vector<double>> {
        if (!(present & bit)) return std::nullopt;
        const auto r = in.template get<float>("colour"), g = in.template get<float>("colour"),
                   b = in.template get<float>("colour");
        return std::vector<double>{r, g, b};
    };
    d.COLOR_AMBIENT = colour(records::kAmbient);
    d.COLOR_DIFFUSE = colour(records::kDiffuse);
    d.COLOR_SPECULAR = colour(records::kSpecular);
    if (present & records::kShininess) d.SHININESS = in.template get<float>("shininess");
    if (present & records::kOpacity) d.OPACITY = in.template get<float>("opacity");
    const auto list = in.template get<std::uint32_t>("texture list");
    if (list != records::kNoTextures) {
        if (list >= lists.size())
            in.inconsistent(fmt::format("texture list {} of {}", list, lists.size()));
        d.TEXTURES = lists[list];  // shared
    }
    return d;
}

template <class In>
ImportedMesh readMesh(In& in, AnswerBudget& budget) {
    ImportedMesh mesh;
    const auto n = in.template get<std::uint32_t>("vertex count");
    const auto present = in.template get<std::uint8_t>("mesh flags");
    const std::uint64_t coordinates = present & records::kTexcoords ? 8 : 0;
    in.expect(n, 12 + (present & records::kNormals ? 12 : 0) + coordinates, "vertices");
    // Positions, normals (the mesh computes them when the answer has none) and coordinates.
    budget.charge(n, 24 + coordinates, "vertex bytes");
    budget.charge(3, kArrayObjects, "arrays");
    mesh.vertices = floatRows(in, n, 3, "positions");
    if (present & records::kNormals) mesh.normals = floatRows(in, n, 3, "normals");
    if (present & records::kTexcoords) mesh.texcoords = floatRows(in, n, 2, "texture coordinates");
    mesh.material_index = in.template get<std::uint32_t>("material index");
    const auto triangles = in.template get<std::uint32_t>("triangle count");
    in.expect(triangles, 12, "triangles");
    budget.charge(triangles, 12, "triangle bytes");
    mesh.triangles = triangleRows(in, triangles, n);
    return mesh;
}

template <class In>
void readScene(In& in, AnswerBudget& budget, SceneReceiver& receiver) {
    std::vector<TexturePaths> lists;
    {
        const std::vector<TexturePath> paths = readTexturePaths(in, budget);
        lists = readTextureLists(in, budget, paths);
    }
    const auto materials = in.template get<std::uint32_t>("material count");
    in.expect(materials, records::kMaterialBytes, "materials");
    budget.charge(materials, kMaterialObjects, "materials");
    receiver.expect_materials(materials);
    for (std::uint32_t m = 0; m < materials; ++m) {
        receiver.material(readMaterial(in, lists));
        in.check_deadline();
    }
    const auto meshes = in.template get<std::uint32_t>("mesh count");
    in.expect(meshes, records::kMeshBytes, "meshes");
    budget.charge(meshes, kMeshObjects, "meshes");
    receiver.expect_meshes(meshes);
    for (std::uint32_t m = 0; m < meshes; ++m) {
        receiver.mesh(readMesh(in, budget));
        in.check_deadline();
    }
    if (in.frame_left() != 0)
        in.inconsistent(fmt::format("{} bytes after the scene", in.frame_left()));
}

// The text of a frame the user is not shown, read past without being held.
template <class In>
void skipText(In& in) {
    if (in.frame_left() > kMaxText)
        in.inconsistent(fmt::format("a text of {} bytes", in.frame_left()));
    char buffer[1 << 14];
    while (in.frame_left() > 0)
        in.read(buffer, std::min<std::uint64_t>(sizeof buffer, in.frame_left()));
}

// What the reader says besides the scene: its warnings, how many more there were, its error, and
// the files the model names as it is about to read each.
struct Said {
    virtual ~Said() = default;
    // `reply`: the reader waits for the kit's.
    virtual void reading(std::string /*name*/, bool /*reply*/) {}
    virtual bool wants_warning() = 0;
    virtual void warning(std::string text) = 0;
    virtual void more(std::uint64_t count) = 0;
    virtual void error(std::string text) = 0;
};

template <class In>
void readAnswer(In& in, AnswerBudget& budget, SceneReceiver& receiver, Said& said) {
    bool error = false, scene = false, more = false;
    while (const auto frame = in.next_frame()) {
        if ((frame->tag == records::kReading || frame->tag == records::kReadingSmall) && !error &&
            !scene && !more) {
            said.reading(in.read_text(kMaxText), frame->tag == records::kReading);
            in.check_deadline();
        } else if (frame->tag == records::kWarning && !error && !scene && !more) {
            if (said.wants_warning()) {
                said.warning(in.read_text(kMaxText));
            } else {
                skipText(in);
                said.more(1);
            }
        } else if (frame->tag == records::kMoreWarnings && !error && !scene && !more) {
            more = true;
            said.more(in.template get<std::uint64_t>("warning count"));
            if (in.frame_left() != 0) in.inconsistent("a warning count of more than 8 bytes");
        } else if (frame->tag == records::kError && !error && !scene) {
            error = true;
            said.error(in.read_text(kMaxText));
        } else if (frame->tag == records::kScene && !error && !scene) {
            scene = true;
            readScene(in, budget, receiver);
        } else {
            in.inconsistent(fmt::format("an unexpected frame {}",
                                        static_cast<int>(static_cast<unsigned char>(frame->tag))));
        }
    }
    // How the reader ended comes first: an answer cut short by a crash or a limit is that.
    in.finish();
    if (!error && !scene) in.inconsistent("no scene and no error");
}

}  // namespace

// The memory the reader may hold by default follows what the model reads: a floor that ordinary
// models keep within (a 3-D scan of 2 M faces in a 16 to 27 MB OBJ holds 0.65 to 0.7 GiB), and 64
// bytes for each byte the model reads. The importer holds up to 45 times the bytes of a file (an
// OBJ of 2 M faces over a few vertices, 8 bytes a face), and a grid of 2 M faces in a 74 MB OBJ
// 2.4 GiB: room to spare for both, while a few bytes that claim billions of vertices, or inflate
// to gigabytes, are refused at the floor.
constexpr tavex::InputMemory kReaderMemory{2048, 64};

// Names a load resolves at most, and so files it counts: each takes a little of this process's
// memory and time.
constexpr std::size_t kMostResolved = std::size_t{1} << 16;

// What a file holds: its size less the holes the system reports in it. A sparse file's stated
// size is no measure of what the reader will hold for it (its holes read as zeros the model
// cannot have meant as content); data a filesystem keeps compressed counts whole. Past
// kMostDataRuns runs of data the rest counts as a hole: no model file the library writes has so
// many, and the count stays bounded.
constexpr int kMostDataRuns = 64;
std::uint64_t heldBytes(int fd, std::uint64_t size) {
    std::uint64_t held = 0;
    off_t at = 0;
    for (int runs = 0; runs < kMostDataRuns && static_cast<std::uint64_t>(at) < size; ++runs) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO ? held : size;  // ENXIO: only a hole is left
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return held + (size - static_cast<std::uint64_t>(data));
        held += static_cast<std::uint64_t>(hole - data);
        at = hole;
    }
    return held;
}

// The files one load reads, each counted once (a file named twice, or under two names, adds
// nothing), by what it holds, as this process finds them. The reader's names are outside data:
// each costs this process time in proportion to its length, and once: a name longer than the
// system opens is not resolved, a name resolved already is found by its hash (seeded: no names
// chosen in advance collide), past kMostResolved names none is, and all of them cost no more than
// the resolver's bound for one load: each name's bytes are taken once, as it is hashed, whether
// it is resolved or was before. Only a regular file is opened, judged by what the resolver's own
// look at it found.
struct InputCount {
    explicit InputCount(const AssetResolver& r) : resolver(r) {}
    const AssetResolver& resolver;
    std::set<std::pair<dev_t, ino_t>> seen;
    // The seeded hashes of the names resolved (std::hash of a number is the number).
    std::unordered_set<std::size_t> resolved;
    std::uint64_t bytes = 0;

    void name(std::string_view given) {
        if (given.size() >= PATH_MAX || resolved.size() >= kMostResolved ||
            !resolver.take_bytes(given.size()))
            return;
        if (!resolved.insert(tavex::hash_bytes(given)).second) return;
        struct stat st {};
        if (const auto file = resolver.resolve(given, &st, true)) add(*file, st, O_NOFOLLOW);
    }
    // The model file itself, as the caller names it (links followed).
    void model(const std::filesystem::path& file) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) add(file, st, 0);
    }
    // `found`: what a look at `file` found. Opened without waiting, and counted only when it is
    // the file looked at: a FIFO or another file put in its place since is not (nor, with
    // O_NOFOLLOW, is a link).
    void add(const std::filesystem::path& file, const struct stat& found, int flags) {
        if (!S_ISREG(found.st_mode) || seen.count({found.st_dev, found.st_ino}) != 0) return;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == found.st_dev &&
            st.st_ino == found.st_ino && seen.emplace(st.st_dev, st.st_ino).second)
            bytes += heldBytes(fd, static_cast<std::uint64_t>(st.st_size));
        ::close(fd);
    }
};

Limits limits() {
    Limits l;
    l.memory_mib = tavex::whole_number_setting("TAVEX_MODEL_MEMORY_MIB", 0, 64);
    if (l.memory_mib == 0) {
        l.memory_mib = kReaderMemory.floor_mib;
        l.memory_most_mib = kReaderMemory.most_mib();
    }
    l.cpu_seconds = tavex::whole_number_setting("TAVEX_MODEL_CPU_SECONDS", l.cpu_seconds, 1);
    l.timeout_seconds =
        tavex::whole_number_setting("TAVEX_MODEL_TIMEOUT_SECONDS", l.timeout_seconds, 1);
    return l;
}

std::string stand_in_name(const std::filesystem::path& model) {
    return "/dev/null/model/" + model.filename().string();
}

std::filesystem::path reader_program() {
    return tavex::package_dir() / TAVEX_MODEL_READER_DIR / "tavex_model_reader";
}

void LoadWarnings::warn(std::string_view text) {
    if (shown_ < records::kMaxWarnings) {
        ++shown_;
        tavex::warn("RuntimeWarning", text);
    } else {
        ++hidden_;
    }
}

bool LoadWarnings::full() const { return shown_ >= records::kMaxWarnings; }

void LoadWarnings::finish() {
    if (hidden_ == 0) return;
    const std::uint64_t hidden = std::exchange(hidden_, 0);
    tavex::warn("RuntimeWarning",
                fmt::format("{} more warning{} about model file '{}' {} not shown", hidden,
                            hidden == 1 ? "" : "s", model_.string(), hidden == 1 ? "is" : "are"));
}

void AnswerBudget::raise(std::uint64_t bytes) {
    if (bytes <= total_) return;
    left_ += bytes - total_;
    total_ = bytes;
}

void AnswerBudget::charge(std::uint64_t count, std::uint64_t each, const char* what) {
    if (each != 0 && count > left_ / each)
        throw ConfinedError(ConfinedError::Kind::Memory,
                            fmt::format("the model's meshes and materials would take more than "
                                        "{} MiB (TAVEX_MODEL_MEMORY_MIB): {} {}",
                                        total_ >> 20, count, what));
    left_ -= count * each;
}

Answer parse_answer(std::string_view bytes, std::uint64_t memory) {
    struct Collect : SceneReceiver, Said {
        Answer answer;
        void material(MaterialDict material) override {
            answer.scene->materials.push_back(std::move(material));
        }
        void mesh(ImportedMesh mesh) override { answer.scene->meshes.push_back(std::move(mesh)); }
        bool wants_warning() override { return true; }
        void warning(std::string text) override { answer.warnings.push_back(std::move(text)); }
        void more(std::uint64_t count) override { answer.more_warnings += count; }
        void error(std::string text) override { answer.error = std::move(text); }
    } collect;
    collect.answer.scene.emplace();  // dropped again when the answer is an error
    AnswerBytes in(bytes);
    AnswerBudget budget(memory);
    readAnswer(in, budget, collect, collect);
    if (collect.answer.error) collect.answer.scene.reset();
    return std::move(collect.answer);
}

void import_model(const Request& request, const Limits& limits, SceneReceiver& receiver,
                  LoadWarnings& warnings) {
    // A default limit follows what the model reads: the model file, then each file the reader is
    // about to read, counted here, where the model's folder and asset roots are known, and the
    // file is looked at by this process itself (a name outside them adds nothing).
    const bool follows = limits.memory_most_mib > limits.memory_mib;
    const tavex::InputMemory rule{limits.memory_mib, kReaderMemory.per_byte};
    const std::filesystem::path base =
        request.model.has_parent_path() ? request.model.parent_path() : std::filesystem::path(".");
    const AssetResolver resolver(base, request.roots);
    InputCount input(resolver);
    Limits start = limits;
    if (follows) {
        input.model(request.model);
        start.memory_mib = std::min(rule.for_input(input.bytes), limits.memory_most_mib);
    }
    std::vector<std::string> args{std::to_string(request.flags),
                                  std::to_string(tavex::address_space_mib(start.memory_mib)),
                                  request.model.string(), request.imported};
    for (const auto& root : request.roots) args.push_back(root.string());
    tavex::ConfinedNames names{.program = "model reader",
                               .worker = "the importer",
                               .verb = "imported",
                               .memory_setting = "TAVEX_MODEL_MEMORY_MIB",
                               .cpu_setting = "TAVEX_MODEL_CPU_SECONDS",
                               .timeout_setting = "TAVEX_MODEL_TIMEOUT_SECONDS"};
    // The answer holds what the reader holds: no more than the most its memory limit may become
    // in its bytes, no more than its memory limit (raised with it) in what it makes this process
    // hold.
    tavex::ConfinedProcess process(reader_program(), args, std::vector<std::string>{},
                                   tavex::ConfinedInput{}, start, std::move(names),
                                   std::max(limits.memory_mib, limits.memory_most_mib) << 20);
    AnswerBudget budget(start.memory_mib << 20);
    struct Pass : Said {
        LoadWarnings& warnings;
        std::optional<std::string> failed;
        std::function<void(const std::string&, bool)> count;
        Pass(LoadWarnings& w, std::function<void(const std::string&, bool)> c)
            : warnings(w), count(std::move(c)) {}
        void reading(std::string name, bool reply) override { count(name, reply); }
        bool wants_warning() override { return !warnings.full(); }
        void warning(std::string text) override { warnings.warn(text); }
        void more(std::uint64_t count) override { warnings.more(count); }
        void error(std::string text) override { failed = std::move(text); }
    } pass(warnings, [&](const std::string& name, bool reply) {
        if (follows) {
            input.name(name);
            process.raise_memory_limit(rule.for_input(input.bytes));
            budget.raise(process.memory_limit_mib() << 20);
        }
        if (!reply) return;
        // The reader waits for the address space it may take now, then reads the file.
        const std::uint64_t space = tavex::address_space_mib(process.memory_limit_mib());
        process.reply(&space, sizeof space);
    });
    readAnswer(process, budget, receiver, pass);
    if (pass.failed) throw tavex::ValueError(*pass.failed);
}

}  // namespace rova::model_import
