// Generates the kit's finite-element gel data files into a package directory.
//
// These are generated, physically honest gel models, not measured data: each gel pad is a
// structured mesh of 8-node hexahedra (C3D8) over the pad's top surface and thickness, with a
// linear-elastic stiffness matrix integrated at 2 x 2 x 2 Gauss points from a Young's modulus and
// a Poisson ratio, a lumped (row-sum) mass matrix, and the bottom face bonded to the rigid sensor
// body (its degrees of freedom eliminated: rows and columns zeroed, diagonal one). Units are
// millimetres, newtons, seconds and tonnes (so the moduli are in MPa and densities in t/mm^3).
//
//   tavexInterface/guiConfig/m4-ha.npz  the curved pad of the "Halo" and "HaloB" sensors (its
//                                       surface is tools/halopad/haloPad.h)
//   tavexInterface/guiConfig/m4-ke.npz  the flat pad of the "Pellix" sensor
//   halo/assets/init_gel_depth.npy      the rest offsets of the tip-shaped gel (none: zeros)
//
// Usage: tavex_fem_datagen <package dir>
#include <Eigen/Dense>
#include <Eigen/SparseCore>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "haloPad.h"
#include "utils/archive/npz.h"
#include "utils/value/ndarray.h"

namespace fs = std::filesystem;
using tavex::DType;
using tavex::NdArray;

namespace {

struct Material {
    double young;    // MPa
    double poisson;  // -
    double density;  // t/mm^3
};

// A gel pad: mesh shape and where node (layer, row, column) sits. Layer 0 is the top surface,
// the last layer the bonded bottom.
struct Pad {
    int layers, rows, cols;
    std::function<Eigen::Vector3d(int layer, int row, int col)> position;
    Material material;
};

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Mat24 = Eigen::Matrix<double, 24, 24>;

Mat6 elasticity(const Material& m) {
    const double E = m.young, nu = m.poisson;
    const double lambda = E * nu / ((1 + nu) * (1 - 2 * nu)), mu = E / (2 * (1 + nu));
    Mat6 D = Mat6::Zero();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) D(i, j) = lambda;
        D(i, i) = lambda + 2 * mu;
        D(i + 3, i + 3) = mu;  // engineering shear strains
    }
    return D;
}

constexpr double kXi[8] = {-1, 1, 1, -1, -1, 1, 1, -1};
constexpr double kEta[8] = {-1, -1, 1, 1, -1, -1, 1, 1};
constexpr double kZeta[8] = {-1, -1, -1, -1, 1, 1, 1, 1};

// Derivatives of the eight trilinear shape functions at (xi, eta, zeta): 3 x 8.
Eigen::Matrix<double, 3, 8> shape_derivatives(double xi, double eta, double zeta) {
    Eigen::Matrix<double, 3, 8> d;
    for (int a = 0; a < 8; ++a) {
        d(0, a) = kXi[a] * (1 + eta * kEta[a]) * (1 + zeta * kZeta[a]) / 8;
        d(1, a) = kEta[a] * (1 + xi * kXi[a]) * (1 + zeta * kZeta[a]) / 8;
        d(2, a) = kZeta[a] * (1 + xi * kXi[a]) * (1 + eta * kEta[a]) / 8;
    }
    return d;
}

// Element stiffness by 2 x 2 x 2 Gauss quadrature; also the element volume.
Mat24 element_stiffness(const Eigen::Matrix<double, 8, 3>& X, const Mat6& D, double& volume) {
    const double g = 1 / std::sqrt(3.0);
    Mat24 K = Mat24::Zero();
    volume = 0;
    for (double xi : {-g, g})
        for (double eta : {-g, g})
            for (double zeta : {-g, g}) {
                const auto dN = shape_derivatives(xi, eta, zeta);
                const Eigen::Matrix3d J = dN * X;
                const double det = J.determinant();
                if (det <= 0) throw std::runtime_error("inverted element");
                const Eigen::Matrix<double, 3, 8> dx = J.inverse() * dN;
                Eigen::Matrix<double, 6, 24> B = Eigen::Matrix<double, 6, 24>::Zero();
                for (int a = 0; a < 8; ++a) {
                    const double nx = dx(0, a), ny = dx(1, a), nz = dx(2, a);
                    B(0, 3 * a) = nx;
                    B(1, 3 * a + 1) = ny;
                    B(2, 3 * a + 2) = nz;
                    B(3, 3 * a) = ny, B(3, 3 * a + 1) = nx;
                    B(4, 3 * a + 1) = nz, B(4, 3 * a + 2) = ny;
                    B(5, 3 * a) = nz, B(5, 3 * a + 2) = nx;
                }
                K += B.transpose() * D * B * det;
                volume += det;
            }
    return K;
}

template <class T>
NdArray array_of(std::vector<int64_t> shape, const std::vector<T>& v) {
    return NdArray::from_vector<T>(std::move(shape), v);
}

// CSR entries of a row-major sparse matrix, under the given name prefix.
void add_csr(tavex::NpzEntries& items, const std::string& prefix,
             const Eigen::SparseMatrix<double, Eigen::RowMajor, int32_t>& m) {
    const int64_t nnz = m.nonZeros(), rows = m.rows();
    std::vector<double> data(m.valuePtr(), m.valuePtr() + nnz);
    std::vector<int32_t> indices(m.innerIndexPtr(), m.innerIndexPtr() + nnz);
    std::vector<int32_t> indptr(m.outerIndexPtr(), m.outerIndexPtr() + rows + 1);
    items.emplace_back(prefix + "data", array_of<double>({nnz}, data));
    items.emplace_back(prefix + "indices", array_of<int32_t>({nnz}, indices));
    items.emplace_back(prefix + "indptr", array_of<int32_t>({rows + 1}, indptr));
    items.emplace_back(prefix + "shape", array_of<int64_t>({2}, {rows, m.cols()}));
}

// Eliminates the bonded DOFs: zero rows and columns, one on the diagonal.
Eigen::SparseMatrix<double, Eigen::RowMajor, int32_t> bond(
    const std::vector<Eigen::Triplet<double>>& triplets, int64_t n,
    const std::vector<bool>& fixed) {
    std::vector<Eigen::Triplet<double>> kept;
    kept.reserve(triplets.size());
    for (const auto& t : triplets)
        if (!fixed[t.row()] && !fixed[t.col()]) kept.push_back(t);
    for (int64_t i = 0; i < n; ++i)
        if (fixed[i]) kept.emplace_back(static_cast<int>(i), static_cast<int>(i), 1.0);
    Eigen::SparseMatrix<double, Eigen::RowMajor, int32_t> m(n, n);
    m.setFromTriplets(kept.begin(), kept.end());
    m.makeCompressed();
    return m;
}

void write_pad(const fs::path& path, const Pad& pad) {
    const int L = pad.layers, R = pad.rows, C = pad.cols;
    const int64_t N = static_cast<int64_t>(L) * R * C, n = 3 * N;
    auto id = [&](int l, int i, int j) { return (static_cast<int64_t>(l) * R + i) * C + j; };

    std::vector<double> xyz(3 * N);
    for (int l = 0; l < L; ++l)
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j) {
                const Eigen::Vector3d p = pad.position(l, i, j);
                for (int k = 0; k < 3; ++k) xyz[3 * id(l, i, j) + k] = p[k];
            }
    auto X = [&](int64_t node) {
        return Eigen::Vector3d(xyz[3 * node], xyz[3 * node + 1], xyz[3 * node + 2]);
    };

    // Elements between layers l (top side) and l + 1, corners k and k + 4 joined by an edge.
    std::vector<int32_t> elements;
    std::vector<Eigen::Triplet<double>> kt, mt;
    const Mat6 D = elasticity(pad.material);
    for (int l = 0; l + 1 < L; ++l)
        for (int i = 0; i + 1 < R; ++i)
            for (int j = 0; j + 1 < C; ++j) {
                std::array<int64_t, 8> c = {
                    id(l + 1, i, j),     id(l + 1, i, j + 1), id(l + 1, i + 1, j + 1),
                    id(l + 1, i + 1, j), id(l, i, j),         id(l, i, j + 1),
                    id(l, i + 1, j + 1), id(l, i + 1, j)};
                // Keep the corner order right-handed so that the Jacobian is positive.
                const Eigen::Vector3d e1 = X(c[1]) - X(c[0]), e2 = X(c[3]) - X(c[0]),
                                      e3 = X(c[4]) - X(c[0]);
                if (e1.cross(e2).dot(e3) < 0) {
                    std::swap(c[1], c[3]);
                    std::swap(c[5], c[7]);
                }
                Eigen::Matrix<double, 8, 3> Xe;
                for (int a = 0; a < 8; ++a) Xe.row(a) = X(c[a]).transpose();
                double volume = 0;
                const Mat24 Ke = element_stiffness(Xe, D, volume);
                for (int a = 0; a < 8; ++a) {
                    elements.push_back(static_cast<int32_t>(c[a]));
                    for (int b = 0; b < 8; ++b)
                        for (int p = 0; p < 3; ++p)
                            for (int q = 0; q < 3; ++q)
                                kt.emplace_back(static_cast<int>(3 * c[a] + p),
                                                static_cast<int>(3 * c[b] + q),
                                                Ke(3 * a + p, 3 * b + q));
                    const double lumped = pad.material.density * volume / 8;
                    for (int p = 0; p < 3; ++p)
                        mt.emplace_back(static_cast<int>(3 * c[a] + p),
                                        static_cast<int>(3 * c[a] + p), lumped);
                }
            }
    const int64_t E = static_cast<int64_t>(elements.size()) / 8;

    std::vector<bool> fixed(n, false);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
            for (int p = 0; p < 3; ++p) fixed[3 * id(L - 1, i, j) + p] = true;

    // Top quads, wound so that their normals point out of the gel (away from the layer below).
    std::vector<int32_t> quads, top_nodes;
    for (int k = 0; k < R * C; ++k) top_nodes.push_back(k);
    for (int i = 0; i + 1 < R; ++i)
        for (int j = 0; j + 1 < C; ++j) {
            std::array<int32_t, 4> q = {
                static_cast<int32_t>(id(0, i, j)), static_cast<int32_t>(id(0, i, j + 1)),
                static_cast<int32_t>(id(0, i + 1, j + 1)), static_cast<int32_t>(id(0, i + 1, j))};
            const Eigen::Vector3d nrm = (X(q[1]) - X(q[0])).cross(X(q[2]) - X(q[0]));
            const Eigen::Vector3d out = X(q[0]) - X(id(1, i, j));
            if (nrm.dot(out) < 0) std::swap(q[1], q[3]);
            quads.insert(quads.end(), q.begin(), q.end());
        }
    const int64_t Q = static_cast<int64_t>(quads.size()) / 4;

    tavex::NpzEntries items;
    items.emplace_back("node", array_of<double>({N, 3}, xyz));
    items.emplace_back("elements", array_of<int32_t>({E, 8}, elements));
    items.emplace_back("top_nodes", array_of<int32_t>({static_cast<int64_t>(R) * C}, top_nodes));
    items.emplace_back("top_indices", array_of<int32_t>({Q, 4}, quads));
    items.emplace_back("top_vert_indices", array_of<int32_t>({Q, 4}, quads));
    add_csr(items, "KF_", bond(kt, n, fixed));
    add_csr(items, "MF_", bond(mt, n, fixed));
    // Not read by the models: they record what the matrices were made from.
    items.emplace_back("young_modulus", array_of<double>({}, {pad.material.young}));
    items.emplace_back("poisson_ratio", array_of<double>({}, {pad.material.poisson}));
    items.emplace_back("density", array_of<double>({}, {pad.material.density}));
    fs::create_directories(path.parent_path());
    tavex::npz_save(path, items);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <package dir>\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    // A soft silicone gel, as cast into tactile sensors.
    const Material gel{0.25, 0.45, 1.1e-9};
    const double thickness = 2.0;  // mm
    try {
        // Flat pad, 17.3 x 29.14 mm: u along +x, v along -y, the top in the plane z = 0. It is
        // the gel the keel sensor item draws (x within +-8.65 mm, y from 30.14 down to 1.0 mm),
        // so the nodes / 10 land on the drawn gel.
        const Pad keel{3, 35, 20,
                       [&](int l, int i, int j) {
                           return Eigen::Vector3d(-8.65 + 17.3 * j / 19, 30.14 - 29.14 * i / 34,
                                                  thickness * (-l) / 2.0);
                       },
                       gel};
        // Curved pad (tools/halopad/haloPad.h): 35 mm of convex arc along v, row 0 at its top
        // end, and 20 mm across along u (+y), layers going in towards the cylinder's axis. It is
        // the gel the halo item draws, so the nodes / 10 land on the drawn gel.
        namespace pad = tavex::halopad;
        const Pad halo{3, 35, 20,
                       [&](int l, int i, int j) {
                           const pad::Point p =
                               pad::point(pad::kLength * i / 34, pad::kThickness * l / 2,
                                          pad::kWidth * (j / 19.0 - 0.5));
                           return Eigen::Vector3d(p[0], p[1], p[2]);
                       },
                       gel};
        write_pad(dir / "tavexInterface/guiConfig/m4-ha.npz", halo);
        write_pad(dir / "tavexInterface/guiConfig/m4-ke.npz", keel);

        // The tip-shaped gel rests on its ellipsoid: no offsets along the normal.
        fs::create_directories(dir / "halo/assets");
        tavex::npy_save(dir / "halo/assets/init_gel_depth.npy", NdArray(DType::F32, {175, 100}));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavex_fem_datagen: %s\n", e.what());
        return 1;
    }
    return 0;
}
