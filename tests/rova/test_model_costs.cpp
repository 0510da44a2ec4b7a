// What a model load costs this process: about what the meshes it returns hold. What a Mesh does
// not keep (points, lines, materials no mesh uses) is never held, materials alike are held once,
// a mesh's own objects are small, every count of the reader's answer is checked against the
// memory it makes this process hold, arrays are filled only as their bytes arrive, and the
// warnings of one load are capped. Each load runs in a child process (model_growth.h); under the
// sanitizers, whose allocator changes every resident size, the sizes are not checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/test_support.h"
#include "model_growth.h"
#include "rova/items/MeshData.h"
#include "rova/items/modelImport.h"
#include "utils/errors.h"

using rova::Mesh;
using tavex::testing::EnvGuard;
using tavex::testing::Growth;
using tavex::testing::growthOf;
using tavex::testing::kMemoryMeasured;
using tavex::testing::kMemoryUnmeasured;
using tavex::testing::le;
using tavex::testing::TempDir;
using tavex::testing::write_bytes;

namespace {

std::string floats(std::initializer_list<float> values) {
    std::string out;
    for (const float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

std::string trianglesWithMaterials(int count, const std::string& texture, bool own_colours);

// The meshes of the models of many materials, each with its own. The importer's pre-transform step
// works through the node tree once per material, materials x nodes: 5,000 of them cost the reader
// about a second (20,000, sixteen times that). At this count each fault these loads look for
// still shows well beyond its bound: a texture path (1,013 letters; the importer keeps no longer
// ones) copied per material or per list, an allocation per array of a mesh.
constexpr int kMany = 5000;

// A one-triangle glTF and OBJ with textured materials, which run the code of the loads whose size
// is bounded here: loaded before their measure (see growthOf). Written once, by this process.
const std::vector<std::filesystem::path>& warmUpModels() {
    static const TempDir dir;
    static const std::vector<std::filesystem::path> paths = [] {
        write_bytes(dir / "warm.gltf", trianglesWithMaterials(1, "t.png", true));
        write_bytes(dir / "warm.mtl", "newmtl m\nKd 1 0 0\nmap_Kd t.png\n");
        write_bytes(dir / "warm.obj",
                    "mtllib warm.mtl\no o\nusemtl m\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
        return std::vector<std::filesystem::path>{dir / "warm.gltf", dir / "warm.obj"};
    }();
    return paths;
}

// Loads `path` in a child process and reports what its meshes hold, its warnings and its error;
// with `warm`, after the warm-up models.
Growth load(const std::filesystem::path& path,
            const std::function<void(Growth&, const Mesh&)>& check = {}, bool warm = false) {
    std::function<void()> warm_up;
    if (warm) {
        warm_up = [&models = warmUpModels()] {
            for (const auto& model : models) Mesh::load_model(model, "y");
        };
    }
    return growthOf(
        [&](Growth& g) {
            auto old = tavex::set_warn_sink([&](std::string_view, std::string_view text) {
                ++g.warnings;
                std::snprintf(g.last_warning, sizeof g.last_warning, "%.*s",
                              static_cast<int>(text.size()), text.data());
            });
            const auto meshes = Mesh::load_model(path, "y");
            tavex::set_warn_sink(old);
            g.meshes = static_cast<int64_t>(meshes.size());
            for (const auto& mesh : meshes) {
                g.vertices += mesh->_vertexes->count();
                g.triangles += mesh->_indices->count();
                for (const auto& block :
                     {mesh->_vertexes, mesh->_normals, mesh->_texcoords, mesh->_indices})
                    g.array_bytes += static_cast<std::uint64_t>(block->nbytes());
                if (check) check(g, *mesh);
            }
        },
        warm_up);
}

// The bound of every load here: 1.25 times what its meshes hold, and 16 MiB.
long boundKib(const Growth& g) {
    return static_cast<long>(g.array_bytes * 5 / 4 / 1024) + 16 * 1024;
}

// A glTF of `count` one-triangle meshes, mesh i moved i along x, each with a material of its own
// naming `texture` in five slots; with `own_colours` also in three more (those of extensions),
// and of base colour (i / count, 0, 0).
std::string trianglesWithMaterials(int count, const std::string& texture, bool own_colours) {
    std::string materials, meshes, nodes, scene;
    const std::string t = R"({"index":0})";
    for (int i = 0; i < count; ++i) {
        const std::string sep = i == 0 ? "" : ",";
        materials +=
            sep + R"({"pbrMetallicRoughness":{"baseColorTexture":)" + t +
            R"(,"metallicRoughnessTexture":)" + t +
            (own_colours ? R"(,"baseColorFactor":[)" +
                               std::to_string(static_cast<double>(i) / count) + ",0,0,1]"
                         : "") +
            R"(},"normalTexture":)" + t + R"(,"occlusionTexture":)" + t + R"(,"emissiveTexture":)" +
            t +
            (own_colours ? R"(,"extensions":{"KHR_materials_sheen":{"sheenColorTexture":)" + t +
                               R"(},"KHR_materials_clearcoat":{"clearcoatTexture":)" + t +
                               R"(},"KHR_materials_transmission":{)" + R"("transmissionTexture":)" +
                               t + "}}"
                         : "") +
            "}";
        meshes += sep + R"({"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},)" +
                  R"("material":)" + std::to_string(i) + "}]}";
        nodes += sep + R"({"mesh":)" + std::to_string(i) + R"(,"translation":[)" +
                 std::to_string(i) + ",0,0]}";
        scene += sep + std::to_string(i);
    }
    const std::string buffer = floats({0, 0, 0, 1, 0, 0, 0, 1, 0}) + floats({0, 0, 1, 0, 0, 1});
    return R"({"asset":{"version":"2.0"},"extensionsUsed":["KHR_materials_sheen",)"
           R"("KHR_materials_clearcoat","KHR_materials_transmission"],"scene":0,)"
           R"("scenes":[{"nodes":[)" +
           scene + R"(]}],"nodes":[)" + nodes + R"(],"meshes":[)" + meshes + R"(],"materials":[)" +
           materials + R"(],"textures":[{"source":0}],"images":[{"uri":")" + texture +
           R"("}],"accessors":[{"bufferView":0,"componentType":5126,"count":3,)"
           R"("type":"VEC3","min":[0,0,0],"max":[1,1,0]},{"bufferView":1,)"
           R"("componentType":5126,"count":3,"type":"VEC2"}],"bufferViews":[)"
           R"({"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,)"
           R"("byteLength":24}],"buffers":[{"byteLength":60,)"
           R"("uri":"data:application/octet-stream;base64,)" +
           tavex::testing::base64(buffer) + R"("}]})";
}

}  // namespace

// One mesh of 250 vertices and 1,000 lines (or 2,000 points), placed 2^12 times at the same spot:
// the importer joins the vertices and keeps every copy of the faces, 32 MB of indices in a 20 KB
// file. A Mesh keeps none of them, and the load holds none. (The faces show what is held; few
// vertices keep the importer's work small.)
TEST(ModelCosts, PointsAndLinesAreNotHeld) {
    constexpr int kVertices = 250;
    TempDir dir;
    std::vector<Growth> loads;
    std::string positions;
    for (int i = 0; i < kVertices; ++i) positions += floats({i * 0.001f, (i % 7) * 0.01f, 0.0f});
    for (const int mode : {1, 0}) {
        const int levels = 12;
        std::string indices;
        // Line i joins vertex i mod 250 to the (i / 250 + 1)-th after it, no two alike; the points
        // name each vertex eight times.
        for (int i = 0; i < (mode == 1 ? 1000 : 2000); ++i)
            indices += le(i % kVertices, 4) +
                       (mode == 1 ? le((i + 1 + i / kVertices) % kVertices, 4) : "");
        std::string nodes;
        for (int level = 0; level < levels; ++level)
            for (int j = 0; j < 2; ++j)
                nodes += std::string(nodes.empty() ? "" : ",") +
                         (level == levels - 1 ? std::string(R"({"mesh":0})")
                                              : R"({"children":[)" + std::to_string(2 * level + 2) +
                                                    "," + std::to_string(2 * level + 3) + "]}");
        const std::string buffer = positions + indices;
        const auto path = dir / (mode == 1 ? "lines.gltf" : "points.gltf");
        write_bytes(path,
                    R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0,1]}],"nodes":[)" +
                        nodes + R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0},)" +
                        R"("indices":1,"mode":)" + std::to_string(mode) +
                        R"(}]}],"accessors":[{"bufferView":0,"componentType":5126,"count":)" +
                        std::to_string(kVertices) +
                        R"(,"type":"VEC3","min":[0,0,0],"max":[0.249,0.06,0]},{"bufferView":1,)"
                        R"("componentType":5125,"count":)" +
                        std::to_string(indices.size() / 4) +
                        R"(,"type":"SCALAR"}],"bufferViews":[{"buffer":0,"byteLength":)" +
                        std::to_string(positions.size()) + R"(},{"buffer":0,"byteOffset":)" +
                        std::to_string(positions.size()) + R"(,"byteLength":)" +
                        std::to_string(indices.size()) + R"(}],"buffers":[{"byteLength":)" +
                        std::to_string(buffer.size()) +
                        R"(,"uri":"data:application/octet-stream;base64,)" +
                        tavex::testing::base64(buffer) + R"("}]})");
        SCOPED_TRACE(path.filename().string());
        // The vertices are those written, in whatever order the importer joined them.
        const Growth g = load(
            path,
            [&](Growth& out, const Mesh& mesh) {
                const tavex::NdArray v = mesh._vertexes->data();
                std::set<std::string> rows, written;
                for (int64_t i = 0; i < mesh._vertexes->count(); ++i)
                    rows.insert(std::string(static_cast<const char*>(v.data()) + 12 * i, 12));
                for (int i = 0; i < kVertices; ++i) written.insert(positions.substr(12 * i, 12));
                out.checked += 1;
                out.mismatches += rows != written;
            },
            true);
        ASSERT_STREQ(g.error, "");
        EXPECT_EQ(g.meshes, 1);
        EXPECT_EQ(g.vertices, kVertices);
        EXPECT_EQ(g.triangles, 0);
        EXPECT_EQ(g.mismatches, 0);
        loads.push_back(g);
    }
    if (!kMemoryMeasured) GTEST_SKIP() << kMemoryUnmeasured;
    for (const Growth& g : loads)
        EXPECT_LE(g.peak_kib, boundKib(g)) << "meshes of " << g.array_bytes << " bytes";
}

// kMany meshes, each with a material of its own naming the same five textures by a long path:
// the materials are alike, and the meshes share one, and a mesh's own objects are small (the path
// held per material would be 25 MB). A material library of 4,000 materials no mesh uses, each
// naming eight textures by long paths (32 MB): none is held.
TEST(ModelCosts, MaterialsAreHeldOnceAndOnlyWhenUsed) {
    TempDir dir;
    const std::string texture = "textures/" + std::string(1000, 'x') + ".png";
    write_bytes(dir / "alike.gltf", trianglesWithMaterials(kMany, texture, false));
    {
        std::string library = "newmtl used\nKd 1 0 0\n";
        for (int i = 0; i < 4000; ++i) {
            library += "newmtl unused" + std::to_string(i) + "\nKd 0 1 0\n";
            for (const char* slot :
                 {"map_Kd", "map_Ks", "map_Ka", "map_bump", "map_d", "map_Ns", "map_Ke", "disp"})
                library += std::string(slot) + " " + slot + std::to_string(i) +
                           std::string(1000, 'p') + ".png\n";
        }
        write_bytes(dir / "unused.mtl", library);
        write_bytes(dir / "unused.obj",
                    "mtllib unused.mtl\nusemtl used\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    }

    std::set<const rova::Material*> shared;
    const Growth alike = load(
        dir / "alike.gltf",
        [&](Growth& g, const Mesh& mesh) {
            shared.insert(mesh._material.get());
            g.checked = static_cast<long>(shared.size());
            const auto& paths = mesh._material->texture_paths;
            g.mismatches += paths.size() < 5 || paths[0].second.at(0) != texture;
        },
        true);
    ASSERT_STREQ(alike.error, "");
    EXPECT_EQ(alike.meshes, kMany);
    EXPECT_EQ(alike.checked, 1);  // one material for all
    EXPECT_EQ(alike.mismatches, 0);

    const Growth unused = load(
        dir / "unused.obj",
        [&](Growth& g, const Mesh& mesh) { g.mismatches += mesh._material->diffuse.x() != 1; },
        true);
    ASSERT_STREQ(unused.error, "");
    EXPECT_EQ(unused.meshes, 1);
    EXPECT_EQ(unused.mismatches, 0);
    if (!kMemoryMeasured) GTEST_SKIP() << kMemoryUnmeasured;
    EXPECT_LE(alike.peak_kib, boundKib(alike)) << "meshes of " << alike.array_bytes << " bytes";
    EXPECT_LE(unused.peak_kib, boundKib(unused));
}

// kMany meshes, each with a material of its own colour naming one texture by a path of 1,000
// characters in 8 slots (a 3.5 MB file; the path held per material would be 40 MB): the path is
// held once, and the materials that name the same textures share them, and a change to one
// material's textures does not show in another's.
TEST(ModelCosts, ATexturePathManyMaterialsNameIsHeldOnce) {
    TempDir dir;
    const std::string texture = "textures/" + std::string(1000, 'y') + ".png";
    write_bytes(dir / "colours.gltf", trianglesWithMaterials(kMany, texture, true));
    std::set<const rova::Material*> materials;
    const Mesh* first = nullptr;
    const Growth g = load(
        dir / "colours.gltf",
        [&](Growth& out, const Mesh& mesh) {
            materials.insert(mesh._material.get());
            out.checked = static_cast<long>(materials.size());
            // Mesh i lies at x = i, its colour (i / kMany, 0, 0).
            const tavex::NdArray v = mesh._vertexes->data();
            const double i = std::min({v.at_flat(0), v.at_flat(3), v.at_flat(6)});
            const auto& paths = std::as_const(*mesh._material).texture_paths;
            std::size_t named = 0;
            for (const auto& [type, files] : paths)
                for (const std::string& file : files) named += file == texture;
            out.mismatches += named != 8 ||
                              mesh._material->diffuse.x() != static_cast<float>(i / kMany) ||
                              mesh._material->diffuse.y() != 0;
            if (first == nullptr) {
                first = &mesh;
                // Written through one material: the others keep theirs.
                mesh._material->texture_paths[0].second[0] = "changed.png";
                mesh._material->texture_paths.push_back({7, {"more.png"}});
            } else {
                out.mismatches += paths.size() != 8 || paths[0].second[0] != texture;
            }
        },
        true);
    ASSERT_STREQ(g.error, "");
    EXPECT_EQ(g.meshes, kMany);
    EXPECT_EQ(g.checked, kMany);  // a material each
    EXPECT_EQ(g.mismatches, 0);
    if (!kMemoryMeasured) GTEST_SKIP() << kMemoryUnmeasured;
    EXPECT_LE(g.peak_kib, boundKib(g)) << "meshes of " << g.array_bytes << " bytes";
}

// One path in the texture lists of kMany materials that differ in another texture: each list is
// a list of its own, and still the path is held once. A path of 1,000 letters costs the load no
// more than a path of one (held per list, it would cost 10 MB more).
TEST(ModelCosts, APathThatDifferentTextureListsNameIsHeldOnce) {
    TempDir dir;
    const auto loadLists = [&](const std::string& texture) {
        std::string library, objects;
        for (int i = 0; i < kMany; ++i) {
            const std::string n = std::to_string(i);
            library += "newmtl m" + n + "\nKd 1 0 0\nmap_Kd " + texture + "\nmap_Ka " + texture +
                       "\nmap_Ks s" + n + ".png\n";
            objects += "o o" + n + "\nusemtl m" + n + "\nv " + n + " 0 0\nv " + n + " 1 0\nv " + n +
                       " 0 1\nf " + std::to_string(3 * i + 1) + " " + std::to_string(3 * i + 2) +
                       " " + std::to_string(3 * i + 3) + "\n";
        }
        write_bytes(dir / "lists.mtl", library);
        write_bytes(dir / "lists.obj", "mtllib lists.mtl\n" + objects);
        std::set<std::string> own;
        return load(dir / "lists.obj", [&](Growth& g, const Mesh& mesh) {
            // Mesh i lies at x = i, and names s<i>.png besides the path, twice.
            const auto i = static_cast<long>(mesh._vertexes->data().at_flat(0));
            std::size_t named = 0;
            for (const auto& [type, files] : std::as_const(*mesh._material).texture_paths)
                for (const std::string& file : files) {
                    named += file == texture;
                    if (file != texture) own.insert(file);
                    g.mismatches += file != texture && file != "s" + std::to_string(i) + ".png";
                }
            g.mismatches += named != 2;
            g.checked = static_cast<long>(own.size());
        });
    };
    const Growth one = loadLists("t.png");
    const Growth long_ = loadLists("textures/" + std::string(1000, 'z') + ".png");
    for (const Growth& g : {one, long_}) {
        ASSERT_STREQ(g.error, "");
        EXPECT_EQ(g.meshes, kMany);
        EXPECT_EQ(g.checked, kMany);  // a list each
        EXPECT_EQ(g.mismatches, 0);
    }
    if (!kMemoryMeasured) GTEST_SKIP() << kMemoryUnmeasured;
    EXPECT_LE(long_.peak_kib, one.peak_kib + 4 * 1024);
}

// Meshes with materials of their own (one-triangle objects of an OBJ file, each its own colour):
// kMany of them keep to the bound, and each further mesh costs 1.25 times its arrays and at most
// 1 KiB of objects (the Mesh, its four blocks, its arrays' allocation and its material), measured
// between 1,000 and kMany meshes (an allocation per array would cost it 1 KiB more).
TEST(ModelCosts, EachMeshCostsLittleMoreThanItsArrays) {
    TempDir dir;
    const auto write = [&](int n) {
        std::string library, objects;
        for (int i = 0; i < n; ++i) {
            library += "newmtl m" + std::to_string(i) + "\nKd " + std::to_string(i) + " 0 0\n";
            objects += "o o" + std::to_string(i) + "\nusemtl m" + std::to_string(i) + "\nv " +
                       std::to_string(i) + " 0 0\nv " + std::to_string(i + 1) + " 0 0\nv " +
                       std::to_string(i) + " 1 0\nf " + std::to_string(3 * i + 1) + " " +
                       std::to_string(3 * i + 2) + " " + std::to_string(3 * i + 3) + "\n";
        }
        const auto path = dir / ("objects" + std::to_string(n) + ".obj");
        write_bytes(dir / ("objects" + std::to_string(n) + ".mtl"), library);
        write_bytes(path, "mtllib objects" + std::to_string(n) + ".mtl\n" + objects);
        return path;
    };
    // Each mesh's colour is its own: red = the x of its first corner.
    // Its arrays are those written, though small ones share an allocation: corners (x, 0, 0),
    // (x + 1, 0, 0), (x, 1, 0) in some order, one triangle over them, normals +z.
    const auto own = [](Growth& g, const Mesh& mesh) {
        const tavex::NdArray v = mesh._vertexes->data(), n = mesh._normals->data(),
                             f = mesh._indices->data();
        const double x = mesh._material->diffuse.x();
        std::multiset<std::vector<double>> corners;
        for (int64_t i = 0; i < v.shape()[0]; ++i)
            corners.insert({v.at_flat(3 * i), v.at_flat(3 * i + 1), v.at_flat(3 * i + 2)});
        std::set<double> indices;
        for (int64_t i = 0; i < static_cast<int64_t>(f.size()); ++i) indices.insert(f.at_flat(i));
        bool up = n.shape()[0] == 3;
        for (int64_t i = 0; up && i < 3; ++i)
            up = n.at_flat(3 * i) == 0 && n.at_flat(3 * i + 1) == 0 && n.at_flat(3 * i + 2) == 1;
        g.mismatches +=
            corners != std::multiset<std::vector<double>>{{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}} ||
            f.shape()[0] != 1 || indices != std::set<double>{0, 1, 2} || !up ||
            mesh._texcoords->count() != 0;
    };
    constexpr int kFew = 1000;
    const Growth few = load(write(kFew), own, true), many = load(write(kMany), own, true);
    ASSERT_STREQ(few.error, "");
    ASSERT_STREQ(many.error, "");
    EXPECT_EQ(few.meshes, kFew);
    EXPECT_EQ(many.meshes, kMany);
    EXPECT_EQ(few.mismatches + many.mismatches, 0);
    const double perMesh = (static_cast<double>(many.peak_kib - few.peak_kib) * 1024 -
                            static_cast<double>(many.array_bytes - few.array_bytes) * 1.25) /
                           (kMany - kFew);
    if (!kMemoryMeasured) GTEST_SKIP() << kMemoryUnmeasured;
    EXPECT_LE(many.peak_kib, boundKib(many)) << "meshes of " << many.array_bytes << " bytes";
    EXPECT_LE(perMesh, 1024) << "bytes of objects per mesh";
}

// Answers of few bytes whose counts would make this process hold far more: 400,000 empty meshes
// (8 MB), a million materials of nothing (5 MB), 100,000 warnings of one letter (1 MB); and a
// mesh whose 512 MiB of positions never come. Each count is checked against the memory it makes
// this process hold, before anything is made for it: the first two are refused as needing more
// than the memory setting; the warnings are passed on up to 50 and counted; the array is filled
// only as its bytes arrive. Stand-in readers give the answers.
TEST(ModelCosts, AnswerCountsAreCheckedAgainstWhatTheyMakeThisProcessHold) {
    TempDir dir;
    write_bytes(dir / "m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EnvGuard package("TAVEX_PACKAGE_DIR", (dir / "package").string());
    const std::filesystem::path program = rova::model_import::reader_program();
    std::filesystem::create_directories(program.parent_path());
    const auto frame = [](char tag, std::uint64_t length) {
        return std::string(1, tag) + le(length, 8);
    };
    const std::string memory = "would take more than 256 MiB (TAVEX_MODEL_MEMORY_MIB): ";
    const std::string none = le(0, 4) + le(0, 4);  // no texture paths, no lists of them
    std::string warnings;
    for (int i = 0; i < 100000; ++i) warnings += frame('W', 1) + "w";
    const uint32_t vertices = (512u << 20) / 12;
    const struct {
        const char* name;
        std::string answer;
        const char* then;  // what the stand-in does after its answer; nothing: it is cat itself
        std::string why;
        long warnings = 0;
        std::string last = "";
        const char* memory = "256";
        const char* timeout = "60";  // the hang guard of all but the last
    } cases[] = {
        {"empty meshes",
         frame('S', 16 + 400000 * 21) + none + le(0, 4) + le(400000, 4) +
             std::string(400000 * 21, '\0'),
         "", memory + "400000 meshes"},
        {"empty materials",
         frame('S', 16 + 1000000 * 5) + none + le(1000000, 4) + std::string(1000000 * 5, '\0') +
             le(0, 4),
         "", memory + "1000000 materials"},
        {"warnings", warnings + frame('E', 4) + "stop", "", "stop", 51,
         "99950 more warnings about model file '" + (dir / "m.obj").string() + "' are not shown"},
        {"an array that never comes",
         frame('S', 16 + 5 + std::uint64_t{vertices} * 12 + 8) + none + le(0, 4) + le(1, 4) +
             le(vertices, 4) + std::string(1, '\0'),
         "; exec sleep 100", "the importer took longer than 3 s on it", 0, "", "2048", "3"},
    };
    std::vector<long> peaks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard limit("TAVEX_MODEL_MEMORY_MIB", c.memory);
        EnvGuard wall("TAVEX_MODEL_TIMEOUT_SECONDS", c.timeout);
        write_bytes(dir / "answer", c.answer);
        write_bytes(program, std::string("#!/bin/sh\n") + (*c.then == '\0' ? "exec " : "") +
                                 "cat '" + (dir / "answer").string() + "' >&3" + c.then + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const Growth g = load(dir / "m.obj");
        EXPECT_NE(std::string(g.error).find(c.why), std::string::npos) << g.error;
        EXPECT_EQ(g.warnings, c.warnings);
        EXPECT_EQ(std::string(g.last_warning), c.last);
        peaks.push_back(g.peak_kib);
    }
    if (!kMemoryMeasured) GTEST_SKIP() << kMemoryUnmeasured;
    for (std::size_t i = 0; i < peaks.size(); ++i) EXPECT_LE(peaks[i], 16 * 1024) << cases[i].name;
}

// The warnings of one load are capped: the reader's (files the model names outside its folder,
// 60 here: it passes 50 on and says how many more) and the loader's own (an embedded texture of
// each of 100 materials) come to 50 lines and one that says how many more there were.
TEST(ModelCosts, TheWarningsOfOneLoadAreCapped) {
    TempDir dir;
    std::filesystem::create_directories(dir / "model");
    std::string obj, library;
    for (int i = 0; i < 60; ++i) {
        write_bytes(dir / ("outside" + std::to_string(i) + ".mtl"), "newmtl x\n");
        obj += "mtllib ../outside" + std::to_string(i) + ".mtl\n";
    }
    obj += "mtllib m.mtl\n";
    for (int i = 0; i < 100; ++i) {
        library +=
            "newmtl m" + std::to_string(i) + "\nKd " + std::to_string(i) + " 0 0\nmap_Kd *0\n";
        obj += "o o" + std::to_string(i) + "\nusemtl m" + std::to_string(i) + "\nv 0 0 " +
               std::to_string(i) + "\nv 1 0 " + std::to_string(i) + "\nv 0 1 " + std::to_string(i) +
               "\nf -3 -2 -1\n";
    }
    write_bytes(dir / "model" / "m.mtl", library);
    write_bytes(dir / "model" / "m.obj", obj);
    std::vector<std::string> warned;
    auto old = tavex::set_warn_sink(
        [&](std::string_view, std::string_view text) { warned.emplace_back(text); });
    const auto meshes = Mesh::load_model(dir / "model" / "m.obj", "y");
    tavex::set_warn_sink(old);
    EXPECT_EQ(meshes.size(), 100u);
    ASSERT_EQ(warned.size(), 51u);
    for (std::size_t i = 0; i < 50; ++i)
        EXPECT_NE(warned[i].find("', which is not read: it lies outside"), std::string::npos)
            << warned[i];
    EXPECT_EQ(warned[50], "110 more warnings about model file '" +
                              (dir / "model" / "m.obj").string() + "' are not shown");
}
