// What the runtime keeps beyond a request on a thread without a heap:
// constants, error and exception handlers, shutdown functions and their
// arguments, static closures. Each is registered inside a request scope with
// parts in the arena, the request ends and the arena is reused, and the kept
// value must still read back whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "arena/arena.h"
#include "cow/cow.h"
#include "objects/object.h"
#include "persist/arena_reuse.h"
#include "errors/shutdown.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using persist_test::bytes_of;
using persist_test::end_request_and_reuse_arena;

namespace {

template <class F>
void in_request_on_fresh_thread(F&& body) {
    std::thread t([&] {
        arena::begin_request_scope();
        body();
    });
    t.join();
}

Pval text(const std::string& s) { return value::from_str(s); }
Pval array_with(Pval element) {
    TavunArray a = TavunArray::with_capacity(1);
    a.set(value::integer(0), element);
    return cow::new_array(a);
}
std::string first_element(Pval array) {
    Pval v = value::array_block(array)->get(value::integer(0));
    return bytes_of(v);
}
// A closure over a bound string, as compiled code makes for function () use ($s).
Pval closure_over(const char* bound_text) {
    Pval bound = text(bound_text);
    return tavun_closure_new("strlen", 6, &bound, 1);
}
std::string bound_of(Pval closure) { return bytes_of(objects::object_block(closure)->slots[1]); }

TEST(KeptValues, OutliveTheRequestThatMadeThem) {
    if (!arena::arena_enabled()) GTEST_SKIP() << "TAVUN_REQUEST_ARENA is off";
    in_request_on_fresh_thread([] {
        ASSERT_TRUE(tavun_fn_define(text("KEPT_CONSTANT"), array_with(text("an element of a constant array"))).payload);
        tavun_fn_set_error_handler(closure_over("bound into the error handler"), value::absent());
        tavun_fn_set_exception_handler(closure_over("bound into the exception handler"));
        Pval args[] = {closure_over("bound into the shutdown function"), text("a shutdown argument string")};
        tavun_fn_register_shutdown_function(args, 2);
        Pval fixed = tavun_closure_static("a_static_closure_name", 21);
        end_request_and_reuse_arena();

        EXPECT_EQ(first_element(tavun_constant_get("KEPT_CONSTANT", 13)), "an element of a constant array");
        Pval error_handler = tavun_fn_set_error_handler(value::null(), value::absent());
        EXPECT_EQ(bound_of(error_handler), "bound into the error handler");
        Pval exception_handler = tavun_fn_set_exception_handler(value::null());
        EXPECT_EQ(bound_of(exception_handler), "bound into the exception handler");
        std::optional<errors::ShutdownEntry> e = errors::pop_shutdown_function();
        ASSERT_TRUE(e);
        EXPECT_EQ(bound_of(e->callable), "bound into the shutdown function");
        ASSERT_EQ(e->args.size(), 1u);
        EXPECT_EQ(bytes_of(e->args[0]), "a shutdown argument string");
        EXPECT_EQ(bytes_of(objects::object_block(fixed)->slots[0]), "a_static_closure_name");
        EXPECT_EQ(objects::class_name_of(fixed), "Closure");
    });
}

}  // namespace
