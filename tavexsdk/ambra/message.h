// The middleware's records and their payload codecs. Values travel pickled (protocol 4) and, in a
// compressed BytesMessage, inside one LZ4 frame; what peers send is decoded only by the
// restricted unpickler, with a cap on the decompressed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/value/value.h"

namespace ambra {

namespace detail {
struct MessageTypeOps;
}

// The DDS data type of a topic: one per record class. Its name is the DDS type name.
class MessageType {
public:
    explicit MessageType(const detail::MessageTypeOps* ops) : ops_(ops) {}
    const std::string& name() const;
    const detail::MessageTypeOps& ops() const { return *ops_; }
    bool operator==(const MessageType& other) const { return ops_ == other.ops_; }

private:
    const detail::MessageTypeOps* ops_;
};

// Base of the topic records.
class Message {
public:
    virtual ~Message() = default;
    virtual const MessageType& message_type() const = 0;
    bool operator==(const Message&) const = default;
};

// Whether `name` can name a DDS topic: not empty, not starting with a digit, and made of ASCII
// letters, digits, '_' and '/' only (the DDS library refuses anything else). A service named N
// uses the topics "N/request" and "N/response", so its name follows the same rule.
bool is_valid_topic_name(std::string_view name);
// The rule above in words, for the errors that refuse a name.
inline constexpr std::string_view kTopicNameRule =
    "a DDS topic name holds only ASCII letters, digits, '_' and '/', and does not start with a "
    "digit";

// Largest decoded payload accepted from a peer (LZ4 output and unpickled data alike), and the
// most a walk of its value may visit; a refusal names it.
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{512} << 20;

// A codec turns any value into bytes and back: "lz4" (pickle, then one LZ4 frame) or "none"
// (pickle only). Other names throw tavex::ValueError("Unknown compression algorithm: NAME").
struct CompressionMethod {
    std::function<std::string(const tavex::Value&)> compress;
    std::function<tavex::Value(std::string_view)> decompress;
};
CompressionMethod make_compression_method(std::string_view compression);

// Pickle and unpickle as the middleware does for peers' data.
std::string pickle_value(const tavex::Value& value);
tavex::Value unpickle_value(std::string_view data);

class ServiceRequest {
public:
    std::string action;
    std::optional<std::string> payload;  // absent until set
    std::string request_id;

    static const MessageType& type();

    // Encodes the call's positional arguments (a tuple, or None for none) and keyword arguments
    // (a dict, or None for none) as {"args": ..., "kwargs": ...}; without positional arguments
    // "args" holds an empty list. Other kinds throw tavex::TypeError.
    void set_payload(const tavex::Value& args = {}, const tavex::Value& kwargs = {});
    // The decoded map (or None when the payload decodes to None); {"args": [], "kwargs": {}}
    // when no payload was set. A payload of any other kind throws tavex::TypeError.
    tavex::Value get_payload() const;

    bool operator==(const ServiceRequest&) const = default;
};

class ServiceResponse {
public:
    bool success = true;
    std::optional<std::string> ret;
    std::string request_id;
    std::string message;

    static const MessageType& type();

    void set_ret(const tavex::Value& data);
    tavex::Value get_ret() const;  // None when `ret` is absent

    bool operator==(const ServiceResponse&) const = default;
};

// Any value, pickled and by default LZ4-compressed.
class BytesMessage : public Message {
public:
    std::optional<std::string> data;
    bool compress = true;

    BytesMessage() = default;
    // A byte string is taken as already encoded and kept as it is; None leaves `data` absent;
    // anything else is encoded with set_data.
    explicit BytesMessage(const tavex::Value& value, bool compress = true);
    BytesMessage(const BytesMessage&) = default;
    BytesMessage(BytesMessage&&) = default;
    BytesMessage& operator=(const BytesMessage&) = default;
    BytesMessage& operator=(BytesMessage&&) = default;
    // Hands a large `data` buffer back to the thread for its next message.
    ~BytesMessage() override;

    static const MessageType& type();
    const MessageType& message_type() const override { return type(); }

    void set_data(const tavex::Value& value, bool compress = true);
    tavex::Value get_data() const;
    // Size of `data` relative to the value's pickle; 1.0 when uncompressed, absent or undecodable.
    double get_compression_ratio() const;

    bool operator==(const BytesMessage&) const = default;
};

// Bytes passed through untouched.
class PureBytesMessage : public Message {
public:
    std::optional<std::string> data;

    PureBytesMessage() = default;
    explicit PureBytesMessage(std::string bytes) : data(std::move(bytes)) {}
    PureBytesMessage(const PureBytesMessage&) = default;
    PureBytesMessage(PureBytesMessage&&) = default;
    PureBytesMessage& operator=(const PureBytesMessage&) = default;
    PureBytesMessage& operator=(PureBytesMessage&&) = default;
    // Hands a large `data` buffer back to the thread for its next received message.
    ~PureBytesMessage() override;

    static const MessageType& type();
    const MessageType& message_type() const override { return type(); }
    const std::optional<std::string>& get_data() const { return data; }

    bool operator==(const PureBytesMessage&) const = default;
};

class StringMessage : public Message {
public:
    std::string data;
    StringMessage() = default;
    explicit StringMessage(std::string d) : data(std::move(d)) {}
    static const MessageType& type();
    const MessageType& message_type() const override { return type(); }
    bool operator==(const StringMessage&) const = default;
};

class IntMessage : public Message {
public:
    int64_t data = 0;
    IntMessage() = default;
    explicit IntMessage(int64_t d) : data(d) {}
    static const MessageType& type();
    const MessageType& message_type() const override { return type(); }
    bool operator==(const IntMessage&) const = default;
};

class FloatMessage : public Message {
public:
    double data = 0.0;
    FloatMessage() = default;
    explicit FloatMessage(double d) : data(d) {}
    static const MessageType& type();
    const MessageType& message_type() const override { return type(); }
    bool operator==(const FloatMessage&) const = default;
};

class BoolMessage : public Message {
public:
    bool data = false;
    BoolMessage() = default;
    explicit BoolMessage(bool d) : data(d) {}
    static const MessageType& type();
    const MessageType& message_type() const override { return type(); }
    bool operator==(const BoolMessage&) const = default;
};

}  // namespace ambra
