// module/order: the order keys of every registered root source, shutdown
// stage and end-of-request hook, in one place so that each fixed order can be
// read from top to bottom. Keys leave gaps of 100: a new module takes a key
// between its neighbours. Equal keys run in registration order.
#pragma once

#include <cstdint>

namespace tavun::module::order {

// ---- root publication (gc::publish_current_thread_roots) --------------------
// The collector's own steps (shadow stack, persistent roots, compiled globals,
// the program's superglobal slots) sit at the keys gc/roots.h gives them;
// they are repeated here for reading.
inline constexpr uint32_t ROOTS_SHADOW_STACK = 100;          // collector
inline constexpr uint32_t ROOTS_PERSISTENT = 200;            // collector
inline constexpr uint32_t ROOTS_COMPILED_GLOBALS = 300;      // collector
inline constexpr uint32_t ROOTS_THROWN_VALUE = 400;          // errors
inline constexpr uint32_t ROOTS_ERROR_HANDLERS = 500;        // diag
inline constexpr uint32_t ROOTS_PDO_CONNECTIONS = 600;       // db
inline constexpr uint32_t ROOTS_REQUEST_SUPERGLOBALS = 700;  // runtime (HTTP request arrays)
inline constexpr uint32_t ROOTS_SUPERGLOBAL_SLOTS = 800;     // collector
inline constexpr uint32_t ROOTS_OUTPUT_BUFFERS = 900;        // output
inline constexpr uint32_t ROOTS_EXCEPTION_HANDLER = 1000;    // errors
inline constexpr uint32_t ROOTS_SHUTDOWN_FUNCTIONS = 1100;   // errors
inline constexpr uint32_t ROOTS_CURL_HANDLES = 1200;         // curl
inline constexpr uint32_t ROOTS_UI_CONTEXT = 1300;           // ui
inline constexpr uint32_t ROOTS_UI_APP_HOOKS = 1400;         // ui
inline constexpr uint32_t ROOTS_UI_ANIMATIONS = 1500;        // ui
inline constexpr uint32_t ROOTS_MEDIA_AND_WEB_VIEWS = 1600;  // webview
inline constexpr uint32_t ROOTS_APPLET_CALLBACK = 1700;      // applet

// ---- heap root sources (every collection, after the mutators' roots) -----
inline constexpr uint32_t HEAP_ROOTS_POOLED_CONNECTIONS = 100;  // db (the connection pool)
inline constexpr uint32_t HEAP_ROOTS_CONSTANTS = 200;           // objects
inline constexpr uint32_t HEAP_ROOTS_UI_MAIN_QUEUE = 300;       // ui (queue not built yet)

// ---- native byte sources (each heap's accounting) ---------------------------
inline constexpr uint32_t NATIVE_BYTES_DATABASE = 100;  // db: tracked PDO connections and statements

// ---- end of request (the outermost request scope's end) -------------------
inline constexpr uint32_t REQUEST_DATABASE = 100;     // db: open transactions rolled back
inline constexpr uint32_t REQUEST_XML = 200;          // xml: the request's documents dropped, error state reset
inline constexpr uint32_t REQUEST_STRTR_CACHE = 300;  // stdlib_str: the strtr cache and strtok's string
inline constexpr uint32_t REQUEST_HASH_CONTEXTS = 400;  // stdlib_sec: the hash-context table
inline constexpr uint32_t REQUEST_MT_RAND = 500;      // stdlib_math: the mt_rand seed
inline constexpr uint32_t REQUEST_INI = 600;          // ini: the thread's ini overrides

// ---- per-thread state carried to fibers and PHP threads -------------------
inline constexpr uint32_t CARRY_DIAGNOSTICS = 100;  // diag: handlers, mask, @ depth, last error
inline constexpr uint32_t CARRY_OUTPUT = 200;       // output: levels and the response sink
inline constexpr uint32_t CARRY_STRTOK = 300;       // stdlib_str: strtok's string and position
inline constexpr uint32_t CARRY_XML = 400;          // xml: the error switch and records, the request's documents
inline constexpr uint32_t CARRY_SCRIPT_LOCALS = 500;  // fibers: the script thread's own values (support/script_local.h)

// ---- the parent's collector shutdown (tavun_gc_finish) -----------------------
inline constexpr uint32_t STAGE_WEB_VIEWS = 100;           // webview (a native borrow once web views exist)
inline constexpr uint32_t STAGE_DEVICE_CALLBACKS = 200;    // device
inline constexpr uint32_t STAGE_NATIVE_COMPLETIONS = 300;  // device
inline constexpr uint32_t STAGE_DEVICE_TIMERS = 400;       // device
inline constexpr uint32_t STAGE_BLE_SCAN = 500;            // device
inline constexpr uint32_t STAGE_BLE_STATE = 600;           // device
inline constexpr uint32_t STAGE_GLOBAL_SHORTCUTS = 700;    // device
inline constexpr uint32_t STAGE_DEVICE_OBJECTS = 800;      // device

}  // namespace tavun::module::order
