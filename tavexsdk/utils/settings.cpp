#include "utils/settings.h"

#include <cstdlib>

namespace tavex {

namespace {

// Read on every call so a changed environment takes effect; a variable set to the empty text is
// an (empty) password like any other.
std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string runtime_passcode() { return setting("TAVEX_RUNTIME_PASSCODE", "Pf4vYx6nTg1JwE8u"); }

std::string camfile_password() { return setting("TAVEX_CAMFILE_PASSWORD", "lens_table"); }

std::string model_store_password() {
    return setting("TAVEX_MODEL_STORE_PASSWORD", "Hb3tRq7pLc9NsK2d");
}

}  // namespace tavex
