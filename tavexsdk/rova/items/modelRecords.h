// The model reader's answer: what the program tavex_model_reader (modelReader/) writes back to
// Mesh::load_model after importing one model file in a process of its own. Both sides are built
// from this one description; the reader runs on the same machine, so numbers are in host order.
//
// The answer is a series of frames (utils/confined/confinedFrames.h): warnings, then either the
// importer's error or the scene:
//   'O'  the reader is about to read a file the model names (text: the name as the model gives
//        it, from the model's folder); before it reads the file it waits for the kit's reply on
//        its end-report channel, a uint64: the address space it may take from then on, MiB (the
//        kit counts the file toward the reader's memory limit, where that follows the input)
//   'o'  as 'O', for a file that together with those told by 'o' since the last 'O' holds fewer
//        than kAskFrom bytes: the reader does not wait, and no reply is due
//   'W'  a warning for the user (text); at most kMaxWarnings of them
//   'M'  how many warnings there were beyond those (uint64), once, after the last 'W'
//   'E'  the import failed; the payload is the importer's text
//   'S'  the imported scene, laid out as below
// Scene: what the materials the meshes use name, each written once, so that a path or a list of
// them that many materials name is sent, read and held once:
//   uint32 texture path count, per path uint32 length and the bytes;
//   uint32 texture list count, per list uint32 count of texture types (at least 1), per type:
//   uint32 type, uint32 path count (at least 1), per path uint32 its position among the paths;
// then uint32 material count, per material (only those a mesh uses, and each once: materials
// alike in everything written here are one)
//   uint8 present (kAmbient | kDiffuse | kSpecular | kShininess | kOpacity),
//   float32 x3 for each colour present (ambient, diffuse, specular, in that order),
//   float32 shininess and float32 opacity when present,
//   uint32 its texture list's position among the lists, kNoTextures for none;
// then uint32 mesh count, per mesh
//   uint32 vertex count n, uint8 present (kNormals | kTexcoords),
//   float32 positions (n x 3), normals (n x 3) and the first texture-coordinate set (n x 2)
//   when present, uint32 material index (kNoMaterial for a mesh whose material the scene does
//   not have), uint32 triangle count t, then t x 3 uint32 vertex indices in the mesh's order.
// A mesh keeps only its triangles: the reader leaves its points and lines out. Faces of more
// vertices do not survive the triangulation the loader asks for.
#pragma once

#include <cstdint>

#include "utils/confined/confinedFrames.h"

namespace rova::model_records {

inline constexpr char kReading = 'O';
inline constexpr char kReadingSmall = 'o';
inline constexpr char kWarning = tavex::confined::kWarningFrame;
inline constexpr char kMoreWarnings = 'M';
inline constexpr char kError = tavex::confined::kErrorFrame;
inline constexpr char kScene = 'S';

// Warnings passed on per model, on both sides: a file that makes many does not flood the user.
inline constexpr std::uint64_t kMaxWarnings = 50;

// The longest text of a frame ('O', 'W', 'E'): the reader cuts a longer warning or error short
// (a name is never longer than the system's path limit), the kit refuses one.
inline constexpr std::uint64_t kMaxText = std::uint64_t{1} << 20;

// The bytes of small files the reader reads before it waits for the kit's word ('o', 'O').
inline constexpr std::uint64_t kAskFrom = std::uint64_t{1} << 20;

// Bits of a material's `present` byte.
inline constexpr std::uint8_t kAmbient = 1, kDiffuse = 2, kSpecular = 4, kShininess = 8,
                              kOpacity = 16;
// Bits of a mesh's `present` byte.
inline constexpr std::uint8_t kNormals = 1, kTexcoords = 2;

inline constexpr std::uint32_t kNoMaterial = 0xFFFFFFFF;
inline constexpr std::uint32_t kNoTextures = 0xFFFFFFFF;

// The fewest bytes a material and a mesh take.
inline constexpr std::uint64_t kMaterialBytes = 1 + 4, kMeshBytes = 4 + 1 + 4 + 4;

}  // namespace rova::model_records
