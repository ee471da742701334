// The serialization writer and reader.
#include "objects/serialize/serialize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "diag/diag.h"
#include "errors/errors.h"
#include "value/utf8.h"
#include "ops/arguments.h"
#include "value/convert.h"
#include "value/int_text.h"
#include "objects/serialize/object_bridge.h"
#include "support/ascii.h"
#include "support/huge_pages.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::objects {

namespace {

// Turns values into PHP's serialization text and back, with an explicit stack of frames on both
// sides instead of recursion. Writer::start emits a scalar at once or pushes a container, and
// Writer::run then steps through the entries of the top frame until the stack is empty. The reader
// does the reverse: unserialize_value collects keys and values in the top frame, and a closed
// container becomes a value for the frame below it. Objects pass through object_from_props, which
// applies the class policy and runs the hooks. Progress lives in the SerialReader's position, so
// the helpers must be called in the order of the text.
template <class Out>
void write_int(int64_t i, Out& out) {
    char buf[24];
    out += value::int_text(i, buf);
}

// The length counts bytes, not characters, and the content is not escaped: hello becomes
// s:5:"hello"; and the reader relies on the count to find the end.
template <class Out>
void write_string_record(std::string_view b, Out& out) {
    out += "s:";
    write_int(static_cast<int64_t>(b.size()), out);
    out += ":\"";
    out += b;
    out += "\";";
}

template <class Out>
void write_float(double d, Out& out) {
    out += "d:";
    out += value::float_roundtrip_text(d);  // NAN, INF, -INF; -0.0 is "-0", as PHP writes it
    out += ';';
}

template <class Out>
void write_key(Pval k, Out& out) {
    if (type_code(k) == TAVUN_T_INT) {
        out += "i:";
        write_int(value::int_of(k), out);
        out += ';';
    } else {
        write_string_record(value::string_bytes(k), out);
    }
}

// Leaves the brace open; the closing one comes from run, or from object when the count is 0.
template <class Out>
void write_object_header(std::string_view name, size_t count, Out& out) {
    out += "O:";
    write_int(static_cast<int64_t>(name.size()), out);
    out += ":\"";
    out += name;
    out += "\":";
    write_int(static_cast<int64_t>(count), out);
    out += ":{";
}

// One open container of the writer: either an array block, whose entries
// are read through the block on every step (a hook method further down may
// change an unshared array in place), or an object's (key, value) pairs.
struct WriteFrame {
    const TavunArray* array = nullptr;
    // Entry count as announced in the header. It stays fixed, so entries a hook adds later are not
    // written.
    uint64_t count = 0;
    uint64_t next = 0;
    std::vector<std::pair<Pval, Pval>> pairs;
    // Identity of the array or object for the recursion check. For an object with __serialize this
    // is the object, not the array the hook returned.
    const void* block = nullptr;
};

template <class Out>
class Writer {
public:
    explicit Writer(Out& out) : out_(out) {}

    void run(Pval v) {
        start(v);
        while (!stack_.empty()) {
            WriteFrame& f = stack_.back();
            if (f.array && f.next < f.count && f.next >= f.array->count()) {
                // The array shrank under a hook: fill the announced count.
                f.next++;
                // With 3 entries announced and the array cut to 1 while entry 0 is written, this
                // emits i:1;N; and i:2;N; so that the count in the header still holds.
                write_key(value::integer(static_cast<int64_t>(f.next - 1)), out_);
                out_ += "N;";
                continue;
            }
            if (f.next < f.count) {
                // Advanced before the value is started, so that when a nested container is popped
                // this frame goes on with the following entry.
                uint64_t i = f.next++;
                Pval key, val;
                if (f.array) {
                    key = f.array->entries.ptr[i].key;
                    val = f.array->entries.ptr[i].value;
                } else {
                    key = f.pairs[i].first;
                    val = f.pairs[i].second;
                }
                write_key(key, out_);
                start(val);  // may push; `f` is not used after this
                continue;
            }
            // The frame has written its announced count, so its brace closes here, before the pop
            // uncovers the parent.
            out_ += '}';
            pop();
        }
    }

private:
    // Writes a scalar, or the header of a container and pushes its frame.
    void start(Pval v) {
        // A reference cell is written as the value it holds (a cell that holds
        // itself, directly or through other cells, as null).
        for (int hops = 0; type_code(v) == TAVUN_T_REFERENCE; hops++) {
            auto* cell = reinterpret_cast<RefCell*>(v.payload);
            // Passes 0 to 63 each follow one cell, so a chain of 64 cells still resolves and a
            // longer or circular one ends as null.
            if (!cell || hops == 64) {
                out_ += "N;";
                return;
            }
            v = cell->value;
        }
        switch (type_code(v)) {
            case TAVUN_T_ABSENT:
            case TAVUN_T_NULL: out_ += "N;"; return;
            case TAVUN_T_BOOL: out_ += v.payload ? "b:1;" : "b:0;"; return;
            case TAVUN_T_INT:
                out_ += "i:";
                write_int(value::int_of(v), out_);
                out_ += ';';
                return;
            case TAVUN_T_FLOAT: write_float(value::float_of(v), out_); return;
            case TAVUN_T_STRING: write_string_record(value::string_bytes(v), out_); return;
            case TAVUN_T_ARRAY: {
                const TavunArray* a = value::array_block(v);
                // Empty arrays are finished on the spot and take no part in the recursion check,
                // since they can contain nothing.
                if (!a || a->count() == 0) {
                    out_ += "a:0:{}";
                    return;
                }
                // Must come before the header: on a repeat, enter has already written N; as the
                // complete value.
                if (!enter(a)) return;
                out_ += "a:";
                write_int(static_cast<int64_t>(a->count()), out_);
                out_ += ":{";
                WriteFrame f;
                f.array = a;
                f.count = a->count();
                f.block = a;
                push(std::move(f));
                return;
            }
            case TAVUN_T_OBJECT:
                if (objects::bridge::is_instance(v)) {
                    object(v);
                    return;
                }
                break;
            default: break;
        }
        // Values without a form of their own, such as an object value with no instance, become the
        // integer 0. Something has to be written, because the container has already counted this
        // entry.
        out_ += "i:0;";
    }

    // The containers open on the path from the top: the innermost
    // NEAR_PATH are found by a scan of the stack, deeper ones (from
    // NEAR_PATH down) are also kept in `on_path_`, so a record of a few
    // levels costs no hash-set insert and erase per array.
    static constexpr size_t NEAR_PATH = 32;
    // Frames 0 to 31, counted from the outermost, are compared directly and deeper ones looked up
    // in the set. With 40 open containers that is 32 comparisons and a set holding 8 blocks.
    bool on_path(const void* block) const {
        const size_t near = std::min(stack_.size(), NEAR_PATH);
        for (size_t i = 0; i < near; i++)
            if (stack_[i].block == block) return true;
        return stack_.size() > NEAR_PATH && on_path_.count(block);
    }
    // The size is tested before the push, so the set receives the frames with index 32 and up. pop
    // tests its size before removal for the same boundary; the two conditions must change
    // together.
    void push(WriteFrame&& f) {
        if (stack_.size() >= NEAR_PATH) on_path_.insert(f.block);
        stack_.push_back(std::move(f));
    }
    void pop() {
        if (stack_.size() > NEAR_PATH) on_path_.erase(stack_.back().block);
        stack_.pop_back();
    }

    // Only checks and reports; the caller pushes the frame. As blocks are checked before they are
    // pushed, a block is on the path at most once and one erase in pop is enough. The same object
    // twice side by side is no recursion and is written out twice.
    bool enter(const void* block) {
        if (on_path(block)) {
            diag::warning("serialize(): Recursion detected");
            out_ += "N;";
            return false;
        }
        return true;
    }

    // Picks the source of the properties: the array from __serialize if the class has that method,
    // otherwise the property listing, narrowed by __sleep when present. The header waits until the
    // hooks have run, because only then is the count known.
    void object(Pval v) {
        const void* block = reinterpret_cast<const void*>(v.payload);
        if (on_path(block)) {
            // Called for its effect alone: the block is known to be on the path, so this gives the
            // warning and writes N;.
            enter(block);
            return;
        }
        std::string name = objects::bridge::class_name(v);
        WriteFrame f;
        f.block = block;
        if (objects::bridge::has_method(v, "__serialize")) {
            Pval r = objects::bridge::call_method(v, "__serialize", nullptr, 0);
            const TavunArray* a = type_code(r) == TAVUN_T_ARRAY ? value::array_block(r) : nullptr;
            if (!a || a->count() == 0) {
                write_object_header(name, 0, out_);
                out_ += '}';
                return;
            }
            // The array is read in place by run with the keys the hook chose; no visibility
            // mangling is applied.
            f.array = a;
            f.count = a->count();
        } else {
            std::vector<objects::bridge::Prop> props = objects::bridge::object_props(v);
            if (objects::bridge::has_method(v, "__sleep")) {
                Pval r = objects::bridge::call_method(v, "__sleep", nullptr, 0);
                std::vector<std::string> keep;
                if (const TavunArray* a = type_code(r) == TAVUN_T_ARRAY ? value::array_block(r) : nullptr) {
                    for (const Entry& e : a->entries) keep.push_back(value::string_arg(e.value));
                }
                std::vector<objects::bridge::Prop> kept;
                for (auto& p : props) {
                    for (auto& k : keep) {
                        if (k == p.name) {
                            kept.push_back(p);
                            // Stops at the first match, so a property that __sleep names twice is
                            // still written once.
                            break;
                        }
                    }
                }
                props.swap(kept);
            }
            // An incomplete class is written back under the name it was read
            // with, which its first property holds, so a round trip gives
            // the bytes it came from.
            const bool incomplete = name == "__PHP_Incomplete_Class" && !props.empty() &&
                                    props.front().name == "__PHP_Incomplete_Class_Name" &&
                                    type_code(props.front().value) == TAVUN_T_STRING;
            if (incomplete) {
                name = std::string(value::string_bytes(props.front().value));
                // The name moves into the header and must not be counted as a property. An
                // unregistered Foo read from O:3:"Foo":1:{s:1:"a";i:1;} holds two properties and
                // is written with count 1 again.
                props.erase(props.begin());
            }
            // Keys and values are gathered up front, so property changes made by hooks of nested
            // values do not alter the count or the keys of this record.
            for (auto& p : props) f.pairs.emplace_back(objects::bridge::mangled_prop_key(p), p.value);
            f.count = f.pairs.size();
        }
        write_object_header(name, f.count, out_);
        if (f.count == 0) {
            out_ += '}';
            return;
        }
        push(std::move(f));
    }

    Out& out_;
    std::vector<WriteFrame> stack_;
    std::unordered_set<const void*> on_path_;
};

// A decimal floating-point text: optional sign, digits with an optional
// fraction (at least one digit in all) and an optional exponent; or the
// words inf, infinity and nan in any case.
bool parse_float(std::string_view s, double& out) {
    // The spellings the writer produces come first and are matched exactly; the tests further down
    // take other cases and a sign.
    if (s == "INF") {
        out = INFINITY;
        return true;
    }
    if (s == "-INF") {
        out = -INFINITY;
        return true;
    }
    if (s == "NAN") {
        out = NAN;
        return true;
    }
    bool neg = false;
    std::string_view b = s;
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
        // The sign is removed and put back at the end, because std::from_chars accepts no leading
        // plus.
        neg = b[0] == '-';
        b.remove_prefix(1);
    }
    if (support::ascii_iequals(b, "inf") || support::ascii_iequals(b, "infinity")) {
        out = neg ? -INFINITY : INFINITY;
        return true;
    }
    if (support::ascii_iequals(b, "nan")) {
        out = NAN;
        return true;
    }
    size_t i = 0, digits = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') i++, digits++;
    if (i < b.size() && b[i] == '.') {
        i++;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9') i++, digits++;
    }
    // Rejects texts such as a lone sign, a lone point or e5, while 5. and .5 pass with one digit.
    if (digits == 0) return false;
    if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
        i++;
        if (i < b.size() && (b[i] == '+' || b[i] == '-')) i++;
        size_t e = 0;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9') i++, e++;
        // An exponent mark needs digits after it: 1e and 1e+ fail.
        if (e == 0) return false;
    }
    // The whole text must be used up, so 1.5x fails here, and the conversion below need not check
    // where it stopped.
    if (i != b.size()) return false;
    double d = 0;
    auto r = std::from_chars(b.data(), b.data() + b.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        std::string t(b);
        // std::from_chars leaves the result unset when out of range. strtod supplies the limit
        // instead: 1e999 becomes infinity, and a value too small becomes zero or close to it.
        d = std::strtod(t.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    // Negating also works for zero, so -0 comes back as negative zero.
    out = neg ? -d : d;
    return true;
}

// On a mismatch or at the end of input the position stays, so the reported offset points at the
// byte that did not fit.
inline bool expect(SerialReader& r, char c) {
    if (r.position >= r.length || r.bytes[r.position] != c) return false;
    r.position++;
    return true;
}

// One open array or object of the reader.
struct ReadFrame {
    bool object = false;
    int64_t remaining = 0;  // key/value pairs still to read
    // Keys and values arrive through the same loop; this flag tells which of the two the next
    // value is.
    bool have_key = false;
    Pval key{0, TAVUN_T_NULL};
    // The frame owns this storage until from_array takes it over at the closing brace. Up to then
    // a failure has to release it through drop.
    TavunArray array{};                          // arrays
    std::vector<std::pair<Pval, Pval>> pairs;    // objects
    std::string class_name;
};

// Releases the arrays still under construction. Each failing exit of unserialize_value calls this
// before it returns or rethrows.
void drop(std::vector<ReadFrame>& stack) {
    for (ReadFrame& f : stack) f.array.free_storage();
    stack.clear();
}

}  // namespace

void serialize_value(Pval v, std::string& out) {
    Writer<std::string> w(out);
    w.run(v);
}

// The result is a view into the reader's bytes, without the delimiter, and is valid only as long
// as those bytes are.
bool read_until(SerialReader& r, char delim, std::string_view& out) {
    const void* hit = r.position < r.length ? std::memchr(r.bytes + r.position, delim, r.length - r.position) : nullptr;
    if (!hit) return false;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - r.bytes);
    out = std::string_view(r.bytes + r.position, at - r.position);
    r.position = at + 1;
    return true;
}

// The position moves past the delimiter even when the text before it is not a number, so a failure
// here may still have consumed input.
bool read_int_until(SerialReader& r, char delim, int64_t& out) {
    std::string_view s;
    if (!read_until(r, delim, s)) return false;
    return value::parse_int64(s, out);
}

// Reads the form 5:"hello" including both quotes. The end comes from the length, so the content
// may itself contain quotes or NUL bytes.
bool read_quoted(SerialReader& r, std::string_view& out) {
    int64_t n;
    if (!read_int_until(r, ':', n)) return false;
    if (!expect(r, '"')) return false;
    // The sign is tested first because the cast would make a negative length huge. Comparing with
    // the bytes left, rather than adding to the position, cannot overflow: for 5:"abc" only 4
    // bytes remain and the read fails.
    if (n < 0 || static_cast<uint64_t>(n) > r.length - r.position) return false;
    out = std::string_view(r.bytes + r.position, static_cast<size_t>(n));
    r.position += static_cast<size_t>(n);
    return expect(r, '"');
}

// Each pass opens a container or yields one value, which becomes a key, an entry or the result.
// For a:1:{i:0;b:1;} the first pass opens the array, the second reads key 0, the third stores true
// and brings remaining to 0, and the fourth meets the brace and returns the array.
bool unserialize_value(SerialReader& r, Pval& out) {
    std::vector<ReadFrame> stack;
    for (;;) {
        // Close every container whose entries are complete.
        Pval v{0, TAVUN_T_NULL};
        bool have_value = false;
        if (!stack.empty() && stack.back().remaining <= 0 && !stack.back().have_key) {
            if (!expect(r, '}')) {
                drop(stack);
                return false;
            }
            // Taken off the stack before the object is built, so a throwing hook leaves only the
            // enclosing frames for drop to release.
            ReadFrame f = std::move(stack.back());
            stack.pop_back();
            if (f.object) {
                try {
                    // Inner containers close first, so the hooks of a nested object run before
                    // those of the object around it.
                    v = object_from_props(f.class_name, f.pairs, !r.classes || r.classes->allows(f.class_name));
                } catch (...) {
                    drop(stack);
                    throw;
                }
            } else {
                v = value::from_array(f.array);
            }
            have_value = true;
        }
        if (!have_value) {
            if (r.position >= r.length) {
                drop(stack);
                return false;
            }
            char type = r.bytes[r.position++];
            bool ok = true;
            if (type == 'N') {
                // Null is the one type with no colon after its letter; the other types share the
                // test below.
                ok = expect(r, ';');
                v = value::null();
            } else if (!expect(r, ':')) {
                ok = false;
            } else {
                switch (type) {
                    case 'b': {
                        int64_t i;
                        ok = read_int_until(r, ';', i);
                        v = value::boolean(i != 0);
                        break;
                    }
                    case 'i': {
                        int64_t i;
                        ok = read_int_until(r, ';', i);
                        v = value::integer(i);
                        break;
                    }
                    case 'd': {
                        std::string_view s;
                        double d = 0;
                        ok = read_until(r, ';', s) && parse_float(s, d);
                        v = value::floating(d);
                        break;
                    }
                    case 's': {
                        std::string_view s;
                        ok = read_quoted(r, s) && expect(r, ';');
                        if (ok) v = value::from_str(s);
                        break;
                    }
                    case 'a':
                    case 'O': {
                        ReadFrame f;
                        f.object = type == 'O';
                        if (f.object) {
                            std::string_view name;
                            // The class name must be valid UTF-8, unlike string values, which are
                            // taken as raw bytes.
                            ok = read_quoted(r, name) && value::utf8::is_valid(name) && expect(r, ':');
                            if (ok) f.class_name = std::string(name);
                        }
                        ok = ok && read_int_until(r, ':', f.remaining) && expect(r, '{');
                        if (!ok) break;
                        // The stack size is the number of containers already open. With max_depth
                        // 2, a third nested level is refused unless it is an empty array.
                        if (r.max_depth > 0 && stack.size() >= r.max_depth && (f.object || f.remaining > 0)) {
                            diag::warning("unserialize(): Maximum depth of " + std::to_string(r.max_depth) +
                                          " exceeded. The depth limit can be changed using the max_depth unserialize() "
                                          "option or the unserialize_max_depth ini setting");
                            ok = false;
                            break;
                        }
                        if (!f.object) f.array = TavunArray::with_capacity(0);
                        stack.push_back(std::move(f));
                        // Continues the outer loop, not the switch: a container just opened has no
                        // value to hand over until its brace is read.
                        continue;
                    }
                    default: ok = false; break;
                }
            }
            if (!ok) {
                drop(stack);
                return false;
            }
        }
        // Hand the value to the innermost open container.
        if (stack.empty()) {
            // The only place that sets the caller's value, so a failed read leaves it as it was.
            // Bytes after the value stay unread, and the position tells where they begin.
            out = v;
            return true;
        }
        ReadFrame& top = stack.back();
        if (!top.have_key) {
            top.key = v;
            top.have_key = true;
            continue;
        }
        top.have_key = false;
        // Counts down per pair, after the value and not after the key; at 0 the next pass expects
        // the closing brace.
        top.remaining--;
        if (top.object)
            top.pairs.emplace_back(top.key, v);
        else
            top.array.set(top.key, v);
    }
}

// Sets no class policy, so classes are not restricted, and the default depth limit applies. On
// failure the value stays null and consumed stays 0.
Prefix unserialize_prefix(std::string_view bytes) {
    SerialReader r{bytes.data(), bytes.size(), 0};
    Prefix p;
    if (unserialize_value(r, p.value)) {
        p.ok = true;
        p.consumed = r.position;
    }
    return p;
}

// Chooses how to make the object, then restores its state. A class the policy refuses and a class
// nobody knows both end as an incomplete object, for which no hook is called.
Pval object_from_props(std::string_view name, const std::vector<std::pair<Pval, Pval>>& pairs, bool allowed) {
    Pval obj;
    bool incomplete = false;
    if (!allowed) {
        obj = objects::bridge::incomplete_class_object(name);
        incomplete = true;
    } else if (support::ascii_iequals(name, "stdClass")) {
        // The array is empty, so the object starts without dynamic properties and the loop below
        // adds them one by one.
        obj = objects::bridge::std_object_from_array(value::from_array(TavunArray::with_capacity(0)));
    } else {
        obj = objects::bridge::instantiate_without_ctor(name);
        if (type_code(obj) == TAVUN_T_ABSENT) {
            // A runtime class with instances of its own (ZipArchive) makes
            // the instance php-cli's unserialize leaves: the serialized
            // properties report a state it never had, so none is restored.
            Pval builtin = objects::bridge::unserialized_builtin(name);
            if (type_code(builtin) != TAVUN_T_ABSENT) return builtin;
            obj = objects::bridge::incomplete_class_object(name);
            incomplete = true;
        }
    }
    // __unserialize replaces the normal restore: it gets the pairs in one array with their keys
    // still mangled, and the early return means __wakeup is not called as well.
    if (!incomplete && objects::bridge::has_method(obj, "__unserialize")) {
        TavunArray a = TavunArray::with_capacity(0);
        for (auto& [k, v] : pairs) a.set(k, v);
        Pval arg = value::from_array(a);
        objects::bridge::call_method(obj, "__unserialize", &arg, 1);
        return obj;
    }
    for (auto& [k, v] : pairs) {
        std::string key = value::string_arg(k);
        // An incomplete class keeps every key exactly as it came, mangled
        // visibility included, so serializing it again gives the same bytes.
        if (incomplete) {
            objects::bridge::set_dynamic(obj, key, v);
            continue;
        }
        std::string_view name_part = key;
        // Strips the visibility prefix. In NUL Foo NUL bar the second NUL is at index 4 and the
        // name starts at 5; in NUL * NUL bar it is at 2 and the name starts at 3. Without a second
        // NUL the key is kept whole.
        if (!key.empty() && key[0] == '\0') {
            size_t second = key.find('\0', 1);
            if (second != std::string::npos) name_part = std::string_view(key).substr(second + 1);
        }
        // Property names are bytes, as array keys are: never repaired.
        const std::string prop(name_part);
        // Properties the class does not declare are kept as dynamic ones instead of being lost.
        if (!objects::bridge::set_declared(obj, prop, v)) objects::bridge::set_dynamic(obj, prop, v);
    }
    // Runs after the loop so that the hook sees the restored properties.
    if (!incomplete && objects::bridge::has_method(obj, "__wakeup")) objects::bridge::call_method(obj, "__wakeup", nullptr, 0);
    return obj;
}

Pval serialize(Pval v) {
    // The text of a large value is written once from end to end: on huge
    // pages its growth and its copy into the value fault once per 2 MiB.
    support::HugeString out;
    Writer<support::HugeString> w(out);
    w.run(v);
    return value::from_bytes(out);
}

// Compares ASCII letters without regard to case, as PHP class names do. With all false and an
// empty list no class is allowed.
bool ClassPolicy::allows(std::string_view class_name) const {
    if (all) return true;
    for (const std::string& n : names)
        if (support::ascii_iequals(n, class_name)) return true;
    return false;
}

// Without options, or without an allowed_classes entry, the default policy stands and allows every
// class.
ClassPolicy class_policy(Pval options) {
    ClassPolicy policy;
    if (type_code(options) == TAVUN_T_ABSENT) return policy;
    if (type_code(options) != TAVUN_T_ARRAY)
        errors::throw_error("TypeError", "unserialize(): Argument #2 ($options) must be of type array, " +
                                             ops::value_type_name(options) + " given");
    const TavunArray* a = value::array_block(options);
    if (!a) return policy;
    // The const_cast is there only to call get_mut; the entry found is read and not changed.
    Pval* found = const_cast<TavunArray*>(a)->get_mut(value::from_str("allowed_classes"));
    if (!found) return policy;
    Pval allowed = *found;
    if (type_code(allowed) == TAVUN_T_BOOL) {
        // False leaves the name list empty, which refuses every class, stdClass included.
        policy.all = allowed.payload != 0;
        return policy;
    }
    if (type_code(allowed) != TAVUN_T_ARRAY)
        errors::throw_error("TypeError", "unserialize(): Option \"allowed_classes\" must be of type array|bool, " +
                                             ops::value_type_name(allowed) + " given");
    // From here on only listed names count, so an empty array has the same effect as false.
    policy.all = false;
    if (const TavunArray* list = value::array_block(allowed))
        for (const Entry& e : list->entries) policy.names.push_back(value::string_arg(e.value));
    return policy;
}

// Options that are not an array give the default, so class_policy has to run first to report a
// wrong type.
size_t max_depth_option(Pval options) {
    const TavunArray* a = type_code(options) == TAVUN_T_ARRAY ? value::array_block(options) : nullptr;
    if (!a) return MAX_NESTING;
    Pval* found = const_cast<TavunArray*>(a)->get_mut(value::from_str("max_depth"));
    if (!found) return MAX_NESTING;
    if (type_code(*found) != TAVUN_T_INT)
        errors::throw_error("TypeError", "unserialize(): Option \"max_depth\" must be of type int, " +
                                             ops::value_type_name(*found) + " given");
    int64_t depth = static_cast<int64_t>(found->payload);
    if (depth < 0)
        errors::throw_error("ValueError", "unserialize(): Option \"max_depth\" must be greater than or equal to 0");
    // Zero passes through unchanged, and the reader takes it as no limit.
    return static_cast<size_t>(depth);
}

Pval unserialize(Pval text, Pval options) {
    // Both options are checked before the text is touched, so a bad option raises its error even
    // if the text is malformed too.
    const ClassPolicy policy = class_policy(options);
    const size_t max_depth = max_depth_option(options);
    // Holds the bytes the reader's views point into, so it has to live until reading has ended.
    value::PhpBytes text_bytes(text);
    std::string_view bytes = text_bytes.bytes();
    SerialReader r{bytes.data(), bytes.size(), 0, &policy, max_depth};
    Pval out;
    if (unserialize_value(r, out)) return out;
    size_t offset = r.position < bytes.size() ? r.position : bytes.size();
    diag::notice("unserialize(): Error at offset " + std::to_string(offset) + " of " + std::to_string(bytes.size()) +
                 " bytes");
    // The text b:0; also gives false; the notice is what marks a failed read.
    return value::boolean(false);
}

}  // namespace tavun::objects
