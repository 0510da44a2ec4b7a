/*
 * Loads a finite-element gel model from an npz archive and turns tracked marker positions plus a
 * depth map into per-node displacements and forces. create picks the subclass and data file by
 * sensor type. setup reads and checks the archive through EntryReader and keeps the nodes,
 * elements and top-surface grid. It then builds the top-node axes in the subclass, followed by the
 * marker lattice and the two interpolators between it and the mesh lattice. Per frame,
 * _get_mesh_disp_uvn interpolates the markers onto the mesh, samples depth there and records
 * contact nodes; the flow and force getters subtract the first result, which is kept in
 * disp_init_.
 */
#include "halo/fem/fem.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <limits>
#include <string>

#include "halo/fem/femDetail.h"
#include "halo/kernels.h"
#include "utils/archive/npz.h"
#include "utils/decorator.h"
#include "utils/errors.h"
#include "utils/paths.h"

namespace tavex::fem {

namespace {

// Covers the signed and unsigned integer dtypes an npz entry can carry; is_float covers the three
// floating-point ones.
bool is_integer(DType t) {
    switch (t) {
        case DType::I8:
        case DType::I16:
        case DType::I32:
        case DType::I64:
        case DType::U8:
        case DType::U16:
        case DType::U32:
        case DType::U64:
            return true;
        default:
            return false;
    }
}
bool is_float(DType t) { return t == DType::F16 || t == DType::F32 || t == DType::F64; }

// Reads the entries of one data file, refusing anything malformed with the file and entry named.
class EntryReader {
public:
    // OSError passes unchanged so that a missing or unreadable file keeps its own error; any other
    // parsing failure becomes a DecodeError naming the file.
    explicit EntryReader(const std::filesystem::path& path) : path_(path) {
        try {
            entries_ = npz_load(path);
        } catch (const OSError&) {
            throw;
        } catch (const std::exception& e) {
            throw DecodeError(path_.string() +
                              ": cannot read the finite-element data: " + e.what());
        }
    }

    // Every check failure goes through here, as: <path>: entry "<name>" <why>.
    [[noreturn]] void fail(std::string_view entry, const std::string& why) const {
        throw DecodeError(path_.string() + ": entry \"" + std::string(entry) + "\" " + why);
    }

    // Searches linearly by name, so the first entry with that name wins, and a missing one raises
    // "is missing".
    const NdArray& get(std::string_view name) const {
        for (const auto& [n, a] : entries_)
            if (n == name) return a;
        fail(name, "is missing");
    }

    // A floating-point array of the given shape (-1 = any extent), as float64.
    NdArray floats(std::string_view name, std::vector<int64_t> shape) const {
        const NdArray& a = get(name);
        // Integer arrays are refused here rather than converted.
        if (!is_float(a.dtype())) fail(name, "must hold floating-point values");
        check_shape(name, a, shape);
        return a.astype(DType::F64);
    }

    // An integer array of the given shape whose values lie in [0, limit), as int32.
    NdArray indices(std::string_view name, std::vector<int64_t> shape, int64_t limit) const {
        const NdArray& a = get(name);
        if (!is_integer(a.dtype())) fail(name, "must hold integers");
        check_shape(name, a, shape);
        // Values are widened to int64 for the range check and then narrowed to int32; that
        // narrowing is exact whenever limit fits in int32.
        const NdArray wide = a.astype(DType::I64);
        const int64_t* v = wide.ptr<int64_t>();
        // Unsigned 64-bit values beyond int64 would wrap: check them in their own type.
        if (a.dtype() == DType::U64) {
            // For example, a uint64 of 2^64 - 1 would read as -1 in int64; checked here, it is
            // reported with its own value.
            const uint64_t* u = a.ptr<uint64_t>();
            for (std::size_t i = 0; i < a.size(); ++i)
                if (u[i] >= static_cast<uint64_t>(limit))
                    fail(name, "holds " + std::to_string(u[i]) + " at position " +
                                   std::to_string(i) + ", outside 0.." + std::to_string(limit - 1));
        }
        for (std::size_t i = 0; i < wide.size(); ++i)
            if (v[i] < 0 || v[i] >= limit)
                fail(name, "holds " + std::to_string(v[i]) + " at position " + std::to_string(i) +
                               ", outside 0.." + std::to_string(limit - 1));
        return wide.astype(DType::I32);
    }

    // Reads the four entries <prefix>shape, data, indices and indptr, with shape checked first
    // because every later bound derives from the order.
    SimpleCSR csr(const std::string& prefix, int64_t order) const {
        const NdArray shape = indices(prefix + "shape", {2}, std::numeric_limits<int32_t>::max());
        const int32_t* s = shape.ptr<int32_t>();
        // order is 3 n_nodes: for 100 nodes, shape must be (300, 300).
        if (s[0] != order || s[1] != order)
            fail(prefix + "shape", "is (" + std::to_string(s[0]) + ", " + std::to_string(s[1]) +
                                       "), expected three rows and columns per node (" +
                                       std::to_string(order) + ", " + std::to_string(order) + ")");
        const NdArray data = floats(prefix + "data", {-1});
        const int64_t nnz = static_cast<int64_t>(data.size());
        // nnz must fit in int32 because indices and indptr are stored as int32.
        if (nnz >= std::numeric_limits<int32_t>::max()) fail(prefix + "data", "is too large");
        const NdArray idx = indices(prefix + "indices", {nnz}, order);
        // The last indptr value equals nnz, hence the bound nnz + 1.
        const NdArray ptr = indices(prefix + "indptr", {order + 1}, nnz + 1);
        try {
            return SimpleCSR(
                std::vector<double>(data.ptr<double>(), data.ptr<double>() + nnz),
                std::vector<int32_t>(idx.ptr<int32_t>(), idx.ptr<int32_t>() + nnz),
                std::vector<int32_t>(ptr.ptr<int32_t>(), ptr.ptr<int32_t>() + order + 1),
                {order, order});
        } catch (const ValueError& e) {
            // Any consistency error from SimpleCSR is reported against the indptr entry with its
            // own message.
            fail(prefix + "indptr", std::string("does not describe a valid matrix: ") + e.what());
        }
    }

private:
    // -1 extents match anything, but the rank must match. The message shows them as n, with a
    // trailing comma for 1-D: expected (n, 8) or (300,).
    void check_shape(std::string_view name, const NdArray& a,
                     const std::vector<int64_t>& shape) const {
        bool ok = a.shape().size() == shape.size();
        for (std::size_t i = 0; ok && i < shape.size(); ++i)
            ok = shape[i] < 0 || shape[i] == a.shape()[i];
        if (!ok) {
            std::string want = "(";
            for (std::size_t i = 0; i < shape.size(); ++i)
                want +=
                    (i ? ", " : "") + (shape[i] < 0 ? std::string("n") : std::to_string(shape[i]));
            fail(name, "has shape " + shape_repr(a) + ", expected " + want +
                           (shape.size() == 1 ? ",)" : ")"));
        }
    }

    std::filesystem::path path_;
    NpzEntries entries_;
};

// Copies raw bytes, so rows, cols and type must match the array's element count and dtype; the
// callers' shape checks and conversions ensure this.
cv::Mat mat_of(const NdArray& a, int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    std::memcpy(m.data, a.data(), a.nbytes());
    return m;
}

// A float64 matrix is returned as it is, without copying.
cv::Mat as_f64(const cv::Mat& m) {
    if (m.depth() == CV_64F) return m;
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return d;
}

// Samples `depth` (marker-frame positions P, CV_32FC2) by bilinear interpolation; outside reads 0.
cv::Mat sample_depth(const cv::Mat& depth, const cv::Mat& P, int width_pix, int height_pix) {
    if (depth.dims != 2 || depth.channels() != 1)
        throw ValueError("depth must be a two-dimensional map");
    // P is in grid-pixel coordinates and is scaled to the depth map's size: with a depth map 320
    // wide and width_pix 640, fx is 0.5 and u 100 reads column 50.
    const float fx = static_cast<float>(depth.cols) / static_cast<float>(width_pix);
    const float fy = static_cast<float>(depth.rows) / static_cast<float>(height_pix);
    cv::Mat map(P.size(), CV_32FC2);
    for (int i = 0; i < P.rows; ++i) {
        const cv::Vec2f* p = P.ptr<cv::Vec2f>(i);
        cv::Vec2f* q = map.ptr<cv::Vec2f>(i);
        for (int j = 0; j < P.cols; ++j) q[j] = cv::Vec2f(p[j][0] * fx, p[j][1] * fy);
    }
    cv::Mat out;
    // BORDER_CONSTANT with 0 makes positions outside the map read as zero normal displacement.
    cv::remap(depth, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    return as_f64(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

FemModel::FemModel(MeshShape mesh_shape, MmPerPixUV mm_per_pix_uv, std::optional<cv::Vec3d> centre)
    : mesh_shape_(mesh_shape), mm_per_pix_uv_(mm_per_pix_uv), centre_(centre) {
    // A mesh needs at least two top nodes in each direction, because the axis and interpolation
    // code take differences between neighbours.
    if (mesh_shape_.n_layer < 1 || mesh_shape_.n_row < 2 || mesh_shape_.n_col < 2)
        throw ValueError("mesh_shape needs at least one layer and 2 x 2 top nodes");
}

// Node count is n_row n_col n_layer: a 10 x 12 mesh with 3 layers has 120 top nodes and 360 nodes.
FemData FemModel::read_data(const std::filesystem::path& fem_path, const MeshShape& ms) {
    const EntryReader in(fem_path);
    const int64_t n_top = static_cast<int64_t>(ms.n_row) * ms.n_col;
    const int64_t n_nodes = n_top * ms.n_layer;

    FemData d;
    const NdArray node = in.floats("node", {n_nodes, 3});
    d.node_xyz = mat_of(node, static_cast<int>(n_nodes), 3, CV_64F);
    // Any number of elements, each listing 8 global node indices below n_nodes.
    const NdArray elements = in.indices("elements", {-1, 8}, n_nodes);
    d.c3d8_elements = mat_of(elements, static_cast<int>(elements.shape()[0]), 8, CV_32S);
    const NdArray top = in.indices("top_nodes", {n_top}, n_nodes);
    d.top_global_idx = mat_of(top, static_cast<int>(n_top), 1, CV_32S);
    {
        // top_indices may have any rank; its values are checked against n_nodes, but it is kept in
        // its stored dtype and shape.
        const NdArray& faces = in.get("top_indices");
        if (!is_integer(faces.dtype())) in.fail("top_indices", "must hold integers");
        std::vector<int64_t> any(faces.shape().size(), -1);
        in.indices("top_indices", any, n_nodes);  // checked; kept as stored
        d.top_global_faces = faces;
    }
    // The quads index the top grid locally, so each value must be below n_top.
    const NdArray quads = in.indices("top_vert_indices", {-1, 4}, n_top);
    const int Q = static_cast<int>(quads.shape()[0]);
    d.top_local_faces.create(2 * Q, 3, CV_32S);
    const int32_t* q = quads.ptr<int32_t>();
    for (int k = 0; k < Q; ++k) {
        // Each quad (a, b, c, e) is split along a–c: (0, 1, 13, 12) gives (0, 1, 13) and (0, 13,
        // 12).
        const int32_t a = q[4 * k], b = q[4 * k + 1], c = q[4 * k + 2], e = q[4 * k + 3];
        int32_t* t0 = d.top_local_faces.ptr<int32_t>(2 * k);
        int32_t* t1 = d.top_local_faces.ptr<int32_t>(2 * k + 1);
        t0[0] = a, t0[1] = b, t0[2] = c;
        t1[0] = a, t1[1] = c, t1[2] = e;
    }
    // Both matrices must be square with three rows per node; FemSolver takes the MF_ matrix first.
    SimpleCSR K = in.csr("KF_", 3 * n_nodes);
    SimpleCSR M = in.csr("MF_", 3 * n_nodes);
    d.solver = std::make_shared<FemSolver>(std::move(M), std::move(K));
    return d;
}

// The order matters: init_top_node_coord_system needs top_xyz_ and the normals, and setup_markers
// interpolates the axes it builds.
void FemModel::setup(const std::filesystem::path& fem_path, const cv::Mat& grid_init,
                     cv::Size grid_coord_size) {
    FemData d = read_data(fem_path, mesh_shape_);
    solver_ = std::move(d.solver);
    node_xyz_ = d.node_xyz;
    c3d8_elements_ = d.c3d8_elements;
    const int R = mesh_shape_.n_row, C = mesh_shape_.n_col;
    top_xyz_.create(R, C, CV_64FC3);
    // top_global_idx gives, row-major over the R x C top grid, the global node at each position:
    // with C 12, k 13 lands at (1, 1).
    for (int k = 0; k < R * C; ++k) {
        const double* p = node_xyz_.ptr<double>(d.top_global_idx.at<int32_t>(k));
        top_xyz_.at<cv::Vec3d>(k / C, k % C) = cv::Vec3d(p[0], p[1], p[2]);
    }
    top_local_faces_ = d.top_local_faces;
    top_global_faces_ = d.top_global_faces;
    // Normals are computed on a flat (R C) x 3 view with the local faces, then reshaped back to R
    // rows of three channels.
    top_normal_axis_ = compute_normals(top_xyz_.reshape(1, R * C), top_local_faces_).reshape(3, R);
    // The axes are cleared so the subclass builds them afresh for this mesh.
    top_u_axis_.release();
    top_v_axis_.release();
    init_top_node_coord_system();
    setup_markers(grid_init, grid_coord_size);
}

void FemModel::init_top_node_coord_system() { throw NotImplementedError(""); }

// grid_init is the R x C lattice of initial (u, v) marker positions in pixels, two channels per
// entry.
void FemModel::setup_markers(const cv::Mat& grid_init, cv::Size grid_coord_size) {
    if (grid_init.channels() != 2 || grid_init.dims != 2 || grid_init.rows < 2 ||
        grid_init.cols < 2)
        throw ValueError("grid_init must be a lattice of at least 2 x 2 (u, v) points");
    if (grid_coord_size.width < 2 || grid_coord_size.height < 2)
        throw ValueError("grid_coord_size must be at least 2 x 2 pixels");
    marker_nrow_ = grid_init.rows;
    marker_ncol_ = grid_init.cols;
    width_pix_ = grid_coord_size.width;
    height_pix_ = grid_coord_size.height;
    grid_init.convertTo(marker_uv_init_, CV_32F);
    // The clone guarantees marker_uv_init_ never shares memory with the caller's grid.
    if (marker_uv_init_.data == grid_init.data) marker_uv_init_ = marker_uv_init_.clone();
    mesh_uv_init_.release();
    init_interp();
    marker_normal_axis_.release();
    marker_u_axis_.release();
    marker_v_axis_.release();
    init_marker_coord_system();
    // Gives the rest position of each marker, which needs the interpolator built by init_interp.
    marker_xyz_init_ = interp_mesh_to_marker_->interp(top_xyz_);
}

// The mesh lattice spreads C columns over 0 to width_pix - 1 and R rows over 0 to height_pix - 1.
// interp_mesh_to_marker_ evaluates mesh fields at marker positions; the reverse treats the marker
// lattice as separable.
void FemModel::init_interp() {
    const int R = mesh_shape_.n_row, C = mesh_shape_.n_col;
    const std::vector<float> mesh_u = detail::linspace_f(0, width_pix_ - 1, C);
    const std::vector<float> mesh_v = detail::linspace_f(0, height_pix_ - 1, R);
    mesh_uv_init_.create(R, C, CV_32FC2);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            mesh_uv_init_.at<cv::Vec2f>(i, j) = cv::Vec2f(mesh_u[j], mesh_v[i]);
    interp_mesh_to_marker_.emplace(mesh_u, mesh_v, marker_uv_init_);

    // Only the first row supplies u and only the first column supplies v.
    std::vector<float> marker_u(marker_ncol_), marker_v(marker_nrow_);
    for (int j = 0; j < marker_ncol_; ++j) marker_u[j] = marker_uv_init_.at<cv::Vec2f>(0, j)[0];
    for (int i = 0; i < marker_nrow_; ++i) marker_v[i] = marker_uv_init_.at<cv::Vec2f>(i, 0)[1];
    // Values must strictly ascend; a repeat or a NaN fails, since !(x > y) is true for both.
    for (int j = 1; j < marker_ncol_; ++j)
        if (!(marker_u[j] > marker_u[j - 1]))
            throw ValueError("grid_init: the u values of the first row must ascend");
    for (int i = 1; i < marker_nrow_; ++i)
        if (!(marker_v[i] > marker_v[i - 1]))
            throw ValueError("grid_init: the v values of the first column must ascend");
    interp_marker_to_mesh_.emplace(marker_u, marker_v, mesh_uv_init_);
}

// Needs the top axes that init_top_node_coord_system filled in.
void FemModel::init_marker_coord_system() {
    marker_normal_axis_ = interp_mesh_to_marker_->interp(top_normal_axis_);
    marker_u_axis_ = interp_mesh_to_marker_->interp(top_u_axis_);
    marker_v_axis_ = interp_mesh_to_marker_->interp(top_v_axis_);
}

// Each eight-node element becomes 12 triangles, two per side, by indexing its nodes through the
// table; the output is E x 12, one int triple per entry.
cv::Mat FemModel::c3d8_faces() const {
    static constexpr int kTable[12][3] = {{0, 3, 2}, {2, 1, 0}, {4, 5, 6}, {6, 7, 4},
                                          {0, 1, 5}, {5, 4, 0}, {2, 3, 7}, {7, 6, 2},
                                          {1, 2, 6}, {6, 5, 1}, {0, 4, 7}, {7, 3, 0}};
    const int E = c3d8_elements_.rows;
    cv::Mat out(E, 12, CV_32SC3);
    for (int e = 0; e < E; ++e) {
        const int32_t* el = c3d8_elements_.ptr<int32_t>(e);
        for (int t = 0; t < 12; ++t)
            out.at<cv::Vec3i>(e, t) =
                cv::Vec3i(el[kTable[t][0]], el[kTable[t][1]], el[kTable[t][2]]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Per-frame evaluation

cv::Mat FemModel::read_marker_grid(const cv::Mat& marker_grid) const {
    // Only the value count is checked, so (R C, 2) and (R, C, 2) are both accepted and reshaped to
    // R rows of two channels.
    if (marker_grid.depth() != CV_32F) throw TypeError("marker_grid must be float32");
    const std::size_t want = static_cast<std::size_t>(marker_nrow_) * marker_ncol_ * 2;
    if (marker_grid.total() * marker_grid.channels() != want)
        throw ValueError("marker_grid must hold " + std::to_string(marker_nrow_) + " x " +
                         std::to_string(marker_ncol_) + " x 2 values");
    // reshape needs continuous data, hence the clone.
    cv::Mat m = marker_grid.isContinuous() ? marker_grid : marker_grid.clone();
    return m.reshape(2, marker_nrow_);
}

// Gives, per mesh node, the tangential shift in millimetres and the sampled depth. Nodes with
// negative depth are recorded as contacts by flat index i C + j, replacing the previous frame's
// set.
cv::Mat FemModel::_get_mesh_disp_uvn(const cv::Mat& marker_grid, const cv::Mat& depth) {
    const cv::Mat m = read_marker_grid(marker_grid);
    const cv::Mat mesh_grid_uv = interp_marker_to_mesh_->interp(m);
    const cv::Mat disp_normal = sample_depth(depth, mesh_grid_uv, width_pix_, height_pix_);
    const int R = mesh_shape_.n_row, C = mesh_shape_.n_col;
    cv::Mat out(R, C, CV_64FC3);
    std::vector<int64_t> contact;
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) {
            const cv::Vec2f d =
                mesh_grid_uv.at<cv::Vec2f>(i, j) - mesh_uv_init_.at<cv::Vec2f>(i, j);
            const double n = disp_normal.at<double>(i, j);
            out.at<cv::Vec3d>(i, j) =
                cv::Vec3d(d[0] * mm_per_pix_uv_[0], d[1] * mm_per_pix_uv_[1], n);
            if (n < 0) contact.push_back(static_cast<int64_t>(i) * C + j);
        }
    contact_idx_ = std::move(contact);
    return out;
}

// Combines per-node (u, v, n) scalars with the node axes: (su u + sv v) / divisor + sn n, the
// normal part also returned on its own.
cv::Mat FemModel::uvn_to_xyz(const cv::Mat& uvn, double su, double sv, double sn, double divisor,
                             cv::Mat* normal_part) const {
    const cv::Mat u = as_f64(top_u_axis_), v = as_f64(top_v_axis_), n = as_f64(top_normal_axis_);
    cv::Mat xyz(uvn.size(), CV_64FC3), norm(uvn.size(), CV_64FC3);
    for (int i = 0; i < uvn.rows; ++i)
        for (int j = 0; j < uvn.cols; ++j) {
            const cv::Vec3d s = uvn.at<cv::Vec3d>(i, j);
            const cv::Vec3d np = s[2] * n.at<cv::Vec3d>(i, j) * sn;
            norm.at<cv::Vec3d>(i, j) = np;
            xyz.at<cv::Vec3d>(i, j) =
                (s[0] * u.at<cv::Vec3d>(i, j) * su + s[1] * v.at<cv::Vec3d>(i, j) * sv) / divisor +
                np;
        }
    if (normal_part) *normal_part = norm;
    return xyz;
}

std::pair<cv::Mat, cv::Mat> FemModel::get_mesh_flow(const cv::Mat& marker_grid,
                                                    const cv::Mat& depth) {
    // The first call of either getter stores its own result as the baseline, which both share, so
    // that frame returns all zeros.
    if (!disp_init_) disp_init_ = _get_mesh_disp_uvn(marker_grid, depth);
    const cv::Mat uvn = _get_mesh_disp_uvn(marker_grid, depth) - *disp_init_;
    cv::Mat norm;
    cv::Mat xyz = uvn_to_xyz(uvn, 1.0, 1.0, 1.0, 1.0, &norm);
    return {xyz, norm};
}

std::pair<cv::Mat, cv::Mat> FemModel::get_approx_force(const cv::Mat& marker_grid,
                                                       const cv::Mat& depth,
                                                       const std::array<double, 3>& scale) {
    if (!disp_init_) disp_init_ = _get_mesh_disp_uvn(marker_grid, depth);
    const cv::Mat uvn = _get_mesh_disp_uvn(marker_grid, depth) - *disp_init_;
    cv::Mat norm;
    // The tangential parts become scale[0] u / 10 and scale[1] v / 10, and the normal part
    // scale[2] 0.23 n: scale (1, 1, 1) with uvn (2, 0, 1) gives 0.2 along u and 0.23 along the
    // normal.
    cv::Mat f = uvn_to_xyz(uvn, scale[0], scale[1], scale[2] * 2.3 / 10.0, 10.0, &norm);
    return {f, norm};
}

// Uses no baseline: the shift is taken from marker_uv_init_, the depth is used directly, and the
// axes are those interpolated at the markers.
cv::Mat FemModel::get_marker_flow(const cv::Mat& marker_grid, const cv::Mat& depth) const {
    const cv::Mat m = read_marker_grid(marker_grid);
    const cv::Mat dn = sample_depth(depth, m, width_pix_, height_pix_);
    const cv::Mat u = as_f64(marker_u_axis_), v = as_f64(marker_v_axis_),
                  n = as_f64(marker_normal_axis_);
    cv::Mat out(marker_nrow_, marker_ncol_, CV_64FC3);
    for (int i = 0; i < marker_nrow_; ++i)
        for (int j = 0; j < marker_ncol_; ++j) {
            const cv::Vec2f d = m.at<cv::Vec2f>(i, j) - marker_uv_init_.at<cv::Vec2f>(i, j);
            out.at<cv::Vec3d>(i, j) = d[0] * mm_per_pix_uv_[0] * u.at<cv::Vec3d>(i, j) +
                                      d[1] * mm_per_pix_uv_[1] * v.at<cv::Vec3d>(i, j) +
                                      dn.at<double>(i, j) * n.at<cv::Vec3d>(i, j);
        }
    return out;
}

cv::Mat FemModel::get_mesh_force(const cv::Mat& mesh_disp) {
    warn("DeprecationWarning", deprecation_message("get_mesh_force", std::nullopt));
    if (!solver_) throw RuntimeError("this model has no finite-element solver");
    // The contact set comes from the latest _get_mesh_disp_uvn call, so a flow or force evaluation
    // must come first.
    if (!contact_idx_)
        throw RuntimeError("get_mesh_force needs a displacement evaluation first: no contact set");
    const int R = mesh_shape_.n_row, C = mesh_shape_.n_col;
    const std::size_t n_top = static_cast<std::size_t>(R) * C;
    if (mesh_disp.total() * mesh_disp.channels() != 3 * n_top)
        throw ValueError("mesh_disp must hold one 3-vector per top node");
    // The top values fill the first 3 n_top entries of a zero vector covering every layer's nodes;
    // only the first 3 n_top results are returned.
    const cv::Mat md = as_f64(mesh_disp.isContinuous() ? mesh_disp : mesh_disp.clone());
    std::vector<double> node_disp(3 * n_top * mesh_shape_.n_layer, 0.0);
    std::copy(md.ptr<double>(), md.ptr<double>() + 3 * n_top, node_disp.begin());
    const FemSolver::NodeForces F = solver_->solve_force(*contact_idx_, node_disp, true);
    cv::Mat out(R, C, CV_64FC3);
    std::memcpy(out.data, F.data(), 3 * n_top * sizeof(double));
    return out;
}

// Sums the forces and their moments about centre_: one node at r = (1, 0, 0) with force (0, 1, 0)
// gives sum (0, 1, 0) and moment (0, 0, 1) before scaling.
ForceResultant FemModel::get_force_resultant(const cv::Mat& force) const {
    if (!centre_) throw NotImplementedError("get_force_resultant is not implemented yet");
    const cv::Vec3d c = *centre_;
    const std::size_t values = force.total() * force.channels();
    if (values % 3 != 0) throw ValueError("force must hold whole 3-vectors");
    const std::size_t N = values / 3;
    // top_xyz_ is three-channel, so its total() is the node count R C.
    if (N != top_xyz_.total())
        throw ValueError("force holds " + std::to_string(N) + " vectors, the top surface has " +
                         std::to_string(top_xyz_.total()) + " nodes");
    const cv::Mat F = as_f64(force.isContinuous() ? force : force.clone());
    const cv::Mat P = as_f64(top_xyz_);
    const double* f = F.ptr<double>();
    const double* p = P.ptr<double>();
    cv::Vec3d S(0, 0, 0), M(0, 0, 0);
    for (std::size_t n = 0; n < N; ++n) {
        const cv::Vec3d fn(f[3 * n], f[3 * n + 1], f[3 * n + 2]);
        const cv::Vec3d r = cv::Vec3d(p[3 * n], p[3 * n + 1], p[3 * n + 2]) - c;
        S += fn;
        M += r.cross(fn);
    }
    M *= 0.3;
    return {S[0], S[1], S[2], M[0], M[1], M[2]};
}

// ---------------------------------------------------------------------------------------------
// Factory

std::shared_ptr<FemModel> FemModel::create(std::string_view sensor_type, const cv::Mat& grid_init,
                                           cv::Size grid_coord_size) {
    // Looks the data files up under package_dir().
    return create(sensor_type, grid_init, grid_coord_size, package_dir());
}

std::shared_ptr<FemModel> FemModel::create(std::string_view sensor_type, const cv::Mat& grid_init,
                                           cv::Size grid_coord_size,
                                           const std::filesystem::path& dir) {
    // Halo, HaloB and Pellix must match exactly, while any name containing "Thimble" is accepted;
    // anything else raises ValueError.
    if (sensor_type == "Halo" || sensor_type == "HaloB")
        return make<HaloFemModel>(dir / "tavexInterface/guiConfig/m4-ha.npz", grid_init,
                                  grid_coord_size);
    if (sensor_type == "Pellix")
        return make<KeelFemModel>(dir / "tavexInterface/guiConfig/m4-ke.npz", grid_init,
                                  grid_coord_size);
    if (sensor_type.find("Thimble") != std::string_view::npos)
        return make<ThimbleFemModel>(dir / "halo/assets/init_gel_depth.npy", grid_init,
                                     grid_coord_size);
    throw ValueError("Not supported sensor type: " + std::string(sensor_type));
}

// ---------------------------------------------------------------------------------------------
// Halo and keel

void HaloFemModel::init_top_node_coord_system() {
    // u is the unit step from node 0 to node 1 of each row, shared by the whole row. v is the unit
    // step to the next row at each node, and the last row reuses the step from R - 2: with R 3,
    // rows 1 and 2 both use the step from row 1 to row 2.
    const cv::Mat& X = top_xyz_;
    const int R = X.rows, C = X.cols;
    top_u_axis_.create(R, C, X.type());
    top_v_axis_.create(R, C, X.type());
    // The axes are the steps from node to node made unit length. Left as steps, the tangential
    // displacement and force would scale with the mesh spacing (the keel and thimble axes are unit
    // vectors already).
    const auto unit = [](const cv::Vec3d& step) {
        const double n = cv::norm(step);
        if (!(n > 0)) throw ValueError("the halo mesh has coincident top nodes");
        return step / n;
    };
    for (int i = 0; i < R; ++i) {
        const cv::Vec3d u = unit(X.at<cv::Vec3d>(i, 1) - X.at<cv::Vec3d>(i, 0));
        for (int j = 0; j < C; ++j) {
            top_u_axis_.at<cv::Vec3d>(i, j) = u;
            top_v_axis_.at<cv::Vec3d>(i, j) = unit(X.at<cv::Vec3d>(std::min(i, R - 2) + 1, j) -
                                                   X.at<cv::Vec3d>(std::min(i, R - 2), j));
        }
    }
}

// The same axes apply to every node, with u along +x and v along -y; the three-channel Scalar
// fills each node's vector.
void KeelFemModel::init_top_node_coord_system() {
    top_u_axis_.create(top_xyz_.size(), top_xyz_.type());
    top_v_axis_.create(top_xyz_.size(), top_xyz_.type());
    top_u_axis_.setTo(cv::Scalar(1, 0, 0));
    top_v_axis_.setTo(cv::Scalar(0, -1, 0));
}

}  // namespace tavex::fem
