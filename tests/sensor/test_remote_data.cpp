// The data maps a sensor node publishes: what the remote camera keeps of them and what it refuses,
// through the middleware's own payload encoding (pickle, LZ4), without a network.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ambra/message.h"
#include "halo/remoteCamera.h"
#include "tavexInterface/runtimeCodec.h"
#include "utils/errors.h"

namespace tavex {
namespace {

using OT = OutputType;

// Width 400 and height 700, in the order cv::Size takes them, so a matching rectified image
// arrives as a (700, 400, 3) array; refusals print the size as "400 x 700".
const cv::Size kRectified(400, 700);

// The dictionary key under which a payload carries output type t.
Value key(OT t) { return output_type_to_value(t); }

template <class T>
Value array(std::vector<int64_t> shape, T fill) {
    NdArray a(DTypeOf<T>::value, shape);
    // Flat element i holds fill + i % 7, so any element can be checked from its index: with fill
    // 3.0, element 726 holds 3 + 5 = 8.
    for (std::size_t i = 0; i < a.size(); ++i) a.ptr<T>()[i] = static_cast<T>(fill + T(i % 7));
    return Value(a);
}

// A payload as it arrives: pickled and LZ4-compressed by one side, decoded by the other.
Value over_the_wire(const Value& payload) {
    allow_runtime_classes();
    // Encodes the payload into a message's bytes and decodes them again in this process, so each
    // check sees what a peer would receive.
    return ambra::BytesMessage(payload).get_data();
}

TEST(RemoteData, KeepsCheckedBaseOutputsAndDropsTheRest) {
    // As the test server encodes its outputs.
    SensorCache served;
    cv::Mat rect(700, 400, CV_8UC3, cv::Scalar(10, 20, 30));
    rect.at<cv::Vec3b>(5, 7) = cv::Vec3b(1, 2, 3);
    cv::Mat depth(700, 400, CV_32F, cv::Scalar(-0.25f));
    depth.at<float>(699, 399) = 1.5f;
    cv::Mat lattice(26, 14, CV_32FC2, cv::Scalar(12.5f, 40.25f));
    served.set(OT::Rectify, rect);
    served.set(OT::Depth, depth);
    served.set(OT::Marker2D, lattice);
    served.set(OT::Force, cv::Mat(3, 3, CV_64F, cv::Scalar(9)));
    // Four entries go out, Force among them; the reading side drops Force, as checked below.
    Value payload = remote_data_value(served, {OT::Rectify, OT::Depth, OT::Marker2D, OT::Force});
    ASSERT_EQ(payload.size(), 4u);
    // A lattice in float64, centres in int32, a request marker and a text key a peer may add.
    payload.set(key(OT::Marker2DFlip), array<double>({26, 14, 2}, 3.0));
    payload.set(key(OT::MarkerUnorder), array<int32_t>({5, 2}, 100));
    // Text keys that are not output types do not get the message refused: it still reads as Data.
    payload.set("Private", true);
    payload.set("note", "ignored");

    const RemoteMessage m = read_remote_message(over_the_wire(payload), kRectified);
    ASSERT_EQ(m.kind, RemoteMessage::Kind::Data) << m.reason;
    const SensorCache& got = *m.data;
    EXPECT_TRUE(got.marked());
    EXPECT_FALSE(got.contains(OT::Force));  // computed locally, never taken from a peer
    EXPECT_EQ(got.mat(OT::Rectify).type(), CV_8UC3);
    EXPECT_EQ(cv::norm(got.mat(OT::Rectify), rect, cv::NORM_INF), 0.0);
    EXPECT_EQ(got.mat(OT::Depth).type(), CV_32F);
    EXPECT_EQ(got.mat(OT::Depth).at<float>(699, 399), 1.5f);
    EXPECT_EQ(cv::norm(got.mat(OT::Depth), depth, cv::NORM_INF), 0.0);
    EXPECT_EQ(got.mat(OT::Marker2D).type(), CV_32FC2);
    EXPECT_EQ(cv::norm(got.mat(OT::Marker2D), lattice, cv::NORM_INF), 0.0);
    // The force model reads float32 lattices: a float64 one is converted, values kept.
    const cv::Mat flip = got.mat(OT::Marker2DFlip);
    ASSERT_EQ(flip.type(), CV_32FC2);
    // cv::Size is (width, height): the (26, 14, 2) array becomes 26 rows of 14 two-channel points.
    ASSERT_EQ(flip.size(), cv::Size(14, 26));
    // Flat elements 0 and 1 hold 3 + 0 and 3 + 1.
    EXPECT_EQ(flip.at<cv::Vec2f>(0, 0), cv::Vec2f(3, 4));
    EXPECT_EQ(flip.at<cv::Vec2f>(25, 13), cv::Vec2f(8, 9));  // elements 726, 727: 3 + 5, 3 + 6
    EXPECT_EQ(got.mat(OT::MarkerUnorder).at<int32_t>(4, 1), 102);  // element 9: 100 + 2

    // An ERROR key makes the whole message an Error, even beside a Depth entry that is not an
    // array.
    const RemoteMessage error = read_remote_message(
        over_the_wire(Value::dict({{key(OT::Depth), 1}, {"ERROR", Value()}})), kRectified);
    EXPECT_EQ(error.kind, RemoteMessage::Kind::Error);
}

TEST(RemoteData, RefusesWhatDoesNotFitItsType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Value nan_lattice = array<double>({26, 14, 2}, 1.0);
    // Flat element 17 is the y of point 8 in row 0 (17 = 8 * 2 + 1); the cast lets the test write
    // through the const view that as_array returns.
    const_cast<double*>(nan_lattice.as_array().ptr<double>())[17] = nan;
    Value far_lattice = array<float>({26, 14, 2}, 1.0f);
    // Element 3 is the y of point 1; 1e30 is finite, so it trips the range check rather than the
    // finiteness one.
    const_cast<float*>(far_lattice.as_array().ptr<float>())[3] = 1e30f;
    struct Case {
        const char* what;
        Value payload;
        const char* reason;  // part of the refusal's text
    };
    // Each reason is a substring that must appear in the refusal text, not the whole text. The
    // first cases fail on the mapping or a key, the rest on one value's shape, type or contents;
    // the int64 lattice has the right shape yet is refused, unlike the float64 one converted
    // above.
    const std::vector<Case> cases{
        {"a list", Value::list({1, 2}), "not a mapping"},
        {"an integer key", Value::dict({{3, array<float>({700, 400}, 0.f)}}),
         "neither an output type"},
        {"another enumeration's member",
         Value::dict(
             {{Value::enum_member("tavexsdk.tavexInterface.sensorEnum.InferType", "ONNX", 0),
               array<float>({700, 400}, 0.f)}}),
         "neither an output type"},
        {"a text value", Value::dict({{key(OT::Depth), "deep"}}), "must be an array"},
        {"a rectified image of another size",
         Value::dict({{key(OT::Rectify), array<uint8_t>({350, 200, 3}, 0)}}),
         "not of the rectified size 400 x 700"},
        {"a float image", Value::dict({{key(OT::Rectify), array<float>({700, 400, 3}, 0.f)}}),
         "must be a uint8 (h, w, 3) image"},
        {"a grey image", Value::dict({{key(OT::Difference), array<uint8_t>({700, 400}, 0)}}),
         "must be a uint8 (h, w, 3) image"},
        {"an integer depth map", Value::dict({{key(OT::Depth), array<uint8_t>({700, 400}, 0)}}),
         "must be a float (h, w) map"},
        {"a three-channel depth map",
         Value::dict({{key(OT::FineDepth), array<float>({700, 400, 3}, 0.f)}}),
         "must be a float (h, w) map"},
        {"a transposed lattice", Value::dict({{key(OT::Marker2D), array<float>({14, 26, 2}, 0.f)}}),
         "(26, 14, 2) lattice"},
        {"a lattice with NaN", Value::dict({{key(OT::Marker2DFlip), nan_lattice}}), "not finite"},
        {"a lattice far off", Value::dict({{key(OT::Marker2D), far_lattice}}), "out of range"},
        {"triples for centres", Value::dict({{key(OT::MarkerUnorder), array<float>({10, 3}, 0.f)}}),
         "n (x, y) pairs"},
        {"a huge raw image", Value::dict({{key(OT::Raw), array<uint8_t>({9000, 2, 3}, 0)}}),
         "too large"},
        {"an image without pixels", Value::dict({{key(OT::Raw), array<uint8_t>({0, 4, 3}, 0)}}),
         "empty"},
        {"64-bit integers", Value::dict({{key(OT::Marker2D), array<int64_t>({26, 14, 2}, 0)}}),
         "(26, 14, 2) int64"},
    };
    for (const Case& c : cases) {
        const RemoteMessage m = read_remote_message(over_the_wire(c.payload), kRectified);
        EXPECT_EQ(m.kind, RemoteMessage::Kind::Refused) << c.what;
        // A refused payload yields no cache at all, not the entries that passed.
        EXPECT_FALSE(m.data) << c.what;
        EXPECT_TRUE(m.reason.find(c.reason) != std::string::npos) << c.what << ": " << m.reason;
    }
    // Without a known rectified size any image size within the bounds passes.
    const Value small = Value::dict({{key(OT::Rectify), array<uint8_t>({350, 200, 3}, 0)}});
    // This payload skips over_the_wire and is read as built; with std::nullopt the 350 x 200 image
    // that the list above refuses is kept.
    EXPECT_EQ(read_remote_message(small, std::nullopt).kind, RemoteMessage::Kind::Data);
}

}  // namespace
}  // namespace tavex
