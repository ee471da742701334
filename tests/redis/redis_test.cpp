// The Redis client: the offline store as a table of command sequences, then
// a real redis-server on loopback with MONITOR recording the exact commands
// sent, binary values, error replies and a server that dies in the middle of
// a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/oracle_process.h"
#include "support/rooted.h"
#include "redis/redis.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using net_test::Child;
using testsupport::Rooted;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
const Pval NONE{0, TAVUN_T_ABSENT};

// A result in a short printable form: s:"text", i:5, b:true, null, a:{k=v,...}.
std::string show(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_STRING:
            return "s:\"" + std::string(value::string_bytes(v)) + "\"";
        case TAVUN_T_INT:
            return "i:" + std::to_string(value::int_of(v));
        case TAVUN_T_BOOL:
            return v.payload ? "b:true" : "b:false";
        case TAVUN_T_NULL:
            return "null";
        case TAVUN_T_ARRAY: {
            // Hash listings come in no defined order: sort the pairs.
            std::vector<std::string> pairs;
            const TavunArray* a = value::array_block(v);
            for (uint64_t i = 0; i < a->entries.len; ++i)
                pairs.push_back(show(a->entries.ptr[i].key) + "=" + show(a->entries.ptr[i].value));
            std::sort(pairs.begin(), pairs.end());
            std::string out = "a:{";
            for (const std::string& p : pairs) out += p + ",";
            return out + "}";
        }
        default:
            return "?";
    }
}

// One step of a script: the command and its arguments.
struct Step {
    std::string cmd;
    std::vector<Pval> args;
    std::string expect;
};

Pval run(Pval c, const Step& s) {
    const auto& a = s.args;
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : NONE; };
    if (s.cmd == "set") return tavun_redis_set(c, arg(0), arg(1));
    if (s.cmd == "get") return tavun_redis_get(c, arg(0));
    if (s.cmd == "del") return tavun_redis_del(c, arg(0));
    if (s.cmd == "exists") return tavun_redis_exists(c, arg(0));
    if (s.cmd == "incr") return tavun_redis_incr(c, arg(0));
    if (s.cmd == "decr") return tavun_redis_decr(c, arg(0));
    if (s.cmd == "incr_by") return tavun_redis_incr_by(c, arg(0), arg(1));
    if (s.cmd == "decr_by") return tavun_redis_decr_by(c, arg(0), arg(1));
    if (s.cmd == "hset") return tavun_redis_hset(c, arg(0), arg(1), arg(2));
    if (s.cmd == "hget") return tavun_redis_hget(c, arg(0), arg(1));
    if (s.cmd == "hdel") return tavun_redis_hdel(c, arg(0), arg(1));
    if (s.cmd == "hexists") return tavun_redis_hexists(c, arg(0), arg(1));
    if (s.cmd == "hgetall") return tavun_redis_hgetall(c, arg(0));
    if (s.cmd == "ping") return tavun_redis_ping(c, arg(0));
    if (s.cmd == "flushall") return tavun_redis_flushall(c);
    if (s.cmd == "is_connected") return tavun_redis_is_connected(c);
    ADD_FAILURE() << "unknown step " << s.cmd;
    return value::null();
}

// The steps' arguments are held rooted (they are made before the first step
// runs), and so is each result, so that a collection may run after each step.
void run_all(Pval c, const std::vector<Step>& steps, const char* what) {
    std::vector<Pval> args;
    for (const Step& s : steps) args.insert(args.end(), s.args.begin(), s.args.end());
    Rooted held = testsupport::array_of(args);
    for (size_t i = 0; i < steps.size(); ++i) {
        Rooted r = run(c, steps[i]);
        EXPECT_EQ(show(r), steps[i].expect) << what << " step " << i << " " << steps[i].cmd;
    }
}

// for ($i = 0; $i < 300; $i++) { $r->set("k$i", "v$i"); $r->hSet('h', "f$i", "$i"); $r->incr('n'); }
// then every key read back and the hash whole, as compiled code runs it:
// each argument and result in a rooted slot with a safepoint after its
// call, so under collector stress the client and every reply survive a
// collection at each step.
void many_keys(Pval c, const char* what) {
    constexpr int N = 300;
    for (int i = 0; i < N; ++i) {
        const std::string n = std::to_string(i);
        Rooted key = S("k" + n);
        Rooted r = tavun_redis_set(c, key, S("v" + n));
        ASSERT_EQ(show(r), "b:true") << what << " " << i;
        Rooted hash = S("h");
        r = tavun_redis_hset(c, hash, S("f" + n), S(n));
        ASSERT_EQ(show(r), "i:1") << what << " " << i;
        r = tavun_redis_incr(c, S("n"));
        ASSERT_EQ(show(r), "i:" + std::to_string(i + 1)) << what << " " << i;
    }
    for (int i = 0; i < N; ++i) {
        const std::string n = std::to_string(i);
        Rooted r = tavun_redis_get(c, S("k" + n));
        ASSERT_EQ(show(r), "s:\"v" + n + "\"") << what << " " << i;
    }
    Rooted all = tavun_redis_hgetall(c, S("h"));
    ASSERT_EQ(type_code(all), TAVUN_T_ARRAY) << what;
    EXPECT_EQ(value::array_block(all)->count(), static_cast<uint64_t>(N)) << what;
    EXPECT_EQ(show(value::array_block(all)->get(S("f123"))), "s:\"123\"") << what;
}

const std::string BINARY("\xff\x00\xfe\r\n$3\r\n", 9);

// redis-server on loopback; it cannot take port 0, so it runs on a port it
// came to hold itself (net_test::ServerProgram).
net_test::ServerProgram redis_server() {
    return net_test::ServerProgram(
        [](int port) {
            return std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                            "--save", "", "--appendonly", "no"};
        },
        net_test::ServerProgram::TOLD);
}

TEST(RedisOffline, StoreAnswersWithoutAServer) {
    Rooted c = tavun_redis_create();
    net_test::ClosedPort closed;
    EXPECT_EQ(show(tavun_redis_connect(c, S("127.0.0.1"), I(closed.port()), NONE)), "b:true");
    run_all(c,
            {
                {"is_connected", {}, "b:false"},
                {"set", {S("k"), S("v")}, "b:true"},
                {"get", {S("k")}, "s:\"v\""},
                {"get", {S("other")}, "b:false"},
                {"incr", {S("n")}, "i:1"},
                {"incr", {S("n")}, "i:2"},
                {"get", {S("n")}, "s:\"2\""},
                {"set", {S("t"), S("abc")}, "b:true"},
                {"incr_by", {S("t"), I(5)}, "i:5"},  // text counts as 0
                {"decr_by", {S("d"), I(5)}, "i:-5"},
                {"decr", {S("d")}, "i:-6"},
                {"incr_by", {S("w"), I(INT64_MAX)}, "i:9223372036854775807"},
                {"incr", {S("w")}, "i:-9223372036854775808"},  // wraps
                {"incr_by", {S("z")}, "i:0"},                   // omitted amount
                {"hset", {S("k"), S("f"), S("1")}, "i:1"},
                {"hset", {S("k"), S("f"), S("2")}, "i:0"},
                {"hget", {S("k"), S("f")}, "s:\"2\""},
                {"hget", {S("k"), S("g")}, "b:false"},
                {"hexists", {S("k"), S("f")}, "b:true"},
                {"hgetall", {S("k")}, "a:{s:\"f\"=s:\"2\",}"},
                {"hgetall", {S("none")}, "a:{}"},
                {"exists", {S("k")}, "i:1"},
                {"del", {S("k")}, "i:2"},  // a string and a hash
                {"exists", {S("k")}, "i:0"},
                {"del", {S("k")}, "i:0"},
                {"hset", {S("h"), S("f"), S("1")}, "i:1"},
                {"hdel", {S("h"), S("f")}, "i:1"},
                {"hdel", {S("h"), S("f")}, "i:0"},
                {"exists", {S("h")}, "i:1"},  // an emptied hash stays
                {"set", {S(BINARY), S(BINARY)}, "b:true"},
                {"get", {S(BINARY)}, "s:\"" + BINARY + "\""},  // bytes as they are
                {"ping", {}, "s:\"+PONG\""},
                {"ping", {S("hi")}, "s:\"hi\""},
                {"ping", {I(5)}, "s:\"+PONG\""},  // only a string is a message
                {"flushall", {}, "b:true"},
                {"get", {S("n")}, "b:false"},
            },
            "offline");
}

TEST(RedisOffline, ManyKeysInALoop) {
    Rooted c = tavun_redis_create();
    net_test::ClosedPort closed;
    EXPECT_EQ(show(tavun_redis_connect(c, S("127.0.0.1"), I(closed.port()), NONE)), "b:true");
    ASSERT_EQ(show(tavun_redis_is_connected(c)), "b:false");
    many_keys(c, "offline");
}

TEST(RedisOffline, NotAClient) {
    Rooted x = I(1);
    EXPECT_EQ(show(tavun_redis_get(x, S("k"))), "b:false");
    EXPECT_EQ(show(tavun_redis_del(x, S("k"))), "i:0");
    EXPECT_EQ(show(tavun_redis_incr(x, S("k"))), "i:0");
    EXPECT_EQ(show(tavun_redis_hgetall(x, S("k"))), "a:{}");
    EXPECT_EQ(show(tavun_redis_close(x)), "b:false");
    EXPECT_EQ(show(tavun_redis_connect(x, NONE, NONE, NONE)), "b:false");
}

TEST(RedisOffline, PortsOutsideTheRangeAreRefused) {
    NET_REQUIRE("redis-server");
    net_test::ServerProgram server = redis_server();
    const int port = server.port();
    ASSERT_GT(port, 0);
    struct Case {
        Pval port;
        bool connects;
    } cases[] = {
        {I(port), true},
        {I(port + 65536), false},  // not its low 16 bits
        {I(-1), false},
        {S(std::to_string(port)), false},  // a numeric string is no port: 6379
    };
    for (const Case& k : cases) {
        Rooted c = tavun_redis_create();
        tavun_redis_connect(c, S("127.0.0.1"), k.port, I(1));
        EXPECT_EQ(show(tavun_redis_is_connected(c)), k.connects ? "b:true" : "b:false") << show(k.port);
        tavun_redis_close(c);
    }
}

// redis-server with a MONITOR client writing to a file.
struct Server {
    net_test::ServerProgram server = redis_server();
    int port = server.port();
    std::string log = "/tmp/tavun-redis-monitor-" + std::to_string(::getpid()) + "-" + std::to_string(port);
    std::unique_ptr<Child> monitor;
    Server() {
        EXPECT_GT(port, 0);
        monitor = std::make_unique<Child>(
            std::vector<std::string>{"sh", "-c", "exec redis-cli -p " + std::to_string(port) + " monitor > " + log},
            false);
        // MONITOR is on once its OK has been written.
        for (int i = 0; i < 150; ++i) {
            std::ifstream f(log);
            std::string s((std::istreambuf_iterator<char>(f)), {});
            if (s.find("OK") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Server() { ::unlink(log.c_str()); }
    // The commands MONITOR saw, without their time stamps and client.
    std::vector<std::string> commands() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream f(log);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line)) {
            size_t at = line.find("] ");
            if (at != std::string::npos) out.push_back(line.substr(at + 2));
        }
        return out;
    }
};

TEST(RedisServer, CommandsRepliesAndTheExactRequests) {
    NET_REQUIRE("redis-server");
    NET_REQUIRE("redis-cli");
    Server srv;
    Rooted c = tavun_redis_create();
    tavun_redis_connect(c, S("127.0.0.1"), I(srv.port), I(1));
    ASSERT_EQ(show(tavun_redis_is_connected(c)), "b:true");
    run_all(c,
            {
                {"ping", {}, "s:\"PONG\""},
                {"ping", {S("hi")}, "s:\"hi\""},
                {"get", {S("absent")}, "b:false"},  // Null reply, memory not asked
                {"set", {S("k"), S("v")}, "b:true"},
                {"get", {S("k")}, "s:\"v\""},
                {"incr_by", {S("k"), I(5)}, "b:false"},  // an error reply is a failure
                {"incr", {S("n")}, "i:1"},
                {"decr_by", {S("n"), I(3)}, "i:-2"},
                {"hset", {S("h"), S("f"), I(42)}, "i:1"},
                {"hset", {S("k"), S("f"), S("x")}, "b:false"},  // WRONGTYPE
                {"hgetall", {S("h")}, "a:{s:\"f\"=s:\"42\",}"},
                {"hexists", {S("h"), S("f")}, "b:true"},
                {"hdel", {S("h"), S("f")}, "i:1"},
                {"exists", {S("k")}, "i:1"},
                {"del", {S("k")}, "i:1"},
                {"set", {S(BINARY), S(BINARY)}, "b:true"},
                {"get", {S(BINARY)}, "s:\"" + BINARY + "\""},
                {"flushall", {}, "b:true"},
                {"exists", {S("n")}, "i:0"},
                {"is_connected", {}, "b:true"},
            },
            "online");
    std::vector<std::string> want = {
        "\"PING\"",
        "\"PING\" \"hi\"",
        "\"GET\" \"absent\"",
        "\"SET\" \"k\" \"v\"",
        "\"GET\" \"k\"",
        "\"INCRBY\" \"k\" \"5\"",
        "\"INCRBY\" \"n\" \"1\"",
        "\"INCRBY\" \"n\" \"-3\"",
        "\"HSET\" \"h\" \"f\" \"42\"",
        "\"HSET\" \"k\" \"f\" \"x\"",
        "\"HGETALL\" \"h\"",
        "\"HEXISTS\" \"h\" \"f\"",
        "\"HDEL\" \"h\" \"f\"",
        "\"EXISTS\" \"k\"",
        "\"DEL\" \"k\"",
        "\"SET\" \"\\xff\\x00\\xfe\\r\\n$3\\r\\n\" \"\\xff\\x00\\xfe\\r\\n$3\\r\\n\"",
        "\"GET\" \"\\xff\\x00\\xfe\\r\\n$3\\r\\n\"",
        "\"FLUSHALL\"",
        "\"EXISTS\" \"n\"",
    };
    EXPECT_EQ(srv.commands(), want);
    // The in-memory store was never written while the server answered.
    tavun_redis_close(c);
    EXPECT_EQ(show(tavun_redis_get(c, S(BINARY))), "b:false");
    EXPECT_EQ(show(tavun_redis_ping(c, NONE)), "s:\"+PONG\"");
}

TEST(RedisServer, ManyKeysInALoop) {
    NET_REQUIRE("redis-server");
    net_test::ServerProgram server = redis_server();
    const int port = server.port();
    ASSERT_GT(port, 0);
    Rooted c = tavun_redis_create();
    tavun_redis_connect(c, S("127.0.0.1"), I(port), I(1));
    ASSERT_EQ(show(tavun_redis_is_connected(c)), "b:true");
    many_keys(c, "online");
    tavun_redis_close(c);
}

// A hash of 600,000 fields comes whole (a reply of 1.2 million elements),
// and the connection stays: the SET after it reaches the server.
TEST(RedisServer, AReplyOfMoreThanAMillionElements) {
    NET_REQUIRE("redis-server");
    NET_REQUIRE("redis-cli");
    net_test::ServerProgram server = redis_server();
    const int port = server.port();
    ASSERT_GT(port, 0);
    const std::string cli = "redis-cli -p " + std::to_string(port) + " ";
    ASSERT_EQ(std::system((cli + "eval \"for i = 1, 600000 do redis.call('HSET', KEYS[1], 'f' .. i, i) end\" 1 big"
                                 " > /dev/null").c_str()),
              0);
    Rooted c = tavun_redis_create();
    tavun_redis_connect(c, S("127.0.0.1"), I(port), I(10));
    ASSERT_EQ(show(tavun_redis_is_connected(c)), "b:true");
    Rooted all = tavun_redis_hgetall(c, S("big"));
    ASSERT_EQ(type_code(all), TAVUN_T_ARRAY);
    EXPECT_EQ(value::array_block(all)->count(), 600000u);
    EXPECT_EQ(show(value::array_block(all)->get(S("f600000"))), "s:\"600000\"");
    EXPECT_EQ(show(tavun_redis_is_connected(c)), "b:true");
    EXPECT_EQ(show(tavun_redis_set(c, S("after"), S("reached"))), "b:true");
    FILE* p = popen((cli + "get after").c_str(), "r");
    ASSERT_TRUE(p);
    char got[64] = {};
    const size_t n = fread(got, 1, sizeof got - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(got, n), "reached\n");
    tavun_redis_close(c);
}

TEST(RedisServer, KilledServerClosesTheConnection) {
    NET_REQUIRE("redis-server");
    Server srv;
    Rooted c = tavun_redis_create();
    // Written while offline: only the in-memory store holds it.
    EXPECT_EQ(show(tavun_redis_set(c, S("k"), S("offline"))), "b:true");
    tavun_redis_connect(c, S("127.0.0.1"), I(srv.port), I(1));
    EXPECT_EQ(show(tavun_redis_set(c, S("k"), S("server"))), "b:true");
    srv.server.stop();
    // The exchange fails: the in-memory store answers that command, and the
    // connection is gone.
    EXPECT_EQ(show(tavun_redis_get(c, S("k"))), "s:\"offline\"");
    EXPECT_EQ(show(tavun_redis_is_connected(c)), "b:false");
    // Later commands use the in-memory store.
    EXPECT_EQ(show(tavun_redis_set(c, S("k"), S("memory"))), "b:true");
    EXPECT_EQ(show(tavun_redis_get(c, S("k"))), "s:\"memory\"");
}

TEST(RedisServer, ReplyCutInTheMiddleIsAFailureNotTheNextAnswer) {
    NET_REQUIRE("socat");
    // A server that answers the first request with half a bulk string and
    // then goes away.
    // Not probed: the one connection socat takes is the client's; the port
    // is read from what socat holds.
    Child fake({"socat", "TCP-LISTEN:0,bind=127.0.0.1", "SYSTEM:head -c 14 >/dev/null; printf '$10\\r\\nabc'"});
    const int port = net_test::held_port(fake.pid());
    ASSERT_GT(port, 0);
    Rooted c = tavun_redis_create();
    tavun_redis_connect(c, S("127.0.0.1"), I(port), I(1));
    if (show(tavun_redis_is_connected(c)) != "b:true") GTEST_SKIP() << "fake server did not take the connection";
    EXPECT_EQ(show(tavun_redis_get(c, S("k"))), "b:false");
    EXPECT_EQ(show(tavun_redis_is_connected(c)), "b:false");
}

}  // namespace
