// redis/client: the TavunRedis record behind a type-13 value, connecting and
// one exchange with the server. The commands are in commands.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "redis/redis.h"
#include "tavun.h"

namespace tavun::redis {

struct TavunRedis {
    std::mutex strings_mu;
    std::unordered_map<std::string, std::string> strings;
    std::mutex hashes_mu;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> hashes;
    std::mutex conn_mu;
    int fd = -1;  // the connection, -1 when there is none
    uint64_t sequence = 0;
    std::atomic<bool> connected{false};
    std::atomic<bool> offline{true};
    // The in-memory stores' bytes as the collector counts them.
    std::atomic<uint64_t> store_bytes{0};

    void close_connection();
    // Adds (or with a negative delta takes) bytes from store_bytes,
    // saturating at 0 and at the top.
    void count_bytes(int64_t delta);
};

// The client a value names, or null.
TavunRedis* client_of(Pval v);
Pval create();
// Always true: the outcome shows in `connected`.
bool connect(TavunRedis& c, Pval host, Pval port, Pval timeout);

// One request and its reply. NoServer: no connection (the in-memory store
// answers); Failed: the exchange failed and the connection is now closed
// (the in-memory store answers too).
struct Exchange {
    enum Outcome { Answered, NoServer, Failed } outcome = NoServer;
    RespValue reply;
    std::string error;
};
Exchange exchange(TavunRedis& c, const std::vector<std::string>& words, std::initializer_list<Pval> pins);

}  // namespace tavun::redis
