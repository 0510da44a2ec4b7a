// The enumerations shared by the whole kit. Six are fixed lists; SensorType is read once from the
// sensor-model configuration folder, so the set of sensor models is the set of camera files
// shipped.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavex {

enum class ConnectionType : int { Local = 1, Virtual = 2, Remote = 3, Solver = 4 };

// Declared in this order on purpose: Raw comes first, ForceResultant before ForceNorm.
enum class OutputType : int {
    Raw = 1000,
    Rectify = 1,
    Difference = 2,
    Depth = 3,
    Marker2D = 4,
    Marker3D = 5,
    Marker3DFlow = 6,
    Marker3DInit = 7,
    MarkerUnorder = 8,
    Force = 9,
    ForceResultant = 16,
    ForceNorm = 10,
    Mesh3D = 11,
    Mesh3DFlow = 12,
    Mesh3DInit = 13,
    Marker2DInit = 14,
    Marker2DFlip = 15,
    TimeStamp = 17,
    MarkerUnorderNonFix = 20,
    FineDepth = 21,
    Mesh3DNorm = 101,
    Flow = 103,
    ImgFloat = 104,
    ImgMarkerFree = 105,
    ImgMarkerEnhance = 106,
    ImgObjEnhance = 107,
    CoarseDepth = 109,
};

enum class InferType : int { ONNX = 0, Torch = 1, RKNN = 2, NoInfer = 3 };

enum class DAGType : int { Split = 0, AllInOne = 1 };

enum class MachineType : int { X86 = 0, Jetson = 1, RK3588 = 2, RDK_X5 = 3, RK3576 = 4 };

enum class CameraSource : int { CV2_MSMF = 1, CV2_DSHOW = 2, CV2_V4L2 = 3, AV_V4L2 = 4 };

// Name tables, in declaration order.
template <class E>
struct EnumEntry {
    E member;
    std::string_view name;
};

template <class E>
struct EnumTraits;

template <>
struct EnumTraits<ConnectionType> {
    static constexpr std::string_view name = "ConnectionType";
    static constexpr std::array<EnumEntry<ConnectionType>, 4> entries{{
        {ConnectionType::Local, "Local"},
        {ConnectionType::Virtual, "Virtual"},
        {ConnectionType::Remote, "Remote"},
        {ConnectionType::Solver, "Solver"},
    }};
};

template <>
struct EnumTraits<OutputType> {
    static constexpr std::string_view name = "OutputType";
    static constexpr std::array<EnumEntry<OutputType>, 27> entries{{
        {OutputType::Raw, "Raw"},
        {OutputType::Rectify, "Rectify"},
        {OutputType::Difference, "Difference"},
        {OutputType::Depth, "Depth"},
        {OutputType::Marker2D, "Marker2D"},
        {OutputType::Marker3D, "Marker3D"},
        {OutputType::Marker3DFlow, "Marker3DFlow"},
        {OutputType::Marker3DInit, "Marker3DInit"},
        {OutputType::MarkerUnorder, "MarkerUnorder"},
        {OutputType::Force, "Force"},
        {OutputType::ForceResultant, "ForceResultant"},
        {OutputType::ForceNorm, "ForceNorm"},
        {OutputType::Mesh3D, "Mesh3D"},
        {OutputType::Mesh3DFlow, "Mesh3DFlow"},
        {OutputType::Mesh3DInit, "Mesh3DInit"},
        {OutputType::Marker2DInit, "Marker2DInit"},
        {OutputType::Marker2DFlip, "Marker2DFlip"},
        {OutputType::TimeStamp, "TimeStamp"},
        {OutputType::MarkerUnorderNonFix, "MarkerUnorderNonFix"},
        {OutputType::FineDepth, "FineDepth"},
        {OutputType::Mesh3DNorm, "Mesh3DNorm"},
        {OutputType::Flow, "Flow"},
        {OutputType::ImgFloat, "ImgFloat"},
        {OutputType::ImgMarkerFree, "ImgMarkerFree"},
        {OutputType::ImgMarkerEnhance, "ImgMarkerEnhance"},
        {OutputType::ImgObjEnhance, "ImgObjEnhance"},
        {OutputType::CoarseDepth, "CoarseDepth"},
    }};
};

template <>
struct EnumTraits<InferType> {
    static constexpr std::string_view name = "InferType";
    static constexpr std::array<EnumEntry<InferType>, 4> entries{{
        {InferType::ONNX, "ONNX"},
        {InferType::Torch, "Torch"},
        {InferType::RKNN, "RKNN"},
        {InferType::NoInfer, "NoInfer"},
    }};
};

template <>
struct EnumTraits<DAGType> {
    static constexpr std::string_view name = "DAGType";
    static constexpr std::array<EnumEntry<DAGType>, 2> entries{{
        {DAGType::Split, "Split"},
        {DAGType::AllInOne, "AllInOne"},
    }};
};

template <>
struct EnumTraits<MachineType> {
    static constexpr std::string_view name = "MachineType";
    static constexpr std::array<EnumEntry<MachineType>, 5> entries{{
        {MachineType::X86, "X86"},
        {MachineType::Jetson, "Jetson"},
        {MachineType::RK3588, "RK3588"},
        {MachineType::RDK_X5, "RDK_X5"},
        {MachineType::RK3576, "RK3576"},
    }};
};

template <>
struct EnumTraits<CameraSource> {
    static constexpr std::string_view name = "CameraSource";
    static constexpr std::array<EnumEntry<CameraSource>, 4> entries{{
        {CameraSource::CV2_MSMF, "CV2_MSMF"},
        {CameraSource::CV2_DSHOW, "CV2_DSHOW"},
        {CameraSource::CV2_V4L2, "CV2_V4L2"},
        {CameraSource::AV_V4L2, "AV_V4L2"},
    }};
};

template <class E>
concept KitEnum = requires {
    EnumTraits<E>::entries;
};

// The enumeration's name ("OutputType").
template <KitEnum E>
constexpr std::string_view enum_type_name() {
    return EnumTraits<E>::name;
}

// All members in declaration order.
template <KitEnum E>
constexpr auto enum_members() {
    constexpr auto& entries = EnumTraits<E>::entries;
    std::array<E, entries.size()> members{};
    for (std::size_t i = 0; i < entries.size(); ++i) members[i] = entries[i].member;
    return members;
}

template <KitEnum E>
constexpr int enum_value(E e) {
    return static_cast<int>(e);
}

// The member's name ("Depth"); empty for a value that is no member.
template <KitEnum E>
constexpr std::string_view enum_name(E e) {
    for (const auto& entry : EnumTraits<E>::entries) {
        if (entry.member == e) return entry.name;
    }
    return {};
}

template <KitEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    for (const auto& entry : EnumTraits<E>::entries) {
        if (entry.name == name) return entry.member;
    }
    return std::nullopt;
}

template <KitEnum E>
constexpr std::optional<E> enum_from_value(int value) {
    for (const auto& entry : EnumTraits<E>::entries) {
        if (static_cast<int>(entry.member) == value) return entry.member;
    }
    return std::nullopt;
}

// The text form used in messages: "OutputType.Depth". A value that is no member (only a cast
// can make one) is written as its number, as the plain value would be.
template <KitEnum E>
std::string to_string(E e) {
    std::string_view name = enum_name(e);
    if (name.empty()) return std::to_string(enum_value(e));
    return std::string(EnumTraits<E>::name) + "." + std::string(name);
}

template <KitEnum E>
std::ostream& operator<<(std::ostream& os, E e) {
    return os << to_string(e);
}

class SensorTypeRegistry;

// One sensor model: a member of the enumeration built from the camera files in
// halo_config_dir(). Name and value are both the file name. Two members are equal only when they
// are the same member of the same registry.
class SensorType {
public:
    // Members of the kit's registry, in the order the folder listing gave them. The first use
    // lists the folder; a listing error is thrown (and retried on the next use).
    static const std::vector<SensorType>& members();
    static std::optional<SensorType> find(std::string_view name);
    // Lookup by name; KeyError when the folder had no such file.
    static SensorType from_name(std::string_view name);

    const std::string& name() const { return *name_; }
    const std::string& value() const { return *name_; }
    std::string to_string() const { return "SensorType." + *name_; }

    friend bool operator==(const SensorType& a, const SensorType& b) { return a.name_ == b.name_; }
    friend bool operator!=(const SensorType& a, const SensorType& b) { return !(a == b); }

private:
    friend class SensorTypeRegistry;
    friend struct std::hash<SensorType>;
    explicit SensorType(const std::string* name) : name_(name) {}
    const std::string* name_;  // owned by the registry, which outlives its members
};

inline std::ostream& operator<<(std::ostream& os, const SensorType& t) {
    return os << t.to_string();
}

// The members read from one folder: its regular files (links to regular files count, sub-folders
// do not), in directory listing order, unsorted. The kit's own registry is instance(); tests build
// one from a folder of their own. Not copyable: members point into it.
class SensorTypeRegistry {
public:
    // Lists `folder` now; FileNotFoundError / OSError when it cannot be listed.
    explicit SensorTypeRegistry(const std::filesystem::path& folder);
    SensorTypeRegistry(const SensorTypeRegistry&) = delete;
    SensorTypeRegistry& operator=(const SensorTypeRegistry&) = delete;

    // The kit's registry, built once from halo_config_dir().
    static const SensorTypeRegistry& instance();

    const std::vector<SensorType>& members() const { return members_; }
    std::optional<SensorType> find(std::string_view name) const;
    SensorType at(std::string_view name) const;  // KeyError when absent

private:
    std::vector<std::unique_ptr<const std::string>> names_;
    std::vector<SensorType> members_;
};

}  // namespace tavex

template <>
struct std::hash<tavex::SensorType> {
    std::size_t operator()(const tavex::SensorType& t) const noexcept {
        return std::hash<const void*>()(t.name_);
    }
};
