// Finite-element gel models: the static solve with imposed displacements, and the per-sensor gel
// models that turn the marker lattice (marker-frame pixels) and the gel's depth map (millimetres,
// below zero where pressed in) into 3-D displacements, force fields and resultants.
//
// Arrays: lattices and per-node fields are cv::Mat of rows x columns with the components as
// channels (marker lattices CV_32FC2, top-surface fields three channels). Displacements and forces
// are double precision.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "halo/fem/simpleCSR.h"
#include "tavexInterface/sensorEnum.h"
#include "utils/functions_grid.h"
#include "utils/value/ndarray.h"

namespace tavex::fem {

// Linear static solve for known displacements of some nodes: the constrained nodes take their
// imposed values, the free ones carry no load, and the nodal forces K u come back.
class FemSolver {
public:
    // Node forces, one row of (x, y, z) per node.
    using NodeForces = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

    FemSolver(SimpleCSR Mf, SimpleCSR Kf);

    const SimpleCSR& Mf() const { return Mf_; }
    const SimpleCSR& Kf_init() const { return Kf_init_; }
    const std::optional<SimpleCSR>& Kf() const { return Kf_; }

    // Number of nodes (matrix order / 3).
    int64_t node_count() const { return Kf_init_.rows() / 3; }

    // Builds the constrained matrix: a copy of K whose constrained DOF rows hold 1 on the diagonal
    // and zeros elsewhere. The set is sorted and de-duplicated first; a node outside the mesh, or
    // one whose rows have no recorded diagonal, is refused (IndexError) before anything changes.
    void setup_Kf(std::span<const int64_t> constrain_idx);

    // node_disp: 3N values, node after node (x, y, z): the imposed displacements on the constrained
    // nodes and the start estimate elsewhere (ValueError when not a multiple of 3 or not 3N).
    // A solve that does not converge throws RuntimeError rather than returning its last iterate.
    NodeForces solve_force(std::span<const int64_t> constrain_idx,
                           std::span<const double> node_disp, bool update_Kf = false);
    // The same with an explicit stopping rule (the default follows this machine).
    NodeForces solve_force(std::span<const int64_t> constrain_idx,
                           std::span<const double> node_disp, bool update_Kf,
                           const CgSettings& settings);

private:
    SimpleCSR Mf_;
    SimpleCSR Kf_init_;
    std::optional<SimpleCSR> Kf_;
};

struct MeshShape {
    int n_layer = 3;
    int n_row = 35;
    int n_col = 20;
};

using MmPerPixUV = std::array<double, 2>;
using ForceResultant = std::array<double, 6>;

// What a data file holds, as read by FemModel::read_data.
struct FemData {
    cv::Mat node_xyz;          // N x 3 float64
    cv::Mat c3d8_elements;     // E x 8 int32
    cv::Mat top_global_idx;    // (n_row * n_col) x 1 int32
    NdArray top_global_faces;  // as stored
    cv::Mat top_local_faces;   // 2Q x 3 int32
    std::shared_ptr<FemSolver> solver;
};

class FemModel {
public:
    virtual ~FemModel() = default;
    FemModel(const FemModel&) = delete;
    FemModel& operator=(const FemModel&) = delete;

    // Picks the model and data file from the sensor type's name: "Halo" and "HaloB" the halo model
    // (tavexInterface/guiConfig/m4-ha.npz), "Pellix" the keel model (.../m4-ke.npz), any name
    // containing "Thimble" the thimble model (halo/assets/init_gel_depth.npy), all under the
    // package directory; other names throw ValueError "Not supported sensor type: <name>".
    static std::shared_ptr<FemModel> create(const SensorType& sensor_type, const cv::Mat& grid_init,
                                            cv::Size grid_coord_size) {
        return create(sensor_type.name(), grid_init, grid_coord_size);
    }
    static std::shared_ptr<FemModel> create(std::string_view sensor_type, const cv::Mat& grid_init,
                                            cv::Size grid_coord_size);
    static std::shared_ptr<FemModel> create(std::string_view sensor_type, const cv::Mat& grid_init,
                                            cv::Size grid_coord_size,
                                            const std::filesystem::path& package_dir);
    // Builds a model of class T from its data file, with T's defaults (two-phase: construct, then
    // set up, since the set-up calls T's own steps).
    template <class T>
    static std::shared_ptr<T> make(const std::filesystem::path& fem_path, const cv::Mat& grid_init,
                                   cv::Size grid_coord_size, MeshShape mesh_shape = T::kMeshShape,
                                   MmPerPixUV mm_per_pix_uv = T::kMmPerPixUV) {
        std::shared_ptr<T> m(new T(mesh_shape, mm_per_pix_uv));
        m->setup(fem_path, grid_init, grid_coord_size);
        return m;
    }

    // Reads a data file (DecodeError naming the file and entry when an entry is malformed or an
    // index is out of range).
    static FemData read_data(const std::filesystem::path& fem_path, const MeshShape& mesh_shape);

    const MeshShape& mesh_shape() const { return mesh_shape_; }
    const MmPerPixUV& mm_per_pix_uv() const { return mm_per_pix_uv_; }
    const std::shared_ptr<FemSolver>& solver() const { return solver_; }
    const cv::Mat& node_xyz() const { return node_xyz_; }
    const cv::Mat& c3d8_elements() const { return c3d8_elements_; }
    const cv::Mat& top_xyz() const { return top_xyz_; }
    const cv::Mat& top_local_faces() const { return top_local_faces_; }
    const NdArray& top_global_faces() const { return top_global_faces_; }
    const cv::Mat& top_normal_axis() const { return top_normal_axis_; }
    const cv::Mat& top_u_axis() const { return top_u_axis_; }
    const cv::Mat& top_v_axis() const { return top_v_axis_; }
    int marker_nrow() const { return marker_nrow_; }
    int marker_ncol() const { return marker_ncol_; }
    int width_pix() const { return width_pix_; }
    int height_pix() const { return height_pix_; }
    const cv::Mat& marker_uv_init() const { return marker_uv_init_; }
    const cv::Mat& mesh_uv_init() const { return mesh_uv_init_; }
    const GridInterpolator& interp_mesh_to_marker() const { return *interp_mesh_to_marker_; }
    const GridInterpolator& interp_marker_to_mesh() const { return *interp_marker_to_mesh_; }
    const cv::Mat& marker_normal_axis() const { return marker_normal_axis_; }
    const cv::Mat& marker_u_axis() const { return marker_u_axis_; }
    const cv::Mat& marker_v_axis() const { return marker_v_axis_; }
    const cv::Mat& marker_xyz_init() const { return marker_xyz_init_; }

    // Top nodes in contact (ascending top-grid numbers) from the latest displacement evaluation.
    const std::optional<std::vector<int64_t>>& contact_idx() const { return contact_idx_; }
    // The displacement baseline (n_row x n_col, CV_64FC3), set by the first get_mesh_flow or
    // get_approx_force; the sensor drops it when its reference image is reset.
    const std::optional<cv::Mat>& disp_init() const { return disp_init_; }
    void clear_disp_init() { disp_init_.reset(); }

    // Two triangles per face of every element: E rows x 12 columns, CV_32SC3.
    virtual cv::Mat c3d8_faces() const;

    // Displacement of every top node along its (u, v, normal) axes: the current node position
    // interpolated from the marker lattice (CV_32FC2, marker rows x columns, or the same values in
    // another 2-D layout) and the depth sampled there. Sets contact_idx.
    cv::Mat _get_mesh_disp_uvn(const cv::Mat& marker_grid, const cv::Mat& depth);
    // (3-D displacement, its normal part) of the top nodes against the baseline.
    std::pair<cv::Mat, cv::Mat> get_mesh_flow(const cv::Mat& marker_grid, const cv::Mat& depth);
    // (force field, its normal part): 0.1 per mm along u and v and 0.23 per mm along the normal,
    // each times its calibration factor.
    std::pair<cv::Mat, cv::Mat> get_approx_force(const cv::Mat& marker_grid, const cv::Mat& depth,
                                                 const std::array<double, 3>& scale);
    // 3-D displacement of every marker (no baseline).
    cv::Mat get_marker_flow(const cv::Mat& marker_grid, const cv::Mat& depth) const;
    // Deprecated: nodal forces of the top layer with the contact nodes' displacements imposed.
    virtual cv::Mat get_mesh_force(const cv::Mat& mesh_disp);
    // Summed force and moment (0.3 x the moments about the model's centre) of a force field, one
    // 3-vector per top node (ValueError for another count).
    virtual ForceResultant get_force_resultant(const cv::Mat& force) const;

protected:
    // `centre`: the point moments are taken about; a model without one has no resultant.
    FemModel(MeshShape mesh_shape, MmPerPixUV mm_per_pix_uv,
             std::optional<cv::Vec3d> centre = std::nullopt);
    // The set-up after construction. For a model with finite-element data: reads the file, builds
    // the top surface and its normals, calls init_top_node_coord_system, then the marker set-up.
    virtual void setup(const std::filesystem::path& fem_path, const cv::Mat& grid_init,
                       cv::Size grid_coord_size);
    virtual void init_top_node_coord_system();
    // Stores the marker lattice and frame size, builds the interpolators, the marker axes and the
    // markers' rest positions.
    void setup_markers(const cv::Mat& grid_init, cv::Size grid_coord_size);
    void init_interp();
    void init_marker_coord_system();

    MeshShape mesh_shape_;
    MmPerPixUV mm_per_pix_uv_;
    std::optional<cv::Vec3d> centre_;
    std::shared_ptr<FemSolver> solver_;
    cv::Mat node_xyz_;
    cv::Mat c3d8_elements_;
    cv::Mat top_xyz_;
    cv::Mat top_local_faces_;
    NdArray top_global_faces_;
    cv::Mat top_normal_axis_;
    cv::Mat top_u_axis_;
    cv::Mat top_v_axis_;
    int marker_nrow_ = 0;
    int marker_ncol_ = 0;
    int width_pix_ = 0;
    int height_pix_ = 0;
    cv::Mat marker_uv_init_;
    cv::Mat mesh_uv_init_;
    std::optional<GridInterpolator> interp_mesh_to_marker_;
    std::optional<GridInterpolator> interp_marker_to_mesh_;
    cv::Mat marker_normal_axis_;
    cv::Mat marker_u_axis_;
    cv::Mat marker_v_axis_;
    cv::Mat marker_xyz_init_;
    std::optional<std::vector<int64_t>> contact_idx_;
    std::optional<cv::Mat> disp_init_;

private:
    cv::Mat uvn_to_xyz(const cv::Mat& uvn, double su, double sv, double sn, double divisor,
                       cv::Mat* normal_part) const;
    cv::Mat read_marker_grid(const cv::Mat& marker_grid) const;
};

// The curved-top model of the "Halo" and "HaloB" sensors. Its u axis at a node is the unit vector
// along the first step of the node's row, its v axis the unit vector along the step to the next
// row (the last row repeats the one before).
class HaloFemModel : public FemModel {
public:
    static constexpr MeshShape kMeshShape{3, 35, 20};
    static constexpr MmPerPixUV kMmPerPixUV{0.05, 0.05};

protected:
    friend class FemModel;
    HaloFemModel(MeshShape s, MmPerPixUV mm) : FemModel(s, mm, cv::Vec3d(10.9, 0.0, 28.65)) {}
    void init_top_node_coord_system() override;
};

// The flat-top model of the "Pellix" sensor.
class KeelFemModel : public FemModel {
public:
    static constexpr MeshShape kMeshShape{3, 35, 20};
    static constexpr MmPerPixUV kMmPerPixUV{0.05, 0.05};

protected:
    friend class FemModel;
    KeelFemModel(MeshShape s, MmPerPixUV mm) : FemModel(s, mm, cv::Vec3d(0.0, 15.0, 0.0)) {}
    void init_top_node_coord_system() override;
};

// The tip-shaped sensor's model: no finite-element data; its top surface is the rest geometry of
// the ellipsoid gel, resampled onto the mesh grid.
class ThimbleFemModel : public FemModel {
public:
    // Built with FemModel::make<ThimbleFemModel>, whose `fem_path` names the rest gel depth map
    // (.npy, a 2-D array).
    static constexpr MeshShape kMeshShape{1, 35, 20};
    static constexpr MmPerPixUV kMmPerPixUV{0.025, 0.02142857142857143};
    // Builds and stores (top_xyz, top_normal_axis, top_u_axis, top_v_axis). `rectify_src_grid`:
    // rows x cols, two channels (x, y) in vertex-grid coordinates (default: the built-in grid / 4);
    // `grid_size`: the vertex grid's (columns, rows), default (100, 175).
    std::array<cv::Mat, 4> get_mesh_data(const std::optional<cv::Mat>& rectify_src_grid = {},
                                         const std::optional<cv::Size>& grid_size = {});
    // The built-in source grid (5 x 4, (x, y) in a 400 x 700 frame), CV_64FC2.
    static cv::Mat default_rectify_src_grid();
    // The rest gel depth map of a .npy file: a 2-D array of finite numbers as float32; anything
    // else is a DecodeError naming the file.
    static cv::Mat read_rest_depth_map(const std::filesystem::path& path);

    const std::pair<int, int>& marker_shape() const { return marker_shape_; }
    const std::filesystem::path& fem_path() const { return fem_path_; }

    cv::Mat c3d8_faces() const override;
    cv::Mat get_mesh_force(const cv::Mat& mesh_disp) override;

protected:
    friend class FemModel;
    ThimbleFemModel(MeshShape s, MmPerPixUV mm) : FemModel(s, mm, cv::Vec3d(0.0, 10.0, 15.0)) {}
    // Builds the top surface from the gel's rest geometry (no data file, no solver), then the
    // marker set-up.
    void setup(const std::filesystem::path& fem_path, const cv::Mat& grid_init,
               cv::Size grid_coord_size) override;

private:
    std::pair<int, int> marker_shape_{0, 0};
    std::filesystem::path fem_path_;
};

}  // namespace tavex::fem
