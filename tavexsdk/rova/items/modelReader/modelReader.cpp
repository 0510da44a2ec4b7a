// tavex_model_reader: imports one model file with Assimp and writes back only the records that
// Mesh::load_model uses (modelRecords.h). Mesh::load_model starts it for every model file as a
// confined program (utils/confinedProcess.h), so that whatever a file makes the importer do
// (crash, abort, recurse without end, allocate what a few bytes claim, work for minutes) ends in
// this process and not in the program that shows the model. It links Assimp and the kit's
// confined file access only.
//
//   tavex_model_reader <the kit's arguments> FLAGS MODEL IMPORTED [ROOT ...]
//
// FLAGS: the post-processing steps; MODEL: the file; IMPORTED: the name handed to the importer
// (MODEL, or a stand-in whose folder stands for MODEL's); ROOT: the folders the files the model
// names may come from. The limits are set first, before the file is read. A process that runs out
// of its address space says so; any other failure of the import is an 'E' answer.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rova/items/modelReader/modelFiles.h"
#include "rova/items/modelRecords.h"
#include "utils/confinedChild.h"
#include "utils/errors.h"

namespace records = rova::model_records;

namespace {

// Warnings passed on per model; a file naming many refused files does not flood the user.
constexpr int kMaxWarnings = 50;

// Counts the bytes the same encoding takes, for the frame's length.
class Counter {
public:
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
        if constexpr (std::is_same_v<Out, Counter>) {
            out.put(nullptr, n * 2 * sizeof(float));
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                out.put(mesh.mTextureCoords[0][i].x);
                out.put(mesh.mTextureCoords[0][i].y);
            }
        }
    }
    out.put(static_cast<std::uint32_t>(mesh.mMaterialIndex));

    // Points, lines and triangles, each kind in the mesh's order.
    std::uint32_t counts[3] = {0, 0, 0};
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const unsigned size = mesh.mFaces[f].mNumIndices;
        if (size >= 1 && size <= 3) ++counts[size - 1];
    }
    for (const std::uint32_t count : counts) out.put(count);
    for (unsigned size = 1; size <= 3; ++size)
        for (unsigned f = 0; f < mesh.mNumFaces && counts[size - 1] > 0; ++f)
            if (mesh.mFaces[f].mNumIndices == size)
                out.put(mesh.mFaces[f].mIndices, size * sizeof(unsigned));
}

template <class Out>
void putScene(Out& out, const aiScene& scene) {
    out.put(static_cast<std::uint32_t>(scene.mNumMaterials));
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) putMaterial(out, *scene.mMaterials[m]);
    out.put(static_cast<std::uint32_t>(scene.mNumMeshes));
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) putMesh(out, *scene.mMeshes[m]);
}

bool number(const char* text, unsigned long long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    const int first = tavex::confined::start(argc, argv);
    unsigned long long flags = 0;
    if (argc - first < 3 || !number(argv[first], flags)) return tavex::confined::kExitUsage;
    // Most of what the importer allocates goes through operator new: running out of the address
    // space is then said as such, not taken for an import error.
    std::set_new_handler([] { tavex::confined::out_of_memory(); });

    tavex::confined::Answer answer;
    int warnings = 0;
    tavex::set_warn_sink([&](std::string_view, std::string_view text) {
        if (++warnings <= kMaxWarnings) answer.text(records::kWarning, text);
        if (warnings == kMaxWarnings + 1)
            answer.text(records::kWarning, "further warnings about this model are not shown");
    });
    std::vector<std::filesystem::path> roots(argv + first + 3, argv + argc);
    try {
        Assimp::Importer importer;
        const aiScene* scene = rova::read_model_scene(importer, argv[first + 1], argv[first + 2],
                                                      roots, static_cast<unsigned>(flags));
        Counter size;
        putScene(size, *scene);
        answer.frame(records::kScene, size.bytes);
        putScene(answer, *scene);
    } catch (const std::exception& e) {
        answer.text(records::kError, e.what());
    }
    answer.flush();
    // The scene is not freed: the process ends here.
    tavex::confined::finish();
}
