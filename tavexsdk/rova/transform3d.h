// The 3-D math of the framework: 4x4 transforms, rotation quaternions and 3-vectors.
//
// Conventions shared by every type here:
// - Angles are degrees at every public operation; radians only inside computations.
// - Matrices act on column vectors (p -> M * p); in A * B the factor B acts first. Element (r, c)
//   is row r, column c; the translation of a transform is column 3.
// - Euler triple (x, y, z): rotations about the fixed X, Y, Z axes applied X first, then Y, then
//   Z, that is R = Rz(z) * Ry(y) * Rx(x) ("zyx euler system (degree)").
// - 6-value pose (x, y, z, rx, ry, rz); 7-value pose (x, y, z, qw, qx, qy, qz).
// - Quaternions are written scalar first (w, x, y, z).
// - Array forms of a matrix are row-major; glData() is column-major, the order a "mat4" uniform
//   receives without transposition.
// - `local` = true multiplies a new factor on the right (the step acts in the matrix's own frame),
//   false on the left (the parent frame).
//
// Matrix4x4 and Quaternion derive from Qt's QMatrix4x4 and QQuaternion, whose exact special cases
// (90-degree rotations, flag-driven inverses, projection formulas) they keep. Several Qt members
// are replaced by the kit's own: Quaternion::normalize returns a new value, the Euler operations
// use the convention above, Matrix4x4::rotate/translate/scale return Matrix4x4& and take a `local`
// flag. Called through a QQuaternion& or QMatrix4x4&, Qt's versions run. Products with plain Qt
// matrices, quaternions and vectors are deleted so that Qt's own operators never take over
// silently.
#pragma once

#include <QMatrix4x4>
#include <QQuaternion>
#include <QVector3D>

#include <array>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace tavex {
class NdArray;
}

namespace rova {

using Vec3d = std::array<double, 3>;
using Vec4d = std::array<double, 4>;
using Mat33d = std::array<std::array<double, 3>, 3>;
using Mat44d = std::array<std::array<double, 4>, 4>;

class Matrix4x4;
class Vector3;

// R = Rz(z) * Ry(y) * Rx(x) for angles in degrees, in double precision. Nothing is normalised or
// snapped: the cosine of 90 degrees leaves about 6.1e-17.
Mat33d eulerToMat33(double x, double y, double z);
// An Euler triple (degrees) that reproduces the rotation in the top-left 3x3 block. Within about
// 0.81 degrees of y = +-90 (|m[2][0]| > 0.9999) x is 0 and z carries the combined angle. Of the
// two equivalent triples the one with the smaller Euclidean norm is returned (ties: the primary
// one), so y may lie beyond +-90. Input is not validated.
Vec3d mat33ToEuler(const Mat33d& mat33);
Vec3d mat33ToEuler(const Mat44d& mat44);
// Any numeric element type; the array must be 2-D with at least 3 rows and 3 columns (IndexError).
Vec3d mat33ToEuler(const tavex::NdArray& mat33);

// ---------------------------------------------------------------------------------------------
// Quaternion: Qt's QQuaternion with the kit's conversions. Every operation here returns a new
// value and leaves the object and its operands unchanged; only Qt's inherited setters and in-place
// operators change it. Constructors store the given components unnormalised, in single precision.
class Quaternion : public QQuaternion {
public:
    Quaternion();                         // the identity (1, 0, 0, 0)
    Quaternion(const QQuaternion& quat);  // a copy of scalar, x, y, z
    // A sequence of values: none gives the identity, four give (w, x, y, z); any other count is a
    // ValueError.
    Quaternion(std::initializer_list<double> values);
    explicit Quaternion(std::span<const double> values);
    explicit Quaternion(std::span<const float> values);
    Quaternion(float scalar, const QVector3D& vector);
    // An array of any shape, flattened row-major, taken as for a sequence.
    explicit Quaternion(const tavex::NdArray& array);

    Quaternion copy() const;
    Quaternion conjugate() const;
    Quaternion inverse() const;
    // A new normalised quaternion; the object stays as it is (Qt's normalize works in place).
    Quaternion normalize() const;
    // The Euler triple (degrees) of toRotationMatrix().
    Vec3d toEulerAngles() const;
    // Element [r][c] is row r, column c of Qt's rotation matrix, widened to double.
    Mat33d toRotationMatrix() const;
    // The rotation in rows and columns 0..2, zero translation, last row (0, 0, 0, 1).
    Matrix4x4 toMatrix4x4() const;

    static Quaternion fromEulerAngles(double x, double y, double z);
    // The product of the single-axis rotations rots[order[0]] * rots[order[1]] * rots[order[2]]
    // (0 = X, 1 = Y, 2 = Z; -1, -2, -3 count from the end). Only the first three entries are read;
    // fewer than three, or an entry outside -3..2, is an IndexError.
    static Quaternion fromEulerAnglesOrder(double x, double y, double z,
                                           const std::vector<int>& order = {2, 1, 0});
    static Quaternion fromAxisAndAngle(double x = 0.0, double y = 0.0, double z = 0.0,
                                       double angle = 0.0);
    // The upper-left 3x3 block, used as it is (not orthonormalised, no scale removed).
    static Quaternion fromMatrix4x4(const Matrix4x4& matrix);
    static Quaternion fromMatrix3x3(const Mat33d& matrix);
    // Nine elements in row-major order (any shape); another count is a ValueError.
    static Quaternion fromMatrix3x3(const tavex::NdArray& matrix);

    // Composition (as rotations, `other` acts first).
    Quaternion operator*(const Quaternion& other) const;
    // Qt's rotation of the vector.
    QVector3D operator*(const QVector3D& vector) const;
    // toMatrix4x4() times the operand, as Matrix4x4's product gives it.
    Matrix4x4 operator*(const Matrix4x4& matrix) const;
    Vec3d operator*(const Vector3& vector) const;
    Vec3d operator*(const Vec3d& point) const;
    Vec4d operator*(const Vec4d& point) const;
    tavex::NdArray operator*(const tavex::NdArray& points) const;
    // Not defined: a number, or a plain Qt quaternion.
    Quaternion operator*(double) const = delete;
    Quaternion operator*(const QQuaternion&) const = delete;

    // Qt's slerp from this quaternion (t <= 0) to `other` (t >= 1) along the shorter arc.
    Quaternion slerp(const QQuaternion& other, double t) const;
    double dot(const QQuaternion& other) const;
    // "Quaternion(w: 1.0, x: 0.0, y: 0.0, z: 0.0)": each component widened to double and written as
    // the shortest text that reads back as that double.
    std::string repr() const;
};

// ---------------------------------------------------------------------------------------------
// Matrix4x4: Qt's QMatrix4x4 with the kit's element access, views, pose operations and products.
// The in-place operations change the object for every holder and return it; everything else
// returns a new object. Element access is bounds-checked in every build (IndexError).
class Matrix4x4 : public QMatrix4x4 {
public:
    Matrix4x4();  // the identity
    Matrix4x4(const QMatrix4x4& matrix);
    // 16 values in row-major order give element (k / 4, k % 4) = value k; no values give the
    // identity; any other count is a TypeError. Values are stored in single precision.
    Matrix4x4(std::initializer_list<double> values);
    explicit Matrix4x4(std::span<const double> values);
    explicit Matrix4x4(std::span<const float> values);
    explicit Matrix4x4(const Mat44d& array);
    // An array of any shape, flattened in row-major order of its indices (0 or 16 values).
    explicit Matrix4x4(const tavex::NdArray& array);

    Matrix4x4 copy() const;
    static constexpr int size() { return 16; }

    // Value i of the column-major storage, element (i % 4, i / 4); i in -16..15, negative counting
    // from the end.
    float operator[](int index) const;
    // Element (row, column); both in 0..3.
    float operator()(int row, int column) const;
    // Writes element (row, column), stored in single precision; both in 0..3, nothing changes
    // otherwise.
    void set(int row, int column, double value);

    Mat33d matrix33() const;               // upper-left block, row-major
    Mat44d matrix44() const;               // entry [r][c] = element (r, c)
    std::array<double, 16> array() const;  // row-major
    Vec3d xyz() const;                     // the translation, column 3 rows 0..2
    std::array<float, 16> glData() const;  // column-major
    // Length of the difference of the fourth columns (row 3 included): for two affine transforms
    // the distance of their translations.
    static double dist(const QMatrix4x4& m1, const QMatrix4x4& m2);

    // --- in-place transforms (return this matrix) ---
    // A zero axis is no rotation: the matrix is left unchanged.
    Matrix4x4& rotate(double angle, double x, double y, double z, bool local = true);
    Matrix4x4& rotate(const QQuaternion& q, bool local = true);
    Matrix4x4& translate(double x, double y, double z, bool local = true);
    Matrix4x4& scale(double x, double y, double z, bool local = true);
    // Column 3 becomes (x, y, z, 1); everything else stays.
    Matrix4x4& moveto(double x, double y, double z);
    // Copies the four rows of `matrix` into this one.
    void setData(const QMatrix4x4& matrix);
    // this * matrix when local, matrix * this otherwise; this matrix stays unchanged.
    Matrix4x4 applyTransform(const Matrix4x4& matrix, bool local = false) const;

    // --- factories ---
    static Matrix4x4 fromRotTrans(const Mat33d& R, const std::optional<Vec3d>& t = std::nullopt);
    static Matrix4x4 fromEulerAngles(double x, double y, double z);
    static Matrix4x4 fromTranslation(double x = 0.0, double y = 0.0, double z = 0.0);
    static Matrix4x4 fromScale(double x = 1.0, double y = 1.0, double z = 1.0);
    // The identity when the angle or the whole axis is zero (exact comparisons).
    static Matrix4x4 fromAxisAndAngle(double x = 0.0, double y = 0.0, double z = 0.0,
                                      double angle = 0.0);
    // The identity rotated by q (not normalised first).
    static Matrix4x4 fromQuaternion(const QQuaternion& q);
    static Matrix4x4 fromVector6d(double x, double y, double z, double a, double b, double c);
    static Matrix4x4 fromVector7d(double x, double y, double z, double qw, double qx, double qy,
                                  double qz);

    // --- conversions ---
    Quaternion quat() const;  // Quaternion::fromMatrix4x4(*this)
    Quaternion toQuaternion() const;
    Vec3d euler() const;  // toEulerAngles()
    Vec3d toEulerAngles() const;
    Vec3d toTranslation() const;
    std::array<double, 6> toVector6d() const;
    std::array<double, 7> toVector7d() const;
    // AssertionError "matrix is not invertible" when Qt reports the matrix singular.
    Matrix4x4 inverse() const;
    Matrix4x4 transpose() const;

    // --- products (this matrix on the left; nothing is changed) ---
    Matrix4x4 operator*(const Matrix4x4& other) const;
    // this * R(q): the rotation acts in this matrix's own frame.
    Matrix4x4 operator*(const Quaternion& q) const;
    // Points as column vectors. A point of 3 components gets w = 1; every result is divided by
    // max(w, 1e-08) (no sign change) and its w set to 1; 3-component points come back as 3.
    // A sequence is rounded to single precision first; a Vector3 passes its float components.
    Vec3d operator*(const Vector3& vector) const;
    Vec3d operator*(const Vec3d& point) const;
    Vec4d operator*(const Vec4d& point) const;
    // Shape (3,), (4,), (N, 3) or (N, 4) of any numeric type; the result is float64 of the same
    // shape. Other component counts or ranks are a ValueError.
    tavex::NdArray operator*(const tavex::NdArray& points) const;
    // Not defined: a number, or plain Qt matrices, quaternions and vectors.
    Matrix4x4 operator*(double) const = delete;
    Matrix4x4 operator*(const QMatrix4x4&) const = delete;
    Matrix4x4 operator*(const QQuaternion&) const = delete;
    Matrix4x4 operator*(const QVector3D&) const = delete;
    Matrix4x4 operator*(const QVector4D&) const = delete;

    // Rotation by Qt's slerp of the two quaternions (t = share of `other`), translation linearly
    // interpolated (t beyond [0, 1] extrapolates it); bottom row (0, 0, 0, 1).
    Matrix4x4 interp(const Matrix4x4& other, double t) const;

    // Qt's projection and view matrices applied to the identity (OpenGL clip-space conventions).
    static Matrix4x4 perspective(double angle, double aspect, double nearPlane, double farPlane);
    static Matrix4x4 ortho(double left, double right, double bottom, double top, double nearPlane,
                           double farPlane);
    static Matrix4x4 lookAt(const Vec3d& eye, const Vec3d& center, const Vec3d& up);

    // "Matrix4x4(\n[[1.000 0.000 ...]\n [...]]\n)", each element with three decimals.
    std::string repr() const;
};

// ---------------------------------------------------------------------------------------------
// Vector3: three float32 components in one contiguous array, which xyz() hands out live. Mutable
// and shared by its holders; copy() (and the copy constructor) gives an independent vector. There
// are no comparison operators.
class Vector3 {
public:
    Vector3() : data_{0.0f, 0.0f, 0.0f} {}
    // Each argument taken as double and stored as float32; omitted components are 0. Explicit, so
    // that a number never stands in for a vector (there is no sum with a number).
    explicit Vector3(double x, double y = 0.0, double z = 0.0);
    // The first three values of the flattened source (copied). Fewer than three is a ValueError.
    explicit Vector3(std::span<const double> data);
    explicit Vector3(std::span<const float> data);
    explicit Vector3(const tavex::NdArray& data);
    explicit Vector3(const QVector3D& data);

    Vector3 copy() const { return *this; }
    static constexpr int size() { return 3; }
    const float* begin() const { return data_; }
    const float* end() const { return data_ + 3; }

    std::span<float, 3> xyz() { return std::span<float, 3>(data_, 3); }
    std::span<const float, 3> xyz() const { return std::span<const float, 3>(data_, 3); }
    float x() const { return data_[0]; }
    float y() const { return data_[1]; }
    float z() const { return data_[2]; }
    void setX(double val) { data_[0] = static_cast<float>(val); }
    void setY(double val) { data_[1] = static_cast<float>(val); }
    void setZ(double val) { data_[2] = static_cast<float>(val); }

    // Index 0..2, or -3..-1 counted from the end. Above 2: IndexError "Point has no index N";
    // below -3: IndexError.
    float operator[](int index) const;
    float& operator[](int index);

    Vector3 operator+(const Vector3& b) const;
    Vector3 operator-(const Vector3& b) const;
    Vector3& operator+=(const Vector3& b);
    Vector3& operator-=(const Vector3& b);
    Vector3 operator-() const;
    // A number scales every component in single precision.
    Vector3 operator*(double s) const;
    Vector3 operator/(double s) const;
    Vector3& operator*=(double s);
    Vector3& operator/=(double s);
    // Component forms: component k times (or divided by) element k; elements beyond the third are
    // ignored and fewer than three is an IndexError before anything changes. Division by zero
    // follows IEEE arithmetic.
    Vector3 operator*(const Vector3& b) const;
    Vector3 operator*(std::span<const double> b) const;
    Vector3 operator/(const Vector3& b) const;
    Vector3 operator/(std::span<const double> b) const;
    Vector3& operator*=(const Vector3& b);
    Vector3& operator*=(std::span<const double> b);
    Vector3& operator/=(const Vector3& b);
    Vector3& operator/=(std::span<const double> b);

    // Euclidean length, computed in single precision.
    float norm() const;
    // Scales by one common factor length / norm (single precision) and returns this vector. The
    // zero vector becomes NaN.
    Vector3& normalize(double length = 1.0);

    // theta: azimuth in the x-y plane from +x towards +y; phi: polar angle from +z (degrees).
    static Vector3 fromPolar(double r, double theta, double phi);
    // (r, theta, phi) with theta = acos(x / r) (the angle to the x axis, not fromPolar's azimuth)
    // and phi = acos(z / r), in degrees.
    std::tuple<float, double, double> toPolar() const;

    // "Vec3(1, 0.5, 1.23e+03)": each component with three significant digits.
    std::string repr() const;

private:
    float data_[3];
};

Vector3 operator*(double s, const Vector3& a);
Vector3 operator*(std::span<const double> b, const Vector3& a);

std::ostream& operator<<(std::ostream& out, const Quaternion& q);
std::ostream& operator<<(std::ostream& out, const Matrix4x4& m);
std::ostream& operator<<(std::ostream& out, const Vector3& v);

}  // namespace rova
