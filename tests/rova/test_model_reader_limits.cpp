// The model reader's default memory limit follows what the model reads: a floor, and 64 bytes for
// each byte of the model file and of the files it names, at most half the machine's memory. Large
// scans load at the defaults as the importer loads them on a machine that has the memory (the
// limit is on the memory the reader holds, and the importer reserves far more address space than
// it uses), and a file of a few bytes that claims gigabytes is refused at the floor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "model_growth.h"
#include "rova/items/MeshData.h"
#include "rova/items/assetPath.h"
#include "rova/items/modelImport.h"
#include "utils/confined/confinedProcess.h"
#include "utils/errors.h"

using rova::Mesh;
using tavex::testing::deflated;
using tavex::testing::EnvGuard;
using tavex::testing::errorOf;
using tavex::testing::TempDir;
using tavex::testing::write_bytes;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The default limit for `bytes` read, worked out as the README says it: 2048 MiB and 64 bytes a
// byte, at most half the machine's memory.
std::uint64_t defaultMib(std::uint64_t bytes) {
    return std::min(std::max<std::uint64_t>(2048, tavex::machine_memory_mib() / 2),
                    2048 + bytes * 64 / kMiB);
}

}  // namespace

// Scan-like OBJ files, loaded at the default limits. A scan of 2 M faces over 1,000 vertices
// (27 MB): the importer alone reserves 2.2 GiB of address space for it and holds 0.65 GiB, within
// the floor. A grid of 1000 x 1000 vertices, 2 M faces (74 MB): the importer holds 2.4 GiB, more
// than the floor, and the file's bytes give it the room. Vertex k of the scan is (k, k mod 7, k mod
// 11), face i (a, a + 1, a + 2) with a = 1 + 7919 i mod 997; vertex (r, c) of the grid is
// (c / 1000, r / 1000, (31 r + 17 c) mod 100 / 1000), and each cell two faces.
TEST(ModelReaderLimits, TheDefaultsLoadALargeScan) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    // Processor and wall clock as on the busiest machine: the memory limit is the one tested.
    const EnvGuard cpu("TAVEX_MODEL_CPU_SECONDS", "600"),
        wall("TAVEX_MODEL_TIMEOUT_SECONDS", "900");
    TempDir dir;
    constexpr std::uint64_t kFaces = 2'000'000, kSide = 1000;
    const auto corner = [](std::uint64_t i) { return 1 + (i * 7919) % 997; };
    {
        std::string obj;
        obj.reserve(28 << 20);
        for (std::uint64_t k = 0; k < 1000; ++k)
            obj += "v " + std::to_string(k) + " " + std::to_string(k % 7) + " " +
                   std::to_string(k % 11) + "\n";
        for (std::uint64_t i = 0; i < kFaces; ++i)
            obj += "f " + std::to_string(corner(i)) + " " + std::to_string(corner(i) + 1) + " " +
                   std::to_string(corner(i) + 2) + "\n";
        write_bytes(dir / "scan.obj", obj);
    }
    const auto gridVertex = [](std::uint64_t r, std::uint64_t c) {
        return std::array<double, 3>{static_cast<double>(c) / kSide, static_cast<double>(r) / kSide,
                                     static_cast<double>((31 * r + 17 * c) % 100) / 1000};
    };
    {
        std::string obj;
        obj.reserve(75 << 20);
        char line[64];
        for (std::uint64_t r = 0; r < kSide; ++r)
            for (std::uint64_t c = 0; c < kSide; ++c) {
                const auto v = gridVertex(r, c);
                obj.append(
                    line, std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", v[0], v[1], v[2]));
            }
        for (std::uint64_t r = 0; r + 1 < kSide; ++r)
            for (std::uint64_t c = 0; c + 1 < kSide; ++c) {
                const std::uint64_t a = r * kSide + c + 1, d = a + kSide;
                obj += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " +
                       std::to_string(d) + "\nf " + std::to_string(a + 1) + " " +
                       std::to_string(d + 1) + " " + std::to_string(d) + "\n";
            }
        write_bytes(dir / "grid.obj", obj);
    }
    const struct {
        const char* name;
        std::uint64_t faces;
        // The corners of face i, as written.
        std::function<std::array<std::array<double, 3>, 3>(std::uint64_t)> face;
    } scans[] = {
        {"scan.obj", kFaces,
         [&](std::uint64_t i) {
             std::array<std::array<double, 3>, 3> out;
             for (std::uint64_t c = 0; c < 3; ++c) {
                 const std::uint64_t k = corner(i) - 1 + c;
                 out[c] = {static_cast<double>(k), static_cast<double>(k % 7),
                           static_cast<double>(k % 11)};
             }
             return out;
         }},
        {"grid.obj", 2 * (kSide - 1) * (kSide - 1),
         [&](std::uint64_t i) {
             const std::uint64_t r = i / 2 / (kSide - 1), c = i / 2 % (kSide - 1);
             if (i % 2 == 0)
                 return std::array{gridVertex(r, c), gridVertex(r, c + 1), gridVertex(r + 1, c)};
             return std::array{gridVertex(r, c + 1), gridVertex(r + 1, c + 1),
                               gridVertex(r + 1, c)};
         }},
    };
    for (const auto& scan : scans) {
        SCOPED_TRACE(scan.name);
        const auto meshes = Mesh::load_model(dir / scan.name, "y");
        ASSERT_EQ(meshes.size(), 1u);
        const tavex::NdArray faces = meshes[0]->_indices->data();
        const tavex::NdArray vertices = meshes[0]->_vertexes->data();
        ASSERT_EQ(faces.size(), 3 * scan.faces);
        for (const std::uint64_t i : {std::uint64_t{0}, scan.faces / 2 + 1, scan.faces - 1}) {
            const auto expected = scan.face(i);
            for (std::uint64_t c = 0; c < 3; ++c) {
                const auto v = static_cast<std::size_t>(faces.at_flat(3 * i + c));
                // float32, as the importer keeps them.
                for (std::size_t axis = 0; axis < 3; ++axis)
                    EXPECT_EQ(vertices.at_flat(3 * v + axis),
                              static_cast<double>(static_cast<float>(expected[c][axis])))
                        << "face " << i << " corner " << c << " axis " << axis;
            }
        }
    }
}

// Files of a few bytes that make the importer take gigabytes: an OFF of the shape of the
// importer's own sample invalid/OutOfMemory.off (3,535,352,353 vertices), ASE, OFF and X headers
// that claim 400 million vertices, and 1 MB of gzip that inflates to 1 GiB behind a Blender
// header. At the defaults each is refused at the floor and its bytes' share (the two smallest
// loaded with 4.6 GB held, the others ran until half the machine's memory or the processor-time
// limit, 10 to 60 s each).
TEST(ModelReaderLimits, TheDefaultsRefuseASmallFileThatClaimsGigabytes) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    const EnvGuard cpu("TAVEX_MODEL_CPU_SECONDS", "600"),
        wall("TAVEX_MODEL_TIMEOUT_SECONDS", "900");
    TempDir dir;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"oom.off",
         "OFF\n3535352353 6 0\n-0.5 -0.5 0.5\n0.5 -0.5 0.5\n-0.5 0.5 0.5\n"
         "0.5 0.5 0.5\n4 0 1 3 2\n"},
        {"claims.off", "OFF\n400000000 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
        {"claims.ase",
         "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n*NODE_NAME \"a\"\n*MESH {\n"
         "*MESH_NUMVERTEX 400000000\n*MESH_NUMFACES 1\n*MESH_VERTEX_LIST {\n"
         "*MESH_VERTEX 0 0 0 0\n}\n*MESH_FACE_LIST {\n*MESH_FACE 0: A: 0 B: 0 C: 0\n}\n}\n}\n"},
        {"claims.x", "xof 0303txt 0032\nMesh m {\n400000000;\n0.0;0.0;0.0;;\n1;\n3;0,0,0;;\n}\n"},
        {"inflates.blend", deflated("BLENDER-v279", '\0', std::uint64_t{1} << 30, "", 31).bytes},
    };
    for (const auto& c : cases) {
        write_bytes(dir / c.name, c.text);
        const std::string message = errorOf([&] { Mesh::load_model(dir / c.name, "y"); });
        EXPECT_NE(message.find(fmt::format("the importer needed more than {} MiB for it "
                                           "(TAVEX_MODEL_MEMORY_MIB)",
                                           defaultMib(c.text.size()))),
                  std::string::npos)
            << c.name << ": " << message;
    }
}

// Writes `bytes` real bytes to `path`, and makes it `size` long, the rest a hole.
void writeHeld(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t size) {
    write_bytes(path, std::string(bytes, 'x'));
    std::filesystem::resize_file(path, size);
}

// A stand-in for the reader program, `script` (run by /usr/bin/python3), in a package folder under
// `dir` that the kit uses while this lives.
class StandInReader {
public:
    StandInReader(const TempDir& dir, const std::string& script)
        : package_("TAVEX_PACKAGE_DIR", (dir / "package").string()) {
        const std::filesystem::path program = rova::model_import::reader_program();
        std::filesystem::create_directories(program.parent_path());
        write_bytes(program, script);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

private:
    EnvGuard package_;
};

// What the default limit counts: the model file, and each file the reader says it is about to
// read that lies in the model's folder or its asset roots, once, as this process finds it (links
// and ".." resolved, Windows separators read as '/'), by the data it holds: a sparse file counts
// only its data, not its holes. A name outside them, absolute, missing, or of a file counted
// already adds nothing, and the limit stops at half the machine's memory. A stand-in reader names
// files, taking the address space it is given before each, and answers with what it was given: its
// argument, then each reply (none is due for a small file it tells without waiting). A limit that
// is set does not move.
TEST(ModelReaderLimits, TheDefaultFollowsTheFilesTheModelReads) {
    TempDir dir;
    for (const char* folder : {"model/sub", "model/tex", "assets"})
        std::filesystem::create_directories(dir / folder);
    for (const auto& [name, size] :
         {std::pair{"model/m.obj", kMiB}, std::pair{"model/big.bin", 10 * kMiB},
          std::pair{"model/tex/small.bin", kMiB}, std::pair{"assets/part.bin", 3 * kMiB},
          std::pair{"outside.bin", 5 * kMiB}})
        writeHeld(dir / name, size, size);
    // 1 MiB held of a stated 64 GiB.
    writeHeld(dir / "model" / "sparse.bin", kMiB, std::uint64_t{64} << 30);
    std::filesystem::create_symlink("big.bin", dir / "model" / "link.bin");
    struct Name {
        std::string name;
        std::uint64_t counted;  // bytes, with the model's
    };
    std::vector<Name> names = {
        {"big.bin", 11 * kMiB},
        {"big.bin", 11 * kMiB},
        {"sub/../big.bin", 11 * kMiB},
        {"link.bin", 11 * kMiB},
        {"m.obj", 11 * kMiB},
        {"../outside.bin", 11 * kMiB},
        {"missing.bin", 11 * kMiB},
        {"/etc/hostname", 11 * kMiB},
        {"o:tex\\small.bin", 12 * kMiB},  // told without waiting: no reply
        {"../assets/part.bin", 15 * kMiB},
        {"sparse.bin", 16 * kMiB},
    };
    // A file that holds what takes the limit to its most (some 160 MiB on a machine of 24 GiB),
    // written, as space allocated but not written is a hole to the system.
    const std::uint64_t most = tavex::InputMemory{2048, 64}.most_mib();
    const std::uint64_t needed = (most - 2048) * kMiB / 64 + kMiB;
    ASSERT_LE(needed, std::uint64_t{1} << 30) << "a machine this large is not tried here";
    {
        const int fd = ::open((dir / "model" / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        const std::string piece(kMiB, 'x');
        for (std::uint64_t left = needed; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
            ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
            left -= n;
        }
        ::close(fd);
        names.push_back({"huge.bin", 16 * kMiB + needed});
    }
    std::string list;
    for (const auto& n : names) list += n.name + "\n";
    write_bytes(dir / "names", list);
    // argv: the kit's three, then FLAGS SPACE MODEL IMPORTED ROOT...
    std::string script = R"(#!/usr/bin/python3
import os, socket, struct, sys
report = socket.socket(fileno=4)
report.recv(1)
said = [sys.argv[5]]
for name in open(os.path.dirname(sys.argv[6]) + '/../names').read().split('\n')[:-1]:
    if name.startswith('o:'):
        data = name[2:].encode()
        os.write(3, b'o' + struct.pack('=Q', len(data)) + data)
        continue
    data = name.encode()
    os.write(3, b'O' + struct.pack('=Q', len(data)) + data)
    said.append(str(struct.unpack('=Q', report.recv(8))[0]))
text = ' '.join(said).encode()
os.write(3, b'E' + struct.pack('=Q', len(text)) + text)
)";
    const StandInReader reader(dir, script);
    const auto load = [&] {
        return errorOf(
            [&] { Mesh::load_model(dir / "model" / "m.obj", "y", true, {dir / "assets"}); });
    };
    {
        const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
        std::string expected = std::to_string(tavex::address_space_mib(defaultMib(kMiB)));
        for (const auto& n : names)
            if (!n.name.starts_with("o:"))
                expected += " " + std::to_string(tavex::address_space_mib(defaultMib(n.counted)));
        const std::string message = load();
        EXPECT_EQ(message.substr(0, message.find(" \n")), expected);
    }
    {
        const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", "3000");
        std::string expected = std::to_string(tavex::address_space_mib(3000));
        for (const auto& n : names)
            if (!n.name.starts_with("o:"))
                expected += " " + std::to_string(tavex::address_space_mib(3000));
        const std::string message = load();
        EXPECT_EQ(message.substr(0, message.find(" \n")), expected);
    }
}

// A model of a few bytes that names a large sparse file (2.5 GiB stated, no blocks but its first
// few bytes) is refused at the floor: the file holds next to nothing, whatever its size says,
// and the importer that reads it needs gigabytes for it (it loaded, holding 5 GB).
TEST(ModelReaderLimits, TheDefaultsRefuseASmallModelNamingASparseFile) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    const EnvGuard cpu("TAVEX_MODEL_CPU_SECONDS", "600"),
        wall("TAVEX_MODEL_TIMEOUT_SECONDS", "900");
    TempDir dir;
    write_bytes(dir / "m.obj", "mtllib big.mtl\nusemtl a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    writeHeld(dir / "big.mtl", 4096, std::uint64_t{5} << 29);
    const std::string message = errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); });
    EXPECT_NE(
        message.find("the importer needed more than 2048 MiB for it (TAVEX_MODEL_MEMORY_MIB)"),
        std::string::npos)
        << message;
}

// The program's own work for the names a reader sends is bounded per name and linear in it,
// whatever the reader sends (a reader a file has taken over included): a name longer than any
// file's is answered without being resolved, a name answered already from memory, and past
// 65536 names resolved none is (a file named after them adds nothing). The work of resolving is
// counted: each name once, its parts, bytes and system calls in proportion to it. A stand-in
// reader sends the names and answers with the last reply.
TEST(ModelReaderLimits, TheProgramsWorkForTheReadersNamesIsBounded) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    write_bytes(dir / "m.obj", "");
    writeHeld(dir / "big.bin", 2 * kMiB, 2 * kMiB);
    writeHeld(dir / "late.bin", 4 * kMiB, 4 * kMiB);
    std::string ups;
    for (int i = 0; i < 500; ++i) ups += "sub/../";
    std::string script = R"(#!/usr/bin/python3
import os, socket, struct
report = socket.socket(fileno=4)
report.recv(1)
def ask(name):
    data = name.encode()
    os.write(3, b'O' + struct.pack('=Q', len(data)) + data)
    return struct.unpack('=Q', report.recv(8))[0]
for i in range(20):
    ask('d/' * 2100 + str(i))
ask('UPS' + 'big.bin')
for i in range(20000):
    ask('big.bin')
for i in range(70000):
    ask('n%d' % i)
text = str(ask('late.bin')).encode()
os.write(3, b'E' + struct.pack('=Q', len(text)) + text)
)";
    script.replace(script.find("UPS"), 3, ups);
    const StandInReader reader(dir, script);
    const rova::ResolveWork before = rova::resolve_work();
    const std::string message = errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); });
    const rova::ResolveWork& after = rova::resolve_work();
    // big.bin counted, late.bin not.
    EXPECT_EQ(message.substr(0, message.find(" \n")),
              std::to_string(tavex::address_space_mib(defaultMib(2 * kMiB))));
    std::uint64_t distinct = ups.size() + 7 + 7;  // the bytes of the names resolved
    for (int i = 0; i < 65534; ++i) distinct += std::to_string(i).size() + 1;
    EXPECT_LE(after.names - before.names, 65536u);
    EXPECT_LE(after.bytes - before.bytes, distinct);
    // The parts: the 1001 of the name that climbs, big.bin's one, then one of each other name.
    EXPECT_LE(after.parts - before.parts, 1001u + 1u + 65534u);
    // The system calls: the model's folder opened and asked whether it may be searched; sub
    // looked up and asked about, big.bin looked up (".." takes none, and sub is looked up once);
    // big.bin again under its own name; each other name.
    EXPECT_LE(after.calls - before.calls, 2u + 3u + 1u + 65534u);
}

// The names of one load cost the program no more than kMostNameBytes bytes in all, each name's
// once: after 12,000,000 bytes of distinct names a file named is counted, after 17,200,000 one is
// not. A stand-in reader sends 3,000 distinct names of 4,000 bytes (none a file's: longer than
// any entry's), big.bin, 1,300 more, then late.bin, and answers with the replies to the two.
TEST(ModelReaderLimits, EachNameCostsItsBytesOnce) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    TempDir dir;
    write_bytes(dir / "m.obj", "");
    writeHeld(dir / "big.bin", 2 * kMiB, 2 * kMiB);
    writeHeld(dir / "late.bin", 4 * kMiB, 4 * kMiB);
    ASSERT_LT(3000u * 4000u + 7u, rova::AssetResolver::kMostNameBytes);
    ASSERT_GT(4300u * 4000u, rova::AssetResolver::kMostNameBytes);
    const StandInReader reader(dir, R"(#!/usr/bin/python3
import os, socket, struct
report = socket.socket(fileno=4)
report.recv(1)
def ask(name):
    data = name.encode()
    os.write(3, b'O' + struct.pack('=Q', len(data)) + data)
    return struct.unpack('=Q', report.recv(8))[0]
def names(first, count):
    for i in range(first, first + count):
        ask(str(i).rjust(4000, 'n'))
names(0, 3000)
big = ask('big.bin')
names(3000, 1300)
text = ('%d %d' % (big, ask('late.bin'))).encode()
os.write(3, b'E' + struct.pack('=Q', len(text)) + text)
)");
    const std::string message = errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); });
    const std::string counted = std::to_string(tavex::address_space_mib(defaultMib(2 * kMiB)));
    EXPECT_EQ(message.substr(0, message.find(" \n")), counted + " " + counted);
}

// To count a file the reader tells of, the kit opens only a regular file: a FIFO in the model's
// folder is known as one from the kit's own look while following its name, and is not opened
// (an open would wait for a writer, or act on a device). The system reports each open of the two
// files; the regular file told beside the FIFO is opened.
TEST(ModelReaderLimits, OnlyRegularFilesAreOpenedToBeCounted) {
    const EnvGuard memory("TAVEX_MODEL_MEMORY_MIB", std::nullopt);
    TempDir dir;
    write_bytes(dir / "m.obj", "");
    write_bytes(dir / "lib.mtl", "newmtl a\n");
    ASSERT_EQ(::mkfifo((dir / "pipe.mtl").c_str(), 0600), 0);
    const StandInReader reader(dir, R"(#!/usr/bin/python3
import os, struct
for name in (b'pipe.mtl', b'lib.mtl'):
    os.write(3, b'o' + struct.pack('=Q', len(name)) + name)
os.write(3, b'E' + struct.pack('=Q', 4) + b'done')
)");
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    const int pipe = ::inotify_add_watch(opens, (dir / "pipe.mtl").c_str(), IN_OPEN);
    const int lib = ::inotify_add_watch(opens, (dir / "lib.mtl").c_str(), IN_OPEN);
    EXPECT_EQ(errorOf([&] { Mesh::load_model(dir / "m.obj", "y"); }).substr(0, 4), "done");
    std::vector<int> opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(opens, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opened.push_back(event->wd);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(opens);
    EXPECT_EQ(opened, std::vector<int>{lib});
    EXPECT_NE(pipe, lib);
}
