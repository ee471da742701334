/*
 * Gives scripts access to XML documents through int handles: `parse` puts a `Document` in a
 * process-wide table and returns its id, and the calls that read or change it take that id, mostly
 * with a node's index. They convert their arguments first, work on the document inside `with_doc`
 * under the table's one lock, copy what they need into plain C++ values, and build the script
 * result after the lock is released. Parse errors and the list of a request's documents sit in the
 * carried `State`, which `end_request` resets while it drops those documents.
 */
#include "xml/api.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arena/arena.h"
#include "diag/diag.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/native_borrow.h"
#include "gc/protocol.h"
#include "gc/trace.h"
#include "unicode/unicode.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "xml/mod.h"
#include "xml/parse.h"
#include "xml/serialize.h"
#include "xml/xpath.h"
#include "support/carried_state.h"

namespace tavun::xml::api {

namespace {

struct DocEntry {
    // Not null while the entry is in the table: `parse` is the one place that inserts, and
    // `end_request` moves the pointer out and erases the entry under a single hold of the lock.
    std::unique_ptr<Document> doc;
};

struct Registry {
    // Guards `docs` and also the contents of the documents in it, since `with_doc` holds it for
    // the whole of its callback.
    std::mutex lock;
    std::unordered_map<int64_t, DocEntry> docs;
};
// Never destroyed: a thread may still use a document during process exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Ids count up from 1 and are not handed out again, so a handle kept past its document's end finds
// nothing instead of some later document.
std::atomic<int64_t> g_next_id{1};

struct State {
    // When set, parse errors are collected in `errors`; when clear, `parse` reports them as
    // warnings at once.
    bool internal = false;
    std::vector<XmlError> errors;
    // The last error of the latest parse that had any, kept in both modes; a parse without errors
    // leaves it as it was.
    std::optional<XmlError> last;
    // Ids that `end_request` must drop. Documents parsed outside a request are not listed here.
    std::vector<int64_t> request_docs;
};

// Reached through the pointer that fiber hand-offs exchange
// (support/carried_state.h).
using CarriedXml = support::CarriedState<State, support::CARRIED_SLOT_XML>;
State& xml_state() { return CarriedXml::get(); }

// ---- argument conversion -----------------------------------------------------

Pval deref(Pval v) {
    // One level is unwrapped; a reference with a zero payload comes back as it is.
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}

std::string str_arg(Pval v) {
    v = deref(v);
    if (value::is_nullish(v)) return {};
    // Repaired here so that names, values and text passed on to a document are valid UTF-8;
    // ill-formed bytes become U+FFFD.
    return value::utf8::lossy(value::string_arg(v));
}

// Keeps a null argument apart from an empty string: callers read the first as "not given" and the
// second as a real filter, name or text.
std::optional<std::string> opt_str(Pval v) {
    v = deref(v);
    if (value::is_nullish(v)) return std::nullopt;
    return str_arg(v);
}

int64_t int_arg(Pval v) { return value::to_int(deref(v)); }

bool flag(Pval v) {
    v = deref(v);
    return !value::is_nullish(v) && value::is_truthy(v);
}

// Runs `f(doc)` under the table's lock when `handle` (an int as PHP
// converts it: a numeric string by its prefix) names a document in the
// table; false otherwise. Any thread may use any document: the one lock
// keeps two threads from meeting in it.
template <class F>
bool with_doc(Pval handle, F&& f) {
    // Converted before the lock is taken. The lock is not recursive, so `f` must not call
    // `with_doc` or anything else that takes it, and references into the document must not outlive
    // `f`.
    int64_t id = int_arg(handle);
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().docs.find(id);
    if (it == registry().docs.end()) return false;
    f(*it->second.doc);
    return true;
}

// Tests the signed value before callers cast it to `NodeId`, so -1 is refused. This is a range
// check only: a node marked as removed still passes.
bool node_ok(const Document& d, int64_t n) { return n >= 0 && static_cast<uint64_t>(n) < d.nodes.size(); }

// ---- result values ------------------------------------------------------------

template <class F>
Pval build(F&& f) {
    // Results that hold strings or arrays are built in here; plain ints, booleans and null are
    // returned without it.
    return gc::with_native_borrow(std::forward<F>(f));
}

Pval str(std::string_view s) { return value::from_str(s); }

Pval list_of(const std::vector<Pval>& items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return value::from_array(a);
}

Pval error_record(const XmlError& e) {
    // The fields have no keys, only positions, so their order is part of the result's form.
    return list_of({value::integer(e.level), value::integer(e.code), value::integer(e.column), str(e.message),
                    value::integer(e.line)});
}

// ---- namespaces of items --------------------------------------------------------

struct ItemNs {
    std::optional<std::string> prefix;
    std::string uri;
};

std::optional<ItemNs> node_ns(const Document& d, NodeId n) {
    std::optional<std::string_view> p = d.prefix(n);
    // A name without a prefix is looked up under the empty prefix, that of the default namespace.
    // A prefix that is not declared gives no namespace at all.
    std::optional<std::string_view> uri = d.lookup_ns(n, p ? *p : std::string_view());
    if (!uri) return std::nullopt;
    ItemNs ns;
    if (p) ns.prefix = std::string(*p);
    ns.uri = std::string(*uri);
    return ns;
}

std::optional<ItemNs> attr_ns(const Document& d, NodeId element, std::string_view name) {
    // An attribute without a prefix is in no namespace, since the default one applies to elements
    // only. A returned item therefore has its prefix set, which `namespaces` relies on when it
    // dereferences it.
    std::optional<std::string_view> p = prefix_part(name);
    if (!p) return std::nullopt;
    std::optional<std::string_view> uri = d.lookup_ns(element, *p);
    if (!uri) return std::nullopt;
    return ItemNs{std::string(*p), std::string(*uri)};
}

bool ns_matches(const std::optional<ItemNs>& item, const std::optional<std::string>& filter, bool is_prefix) {
    // An element in the default namespace "u" matches without a filter and by the URI "u", but by
    // no prefix. Without a filter, an item whose prefix is not declared matches too.
    if (!filter) return !item || !item->prefix;
    if (!item) return false;
    if (!is_prefix) return item->uri == *filter;
    return item->prefix && *item->prefix == *filter;
}

void ensure_ns(Document& d, NodeId element, const std::string& prefix, const std::string& uri) {
    std::optional<std::string_view> found = d.lookup_ns(element, prefix);
    // The prefix already means this URI at the element, so another declaration would only repeat
    // it.
    if (found && *found == uri) return;
    if (d.is_element(element)) d.nodes[element].namespaces.push_back(NsDecl{prefix, uri});
}

// A name a script gives for a new element or attribute: a well-formed XML
// name whose prefix is not "xmlns" (declarations are not written through
// names), and for attributes not "xmlns" itself.
bool script_name_ok(std::string_view name, bool attribute) {
    if (!is_xml_name(name)) return false;
    // A name with no prefix gives an empty optional, which is unequal to "xmlns" and passes.
    if (prefix_part(name) == std::optional<std::string_view>("xmlns")) return false;
    if (attribute && name == "xmlns") return false;
    return true;
}

// ---- the text of a new child --------------------------------------------------------

bool ref_name_char(uint32_t c) { return c == '#' || unicode::is_alphabetic(c) || unicode::is_numeric(c); }

// Decodes the entity references of `text`; on the first bad one reports the
// warning and gives nothing.
std::optional<std::string> decode_entities(const std::string& text, std::string& warning) {
    std::string out;
    // Start of the part not yet handled. For "a &lt; b" the first pass copies "a ", adds the
    // less-than sign and moves on to 6; the second finds no ampersand and copies " b".
    size_t i = 0;
    while (i < text.size()) {
        size_t amp = text.find('&', i);
        if (amp == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, amp - i);
        size_t semi = text.find(';', amp + 1);
        auto bad = [&]() {
            std::string rest = text.substr(amp + 1);
            // A short rest is padded on the left to 15 bytes: for "x & y" the rest is " y", which
            // gets 13 spaces in front.
            if (rest.size() < 15) rest.insert(0, 15 - rest.size(), ' ');
            warning = "SimpleXMLElement::addChild(): unterminated entity reference " + rest;
            return std::nullopt;
        };
        if (semi == std::string::npos) return bad();
        std::string_view name = std::string_view(text).substr(amp + 1, semi - amp - 1);
        if (name.empty()) return bad();
        {
            const char* p = name.data();
            const char* end = p + name.size();
            uint32_t cp = 0;
            while (value::next_utf8_char(p, end, cp))
                if (!ref_name_char(cp)) return bad();
        }
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name[0] == '#') {
            // Only a small x marks hexadecimal: &#x41; gives 4 * 16 + 1 = 65, the letter A, while
            // &#X41; fails at the X, which is no decimal digit.
            bool hex = name.size() > 1 && name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return bad();
            uint64_t v = 0;
            for (char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) return bad();
                v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
                // Tested after each digit, so `v` is below 2^32 before the next multiplication and
                // 64 bits cannot overflow, however many digits there are.
                if (v > 0xFFFFFFFFu) return bad();
            }
            // Any Unicode scalar value is a character of the text, control
            // characters and U+FFFE included; a surrogate or a number past
            // U+10FFFF is a bad reference (never a byte sequence that is no
            // UTF-8). Code 0 adds nothing, as php-cli's SimpleXML drops it.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
            if (v != 0) value::utf8::append(out, static_cast<uint32_t>(v));
        } else {
            return bad();
        }
        // Goes on after the semicolon, so decoded text is not read again: &amp;lt; ends as &lt;
        // and not as a bare less-than sign.
        i = semi + 1;
    }
    return out;
}

// Gives up to three warnings for a record: the message with its line number, the source line
// itself, and a caret under the column. The source is split once up front, as views into `source`,
// and then indexed by record.
void report_parse_warnings(const std::vector<XmlError>& records, std::string_view source, const std::string& label) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t lf = source.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(source.substr(start));
            break;
        }
        lines.push_back(source.substr(start, lf - start));
        start = lf + 1;
    }
    for (const XmlError& e : records) {
        std::string msg = e.message;
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        const char* kind = e.level > 2                          ? "parser error"
                           : e.code >= 200 && e.code <= 299 ? "namespace warning"
                                                            : "parser warning";
        diag::warning(label + ": Entity: line " + std::to_string(e.line) + ": " + kind + " : " + msg);
        // Line numbers count from 1, and 0 is taken as the first line. A record whose line lies
        // past the end of the source gets the message alone.
        size_t index = e.line == 0 ? 0 : e.line - 1;
        if (index >= lines.size()) continue;
        // `source` is the text as it was given to `parse`, so the line may hold ill-formed bytes.
        std::string text = value::utf8::lossy(lines[index]);
        while (!text.empty() && text.back() == '\r') text.pop_back();
        diag::warning(label + ": " + text);
        // Column 5 puts four spaces before the caret; columns 0 and 1 put none.
        diag::warning(label + ": " + std::string(e.column > 1 ? e.column - 1 : 0, ' ') + "^");
    }
}

}  // namespace

// ---- documents and errors --------------------------------------------------------

Pval parse(Pval text_arg, Pval options_arg, Pval label_arg) {
    text_arg = deref(text_arg);
    // A string goes to the parser byte for byte, without the repair `str_arg` makes; other types
    // are converted to text first.
    std::string text = type_code(text_arg) == TAVUN_T_STRING ? std::string(value::string_bytes(text_arg))
                                                             : str_arg(text_arg);
    options_arg = deref(options_arg);
    // Options count only when given as an int; a numeric string such as "4" is read as 0.
    int64_t options = type_code(options_arg) == TAVUN_T_INT ? value::int_of(options_arg) : 0;
    parse::Result r = parse::parse(text, options);
    std::string label = str_arg(label_arg);
    State& s = xml_state();
    // Errors are handled before the document is looked at, so a failed parse returns false with
    // its reasons already stored or reported, and a document can also come back along with errors.
    if (!r.errors.empty()) s.last = r.errors.back();
    if (s.internal) s.errors.insert(s.errors.end(), r.errors.begin(), r.errors.end());
    else report_parse_warnings(r.errors, text, label);
    if (!r.document) return value::boolean(false);

    // The document stays in the table until the end of the request that
    // parsed it, or, parsed outside a request, until the process ends: its
    // handle is a plain int a script may keep in any form. The request is
    // the script thread's (a fiber works inside its thread's request; the
    // arena switch off, no arena scope tells one), and its documents are in
    // the carried state its end drops.
    auto doc = std::make_unique<Document>(std::move(*r.document));
    bool in_request = arena::script_request_active();
    int64_t id = g_next_id.fetch_add(1);
    {
        // The document was moved to the heap before this, so the lock covers just the insertion.
        std::lock_guard<std::mutex> g(registry().lock);
        registry().docs.emplace(id, DocEntry{std::move(doc)});
    }
    if (in_request) s.request_docs.push_back(id);
    return value::integer(id);
}

Pval root(Pval doc) {
    // -1 stands for both an unknown handle and a document without a root.
    int64_t r = -1;
    with_doc(doc, [&](Document& d) {
        if (d.root) r = static_cast<int64_t>(*d.root);
    });
    return value::integer(r);
}

Pval to_string(Pval doc, Pval node, Pval whole_arg) {
    int64_t n = int_arg(node);
    bool whole = flag(whole_arg);
    std::string out;
    with_doc(doc, [&](Document& d) {
        // `whole` wins over the node, whose index is then not checked.
        if (whole) out = serialize::document(d);
        else if (node_ok(d, n)) out = serialize::fragment(d, static_cast<NodeId>(n));
    });
    return build([&] { return str(out); });
}

Pval internal_errors(Pval on) {
    State& s = xml_state();
    bool before = s.internal;
    on = deref(on);
    // Null only asks for the setting. A false value drops the collected errors but leaves `last`,
    // which `clear_errors` resets.
    if (!value::is_nullish(on)) {
        s.internal = value::is_truthy(on);
        if (!s.internal) s.errors.clear();
    }
    return value::boolean(before);
}

Pval errors() {
    std::vector<XmlError> copy = xml_state().errors;
    return build([&] {
        TavunArray a = TavunArray::with_capacity(copy.size());
        for (const XmlError& e : copy) a.push(error_record(e));
        return value::from_array(a);
    });
}

Pval last_error() {
    std::optional<XmlError> last = xml_state().last;
    if (!last) return value::boolean(false);
    return build([&] { return error_record(*last); });
}

Pval clear_errors() {
    xml_state().errors.clear();
    xml_state().last.reset();
    return value::null();
}

// ---- reading ---------------------------------------------------------------------------

Pval children(Pval doc, Pval node, Pval ns_arg, Pval is_prefix_arg, Pval name_arg) {
    int64_t n = int_arg(node);
    std::optional<std::string> filter = opt_str(ns_arg);
    bool is_prefix = flag(is_prefix_arg);
    std::optional<std::string> name = opt_str(name_arg);
    std::vector<NodeId> out;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n)) return;
        for (NodeId c : d.element_children(static_cast<NodeId>(n))) {
            // Compares the local part, so "item" also finds p:item; the namespace filter on the
            // next line then decides whether that prefix is wanted.
            if (name && d.local_name(c) != *name) continue;
            if (!ns_matches(node_ns(d, c), filter, is_prefix)) continue;
            out.push_back(c);
        }
    });
    return build([&] {
        TavunArray a = TavunArray::with_capacity(out.size());
        for (NodeId c : out) a.push(value::integer(static_cast<int64_t>(c)));
        return value::from_array(a);
    });
}

Pval parent(Pval doc, Pval node) {
    int64_t n = int_arg(node);
    // -1 covers an unknown handle, an unknown node and a node without a parent.
    int64_t r = -1;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n)) return;
        if (std::optional<NodeId> p = d.nodes[static_cast<NodeId>(n)].parent) r = static_cast<int64_t>(*p);
    });
    return value::integer(r);
}

Pval info(Pval doc, Pval node) {
    int64_t n = int_arg(node);
    bool found = false;
    std::string local;
    std::optional<std::string> prefix, uri;
    bool element = false, live = false;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n)) return;
        NodeId id = static_cast<NodeId>(n);
        found = true;
        // The document hands out views, so the text is copied before the lock is released and
        // another thread can change the document.
        local = std::string(d.local_name(id));
        if (std::optional<std::string_view> p = d.prefix(id)) prefix = std::string(*p);
        if (std::optional<ItemNs> ns = node_ns(d, id)) uri = ns->uri;
        element = d.nodes[id].kind == NodeKind::Element;
        // A removed node still gives a record, with `live` false; a plain false result is kept for
        // a handle or index that names nothing.
        live = !d.nodes[id].removed;
    });
    if (!found) return value::boolean(false);
    return build([&] {
        return list_of({str(local), prefix ? str(*prefix) : value::null(), uri ? str(*uri) : value::null(),
                        value::boolean(element), value::boolean(live)});
    });
}

Pval attrs(Pval doc, Pval node, Pval ns_arg, Pval is_prefix_arg) {
    int64_t n = int_arg(node);
    std::optional<std::string> filter = opt_str(ns_arg);
    bool is_prefix = flag(is_prefix_arg);
    std::vector<Attr> out;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n) || !d.is_element(static_cast<NodeId>(n))) return;
        NodeId id = static_cast<NodeId>(n);
        for (const Attr& a : d.nodes[id].attrs)
            if (ns_matches(attr_ns(d, id, a.name), filter, is_prefix)) out.push_back(a);
    });
    return build([&] {
        TavunArray list = TavunArray::with_capacity(out.size());
        // The full name comes first because `set_attr` and `remove_attr` match on it, prefix
        // included.
        for (const Attr& a : out) list.push(list_of({str(a.name), str(local_part(a.name)), str(a.value)}));
        return value::from_array(list);
    });
}

Pval namespaces(Pval doc, Pval node, Pval recursive_arg, Pval declared_arg) {
    int64_t n = int_arg(node);
    bool recursive = flag(recursive_arg);
    bool declared = flag(declared_arg);
    std::vector<std::pair<std::string, std::string>> out;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n)) return;
        // The first URI seen for a prefix wins. If p means "1" on an outer element and "2" on a
        // nested one, the result maps p to "1".
        auto add = [&](const std::string& prefix, const std::string& uri) {
            for (const auto& [p, u] : out)
                if (p == prefix) return;
            out.emplace_back(prefix, uri);
        };
        // An explicit stack, so deep nesting uses heap memory and not the call stack.
        std::vector<NodeId> stack{static_cast<NodeId>(n)};
        while (!stack.empty()) {
            NodeId id = stack.back();
            stack.pop_back();
            const Node& x = d.nodes[id];
            if (declared) {
                if (x.kind == NodeKind::Element)
                    for (const NsDecl& decl : x.namespaces) add(decl.prefix, decl.uri);
            } else {
                // In this mode only namespaces in use count: that of the node's own name and those
                // of its attributes' prefixes. A prefix declared but not used is left out.
                if (std::optional<ItemNs> ns = node_ns(d, id)) add(ns->prefix.value_or(""), ns->uri);
                if (x.kind == NodeKind::Element)
                    for (const Attr& a : x.attrs)
                        if (std::optional<ItemNs> ns = attr_ns(d, id, a.name)) add(*ns->prefix, ns->uri);
            }
            if (recursive) {
                std::vector<NodeId> kids = d.element_children(id);
                // Pushed last to first so that they are popped in document order, which `add`
                // depends on to keep the earliest URI.
                for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
            }
        }
    });
    return build([&] {
        TavunArray a = TavunArray::with_capacity(out.size());
        // The default namespace goes in under the empty string as its key.
        for (const auto& [p, u] : out) a.set(str(p), str(u));
        return value::from_array(a);
    });
}

Pval text(Pval doc, Pval node) {
    int64_t n = int_arg(node);
    std::string out;
    with_doc(doc, [&](Document& d) {
        if (node_ok(d, n)) out = d.direct_text(static_cast<NodeId>(n));
    });
    return build([&] { return str(out); });
}

Pval plain_text(Pval doc, Pval node) {
    int64_t n = int_arg(node);
    std::string out;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n) || !d.is_element(static_cast<NodeId>(n))) return;
        // Joins the node's own text children and does not go deeper: "x", then a child element
        // holding "y", then "z" gives "xz".
        for (NodeId c : d.nodes[static_cast<NodeId>(n)].children)
            if (d.valid(c) && d.nodes[c].kind == NodeKind::Text) out += d.nodes[c].text;
    });
    return build([&] { return str(out); });
}

Pval xpath(Pval doc, Pval node, Pval expression_arg, Pval bindings_arg) {
    int64_t n = int_arg(node);
    std::string expression = str_arg(expression_arg);
    std::vector<std::pair<std::string, std::string>> given;
    bindings_arg = deref(bindings_arg);
    // Anything but an array means no extra bindings. The entries are copied before the lock is
    // taken.
    if (type_code(bindings_arg) == TAVUN_T_ARRAY && bindings_arg.payload) {
        for (const Entry& e : value::array_block(bindings_arg)->entries)
            given.emplace_back(str_arg(e.key), str_arg(e.value));
    }
    // One hit: kind 0 is an element by its node index, kind 1 an attribute by its element's index
    // and its full name.
    struct Item {
        int kind;
        int64_t node;
        std::string name;
    };
    std::vector<Item> items;
    bool ok = false;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n)) return;
        NodeId ctx = static_cast<NodeId>(n);
        xpath::Bindings b;
        auto bound = [&](const std::string& p) {
            for (const auto& [q, u] : b)
                if (q == p) return true;
            return false;
        };
        std::optional<NodeId> at = ctx;
        // Climbs from the context node, so the nearest declaration of a prefix is taken and outer
        // ones are passed over. The step count ends the climb even if parent links formed a loop.
        for (size_t steps = 0; at && d.valid(*at) && steps <= d.nodes.size(); steps++) {
            // The default namespace is left out, because an unprefixed name in XPath 1.0 means no
            // namespace; a script reaches such elements by binding a prefix of its own.
            for (const NsDecl& decl : d.nodes[*at].namespaces)
                if (!decl.prefix.empty() && !bound(decl.prefix)) b.emplace_back(decl.prefix, decl.uri);
            at = d.nodes[*at].parent;
        }
        for (const auto& entry : given) {
            // A binding from the script replaces the one in scope, and a later entry with the same
            // prefix replaces an earlier one.
            std::erase_if(b, [&](const auto& pair) { return pair.first == entry.first; });
            b.push_back(entry);
        }
        support::TextResult<xpath::Value> v = xpath::evaluate(d, b, xpath::XNode{xpath::XNode::Node, ctx, 0}, expression);
        // `ok` stays false here, as it does for an unknown document or node, and all three end in
        // the same warning.
        if (!v) return;
        ok = true;
        // A valid expression that gives a number, a string or a boolean is no error: count(//a)
        // returns an empty array.
        if (v->kind != xpath::Value::NodeSet) return;
        for (const xpath::XNode& x : v->nodes) {
            switch (x.kind) {
                case xpath::XNode::Root:
                    if (d.root) items.push_back(Item{0, static_cast<int64_t>(*d.root), {}});
                    break;
                case xpath::XNode::Node:
                    // A node that is no element, such as text, is given as its parent. Repeats are
                    // not dropped: two selected text nodes of one element list that element twice.
                    if (d.nodes[x.id].kind == NodeKind::Element) items.push_back(Item{0, static_cast<int64_t>(x.id), {}});
                    else if (std::optional<NodeId> p = d.nodes[x.id].parent)
                        items.push_back(Item{0, static_cast<int64_t>(*p), {}});
                    break;
                case xpath::XNode::Attribute:
                    // Kept by name and not by index, since the index could shift if an attribute
                    // is removed after the lock is released.
                    items.push_back(Item{1, static_cast<int64_t>(x.id), d.nodes[x.id].attrs[x.attr].name});
                    break;
            }
        }
    });
    if (!ok) {
        diag::warning("SimpleXMLElement::xpath(): Invalid expression");
        return value::boolean(false);
    }
    return build([&] {
        TavunArray a = TavunArray::with_capacity(items.size());
        for (const Item& it : items) {
            if (it.kind == 0) a.push(list_of({value::integer(0), value::integer(it.node)}));
            else a.push(list_of({value::integer(1), value::integer(it.node), str(it.name)}));
        }
        return value::from_array(a);
    });
}

// ---- changing ----------------------------------------------------------------------------

Pval add_child(Pval doc, Pval parent_arg, Pval name_arg, Pval text_arg, Pval ns_arg) {
    int64_t p = int_arg(parent_arg);
    std::string name = str_arg(name_arg);
    std::optional<std::string> ns = opt_str(ns_arg);
    std::optional<std::string> raw_text = opt_str(text_arg);
    std::string decoded;
    // A bad entity reference costs only the text: the warning is given and the child is still
    // added, without text.
    if (raw_text) {
        std::string warning;
        std::optional<std::string> d = decode_entities(*raw_text, warning);
        if (d) decoded = std::move(*d);
        else diag::warning(warning);
    }
    // A name that is no XML name would write markup of its own ("a><x").
    if (!script_name_ok(name, false)) {
        diag::warning("SimpleXMLElement::addChild(): Element name is not a valid XML name");
        return value::boolean(false);
    }
    int64_t made = -1;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, p)) return;
        NodeId parent = static_cast<NodeId>(p);
        std::string full = name;
        // Without a namespace the child takes its parent's prefix: "item" under p:list becomes
        // p:item, while "q:item" stays. With one given, the name is used as it stands.
        if (!ns) {
            std::optional<std::string_view> pp = d.prefix(parent);
            if (pp && name.find(':') == std::string::npos) full = std::string(*pp) + ":" + name;
        }
        NodeId id = d.append_child(parent, element_node(full));
        if (ns) {
            std::optional<std::string_view> pre = prefix_part(full);
            // Runs after the append, because the lookup starts at the new node and needs its place
            // in the tree to find a declaration on an ancestor.
            ensure_ns(d, id, pre ? std::string(*pre) : std::string(), *ns);
        }
        if (!decoded.empty()) d.append_child(id, text_node(decoded));
        made = static_cast<int64_t>(id);
    });
    // Still -1 when the handle or the parent index named nothing.
    if (made < 0) return value::boolean(false);
    return value::integer(made);
}

Pval set_text(Pval doc, Pval node, Pval text_arg) {
    int64_t n = int_arg(node);
    std::string t = str_arg(text_arg);
    with_doc(doc, [&](Document& d) {
        if (node_ok(d, n)) d.set_text(static_cast<NodeId>(n), std::move(t));
    });
    return value::null();
}

Pval set_attr(Pval doc, Pval node, Pval name_arg, Pval value_arg, Pval ns_arg, Pval keep_arg) {
    int64_t n = int_arg(node);
    std::string name = str_arg(name_arg);
    std::string val = str_arg(value_arg);
    std::optional<std::string> ns = opt_str(ns_arg);
    bool keep = flag(keep_arg);
    if (!script_name_ok(name, true)) {
        diag::warning("SimpleXMLElement::addAttribute(): Attribute name is not a valid XML name");
        return value::boolean(false);
    }
    bool changed = false;
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n)) return;
        NodeId id = static_cast<NodeId>(n);
        if (ns) {
            // An attribute gets a namespace only through a prefix, so `ns` has no effect on an
            // unprefixed name.
            if (std::optional<std::string_view> pre = prefix_part(name)) ensure_ns(d, id, std::string(*pre), *ns);
        }
        if (!d.is_element(id)) return;
        for (Attr& a : d.nodes[id].attrs) {
            // Full names are compared, so "p:id" and "id" are two attributes. With `keep`, an
            // existing one is left alone and the result is false.
            if (a.name != name) continue;
            if (!keep) {
                a.value = val;
                changed = true;
            }
            return;
        }
        d.nodes[id].attrs.push_back(Attr{name, val});
        changed = true;
    });
    return value::boolean(changed);
}

Pval remove_attr(Pval doc, Pval node, Pval name_arg) {
    int64_t n = int_arg(node);
    std::string name = str_arg(name_arg);
    with_doc(doc, [&](Document& d) {
        if (!node_ok(d, n) || !d.is_element(static_cast<NodeId>(n))) return;
        // A name that is not there changes nothing, and the script is not told.
        std::erase_if(d.nodes[static_cast<NodeId>(n)].attrs, [&](const Attr& a) { return a.name == name; });
    });
    return value::null();
}

Pval remove(Pval doc, Pval node) {
    int64_t n = int_arg(node);
    with_doc(doc, [&](Document& d) {
        if (node_ok(d, n)) d.detach(static_cast<NodeId>(n));
    });
    return value::null();
}

// ---- lifetime ---------------------------------------------------------------------------

void end_request() {
    State& s = xml_state();
    std::vector<int64_t> ids = std::move(s.request_docs);
    // A moved-from vector has no promised content, hence the explicit clear.
    s.request_docs.clear();
    s.internal = false;
    s.errors.clear();
    s.last.reset();
    // Comes after the resets, so a request that parsed nothing successfully still loses its errors
    // and its setting.
    if (ids.empty()) return;
    // Declared outside the lock's scope, so the documents are freed after it is released and other
    // threads do not wait for that.
    std::vector<std::unique_ptr<Document>> gone;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        for (int64_t id : ids) {
            auto it = registry().docs.find(id);
            if (it == registry().docs.end()) continue;
            gone.push_back(std::move(it->second.doc));
            registry().docs.erase(it);
        }
    }
}

// The whole `State` changes hands here, so the error setting and the request's document list go
// with it while the document table stays shared.
void exchange_state(void** box) { CarriedXml::exchange(box); }
void discard_state(void* box) { CarriedXml::discard(box); }

size_t live_documents() {
    // Counts documents parsed outside a request too; `end_request` does not drop those, so the
    // number need not fall to 0 between requests.
    std::lock_guard<std::mutex> g(registry().lock);
    return registry().docs.size();
}

}  // namespace tavun::xml::api
