#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>

#include "../support/equal_keys.h"
#include "ambra/message.h"
#include "noisy_frame.h"
#include "utils/archive/lz4frame.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

using ambra::BytesMessage;
using ambra::ServiceRequest;
using ambra::ServiceResponse;
using tavex::Value;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TAVEX_TEST_DATA_DIR) + "/ambra/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Value dict(std::vector<std::pair<Value, Value>> items) {
    return Value(tavex::Dict{std::move(items)});
}

Value empty_call() { return dict({{"args", Value::list()}, {"kwargs", dict({})}}); }

std::string encoding(const Value& v, bool compress) {
    const std::string pickled = tavex::pickle_dumps(v);
    return compress ? tavex::lz4_frame_compress(pickled) : pickled;
}

// What make_fixtures.py pickles.
Value python_frame() {
    std::vector<uint8_t> bytes(24);
    std::iota(bytes.begin(), bytes.end(), 0);
    return dict({
        {"image", Value(tavex::NdArray::from_vector<uint8_t>({2, 4, 3}, bytes))},
        {"depth", Value(tavex::NdArray::from_vector<float>({1, 2}, {0.5f, -1.25f}))},
        {"stamp", 12.5},
        {"name", "cam"},
        {"ok", true},
        {"items", Value::list({1, 2.5, Value()})},
        {"pair", Value::tuple({1, "a"})},
        {"raw", Value::bytes(std::string("\x00\x01", 2))},
    });
}

}  // namespace

TEST(AmbraMessage, RequestPayloadShapes) {
    ServiceRequest request;
    EXPECT_FALSE(request.payload.has_value());
    EXPECT_EQ(request.get_payload(), empty_call());
    EXPECT_TRUE(request.get_payload().at("args").is_list());

    request.set_payload();
    ASSERT_TRUE(request.payload.has_value());
    EXPECT_TRUE(request.get_payload().at("args").is_list());
    EXPECT_EQ(request.get_payload(), empty_call());

    request.set_payload(Value::tuple({1, 2}), dict({{"x", 3}}));
    const Value decoded = request.get_payload();
    EXPECT_TRUE(decoded.at("args").is_tuple());
    EXPECT_EQ(decoded, dict({{"args", Value::tuple({1, 2})}, {"kwargs", dict({{"x", 3}})}}));

    // Wrong kinds are refused and leave the payload as it was.
    const auto before = request.payload;
    EXPECT_THROW(request.set_payload(Value::list({1, 2})), tavex::TypeError);
    EXPECT_THROW(request.set_payload({}, Value::list()), tavex::TypeError);
    EXPECT_EQ(request.payload, before);
}

TEST(AmbraMessage, RequestPayloadThatIsNotAMapping) {
    ServiceRequest request;
    request.payload = tavex::pickle_dumps(Value::list({1}));
    EXPECT_THROW(request.get_payload(), tavex::TypeError);
    request.payload = tavex::pickle_dumps(Value());
    EXPECT_TRUE(request.get_payload().is_none());
    request.payload = std::string();  // empty, not absent: fails while unpickling
    EXPECT_THROW(request.get_payload(), tavex::DecodeError);
}

TEST(AmbraMessage, ResponseReturnValue) {
    ServiceResponse response;
    EXPECT_TRUE(response.success);
    EXPECT_TRUE(response.get_ret().is_none());
    response.set_ret(Value());
    ASSERT_TRUE(response.ret.has_value());
    EXPECT_FALSE(response.ret->empty());
    EXPECT_TRUE(response.get_ret().is_none());
    response.set_ret(Value::set({"a"}));
    EXPECT_EQ(response.get_ret(), Value::set({"a"}));
}

TEST(AmbraMessage, BytesMessageEncodings) {
    const Value v = python_frame();
    const BytesMessage compressed(v);
    EXPECT_TRUE(compressed.compress);
    EXPECT_EQ(*compressed.data, tavex::lz4_frame_compress(tavex::pickle_dumps(v)));
    EXPECT_EQ(compressed.get_data(), v);

    const BytesMessage plain(v, false);
    EXPECT_FALSE(plain.compress);
    EXPECT_EQ(*plain.data, tavex::pickle_dumps(v));
    EXPECT_EQ(plain.get_data(), v);
    EXPECT_EQ(plain.get_compression_ratio(), 1.0);

    // A byte string given at construction is taken as already encoded.
    const BytesMessage raw(Value::bytes("not a frame"));
    EXPECT_EQ(*raw.data, "not a frame");
    EXPECT_THROW(raw.get_data(), tavex::DecodeError);
    EXPECT_EQ(raw.get_compression_ratio(), 1.0);
    // ... while set_data pickles a byte string like any other value.
    BytesMessage set;
    set.set_data(Value::bytes("abc"), false);
    EXPECT_EQ(set.get_data(), Value::bytes("abc"));

    const BytesMessage empty;
    EXPECT_FALSE(empty.data.has_value());
    EXPECT_TRUE(empty.compress);
    EXPECT_TRUE(empty.get_data().is_none());
    EXPECT_EQ(empty.get_compression_ratio(), 1.0);

    BytesMessage garbage;
    garbage.data = std::string("garbage");
    garbage.compress = false;
    EXPECT_EQ(garbage.get_compression_ratio(), 1.0);
}

// Messages reuse the buffers of earlier ones on the same thread: each still holds exactly its own
// encoding, whatever came before it, and one still alive is never written over.
TEST(AmbraMessage, KeptBuffersLeaveNoStaleBytes) {
    // Rows of 1200 bytes: frames from 3.6 MB down to 2.4 KB and up again, around the sizes the
    // buffers are kept for.
    const int64_t rows[] = {3000, 700, 60, 20, 900, 2, 700};
    for (bool compress : {false, true}) {
        uint32_t seed = compress ? 100 : 0;
        for (int64_t r : rows) {
            const Value v(noisy_frame(r, ++seed));
            const BytesMessage m(v, compress);
            EXPECT_TRUE(*m.data == encoding(v, compress)) << r << " rows, compress " << compress;
            EXPECT_TRUE(m.get_data() == v) << r << " rows, compress " << compress;
            // Bytes taken as already encoded, after the larger frame above.
            const std::string raw = *m.data + "!";
            const BytesMessage taken(Value::bytes(raw.substr(raw.size() / 3)));
            EXPECT_TRUE(*taken.data == raw.substr(raw.size() / 3)) << r << " rows";
        }
    }

    BytesMessage held(Value(noisy_frame(700, 7)));
    const std::string held_bytes = *held.data;
    for (int64_t r : rows) {
        const Value v(noisy_frame(r, 8));
        BytesMessage m(Value(noisy_frame(3000, 9)), false);
        m.set_data(v, r % 2 == 0);  // over a larger message of its own
        EXPECT_TRUE(*m.data == encoding(v, r % 2 == 0)) << r << " rows";
        EXPECT_TRUE(m.get_data() == v) << r << " rows";
    }
    EXPECT_TRUE(*held.data == held_bytes);
    EXPECT_TRUE(held.get_data() == Value(noisy_frame(700, 7)));
}

TEST(AmbraMessage, CompressionRatioOfARepetitiveArray) {
    const Value zeros(tavex::NdArray(tavex::DType::U8, {700, 400, 3}));
    const BytesMessage m(zeros);
    const double ratio = m.get_compression_ratio();
    EXPECT_GT(ratio, 0.0);
    EXPECT_LT(ratio, 0.05);
    EXPECT_DOUBLE_EQ(ratio, double(m.data->size()) / double(tavex::pickle_dumps(zeros).size()));
}

TEST(AmbraMessage, CompressionMethods) {
    for (const char* name : {"lz4", "none"}) {
        const auto codec = ambra::make_compression_method(name);
        EXPECT_EQ(codec.decompress(codec.compress(python_frame())), python_frame()) << name;
    }
    EXPECT_TRUE(tavex::lz4_frame_is_frame(ambra::make_compression_method("lz4").compress(1)));
    try {
        ambra::make_compression_method("LZ4");
        FAIL();
    } catch (const tavex::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown compression algorithm: LZ4");
    }
}

TEST(AmbraMessage, PayloadsOfAPythonPeerDecode) {
    BytesMessage plain;
    plain.data = fixture("frame.pkl");
    plain.compress = false;
    EXPECT_EQ(plain.get_data(), python_frame());

    BytesMessage compressed;
    compressed.data = fixture("frame.pkl.lz4");
    EXPECT_EQ(compressed.get_data(), python_frame());
    // The peer's frame against the kit's own pickle of the value (which names each numpy global
    // once, as CPython's optimised pickles do: a little shorter than the peer's).
    EXPECT_DOUBLE_EQ(
        compressed.get_compression_ratio(),
        double(compressed.data->size()) / double(tavex::pickle_dumps(python_frame()).size()));

    ServiceRequest request;
    request.payload = fixture("request_payload.pkl");
    EXPECT_EQ(request.get_payload(),
              dict({{"args", Value::tuple({1, 2})}, {"kwargs", dict({{"x", 3}})}}));
}

TEST(AmbraMessage, PayloadsNamingForeignCodeAreRefused) {
    const std::string evil = fixture("evil.pkl");
    BytesMessage message;
    message.data = evil;
    message.compress = false;
    EXPECT_THROW(message.get_data(), tavex::DecodeError);
    message.data = tavex::lz4_frame_compress(evil);
    message.compress = true;
    EXPECT_THROW(message.get_data(), tavex::DecodeError);
    ServiceRequest request;
    request.payload = evil;
    EXPECT_THROW(request.get_payload(), tavex::DecodeError);
    ServiceResponse response;
    response.ret = evil;
    EXPECT_THROW(response.get_ret(), tavex::DecodeError);
}

// Payloads of 200 bytes to 1 KB whose keys are equal but made apart, each level the pair of the
// level below, 40 levels (see equal_keys.h): the read compared the two halves of every level
// apart, 2^40 steps, and a server or subscriber that read one read nothing again. Every decoding
// path (a message, plain or LZ4, a request, a reply) refuses each at once, for the walk the one
// key stands for, and names the middleware's own limit, which its callers cannot raise through
// UnpickleLimits.
TEST(AmbraMessage, PayloadsOfEqualKeysMadeApartAreRefusedNamingTheMiddlewaresLimit) {
    const std::size_t limit = ambra::kMaxPayloadBytes, mib = std::size_t{1} << 20;
    for (const tavex::testing::EqualKeys& shape : tavex::testing::equal_keys(40)) {
        SCOPED_TRACE(shape.what);
        const std::string data = "\x80\x04" + shape.opcodes + ".";
        const std::string refusal =
            "payload exceeds the walk limit: a walk of its value, an object it shares counted at "
            "each place it appears and an array by the elements its repr shows, visits " +
            std::to_string(shape.walk) + " items and bytes of text, " +
            std::to_string(shape.walk - limit) + " more than the " + std::to_string(limit) +
            " allowed; raise ambra::kMaxPayloadBytes (ambra/message.h), the middleware's own "
            "limit of size and walk, to " +
            std::to_string((shape.walk + 2 * mib - 1) / mib * mib) + " or more";
        BytesMessage plain, compressed;
        plain.data = data;
        plain.compress = false;
        compressed.data = tavex::lz4_frame_compress(data);
        ServiceRequest request;
        request.payload = data;
        ServiceResponse response;
        response.ret = data;
        const std::vector<std::function<void()>> reads = {
            [&] { plain.get_data(); }, [&] { compressed.get_data(); },
            [&] { request.get_payload(); }, [&] { response.get_ret(); }};
        for (const auto& read : reads) {
            try {
                read();
                ADD_FAILURE() << "read";
            } catch (const tavex::DecodeError& e) {
                EXPECT_EQ(e.what(), refusal);
            }
        }
    }
}

TEST(AmbraMessage, TypeNamesAreTheBareRecordNames) {
    EXPECT_EQ(BytesMessage::type().name(), "BytesMessage");
    EXPECT_EQ(ambra::StringMessage::type().name(), "StringMessage");
    EXPECT_EQ(ambra::IntMessage::type().name(), "IntMessage");
    EXPECT_EQ(ambra::FloatMessage::type().name(), "FloatMessage");
    EXPECT_EQ(ambra::BoolMessage::type().name(), "BoolMessage");
    EXPECT_EQ(ambra::PureBytesMessage::type().name(), "PureBytesMessage");
    EXPECT_EQ(ServiceRequest::type().name(), "ServiceRequest");
    EXPECT_EQ(ServiceResponse::type().name(), "ServiceResponse");
    EXPECT_EQ(ambra::StringMessage("a").message_type(), ambra::StringMessage::type());
}
