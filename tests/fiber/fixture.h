// Shared fixture of the fiber and thread tests: a thread bound to a heap with
// its mutator, the program binding as the compiled program, an output log
// that compiled functions write to, and php-cli as the oracle of sequences.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/php_cli.h"

// Runtime headers first: the program binding defines the cancel marker as macros.
#include "errors/errors.h"
#include "gc/binding.h"
#include "gc/shared_heap.h"
#include "gc/fibers/fibers.h"
#include "gc/world.h"
#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"
// (compiled.h last)
#include "compiled.h"

namespace fiber_test {

using namespace tavun::compiled;

// Lines written by the compiled code of a case (any thread).
inline std::mutex out_mu;
inline std::vector<std::string> out_lines;
inline void out(const std::string& line) {
    std::lock_guard<std::mutex> g(out_mu);
    out_lines.push_back(line);
}
inline std::vector<std::string> take_out() {
    std::lock_guard<std::mutex> g(out_mu);
    std::vector<std::string> v;
    v.swap(out_lines);
    return v;
}

// The text PHP's show() helper prints for a value.
inline std::string show(Pval v) {
    switch (type_of(v)) {
    case TAVUN_T_NULL: return "null";
    case TAVUN_T_BOOL: return v.payload ? "true" : "false";
    case TAVUN_T_INT: return std::to_string(static_cast<int64_t>(v.payload));
    case TAVUN_T_STRING: return std::string(tavun::value::string_bytes(v));
    default: return "?";
    }
}
inline const char* PHP_PRELUDE = R"PHP(<?php
function show($v) {
    if ($v === null) echo "null\n";
    elseif (is_bool($v)) echo $v ? "true\n" : "false\n";
    else echo $v, "\n";
}
)PHP";

using tavun_test::php_available;
using tavun_test::php_oracle;

// The lines php-cli prints for the prelude followed by `body`.
inline std::vector<std::string> php_lines(const std::string& body) {
    std::optional<std::string> ran = tavun_test::php_file_output(std::string(PHP_PRELUDE) + body, "", "2>&1");
    if (!ran) ADD_FAILURE() << "cannot write the script";
    return tavun_test::lines(ran.value_or(""));
}

// An array of the given key/value pairs, and the block of an array value.
inline Pval array_of(std::initializer_list<std::pair<Pval, Pval>> entries) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(entries.size());
    for (auto& [k, v] : entries) a.set(k, v);
    return tavun::value::from_array(a);
}
inline const tavun::TavunArray& arr(Pval v) { return *tavun::value::array_block(v); }

// "Class: message" of an exception object.
inline std::string describe(Pval e) {
    if (!tavun::objects::is_object(e)) return "non-object " + show(e);
    return tavun::objects::class_name_of(e) + ": " + show(tavun::errors::exception_slot(e, 0));
}

inline Pval exception(const char* cls, const char* message) {
    return tavun::errors::new_exception_of_class(cls, str(message), integer(0));
}

// Runs `f` in a try frame; a PHP exception comes back as (true, value). `f`
// must keep no destructor-bearing locals live across a throwing call.
struct Attempt {
    bool threw;
    Pval value;
};
template <class F>
Attempt attempt(F f) {
    Try t;
    TAVUN_TRY(t) {
        Pval v = f();
        t.close();
        return Attempt{false, v};
    } else {
        return Attempt{true, tavun_get_thrown_val()};
    }
}
// The show() text of the result, or "Class: message" of the exception.
template <class F>
std::string outcome(F f) {
    Attempt a = attempt(f);
    return a.threw ? describe(a.value) : show(a.value);
}

// A thread bound to a heap, with its own mutator in a world of its own.
class ManagedThread : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        world_ = tavun::gc::world::World::create(nullptr);
        tavun::gc::COMPILER_MUTATOR.emplace(world_->register_mutator());
        tavun::gc::allocation::bind_heap(tavun::gc::shared::SharedHeap::create(world_).heap);
        take_out();
    }
    void TearDown() override {
        tavun::gc::fibers::Outcome r = tavun::gc::fibers::shutdown_domains();
        EXPECT_FALSE(r.failed()) << (r.reason ? r.reason : "");
        tavun::gc::fibers::remove_domain(tavun::gc::fibers::current_domain_key());
        // The thread outlives this heap and the next test gives it a new one
        // (often at the same addresses): a value thrown and caught here must
        // not stay published as the thread's thrown value into that heap.
        tavun::errors::set_thrown_value(tavun::value::null());
        tavun::gc::allocation::take_heap();
        tavun::gc::COMPILER_MUTATOR.reset();
        world_.reset();
    }
    std::shared_ptr<tavun::gc::world::World> world_;
};

}  // namespace fiber_test
