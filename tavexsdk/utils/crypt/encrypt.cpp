/*
 * Turns a Value into JSON or pickle bytes and seals them under a password with the container core.
 * The sealed bytes are either returned or written atomically to a file. decrypt_config reads a
 * file, authenticates and decrypts it, then parses it in the chosen format.
 */
#include "utils/crypt/encrypt.h"

#include <iostream>

#include "utils/container.h"
#include "utils/errors.h"
#include "utils/formats/json.h"
#include "utils/pickle/pickle.h"

namespace tavex {

namespace {

void check_format(std::string_view format) {
    if (format != "json" && format != "pickle") {
        throw ValueError("Unsupported format: " + std::string(format));
    }
}

}  // namespace

// With no output path, the sealed bytes are returned. With one, the file is replaced, a message
// naming the path is printed, and nothing is returned.
std::optional<std::string> encrypt_config(const Value& data,
                                          const std::optional<std::filesystem::path>& output_path,
                                          std::string_view password, std::string_view format) {
    // Fail before anything is touched: no file is created or emptied for a bad format or a value
    // the serialiser cannot write.
    check_format(format);
    const std::string payload = format == "json" ? json_dumps(data) : pickle_dumps(data);
    std::string sealed = container::seal(payload, password);
    if (!output_path) return sealed;
    container::write_file_atomic(*output_path, sealed);
    std::cout << "模型已并保存到: " << output_path->string() << std::endl;
    return std::nullopt;
}

Value decrypt_config(const std::filesystem::path& encrypted_path, std::string_view password,
                     std::string_view format) {
    // The file is read and authenticated before the format is checked, so a wrong password is
    // reported even when the format name is also bad.
    const std::string plain = container::open(container::read_file(encrypted_path), password);
    check_format(format);
    if (format == "json") return json_loads(plain);
    return pickle_loads(plain);
}

}  // namespace tavex
