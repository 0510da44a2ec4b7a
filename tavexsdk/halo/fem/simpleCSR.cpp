/*
 * Implements SimpleCSR. The constructor validates the three arrays, then records where the
 * diagonal entry of each of the first rows/3 rows sits in data_, either checking a supplied table
 * or building one by inserting missing diagonals. set_row_zero and set_diag_one only overwrite
 * stored values. Every change drops the cached Eigen map backend_, which csr_matrix rebuilds on
 * demand over the current arrays for products and the conjugate-gradient solve. Copies share the
 * diagonal table, which these value-only edits leave valid.
 */
#include "halo/fem/simpleCSR.h"

#include <sys/utsname.h>

#include <cmath>
#include <limits>
#include <string>

#include "utils/errors.h"

namespace tavex::fem {

CgSettings cg_settings_for(std::string_view machine) {
    // Only an exact "aarch64" gets the looser rule; every other name, including the empty one from
    // a failed uname, gets the defaults.
    if (machine == "aarch64") return CgSettings{0.01, 50};
    return CgSettings{0.002, 90};
}

std::string_view machine_name() {
    // Evaluated once per process on first call; a failing uname yields an empty name.
    static const std::string name = [] {
        utsname u{};
        if (uname(&u) != 0) return std::string();
        return std::string(u.machine);
    }();
    return name;
}

namespace {
std::string fmt_shape(std::pair<int64_t, int64_t> s) {
    return "(" + std::to_string(s.first) + ", " + std::to_string(s.second) + ")";
}
}  // namespace

SimpleCSR::SimpleCSR(std::vector<double> data, std::vector<Index> indices,
                     std::vector<Index> indptr, std::pair<int64_t, int64_t> shape,
                     std::shared_ptr<const DiagTable> top_diag_offset_in_data)
    : data_(std::move(data)),
      indices_(std::move(indices)),
      indptr_(std::move(indptr)),
      shape_(shape) {
    const auto [rows, cols] = shape_;
    // Index is 32-bit, so rows and columns must stay below its maximum for indptr and rows + 1 to
    // fit.
    if (rows < 0 || cols < 0 || rows >= std::numeric_limits<Index>::max() ||
        cols >= std::numeric_limits<Index>::max())
        throw ValueError("CSR shape " + fmt_shape(shape_) + " is out of range");
    if (data_.size() != indices_.size())
        throw ValueError("CSR data and indices differ in length (" + std::to_string(data_.size()) +
                         " and " + std::to_string(indices_.size()) + ")");
    if (indptr_.size() != static_cast<std::size_t>(rows) + 1)
        throw ValueError("CSR indptr has " + std::to_string(indptr_.size()) +
                         " entries, expected rows + 1 = " + std::to_string(rows + 1));
    // indptr_[rows] is safe to read because the size check just above guaranteed rows + 1 entries.
    if (indptr_[0] != 0 || static_cast<std::size_t>(indptr_[rows]) != data_.size())
        throw ValueError("CSR indptr must start at 0 and end at nnz = " +
                         std::to_string(data_.size()));
    for (int64_t r = 0; r < rows; ++r)
        if (indptr_[r + 1] < indptr_[r])
            throw ValueError("CSR indptr decreases at row " + std::to_string(r));
    for (std::size_t i = 0; i < indices_.size(); ++i)
        if (indices_[i] < 0 || indices_[i] >= cols)
            throw ValueError("CSR column index " + std::to_string(indices_[i]) + " at position " +
                             std::to_string(i) + " is outside 0.." + std::to_string(cols - 1));

    const int64_t m = rows / 3;
    if (top_diag_offset_in_data) {
        if (static_cast<int64_t>(top_diag_offset_in_data->size()) != m)
            throw ValueError("CSR diagonal table must have rows / 3 entries");
        for (int64_t r = 0; r < m; ++r) {
            const int32_t off = (*top_diag_offset_in_data)[r];
            // The offset is checked against row r's range before indices_[off] is read, so a bad
            // table cannot index out of range.
            if (off < indptr_[r] || off >= indptr_[r + 1] || indices_[off] != r)
                throw ValueError("CSR diagonal table entry " + std::to_string(r) +
                                 " does not name the diagonal");
        }
        diag_ = std::move(top_diag_offset_in_data);
    } else {
        auto table = std::make_shared<DiagTable>(m, 0);
        // Reading (r, r) gives the stored value or 0, and writing it back returns its position,
        // appending an explicit zero where the row had none; an insertion shifts only later rows,
        // so offsets already recorded for earlier rows stay correct.
        for (int64_t r = 0; r < m; ++r) (*table)[r] = set_entry(r, r, (*this)(r, r));
        diag_ = std::move(table);
    }
}

// backend_ starts empty because a copied map would still point into other's arrays.
SimpleCSR::SimpleCSR(const SimpleCSR& other)
    : data_(other.data_),
      indices_(other.indices_),
      indptr_(other.indptr_),
      shape_(other.shape_),
      diag_(other.diag_) {}

SimpleCSR& SimpleCSR::operator=(const SimpleCSR& other) {
    if (this != &other) {
        data_ = other.data_;
        indices_ = other.indices_;
        indptr_ = other.indptr_;
        shape_ = other.shape_;
        diag_ = other.diag_;
        // The old map describes the previous arrays, so it is dropped and rebuilt on next use.
        backend_.reset();
    }
    return *this;
}

SimpleCSR::SimpleCSR(SimpleCSR&& other) noexcept
    : data_(std::move(other.data_)),
      indices_(std::move(other.indices_)),
      indptr_(std::move(other.indptr_)),
      shape_(other.shape_),
      diag_(std::move(other.diag_)) {
    // Both sides lose their maps, since the arrays changed owner and the moved-from vectors no
    // longer hold them.
    other.backend_.reset();
}

SimpleCSR& SimpleCSR::operator=(SimpleCSR&& other) noexcept {
    if (this != &other) {
        data_ = std::move(other.data_);
        indices_ = std::move(other.indices_);
        indptr_ = std::move(other.indptr_);
        shape_ = other.shape_;
        diag_ = std::move(other.diag_);
        backend_.reset();
        other.backend_.reset();
    }
    return *this;
}

void SimpleCSR::check_row(int64_t row) const {
    if (row < 0 || row >= rows())
        throw IndexError("row index " + std::to_string(row) + " is out of range for " +
                         std::to_string(rows()) + " rows");
}

double SimpleCSR::operator()(int64_t row, int64_t col) const {
    check_row(row);
    if (col < 0 || col >= cols())
        throw IndexError("column index " + std::to_string(col) + " is out of range for " +
                         std::to_string(cols()) + " columns");
    // Linear scan of the row; with duplicate columns the first stored one is returned.
    for (Index i = indptr_[row]; i < indptr_[row + 1]; ++i)
        if (indices_[i] == col) return data_[i];
    return 0.0;
}

// Overwrites an existing entry in place; otherwise appends at the end of the row, leaving columns
// unsorted. E.g. if row 1 spans [3, 5), the new entry goes to position 5 and indptr[2..rows] each
// grow by one.
SimpleCSR::Index SimpleCSR::set_entry(int64_t row, int64_t col, double value) {
    const Index start = indptr_[row], end = indptr_[row + 1];
    for (Index i = start; i < end; ++i) {
        if (indices_[i] == col) {
            data_[i] = value;
            return i;
        }
    }
    // Keeps nnz representable as an Index after the insert.
    if (data_.size() >= static_cast<std::size_t>(std::numeric_limits<Index>::max()))
        throw ValueError("CSR matrix is too large");
    indices_.insert(indices_.begin() + end, static_cast<Index>(col));
    data_.insert(data_.begin() + end, value);
    for (int64_t r = row + 1; r <= rows(); ++r) ++indptr_[r];
    backend_.reset();
    return end;
}

const SimpleCSR::Backend& SimpleCSR::csr_matrix() const {
    // The map views the vectors' buffers directly, which is why any change that may reallocate or
    // alter them resets it.
    if (!backend_)
        backend_.emplace(static_cast<Index>(rows()), static_cast<Index>(cols()),
                         static_cast<Index>(data_.size()), indptr_.data(), indices_.data(),
                         data_.data());
    return *backend_;
}

void SimpleCSR::set_row_zero(int64_t start_row, int64_t end_row) {
    backend_.reset();
    if (start_row < 0 || start_row > rows() || end_row < 0 || end_row > rows())
        throw IndexError("row range " + std::to_string(start_row) + ".." + std::to_string(end_row) +
                         " is out of range for " + std::to_string(rows()) + " rows");
    // When start_row exceeds end_row the nondecreasing indptr gives a >= b, so nothing is zeroed.
    const Index a = indptr_[start_row], b = indptr_[end_row];
    if (a < b) std::fill(data_.begin() + a, data_.begin() + b, 0.0);
}

void SimpleCSR::set_diag_one(int64_t idx) { set_diag_one(std::span<const int64_t>(&idx, 1)); }

void SimpleCSR::set_diag_one(std::span<const int64_t> idx) {
    backend_.reset();
    const auto& table = *diag_;
    // Every index is checked before any write, so an invalid list leaves the matrix unchanged.
    for (int64_t i : idx)
        if (i < 0 || i >= static_cast<int64_t>(table.size()))
            throw IndexError("diagonal index " + std::to_string(i) + " is out of range for " +
                             std::to_string(table.size()) + " recorded diagonals");
    // Table positions never move after construction, since only set_entry inserts.
    for (int64_t i : idx) data_[table[i]] = 1.0;
}

SimpleCSR SimpleCSR::copy() const { return SimpleCSR(*this); }

Eigen::VectorXd SimpleCSR::operator*(const Eigen::VectorXd& v) const {
    if (v.size() != cols())
        throw ValueError("dimension mismatch: vector of length " + std::to_string(v.size()) +
                         " for a matrix of shape " + fmt_shape(shape_));
    return csr_matrix() * v;
}

Eigen::MatrixXd SimpleCSR::operator*(const Eigen::MatrixXd& m) const {
    if (m.rows() != cols())
        throw ValueError("dimension mismatch: operand with " + std::to_string(m.rows()) +
                         " rows for a matrix of shape " + fmt_shape(shape_));
    return csr_matrix() * m;
}

CgResult SimpleCSR::solve(const SimpleCSR& A, const Eigen::VectorXd& P, const Eigen::VectorXd& x0) {
    return solve(A, P, x0, cg_settings_for(machine_name()));
}

CgResult SimpleCSR::solve(const SimpleCSR& A, const Eigen::VectorXd& P, const Eigen::VectorXd& x0,
                          const CgSettings& settings) {
    const int64_t n = A.rows();
    if (A.cols() != n || P.size() != n || x0.size() != n)
        throw ValueError(
            "dimension mismatch: solve needs a square matrix and vectors of its order");
    const double bnorm = P.norm();
    // A zero right-hand side returns the zero vector at once with status 0, ignoring x0.
    if (bnorm == 0.0) return {Eigen::VectorXd::Zero(n), 0};
    // Relative to the right-hand side: with tolerance 0.002 and |P| = 5 the solve stops once the
    // residual norm drops below 0.01.
    const double threshold = settings.tolerance * bnorm;
    const auto& M = A.csr_matrix();

    Eigen::VectorXd x = x0;
    Eigen::VectorXd r = P - M * x;
    Eigen::VectorXd p(n), q(n);
    double rho_prev = 0.0;
    for (int k = 0; k < settings.max_iterations; ++k) {
        const double rnorm = r.norm();
        // The test runs before each update, so the state after the last allowed update is returned
        // with the cap status without being tested.
        if (rnorm < threshold) return {std::move(x), 0};
        // A breakdown (indefinite or singular operator) can never meet the rule: stop there.
        if (!std::isfinite(rnorm)) break;
        const double rho = r.dot(r);
        // First direction is the residual; later ones add the previous direction scaled by rho /
        // rho_prev.
        if (k == 0)
            p = r;
        else
            p = r + (rho / rho_prev) * p;
        q.noalias() = M * p;
        // A zero p·q makes alpha infinite or NaN, which the isfinite check catches on the next
        // pass.
        const double alpha = rho / p.dot(q);
        x.noalias() += alpha * p;
        r.noalias() -= alpha * q;
        rho_prev = rho;
    }
    return {std::move(x), settings.max_iterations};
}

}  // namespace tavex::fem
