// No C++ exception leaves an exported entry point: an allocation failure
// inside one (here, std::bad_alloc from listing an object's properties while
// var_dump runs) ends in the runtime's memory fatal error, any other C++
// exception in a fatal internal error naming it, and an exception that
// reaches std::terminate elsewhere gets the same texts instead of the C++
// library's abort message.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "child.h"
#include "dump/dump.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "value/pval.h"

using namespace tavun;

namespace {

template <class E>
std::vector<dump::Property> throwing_props(Pval) {
    if constexpr (std::is_same_v<E, std::bad_alloc>)
        throw std::bad_alloc();
    else
        throw E("listing failed");
}
std::string name_of(Pval) { return "Thing"; }
std::optional<dump::EnumCase> no_case(Pval) { return std::nullopt; }
uint64_t handle_of(Pval) { return 1; }

template <class E>
const dump::ObjectAccess ACCESS = {name_of, no_case, handle_of, throwing_props<E>, throwing_props<E>};

template <class E>
ChildResult dump_in_child() {
    return run_child([] {
        dump::set_object_access(&ACCESS<E>);
        tavun_var_dump(objects::new_object_named(0, 0, "Thing"));
    });
}

}  // namespace

TEST(ForeignExceptions, EndInTheRuntimesFatalErrors) {
    struct Case {
        ChildResult (*run)();
        const char* err;
    } cases[] = {
        {dump_in_child<std::bad_alloc>, "memory allocation failed\n"},
        {dump_in_child<std::length_error>, "memory allocation failed\n"},
        {dump_in_child<std::runtime_error>, "internal error: a C++ exception left the runtime: listing failed\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = c.run();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_status, -1);  // aborted
        EXPECT_EQ(r.out, "");
    }
}

void throw_bad_alloc() { throw std::bad_alloc(); }
// Called through a pointer the compiler cannot see through, from a noexcept
// function: the exception reaches std::terminate at run time.
void (*volatile g_thrower)() = throw_bad_alloc;
void call_noexcept() noexcept { g_thrower(); }

TEST(ForeignExceptions, TerminateGetsTheSameTexts) {
    ChildResult r = run_child([] { call_noexcept(); });
    EXPECT_EQ(r.err, "memory allocation failed\n");
    EXPECT_EQ(r.exit_status, -1);
}
