// The model reader's parent side (modelImport.h).
#include "rova/items/modelImport.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "rova/items/modelRecords.h"
#include "utils/errors.h"
#include "utils/paths.h"

#ifndef TAVEX_MODEL_READER_DIR
#error "TAVEX_MODEL_READER_DIR must name the reader's folder below the package folder"
#endif

namespace rova::model_import {

namespace records = model_records;
using tavex::ConfinedError;
using tavex::DType;
using tavex::NdArray;

namespace {

// The longest warning or error text taken from the reader.
constexpr std::size_t kMaxText = std::size_t{1} << 20;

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
// Reading the answer, from the reader or from bytes. Each array is made once, at its final
// size, after its count has been checked against the bytes still to come, and read straight
// into.

template <class In>
NdArray floatRows(In& in, std::uint32_t rows, int64_t columns, const char* what) {
    in.expect(rows, columns * sizeof(float), what);
    NdArray out(DType::F32, {static_cast<int64_t>(rows), columns});
    in.read(out.data(), out.nbytes());
    return out;
}

// Faces of `columns` vertices each, every index checked against the mesh's `vertices`.
template <class In>
NdArray faceRows(In& in, std::uint32_t rows, int64_t columns, std::uint32_t vertices,
                 const char* what) {
    in.expect(rows, columns * sizeof(std::uint32_t), what);
    NdArray out(DType::U32, {static_cast<int64_t>(rows), columns});
    in.read(out.data(), out.nbytes());
    const auto* index = out.ptr<std::uint32_t>();
    for (std::size_t i = 0; i < out.size(); ++i)
        if (index[i] >= vertices)
            in.inconsistent(
                fmt::format("vertex index {} of a mesh of {} vertices", index[i], vertices));
    return out;
}

template <class In>
MaterialDict readMaterial(In& in) {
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
    const auto types = in.template get<std::uint32_t>("texture type count");
    in.expect(types, 8, "texture types");  // each a type and a path count
    TexturePaths textures;
    textures.reserve(types);
    for (std::uint32_t t = 0; t < types; ++t) {
        std::pair<TextureKey, std::vector<std::string>> entry;
        entry.first.emplace<int>(static_cast<int>(in.template get<std::uint32_t>("texture type")));
        const auto paths = in.template get<std::uint32_t>("texture path count");
        if (paths == 0) in.inconsistent("a texture type without paths");
        in.expect(paths, 4, "texture paths");  // each a length
        entry.second.reserve(paths);
        for (std::uint32_t p = 0; p < paths; ++p) {
            const auto length = in.template get<std::uint32_t>("texture path length");
            in.expect(length, 1, "texture path bytes");
            std::string path(length, '\0');
            in.read(path.data(), length);
            entry.second.push_back(std::move(path));
        }
        textures.push_back(std::move(entry));
    }
    if (!textures.empty()) d.TEXTURES = std::move(textures);
    return d;
}

template <class In>
ImportedMesh readMesh(In& in) {
    ImportedMesh mesh;
    const auto n = in.template get<std::uint32_t>("vertex count");
    const auto present = in.template get<std::uint8_t>("mesh flags");
    mesh.vertices = floatRows(in, n, 3, "positions");
    if (present & records::kNormals) mesh.normals = floatRows(in, n, 3, "normals");
    if (present & records::kTexcoords) mesh.texcoords = floatRows(in, n, 2, "texture coordinates");
    mesh.material_index = in.template get<std::uint32_t>("material index");
    const auto points = in.template get<std::uint32_t>("point count");
    const auto lines = in.template get<std::uint32_t>("line count");
    const auto triangles = in.template get<std::uint32_t>("triangle count");
    mesh.points = faceRows(in, points, 1, n, "point indices");
    mesh.lines = faceRows(in, lines, 2, n, "line indices");
    mesh.triangles = faceRows(in, triangles, 3, n, "triangle indices");
    return mesh;
}

template <class In>
ImportedScene readScene(In& in) {
    ImportedScene scene;
    const auto materials = in.template get<std::uint32_t>("material count");
    in.expect(materials, 5, "materials");  // each at least its flags and texture type count
    scene.materials.reserve(materials);
    for (std::uint32_t m = 0; m < materials; ++m) scene.materials.push_back(readMaterial(in));
    const auto meshes = in.template get<std::uint32_t>("mesh count");
    // Each at least its vertex count, flags, material index and face counts.
    in.expect(meshes, 21, "meshes");
    scene.meshes.reserve(meshes);
    for (std::uint32_t m = 0; m < meshes; ++m) {
        scene.meshes.push_back(readMesh(in));
        in.check_deadline();
    }
    if (in.frame_left() != 0)
        in.inconsistent(fmt::format("{} bytes after the scene", in.frame_left()));
    return scene;
}

template <class In>
Answer readAnswer(In& in) {
    Answer answer;
    while (const auto frame = in.next_frame()) {
        if (frame->tag == records::kWarning) {
            answer.warnings.push_back(in.read_text(kMaxText));
        } else if (frame->tag == records::kError && !answer.error && !answer.scene) {
            answer.error = in.read_text(kMaxText);
        } else if (frame->tag == records::kScene && !answer.error && !answer.scene) {
            answer.scene = readScene(in);
        } else {
            in.inconsistent(fmt::format("an unexpected frame {}",
                                        static_cast<int>(static_cast<unsigned char>(frame->tag))));
        }
    }
    // How the reader ended comes first: an answer cut short by a crash or a limit is that.
    in.finish();
    if (!answer.error && !answer.scene) in.inconsistent("no scene and no error");
    return answer;
}

// The reader's allocator is asked to back its heap with huge pages where the system gives them
// on request: a new process touches every page of what the import allocates for the first time,
// and on virtual machines each such fault is dear (a 1 MB COLLADA file: 19,000 faults and 0.7 s,
// against 3,000 and 0.2 s). This process's own allocator is left as it is.
std::vector<std::string> readerEnvironment() {
    const char* current = std::getenv("GLIBC_TUNABLES");
    std::string tunables = current != nullptr ? current : "";
    if (tunables.find("glibc.malloc.hugetlb") == std::string::npos)
        tunables += (tunables.empty() ? "" : ":") + std::string("glibc.malloc.hugetlb=1");
    return {"GLIBC_TUNABLES=" + tunables};
}

}  // namespace

Limits limits() {
    Limits l;
    l.memory_mib = tavex::whole_number_setting("TAVEX_MODEL_MEMORY_MIB", l.memory_mib, 64);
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

Answer parse_answer(std::string_view bytes) {
    AnswerBytes in(bytes);
    return readAnswer(in);
}

Import import_model(const Request& request, const Limits& limits) {
    std::vector<std::string> args{std::to_string(request.flags), request.model.string(),
                                  request.imported};
    for (const auto& root : request.roots) args.push_back(root.string());
    tavex::ConfinedNames names{.program = "model reader",
                               .worker = "the importer",
                               .verb = "imported",
                               .memory_setting = "TAVEX_MODEL_MEMORY_MIB",
                               .cpu_setting = "TAVEX_MODEL_CPU_SECONDS",
                               .timeout_setting = "TAVEX_MODEL_TIMEOUT_SECONDS"};
    Import out;
    // The answer holds what the reader holds: no more than its address space.
    out.process_ = std::make_unique<tavex::ConfinedProcess>(
        reader_program(), args, readerEnvironment(), tavex::ConfinedInput{}, limits,
        std::move(names), limits.memory_mib << 20);
    Answer answer = readAnswer(*out.process_);
    for (const std::string& text : answer.warnings) tavex::warn("RuntimeWarning", text);
    if (answer.error) throw tavex::ValueError(*answer.error);
    out.scene = std::move(*answer.scene);
    return out;
}

}  // namespace rova::model_import
