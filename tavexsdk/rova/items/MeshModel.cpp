// Model-file loading of Mesh, over Assimp (kept apart: its headers are large).
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fmt/format.h>
#include <assimp/Importer.hpp>

#include <optional>

#include "rova/items/MeshData.h"
#include "rova/items/modelFiles.h"
#include "utils/errors.h"
#include "utils/functions.h"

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
    const aiScene* scene = nullptr;
    try {
        const auto import = [&](const std::string& name) {
            scene = read_model_scene(importer, path, name, asset_roots, flags);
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
