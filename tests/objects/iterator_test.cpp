// foreach over objects: aggregates, lazy Iterator walks, plain objects.
#include "support.h"
#include "support/rooted.h"

using namespace tavun;
using testsupport::Rooted;
using namespace testsupport;

namespace {

// Native functions stand in for compiled iterator methods: they keep the position in slot 0 of the
// object and write their names to a shared log. The tests drive foreach in its two forms, the lazy
// walk that calls rewind, then valid, current, key and next step by step, and the eager one that
// gathers everything into an array. One set of functions serves several classes and tells them
// apart by class id. Naturals never ends, so it may only be walked lazily, with a break.
constexpr uint32_t NATURALS = 501;  // Iterator over 0, 1, 2, ... without end; slot 0 the position
constexpr uint32_t AGG_ARRAY = 502; // IteratorAggregate whose getIterator returns an array
constexpr uint32_t AGG_ITER = 503;  // IteratorAggregate returning a Naturals
constexpr uint32_t DUPKEYS = 504;   // Iterator of 2 elements whose key is always "k"
constexpr uint32_t NOKEY = 505;     // lists Iterator but lacks key()

// Shared by all tests here and appended to by each iterator call, so a test that compares it must
// clear it first.
std::vector<std::string> g_log;

Pval it_rewind(Pval self) {
    g_log.push_back("rewind");
    objects::set_prop(self, 0, value::integer(0));
    return value::null();
}
Pval it_valid(Pval self) {
    g_log.push_back("valid");
    // Positions 0 and 1 are valid for DupKeys, which makes two elements; the other classes never
    // report an end.
    if (objects::object_block(self)->class_id == DUPKEYS) return value::boolean(value::int_of(objects::get_prop(self, 0)) < 2);
    return value::boolean(true);
}
Pval it_current(Pval self) {
    g_log.push_back("current");
    // Ten times the position, so that a value cannot be mistaken for its key: position 2 gives 20.
    return value::integer(value::int_of(objects::get_prop(self, 0)) * 10);
}
Pval it_key(Pval self) {
    g_log.push_back("key");
    if (objects::object_block(self)->class_id == DUPKEYS) return str("k");
    return objects::get_prop(self, 0);
}
Pval it_next(Pval self) {
    g_log.push_back("next");
    objects::set_prop(self, 0, value::integer(value::int_of(objects::get_prop(self, 0)) + 1));
    return value::null();
}
Pval agg_array(Pval) {
    TavunArray a = TavunArray::with_capacity(0);
    a.set(str("x"), value::integer(1));
    return value::from_array(a);
}
// The position slot is left unset, so the result must be rewound before its values are read.
Pval agg_iter(Pval) { return tavun_new_object(static_cast<int32_t>(NATURALS), 1, "Naturals", 8); }

class Iteration : public ::testing::Test {
protected:
    static void method(uint32_t id, const char* name, Pval (*fn)(Pval)) {
        tavun_register_method_gc(id, name, strlen(name), reinterpret_cast<const void*>(fn), 1, 0, TAVUN_FUNCTION_GC_ABI);
    }
    static void SetUpTestSuite() {
        install_test_native_guard();
        // All three classes get the same entries; NoKey differs only in that key is held back,
        // though it still lists Iterator.
        for (auto [id, name] : {std::pair{NATURALS, "Naturals"}, std::pair{DUPKEYS, "DupKeys"}, std::pair{NOKEY, "NoKey"}}) {
            tavun_register_class(id, name, strlen(name), 0, "-pos", 4, "Iterator", 8, 0);
            method(id, "rewind", &it_rewind);
            method(id, "valid", &it_valid);
            method(id, "current", &it_current);
            method(id, "next", &it_next);
            if (id != NOKEY) method(id, "key", &it_key);
        }
        tavun_register_class(AGG_ARRAY, "AggArray", 8, 0, nullptr, 0, "IteratorAggregate", 17, 0);
        method(AGG_ARRAY, "getIterator", &agg_array);
        tavun_register_class(AGG_ITER, "AggIter", 7, 0, nullptr, 0, "IteratorAggregate", 17, 0);
        method(AGG_ITER, "getIterator", &agg_iter);
    }
    // One slot, for the position; the aggregates get it too and leave it unused.
    static Pval make(uint32_t id, const char* name) {
        return tavun_new_object(static_cast<int32_t>(id), 1, name, strlen(name));
    }
};

// The loop compiled code runs for `foreach ($it as $k => $v) { if ($k == 2) break; }`.
TEST_F(Iteration, EndlessIteratorWithBreakIsWalkedLazily) {
    Rooted it = make(NATURALS, "Naturals");
    g_log.clear();
    Rooted src = tavun_iterable(it);
    ASSERT_EQ(src.get().payload, it.get().payload);  // the loop walks the iterator itself
    ASSERT_TRUE(tavun_is_iterator(src));
    std::vector<int64_t> seen;
    tavun_iter_rewind(src);
    while (tavun_iter_valid(src)) {
        Rooted v = tavun_iter_current(src);
        Rooted k = tavun_iter_key(src);
        seen.push_back(value::int_of(v));
        // The break comes before next, so the log ends with key and the walk stops after the
        // values 0, 10 and 20.
        if (value::int_of(k) == 2) break;
        tavun_iter_next(src);
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 10, 20}));
    std::vector<std::string> want = {"rewind", "valid", "current", "key", "next", "valid", "current",
                                     "key",    "next",  "valid",   "current", "key"};
    EXPECT_EQ(g_log, want);
    // PHP makes the same calls in the same order.
    auto php = php_run(
        "class N implements Iterator { private $p = 0;\n"
        " function rewind(): void { echo \"rewind,\"; $this->p = 0; }\n"
        " function valid(): bool { echo \"valid,\"; return true; }\n"
        " function current(): mixed { echo \"current,\"; return $this->p * 10; }\n"
        " function key(): mixed { echo \"key,\"; return $this->p; }\n"
        " function next(): void { echo \"next,\"; $this->p++; } }\n"
        "foreach (new N as $k => $v) { if ($k == 2) break; }");
    if (php) {
        std::string ours;
        // PHP echoes a comma after each name, the last included, so the joined text carries a
        // trailing comma as well.
        for (auto& s : want) ours += s + ",";
        EXPECT_EQ(*php, ours);
    }
}

// foreach ($naturals as $k => $v) { if ($k == 1000) break; $out[$k] = $v; }
// as compiled code runs it, a safepoint after each call whose result it
// keeps: under collector stress the iterator, reachable only from the loop's
// slot, and the growing array survive a collection at every step.
TEST_F(Iteration, LongLazyWalkKeepsItsIteratorAcrossCollections) {
    constexpr int64_t N = 1000;
    // The new object is held by nothing but src, so this root alone keeps it alive for the whole
    // walk.
    Rooted src = tavun_iterable(make(NATURALS, "Naturals"));
    Rooted out = tavun_array_separate(value::null());
    tavun_iter_rewind(src);
    while (tavun_iter_valid(src)) {
        Rooted v = tavun_iter_current(src);
        Rooted k = tavun_iter_key(src);
        if (value::int_of(k) == N) break;
        // The write may hand back a different array, so the result has to replace out; keeping the
        // old value could lose the element.
        out = tavun_array_set_cow(out, k, v);
        tavun_iter_next(src);
    }
    // The break at key 1000 comes before the store, which leaves keys 0 to 999.
    ASSERT_EQ(tavun_array_count(out), static_cast<uint64_t>(N));
    for (int64_t i = 0; i < N; i++) ASSERT_EQ(value::int_of(tavun_array_get(out, value::integer(i))), i * 10) << i;
    // This walk logs 4004 names: one rewind, 1000 full rounds of four calls, and valid, current
    // and key of the last round.
    g_log.clear();
}

TEST_F(Iteration, AggregatesAndPlainObjects) {
    // getIterator returned an array, which is passed on as it is, with its string key kept.
    Rooted arr = objects::iterate_object(make(AGG_ARRAY, "AggArray"));
    EXPECT_EQ(pairs_of(arr), std::vector<std::string>{"x=1"});
    // The aggregate is replaced by the iterator it returns, without walking it; an eager walk of
    // this one would not end.
    Rooted inner = tavun_iterable(make(AGG_ITER, "AggIter"));
    EXPECT_TRUE(objects::is_iterator(inner));
    EXPECT_EQ(objects::class_name_of(inner), "Naturals");
    Rooted s = tavun_new_stdclass();
    objects::set_named(s, "a", value::integer(1));
    objects::set_named(s, "b", value::integer(2));
    EXPECT_EQ(pairs_of(objects::iterate_object(s)), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(objects::iterate_object(value::integer(5)).payload, 5u);  // not an object: itself
}

TEST_F(Iteration, EagerWalkKeepsDuplicateKeys) {
    g_log.clear();
    // An array keyed by "k" would hold one element, so the eager walk has to return pairs to keep
    // both values, 0 and 10.
    Rooted pairs = objects::iterator_to_pairs(make(DUPKEYS, "DupKeys"));
    EXPECT_EQ(pairs_of(pairs), (std::vector<std::string>{"k=0", "k=10"}));
}

TEST_F(Iteration, MissingIteratorMethodIsAnError) {
    Rooted it = make(NOKEY, "NoKey");
    // Rewinding works, because a missing method is noticed only when it is called.
    tavun_iter_rewind(it);
    EXPECT_EQ(raised([&] { tavun_iter_key(it); }), "Call to undefined method NoKey::key()");
}

}  // namespace
