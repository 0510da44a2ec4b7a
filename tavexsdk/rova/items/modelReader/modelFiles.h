// Model files as the importer (Assimp) reads them inside the model reader: through a file system
// confined to the asset folders. The importer itself is not trusted with the data: it runs in
// this process of its own, under the limits the kit sets, so that whatever a file makes it do
// ends here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct aiScene;
namespace Assimp {
class Importer;
}

namespace rova {

// Reads `model` with `importer` (post-processing `flags`), handing the importer the name
// `imported` (the model's own, or a stand-in: a name in another folder, every name in which is
// looked up in the model's folder). The model is
// read once, as a regular file, and served from memory; files it names are read only when they
// lie in `roots` (links resolved, regular files only), else not at all, with one warning each
// (tavex::warn) for a file the importer opens; a name it only asks about is answered without a
// warning. Once imported, and before the post-processing steps run, a scene with a face without
// vertices is refused (the triangulation would stop at an assertion). The scene stays the
// importer's. `reading` is told the name of each file the model names (as the model gives it,
// from its folder) and its size, once, when the file is there and before it is read. Errors: those
// of reading the model file, ValueError for such a face, RuntimeError with the importer's text when
// it fails.
const aiScene* read_model_scene(
    Assimp::Importer& importer, const std::filesystem::path& model, const std::string& imported,
    const std::vector<std::filesystem::path>& roots, unsigned flags,
    const std::function<void(const std::string&, std::uint64_t)>& reading = {});

}  // namespace rova
