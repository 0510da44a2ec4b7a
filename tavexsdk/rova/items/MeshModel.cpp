// Model-file loading of Mesh, over Assimp (kept apart: its headers are large).
#include <assimp/BaseImporter.h>
#include <assimp/importerdesc.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fmt/format.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "rova/items/MeshData.h"
#include "rova/items/assetPath.h"
#include "utils/errors.h"
#include "utils/functions.h"
#include "utils/outsideFiles.h"

namespace rova {

namespace {

using tavex::DType;
using tavex::NdArray;

std::optional<std::vector<double>> colour(const aiMaterial& m, const char* key, unsigned type,
                                          unsigned index) {
    aiColor3D c;
    if (m.Get(key, type, index, c) != AI_SUCCESS) return std::nullopt;
    return std::vector<double>{c.r, c.g, c.b};
}

std::optional<double> number(const aiMaterial& m, const char* key, unsigned type, unsigned index) {
    float v = 0.0f;
    if (m.Get(key, type, index, v) != AI_SUCCESS) return std::nullopt;
    return v;
}

MaterialDict materialDict(const aiMaterial& m) {
    MaterialDict d;
    d.COLOR_AMBIENT = colour(m, AI_MATKEY_COLOR_AMBIENT);
    d.COLOR_DIFFUSE = colour(m, AI_MATKEY_COLOR_DIFFUSE);
    d.COLOR_SPECULAR = colour(m, AI_MATKEY_COLOR_SPECULAR);
    d.SHININESS = number(m, AI_MATKEY_SHININESS);
    d.OPACITY = number(m, AI_MATKEY_OPACITY);
    TexturePaths textures;
    for (int type = aiTextureType_DIFFUSE; type <= aiTextureType_UNKNOWN; ++type) {
        const auto t = static_cast<aiTextureType>(type);
        std::vector<std::string> paths;
        for (unsigned i = 0; i < m.GetTextureCount(t); ++i) {
            aiString path;
            if (m.GetTexture(t, i, &path) != AI_SUCCESS) continue;
            const std::string text = path.C_Str();
            if (!text.empty() && text.front() == '*') {
                // A texture embedded in the file: the materials read files only.
                tavex::warn("RuntimeWarning",
                            fmt::format("embedded texture '{}' is not supported: skipped", text));
                continue;
            }
            paths.push_back(text);
        }
        if (paths.empty()) continue;
        std::pair<TextureKey, std::vector<std::string>> entry;
        entry.first.emplace<int>(type);
        entry.second = std::move(paths);
        textures.push_back(std::move(entry));
    }
    if (!textures.empty()) d.TEXTURES = std::move(textures);
    return d;
}

// Rows of three floats; `turn` maps (x, y, z) to (x, -z, y).
NdArray rows3(const aiVector3D* v, unsigned n, bool turn) {
    NdArray out(DType::F32, {static_cast<int64_t>(n), 3});
    float* p = out.ptr<float>();
    for (unsigned i = 0; i < n; ++i) {
        p[3 * i] = v[i].x;
        p[3 * i + 1] = turn ? -v[i].z : v[i].y;
        p[3 * i + 2] = turn ? v[i].y : v[i].z;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// What the importer may read

namespace fs = std::filesystem;

// A regular file as the importer reads it.
class FileStream : public Assimp::IOStream {
public:
    explicit FileStream(tavex::RegularFile file) : file_(std::move(file)) {}
    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count > SIZE_MAX / size) return 0;
        const std::size_t n = file_.read_at(buffer, size * count, pos_);
        pos_ += n;
        return n / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const std::uint64_t from = origin == aiOrigin_SET   ? 0
                                   : origin == aiOrigin_CUR ? pos_
                                                            : file_.size();
        if (origin == aiOrigin_END ? offset > from : offset > SIZE_MAX - from)
            return aiReturn_FAILURE;
        pos_ = origin == aiOrigin_END ? from - offset : from + offset;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return pos_; }
    size_t FileSize() const override { return file_.size(); }
    void Flush() override {}

private:
    tavex::RegularFile file_;
    std::uint64_t pos_ = 0;
};

// The importer's only way to files: the model file itself, and the files it names (an OBJ's
// material library) when they lie in the asset roots, links resolved. Regular files only, read
// only. Files named from a temporary copy of the model's folder are looked up in the folder itself,
// so a link in it cannot lead outside through the copy.
class AssetFiles : public Assimp::IOSystem {
public:
    // `imported`: the name handed to the importer; `model`: the file it stands for.
    AssetFiles(std::string imported, fs::path model, std::vector<fs::path> roots)
        : imported_(std::move(imported)),
          model_(std::move(model)),
          folder_(imported_.substr(0, imported_.find_last_of('/') + 1)),
          base_(model_.has_parent_path() ? model_.parent_path() : fs::path(".")),
          roots_(std::move(roots)) {}

    using Assimp::IOSystem::Exists;
    using Assimp::IOSystem::Open;

    bool Exists(const char* name) const override {
        const std::optional<fs::path> file = admit(name);
        std::error_code ec;
        return file && fs::is_regular_file(*file, ec);
    }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* name, const char* mode) override {
        if (std::strpbrk(mode, "wa+") != nullptr) return nullptr;
        const std::optional<fs::path> file = admit(name);
        if (!file) return nullptr;
        try {
            return new FileStream(tavex::RegularFile(*file));
        } catch (const tavex::FileNotFoundError&) {
            return nullptr;  // the importer reports what it misses
        } catch (const std::exception& e) {
            warnOnce(name, e.what());
            return nullptr;
        }
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    std::optional<fs::path> admit(const std::string& name) const {
        if (name == imported_) return model_;
        std::optional<fs::path> file;
        if (name.compare(0, folder_.size(), folder_) == 0)
            file = resolve_asset_path(base_, name.substr(folder_.size()), roots_);
        if (!file) warnOnce(name, "it lies outside the model's asset folders");
        return file;
    }
    void warnOnce(const std::string& name, std::string_view why) const {
        if (!warned_.insert(name).second) return;
        tavex::warn("RuntimeWarning",
                    fmt::format("model file '{}' names '{}', which is not read: {}",
                                model_.string(), name, why));
    }

    std::string imported_;
    fs::path model_;
    std::string folder_;  // the imported name's folder, as the importer joins names to it
    fs::path base_;       // the model's own folder
    std::vector<fs::path> roots_;
    mutable std::set<std::string> warned_;
};

// Only the readers of the formats the kit's models and robot descriptions use stay: the others
// are never offered a file (some of them crash the process on small malformed files).
void keepModelReaders(Assimp::Importer& importer) {
    for (std::size_t i = importer.GetImporterCount(); i-- > 0;) {
        const std::string_view extensions = importer.GetImporterInfo(i)->mFileExtensions;
        if (extensions == "obj" || extensions == "stl") continue;
        Assimp::BaseImporter* reader = importer.GetImporter(i);
        importer.UnregisterLoader(reader);
        delete reader;  // unregistered readers are no longer the importer's to free
    }
}

}  // namespace

std::vector<std::shared_ptr<Mesh>> Mesh::load_model(
    const std::filesystem::path& path, const std::string& up_axis, bool gen_normals,
    const std::vector<std::filesystem::path>& roots) {
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::vector<std::filesystem::path> asset_roots =
        roots.empty() ? std::vector{directory} : roots;
    unsigned flags = aiProcess_Triangulate | aiProcess_FlipUVs | aiProcess_PreTransformVertices |
                     aiProcess_JoinIdenticalVertices | aiProcess_ValidateDataStructure;
    if (gen_normals) flags |= aiProcess_GenNormals;

    Assimp::Importer importer;
    keepModelReaders(importer);
    const aiScene* scene = nullptr;
    try {
        const auto import = [&](const std::string& name) {
            const tavex::RegularFile model(path);  // a FIFO or device is refused here, with why
            importer.SetIOHandler(new AssetFiles(name, path, asset_roots));  // the importer's
            scene = importer.ReadFile(name, flags);
            if (scene == nullptr) throw tavex::RuntimeError(importer.GetErrorString());
        };
        if (tavex::has_chinese(directory.string())) {
            const tavex::TempPathCopy copy = tavex::copy_to_temp_path(directory);
            import((copy.path() / path.filename()).string());
            // The scene stays with the importer; the copy may go now.
        } else {
            import(path.string());
        }
    } catch (const std::exception& e) {
        throw tavex::ValueError(
            fmt::format("{} \nERROR: Assimp model failed to load, {}", e.what(), path.string()));
    }

    const bool turn = up_axis == "z";
    std::vector<std::shared_ptr<Mesh>> meshes;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh& mesh = *scene->mMeshes[m];
        MeshOptions options;
        options.vertexes = rows3(mesh.mVertices, mesh.mNumVertices, turn);
        if (mesh.HasNormals()) options.normals = rows3(mesh.mNormals, mesh.mNumVertices, false);
        if (turn && options.normals)
            options.normals = rows3(mesh.mNormals, mesh.mNumVertices, true);
        std::vector<std::vector<int64_t>> faces(mesh.mNumFaces);
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            const aiFace& face = mesh.mFaces[f];
            faces[f].assign(face.mIndices, face.mIndices + face.mNumIndices);
        }
        options.indices = std::move(faces);
        if (mesh.HasTextureCoords(0))
            options.texcoords = rows3(mesh.mTextureCoords[0], mesh.mNumVertices, false);
        if (mesh.mMaterialIndex >= scene->mNumMaterials)
            throw tavex::IndexError("list index out of range");
        options.material = materialDict(*scene->mMaterials[mesh.mMaterialIndex]);
        options.directory = directory;
        meshes.push_back(std::make_shared<Mesh>(std::move(options)));
        meshes.back()->_material->asset_roots = asset_roots;
    }
    return meshes;
}

}  // namespace rova
