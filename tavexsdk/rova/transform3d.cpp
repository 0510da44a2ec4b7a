/*
 * Provides the 3-D math behind the scene: Euler-angle conversions, a Quaternion and a Matrix4x4
 * built on Qt's single-precision QQuaternion and QMatrix4x4, and a float Vector3, with Python-like
 * indexing, errors and text forms. Values come in as doubles, spans, initializer lists or
 * NdArrays; anonymous-namespace helpers check their count and narrow them to float for storage.
 * Every kind of point transform goes through transformPoints, which works in double on the
 * matrix's elements and divides by the clamped w. Quaternion conversions pass through a 3x3
 * rotation matrix, so Euler angles follow one convention (Z·Y·X, in degrees) throughout.
 */
#include "rova/transform3d.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "utils/errors.h"
#include "utils/value/ndarray.h"
#include "utils/value/value.h"

namespace rova {

namespace {

constexpr double kPi = 3.14159265358979323846;
// numpy's deg2rad / rad2deg: one multiplication by a constant factor.
double radians(double deg) { return deg * (kPi / 180.0); }
double degrees(double rad) { return rad * (180.0 / kPi); }

// Row-by-column product of two 3x3 matrices in double; out starts zeroed, so each element is a
// fresh sum.
Mat33d matmul(const Mat33d& a, const Mat33d& b) {
    Mat33d out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += a[r][k] * b[k][c];
            out[r][c] = s;
        }
    return out;
}

// Rotation by deg degrees about X acting on column vectors; a positive angle turns +Y toward +Z.
Mat33d rotX(double deg) {
    const double c = std::cos(radians(deg)), s = std::sin(radians(deg));
    return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}
// Same about Y: a positive angle turns +Z toward +X.
Mat33d rotY(double deg) {
    const double c = std::cos(radians(deg)), s = std::sin(radians(deg));
    return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}
// Same about Z: a positive angle turns +X toward +Y.
Mat33d rotZ(double deg) {
    const double c = std::cos(radians(deg)), s = std::sin(radians(deg));
    return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

// The seven elements mat33ToEuler reads, by (row, column).
template <class Get>
Vec3d eulerFrom(Get m) {
    // For R = Rz·Ry·Rx the element (2, 0) is -sin(y). Beyond ±0.9999, y is at ∓90 degrees and x
    // and z turn about the same axis, so x is fixed at 0 and z alone is read from the first row.
    const double s = m(2, 0);
    double x, y, z;
    if (s > 0.9999) {
        x = 0.0;
        y = -kPi / 2;
        z = std::atan2(-m(0, 1), -m(0, 2));
    } else if (s < -0.9999) {
        x = 0.0;
        y = kPi / 2;
        z = std::atan2(-m(0, 1), m(0, 2));
    } else {
        x = std::atan2(m(2, 1), m(2, 2));
        y = std::atan2(-m(2, 0), std::sqrt(m(2, 1) * m(2, 1) + m(2, 2) * m(2, 2)));
        z = std::atan2(m(1, 0), m(0, 0));
    }
    // The same rotation is also given by (x - 180, 180 - y, z - 180). e is that triple wrapped
    // back into range, and the triple with the smaller Euclidean norm is returned. Example: a =
    // (170, 10, 170) gives e = (-10, 170, -10); the norms are about 240.6 and 170.6, so e is
    // returned.
    const Vec3d a{degrees(x), degrees(y), degrees(z)};
    Vec3d e{a[0] - 180.0, 180.0 - a[1], a[2] - 180.0};
    // Each formula is wrapped only on the side it can overflow: x - 180 can only fall below -180,
    // and 180 - y can only exceed 180.
    if (e[0] < -180.0) e[0] += 360.0;
    if (e[1] > 180.0) e[1] -= 360.0;
    if (e[2] < -180.0) e[2] += 360.0;
    auto norm = [](const Vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    return norm(e) < norm(a) ? e : a;
}

// Maps n points of k (3 or 4) components through m: p -> m * (p, 1), divided by max(w, 1e-8).
void transformPoints(const QMatrix4x4& m, const double* in, int64_t n, int k, double* out) {
    // The Qt matrix is read into doubles once, so all the arithmetic below is done in double even
    // though storage is float.
    const Mat44d a = Matrix4x4(m).matrix44();
    for (int64_t i = 0; i < n; ++i) {
        const double* p = in + i * k;
        // Three-component points get w = 1; a fourth component is used as given.
        const double v[4] = {p[0], p[1], p[2], k == 4 ? p[3] : 1.0};
        double r[4];
        for (int row = 0; row < 4; ++row)
            r[row] = a[row][0] * v[0] + a[row][1] * v[1] + a[row][2] * v[2] + a[row][3] * v[3];
        // A w below 1e-8, including zero and negative values, is replaced by 1e-8. For an affine
        // matrix w stays 1; the identity on (1, 2, 3, 2) gives w = 2 and the output (0.5, 1, 1.5,
        // 1).
        const double w = std::max(r[3], 1e-08);
        double* q = out + i * k;
        for (int c = 0; c < 3; ++c) q[c] = r[c] / w;
        if (k == 4) q[3] = 1.0;
    }
}

// Accepts one point of shape (3,) or (4,), or N points as rows, and returns a float64 array of the
// same shape; a (0, 3) array passes and comes back empty.
tavex::NdArray transformArray(const QMatrix4x4& m, const tavex::NdArray& points) {
    const auto& shape = points.shape();
    if (shape.empty() || shape.size() > 2)
        throw tavex::ValueError("points must be an array of shape (3,), (4,), (N, 3) or (N, 4)");
    const int64_t k = shape.back();
    if (k != 3 && k != 4)
        throw tavex::ValueError(
            fmt::format("shapes mismatch: points of {} components cannot be transformed by a 4x4 "
                        "matrix (3 or 4 are needed)",
                        k));
    const int64_t n = shape.size() == 1 ? 1 : shape[0];
    // Conversion to float64 lets integer or single-precision input reach the double kernel.
    const tavex::NdArray in = points.astype(tavex::DType::F64);
    tavex::NdArray out(tavex::DType::F64, shape);
    transformPoints(m, in.ptr<double>(), n, static_cast<int>(k), out.ptr<double>());
    return out;
}

// The single-precision value of v, widened back. Kept out of line: g++ 12's SLP vectorizer drops
// the narrowing when such conversions of neighbouring elements are combined (-O2).
[[gnu::noinline]] double roundToFloat(double v) { return static_cast<float>(v); }

// Converts to float32 and returns every element in flat order, whatever the shape, so callers
// check only the count: a (4, 4) array and a (16,) array both give 16 values.
std::vector<float> flatFloats(const tavex::NdArray& array) {
    const tavex::NdArray f = array.astype(tavex::DType::F32);
    return std::vector<float>(f.ptr<float>(), f.ptr<float>() + f.size());
}

// No values gives Qt's identity quaternion (1, 0, 0, 0); otherwise there must be exactly four, in
// w, x, y, z order.
QQuaternion quaternionFromValues(const float* v, std::size_t n) {
    if (n == 0) return QQuaternion();
    if (n != 4)
        throw tavex::ValueError(fmt::format("a quaternion needs 4 values (w, x, y, z), got {}", n));
    return QQuaternion(v[0], v[1], v[2], v[3]);
}

// No values gives the identity matrix; otherwise there must be exactly sixteen, read by rows. A
// wrong count here raises TypeError, unlike the ValueError raised for quaternions.
QMatrix4x4 matrixFromValues(const float* v, std::size_t n) {
    if (n == 0) return QMatrix4x4();
    if (n != 16) throw tavex::TypeError(fmt::format("a 4x4 matrix needs 16 values, got {}", n));
    return QMatrix4x4(v);  // row-major
}

// Narrows each double to float; the size checks that follow use the span's own size, which is the
// same.
std::vector<float> toFloats(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

// Python's format(x, ".3g"), for the text form of a vector.
std::string format3g(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3g", v);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Euler angles

Mat33d eulerToMat33(double x, double y, double z) {
    // R = Rz(z)·Ry(y)·Rx(x) with angles in degrees: on a column vector the X turn acts first, then
    // Y, then Z.
    return matmul(matmul(rotZ(z), rotY(y)), rotX(x));
}

// Each overload gives eulerFrom an accessor, so only the upper-left 3x3 elements are read and the
// Mat44d form needs no copy.
Vec3d mat33ToEuler(const Mat33d& m) {
    return eulerFrom([&](int r, int c) { return m[r][c]; });
}

Vec3d mat33ToEuler(const Mat44d& m) {
    return eulerFrom([&](int r, int c) { return m[r][c]; });
}

// The flat index r * cols + c reads a row-major 2-D array of any width from three up, so a 4x4
// array yields its upper-left block.
Vec3d mat33ToEuler(const tavex::NdArray& m) {
    if (m.ndim() != 2 || m.shape()[0] < 3 || m.shape()[1] < 3)
        throw tavex::IndexError("mat33ToEuler needs a 2-D array of at least 3x3 elements");
    const int64_t cols = m.shape()[1];
    return eulerFrom(
        [&](int r, int c) { return m.at_flat(static_cast<std::size_t>(r * cols + c)); });
}

// ---------------------------------------------------------------------------------------------
// Quaternion

Quaternion::Quaternion() = default;
Quaternion::Quaternion(const QQuaternion& quat) : QQuaternion(quat) {}
Quaternion::Quaternion(std::initializer_list<double> values)
    : Quaternion(std::span<const double>(values.begin(), values.size())) {}
Quaternion::Quaternion(std::span<const double> values)
    : QQuaternion(quaternionFromValues(toFloats(values).data(), values.size())) {}
Quaternion::Quaternion(std::span<const float> values)
    : QQuaternion(quaternionFromValues(values.data(), values.size())) {}
Quaternion::Quaternion(float scalar, const QVector3D& vector) : QQuaternion(scalar, vector) {}
// The array may have any shape, as long as it flattens to four values, or to none for the
// identity.
Quaternion::Quaternion(const tavex::NdArray& array) {
    const std::vector<float> v = flatFloats(array);
    QQuaternion::operator=(quaternionFromValues(v.data(), v.size()));
}

Quaternion Quaternion::copy() const { return Quaternion(static_cast<const QQuaternion&>(*this)); }
Quaternion Quaternion::conjugate() const { return QQuaternion::conjugated(); }
Quaternion Quaternion::inverse() const { return QQuaternion::inverted(); }
Quaternion Quaternion::normalize() const { return QQuaternion::normalized(); }
// Goes through the rotation matrix, so quaternion and matrix Euler angles follow the same
// mat33ToEuler convention.
Vec3d Quaternion::toEulerAngles() const { return mat33ToEuler(toRotationMatrix()); }

// Qt's float 3x3 rotation, widened element by element; QMatrix3x3's operator() takes (row,
// column).
Mat33d Quaternion::toRotationMatrix() const {
    const QMatrix3x3 m = QQuaternion::toRotationMatrix();
    Mat33d out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
    return out;
}

// The rotation fills the upper-left block of an identity, so the result has no translation.
Matrix4x4 Quaternion::toMatrix4x4() const {
    const Mat33d rot = toRotationMatrix();
    Mat44d a{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[r][c] = rot[r][c];
    return Matrix4x4(a);
}

// Builds the rotation matrix in double, then converts it to a quaternion through single-precision
// elements.
Quaternion Quaternion::fromEulerAngles(double x, double y, double z) {
    return fromMatrix3x3(eulerToMat33(x, y, z));
}

// order names the factors from left to right: 0 for X, 1 for Y, 2 for Z, with -3..-1 counted from
// the end as in Python. {2, 1, 0} gives Rz·Ry·Rx, the same as fromEulerAngles; entries after the
// third are ignored.
Quaternion Quaternion::fromEulerAnglesOrder(double x, double y, double z,
                                            const std::vector<int>& order) {
    const Mat33d rots[3] = {rotX(x), rotY(y), rotZ(z)};
    if (order.size() < 3) throw tavex::IndexError("list index out of range");
    auto pick = [&](int index) -> const Mat33d& {
        if (index < -3 || index > 2) throw tavex::IndexError("tuple index out of range");
        return rots[index < 0 ? index + 3 : index];
    };
    return fromMatrix3x3(matmul(matmul(pick(order[0]), pick(order[1])), pick(order[2])));
}

// Qt takes the angle in degrees; all four values are narrowed to float first.
Quaternion Quaternion::fromAxisAndAngle(double x, double y, double z, double angle) {
    return QQuaternion::fromAxisAndAngle(static_cast<float>(x), static_cast<float>(y),
                                         static_cast<float>(z), static_cast<float>(angle));
}

Quaternion Quaternion::fromMatrix4x4(const Matrix4x4& matrix) {
    return fromMatrix3x3(matrix.matrix33());
}

// The 3x3 is narrowed row by row into a flat buffer that QMatrix3x3 reads as row-major.
Quaternion Quaternion::fromMatrix3x3(const Mat33d& matrix) {
    float values[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) values[r * 3 + c] = static_cast<float>(matrix[r][c]);
    return QQuaternion::fromRotationMatrix(QMatrix3x3(values));
}

// An array of any shape that flattens to exactly nine values is read as a row-major 3x3.
Quaternion Quaternion::fromMatrix3x3(const tavex::NdArray& matrix) {
    const std::vector<float> v = flatFloats(matrix);
    if (v.size() != 9)
        throw tavex::ValueError(fmt::format("a 3x3 matrix needs 9 values, got {}", v.size()));
    return QQuaternion::fromRotationMatrix(QMatrix3x3(v.data()));
}

Quaternion Quaternion::operator*(const Quaternion& other) const {
    return static_cast<const QQuaternion&>(*this) * static_cast<const QQuaternion&>(other);
}
// Qt's own float rotation, without the matrix path that the overloads below use.
QVector3D Quaternion::operator*(const QVector3D& vector) const { return rotatedVector(vector); }
// These products go through toMatrix4x4, so a quaternion moves points exactly as the equivalent
// matrix does, including the float rounding of Vec3d and Vec4d inputs.
Matrix4x4 Quaternion::operator*(const Matrix4x4& matrix) const { return toMatrix4x4() * matrix; }
Vec3d Quaternion::operator*(const Vector3& vector) const { return toMatrix4x4() * vector; }
Vec3d Quaternion::operator*(const Vec3d& point) const { return toMatrix4x4() * point; }
Vec4d Quaternion::operator*(const Vec4d& point) const { return toMatrix4x4() * point; }
tavex::NdArray Quaternion::operator*(const tavex::NdArray& points) const {
    return toMatrix4x4() * points;
}

// Qt's spherical interpolation with t narrowed to float; t = 0 gives this quaternion and t = 1
// gives other.
Quaternion Quaternion::slerp(const QQuaternion& other, double t) const {
    return QQuaternion::slerp(*this, other, static_cast<float>(t));
}

double Quaternion::dot(const QQuaternion& other) const {
    return QQuaternion::dotProduct(*this, other);
}

// Each component is printed with py_float_repr, in w, x, y, z order.
std::string Quaternion::repr() const {
    return "Quaternion(w: " + tavex::py_float_repr(scalar()) + ", x: " + tavex::py_float_repr(x()) +
           ", y: " + tavex::py_float_repr(y()) + ", z: " + tavex::py_float_repr(z()) + ")";
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4: storage, access and views

Matrix4x4::Matrix4x4() = default;
Matrix4x4::Matrix4x4(const QMatrix4x4& matrix) : QMatrix4x4(matrix) {}
Matrix4x4::Matrix4x4(std::initializer_list<double> values)
    : Matrix4x4(std::span<const double>(values.begin(), values.size())) {}
Matrix4x4::Matrix4x4(std::span<const double> values)
    : QMatrix4x4(matrixFromValues(toFloats(values).data(), values.size())) {}
Matrix4x4::Matrix4x4(std::span<const float> values)
    : QMatrix4x4(matrixFromValues(values.data(), values.size())) {}
// Elements are narrowed row by row into a flat buffer that the float QMatrix4x4 constructor reads
// as row-major.
Matrix4x4::Matrix4x4(const Mat44d& array) {
    float v[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) v[r * 4 + c] = static_cast<float>(array[r][c]);
    QMatrix4x4::operator=(QMatrix4x4(v));
}
// An array of any shape that flattens to sixteen values, read by rows, or to none for the
// identity.
Matrix4x4::Matrix4x4(const tavex::NdArray& array) {
    const std::vector<float> v = flatFloats(array);
    QMatrix4x4::operator=(matrixFromValues(v.data(), v.size()));
}

// The row-major export feeds the row-major constructor, so the copy has the same elements.
Matrix4x4 Matrix4x4::copy() const {
    float v[16];
    copyDataTo(v);  // row-major
    return Matrix4x4(QMatrix4x4(v));
}

// Flat indices walk Qt's column-major storage, so index k is element (k % 4, k / 4): 3 is (3, 0)
// and 12 is (0, 3), the x translation. Negative indices count from the end, so -1 is 15.
float Matrix4x4::operator[](int index) const {
    if (index < -16 || index > 15)
        throw tavex::IndexError(fmt::format("index {} is out of range for a 4x4 matrix", index));
    return constData()[index < 0 ? index + 16 : index];
}

// Unlike operator[], rows and columns accept no negative values.
float Matrix4x4::operator()(int row, int column) const {
    if (row < 0 || row > 3 || column < 0 || column > 3)
        throw tavex::IndexError(
            fmt::format("element ({}, {}) is out of range for a 4x4 matrix", row, column));
    return QMatrix4x4::operator()(row, column);
}

// The value is stored narrowed to float.
void Matrix4x4::set(int row, int column, double value) {
    if (row < 0 || row > 3 || column < 0 || column > 3)
        throw tavex::IndexError(
            fmt::format("element ({}, {}) is out of range for a 4x4 matrix", row, column));
    QMatrix4x4::operator()(row, column) = static_cast<float>(value);
}

// The upper-left rotation-and-scale block, widened to double.
Mat33d Matrix4x4::matrix33() const {
    const Mat44d a = matrix44();
    Mat33d out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = a[r][c];
    return out;
}

Mat44d Matrix4x4::matrix44() const {
    Mat44d out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r][c] = QMatrix4x4::operator()(r, c);
    return out;
}

// Row-major, unlike glData: element k is (k / 4, k % 4), so array()[3] is the x translation.
std::array<double, 16> Matrix4x4::array() const {
    std::array<double, 16> out{};
    for (int k = 0; k < 16; ++k) out[k] = QMatrix4x4::operator()(k / 4, k % 4);
    return out;
}

// The translation is the first three entries of the fourth column.
Vec3d Matrix4x4::xyz() const {
    const QVector4D t = column(3);
    return {t.x(), t.y(), t.z()};
}

// The column-major float storage exactly as Qt keeps it; glData()[12] is the x translation.
std::array<float, 16> Matrix4x4::glData() const {
    std::array<float, 16> out{};
    std::copy(constData(), constData() + 16, out.begin());
    return out;
}

// Distance between the two fourth columns as 4-vectors; for affine matrices both w components are
// 1, so this is the distance between the translations.
double Matrix4x4::dist(const QMatrix4x4& m1, const QMatrix4x4& m2) {
    return (m1.column(3) - m2.column(3)).length();
}

// Each row goes on its own line, with every element fixed to three decimals.
std::string Matrix4x4::repr() const {
    const Mat44d a = matrix44();
    std::string out = "Matrix4x4(\n[";
    for (int r = 0; r < 4; ++r) {
        if (r > 0) out += "\n ";
        out += "[";
        for (int c = 0; c < 4; ++c) out += (c > 0 ? " " : "") + fmt::format("{:.3f}", a[r][c]);
        out += "]";
    }
    return out + "]\n)";
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4: in-place transforms and factories

Matrix4x4& Matrix4x4::rotate(double angle, double x, double y, double z, bool local) {
    // The zero-axis test runs on the narrowed floats, so an axis whose components all round to 0
    // in float also counts as zero.
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
    // Qt scales the block by cos(angle) for a zero axis (and then still calls the matrix a
    // rotation, so its inverse comes out as zeros): a zero axis is no rotation instead.
    if (fx == 0.0f && fy == 0.0f && fz == 0.0f) return *this;
    // The local form post-multiplies, turning about an axis in the matrix's own frame. Otherwise
    // the rotation is pre-multiplied and turns the whole transform about a world axis through the
    // origin.
    if (local) {
        QMatrix4x4::rotate(static_cast<float>(angle), fx, fy, fz);
    } else {
        setData(fromAxisAndAngle(x, y, z, angle) * *this);
    }
    return *this;
}

Matrix4x4& Matrix4x4::rotate(const QQuaternion& q, bool local) {
    if (local) {
        QMatrix4x4::rotate(q);
    } else {
        setData(Quaternion(q).toMatrix4x4() * *this);
    }
    return *this;
}

Matrix4x4& Matrix4x4::translate(double x, double y, double z, bool local) {
    // Example: for a 90-degree turn about z, translate(1, 0, 0, true) moves the origin along world
    // y, because the offset is rotated; with local false it moves along world x.
    if (local) {
        QMatrix4x4::translate(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    } else {
        setData(fromTranslation(x, y, z) * *this);
    }
    return *this;
}

// The local form scales the matrix's own axes and leaves the translation alone; the world form
// pre-multiplies and so also scales the translation.
Matrix4x4& Matrix4x4::scale(double x, double y, double z, bool local) {
    if (local) {
        QMatrix4x4::scale(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    } else {
        setData(fromScale(x, y, z) * *this);
    }
    return *this;
}

// Overwrites the whole fourth column: the old translation is replaced rather than added to, and
// the bottom-right element is set to 1; the rest is untouched.
Matrix4x4& Matrix4x4::moveto(double x, double y, double z) {
    setColumn(3,
              QVector4D(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f));
    return *this;
}

// Copies the product into this object's base row by row; the in-place world transforms use it to
// store their result.
void Matrix4x4::setData(const QMatrix4x4& matrix) {
    for (int i = 0; i < 4; ++i) setRow(i, matrix.row(i));
}

// Returns the product without changing this matrix: the local form gives this × matrix, otherwise
// matrix × this.
Matrix4x4 Matrix4x4::applyTransform(const Matrix4x4& matrix, bool local) const {
    return local ? *this * matrix : matrix * *this;
}

// Elements are rounded to float as they are stored, and again by the Mat44d constructor. The
// bottom row is (0, 0, 0, 1), and a missing t means no translation.
Matrix4x4 Matrix4x4::fromRotTrans(const Mat33d& R, const std::optional<Vec3d>& t) {
    Mat44d a{};
    const Vec3d tr = t.value_or(Vec3d{0, 0, 0});
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a[r][c] = static_cast<float>(R[r][c]);
        a[r][3] = static_cast<float>(tr[r]);
    }
    a[3][3] = 1.0;
    return Matrix4x4(a);
}

Matrix4x4 Matrix4x4::fromEulerAngles(double x, double y, double z) {
    const Mat33d rot = eulerToMat33(x, y, z);
    Mat44d a{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[r][c] = rot[r][c];
    return Matrix4x4(a);
}

// An identity with only the fourth column replaced.
Matrix4x4 Matrix4x4::fromTranslation(double x, double y, double z) {
    Matrix4x4 m;
    m.moveto(x, y, z);
    return m;
}

Matrix4x4 Matrix4x4::fromScale(double x, double y, double z) {
    Matrix4x4 m;
    // Qt's scale on an identity leaves the diagonal matrix (x, y, z, 1).
    m.QMatrix4x4::scale(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    return m;
}

Matrix4x4 Matrix4x4::fromAxisAndAngle(double x, double y, double z, double angle) {
    Matrix4x4 m;
    // A zero angle or a zero axis returns the identity before Qt's rotate is reached; otherwise a
    // local rotate of the identity is the rotation itself.
    if (angle == 0.0 || (x == 0.0 && y == 0.0 && z == 0.0)) return m;
    m.rotate(angle, x, y, z, true);
    return m;
}

Matrix4x4 Matrix4x4::fromQuaternion(const QQuaternion& q) {
    Matrix4x4 m;
    m.QMatrix4x4::rotate(q);
    return m;
}

Matrix4x4 Matrix4x4::fromVector6d(double x, double y, double z, double a, double b, double c) {
    // a, b and c are Euler angles in degrees in the eulerToMat33 convention; the position is then
    // written into the fourth column.
    Matrix4x4 m = fromEulerAngles(a, b, c);
    m.moveto(x, y, z);
    return m;
}

Matrix4x4 Matrix4x4::fromVector7d(double x, double y, double z, double qw, double qx, double qy,
                                  double qz) {
    // The quaternion values are in w, x, y, z order and are narrowed to float.
    Matrix4x4 m = fromQuaternion(Quaternion{qw, qx, qy, qz});
    m.moveto(x, y, z);
    return m;
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4: conversions, inverse, products, interpolation and projections

Quaternion Matrix4x4::quat() const { return Quaternion::fromMatrix4x4(*this); }
Quaternion Matrix4x4::toQuaternion() const { return quat(); }
Vec3d Matrix4x4::euler() const { return toEulerAngles(); }
Vec3d Matrix4x4::toEulerAngles() const { return mat33ToEuler(matrix33()); }
Vec3d Matrix4x4::toTranslation() const { return xyz(); }

// Position and Euler angles in fromVector6d's order. The angles are whichever of the two
// equivalent triples mat33ToEuler prefers, so a round trip can change them without changing the
// rotation.
std::array<double, 6> Matrix4x4::toVector6d() const {
    const Vec3d t = toTranslation(), e = toEulerAngles();
    return {t[0], t[1], t[2], e[0], e[1], e[2]};
}

// Position, then the quaternion in w, x, y, z order, taken from the upper-left 3x3 through Qt's
// fromRotationMatrix.
std::array<double, 7> Matrix4x4::toVector7d() const {
    const Vec3d t = toTranslation();
    const Quaternion q = toQuaternion();
    return {t[0], t[1], t[2], q.scalar(), q.x(), q.y(), q.z()};
}

Matrix4x4 Matrix4x4::inverse() const {
    bool invertible = false;
    // Qt's inverted sets the flag to false when the matrix is singular; TAVEX_ASSERT then checks
    // the flag.
    const QMatrix4x4 inv = inverted(&invertible);
    TAVEX_ASSERT(invertible, "matrix is not invertible");
    return inv;
}

Matrix4x4 Matrix4x4::transpose() const { return transposed(); }

Matrix4x4 Matrix4x4::operator*(const Matrix4x4& other) const {
    return static_cast<const QMatrix4x4&>(*this) * static_cast<const QMatrix4x4&>(other);
}

// Post-multiplies a copy by the quaternion's rotation, as rotate(q, true) would.
Matrix4x4 Matrix4x4::operator*(const Quaternion& q) const {
    Matrix4x4 out(*this);
    out.QMatrix4x4::rotate(q);
    return out;
}

// Vector3 components are already floats, so they need no rounding before the double transform.
Vec3d Matrix4x4::operator*(const Vector3& vector) const {
    const double p[3] = {vector.x(), vector.y(), vector.z()};
    Vec3d out{};
    transformPoints(*this, p, 1, 3, out.data());
    return out;
}

Vec3d Matrix4x4::operator*(const Vec3d& point) const {
    // Each component is rounded to single precision first, so a Vec3d gives the same result as a
    // Vector3 holding the same values.
    const double p[3] = {roundToFloat(point[0]), roundToFloat(point[1]), roundToFloat(point[2])};
    Vec3d out{};
    transformPoints(*this, p, 1, 3, out.data());
    return out;
}

Vec4d Matrix4x4::operator*(const Vec4d& point) const {
    double p[4];
    // The same rounding for four components; w is taken from the point, and the result's w is set
    // to 1.
    for (int i = 0; i < 4; ++i) p[i] = roundToFloat(point[i]);
    Vec4d out{};
    transformPoints(*this, p, 1, 4, out.data());
    return out;
}

tavex::NdArray Matrix4x4::operator*(const tavex::NdArray& points) const {
    return transformArray(*this, points);
}

// The rotation is slerped between the two matrices' quaternions and the translation is
// interpolated linearly, so scale, shear and projection parts are dropped. Example: translations
// (0, 0, 0) and (2, 4, 0) at t = 0.5 give (1, 2, 0).
Matrix4x4 Matrix4x4::interp(const Matrix4x4& other, double t) const {
    const QQuaternion q = QQuaternion::slerp(quat(), other.quat(), static_cast<float>(t));
    const Vec3d a = xyz(), b = other.xyz();
    Matrix4x4 out;
    out.rotate(q, true);
    out.moveto(a[0] * (1 - t) + b[0] * t, a[1] * (1 - t) + b[1] * t, a[2] * (1 - t) + b[2] * t);
    return out;
}

// Qt's perspective applied to an identity, so the result is the projection alone; angle is the
// vertical field of view in degrees.
Matrix4x4 Matrix4x4::perspective(double angle, double aspect, double nearPlane, double farPlane) {
    Matrix4x4 m;
    m.QMatrix4x4::perspective(static_cast<float>(angle), static_cast<float>(aspect),
                              static_cast<float>(nearPlane), static_cast<float>(farPlane));
    return m;
}

Matrix4x4 Matrix4x4::ortho(double left, double right, double bottom, double top, double nearPlane,
                           double farPlane) {
    // The same for Qt's orthographic projection.
    Matrix4x4 m;
    m.QMatrix4x4::ortho(static_cast<float>(left), static_cast<float>(right),
                        static_cast<float>(bottom), static_cast<float>(top),
                        static_cast<float>(nearPlane), static_cast<float>(farPlane));
    return m;
}

// Narrows the three points to QVector3D and returns Qt's view matrix looking from eye toward
// center.
Matrix4x4 Matrix4x4::lookAt(const Vec3d& eye, const Vec3d& center, const Vec3d& up) {
    auto v = [](const Vec3d& p) {
        return QVector3D(static_cast<float>(p[0]), static_cast<float>(p[1]),
                         static_cast<float>(p[2]));
    };
    Matrix4x4 m;
    m.QMatrix4x4::lookAt(v(eye), v(center), v(up));
    return m;
}

// ---------------------------------------------------------------------------------------------
// Vector3

namespace {
// At least three values are needed; any beyond the third are ignored.
Vector3 vectorFromFloats(const float* v, std::size_t n) {
    if (n < 3) throw tavex::ValueError(fmt::format("a Vector3 needs at least 3 values, got {}", n));
    return Vector3(v[0], v[1], v[2]);
}

// n is the span's size, so the message names the first missing index: a two-element span reports
// index 2.
void checkComponents(std::size_t n) {
    if (n < 3) throw tavex::IndexError(fmt::format("index {} is out of range", n));
}
}  // namespace

Vector3::Vector3(double x, double y, double z)
    : data_{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)} {}
Vector3::Vector3(std::span<const double> data)
    : Vector3(vectorFromFloats(toFloats(data).data(), data.size())) {}
Vector3::Vector3(std::span<const float> data)
    : Vector3(vectorFromFloats(data.data(), data.size())) {}
Vector3::Vector3(const tavex::NdArray& data) {
    const std::vector<float> v = flatFloats(data);
    *this = vectorFromFloats(v.data(), v.size());
}
Vector3::Vector3(const QVector3D& data) : data_{data.x(), data.y(), data.z()} {}

// The const form reuses the bounds checks of the non-const form and returns the value.
float Vector3::operator[](int index) const { return const_cast<Vector3&>(*this)[index]; }

// Indices -3..2 are valid, with negatives counting from the end; -1 addresses z.
float& Vector3::operator[](int index) {
    if (index > 2) throw tavex::IndexError(fmt::format("Point has no index {}", index));
    if (index < -3)
        throw tavex::IndexError(
            fmt::format("index {} is out of bounds for axis 0 with size 3", index));
    return data_[index < 0 ? index + 3 : index];
}

Vector3 Vector3::operator+(const Vector3& b) const {
    return Vector3(data_[0] + b.data_[0], data_[1] + b.data_[1], data_[2] + b.data_[2]);
}
Vector3 Vector3::operator-(const Vector3& b) const {
    return Vector3(data_[0] - b.data_[0], data_[1] - b.data_[1], data_[2] - b.data_[2]);
}
Vector3& Vector3::operator+=(const Vector3& b) {
    for (int i = 0; i < 3; ++i) data_[i] += b.data_[i];
    return *this;
}
Vector3& Vector3::operator-=(const Vector3& b) {
    for (int i = 0; i < 3; ++i) data_[i] -= b.data_[i];
    return *this;
}
Vector3 Vector3::operator-() const { return Vector3(-data_[0], -data_[1], -data_[2]); }

// The scalar is narrowed to float, and the arithmetic is done in float.
Vector3 Vector3::operator*(double s) const { return Vector3(*this) *= s; }
Vector3 Vector3::operator/(double s) const { return Vector3(*this) /= s; }
Vector3& Vector3::operator*=(double s) {
    const float f = static_cast<float>(s);
    for (float& v : data_) v *= f;
    return *this;
}
Vector3& Vector3::operator/=(double s) {
    const float f = static_cast<float>(s);
    for (float& v : data_) v /= f;
    return *this;
}

Vector3 Vector3::operator*(const Vector3& b) const { return Vector3(*this) *= b; }
Vector3 Vector3::operator*(std::span<const double> b) const { return Vector3(*this) *= b; }
Vector3 Vector3::operator/(const Vector3& b) const { return Vector3(*this) /= b; }
Vector3 Vector3::operator/(std::span<const double> b) const { return Vector3(*this) /= b; }

Vector3& Vector3::operator*=(const Vector3& b) {
    const float o[3] = {b.data_[0], b.data_[1], b.data_[2]};  // b may be this vector
    // Each product is taken in double and rounded once to float, unlike the scalar forms.
    for (int i = 0; i < 3; ++i) data_[i] = static_cast<float>(double(data_[i]) * o[i]);
    return *this;
}
Vector3& Vector3::operator*=(std::span<const double> b) {
    // The span needs at least three values; extras are ignored.
    checkComponents(b.size());
    for (int i = 0; i < 3; ++i) data_[i] = static_cast<float>(data_[i] * b[i]);
    return *this;
}
Vector3& Vector3::operator/=(const Vector3& b) {
    const float o[3] = {b.data_[0], b.data_[1], b.data_[2]};
    for (int i = 0; i < 3; ++i) data_[i] = static_cast<float>(double(data_[i]) / o[i]);
    return *this;
}
Vector3& Vector3::operator/=(std::span<const double> b) {
    checkComponents(b.size());
    for (int i = 0; i < 3; ++i) data_[i] = static_cast<float>(data_[i] / b[i]);
    return *this;
}

// A scalar or span on the left gives the same result as on the right.
Vector3 operator*(double s, const Vector3& a) { return a * s; }
Vector3 operator*(std::span<const double> b, const Vector3& a) { return a * b; }

float Vector3::norm() const {
    return std::sqrt(data_[0] * data_[0] + data_[1] * data_[1] + data_[2] * data_[2]);
}

Vector3& Vector3::normalize(double length) {
    // Scales to the given length, not necessarily 1: (3, 0, 4) has norm 5, so normalize(10) uses
    // factor 2 and gives (6, 0, 8).
    const float factor = static_cast<float>(length / static_cast<double>(norm()));
    for (float& v : data_) v *= factor;
    return *this;
}

// theta is the azimuth in the xy plane from +x and phi the angle from +z, both in degrees: r = 1,
// theta = 0, phi = 90 gives (1, 0, 0).
Vector3 Vector3::fromPolar(double r, double theta, double phi) {
    const double t = radians(theta), p = radians(phi);
    return Vector3(r * std::sin(p) * std::cos(t), r * std::sin(p) * std::sin(t), r * std::cos(p));
}

// theta here is the angle between the vector and the +x axis and phi the angle from +z, each the
// acos of a component over the norm: (0, 1, 0) gives (1, 90, 90).
std::tuple<float, double, double> Vector3::toPolar() const {
    const float r = norm();
    const double theta = degrees(std::acos(static_cast<double>(data_[0] / r)));
    const double phi = degrees(std::acos(static_cast<double>(data_[2] / r)));
    return {r, theta, phi};
}

// Each component is in the .3g form, so 1234.5 prints as 1.23e+03.
std::string Vector3::repr() const {
    return "Vec3(" + format3g(data_[0]) + ", " + format3g(data_[1]) + ", " + format3g(data_[2]) +
           ")";
}

// Stream output writes each type's repr text.
std::ostream& operator<<(std::ostream& out, const Quaternion& q) { return out << q.repr(); }
std::ostream& operator<<(std::ostream& out, const Matrix4x4& m) { return out << m.repr(); }
std::ostream& operator<<(std::ostream& out, const Vector3& v) { return out << v.repr(); }

}  // namespace rova
