/*
 * Tests that three credential getters return their environment variable's value, or a built-in
 * default when it is absent. Also tests that package_dir and every folder under it follow
 * TAVEX_PACKAGE_DIR. Each case sets up its own EnvGuard inside a separate block.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "../support/test_support.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace tavex {
namespace {

using testing::EnvGuard;

TEST(Settings, PasswordsComeFromTheEnvironmentWithTheKitsDefaults) {
    struct Case {
        const char* variable;
        std::function<std::string()> read;
        const char* fallback;
    };
    const Case cases[] = {
        {"TAVEX_RUNTIME_PASSCODE", runtime_passcode, "Pf4vYx6nTg1JwE8u"},
        {"TAVEX_CAMFILE_PASSWORD", camfile_password, "lens_table"},
        {"TAVEX_MODEL_STORE_PASSWORD", model_store_password, "Hb5uJv7fJx0KaV6s"},
    };
    for (const Case& c : cases) {
        {
            // With the variable removed, the getter falls back to its default.
            EnvGuard env(c.variable, std::nullopt);
            EXPECT_EQ(c.read(), c.fallback) << c.variable;
        }
        {
            // A set value is returned exactly as given.
            EnvGuard env(c.variable, "site secret");
            EXPECT_EQ(c.read(), "site secret") << c.variable;
        }
    }
}

TEST(Paths, PackageDirFollowsTheEnvironmentAndFoldersHangBelowIt) {
    // CTest's value is read before any guard changes the variable, so the fallback below can be
    // compared against it.
    const char* from_ctest = std::getenv("TAVEX_PACKAGE_DIR");
    const std::optional<std::string> build_tree =
        from_ctest ? std::optional<std::string>(from_ctest) : std::nullopt;
    {
        EnvGuard env("TAVEX_PACKAGE_DIR", "/opt/kit/pkg");
        const std::filesystem::path root = "/opt/kit/pkg";
        EXPECT_EQ(package_dir(), root);
        EXPECT_EQ(halo_dir(), root / "halo");
        EXPECT_EQ(halo_config_dir(), root / "halo" / "config");
        EXPECT_EQ(halo_assets_dir(), root / "halo" / "assets");
        EXPECT_EQ(gui_config_dir(), root / "tavexInterface" / "guiConfig");
        EXPECT_EQ(lib_dir(), root / "lib");
        EXPECT_EQ(rova_resources_dir(), root / "rova" / "resources");
    }
    {
        // Unset, or set to nothing: the build tree's package folder, which CTest also exports.
        EnvGuard env("TAVEX_PACKAGE_DIR", "");
        EXPECT_FALSE(package_dir().empty());
        // Outside CTest the variable may be absent; then only a non-empty result is checked.
        if (build_tree) {
            EXPECT_EQ(package_dir(), std::filesystem::path(*build_tree));
        }
    }
}

}  // namespace
}  // namespace tavex
