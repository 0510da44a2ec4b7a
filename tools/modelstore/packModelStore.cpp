// Packs model files into an encrypted model store, in the order given, under the model-store
// password (TAVEX_MODEL_STORE_PASSWORD or the kit's default).
//
// Usage: tavex_model_store_pack OUTPUT KEY=FILE [KEY=FILE ...]
#include <exception>
#include <iostream>
#include <string>

#include "utils/crypt/encryptDB.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " OUTPUT KEY=FILE [KEY=FILE ...]\n";
        return 2;
    }
    try {
        tavex::EncryptDB store;
        for (int i = 2; i < argc; ++i) {
            const std::string entry = argv[i];
            const auto eq = entry.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::cerr << "not KEY=FILE: " << entry << "\n";
                return 2;
            }
            store.add_file(entry.substr(0, eq), entry.substr(eq + 1));
        }
        store.save(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
