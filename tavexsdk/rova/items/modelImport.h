// The import of one model file in the model reader program (modelReader/), the side of
// Mesh::load_model that starts it as a confined program (utils/confinedProcess.h) and reads its
// answer (modelRecords.h), frame by frame, straight into the arrays it becomes. Kept free of GL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rova/items/MeshData.h"
#include "utils/confinedProcess.h"
#include "utils/ndarray.h"

namespace rova::model_import {

// What the reader may take. Each is read from the environment at every load, a whole number:
// TAVEX_MODEL_MEMORY_MIB, the address space in MiB (default 2048); TAVEX_MODEL_CPU_SECONDS,
// the processor time (default 60); TAVEX_MODEL_TIMEOUT_SECONDS, how long the whole load may take,
// the meshes made from the answer included (default 120). A value that is not a whole number
// from 1 up (memory from 64 MiB) is a ValueError naming the variable.
using Limits = tavex::ConfinedLimits;
Limits limits();

// The reader program: lib/<platform>/tavex_model_reader in the package folder
// (tavex::package_dir()), where the build puts it.
std::filesystem::path reader_program();

// One mesh of the imported scene, as the reader interface gives it. Its faces come by kind, each
// kind one array in the mesh's order: a mesh keeps only its triangles (where a mesh's faces are
// of mixed sizes, Mesh keeps the faces of three vertices), the points and lines are the
// record's.
struct ImportedMesh {
    tavex::NdArray vertices;                    // float32 (n, 3)
    std::optional<tavex::NdArray> normals{};    // float32 (n, 3)
    std::optional<tavex::NdArray> texcoords{};  // float32 (n, 2): the first set
    tavex::NdArray points;                      // uint32 (p, 1)
    tavex::NdArray lines;                       // uint32 (l, 2)
    tavex::NdArray triangles;                   // uint32 (t, 3)
    std::uint32_t material_index = 0;
};
struct ImportedScene {
    std::vector<MaterialDict> materials;
    std::vector<ImportedMesh> meshes;
};

// A whole answer held in memory (the fuzz harness's and the tests' way in): warnings in order,
// and either the importer's error text or the scene. Every count is checked against the bytes
// left in its frame before anything is reserved for it, every vertex index against the mesh's
// vertices, and nothing may follow the scene: ValueError "the model reader's answer is
// inconsistent: ..." otherwise, and for an answer with neither an error nor a scene, or both.
struct Answer {
    std::vector<std::string> warnings;
    std::optional<std::string> error;
    std::optional<ImportedScene> scene;
};
Answer parse_answer(std::string_view bytes);

// The name the importer is given for `model` when the model's folder holds CJK ideographs: the
// model's file name in an ASCII stand-in folder, "/dev/null/model/", which no file can lie in (it
// lies below a device). The reader reads every name in that folder from the model's own folder,
// under the same rules as any name the model gives; nothing is copied.
std::string stand_in_name(const std::filesystem::path& model);

struct Request {
    std::filesystem::path model;
    std::string imported;  // the name the importer is given: the model's, or its stand-in
    std::vector<std::filesystem::path> roots;
    unsigned flags = 0;
};

// A finished import: the scene, and the load's wall-clock deadline, which still runs while the
// caller makes its meshes.
class Import {
public:
    ImportedScene scene;
    // ValueError "the importer took longer than N s on it (TAVEX_MODEL_TIMEOUT_SECONDS)" once
    // the deadline has passed.
    void check_deadline() { process_->check_deadline(); }

private:
    friend Import import_model(const Request& request, const Limits& limits);
    std::unique_ptr<tavex::ConfinedProcess> process_;
};

// Runs the reader on the request, within `limits`, passes its warnings on (tavex::warn,
// "RuntimeWarning") and returns the scene. The reader sees no descriptor of this process but
// its own (utils/confinedFrames.h) and never outlives the call: past the wall-clock limit, or
// when the call leaves by an exception, it is killed, and it is always reaped. Failures throw
// ValueError with the text that comes before the loader's "ERROR: ..." line: the importer's own
// text, or what happened to the reader ("the importer crashed on it (Segmentation fault)", "the
// importer needed more than 2048 MiB for it ...", "the importer took longer than 120 s on
// it ...").
Import import_model(const Request& request, const Limits& limits);

}  // namespace rova::model_import
