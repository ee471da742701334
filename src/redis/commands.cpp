// The Redis commands and their exported entry points; each body runs inside
// errors::boundary.
//
// A command goes to the server while a connection is held; an answer is
// final there (an error reply or an unexpected reply type is a failure:
// false, never a success the server refused). A client without a connection,
// and a command whose exchange failed (write or read error, a reply that does
// not parse), is answered by the in-memory store.
#include <charconv>

#include "errors/errors.h"
#include "redis/client.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using redis::Exchange;
using redis::RespValue;
using redis::TavunRedis;

namespace {

using Type = RespValue::Type;

// Shared result for a failed command, a value that is not there and a null client, built once when
// the program loads.
const Pval FALSE = value::boolean(false);

std::string bytes(Pval v) { return value::string_arg(v); }

// Reads a stored string as a signed decimal, giving 0 for anything that is not wholly one: an
// empty string, trailing text or a number beyond 64 bits. "42" gives 42, "12a" gives 0.
int64_t stored_int(const std::string& s) {
    int64_t v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    // std::from_chars accepts a minus sign but no plus, so a leading plus is stepped over first
    // and "+7" reads as 7.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    return ec == std::errc() && p == e ? v : 0;
}

// Capacity is counted rather than length, because that is what the strings hold on to. Capacities
// of 15 and 30 give 15 + 30 + 48 = 93. The sum changes when a string is reassigned, so callers
// must take the old figure before they touch an entry.
int64_t size_of(const std::string& a, const std::string& b) { return int64_t(a.capacity() + b.capacity() + 48); }

// Keeps a server's 0 apart from a failure: an Integer reply of 0 stays the integer 0, while an
// error or another reply type becomes false.
Pval integer_reply(const Exchange& x) {
    return x.reply.type == Type::Integer ? value::integer(x.reply.integer) : FALSE;
}

// An empty message, or one that is not a string, is left out of the request, so the server sees a
// bare PING. Both Bulk and SimpleString are accepted below because Redis answers PING with a
// status line, and PING with a message with a bulk string.
Pval ping(TavunRedis& c, Pval client, Pval message) {
    std::string msg = value::is_string(message) ? std::string(value::string_bytes(message)) : std::string();
    std::vector<std::string> words{"PING"};
    if (!msg.empty()) words.push_back(msg);
    Exchange x = redis::exchange(c, words, {client, message});
    if (x.outcome != Exchange::Answered) return value::from_str(msg.empty() ? "+PONG" : msg);
    if (x.reply.type == Type::Bulk || x.reply.type == Type::SimpleString) return value::from_str(x.reply.text);
    return FALSE;
}

Pval get(TavunRedis& c, Pval client, Pval key) {
    std::string k = bytes(key);
    Exchange x = redis::exchange(c, {"GET", k}, {client, key});
    // A Null reply, which is how the server reports a missing key, falls into the false case. An
    // empty Bulk is still a value and comes back as an empty string.
    if (x.outcome == Exchange::Answered) return x.reply.type == Type::Bulk ? value::from_str(x.reply.text) : FALSE;
    std::string found;
    {
        std::lock_guard<std::mutex> g(c.strings_mu);
        auto it = c.strings.find(k);
        if (it == c.strings.end()) return FALSE;
        // Copied while the lock is held, since another thread could overwrite or erase the entry
        // once strings_mu is released. The script value is then built from the copy.
        found = it->second;
    }
    return value::from_str(found);
}

// The in-memory branch writes only to the string store. A hash under the same key stays, so one
// key can be present in both stores; del and exists look in both for that reason.
Pval set(TavunRedis& c, Pval client, Pval key, Pval val) {
    std::string k = bytes(key), v = bytes(val);
    Exchange x = redis::exchange(c, {"SET", k, v}, {client, key, val});
    if (x.outcome == Exchange::Answered)
        return value::boolean(x.reply.type == Type::SimpleString && x.reply.text == "OK");
    std::lock_guard<std::mutex> g(c.strings_mu);
    auto it = c.strings.find(k);
    if (it != c.strings.end()) {
        // The old size has to come off before the move assignment, which changes the capacity of
        // the stored string. Afterwards the figure to subtract could no longer be worked out.
        c.count_bytes(-size_of(it->first, it->second));
        it->second = std::move(v);
        c.count_bytes(size_of(it->first, it->second));
    } else {
        // Both strings are moved into the map, so the size is read from the inserted entry and not
        // from k and v, whose contents are gone.
        auto ins = c.strings.emplace(std::move(k), std::move(v)).first;
        c.count_bytes(size_of(ins->first, ins->second));
    }
    return value::boolean(true);
}

// Without a server answer the key is removed from both in-memory stores and each removal counts. A
// key held as a string and as a hash gives 2, an unknown key 0.
Pval del(TavunRedis& c, Pval client, Pval key) {
    std::string k = bytes(key);
    Exchange x = redis::exchange(c, {"DEL", k}, {client, key});
    if (x.outcome == Exchange::Answered) return integer_reply(x);
    int64_t n = 0;
    {
        std::lock_guard<std::mutex> g(c.strings_mu);
        auto it = c.strings.find(k);
        if (it != c.strings.end()) {
            // Measured before the erase, which destroys the strings the iterator refers to.
            c.count_bytes(-size_of(it->first, it->second));
            c.strings.erase(it);
            ++n;
        }
    }
    {
        // The first lock is already released here. No command in these sources holds strings_mu
        // and hashes_mu together, so there is no lock order to respect; code that needs both at
        // once would have to introduce one.
        std::lock_guard<std::mutex> g(c.hashes_mu);
        auto it = c.hashes.find(k);
        if (it != c.hashes.end()) {
            int64_t b = int64_t(it->first.capacity() + 72);
            for (const auto& [f, v] : it->second) b += size_of(f, v);
            c.count_bytes(-b);
            c.hashes.erase(it);
            ++n;
        }
    }
    return value::integer(n);
}

Pval exists(TavunRedis& c, Pval client, Pval key) {
    std::string k = bytes(key);
    Exchange x = redis::exchange(c, {"EXISTS", k}, {client, key});
    if (x.outcome == Exchange::Answered) return integer_reply(x);
    bool found;
    {
        std::lock_guard<std::mutex> g(c.strings_mu);
        found = c.strings.count(k) != 0;
    }
    // The hash store is consulted only when the string store has no such key, so the answer is 0
    // or 1 even for a key present in both.
    if (!found) {
        std::lock_guard<std::mutex> g(c.hashes_mu);
        found = c.hashes.count(k) != 0;
    }
    return value::integer(found ? 1 : 0);
}

// Carries all four increment and decrement entry points: a decrement arrives as a negative amount.
// The amount is sent as decimal text, and amount_value is the script value it came from, or null
// when the step is fixed at 1 or -1.
Pval incr_by(TavunRedis& c, Pval client, Pval key, int64_t amount, Pval amount_value) {
    std::string k = bytes(key);
    Exchange x = redis::exchange(c, {"INCRBY", k, std::to_string(amount)}, {client, key, amount_value});
    if (x.outcome == Exchange::Answered) return integer_reply(x);
    std::lock_guard<std::mutex> g(c.strings_mu);
    // operator[] creates an empty string for a new key, which stored_int reads as 0, so a first
    // increment by 5 stores "5". Text that is not a number also restarts from 0.
    std::string& slot = c.strings[k];
    c.count_bytes(-int64_t(slot.capacity()));
    // Added as unsigned because signed overflow is undefined in C++. The sum wraps instead: the
    // largest int64_t plus 1 becomes the smallest.
    int64_t next = int64_t(uint64_t(stored_int(slot)) + uint64_t(amount));
    slot = std::to_string(next);
    c.count_bytes(size_of(k, slot));
    return value::integer(next);
}

// Returns 1 for a new field and 0 for one that was overwritten, matching the count the server
// gives for a single field.
Pval hset(TavunRedis& c, Pval client, Pval key, Pval field, Pval val) {
    std::string k = bytes(key), f = bytes(field), v = bytes(val);
    Exchange x = redis::exchange(c, {"HSET", k, f, v}, {client, key, field, val});
    if (x.outcome == Exchange::Answered) return integer_reply(x);
    std::lock_guard<std::mutex> g(c.hashes_mu);
    auto& h = c.hashes[k];
    auto it = h.find(f);
    if (it != h.end()) {
        // On an overwrite the field name and the fixed overhead stay as they were, so only the
        // difference in the value's capacity is counted.
        c.count_bytes(-int64_t(it->second.capacity()));
        it->second = std::move(v);
        c.count_bytes(int64_t(it->second.capacity()));
        return value::integer(0);
    }
    auto ins = h.emplace(std::move(f), std::move(v)).first;
    c.count_bytes(size_of(ins->first, ins->second));
    return value::integer(1);
}

Pval hget(TavunRedis& c, Pval client, Pval key, Pval field) {
    std::string k = bytes(key), f = bytes(field);
    Exchange x = redis::exchange(c, {"HGET", k, f}, {client, key, field});
    if (x.outcome == Exchange::Answered) return x.reply.type == Type::Bulk ? value::from_str(x.reply.text) : FALSE;
    std::string found;
    {
        std::lock_guard<std::mutex> g(c.hashes_mu);
        auto it = c.hashes.find(k);
        // A missing hash and a missing field both give false. The lookups use find, so reading
        // never creates an empty hash.
        if (it == c.hashes.end()) return FALSE;
        auto jt = it->second.find(f);
        if (jt == it->second.end()) return FALSE;
        found = jt->second;
    }
    return value::from_str(found);
}

Pval hdel(TavunRedis& c, Pval client, Pval key, Pval field) {
    std::string k = bytes(key), f = bytes(field);
    Exchange x = redis::exchange(c, {"HDEL", k, f}, {client, key, field});
    if (x.outcome == Exchange::Answered) return integer_reply(x);
    std::lock_guard<std::mutex> g(c.hashes_mu);
    auto it = c.hashes.find(k);
    if (it == c.hashes.end()) return value::integer(0);
    auto jt = it->second.find(f);
    if (jt == it->second.end()) return value::integer(0);
    // The size is taken while the iterator is still valid; the erase below frees both strings.
    c.count_bytes(-size_of(jt->first, jt->second));
    it->second.erase(jt);  // an emptied hash stays
    return value::integer(1);
}

// Turns the server's 0 or 1 into a boolean, so an error reply and a missing field look the same to
// the script.
Pval hexists(TavunRedis& c, Pval client, Pval key, Pval field) {
    std::string k = bytes(key), f = bytes(field);
    Exchange x = redis::exchange(c, {"HEXISTS", k, f}, {client, key, field});
    if (x.outcome == Exchange::Answered)
        return x.reply.type == Type::Integer ? value::boolean(x.reply.integer > 0) : FALSE;
    std::lock_guard<std::mutex> g(c.hashes_mu);
    auto it = c.hashes.find(k);
    return value::boolean(it != c.hashes.end() && it->second.count(f) != 0);
}

// Converts one field value of an HGETALL reply. Errors, nulls and nested arrays become null, so
// one odd element does not fail the whole reply.
Pval reply_element(const RespValue& v) {
    switch (v.type) {
        case Type::SimpleString:
        case Type::Bulk:
            return value::from_str(v.text);
        case Type::Integer:
            return value::integer(v.integer);
        default:
            return value::null();
    }
}

Pval hgetall(TavunRedis& c, Pval client, Pval key) {
    std::string k = bytes(key);
    Exchange x = redis::exchange(c, {"HGETALL", k}, {client, key});
    TavunArray out = TavunArray::with_capacity(0);
    if (x.outcome == Exchange::Answered) {
        if (x.reply.type != Type::Array) return FALSE;
        const std::vector<RespValue>& items = x.reply.items;
        // The reply is a flat list of name, value, name, value. Testing i + 1 keeps the value
        // index in range and drops a last name that has no value: five items give two fields.
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            const RespValue& name = items[i];
            // A name that is not text is replaced by its position in the flat list, so a bad name
            // at items[4] becomes the key "4".
            Pval field = name.type == Type::SimpleString || name.type == Type::Bulk
                             ? value::from_str(name.text)
                             : value::from_str(std::to_string(i));
            out.set(field, reply_element(items[i + 1]));
        }
        return value::from_array(out);
    }
    // The pairs are copied out under the lock and the script array is filled after it is released.
    // A missing hash leaves pairs empty and yields an empty array, not false.
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        std::lock_guard<std::mutex> g(c.hashes_mu);
        auto it = c.hashes.find(k);
        if (it != c.hashes.end()) pairs.assign(it->second.begin(), it->second.end());
    }
    for (const auto& [f, v] : pairs) out.set(value::from_str(f), value::from_str(v));
    return value::from_array(out);
}

// The in-memory stores are emptied whatever the exchange brought, so nothing kept there outlives a
// flush. Only the returned value depends on the server's answer.
Pval flushall(TavunRedis& c, Pval client) {
    Exchange x = redis::exchange(c, {"FLUSHALL"}, {client});
    {
        std::lock_guard<std::mutex> g(c.strings_mu);
        c.strings.clear();
    }
    {
        std::lock_guard<std::mutex> g(c.hashes_mu);
        c.hashes.clear();
    }
    // Both stores are dropped whole, so the counter is reset once rather than reduced entry by
    // entry.
    c.store_bytes.store(0, std::memory_order_relaxed);
    if (x.outcome == Exchange::Answered && x.reply.type != Type::SimpleString) return FALSE;
    return value::boolean(true);
}

// Common path of the entry points that take a client. The argument none is the answer when the
// value names no client: false, integer 0 or an empty array, depending on the command. Otherwise f
// runs inside the boundary with the client found.
template <class F>
Pval with_client(Pval client, Pval none, F&& f) {
    TavunRedis* c = redis::client_of(client);
    if (!c) return none;
    return errors::boundary([&] { return f(*c); });
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_redis_create(void) { return errors::boundary([] { return redis::create(); }); }
TAVUN_API Pval tavun_redis_connect(Pval client, Pval host, Pval port, Pval timeout) {
    // The boolean says nothing about success, since redis::connect returns true either way;
    // scripts learn the outcome from tavun_redis_is_connected.
    return with_client(client, FALSE, [&](TavunRedis& c) { return value::boolean(redis::connect(c, host, port, timeout)); });
}
TAVUN_API Pval tavun_redis_close(Pval client) {
    return with_client(client, FALSE, [&](TavunRedis& c) {
        c.close_connection();
        return value::boolean(true);
    });
}
TAVUN_API Pval tavun_redis_is_connected(Pval client) {
    // Reads the atomic flag without conn_mu, so the check takes no lock on the connection.
    return with_client(client, FALSE, [&](TavunRedis& c) { return value::boolean(c.connected.load()); });
}
TAVUN_API Pval tavun_redis_ping(Pval client, Pval message) {
    return with_client(client, FALSE, [&](TavunRedis& c) { return ping(c, client, message); });
}
TAVUN_API Pval tavun_redis_get(Pval client, Pval key) {
    return with_client(client, FALSE, [&](TavunRedis& c) { return get(c, client, key); });
}
TAVUN_API Pval tavun_redis_set(Pval client, Pval key, Pval val) {
    return with_client(client, FALSE, [&](TavunRedis& c) { return set(c, client, key, val); });
}
TAVUN_API Pval tavun_redis_del(Pval client, Pval key) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) { return del(c, client, key); });
}
TAVUN_API Pval tavun_redis_exists(Pval client, Pval key) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) { return exists(c, client, key); });
}
TAVUN_API Pval tavun_redis_incr_by(Pval client, Pval key, Pval amount) {
    return with_client(client, value::integer(0),
                       [&](TavunRedis& c) { return incr_by(c, client, key, value::to_int(amount), amount); });
}
TAVUN_API Pval tavun_redis_incr(Pval client, Pval key) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) { return incr_by(c, client, key, 1, value::null()); });
}
TAVUN_API Pval tavun_redis_decr_by(Pval client, Pval key, Pval amount) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) {
        // Negated through unsigned arithmetic, because negating the smallest int64_t would
        // overflow. 5 becomes -5, and the smallest value maps to itself.
        int64_t neg = int64_t(0 - uint64_t(value::to_int(amount)));
        return incr_by(c, client, key, neg, amount);
    });
}
TAVUN_API Pval tavun_redis_decr(Pval client, Pval key) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) { return incr_by(c, client, key, -1, value::null()); });
}
TAVUN_API Pval tavun_redis_hset(Pval client, Pval key, Pval field, Pval val) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) { return hset(c, client, key, field, val); });
}
TAVUN_API Pval tavun_redis_hget(Pval client, Pval key, Pval field) {
    return with_client(client, FALSE, [&](TavunRedis& c) { return hget(c, client, key, field); });
}
TAVUN_API Pval tavun_redis_hdel(Pval client, Pval key, Pval field) {
    return with_client(client, value::integer(0), [&](TavunRedis& c) { return hdel(c, client, key, field); });
}
TAVUN_API Pval tavun_redis_hexists(Pval client, Pval key, Pval field) {
    return with_client(client, FALSE, [&](TavunRedis& c) { return hexists(c, client, key, field); });
}
TAVUN_API Pval tavun_redis_hgetall(Pval client, Pval key) {
    return with_client(client, value::from_array(TavunArray::with_capacity(0)),
                       [&](TavunRedis& c) { return hgetall(c, client, key); });
}
TAVUN_API Pval tavun_redis_flushall(Pval client) {
    return with_client(client, FALSE, [&](TavunRedis& c) { return flushall(c, client); });
}

}  // extern "C"
