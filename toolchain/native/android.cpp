// Tavun\Native\Android: the Android host channel and its typed extras.
#include <atomic>
#include <cstring>

#include "channels.h"
#include "channels_support.h"

namespace tavun::native {

namespace {

using namespace channel_detail;

// Sends intents, broadcasts and queries to the Android host over native_call and turns the host's
// answers back into plain values. Extras travel as a list of [name, tag, value] triples:
// encode_intent_as converts each value to its wire form by tag before a call, and decode_typed_as
// splits such a list into a map of values and a map of tags. Answers arrive later in the three
// handlers named here, either through a closure that carries the program's callback or, for
// incoming intents, through the shared listener state. The public functions work as this class
// itself, while the registered methods pass along the class they were called on. register_android
// must run first, as it supplies the class id and the handlers.
constexpr char INTENT_HANDLER[] = "__tavun_native_android_intent";
constexpr char DONE_HANDLER[] = "__tavun_native_android_done";
constexpr char RESULT_HANDLER[] = "__tavun_native_android_result";

// The class's own id. start, startForResult, broadcast, query, encodeIntent
// and decodeTyped are registered with the called-class flag and reach
// encodeIntent and decodeTyped through the class they were called on
// (static::), so that a subclass may replace either; called on this class
// they take these ones directly.
std::atomic<uint32_t> g_class_id{0};

Pval own_class() { return integer(static_cast<int64_t>(g_class_id.load(std::memory_order_relaxed))); }
// A called value that is not an integer id counts as this class, so dispatch falls back to the
// encoder and decoder here.
bool is_own(Pval called) {
    return type_of(called) != TAVUN_T_INT || called.payload == g_class_id.load(std::memory_order_relaxed);
}

Pval encode_intent_as(Pval called, Pval intent);
Pval decode_typed_as(Pval called, Pval items);
Pval start_as(Pval called, Pval intent, Pval done);
Pval start_for_result_as(Pval called, Pval intent, Pval callback);
Pval broadcast_as(Pval called, Pval intent, Pval permission, Pval done);
Pval query_as(Pval called, Pval uri, Pval projection, Pval selection, Pval args, Pval sort, Pval limit);

// static::encodeIntent($intent) and static::decodeTyped($items).
Pval encode_as(Pval called, Pval intent) {
    if (is_own(called)) return encode_intent_as(called, intent);
    return tavun_static_call_dyn(called, str("encodeIntent"), &intent, 1);
}
Pval decode_as(Pval called, Pval items) {
    if (is_own(called)) return decode_typed_as(called, items);
    return tavun_static_call_dyn(called, str("decodeTyped"), &items, 1);
}

// The key of this class's listener state.
const char LISTENERS_KEY = 0;

ListenerState& state() { return listener_state(&LISTENERS_KEY); }

// A tag that is not a string matches no name, so it ends up as an unknown type when encoding and
// leaves the value as it is when decoding.
bool is_tag(Pval tag, const char* name) {
    return type_of(tag) == TAVUN_T_STRING && string_bytes(tag) == std::string_view(name);
}

// (array) of a value: an array as it is, null as [], an object its
// properties (as PHP's cast gives them), any other value [value].
Pval as_array(Pval v) {
    if (type_of(v) == TAVUN_T_ARRAY) return v;
    return tavun_to_array(or_null(v));
}

// One extra's wire value; `known` false for an unknown tag.
Pval wire_value(Pval called, Pval tag, Pval value, bool& known) {
    known = true;
    if (is_tag(tag, "bytes")) return tavun_base64_encode(text(value));
    // A long travels as decimal text and an int as a number: 7 becomes "7" under "long" and stays
    // 7 under "int". decoded_value turns both back into integers.
    if (is_tag(tag, "long")) return tavun_strval(tavun_intval(value));
    if (is_tag(tag, "int")) return tavun_intval(value);
    if (is_tag(tag, "bool")) return boolean(tavun_is_truthy(value));
    if (is_tag(tag, "double") || is_tag(tag, "float")) return tavun_fn_floatval(value);
    if (is_tag(tag, "string")) return is_nothing(value) ? null() : text(value);
    if (is_tag(tag, "strings")) {
        Frame<3> f;
        f.enter_with({as_array(value), tavun_new_array()});
        const uint64_t n = tavun_array_iter_len(f[0]);
        for (uint64_t i = 0; i < n; i++) {
            f[2] = text(tavun_array_iter_val(f[0], i));
            f[1] = tavun_array_push(f[1], f[2]);
        }
        return f.leave(f[1]);
    }
    if (is_tag(tag, "bundle")) {
        Frame<1> f;
        // A bundle's value is itself a list of triples. It is wrapped as the extras of a temporary
        // intent and encoded through the called class, so a subclass's encodeIntent also handles
        // nested levels, and the finished list is then taken out again. [["n", "long", 7]] comes
        // back as [["n", "long", "7"]].
        f.enter_with({tavun_array_set(tavun_new_array(), str("extras"), as_array(value))});
        f[0] = encode_as(called, f[0]);
        return f.leave(at(f[0], "extras"));
    }
    if (is_tag(tag, "null")) return null();
    known = false;
    return null();
}

// The reverse of wire_value, but without a failure case: "string", "strings" and unknown tags give
// the value back unchanged.
Pval decoded_value(Pval called, Pval tag, Pval value) {
    if (is_tag(tag, "bytes")) return tavun_base64_decode(text(value));
    if (is_tag(tag, "long") || is_tag(tag, "int")) return tavun_intval(value);
    if (is_tag(tag, "bool")) return boolean(tavun_is_truthy(value));
    if (is_tag(tag, "double") || is_tag(tag, "float")) return tavun_fn_floatval(value);
    if (is_tag(tag, "bundle")) {
        Frame<1> f;
        // Decoding gives a pair of values and tags, and only the values are kept, so the types
        // inside a bundle do not appear in "types". A bundle that is not an array decodes as an
        // empty one.
        f.enter_with({decode_as(called, type_of(value) == TAVUN_T_ARRAY ? value : tavun_new_array())});
        return f.leave(index(f[0], 0));
    }
    if (is_tag(tag, "null")) return null();
    return value;
}

// The intent's typed extras decoded in place, with "types" added.
Pval decode_intent(Pval intent) {
    Frame<3> f;
    f.enter_with({intent});
    f[1] = at(f[0], "extras");
    f[1] = android_decode_typed(is_nothing(f[1]) ? tavun_new_array() : f[1]);
    f[2] = index(f[1], 0);
    f[0] = tavun_array_set(f[0], str("extras"), f[2]);
    f[2] = index(f[1], 1);
    f[0] = tavun_array_set(f[0], str("types"), f[2]);
    return f.leave(f[0]);
}

// The host's incoming-intent handler: every listener gets the decoded intent.
Pval intent_handler(Pval intent) {
    if (type_of(intent) != TAVUN_T_ARRAY) return null();
    Frame<2> f;
    f.enter_with({decode_intent(intent), state().listeners});
    // The length is read once, before any listener runs, so a listener added by a callback first
    // hears the next intent.
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) call(tavun_array_iter_val(f[1], i), {f[0]});
    return f.leave(null());
}

// doneCallback's closure: done(status === "ok", error as text or null).
Pval done_handler(Pval status, Pval error, Pval done) {
    Frame<3> f;
    f.enter_with({status, is_nothing(error) ? null() : text(error), done});
    call(f[2], {boolean(is_tag(f[0], "ok")), f[1]});
    return f.leave(null());
}

// startForResult's handler: (record, null) on success, (null, message) else.
Pval result_handler(Pval status, Pval error, Pval result, Pval callback) {
    Frame<5> f;
    f.enter_with({status, error, result, callback});
    // Success needs both the status "ok" and an array as result; "ok" with anything else is still
    // reported as a failure, with the text "failed" when the host gave no error.
    if (!is_tag(f[0], "ok") || type_of(f[2]) != TAVUN_T_ARRAY) {
        f[4] = is_nothing(f[1]) ? str("failed") : text(f[1]);
        call(f[3], {null(), f[4]});
        return f.leave(null());
    }
    // A result without an intent gives null there, and a missing code gives 0. For {"resultCode":
    // -1} the callback gets ({"resultCode": -1, "intent": null}, null).
    f[4] = at(f[2], "intent");
    if (type_of(f[4]) == TAVUN_T_ARRAY) f[4] = decode_intent(f[4]);
    else f[4] = null();
    f[1] = at(f[2], "resultCode");
    f[1] = is_nothing(f[1]) ? integer(0) : tavun_intval(f[1]);
    f[0] = tavun_array_set(tavun_new_array(), str("resultCode"), f[1]);
    f[0] = tavun_array_set(f[0], str("intent"), f[4]);
    call(f[3], {f[0], null()});
    return f.leave(null());
}

Pval m_available() { return android_available(); }
Pval m_package(Pval name) { return android_package(name); }
Pval m_self() { return android_self(); }
// The wrappers with optional parameters turn absent arguments into null or a default, so the
// functions behind them need to handle just null.
Pval m_start(Pval called, Pval intent, Pval done) { return start_as(called, intent, or_null(done)); }
Pval m_start_for_result(Pval called, Pval intent, Pval callback) {
    return start_for_result_as(called, intent, callback);
}
Pval m_broadcast(Pval called, Pval intent, Pval permission, Pval done) {
    return broadcast_as(called, intent, or_null(permission), or_null(done));
}
// The limit of 1000 applies when the argument is left out; an explicit null is passed on as null.
Pval m_query(Pval called, Pval uri, Pval projection, Pval selection, Pval args, Pval sort, Pval limit) {
    return query_as(called, uri, or_null(projection), or_null(selection), or_null(args), or_null(sort),
                    type_of(limit) == TAVUN_T_ABSENT ? integer(1000) : limit);
}
Pval m_listen(Pval callback) { return android_listen(callback); }
// Builds one triple in the order encode_intent_as reads it: name, tag, value. The tag is not
// checked here, so a misspelt one shows up when the intent is encoded.
Pval m_extra(Pval name, Pval tag, Pval value) {
    Frame<1> f;
    f.enter_with({tavun_array_push(tavun_new_array(), or_null(name))});
    f[0] = tavun_array_push(f[0], or_null(tag));
    f[0] = tavun_array_push(f[0], or_null(value));
    return f.leave(f[0]);
}
Pval m_encode_intent(Pval called, Pval intent) { return encode_intent_as(called, intent); }
Pval m_decode_typed(Pval called, Pval items) { return decode_typed_as(called, items); }
Pval m_done_callback(Pval done) { return android_done_callback(or_null(done)); }
Pval m_construct(Pval) { return null(); }

}  // namespace

Pval android_available() { return boolean(platform_is("android")); }

Pval android_package(Pval name) {
    Frame<1> f;
    f.enter_with({tavun_array_set(tavun_new_array(), str("name"), name)});
    f[0] = native_call("android.package", f[0], null());
    // An answer that is not an array is reported as null, so callers have to test for one result
    // shape.
    return f.leave(type_of(f[0]) == TAVUN_T_ARRAY ? f[0] : null());
}

Pval android_self() { return native_call("android.self", tavun_new_array(), null()); }

namespace {
Pval start_as(Pval called, Pval intent, Pval done) {
    Frame<2> f;
    // Encoding comes before the native call, so an unknown extra type throws before anything is
    // sent to the host.
    f.enter_with({encode_as(called, intent), android_done_callback(done)});
    native_call("android.start", f[0], f[1]);
    return f.leave(null());
}
}  // namespace

namespace {
Pval start_for_result_as(Pval called, Pval intent, Pval callback) {
    Frame<3> f;
    f.enter_with({intent, callback});
    f[2] = encode_as(called, f[0]);
    f[1] = closure_of(RESULT_HANDLER, f[1]);
    native_call("android.startForResult", f[2], f[1]);
    return f.leave(null());
}
}  // namespace

namespace {
Pval broadcast_as(Pval called, Pval intent, Pval permission, Pval done) {
    Frame<3> f;
    f.enter_with({intent, permission, done});
    f[0] = encode_as(called, f[0]);
    // Added after encoding, as a key of the intent next to "extras". It replaces a "permission"
    // key already in the intent, and is set even when it is null.
    f[0] = tavun_array_set(f[0], str("permission"), f[1]);
    f[2] = android_done_callback(f[2]);
    native_call("android.broadcast", f[0], f[2]);
    return f.leave(null());
}
}  // namespace

namespace {
Pval query_as(Pval called, Pval uri, Pval projection, Pval selection, Pval args, Pval sort, Pval limit) {
    Frame<3> f;
    f.enter_with({tavun_array_set(tavun_new_array(), str("uri"), uri)});
    f[0] = tavun_array_set(f[0], str("projection"), projection);
    f[0] = tavun_array_set(f[0], str("selection"), selection);
    f[0] = tavun_array_set(f[0], str("args"), args);
    f[0] = tavun_array_set(f[0], str("sort"), sort);
    f[0] = tavun_array_set(f[0], str("limit"), limit);
    f[0] = native_call("android.query", f[0], null());
    // Null means the host gave no list; a query that matched nothing gives an empty list instead.
    if (type_of(f[0]) != TAVUN_T_ARRAY) return f.leave(null());
    f[1] = tavun_new_array();
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        // Each row is a list of triples like an intent's extras and is decoded through the called
        // class. Only the values are kept, so a row [["id", "long", "7"]] becomes {"id": 7} and
        // its tags are dropped.
        f[2] = decode_as(called, tavun_array_iter_val(f[0], i));
        f[1] = tavun_array_push(f[1], index(f[2], 0));
    }
    return f.leave(f[1]);
}
}  // namespace

Pval android_listen(Pval callback) {
    ListenerState& s = state();
    // The callback is stored before the host is asked to listen, so an intent delivered during
    // that call finds it. Nothing removes duplicates here: a callback added twice is stored twice.
    s.listeners = tavun_array_push(s.listeners, callback);
    if (s.listening) return null();
    // Set before the native call, so a listen made while it runs does not register the handler
    // again. Later calls only add to the list.
    s.listening = true;
    native_call("android.listen", tavun_new_array(), str(INTENT_HANDLER));
    return null();
}

namespace {
// Returns the intent with its extras in wire form, keeping the order and any repeated names.
// [["id", "long", 7], ["raw", "bytes", "hi"]] becomes [["id", "long", "7"], ["raw", "bytes",
// "aGk="]]. Extras that are missing or not an array give an empty list.
Pval encode_intent_as(Pval called, Pval intent) {
    Frame<7> f;
    f.enter_with({intent, null(), tavun_new_array()});
    f[1] = at(f[0], "extras");
    if (is_nothing(f[1])) f[1] = tavun_new_array();
    const uint64_t n = type_of(f[1]) == TAVUN_T_ARRAY ? tavun_array_iter_len(f[1]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[3] = tavun_array_iter_val(f[1], i);
        f[4] = index(f[3], 1);
        bool known = false;
        f[5] = wire_value(called, f[4], index(f[3], 2), known);
        // One unknown tag stops the whole encoding. For this class's own encoder, a bad tag inside
        // a bundle throws from the nested call, before this check is reached.
        if (!known) {
            f[6] = tavun_concat(str("Unknown extra type "), text(f[4]));
            throw_exception("InvalidArgumentException", f[6]);
        }
        f[6] = tavun_array_push(tavun_new_array(), text(index(f[3], 0)));
        f[6] = tavun_array_push(f[6], f[4]);
        f[6] = tavun_array_push(f[6], f[5]);
        f[2] = tavun_array_push(f[2], f[6]);
    }
    // An intent that is not an array is replaced by an empty one, so the result always carries
    // "extras" and can take further keys, as broadcast_as needs.
    if (type_of(f[0]) != TAVUN_T_ARRAY) f[0] = tavun_new_array();
    f[0] = tavun_array_set(f[0], str("extras"), f[2]);
    return f.leave(f[0]);
}
}  // namespace

namespace {
// Builds two maps under the same names and returns them as the pair [values, tags]; callers pick
// them by index 0 and 1. If a name occurs twice, the later triple wins in both maps, so value and
// tag still belong together. Items that are not an array give two empty maps.
Pval decode_typed_as(Pval called, Pval items) {
    Frame<6> f;
    f.enter_with({items, tavun_new_array(), tavun_new_array()});
    const uint64_t n = type_of(f[0]) == TAVUN_T_ARRAY ? tavun_array_iter_len(f[0]) : 0;
    for (uint64_t i = 0; i < n; i++) {
        f[3] = tavun_array_iter_val(f[0], i);
        f[4] = index(f[3], 0);
        f[5] = decoded_value(called, index(f[3], 1), index(f[3], 2));
        f[1] = tavun_array_set(f[1], key_of(f[4]), f[5]);
        f[2] = tavun_array_set(f[2], key_of(f[4]), index(f[3], 1));
    }
    f[3] = tavun_array_push(tavun_new_array(), f[1]);
    f[3] = tavun_array_push(f[3], f[2]);
    return f.leave(f[3]);
}
}  // namespace

Pval android_done_callback(Pval done) {
    // Null stays null, so the host gets no callback at all rather than a closure around nothing.
    if (is_nothing(done)) return null();
    return closure_of(DONE_HANDLER, done);
}

// The direct entries pass this class's own id, so is_own holds and no subclass method is looked
// up. They fill in no defaults, so android_query sends the limit exactly as given.
Pval android_start(Pval intent, Pval done) { return start_as(own_class(), intent, done); }
Pval android_start_for_result(Pval intent, Pval callback) { return start_for_result_as(own_class(), intent, callback); }
Pval android_broadcast(Pval intent, Pval permission, Pval done) {
    return broadcast_as(own_class(), intent, permission, done);
}
Pval android_query(Pval uri, Pval projection, Pval selection, Pval args, Pval sort, Pval limit) {
    return query_as(own_class(), uri, projection, selection, args, sort, limit);
}
Pval android_encode_intent(Pval intent) { return encode_intent_as(own_class(), intent); }
Pval android_decode_typed(Pval items) { return decode_typed_as(own_class(), items); }

void register_android(uint32_t id) {
    static const char NAME[] = "Tavun\\Native\\Android";
    // Stored before the methods are registered, since is_own compares against it as soon as one of
    // them is called.
    g_class_id.store(id, std::memory_order_relaxed);
    tavun_register_class(id, NAME, sizeof NAME - 1, 0, nullptr, 0, nullptr, 0, 0);
    // The arity counts the leading called class or self as well: start has 3 for (called, intent,
    // done), and listen, which takes no called class, has 1.
    auto method = [id](const char* name, const void* entry, uint32_t arity, uint32_t flags) {
        tavun_register_method_gc(id, name, std::strlen(name), entry, arity, flags, TAVUN_FUNCTION_GC_ABI);
    };
    method("available", reinterpret_cast<const void*>(m_available), 0, 1);
    method("package", reinterpret_cast<const void*>(m_package), 1, 1);
    method("self", reinterpret_cast<const void*>(m_self), 0, 1);
    // 3: static, with the called class first.
    method("start", reinterpret_cast<const void*>(m_start), 3, 3);
    method("startForResult", reinterpret_cast<const void*>(m_start_for_result), 3, 3);
    method("broadcast", reinterpret_cast<const void*>(m_broadcast), 4, 3);
    method("query", reinterpret_cast<const void*>(m_query), 7, 3);
    method("listen", reinterpret_cast<const void*>(m_listen), 1, 1);
    method("extra", reinterpret_cast<const void*>(m_extra), 3, 1);
    method("encodeIntent", reinterpret_cast<const void*>(m_encode_intent), 2, 3);
    method("decodeTyped", reinterpret_cast<const void*>(m_decode_typed), 2, 3);
    method("doneCallback", reinterpret_cast<const void*>(m_done_callback), 1, 1);
    method("__construct", reinterpret_cast<const void*>(m_construct), 1, 0);
    // The arities include the bound callback: 3 for status, error and done, 4 for status, error,
    // result and callback. The intent handler is handed to the host by name with nothing bound, so
    // it has 1.
    register_function(INTENT_HANDLER, intent_handler, 1);
    register_function(DONE_HANDLER, done_handler, 3);
    register_function(RESULT_HANDLER, result_handler, 4);
}

namespace channel_detail {
void reset_android() { state().reset(); }
}  // namespace channel_detail

}  // namespace tavun::native
