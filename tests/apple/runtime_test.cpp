// The stand-in object runtime under the bridge: message sends of every
// argument shape against direct calls of the same C functions, nil
// receivers, the class builder, ownership and autorelease pools.
#include <cstdio>
#include <string>

#include "apple_support.h"

namespace appletest {
namespace {

using apple::id;
using apple::SEL;

// Compares message sends with direct calls of the same C functions. Each function writes the
// arguments it received into t_seen and returns a value computed from them, so a send that
// misplaces an argument or result differs from the direct call. shape_class registers these
// functions as methods, with type strings that describe their signatures. The remaining tests
// cover sends to nil, what the class builder does with names already in use, and when reference
// counts and autorelease pools destroy an object.
struct NSPoint {
    double x, y;
};
struct NSSize {
    double width, height;
};
// Four doubles make 32 bytes, more than the 16 that the x86-64 System V convention passes in
// registers.
struct NSRect {
    NSPoint origin;
    NSSize size;
};
struct CLLocationCoordinate2D {
    double latitude, longitude;
};
// Two integers that come back in a pair of integer registers on x86-64.
struct Pair {
    long a, b;
};
// An int padded to eight bytes and then a double: on x86-64 the result is split between one
// integer and one vector register.
struct Mixed {
    int i;
    double d;
};

// Holds the last call only, so a test must copy it before making the send it wants to compare.
thread_local std::string t_seen;

// The values travel as C varargs, so the format has to match their promoted types. Text beyond 511
// characters is cut off.
void note(const char* format, auto... values) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, values...);
    t_seen = buf;
}

// Methods whose arguments fill the integer registers and spill to the stack.
long ints(id, SEL, long a, int b, char c, unsigned short d, long long e, long f, long g, int h) {
    note("%ld %d %d %u %lld %ld %ld %d", a, b, c, d, e, f, g, h);
    return a + b + c + d + e + f + g + h;
}
// More doubles than vector registers, and a float.
double floats(id, SEL, double a, double b, double c, double d, double e, double f, double g, double h, double i,
              float j) {
    note("%g %g %g %g %g %g %g %g %g %g", a, b, c, d, e, f, g, h, i, static_cast<double>(j));
    // The alternating signs make the result change when two neighbouring arguments with different
    // values are swapped.
    return a - b + c - d + e - f + g - h + i - static_cast<double>(j);
}
// A rectangle (passed in memory), a size (two vector registers) and
// integers and pointers around them.
NSSize shapes(id, SEL, int i, NSRect r, double d, NSSize s, long l, const char* p, float f) {
    note("%d %g %g %g %g %g %g %g %ld %s %g", i, r.origin.x, r.origin.y, r.size.width, r.size.height, d, s.width,
         s.height, l, p, static_cast<double>(f));
    // Mixes integer and floating arguments into each field. With the test's values, the width is 3
    // * 5.5 + 9 = 25.5 and the height 4 * 6.5 - 11 = 15.
    return NSSize{r.size.width * s.width + i, r.size.height * s.height + static_cast<double>(l)};
}
CLLocationCoordinate2D coordinate(id, SEL, double lat, double lon) {
    note("%g %g", lat, lon);
    return {lat + 0.5, lon - 0.5};
}
Pair pair(id, SEL, long a, long b) {
    note("%ld %ld", a, b);
    // Returned in swapped order, so arguments merely left in their registers cannot pass for the
    // result.
    return {b, a};
}
Mixed mixed(id, SEL, NSRect r, int i) {
    note("%g %d", r.size.width, i);
    // For the test's rectangle {{1, 2}, {3, 4}} and 21 this gives 42 and 1 + 4 = 5.
    return {i * 2, r.origin.x + r.size.height};
}
// Six rectangles: the arguments on the stack past the registers.
double many_rects(id, SEL, NSRect a, NSRect b, NSRect c, long n, NSRect d) {
    note("%g %g %g %ld %g", a.origin.x, b.origin.y, c.size.width, n, d.size.height);
    // Takes one field from each rectangle, a different one each time. The test's values add up to
    // 10 + 20 + 30 + 5 + 40 = 105.
    return a.origin.x + b.origin.y + c.size.width + static_cast<double>(n) + d.size.height;
}
// Inverts its argument, so a send that just hands the argument back is noticed.
apple::BOOL flag(id, SEL, apple::BOOL b) { return b ? rt::NO : rt::YES; }

// In each type string the result comes first, then @ for the receiver and : for the selector, then
// the arguments. "l@:licSqlli" thus matches ints, from long through to int. More than one test may
// call this, since make_class hands back a class that already exists.
apple::Class shape_class() {
    return apple::make_class("TavunTestShapes", "NSObject",
                             {apple::method("ints:::::::", ints, "l@:licSqlli"),
                              apple::method("floats", floats, "d@:dddddddddf"),
                              apple::method("shapes", shapes, "{NSSize=dd}@:i{NSRect}d{NSSize}l*f"),
                              apple::method("coordinate", coordinate, "{CLLocationCoordinate2D=dd}@:dd"),
                              apple::method("pair", pair, "{Pair=ll}@:ll"), apple::method("mixed", mixed, "{Mixed=id}@:{NSRect}i"),
                              apple::method("manyRects", many_rects, "d@:{NSRect}{NSRect}{NSRect}l{NSRect}"),
                              apple::method("flag:", flag, "c@:c")},
                             {});
}

TEST_F(Bridge, MessageSendsPassEveryArgumentShapeAsTheCFunctionGetsThem) {
    id obj = apple::alloc_init(shape_class());
    // The direct calls need something in the selector position; the functions ignore it.
    SEL s = apple::sel("unused");

    // Values beyond 32 bits reveal a truncated argument, and 65535 would show as -1 if it were
    // sign-extended as a short.
    long direct_i = ints(obj, s, -1L << 40, -7, 'x', 65535, 1LL << 50, 6, 7, -8);
    std::string direct_seen = t_seen;
    // The suffixes and the cast give each argument the type the method declares. In the direct
    // call the prototype does that conversion.
    EXPECT_EQ(apple::send<long>(obj, "ints:::::::", -1L << 40, -7, 'x', static_cast<unsigned short>(65535), 1LL << 50,
                                6L, 7L, -8),
              direct_i);
    EXPECT_EQ(t_seen, direct_seen);

    // The terms add up to -4.5. Each value and partial sum is exact in binary, so plain equality
    // is enough here.
    double direct_f = floats(obj, s, 1.5, 2.25, 3, 4, 5, 6, 7, 8, 9.75, 10.5f);
    direct_seen = t_seen;
    EXPECT_EQ(apple::send<double>(obj, "floats", 1.5, 2.25, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.75, 10.5f), direct_f);
    EXPECT_EQ(t_seen, direct_seen);

    NSRect r{{1, 2}, {3, 4}};
    NSSize sz{5.5, 6.5};
    NSSize direct_s = shapes(obj, s, 9, r, 0.125, sz, -11, "text", 2.5f);
    direct_seen = t_seen;
    NSSize sent_s = apple::send<NSSize>(obj, "shapes", 9, r, 0.125, sz, -11L, "text", 2.5f);
    EXPECT_EQ(t_seen, direct_seen);
    EXPECT_EQ(sent_s.width, direct_s.width);
    EXPECT_EQ(sent_s.height, direct_s.height);

    // No direct call is needed: 31.25 + 0.5 and 121.5 - 0.5 are known and exact.
    CLLocationCoordinate2D c = apple::send<CLLocationCoordinate2D>(obj, "coordinate", 31.25, 121.5);
    EXPECT_EQ(t_seen, "31.25 121.5");
    EXPECT_EQ(c.latitude, 31.75);
    EXPECT_EQ(c.longitude, 121.0);

    Pair p = apple::send<Pair>(obj, "pair", 3L, -4L);
    EXPECT_EQ(p.a, -4);
    EXPECT_EQ(p.b, 3);

    Mixed m = apple::send<Mixed>(obj, "mixed", r, 21);
    EXPECT_EQ(t_seen, "3 21");
    EXPECT_EQ(m.i, 42);
    EXPECT_EQ(m.d, 5.0);

    NSRect a{{10, 0}, {0, 0}}, b{{0, 20}, {0, 0}}, cc{{0, 0}, {30, 0}}, d{{0, 0}, {0, 40}};
    double direct_r = many_rects(obj, s, a, b, cc, 5, d);
    direct_seen = t_seen;
    EXPECT_EQ(apple::send<double>(obj, "manyRects", a, b, cc, 5L, d), direct_r);
    EXPECT_EQ(t_seen, direct_seen);

    // The argument goes in as NO, so a YES can only come from the method having run.
    EXPECT_EQ(apple::send<apple::BOOL>(obj, "flag:", rt::NO), rt::YES);
    apple::release(obj);
}

TEST_F(Bridge, NilReceiverAnswersZerosOfEveryResultShape) {
    id nil = nullptr;
    EXPECT_EQ(apple::send<long>(nil, "anything", 5L), 0);
    EXPECT_EQ(apple::send<double>(nil, "anything", 1.0), 0.0);
    EXPECT_EQ(apple::send<id>(nil, "anything"), nullptr);
    // Poison the result registers first with a real call.
    id obj = apple::alloc_init(shape_class());
    (void)apple::send<CLLocationCoordinate2D>(obj, "coordinate", 7.0, 8.0);
    // The real call just before left 7.5 in both halves of the result. Zeros here mean that a nil
    // send clears the result registers itself.
    CLLocationCoordinate2D c = apple::send<CLLocationCoordinate2D>(nil, "coordinate", 7.0, 8.0);
    EXPECT_EQ(c.latitude, 0.0);
    EXPECT_EQ(c.longitude, 0.0);
    (void)apple::send<Pair>(obj, "pair", 3L, 4L);
    // The preceding call returned 4 and 3, so stale integer registers would show up as well.
    Pair p = apple::send<Pair>(nil, "pair", 3L, 4L);
    EXPECT_EQ(p.a, 0);
    EXPECT_EQ(p.b, 0);
    NSSize s = apple::send<NSSize>(nil, "shapes", 1, NSRect{}, 1.0, NSSize{1, 1}, 1L, "x", 1.0f);
    EXPECT_EQ(s.width, 0.0);
    EXPECT_EQ(s.height, 0.0);
    apple::release(obj);
}

// Does nothing; the tests only look at whether its selector is registered.
void clicked(id, SEL, id) {}
apple::BOOL flipped(id, SEL) { return rt::YES; }

TEST_F(Bridge, ClassBuilderIsIdempotentAndKeepsTakenNames) {
    // The protocol name is unknown, and the class must still be created without it.
    apple::Class first = apple::make_class("TavunTestTarget", "NSObject", {apple::method("menuClicked:", clicked, "v@:@")},
                                           {"NoSuchProtocol"});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(apple::cls("TavunTestTarget"), first);
    EXPECT_TRUE(rt::class_respondsToSelector(first, apple::sel("menuClicked:")));
    EXPECT_STREQ(rt::class_getMethodTypes(first, apple::sel("menuClicked:")), "v@:@");
    // The second request adds nothing, whatever it lists.
    apple::Class second = apple::make_class("TavunTestTarget", "NSObject", {apple::method("iconClicked:", clicked, "v@:@")},
                                            {});
    // The class keeps its first method list, so a caller that needs another method must use
    // another class name.
    EXPECT_EQ(second, first);
    EXPECT_FALSE(rt::class_respondsToSelector(first, apple::sel("iconClicked:")));

    // A name an unrelated registration took gives that class unchanged.
    apple::Class taken = rt::objc_allocateClassPair(apple::cls("NSObject"), "TavunTestTaken", 0);
    rt::objc_registerClassPair(taken);
    // The caller gets a class that lacks the method it listed. A non-null result therefore does
    // not prove that the methods are there.
    apple::Class got = apple::make_class("TavunTestTaken", "NSObject", {apple::method("isFlipped", flipped, "c@:")}, {});
    EXPECT_EQ(got, taken);
    EXPECT_FALSE(rt::class_respondsToSelector(taken, apple::sel("isFlipped")));

    // A known protocol is adopted.
    rt::Protocol* proto = rt::objc_allocateProtocol("TavunTestProtocol");
    // The protocol must be registered before make_class runs, since it is given there by name
    // only.
    rt::objc_registerProtocol(proto);
    // The unknown name "Missing" does not stop the known protocol beside it from being adopted.
    apple::Class view = apple::make_class("TavunTestClip", "NSView", {apple::method("isFlipped", flipped, "c@:")},
                                          {"TavunTestProtocol", "Missing"});
    EXPECT_TRUE(rt::class_conformsToProtocol(view, proto));
    EXPECT_EQ(rt::class_getSuperclass(view), apple::cls("NSView"));
    id v = apple::alloc_init(view);
    // The send reaches the method added to the subclass, while the next check confirms that the
    // object still counts as an NSView.
    EXPECT_EQ(apple::send<apple::BOOL>(v, "isFlipped"), rt::YES);
    EXPECT_EQ(apple::send<apple::BOOL>(v, "isKindOfClass:", apple::cls("NSView")), rt::YES);
    apple::release(v);
}

thread_local int t_deallocs = 0;
// Replaces the inherited dealloc, so it has to free the object itself; counting alone would leave
// the memory allocated.
void counting_dealloc(id self, SEL) {
    ++t_deallocs;
    rt::object_dispose(self);
}

TEST_F(Bridge, RetainReleaseAndAutoreleasePools) {
    apple::Class c = apple::make_class("TavunTestCounted", "NSObject",
                                       {apple::method("dealloc", counting_dealloc, "v@:")}, {});
    // The counter lives as long as the thread, so it is cleared before the first object is made.
    t_deallocs = 0;
    id obj = apple::alloc_init(c);
    // The count goes from 1 to 2 and back to 1 with the release, so nothing is destroyed yet.
    EXPECT_EQ(apple::retain(obj), obj);
    apple::release(obj);
    EXPECT_EQ(t_deallocs, 0);
    void* outer = rt::objc_autoreleasePoolPush();
    // Hands the last reference to the outer pool. The object stays alive until that pool is popped
    // and must not be released again here.
    rt::objc_autorelease(obj);
    void* inner = rt::objc_autoreleasePoolPush();
    // This second object belongs to the inner pool alone. Popping that pool brings the counter to
    // 1, and popping the outer one destroys obj and makes it 2.
    rt::objc_autorelease(apple::alloc_init(c));
    rt::objc_autoreleasePoolPop(inner);
    EXPECT_EQ(t_deallocs, 1);
    rt::objc_autoreleasePoolPop(outer);
    EXPECT_EQ(t_deallocs, 2);
    // Classes ignore ownership.
    apple::release(reinterpret_cast<id>(c));
    // Releasing or retaining null does nothing, so callers need no check of their own.
    apple::release(nullptr);
    EXPECT_EQ(apple::retain(nullptr), nullptr);
}

}  // namespace
}  // namespace appletest
