// The D-Bus codec against python3-jeepney's marshalling of every type, the
// nesting bounds, malformed input, and the client connection against a real
// dbus-daemon on a private bus started by the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/dbus.h"
#include "private_bus.h"
#include "support/asan.h"
#include "support/child.h"
#include "support/oracle_process.h"
#include "support/work_count.h"

using namespace tavun::device::dbus;

namespace {

std::string hex(std::string_view b) {
    static const char H[] = "0123456789abcdef";
    std::string out;
    for (char c : b) {
        out.push_back(H[static_cast<uint8_t>(c) >> 4]);
        out.push_back(H[static_cast<uint8_t>(c) & 15]);
    }
    return out;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

using devtest::PY;

struct Case {
    const char* sig;
    const char* python;  // the body value as jeepney takes it
    std::function<Value()> make;
};

std::vector<Case> cases() {
    using V = Value;
    return {
        {"y", "200", [] { return V::byte(200); }},
        {"b", "True", [] { return V::boolean(true); }},
        {"n", "-2", [] { return V::int16(-2); }},
        {"q", "65535", [] { return V::uint16(65535); }},
        {"i", "-7", [] { return V::int32(-7); }},
        {"u", "7", [] { return V::uint32(7); }},
        {"x", "-1234567890123", [] { return V::int64(-1234567890123); }},
        {"t", "18446744073709551615", [] { return V::uint64(UINT64_MAX); }},
        {"d", "2.5", [] { return V::dbl(2.5); }},
        {"s", "'h\\u00e9llo'", [] { return V::string("h\xc3\xa9llo"); }},
        {"o", "'/org/x'", [] { return V::object_path("/org/x"); }},
        {"g", "'a{sv}'", [] { return V::signature("a{sv}"); }},
        {"ax", "[]", [] { return V::array("x", {}); }},
        {"ai", "[1, 2, 3]", [] { return V::array("i", {V::int32(1), V::int32(2), V::int32(3)}); }},
        {"aay", "[b'\\x01\\x02', b'']", [] { return V::array("ay", {V::bytes_of("\x01\x02"), V::bytes_of("")}); }},
        {"(yus)", "(1, 2, 'ab')", [] { return V::structure({V::byte(1), V::uint32(2), V::string("ab")}); }},
        {"a(ii)", "[(1, 2), (3, 4)]",
         [] {
             return V::array("(ii)", {V::structure({V::int32(1), V::int32(2)}), V::structure({V::int32(3), V::int32(4)})});
         }},
        {"v", "('u', 5)", [] { return V::variant(V::uint32(5)); }},
        {"a{sv}", "{'a': ('i', 1), 'b': ('s', 'x')}",
         [] { return V::dict({{"a", V::int32(1)}, {"b", V::string("x")}}); }},
        {"a{ya{sv}}", "{1: {'k': ('d', 0.5)}}",
         [] { return V::dict("y", "a{sv}", {{V::byte(1), V::dict({{"k", V::dbl(0.5)}})}}); }},
        {"a{sv}", "{}", [] { return V::dict(std::vector<std::pair<std::string, V>>{}); }},
    };
}

TEST(DBusCodec, EveryTypeMarshalsAsJeepneyDoes) {
    REQUIRE_PY("jeepney");
    // Each case is written after a leading byte, so that every value's own
    // alignment padding is exercised too.
    std::string script =
        "from jeepney.low_level import parse_signature, Endianness\n"
        "import sys\n"
        "cases = [\n";
    for (const Case& c : cases()) script += "  ('" + std::string(c.sig) + "', " + c.python + "),\n";
    script +=
        "]\n"
        "for sig, v in cases:\n"
        "    t = parse_signature(list('(y' + sig + ')'))\n"
        "    print(t.serialise((9, v), 0, Endianness.little).hex())\n";
    std::string path = ::testing::TempDir() + "dbus_cases.py";
    std::ofstream(path) << script;
    std::string out = run(std::string(PY) + " " + path);
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    std::vector<Case> cs = cases();
    ASSERT_EQ(lines.size(), cs.size()) << out;
    for (size_t i = 0; i < cs.size(); ++i) {
        Value v = cs[i].make();
        EXPECT_EQ(v.sig(), cs[i].sig);
        std::string mine;
        write_value(mine, Value::structure({Value::byte(9), v}));
        EXPECT_EQ(hex(mine), lines[i]) << cs[i].sig;
        // And back: the reader gives the same value, written again the same.
        Reader r(mine);
        auto back = r.read(std::string("(y") + cs[i].sig + ")");
        ASSERT_TRUE(std::holds_alternative<Value>(back)) << std::get<std::string>(back);
        std::string again;
        write_value(again, std::get<Value>(back));
        EXPECT_EQ(hex(again), hex(mine)) << cs[i].sig;
    }
}

TEST(DBusCodec, JeepneyReadsOurMessagesAndWeReadItsMessages) {
    REQUIRE_PY("jeepney");
    Message m = method_call("org.example.Dest", "/org/example/Obj", "org.example.Iface", "Frob",
                            {Value::string("hi"), Value::dict({{"n", Value::int32(3)}}), Value::uint64(42)});
    m.serial = 9;
    m.flags = 1;
    std::string ours = hex(m.encode());
    std::string script =
        "from jeepney.low_level import Parser, Message, Header, HeaderFields, MessageType, Endianness\n"
        "from jeepney import new_method_call, DBusAddress\n"
        "p = Parser(); p.add_data(bytes.fromhex('" + ours + "'))\n"
        "m = p.get_next_message()\n"
        "f = m.header.fields\n"
        "print(m.header.serial, int(m.header.flags), f[HeaderFields.path], f[HeaderFields.destination],\n"
        "      f[HeaderFields.interface], f[HeaderFields.member], f[HeaderFields.signature], repr(m.body))\n"
        "a = DBusAddress('/a/b', bus_name='org.x', interface='org.y')\n"
        "print(new_method_call(a, 'M', 'sai', ('zz', [5, 6])).serialise(serial=3).hex())\n";
    std::string path = ::testing::TempDir() + "dbus_messages.py";
    std::ofstream(path) << script;
    std::string out = run(std::string(PY) + " " + path);
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl),
              "9 1 /org/example/Obj org.example.Dest org.example.Iface Frob sa{sv}t ('hi', {'n': ('i', 3)}, 42)");
    std::string theirs = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
    std::string bytes;
    for (size_t i = 0; i + 1 < theirs.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(theirs.substr(i, 2), nullptr, 16)));
    auto d = Message::decode(bytes);
    ASSERT_TRUE(std::holds_alternative<Message>(d)) << std::get<std::string>(d);
    Message& got = std::get<Message>(d);
    EXPECT_EQ(got.serial, 3u);
    EXPECT_EQ(got.path, "/a/b");
    EXPECT_EQ(got.destination, "org.x");
    EXPECT_EQ(got.interface, "org.y");
    EXPECT_EQ(got.member, "M");
    ASSERT_EQ(got.body.size(), 2u);
    EXPECT_EQ(got.body[0].str(), "zz");
    ASSERT_EQ(got.body[1].items().size(), 2u);
    EXPECT_EQ(got.body[1].items()[1].f64(), 6);
    EXPECT_EQ(Message::frame_length(bytes), bytes.size());
}

TEST(DBusCodec, SmallCasesAccessorsAndHeaderRules) {
    std::string b;
    write_value(b, Value::uint32(7));
    EXPECT_EQ(hex(b), "07000000");
    b.clear();
    write_value(b, Value::byte(1));
    write_value(b, Value::uint32(7));
    EXPECT_EQ(hex(b), "0100000007000000");
    b.clear();
    write_value(b, Value::variant(Value::uint32(5)));
    EXPECT_EQ(hex(b), "0175000005000000");
    EXPECT_EQ(Value::dict({{"a", Value::int32(1)}}).sig(), "a{sv}");
    Value d = Value::dict({{"a", Value::variant(Value::int32(1))}, {"b", Value::string("x")}});
    ASSERT_NE(d.get("a"), nullptr);
    EXPECT_EQ(d.get("a")->kind(), Value::INT32);
    EXPECT_EQ(d.get("zz"), nullptr);
    EXPECT_EQ(Value::bytes_of("\x01\x02\x03").bytes(), "\x01\x02\x03");
    EXPECT_EQ(Value::variant(Value::boolean(true)).as_bool(), true);
    EXPECT_EQ(Value::int16(-3).f64(), -3);
    EXPECT_FALSE(Value::string("x").f64());

    Message empty;
    empty.sender = "me";
    std::string enc = empty.encode();
    EXPECT_EQ(hex(enc.substr(4, 4)), "00000000");  // no body
    auto back = Message::decode(enc);
    ASSERT_TRUE(std::holds_alternative<Message>(back));
    EXPECT_TRUE(std::get<Message>(back).body.empty());
    EXPECT_FALSE(std::get<Message>(back).sender);
    EXPECT_EQ(enc.find("g"), std::string::npos);  // no signature field

    // The reply serial is any numeric reading held to 32 bits (a NaN double
    // once reached an out-of-range conversion and answers nothing).
    auto reply_serial_of = [](Value v) {
        std::string m("l\x02\x00\x01\x00\x00\x00\x00\x01\x00\x00\x00", 12);
        write_value(m, Value::array("(yv)", {Value::structure({Value::byte(5), Value::variant(std::move(v))})}));
        while (m.size() % 8) m.push_back('\0');
        auto r = Message::decode(m);
        return std::holds_alternative<Message>(r) ? std::get<Message>(r).reply_serial : std::optional<uint32_t>(0xDEAD);
    };
    EXPECT_EQ(reply_serial_of(Value::uint32(9)), 9u);
    EXPECT_EQ(reply_serial_of(Value::dbl(std::nan(""))), std::nullopt);
    EXPECT_EQ(reply_serial_of(Value::int32(-1)), 0u);
    EXPECT_EQ(reply_serial_of(Value::byte(7)), 7u);
    EXPECT_EQ(reply_serial_of(Value::uint64(uint64_t{1} << 40)), 4294967295u);
    EXPECT_EQ(reply_serial_of(Value::dbl(12.75)), 12u);
    EXPECT_EQ(reply_serial_of(Value::string("9")), std::nullopt);

    EXPECT_TRUE(valid_object_path("/"));
    EXPECT_TRUE(valid_object_path("/org/bluez/hci0/dev_AA_BB"));
    for (const char* bad : {"", "x", "/a/", "//a", "/a b", "/a/../b", "/a-b"}) EXPECT_FALSE(valid_object_path(bad)) << bad;
}

// A message whose body is the given signature and bytes.
std::string with_body(const std::string& sig, const std::string& body) {
    // Built by hand: fixed header, the signature field, body.
    std::string out("l\x01\x00\x01", 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xFF));
    out += std::string("\x01\x00\x00\x00", 4);
    std::string fields(12, '\0');  // written at offset 12, as in a message
    write_value(fields, Value::array("(yv)", {Value::structure({Value::byte(8), Value::variant(Value::signature(sig))})}));
    out += fields.substr(12);
    while (out.size() % 8) out.push_back('\0');
    return out + body;
}

TEST(DBusCodec, MalformedInputEndsInErrorTexts) {
    auto err = [](std::string_view bytes) {
        auto r = Message::decode(bytes);
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("decoded");
    };
    EXPECT_EQ(err(""), "big-endian D-Bus messages are not supported");
    EXPECT_EQ(err("B\x01\x00\x01"), "big-endian D-Bus messages are not supported");
    EXPECT_EQ(err("l\x01\x00"), "truncated D-Bus message");
    std::string s_body;
    write_value(s_body, Value::string("hello"));
    std::string whole = with_body("s", s_body);
    EXPECT_EQ(err(whole), "decoded");
    EXPECT_EQ(err(whole.substr(0, whole.size() - 3)), "truncated D-Bus message");
    EXPECT_EQ(err(with_body("z", "")), "unsupported D-Bus type 'z'");
    EXPECT_EQ(err(with_body("(i", "")), "unbalanced signature");
    EXPECT_EQ(err(with_body("a", std::string(8, '\0'))), "empty signature");
    // An array of empty structs with a length above 0 never advances.
    EXPECT_EQ(err(with_body("a()", std::string("\x04\x00\x00\x00", 4) + std::string(12, '\0'))), "D-Bus array elements take no bytes");
    // A variant whose signature is empty.
    EXPECT_EQ(err(with_body("v", std::string("\x00\x00", 2))), "empty signature");
    // An array length beyond the message.
    EXPECT_EQ(err(with_body("ai", std::string("\xff\xff\xff\x7f", 4))), "truncated D-Bus message");
    // A string must end in its NUL byte.
    EXPECT_EQ(err(with_body("s", std::string("\x02\x00\x00\x00" "abX", 7))), "D-Bus string without its terminating NUL");
    // A signature value is ASCII: bytes a lossy repair would widen could
    // not be written back as they were read.
    EXPECT_EQ(err(with_body("g", "\x03\xd5\xd5\xd5" + std::string(1, '\0'))), "invalid D-Bus signature");
    EXPECT_EQ(err(with_body("g", "\x03" "a y" + std::string(1, '\0'))), "invalid D-Bus signature");
    EXPECT_EQ(err(with_body("g", "\x03" "a{s" + std::string(1, '\0'))), "decoded");
}

TEST(DBusCodec, NestingIsBoundedAsTheBusDoes) {
    // n arrays around an int32, and n structs, and n variants.
    auto arrays = [](int n) {
        Value v = Value::array("i", {Value::int32(1)});
        std::string sig = "ai";
        for (int i = 1; i < n; ++i) {
            v = Value::array(sig, {v});
            sig = "a" + sig;
        }
        return v;
    };
    auto structs = [](int n) {
        Value v = Value::int32(1);
        for (int i = 0; i < n; ++i) v = Value::structure({v});
        return v;
    };
    auto variants = [](int n) {
        Value v = Value::int32(1);
        for (int i = 0; i < n; ++i) v = Value::variant(v);
        return v;
    };
    auto decodes = [](const Value& v) {
        Message m;
        m.body.push_back(v);
        auto r = Message::decode(m.encode());
        return std::holds_alternative<Message>(r) ? std::string("ok") : std::get<std::string>(r);
    };
    EXPECT_EQ(decodes(arrays(32)), "ok");
    EXPECT_EQ(decodes(arrays(33)), "D-Bus value nested too deeply");
    EXPECT_EQ(decodes(structs(32)), "ok");
    EXPECT_EQ(decodes(structs(33)), "D-Bus value nested too deeply");
    EXPECT_EQ(decodes(variants(64)), "ok");
    EXPECT_EQ(decodes(variants(65)), "D-Bus value nested too deeply");
    // Mixed: 32 arrays of 32 structs of a variant exceed the total of 64.
    Value mixed = Value::variant(Value::int32(1));
    for (int i = 0; i < 32; ++i) mixed = Value::structure({mixed});
    std::string sig = mixed.sig();
    for (int i = 0; i < 32; ++i) {
        mixed = Value::array(sig, {mixed});
        sig = "a" + sig;
    }
    EXPECT_EQ(decodes(mixed), "D-Bus value nested too deeply");
}

// The values a decode reads, counted by the reader, for bodies of two sizes
// (the larger eight times the smaller): every body costs work in
// proportion to its bytes, or ends in an error at once. Each decode runs in
// a child, so one that never ends (dict entries of empty structs take no
// bytes, and a loop over them would grow without bound) fails by the
// child's deadline, far beyond what either size takes, or by its memory
// limit (not under AddressSanitizer, whose shadow memory a limit would
// refuse).
TEST(DBusCodec, DecodingCostsWorkInProportionToTheBody) {
    namespace work = tavun::support::work;
    struct Row {
        const char* what;
        std::string sig;
        std::function<std::string(size_t)> body;  // a body of about n bytes
        std::string result;                      // "decoded" or the error
        uint64_t most_per_byte;                  // values read per body byte, at most
    };
    auto le32 = [](size_t v) {
        std::string b;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return b;
    };
    const std::vector<Row> rows = {
        {"dict of empty structs", "a{()()}", [&](size_t n) { return le32(n) + std::string(4 + n, '\0'); },
         "D-Bus dict entries take no bytes", 0},
        // Entries of two bytes each start at a multiple of 8; the length
        // stops after the last entry's bytes.
        {"dict of bytes", "a{yy}", [&](size_t n) { return le32(n - 6) + std::string(4 + n - 6, '\0'); }, "decoded", 1},
        {"array of bytes", "ay", [&](size_t n) { return le32(n) + std::string(n, '\x07'); }, "decoded", 1},
        {"arrays of byte arrays", "aay",
         [&](size_t n) {
             std::string inner = le32(1) + "y" + std::string(3, '\0');
             std::string all;
             while (all.size() + inner.size() <= n) all += inner;
             return le32(all.size() - 3) + all.substr(0, all.size() - 3);
         },
         "decoded", 1},
    };
    for (const Row& row : rows) {
        uint64_t spent[2] = {};
        for (int k = 0; k < 2; ++k) {
            const size_t n = k == 0 ? 4096 : 32768;
            const std::string msg = with_body(row.sig, row.body(n));
            tavun_test::ChildEnd end = tavun_test::run_in_child([&] {
                alarm(60);
#if !defined(TAVUN_ASAN)
                // A gigabyte beyond what the process maps already.
                tavun_test::limit_address_space(size_t{1} << 30);
#endif
                std::string line;
                try {
                    std::string result = "decoded";
                    const uint64_t values = work::of(work::DBUS_VALUES, [&] {
                        auto r = Message::decode(msg);
                        if (auto* e = std::get_if<std::string>(&r)) result = *e;
                    });
                    line = result + "\n" + std::to_string(values) + "\n";
                } catch (const std::bad_alloc&) {
                    line = "out of memory\n";
                }
                (void)!::write(2, line.data(), line.size());
                _exit(0);
            });
            ASSERT_TRUE(end.exited) << row.what << " at " << n << " bytes: no result by the deadline";
            const size_t cut = end.err.find('\n');
            ASSERT_NE(cut, std::string::npos) << row.what;
            ASSERT_EQ(end.err.substr(0, cut), row.result) << row.what << " at " << n << " bytes";
            spent[k] = std::stoull(end.err.substr(cut + 1));
            // The header fields take a few values of their own.
            EXPECT_LE(spent[k], row.most_per_byte * n + 16) << row.what << " at " << n << " bytes";
        }
        EXPECT_LE(spent[1], 8 * spent[0] + 16) << row.what;
    }
}

// Byte arrays cost a value each: the arrays of one message are bounded in
// bytes, and the array that passes the bound is refused before its elements
// are read.
TEST(DBusCodec, ArraysOfOneMessageAreBoundedInBytes) {
    namespace work = tavun::support::work;
    auto le32 = [](size_t n) {
        std::string b;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return b;
    };
    // n bytes of byte elements, and of 64-bit ones (after the padding to 8
    // of an array that starts at a multiple of 8).
    auto ay = [&](size_t n) { return le32(n) + std::string(n, '\x01'); };
    auto ax = [&](size_t n) { return le32(n) + std::string(4 + n, '\x01'); };
    const std::string limit_text = "D-Bus arrays of one message hold more than " + std::to_string(MAX_ARRAY_BYTES) + " bytes";
    struct Row {
        std::string sig;
        std::string body;
        std::string result;
        uint64_t most_values;  // values read at most (the header fields take a few)
    };
    // The bound is in bytes whatever the elements: 64-bit ones keep the
    // arrays that reach it small in memory.
    const size_t x_values = MAX_ARRAY_BYTES / 8;
    const std::vector<Row> rows = {
        {"ax", ax(MAX_ARRAY_BYTES), "decoded", x_values + 16},
        {"ax", ax(MAX_ARRAY_BYTES + 8), limit_text, 16},
        {"ay", ay(MAX_ARRAY_BYTES + 1), limit_text, 16},
        {"ay", ay(4 * MAX_ARRAY_BYTES), limit_text, 16},
        // The bound is the message's, not one array's.
        {"axax", ax(MAX_ARRAY_BYTES / 2) + ax(MAX_ARRAY_BYTES / 2), "decoded", x_values + 16},
        {"axay", ax(MAX_ARRAY_BYTES / 2) + ay(MAX_ARRAY_BYTES / 2 + 1), limit_text, x_values / 2 + 16},
    };
    for (const Row& row : rows) {
        std::string result = "decoded";
        const uint64_t values = work::of(work::DBUS_VALUES, [&] {
            auto r = Message::decode(with_body(row.sig, row.body));
            if (auto* e = std::get_if<std::string>(&r)) result = *e;
        });
        EXPECT_EQ(result, row.result) << row.sig << " of " << row.body.size() << " bytes";
        EXPECT_LE(values, row.most_values) << row.sig << " of " << row.body.size() << " bytes";
    }
}

// A byte array costs its bytes in memory, not a value per byte: a message
// of 2 MiB of bytes, and one of the arrays' whole bound in small byte
// arrays, decode within 64 MiB beyond what the process holds, and give
// their bytes back. Each runs in a child with that limit (not under
// AddressSanitizer, whose shadow memory a limit would refuse).
TEST(DBusCodec, ByteArraysCostTheirBytesInMemory) {
    auto le32 = [](size_t n) {
        std::string b;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return b;
    };
    std::string big(size_t{2} << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    std::string small_arrays;  // "aay": arrays of 60 bytes, each after its length
    for (size_t i = 0; small_arrays.size() + 64 <= MAX_ARRAY_BYTES; ++i)
        small_arrays += le32(60) + std::string(60, static_cast<char>(i));
    struct Row {
        const char* sig;
        std::string body;
        size_t bytes;  // the bytes the values give back
    } rows[] = {
        {"ay", le32(big.size()) + big, big.size()},
        {"aay", le32(small_arrays.size()) + small_arrays, small_arrays.size() / 64 * 60},
    };
    for (const Row& row : rows) {
        const std::string msg = with_body(row.sig, row.body);
        tavun_test::ChildEnd end = tavun_test::run_in_child([&] {
            alarm(60);
#if !defined(TAVUN_ASAN)
            tavun_test::limit_address_space(size_t{64} << 20);
#endif
            std::string line;
            try {
                auto r = Message::decode(msg);
                if (auto* e = std::get_if<std::string>(&r)) {
                    line = *e;
                } else {
                    const Value& v = std::get<Message>(r).body.at(0);
                    size_t n = v.bytes().size();
                    for (const Value& inner : v.items()) n += inner.bytes().size();
                    line = "decoded " + std::to_string(n);
                }
            } catch (const std::bad_alloc&) {
                line = "out of memory";
            }
            line += "\n";
            (void)!::write(2, line.data(), line.size());
            _exit(0);
        });
        ASSERT_TRUE(end.exited) << row.sig;
        EXPECT_EQ(end.err, "decoded " + std::to_string(row.bytes) + "\n") << row.sig;
    }
    // The bytes go back on the wire as they came.
    auto again = Message::decode(with_body("ay", le32(big.size()) + big));
    ASSERT_TRUE(std::holds_alternative<Message>(again));
    std::string written;
    write_value(written, std::get<Message>(again).body.at(0));
    EXPECT_EQ(written, le32(big.size()) + big);
    EXPECT_EQ(Value::array("y", {Value::byte(1), Value::byte(255)}).bytes(), "\x01\xff");
}

// Arrays of small elements are bounded in count as well as in bytes: 4 MiB
// of 16-bit elements (two million values) is refused at once, 4 MiB of
// 64-bit ones decodes, each in a child within 192 MiB beyond what the
// process holds (not under AddressSanitizer).
TEST(DBusCodec, ValuesOfOneMessageAreBoundedInCount) {
    auto le32 = [](size_t n) {
        std::string b;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return b;
    };
    const std::string many = "D-Bus message holds more than " + std::to_string(MAX_VALUES) + " values";
    struct Row {
        const char* sig;
        std::string body;
        std::string result;
    } rows[] = {
        {"an", le32(MAX_ARRAY_BYTES) + std::string(MAX_ARRAY_BYTES, '\x01'), many},
        {"ax", le32(MAX_ARRAY_BYTES) + std::string(4 + MAX_ARRAY_BYTES, '\x01'), "decoded"},
        {"axax", le32(MAX_ARRAY_BYTES / 2) + std::string(4 + MAX_ARRAY_BYTES / 2, '\x01') + le32(MAX_ARRAY_BYTES / 2) +
                     std::string(4 + MAX_ARRAY_BYTES / 2, '\x01'),
         "decoded"},
    };
    for (const Row& row : rows) {
        const std::string msg = with_body(row.sig, row.body);
        tavun_test::ChildEnd end = tavun_test::run_in_child([&] {
            alarm(60);
#if !defined(TAVUN_ASAN)
            tavun_test::limit_address_space(size_t{192} << 20);
#endif
            std::string line = "decoded";
            try {
                auto r = Message::decode(msg);
                if (auto* e = std::get_if<std::string>(&r)) line = *e;
            } catch (const std::bad_alloc&) {
                line = "out of memory";
            }
            line += "\n";
            (void)!::write(2, line.data(), line.size());
            _exit(0);
        });
        ASSERT_TRUE(end.exited) << row.sig;
        EXPECT_EQ(end.err, row.result + "\n") << row.sig;
    }
}

TEST(DBusConnection, TalksToARealBusDaemon) {
    NET_REQUIRE("dbus-daemon");
    devtest::PrivateBus bus("dbus_conn");
    Connection c;
    ASSERT_FALSE(c.open(bus.address)) << "open";
    EXPECT_EQ(c.unique_name().substr(0, 1), ":");
    auto names = c.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"));
    ASSERT_TRUE(std::holds_alternative<Message>(names)) << std::get<std::string>(names);
    bool found = false;
    for (const Value& n : std::get<Message>(names).body.at(0).items()) found = found || n.str() == c.unique_name();
    EXPECT_TRUE(found);
    // An error reply comes back as its name and text.
    auto bad = c.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", {Value::string("org.example.Nobody")}));
    ASSERT_TRUE(std::holds_alternative<std::string>(bad));
    EXPECT_EQ(std::get<std::string>(bad).substr(0, 43), "org.freedesktop.DBus.Error.NameHasNoOwner: ");

    // Every type through the daemon, which checks each message's marshalling
    // and drops a connection that sends a malformed one: a signal sent to
    // ourselves comes back with the same body.
    Connection other;
    ASSERT_FALSE(other.open(bus.address));
    Message sig;
    sig.msg_type = Message::SIGNAL;
    sig.path = "/org/example";
    sig.interface = "org.example.Test";
    sig.member = "Everything";
    sig.destination = c.unique_name();
    for (const Case& cs : cases()) sig.body.push_back(cs.make());
    std::string expect_sig;
    for (const Value& v : sig.body) expect_sig += v.sig();
    std::string body_before;
    for (const Value& v : sig.body) write_value(body_before, v);
    ASSERT_TRUE(std::holds_alternative<uint32_t>(other.send(sig)));
    std::optional<Message> got = c.next_signal(3000);
    while (got && got->member == "NameAcquired") got = c.next_signal(3000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->member, "Everything");
    EXPECT_EQ(got->sender, other.unique_name());
    EXPECT_EQ(got->signature, expect_sig);
    std::string body_after;
    for (const Value& v : got->body) write_value(body_after, v);
    EXPECT_EQ(hex(body_after), hex(body_before));
    // The connection is still usable after the big message.
    auto ping = other.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
    EXPECT_TRUE(std::holds_alternative<Message>(ping));
}

// A reply counts only from the connection the call went to. A second
// program that watches the bus (the session bus's policy lets a program of
// the same user eavesdrop) sends a method return or an error naming our
// call's serial before the service answers; the call gives the service's
// answer, for a well-known name (its owner asked of the bus) and for a
// unique name alike. A name nobody owns and the bus cannot start is the
// bus's error.
TEST(DBusConnection, TakesTheReplyOnlyFromTheConnectionCalled) {
    NET_REQUIRE("dbus-daemon");
    devtest::PrivateBus bus("dbus_forged");
    Connection service, forger, c;
    ASSERT_FALSE(service.open(bus.address));
    ASSERT_FALSE(forger.open(bus.address));
    ASSERT_FALSE(c.open(bus.address));
    ASSERT_FALSE(service.request_name("org.example.Answerer"));
    struct Case {
        std::string destination;
        bool forged_error;
    } cases[] = {
        {"org.example.Answerer", false},
        {"org.example.Answerer", true},
        {service.unique_name(), false},
        {service.unique_name(), true},
    };
    for (const Case& cs : cases) {
        std::thread serve([&] {
            std::optional<Message> m;
            while (!(m = service.next_incoming(5000)) || m->msg_type != Message::METHOD_CALL) ASSERT_TRUE(m);
            if (cs.forged_error) forger.reply_error(*m, "org.example.Error.Forged", "forged");
            else forger.reply(*m, {Value::string("forged")});
            // The bus has routed the forged reply once it answers a later
            // call of the same connection.
            forger.call(method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
            service.reply(*m, {Value::string("real")});
        });
        auto got = c.call(method_call(cs.destination, "/org/example", "org.example.Answerer", "Ask"), 5000);
        serve.join();
        ASSERT_TRUE(std::holds_alternative<Message>(got)) << cs.destination << ": " << std::get<std::string>(got);
        const Message& m = std::get<Message>(got);
        EXPECT_EQ(m.sender, service.unique_name()) << cs.destination;
        ASSERT_EQ(m.body.size(), 1u);
        EXPECT_EQ(m.body[0].str(), "real") << cs.destination << (cs.forged_error ? " (forged error)" : "");
    }
    auto nobody = c.call(method_call("org.example.Nobody", "/org/example", "org.example.Nobody", "Ask"), 5000);
    ASSERT_TRUE(std::holds_alternative<std::string>(nobody));
    EXPECT_TRUE(std::get<std::string>(nobody).starts_with("org.freedesktop.DBus.Error.ServiceUnknown: "))
        << std::get<std::string>(nobody);
}

// A name nobody owns yet that the bus can start: the call has the bus start
// the service (python3-dbusmock, named by a .service file) and takes the
// reply of the connection that then owns the name.
TEST(DBusConnection, CallsAServiceTheBusStarts) {
    NET_REQUIRE("dbus-daemon");
    REQUIRE_PY("dbusmock");
    const std::string services = ::testing::TempDir() + "dbus_services" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("rm -rf '" + services + "' && mkdir -p '" + services + "'").c_str()), 0);
    std::ofstream(services + "/org.example.Started.service")
        << "[D-BUS Service]\nName=org.example.Started\nExec=" << devtest::PY
        << " -m dbusmock --session org.example.Started /org/example org.example.Started\n";
    {
        devtest::PrivateBus bus("dbus_started", services);
        Connection c;
        ASSERT_FALSE(c.open(bus.address));
        auto got = c.call(method_call("org.example.Started", "/org/example", "org.freedesktop.DBus.Introspectable",
                                      "Introspect"),
                          20000);
        ASSERT_TRUE(std::holds_alternative<Message>(got)) << std::get<std::string>(got);
        const Message& m = std::get<Message>(got);
        ASSERT_FALSE(m.body.empty());
        EXPECT_NE(m.body[0].str().value_or("").find("<node"), std::string::npos);
        ASSERT_TRUE(m.sender);
        EXPECT_EQ(m.sender->substr(0, 1), ":");
        EXPECT_NE(m.sender, c.unique_name());
    }
    std::system(("rm -rf '" + services + "'").c_str());
}

TEST(DBusConnection, RefusesAddressesItCannotUse) {
    Connection c;
    EXPECT_TRUE(c.open("tcp:host=127.0.0.1,port=1"));
    EXPECT_TRUE(c.open("unix:path=/nonexistent/socket"));
    EXPECT_FALSE(c.is_open());
}

}  // namespace
