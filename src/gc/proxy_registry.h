// gc/proxy_registry: where numbered native resources keep their collector
// proxies, so that a value naming the resource (a widget handle, a curl
// handle id, a stream id, a database handle) keeps the proxy alive.
//
// Four process-wide registries, each behind its own mutex, each lookup taking
// it only briefly. Their owners (the UI, curl, the native-roots and database
// modules) register a proxy when they make the resource and remove it when
// the proxy is released; gc::value_edge reads them.
#pragma once

#include <cstdint>
#include <optional>

namespace tavun::gc::proxy_registry {

// Widget handle id -> the widget's collector proxy.
void set_widget(uint64_t handle, uint64_t proxy);
void remove_widget(uint64_t handle);
uint64_t widget(uint64_t handle);  // 0 when absent

// Curl handle id -> the handle's proxy.
void set_curl(uint64_t id, uint64_t proxy);
void remove_curl(uint64_t id);
uint64_t curl(uint64_t id);

// Handles registry, keyed by (kind, id): kind 0 a stream id below 2^32,
// kind 1 a stream id of 2^32 or more, kind 2 a key-value store object,
// kind 3 a ZIP archive object.
inline constexpr uint8_t HANDLE_STREAM = 0;
inline constexpr uint8_t HANDLE_STREAM_WIDE = 1;
inline constexpr uint8_t HANDLE_KV_STORE = 2;
inline constexpr uint8_t HANDLE_ZIP = 3;
void set_handle(uint8_t kind, uint64_t id, uint64_t proxy);
void remove_handle(uint8_t kind, uint64_t id);
uint64_t handle(uint8_t kind, uint64_t id);
// Inserts only when (kind, id) is absent; false when it was present.
bool insert_handle(uint8_t kind, uint64_t id, uint64_t proxy);

// Database registry, keyed by (type code, id): PDO connections and
// statements, SQLite3 databases, results and statements. Each entry also
// holds the identity of the heap its proxy lives on (null when unknown).
struct DatabaseEntry {
    uint64_t proxy = 0;
    const void* heap = nullptr;
};
// Enters the proxy with no owning heap.
void set_database(uint32_t type_code, uint64_t id, uint64_t proxy);
void remove_database(uint32_t type_code, uint64_t id);
uint64_t database(uint32_t type_code, uint64_t id);  // 0 when absent
std::optional<DatabaseEntry> database_entry(uint32_t type_code, uint64_t id);
bool insert_database(uint32_t type_code, uint64_t id, uint64_t proxy, const void* heap);

}  // namespace tavun::gc::proxy_registry
