/*
 * Computes a gel model's nodal forces from prescribed displacements. A copy of the stiffness
 * matrix has each constrained node's rows zeroed and given unit diagonals, so the
 * conjugate-gradient solve holds those nodes at their given displacement while the free nodes
 * settle to equilibrium. The unmodified Kf_init_ times the solved displacement then gives the
 * forces. setup_Kf builds the constrained matrix and keeps it in Kf_. solve_force either rebuilds
 * it (update_Kf) or reuses the one from an earlier call, and throws when none exists yet.
 */
#include <algorithm>
#include <string>

#include "halo/fem/fem.h"
#include "utils/errors.h"

namespace tavex::fem {

// Rows are taken as interleaved per-node components, row 3c+k being component k of node c, which
// is how setup_Kf and solve_force index them; Mf is stored unchecked.
FemSolver::FemSolver(SimpleCSR Mf, SimpleCSR Kf) : Mf_(std::move(Mf)), Kf_init_(std::move(Kf)) {
    if (Kf_init_.rows() != Kf_init_.cols() || Kf_init_.rows() % 3 != 0)
        throw ValueError("the stiffness matrix must be square with three rows per node");
}

namespace {
// Sorts and drops duplicates, e.g. {5, 2, 5, 3} becomes {2, 3, 5}, so runs of consecutive nodes
// can be found and each node's rows are written once.
std::vector<int64_t> sorted_unique(std::span<const int64_t> idx) {
    std::vector<int64_t> s(idx.begin(), idx.end());
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

void check_constrained(const std::vector<int64_t>& nodes, int64_t node_count,
                       std::size_t diag_rows) {
    for (int64_t c : nodes) {
        if (c < 0 || c >= node_count)
            throw IndexError("constrained node " + std::to_string(c) + " is outside 0.." +
                             std::to_string(node_count - 1));
        // The diagonal table covers only the first rows/3 rows, so with 300 rows it has 100
        // entries: node 32 passes (3*32+2 = 98) but node 33 fails (101), which keeps set_diag_one
        // inside the table.
        if (static_cast<std::size_t>(3 * c + 2) >= diag_rows)
            throw IndexError("constrained node " + std::to_string(c) +
                             " is not a top-layer node (its rows have no recorded diagonal)");
    }
}
}  // namespace

void FemSolver::setup_Kf(std::span<const int64_t> constrain_idx) {
    const std::vector<int64_t> nodes = sorted_unique(constrain_idx);
    // Validation happens before the copy, so a bad index leaves the previous Kf_ untouched.
    check_constrained(nodes, node_count(), Kf_init_.top_diag_offset_in_data()->size());
    SimpleCSR K = Kf_init_.copy();
    const std::size_t n = nodes.size();
    if (n > 0) {
        // One contiguous write per run of consecutive node numbers.
        std::size_t start = 0;
        // The loop runs to i == n to close the last run; for {2, 3, 5} it zeroes rows 6..12 at i =
        // 2 and rows 15..18 at i = 3.
        for (std::size_t i = 1; i <= n; ++i) {
            if (i == n || nodes[i] - nodes[i - 1] > 1) {
                K.set_row_zero(3 * nodes[start], 3 * nodes[i - 1] + 3);
                start = i;
            }
        }
        std::vector<int64_t> dofs;
        dofs.reserve(3 * n);
        for (int64_t c : nodes)
            for (int64_t k = 0; k < 3; ++k) dofs.push_back(3 * c + k);
        // A unit diagonal in an otherwise zero row makes that equation read x_dof = P_dof.
        K.set_diag_one(dofs);
    }
    // Assigned only after every step succeeded.
    Kf_ = std::move(K);
}

FemSolver::NodeForces FemSolver::solve_force(std::span<const int64_t> constrain_idx,
                                             std::span<const double> node_disp, bool update_Kf) {
    return solve_force(constrain_idx, node_disp, update_Kf, cg_settings_for(machine_name()));
}

FemSolver::NodeForces FemSolver::solve_force(std::span<const int64_t> constrain_idx,
                                             std::span<const double> node_disp, bool update_Kf,
                                             const CgSettings& settings) {
    if (node_disp.size() % 3 != 0)
        throw ValueError("node_disp must hold whole 3-vectors, got " +
                         std::to_string(node_disp.size()) + " values");
    const int64_t N = static_cast<int64_t>(node_disp.size()) / 3;
    if (N != node_count())
        throw ValueError("node_disp holds " + std::to_string(N) + " nodes, the model has " +
                         std::to_string(node_count()));
    const std::vector<int64_t> nodes = sorted_unique(constrain_idx);
    // Checked here as well because the node list also builds the right-hand side when update_Kf is
    // false.
    check_constrained(nodes, node_count(), Kf_init_.top_diag_offset_in_data()->size());
    if (update_Kf) setup_Kf(nodes);
    if (!Kf_)
        throw RuntimeError(
            "no constrained stiffness matrix: set it up first (setup_Kf or "
            "update_Kf = true)");

    const Eigen::Map<const Eigen::VectorXd> d(node_disp.data(), 3 * N);
    // Constrained components carry their prescribed displacement and free ones zero, i.e. no
    // external load; the full displacement also seeds the solve's starting point.
    Eigen::VectorXd P = Eigen::VectorXd::Zero(3 * N);
    for (int64_t c : nodes) P.segment<3>(3 * c) = d.segment<3>(3 * c);
    const CgResult res = SimpleCSR::solve(*Kf_, P, d, settings);
    if (res.status != 0)
        throw RuntimeError("the conjugate-gradient solve did not converge within " +
                           std::to_string(settings.max_iterations) + " iterations");
    NodeForces F(N, 3);
    // The free rows of Kf_ equal those of Kf_init_ and have a zero right-hand side, so their
    // forces are near zero within the tolerance, while the constrained nodes receive the reaction
    // forces; F's storage is filled as one flat 3N vector.
    Eigen::Map<Eigen::VectorXd>(F.data(), 3 * N) = Kf_init_ * res.x;
    return F;
}

}  // namespace tavex::fem
