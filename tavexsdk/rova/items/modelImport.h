// The import of one model file in the model reader program (modelReader/), the side of
// Mesh::load_model that starts it, waits for it within its limits and reads its answer
// (modelRecords.h) into plain records. Kept free of GL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rova/items/MeshData.h"
#include "utils/ndarray.h"

namespace rova::model_import {

// What the reader may take. Each is read from the environment at every load, a whole number:
// TAVEX_MODEL_MEMORY_MIB, the address space in MiB (default 2048); TAVEX_MODEL_CPU_SECONDS,
// the processor time (default 60); TAVEX_MODEL_TIMEOUT_SECONDS, how long the load waits for the
// reader (default 120). A value that is not a whole number from 1 up (memory from 64 MiB) is a
// ValueError naming the variable.
struct Limits {
    std::uint64_t memory_mib = 2048;
    std::uint64_t cpu_seconds = 60;
    std::uint64_t timeout_seconds = 120;
};
Limits limits();

// The reader program: lib/<platform>/tavex_model_reader in the package folder
// (tavex::package_dir()), where the build puts it.
std::filesystem::path reader_program();

// One mesh of the imported scene, as the reader interface gives it.
struct ImportedMesh {
    tavex::NdArray vertices;                    // float32 (n, 3)
    std::optional<tavex::NdArray> normals{};    // float32 (n, 3)
    std::optional<tavex::NdArray> texcoords{};  // float32 (n, 2): the first set
    MeshIndices faces;  // uint32 (m, 3) when every face is a triangle, else the face lists
    std::uint32_t material_index = 0;
};
struct ImportedScene {
    std::vector<MaterialDict> materials;
    std::vector<ImportedMesh> meshes;
};

// The scene record of the answer. Every count is checked against the bytes that hold it, every
// vertex index against the mesh's vertices, and nothing may follow: ValueError "the model
// reader's answer is inconsistent: ..." otherwise.
ImportedScene parse_scene(std::string_view bytes);

// The reader's whole answer: warnings in order, and either the importer's error text or the
// scene. ValueError as parse_scene's for frames that do not fit the bytes, and for an answer
// with neither or both.
struct Answer {
    std::vector<std::string> warnings;
    std::optional<std::string> error;
    std::optional<ImportedScene> scene;
};
Answer parse_answer(std::string_view bytes);

struct Request {
    std::filesystem::path model;
    std::string imported;  // the name the importer is given
    std::vector<std::filesystem::path> roots;
    unsigned flags = 0;
};

// Runs the reader on the request, within `limits`, passes its warnings on (tavex::warn,
// "RuntimeWarning") and returns the scene. The reader is started with posix_spawn, sees no
// descriptor of this process but its answer pipe (standard streams on /dev/null), and is waited
// for on this thread; it never outlives the call: past the wall-clock limit, or when the call
// leaves by an exception, it is killed, and it is always reaped. Failures throw ValueError with
// the text that comes before the loader's "ERROR: ..." line: the importer's own text, or what
// happened to the reader ("the importer crashed on it (Segmentation fault)", "the importer
// needed more than 2048 MiB for it ...", "the importer took longer than 120 s on it ...").
ImportedScene import_model(const Request& request, const Limits& limits);

}  // namespace rova::model_import
