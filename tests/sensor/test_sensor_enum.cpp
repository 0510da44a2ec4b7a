/*
 * Checks the scoped enumerations of the sensor interface and the folder-backed SensorType
 * registry. Static assertions and the first tests pin that the enums are strong types, keep
 * declaration order, print as "Type.Member" and round-trip through name and value lookups. A
 * template helper checks each table for completeness and for duplicate values or names. Registry
 * tests build temporary folders holding regular files, a subfolder, symlinks and a FIFO, then
 * compare the registry with the raw directory listing. The kit-wide test swaps TAVEX_PACKAGE_DIR,
 * restores it at the end, and relies on the registry keeping its first successful read.
 */
#include "tavexInterface/sensorEnum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <concepts>
#include <cstdlib>
#include <set>
#include <sstream>

#include "../support/test_support.h"
#include "_version.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using namespace tavex::testing;

// A member is not its value: no comparison with plain integers compiles.
static_assert(!std::equality_comparable_with<OutputType, int>);
// Nor can an int turn into a member implicitly, so a value becomes a member only through
// enum_from_value or an explicit cast.
static_assert(!std::convertible_to<int, OutputType>);

TEST(SensorEnum, OutputTypeKeepsDeclarationOrder) {
    constexpr auto members = enum_members<OutputType>();
    // The values are in declaration order, not numeric order: 16 (ForceResultant, per the lookup
    // test below) sits between 9 and 10, so a table sorted by value would fail here. The 27
    // entries match the count in EveryTableIsComplete.
    const std::vector<int> values = {1000, 1,  2,  3,  4,  5,  6,   7,   8,   9,   16,  10,  11, 12,
                                     13,   14, 15, 17, 20, 21, 101, 103, 104, 105, 106, 107, 109};
    // ASSERT rather than EXPECT, so the indexed loop never reads past the end of the shorter
    // vector.
    ASSERT_EQ(members.size(), values.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        EXPECT_EQ(enum_value(members[i]), values[i]) << i;
    EXPECT_EQ(members.front(), OutputType::Raw);
    EXPECT_EQ(members.back(), OutputType::CoarseDepth);
}

TEST(SensorEnum, TextFormAndLookups) {
    EXPECT_EQ(to_string(OutputType::Depth), "OutputType.Depth");
    EXPECT_EQ(to_string(CameraSource::AV_V4L2), "CameraSource.AV_V4L2");
    EXPECT_EQ(enum_value(CameraSource::AV_V4L2), 4);
    EXPECT_EQ(to_string(MachineType::RDK_X5), "MachineType.RDK_X5");
    std::ostringstream os;
    os << ConnectionType::Solver << " " << InferType::NoInfer << " " << DAGType::AllInOne;
    EXPECT_EQ(os.str(), "ConnectionType.Solver InferType.NoInfer DAGType.AllInOne");
    EXPECT_EQ(enum_from_name<OutputType>("ForceResultant"), OutputType::ForceResultant);
    // Name lookup takes only the bare member name; the qualified form that to_string prints is not
    // accepted back.
    EXPECT_EQ(enum_from_name<OutputType>("OutputType.Depth"), std::nullopt);
    EXPECT_EQ(enum_from_value<OutputType>(16), OutputType::ForceResultant);
    // 18 falls in the gap between 17 and 20 in the table above, so it names no member.
    EXPECT_EQ(enum_from_value<OutputType>(18), std::nullopt);
    // Only a cast can make a non-member; it prints as the bare number.
    EXPECT_EQ(to_string(static_cast<OutputType>(18)), "18");
}

// For each member, checks that name lookup and value lookup both return that same member. The two
// sets then prove that values and names are distinct, since any duplicate would leave a set
// smaller than count. SCOPED_TRACE labels each failure with the enum's type name.
template <class E>
void expect_consistent_table(std::size_t count) {
    SCOPED_TRACE(std::string(enum_type_name<E>()));
    const auto members = enum_members<E>();
    EXPECT_EQ(members.size(), count);
    std::set<int> values;
    std::set<std::string_view> names;
    for (E m : members) {
        values.insert(enum_value(m));
        names.insert(enum_name(m));
        EXPECT_EQ(enum_from_name<E>(enum_name(m)), m);
        EXPECT_EQ(enum_from_value<E>(enum_value(m)), m);
    }
    EXPECT_EQ(values.size(), count);  // no aliases
    EXPECT_EQ(names.size(), count);
}

TEST(SensorEnum, EveryTableIsComplete) {
    expect_consistent_table<ConnectionType>(4);
    expect_consistent_table<OutputType>(27);
    expect_consistent_table<InferType>(4);
    expect_consistent_table<DAGType>(2);
    expect_consistent_table<MachineType>(5);
    expect_consistent_table<CameraSource>(4);
}

// Collects display names in registry order, so a whole sequence can be compared in a single
// EXPECT_EQ.
std::vector<std::string> names_of(const std::vector<SensorType>& members) {
    std::vector<std::string> names;
    for (const SensorType& m : members) names.push_back(m.name());
    return names;
}

// Halo.bak checks that a dotted name is kept whole. Linked points at a regular file and is
// expected to count; the dangling link, the subfolder and the FIFO are expected not to.
TEST(SensorTypeRegistry, RegularFilesOnlyInListingOrder) {
    TempDir dir;
    for (const char* name : {"Halo", "HaloB", "Pellix", "Thimble", "Halo.bak"})
        write_bytes(dir / name, "x");
    std::filesystem::create_directory(dir / "sub");
    write_bytes(dir / "sub" / "Inner", "x");
    std::filesystem::create_symlink(dir / "Pellix", dir / "Linked");
    std::filesystem::create_symlink(dir / "gone", dir / "Dangling");
    ::mkfifo((dir / "Fifo").c_str(), 0600);

    // Unsorted: the order of the folder listing itself.
    std::vector<std::string> listing;
    // The expected list follows directory_iterator order without sorting, so the registry must
    // keep listing order. Five files plus Linked leave six entries.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name != "sub" && name != "Dangling" && name != "Fifo") listing.push_back(name);
    }

    const SensorTypeRegistry registry(dir.path());
    EXPECT_EQ(names_of(registry.members()), listing);
    ASSERT_EQ(registry.members().size(), 6u);
    const SensorType halo = registry.at("Halo");
    EXPECT_EQ(halo.value(), "Halo");
    EXPECT_EQ(halo.to_string(), "SensorType.Halo");
    EXPECT_EQ(registry.at("Halo.bak").value(), "Halo.bak");
    EXPECT_EQ(registry.at("Halo"), halo);
    EXPECT_NE(registry.at("HaloB"), halo);
    // Equal members must hash equally, so SensorType can key unordered containers.
    EXPECT_EQ(std::hash<SensorType>()(registry.at("Halo")), std::hash<SensorType>()(halo));
    EXPECT_FALSE(registry.find("sub"));
    EXPECT_FALSE(registry.find("Inner"));
    // Lookup is case-sensitive: "halo" does not find Halo.
    EXPECT_FALSE(registry.find("halo"));
    // Dangling was left out of the registry, so at throws KeyError where find returns an empty
    // result.
    EXPECT_THROW(registry.at("Dangling"), KeyError);

    // Members of two registries are different members, even with the same name.
    const SensorTypeRegistry other(dir.path());
    // Equality depends on the owning registry as well as the name, so a second registry over the
    // same folder yields unequal members.
    EXPECT_NE(other.at("Halo"), halo);
}

TEST(SensorTypeRegistry, EmptyAndMissingFolders) {
    TempDir dir;
    const SensorTypeRegistry empty(dir.path());
    EXPECT_TRUE(empty.members().empty());
    EXPECT_THROW(empty.at("Halo"), KeyError);
    // A missing folder raises FileNotFoundError; a path that is a regular file raises the broader
    // OSError.
    EXPECT_THROW(SensorTypeRegistry(dir / "missing"), FileNotFoundError);
    write_bytes(dir / "file", "x");
    EXPECT_THROW(SensorTypeRegistry(dir / "file"), OSError);
}

TEST(SensorTypeRegistry, KitRegistryIsReadOnceFromHaloConfig) {
    TempDir dir;
    // Saved so the variable can be restored. Because an empty saved string cannot tell "unset"
    // from "empty", the restore step checks old to choose between setenv and unsetenv.
    const char* old = std::getenv("TAVEX_PACKAGE_DIR");
    const std::string saved = old ? old : "";
    ::setenv("TAVEX_PACKAGE_DIR", dir.path().c_str(), 1);

    // A folder that cannot be listed fails every use until it can be.
    EXPECT_THROW(SensorType::members(), FileNotFoundError);
    std::filesystem::create_directories(dir / "halo" / "config");
    write_bytes(dir / "halo" / "config" / "Thimble", "x");
    EXPECT_EQ(names_of(SensorType::members()), std::vector<std::string>{"Thimble"});
    EXPECT_EQ(SensorType::from_name("Thimble").value(), "Thimble");

    // Files added later change nothing: the folder was read once.
    write_bytes(dir / "halo" / "config" / "Halo", "x");
    // Still one member, even though a second file is now present.
    EXPECT_EQ(SensorType::members().size(), 1u);
    EXPECT_FALSE(SensorType::find("Halo"));
    EXPECT_THROW(SensorType::from_name("Halo"), KeyError);

    if (old) {
        ::setenv("TAVEX_PACKAGE_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TAVEX_PACKAGE_DIR");
    }
}

// Pins the package version string that is compiled into the build.
TEST(SensorEnum, PackageVersion) { EXPECT_STREQ(__version__, "1.7.0"); }

}  // namespace
}  // namespace tavex
