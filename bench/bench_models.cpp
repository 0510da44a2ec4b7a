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
//
// Models that name many files (BM_ModelNamingManyFiles), each an OBJ of one triangle: 20 material
// libraries of a 500 KB name each (10 MB), one library named 1,000,000 times, 100,000 distinct
// libraries that are not there, 10,000 distinct ones that are, and 2,000 distinct names of about
// 4 KB for one library that is there, made of "../" (up to the root and down the folder's path
// again) or of "a/../" (into a folder and out again), and 2,000 names that each pass through a
// folder of their own ("d17/../x.mtl": each folder asked once whether it may be searched). The
// reader tells this process of each file it reads; the counter program_us_per_name is this
// process's processor time for the load over the names the model holds; it includes the watch of
// the reader's memory (about 5 ms a second of the reader's work), which is most of it for a model
// of few names. Targets: at most a few tens of microseconds a name, and each model loads.
#include <benchmark/benchmark.h>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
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

// The models that name many files, written once per run: the file and the names it holds.
struct NamingModels {
    fs::path dir;
    std::vector<std::pair<fs::path, std::size_t>> models;
    NamingModels() {
        dir = fs::temp_directory_path() / ("tavex-bench-names-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string triangle = "usemtl m0\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
        std::string longName;
        while (longName.size() < 500'000) longName += "d/";
        longName += "x.mtl";
        std::string text;
        for (int i = 0; i < 20; ++i) text += "mtllib " + longName + "\n";
        write("long-names.obj", text + triangle, 20);
        std::ofstream(dir / "x.mtl") << "newmtl m0\nKd 1 0 0\n";
        text.clear();
        for (int i = 0; i < 1'000'000; ++i) text += "mtllib x.mtl\n";
        write("one-name-repeated.obj", text + triangle, 1'000'000);
        text.clear();
        for (int i = 0; i < 100'000; ++i) text += "mtllib missing" + std::to_string(i) + ".mtl\n";
        write("distinct-missing.obj", text + triangle, 100'000);
        text.clear();
        fs::create_directories(dir / "libs");
        for (int i = 0; i < 10'000; ++i) {
            const std::string name = "libs/m" + std::to_string(i) + ".mtl";
            std::ofstream(dir / name) << "newmtl m" << i << "\nKd 1 0 0\n";
            text += "mtllib " + name + "\n";
        }
        write("distinct-present.obj", text + triangle, 10'000);
        // Names of about 4 KB that climb and come back to x.mtl, each told to this process:
        // ".." to the root and down the folder's path again, and into a folder and out again,
        // 2,000 distinct ones of each (the count of "./" before the rest tells them apart).
        const std::string back = fs::canonical(dir).relative_path().string() + "/x.mtl";
        fs::create_directories(dir / "a");
        for (const auto& [part, rest] : {std::pair{std::string("../"), back},
                                         std::pair{std::string("a/../"), std::string("x.mtl")}}) {
            text.clear();
            const std::size_t most = (4000 - rest.size() - 20) / part.size();
            for (std::size_t i = 0; i < 2'000; ++i) {
                std::string name;
                for (std::size_t k = 0; k < most - i / 10; ++k) name += part;
                for (std::size_t k = 0; k < i % 10; ++k) name += "./";
                text += "mtllib " + name + rest + "\n";
            }
            write(part == "../" ? "climbing-names.obj" : "in-and-out-names.obj", text + triangle,
                  2'000);
        }
        text.clear();
        for (int i = 0; i < 2'000; ++i) {
            fs::create_directories(dir / "folders" / ("d" + std::to_string(i)));
            text += "mtllib folders/d" + std::to_string(i) + "/../../x.mtl\n";
        }
        write("many-folders-names.obj", text + triangle, 2'000);
    }
    ~NamingModels() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write(const std::string& name, const std::string& text, std::size_t names) {
        std::ofstream(dir / name) << text;
        models.emplace_back(dir / name, names);
    }
};

const NamingModels& namingModels() {
    static const NamingModels m;
    return m;
}

// This process's processor time so far, in microseconds.
double ownCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
        return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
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

// A model that names many files, loaded through the reader: this process's processor time per
// name the model holds, and the reader's.
void BM_ModelNamingManyFiles(benchmark::State& state) {
    const auto& [file, names] = namingModels().models.at(static_cast<std::size_t>(state.range(0)));
    const double before = childrenCpuMs(), own = ownCpuUs();
    for (auto _ : state) {
        try {
            auto meshes = rova::Mesh::load_model(file, "y");
            if (meshes.size() != 1) state.SkipWithError("not one mesh");
            benchmark::DoNotOptimize(meshes.data());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    const double loads =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["program_us_per_name"] =
        benchmark::Counter((ownCpuUs() - own) / loads / static_cast<double>(names));
    state.counters["names"] = static_cast<double>(names);
    setReaderCpu(state, before);
    setFileCounter(state, file);
}
BENCHMARK(BM_ModelNamingManyFiles)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kSecond);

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
