// Model files: loading the generated sample OBJ/MTL files into meshes (materials, texture
// coordinates, the up axis, generated normals, the CJK folder copy, failures), the other formats
// as the importer library's exporter writes them, hostile files and named files outside the
// model's folder, and the model item's material and paint-order operations. The importer puts a
// default material first for OBJ files, so the files' own materials are told apart by their
// colours.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "../support/test_support.h"
#include "exported_model.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/zip.h"

using rova::GLModelItem;
using rova::Mesh;
using tavex::testing::TempDir;
using tavex::testing::write_bytes;

namespace {

const std::filesystem::path kModels = TAVEX_SAMPLE_MODELS;

std::array<double, 3> diffuse(const Mesh& mesh) {
    const auto& d = mesh._material->diffuse;
    return {d.x(), d.y(), d.z()};
}

std::array<double, 3> rowOf(const tavex::NdArray& a, int64_t i) {
    const auto k = static_cast<std::size_t>(3 * i);
    return {a.at_flat(k), a.at_flat(k + 1), a.at_flat(k + 2)};
}

std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const tavex::ValueError& e) {
        return e.what();
    }
    return "(no ValueError)";
}

// Collects warnings for one scope.
class Warnings {
public:
    Warnings()
        : old_(tavex::set_warn_sink([this](std::string_view, std::string_view text) {
              text_ += std::string(text) + "\n";
          })) {}
    ~Warnings() { tavex::set_warn_sink(old_); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    tavex::WarnSink old_;
};

const char* const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n";

}  // namespace

TEST(ModelFiles, ThreeObjectsKeepTheirOrderMaterialsAndCoordinates) {
    const auto meshes = Mesh::load_model(kModels / "three" / "three.obj", "y");
    ASSERT_EQ(meshes.size(), 3u);
    const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    EXPECT_EQ(diffuse(*meshes[0]), (std::array<double, 3>{f(0.8), 0, 0}));  // the box, "red"
    EXPECT_EQ(diffuse(*meshes[1]), (std::array<double, 3>{1, 1, 1}));       // "textured"
    EXPECT_EQ(diffuse(*meshes[2]), (std::array<double, 3>{0, 0, f(0.8)}));  // "blue"
    EXPECT_EQ(meshes[0]->_indices->count(), 12);  // six quads, triangulated
    EXPECT_EQ(meshes[1]->_indices->count(), 2);
    EXPECT_EQ(meshes[2]->_indices->count(), 1);
    EXPECT_EQ(meshes[0]->_material->shininess, 32);

    const auto& textured = *meshes[1]->_material;
    EXPECT_NEAR(textured.opacity, 0.5, 1e-6);
    ASSERT_EQ(textured.texture_paths.size(), 1u);
    EXPECT_EQ(rova::texture_slot_name(textured.texture_paths[0].first), "tex_diffuse");
    EXPECT_EQ(textured.texture_paths[0].second, std::vector<std::string>{"checker.png"});
    EXPECT_EQ(textured.directory, kModels / "three");
    EXPECT_EQ(meshes[1]->_texcoords->count(), meshes[1]->_vertexes->count());
    EXPECT_EQ(meshes[2]->_texcoords->count(), 0);  // no vt: drawn untextured
    for (const auto& mesh : meshes)                // normals generated where the file has none
        EXPECT_EQ(mesh->_normals->count(), mesh->_vertexes->count());
}

TEST(ModelFiles, UpAxisAndNormals) {
    const auto y = Mesh::load_model(kModels / "tri" / "tri.obj", "y");
    const auto z = Mesh::load_model((kModels / "tri" / "tri.obj").string(), "z");
    const auto upper = Mesh::load_model(kModels / "tri" / "tri.obj", "Z");  // not "z": kept
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(rowOf(y[0]->_vertexes->data(), 0), (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(rowOf(y[0]->_normals->data(), 0), (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(rowOf(z[0]->_vertexes->data(), 0), (std::array<double, 3>{1, -3, 2}));
    EXPECT_EQ(rowOf(z[0]->_normals->data(), 0), (std::array<double, 3>{0, 0, 1}));
    EXPECT_EQ(rowOf(upper[0]->_vertexes->data(), 0), (std::array<double, 3>{1, 2, 3}));

    // No normals in the file and none generated: the mesh computes them from its faces.
    const auto bare = Mesh::load_model(kModels / "bare" / "bare.obj", "y", false);
    ASSERT_EQ(bare.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        const auto n = rowOf(bare[0]->_normals->data(), i);
        EXPECT_NEAR(n[1], 1.0, 1e-6);
    }
}

TEST(ModelFiles, MixedPrimitivesKeepTheTriangles) {
    const auto meshes = Mesh::load_model(kModels / "mixed" / "mixed.obj", "y");
    int64_t triangles = 0;
    for (const auto& mesh : meshes) triangles += mesh->_indices->count();
    EXPECT_EQ(triangles, 2);
}

TEST(ModelFiles, CjkFolderLoadsThroughACopyAndKeepsItsOwnFolder) {
    const auto folder = kModels / std::filesystem::u8path("三维模型");
    const auto meshes = Mesh::load_model(folder / "three.obj", "y");
    ASSERT_EQ(meshes.size(), 3u);
    EXPECT_EQ(meshes[1]->_material->directory, folder);
    meshes[1]->_material->load_textures();  // read from the model's folder, the copy is gone
    ASSERT_EQ(meshes[1]->_material->textures.size(), 1u);
    EXPECT_EQ(meshes[1]->_material->textures[0]->type(), std::optional<std::string>("tex_diffuse"));
}

TEST(ModelFiles, FailuresNameTheFile) {
    const auto missing = kModels / "nowhere" / "missing.obj";
    const std::string message = errorOf([&] { Mesh::load_model(missing, "y"); });
    const std::string tail = " \nERROR: Assimp model failed to load, " + missing.string();
    ASSERT_GT(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    EXPECT_THROW(GLModelItem::create(missing), tavex::ValueError);

    // Texture paths that leave the model's folder are skipped with a warning.
    std::string warned;
    auto old = tavex::set_warn_sink([&](std::string_view, std::string_view t) { warned += t; });
    const auto outside = Mesh::load_model(kModels / "outside" / "outside.obj", "y");
    ASSERT_EQ(outside.size(), 1u);
    outside[0]->_material->load_textures();
    tavex::set_warn_sink(old);
    EXPECT_TRUE(outside[0]->_material->textures.empty());
    EXPECT_NE(warned.find("../three/checker.png"), std::string::npos) << warned;
    EXPECT_NE(warned.find("/etc/hostname"), std::string::npos) << warned;
}

TEST(ModelItem, MaterialsAndPaintOrder) {
    auto item = GLModelItem::create(kModels / "three" / "three.obj");
    EXPECT_EQ(item->paintOrder(), (std::vector<int64_t>{0, 1, 2}));
    item->setPaintOrder({2, 0, 1});
    EXPECT_THROW(item->setPaintOrder({0, 3}), tavex::AssertionError);
    EXPECT_THROW(item->setPaintOrder({-1}), tavex::AssertionError);
    EXPECT_THROW(item->setPaintOrder({}), tavex::ValueError);
    EXPECT_EQ(item->paintOrder(), (std::vector<int64_t>{2, 0, 1}));
    item->setPaintOrder({0, 0});
    EXPECT_EQ(item->paintOrder(), (std::vector<int64_t>{0, 0}));

    const float shininess_before = static_cast<float>(item->getMaterial(0)->shininess);
    item->setMaterialData({.opacity = 0.25});
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(item->getMaterial(i)->opacity, 0.25, 1e-9);
    EXPECT_EQ(item->getMaterial(0)->shininess, shininess_before);

    auto mine = std::make_shared<rova::Material>();
    item->setMaterial(1, mine);
    EXPECT_EQ(item->getMaterial(1), mine);
    EXPECT_THROW(item->getMaterial(3), tavex::IndexError);
    EXPECT_THROW(item->setMaterial(3, mine), tavex::IndexError);
}

// Every format the library's exporter writes reads as the library itself reads it, under the
// same post-processing steps: the same meshes (however the format groups them), vertices and
// faces; the model's 13 triangles all arrive.
TEST(ModelFiles, EachFormatReadsAsTheLibraryReadsIt) {
    TempDir dir;
    const struct {
        const char* format;  // the exporter's
        const char* file;
    } formats[] = {{"collada", "m.dae"}, {"ply", "m.ply"}, {"plyb", "m.ply"}, {"glb2", "m.glb"},
                   {"gltf2", "m.gltf"},  {"fbx", "m.fbx"}, {"fbxa", "m.fbx"}, {"3ds", "m.3ds"},
                   {"x", "m.x"},         {"obj", "m.obj"}, {"stlb", "m.stl"}, {"3mf", "m.3mf"},
                   {"x3d", "m.x3d"}};
    for (const auto& f : formats) {
        const auto path = dir / f.format / f.file;  // a folder each: glTF writes a buffer beside
        tavex::testing::exportBoxAndTriangle(f.format, path);
        std::vector<unsigned> faces;
        const auto expected = tavex::testing::libraryMeshes(path, &faces);
        const auto meshes = Mesh::load_model(path, "y");
        ASSERT_EQ(meshes.size(), expected.size()) << f.format;
        unsigned triangles = 0;
        for (std::size_t m = 0; m < meshes.size(); ++m) {
            EXPECT_EQ(meshes[m]->_indices->count(), faces[m]) << f.format << " mesh " << m;
            triangles += faces[m];
            ASSERT_EQ(meshes[m]->_vertexes->count(), static_cast<int64_t>(expected[m].size()))
                << f.format << " mesh " << m;
            for (std::size_t v = 0; v < expected[m].size(); ++v) {
                const auto& e = expected[m][v];
                EXPECT_EQ(rowOf(meshes[m]->_vertexes->data(), static_cast<int64_t>(v)),
                          (std::array<double, 3>{e.x, e.y, e.z}))
                    << f.format << " mesh " << m << " vertex " << v;
            }
        }
        EXPECT_EQ(triangles, 13u) << f.format;
    }
}

// Shapes the importer cannot read safely (it crashes the process, or allocates and works for
// what a tiny file declares): refused with the loader's error, saying why, and the process goes
// on. Each file is small; the importer alone ends the process or claims gigabytes on each.
TEST(ModelFiles, FilesTheImporterCannotReadSafelyAreRefused) {
    TempDir dir;
    std::string deep = R"(<?xml version="1.0"?><COLLADA version="1.4.1"><library_visual_scenes>)"
                       R"(<visual_scene id="s">)";
    for (int i = 0; i < 8000; ++i) deep += "<node>";
    for (int i = 0; i < 8000; ++i) deep += "</node>";
    deep += R"(</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/>)"
            R"(</scene></COLLADA>)";
    // A triangle in COLLADA, its parts to be spoilt one at a time.
    const auto triangle = [](const std::string& array, const std::string& accessor,
                             const std::string& indices) {
        return R"(<?xml version="1.0"?><COLLADA version="1.4.1"><library_geometries>)"
               R"(<geometry id="g"><mesh><source id="p">)" +
               array + R"(<technique_common>)" + accessor +
               R"(<param name="X" type="float"/><param name="Y" type="float"/>)"
               R"(<param name="Z" type="float"/></accessor></technique_common></source>)"
               R"(<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>)"
               R"(<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>)" +
               indices +
               R"(</p></triangles></mesh></geometry></library_geometries>)"
               R"(<library_visual_scenes><visual_scene id="s"><node id="n">)"
               R"(<instance_geometry url="#g"/></node></visual_scene></library_visual_scenes>)"
               R"(<scene><instance_visual_scene url="#s"/></scene></COLLADA>)";
    };
    const std::string array = R"(<float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array>)";
    const std::string accessor = R"(<accessor source="#pa" count="3" stride="3">)";
    // PLY: a triangle whose face list claims 4 * 10^8 indices (ASCII: 3 GB before failing).
    const auto plyHead = [](const std::string& format, const std::string& countType) {
        return "ply\nformat " + format +
               " 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
               "property float z\nelement face 1\nproperty list " +
               countType + " int vertex_indices\nend_header\n";
    };
    const auto binary = [](std::vector<float> v, std::vector<int32_t> i) {
        std::string out(reinterpret_cast<const char*>(v.data()), 4 * v.size());
        return out.append(reinterpret_cast<const char*>(i.data()), 4 * i.size());
    };
    // The triangle with a skin whose vertex weights have the given count and <vcount>.
    const auto skinned = [&](const std::string& count, const std::string& vcount) {
        std::string text = triangle(array, accessor, "0 1 2");
        return text.replace(
            text.find("<library_visual_scenes>"), 0,
            R"(<library_controllers><controller id="c"><skin source="#g">)"
            R"(<source id="w"><float_array id="wa" count="1">1</float_array><technique_common>)"
            R"(<accessor source="#wa" count="1" stride="1"><param name="WEIGHT" type="float"/>)"
            R"(</accessor></technique_common></source><vertex_weights count=")" +
                count + R"("><input semantic="WEIGHT" source="#w" offset="1"/><vcount>)" + vcount +
                R"(</vcount><v>0 0</v></vertex_weights></skin></controller>)"
                R"(</library_controllers>)");
    };
    const auto le = [](uint64_t v, int bytes) {
        std::string out(static_cast<std::size_t>(bytes), '\0');
        for (int k = 0; k < bytes; ++k) out[k] = static_cast<char>(v >> (8 * k));
        return out;
    };
    const auto le32 = [&](uint64_t v) { return le(v, 4); };
    const auto le64 = [&](uint64_t v) { return le(v, 8); };
    const auto repeat = [](const std::string& part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += part;
        return out;
    };
    // 10^5 nested scopes of a text format (less than 1 MB): the importer's stack overflows.
    const auto nested = [&](const std::string& head, const std::string& open) {
        return head + repeat(open, 100000) + std::string(100000, '}');
    };
    // Binary X tokens: a name, and the braces around an object's content.
    const auto xName = [&](const std::string& name) { return le(1, 2) + le32(name.size()) + name; };
    const std::string xOpen = le(0x0a, 2), xClose = le(0x0b, 2);
    // A compressed text X file: blocks of a length, "CK" and raw deflate data (here stored).
    const auto compressedX = [&](const std::string& text) {
        std::string out = "xof 0303tzip0032" + std::string(6, '\0');
        for (std::size_t i = 0; i < text.size(); i += 32768) {
            const std::string part = text.substr(i, 32768);
            out += le(part.size() + 5, 2) + "CK\x01" + le(part.size(), 2) +
                   le(~part.size() & 0xFFFF, 2) + part;
        }
        return out;
    };
    const auto zipped = [](const std::string& name, const std::string& member) {
        tavex::ZipWriter zip(true);
        zip.add(name, member);
        return zip.finish();
    };
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"vertices.ply",  // 10^8 vertices declared in 188 bytes
         "ply\nformat ascii 1.0\nelement vertex 100000000\nproperty float x\nproperty float y\n"
         "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
         "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         "100000000 vertex records declared"},
        {"list.ply", plyHead("ascii", "uchar") + "0 0 0\n1 0 0\n0 1 0\n400000000 0 1 2\n",
         "claims more values than its line holds"},
        {"binary.ply",
         plyHead("binary_little_endian", "int") +
             binary({0, 0, 0, 1, 0, 0, 0, 1, 0}, {400000000, 0, 1, 2}),
         "claims more values than the file holds"},
        {"nocount.dae",  // a <float_array> without its count: a null pointer in the importer
         triangle(R"(<float_array id="pa">0 0 0 1 0 0 0 1 0</float_array>)", accessor, "0 1 2"),
         "<float_array> without its count"},
        {"beyond.dae",  // vertex 10^8 - 1 read from the 3 there are: far outside the array
         triangle(array, R"(<accessor source="#pa" count="100000000" stride="3">)", "0 1 99999999"),
         "reaches past the 9 values of '#pa'"},
        {"letter.dae",  // the importer reads on at the 'q' for ever, 1.5 GB in 2 s
         triangle(array, accessor, "0 q 2"), "<p> holding 'q', which is no index"},
        {"weights.dae", skinned("400000000", "1"), "with 1 vertex counts"},  // 3 GB filled
        {"vcount.dae", skinned("1", "400000000"), "claiming 400000000 weights"},
        {"empty.ply",  // faces without vertices: an assertion of the triangulation ends it all
         plyHead("binary_little_endian", "uchar") + binary({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}) +
             std::string(1, '\0'),
         "has a face without vertices"},
        {"wrap.fbx",  // a property list 2^64 - 1 bytes long: an assertion ends the process
         std::string("Kaydara FBX Binary  \0\x1a\0L\x1d\0\0", 27) + le64(93) + le64(1) +
             le64(~uint64_t{0}) + std::string(42, '\0'),
         "binary FBX properties outside their record"},
        {"deep.fbx", nested("; FBX 7.4.0 project file\n", "A: {\n"),
         "braces nested deeper than 256 levels"},
        {"deep.x", nested("xof 0303txt 0032\n", "Frame f {\n"), "braces nested deeper"},
        {"vertices.x",  // 4 * 10^8 vertices claimed: 4.7 GB filled before the data runs out
         "xof 0303txt 0032\nMesh m {\n400000000;\n0.0;0.0;0.0;;\n1;\n3;0,0,0;;\n}\n",
         "a Mesh's vertex count 400000000 in a text X file"},
        {"faces.x",  // 4 * 10^8 faces claimed: 9.4 GB
         "xof 0303txt 0032\nMesh m {\n3;\n0.0;0.0;0.0;,\n1;0;0;,0;1;0;;\n400000000;\n"
         "3;0,1,2;;\n}\n",
         "a Mesh's face count 400000000"},
        {"binary.x",  // the same in a binary X file: 4.7 GB
         "xof 0303bin 0032" + xName("Mesh") + xOpen + le(6, 2) + le32(1) + le32(400000000) + xClose,
         "a Mesh's count 400000000 in a binary X file"},
        {"binaryfaces.x",  // 3 vertices, then 4 * 10^8 faces claimed: 9.4 GB
         "xof 0303bin 0032" + xName("Mesh") + xOpen + le(6, 2) + le32(1) + le32(3) + le(7, 2) +
             le32(9) + std::string(36, '\0') + le(6, 2) + le32(1) + le32(400000000) + xClose,
         "a Mesh's face count 400000000 in a binary X file"},
        {"deepbinary.x", "xof 0303bin 0032" + repeat(xName("Frame") + xOpen, 100000),
         "braces nested deeper"},
        {"deepzip.x", compressedX(repeat("Frame f {\n", 100000)), "braces nested deeper"},
        {"blocks.x",  // 100 KB of empty blocks, for each of which the importer fills 32 KB
         "xof 0303tzip0032" + std::string(6, '\0') + repeat(std::string("\0\0CK", 4), 25000),
         "claiming 25000 blocks"},
        {"json.glb",  // 1.8 GB of JSON declared in 24 bytes, and filled before reading
         std::string("glTF\2\0\0\0\x18\0\0\0", 12) + le32(1800000000) + "JSON{}  ",
         "a binary glTF declaring 1800000000 bytes of JSON in 24"},
        {"deep.dae", deep, "nested deeper than 256 levels"},  // the importer's stack overflows
        {"deep.zae", zipped("deep.dae", deep), "member 'deep.dae': elements nested deeper"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        write_bytes(path, c.text);
        const std::string message = errorOf([&] { Mesh::load_model(path, "y"); });
        EXPECT_NE(message.find(c.why), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find("ERROR: Assimp model failed to load, " + path.string()),
                  std::string::npos)
            << c.name << ": " << message;
    }
    // The same triangle unspoilt reads.
    write_bytes(dir / "triangle.dae", triangle(array, accessor, "0 1 2"));
    EXPECT_EQ(Mesh::load_model(dir / "triangle.dae", "y").size(), 1u);
}

// A glTF model's buffer is read only inside its folder: named by a path that leads out, by an
// absolute path or through a link to the file outside, it is not read (a warning names it) and
// the model fails to load. The same model with its buffer beside it loads.
TEST(ModelFiles, GltfBuffersOutsideTheFolderAreNotRead) {
    TempDir dir;
    const auto model = dir / "model";
    tavex::testing::exportBoxAndTriangle("gltf2", model / "m.gltf");
    std::filesystem::copy_file(model / "m.bin", dir / "outside.bin");
    std::filesystem::create_symlink(dir / "outside.bin", model / "link.bin");
    const std::string text = tavex::testing::read_bytes(model / "m.gltf");
    const std::size_t uri = text.find("m.bin");
    ASSERT_NE(uri, std::string::npos) << text;
    ASSERT_EQ(Mesh::load_model(model / "m.gltf", "y").size(), 2u);
    // A buffer is data, whatever its first bytes look like: here those of an XML element.
    std::string buffer = tavex::testing::read_bytes(model / "m.bin");
    buffer.replace(0, 2, "<a");
    write_bytes(model / "m.bin", buffer);
    ASSERT_EQ(Mesh::load_model(model / "m.gltf", "y").size(), 2u);
    for (const std::string& buffer :
         {std::string("../outside.bin"), (dir / "outside.bin").string(), std::string("link.bin")}) {
        const auto path = model / "other.gltf";
        write_bytes(path, std::string(text).replace(uri, 5, buffer));
        Warnings warned;
        const std::string message = errorOf([&] { Mesh::load_model(path, "y"); });
        EXPECT_NE(message.find("ERROR: Assimp model failed to load"), std::string::npos)
            << buffer << ": " << message;
        EXPECT_NE(warned.text().find(buffer + "', which is not read: it lies outside"),
                  std::string::npos)
            << buffer << ": " << warned.text();
    }
}

// A model reads the files it names (its material library, its textures) only inside its asset
// folders, links resolved, and with Windows separators read as '/'. The model folder holds links
// that lead outside, to a material and a picture beside it.
TEST(ModelFiles, NamedFilesStayInsideTheAssetFolders) {
    TempDir dir;
    write_bytes(dir / "secret.mtl", "newmtl leaked\nKd 0.1 0.2 0.3\n");
    cv::imwrite((dir / "secret.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite((dir / "good.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(4, 5, 6)));
    const auto fill = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder / "mats");
        std::filesystem::create_directories(folder / "tex");
        write_bytes(folder / "mats" / "m.mtl",
                    "newmtl blue\nKd 0 0 1\nmap_Kd tex\\good.png\n"
                    "newmtl other\nKd 0 1 0\nmap_Kd lnk.png\n");
        std::filesystem::copy_file(dir / "good.png", folder / "tex" / "good.png");
        std::filesystem::create_symlink(dir / "secret.mtl", folder / "link.mtl");
        std::filesystem::create_symlink(dir / "secret.png", folder / "lnk.png");
        write_bytes(folder / "up.obj",
                    std::string("mtllib ../secret.mtl\nusemtl leaked\n") + kTriangle);
        write_bytes(folder / "linked.obj",
                    std::string("mtllib link.mtl\nusemtl leaked\n") + kTriangle);
        write_bytes(folder / "own.obj", std::string("mtllib mats\\m.mtl\nusemtl blue\n") +
                                            kTriangle +
                                            "usemtl other\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 4 5 6\n");
    };
    for (const char* folder : {"model", "模型"}) {  // the second is imported from a copy
        const auto model = dir / std::filesystem::u8path(folder);
        fill(model);
        for (const char* name : {"up.obj", "linked.obj"}) {
            Warnings warned;
            const auto meshes = Mesh::load_model(model / name, "y");
            ASSERT_EQ(meshes.size(), 1u) << name;
            EXPECT_NE(diffuse(*meshes[0]),
                      (std::array<double, 3>{0.1f, 0.2f, 0.3f}))  // the secret's colour
                << folder << "/" << name;
            EXPECT_NE(warned.text().find("is not read"), std::string::npos) << warned.text();
        }
        Warnings warned;
        const auto own = Mesh::load_model(model / "own.obj", "y");
        ASSERT_EQ(own.size(), 2u);
        EXPECT_EQ(diffuse(*own[0]), (std::array<double, 3>{0, 0, 1}));
        own[0]->_material->load_textures();
        ASSERT_EQ(own[0]->_material->textures.size(), 1u);
        EXPECT_EQ(own[0]->_material->textures[0]->img()->at_flat(0), 6);  // red first: (6, 5, 4)
        own[1]->_material->load_textures();  // the link to the secret picture
        EXPECT_TRUE(own[1]->_material->textures.empty());
        EXPECT_NE(warned.text().find("texture 'lnk.png' lies outside"), std::string::npos)
            << warned.text();
    }
}

// Only regular files are read: a FIFO as the model, its material library or its texture is
// refused at once instead of being waited on (the texture with the image reader's error).
TEST(ModelFiles, FifosAreRefusedNotWaitedOn) {
    TempDir dir;
    tavex::testing::FifoTrap model(dir / "pipe.obj"), library(dir / "pipe.mtl"),
        picture(dir / "pipe.png");
    EXPECT_THROW(Mesh::load_model(dir / "pipe.obj", "y"), tavex::ValueError);
    write_bytes(dir / "m.mtl", "newmtl t\nKd 0 1 0\nmap_Kd pipe.png\n");
    write_bytes(dir / "named.obj",
                std::string("mtllib pipe.mtl\nmtllib m.mtl\nusemtl t\n") + kTriangle);
    Warnings warned;
    const auto meshes = Mesh::load_model(dir / "named.obj", "y");
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(diffuse(*meshes[0]), (std::array<double, 3>{0, 1, 0}));
    EXPECT_THROW(meshes[0]->_material->load_textures(), std::exception);
    EXPECT_TRUE(meshes[0]->_material->textures.empty());
    EXPECT_NE(warned.text().find("pipe.mtl"), std::string::npos) << warned.text();
    for (const auto* trap : {&model, &library, &picture}) EXPECT_FALSE(trap->released());
}
