/*
 * Turns one entry of the encrypted model store into a runnable ONNX Runtime session or RKNN model,
 * and keeps the process-wide RKNN runtime behind a mutex. Both loaders look the key up through
 * stored_bytes first, so a missing entry throws before any runtime is touched. The RKNN path gets
 * a model object from rknn_runtime(), writes the bytes to a PrivateTempFile and calls load_rknn
 * and then init_runtime while that file still exists. The file is unlinked when the loader's scope
 * ends, whether it returns or throws.
 */
#include "tavexInfer/storeLoaders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "utils/errors.h"

namespace tavex::infer {

namespace {

// Membership is checked first so a missing key always surfaces as KeyError "<key> not found".
const std::string& stored_bytes(const EncryptDB& db, std::string_view key) {
    if (!db.contains(key)) throw KeyError(std::string(key) + " not found");
    return db.read_data(key).as_bytes();
}

// A file only this user can read, removed when the object goes, whatever happened in between.
class PrivateTempFile {
public:
    explicit PrivateTempFile(std::string_view bytes) {
        // mkstemp replaces the trailing XXXXXX in place, so pattern ends up holding the created
        // file's path.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavex-rknn-XXXXXX").string();
        int fd = ::mkstemp(pattern.data());  // mode 0600, created exclusively
        if (fd < 0) fail("cannot create a temporary model file");
        // path_ is set before writing so that fail() can unlink a partly written file.
        path_ = pattern;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // Interrupted writes are retried, and short writes continue from `done`: a 10-byte
            // write returning 6 leaves 4 bytes for the next pass.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // errno is saved across close() so that fail() reports the write's error, not
                // close's.
                int err = errno;
                ::close(fd);
                errno = err;
                fail("cannot write the temporary model file");
            }
            done += static_cast<std::size_t>(n);
        }
        // close() errors also count as write failures.
        if (::close(fd) != 0) fail("cannot write the temporary model file");
    }
    ~PrivateTempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    // fail() unlinks the file itself because the destructor never runs when the constructor
    // throws.
    [[noreturn]] void fail(const std::string& what) {
        int err = errno;
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
        throw OSError(what + ": " + std::strerror(err));
    }

    std::string path_;
};

// rknn_runtime() hands out shared_ptr copies, so a runtime replaced by set_rknn_runtime stays
// alive for callers still holding it.
std::mutex g_runtime_mutex;
std::shared_ptr<RknnRuntime> g_runtime;

}  // namespace

std::shared_ptr<RknnRuntime> rknn_runtime() {
    std::lock_guard lock(g_runtime_mutex);
    if (!g_runtime) throw RuntimeError("no RKNN runtime is available on this machine");
    return g_runtime;
}

std::shared_ptr<RknnRuntime> set_rknn_runtime(std::shared_ptr<RknnRuntime> runtime) {
    std::lock_guard lock(g_runtime_mutex);
    // After the swap, `runtime` holds the previous runtime, which is empty if none was installed.
    std::swap(g_runtime, runtime);
    return runtime;
}

std::shared_ptr<OnnxSession> load_to_onnx(const EncryptDB& db, std::string_view key, bool use_gpu) {
    const std::string& model = stored_bytes(db, key);
    set_onnx_default_logger_severity(4);
    return OnnxSession::from_bytes(model, use_gpu);
}

std::shared_ptr<RknnModel> load_to_rknn(const EncryptDB& db, std::string_view key,
                                        const std::string& target) {
    const std::string& model_bytes = stored_bytes(db, key);
    // The model object is created before any file is written, so a missing runtime throws
    // RuntimeError without touching the disk.
    std::shared_ptr<RknnModel> model = rknn_runtime()->create_model();
    PrivateTempFile file(model_bytes);
    if (int rc = model->load_rknn(file.path()); rc != 0) {
        throw RuntimeError("RKNN runtime rejected the model " + std::string(key) + " (error " +
                           std::to_string(rc) + ")");
    }
    if (int rc = model->init_runtime(target); rc != 0) {
        throw RuntimeError("RKNN runtime cannot run the model " + std::string(key) + " on " +
                           target + " (error " + std::to_string(rc) + ")");
    }
    return model;
}

}  // namespace tavex::infer
