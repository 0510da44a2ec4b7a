// Model-file loading of Mesh: the file is imported by the model reader program, in a process of
// its own (modelImport.h), and its records become meshes here.
#include <assimp/postprocess.h>
#include <fmt/format.h>

#include <map>

#include "rova/items/MeshData.h"
#include "rova/items/modelImport.h"
#include "utils/errors.h"
#include "utils/functions.h"

namespace rova {

namespace {

// The arrays of a mesh up to this size share one allocation.
constexpr int64_t kSmallMeshBytes = 4096;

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

// Embedded textures ("*0") are the file's own pictures: the materials read files only. Each
// material that names one is told of; what is kept of a list of textures is shared by the
// materials that share the list.
class EmbeddedTextures {
public:
    explicit EmbeddedTextures(model_import::LoadWarnings& warnings) : warnings_(warnings) {}

    void drop(MaterialDict& material) {
        if (!material.TEXTURES) return;
        const TexturePaths& list = *material.TEXTURES;
        bool embedded = false;
        for (const auto& [type, paths] : list)
            for (const std::string& path : paths)
                if (!path.empty() && path.front() == '*') {
                    warnings_.warn(
                        fmt::format("embedded texture '{}' is not supported: skipped", path));
                    embedded = true;
                }
        if (!embedded) return;
        auto at = kept_.find(list);
        if (at == kept_.end()) {
            TexturePaths::Entries kept;
            for (const auto& [type, paths] : list) {
                std::vector<TexturePath> files;
                for (const TexturePath& path : paths)
                    if (path.empty() || path.str().front() != '*') files.push_back(path);
                if (!files.empty()) kept.emplace_back(type, std::move(files));
            }
            at = kept_.emplace(list, TexturePaths(std::move(kept))).first;
        }
        if (at->second.empty()) {
            material.TEXTURES.reset();
        } else {
            material.TEXTURES = at->second;
        }
    }

private:
    model_import::LoadWarnings& warnings_;
    std::map<TexturePaths, TexturePaths> kept_;  // lists with embedded textures: what is kept
};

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

    const bool turn = up_axis == "z";

    // The meshes, made as the reader's answer comes, each material once for the meshes that
    // share it; the load's wall-clock limit covers making them. The materials share the model's
    // folder and asset roots.
    struct Meshes : model_import::SceneReceiver {
        MaterialFolder directory;
        std::shared_ptr<const std::vector<std::filesystem::path>> asset_roots;
        EmbeddedTextures embedded;
        bool turn;
        std::vector<std::shared_ptr<Material>> materials;
        std::vector<std::shared_ptr<Mesh>> meshes;

        Meshes(const std::filesystem::path& d, const std::vector<std::filesystem::path>& r,
               model_import::LoadWarnings& w, bool t)
            : directory(d), embedded(w), turn(t) {
            // No roots stand for the material's folder alone.
            if (r.size() > 1)
                asset_roots = std::make_shared<const std::vector<std::filesystem::path>>(r);
        }
        void expect_materials(std::uint32_t count) override { materials.reserve(count); }
        void expect_meshes(std::uint32_t count) override { meshes.reserve(count); }
        void material(MaterialDict dict) override {
            embedded.drop(dict);
            std::shared_ptr<Material> material = Material::fromDict(std::move(dict));
            material->directory = directory;
            material->asset_roots = asset_roots;
            material->model_shared_ = true;
            materials.push_back(std::move(material));
        }
        void mesh(model_import::ImportedMesh record) override {
            if (record.material_index >= materials.size())
                throw tavex::IndexError("list index out of range");
            if (turn) {
                turnUp(record.vertices);
                if (record.normals) turnUp(*record.normals);
            }
            MeshOptions options;
            options.vertexes = std::move(record.vertices);
            options.normals = std::move(record.normals);
            options.indices = std::move(record.triangles);
            options.texcoords = std::move(record.texcoords);
            options.material = materials[record.material_index];
            auto mesh = std::make_shared<Mesh>(std::move(options));
            // A small mesh's arrays in one allocation: what each of them costs beyond its bytes
            // outweighs the copy.
            const std::initializer_list<GLDataBlock*> blocks = {
                mesh->_vertexes.get(), mesh->_normals.get(), mesh->_texcoords.get(),
                mesh->_indices.get()};
            int64_t bytes = 0;
            for (const GLDataBlock* block : blocks) bytes += block->nbytes();
            if (bytes <= kSmallMeshBytes) GLDataBlock::share_storage(blocks);
            meshes.push_back(std::move(mesh));
        }
    };

    model_import::LoadWarnings warnings(path);
    Meshes made(directory, asset_roots, warnings, turn);
    try {
        model_import::Request request{path, path.string(), asset_roots, flags};
        // The importer gets an ASCII name for a model in such a folder; the reader reads the
        // folder itself through it, so nothing is copied.
        if (tavex::has_chinese(directory.string()))
            request.imported = model_import::stand_in_name(path);
        model_import::import_model(request, model_import::limits(), made, warnings);
    } catch (const tavex::IndexError&) {
        warnings.finish();
        throw;  // a mesh whose material the scene does not have, as the list would say it
    } catch (const std::exception& e) {
        warnings.finish();
        throw failed(e, path);
    }
    warnings.finish();
    return std::move(made.meshes);
}

}  // namespace rova
