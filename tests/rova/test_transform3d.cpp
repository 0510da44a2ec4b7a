// 3-D math: Euler conventions, Quaternion, Matrix4x4 and Vector3 against values worked out by hand
// (and, for the gimbal band, by Python's math module).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "rova/transform3d.h"
#include "utils/errors.h"
#include "utils/value/ndarray.h"

using rova::Mat33d;
using rova::Matrix4x4;
using rova::Quaternion;
using rova::Vec3d;
using rova::Vector3;
using tavex::DType;
using tavex::NdArray;

namespace {

// Checks the three components one by one, so a failure names its index; a tol of 0 demands exact
// equality, as used for identity and pure translation results.
void expectNear(const Vec3d& got, const Vec3d& want, double tol) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// Compares all sixteen entries through the (row, column) accessor; the default 1e-6 suits rotation
// products, and callers loosen it to 1e-5 when checking inverse times matrix.
void expectMatNear(const Matrix4x4& a, const Matrix4x4& b, double tol = 1e-6) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), tol) << "(" << r << ", " << c << ")";
}

// Entry i is set to i in the order the span constructor reads, which the views test shows is
// row-major: row 1 is 4..7 and (0, 3) is 3, so every accessor's layout can be checked by value.
Matrix4x4 values0to15() {
    std::vector<double> v(16);
    for (int i = 0; i < 16; ++i) v[i] = i;
    return Matrix4x4(std::span<const double>(v));
}

// Fed to the Euler extraction to show NaN flows through, and to the vector text form to show how
// NaN prints.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Euler angles

TEST(EulerAngles, RoundTripsChooseTheSmallerTripleAndHandleGimbalBands) {
    // Each case pairs input angles (x, y, z in degrees) with the triple expected after converting
    // to a matrix and back.
    struct Case {
        Vec3d in, out;
    };
    // Worked example for the smaller triple: (170, 10, 170) has squared norm 28900 + 100 + 28900 =
    // 57900, while the equivalent (-10, 170, -10) has 100 + 28900 + 100 = 29100, so the latter is
    // returned. At the poles x is forced to 0 and z absorbs the difference: 40 - 30 = 10 at +90,
    // 40 + 30 = 70 at -90.
    const Case cases[] = {
        {{30, 20, 10}, {30, 20, 10}},
        {{45, -30, -135}, {45, -30, -135}},
        {{170, 10, 170}, {-10, 170, -10}},  // equivalent triple has the smaller norm
        {{-170, -10, 100}, {10, -170, -80}},
        {{0, 180, 0}, {0, 180, 0}},                     // equal norms keep the primary triple
        {{30, 90, 40}, {0, 90, 10}},                    // gimbal: z - x
        {{30, -90, 40}, {0, -90, 70}},                  // gimbal: z + x
        {{30, 89.5, 40}, {0, 90, 10.001074275798372}},  // m[2][0] = -0.99996 is inside the band
        {{10, 89.1, 20}, {10, 89.1, 20}},               // m[2][0] = -0.99988 is outside it
        {{0, 0, 0}, {0, 0, 0}},
    };
    // SCOPED_TRACE tags each failure with the input triple, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in[0] << ", " << c.in[1] << ", " << c.in[2]);
        expectNear(rova::mat33ToEuler(rova::eulerToMat33(c.in[0], c.in[1], c.in[2])), c.out, 1e-9);
    }
}

// cos(90°) stays as roughly 6.1e-17, so callers of eulerToMat33 must not expect exact zeros from
// right angles.
TEST(EulerAngles, MatrixIsZTimesYTimesXWithoutSnapping) {
    const Mat33d rx = rova::eulerToMat33(90, 0, 0);
    EXPECT_EQ(rx[0], (std::array<double, 3>{1, 0, 0}));
    EXPECT_NEAR(rx[1][1], 6.123233995736766e-17, 1e-30);  // cos 90 degrees is not snapped to 0
    EXPECT_EQ(rx[1][2], -1.0);
    EXPECT_EQ(rx[2][1], 1.0);

    // R(x, y, z) = R(0, 0, z) * R(0, y, 0) * R(x, 0, 0)
    const Mat33d full = rova::eulerToMat33(10, 20, 30);
    // The three single-axis factors are multiplied by hand as Z * Y * X, so for a column vector
    // the x rotation acts first and z last.
    const Mat33d z = rova::eulerToMat33(0, 0, 30), y = rova::eulerToMat33(0, 20, 0),
                 x = rova::eulerToMat33(10, 0, 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // zy holds row r of Z * Y, recomputed for each column c and then dotted with column c
            // of X.
            double zy[3];
            for (int k = 0; k < 3; ++k)
                zy[k] = z[r][0] * y[0][k] + z[r][1] * y[1][k] + z[r][2] * y[2][k];
            // 1e-15 is possible because both sides use the same trig values and differ only in
            // summation order.
            EXPECT_NEAR(full[r][c], zy[0] * x[0][c] + zy[1] * x[1][c] + zy[2] * x[2][c], 1e-15);
        }
}

TEST(EulerAngles, ArraysOfAnyTypeAndSizeUseTheTopLeftBlock) {
    // The pose carries translation (5, 6, 7); mat33ToEuler reads only the top-left 3x3, so the
    // translation has no effect on the angles.
    const Matrix4x4 pose = Matrix4x4::fromVector6d(5, 6, 7, 30, 20, 10);
    expectNear(rova::mat33ToEuler(pose.matrix44()), {30, 20, 10}, 1e-4);
    std::vector<float> values;
    for (const auto& row : pose.matrix44())
        for (double v : row) values.push_back(static_cast<float>(v));
    // The same pose as a 4x4 float32 array gives the same angles; 1e-4 absorbs the float rounding.
    expectNear(rova::mat33ToEuler(NdArray::from_vector<float>({4, 4}, values)), {30, 20, 10}, 1e-4);
    // A 2x3 array has no third row, so reading the 3x3 block throws IndexError rather than
    // padding.
    EXPECT_THROW(rova::mat33ToEuler(NdArray::from_vector<float>({2, 3}, {1, 0, 0, 0, 1, 0})),
                 tavex::IndexError);
    // NaN runs the general formulas and yields NaN angles, no error
    const Vec3d e =
        rova::mat33ToEuler(Mat33d{{{kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN}}});
    // No range check rejects NaN entries, so every angle comes back NaN and no exception is
    // raised.
    EXPECT_TRUE(std::isnan(e[0]) && std::isnan(e[1]) && std::isnan(e[2]));
}

// ---------------------------------------------------------------------------------------------
// Quaternion

TEST(QuaternionTest, ConstructionAndTextForm) {
    // The default is the identity rotation (w = 1); repr lists w first and prints whole numbers
    // with ".0".
    EXPECT_EQ(Quaternion().repr(), "Quaternion(w: 1.0, x: 0.0, y: 0.0, z: 0.0)");
    // Both an empty initializer list and a zero-length array fall back to the identity.
    EXPECT_EQ(Quaternion({}).repr(), Quaternion().repr());
    EXPECT_EQ(Quaternion(NdArray(DType::F64, {0})).repr(), Quaternion().repr());
    EXPECT_EQ(Quaternion({0.5, 0.5, 0.5, 0.5}).repr(),
              "Quaternion(w: 0.5, x: 0.5, y: 0.5, z: 0.5)");
    // a 2x2 array is (w, x, y, z) in row-major order, stored in single precision
    const Quaternion q(NdArray::from_vector<double>({2, 2}, {0.1, 2, 3, 4}));
    EXPECT_EQ(q.repr(), "Quaternion(w: 0.10000000149011612, x: 2.0, y: 3.0, z: 4.0)");
    // Conjugation negates x, y and z, so zeros become -0.0 and repr shows the sign.
    EXPECT_EQ(Quaternion().conjugate().repr(), "Quaternion(w: 1.0, x: -0.0, y: -0.0, z: -0.0)");
    // Only four values or none are accepted; three or five values throw ValueError.
    EXPECT_THROW(Quaternion({1, 2, 3}), tavex::ValueError);
    EXPECT_THROW(Quaternion(NdArray::from_vector<double>({5}, {1, 2, 3, 4, 5})), tavex::ValueError);
}

TEST(QuaternionTest, ValueOperationsLeaveTheObjectUnchanged) {
    // q has length 2, not 1, so normalize, inverse and conjugate differ; each returns a new
    // quaternion and q's repr is unchanged afterwards.
    const Quaternion q({2, 0, 0, 0});
    EXPECT_EQ(q.normalize().repr(), "Quaternion(w: 1.0, x: 0.0, y: 0.0, z: 0.0)");
    EXPECT_EQ(q.repr(), "Quaternion(w: 2.0, x: 0.0, y: 0.0, z: 0.0)");
    // Consistent with conjugate divided by dot(q, q): 2 / 4 = 0.5.
    EXPECT_FLOAT_EQ(q.inverse().scalar(), 0.5f);  // inverse differs from conjugate off unit length
    EXPECT_FLOAT_EQ(q.conjugate().scalar(), 2.0f);
    EXPECT_DOUBLE_EQ(q.dot(q), 4.0);
    // Default arguments and a zero axis both give the identity rather than NaN components.
    EXPECT_EQ(Quaternion::fromAxisAndAngle().repr(), Quaternion().repr());
    EXPECT_EQ(Quaternion::fromAxisAndAngle(0, 0, 0, 90).toMatrix4x4(), Matrix4x4());  // zero axis
}

TEST(QuaternionTest, EulerConversionsUseTheKitsAxisOrder) {
    const Quaternion q = Quaternion::fromEulerAngles(10, 20, 30);
    // 1e-4 tolerance reflects the single-precision storage; the identity converts to exact zeros.
    expectNear(q.toEulerAngles(), {10, 20, 30}, 1e-4);
    expectNear(Quaternion().toEulerAngles(), {0, 0, 0}, 0);
    // The two builders are compared through |dot| near 1 because q and -q describe the same
    // rotation.
    const Quaternion d = Quaternion::fromEulerAnglesOrder(10, 20, 30);
    EXPECT_NEAR(std::abs(q.dot(d)), 1.0, 1e-6);
    // (1, 0, 0) under 90 degrees about each axis: Rz Ry Rx sends it to (0, 0, -1), Rx Ry Rz to (0,
    // 0, 1)
    const QVector3D zyx = Quaternion::fromEulerAnglesOrder(90, 90, 90) * QVector3D(1, 0, 0);
    const QVector3D xyz =
        Quaternion::fromEulerAnglesOrder(90, 90, 90, {0, 1, 2}) * QVector3D(1, 0, 0);
    EXPECT_NEAR((zyx - QVector3D(0, 0, -1)).length(), 0, 1e-6);
    EXPECT_NEAR((xyz - QVector3D(0, 0, 1)).length(), 0, 1e-6);

    // Entries past the third are ignored and negative indices count from the end (-1, -2, -3 mean
    // 2, 1, 0), so both lists match the default order d.
    const Quaternion extra = Quaternion::fromEulerAnglesOrder(10, 20, 30, {2, 1, 0, 7});
    const Quaternion negative = Quaternion::fromEulerAnglesOrder(10, 20, 30, {-1, -2, -3});
    EXPECT_NEAR(std::abs(extra.dot(d)), 1.0, 1e-7);
    EXPECT_NEAR(std::abs(negative.dot(d)), 1.0, 1e-7);
    // Index 3 is out of range and a two-entry list is too short; both throw IndexError.
    EXPECT_THROW(Quaternion::fromEulerAnglesOrder(1, 2, 3, {0, 3, 1}), tavex::IndexError);
    EXPECT_THROW(Quaternion::fromEulerAnglesOrder(1, 2, 3, {0, 1}), tavex::IndexError);
}

TEST(QuaternionTest, MatrixConversionsAndProducts) {
    // The identity quaternion converts to exact 0s and 1s, not merely near them.
    const Mat33d identity = Quaternion().toRotationMatrix();
    EXPECT_EQ(identity, (Mat33d{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
    EXPECT_EQ(Quaternion().toMatrix4x4(), Matrix4x4());

    // 90 degrees about z sends x to y, giving rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
    const Quaternion rz = Quaternion::fromAxisAndAngle(0, 0, 1, 90);
    const Mat33d r = rz.toRotationMatrix();
    const Mat33d want{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], want[i][j], 1e-6);
    // fromMatrix3x3 recovers the same rotation up to sign, hence |dot| rather than dot.
    EXPECT_NEAR(std::abs(Quaternion::fromMatrix3x3(want).dot(rz)), 1.0, 1e-6);
    // A 2x2 array is not a rotation block and throws ValueError.
    EXPECT_THROW(Quaternion::fromMatrix3x3(NdArray::from_vector<double>({2, 2}, {1, 0, 0, 1})),
                 tavex::ValueError);

    const Quaternion q = Quaternion::fromEulerAngles(10, -40, 70);
    // q times its inverse must be the identity: scalar 1 and zero vector part.
    const Quaternion one = q * q.inverse();
    EXPECT_NEAR(one.scalar(), 1, 1e-6);
    EXPECT_NEAR(QVector3D(one.x(), one.y(), one.z()).length(), 0, 1e-6);

    // Multiplying by a QVector3D or a Vector3 both rotate the point; the identity leaves it exact.
    const QVector3D v = rz * QVector3D(1, 0, 0);
    EXPECT_NEAR(v.y(), 1, 1e-6);
    expectNear(rz * Vector3(1, 0, 0), {0, 1, 0}, 1e-6);
    expectNear(Quaternion() * Vector3(1, 0, 0), {1, 0, 0}, 0);

    const Matrix4x4 m = Matrix4x4::fromVector6d(1, 2, 3, 5, 6, 7);
    // A quaternion times a matrix equals its 4x4 form times that matrix, so the rotation is
    // applied on the left.
    EXPECT_EQ(q * m, q.toMatrix4x4() * m);

    // slerp returns its start exactly at t = 0 and its end exactly at t = 1, down to the printed
    // digits.
    EXPECT_EQ(rz.slerp(q, 0).repr(), rz.repr());
    EXPECT_EQ(rz.slerp(q, 1).repr(), q.repr());
}

// The products the kit does not define do not compile (rather than fall through to Qt's).
template <class A, class B>
concept Multipliable = requires(A a, B b) {
    a* b;
};
template <class A, class B>
concept Addable = requires(A a, B b) {
    a + b;
};
static_assert(!Multipliable<Quaternion, double>);
static_assert(!Multipliable<Quaternion, QQuaternion>);
static_assert(!Multipliable<Matrix4x4, double>);
static_assert(!Multipliable<Matrix4x4, QMatrix4x4>);
static_assert(!Multipliable<Matrix4x4, QVector3D>);
static_assert(!Addable<Vector3, double>);
// Positive controls: these products do compile, showing the concepts can be satisfied and the
// negative checks are meaningful.
static_assert(Multipliable<Matrix4x4, Quaternion> && Multipliable<Vector3, double>);

// ---------------------------------------------------------------------------------------------
// Matrix4x4: storage, access, views

TEST(Matrix4x4Test, ViewsAndIndexForms) {
    // matrix33 is the top-left 3x3, so its row 2 is (8, 9, 10) with the 11 dropped.
    const Matrix4x4 m = values0to15();
    EXPECT_EQ(m.matrix44()[1], (std::array<double, 4>{4, 5, 6, 7}));
    EXPECT_EQ(m.matrix33()[2], (std::array<double, 3>{8, 9, 10}));
    for (int k = 0; k < 16; ++k) EXPECT_EQ(m.array()[k], k);
    // glData is the column-major float32 layout, the transpose order of array().
    EXPECT_EQ(m.glData(),
              (std::array<float, 16>{0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}));
    // xyz reads the last column's first three rows: (3, 7, 11).
    EXPECT_EQ(m.xyz(), (Vec3d{3, 7, 11}));
    // In column-major order index 3 is row 3, column 0, which holds 12; -1 wraps to the last
    // element, 15.
    EXPECT_EQ(m[3], 12);  // a single index reads the column-major storage
    EXPECT_EQ(m[-1], 15);
    EXPECT_EQ(m(0, 3), 3);  // a pair reads row and column
    const auto rowMajor = m.array();
    // Feeding array() back as a 4x4 array rebuilds m, confirming array() is row-major.
    EXPECT_EQ(Matrix4x4(NdArray::from_vector<double>(
                  {4, 4}, std::vector<double>(rowMajor.begin(), rowMajor.end()))),
              m);

    // Valid single indices run from -16 to 15.
    for (int bad : {16, -17}) EXPECT_THROW(m[bad], tavex::IndexError);
    // Pair indices do not wrap: row 4 and column -1 both throw.
    EXPECT_THROW(m(4, 0), tavex::IndexError);
    EXPECT_THROW(m(0, -1), tavex::IndexError);
    // Fifteen values and a 3x3 array are both rejected with TypeError, while an empty list yields
    // the identity.
    EXPECT_THROW(Matrix4x4(std::vector<double>(15, 1.0)), tavex::TypeError);
    EXPECT_THROW(Matrix4x4(NdArray(DType::F32, {3, 3})), tavex::TypeError);
    EXPECT_EQ(Matrix4x4({}), Matrix4x4());
}

TEST(Matrix4x4Test, ElementWriteChangesOneElementOrNothing) {
    Matrix4x4 m = values0to15();
    // Row 1, column 2 sits at column-major index 2 * 4 + 1 = 9 and at row-major index 1 * 4 + 2 =
    // 6.
    m.set(1, 2, 5.5);
    EXPECT_EQ(m.matrix44()[1][2], 5.5);
    EXPECT_EQ(m[9], 5.5f);
    EXPECT_EQ(m.array()[6], 5.5);
    const Matrix4x4 before = m;
    // A rejected write throws before touching storage, which the comparison with before confirms.
    EXPECT_THROW(m.set(0, 4, 1), tavex::IndexError);
    EXPECT_THROW(m.set(-1, 0, 1), tavex::IndexError);
    EXPECT_EQ(m, before);

    // copy() is independent: writing to it leaves m's (0, 0) at 0.
    Matrix4x4 copy = m.copy();
    copy.set(0, 0, 99);
    EXPECT_EQ(m(0, 0), 0);
}

TEST(Matrix4x4Test, TextFormDistAndProduct) {
    // Three decimals, nested brackets and one row per line.
    EXPECT_EQ(Matrix4x4().repr(),
              "Matrix4x4(\n[[1.000 0.000 0.000 0.000]\n [0.000 1.000 0.000 0.000]\n"
              " [0.000 0.000 1.000 0.000]\n [0.000 0.000 0.000 1.000]]\n)");
    Matrix4x4 neg;
    neg.set(0, 1, -0.0001);
    // -0.0001 rounds to -0.000 and keeps its sign in the text.
    EXPECT_NE(neg.repr().find("[[1.000 -0.000 "), std::string::npos);

    // A pure (3, 4, 0) translation is 5 from the identity, and identical matrices are 0 apart.
    EXPECT_DOUBLE_EQ(Matrix4x4::dist(Matrix4x4(), Matrix4x4::fromTranslation(3, 4, 0)), 5.0);
    EXPECT_DOUBLE_EQ(Matrix4x4::dist(values0to15(), values0to15()), 0.0);
    EXPECT_NEAR(Matrix4x4::dist(values0to15(), Matrix4x4()), std::sqrt(375.0), 1e-5);

    // T * R rotates first, then translates
    const Matrix4x4 tr =
        Matrix4x4::fromTranslation(10, 0, 0) * Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
    // The rotation takes (1, 0, 0) to (0, 1, 0), then the translation adds 10 to x.
    expectNear(tr * Vec3d{1, 0, 0}, {10, 1, 0}, 1e-6);
    EXPECT_EQ(Matrix4x4() * values0to15(), values0to15());
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4: in-place transforms and factories

TEST(Matrix4x4Test, LocalAndParentFrameSteps) {
    Matrix4x4 m = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
    // translate returns a reference to the same matrix, so calls can be chained.
    Matrix4x4* self = &m.translate(1, 0, 0);  // own frame: along the rotated x axis
    EXPECT_EQ(self, &m);
    expectNear(m.xyz(), {0, 1, 0}, 1e-6);
    m = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
    // With false the step is along world x, so the rotation does not redirect it.
    m.translate(1, 0, 0, false);  // parent frame
    expectNear(m.xyz(), {1, 0, 0}, 1e-6);

    Matrix4x4 t = Matrix4x4::fromTranslation(1, 2, 3);
    // A local scale leaves the translation alone; a parent-frame scale multiplies it: (1, 2, 3)
    // becomes (2, 4, 6).
    t.scale(2, 2, 2);
    expectNear(t.xyz(), {1, 2, 3}, 0);
    t.scale(2, 2, 2, false);
    expectNear(t.xyz(), {2, 4, 6}, 0);

    Matrix4x4 p = Matrix4x4::fromTranslation(1, 0, 0);  // parent-frame rotations move the point
    // Rotating the parent frame by 90 degrees about z moves the translation (1, 0, 0) to (0, 1,
    // 0); the quaternion overload then takes it to (-1, 0, 0).
    p.rotate(90, 0, 0, 1, false);
    expectNear(p.xyz(), {0, 1, 0}, 1e-6);
    p.rotate(Quaternion::fromAxisAndAngle(0, 0, 1, 90), false);
    expectNear(p.xyz(), {-1, 0, 0}, 1e-6);
}

TEST(Matrix4x4Test, ZeroAxisIsNoRotationInEveryForm) {
    const Matrix4x4 pose = Matrix4x4::fromVector6d(1, 2, 3, 10, 20, 30);
    for (bool local : {true, false}) {
        Matrix4x4 m = pose;
        // A zero axis leaves the pose exactly unchanged in both frames, and the result still
        // inverts cleanly.
        m.rotate(90, 0, 0, 0, local);
        EXPECT_EQ(m, pose) << "local " << local;
        expectMatNear(m.inverse() * m, Matrix4x4(), 1e-5);
    }
    // A zero axis, a zero angle and the defaults each give the identity.
    EXPECT_EQ(Matrix4x4::fromAxisAndAngle(0, 0, 0, 90), Matrix4x4());
    EXPECT_EQ(Matrix4x4::fromAxisAndAngle(0, 0, 1, 0), Matrix4x4());
    EXPECT_EQ(Matrix4x4::fromAxisAndAngle(), Matrix4x4());
    expectNear(Matrix4x4::fromAxisAndAngle(0, 0, 1, 90) * Vec3d{1, 0, 0}, {0, 1, 0}, 1e-6);
}

TEST(Matrix4x4Test, MovetoSetDataAndApplyTransform) {
    // fromScale puts 2, 3, 4 on the diagonal and nothing else.
    Matrix4x4 m = Matrix4x4::fromScale(2, 3, 4);
    EXPECT_EQ(m.matrix44()[2], (std::array<double, 4>{0, 0, 4, 0}));
    m.set(3, 0, 7);
    m.set(3, 3, 5);
    // moveto writes only rows 0..2 of the last column and resets [3][3] to 1; the scale and the
    // bottom-row 7 stay.
    m.moveto(1, 2, 3);
    EXPECT_EQ(m.matrix44()[3], (std::array<double, 4>{7, 0, 0, 1}));  // bottom row kept, [3][3] = 1
    EXPECT_EQ(m.matrix44()[1], (std::array<double, 4>{0, 3, 0, 2}));

    Matrix4x4 target;
    // setData copies another matrix's values into an existing one.
    target.setData(m);
    EXPECT_EQ(target, m);

    const Matrix4x4 a = Matrix4x4::fromTranslation(1, 0, 0),
                    b = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90);
    const Matrix4x4 before = a;
    // By default the argument is applied after a (b * a); with true it is applied first (a * b).
    // Either way a new matrix is returned and a is left as it was.
    EXPECT_EQ(a.applyTransform(b), b * a);
    EXPECT_EQ(a.applyTransform(b, true), a * b);
    EXPECT_EQ(a, before);
}

TEST(Matrix4x4Test, PoseFactories) {
    const Matrix4x4 six = Matrix4x4::fromVector6d(1, 2, 3, 0, 0, 90);
    // The 90-degree z turn sends (1, 0, 0) to (0, 1, 0), and adding (1, 2, 3) gives (1, 3, 3).
    expectNear(six * Vec3d{1, 0, 0}, {1, 3, 3}, 1e-6);
    // fromVector7d takes translation then (w, x, y, z); the identity quaternion (1, 0, 0, 0)
    // leaves a pure translation.
    EXPECT_EQ(Matrix4x4::fromVector7d(1, 2, 3, 1, 0, 0, 0), Matrix4x4::fromTranslation(1, 2, 3));
    EXPECT_EQ(Matrix4x4::fromTranslation(), Matrix4x4());
    EXPECT_EQ(Matrix4x4::fromScale(), Matrix4x4());

    // Without a translation argument the last column is zero and the bottom row is (0, 0, 0, 1).
    const Matrix4x4 rt = Matrix4x4::fromRotTrans(Mat33d{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}});
    EXPECT_EQ(rt.matrix44()[3], (std::array<double, 4>{0, 0, 0, 1}));
    EXPECT_EQ(rt.xyz(), (Vec3d{0, 0, 0}));
    // Rotation plus translation equals T * R: rotate first, then translate.
    expectMatNear(Matrix4x4::fromRotTrans(rt.matrix33(), Vec3d{4, 5, 6}),
                  Matrix4x4::fromTranslation(4, 5, 6) * Matrix4x4::fromAxisAndAngle(0, 0, 1, 90));

    const Quaternion q = Quaternion::fromEulerAngles(20, 30, 40);
    expectMatNear(Matrix4x4::fromQuaternion(q), q.toMatrix4x4());
    Matrix4x4 rotated;
    rotated.rotate(q);
    // Rotating an identity matrix by q gives exactly fromQuaternion(q).
    EXPECT_EQ(Matrix4x4::fromQuaternion(q), rotated);
}

// ---------------------------------------------------------------------------------------------
// Matrix4x4: conversions, inverse, products, interpolation, projections

TEST(Matrix4x4Test, ConversionsAndInverse) {
    // toVector7d is (x, y, z, w, x, y, z), so the identity gives w = 1 at index 3.
    EXPECT_EQ(Matrix4x4().toVector7d(), (std::array<double, 7>{0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Matrix4x4::fromTranslation(4, 5, 6).toVector6d(),
              (std::array<double, 6>{4, 5, 6, 0, 0, 0}));
    const auto v6 = Matrix4x4::fromVector6d(1, 2, 3, 10, 20, 30).toVector6d();
    const std::array<double, 6> want{1, 2, 3, 10, 20, 30};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(v6[i], want[i], 1e-4);
    // For 90 degrees about z, w = cos 45° and z = sin 45°, both sqrt(0.5).
    const auto v7 = Matrix4x4::fromAxisAndAngle(0, 0, 1, 90).toVector7d();
    EXPECT_NEAR(v7[3], std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(v7[6], std::sqrt(0.5), 1e-6);

    // A singular matrix raises AssertionError with this message; FAIL catches the case where no
    // exception is thrown.
    try {
        Matrix4x4(std::vector<double>(16, 0.0)).inverse();
        FAIL() << "the zero matrix was inverted";
    } catch (const tavex::AssertionError& e) {
        EXPECT_STREQ(e.what(), "matrix is not invertible");
    }
    // The non-uniform scale means the inverse is not just a transpose, so this checks the general
    // inverse.
    const Matrix4x4 m =
        Matrix4x4::fromVector6d(1, -2, 3, 15, 25, 35) * Matrix4x4::fromScale(1, 2, 3);
    expectMatNear(m.inverse() * m, Matrix4x4(), 1e-5);
    EXPECT_EQ(values0to15().transpose().transpose(), values0to15());
    // Transposing moves the original (3, 0) value, 12, to (0, 3).
    EXPECT_EQ(values0to15().transpose()(0, 3), 12);
}

TEST(Matrix4x4Test, PointProducts) {
    const Matrix4x4 t = Matrix4x4::fromTranslation(1, 2, 3);
    // Points are taken with w = 1, so the translation is added.
    EXPECT_EQ(t * Vec3d({0, 0, 0}), (Vec3d{1, 2, 3}));
    EXPECT_EQ(t * Vector3(0, 0, 0), (Vec3d{1, 2, 3}));
    // sequences are rounded to float32 first
    EXPECT_EQ((Matrix4x4() * Vec3d{0.1, 0, 0})[0], static_cast<double>(0.1f));
    EXPECT_EQ((Matrix4x4() * rova::Vec4d{0.1, 0.2, 0, 1})[1], static_cast<double>(0.2f));

    // Each row of an Nx3 float32 array is a point; the result is F64 with the same shape. Row (1,
    // 1, 1) becomes (2, 3, 4), so flat index 3 is 2 and index 5 is 4.
    const NdArray pts = NdArray::from_vector<float>({2, 3}, {0, 0, 0, 1, 1, 1});
    const NdArray moved = t * pts;
    EXPECT_EQ(moved.dtype(), DType::F64);
    EXPECT_EQ(moved.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(moved.at_flat(3), 2);
    EXPECT_EQ(moved.at_flat(5), 4);
    // An empty 0x3 array keeps its shape instead of throwing.
    EXPECT_EQ((t * NdArray(DType::F32, {0, 3})).shape(), (std::vector<int64_t>{0, 3}));

    // a direction (w = 0) is divided by 1e-08
    const NdArray dir = t * NdArray::from_vector<double>({4}, {1, 0, 0, 0});
    EXPECT_EQ(dir.shape(), (std::vector<int64_t>{4}));
    EXPECT_DOUBLE_EQ(dir.at_flat(0), 1e8);
    EXPECT_EQ(dir.at_flat(3), 1);
    // behind a perspective camera w is negative: divided by 1e-08, sign kept
    const auto behind = Matrix4x4::perspective(90, 1, 1, 3) * rova::Vec4d{0, 0, 2, 1};
    EXPECT_DOUBLE_EQ(behind[2], (-2.0 * 2 - 3) / 1e-08);
    // A 5x2 array is rejected with ValueError.
    EXPECT_THROW(t * NdArray(DType::F64, {5, 2}), tavex::ValueError);
}

TEST(Matrix4x4Test, InterpolationAndProjections) {
    const Matrix4x4 a = Matrix4x4::fromTranslation(0, 0, 0),
                    b = Matrix4x4::fromTranslation(2, 4, 6);
    // Halfway between translations (0, 0, 0) and (2, 4, 6) is (1, 2, 3), and the result stays
    // invertible.
    expectNear(a.interp(b, 0.5).xyz(), {1, 2, 3}, 1e-6);
    expectMatNear(a.interp(b, 0.5).inverse() * a.interp(b, 0.5), Matrix4x4());
    const Matrix4x4 r = Matrix4x4::fromVector6d(2, 0, 0, 0, 0, 90);
    expectMatNear(a.interp(r, 0), a);
    expectMatNear(a.interp(r, 1), r);
    // At t = 2 the translation doubles to (4, 0, 0) while the rotation stays at r's 90 degrees.
    const Matrix4x4 far = a.interp(r, 2);  // translation extrapolated, rotation stays at r's
    expectNear(far.xyz(), {4, 0, 0}, 1e-6);
    expectNear(far.euler(), {0, 0, 90}, 1e-4);
    // Halfway through a 90-degree z turn is 45 degrees.
    expectNear(a.interp(Matrix4x4::fromAxisAndAngle(0, 0, 1, 90), 0.5).euler(), {0, 0, 45}, 1e-4);

    // perspective(90, 1, 1, 3): f = 1 / tan(45) = 1; -(f + n) / (f - n) = -2; -2fn / (f - n) = -3
    const Matrix4x4 p = Matrix4x4::perspective(90, 1, 1, 3);
    const rova::Mat44d pw{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -2, -3}, {0, 0, -1, 0}}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(p.matrix44()[i][j], pw[i][j], 1e-6);
    // With near 1 and far 3: -2 / (3 - 1) = -1 and -(3 + 1) / (3 - 1) = -2.
    EXPECT_EQ(Matrix4x4::ortho(-1, 1, -1, 1, 1, 3).matrix44()[2],
              (std::array<double, 4>{0, 0, -1, -2}));
    // An eye on +z looking at the origin with y up needs no rotation; the view translation is the
    // negated eye position.
    const Matrix4x4 view = Matrix4x4::lookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
    expectNear(view.xyz(), {0, 0, -5}, 0);
    expectNear(view.euler(), {0, 0, 0}, 0);
    // When the eye equals the target there is no view direction, and the identity is returned.
    EXPECT_EQ(Matrix4x4::lookAt({1, 1, 1}, {1, 1, 1}, {0, 1, 0}), Matrix4x4());
}

// ---------------------------------------------------------------------------------------------
// Vector3

TEST(Vector3Test, ConstructionAndTextForm) {
    // Missing components default to 0, and a 2x3 array supplies its first three values in flat
    // order.
    EXPECT_EQ(Vector3().repr(), "Vec3(0, 0, 0)");
    EXPECT_EQ(Vector3(1, 2).repr(), "Vec3(1, 2, 0)");
    EXPECT_EQ(Vector3(NdArray::from_vector<double>({2, 3}, {1, 2, 3, 4, 5, 6})).repr(),
              "Vec3(1, 2, 3)");
    std::vector<double> source{7, 8, 9, 10};
    // The constructor keeps its own values, so changing source afterwards has no effect; a fourth
    // value is ignored, and two values throw.
    Vector3 v(source);
    source[0] = 0;
    EXPECT_EQ(v.repr(), "Vec3(7, 8, 9)");
    EXPECT_THROW(Vector3(std::vector<double>{1, 2}), tavex::ValueError);
    // Components are float32: 0.1 is stored as 0.1f, about 1.49e-9 away from the double 0.1.
    EXPECT_EQ(Vector3(0.1, 0, 0).x(), 0.1f);
    EXPECT_NEAR(static_cast<double>(Vector3(0.1, 0, 0).x()) - 0.1, 1.49e-9, 1e-11);

    // Components print with three significant digits in general format: 1234 becomes 1.23e+03 and
    // 0.00001 becomes 1e-05.
    EXPECT_EQ(Vector3(1, 0.5, 1234).repr(), "Vec3(1, 0.5, 1.23e+03)");
    EXPECT_EQ(Vector3(0.0001, 0.00001, -2).repr(), "Vec3(0.0001, 1e-05, -2)");
    // Negating zero prints -0, and NaN prints without its sign.
    EXPECT_EQ((-Vector3()).repr(), "Vec3(-0, -0, -0)");
    EXPECT_EQ(Vector3(-kNaN, INFINITY, -INFINITY).repr(), "Vec3(nan, inf, -inf)");
}

TEST(Vector3Test, IndexRules) {
    Vector3 a(1, 2, 3);
    // Negative indices wrap from -1 to -3; anything outside -3..2 throws for both reads and
    // writes.
    EXPECT_EQ(a[-1], 3);
    EXPECT_EQ(a[-3], 1);
    try {
        (void)std::as_const(a)[3];
        FAIL();
    } catch (const tavex::IndexError& e) {
        EXPECT_STREQ(e.what(), "Point has no index 3");
    }
    EXPECT_THROW((void)a[-4], tavex::IndexError);
    EXPECT_THROW(a[3] = 1, tavex::IndexError);
    a[-2] = 5.5;
    EXPECT_EQ(a.repr(), "Vec3(1, 5.5, 3)");
    float sum = 0;
    // Iteration yields float components: 1 + 5.5 + 3 = 9.5.
    for (float c : a) sum += c;
    EXPECT_EQ(sum, 9.5f);
}

TEST(Vector3Test, Arithmetic) {
    const Vector3 a(1, 2, 3);
    EXPECT_EQ((a * 2).repr(), "Vec3(2, 4, 6)");
    EXPECT_EQ((2 * a).repr(), "Vec3(2, 4, 6)");
    const std::vector<double> k{1, 2, 3, 99};
    // Sequences multiply element by element using only their first three entries, so the 99 is
    // ignored.
    EXPECT_EQ((a * k).repr(), "Vec3(1, 4, 9)");
    EXPECT_EQ((k * a).repr(), "Vec3(1, 4, 9)");
    EXPECT_EQ((a * a).repr(), "Vec3(1, 4, 9)");
    EXPECT_EQ((a / Vector3(2, 4, 8)).repr(), "Vec3(0.5, 0.5, 0.375)");
    EXPECT_EQ((a - Vector3(1, 1, 1) + Vector3(0, 0, 1)).repr(), "Vec3(0, 1, 3)");
    // Division by zero follows IEEE rules: 1/0 is inf, -1/0 is -inf and 0/0 is nan.
    EXPECT_EQ((Vector3(1, -1, 0) / 0).repr(), "Vec3(inf, -inf, nan)");

    Vector3 b(1, 2, 3);
    // The compound operators return the same object: (1, 2, 3) * 2 + (1, 2, 3) = (3, 6, 9).
    EXPECT_EQ(&(b *= 2), &b);
    EXPECT_EQ(&(b += a), &b);
    EXPECT_EQ(b.repr(), "Vec3(3, 6, 9)");
    // A too-short sequence throws before any component is changed.
    EXPECT_THROW((b *= std::vector<double>{1, 2}), tavex::IndexError);  // nothing changes first
    EXPECT_THROW((b /= std::vector<double>{1, 2}), tavex::IndexError);
    EXPECT_EQ(b.repr(), "Vec3(3, 6, 9)");

    Vector3 c = b.copy();
    c.setX(0);
    EXPECT_EQ(b.x(), 3);
    // A write through xyz() changes the vector itself, unlike a write to copy().
    b.xyz()[1] = 7;  // xyz() is the live storage
    EXPECT_EQ(b.y(), 7);
}

TEST(Vector3Test, NormAndPolarForms) {
    Vector3 v(3, 4, 0);
    // 3-4-5 triangle: the norm is 5, and normalizing gives (0.6, 0.8), compared at float32
    // precision.
    EXPECT_EQ(v.norm(), 5.0f);
    EXPECT_EQ(&v.normalize(), &v);
    EXPECT_EQ(v.x(), 0.6f);
    EXPECT_EQ(v.y(), 0.8f);
    Vector3 w(3, 4, 0);
    // The argument sets the target length: 2 * (0.6, 0.8) = (1.2, 1.6).
    w.normalize(2);
    EXPECT_EQ(w.x(), 1.2f);
    EXPECT_EQ(w.y(), 1.6f);
    // The zero vector divides 0 by 0, giving NaN rather than throwing.
    EXPECT_TRUE(std::isnan(Vector3().normalize().x()));

    const Vector3 up = Vector3::fromPolar(1, 0, 0);
    EXPECT_EQ(up.repr(), "Vec3(0, 0, 1)");
    // Angles are in degrees; x picks up a cos(90°) factor times r = 2, so it is about 1.2e-16
    // rather than 0.
    const Vector3 side = Vector3::fromPolar(2, 90, 90);
    EXPECT_EQ(side.y(), 2);
    EXPECT_NEAR(side.x(), 1.2e-16, 1e-17);  // cos(90 degrees) is not exactly 0

    struct Case {
        Vector3 v;
        double r, theta, phi;
    };
    // toPolar is not the inverse of fromPolar: fromPolar(1, 0, 0) gives (0, 0, 1), yet toPolar of
    // (0, 0, 1) gives theta 90.
    const Case cases[] = {{Vector3(0, 0, 1), 1, 90, 0},
                          {Vector3(1, 0, 0), 1, 0, 90},
                          {Vector3(0, 1, 0), 1, 90, 90},
                          {Vector3(0, -1, 0), 1, 90, 90},  // y enters only through r
                          {Vector3::fromPolar(1, 0, 45), 1, 45, 45}};
    for (const Case& c : cases) {
        const auto [r, theta, phi] = c.v.toPolar();
        EXPECT_NEAR(r, c.r, 1e-6) << c.v;
        EXPECT_NEAR(theta, c.theta, 1e-4) << c.v;
        EXPECT_NEAR(phi, c.phi, 1e-4) << c.v;
    }
    // The zero vector has r = 0, and both angles are NaN because they are undefined.
    const auto [r0, t0, p0] = Vector3().toPolar();
    EXPECT_EQ(r0, 0);
    EXPECT_TRUE(std::isnan(t0) && std::isnan(p0));
}
