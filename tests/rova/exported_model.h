// A small two-mesh model (a box and a triangle, each with a material of its own) written by the
// importer library's own exporter, and what the library itself reads back from such a file: the
// fixtures that show that the kit's loader reads each format as the library does.
#pragma once

#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>

#include "../support/test_support.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavex::testing {

// The box spans (0, 0, 0) to (1, 2, 3); the triangle lies in the plane z = 5 (its node's move).
inline std::unique_ptr<aiScene> boxAndTriangle() {
    auto scene = std::make_unique<aiScene>();
    const aiColor3D colours[] = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.2f, 0.9f}};
    const char* const names[] = {"red", "blue"};
    scene->mNumMaterials = 2;
    scene->mMaterials = new aiMaterial*[2];
    for (unsigned i = 0; i < 2; ++i) {
        auto* m = new aiMaterial();
        const aiString name(names[i]);
        m->AddProperty(&name, AI_MATKEY_NAME);
        m->AddProperty(&colours[i], 1, AI_MATKEY_COLOR_DIFFUSE);
        scene->mMaterials[i] = m;
    }
    const auto mesh = [](const char* name, std::vector<aiVector3D> v,
                         std::vector<std::array<unsigned, 3>> f, unsigned material) {
        auto* m = new aiMesh();
        m->mName = name;
        m->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
        m->mNumVertices = static_cast<unsigned>(v.size());
        m->mVertices = new aiVector3D[v.size()];
        std::copy(v.begin(), v.end(), m->mVertices);
        m->mNumFaces = static_cast<unsigned>(f.size());
        m->mFaces = new aiFace[f.size()];
        for (std::size_t i = 0; i < f.size(); ++i) {
            m->mFaces[i].mNumIndices = 3;
            m->mFaces[i].mIndices = new unsigned[3]{f[i][0], f[i][1], f[i][2]};
        }
        m->mMaterialIndex = material;
        return m;
    };
    scene->mNumMeshes = 2;
    scene->mMeshes = new aiMesh*[2];
    scene->mMeshes[0] = mesh(
        "box",
        {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {0, 2, 0}, {0, 0, 3}, {1, 0, 3}, {1, 2, 3}, {0, 2, 3}},
        {{0, 2, 1},
         {0, 3, 2},
         {4, 5, 6},
         {4, 6, 7},
         {0, 1, 5},
         {0, 5, 4},
         {1, 2, 6},
         {1, 6, 5},
         {2, 3, 7},
         {2, 7, 6},
         {3, 0, 4},
         {3, 4, 7}},
        0);
    scene->mMeshes[1] = mesh("triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, 1);

    scene->mRootNode = new aiNode("root");
    scene->mRootNode->mNumChildren = 2;
    scene->mRootNode->mChildren = new aiNode*[2];
    for (unsigned i = 0; i < 2; ++i) {
        auto* node = new aiNode(i == 0 ? "box" : "triangle");
        node->mParent = scene->mRootNode;
        node->mNumMeshes = 1;
        node->mMeshes = new unsigned[1]{i};
        scene->mRootNode->mChildren[i] = node;
    }
    scene->mRootNode->mChildren[1]->mTransformation.c4 = 5;  // z + 5
    return scene;
}

// The library's binary FBX exporter (5.2) leaves out the all-zero record that ends each list of
// nested records, which the format, and the library's own importer, need: the same records
// with it, and their end offsets moved to match (64-bit records, as the exporter writes them).
inline std::string withFbxEndMarkers(const std::string& b) {
    const auto u64At = [&](std::size_t at) {
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
        return v;
    };
    std::string out = b.substr(0, 27);
    const std::function<std::size_t(std::size_t, std::size_t)> copy = [&](std::size_t at,
                                                                          std::size_t end) {
        while (at < end && u64At(at) != 0) {
            const std::size_t recordEnd = u64At(at);
            const std::size_t head = 25 + static_cast<unsigned char>(b[at + 24]) + u64At(at + 16);
            const std::size_t start = out.size();
            out += b.substr(at, head);
            if (at + head < recordEnd) {
                copy(at + head, recordEnd);
                out.append(25, '\0');
            }
            for (int k = 0; k < 8; ++k) out[start + k] = static_cast<char>(out.size() >> (8 * k));
            at = recordEnd;
        }
        return at;
    };
    const std::size_t footer = copy(27, b.size());
    return out + b.substr(footer);
}

// Writes the model in the exporter's format `format_id` to `path`, making its folder (test
// failure when it cannot).
inline void exportBoxAndTriangle(const std::string& format_id, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    Assimp::Exporter exporter;
    const auto scene = boxAndTriangle();
    ASSERT_EQ(exporter.Export(scene.get(), format_id, path.string()), AI_SUCCESS)
        << format_id << ": " << exporter.GetErrorString();
    if (format_id == "fbx") write_bytes(path, withFbxEndMarkers(read_bytes(path)));
}

// Vertex positions of each mesh the library reads from `path` with the loader's post-processing
// steps, through its own file access.
inline std::vector<std::vector<aiVector3D>> libraryMeshes(const std::filesystem::path& path,
                                                          std::vector<unsigned>* faces) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(
        path.string(), aiProcess_Triangulate | aiProcess_FlipUVs | aiProcess_PreTransformVertices |
                           aiProcess_JoinIdenticalVertices | aiProcess_ValidateDataStructure |
                           aiProcess_GenNormals);
    EXPECT_NE(scene, nullptr) << path << ": " << importer.GetErrorString();
    std::vector<std::vector<aiVector3D>> meshes;
    if (scene == nullptr) return meshes;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh& mesh = *scene->mMeshes[m];
        meshes.emplace_back(mesh.mVertices, mesh.mVertices + mesh.mNumVertices);
        if (faces != nullptr) faces->push_back(mesh.mNumFaces);
    }
    return meshes;
}

}  // namespace tavex::testing
