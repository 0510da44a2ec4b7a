// A robot read from a URDF description, shown as a tree of scene items.
//
//   GLLinkItem  one node per link: its visual items and a small axis gizmo as children, and the
//               child links that joints attach;
//   Joint       hangs a child link under its parent link and places it at origin x motion(value)
//               (a rotation about `axis` for revolute/continuous joints, radians; a translation
//               along it for prismatic ones);
//   GLURDFItem  the robot: reads the file, holds links and joints by name, poses the joints.
//
//   auto arm = rova::GLURDFItem::create({.urdf_path = "robots/arm", .lights = {sun}});
//   arm->set_joints({0.3, -0.5, 0.02});           // the movable joints, in file order
//   rova::Matrix4x4 tool = arm->get_link_tf("tool");
//
// Outside files are read defensively: regular files only (a FIFO is refused, not waited on), XML
// without DTD or external entities (tinyxml2), numbers parsed independently of the C locale, mesh
// files joined to the URDF's folder as named (".." included; an absolute name stands for itself)
// and imported by the model loader in a process of its own (Mesh::load_model), the files a mesh
// names read only from its own folder, the URDF's folder or a caller-given asset root, and a
// joint that would make a link its own ancestor is refused.
//
// Threads: changes (set_joint, set_joints, set_link, add_link) take the write side of the host
// view's lock while the robot is in a view, so that a paint in another thread sees all of a change
// or none; a robot that the GUI thread moves to another view (or whose view it destroys) while a
// change waits is followed there. Called from inside a paint of that view (an item's paint, a
// paint callback) they run at once instead (HostView::ChangeGuard).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rova/GLGraphicsItem.h"
#include "rova/transform3d.h"
#include "utils/value/value.h"

namespace rova {

class GLAxisItem;
class PointLight;

inline constexpr double rad2deg = 180.0 / std::numbers::pi;

// ---------------------------------------------------------------------------------------------
// Links

class GLLinkItem : public GLGraphicsItem {
public:
    // The gizmo (size 0.12, tip size 0.12) comes first among the children, then the visuals.
    static std::shared_ptr<GLLinkItem> create(
        std::optional<std::string> name = std::nullopt,
        const std::vector<std::shared_ptr<GLGraphicsItem>>& mesh = {}, bool axis_visiable = false,
        std::shared_ptr<GLGraphicsItem> parentItem = nullptr);

    // The children that are links, in child order.
    std::vector<std::shared_ptr<GLLinkItem>> childLinks() const;
    void add_visual_model(const std::shared_ptr<GLGraphicsItem>& mesh);
    // Shows or hides the gizmo (also setting every visual's opacity to 0.5 while it shows, 1 once
    // hidden) and the visuals; an absent argument changes nothing.
    void set_data(std::optional<bool> axis_visiable = std::nullopt,
                  std::optional<bool> visual_visiable = std::nullopt);

    std::optional<std::string> name;
    std::shared_ptr<GLAxisItem> axis;
    std::vector<std::shared_ptr<GLGraphicsItem>> _visual_models;

protected:
    GLLinkItem(std::optional<std::string> name, std::shared_ptr<GLGraphicsItem> parentItem);
};

// ---------------------------------------------------------------------------------------------
// Joints

using Limit = std::array<double, 2>;

class Joint {
public:
    // `type` is "revolute", "prismatic", "fixed" or "continuous" (else AssertionError "type must
    // be revolute, prismatic or fixed"); `limit` is needed by every type and `axis` by the moving
    // ones (TypeError). A child that is the parent or one of its ancestors is a ValueError. All
    // checks come before anything changes; then the value is applied (clipped) and the child is
    // attached under the parent. An absent origin is the identity.
    Joint(std::string name, std::shared_ptr<GLLinkItem> parent, std::shared_ptr<GLLinkItem> child,
          std::string type, std::optional<Vec3d> axis = std::nullopt,
          std::optional<Limit> limit = std::nullopt, std::optional<Matrix4x4> origin = std::nullopt,
          double _value = 0.0);

    double value() const { return _value; }
    // NaN: nothing. Otherwise clipped to min(upper, max(lower, value)) and the child placed at
    // origin x motion.
    void set_value(double value);
    void set_origin(const Matrix4x4& origin);

    std::string name;
    std::shared_ptr<GLLinkItem> parent, child;
    std::string type;
    std::optional<Vec3d> axis;
    std::optional<Limit> limit;
    Matrix4x4 origin;

private:
    double _value;
};

// ---------------------------------------------------------------------------------------------
// Placement helpers of the reader

// Rz(rpy[2]) Ry(rpy[1]) Rx(rpy[0]) (degrees) with translation xyz; the first three numbers of each
// are used (fewer: ValueError).
Matrix4x4 fromRpyXyz(const std::vector<double>& rpy, const std::vector<double>& xyz);
// Whitespace-separated decimal numbers, read the same whatever the C locale (ValueError for a
// token that is not a finite number).
std::vector<double> parse_numbers(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The robot

struct GLURDFItemOptions {
    std::filesystem::path urdf_path;  // the file, or a folder holding <folder stem>.urdf
    std::vector<std::shared_ptr<PointLight>> lights{};
    std::string up_axis = "z";  // of every mesh file
    GLOptionsArg glOptions = std::string("translucent");
    std::shared_ptr<GLGraphicsItem> parentItem{};
    bool axis_visiable = false;
    std::optional<bool> visual_visiable{};
    // Further folders the files a mesh names (material libraries, textures) may come from, e.g.
    // the package folder of a urdf/, meshes/, materials/ layout; the URDF's folder and each
    // mesh file's own folder always are such folders. Mesh files themselves are read where the
    // description names them.
    std::vector<std::filesystem::path> asset_roots{};
};

// A joint or link by name, or by position (negative from the end): joint positions count the
// movable joints only, link positions all links.
using ItemRef = std::variant<int64_t, std::string>;

class GLURDFItem : public GLGraphicsItem {
public:
    // Reads the description; any failure leaves with an error and no robot ("No base link found"
    // when no link is without a parent).
    static std::shared_ptr<GLURDFItem> create(GLURDFItemOptions options);

    void set_joint(const ItemRef& name, double value);
    std::shared_ptr<Joint> get_joint(const ItemRef& name) const;
    // The movable joints in order take the values in order; the shorter list decides.
    void set_joints(const std::vector<double>& values);
    std::vector<std::shared_ptr<Joint>> get_joints(bool movable = true) const;
    // "name", "type" (text), "parent", "child" (the links' names), "axis", "limit" (lists of
    // floats, or None), "origin" (the 16 values row by row), "value"; AttributeError otherwise.
    std::vector<tavex::Value> get_joints_attr(std::string_view attr, bool movable = true) const;
    std::vector<std::string> get_links_name() const;
    void set_link(const ItemRef& name, std::optional<bool> axis_visiable = std::nullopt,
                  std::optional<bool> visual_visiable = std::nullopt);
    std::shared_ptr<GLLinkItem> get_link(const ItemRef& name) const;
    // The link's frame in world coordinates (a new matrix).
    Matrix4x4 get_link_tf(const ItemRef& name) const;
    // Attaches `link` (stored under its name) under the link `parent_link` by a new joint. A joint
    // that cannot be made leaves neither the link nor the joint stored.
    void add_link(const std::shared_ptr<GLLinkItem>& link, const ItemRef& parent_link,
                  const std::string& joint_name, const std::string& joint_type,
                  const std::vector<double>& joint_axis, const std::vector<double>& joint_limit,
                  const std::optional<Matrix4x4>& origin = std::nullopt);
    // The URDF path, the link tree (one more blank per level, the base at one), an empty line.
    void print_links() const;
    // "name | type | val: v | axis: [x, y, z] | limit: [lo, hi]" per joint, then an empty line.
    void print_joints() const;

    std::shared_ptr<GLLinkItem> base_link;
    const std::filesystem::path& urdf_path() const { return _urdf_path; }
    const std::filesystem::path& base_dir() const { return _base_dir; }

protected:
    explicit GLURDFItem(const GLURDFItemOptions& options);

private:
    template <class T>
    using Table = std::vector<std::pair<std::string, std::shared_ptr<T>>>;

    void load(const GLURDFItemOptions& options);
    std::shared_ptr<GLGraphicsItem> meshVisual(const std::string& filename);
    template <class T>
    static void store(Table<T>& table, const std::string& name, std::shared_ptr<T> value);
    // Runs `change` under the ChangeGuard of the view the robot is in (none when in no view).
    template <class F>
    void underViewLock(F&& change);

    std::vector<std::shared_ptr<PointLight>> _lights;
    std::string _up_axis;
    GLOptionsArg _glOptions;
    std::filesystem::path _urdf_path, _base_dir;
    std::vector<std::filesystem::path> asset_roots_;
    Table<GLLinkItem> _links;
    Table<Joint> _joints;
    friend struct UrdfReader;
};

}  // namespace rova
