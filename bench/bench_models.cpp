// Model-file loading: what importing each model in the model reader's process of its own costs
// (start, import, answer, meshes) against a plain in-process import of the same file by the
// importer library with the same post-processing steps (the import alone). The difference is
// the price of the reader per model. Models, written by the library's own exporter into a
// temporary folder: a small one (a box and a triangle in COLLADA, 2 KB) and a COLLADA file of
// about 1 MB (a height-field grid of 130 x 130 vertices); and a robot of 30 links, each a mesh
// visual of its own small COLLADA file (as robot descriptions come), read from its URDF.
//
// Targets: at most 25 ms more per model than the in-process import on a quiet machine; the robot
// of 30 mesh links in under 1.5 s.
#include <benchmark/benchmark.h>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rova/items/GLURDFItem.h"
#include "rova/items/MeshData.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One mesh of w x h vertices (a wavy height field) and its triangles, with one material.
std::unique_ptr<aiScene> gridScene(unsigned w, unsigned h) {
    auto scene = std::make_unique<aiScene>();
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial* [1] { new aiMaterial() };
    auto* mesh = new aiMesh();
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    mesh->mNumVertices = w * h;
    mesh->mVertices = new aiVector3D[w * h];
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            mesh->mVertices[y * w + x] =
                aiVector3D(static_cast<float>(x), static_cast<float>(y),
                           static_cast<float>(std::sin(x * 0.3) * std::cos(y * 0.2)));
    mesh->mNumFaces = 2 * (w - 1) * (h - 1);
    mesh->mFaces = new aiFace[mesh->mNumFaces];
    unsigned f = 0;
    for (unsigned y = 0; y + 1 < h; ++y)
        for (unsigned x = 0; x + 1 < w; ++x) {
            const unsigned a = y * w + x;
            for (const auto& tri :
                 {std::array{a, a + 1, a + w}, std::array{a + 1, a + w + 1, a + w}}) {
                mesh->mFaces[f].mNumIndices = 3;
                mesh->mFaces[f].mIndices = new unsigned[3]{tri[0], tri[1], tri[2]};
                ++f;
            }
        }
    scene->mNumMeshes = 1;
    scene->mMeshes = new aiMesh* [1] { mesh };
    scene->mRootNode = new aiNode("root");
    scene->mRootNode->mNumMeshes = 1;
    scene->mRootNode->mMeshes = new unsigned[1]{0};
    return scene;
}

// The models, written once per run.
struct Models {
    fs::path dir, small, collada, robot;
    Models() {
        dir = fs::temp_directory_path() / ("tavex-bench-models-" + std::to_string(::getpid()));
        fs::create_directories(dir / "meshes");
        Assimp::Exporter exporter;
        small = dir / "small.dae";
        exporter.Export(gridScene(3, 3).get(), "collada", small.string());
        collada = dir / "grid.dae";
        exporter.Export(gridScene(130, 130).get(), "collada", collada.string());
        std::string links, joints;
        for (int i = 0; i < 30; ++i) {
            const std::string name = "link" + std::to_string(i);
            exporter.Export(gridScene(4 + i % 5, 4).get(), "collada",
                            (dir / "meshes" / (name + ".dae")).string());
            links += "<link name=\"" + name + "\"><visual><geometry><mesh filename=\"meshes/" +
                     name + ".dae\"/></geometry></visual></link>\n";
            if (i > 0)
                joints += "<joint name=\"j" + std::to_string(i) +
                          "\" type=\"revolute\"><parent link=\"link" + std::to_string(i - 1) +
                          "\"/><child link=\"" + name +
                          "\"/><origin xyz=\"0 0 0.1\"/><axis xyz=\"0 0 1\"/>"
                          "<limit lower=\"-1\" upper=\"1\"/></joint>\n";
        }
        robot = dir / "robot.urdf";
        std::ofstream(robot) << "<?xml version=\"1.0\"?>\n<robot name=\"r\">\n"
                             << links << joints << "</robot>\n";
    }
    ~Models() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Models& models() {
    static const Models m;
    return m;
}

const fs::path& modelOf(int which) { return which == 0 ? models().small : models().collada; }

// Processor time of the reaped children so far (the readers), in ms.
double childrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The readers' processor time per iteration: on a machine busy with other work, wall time
// includes the waits for a processor, this does not.
void setReaderCpu(benchmark::State& state, double before) {
    state.counters["reader_cpu_ms"] =
        benchmark::Counter((childrenCpuMs() - before) / static_cast<double>(state.iterations()));
}

void setFileCounter(benchmark::State& state, const fs::path& file) {
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
    state.SetLabel(file.filename().string());
}

}  // namespace

// The importer library in this process, the loader's steps (the reader's import, without the
// reader).
void BM_ImportInProcess(benchmark::State& state) {
    const fs::path& file = modelOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(
            file.string(), aiProcess_Triangulate | aiProcess_FlipUVs |
                               aiProcess_PreTransformVertices | aiProcess_JoinIdenticalVertices |
                               aiProcess_GenNormals);
        if (scene == nullptr) state.SkipWithError(importer.GetErrorString());
        benchmark::DoNotOptimize(scene);
    }
    setFileCounter(state, file);
}
BENCHMARK(BM_ImportInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Mesh::load_model: the reader started, the file imported there, the answer read and checked,
// the meshes made.
void BM_LoadModelThroughTheReader(benchmark::State& state) {
    const fs::path& file = modelOf(static_cast<int>(state.range(0)));
    const double before = childrenCpuMs();
    for (auto _ : state) {
        auto meshes = rova::Mesh::load_model(file, "y");
        benchmark::DoNotOptimize(meshes.data());
    }
    setReaderCpu(state, before);
    setFileCounter(state, file);
}
BENCHMARK(BM_LoadModelThroughTheReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The machine's own price of a process: /bin/true started with posix_spawn and reaped. On a
// busy machine or a virtual one this alone can take milliseconds; it is part of every reader.
void BM_SpawnTrue(benchmark::State& state) {
    for (auto _ : state) {
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start /bin/true");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond);

// A robot of 30 links, each with a mesh visual of its own file: 30 readers, one after another.
void BM_RobotOf30MeshLinks(benchmark::State& state) {
    const double before = childrenCpuMs();
    for (auto _ : state) {
        auto robot = rova::GLURDFItem::create({.urdf_path = models().robot});
        benchmark::DoNotOptimize(robot.get());
    }
    setReaderCpu(state, before);
}
BENCHMARK(BM_RobotOf30MeshLinks)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
