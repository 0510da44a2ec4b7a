// Model files as the importer (Assimp) reads them: through a file system confined to the asset
// folders, and only after their content passed the checks below. Kept free of GL, so that the
// loader's outside-input side can be tested and fuzzed on its own.
//
// The checks refuse the shapes the importer cannot read safely, before it sees them:
// - XML (COLLADA and the other XML formats): element nesting deeper than kMaxModelXmlDepth (the
//   importer recurses once per level: 8,000 nested COLLADA nodes overflow its stack). In a
//   COLLADA document also every *_array without a count or holding fewer values than its count,
//   every accessor without a count, or reaching past the array it reads (the importer indexes the
//   array unchecked: a float_array without count is read through a null pointer), index lists
//   (<p>, <vcount>, <v>, <h>) holding anything but integers (the importer stays on such a token
//   for ever, adding zeros), and vertex_weights whose count and <vcount> claim more than their
//   lists hold (the importer fills tables of the claimed size first).
// - PLY: element counts that, times their smallest record size, do not fit in the bytes after
//   the header, and list lengths that do not fit in what is left of their record (ASCII) or of
//   the file (binary): the importer allocates what a count declares before reading the data.
// - FBX: binary records that do not lie inside their parent and the file, with their properties
//   and arrays (a property list of 2^64 - 1 bytes ends the process at an assertion), compressed
//   arrays declaring more values than their bytes can inflate to, and record nesting deeper than
//   kMaxModelXmlDepth; text FBX, and text X files, with braces nested that deep (the readers
//   recurse per level).
// - Text X files whose Mesh or MeshNormals opens with a count of entries its values cannot hold
//   (the importer fills the claimed number of entries first: 4.7 GB for 4 * 10^8 vertices), and
//   a Mesh's face count likewise; binary X files whose tokens reach past the file, nest braces
//   deeper than kMaxModelXmlDepth or open a Mesh with more vertices or faces than the file can
//   hold.
//   Compressed X files are inflated as the importer inflates them and their content checked
//   the same way; their blocks must be ones their bytes can fill (the importer makes room for
//   32 KB a block first).
// - Binary glTF whose header gives its JSON, or its binary chunk, more bytes than the file has
//   (the importer fills the room for them first: 1.8 GB for 24 bytes).
// - Zip archives (a zipped COLLADA .zae, a 3MF package): every member is checked as a file of
//   its own, within one budget of inflated bytes (the importer inflates members itself).
// Other data passes unchecked. Once imported, and before the post-processing steps run, a
// scene with a face without vertices is refused (the triangulation would stop the process at an
// assertion).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct aiScene;
namespace Assimp {
class Importer;
}

namespace rova {

// Deepest nesting accepted in a model file (XML elements, FBX records, braces); real files nest
// a few dozen levels, and the importer's recursion overflows a 1 MB stack near 1,000.
inline constexpr int kMaxModelXmlDepth = 256;
// Bytes the members of one zipped model file may inflate to, together.
inline constexpr std::size_t kMaxZippedModelBytes = std::size_t{1} << 30;

// ValueError "<name>: <why>" when `bytes`, the content of a file named `name` that the importer
// is about to read, have one of the shapes above. The checks go by what the importer will take
// the data for: by the name's extension (".dae" is XML whatever it starts with), and, for a model
// file whose extension no reader takes, by the content as the importer's detection sees it. A
// file the model names (`named`: a glTF buffer, a material library, a scene's mesh) is taken for
// what its extension says only.
void check_model_file(std::string_view bytes, const std::string& name, bool named = false);

// Reads `model` with `importer` (post-processing `flags`), handing the importer the name
// `imported` (the model itself, or its stand-in in a temporary copy of its folder). The model is
// read once, checked, and served from memory; files it names are read only when they lie in
// `roots` (links resolved, regular files only) and pass the checks, else not at all, with one
// warning each. The scene stays the importer's. Errors: those of reading the model file, the
// checks' ValueError, RuntimeError with the importer's text when it fails.
const aiScene* read_model_scene(Assimp::Importer& importer, const std::filesystem::path& model,
                                const std::string& imported,
                                const std::vector<std::filesystem::path>& roots, unsigned flags);

}  // namespace rova
