#include "ambra/message.h"

#include <cstring>
#include <utility>

#include "ambra/dds_types.h"
#include "message_types.h"
#include "utils/archive/lz4frame.h"
#include "utils/errors.h"
#include "utils/pickle/pickle.h"

namespace ambra {

// ---------------------------------------------------------------------------------------------
// Buffers kept between messages

namespace {

// A publisher loop builds a message per frame and drops it once published. Fresh memory for every
// frame costs a page fault per 4 KiB, several times the encoding itself, so each thread keeps the
// buffer of the message it last destroyed and encodes its next message into it; the pickle on its
// way into (or out of) an LZ4 frame has a kept buffer of its own. Small buffers come cheaply from
// the heap; very large ones are not worth holding for the thread's lifetime.
constexpr std::size_t kKeepMin = std::size_t{64} << 10;
constexpr std::size_t kKeepMax = std::size_t{32} << 20;

struct KeptBuffers {
    std::string message;  // the next message's `data`
    std::string scratch;  // a pickle on its way into or out of an LZ4 frame
    ~KeptBuffers();
};

// Set when the thread's buffers are destroyed, so that messages destroyed later in the thread's
// (or the process's) exit keep nothing. Trivially destructible: readable to the very end.
thread_local bool kept_gone = false;
KeptBuffers::~KeptBuffers() { kept_gone = true; }

KeptBuffers* kept() {
    if (kept_gone) return nullptr;
    thread_local KeptBuffers buffers;
    return &buffers;
}

using Slot = std::string KeptBuffers::*;

// Keeps `buffer` in the thread's slot when it is worth keeping and larger than what the slot has.
void keep(Slot slot, std::string&& buffer) noexcept {
    const std::size_t capacity = buffer.capacity();
    if (capacity < kKeepMin || capacity > kKeepMax) return;
    KeptBuffers* buffers = kept();
    if (buffers && capacity > (buffers->*slot).capacity()) (buffers->*slot).swap(buffer);
}

// The thread's kept buffer of a slot for the length of a scope (an empty one when a caller up the
// stack has it already); `buf` goes back to the slot at the end unless it was released.
class Borrowed {
public:
    explicit Borrowed(Slot slot) : slot_(slot) {
        if (KeptBuffers* buffers = kept()) buf.swap(buffers->*slot_);
    }
    ~Borrowed() { keep(slot_, std::move(buf)); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    // The contents for a message to own. A small result is copied out so that the large buffer
    // stays with the thread rather than with a message that may be held for long.
    std::string release() {
        if (buf.size() < kKeepMin) return std::string(buf);
        return std::exchange(buf, std::string());
    }

    std::string buf;

private:
    Slot slot_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Codecs

std::string pickle_value(const tavex::Value& value) { return tavex::pickle_dumps(value); }

tavex::Value unpickle_value(std::string_view data) {
    tavex::UnpickleLimits limits;
    limits.max_bytes = kMaxPayloadBytes;  // and max_walk, which follows it
    // A refusal names the limit that reads the payload: the middleware's own, which its callers
    // cannot raise through UnpickleLimits.
    return tavex::pickle_loads(data, limits, "payload",
                               "ambra::kMaxPayloadBytes (ambra/message.h), the middleware's own "
                               "limit of size and walk,");
}

namespace {

void lz4_compress_into(const tavex::Value& value, std::string& out) {
    Borrowed pickled(&KeptBuffers::scratch);
    tavex::pickle_dumps(value, pickled.buf);
    tavex::lz4_frame_compress(pickled.buf, out);
}
std::string lz4_compress(const tavex::Value& value) {
    std::string out;
    lz4_compress_into(value, out);
    return out;
}
tavex::Value lz4_decompress(std::string_view data) {
    Borrowed pickled(&KeptBuffers::scratch);
    tavex::lz4_frame_decompress(data, pickled.buf, kMaxPayloadBytes);
    return unpickle_value(pickled.buf);
}
tavex::Value none_decompress(std::string_view data) { return unpickle_value(data); }

}  // namespace

CompressionMethod make_compression_method(std::string_view compression) {
    if (compression == "lz4") return {lz4_compress, lz4_decompress};
    if (compression == "none") return {pickle_value, none_decompress};
    throw tavex::ValueError("Unknown compression algorithm: " + std::string(compression));
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

tavex::Value text(const char* s) { return tavex::Value(tavex::Str{s}); }

}  // namespace

void ServiceRequest::set_payload(const tavex::Value& args, const tavex::Value& kwargs) {
    if (!args.is_none() && !args.is_tuple()) {
        throw tavex::TypeError("argument 'args' must be tuple, not " + args.type_name());
    }
    if (!kwargs.is_none() && !kwargs.is_dict()) {
        throw tavex::TypeError("argument 'kwargs' must be dict, not " + kwargs.type_name());
    }
    tavex::Dict map;
    map.items.emplace_back(text("args"), args.is_none() ? tavex::Value(tavex::List{}) : args);
    map.items.emplace_back(text("kwargs"), kwargs.is_none() ? tavex::Value(tavex::Dict{}) : kwargs);
    payload = pickle_value(tavex::Value(std::move(map)));
}

tavex::Value ServiceRequest::get_payload() const {
    if (!payload) {
        tavex::Dict map;
        map.items.emplace_back(text("args"), tavex::Value(tavex::List{}));
        map.items.emplace_back(text("kwargs"), tavex::Value(tavex::Dict{}));
        return tavex::Value(std::move(map));
    }
    tavex::Value decoded = unpickle_value(*payload);
    if (!decoded.is_dict() && !decoded.is_none()) {
        throw tavex::TypeError("Expected dict, got " + decoded.type_name());
    }
    return decoded;
}

void ServiceResponse::set_ret(const tavex::Value& data) { ret = pickle_value(data); }

tavex::Value ServiceResponse::get_ret() const {
    if (!ret) return {};
    return unpickle_value(*ret);
}

BytesMessage::BytesMessage(const tavex::Value& value, bool compress_data)
    : compress(compress_data) {
    if (value.is_bytes()) {
        Borrowed out(&KeptBuffers::message);
        out.buf.assign(value.as_bytes());
        data = out.release();
    } else if (!value.is_none()) {
        set_data(value, compress_data);
    }
}

BytesMessage::~BytesMessage() {
    if (data) keep(&KeptBuffers::message, std::move(*data));
}

void BytesMessage::set_data(const tavex::Value& value, bool compress_data) {
    Borrowed out(&KeptBuffers::message);
    if (compress_data) {
        lz4_compress_into(value, out.buf);
    } else {
        tavex::pickle_dumps(value, out.buf);
    }
    if (data) keep(&KeptBuffers::message, std::move(*data));
    data = out.release();
    compress = compress_data;
}

tavex::Value BytesMessage::get_data() const {
    if (!data) return {};
    return compress ? lz4_decompress(*data) : none_decompress(*data);
}

double BytesMessage::get_compression_ratio() const {
    if (!data || !compress) return 1.0;
    try {
        const std::size_t original = pickle_value(get_data()).size();
        if (original == 0) return 1.0;
        return static_cast<double>(data->size()) / static_cast<double>(original);
    } catch (const std::exception&) {
        return 1.0;
    }
}

// ---------------------------------------------------------------------------------------------
// DDS mapping

bool is_valid_topic_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '/') return false;
    }
    return true;
}

namespace detail {

dds_return_t check_dds(dds_return_t rc, const char* what) {
    if (rc < 0) {
        throw tavex::RuntimeError(std::string("DDS ") + what + " failed: " + dds_strretcode(rc));
    }
    return rc;
}

TopicEndpoint create_topic_endpoint(dds_entity_t participant, const dds_topic_descriptor_t* type,
                                    const std::string& name, bool reader, const dds_qos_t* qos) {
    // The DDS library's own refusal says only "Bad Parameter".
    if (!is_valid_topic_name(name)) {
        throw tavex::ValueError("'" + name +
                                "' cannot name a topic: " + std::string(kTopicNameRule));
    }
    TopicEndpoint made;
    made.topic = check_dds(dds_create_topic(participant, type, name.c_str(), nullptr, nullptr),
                           "create topic");
    const dds_entity_t endpoint = reader ? dds_create_reader(participant, made.topic, qos, nullptr)
                                         : dds_create_writer(participant, made.topic, qos, nullptr);
    if (endpoint < 0) dds_delete(made.topic);
    made.endpoint = check_dds(endpoint, reader ? "create reader" : "create writer");
    return made;
}

QosPtr make_endpoint_qos(int depth, bool reliable) {
    QosPtr qos(dds_create_qos());
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
    if (reliable) {
        dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    } else {
        dds_qset_reliability(qos.get(), DDS_RELIABILITY_BEST_EFFORT, 0);
    }
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    return qos;
}

}  // namespace detail

namespace {

// Bytes fields go out as one block that borrows the record's buffer.
dds_sequence_octet borrow_octets(const std::optional<std::string>& bytes) {
    static uint8_t empty = 0;
    dds_sequence_octet seq{};
    if (bytes && !bytes->empty()) {
        seq._buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes->data()));
        seq._length = seq._maximum = static_cast<uint32_t>(bytes->size());
    } else {
        seq._buffer = &empty;
    }
    seq._release = false;
    return seq;
}

std::string copy_octets(const dds_sequence_octet& seq) {
    if (!seq._buffer || seq._length == 0) return {};
    return std::string(reinterpret_cast<const char*>(seq._buffer), seq._length);
}

// A received message's bytes, copied into the buffer the thread kept from its last message.
std::string copy_message_octets(const dds_sequence_octet& seq) {
    if (!seq._buffer || seq._length < kKeepMin) return copy_octets(seq);
    Borrowed out(&KeptBuffers::message);
    out.buf.assign(reinterpret_cast<const char*>(seq._buffer), seq._length);
    return out.release();
}

char* borrow_text(const std::string& s) { return const_cast<char*>(s.c_str()); }
std::string copy_text(const char* s) { return s ? std::string(s) : std::string(); }

void check_size(const std::optional<std::string>& bytes) {
    if (bytes && bytes->size() > UINT32_MAX) {
        throw tavex::ValueError("bytes field too large for one DDS sample");
    }
}

// One binding per topic record: the generated C type and the two copies.
template <class T>
struct Binding;

template <>
struct Binding<BytesMessage> {
    using C = ::BytesMessage;
    static constexpr const dds_topic_descriptor_t* desc = &::BytesMessage_desc;
    static C to_c(const BytesMessage& m) {
        check_size(m.data);
        return C{borrow_octets(m.data), m.compress};
    }
    static void from_c(const C& c, BytesMessage& m) {
        m.data = copy_message_octets(c.data);
        m.compress = c.compress;
    }
};

template <>
struct Binding<PureBytesMessage> {
    using C = ::PureBytesMessage;
    static constexpr const dds_topic_descriptor_t* desc = &::PureBytesMessage_desc;
    static C to_c(const PureBytesMessage& m) {
        check_size(m.data);
        return C{borrow_octets(m.data)};
    }
    static void from_c(const C& c, PureBytesMessage& m) { m.data = copy_message_octets(c.data); }
};

template <>
struct Binding<StringMessage> {
    using C = ::StringMessage;
    static constexpr const dds_topic_descriptor_t* desc = &::StringMessage_desc;
    static C to_c(const StringMessage& m) { return C{borrow_text(m.data)}; }
    static void from_c(const C& c, StringMessage& m) { m.data = copy_text(c.data); }
};

template <>
struct Binding<IntMessage> {
    using C = ::IntMessage;
    static constexpr const dds_topic_descriptor_t* desc = &::IntMessage_desc;
    static C to_c(const IntMessage& m) { return C{m.data}; }
    static void from_c(const C& c, IntMessage& m) { m.data = c.data; }
};

template <>
struct Binding<FloatMessage> {
    using C = ::FloatMessage;
    static constexpr const dds_topic_descriptor_t* desc = &::FloatMessage_desc;
    static C to_c(const FloatMessage& m) { return C{m.data}; }
    static void from_c(const C& c, FloatMessage& m) { m.data = c.data; }
};

template <>
struct Binding<BoolMessage> {
    using C = ::BoolMessage;
    static constexpr const dds_topic_descriptor_t* desc = &::BoolMessage_desc;
    static C to_c(const BoolMessage& m) { return C{m.data}; }
    static void from_c(const C& c, BoolMessage& m) { m.data = c.data; }
};

template <class T>
dds_return_t write_record(dds_entity_t writer, const void* record) {
    const auto sample = Binding<T>::to_c(*static_cast<const T*>(record));
    return dds_write(writer, &sample);
}

template <class T>
std::shared_ptr<Message> to_message(const void* sample) {
    auto m = std::make_shared<T>();
    Binding<T>::from_c(*static_cast<const typename Binding<T>::C*>(sample), *m);
    return m;
}

template <class T>
bool is_instance(const Message& message) {
    return dynamic_cast<const T*>(&message) != nullptr;
}

template <class T>
const MessageType& topic_type(const char* name) {
    static const detail::MessageTypeOps ops{name, Binding<T>::desc, write_record<T>, to_message<T>,
                                            is_instance<T>};
    static const MessageType type(&ops);
    return type;
}

}  // namespace

const std::string& MessageType::name() const { return ops_->name; }

PureBytesMessage::~PureBytesMessage() {
    if (data) keep(&KeptBuffers::message, std::move(*data));
}

const MessageType& BytesMessage::type() { return topic_type<BytesMessage>("BytesMessage"); }
const MessageType& PureBytesMessage::type() {
    return topic_type<PureBytesMessage>("PureBytesMessage");
}
const MessageType& StringMessage::type() { return topic_type<StringMessage>("StringMessage"); }
const MessageType& IntMessage::type() { return topic_type<IntMessage>("IntMessage"); }
const MessageType& FloatMessage::type() { return topic_type<FloatMessage>("FloatMessage"); }
const MessageType& BoolMessage::type() { return topic_type<BoolMessage>("BoolMessage"); }

namespace detail {

dds_return_t write_request(dds_entity_t writer, const ServiceRequest& r) {
    check_size(r.payload);
    const ::ServiceRequest sample{borrow_text(r.action), borrow_octets(r.payload),
                                  borrow_text(r.request_id)};
    return dds_write(writer, &sample);
}

ServiceRequest request_from_sample(const void* sample) {
    const auto& c = *static_cast<const ::ServiceRequest*>(sample);
    ServiceRequest r;
    r.action = copy_text(c.action);
    r.payload = copy_octets(c.payload);
    r.request_id = copy_text(c.request_id);
    return r;
}

dds_return_t write_response(dds_entity_t writer, const ServiceResponse& r) {
    check_size(r.ret);
    const ::ServiceResponse sample{r.success, borrow_octets(r.ret), borrow_text(r.request_id),
                                   borrow_text(r.message)};
    return dds_write(writer, &sample);
}

ServiceResponse response_from_sample(const void* sample) {
    const auto& c = *static_cast<const ::ServiceResponse*>(sample);
    ServiceResponse r;
    r.success = c.success;
    r.ret = copy_octets(c.ret);
    r.request_id = copy_text(c.request_id);
    r.message = copy_text(c.message);
    return r;
}

}  // namespace detail

namespace {

dds_return_t no_write(dds_entity_t, const void*) { return DDS_RETCODE_BAD_PARAMETER; }
bool never_instance(const Message&) { return false; }

}  // namespace

const MessageType& ServiceRequest::type() {
    static const detail::MessageTypeOps ops{"ServiceRequest", &::ServiceRequest_desc, no_write,
                                            nullptr, never_instance};
    static const MessageType type(&ops);
    return type;
}

const MessageType& ServiceResponse::type() {
    static const detail::MessageTypeOps ops{"ServiceResponse", &::ServiceResponse_desc, no_write,
                                            nullptr, never_instance};
    static const MessageType type(&ops);
    return type;
}

}  // namespace ambra
