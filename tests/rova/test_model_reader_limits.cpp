// The model reader's default limits load ordinary large models as the importer loads them on a
// machine that has the memory: the limit is on the memory the reader holds, and the importer
// reserves far more address space than it uses.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "../support/test_support.h"
#include "rova/items/MeshData.h"

using rova::Mesh;
using tavex::testing::EnvGuard;
using tavex::testing::TempDir;
using tavex::testing::write_bytes;

// A scan-like OBJ of 2 M faces over 1,000 vertices (27 MB): the importer alone reserves 2.2 GiB
// of address space for it and holds 0.65 GiB. Each face i is (a, a + 1, a + 2), a = 1 +
// 7919 i mod 997, and vertex k (from 0) is (k, k mod 7, k mod 11).
TEST(ModelReaderLimits, TheDefaultsLoadALargeScan) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    // Processor and wall clock as on the busiest machine: the memory limit is the one tested.
    const EnvGuard cpu("TAVEX_MODEL_CPU_SECONDS", "600"),
        wall("TAVEX_MODEL_TIMEOUT_SECONDS", "900");
    constexpr int kVertices = 1000, kFaces = 2'000'000;
    const auto corner = [](std::uint64_t i) { return 1 + (i * 7919) % 997; };
    std::string obj;
    obj.reserve(28 << 20);
    for (int k = 0; k < kVertices; ++k)
        obj += "v " + std::to_string(k) + " " + std::to_string(k % 7) + " " +
               std::to_string(k % 11) + "\n";
    for (std::uint64_t i = 0; i < kFaces; ++i) {
        const std::string a = std::to_string(corner(i));
        obj += "f " + a + " " + std::to_string(corner(i) + 1) + " " +
               std::to_string(corner(i) + 2) + "\n";
    }
    TempDir dir;
    write_bytes(dir / "scan.obj", obj);
    const auto meshes = Mesh::load_model(dir / "scan.obj", "y");
    ASSERT_EQ(meshes.size(), 1u);
    const tavex::NdArray faces = meshes[0]->_indices->data();
    const tavex::NdArray vertices = meshes[0]->_vertexes->data();
    ASSERT_EQ(faces.size(), 3u * kFaces);
    for (const std::uint64_t i : {std::uint64_t{0}, std::uint64_t{kFaces - 1}}) {
        for (std::uint64_t c = 0; c < 3; ++c) {
            const auto v = static_cast<std::size_t>(faces.at_flat(3 * i + c));
            const double k = static_cast<double>(corner(i) - 1 + c);
            EXPECT_EQ((std::array<double, 3>{vertices.at_flat(3 * v), vertices.at_flat(3 * v + 1),
                                             vertices.at_flat(3 * v + 2)}),
                      (std::array<double, 3>{k, static_cast<double>(static_cast<int>(k) % 7),
                                             static_cast<double>(static_cast<int>(k) % 11)}))
                << "face " << i << " corner " << c;
        }
    }
}
