/*
 * Builds a gel shaped as a patch of an ellipsoid of revolution, keeps its rest shape on the CPU
 * and draws it through a child GLMeshItem. create stores the rest map and the triangle list, then
 * calls setGeometry for the vertices, normals and neighbour table, and only then makes the child
 * mesh from them. setData pushes the rest vertices along their normals and writes smoothed
 * vertices and normals into that child. A second, depth-only pass maps any geometry into the gel's
 * (azimuth, polar angle, normal offset) space: tableLocked builds a lookup table, initializeGL
 * uploads it as a texture, and updateGL sends the ranges at each paint. The geometry fields and
 * the texture pointer are read and written under _lock.
 */
#include "rova/experimental/GLEllipseItem.h"

#include <epoxy/gl.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "halo/ellipseGeometry.h"
#include "halo/kernels.h"
#include "rova/experimental/gelGeometry.h"
#include "rova/items/shader.h"
#include "rova/items/texture.h"
#include "utils/errors.h"
#include "utils/linspace.h"

namespace rova::experimental {

// Per vertex, this moves the point into the gel frame, takes radius r in the x-z plane and height
// y, and scales them by r_range and y_range into texture coordinates (u from y, v from r, matching
// the table's columns and rows). It then reads (polar angle, offset) from the table and takes
// azimuth as pi minus atan(z, x). Clip x maps the upper phi bound to -1 and the lower to +1, clip
// y puts the lower theta bound at +1 (top), and clip z maps t_range onto -1..1, so the depth
// buffer records the normal offset.
const char* const xyz_to_param_shader_str = R"(
#version 330 core
layout (location = 0) in vec3 aPos;
uniform mat4 view;
uniform mat4 proj;
uniform mat4 model;
uniform sampler2D params_tex;
uniform vec2 r_range;
uniform vec2 y_range;
uniform vec2 phi_range;
uniform vec2 t_range;
uniform vec2 theta_range;

void main() {
    vec4 p = view * model * vec4(aPos, 1.0);
    float r = sqrt(p.x * p.x + p.z * p.z);
    vec2 uv = vec2((p.y - y_range.x) / (y_range.y - y_range.x),
                   (r - r_range.x) / (r_range.y - r_range.x));
    vec2 theta_t = texture(params_tex, uv).xy;
    float phi = 3.1415926535 - atan(p.z, p.x);
    float x = 2.0 * (phi_range.y - phi) / (phi_range.y - phi_range.x) - 1.0;
    float y = 1.0 - 2.0 * (theta_t.x - theta_range.x) / (theta_range.y - theta_range.x);
    float z = 2.0 * (theta_t.y - t_range.x) / (t_range.y - t_range.x) - 1.0;
    gl_Position = vec4(x, y, z, 1.0);
}
)";

namespace {

// The table has kTableRows radius bins by kTableCols y bins. Every table build crosses kSamples
// offsets with kSamples angles, so it bins 1,000,000 section points.
constexpr int kTableRows = 200, kTableCols = 400, kSamples = 1000;

// The section map in the precision of T.
template <class T>
void section(T t, T theta, T a, T b, T& r, T& y) {
    const T st = std::sin(theta), ct = std::cos(theta);
    // The ellipse point (b sin, a cos) has outward normal (a sin, b cos), whose length is s, so
    // t/s scales that normal to length t. Example a = 3, b = 2, theta = 0: s = 2, r = 0, and for t
    // = 0.5, y = 3 + 2 * 0.25 = 3.5.
    const T s = std::sqrt(a * a * st * st + b * b * ct * ct);
    r = (b + a * t / s) * st;
    y = (a + b * t / s) * ct;
}

template <class T>
void sectionArrays(const cv::Mat& t, const cv::Mat& theta, T a, T b, cv::Mat& r, cv::Mat& y) {
    // The four iterators advance together, so t, theta, r and y must hold the same number of
    // elements of type T. Mat iterators also walk arrays that are not continuous.
    auto ti = t.begin<T>(), hi = theta.begin<T>();
    auto ri = r.begin<T>(), yi = y.begin<T>();
    for (; ti != t.end<T>(); ++ti, ++hi, ++ri, ++yi) section<T>(*ti, *hi, a, b, *ri, *yi);
}

cv::Mat oneChannelFloat(const cv::Mat& m, const char* what) {
    // Rejects maps with several channels before converting to float32.
    if (m.channels() != 1)
        throw tavex::ValueError(std::string(what) + " must be a one-channel map");
    cv::Mat f;
    m.convertTo(f, CV_32F);  // always a new buffer: the caller's map is never written to
    return f;
}

}  // namespace

// Only the parent and the grid size are stored here; create fills in all the geometry.
GLEllipseItem::GLEllipseItem(const GLEllipseItemOptions& options)
    : GLGraphicsItem(options.parentItem), _grid_size(options.grid_size) {}

GLEllipseItem::~GLEllipseItem() = default;

std::shared_ptr<GLEllipseItem> GLEllipseItem::create(GLEllipseItemOptions options) {
    auto item = adopt(std::shared_ptr<GLEllipseItem>(new GLEllipseItem(options)));
    item->setGLOptions(options.glOptions);
    // grid_size is (columns, rows), so the default zero rest map is nrow x ncol.
    const int ncol = options.grid_size[0], nrow = options.grid_size[1];
    item->_init_zmap = options.init_zmap ? oneChannelFloat(*options.init_zmap, "init_zmap")
                                         : cv::Mat::zeros(nrow, ncol, CV_32F);
    // The triangle list must exist before setGeometry, which builds the neighbour table from it.
    item->_indices = surface_indices(nrow, ncol);
    // Needs _init_zmap and _indices already set; the child mesh below is made from the
    // _init_vertices and _init_normals this call produces.
    item->setGeometry(options.ellipse_size, options.phi_range, options.theta_range);

    item->_mesh_item =
        GLMeshItem::create({.vertexes = tavex::NdArray::from_mat(item->_init_vertices),
                            .indices = tavex::NdArray::from_mat(item->_indices),
                            .normals = tavex::NdArray::from_mat(item->_init_normals),
                            .lights = options.lights,
                            .material = options.material,
                            .calc_normals = false,
                            .show_edge = options.show_edge});
    item->addChildItem(item->_mesh_item);
    return item;
}

void GLEllipseItem::setGeometry(const std::optional<std::array<double, 2>>& ellipse_size,
                                const std::optional<std::array<double, 2>>& phi_range,
                                const std::optional<std::array<double, 2>>& theta_range,
                                const std::optional<cv::Mat>& init_zmap) {
    const cv::Mat zmap = init_zmap ? oneChannelFloat(*init_zmap, "init_zmap") : cv::Mat();
    std::lock_guard lock(_lock);
    // The size array is (b, a), so the fallback keeps the current axes.
    const std::array<double, 2> size = ellipse_size ? *ellipse_size : std::array{_b, _a};
    const std::array<double, 2> phi = phi_range.value_or(_phi_range);
    const std::array<double, 2> theta = theta_range.value_or(_theta_range);
    // Built before anything is stored, so a failure leaves the item as it was.
    const tavex::EllipseRestGeometry rest = tavex::ellipse_rest_geometry(
        size, theta, cv::Size(_grid_size[0], _grid_size[1]), zmap.empty() ? _init_zmap : zmap, phi);
    // Also built before any member changes, so a throw here likewise leaves the old geometry in
    // place.
    const cv::Mat neighbors = make_neighbors(rest.vertices.rows, _indices);

    _b = size[0];
    _a = size[1];
    // Example a = 3, b = 2: t spans (-2, 2), y spans (-5, 5) and r spans (0, 4).
    _t_range = {-_b, _b};
    _y_range = {-_a - _b, _a + _b};
    _r_range = {0.0, _b + _b};
    _phi_range = phi;
    _theta_range = theta;
    // The texture exists only after initializeGL. It is rebuilt from the ranges stored just above,
    // so this line must follow them. The lock is already held, so the unlocking tableLocked is the
    // one called.
    if (_texture) _texture->setTexture(tavex::NdArray::from_mat(tableLocked()));
    if (!zmap.empty()) {
        _init_zmap = zmap;
        _init_zmap_resized.reset();  // the cached copy belongs to the old rest map
    }
    _init_vertices = rest.vertices;
    _init_normals = rest.normals;
    _neighbors = neighbors;
}

void GLEllipseItem::setData(const std::optional<cv::Mat>& depth_map) {
    const int ncol = _grid_size[0], nrow = _grid_size[1];
    cv::Mat d;
    if (depth_map) {
        // An empty map is rejected too, since resize cannot work on it.
        if (depth_map->channels() != 1 || depth_map->empty())
            throw tavex::ValueError("depth_map must be a one-channel map");
        cv::Mat f;
        depth_map->convertTo(f, CV_32F);
        // Resampled to exactly one value per grid vertex.
        cv::resize(f, d, cv::Size(ncol, nrow), 0, 0, cv::INTER_LINEAR);
    } else {
        d = cv::Mat::zeros(nrow, ncol, CV_32F);
    }
    cv::Mat vertices, normals, neighbors;
    {
        std::lock_guard lock(_lock);
        // Vertices are cloned because they are changed below. Normals and neighbours are only
        // read, so the headers taken under the lock are enough.
        vertices = _init_vertices.clone();
        normals = _init_normals;
        neighbors = _neighbors;
    }
    const float* dv = d.ptr<float>();  // continuous: made here
    // Vertex row i takes element i of d in row-major order, which needs vertices.rows == nrow *
    // ncol.
    for (int i = 0; i < vertices.rows; ++i) {
        float* v = vertices.ptr<float>(i);
        const float* n = normals.ptr<float>(i);
        // Example: normal (0, 1, 0) with depth -0.1 lowers the vertex by 0.1 in y.
        for (int k = 0; k < 3; ++k) v[k] += n[k] * dv[i];
    }
    // Normals are recomputed from the moved surface and then smoothed with the rest neighbour
    // table, like the vertices.
    const cv::Mat moved_normals = tavex::compute_normals(vertices, _indices);
    const cv::Mat soft_vertices = smooth(neighbors, vertices);
    const cv::Mat soft_normals = smooth(neighbors, moved_normals);
    _mesh_item->_mesh->_vertexes->set_data(tavex::NdArray::from_mat(soft_vertices));
    _mesh_item->_mesh->_normals->set_data(tavex::NdArray::from_mat(soft_normals));
}

std::array<double, 2> GLEllipseItem::param_func_2d(double t, double theta, double a, double b) {
    std::array<double, 2> ry{};
    // Same map as the array overload, computed in double.
    section<double>(t, theta, a, b, ry[0], ry[1]);
    return ry;
}

std::array<cv::Mat, 2> GLEllipseItem::param_func_2d(const cv::Mat& t, const cv::Mat& theta,
                                                    double a, double b) {
    if (t.channels() != 1 || theta.channels() != 1 || t.size() != theta.size())
        throw tavex::ValueError("t and theta must be one-channel arrays of one shape");
    // float32 is kept only when both inputs are float32. Example: float32 t with integer theta
    // gives float64 results.
    const int type = t.depth() == CV_32F && theta.depth() == CV_32F ? CV_32F : CV_64F;
    cv::Mat tt, th;
    t.convertTo(tt, type);
    theta.convertTo(th, type);
    cv::Mat r(t.size(), type), y(t.size(), type);
    if (type == CV_32F)
        sectionArrays<float>(tt, th, static_cast<float>(a), static_cast<float>(b), r, y);
    else
        sectionArrays<double>(tt, th, a, b, r, y);
    return {r, y};
}

cv::Mat GLEllipseItem::get_texture() const {
    // Takes the lock that tableLocked expects its caller to hold.
    std::lock_guard lock(_lock);
    return tableLocked();
}

cv::Mat GLEllipseItem::tableLocked() const {
    // Offsets reach twice the upper bound so that the table covers the outer part of the plane.
    std::vector<float> offsets, angles;
    // The table is filled by scattering: each (offset, angle) sample is pushed through the section
    // map, dropped into its nearest (r, y) cell, and the cell averages its angles and offsets.
    for (double v : tavex::linspace(_t_range[0], 2 * _t_range[1], kSamples))
        offsets.push_back(static_cast<float>(v));
    for (double v : tavex::linspace(0, CV_PI, kSamples)) angles.push_back(static_cast<float>(v));

    const auto a = static_cast<float>(_a), b = static_cast<float>(_b);
    const auto r0 = static_cast<float>(_r_range[0]), y0 = static_cast<float>(_y_range[0]);
    const auto r_span = static_cast<float>(_r_range[1] - _r_range[0]);
    const auto y_span = static_cast<float>(_y_range[1] - _y_range[0]);
    cv::Mat count = cv::Mat::zeros(kTableRows, kTableCols, CV_32S);
    cv::Mat table = cv::Mat::zeros(kTableRows, kTableCols, CV_32FC2);
    for (float t : offsets)
        for (float theta : angles) {
            float r = 0, y = 0;
            section<float>(t, theta, a, b, r, y);
            // Nearest bin, halves to the even neighbour (the default rounding mode).
            const float fi = std::nearbyint((r - r0) / r_span * 199.0f);
            const float fj = std::nearbyint((y - y0) / y_span * 399.0f);
            // Samples outside the table are dropped; a NaN also fails every comparison and is
            // dropped here.
            if (!(fi >= 0 && fi < kTableRows && fj >= 0 && fj < kTableCols)) continue;
            const int i = static_cast<int>(fi), j = static_cast<int>(fj);
            ++count.at<int>(i, j);
            cv::Vec2f& sum = table.at<cv::Vec2f>(i, j);
            sum[0] += theta;
            sum[1] += t;
        }
    for (int i = 0; i < kTableRows; ++i)
        for (int j = 0; j < kTableCols; ++j) {
            // Cells that no sample reached divide by 1 and stay (0, 0).
            const double n = std::max(count.at<int>(i, j), 1);
            cv::Vec2f& v = table.at<cv::Vec2f>(i, j);
            v = cv::Vec2f(static_cast<float>(v[0] / n), static_cast<float>(v[1] / n));
        }
    // The 5 x 5 blur also spreads values from filled cells into the empty cells beside them.
    cv::GaussianBlur(table, table, cv::Size(5, 5), 11, 11, cv::BORDER_DEFAULT);
    return table;
}

void GLEllipseItem::initializeGL() {
    auto program =
        std::make_unique<Shader>(xyz_to_param_shader_str, light_shaders::empty_fragment_shader);
    std::lock_guard lock(_lock);
    // Clamp-to-edge makes texture coordinates outside 0..1 read the border cells.
    _texture = std::make_shared<Texture2D>(tavex::NdArray::from_mat(tableLocked()),
                                           Texture2DOptions{.wrap_s = GL_CLAMP_TO_EDGE,
                                                            .wrap_t = GL_CLAMP_TO_EDGE,
                                                            .flip_y = false,
                                                            .flip_x = false});
    _texture->bind();
    // Assigned last; updateGL checks both this and _texture.
    ellipse_shader = std::move(program);
}

void GLEllipseItem::updateGL() {
    // Throws if either is missing.
    if (!ellipse_shader || !_texture)
        throw tavex::RuntimeError("the ellipse item has no parameter pass before initializeGL");
    // The ranges are sent under the lock, so one call never mixes old and new geometry.
    std::lock_guard lock(_lock);
    ellipse_shader->with([&](Shader& s) {
        s.set_uniform("params_tex", _texture->bindTexUnit(), "sampler2D");
        s.set_uniform("r_range", _r_range, "vec2");
        s.set_uniform("y_range", _y_range, "vec2");
        s.set_uniform("phi_range", _phi_range, "vec2");
        s.set_uniform("theta_range", _theta_range, "vec2");
        s.set_uniform("t_range", _t_range, "vec2");
    });
}

// The gel itself is drawn by the child mesh; painting here only refreshes the pass's uniforms.
void GLEllipseItem::paint(Camera&) { updateGL(); }

void GLEllipseItem::paintWithShader(Camera&, Shader&, const PaintOptions&) { updateGL(); }

void GLEllipseItem::delete_() {
    if (ellipse_shader) ellipse_shader->delete_();
    ellipse_shader.reset();
    // The texture is released under the lock because setGeometry reads _texture while holding it.
    std::lock_guard lock(_lock);
    if (_texture) _texture->delete_();
    _texture.reset();
    GLGraphicsItem::delete_();
}

cv::Mat GLEllipseItem::convert_depth(const cv::Mat& depth) {
    if (depth.channels() != 1) throw tavex::ValueError("depth must be a one-channel picture");
    std::lock_guard lock(_lock);
    cv::Mat t;
    // Maps depth 0..1 onto (t0, t1). Example b = 2: depth 0.25 becomes -2 + 0.25 * 4 = -1.
    depth.convertTo(t, CV_32F, _t_range[1] - _t_range[0], _t_range[0]);
    // The resized rest map is cached per picture size. setGeometry drops the cache when a new rest
    // map arrives.
    if (!_init_zmap_resized || _init_zmap_resized->size() != t.size()) {
        cv::Mat resized;
        cv::resize(_init_zmap, resized, t.size(), 0, 0, cv::INTER_LINEAR);
        _init_zmap_resized = resized;
    }
    cv::Mat h = t - *_init_zmap_resized;
    // Only pressing in is kept. Example: offset -1 over a rest value of 0 stays -1, while 0.3
    // becomes 0.
    cv::min(h, 0.0, h);
    return h;
}

}  // namespace rova::experimental
