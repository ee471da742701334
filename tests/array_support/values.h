// Test helpers for array code: a compact typed text form of values that both
// our side and php-cli can write, a reader for it, a native fake of the
// program's call guard, and a php-cli runner.
//
// Text form: N null, b0/b1, i<int>;, d<16 hex digits of the IEEE bits>;,
// s<len>:<bytes>, [<key>=><value>,...] with keys i<int>; or s<len>:<bytes>.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "callable/callable.h"
#include "support/php_cli.h"
#include "cow/cow.h"
#include "errors/errors.h"
#include "tavun.h"
#include "cow/seam.h"
#include "value/array.h"
#include "value/pval.h"

namespace testing_arrays {

using namespace tavun;

inline std::string dump(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return "N";
        case TAVUN_T_BOOL: return v.payload ? "b1" : "b0";
        case TAVUN_T_INT: return std::string("i").append(std::to_string(value::int_of(v))).append(";");
        case TAVUN_T_FLOAT: {
            char buf[24];
            std::snprintf(buf, sizeof buf, "d%016llx;", static_cast<unsigned long long>(v.payload));
            return buf;
        }
        case TAVUN_T_STRING: {
            std::string b(value::string_bytes(v));
            return std::string("s").append(std::to_string(b.size())).append(":").append(b);
        }
        case TAVUN_T_ARRAY: {
            std::string o = "[";
            if (v.payload)
                for (const Entry& e : value::array_block(v)->entries) o += dump(e.key) + "=>" + dump(e.value) + ",";
            return o + "]";
        }
        default: return "?";
    }
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    Pval read() {
        char c = s_[i_++];
        switch (c) {
            case 'N': return value::null();
            case 'b': return value::boolean(s_[i_++] == '1');
            case 'i': {
                size_t end = s_.find(';', i_);
                int64_t v = std::strtoll(std::string(s_.substr(i_, end - i_)).c_str(), nullptr, 10);
                i_ = end + 1;
                return value::integer(v);
            }
            case 'd': {
                uint64_t bits = std::strtoull(std::string(s_.substr(i_, 16)).c_str(), nullptr, 16);
                i_ += 17;
                return Pval{bits, TAVUN_T_FLOAT};
            }
            case 's': {
                size_t colon = s_.find(':', i_);
                size_t len = std::strtoull(std::string(s_.substr(i_, colon - i_)).c_str(), nullptr, 10);
                Pval v = value::from_str(s_.substr(colon + 1, len));
                i_ = colon + 1 + len;
                return v;
            }
            case '[': {
                TavunArray a = TavunArray::with_capacity(0);
                while (s_[i_] != ']') {
                    Pval k = read();
                    i_ += 2;  // =>
                    Pval v = read();
                    i_ += 1;  // ,
                    a.set(k, v);
                }
                i_++;
                return cow::new_array(a);
            }
        }
        std::abort();
    }
    size_t pos() const { return i_; }

private:
    std::string_view s_;
    size_t i_ = 0;
};

inline Pval parse(std::string_view s) { return Reader(s).read(); }

// The PHP function that writes the same text form.
inline const char* PHP_DUMP =
    "function d($v){ if(is_array($v)){ $o='['; foreach($v as $k=>$x) $o.=d($k).'=>'.d($x).','; return $o.']'; }"
    " if(is_null($v)) return 'N'; if(is_bool($v)) return $v?'b1':'b0'; if(is_int($v)) return 'i'.$v.';';"
    " if(is_float($v)) return 'd'.bin2hex(strrev(pack('d',$v))).';'; if(is_string($v)) return 's'.strlen($v).':'.$v;"
    " return '?'; }\n";

using tavun_test::php_available;
using tavun_test::php_oracle;

// Runs a PHP program (PHP_DUMP is prepended) and returns its standard output.
inline std::string run_php(const std::string& body) {
    auto out = tavun_test::php_file_output("<?php\n" + std::string(PHP_DUMP) + body, "-d error_reporting=0", "");
    if (!out) std::abort();
    return *out;
}

using tavun_test::lines;

// ---- the program's side of script calls, as compiled code provides it ------
//
// A stack of try frames (setjmp buffers), a throw routine that jumps to the
// innermost one, and a call guard that calls a callable inside a frame of its
// own and reports an escaping exception with the threw flag. Native test
// callables are int values whose payload (1, 2, ...) indexes a table; a
// native function simulates a script throw by setting `threw` and returning
// the exception value. Every other callable goes to tavun_call_callable.

using NativeFn = std::function<Pval(const Pval* args, uint32_t count, bool& threw)>;

// Like the program's try frame, a frame keeps the thread's root and native
// borrow depths at its opening and restores them when a throw lands, since
// the longjmp skips the runtime frames that would have restored them.
struct TryFrame {
    std::jmp_buf buf;
    Pval thrown;
    uint64_t root_depth = tavun_gc_roots_depth();
    uint64_t native_depth = tavun_gc_native_depth();
};

inline std::vector<TryFrame*>& try_frames() {
    static thread_local std::vector<TryFrame*> frames;
    return frames;
}

inline std::vector<NativeFn>& native_table() {
    static std::vector<NativeFn> t;
    return t;
}

[[noreturn]] inline void throw_to_try_frame(Pval exception) {
    if (try_frames().empty()) std::abort();
    TryFrame* f = try_frames().back();
    try_frames().pop_back();
    f->thrown = exception;
    tavun_gc_roots_restore(f->root_depth);
    tavun_gc_native_restore(f->native_depth);
    std::longjmp(f->buf, 1);
}

inline Pval test_call_guard(Pval callable, const Pval* args, uint32_t count, uint32_t* threw) {
    *threw = 0;
    if (type_code(callable) == TAVUN_T_INT && callable.payload >= 1 && callable.payload <= native_table().size()) {
        bool t = false;
        Pval r = native_table()[callable.payload - 1](args, count, t);
        *threw = t ? 1 : 0;
        return r;
    }
    TryFrame frame;
    try_frames().push_back(&frame);
    if (setjmp(frame.buf) == 0) {
        Pval r = tavun_call_callable(callable, args, count);
        try_frames().pop_back();
        return r;
    }
    *threw = 1;
    return frame.thrown;
}

// The native call guard: the call of a compiled entry (a C++ function here)
// inside a try frame of its own; a throw that lands there comes back with the
// threw flag.
inline Pval test_native_call_guard(const void* entry, Pval* slots, uint32_t arity, uint32_t* threw) {
    *threw = 0;
    TryFrame frame;
    try_frames().push_back(&frame);
    if (setjmp(frame.buf) == 0) {
        Pval r = callable::call_with_arity(entry, arity, slots, arity);
        try_frames().pop_back();
        return r;
    }
    *threw = 1;
    return frame.thrown;
}

inline void bind_program() {
    callable::set_call_guard(test_call_guard);
    callable::set_native_call_guard(test_native_call_guard);
    errors::set_throw_routine(throw_to_try_frame);
}

// Runs `f` as compiled code runs a call inside a try block: true when it ended
// by a throw landing in the frame (the exception in `thrown`).
template <class F>
__attribute__((noinline)) bool throws_to_caller(F&& f, Pval& thrown) {
    bind_program();
    TryFrame frame;
    try_frames().push_back(&frame);
    if (setjmp(frame.buf) == 0) {
        f();
        try_frames().pop_back();
        return false;
    }
    thrown = frame.thrown;
    return true;
}

inline Pval native_callable(NativeFn fn) {
    bind_program();
    native_table().push_back(std::move(fn));
    return value::integer(static_cast<int64_t>(native_table().size()));
}

}  // namespace testing_arrays
