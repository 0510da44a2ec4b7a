// Model files: loading the generated sample OBJ/MTL files into meshes (materials, texture
// coordinates, the up axis, generated normals, the CJK folder copy, failures), and the model
// item's material and paint-order operations. The importer puts a default material first for OBJ
// files, so the files' own materials are told apart by their colours.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "../support/test_support.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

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

// Files in formats the kit does not read, among them ones whose importers crash the process or
// allocate without bound on such small files, and one that reads vertices from outside its folder:
// refused with the loader's error, and the process goes on.
TEST(ModelFiles, FilesTheImporterCannotReadSafelyAreRefused) {
    TempDir dir;
    std::string deep = R"(<?xml version="1.0"?><COLLADA version="1.4.1"><library_visual_scenes>)"
                       R"(<visual_scene id="s">)";
    for (int i = 0; i < 8000; ++i) deep += "<node>";
    for (int i = 0; i < 8000; ++i) deep += "</node>";
    deep += R"(</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/>)"
            R"(</scene></COLLADA>)";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"vertices.ply",  // 10^8 vertices declared in 188 bytes
         "ply\nformat ascii 1.0\nelement vertex 100000000\nproperty float x\nproperty float y\n"
         "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
         "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
        {"nocount.dae",  // a <float_array> without its count
         R"(<?xml version="1.0"?><COLLADA version="1.4.1"><library_geometries><geometry id="g">)"
         R"(<mesh><source id="p"><float_array id="pa">0 0 0 1 0 0 0 1 0</float_array>)"
         R"(<technique_common><accessor source="#pa" count="3" stride="3"><param name="X" )"
         R"(type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>)"
         R"(</accessor></technique_common></source><vertices id="v"><input semantic="POSITION" )"
         R"(source="#p"/></vertices><triangles count="1"><input semantic="VERTEX" source="#v" )"
         R"(offset="0"/><p>0 1 2</p></triangles></mesh></geometry></library_geometries>)"
         R"(<library_visual_scenes><visual_scene id="s"><node id="n"><instance_geometry )"
         R"(url="#g"/></node></visual_scene></library_visual_scenes><scene>)"
         R"(<instance_visual_scene url="#s"/></scene></COLLADA>)"},
        {"deep.dae", deep},  // 8000 nested nodes
        {"buffer.gltf",      // vertices from a buffer outside the folder
         R"({"asset":{"version":"2.0"},"buffers":[{"uri":"../../secret.bin","byteLength":36}],)"
         R"("bufferViews":[{"buffer":0,"byteLength":36}],"accessors":[{"bufferView":0,)"
         R"("componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,1]}],)"
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[{"mesh":0}],)"
         R"("scenes":[{"nodes":[0]}],"scene":0})"},
    };
    write_bytes(dir / "secret.bin", std::string(36, '\0'));
    for (const auto& c : cases) {
        const auto path = dir / "a" / "b" / c.name;
        std::filesystem::create_directories(path.parent_path());
        write_bytes(path, c.text);
        const std::string message = errorOf([&] { Mesh::load_model(path, "y"); });
        EXPECT_NE(message.find("ERROR: Assimp model failed to load, " + path.string()),
                  std::string::npos)
            << c.name << ": " << message;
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
