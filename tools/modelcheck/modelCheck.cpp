// tavex_model_check: compares the kit's model loading with a plain import by the importer
// library, file by file, over a folder of model files (for instance the importer's own sample
// set, Debian's assimp-testmodels in /usr/share/assimp/models). Not a test: a verification run.
//
//   tavex_model_check FOLDER
//
// For every regular file under FOLDER, in name order:
// - plain: the library imports the file with the loader's post-processing steps (triangulate,
//   flip UVs, pre-transform vertices, join identical vertices, generate normals), in a process
//   of its own (this program again, with --plain FILE) under 8 GiB of address space and 300 s
//   of processor time, so that a file the library crashes on does not end the run;
// - kit: Mesh::load_model (up axis "y"), in this process, with the kit's default limits.
// Compared: the number of meshes, and per mesh the vertices (count and the bytes of their
// positions) and the triangles. One line per file, then the totals.
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <assimp/Importer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rova/items/MeshData.h"
#include "utils/errors.h"
#include "utils/process.h"

namespace fs = std::filesystem;

namespace {

// What a loader made of a file: per mesh "vertices:triangles:hash of the positions".
struct Outcome {
    bool loaded = false;
    std::vector<std::string> meshes;
    std::string error;
};

uint64_t fnv(const void* data, std::size_t n, uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::string meshLine(std::size_t vertices, std::size_t triangles, uint64_t hash) {
    std::ostringstream out;
    out << vertices << ":" << triangles << ":" << std::hex << hash;
    return out.str();
}

constexpr unsigned kFlags = aiProcess_Triangulate | aiProcess_FlipUVs |
                            aiProcess_PreTransformVertices | aiProcess_JoinIdenticalVertices |
                            aiProcess_GenNormals;

// The plain import, in this process: prints "ok" and a line per mesh, or "fail" and the text.
int plain(const char* file) {
    const rlim_t bytes = rlim_t{8} << 30;
    const rlimit memory{bytes, bytes}, cpu{300, 301};
    setrlimit(RLIMIT_AS, &memory);
    setrlimit(RLIMIT_CPU, &cpu);
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(file, kFlags);
    if (scene == nullptr) {
        std::printf("fail %s\n", importer.GetErrorString());
        return 0;
    }
    std::printf("ok\n");
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh& mesh = *scene->mMeshes[m];
        std::size_t triangles = 0;
        for (unsigned f = 0; f < mesh.mNumFaces; ++f)
            triangles += mesh.mFaces[f].mNumIndices == 3 ? 1 : 0;
        std::printf("%s\n", meshLine(mesh.mNumVertices, triangles,
                                     fnv(mesh.mVertices, mesh.mNumVertices * sizeof(aiVector3D)))
                                .c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);  // the scene is not freed
}

Outcome runPlain(const std::string& self, const fs::path& file) {
    Outcome out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    pid_t pid = -1;
    tavex::SpawnOptions options;
    options.dup2 = {{fds[1], 1}};
    options.null = {2};
    options.close_from = 3;
    const int err = tavex::spawn_process({self, "--plain", file.string()}, pid, options);
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds[0]);
    int status = 0;
    if (err == 0) waitpid(pid, &status, 0);
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    if (first == "ok") {
        out.loaded = true;
        for (std::string line; std::getline(lines, line);) out.meshes.push_back(line);
    } else if (first.rfind("fail ", 0) == 0) {
        out.error = first.substr(5);
    } else {
        out.error = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                        : "no answer";
    }
    return out;
}

Outcome runKit(const fs::path& file, int& warnings) {
    Outcome out;
    warnings = 0;
    auto old = tavex::set_warn_sink([&](std::string_view, std::string_view) { ++warnings; });
    try {
        const auto meshes = rova::Mesh::load_model(file, "y");
        out.loaded = true;
        for (const auto& mesh : meshes) {
            const tavex::NdArray v = mesh->_vertexes->data();
            out.meshes.push_back(meshLine(v.shape()[0], mesh->_indices->count(),
                                          fnv(v.data(), v.size() * sizeof(float))));
        }
    } catch (const std::exception& e) {
        out.error = e.what();
        out.error = out.error.substr(0, out.error.find(" \n"));
    }
    tavex::set_warn_sink(old);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--plain") == 0) return plain(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavex_model_check FOLDER\n");
        return 2;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(argv[1]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::map<std::string, int> totals;
    int warned = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const fs::path& file : files) {
        const Outcome p = runPlain(self, file);
        int warnings = 0;
        const Outcome k = runKit(file, warnings);
        warned += warnings > 0 ? 1 : 0;
        std::string verdict;
        if (p.loaded && k.loaded) {
            verdict = p.meshes == k.meshes ? "same" : "DIFFERENT";
        } else if (p.loaded) {
            verdict = "KIT-FAILED";
        } else if (k.loaded) {
            verdict = "kit-only";
        } else {
            verdict = "both-fail";
        }
        ++totals[verdict];
        std::cout << verdict << " " << file.string() << " meshes " << p.meshes.size() << "/"
                  << k.meshes.size();
        if (warnings > 0) std::cout << " warnings " << warnings;
        if (!p.loaded) std::cout << " | plain: " << p.error;
        if (!k.loaded) std::cout << " | kit: " << k.error;
        if (verdict == "DIFFERENT") {
            for (std::size_t m = 0; m < std::max(p.meshes.size(), k.meshes.size()); ++m)
                std::cout << "\n    mesh " << m << " plain "
                          << (m < p.meshes.size() ? p.meshes[m] : "-") << " kit "
                          << (m < k.meshes.size() ? k.meshes[m] : "-");
        }
        std::cout << std::endl;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "\nfiles " << files.size() << "; plain loads "
              << totals["same"] + totals["DIFFERENT"] + totals["KIT-FAILED"]
              << "; the kit loads the same " << totals["same"] << ", differently "
              << totals["DIFFERENT"] << ", fails on " << totals["KIT-FAILED"]
              << "; only the kit loads " << totals["kit-only"] << "; both fail "
              << totals["both-fail"] << "; files with warnings " << warned << "; " << seconds
              << " s\n";
    return totals["DIFFERENT"] + totals["KIT-FAILED"] == 0 ? 0 : 1;
}
