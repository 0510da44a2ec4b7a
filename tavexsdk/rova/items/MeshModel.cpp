// Model-file loading of Mesh: the file is imported by the model reader program, in a process of
// its own (modelImport.h), and its records become meshes here.
#include <assimp/postprocess.h>
#include <fmt/format.h>

#include "rova/items/MeshData.h"
#include "rova/items/modelImport.h"
#include "utils/errors.h"
#include "utils/functions.h"

namespace rova {

namespace {

// (x, y, z) -> (x, -z, y), in place.
void turnUp(tavex::NdArray& rows) {
    float* p = rows.ptr<float>();
    const int64_t n = rows.shape()[0];
    for (int64_t i = 0; i < n; ++i) {
        const float y = p[3 * i + 1];
        p[3 * i + 1] = -p[3 * i + 2];
        p[3 * i + 2] = y;
    }
}

// Embedded textures ("*0") are the file's own pictures: the materials read files only.
void dropEmbeddedTextures(MaterialDict& material) {
    if (!material.TEXTURES) return;
    TexturePaths kept;
    for (auto& [type, paths] : *material.TEXTURES) {
        std::vector<std::string> files;
        for (std::string& path : paths) {
            if (!path.empty() && path.front() == '*') {
                tavex::warn("RuntimeWarning",
                            fmt::format("embedded texture '{}' is not supported: skipped", path));
                continue;
            }
            files.push_back(std::move(path));
        }
        if (!files.empty()) kept.emplace_back(type, std::move(files));
    }
    if (kept.empty()) {
        material.TEXTURES.reset();
    } else {
        material.TEXTURES = std::move(kept);
    }
}

// The loader's failure: what happened, then the file's name on a line of its own.
tavex::ValueError failed(const std::exception& e, const std::filesystem::path& path) {
    return tavex::ValueError(
        fmt::format("{} \nERROR: Assimp model failed to load, {}", e.what(), path.string()));
}

}  // namespace

std::vector<std::shared_ptr<Mesh>> Mesh::load_model(
    const std::filesystem::path& path, const std::string& up_axis, bool gen_normals,
    const std::vector<std::filesystem::path>& roots) {
    const std::filesystem::path directory =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::vector<std::filesystem::path> asset_roots{directory};
    asset_roots.insert(asset_roots.end(), roots.begin(), roots.end());
    unsigned flags = aiProcess_Triangulate | aiProcess_FlipUVs | aiProcess_PreTransformVertices |
                     aiProcess_JoinIdenticalVertices;
    if (gen_normals) flags |= aiProcess_GenNormals;

    std::optional<model_import::Import> imported;
    try {
        model_import::Request request{path, path.string(), asset_roots, flags};
        // The importer gets an ASCII name for a model in such a folder; the reader reads the
        // folder itself through it, so nothing is copied.
        if (tavex::has_chinese(directory.string()))
            request.imported = model_import::stand_in_name(path);
        imported = model_import::import_model(request, model_import::limits());
    } catch (const std::exception& e) {
        throw failed(e, path);
    }

    // The load's wall-clock limit covers the meshes made here too.
    const auto checkDeadline = [&] {
        try {
            imported->check_deadline();
        } catch (const std::exception& e) {
            throw failed(e, path);
        }
    };
    checkDeadline();
    model_import::ImportedScene& scene = imported->scene;
    const bool turn = up_axis == "z";
    std::vector<std::shared_ptr<Mesh>> meshes;
    for (auto& record : scene.meshes) {
        MeshOptions options;
        if (turn) {
            turnUp(record.vertices);
            if (record.normals) turnUp(*record.normals);
        }
        options.vertexes = std::move(record.vertices);
        options.normals = std::move(record.normals);
        // Mesh keeps the faces of three vertices of a mesh whose faces are of mixed sizes: those
        // rows, in order, are what it keeps of the mesh's faces. The points and lines go now,
        // before the mesh's own arrays are made.
        options.indices = std::move(record.triangles);
        record.points = tavex::NdArray();
        record.lines = tavex::NdArray();
        options.texcoords = std::move(record.texcoords);
        if (record.material_index >= scene.materials.size())
            throw tavex::IndexError("list index out of range");
        MaterialDict material = scene.materials[record.material_index];
        dropEmbeddedTextures(material);
        options.material = std::move(material);
        options.directory = directory;
        meshes.push_back(std::make_shared<Mesh>(std::move(options)));
        meshes.back()->_material->asset_roots = asset_roots;
        checkDeadline();
    }
    return meshes;
}

}  // namespace rova
