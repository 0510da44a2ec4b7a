// The model reader: every model file is imported in a process of its own under limits, so that
// files that crash the importer, abort it, recurse without end, or make it allocate or work for
// what a few bytes claim give the loader's ValueError while this process goes on, its memory
// unchanged. Also: the reader's end in every way (crash, limits, a stalled reader, a flooding
// one, a wrong answer) and the settings of the limits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/test_support.h"
#include "model_growth.h"
#include "rova/items/MeshData.h"
#include "rova/items/modelImport.h"
#include "rova/items/modelRecords.h"
#include "utils/archive/zip.h"
#include "utils/errors.h"

using rova::Mesh;
using tavex::testing::base64;
using tavex::testing::Deflated;
using tavex::testing::deflated;
using tavex::testing::EnvGuard;
using tavex::testing::errorOf;
using tavex::testing::Growth;
using tavex::testing::growthOf;
using tavex::testing::le;
using tavex::testing::LeftBehind;
using tavex::testing::reset_peak_rss;
using tavex::testing::status_kib;
using tavex::testing::TempDir;
using tavex::testing::write_bytes;

namespace {

// A zip archive of one deflated member.
std::string zipOf(const std::string& name, const Deflated& member) {
    const auto common = [&] {
        return le(20, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(member.crc, 4) +
               le(member.bytes.size(), 4) + le(member.size, 4) + le(name.size(), 2) + le(0, 2);
    };
    std::string out = "PK\x03\x04" + common() + name + member.bytes;
    const std::size_t central = out.size();
    out += "PK\x01\x02" + le(20, 2) + common() + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
           le(0, 4) + name;
    return out + "PK\x05\x06" + le(0, 4) + le(1, 2) + le(1, 2) + le(out.size() - central, 4) +
           le(central, 4) + le(0, 2);
}

std::string repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

}  // namespace

// Each kind of hostile file, small and generated here: the importer crashes on it, aborts,
// recurses past its stack, or allocates and works for what a few bytes claim, whatever the
// file's name says it is. Every one gives the loader's ValueError saying what happened, the
// process goes on, and its resident memory stays within 64 MiB of what it held before (the
// reader's memory is the reader's). The reader's memory limit is set lower than the default
// here, so that the memory bombs end sooner; the answer comes back within the wall-clock limit,
// which is the hang guard.
TEST(ModelReader, HostileFilesGiveTheLoadersErrorAndLeaveThisProcessAlone) {
    const LeftBehind left;
    EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", "512");
    EnvGuard cpu("TAVEX_MODEL_CPU_SECONDS", "60");
    EnvGuard wall("TAVEX_MODEL_TIMEOUT_SECONDS", "120");
    TempDir dir;
    const std::string crashed = "the importer crashed on it (Segmentation fault)";
    const std::string aborted = "the importer crashed on it (Aborted)";
    const std::string memoryOut =
        "the importer needed more than 512 MiB for it (TAVEX_MODEL_MEMORY_MIB)";
    // 10^6 nested scopes of a text format (10 MB): past the reader's stack.
    const auto nested = [&](const std::string& head, const std::string& open) {
        return head + repeat(open, 1000000) + std::string(1000000, '}');
    };
    const std::string deepCollada =
        R"(<?xml version="1.0"?><COLLADA version="1.4.1"><library_visual_scenes>)"
        R"(<visual_scene id="s">)" +
        repeat("<node>", 100000) + repeat("</node>", 100000) +
        R"(</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/>)"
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
    // PLY: a triangle whose face list claims 4 * 10^8 indices.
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
    const std::string plyCount =  // 10^8 vertices declared in 188 bytes
        "ply\nformat ascii 1.0\nelement vertex 100000000\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    const std::string emptyFace = plyHead("binary_little_endian", "uchar") +
                                  binary({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}) + std::string(1, '\0');
    // A property list 2^64 - 1 bytes long in a binary FBX of 93 bytes.
    const std::string fbx = std::string("Kaydara FBX Binary  \0\x1a\0L\x1d\0\0", 27) + le(93, 8) +
                            le(1, 8) + le(~uint64_t{0}, 8) + std::string(42, '\0');
    // Text X: 4 * 10^8 vertices, or faces, claimed in a few bytes.
    const std::string xVertices =
        "xof 0303txt 0032\nMesh m {\n400000000;\n0.0;0.0;0.0;;\n1;\n3;0,0,0;;\n}\n";
    const std::string xFaces =
        "xof 0303txt 0032\nMesh m {\n3;\n0.0;0.0;0.0;,\n1;0;0;,0;1;0;;\n400000000;\n"
        "3;0,1,2;;\n}\n";
    // Binary X: tokens of a name, and the braces around an object's content.
    const auto xName = [&](const std::string& name) {
        return le(1, 2) + le(name.size(), 4) + name;
    };
    const std::string xOpen = le(0x0a, 2), xClose = le(0x0b, 2);
    // The shape of the importer's own sample invalid/OutOfMemory.off: a cube whose vertex count
    // is 3,535,352,353.
    const std::string off = "OFF\n3535352353 6 0\n" +
                            repeat("-0.5 -0.5 0.5\n0.5 -0.5 0.5\n-0.5 0.5 0.5\n0.5 0.5 0.5\n", 2) +
                            "4 0 1 3 2\n4 2 3 5 4\n4 4 5 7 6\n4 6 7 1 0\n4 1 7 5 3\n4 6 0 2 4\n";
    const std::string ase =
        "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n*NODE_NAME \"a\"\n*MESH {\n"
        "*MESH_NUMVERTEX 400000000\n*MESH_NUMFACES 1\n*MESH_VERTEX_LIST {\n"
        "*MESH_VERTEX 0 0 0 0\n}\n}\n}\n";
    const std::string md5 =
        "MD5Version 10\ncommandline \"\"\nnumJoints 1\nnumMeshes 1\njoints {\n"
        "\"a\" -1 ( 0 0 0 ) ( 0 0 0 )\n}\nmesh {\nshader \"\"\nnumverts 400000000\n"
        "vert 0 ( 0 0 ) 0 1\nnumtris 1\ntri 0 0 0 0\nnumweights 1\nweight 0 0 1 ( 0 0 0 )\n}\n";
    // Compressed files of about 650 KB that inflate to 640 MiB: a zipped COLLADA whose comment
    // holds it, a gzipped Blender file and a compressed XGL file.
    constexpr uint64_t kInflated = uint64_t{640} << 20;
    const Deflated comment = deflated(R"(<?xml version="1.0"?><COLLADA version="1.4.1"><!--)", ' ',
                                      kInflated, "--></COLLADA>", -15);
    const std::string gltfHead = R"({"asset": {"version": "2.0"}, "meshes": )";
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } cases[] = {
        // Read by content, whatever the name says.
        {"fbx.glb", fbx, aborted},
        {"deepfbx.glb", nested("; FBX 7.4.0 project file\n", "A: {\n"), crashed},
        {"deepx.xml", nested("xof 0303txt 0032\n", "Frame f {\n"), crashed},
        {"xbomb.xml", xVertices, memoryOut},
        {"zipend.dae", deepCollada + "PK\x05\x06" + std::string(18, '\0'), crashed},
        {"newline.ply", "\n" + plyCount, memoryOut},
        {"newline_empty.ply", "\n" + emptyFace, "has a face without vertices"},
        // Nesting: within the reader's stack, and past it.
        {"brackets.gltf", gltfHead + std::string(300000, '['), "No suitable reader found"},
        {"deeper.gltf", gltfHead + std::string(3000000, '['), crashed},
        {"deep.dae", deepCollada, crashed},
        {"deep.zae",
         [&] {
             tavex::ZipWriter zip(true);
             zip.add("deep.dae", deepCollada);
             return zip.finish();
         }(),
         crashed},
        {"deepbinary.x", "xof 0303bin 0032" + repeat(xName("Frame") + xOpen, 100000),
         "Unexpected end of file reached while parsing frame"},
        // Counts that claim far more than the file holds.
        {"vertices.ply", plyCount, memoryOut},
        {"list.ply", plyHead("ascii", "uchar") + "0 0 0\n1 0 0\n0 1 0\n400000000 0 1 2\n",
         memoryOut},
        {"binary.ply",
         plyHead("binary_little_endian", "int") +
             binary({0, 0, 0, 1, 0, 0, 0, 1, 0}, {400000000, 0, 1, 2}),
         memoryOut},
        {"oom.off", off, memoryOut},
        {"vertices.ase", ase, memoryOut},
        {"vertices.md5mesh", md5, memoryOut},
        {"vertices.x", xVertices, memoryOut},
        {"faces.x", xFaces, memoryOut},
        {"binary.x",
         "xof 0303bin 0032" + xName("Mesh") + xOpen + le(6, 2) + le(1, 4) + le(400000000, 4) +
             xClose,
         memoryOut},
        {"json.glb", std::string("glTF\2\0\0\0\x18\0\0\0", 12) + le(1800000000, 4) + "JSON{}  ",
         memoryOut},
        {"nocount.dae",  // a <float_array> without its count
         triangle(R"(<float_array id="pa">0 0 0 1 0 0 0 1 0</float_array>)", accessor, "0 1 2"),
         crashed},
        {"beyond.dae",  // vertex 10^8 - 1 read from the 3 there are
         triangle(array, R"(<accessor source="#pa" count="100000000" stride="3">)", "0 1 99999999"),
         crashed},
        {"letter.dae", triangle(array, accessor, "0 q 2"), memoryOut},  // reads on at the 'q'
        {"weights.dae", skinned("400000000", "1"), memoryOut},
        {"vcount.dae", skinned("1", "400000000"), memoryOut},
        // Compression.
        {"comment.zae", zipOf("m.dae", comment), memoryOut},
        {"zipped.blend", deflated("BLENDER-v248", '\0', kInflated, "", 31).bytes, memoryOut},
        {"zipped.zgl", deflated("<WORLD>", ' ', kInflated, "</WORLD>", 15).bytes, memoryOut},
    };
    for (const auto& c : cases) write_bytes(dir / c.name, c.text);

    const bool reset = reset_peak_rss();  // the peak starts from here
    const long before = status_kib("VmRSS");
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        const std::string message = errorOf([&] { Mesh::load_model(path, "y"); });
        EXPECT_NE(message.find(c.why), std::string::npos) << c.name << ": " << message;
        const std::string tail = " \nERROR: Assimp model failed to load, " + path.string();
        EXPECT_TRUE(message.size() > tail.size() &&
                    message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
            << c.name << ": " << message;
    }
    if (reset) {
        EXPECT_LE(status_kib("VmHWM") - before, 64 * 1024);
    }
    EXPECT_EQ(left.new_children(), std::vector<pid_t>{});
    // The same kinds of file, whole: a triangle in binary PLY behind a leading line end reads.
    write_bytes(dir / "fine.ply", "\n" + plyHead("binary_little_endian", "uchar") +
                                      binary({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}) +
                                      std::string(1, '\3') + binary({}, {0, 1, 2}));
    const auto fine = Mesh::load_model(dir / "fine.ply", "y");
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_EQ(fine[0]->_indices->count(), 1);
}

// Small files that make the importer give back far more than they hold: points or triangles
// repeated through nodes that each name the level below twice, a surface subdivided, a sphere
// tessellated. Loaded whole, each takes this process at most 1.25 times what its meshes hold,
// plus 16 MiB, and nothing of it is held once the meshes are dropped (with the answer held whole
// beside the arrays, and a heap block per point face, these took 2.4 to 4.4 times their meshes
// and kept up to 90 MiB). Each load answers within its wall-clock limit and a second.
TEST(ModelReader, FilesThatMultiplyTheirGeometryCostLittleMoreThanTheirMeshes) {
    if (!tavex::testing::kMemoryMeasured)
        GTEST_SKIP() << "resident sizes mean little under sanitizers";
    // What this process holds is tested, not the reader's limits: the importer works up to 6 s on
    // the points and holds 1.1 GiB for them, over half the default memory, and a slower machine
    // takes longer.
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", "4096"), cpu("TAVEX_MODEL_CPU_SECONDS", "600"),
        wall("TAVEX_MODEL_TIMEOUT_SECONDS", "600");
    TempDir dir;
    // glTF: 100 points, under 14 levels of two nodes that each name both nodes of the level
    // below, moved apart so that no two of the 2^14 copies meet.
    {
        std::string points;
        for (int i = 0; i < 100; ++i)
            for (const float v : {i * 0.001f, (i % 7) * 0.01f, 0.0f})
                points.append(reinterpret_cast<const char*>(&v), sizeof v);
        std::string nodes;
        for (int level = 0; level < 14; ++level)
            for (int j = 0; j < 2; ++j) {
                const std::string step = std::to_string(1 << level);
                nodes += std::string(nodes.empty() ? "" : ",") + R"({"translation":[)" +
                         (j == 0 ? step + ",0" : "0," + step) + ",0]," +
                         (level == 13 ? std::string(R"("mesh":0})")
                                      : R"("children":[)" + std::to_string(2 * level + 2) + "," +
                                            std::to_string(2 * level + 3) + "]}");
            }
        write_bytes(dir / "points.gltf",
                    R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0,1]}],"nodes":[)" +
                        nodes +
                        R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0},"mode":0}]}],)"
                        R"("accessors":[{"bufferView":0,"componentType":5126,"count":100,)"
                        R"("type":"VEC3","min":[0,0,0],"max":[0.1,0.06,0]}],"bufferViews":[)"
                        R"({"buffer":0,"byteLength":1200}],"buffers":[{"byteLength":1200,)"
                        R"("uri":"data:application/octet-stream;base64,)" +
                        base64(points) + R"("}]})");
    }
    // COLLADA: a strip of 8 triangles under 16 levels of nodes naming the level below twice.
    {
        std::string library = R"(<node id="n0"><instance_geometry url="#g"/></node>)";
        for (int k = 1; k <= 16; ++k) {
            const std::string step = std::to_string(8 << k), below = std::to_string(k - 1);
            library += "<node id=\"n" + std::to_string(k) + "\"><node><translate>" + step +
                       " 0 0</translate><instance_node url=\"#n" + below +
                       "\"/></node><node><translate>0 " + step +
                       " 0</translate><instance_node url=\"#n" + below + "\"/></node></node>";
        }
        write_bytes(
            dir / "nodes.dae",
            R"(<?xml version="1.0"?><COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema")"
            R"( version="1.4.1"><library_geometries><geometry id="g"><mesh><source id="p">)"
            R"(<float_array id="pa" count="30">0 0 0 1 0 0 0 1 0 1 1 0 0 2 0 1 2 0 0 3 0 1 3 0)"
            R"( 0 4 0 1 4 0</float_array><technique_common><accessor source="#pa" count="10")"
            R"( stride="3"><param name="X")"
            R"( type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>)"
            R"(</accessor></technique_common></source><vertices id="v"><input semantic=)"
            R"("POSITION" source="#p"/></vertices><triangles count="8"><input semantic="VERTEX")"
            R"( source="#v" offset="0"/><p>0 1 2 2 1 3 2 3 4 4 3 5 4 5 6 6 5 7 6 7 8 8 7 9</p>)"
            R"(</triangles></mesh>)"
            R"(</geometry></library_geometries><library_nodes>)" +
                library +
                R"(</library_nodes><library_visual_scenes><visual_scene id="s"><node>)"
                R"(<instance_node url="#n16"/></node></visual_scene></library_visual_scenes>)"
                R"(<scene><instance_visual_scene url="#s"/></scene></COLLADA>)");
    }
    // AC3D: two quads subdivided 9 times; NFF: a sphere tessellated 7 times.
    write_bytes(dir / "subdiv.ac",
                "AC3Db\nMATERIAL \"\" rgb 1 1 1  amb 0.2 0.2 0.2  emis 0 0 0  spec 0.5 0.5 0.5  "
                "shi 10  trans 0\nOBJECT world\nkids 1\nOBJECT poly\nname \"p\"\nsubdiv 9\n"
                "numvert 6\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 0 0\n2 1 0\nnumsurf 2\n"
                "SURF 0x10\nmat 0\nrefs 4\n0 0 0\n1 1 0\n2 1 1\n3 0 1\n"
                "SURF 0x10\nmat 0\nrefs 4\n1 0 0\n4 1 0\n5 1 1\n2 0 1\nkids 0\n");
    write_bytes(dir / "sphere.nff", "tess 7\ns 0 0 0 1\n");
    const struct {
        const char* name;
        int64_t vertices;  // 0: not worked out
        int64_t triangles;
    } cases[] = {
        {"points.gltf", 100 << 14, 0},
        {"nodes.dae", 0, 8 << 16},
        {"subdiv.ac", 0, 2 * 2 << 18},  // quads, each split in four nine times, then in two
        {"sphere.nff", 0, 20 << 14},    // an icosahedron's faces, each split in four 7 times
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Growth g = growthOf([&](Growth& out) {
            const auto start = std::chrono::steady_clock::now();
            {
                const auto meshes = Mesh::load_model(dir / c.name, "y");
                out.seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                for (const auto& mesh : meshes) {
                    out.vertices += mesh->_vertexes->count();
                    out.triangles += mesh->_indices->count();
                    for (const auto& block :
                         {mesh->_vertexes, mesh->_normals, mesh->_texcoords, mesh->_indices})
                        out.array_bytes += static_cast<std::uint64_t>(block->nbytes());
                }
            }
        });
        ASSERT_STREQ(g.error, "");
        if (c.vertices != 0) {
            EXPECT_EQ(g.vertices, c.vertices);
        }
        EXPECT_EQ(g.triangles, c.triangles);
        const long arrays_kib = static_cast<long>(g.array_bytes >> 10);
        EXPECT_GT(arrays_kib, 20 * 1024);  // a load that shows what it costs
        EXPECT_LE(g.peak_kib, arrays_kib * 5 / 4 + 16 * 1024)
            << "meshes of " << arrays_kib << " KiB";
        EXPECT_LE(g.held_kib, 16 * 1024);
        EXPECT_LE(g.seconds, 601.0);
    }
}

// The wall-clock limit holds for the whole load, making the meshes included: here the meshes
// are made after the reader has answered, and a warning given while they are made (an embedded
// texture) outlasts the limit.
TEST(ModelReader, TheWallClockLimitCoversMakingTheMeshes) {
    const LeftBehind left;
    EnvGuard wall("TAVEX_MODEL_TIMEOUT_SECONDS", "3");
    TempDir dir;
    write_bytes(dir / "m.mtl", "newmtl packed\nKd 1 0 0\nmap_Kd *0\n");
    write_bytes(dir / "m.obj",
                "mtllib m.mtl\no a\nusemtl packed\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
                "o b\nusemtl packed\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 4 5 6\n");
    std::vector<std::string> warned;
    auto old = tavex::set_warn_sink([&](std::string_view, std::string_view text) {
        warned.emplace_back(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the limit
    });
    const std::string message = errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); });
    tavex::set_warn_sink(old);
    EXPECT_EQ(warned, std::vector<std::string>{"embedded texture '*0' is not supported: skipped"});
    EXPECT_EQ(message,
              "the importer took longer than 3 s on it (TAVEX_MODEL_TIMEOUT_SECONDS) "
              "\nERROR: Assimp model failed to load, " +
                  (dir / "m.obj").string());
    EXPECT_EQ(left.new_children(), std::vector<pid_t>{});
}

// The reader's end in each way it can go, shown with stand-in readers (shell scripts put where
// the loader looks for the program): each gives its ValueError, and no reader is left running
// or unreaped. A reader that stalls is stopped at the wall-clock limit; one that floods its
// output streams is not heard; one that answers without end is stopped at its memory limit (the
// load leaves by an exception while the reader runs). One that says it is about to read a file
// again and again without taking the replies is found out as the replies pile up (one at most is
// ever due), or at the deadline, whichever comes first, and one that tells of small files without
// end is stopped at the deadline: the load never waits on it for good.
TEST(ModelReader, EveryEndOfTheReaderIsAnErrorAndNoReaderOutlivesTheLoad) {
    const LeftBehind left;
    TempDir dir;
    write_bytes(dir / "m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EnvGuard package("TAVEX_PACKAGE_DIR", (dir / "package").string());
    EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", "64");
    const std::filesystem::path program = rova::model_import::reader_program();
    std::filesystem::create_directories(program.parent_path());
    const struct {
        const char* script;
        std::string why;
        const char* timeout = "60";  // the hang guard of all but the stalled readers
        std::string or_else = "";    // the other end it may come to first, on a busy machine
    } cases[] = {
        {"exec sleep 100", "the importer took longer than 1 s on it (TAVEX_MODEL_TIMEOUT_SECONDS)",
         "1"},
        {"kill -SEGV $$", "the importer crashed on it (Segmentation fault)"},
        {"kill -ABRT $$", "the importer crashed on it (Aborted)"},
        {"kill -XCPU $$",
         "the importer took longer than 60 s of processor time on it (TAVEX_MODEL_CPU_SECONDS)"},
        {"exit 86", "the importer needed more than 64 MiB for it (TAVEX_MODEL_MEMORY_MIB)"},
        {"exit 3", "the model reader ended with status 3"},
        {"head -c 50000000 /dev/zero; head -c 50000000 /dev/zero >&2; printf 'E\\2' >&3",
         "the model reader's answer is inconsistent"},
        {"exit 0", "the model reader's answer is inconsistent: no scene and no error"},
        {"while :; do printf 'O\\5\\0\\0\\0\\0\\0\\0\\0x.mtl'; done >&3",
         "the model reader's answer is inconsistent: it asked again and again without taking the "
         "replies",
         "1", "the importer took longer than 1 s on it (TAVEX_MODEL_TIMEOUT_SECONDS)"},
        // The same, telling of small files, for which no reply is due.
        {"while :; do printf 'o\\5\\0\\0\\0\\0\\0\\0\\0x.mtl'; done >&3",
         "the importer took longer than 1 s on it (TAVEX_MODEL_TIMEOUT_SECONDS)", "1"},
        // A warning of 2^48 bytes, and bytes without end after it.
        {"printf 'W\\0\\0\\0\\0\\0\\0\\1\\0' >&3; exec cat /dev/zero >&3",
         "the model reader's answer is inconsistent: an answer of more than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        EnvGuard wall("TAVEX_MODEL_TIMEOUT_SECONDS", c.timeout);
        write_bytes(program, std::string("#!/bin/sh\n") + c.script + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const std::string message = errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); });
        EXPECT_TRUE(message.starts_with(c.why) ||
                    (!c.or_else.empty() && message.starts_with(c.or_else)))
            << c.script << ": " << message;
        EXPECT_EQ(left.new_children(), std::vector<pid_t>{}) << c.script;
    }
    std::filesystem::remove(program);
    EXPECT_NE(errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); })
                  .find("the model reader '" + program.string() +
                        "' cannot be started: [Errno 2] No such file or directory"),
              std::string::npos);
}

// What a reader starts ends with it, also in the reader's own session and holding its channels:
// the reader leads its process group, which ends when the reader ends by itself and when it is
// killed at the deadline. A stand-in reader starts a `sleep` in the background and says its pid;
// once the load has failed, that process is gone (or a zombie for its new parent to reap) within
// the hang guard.
TEST(ModelReader, WhatTheReaderStartsEndsWithIt) {
    TempDir dir;
    write_bytes(dir / "m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    EnvGuard package("TAVEX_PACKAGE_DIR", (dir / "package").string());
    const std::filesystem::path program = rova::model_import::reader_program();
    std::filesystem::create_directories(program.parent_path());
    const std::filesystem::path said = dir / "child";
    const struct {
        const char* then;
        const char* timeout;
        std::string why;
    } cases[] = {
        {"printf 'E\\4\\0\\0\\0\\0\\0\\0\\0bad!' >&3", "60", "bad!"},
        {"exec sleep 100", "1", "the importer took longer than 1 s on it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        EnvGuard wall("TAVEX_MODEL_TIMEOUT_SECONDS", c.timeout);
        // Its pid said once it runs `sleep`.
        write_bytes(program,
                    "#!/bin/sh\nsleep 1000 &\nwhile [ $(cat /proc/$!/comm) != sleep ]; "
                    "do :; done\necho $! > '" +
                        said.string() + "'\n" + c.then + "\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const std::string message = errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); });
        EXPECT_TRUE(message.starts_with(c.why)) << message;
        const pid_t child = std::stoi(tavex::testing::read_bytes(said));
        // (A process of that number that runs anything else is another.)
        const std::string sleeping = std::string("sleep") + '\0' + "1000" + '\0';
        const auto gone = [&] {
            return tavex::testing::read_proc(child, "cmdline") != sleeping ||
                   tavex::testing::process_ended(child);
        };
        EXPECT_TRUE(tavex::testing::wait_until(gone));
        if (!gone()) ::kill(child, SIGKILL);
        std::filesystem::remove(said);
    }
}

// The reader's answer is outside data: frames and records that do not fit their bytes, counts
// past them or past the memory they would make this process hold, and indices past the vertices
// are refused with what is wrong; a whole answer reads to the values written.
TEST(ModelReader, AnswersAreReadOnlyAsFarAsTheirBytesGo) {
    namespace records = rova::model_records;
    using rova::model_import::parse_answer;
    const auto u32 = [](uint32_t v) { return le(v, 4); };
    const auto f32 = [](float v) {
        std::string out(4, '\0');
        std::memcpy(out.data(), &v, 4);
        return out;
    };
    const auto frame = [](char tag, const std::string& payload) {
        return std::string(1, tag) + le(payload.size(), 8) + payload;
    };
    // One texture path "a.png", one list of textures naming it as the diffuse texture, one
    // material (diffuse (0.5, 0.25, 1), opacity 0.5, that list) and one mesh: a triangle with
    // texture coordinates and the face (0, 1, 2).
    const std::string textures =
        u32(1) + u32(5) + "a.png" + u32(1) + u32(1) + u32(1) + u32(1) + u32(0);
    const std::string material = std::string(1, records::kDiffuse | records::kOpacity) + f32(0.5f) +
                                 f32(0.25f) + f32(1) + f32(0.5f) + u32(0);
    // Its triangles: their count, then their indices.
    const auto mesh = [&](uint32_t triangles, const std::string& indices) {
        return u32(3) + std::string(1, records::kTexcoords) + f32(0) + f32(0) + f32(0) + f32(1) +
               f32(0) + f32(0) + f32(0) + f32(1) + f32(0) + f32(0) + f32(0) + f32(1) + f32(0) +
               f32(0) + f32(1) + u32(0) + u32(triangles) + indices;
    };
    const auto indices = [&](std::vector<uint32_t> values) {
        std::string out;
        for (const uint32_t v : values) out += u32(v);
        return out;
    };
    const std::string scene = textures + u32(1) + material + u32(2) + mesh(1, indices({0, 1, 2})) +
                              mesh(2, indices({2, 1, 0, 0, 2, 1}));
    const auto answer =
        parse_answer(frame('W', "careful") + frame('M', le(7, 8)) + frame('S', scene));
    EXPECT_EQ(answer.warnings, std::vector<std::string>{"careful"});
    EXPECT_EQ(answer.more_warnings, 7u);
    ASSERT_TRUE(answer.scene);
    ASSERT_EQ(answer.scene->materials.size(), 1u);
    const rova::MaterialDict& m = answer.scene->materials[0];
    EXPECT_EQ(m.COLOR_DIFFUSE, (std::vector<double>{0.5, 0.25, 1}));
    EXPECT_EQ(m.OPACITY, 0.5);
    EXPECT_FALSE(m.COLOR_AMBIENT || m.SHININESS);
    ASSERT_TRUE(m.TEXTURES);
    EXPECT_EQ(std::get<int>((*m.TEXTURES)[0].first), 1);
    EXPECT_EQ((*m.TEXTURES)[0].second, std::vector<rova::TexturePath>{"a.png"});
    ASSERT_EQ(answer.scene->meshes.size(), 2u);
    const auto& triangle = answer.scene->meshes[0];
    EXPECT_EQ(triangle.vertices.shape(), (std::vector<int64_t>{3, 3}));
    EXPECT_EQ(triangle.vertices.at_flat(3), 1);
    EXPECT_FALSE(triangle.normals);
    ASSERT_TRUE(triangle.texcoords);
    EXPECT_EQ(triangle.texcoords->at_flat(5), 1);
    EXPECT_EQ(triangle.triangles.shape(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(triangle.triangles.at_flat(2), 2);
    const auto& two = answer.scene->meshes[1].triangles;
    EXPECT_EQ(two.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(two.at_flat(3), 0);
    EXPECT_EQ(two.at_flat(5), 1);

    // Counts a few bytes make, whose records this process would hold in far more: 2,000 empty
    // meshes (26 KB), 5,000 materials of nothing (25 KB), 20,000 texture paths of one letter, and
    // a path of 2,048 letters sent once and named 100,000 times by a list (400 KB: the list holds
    // the path once, and a place for it each time). Each fits its bytes, and is refused against
    // 1 MiB of memory.
    const std::string none = u32(0) + u32(0);  // no texture paths, no lists
    const std::string emptyMeshes =
        none + u32(0) + u32(2000) + repeat(u32(0) + '\0' + u32(0) + u32(0), 2000);
    const std::string emptyMaterials =
        none + u32(5000) + repeat(std::string(1, '\0') + u32(records::kNoTextures), 5000) + u32(0);
    const std::string shortPaths =
        u32(20000) + repeat(u32(1) + "p", 20000) + u32(0) + u32(0) + u32(0);
    const std::string namedOften = u32(1) + u32(2048) + std::string(2048, 'p') + u32(1) + u32(1) +
                                   u32(1) + u32(100000) + repeat(u32(0), 100000) + u32(0) + u32(0);
    for (const auto& [what, payload] :
         {std::pair{"2000 meshes", emptyMeshes}, std::pair{"5000 materials", emptyMaterials},
          std::pair{"20000 texture paths", shortPaths},
          std::pair{"100000 texture paths", namedOften}}) {
        EXPECT_NO_THROW(parse_answer(frame('S', payload))) << what;
        const std::string message = errorOf([&] { parse_answer(frame('S', payload), 1 << 20); });
        EXPECT_EQ(message.rfind("the model's meshes and materials would take more than 1 MiB "
                                "(TAVEX_MODEL_MEMORY_MIB): ",
                                0),
                  0u)
            << what << ": " << message;
        EXPECT_NE(message.find(what), std::string::npos) << what << ": " << message;
    }

    const struct {
        const char* what;
        std::string bytes;
        const char* why;
    } bad[] = {
        {"empty", "", "no scene and no error"},
        {"frame past the end", std::string("W") + le(100, 8) + "short", "100 frame bytes"},
        {"unknown frame", frame('Q', ""), "an unexpected frame 81"},
        {"two scenes", frame('S', scene) + frame('S', scene), "an unexpected frame 83"},
        {"warning after the scene", frame('S', scene) + frame('W', "late"),
         "an unexpected frame 87"},
        {"warning count", frame('M', le(1, 4)), "a frame cut short in its warning count"},
        {"material count", frame('S', none + u32(4000000000u)),
         "4000000000 materials of 5 bytes, 0 bytes left"},
        {"mesh count", frame('S', none + u32(0) + u32(3) + std::string(30, 'x')),
         "3 meshes of 13 bytes, 30 bytes left"},
        {"vertex count",
         frame('S', none + u32(0) + u32(1) + u32(400000000) + std::string(1, '\0') +
                        std::string(30, 'x')),
         "400000000 vertices of 12 bytes, 30 bytes left"},
        {"index past the vertices",
         frame('S', textures + u32(1) + material + u32(1) + mesh(1, indices({0, 1, 3}))),
         "vertex index 3 of a mesh of 3 vertices"},
        {"triangle count",
         frame('S', textures + u32(1) + material + u32(1) + mesh(2, indices({0, 1, 2}))),
         "2 triangles of 12 bytes, 12 bytes left"},
        {"texture path", frame('S', u32(1) + u32(5) + "a.p"),
         "5 texture path bytes of 1 bytes, 3 bytes left"},
        {"texture path position", frame('S', textures.substr(0, textures.size() - 4) + u32(1)),
         "texture path 1 of 1"},
        {"texture list",
         frame('S', textures + u32(1) + material.substr(0, material.size() - 4) + u32(1)),
         "texture list 1 of 1"},
        {"bytes after the scene", frame('S', scene + "x"), "1 bytes after the scene"},
    };
    for (const auto& c : bad) {
        const std::string message = errorOf([&] { parse_answer(c.bytes); });
        EXPECT_NE(message.find("the model reader's answer is inconsistent"), std::string::npos)
            << c.what << ": " << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << c.what << ": " << message;
    }
}

// The limits come from the environment at every load, defaults when unset; a value that is not
// a whole number in range is refused, naming the variable.
TEST(ModelReader, LimitsComeFromTheEnvironment) {
    using rova::model_import::limits;
    {
        EnvGuard a("TAVEX_MODEL_MEMORY_MIB", std::nullopt), b("TAVEX_MODEL_CPU_SECONDS", ""),
            c("TAVEX_MODEL_TIMEOUT_SECONDS", std::nullopt);
        const auto l = limits();
        // 2048 MiB to start with, raised as the model's files are counted up to half the
        // machine's memory (ModelReaderLimits).
        EXPECT_EQ(l.memory_mib, 2048u);
        EXPECT_EQ(l.memory_most_mib,
                  std::max<std::uint64_t>(2048, tavex::machine_memory_mib() / 2));
        EXPECT_EQ(l.cpu_seconds, 60u);
        EXPECT_EQ(l.timeout_seconds, 120u);
    }
    {
        EnvGuard a("TAVEX_MODEL_MEMORY_MIB", "4096"), b("TAVEX_MODEL_CPU_SECONDS", "600"),
            c("TAVEX_MODEL_TIMEOUT_SECONDS", "900");
        const auto l = limits();
        EXPECT_EQ(l.memory_mib, 4096u);
        EXPECT_EQ(l.memory_most_mib, 0u);  // it stays
        EXPECT_EQ(l.cpu_seconds, 600u);
        EXPECT_EQ(l.timeout_seconds, 900u);
    }
    for (const char* value : {"abc", "-1", "12 ", "63", "99999999999999999999999"}) {
        EnvGuard a("TAVEX_MODEL_MEMORY_MIB", value);
        const std::string message = errorOf([] { limits(); });
        EXPECT_EQ(message.rfind("TAVEX_MODEL_MEMORY_MIB must be a whole number from 64 to", 0), 0u)
            << value << ": " << message;
    }
    EnvGuard a("TAVEX_MODEL_TIMEOUT_SECONDS", "0");
    EXPECT_NE(errorOf([] { limits(); }).find("TAVEX_MODEL_TIMEOUT_SECONDS"), std::string::npos);
}
