// A compressed-sparse-row matrix for the gel models' stiffness and mass matrices, with what the
// static solve needs to impose displacements: zeroing whole rows, setting diagonals to one through
// a table found once at construction, products and an unpreconditioned conjugate-gradient solve.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tavex::fem {

// Stopping rule of the conjugate-gradient solve: relative tolerance on the residual and cap.
struct CgSettings {
    double tolerance = 0.002;
    int max_iterations = 90;
};
// The board-dependent stopping rule: "aarch64" boards stop earlier and looser.
CgSettings cg_settings_for(std::string_view machine);
// The processor architecture this process runs on ("x86_64", "aarch64", ...).
std::string_view machine_name();

struct CgResult {
    Eigen::VectorXd x;
    int status = 0;  // 0 when the stopping rule was met, otherwise the iteration cap
};

class SimpleCSR {
public:
    using Index = int32_t;
    // The back-end operator: a zero-copy CSR view over the current arrays.
    using Backend = Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, Index>>;
    using DiagTable = std::vector<int32_t>;

    // Copies the arrays. Without a diagonal table one is built: each of the first rows/3 rows gets
    // the position of its diagonal entry, an explicit zero being appended where the row has none.
    // Malformed structure (pointer or column out of range, lengths that disagree) throws
    // ValueError; nothing is ever read out of range.
    SimpleCSR(std::vector<double> data, std::vector<Index> indices, std::vector<Index> indptr,
              std::pair<int64_t, int64_t> shape,
              std::shared_ptr<const DiagTable> top_diag_offset_in_data = nullptr);
    // The back end views the arrays, so a copy or an assignment starts stale.
    SimpleCSR(const SimpleCSR& other);
    SimpleCSR& operator=(const SimpleCSR& other);
    SimpleCSR(SimpleCSR&& other) noexcept;
    SimpleCSR& operator=(SimpleCSR&& other) noexcept;
    ~SimpleCSR() = default;

    const std::vector<double>& data() const { return data_; }
    const std::vector<Index>& indices() const { return indices_; }
    const std::vector<Index>& indptr() const { return indptr_; }
    std::pair<int64_t, int64_t> shape() const { return shape_; }
    int64_t rows() const { return shape_.first; }
    int64_t cols() const { return shape_.second; }
    std::size_t nnz() const { return data_.size(); }
    const std::shared_ptr<const DiagTable>& top_diag_offset_in_data() const { return diag_; }

    // Built on first use after a change; the same object until the next change.
    const Backend& csr_matrix() const;
    bool csr_matrix_pending() const { return !backend_.has_value(); }

    // The stored value at (row, col), 0 when the row has no such entry. IndexError when outside.
    double operator()(int64_t row, int64_t col) const;

    // Zeroes every stored value of rows [start_row, end_row). IndexError when outside.
    void set_row_zero(int64_t start_row, int64_t end_row);
    // Sets the diagonal of each row to one; every row must be below rows/3 (IndexError, checked
    // before anything is written).
    void set_diag_one(int64_t idx);
    void set_diag_one(std::span<const int64_t> idx);

    // Own values and structure, shared diagonal table, stale back end.
    SimpleCSR copy() const;

    // Products with a vector of length cols or a cols x k matrix (ValueError on a mismatch).
    Eigen::VectorXd operator*(const Eigen::VectorXd& v) const;
    Eigen::MatrixXd operator*(const Eigen::MatrixXd& m) const;

    // Solves A x = P by conjugate gradients from x0, with the stopping rule of this machine.
    static CgResult solve(const SimpleCSR& A, const Eigen::VectorXd& P, const Eigen::VectorXd& x0);
    static CgResult solve(const SimpleCSR& A, const Eigen::VectorXd& P, const Eigen::VectorXd& x0,
                          const CgSettings& settings);

private:
    Index set_entry(int64_t row, int64_t col, double value);  // construction only
    void check_row(int64_t row) const;

    std::vector<double> data_;
    std::vector<Index> indices_;
    std::vector<Index> indptr_;
    std::pair<int64_t, int64_t> shape_;
    std::shared_ptr<const DiagTable> diag_;
    mutable std::optional<Backend> backend_;
};

}  // namespace tavex::fem
