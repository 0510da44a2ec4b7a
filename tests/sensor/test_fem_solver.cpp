// Sparse CSR matrix and the static solve with imposed displacements.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "halo/fem/fem.h"
#include "halo/fem/simpleCSR.h"
#include "utils/errors.h"

using tavex::fem::CgSettings;
using tavex::fem::FemSolver;
using tavex::fem::SimpleCSR;

namespace {

// Copies only the non-zero entries, row by row with columns ascending. An exact zero therefore
// never appears as an explicit entry, so a missing diagonal stays missing.
SimpleCSR from_dense(const Eigen::MatrixXd& m) {
    std::vector<double> data;
    std::vector<int32_t> idx, ptr{0};
    for (int r = 0; r < m.rows(); ++r) {
        for (int c = 0; c < m.cols(); ++c)
            if (m(r, c) != 0) data.push_back(m(r, c)), idx.push_back(c);
        ptr.push_back(static_cast<int32_t>(data.size()));
    }
    return SimpleCSR(data, idx, ptr, {m.rows(), m.cols()});
}

// A symmetric positive definite "spring chain" over n nodes (3n DOFs), every diagonal present.
Eigen::MatrixXd chain(int nodes) {
    const int n = 3 * nodes;
    Eigen::MatrixXd k = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        // Strictly diagonally dominant, 3 > 1 + 1 + 0.2 + 0.2, and symmetric with a positive
        // diagonal, so the matrix is positive definite.
        k(i, i) = 3.0;
        if (i + 3 < n) k(i, i + 3) = k(i + 3, i) = -1.0;
        // The 0.2 links x-y and y-z within a node; i % 3 == 2 excludes the link from a node's z to
        // the next node's x.
        if (i + 1 < n && (i % 3) != 2) k(i, i + 1) = k(i + 1, i) = 0.2;
    }
    return k;
}

Eigen::MatrixXd dense(const SimpleCSR& a) {
    // Reads every element through operator(), which gives 0 for entries that are not stored.
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(a.rows(), a.cols());
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c) d(r, c) = a(r, c);
    return d;
}

}  // namespace

TEST(SimpleCSR, DiagonalTableInsertsMissingTopDiagonalsOnly) {
    // 6 x 6: rows 0 and 1 are "top" rows (6 / 3 = 2). Row 0 lacks its diagonal, row 4 too.
    //   row 0: (0,2)=5        row 1: (1,1)=7, (1,0)=1     row 2..5: one entry each
    std::vector<double> data{5, 7, 1, 2, 3, 4, 6};
    std::vector<int32_t> idx{2, 1, 0, 2, 3, 0, 5};
    std::vector<int32_t> ptr{0, 1, 3, 4, 5, 6, 7};
    SimpleCSR a(data, idx, ptr, {6, 6});
    // Only rows below rows / 3 get a missing diagonal added, as an explicit zero.
    EXPECT_EQ(a.nnz(), 8u);  // one explicit zero added, for row 0 only
    EXPECT_EQ(a.indptr(), (std::vector<int32_t>{0, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(a.indices()[1], 0);  // appended at the end of row 0
    EXPECT_EQ(a.data()[1], 0.0);
    // Row 0's diagonal is the appended entry at data[1]. Row 1's diagonal was data[1] before the
    // insertion and shifts to data[2].
    EXPECT_EQ(*a.top_diag_offset_in_data(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(a(4, 4), 0.0);  // row 4 (not a top row) stays without a diagonal
    EXPECT_EQ(a(4, 0), 4.0);
    // The diagonal table sends the write to data[1] without searching the row.
    a.set_diag_one(0);
    EXPECT_EQ(a(0, 0), 1.0);
    EXPECT_EQ(a(0, 2), 5.0);
}

TEST(SimpleCSR, RowZeroingAndDiagonalsKeepTheStructure) {
    SimpleCSR a = from_dense(chain(6));
    const auto indices = a.indices();
    const auto indptr = a.indptr();
    // The row range is half-open, so rows 3, 4 and 5 are zeroed. chain(6) has 18 rows, giving 6
    // top rows, which makes 3..5 valid diagonals to set.
    a.set_row_zero(3, 6);
    a.set_diag_one(std::vector<int64_t>{3, 4, 5});
    EXPECT_EQ(a.indices(), indices);
    EXPECT_EQ(a.indptr(), indptr);
    const Eigen::MatrixXd d = dense(a);
    for (int r = 3; r < 6; ++r)
        for (int c = 0; c < 18; ++c) EXPECT_EQ(d(r, c), r == c ? 1.0 : 0.0) << r << "," << c;
    // Columns 3..5 of other rows keep their values, so the matrix is no longer symmetric.
    EXPECT_EQ(d(2, 5), -1.0);  // other rows untouched, columns too
    EXPECT_EQ(d(6, 3), -1.0);
}

TEST(SimpleCSR, BackEndIsCachedUntilAChange) {
    SimpleCSR a = from_dense(chain(3));
    // The first call builds the back-end matrix; the next call must return the same object.
    const auto* first = &a.csr_matrix();
    EXPECT_FALSE(a.csr_matrix_pending());
    EXPECT_EQ(first, &a.csr_matrix());
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(9);
    const Eigen::VectorXd before = a * ones;
    a.set_row_zero(2, 2);  // empty range: nothing written, still stale
    EXPECT_TRUE(a.csr_matrix_pending());
    EXPECT_TRUE((a * ones).isApprox(before));
    // Any call that changes values, even one with an empty range, marks the back end as stale.
    a.set_row_zero(0, 3);
    EXPECT_TRUE(a.csr_matrix_pending());
    EXPECT_EQ((a * ones).head(3), Eigen::Vector3d::Zero());  // products see the new values
}

TEST(SimpleCSR, CopyIsIndependentOfItsSource) {
    SimpleCSR a = from_dense(chain(3));
    const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(9, 1, 9);
    const Eigen::VectorXd before = a * v;
    // The copy shares the read-only diagonal table but owns its values, and it starts with its
    // back end not yet built.
    SimpleCSR b = a.copy();
    EXPECT_EQ(b.top_diag_offset_in_data(), a.top_diag_offset_in_data());  // shared table
    EXPECT_TRUE(b.csr_matrix_pending());
    b.set_row_zero(0, 9);
    b.set_diag_one(std::vector<int64_t>{0, 1, 2});
    EXPECT_TRUE((a * v).isApprox(before));
    EXPECT_EQ(a(0, 0), 3.0);
    EXPECT_EQ(b(0, 0), 1.0);
    // Row 4 was zeroed, and with 9 / 3 = 3 top rows only rows 0..2 got their diagonals back.
    EXPECT_EQ(b(4, 4), 0.0);
}

TEST(SimpleCSR, RefusesMalformedStructureAndOutOfRangeIndices) {
    struct Case {
        const char* what;
        std::vector<double> data;
        std::vector<int32_t> idx, ptr;
    };
    const std::vector<Case> cases = {
        {"indptr too short", {1, 1}, {0, 1}, {0, 1}},
        {"indptr decreasing", {1, 1}, {0, 1}, {0, 2, 1, 2}},
        {"indptr does not end at nnz", {1, 1}, {0, 1}, {0, 1, 1, 1}},
        {"column out of range", {1, 1}, {0, 3}, {0, 1, 2, 2}},
        {"negative column", {1, 1}, {0, -1}, {0, 1, 2, 2}},
        {"data and indices differ", {1, 1, 1}, {0, 1}, {0, 1, 2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_THROW(SimpleCSR(c.data, c.idx, c.ptr, {3, 3}), tavex::ValueError) << c.what;

    SimpleCSR a = from_dense(chain(2));
    EXPECT_THROW(a(6, 0), tavex::IndexError);
    EXPECT_THROW(a.set_row_zero(0, 7), tavex::IndexError);
    // chain(2) has 6 rows and therefore 2 top rows, so row 2 is refused. The whole call is
    // refused, so row 0 is left as it was.
    EXPECT_THROW(a.set_diag_one(std::vector<int64_t>{0, 2}), tavex::IndexError);  // 6 / 3 = 2
    EXPECT_EQ(a(0, 0), 3.0);  // the refused call wrote nothing
    // Products need exactly 6 rows on the right, whether the operand is a vector or a matrix.
    EXPECT_THROW(a * Eigen::VectorXd(Eigen::VectorXd::Ones(5)), tavex::ValueError);
    EXPECT_THROW(a * Eigen::MatrixXd(Eigen::MatrixXd::Ones(5, 2)), tavex::ValueError);
}

TEST(SimpleCSR, ConjugateGradientSolve) {
    const Eigen::MatrixXd K = chain(10);
    SimpleCSR a = from_dense(K);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(30, -1, 2);
    const Eigen::VectorXd exact = K.ldlt().solve(b);

    // Status 0 means converged; the check that follows allows a relative residual of up to 0.002.
    auto r = SimpleCSR::solve(a, b, Eigen::VectorXd::Zero(30));
    EXPECT_EQ(r.status, 0);
    EXPECT_LT((K * r.x - b).norm(), 0.002 * b.norm());
    EXPECT_LT((r.x - exact).norm(), 0.01 * exact.norm());

    // A zero right-hand side gives zero at once, whatever the start.
    r = SimpleCSR::solve(a, Eigen::VectorXd::Zero(30), Eigen::VectorXd::Ones(30));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.x, Eigen::VectorXd::Zero(30));
    // Starting at the solution returns it unchanged.
    r = SimpleCSR::solve(a, K * exact, exact);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.x, exact);
}

TEST(SimpleCSR, IterationCapDependsOnTheMachine) {
    // The iteration cap and tolerance come from the machine name: 50 at 0.01 on aarch64, and 90 at
    // 0.002 on x86_64.
    EXPECT_EQ(tavex::fem::cg_settings_for("aarch64").max_iterations, 50);
    EXPECT_DOUBLE_EQ(tavex::fem::cg_settings_for("aarch64").tolerance, 0.01);
    EXPECT_EQ(tavex::fem::cg_settings_for("x86_64").max_iterations, 90);
    EXPECT_DOUBLE_EQ(tavex::fem::cg_settings_for("x86_64").tolerance, 0.002);

    // A badly conditioned diagonal system with many distinct eigenvalues needs ~n iterations.
    const int n = 300;
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
    // Diagonal entries spaced logarithmically from 1 (i = 0) to 1e6 (i = 299): 300 distinct
    // eigenvalues with a condition number of 1e6.
    for (int i = 0; i < n; ++i) K(i, i) = std::pow(10.0, 6.0 * i / (n - 1));
    SimpleCSR a = from_dense(K);
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(n);
    for (const char* machine : {"aarch64", "x86_64"}) {
        const CgSettings s = tavex::fem::cg_settings_for(machine);
        const auto r = SimpleCSR::solve(a, b, Eigen::VectorXd::Zero(n), s);
        // When the cap is reached without converging, the status is the iteration count.
        EXPECT_EQ(r.status, s.max_iterations) << machine;
    }
}

// ---------------------------------------------------------------------------------------------

namespace {
FemSolver make_solver(int nodes) {
    SimpleCSR K = from_dense(chain(nodes));
    SimpleCSR M = from_dense(Eigen::MatrixXd::Identity(3 * nodes, 3 * nodes));
    // The mass matrix is passed first and the stiffness second.
    return FemSolver(std::move(M), std::move(K));
}
}  // namespace

TEST(FemSolver, ConstrainsRunsOfRows) {
    FemSolver s = make_solver(30);
    EXPECT_FALSE(s.Kf().has_value());
    // Each node n constrains DOF rows 3n..3n + 2. Nodes 4..6 give rows 12..20, and node 9 gives
    // rows 27..29.
    s.setup_Kf(std::vector<int64_t>{4, 5, 6, 9});
    const Eigen::MatrixXd d = dense(*s.Kf());
    const Eigen::MatrixXd k = chain(30);
    for (int r = 0; r < 90; ++r) {
        const bool constrained = (r >= 12 && r < 21) || (r >= 27 && r < 30);
        for (int c = 0; c < 90; ++c)
            ASSERT_EQ(d(r, c), constrained ? (r == c ? 1.0 : 0.0) : k(r, c)) << r << "," << c;
    }
    // Kf_init is never changed.
    EXPECT_TRUE(dense(s.Kf_init()).isApprox(k));
}

TEST(FemSolver, ConstrainedSetIsSortedAndDeduplicated) {
    FemSolver a = make_solver(30), b = make_solver(30);
    a.setup_Kf(std::vector<int64_t>{4, 5, 6, 9});
    b.setup_Kf(std::vector<int64_t>{9, 5, 4, 9, 6, 5});
    EXPECT_EQ(a.Kf()->data(), b.Kf()->data());
}

TEST(FemSolver, RefusesNodesOutsideTheTopRowsBeforeChangingAnything) {
    FemSolver s = make_solver(30);
    s.setup_Kf(std::vector<int64_t>{1});
    const auto before = s.Kf()->data();
    // 30 nodes: recorded diagonals cover DOF rows 0..29, so node 9 is the last constrainable one.
    EXPECT_THROW(s.setup_Kf(std::vector<int64_t>{2, 10}), tavex::IndexError);
    EXPECT_THROW(s.setup_Kf(std::vector<int64_t>{-1}), tavex::IndexError);
    EXPECT_THROW(s.setup_Kf(std::vector<int64_t>{30}), tavex::IndexError);
    EXPECT_EQ(s.Kf()->data(), before);
}

TEST(FemSolver, SolveImposesDisplacementsAndReturnsReactions) {
    FemSolver s = make_solver(30);
    std::vector<double> disp(90, 0.0);
    const std::vector<int64_t> nodes{0, 1, 2, 7};
    // The x and z of each constrained node are prescribed, and its y is held at 0.
    for (int64_t c : nodes) disp[3 * c] = 0.1 * (c + 1), disp[3 * c + 2] = -0.2;
    disp[3 * 20] = 5.0;  // a start estimate on a free node
    const auto F = s.solve_force(nodes, disp, true);
    ASSERT_EQ(F.rows(), 30);

    // Reference: condense the free DOFs out of the dense system.
    const Eigen::MatrixXd K = chain(30);
    // Static condensation: solve Kff uf = -Kfc uc for the free DOFs, then F = K u. This gives
    // reactions at constrained nodes and near-zero forces at free ones.
    std::vector<int> fixed, free;
    for (int i = 0; i < 90; ++i)
        (std::find(nodes.begin(), nodes.end(), i / 3) != nodes.end() ? fixed : free).push_back(i);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(90);
    for (int i : fixed) u(i) = disp[i];
    Eigen::MatrixXd Kff(free.size(), free.size());
    Eigen::VectorXd rhs(free.size());
    for (std::size_t a = 0; a < free.size(); ++a) {
        rhs(a) = 0;
        for (int i : fixed) rhs(a) -= K(free[a], i) * u(i);
        for (std::size_t b = 0; b < free.size(); ++b) Kff(a, b) = K(free[a], free[b]);
    }
    const Eigen::VectorXd uf = Kff.ldlt().solve(rhs);
    for (std::size_t a = 0; a < free.size(); ++a) u(free[a]) = uf(a);
    const Eigen::VectorXd Fref = K * u;
    for (int n = 0; n < 30; ++n)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(F(n, k), Fref(3 * n + k), 2e-3) << n << "," << k;

    // Linear: doubling the displacements doubles the forces.
    std::vector<double> twice(disp);
    for (double& v : twice) v *= 2;
    // The start estimate doubles as well. The conjugate-gradient iterates then scale exactly, and
    // the iteration count stays the same, so the check holds to 1e-9.
    const auto F2 = s.solve_force(nodes, twice, true);
    EXPECT_TRUE(F2.isApprox(2 * F, 1e-9));
}

TEST(FemSolver, EmptySetAndMisuse) {
    FemSolver s = make_solver(10);
    std::vector<double> disp(30, 0.5);
    // Passing false reuses the previous setup, and there is none yet.
    EXPECT_THROW(s.solve_force({}, disp, false), tavex::RuntimeError);  // nothing set up yet
    const auto F = s.solve_force({}, disp, true);
    // With nothing constrained, the right-hand side is zero, so every force is zero.
    EXPECT_TRUE(F.isZero());
    // The displacement vector must hold exactly 3 entries for each of the 10 nodes.
    EXPECT_THROW(s.solve_force({}, std::vector<double>(29, 0.0), true), tavex::ValueError);
    EXPECT_THROW(s.solve_force({}, std::vector<double>(33, 0.0), true), tavex::ValueError);
}

TEST(FemSolver, NonConvergenceIsReported) {
    FemSolver s = make_solver(30);
    std::vector<double> disp(90, 0.0);
    disp[0] = 1.0;
    // A 1e-12 tolerance within two iterations cannot be reached, so the failure to converge is
    // raised as a RuntimeError.
    EXPECT_THROW(s.solve_force(std::vector<int64_t>{0}, disp, true, CgSettings{1e-12, 2}),
                 tavex::RuntimeError);
    EXPECT_NO_THROW(s.solve_force(std::vector<int64_t>{0}, disp, true));
}
