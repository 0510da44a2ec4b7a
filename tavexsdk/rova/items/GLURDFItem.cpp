/*
 * Loads a URDF robot description into a tree of scene items and moves its parts by joint values.
 * load reads every link first, building a GLLinkItem with its visuals: mesh files through
 * GLModelItem, and boxes, cylinders and spheres through GLMeshItem. It then reads the joints; each
 * Joint hangs its child link under its parent link and gives the child the joint's origin times
 * its motion. The first link left without a parent becomes base_link and the robot's own child.
 * Links and joints are kept in tables in order of first appearance, where a repeated name replaces
 * the earlier entry in place. Changes to joints and links made through the robot run under the
 * host view's change guard.
 */
#include "rova/items/GLURDFItem.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <map>

#include "rova/HostView.h"
#include "rova/items/GLAxisItem.h"
#include "rova/items/GLMeshItem.h"
#include "rova/items/GLModelItem.h"
#include "rova/items/MeshData.h"
#include "utils/errors.h"
#include "utils/outsideFiles.h"
#include "utils/value/value.h"

namespace fs = std::filesystem;

namespace rova {

using tavex::NdArray;

// ---------------------------------------------------------------------------------------------
// Links

GLLinkItem::GLLinkItem(std::optional<std::string> name_, std::shared_ptr<GLGraphicsItem> parent)
    : GLGraphicsItem(std::move(parent)), name(std::move(name_)) {}

std::shared_ptr<GLLinkItem> GLLinkItem::create(
    std::optional<std::string> name, const std::vector<std::shared_ptr<GLGraphicsItem>>& mesh,
    bool axis_visiable, std::shared_ptr<GLGraphicsItem> parentItem) {
    // The axis item is added as a child before any visual; null visuals are skipped.
    auto link =
        adopt(std::shared_ptr<GLLinkItem>(new GLLinkItem(std::move(name), std::move(parentItem))));
    link->axis = GLAxisItem::create({.size = Vector3(0.12, 0.12, 0.12), .tip_size = 0.12});
    link->axis->setVisible(axis_visiable);
    link->addChildItem(link->axis);
    for (const auto& m : mesh)
        if (m) link->add_visual_model(m);
    return link;
}

std::vector<std::shared_ptr<GLLinkItem>> GLLinkItem::childLinks() const {
    // Only link children are returned; the axis and visual items are left out.
    std::vector<std::shared_ptr<GLLinkItem>> out;
    for (const auto& child : childItems())
        if (auto link = std::dynamic_pointer_cast<GLLinkItem>(child)) out.push_back(link);
    return out;
}

void GLLinkItem::add_visual_model(const std::shared_ptr<GLGraphicsItem>& mesh) {
    _visual_models.push_back(mesh);
    addChildItem(mesh);
}

namespace {

// A visual is a lit mesh item (a shape) or a model item (a mesh file).
void setVisualOpacity(GLGraphicsItem& item, double opacity) {
    // An item of neither type keeps its opacity.
    if (auto* mesh = dynamic_cast<GLMeshItem*>(&item)) mesh->setMaterialData({.opacity = opacity});
    if (auto* model = dynamic_cast<GLModelItem*>(&item))
        model->setMaterialData({.opacity = opacity});
}

}  // namespace

void GLLinkItem::set_data(std::optional<bool> axis_visiable, std::optional<bool> visual_visiable) {
    // Showing the axis drops the visuals to half opacity; hiding it sets them back to 1.0.
    if (axis_visiable) {
        axis->setVisible(*axis_visiable);
        for (const auto& visual : _visual_models)
            setVisualOpacity(*visual, *axis_visiable ? 0.5 : 1.0);
    }
    if (visual_visiable)
        for (const auto& visual : _visual_models) visual->setVisible(*visual_visiable);
}

// ---------------------------------------------------------------------------------------------
// Joints

Joint::Joint(std::string name_, std::shared_ptr<GLLinkItem> parent_,
             std::shared_ptr<GLLinkItem> child_, std::string type_, std::optional<Vec3d> axis_,
             std::optional<Limit> limit_, std::optional<Matrix4x4> origin_, double value)
    : name(std::move(name_)),
      parent(std::move(parent_)),
      child(std::move(child_)),
      type(std::move(type_)),
      axis(axis_),
      limit(limit_),
      origin(origin_.value_or(Matrix4x4())),
      _value(value) {
    TAVEX_ASSERT(
        type == "revolute" || type == "prismatic" || type == "fixed" || type == "continuous",
        "type must be revolute, prismatic or fixed");
    // The checks run before anything is parented, so a rejected joint changes no item.
    if (!parent || !child) throw tavex::TypeError("joint " + name + " needs a parent and a child");
    if (!limit) throw tavex::TypeError("joint " + name + " has no limit");
    if (type != "fixed" && !axis) throw tavex::TypeError("joint " + name + " has no axis");
    // A link under itself would make every walk up or down the tree endless.
    for (const GLGraphicsItem* p = parent.get(); p != nullptr; p = p->parentItem())
        if (p == child.get())
            throw tavex::ValueError(fmt::format("joint {} would make link {} its own ancestor",
                                                name, child->name.value_or("?")));
    // The child's transform is set before it is hung under the parent.
    set_value(_value);
    parent->addChildItem(child);
}

void Joint::set_value(double value) {
    // NaN leaves the value and the transform unchanged.
    if (std::isnan(value)) return;
    // Clamped into the limit: with limit [-1.57, 1.57], a value of 2.0 becomes 1.57. The
    // constructor has already required a limit.
    _value = std::min((*limit)[1], std::max((*limit)[0], value));
    Matrix4x4 motion;
    if (type == "revolute" || type == "continuous") {
        // Values are radians; they are turned into degrees with rad2deg for the angle passed to
        // fromAxisAndAngle. A fixed joint keeps the identity motion.
        motion = Matrix4x4::fromAxisAndAngle((*axis)[0], (*axis)[1], (*axis)[2], rad2deg * _value);
    } else if (type == "prismatic") {
        // Translation along the axis scaled by the value: axis (0, 0, 1) with value 0.2 moves the
        // child 0.2 along z.
        motion.moveto((*axis)[0] * _value, (*axis)[1] * _value, (*axis)[2] * _value);
    }
    child->setTransform(origin * motion);
}

void Joint::set_origin(const Matrix4x4& origin_) {
    origin = origin_;
    // Reapplies the current value, so the new origin takes effect at once.
    set_value(_value);
}

// ---------------------------------------------------------------------------------------------
// Placement helpers

std::vector<double> parse_numbers(std::string_view text) {
    std::vector<double> out;
    std::size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // Tokens are split on whitespace: "0 +1.5  -2" gives [0, 1.5, -2], "1,2" is an error, and
    // empty text gives an empty list.
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        if (i == text.size()) break;
        std::size_t end = i;
        while (end < text.size() && !blank(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        // from_chars takes no leading '+'; a number may still carry one.
        const std::string_view digits = token.front() == '+' ? token.substr(1) : token;
        double v = 0.0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // The whole token must be consumed and the value finite, so "inf", "nan" and "1.5x" are
        // rejected.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(v))
            throw tavex::ValueError(fmt::format("could not convert string to float: '{}'", token));
        out.push_back(v);
        i = end;
    }
    return out;
}

Matrix4x4 fromRpyXyz(const std::vector<double>& rpy, const std::vector<double>& xyz) {
    // Only the first three entries of each list are used.
    if (rpy.size() < 3 || xyz.size() < 3)
        throw tavex::ValueError("an origin needs three angles and three coordinates");
    Matrix4x4 m;
    m.rotate(Quaternion::fromEulerAnglesOrder(rpy[0], rpy[1], rpy[2], {2, 1, 0}));
    m.moveto(xyz[0], xyz[1], xyz[2]);
    return m;
}

// ---------------------------------------------------------------------------------------------
// The reader

namespace {

using tinyxml2::XMLElement;

const char* required(const XMLElement* el, const char* attr) {
    // A missing attribute is a KeyError naming the element and the attribute.
    const char* v = el->Attribute(attr);
    if (v == nullptr)
        throw tavex::KeyError(fmt::format("<{}> has no attribute '{}'", el->Name(), attr));
    return v;
}

const XMLElement* requiredChild(const XMLElement* el, const char* tag) {
    const XMLElement* child = el->FirstChildElement(tag);
    if (child == nullptr) throw tavex::ValueError(fmt::format("<{}> has no <{}>", el->Name(), tag));
    return child;
}

// How many numbers an attribute must hold: lists (rpy, xyz, scale, rgba) hold at least their
// count and only the first ones are used, as published descriptions rely on; a box size and a
// single number hold exactly theirs.
enum class Count { AtLeast, Exactly };

// Every number the reader takes from the file comes through here: `count` numbers (at least or
// exactly) in the attribute `attr` of `el`, else a ValueError that names both; the first `count`
// are returned. An absent attribute reads `fallback`, or is a KeyError when there is none.
std::vector<double> numbersOf(const XMLElement* el, const char* attr, std::size_t count, Count rule,
                              const char* fallback = nullptr) {
    const char* v = el->Attribute(attr);
    const char* text = v != nullptr ? v : fallback;
    // The attribute wins over the fallback; with neither, required throws the KeyError.
    if (text == nullptr) text = required(el, attr);
    std::vector<double> numbers;
    try {
        numbers = parse_numbers(text);
    } catch (const tavex::ValueError& e) {
        // The parse error is thrown again with the element and attribute names prefixed.
        throw tavex::ValueError(fmt::format("<{}> attribute '{}': {}", el->Name(), attr, e.what()));
    }
    // With AtLeast, "1 0 0 1 0.5" for rgba passes and keeps four; with Exactly, a box size of "1 2
    // 3 4" fails.
    if (numbers.size() < count || (rule == Count::Exactly && numbers.size() != count))
        throw tavex::ValueError(fmt::format(
            "<{}> attribute '{}' must hold {}{} number{}, not '{}'", el->Name(), attr,
            rule == Count::AtLeast ? "at least " : "", count, count == 1 ? "" : "s", text));
    numbers.resize(count);
    return numbers;
}

double numberOf(const XMLElement* el, const char* attr) {
    return numbersOf(el, attr, 1, Count::Exactly)[0];
}

Matrix4x4 placement(const XMLElement* origin) {
    std::vector<double> rpy = numbersOf(origin, "rpy", 3, Count::AtLeast, "0 0 0");
    // The file gives angles in radians, and they are turned into degrees for fromRpyXyz; 1.5708
    // becomes about 90.
    for (double& a : rpy) a *= rad2deg;
    return fromRpyXyz(rpy, numbersOf(origin, "xyz", 3, Count::AtLeast, "0 0 0"));
}

}  // namespace

template <class T>
void GLURDFItem::store(Table<T>& table, const std::string& name, std::shared_ptr<T> value) {
    // Linear search by name: a known name keeps its place with the new value, a new one is
    // appended.
    for (auto& entry : table)
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    table.emplace_back(name, std::move(value));
}

GLURDFItem::GLURDFItem(const GLURDFItemOptions& o)
    : _lights(o.lights), _up_axis(o.up_axis), _glOptions(o.glOptions) {}

std::shared_ptr<GLURDFItem> GLURDFItem::create(GLURDFItemOptions options) {
    auto robot = adopt(std::shared_ptr<GLURDFItem>(new GLURDFItem(options)));
    // Parenting happens after load, so an exception in load leaves the given parent untouched.
    robot->load(options);
    // Joined only once the robot is whole: a failed load leaves nothing behind in the parent.
    if (options.parentItem) options.parentItem->addChildItem(robot);
    return robot;
}

std::shared_ptr<GLGraphicsItem> GLURDFItem::meshVisual(const std::string& filename) {
    // Package names need a package index this reader does not have: say so rather than reading
    // them as folder names.
    if (filename.starts_with("package://")) {
        tavex::warn("UserWarning",
                    fmt::format("mesh '{}': package:// names are not resolved by this reader; "
                                "name the file relative to the URDF's folder: visual skipped",
                                filename));
        return nullptr;
    }
    // Joined to the description's folder as written, ".." included (urdf/ beside meshes/); an
    // absolute name stands for itself. The model loader reads it as a regular file only, and the
    // files it names only from its own folder and the robot's asset folders.
    return GLModelItem::create(_base_dir / fs::path(filename), {.lights = _lights,
                                                                .up_axis = _up_axis,
                                                                .glOptions = _glOptions,
                                                                .asset_roots = asset_roots_});
}

void GLURDFItem::load(const GLURDFItemOptions& o) {
    const fs::path given = o.urdf_path;
    std::error_code ec;
    if (fs::is_regular_file(given, ec)) {
        _urdf_path = given;
    } else {
        // A path that is not a file is taken as a folder holding a description named after it;
        // "robots/arm/" has an empty filename, so its parent path gives robots/arm/arm.urdf.
        const fs::path folder = given.filename().empty() ? given.parent_path() : given;
        _urdf_path = folder / (folder.stem().string() + ".urdf");
    }
    _base_dir = _urdf_path.parent_path();
    // The description's folder comes first ("." when the path has none), followed by the caller's
    // asset folders.
    asset_roots_ = {_base_dir.empty() ? fs::path(".") : _base_dir};
    asset_roots_.insert(asset_roots_.end(), o.asset_roots.begin(), o.asset_roots.end());
    if (!fs::is_regular_file(_urdf_path, ec))
        throw tavex::FileNotFoundError(
            fmt::format("[Errno 2] No such file or directory: '{}'", _urdf_path.string()));

    const std::string text = tavex::read_regular_file(_urdf_path);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        throw tavex::ValueError(fmt::format("{}: {}", _urdf_path.string(), doc.ErrorStr()));
    const XMLElement* root = doc.RootElement();
    if (root == nullptr) throw tavex::ValueError(_urdf_path.string() + ": no root element");

    for (const XMLElement* el = root->FirstChildElement("link"); el != nullptr;
         el = el->NextSiblingElement("link")) {
        const std::string name = required(el, "name");
        std::vector<std::shared_ptr<GLGraphicsItem>> visuals;
        for (const XMLElement* v = el->FirstChildElement("visual"); v != nullptr;
             v = v->NextSiblingElement("visual")) {
            const XMLElement* origin = v->FirstChildElement("origin");
            // A visual without an origin gets the identity placement.
            const Matrix4x4 origin_tf = origin != nullptr ? placement(origin) : Matrix4x4();
            const XMLElement* geometry = requiredChild(v, "geometry");
            std::shared_ptr<GLGraphicsItem> item;
            if (const XMLElement* mesh = geometry->FirstChildElement("mesh")) {
                const std::string filename = required(mesh, "filename");
                const std::vector<double> s = numbersOf(mesh, "scale", 3, Count::AtLeast, "1 1 1");
                item = meshVisual(filename);
                if (!item) continue;
                // The scale is set before the origin transform is applied.
                item->scale(s[0], s[1], s[2]);
                item->applyTransform(origin_tf, false);
                visuals.push_back(item);
                continue;
            }
            // This grey material is used when the visual has no material element.
            auto material = std::make_shared<Material>(
                MaterialOptions{.ambient = {0.4, 0.4, 0.4}, .diffuse = {0.7, 0.7, 0.7}});
            if (const XMLElement* mat = v->FirstChildElement("material")) {
                // A material without a colour falls back to this grey, fully opaque.
                std::vector<double> rgba = {0.7, 0.7, 0.7, 1.0};
                if (const XMLElement* color = mat->FirstChildElement("color"))
                    rgba = numbersOf(color, "rgba", 4, Count::AtLeast);
                // Ambient is 0.6 of the colour, diffuse the colour itself and the opacity its
                // alpha: rgba 1 0 0 1 gives ambient (0.6, 0, 0).
                material->set_data(std::vector<double>{rgba[0] * 0.6, rgba[1] * 0.6, rgba[2] * 0.6},
                                   std::vector<double>{rgba[0], rgba[1], rgba[2]}, std::nullopt,
                                   std::nullopt, rgba[3]);
            }
            GLMeshItemOptions shape{
                .lights = _lights, .material = material, .glOptions = _glOptions};
            if (const XMLElement* box = geometry->FirstChildElement("box")) {
                const std::vector<double> size = numbersOf(box, "size", 3, Count::Exactly);
                const TriangleList t = cube(size[0], size[1], size[2]);
                shape.vertexes = t.verts;
                shape.normals = t.normals;
            } else if (const XMLElement* cyl = geometry->FirstChildElement("cylinder")) {
                const double r = numberOf(cyl, "radius"), len = numberOf(cyl, "length");
                MeshArrays c = cylinder({r, r}, len, 1, 20);
                float* p = c.verts.ptr<float>();
                // Each vertex's z is moved down by half the length: a length of 0.4 shifts z by
                // -0.2.
                for (int64_t i = 0; i < c.verts.shape()[0]; ++i)
                    p[i * 3 + 2] = static_cast<float>(p[i * 3 + 2] - len / 2);
                shape.vertexes = c.verts;
                shape.indices = c.faces;
            } else if (const XMLElement* sph = geometry->FirstChildElement("sphere")) {
                MeshArrays s = sphere(numberOf(sph, "radius"), 16, 16, true);
                shape.vertexes = s.verts;
                shape.indices = s.faces;
                shape.normals = s.norms;
            } else {
                continue;  // a shape this reader does not know: the visual is dropped
            }
            item = GLMeshItem::create(shape);
            item->applyTransform(origin_tf, false);
            visuals.push_back(item);
        }
        // A repeated link name replaces the earlier entry in place; the loop below then finds the
        // stored link and applies the caller's visibility.
        store(_links, name, GLLinkItem::create(name, visuals));
        for (auto& [key, link] : _links)
            if (key == name) link->set_data(o.axis_visiable, o.visual_visiable);
    }

    // A map of child link names, so a second joint for the same child is caught before it can
    // reparent it.
    std::map<std::string, std::string> parent_joint;  // child link -> the joint it hangs under
    for (const XMLElement* el = root->FirstChildElement("joint"); el != nullptr;
         el = el->NextSiblingElement("joint")) {
        const std::string name = required(el, "name");
        const char* type_attr = el->Attribute("type");
        // A missing type reads as empty and fails as an unknown type below, after the links have
        // been looked up.
        const std::string type = type_attr != nullptr ? type_attr : "";
        // Unlike a visual, a joint must have an origin element.
        const Matrix4x4 origin = placement(requiredChild(el, "origin"));
        auto linkNamed = [&](const char* tag) {
            const std::string link = required(requiredChild(el, tag), "link");
            // An unknown link name is a KeyError from get_link.
            return get_link(link);
        };
        auto parent = linkNamed("parent");
        auto child = linkNamed("child");
        // A link hangs under one joint: a second one would move it and leave the first joint
        // naming a parent the link no longer has.
        const auto [hung, first] = parent_joint.emplace(child->name.value_or(""), name);
        if (!first)
            throw tavex::ValueError(fmt::format("link '{}' has two parent joints, '{}' and '{}'",
                                                hung->first, hung->second, name));
        std::optional<Vec3d> axis;
        Limit limit{0.0, 0.0};
        // Movable joints need an axis; continuous joints get a fixed range of -1000 to 1000
        // instead of a limit element.
        if (type == "revolute" || type == "prismatic" || type == "continuous") {
            const std::vector<double> xyz =
                numbersOf(requiredChild(el, "axis"), "xyz", 3, Count::AtLeast);
            axis = Vec3d{xyz[0], xyz[1], xyz[2]};
            if (type == "continuous") {
                limit = {-1000.0, 1000.0};
            } else {
                const XMLElement* lim = requiredChild(el, "limit");
                limit = {numberOf(lim, "lower"), numberOf(lim, "upper")};
            }
        } else if (type != "fixed") {
            throw tavex::ValueError(fmt::format("joint {}: unknown type '{}'", name, type));
        }
        // The Joint constructor clamps the value, sets the child's transform and parents it. A
        // repeated joint name replaces the earlier table entry.
        store(_joints, name,
              std::make_shared<Joint>(name, parent, child, type, axis, limit, origin));
    }

    // Table order decides: the first link that no joint placed under a parent becomes the base.
    for (auto& [key, link] : _links)
        if (link->parentItem() == nullptr) {
            addChildItem(link);
            base_link = link;
            break;
        }
    if (!base_link) throw tavex::ValueError("No base link found");
}

// ---------------------------------------------------------------------------------------------
// The robot's operations

template <class F>
void GLURDFItem::underViewLock(F&& change) {
    // The guard is held only while the change runs.
    const HostView::ChangeGuard hold(static_cast<const GLGraphicsItem&>(*this));
    change();
}

namespace {

template <class T>
std::shared_ptr<T> pick(const std::vector<std::shared_ptr<T>>& list, const ItemRef& ref,
                        const char* what) {
    // Used only for integer references; get_joint and get_link handle names before calling this.
    const int64_t pos = std::get<int64_t>(ref);
    const auto n = static_cast<int64_t>(list.size());
    // Negative indexes count from the end: with 5 entries, -1 gives 4, while -6 and 5 are
    // IndexErrors.
    const int64_t at = pos < 0 ? pos + n : pos;
    if (at < 0 || at >= n)
        throw tavex::IndexError(fmt::format("{} index {} out of range", what, pos));
    return list[static_cast<std::size_t>(at)];
}

}  // namespace

std::shared_ptr<Joint> GLURDFItem::get_joint(const ItemRef& name) const {
    if (const auto* key = std::get_if<std::string>(&name)) {
        for (const auto& [k, joint] : _joints)
            if (k == *key) return joint;
        throw tavex::KeyError(*key);
    }
    // An integer index counts movable joints only, in table order.
    return pick(get_joints(true), name, "joint");
}

void GLURDFItem::set_joint(const ItemRef& name, double value) {
    auto joint = get_joint(name);
    underViewLock([&] { joint->set_value(value); });
}

void GLURDFItem::set_joints(const std::vector<double>& values) {
    const auto movable = get_joints(true);
    underViewLock([&] {
        // Extra values are ignored; with fewer values, the remaining joints keep their values.
        for (std::size_t i = 0; i < std::min(values.size(), movable.size()); ++i)
            movable[i]->set_value(values[i]);
    });
}

std::vector<std::shared_ptr<Joint>> GLURDFItem::get_joints(bool movable) const {
    std::vector<std::shared_ptr<Joint>> out;
    for (const auto& [k, joint] : _joints)
        if (!movable || joint->type != "fixed") out.push_back(joint);
    return out;
}

std::vector<tavex::Value> GLURDFItem::get_joints_attr(std::string_view attr, bool movable) const {
    static const std::vector<std::string_view> known = {"name", "parent", "child",  "type",
                                                        "axis", "limit",  "origin", "value"};
    // An unknown attribute fails before any joint is read; "value" is handled by the last branch.
    if (std::find(known.begin(), known.end(), attr) == known.end())
        throw tavex::AttributeError(fmt::format("'Joint' object has no attribute '{}'", attr));
    auto numbers = [](const double* p, std::size_t n) {
        std::vector<tavex::Value> list;
        for (std::size_t i = 0; i < n; ++i) list.emplace_back(p[i]);
        return tavex::Value::list(std::move(list));
    };
    std::vector<tavex::Value> out;
    for (const auto& joint : get_joints(movable)) {
        if (attr == "name") {
            out.emplace_back(joint->name);
        } else if (attr == "type") {
            out.emplace_back(joint->type);
        } else if (attr == "parent" || attr == "child") {
            const auto& link = attr == "parent" ? joint->parent : joint->child;
            out.push_back(link->name ? tavex::Value(*link->name) : tavex::Value());
        } else if (attr == "axis") {
            out.push_back(joint->axis ? numbers(joint->axis->data(), 3) : tavex::Value());
        } else if (attr == "limit") {
            out.push_back(joint->limit ? numbers(joint->limit->data(), 2) : tavex::Value());
        } else if (attr == "origin") {
            // The origin is given as a flat list of the matrix's numbers.
            const auto rows = joint->origin.array();
            out.push_back(numbers(rows.data(), rows.size()));
        } else {
            out.emplace_back(joint->value());
        }
    }
    return out;
}

std::vector<std::string> GLURDFItem::get_links_name() const {
    std::vector<std::string> out;
    for (const auto& [k, link] : _links) out.push_back(k);
    return out;
}

std::shared_ptr<GLLinkItem> GLURDFItem::get_link(const ItemRef& name) const {
    if (const auto* key = std::get_if<std::string>(&name)) {
        for (const auto& [k, link] : _links)
            if (k == *key) return link;
        throw tavex::KeyError(*key);
    }
    // An integer index counts every link in table order.
    std::vector<std::shared_ptr<GLLinkItem>> all;
    for (const auto& [k, link] : _links) all.push_back(link);
    return pick(all, name, "link");
}

void GLURDFItem::set_link(const ItemRef& name, std::optional<bool> axis_visiable,
                          std::optional<bool> visual_visiable) {
    auto link = get_link(name);
    underViewLock([&] { link->set_data(axis_visiable, visual_visiable); });
}

Matrix4x4 GLURDFItem::get_link_tf(const ItemRef& name) const {
    // The transform of the link's axis item, which is a child of the link.
    return get_link(name)->axis->transform(false);
}

void GLURDFItem::add_link(const std::shared_ptr<GLLinkItem>& link, const ItemRef& parent_link,
                          const std::string& joint_name, const std::string& joint_type,
                          const std::vector<double>& joint_axis,
                          const std::vector<double>& joint_limit,
                          const std::optional<Matrix4x4>& origin) {
    // Arguments are checked before the lock is taken.
    if (!link || !link->name) throw tavex::TypeError("add_link needs a link that has a name");
    if (joint_axis.size() != 3) throw tavex::TypeError("joint_axis must hold three numbers");
    if (joint_limit.size() != 2) throw tavex::TypeError("joint_limit must hold two numbers");
    underViewLock([&] {
        // A snapshot of the table, restored if the parent lookup or the Joint constructor throws.
        const Table<GLLinkItem> saved = _links;
        store(_links, *link->name, link);
        try {
            auto parent = get_link(parent_link);
            auto joint = std::make_shared<Joint>(joint_name, parent, link, joint_type,
                                                 Vec3d{joint_axis[0], joint_axis[1], joint_axis[2]},
                                                 Limit{joint_limit[0], joint_limit[1]}, origin);
            store(_joints, joint_name, joint);
        } catch (...) {
            _links = saved;  // no link stored without its joint
            throw;
        }
    });
}

void GLURDFItem::print_links() const {
    std::cout << _urdf_path.string() << "\n";
    // Depth-first from the base link, indented one space more per level.
    std::vector<std::pair<std::shared_ptr<GLLinkItem>, int>> stack = {{base_link, 1}};
    while (!stack.empty()) {
        auto [link, level] = stack.back();
        stack.pop_back();
        std::cout << std::string(static_cast<std::size_t>(level), ' ') << link->name.value_or("")
                  << "\n";
        const auto children = link->childLinks();
        // Children are pushed in reverse so that they print in their own order.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.emplace_back(*it, level + 1);
    }
    std::cout << "\n";
}

void GLURDFItem::print_joints() const {
    auto list = [](const double* p, std::size_t n) {
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + tavex::py_float_repr(p[i]);
        return s + "]";
    };
    // One line per joint in table order, including fixed joints, with None for an absent axis or
    // limit.
    for (const auto& [key, joint] : _joints) {
        std::cout << key << " | " << joint->type
                  << " | val: " << tavex::py_float_repr(joint->value())
                  << " | axis: " << (joint->axis ? list(joint->axis->data(), 3) : "None")
                  << " | limit: " << (joint->limit ? list(joint->limit->data(), 2) : "None")
                  << "\n";
    }
    std::cout << "\n";
}

}  // namespace rova
