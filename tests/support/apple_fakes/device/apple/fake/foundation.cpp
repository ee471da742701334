// Fake Foundation: strings, numbers, data, arrays, sets, dictionaries, file
// URLs and errors, enough for the bridge's conversions.
#include <cstring>
#include <string>
#include <vector>

#include "device/apple/fake/fakes.h"

namespace tavun::device::apple::fake {
namespace {

using rt::BOOL;
using rt::id;
using rt::SEL;

// Backs each fake Foundation object with a State struct: a factory fills one, make() ties it to a
// named class, and the instance functions read it back through state<T>(). The factories return
// autoreleased objects, so whoever wants to keep one past the current pool has to retain it.
// Arrays, sets and dictionaries share Items and are all built by items_new. install_foundation
// binds the functions to selectors, while ns_string, string_of, ns_array and array_of carry values
// between C++ and objects for the other fakes.
struct Text : State {
    std::string bytes;
    bool null_utf8 = false;  // a string whose UTF8String answers NULL
};
// Both forms are filled at creation, so a getter just picks one and never converts between
// floating point and integer.
struct Number : State {
    double f = 0;
    long long i = 0;
    bool is_float = false;
};
struct Bytes : State {
    std::string bytes;
};
// Arrays, sets and dictionaries retain what they hold.
struct Items : State {
    // Dictionaries keep keys[i] paired with values[i]; arrays and sets leave keys empty.
    std::vector<id> keys, values;
    // Balances the retains taken one by one in items_new.
    ~Items() override {
        for (id k : keys) rt::objc_release(k);
        for (id v : values) rt::objc_release(v);
    }
};
struct Url : State {
    std::string path;
};
struct ErrorState : State {
    std::string text;
};

// The autorelease hands the creation reference to the current pool, so callers must not release
// the result themselves.
id text_new(std::string bytes, bool null_utf8 = false) {
    auto* s = new Text;
    s->bytes = std::move(bytes);
    s->null_utf8 = null_utf8;
    return rt::objc_autorelease(make("NSString", s));
}

id str_with_utf8(id, SEL, const char* utf8) { return utf8 ? text_new(utf8) : nullptr; }
id str_null_utf8(id, SEL) { return text_new("", true); }
// The pointer aims into the Text's own buffer, so it is good only while the string object lives.
const char* str_utf8(id self, SEL) {
    Text* t = state<Text>(self);
    return t->null_utf8 ? nullptr : t->bytes.c_str();
}
// Counts UTF-8 bytes: "abc" gives 3, and a two-byte character such as "é" adds 2.
unsigned long str_length(id self, SEL) { return state<Text>(self)->bytes.size(); }
// Serves both isEqual: and isEqualToString:. An argument without a Text gives NO.
BOOL str_equal(id self, SEL, id other) {
    Text* b = state<Text>(other);
    return b && state<Text>(self)->bytes == b->bytes ? rt::YES : rt::NO;
}
// Hashes the same bytes that str_equal compares, which keeps the rule that equal strings have
// equal hashes.
unsigned long str_hash(id self, SEL) { return std::hash<std::string>()(state<Text>(self)->bytes); }

id num_new(Number* n) { return rt::objc_autorelease(make("NSNumber", n)); }
// The integer form drops the fraction toward zero: 2.9 is stored as f = 2.9 and i = 2. The value
// has to fit a long long for that cast to be defined.
id num_double(id, SEL, double v) {
    auto* n = new Number;
    n->f = v;
    n->i = static_cast<long long>(v);
    n->is_float = true;
    return num_new(n);
}
// The double form is the nearest one available, so beyond 2^53 it may differ from i:
// 9007199254740993 gives f = 9007199254740992.
id num_ll(id, SEL, long long v) {
    auto* n = new Number;
    n->i = v;
    n->f = static_cast<double>(v);
    return num_new(n);
}
// Widening to long long loses nothing; 4294967295 stays positive.
id num_u32(id, SEL, unsigned v) { return num_ll(nullptr, nullptr, v); }
double num_double_value(id self, SEL) { return state<Number>(self)->f; }
long long num_ll_value(id self, SEL) { return state<Number>(self)->i; }
// Keeps the low 32 bits: a stored -1 reads as 4294967295.
unsigned num_u32_value(id self, SEL) { return static_cast<unsigned>(state<Number>(self)->i); }
BOOL num_bool_value(id self, SEL) { return state<Number>(self)->i != 0 ? rt::YES : rt::NO; }

// Copies the input, so the caller may free its buffer at once. With length 0 the pointer is not
// touched and may be null.
id data_with(id, SEL, const void* bytes, unsigned long length) {
    auto* d = new Bytes;
    if (length) d->bytes.assign(static_cast<const char*>(bytes), length);
    return rt::objc_autorelease(make("NSData", d));
}
// Empty data answers null, so callers have to go by length before reading.
const void* data_bytes(id self, SEL) {
    Bytes* d = state<Bytes>(self);
    return d->bytes.empty() ? nullptr : d->bytes.data();
}
unsigned long data_length(id self, SEL) { return state<Bytes>(self)->bytes.size(); }

// Pass null keys for an array or set. Each element gets a retain of its own, so the caller keeps
// its references and may drop them afterwards.
id items_new(const char* cls, const id* keys, const id* values, unsigned long count) {
    auto* it = new Items;
    for (unsigned long i = 0; i < count; ++i) {
        if (keys) it->keys.push_back(rt::objc_retain(keys[i]));
        it->values.push_back(rt::objc_retain(values[i]));
    }
    return rt::objc_autorelease(make(cls, it));
}
id array_with(id, SEL, const id* objects, unsigned long count) { return items_new("NSArray", nullptr, objects, count); }
unsigned long items_count(id self, SEL) { return state<Items>(self)->values.size(); }
// The index is unsigned, so a negative number converted by the caller arrives as a huge one and
// stops in fatal_index too.
id array_at(id self, SEL, unsigned long index) {
    Items* it = state<Items>(self);
    if (index >= it->values.size()) fatal_index(index);
    return it->values[index];
}
// Takes the elements in array order, and allObjects later returns them in that order. An array
// without Items gives an empty set.
id set_with_array(id, SEL, id array) {
    Items* a = state<Items>(array);
    return items_new("NSSet", nullptr, a ? a->values.data() : nullptr, a ? a->values.size() : 0);
}
// Answers allObjects for sets and allValues for dictionaries. The new array retains the values
// itself, so it outlives the collection it came from.
id items_all(id self, SEL) {
    Items* it = state<Items>(self);
    return items_new("NSArray", nullptr, it->values.data(), it->values.size());
}
// The selector passes objects before keys, while items_new wants keys first, hence the swap.
id dict_with(id, SEL, const id* values, const id* keys, unsigned long count) {
    return items_new("NSDictionary", keys, values, count);
}
// Searches in order and compares with isEqual:, so a different string object with the same bytes
// finds the value. The result is not retained for the caller; a missing key gives nil.
id dict_get(id self, SEL, id key) {
    Items* it = state<Items>(self);
    for (size_t i = 0; i < it->keys.size(); ++i)
        if (send<BOOL>(it->keys[i], "isEqual:", key)) return it->values[i];
    return nullptr;
}

id url_file(id, SEL, id path) {
    auto* u = new Url;
    u->path = string_of(path);
    record("NSURL fileURLWithPath: " + u->path);
    return rt::objc_autorelease(make("NSURL", u));
}
id url_path(id self, SEL) { return text_new(state<Url>(self)->path); }

id error_with(id, SEL, id text) {
    auto* e = new ErrorState;
    e->text = string_of(text);
    return rt::objc_autorelease(make("NSError", e));
}
id error_text(id self, SEL) { return text_new(state<ErrorState>(self)->text); }

}  // namespace

void fatal_index(unsigned long index) {
    tavun::fatal("fake NSArray: index " + std::to_string(index) + " beyond bounds");
}

void install_foundation(Symbols& s) {
    // The encodings must agree with the C++ signatures. "@@:r*" reads: returns an object, takes
    // self, the selector and a const char*; "Q" is an unsigned 64-bit integer and "c" a BOOL.
    make_class(s, "NSString", "NSObject",
               {method("UTF8String", str_utf8, "r*@:"), method("length", str_length, "Q@:"),
                method("isEqual:", str_equal, "c@:@"), method("isEqualToString:", str_equal, "c@:@"),
                method("hash", str_hash, "Q@:")},
               {method("stringWithUTF8String:", str_with_utf8, "@@:r*"),
                method("stringWithNullUTF8String", str_null_utf8, "@@:")});
    make_class(s, "NSNumber", "NSObject",
               {method("doubleValue", num_double_value, "d@:"), method("longLongValue", num_ll_value, "q@:"),
                method("unsignedIntValue", num_u32_value, "I@:"), method("boolValue", num_bool_value, "c@:")},
               {method("numberWithDouble:", num_double, "@@:d"), method("numberWithLongLong:", num_ll, "@@:q"),
                method("numberWithUnsignedInt:", num_u32, "@@:I")});
    make_class(s, "NSData", "NSObject", {method("bytes", data_bytes, "r^v@:"), method("length", data_length, "Q@:")},
               {method("dataWithBytes:length:", data_with, "@@:r^vQ")});
    make_class(s, "NSArray", "NSObject",
               {method("count", items_count, "Q@:"), method("objectAtIndex:", array_at, "@@:Q")},
               {method("arrayWithObjects:count:", array_with, "@@:r^@Q")});
    make_class(s, "NSSet", "NSObject", {method("count", items_count, "Q@:"), method("allObjects", items_all, "@@:")},
               {method("setWithArray:", set_with_array, "@@:@")});
    make_class(s, "NSDictionary", "NSObject",
               {method("count", items_count, "Q@:"), method("objectForKey:", dict_get, "@@:@"),
                method("allValues", items_all, "@@:")},
               {method("dictionaryWithObjects:forKeys:count:", dict_with, "@@:r^@r^@Q")});
    make_class(s, "NSURL", "NSObject", {method("path", url_path, "@@:")}, {method("fileURLWithPath:", url_file, "@@:@")});
    make_class(s, "NSError", "NSObject", {method("localizedDescription", error_text, "@@:")},
               {method("errorWithDescription:", error_with, "@@:@")});
}

rt::id ns_string(std::string_view text) { return text_new(std::string(text)); }

// An object without a Text gives an empty string, so callers need no null test first.
std::string string_of(rt::id s) {
    Text* t = state<Text>(s);
    return t ? t->bytes : std::string();
}

rt::id ns_array(const std::vector<rt::id>& items) { return items_new("NSArray", nullptr, items.data(), items.size()); }

// The ids are copied without a retain and stay valid only as long as something, usually the array,
// holds them.
std::vector<rt::id> array_of(rt::id a) {
    Items* it = state<Items>(a);
    return it ? it->values : std::vector<rt::id>{};
}

}  // namespace tavun::device::apple::fake
