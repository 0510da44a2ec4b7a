// The import of one model file in the model reader program (modelReader/), the side of
// Mesh::load_model that starts it as a confined program (utils/confined/confinedProcess.h) and
// reads its answer (modelRecords.h), frame by frame, straight into the arrays it becomes, handing
// each record on as it comes. Kept free of GL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rova/items/MeshData.h"
#include "utils/confined/confinedProcess.h"
#include "utils/value/ndarray.h"

namespace rova::model_import {

// What the reader may take. Each is read from the environment at every load, a whole number:
// TAVEX_MODEL_MEMORY_MIB, the memory it may hold in MiB (by default memory_mib is 2048 and
// memory_most_mib half the machine's memory, at least 2048: import_model raises the limit by 64
// bytes for each byte the model reads); TAVEX_MODEL_CPU_SECONDS, the processor time (default 60);
// TAVEX_MODEL_TIMEOUT_SECONDS, how long the whole load may take, the meshes made from the answer
// included (default 120). A value that is not a whole number from 1 up (memory from 64 MiB) is a
// ValueError naming the variable.
using Limits = tavex::ConfinedLimits;
Limits limits();

// The reader program: lib/<platform>/tavex_model_reader in the package folder
// (tavex::package_dir()), where the build puts it.
std::filesystem::path reader_program();

// One mesh of the imported scene, as the reader interface gives it. Only its triangles come:
// where a mesh's faces are of mixed sizes, Mesh keeps the faces of three vertices, so the
// reader leaves the points and lines out and no one holds them.
struct ImportedMesh {
    tavex::NdArray vertices;                    // float32 (n, 3)
    std::optional<tavex::NdArray> normals{};    // float32 (n, 3)
    std::optional<tavex::NdArray> texcoords{};  // float32 (n, 2): the first set
    tavex::NdArray triangles;                   // uint32 (t, 3), in the mesh's order
    // Position in the scene's materials; model_records::kNoMaterial for a material the scene
    // does not have.
    std::uint32_t material_index = 0;
};
struct ImportedScene {
    std::vector<MaterialDict> materials;  // those the meshes use, each once
    std::vector<ImportedMesh> meshes;
};

// Takes the scene as it is read, record by record, each as soon as its bytes are in: first the
// materials, then the meshes. What it keeps is its own; nothing else is held.
class SceneReceiver {
public:
    virtual ~SceneReceiver() = default;
    // How many materials, then how many meshes, come next, once the count has been checked.
    virtual void expect_materials(std::uint32_t) {}
    virtual void expect_meshes(std::uint32_t) {}
    virtual void material(MaterialDict material) = 0;
    virtual void mesh(ImportedMesh mesh) = 0;
};

// The warnings of one load: the first model_records::kMaxWarnings go to the user (tavex::warn,
// "RuntimeWarning"), the rest are only counted, the reader's and the loader's alike; finish()
// then says how many in one line, "<N> more warnings about model file '<path>' are not shown".
class LoadWarnings {
public:
    explicit LoadWarnings(std::filesystem::path model) : model_(std::move(model)) {}
    void warn(std::string_view text);
    void more(std::uint64_t count) { hidden_ += count; }
    bool full() const;  // a warning now would not be shown
    void finish();

private:
    std::filesystem::path model_;
    std::uint64_t shown_ = 0, hidden_ = 0;
};

// The memory of this process one answer may take: every count the answer gives is checked, before
// anything is made for it, against what it makes this process hold (the objects of a mesh or a
// material, not only its bytes on the way), and all of it together against `bytes`. Past it: a
// ValueError (tavex::ConfinedError, Memory) "the model's meshes and materials would take more than
// N MiB (TAVEX_MODEL_MEMORY_MIB): <count> <what>".
class AnswerBudget {
public:
    explicit AnswerBudget(std::uint64_t bytes) : total_(bytes), left_(bytes) {}
    // To `bytes` in all, as the reader's memory limit is raised (a lower figure: as it is).
    void raise(std::uint64_t bytes);
    void charge(std::uint64_t count, std::uint64_t each, const char* what);

private:
    std::uint64_t total_, left_;
};

// A whole answer held in memory (the fuzz harness's and the tests' way in): warnings in order,
// and either the importer's error text or the scene. Every count is checked against the bytes
// left in its frame and against `memory` (as AnswerBudget) before anything is made for it, every
// vertex index against the mesh's vertices, and nothing may follow the scene: ValueError "the
// model reader's answer is inconsistent: ..." otherwise, and for an answer with neither an error
// nor a scene, or both.
struct Answer {
    std::vector<std::string> warnings;
    std::uint64_t more_warnings = 0;  // beyond those sent
    std::optional<std::string> error;
    std::optional<ImportedScene> scene;
};
Answer parse_answer(std::string_view bytes, std::uint64_t memory = std::uint64_t{2048} << 20);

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

// Runs the reader on the request, within `limits`, passes its warnings on to `warnings` and its
// scene to `receiver`, record by record as it is read, each array made as its bytes arrive (its
// pages are touched only by the reads, which keep to the deadline). A memory limit that may grow
// (memory_most_mib) follows what the model reads: limits.memory_mib and 64 bytes for each byte the
// model file and each file the reader is about to read that lies in the model's folder or `roots`
// hold (their size less the holes the system reports: a sparse file's holes count for nothing;
// data kept compressed counts whole), as this process finds them, each file once
// (tavex::InputMemory); the reader waits for the new limit once the files it read since it last
// waited hold 1 MiB or more. The work for the names the reader sends is bounded per name and in
// proportion to it: a name longer than PATH_MAX, or given before, is not looked at again, nor is
// any past the first 65536. The answer may make this process hold no more than the reader's memory
// limit (AnswerBudget). The wall-clock limit covers the receiver's work: it is checked after each
// mesh. The reader sees no descriptor of this process but its own (utils/confined/confinedFrames.h)
// and never outlives the call: past the wall-clock limit, or when the call leaves by an exception
// (the receiver's included), it is killed, and it is always reaped. Failures throw ValueError with
// the text that comes before the loader's "ERROR: ..." line: the importer's own text, or what
// happened to the reader ("the importer crashed on it (Segmentation fault)", "the importer needed
// more than 2048 MiB for it ...", "the importer took longer than 120 s on it ..."); the receiver's
// own errors pass as they are.
void import_model(const Request& request, const Limits& limits, SceneReceiver& receiver,
                  LoadWarnings& warnings);

}  // namespace rova::model_import
