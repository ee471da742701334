// Thread scopes on a thread without a collector heap: what the callable
// returns or throws, and the globals it sets, outlive the scope's arena.
#include <thread>

#include "arena/arena.h"
#include "fixture.h"
#include "parallel/parallel.h"
#include "program.h"
#include "value/array.h"

using namespace fiber_test;

namespace {

// function () { $GLOBALS['g'] = "a global set inside the scope"; return [..]; }
Pval scope_makes() {
    current_globals()->slots[6] = str("a global set inside the scope");
    return array_of({{str("text"), str("twenty bytes of text")},
                     {str("inner"), array_of({{integer(0), str("an inner element string")}})}});
}
// function () { throw new Exception("thrown from inside the scope"); }
Pval scope_throws() { throw_value(exception("Exception", "thrown from inside the scope")); }
// function () { return tavun_thread_scope('scope_makes'); }  (nested)
Pval scope_nests() { return tavun_thread_scope(str("scope_makes")); }
// Fills the arena so that a dangling value reads as garbage.
Pval scope_scribbles() {
    for (int i = 0; i < 2000; i++) str("scribble scribble scribble scribble scribble scribble");
    return null();
}

void register_scope_functions() {
    register_program();
    register_function("scope_makes", scope_makes, 0);
    register_function("scope_throws", scope_throws, 0);
    register_function("scope_nests", scope_nests, 0);
    register_function("scope_scribbles", scope_scribbles, 0);
}

// Runs `body` on a new thread, which has no heap and an arena of its own.
template <class F>
void on_plain_thread(F body) {
    std::thread t(body);
    t.join();
}

TEST(ThreadScope, ResultAndGlobalsOutliveTheArena) {
    register_scope_functions();
    on_plain_thread([] {
        ASSERT_FALSE(tavun::gc::allocation::has_heap());
        current_globals()->slots[6] = null();
        Pval r = tavun_thread_scope(str("scope_makes"));
        EXPECT_TRUE(tavun::parallel::take_persisted_scope());
        tavun_thread_scope(str("scope_scribbles"));  // reuses the reset arena
        EXPECT_EQ(show(arr(r).get(str("text"))), "twenty bytes of text");
        EXPECT_EQ(show(arr(arr(r).get(str("inner"))).get(integer(0))), "an inner element string");
        EXPECT_EQ(show(current_globals()->slots[6]), "a global set inside the scope");
        current_globals()->slots[6] = null();
    });
}

TEST(ThreadScope, AnExceptionIsPersistedAndRaisedAgain) {
    register_scope_functions();
    on_plain_thread([] {
        Attempt a = attempt([] { return tavun_thread_scope(str("scope_throws")); });
        tavun_thread_scope(str("scope_scribbles"));
        ASSERT_TRUE(a.threw);
        EXPECT_EQ(describe(a.value), "Exception: thrown from inside the scope");
        EXPECT_EQ(tavun::arena::request_scope_depth(), 0u);
        EXPECT_EQ(show(tavun_get_thrown_val()), "null");
    });
}

TEST(ThreadScope, OnlyTheOutermostScopePersists) {
    register_scope_functions();
    on_plain_thread([] {
        Pval r = tavun_thread_scope(str("scope_nests"));
        // The inner scope left the values in the arena; the outer one moved
        // them out before its reset.
        EXPECT_TRUE(tavun::parallel::take_persisted_scope());
        EXPECT_FALSE(tavun::parallel::take_persisted_scope());
        tavun_thread_scope(str("scope_scribbles"));
        EXPECT_EQ(show(arr(r).get(str("text"))), "twenty bytes of text");
        EXPECT_EQ(tavun::arena::request_scope_depth(), 0u);
        current_globals()->slots[6] = null();
    });
}

TEST(ThreadScope, ANonCallableRaisesAndEndsTheScope) {
    register_scope_functions();
    on_plain_thread([] {
        std::string seen = outcome([] { return tavun_thread_scope(integer(12345)); });
        EXPECT_NE(seen.find("Error"), std::string::npos) << seen;
        EXPECT_EQ(tavun::arena::request_scope_depth(), 0u);
    });
}

}  // namespace
