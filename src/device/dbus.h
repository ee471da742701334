// device/dbus: D-Bus messages in the little-endian wire form, and a small
// client connection over a Unix socket.
//
// The codec is a tree of typed values (`Value`), a message record
// (`Message`), a marshaller (`write_value`, `Message::encode`) and an
// unmarshaller (`Reader`, `Message::decode`). Decoding never trusts its
// input: every read is bounds-checked, containers nest at most as deep as the
// D-Bus wire format allows (32 arrays, 32 structs, 64 containers in all,
// variants counted), an array or dict whose elements take no bytes is
// refused, the arrays one reader reads hold at most MAX_ARRAY_BYTES, one
// reader makes at most MAX_VALUES values, and errors are texts without a
// partial result. Big-endian messages are
// refused.
//
// `Connection` is the client side the device families use to reach system
// services (BlueZ, GeoClue): it connects to a bus address, authenticates
// with EXTERNAL, says Hello and then sends method calls and reads replies
// and signals. One thread uses a connection at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavun::device::dbus {

inline constexpr unsigned MAX_ARRAY_DEPTH = 32;
inline constexpr unsigned MAX_STRUCT_DEPTH = 32;
inline constexpr unsigned MAX_TOTAL_DEPTH = 64;
// The largest message the connection reads (the bus's own limit, 128 MiB).
inline constexpr size_t MAX_MESSAGE = size_t{1} << 27;
// The most bytes the arrays one reader reads may hold (nested arrays count
// once, inside the outermost; a message's header fields and its body are
// read by one reader each): every element read becomes a `Value` of its
// own (a byte array excepted: its bytes are one string), so arrays of
// small elements take many times their size in memory.
inline constexpr size_t MAX_ARRAY_BYTES = size_t{1} << 22;
// The most values one reader makes (over all its reads; each a `Value` of
// about 128 bytes): arrays of 64-bit elements up to the bytes bound fit,
// and arrays of smaller elements are refused at this count instead of
// taking up to 64 times their bytes.
inline constexpr size_t MAX_VALUES = MAX_ARRAY_BYTES / 8 + 1024;

class Value {
public:
    enum Kind : uint8_t {
        BYTE, BOOL, INT16, UINT16, INT32, UINT32, INT64, UINT64, DOUBLE,
        STRING, OBJECT_PATH, SIGNATURE, ARRAY, STRUCT, DICT, VARIANT, UNIX_FD,
    };

    Value() = default;
    static Value byte(uint8_t v) { return num(BYTE, v); }
    static Value boolean(bool v) { return num(BOOL, v ? 1 : 0); }
    static Value int16(int16_t v) { return num(INT16, static_cast<uint64_t>(static_cast<int64_t>(v))); }
    static Value uint16(uint16_t v) { return num(UINT16, v); }
    static Value int32(int32_t v) { return num(INT32, static_cast<uint64_t>(static_cast<int64_t>(v))); }
    static Value uint32(uint32_t v) { return num(UINT32, v); }
    static Value int64(int64_t v) { return num(INT64, static_cast<uint64_t>(v)); }
    static Value uint64(uint64_t v) { return num(UINT64, v); }
    static Value unix_fd(uint32_t v) { return num(UNIX_FD, v); }
    static Value dbl(double v);
    static Value string(std::string s) { return text(STRING, std::move(s)); }
    static Value object_path(std::string s) { return text(OBJECT_PATH, std::move(s)); }
    static Value signature(std::string s) { return text(SIGNATURE, std::move(s)); }
    // An array of `element_sig` (one complete type) holding the items.
    static Value array(std::string element_sig, std::vector<Value> items);
    static Value structure(std::vector<Value> members);
    // A dict of key and value signatures; the pairs in order.
    static Value dict(std::string key_sig, std::string value_sig, std::vector<std::pair<Value, Value>> entries);
    static Value variant(Value inner);
    // An "a{sv}" dict: string keys, each value wrapped in a variant.
    static Value dict(std::vector<std::pair<std::string, Value>> pairs);
    // An "ay" array of the bytes.
    static Value bytes_of(std::string_view bytes);

    Kind kind() const { return kind_; }
    // The innermost value under nested variants.
    const Value& inner() const;
    // Readings (through variants): numbers as a float, bool (a number: not
    // 0), text of strings, object paths and signatures, items of an array
    // or struct, the Byte items' payloads, a dict's value by string key.
    // A byte array ("ay") keeps its bytes as one string: `bytes` gives
    // them and `items` is empty for it.
    std::optional<double> f64() const;
    std::optional<bool> as_bool() const;
    std::optional<std::string> str() const;
    const std::vector<Value>& items() const;
    std::string bytes() const;
    const Value* get(std::string_view key) const;
    // The dict's entries (empty for other kinds).
    const std::vector<std::pair<Value, Value>>& entries() const;
    // The value's own signature.
    std::string sig() const;
    // Integer payload as stored (sign-extended for the signed kinds).
    uint64_t raw() const { return bits_; }
    double dbl_value() const;

private:
    static Value num(Kind k, uint64_t bits) {
        Value v;
        v.kind_ = k;
        v.bits_ = bits;
        return v;
    }
    static Value text(Kind k, std::string s) {
        Value v;
        v.kind_ = k;
        v.text_ = std::move(s);
        return v;
    }
    bool is_byte_array() const { return kind_ == ARRAY && text_ == "y"; }
    friend void write_value(std::string& out, const Value& v);
    friend class Reader;

    Kind kind_ = BYTE;
    uint64_t bits_ = 0;
    std::string text_;   // string payload; array element or dict key signature
    std::string text2_;  // dict value signature; a byte array's bytes
    std::vector<Value> items_;                       // array, struct, variant (one)
    std::vector<std::pair<Value, Value>> entries_;  // dict
};

// The length of the first complete type of a signature, or an error text
// ("empty signature", "unbalanced signature").
std::variant<size_t, std::string> first_type_len(std::string_view sig);
// Alignment of a type by its first code.
size_t alignment(char code);

// Appends the value's wire form; alignment counts from the buffer's start.
void write_value(std::string& out, const Value& v);

class Reader {
public:
    Reader(std::string_view data, size_t pos = 0) : data_(data), pos_(pos) {}
    // One value of the signature's first complete type, or an error text.
    std::variant<Value, std::string> read(std::string_view sig);
    // One value per complete type of the signature, in order.
    std::variant<std::vector<Value>, std::string> read_all(std::string_view sig);
    size_t pos() const { return pos_; }

private:
    struct Depth {
        unsigned arrays = 0, structs = 0, total = 0;
    };
    std::optional<std::string> value_at(std::string_view sig, Depth depth, Value& out);
    std::optional<std::string> take(size_t n, std::string_view& out);
    std::optional<std::string> align(size_t a);
    std::optional<std::string> read_text(bool short_len, std::string& out);

    std::string_view data_;
    size_t pos_;
    uint64_t values_ = 0;       // values read by the current `read`
    uint64_t made_ = 0;         // values made by every read so far
    uint64_t array_bytes_ = 0;  // bytes of the outermost arrays read so far
};

struct Message {
    enum Type : uint8_t { INVALID = 0, METHOD_CALL = 1, METHOD_RETURN = 2, ERROR = 3, SIGNAL = 4 };
    // Header flag: the caller wants no reply.
    static constexpr uint8_t NO_REPLY_EXPECTED = 1;
    uint8_t msg_type = METHOD_CALL;
    uint8_t flags = 0;
    uint32_t serial = 0;
    std::optional<std::string> path, interface, member, error_name, destination, sender;
    std::optional<uint32_t> reply_serial;
    std::vector<Value> body;
    // Only set by decode: the body signature as the message carried it.
    std::string signature;

    std::string encode() const;
    static std::variant<Message, std::string> decode(std::string_view bytes);
    // The whole length of the message that starts the bytes, once its first
    // 16 bytes are there; none before.
    static std::optional<size_t> frame_length(std::string_view head);
};

// Whether the text is a valid object path ("/", or "/" and elements of
// [A-Za-z0-9_] joined by "/"); paths taken from replies are checked before
// they address a request.
bool valid_object_path(std::string_view path);

// A method call record.
Message method_call(std::string destination, std::string path, std::string interface, std::string member,
                    std::vector<Value> body = {});

// A client connection to a message bus.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to a bus address ("unix:path=..." or "unix:abstract=...",
    // the first usable of a ';'-separated list), authenticates and says
    // Hello; an error text on failure.
    std::optional<std::string> open(std::string_view address, int timeout_ms = 5000);
    // The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    std::optional<std::string> open_system(int timeout_ms = 5000);
    bool is_open() const { return fd_ >= 0; }
    void close();
    const std::string& unique_name() const { return unique_name_; }

    // Sends the message under the next serial (given back).
    std::variant<uint32_t, std::string> send(Message m);
    // Sends a method call and waits for its reply; an error reply becomes
    // the text "{error name}: {first string of the body}". Signals read
    // meanwhile are kept for `next_signal`. The reply counts only from the
    // connection the call was sent to (the bus for its own name, the owner
    // of a well-known name, asked of the bus first and started by it when
    // nobody owns the name; an error from the bus counts too): any program
    // on the bus can send a reply naming the call's serial. The reply's
    // `sender` is therefore the service's unique name.
    std::variant<Message, std::string> call(Message m, int timeout_ms = 5000);
    // The next signal (kept or read within the time), or none.
    std::optional<Message> next_signal(int timeout_ms);
    // Adds a match rule (org.freedesktop.DBus.AddMatch).
    std::optional<std::string> add_match(const std::string& rule);

    // The next signal or method call addressed to this connection (those
    // read meanwhile by `call` come first), or none within the time. A
    // service reads its calls here and answers each with `reply` or
    // `reply_error` (nothing is sent when the caller asked for no reply).
    std::optional<Message> next_incoming(int timeout_ms);
    std::optional<std::string> reply(const Message& call, std::vector<Value> body);
    std::optional<std::string> reply_error(const Message& call, std::string name, std::string text);
    // Sends a signal from the object path.
    std::optional<std::string> emit(std::string path, std::string interface, std::string member,
                                    std::vector<Value> body);
    // Takes a well-known bus name (org.freedesktop.DBus.RequestName, not
    // queueing behind another owner).
    std::optional<std::string> request_name(const std::string& name);

private:
    std::optional<std::string> write_all(std::string_view bytes);
    // The unique name that answers calls to `name` (itself for the bus's
    // name and for unique names); an error text when nobody owns it.
    std::optional<std::string> owner_of(const std::string& name, int timeout_ms, std::string& owner);
    // Sends the call and waits for its reply from `from` (any sender when
    // empty) or an error from the bus.
    std::variant<Message, std::string> exchange(Message m, const std::string& from, int timeout_ms);
    // Reads one whole message within the time: none on time-out, an error
    // text on a broken stream.
    std::variant<std::optional<Message>, std::string> read_message(int timeout_ms);

    int fd_ = -1;
    uint32_t serial_ = 0;
    std::string unique_name_;
    std::string in_;
    std::deque<Message> signals_;
    std::deque<Message> calls_;  // method calls read while waiting for a reply
};

}  // namespace tavun::device::dbus
