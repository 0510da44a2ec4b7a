// Loaders that turn one entry of the model store into a model a runtime can run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tavexInfer/onnxSession.h"
#include "tavexInfer/rknnRuntime.h"
#include "utils/crypt/encryptDB.h"

namespace tavex::infer {

// An ONNX Runtime session made straight from the stored bytes (no file is written). Sets ONNX
// Runtime's default logger severity to 4 (fatal only). KeyError "<key> not found" when the store
// has no such entry; ONNX Runtime's error when it cannot load the bytes.
std::shared_ptr<OnnxSession> load_to_onnx(const EncryptDB& db, std::string_view key,
                                          bool use_gpu = true);

// An RKNN model object with the stored model loaded and bound to the board `target`. The runtime
// reads models from files only, so the bytes go to a private temporary file that is removed
// before this returns, also on failure. KeyError "<key> not found" for a missing entry;
// RuntimeError when the runtime rejects the model or the target.
std::shared_ptr<RknnModel> load_to_rknn(const EncryptDB& db, std::string_view key,
                                        const std::string& target);

}  // namespace tavex::infer
