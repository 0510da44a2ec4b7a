// Geometry of the 3-D framework: colour arrays, the primitive mesh generators (sphere, cylinder,
// box, plane, cone), smooth vertex normals, arrow poses, and the two records every lit drawable
// draws through, Material (Phong colours and textures) and Mesh (vertex, normal, texture
// coordinate and index blocks with a material).
//
// Conventions of the arrays: positions float32 (n, 3); triangle indices uint32 (m, 3) or quads
// (m, 4); texture coordinates float32 (n, 2); normals float32 (n, 3). Triangles are wound
// counter-clockwise seen from outside (OpenGL's default front face). The generators are pure
// functions: no state, no GL, fresh arrays.
#pragma once

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rova/items/Buffer.h"
#include "rova/transform3d.h"
#include "utils/value/ndarray.h"

namespace rova {

namespace detail {
// numpy's linspace with the end point: start + k * step, the last value exactly `stop`.
std::vector<double> linspace(double start, double stop, int num);
}  // namespace detail

class Shader;
class Texture2D;
class VAO;
class VBO;
class EBO;

// ---------------------------------------------------------------------------------------------
// Colour arrays

// RGBA rows in half precision from one colour or many (the last axis holds 3 or 4 channels, all
// leading axes are colours). When the largest value of the whole array exceeds 10 every value is
// divided by 255 (one decision for all rows and channels, alpha included); three channels get
// alpha `opacity` (else 1); `opacity` replaces a present alpha. Values are not clamped. An empty
// colour gives nothing. The caller's array is never changed. Other channel counts come back as
// they are (opacity then needs a fourth channel: IndexError).
std::optional<tavex::NdArray> make_color(const std::optional<tavex::NdArray>& color,
                                         std::optional<double> opacity = std::nullopt);
std::optional<tavex::NdArray> make_color(const std::vector<double>& color,
                                         std::optional<double> opacity = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Generators

struct MeshArrays {
    tavex::NdArray verts;                   // float32 (n, 3)
    tavex::NdArray faces;                   // uint32 (m, 3)
    std::optional<tavex::NdArray> uv{};     // float32 (n, 2), when asked for
    std::optional<tavex::NdArray> norms{};  // float32 (n, 3), when asked for
};

// A latitude-longitude sphere about the origin, first pole at +z: `rows` bands from pole to pole,
// `cols` steps around the axis (the seam column doubled), one vertex per pole:
// (rows + 1)(cols + 1) - 2 cols vertices, 2 cols (rows - 1) triangles (145 and 264 by default).
// With calc_uv_norm also uv = (azimuth / 2 pi, polar / pi) and norms = verts / radius. rows or
// cols 0 gives empty arrays; negative counts are a ValueError.
MeshArrays sphere(double radius = 1.0, int rows = 12, int cols = 12, bool calc_uv_norm = false);
// Spherical texture coordinates of points on a sphere about the origin (its radius taken from the
// first point): u = atan2(x, y) / 2 pi + 0.5, v = asin(z) / pi + 0.5. float32 (n, 2).
tavex::NdArray get_sphere_uv(const tavex::NdArray& verts);
// A tube along +z from z = 0 to `length` whose radius goes from radius[0] to radius[1] (a cone
// when one is 0), `rows` bands, `cols` vertices per ring, each ring turned half a step further
// with `offset`, closed by two flat caps on copies of the end rings: (rows + 3) cols + 2 vertices,
// 2 rows cols + 2 cols triangles (50 and 48 by default). cols 0 is a ZeroDivisionError.
MeshArrays cylinder(std::array<double, 2> radius = {1.0, 1.0}, double length = 1.0, int rows = 1,
                    int cols = 12, bool offset = false);
MeshArrays cylinder(double radius, double length = 1.0, int rows = 1, int cols = 12,
                    bool offset = false);

// A non-indexed triangle list: rows 3t, 3t + 1, 3t + 2 form triangle t.
struct TriangleList {
    tavex::NdArray verts;      // float32 (k, 3)
    tavex::NdArray normals;    // float32 (k, 3)
    tavex::NdArray texcoords;  // float32 (k, 2)
};
// A box centred at the origin of size x, y, z: 36 rows, faces back (-z), front, left (-x), right,
// bottom (-y), top; normals and texture coordinates are the unit table's.
TriangleList cube(double x, double y, double z);
// A rectangle in z = 0 centred at the origin facing +z: 6 rows.
TriangleList plane(double x, double y);

// Smooth normals of an indexed mesh: every face's unnormalised normal (twice its area) summed into
// its corners; a quad (i0, i1, i2, i3) counts as the triangles (0, 1, 2) and (1, 2, 3). Sums
// shorter than 1e-5 are kept as they are, the rest normalised. `ind` with neither 3 nor 4 columns
// gives zeros; an index not below the vertex count is an IndexError. float32 (n, 3).
tavex::NdArray vertex_normal(const tavex::NdArray& vert, const tavex::NdArray& ind);

// A closed cone on the xy-plane with its apex at (0, 0, height): ring vertices 0..slices - 1, the
// apex, the base centre; triangles (i, i + 1, apex) and (i, centre, i + 1). slices below 4 is 3.
MeshArrays cone(double radius, double height, int slices = 12);

// One pose per arrow from start to end: float32 (n, 4, 4) in GL order (block[c] = column c) with
// columns T, B (unit side axes), D (unit direction) and the end point (or the start point when
// move_to_ends is false), right-handed; and the lengths |end - start| (float64). Arrows shorter
// than 0.001 point along +z; arrows pointing down (z < -0.99999) get T = (0, -1, 0),
// B = (-1, 0, 0). `starts` and `ends` are (3,) or (n, 3); one start serves every end (with
// move_to_ends true). Row counts that do not match are a ValueError.
std::pair<tavex::NdArray, tavex::NdArray> direction_matrixs(const tavex::NdArray& starts,
                                                            const tavex::NdArray& ends,
                                                            bool move_to_ends = true);

// ---------------------------------------------------------------------------------------------
// Material

// A texture type: a model file's texture type number (1 diffuse, 2 specular, 3 ambient, 5 height,
// whose slot names are "tex_diffuse", "tex_specular", "tex_ambient", "tex_height"; another
// number is used as its own text) or a slot name.
using TextureKey = std::variant<int, std::string>;
std::string texture_slot_name(const TextureKey& key);

// A texture file's path as a model names it: text whose copies share one block, so that a path
// that many materials name, in whatever lists, is held once. It reads as the std::string it holds:
// it converts to one, streams and formats as its text, and compares with text of any kind.
class TexturePath {
public:
    using size_type = std::string::size_type;

    TexturePath() = default;
    TexturePath(std::string path);
    TexturePath(const char* path) : TexturePath(std::string(path)) {}
    const std::string& str() const;
    operator const std::string&() const { return str(); }
    operator std::filesystem::path() const { return str(); }  // as text converted to a path
    bool empty() const { return str().empty(); }
    size_type size() const { return str().size(); }
    size_type length() const { return str().length(); }
    const char* c_str() const { return str().c_str(); }
    const char* data() const { return str().data(); }
    std::string::const_iterator begin() const { return str().begin(); }
    std::string::const_iterator end() const { return str().end(); }

    friend bool operator==(const TexturePath& a, const TexturePath& b) {
        return a.text_ == b.text_ || a.str() == b.str();
    }
    friend bool operator==(const TexturePath& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const TexturePath& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const TexturePath& a, const char* b) { return a.str() == b; }
    friend std::strong_ordering operator<=>(const TexturePath& a, const TexturePath& b) {
        return a.text_ == b.text_ ? std::strong_ordering::equal : a.str() <=> b.str();
    }
    friend std::strong_ordering operator<=>(const TexturePath& a, std::string_view b) {
        return std::string_view(a.str()) <=> b;
    }
    friend std::strong_ordering operator<=>(const TexturePath& a, const std::string& b) {
        return a.str() <=> b;
    }
    friend std::strong_ordering operator<=>(const TexturePath& a, const char* b) {
        return std::string_view(a.str()) <=> std::string_view(b);
    }
    friend std::string operator+(const TexturePath& a, std::string_view b) {
        return std::string(a.str()).append(b);
    }
    friend std::string operator+(std::string_view a, const TexturePath& b) {
        return std::string(a).append(b.str());
    }
    friend std::ostream& operator<<(std::ostream& out, const TexturePath& path) {
        return out << path.str();
    }

private:
    std::shared_ptr<const std::string> text_;  // none: empty
};

// Texture files per type, in order; the first path of each list is loaded. A value, used as the
// vector of (type, paths) entries it holds is: copies share those entries until one of them is
// changed (copy on write), so that the materials of a model that name the same textures hold
// their paths once. A change through one copy never shows in another. Reading through a
// non-const copy that shares its entries (a non-const begin(), operator[], at()) makes them its
// own first, and from then on its entries are never shared, so that references into them stay
// its own; read through a const view (std::as_const) to keep them shared.
class TexturePaths {
public:
    using Entry = std::pair<TextureKey, std::vector<TexturePath>>;
    using Entries = std::vector<Entry>;
    using value_type = Entry;
    using size_type = std::size_t;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    TexturePaths() = default;
    TexturePaths(std::initializer_list<Entry> entries);
    TexturePaths(Entries entries);
    TexturePaths(const TexturePaths& other);
    TexturePaths& operator=(const TexturePaths& other);
    TexturePaths(TexturePaths&& other) noexcept;
    TexturePaths& operator=(TexturePaths&& other) noexcept;
    ~TexturePaths() { release(entries_); }

    size_type size() const { return entries_ != nullptr ? entries_->entries.size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return entries().begin(); }
    const_iterator end() const { return entries().end(); }
    const Entry& operator[](size_type i) const { return entries()[i]; }
    const Entry& at(size_type i) const { return entries().at(i); }

    iterator begin() { return own().begin(); }
    iterator end() { return own().end(); }
    Entry& operator[](size_type i) { return own()[i]; }
    Entry& at(size_type i) { return own().at(i); }
    void push_back(Entry entry) { own().push_back(std::move(entry)); }
    template <class... Args>
    Entry& emplace_back(Args&&... args) {
        return own().emplace_back(std::forward<Args>(args)...);
    }
    void reserve(size_type n) { own().reserve(n); }
    void clear() { own().clear(); }

    friend bool operator==(const TexturePaths& a, const TexturePaths& b) {
        return a.entries_ == b.entries_ || a.entries() == b.entries();
    }
    friend bool operator<(const TexturePaths& a, const TexturePaths& b) {
        return a.entries_ != b.entries_ && a.entries() < b.entries();
    }

private:
    // The entries, and how many copies share them: counted as Value counts its blocks, so that a
    // copy that finds itself the only holder (an acquire) sees every other copy's reads done.
    struct Block {
        explicit Block(Entries e) : entries(std::move(e)) {}
        std::atomic<std::size_t> refs{1};
        Entries entries;
    };
    static void release(Block* block);
    const Entries& entries() const;
    Entries& own();  // the entries, this copy's alone from now on

    Block* entries_ = nullptr;  // none: empty
    bool own_ = false;          // references into the entries were handed out
};

// What model-file loading reads from a file's material; missing entries take the defaults below.
struct MaterialDict {
    std::optional<std::vector<double>> COLOR_AMBIENT{};   // (0.4, 0.4, 0.4)
    std::optional<std::vector<double>> COLOR_DIFFUSE{};   // (1, 1, 1)
    std::optional<std::vector<double>> COLOR_SPECULAR{};  // (0.2, 0.2, 0.2)
    std::optional<double> SHININESS{};                    // 10
    std::optional<double> OPACITY{};                      // 1
    std::optional<TexturePaths> TEXTURES{};               // none
};

// The folder a material's texture paths are resolved against, or none: an optional path whose
// value the materials of one model share instead of each holding a copy of it.
class MaterialFolder {
public:
    MaterialFolder() = default;
    MaterialFolder(std::nullopt_t) {}
    MaterialFolder(std::filesystem::path folder);
    MaterialFolder(const std::optional<std::filesystem::path>& folder);

    bool has_value() const { return path_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const std::filesystem::path& operator*() const { return *path_; }
    const std::filesystem::path* operator->() const { return path_.get(); }
    // std::bad_optional_access when there is no folder.
    const std::filesystem::path& value() const;
    operator std::optional<std::filesystem::path>() const;

    friend bool operator==(const MaterialFolder& a, const MaterialFolder& b);
    friend bool operator==(const MaterialFolder& a, const std::filesystem::path& b) {
        return a.has_value() && *a == b;
    }
    friend bool operator==(const MaterialFolder& a, std::nullopt_t) { return !a.has_value(); }

private:
    std::shared_ptr<const std::filesystem::path> path_;
};

struct MaterialOptions {
    // Colours: the first three numbers (an RGBA colour keeps its RGB; one number x is (x, 0, 0)).
    std::vector<double> ambient = {0.4, 0.4, 0.4};
    std::vector<double> diffuse = {1.0, 1.0, 1.0};
    std::vector<double> specular = {0.2, 0.2, 0.2};
    double shininess = 10.0;
    double opacity = 1.0;
    std::vector<std::shared_ptr<Texture2D>> textures{};
    TexturePaths textures_paths{};
    std::filesystem::path directory{};  // texture paths are resolved under it
};

// The Phong surface of a lit mesh. Plain data until load_textures (reads files) and set_uniform
// (GL work). Meshes share a material by pointer.
class Material {
public:
    explicit Material(MaterialOptions options = {});
    // From a model file's material (missing entries take the defaults), textures under
    // `directory`.
    static std::shared_ptr<Material> fromDict(
        MaterialDict dict, std::optional<std::filesystem::path> directory = std::nullopt);

    Vector3 ambient, diffuse, specular;
    double shininess, opacity;
    std::vector<std::shared_ptr<Texture2D>> textures;
    // The materials of one model that name the same textures share this list until one of them
    // changes its own (TexturePaths).
    TexturePaths texture_paths;
    MaterialFolder directory;
    // Folders the texture files must lie in, links resolved; none or none listed: `directory`.
    // Shared by the materials of one model.
    std::shared_ptr<const std::vector<std::filesystem::path>> asset_roots;

    // Appends one Texture2D per entry of texture_paths (its first path, under `directory`, typed
    // by the slot name; "tex\a.png" is read as "tex/a.png"); reads the images, needs no GL
    // context. Texture paths come from model files, so a path that is absolute or leads outside
    // the asset roots is skipped with a warning. A file that cannot be read as an image fails
    // with the image reader's error, the textures loaded before it staying in `textures` (the
    // model item catches it and draws that mesh without the rest). A material without a directory
    // has none to resolve against (TypeError); an entry with no path is an IndexError. Calling it
    // twice loads everything twice.
    void load_textures();
    // Binds every "tex_diffuse" texture on a unit of its own (the sampler keeps the last) and
    // writes name.ambient, .diffuse, .specular, .shininess, .opacity and .use_texture.
    void set_uniform(Shader& shader, const std::string& name);
    // Replaces what is given.
    void set_data(std::optional<std::vector<double>> ambient = std::nullopt,
                  std::optional<std::vector<double>> diffuse = std::nullopt,
                  std::optional<std::vector<double>> specular = std::nullopt,
                  std::optional<double> shininess = std::nullopt,
                  std::optional<double> opacity = std::nullopt);
    // Deletes the GL textures of `textures` (context current).
    void delete_();
    // "Material(ambient=Vec3(0.4, 0.4, 0.4), diffuse=Vec3(1, 1, 1), specular=Vec3(0.2, 0.2, 0.2),
    // shininess=10.0, opacity=1.0)"
    std::string repr() const;

private:
    friend class Mesh;
    // A model file's material, shared by the meshes that use it (Mesh::load_model): the first of
    // them to be initialised loads its textures, for all of them.
    bool model_shared_ = false;
    bool model_textures_loaded_ = false;
};

// ---------------------------------------------------------------------------------------------
// Mesh

// For a draw of `rows` vertices with the vertex array bound: when `block` (an attribute array at
// `location`) holds fewer uploaded rows than that and not exactly one, its array is switched off
// and the attribute reads `constant` instead, so the draw never reads past the block. The block's
// next commit switches the array on again.
void guardAttribute(const GLDataBlock& block, uint32_t location, int64_t rows,
                    std::array<float, 4> constant);
// Deletes the GL buffers of `buffers` and the vertex array `vao` (any may be null), context
// current. Buffer objects and vertex arrays free nothing themselves; their owners call this from
// their delete_().
void deleteVertexObjects(const VAO* vao, std::initializer_list<const DataBufferObject*> buffers);

// Index rows as an array, or as ragged face lists (a model file may mix points, lines and faces).
using MeshIndices = std::variant<tavex::NdArray, std::vector<std::vector<int64_t>>>;
using MaterialArg = std::variant<std::monostate, std::shared_ptr<Material>, MaterialDict>;

struct MeshOptions {
    std::optional<tavex::NdArray> vertexes{};
    std::optional<MeshIndices> indices{};
    std::optional<tavex::NdArray> texcoords{};  // the first two components of each row are kept
    std::optional<tavex::NdArray> normals{};
    MaterialArg material{};                            // none: a default Material
    std::optional<std::filesystem::path> directory{};  // for a material dictionary
    uint32_t usage = 0x88E4;                           // GL_STATIC_DRAW
    bool calc_normals = true;  // vertex_normal when no normals but indices are given
    uint32_t mode = 0x0004;    // GL_TRIANGLES, or GL_QUADS (0x0007)
};

// One drawable piece of geometry: blocks for positions (attribute 0), normals (1), texture
// coordinates (2) and faces, a primitive mode and a material. No transform of its own: items draw
// meshes inside their paint. GL objects are made by initializeGL and freed by delete_().
//
// Drawing never reads past what the blocks hold: a normal or texture-coordinate block with fewer
// rows than the vertex block (and not exactly one) feeds a constant instead ((0, 0, 1), (0, 0));
// an index not below the vertex count is an IndexError at draw time.
class Mesh {
public:
    // A mode other than GL_TRIANGLES and GL_QUADS is a KeyError. Ragged face lists keep the faces
    // with one index per corner of the mode (3 or 4). No GL call.
    explicit Mesh(MeshOptions options = {});

    std::shared_ptr<GLDataBlock> _vertexes, _normals, _texcoords, _indices;
    int _indices_layout;
    uint32_t _mode;
    uint32_t _usage;

private:
    // Here rather than below: in the room the fields above leave, a model of many small meshes
    // holds less.
    bool textures_loaded_ = false;
    bool max_index_known_ = false;

public:
    std::shared_ptr<Material> _material;

    // Every vertex row multiplied by `factor` (per axis with three values).
    void scale(double factor);
    void scale(const Vec3d& factor);
    // Vertex array, buffers, element buffer, and the material's textures (once). Nothing when
    // already initialised. Context current.
    void initializeGL();
    bool initialized() const { return vbo != nullptr; }
    // Uploads pending rows, writes the material as "material" and draws (the caller's shader in
    // use). RuntimeError before initializeGL.
    void paint(Shader& shader);
    // The same draw without material uniforms (shadow and depth passes).
    void paintShadow();
    // paint() as one instanced draw of `instances` copies, with the mesh's primitive mode.
    void paintInstanced(Shader& shader, int64_t instances);
    // A material is stored itself (shared), a dictionary becomes a new Material without a
    // directory; none keeps the current one. Textures of a material set after initializeGL are
    // not loaded by the mesh.
    void setMaterial(const MaterialArg& material);
    std::shared_ptr<Material> getMaterial() const { return _material; }
    // Deletes the vertex array and the buffers (context current); the material's textures stay.
    void delete_();

    // The meshes of a 3-D model file, one per mesh of the file in its order, triangulated,
    // identical vertices joined, node transforms applied, texture coordinates flipped vertically,
    // normals generated where missing unless `gen_normals` is false (the mesh then computes them).
    // `up_axis` "z" turns the geometry so that the file's +y becomes +z ((x, y, z) ->
    // (x, -z, y)); anything else keeps it. Each mesh's material comes from the file: meshes whose
    // materials are alike share one Material (a change to it shows on each of them; setMaterial
    // gives a mesh one of its own), whose textures the first of them to be initialised loads.
    // Only the triangles of a mesh are kept; its points and lines are not read. A model in a
    // folder whose path holds CJK ideographs is handed to the importer under an ASCII stand-in
    // name whose folder the reader reads as the model's own; nothing is copied.
    //
    // Model files are outside input. Every format the importer (Assimp) reads is read (OBJ with
    // its MTL, STL, COLLADA, PLY, glTF, FBX, 3DS, X and the others), each by the model reader
    // program in a process of its own (modelImport.h), under limits on its address space,
    // processor time and stack, and a wall-clock limit on the whole load (the meshes made from
    // the reader's answer included): a file that crashes the importer, aborts it, or makes it
    // work or allocate without end gives the ValueError below, and the program goes on. The
    // limits come from TAVEX_MODEL_MEMORY_MIB (default 2048 MiB and 64 bytes for each byte the
    // model reads, at most half the machine's memory), TAVEX_MODEL_CPU_SECONDS (60) and
    // TAVEX_MODEL_TIMEOUT_SECONDS (120). The model file is read as a regular file only; files it
    // names (its material library, its buffers, its textures) are read only when they lie in its
    // own folder or in `asset_roots`, links resolved; a file elsewhere that the importer opens is
    // not read (one warning each). The reader's answer is checked, its counts against its bytes
    // and against the memory they make this process hold (no more than TAVEX_MODEL_MEMORY_MIB),
    // face indices against the vertices, and read straight into the meshes' arrays as it comes: a
    // load holds little more than the meshes it returns. Of the warnings of one load, the first
    // 50 are given and one more line says how many others there were.
    // Failure: ValueError "<importer's text> \nERROR: Assimp model failed to load, <path>",
    // the importer's text saying what happened when the reader did not answer ("the importer
    // crashed on it (Segmentation fault)", "the importer needed more than 2048 MiB for it ...",
    // "the importer took longer than 120 s on it ...").
    static std::vector<std::shared_ptr<Mesh>> load_model(
        const std::filesystem::path& path, const std::string& up_axis, bool gen_normals = true,
        const std::vector<std::filesystem::path>& asset_roots = {});

    std::unique_ptr<VAO> vao;
    std::unique_ptr<VBO> vbo;
    std::unique_ptr<EBO> ebo;

private:
    void commitAndCheck();
    void draw(int64_t instances = -1);  // -1: a plain draw

    int64_t max_index_ = -1;  // largest index of the uploaded faces
};

// initializeGL of every mesh of a model file, for the items that draw one (`owner` names the item
// in messages). A texture that cannot be loaded is reported once (a RuntimeWarning) and its mesh
// draws without it; a mesh that fails otherwise does not keep the others from being made, and the
// first such failure is rethrown after them. Context current.
void initialize_meshes(const std::vector<std::shared_ptr<Mesh>>& meshes, std::string_view owner);

// ---------------------------------------------------------------------------------------------
// Mesh builders (MeshData_builders.cpp). Pure functions: the caller's arrays are never changed.

// Model-file texture types and the material slots they fill, in table order: diffuse (1)
// "tex_diffuse", specular (2) "tex_specular", ambient (3) "tex_ambient", height (5) "tex_height".
// texture_slot_name reads it.
const std::vector<std::pair<int, std::string>>& TextureType();

// Plain contiguous float vectors of two and three components.
using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;

// A height map (h, w) of floating-point heights laid on a rectangle of xy_size = (x_size, y_size)
// centred on the origin: vertex (r, c) = (x[c], y[r], zmap[r][c] * x_size / w) with x from
// -x_size/2 to x_size/2 and y from +y_size/2 down to -y_size/2. Faces: per cell row, first the
// (a, a + w, a + 1) triangles in column order, then the (a + w, a + w + 1, a + 1) ones; both face
// +z. A single row or column is a ValueError "cols or rows is zero"; an integer map a TypeError.
std::pair<tavex::NdArray, tavex::NdArray> surface(const tavex::NdArray& zmap,
                                                  std::array<double, 2> xy_size);
// A point grid (h, w, 3) as (h w, 3) float32 vertices and one quad (a, a + w, a + w + 1, a + 1)
// per cell, row by row ((0, 4) for a single row or column).
std::pair<tavex::NdArray, tavex::NdArray> grid3d(const tavex::NdArray& grid);
// The vertex arrays stacked (float64 when any is, else float32) and the face arrays stacked as
// uint32, each mesh's indices shifted past the vertices of the meshes before it. Empty lists,
// more face arrays than vertex arrays, and face arrays of different widths are ValueErrors.
std::pair<tavex::NdArray, tavex::NdArray> mesh_concat(const std::vector<tavex::NdArray>& verts,
                                                      const std::vector<tavex::NdArray>& faces);

// One solid arrow along +z from the origin to the apex at z = length: a 12-sided shaft of radius
// `width` up to length (1 - tip_length), then a 20-sided tip from radius width * tip_width to a
// point (132 vertices by default, shaft first).
std::pair<tavex::NdArray, tavex::NdArray> arrow_mesh(double length = 1.0, double width = 0.03,
                                                     double tip_width = 2.0,
                                                     double tip_length = 0.1);
struct AxisMeshArrays {
    tavex::NdArray verts;   // float64 (3 n, 3): the x arrow, the y arrow, the z arrow
    tavex::NdArray faces;   // uint32 (3 m, 3)
    tavex::NdArray colors;  // int32 (3 n, 4): (1, 0, 0, 1), (0, 1, 0, 1), (0, 0, 1, 1) per block
};
// Three arrow_mesh arrows along +x, +y and +z coloured red, green and blue.
AxisMeshArrays axis_mesh(double length = 1.0, double width = 0.03, double tip_width = 2.0,
                         double tip_length = 0.1);

// The natural cubic spline through (t[k], values[k]) (t strictly increasing) sampled at
// num_points evenly spaced parameters from t[0] to t[n - 1]: (t_new, values_fit), float64. A
// sample on an interior knot takes the later segment's value. Empty t, or fewer values than
// knots, is an IndexError.
std::pair<tavex::NdArray, tavex::NdArray> cubic_spline(const tavex::NdArray& t,
                                                       const tavex::NdArray& values,
                                                       int num_points);
// A smooth curve of num_points rows through the distinct rows of pts (m, D), taken in ascending
// lexicographic order and parametrised by chord length; one spline per column. float32
// (num_points, D). Points that are all equal give num_points copies of that point.
tavex::NdArray fit_3d_spline_curve(const tavex::NdArray& pts, int num_points = 100);

}  // namespace rova

// A texture path formats as its text.
template <>
struct fmt::formatter<rova::TexturePath> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const rova::TexturePath& path, Context& context) const {
        return fmt::formatter<std::string_view>::format(path.str(), context);
    }
};
