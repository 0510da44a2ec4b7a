// Model files: loading the generated sample OBJ/MTL files into meshes (materials, texture
// coordinates, the up axis, generated normals, a CJK folder, failures), the other formats
// as the importer library's exporter writes them, hostile files and named files outside the
// model's folder, and the model item's material and paint-order operations. The importer puts a
// default material first for OBJ files, so the files' own materials are told apart by their
// colours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "../support/test_support.h"
#include "exported_model.h"
#include "model_growth.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/assetPath.h"
#include "rova/items/modelImport.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

using rova::GLModelItem;
using rova::Mesh;
using tavex::testing::errorOf;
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

// A model's folder for the tests of names: model/a.mtl and model/sub/deep/b.mtl, and a folder
// other/ beside model/.
struct NamedFiles {
    TempDir dir;
    std::filesystem::path model = std::filesystem::canonical(dir.path()) / "model";
    NamedFiles() {
        std::filesystem::create_directories(model / "sub" / "deep");
        std::filesystem::create_directories(dir / "other");
        write_bytes(model / "a.mtl", "a");
        write_bytes(model / "sub" / "deep" / "b.mtl", "b");
    }
};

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
    EXPECT_EQ(textured.texture_paths[0].second, std::vector<rova::TexturePath>{"checker.png"});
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

// Faces, a line and a point in one object: the meshes keep the two triangles, in the file's
// order, and nothing of the line and the point.
TEST(ModelFiles, MixedPrimitivesKeepTheTriangles) {
    const auto meshes = Mesh::load_model(kModels / "mixed" / "mixed.obj", "y");
    std::vector<std::array<double, 3>> corners;
    for (const auto& mesh : meshes) {
        const tavex::NdArray faces = mesh->_indices->data();
        ASSERT_EQ(faces.dtype(), tavex::DType::U32);
        for (std::size_t i = 0; i < faces.size(); ++i)
            corners.push_back(
                rowOf(mesh->_vertexes->data(), static_cast<int64_t>(faces.at_flat(i))));
    }
    EXPECT_EQ(corners, (std::vector<std::array<double, 3>>{
                           {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
}

// A model in a folder whose path holds CJK ideographs loads as the same folder under an ASCII
// name does, and nothing is copied: its neighbours (a sparse 2 GB file, an unreadable file and
// folder) cost nothing, and no temporary folder is made (TMPDIR names none here). The importer
// is given a stand-in name that leads to no real file; the materials keep the model's own folder.
TEST(ModelFiles, CjkFolderLoadsInPlaceWithoutACopy) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path cjk = dir / fs::u8path("三维模型"), plain = dir / "plain";
    for (const fs::path& folder : {cjk, plain}) {
        fs::create_directories(folder);
        for (const char* file : {"three.obj", "three.mtl", "checker.png"})
            fs::copy_file(kModels / "three" / file, folder / file);
    }
    std::ofstream(cjk / "video.bin").close();
    fs::resize_file(cjk / "video.bin", std::uintmax_t{2} << 30);
    write_bytes(cjk / "secret.bin", "x");
    fs::create_directories(cjk / "locked");
    fs::permissions(cjk / "secret.bin", fs::perms::none);
    fs::permissions(cjk / "locked", fs::perms::none);

    const std::string stand_in = rova::model_import::stand_in_name(cjk / "three.obj");
    EXPECT_EQ(stand_in, "/dev/null/model/three.obj");
    EXPECT_FALSE(fs::exists(fs::path(stand_in).parent_path()));

    const auto expected = Mesh::load_model(plain / "three.obj", "y");
    std::vector<std::shared_ptr<Mesh>> meshes;
    {
        tavex::testing::EnvGuard tmp("TMPDIR", (dir / "no-such-folder").string());
        meshes = Mesh::load_model(cjk / "three.obj", "y");
    }
    fs::permissions(cjk / "locked", fs::perms::owner_all);
    ASSERT_EQ(meshes.size(), expected.size());
    ASSERT_EQ(meshes.size(), 3u);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        EXPECT_TRUE(meshes[m]->_vertexes->data().equals(expected[m]->_vertexes->data())) << m;
        EXPECT_TRUE(meshes[m]->_indices->data().equals(expected[m]->_indices->data())) << m;
        EXPECT_EQ(diffuse(*meshes[m]), diffuse(*expected[m])) << m;
    }
    EXPECT_EQ(meshes[1]->_material->directory, cjk);
    meshes[1]->_material->load_textures();  // from the model's own folder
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

// A file whose scene holds no mesh (an X file of one empty frame) loads as no meshes, as the
// library reads it.
TEST(ModelFiles, ASceneWithoutMeshesGivesNoMeshes) {
    TempDir dir;
    write_bytes(dir / "empty.x", "xof 0303txt 0032\nFrame f {\n}\n");
    EXPECT_EQ(Mesh::load_model(dir / "empty.x", "y").size(), 0u);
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

// PLY headers as exporters write them, beyond the usual comment lines: a line without a
// keyword (Blender's "Created by Blender3D ..." line), obj_info after the elements, comments
// between elements and before end_header. Each reads as the importer library reads it.
TEST(ModelFiles, PlyHeadersAsExportersWriteThemRead) {
    TempDir dir;
    const std::string vertex =
        "element vertex 4\nproperty float x\nproperty float y\n"
        "property float z\n";
    const std::string face = "element face 2\nproperty list uchar uint vertex_indices\n";
    const std::string body = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n";
    const struct {
        const char* name;
        std::string header;
    } cases[] = {
        {"blender.ply",
         "Created by Blender3D 247 - www.blender.org, source file: ''\n" + vertex + face},
        {"obj_info.ply", vertex + face + "obj_info made by a scanner\n"},
        {"between.ply", vertex + "comment the faces follow\n" + face},
        {"last.ply", vertex + face + "comment that was all\n"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        write_bytes(path, "ply\nformat ascii 1.0\n" + c.header + "end_header\n" + body);
        std::vector<unsigned> faces;
        const auto expected = tavex::testing::libraryMeshes(path, &faces);
        ASSERT_EQ(expected.size(), 1u) << c.name;
        const auto meshes = Mesh::load_model(path, "y");
        ASSERT_EQ(meshes.size(), 1u) << c.name;
        EXPECT_EQ(meshes[0]->_indices->count(), 2) << c.name;
        EXPECT_EQ(faces[0], 2u) << c.name;
        ASSERT_EQ(meshes[0]->_vertexes->count(), static_cast<int64_t>(expected[0].size()))
            << c.name;
        for (std::size_t v = 0; v < expected[0].size(); ++v) {
            const auto& e = expected[0][v];
            EXPECT_EQ(rowOf(meshes[0]->_vertexes->data(), static_cast<int64_t>(v)),
                      (std::array<double, 3>{e.x, e.y, e.z}))
                << c.name << " vertex " << v;
        }
    }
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

// A name longer than any file's (the system's path limit) is looked for nowhere: a glTF whose
// buffer has such a uri fails naming the model and what is wrong with it, and an OBJ whose
// material library has such a name loads without it, with a warning that says why.
TEST(ModelFiles, ANameLongerThanAnyFilesIsSaidAsSuch) {
    TempDir dir;
    tavex::testing::exportBoxAndTriangle("gltf2", dir / "m.gltf");
    const std::string text = tavex::testing::read_bytes(dir / "m.gltf");
    const std::size_t uri = text.find("m.bin");
    ASSERT_NE(uri, std::string::npos) << text;
    const std::string name(1'200'000, 'b');
    write_bytes(dir / "long.gltf", std::string(text).replace(uri, 5, name + ".bin"));
    {
        Warnings warned;
        EXPECT_EQ(errorOf([&] { Mesh::load_model(dir / "long.gltf", "y"); }),
                  "model file '" + (dir / "long.gltf").string() +
                      "' holds a file name of 1200004 bytes, too long for a file name (the "
                      "system's limit is 4095 bytes) \nERROR: Assimp model failed to load, " +
                      (dir / "long.gltf").string());
    }
    write_bytes(dir / "long.obj", "mtllib " + name + "\nusemtl a\n" + kTriangle);
    Warnings warned;
    ASSERT_EQ(Mesh::load_model(dir / "long.obj", "y").size(), 1u);
    EXPECT_NE(warned.text().find("', which is not read: a name of 1200000 bytes is longer than "
                                 "any file's (the system's limit is 4095 bytes)"),
              std::string::npos)
        << warned.text().substr(0, 300);
    EXPECT_LT(warned.text().size(), 1000u);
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
        write_bytes(folder / "hop.obj",
                    std::string("mtllib nowhere/../link.mtl\nusemtl leaked\n") + kTriangle);
        write_bytes(folder / "own.obj", std::string("mtllib mats\\m.mtl\nusemtl blue\n") +
                                            kTriangle +
                                            "usemtl other\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 4 5 6\n");
    };
    for (const char* folder : {"model", "模型"}) {  // the second is imported from a copy
        const auto model = dir / std::filesystem::u8path(folder);
        fill(model);
        for (const char* name : {"up.obj", "linked.obj", "hop.obj"}) {
            Warnings warned;
            const auto meshes = Mesh::load_model(model / name, "y");
            ASSERT_EQ(meshes.size(), 1u) << name;
            EXPECT_NE(diffuse(*meshes[0]),
                      (std::array<double, 3>{0.1f, 0.2f, 0.3f}))  // the secret's colour
                << folder << "/" << name;
            if (std::string(name) != "hop.obj") {  // the system finds nothing there to warn of
                EXPECT_NE(warned.text().find("is not read"), std::string::npos) << warned.text();
            }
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

// A name is followed on the disk as the system opens it, one part at a time: links resolved
// where they are met, ".." the real parent of where the name has led, a missing folder the end of
// it. The folder holds a link out, a link to a folder inside, a chain of links, and a link to a
// link out; each name leads to the file given or to nothing. The work is in proportion to the
// name, however many of its parts lead up and down again (each part walked once).
TEST(ModelFiles, NamesAreFollowedAsTheSystemOpensThem) {
    namespace fs = std::filesystem;
    const NamedFiles files;
    const TempDir& dir = files.dir;
    const fs::path& model = files.model;
    write_bytes(dir / "secret.mtl", "s");
    fs::create_symlink("../secret.mtl", model / "out.mtl");
    fs::create_symlink("sub/deep", model / "in");
    fs::create_symlink("in", model / "chain");
    fs::create_symlink("out.mtl", model / "via.mtl");
    fs::create_symlink(dir / "other", model / "away");
    std::string ups;
    for (int i = 0; i < 500; ++i) ups += "sub/../";
    const struct {
        std::string name;
        std::optional<fs::path> file;
    } cases[] = {
        {"a.mtl", model / "a.mtl"},
        {"sub\\deep\\b.mtl", model / "sub" / "deep" / "b.mtl"},
        {"./sub//deep/./b.mtl", model / "sub" / "deep" / "b.mtl"},
        {"in/b.mtl", model / "sub" / "deep" / "b.mtl"},
        {"chain/../../a.mtl", model / "a.mtl"},  // the link's real parent, sub, then model
        {"in/../deep/b.mtl", model / "sub" / "deep" / "b.mtl"},
        {"missing.mtl", model / "missing.mtl"},  // the importer says it misses it
        {ups + "a.mtl", model / "a.mtl"},
        {"out.mtl", std::nullopt},
        {"via.mtl", std::nullopt},
        {"../secret.mtl", std::nullopt},
        {"away/../secret.mtl", std::nullopt},      // the real parent of other: outside
        {"away/../model/a.mtl", model / "a.mtl"},  // and back in
        {"nowhere/../a.mtl", std::nullopt},        // no file lies below a missing folder
        {"a.mtl/b.mtl", std::nullopt},
        {"/etc/hostname", std::nullopt},
        {"C:/a.mtl", std::nullopt},
        {"", std::nullopt},
        {std::string(5000, 'a'), std::nullopt},
        {std::string("a.mtl\0/../b.mtl", 15), std::nullopt},  // as no system call reads it
    };
    const rova::AssetResolver resolver(model, {model});
    for (const auto& c : cases) {
        const rova::ResolveWork before = rova::resolve_work();
        EXPECT_EQ(resolver.resolve(c.name), c.file) << c.name.substr(0, 60);
        const rova::ResolveWork& after = rova::resolve_work();
        // Each part once, each link's text once more.
        EXPECT_LE(after.parts - before.parts, c.name.size() / 2 + 8) << c.name.substr(0, 60);
        EXPECT_LE(after.bytes - before.bytes, c.name.size() + 64) << c.name.substr(0, 60);
    }
    // Links whose text adds 6,000 bytes to walk are followed; 9,000, past 2 x PATH_MAX, lead
    // nowhere, however few the links.
    std::string steps;
    for (int i = 0; i < 1500; ++i) steps += "./";
    fs::create_symlink(steps + "a.mtl", model / "l3");
    fs::create_symlink(steps + "l3", model / "l2");
    fs::create_symlink(steps + "l2", model / "l1");
    EXPECT_EQ(resolver.resolve("l2"), model / "a.mtl");
    EXPECT_EQ(resolver.resolve("l1"), std::nullopt);
}

namespace {

// What the resolver and the system make of one name from the model's folder.
struct Compared {
    bool opens = false;     // the system opens the name (O_PATH: the walk alone decides)
    bool admitted = false;  // the resolver leads to something there
    bool same = false;      // both reach the same file
};

// Each name resolved and opened by the system from `model`, whose descriptor is `model_fd`, by
// the process as it runs.
std::vector<Compared> compareWithTheSystem(const rova::AssetResolver& resolver, int model_fd,
                                           const std::filesystem::path& model,
                                           const std::vector<std::string>& names) {
    std::vector<Compared> out;
    for (const std::string& name : names) {
        Compared c;
        const int fd = ::openat(model_fd, name.c_str(), O_PATH | O_CLOEXEC);
        c.opens = fd >= 0;
        struct stat found {};
        const auto path = resolver.resolve(name, &found);
        c.admitted = path && found.st_mode != 0;
        if (c.opens && c.admitted) {
            // The file reached, by the path the resolver gives, taken from the model's folder.
            const std::string rest = path->string().substr(model.string().size());
            const std::string inside = rest.empty() ? "." : rest.substr(1);
            struct stat by_name {};
            struct stat by_fd {};
            c.same = ::fstatat(model_fd, inside.c_str(), &by_name, 0) == 0 &&
                     ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
                     by_name.st_ino == by_fd.st_ino;
        }
        if (fd >= 0) ::close(fd);
        out.push_back(c);
    }
    return out;
}

}  // namespace

// A name leads where the system's own open of it from the model's folder leads, or nowhere: a
// '/' after a file (or after a link to one) is "not a folder", and each part, ".." and "."
// included, is looked up only in a folder the process may search. The names are compared with
// the system's open as the test runs, and in a child that runs unprivileged (as nobody when the
// test runs as root), where folders without search permission refuse what passes through them.
TEST(ModelFiles, NamesLeadWhereTheSystemOpensThem) {
    namespace fs = std::filesystem;
    const NamedFiles files;
    const fs::path& model = files.model;
    fs::create_symlink("a.mtl", model / "file.lnk");
    fs::create_symlink("a.mtl/", model / "slash.lnk");
    fs::create_symlink("sub/deep", model / "in");
    // Folders, each with a file: search and read for others, neither, read alone, search alone
    // (with a folder in it that others may not search).
    for (const auto& [folder, mode] : {std::pair{"open", 0755}, std::pair{"locked", 0700},
                                       std::pair{"listed", 0744}, std::pair{"passable", 0711}}) {
        fs::create_directories(model / folder);
        write_bytes(model / folder / "f.mtl", "f");
        ::chmod((model / folder).c_str(), static_cast<mode_t>(mode));
    }
    fs::create_directories(model / "passable" / "inner");
    ::chmod((model / "passable" / "inner").c_str(), 0700);
    for (const fs::path& folder : {model, model / "sub", model / "sub" / "deep"})
        ::chmod(folder.c_str(), 0755);
    ::chmod(files.dir.path().c_str(), 0700);  // the model's folder's parent
    // Each name, and whether an unprivileged process opens it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.mtl", true},
        {"./a.mtl", true},
        {"a.mtl/", false},
        {"a.mtl//", false},
        {"a.mtl/.", false},
        {"a.mtl/..", false},
        {"a.mtl/../a.mtl", false},
        {"file.lnk", true},
        {"file.lnk/", false},
        {"slash.lnk", false},
        {"missing.mtl/", false},
        {"nowhere/../a.mtl", false},
        {"sub/", true},
        {"sub/.", true},
        {"sub/deep/..", true},
        {"sub/deep/../../a.mtl", true},
        {"in/", true},
        {"in/../deep/b.mtl", true},
        {"open/../open/f.mtl", true},
        {"locked", true},
        {"locked/", true},
        {"locked/.", false},
        {"locked/..", false},
        {"locked/../a.mtl", false},
        {"locked/f.mtl", false},
        {"listed/../a.mtl", false},
        {"listed/f.mtl", false},
        {"passable/f.mtl", true},
        {"passable/../a.mtl", true},
        {"passable/inner", true},
        {"passable/inner/../f.mtl", false},
        {"../model/a.mtl", false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.first);
    const int model_fd = ::open(model.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(model_fd, 0);
    // `as_nobody`: the names were tried by another user than the files' owner, whose answers
    // the table says.
    const auto check = [&](const std::vector<Compared>& got, bool as_nobody) {
        ASSERT_EQ(got.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].first + (as_nobody ? " (as nobody)" : ""));
            EXPECT_EQ(got[i].admitted, got[i].opens);
            EXPECT_EQ(got[i].same, got[i].opens);
            if (as_nobody) {
                EXPECT_EQ(got[i].opens, cases[i].second);
            }
        }
    };
    {
        const rova::AssetResolver resolver(model, {model});
        check(compareWithTheSystem(resolver, model_fd, model, names), false);
    }
    // The resolver opens the model's folder by its path, which nobody may not; the child goes on
    // from there.
    const rova::AssetResolver resolver(model, {model});
    ASSERT_EQ(resolver.resolve("a.mtl"), model / "a.mtl");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(2);
        // A throw must not unwind into the test: the child would go on running the test program.
        std::string bytes;
        try {
            for (const Compared& c : compareWithTheSystem(resolver, model_fd, model, names))
                bytes += static_cast<char>(c.opens | c.admitted << 1 | c.same << 2);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the child threw: %s\n", e.what());
            ::_exit(4);
        } catch (...) {
            std::fprintf(stderr, "the child threw something other than std::exception\n");
            ::_exit(4);
        }
        const bool written =
            ::write(report[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(report[1]);
    std::string bytes(cases.size() + 1, '\0');
    std::size_t got = 0;
    for (ssize_t n = 0; (n = ::read(report[0], bytes.data() + got, bytes.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(model_fd);
    // Where root may not become nobody (a user namespace that does not map it), the system's
    // answers for another user are not to be had.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot run as nobody";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<Compared> unprivileged;
    for (std::size_t i = 0; i < got; ++i)
        unprivileged.push_back({(bytes[i] & 1) != 0, (bytes[i] & 2) != 0, (bytes[i] & 4) != 0});
    check(unprivileged, ::geteuid() == 0);
}

// ".." takes no look at the disk, and a folder a name comes back to is looked at once in it: the
// system calls a name costs are at most those of the entries it looks up for the first time,
// the folders it opens to look into, and two for each folder it passes through (whether it may
// be searched, asked once for the resolver), whatever its length, while its parts grow with it.
// Each name here leads to the file given; the calls are counted after the resolver's folder is
// open (a name of the model's folder's own parts walked back down from the root looks up only
// the file; the first time a folder below the model's is looked into, it is opened).
TEST(ModelFiles, ClimbingNamesCostTheCallsOfWhatTheyLookUp) {
    namespace fs = std::filesystem;
    const NamedFiles files;
    const fs::path& model = files.model;
    const std::string back = model.relative_path().string() + "/";
    const std::uint64_t depth = std::distance(model.begin(), model.end()) - 1;  // below "/"
    // A part repeated, then the rest; the parts each repeat walks, those of the rest, the calls
    // of the lookups and opens of the whole name, and the folders it passes through.
    const struct {
        std::string repeated, rest;
        std::optional<fs::path> file;
        std::uint64_t parts, rest_parts, calls, folders;
    } cases[] = {
        // up to the root and back: a.mtl looked up
        {"../", back + "a.mtl", model / "a.mtl", 1, depth + 1, 1, depth + 1},
        {"./", "a.mtl", model / "a.mtl", 1, 1, 1, 1},
        // sub, then a.mtl
        {"sub/../", "a.mtl", model / "a.mtl", 2, 1, 2, 2},
        // sub; sub opened, deep; deep opened, b.mtl
        {"sub/deep/../../", "sub/deep/b.mtl", model / "sub" / "deep" / "b.mtl", 4, 3, 5, 3},
        // the model's folder opened, other; then model's own name, and a.mtl
        {"../other/../model/", "a.mtl", model / "a.mtl", 4, 1, 3, 3},
        // out of the roots: read nothing
        {"sub/../", "../other", std::nullopt, 2, 2, 3, 3},
    };
    for (const std::size_t bytes : {400, 4000}) {
        const rova::AssetResolver resolver(model, {model});
        ASSERT_EQ(resolver.resolve("a.mtl"), model / "a.mtl");
        for (const auto& c : cases) {
            const std::size_t n = (bytes - c.rest.size()) / c.repeated.size();
            std::string name;
            for (std::size_t i = 0; i < n; ++i) name += c.repeated;
            name += c.rest;
            SCOPED_TRACE(c.repeated + " x " + std::to_string(n) + " " + c.rest);
            const rova::ResolveWork before = rova::resolve_work();
            EXPECT_EQ(resolver.resolve(name), c.file);
            const rova::ResolveWork& after = rova::resolve_work();
            EXPECT_LE(after.parts - before.parts, n * c.parts + c.rest_parts);
            EXPECT_LE(after.calls - before.calls, c.calls + 2 * c.folders);
        }
    }
}

// What the names of one load (one resolver) may cost in all is bounded: past kMostNameBytes bytes
// of names, or kMostCalls system calls, no name leads anywhere. Names of 4 KB that climb and come
// back each take their bytes; names that look into two folders take at least their three lookups
// and at most five calls each, besides asking once whether the three folders may be searched.
TEST(ModelFiles, WhatOneLoadsNamesCostIsBounded) {
    const NamedFiles files;
    const std::filesystem::path& model = files.model;
    using rova::AssetResolver;
    {
        std::string name;
        while (name.size() < 4080) name += "sub/../";
        name += "a.mtl";
        const AssetResolver resolver(model, {model});
        const rova::ResolveWork before = rova::resolve_work();
        const std::uint64_t most = AssetResolver::kMostNameBytes / name.size();
        std::uint64_t read = 0;
        while (read <= most && resolver.resolve(name) == model / "a.mtl") ++read;
        EXPECT_EQ(read, most);
        EXPECT_EQ(resolver.resolve("a.mtl"), std::nullopt);
        EXPECT_LE(rova::resolve_work().bytes - before.bytes, AssetResolver::kMostNameBytes);
    }
    {
        const AssetResolver resolver(model, {model});
        const rova::ResolveWork before = rova::resolve_work();
        std::uint64_t read = 0;
        while (read <= AssetResolver::kMostCalls &&
               resolver.resolve("sub/deep/b.mtl") == model / "sub" / "deep" / "b.mtl")
            ++read;
        // The model's folder opened once and the three folders asked about.
        EXPECT_GE(read, (AssetResolver::kMostCalls - 1 - 3 * 2) / 5);
        EXPECT_LE(read, AssetResolver::kMostCalls / 3);
        EXPECT_EQ(resolver.resolve("a.mtl"), std::nullopt);
        EXPECT_LE(rova::resolve_work().calls - before.calls, AssetResolver::kMostCalls);
    }
}

// Importers ask about names they may never read (material libraries under several names,
// textures in likely folders): a name outside the model's folders that leads to no file is
// answered without a warning; only a file that is there and is opened is warned about (above).
TEST(ModelFiles, NamesTheImporterOnlyAsksAboutAreNotWarnedAbout) {
    TempDir dir;
    std::filesystem::create_directories(dir / "model");
    write_bytes(
        dir / "model" / "probe.obj",
        std::string("mtllib ../nowhere.mtl\nmtllib /no/such/folder/x.mtl\nusemtl a\n") + kTriangle);
    Warnings warned;
    const auto meshes = Mesh::load_model(dir / "model" / "probe.obj", "y");
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(warned.text(), "");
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
