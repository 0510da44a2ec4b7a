// tavex_model_reader: imports one model file with Assimp and writes back only the records that
// Mesh::load_model uses (modelRecords.h). Mesh::load_model starts it for every model file as a
// confined program (utils/confined/confinedProcess.h), so that whatever a file makes the importer
// do (crash, abort, recurse without end, allocate what a few bytes claim, work for minutes) ends in
// this process and not in the program that shows the model. It links Assimp and the kit's
// confined file access only.
//
//   tavex_model_reader <the kit's arguments> FLAGS SPACE MODEL IMPORTED [ROOT ...]
//
// FLAGS: the post-processing steps; SPACE: the address space it may take, MiB, until the kit says
// more (a file the model names counts toward its memory, modelRecords.h); MODEL: the file;
// IMPORTED: the name handed to the importer (MODEL, or a stand-in whose folder stands for MODEL's);
// ROOT: the folders the files the model names may come from. The limits are set first, before
// the file is read. A process that runs out of its address space says so; any other failure of
// the import is an 'E' answer.
#include <assimp/material.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rova/items/modelReader/modelFiles.h"
#include "rova/items/modelRecords.h"
#include "utils/confined/confinedChild.h"
#include "utils/confined/wholeNumber.h"
#include "utils/errors.h"

namespace records = rova::model_records;

namespace {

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

// Keeps the bytes, for a record to be compared with others before it is written.
class Bytes {
public:
    void put(const void* data, std::size_t n) { bytes.append(static_cast<const char*>(data), n); }
    template <class T>
    void put(T value) {
        put(&value, sizeof value);
    }
    std::string bytes;
};

// Records each written once, in the order they are first met: alike bytes are one record.
struct Table {
    std::deque<std::string> records;  // stays where it is as it grows: `seen` views it
    // Ordered by the bytes themselves: no hash of what the file chose.
    std::map<std::string_view, std::uint32_t> seen;

    std::uint32_t add(std::string record) {
        if (const auto at = seen.find(record); at != seen.end()) return at->second;
        const auto position = static_cast<std::uint32_t>(records.size());
        records.push_back(std::move(record));
        seen.emplace(records.back(), position);
        return position;
    }
};

// The materials the meshes use, each written once, and each mesh's position among them, with the
// texture paths and the lists of them that the materials name, each written once too. Materials
// alike in every record written are one: a file whose parts each carry a copy of one material
// (20,000 of them, naming the same textures) answers with one; parts that each carry a material
// of their own colour naming the same textures (a long path in 8 slots) answer with one path and
// one list.
struct UsedMaterials {
    Table paths, lists, materials;
    std::vector<std::uint32_t> of_mesh;

    explicit UsedMaterials(const aiScene& scene) : of_mesh(scene.mNumMeshes, records::kNoMaterial) {
        constexpr std::uint32_t kUnseen = records::kNoMaterial;
        std::vector<std::uint32_t> position(scene.mNumMaterials, kUnseen);
        for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
            const unsigned index = scene.mMeshes[m]->mMaterialIndex;
            if (index >= scene.mNumMaterials) continue;  // the loader's IndexError
            if (position[index] == kUnseen) position[index] = add(*scene.mMaterials[index]);
            of_mesh[m] = position[index];
        }
    }

private:
    std::uint32_t add(const aiMaterial& m) {
        aiColor3D ambient, diffuse, specular;
        float shininess = 0.0f, opacity = 0.0f;
        std::uint8_t present = 0;
        if (m.Get(AI_MATKEY_COLOR_AMBIENT, ambient) == AI_SUCCESS) present |= records::kAmbient;
        if (m.Get(AI_MATKEY_COLOR_DIFFUSE, diffuse) == AI_SUCCESS) present |= records::kDiffuse;
        if (m.Get(AI_MATKEY_COLOR_SPECULAR, specular) == AI_SUCCESS) present |= records::kSpecular;
        if (m.Get(AI_MATKEY_SHININESS, shininess) == AI_SUCCESS) present |= records::kShininess;
        if (m.Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS) present |= records::kOpacity;
        Bytes record;
        record.put(present);
        for (const auto& [bit, c] :
             {std::pair{records::kAmbient, ambient}, std::pair{records::kDiffuse, diffuse},
              std::pair{records::kSpecular, specular}})
            if (present & bit) {
                record.put(c.r);
                record.put(c.g);
                record.put(c.b);
            }
        if (present & records::kShininess) record.put(shininess);
        if (present & records::kOpacity) record.put(opacity);

        Bytes list;
        std::uint32_t types = 0;
        for (int type = aiTextureType_DIFFUSE; type <= aiTextureType_UNKNOWN; ++type) {
            const auto t = static_cast<aiTextureType>(type);
            std::vector<std::uint32_t> named;
            for (unsigned i = 0; i < m.GetTextureCount(t); ++i) {
                aiString path;
                if (m.GetTexture(t, i, &path) == AI_SUCCESS)
                    named.push_back(paths.add(path.C_Str()));
            }
            if (named.empty()) continue;
            ++types;
            list.put(static_cast<std::uint32_t>(type));
            list.put(static_cast<std::uint32_t>(named.size()));
            list.put(named.data(), named.size() * sizeof named[0]);
        }
        if (types == 0) {
            record.put(records::kNoTextures);
        } else {
            Bytes counted;
            counted.put(types);
            record.put(lists.add(counted.bytes + list.bytes));
        }
        return materials.add(std::move(record.bytes));
    }
};

template <class Out>
void putMesh(Out& out, const aiMesh& mesh, std::uint32_t material) {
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
    out.put(material);

    // The triangles, in the mesh's order; its points and lines are no part of a Mesh.
    std::uint32_t triangles = 0;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f)
        if (mesh.mFaces[f].mNumIndices == 3) ++triangles;
    out.put(triangles);
    if constexpr (std::is_same_v<Out, Counter>) {
        out.put(nullptr, std::size_t{triangles} * 3 * sizeof(unsigned));
    } else {
        for (unsigned f = 0; f < mesh.mNumFaces && triangles > 0; ++f)
            if (mesh.mFaces[f].mNumIndices == 3)
                out.put(mesh.mFaces[f].mIndices, 3 * sizeof(unsigned));
    }
}

template <class Out>
void putScene(Out& out, const aiScene& scene, const UsedMaterials& materials) {
    out.put(static_cast<std::uint32_t>(materials.paths.records.size()));
    for (const std::string& path : materials.paths.records) {
        out.put(static_cast<std::uint32_t>(path.size()));
        out.put(path.data(), path.size());
    }
    for (const Table* table : {&materials.lists, &materials.materials}) {
        out.put(static_cast<std::uint32_t>(table->records.size()));
        for (const std::string& record : table->records) out.put(record.data(), record.size());
    }
    out.put(static_cast<std::uint32_t>(scene.mNumMeshes));
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        putMesh(out, *scene.mMeshes[m], materials.of_mesh[m]);
}

// The address space this process may take, MiB: the soft limit, within the hard one the kit set.
// Allocations past it fail as they do past the hard one.
void takeAddressSpace(std::uint64_t mib) {
    rlimit l{};
    if (mib == 0 || mib > (std::uint64_t{1} << 40) || ::getrlimit(RLIMIT_AS, &l) != 0) return;
    l.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(mib) << 20, l.rlim_max);
    ::setrlimit(RLIMIT_AS, &l);
}

// Before a file the model names is read: the kit counts it, and says what address space this
// process may take now. Small files are told without waiting for the kit (each wait costs both
// processes a turn), until together they come to kAskFrom bytes: the memory they may add is
// within the floor's room.
void beforeReading(tavex::confined::Answer& answer, const std::string& name, std::uint64_t bytes) {
    static std::uint64_t untold = 0;  // bytes of the files told since the kit's last reply
    untold += bytes;
    if (untold < records::kAskFrom) {
        answer.text(records::kReadingSmall, name);
        return;
    }
    untold = 0;
    answer.text(records::kReading, name);
    answer.flush();
    std::uint64_t space = 0;
    ssize_t got;
    while ((got = ::recv(tavex::confined::kReportFd, &space, sizeof space, 0)) < 0 &&
           errno == EINTR) {
    }
    if (got != sizeof space) ::_exit(tavex::confined::kExitParentGone);
    takeAddressSpace(space);
}

// A warning or error text, cut short where it is longer than the kit takes (an importer's text
// may quote what the file holds).
std::string_view clipped(std::string_view text) {
    return text.substr(0, std::min<std::size_t>(text.size(), records::kMaxText));
}

// How many warnings there were beyond those sent, if any; once.
void tellMore(tavex::confined::Answer& answer, std::uint64_t warnings, bool& told) {
    if (told || warnings <= records::kMaxWarnings) return;
    told = true;
    answer.frame(records::kMoreWarnings, sizeof(std::uint64_t));
    answer.put(warnings - records::kMaxWarnings);
}

}  // namespace

int main(int argc, char** argv) {
    const int first = tavex::confined::start(argc, argv);
    const auto flags =
        argc - first >= 4 ? tavex::whole_number(argv[first], UINT32_MAX) : std::nullopt;
    const auto space =
        argc - first >= 4 ? tavex::whole_number(argv[first + 1], UINT64_MAX) : std::nullopt;
    if (!flags || !space) return tavex::confined::kExitUsage;
    takeAddressSpace(*space);
    // Most of what the importer allocates goes through operator new: running out of the address
    // space is then said as such, not taken for an import error.
    std::set_new_handler([] { tavex::confined::out_of_memory(); });

    tavex::confined::Answer answer;
    std::uint64_t warnings = 0;
    bool told = false;
    tavex::set_warn_sink([&](std::string_view, std::string_view text) {
        if (++warnings <= records::kMaxWarnings) answer.text(records::kWarning, clipped(text));
    });
    std::vector<std::filesystem::path> roots(argv + first + 4, argv + argc);
    try {
        Assimp::Importer importer;
        const aiScene* scene = rova::read_model_scene(
            importer, argv[first + 2], argv[first + 3], roots, static_cast<unsigned>(*flags),
            [&](const std::string& name, std::uint64_t bytes) {
                beforeReading(answer, name, bytes);
            });
        const UsedMaterials materials(*scene);
        Counter size;
        putScene(size, *scene, materials);
        tellMore(answer, warnings, told);
        answer.frame(records::kScene, size.bytes);
        putScene(answer, *scene, materials);
    } catch (const std::exception& e) {
        tellMore(answer, warnings, told);
        answer.text(records::kError, clipped(e.what()));
    }
    answer.flush();
    // The scene is not freed: the process ends here.
    tavex::confined::finish();
}
