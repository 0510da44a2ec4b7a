// tavex_model_reader: imports one model file with Assimp and writes back only the records that
// Mesh::load_model uses (modelRecords.h), on descriptor 3. Mesh::load_model starts it for every
// model file, so that whatever a file makes the importer do (crash, abort, recurse without end,
// allocate what a few bytes claim, work for minutes) ends in this process and not in the
// program that shows the model. It links Assimp and the kit's confined file access only.
//
//   tavex_model_reader FLAGS MEMORY_MIB CPU_SECONDS MODEL IMPORTED [ROOT ...]
//
// FLAGS: the post-processing steps; MEMORY_MIB: the address space the process may use, in MiB;
// CPU_SECONDS: the processor time it may use; MODEL: the file; IMPORTED: the name handed to the
// importer (MODEL, or its stand-in in a copy of its folder); ROOT: the folders the files the
// model names may come from. The limits are set first, before the file is read. A process that
// runs out of its address space ends with status kExitOutOfMemory; any other failure of the
// import is an 'E' answer and status 0.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <sys/resource.h>
#include <unistd.h>
#include <assimp/Importer.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "rova/items/modelReader/modelFiles.h"
#include "rova/items/modelRecords.h"
#include "utils/errors.h"

namespace records = rova::model_records;

namespace {

// The stack a deep model may take: generous for real files, and a recursion without end still
// stops quickly instead of filling the address space.
constexpr rlim_t kStackBytes = rlim_t{64} << 20;
// Warnings passed on per model; a file naming many refused files does not flood the user.
constexpr int kMaxWarnings = 50;

// The answer to the parent, buffered; large arrays are written straight from the scene.
class Answer {
public:
    static constexpr bool kCounting = false;

    explicit Answer(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
    void put(const void* data, std::size_t n) {
        if (buffer_.size() + n > kBuffer) flush();
        if (n >= kBuffer) {
            writeAll(data, n);
        } else {
            buffer_.append(static_cast<const char*>(data), n);
        }
    }
    template <class T>
    void put(T value) {
        put(&value, sizeof value);
    }
    void text(char tag, std::string_view text) {
        put(tag);
        put(static_cast<std::uint64_t>(text.size()));
        put(text.data(), text.size());
    }
    void flush() {
        writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    static constexpr std::size_t kBuffer = std::size_t{1} << 20;
    void writeAll(const void* data, std::size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t done = ::write(fd_, p, n);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) std::_Exit(74);  // the parent stopped listening
            p += done;
            n -= static_cast<std::size_t>(done);
        }
    }

    int fd_;
    std::string buffer_;
};

// Counts the bytes the same encoding takes, for the frame's length.
class Counter {
public:
    static constexpr bool kCounting = true;
    void put(const void*, std::size_t n) { bytes += n; }
    template <class T>
    void put(T) {
        bytes += sizeof(T);
    }
    std::uint64_t bytes = 0;
};

template <class Out>
void putString(Out& out, const std::string& s) {
    out.put(static_cast<std::uint32_t>(s.size()));
    out.put(s.data(), s.size());
}

template <class Out>
void putMaterial(Out& out, const aiMaterial& m) {
    aiColor3D ambient, diffuse, specular;
    float shininess = 0.0f, opacity = 0.0f;
    std::uint8_t present = 0;
    if (m.Get(AI_MATKEY_COLOR_AMBIENT, ambient) == AI_SUCCESS) present |= records::kAmbient;
    if (m.Get(AI_MATKEY_COLOR_DIFFUSE, diffuse) == AI_SUCCESS) present |= records::kDiffuse;
    if (m.Get(AI_MATKEY_COLOR_SPECULAR, specular) == AI_SUCCESS) present |= records::kSpecular;
    if (m.Get(AI_MATKEY_SHININESS, shininess) == AI_SUCCESS) present |= records::kShininess;
    if (m.Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS) present |= records::kOpacity;
    out.put(present);
    for (const auto& [bit, c] :
         {std::pair{records::kAmbient, ambient}, std::pair{records::kDiffuse, diffuse},
          std::pair{records::kSpecular, specular}})
        if (present & bit) {
            out.put(c.r);
            out.put(c.g);
            out.put(c.b);
        }
    if (present & records::kShininess) out.put(shininess);
    if (present & records::kOpacity) out.put(opacity);

    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> textures;
    for (int type = aiTextureType_DIFFUSE; type <= aiTextureType_UNKNOWN; ++type) {
        const auto t = static_cast<aiTextureType>(type);
        std::vector<std::string> paths;
        for (unsigned i = 0; i < m.GetTextureCount(t); ++i) {
            aiString path;
            if (m.GetTexture(t, i, &path) == AI_SUCCESS) paths.emplace_back(path.C_Str());
        }
        if (!paths.empty()) textures.emplace_back(static_cast<std::uint32_t>(type), paths);
    }
    out.put(static_cast<std::uint32_t>(textures.size()));
    for (const auto& [type, paths] : textures) {
        out.put(type);
        out.put(static_cast<std::uint32_t>(paths.size()));
        for (const std::string& path : paths) putString(out, path);
    }
}

template <class Out>
void putMesh(Out& out, const aiMesh& mesh) {
    const std::size_t n = mesh.mNumVertices;
    const bool uv = mesh.HasTextureCoords(0);
    out.put(static_cast<std::uint32_t>(n));
    out.put(static_cast<std::uint8_t>((mesh.HasNormals() ? records::kNormals : 0) |
                                      (uv ? records::kTexcoords : 0)));
    static_assert(sizeof(aiVector3D) == 3 * sizeof(float), "float positions, packed");
    out.put(mesh.mVertices, n * sizeof(aiVector3D));
    if (mesh.HasNormals()) out.put(mesh.mNormals, n * sizeof(aiVector3D));
    if (uv) {
        if constexpr (Out::kCounting) {
            out.put(nullptr, n * 2 * sizeof(float));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                out.put(mesh.mTextureCoords[0][i].x);
                out.put(mesh.mTextureCoords[0][i].y);
            }
        }
    }
    out.put(static_cast<std::uint32_t>(mesh.mMaterialIndex));

    const std::size_t faces = mesh.mNumFaces;
    out.put(static_cast<std::uint32_t>(faces));
    unsigned size = faces > 0 ? mesh.mFaces[0].mNumIndices : 3;
    for (std::size_t f = 0; f < faces && size != 0; ++f)
        if (mesh.mFaces[f].mNumIndices != size) size = 0;
    if (size > 255) size = 0;
    out.put(static_cast<std::uint8_t>(size));
    if (size == 0)
        for (std::size_t f = 0; f < faces; ++f)
            out.put(static_cast<std::uint32_t>(mesh.mFaces[f].mNumIndices));
    for (std::size_t f = 0; f < faces; ++f)
        out.put(mesh.mFaces[f].mIndices, mesh.mFaces[f].mNumIndices * sizeof(unsigned));
}

template <class Out>
void putScene(Out& out, const aiScene& scene) {
    out.put(static_cast<std::uint32_t>(scene.mNumMaterials));
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) putMaterial(out, *scene.mMaterials[m]);
    out.put(static_cast<std::uint32_t>(scene.mNumMeshes));
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) putMesh(out, *scene.mMeshes[m]);
}

void limit(int resource, rlim_t value) {
    rlimit r{};
    if (::getrlimit(resource, &r) != 0) return;
    if (r.rlim_max != RLIM_INFINITY && value > r.rlim_max) value = r.rlim_max;
    r.rlim_cur = value;
    if (resource == RLIMIT_CPU && (r.rlim_max == RLIM_INFINITY || r.rlim_max > value + 1))
        r.rlim_max = value + 1;  // SIGXCPU first, SIGKILL a second later
    ::setrlimit(resource, &r);
}

bool number(const char* text, unsigned long long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long flags = 0, memory_mib = 0, cpu_seconds = 0;
    if (argc < 6 || !number(argv[1], flags) || !number(argv[2], memory_mib) ||
        !number(argv[3], cpu_seconds) || memory_mib == 0 || cpu_seconds == 0)
        return records::kExitUsage;
    limit(RLIMIT_AS, static_cast<rlim_t>(memory_mib) << 20);
    limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds));
    limit(RLIMIT_STACK, kStackBytes);
    limit(RLIMIT_CORE, 0);
    // Most of what the importer allocates goes through operator new: running out of the address
    // space is then said as such, not taken for an import error.
    std::set_new_handler([] { std::_Exit(records::kExitOutOfMemory); });

    Answer answer(records::kAnswerFd);
    int warnings = 0;
    tavex::set_warn_sink([&](std::string_view, std::string_view text) {
        if (++warnings <= kMaxWarnings) answer.text(records::kWarning, text);
        if (warnings == kMaxWarnings + 1)
            answer.text(records::kWarning, "further warnings about this model are not shown");
    });
    std::vector<std::filesystem::path> roots(argv + 6, argv + argc);
    try {
        Assimp::Importer importer;
        const aiScene* scene =
            rova::read_model_scene(importer, argv[4], argv[5], roots, static_cast<unsigned>(flags));
        Counter size;
        putScene(size, *scene);
        answer.put(records::kScene);
        answer.put(size.bytes);
        putScene(answer, *scene);
        answer.flush();
    } catch (const std::exception& e) {
        answer.text(records::kError, e.what());
        answer.flush();
    }
    // The scene is not freed: the process ends here, and the parent waits for that.
    std::_Exit(0);
}
