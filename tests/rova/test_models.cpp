// Model files: loading the generated sample OBJ/MTL files into meshes (materials, texture
// coordinates, the up axis, generated normals, the CJK folder copy, failures), and the model
// item's material and paint-order operations. The importer puts a default material first for OBJ
// files, so the files' own materials are told apart by their colours.
#include <gtest/gtest.h>

#include <filesystem>

#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "rova/items/texture.h"
#include "utils/errors.h"

using rova::GLModelItem;
using rova::Mesh;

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
