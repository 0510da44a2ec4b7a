// What the importer may read, and how (modelFiles.h).
#include "rova/items/modelReader/modelFiles.h"

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "rova/items/assetPath.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"

namespace rova {

namespace {

namespace fs = std::filesystem;

// A file's bytes, read once, as the importer reads them.
class BytesStream : public Assimp::IOStream {
public:
    explicit BytesStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
    size_t Read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count > SIZE_MAX / size || pos_ >= bytes_->size()) return 0;
        const std::size_t n = std::min(size * count, bytes_->size() - pos_) / size * size;
        std::memcpy(buffer, bytes_->data() + pos_, n);
        pos_ += n;
        return n / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        const std::size_t from = origin == aiOrigin_SET   ? 0
                                 : origin == aiOrigin_CUR ? pos_
                                                          : bytes_->size();
        if (origin == aiOrigin_END ? offset > from : offset > SIZE_MAX - from)
            return aiReturn_FAILURE;
        pos_ = origin == aiOrigin_END ? from - offset : from + offset;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return pos_; }
    size_t FileSize() const override { return bytes_->size(); }
    void Flush() override {}

private:
    std::shared_ptr<const std::string> bytes_;
    std::size_t pos_ = 0;
};

// The importer's only way to files: the model file itself, and the files it names (an OBJ's
// material library, a glTF buffer) when they lie in the asset roots, links resolved. Regular
// files only, read only, each read whole before the importer sees a byte of it. Names in the
// imported name's folder (a stand-in's, when the importer is not given the model's own name) are
// looked up in the model's folder, under the same rules.
//
// Importers ask about many names they may never read (a material library under several names,
// textures in likely folders). A name outside the roots is answered as the disk would answer it,
// so that the importer opens only what is there, and a warning is given only for a file that is
// there and that the importer then opens: the file the model wanted and was refused.
class AssetFiles : public Assimp::IOSystem {
public:
    // `imported`: the name handed to the importer; `model`: the file it stands for, and its
    // bytes.
    AssetFiles(std::string imported, fs::path model, std::shared_ptr<const std::string> bytes,
               std::vector<fs::path> roots,
               std::function<void(const std::string&, std::uint64_t)> reading)
        : imported_(std::move(imported)),
          model_(std::move(model)),
          bytes_(std::move(bytes)),
          folder_(imported_.substr(0, imported_.find_last_of('/') + 1)),
          base_(model_.has_parent_path() ? model_.parent_path() : fs::path(".")),
          resolver_(base_, roots, false),
          reading_(std::move(reading)) {}

    // The length of a name the model holds that is too long to be any file's, if one was asked
    // for: the import's failure is then said as that.
    std::size_t too_long() const { return too_long_; }

    using Assimp::IOSystem::Exists;
    using Assimp::IOSystem::Open;

    bool Exists(const char* name) const override {
        if (name == imported_) return true;
        if (tooLong(name)) return false;
        // The importer may ask about one name again and again (for each way it tries to read a
        // long one): the last answer is kept.
        if (name == lastAsked_) return lastAnswer_;
        struct stat found {};
        std::error_code ec;
        const bool there =
            admit(name, &found) ? S_ISREG(found.st_mode) : fs::is_regular_file(onDisk(name), ec);
        lastAsked_ = name;
        lastAnswer_ = there;
        return there;
    }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* name, const char* mode) override {
        if (std::strpbrk(mode, "wa+") != nullptr) return nullptr;
        if (name == imported_) return new BytesStream(bytes_);
        if (tooLong(name)) {
            const std::size_t length = std::strlen(name);
            const std::size_t given = inFolder(name) ? length - folder_.size() : length;
            too_long_ = std::max(too_long_, given);
            warnOnce(std::string(name, std::min<std::size_t>(length, 100)) + "...",
                     "a name of " + std::to_string(given) +
                         " bytes is longer than any file's (the system's limit is " +
                         std::to_string(PATH_MAX - 1) + " bytes)");
            return nullptr;
        }
        const std::optional<fs::path> file = admit(name);
        if (!file) {
            std::error_code ec;
            if (fs::exists(onDisk(name), ec))
                warnOnce(name, "it lies outside the model's asset folders");
            return nullptr;
        }
        try {
            // Opened first: a file that is not there costs the kit nothing. The kit counts each
            // file once: a name told already is not told again.
            const tavex::RegularFile opened(*file);
            if (reading_ && told_.insert(name + folder_.size()).second)
                reading_(name + folder_.size(), opened.size());
            return new BytesStream(std::make_shared<const std::string>(opened.read_all()));
        } catch (const tavex::FileNotFoundError&) {
            return nullptr;  // the importer reports what it misses
        } catch (const std::exception& e) {
            warnOnce(name, e.what());
            return nullptr;
        }
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

private:
    bool inFolder(const char* name) const {
        return std::strncmp(name, folder_.c_str(), folder_.size()) == 0;
    }
    // A name no file can have, the system opens none so long: it is not looked for. Found in
    // time bounded by the limit, whatever the name's length (the importer may ask about each
    // of many ways to read a name: for a long one, in all, the square of its length).
    bool tooLong(const char* name) const {
        const std::size_t from = inFolder(name) ? folder_.size() : 0;
        return ::strnlen(name + from, PATH_MAX) >= PATH_MAX;
    }
    // The name inside the roots, or nothing.
    std::optional<fs::path> admit(const std::string& name, struct stat* found = nullptr) const {
        if (name.compare(0, folder_.size(), folder_) != 0) return std::nullopt;
        return resolver_.resolve(std::string_view(name).substr(folder_.size()), found);
    }
    // Where the name leads, roots or not: a name in the imported name's folder is looked up in
    // the model's own folder; any other name is taken as the importer gave it (a relative one
    // from the working folder, as the library's own file access would).
    fs::path onDisk(const std::string& name) const {
        if (name.compare(0, folder_.size(), folder_) != 0) return fs::path(name);
        std::string rest = name.substr(folder_.size());
        std::replace(rest.begin(), rest.end(), '\\', '/');
        const fs::path given(rest);
        return given.is_absolute() ? given : base_ / given;
    }
    void warnOnce(const std::string& name, std::string_view why) const {
        if (!warned_.insert(name).second) return;
        tavex::warn("RuntimeWarning", "model file '" + model_.string() + "' names '" + name +
                                          "', which is not read: " + std::string(why));
    }

    std::string imported_;
    fs::path model_;
    std::shared_ptr<const std::string> bytes_;
    std::string folder_;  // the imported name's folder, as the importer joins names to it
    fs::path base_;       // the model's own folder
    rova::AssetResolver resolver_;
    std::function<void(const std::string&, std::uint64_t)> reading_;
    std::set<std::string, std::less<>> told_;  // names the kit was told of
    std::size_t too_long_ = 0;
    mutable std::set<std::string> warned_;
    mutable std::string lastAsked_;  // the last name Exists was asked about, and its answer
    mutable bool lastAnswer_ = false;
};

// What the post-processing steps take for granted of an imported scene, made true or refused
// before they run: every face has a vertex (an empty face, which a PLY file can give, stops
// the process at an assertion of the triangulation), and a mesh's primitive types are those of
// its faces (the triangulation asserts that a mesh said to hold polygons holds one).
void prepareScene(const aiScene& scene, const std::string& name) {
    for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
        aiMesh& mesh = *scene.mMeshes[m];
        unsigned types = 0;
        for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
            const unsigned n = mesh.mFaces[f].mNumIndices;
            if (n == 0)
                throw tavex::ValueError(name + ": mesh " + std::to_string(m) +
                                        " has a face without vertices");
            types |= n == 1   ? aiPrimitiveType_POINT
                     : n == 2 ? aiPrimitiveType_LINE
                     : n == 3 ? aiPrimitiveType_TRIANGLE
                              : aiPrimitiveType_POLYGON;
        }
        mesh.mPrimitiveTypes = types | (mesh.mPrimitiveTypes & aiPrimitiveType_NGONEncodingFlag);
    }
}

}  // namespace

const aiScene* read_model_scene(
    Assimp::Importer& importer, const fs::path& model, const std::string& imported,
    const std::vector<fs::path>& roots, unsigned flags,
    const std::function<void(const std::string&, std::uint64_t)>& reading) {
    // A FIFO or device is refused here, with why.
    auto bytes = std::make_shared<const std::string>(tavex::read_regular_file(model));
    auto* files = new AssetFiles(imported, model, std::move(bytes), roots, reading);
    importer.SetIOHandler(files);  // its own
    // Imported first; the post-processing steps run once the scene is fit for them.
    const aiScene* scene = importer.ReadFile(imported, 0);
    if (scene == nullptr && files->too_long() != 0)
        throw tavex::ValueError("model file '" + model.string() + "' holds a file name of " +
                                std::to_string(files->too_long()) +
                                " bytes, too long for a file name (the system's limit is " +
                                std::to_string(PATH_MAX - 1) + " bytes)");
    if (scene == nullptr) throw tavex::RuntimeError(importer.GetErrorString());
    prepareScene(*scene, model.string());
    scene = importer.ApplyPostProcessing(flags);
    if (scene == nullptr) throw tavex::RuntimeError(importer.GetErrorString());
    return scene;
}

}  // namespace rova
