// The XPath evaluator: values and their conversions, expressions, location
// steps and axes, and the function library.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "support/decimal.h"
#include "support/work_count.h"
#include "unicode/unicode.h"
#include "value/utf8.h"
#include "xml/xpath.h"

namespace tavun::xml::xpath {

using support::TextError;
using support::TextResult;

namespace {

bool ws(uint32_t c) { return value::utf8::is_white_space(c); }

std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const char* before = p;
        uint32_t cp = 0;
        value::next_utf8_char(p, end, cp);
        // Steps over one byte if the decoder did not move, so malformed input cannot stall the
        // loop.
        if (p == before) p++;
        out.push_back(cp);
    }
    return out;
}

std::string from_code_points(const std::vector<uint32_t>& cps, size_t from, size_t to) {
    std::string out;
    // Values from 0x110000 up are no code points and are written as U+FFFD. The range is
    // half-open: `to` itself is excluded.
    for (size_t i = from; i < to; i++) value::utf8::append(out, cps[i] < 0x110000 ? cps[i] : 0xFFFD);
    return out;
}

// Trims White_Space at both ends (on code points).
std::string_view trim(std::string_view s) {
    std::vector<uint32_t> cps;
    const char* p = s.data();
    const char* end = p + s.size();
    // `first == end` doubles as the mark for "no visible character yet", and `last` moves past
    // each non-space character. White space inside the text is therefore kept, and input of white
    // space alone gives an empty view. The result points into `s` and must not outlive it.
    const char* first = end;
    const char* last = p;
    while (p < end) {
        const char* before = p;
        uint32_t cp = 0;
        value::next_utf8_char(p, end, cp);
        if (p == before) p++;
        if (!ws(cp)) {
            if (first == end) first = before;
            last = p;
        }
    }
    if (first == end) return {};
    return std::string_view(first, static_cast<size_t>(last - first));
}

}  // namespace

double str_to_number(std::string_view s) {
    std::string_view t = trim(s);
    // `strtod` alone would accept a numeric prefix and hexadecimal forms, so the whole trimmed
    // text has to pass the syntax check first. Empty text is NaN, not 0.
    if (t.empty() || !support::decimal_syntax(t)) return std::numeric_limits<double>::quiet_NaN();
    // `strtod` needs a terminating NUL, which a view into a larger string does not have.
    std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);
}

// Writes a number without an exponent. Integers take a short path; other values are printed as the
// shortest digits that read back to the same double, and the decimal point is then placed by hand.
std::string number_string(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // Below 1e15 the cast to `int64_t` cannot overflow. It also drops the sign of negative zero,
    // which prints as "0".
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e + 1);
    // The digits without their point, from which three layouts follow. 0.00012 is 1.2e-04, so
    // digits "12" and point -3 give "0." + "000" + "12". 12.5 has digits "125" and point 2, giving
    // "12.5". 1.5e20 has digits "15" and point 21, so 19 zeros are appended.
    std::string digits;
    for (size_t i = 0; i < e; i++)
        if (sci[i] != '.') digits += sci[i];
    // digits d1 d2 ... with the point after d1 shifted by the exponent.
    int point = 1 + exponent;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return negative ? "-" + out : out;
}

// A string is true by being non-empty, whatever it says: "0" and "false" are both true. Zero and
// NaN are false, and a node-set is judged by its size, not by the text of its nodes.
bool to_boolean(const Value& v) {
    switch (v.kind) {
        case Value::NodeSet: return !v.nodes.empty();
        case Value::Boolean: return v.boolean;
        case Value::Number: return v.number != 0 && !std::isnan(v.number);
        case Value::String: return !v.string.empty();
    }
    return false;
}

namespace {

using Key = std::pair<size_t, size_t>;

// Keeps NO_POSITION from wrapping round to 0, which would make a node without a position sort
// level with the root.
size_t plus_one(size_t x) { return x == NO_POSITION ? NO_POSITION : x + 1; }

// Key that sorts nodes into document order. The root is {0, 0}; an element of rank 3 is {4, 0},
// its first two attributes are {4, 1} and {4, 2}, and the node of rank 4 is {5, 0}. Attributes
// thus fall after their element and before its children.
Key sort_key(const std::vector<size_t>& order, const XNode& n) {
    auto pos = [&](NodeId id) { return id < order.size() ? order[id] : NO_POSITION; };
    switch (n.kind) {
        case XNode::Root: return {0, 0};
        case XNode::Node: return {plus_one(pos(n.id)), 0};
        case XNode::Attribute: return {plus_one(pos(n.id)), plus_one(n.attr)};
    }
    return {0, 0};
}

const std::string EMPTY;

// The first binding of a prefix wins. An absent prefix gives nullopt, which differs from a prefix
// bound to an empty URI. The view points into the bindings.
std::optional<std::string_view> ns_lookup(const Bindings& b, std::string_view prefix) {
    for (const auto& [p, u] : b)
        if (p == prefix) return std::string_view(u);
    return std::nullopt;
}

// State of one evaluation. It borrows the document and the bindings, and its caches are indexed by
// node id or by rank, so the tree must not change while an object of this class is in use.
// Expressions go in through `eval`; location steps run through `apply_steps`, and comparisons
// through `compare`.
class Ctx {
public:
    Ctx(const Document& doc, const Bindings& bindings) : doc_(doc), bindings_(bindings), order_(doc.order()) {}

    TextResult<Value> eval(const Expr& e, const XNode& node, size_t pos, size_t size);

private:
    const Document& doc_;
    const Bindings& bindings_;
    // Rank of each node by id. An id past the end or marked NO_POSITION has no place in document
    // order, and the axes that use ranks check for both.
    std::vector<size_t> order_;
    // Every node reachable from the root in document order (index = rank),
    // and the rank of the last descendant of each; built on first use by
    // the following and preceding axes.
    std::vector<NodeId> all_;
    std::vector<size_t> last_desc_;
    bool all_built_ = false;

    // The namespace URI of each element's own name, found once: a lookup
    // that meets an ancestor with the same prefix and no declaration of it
    // on the way takes that ancestor's answer, so a deep chain of elements
    // costs one step each instead of a walk to the root each.
    std::vector<uint8_t> ns_state_;  // 0 not yet known, 1 none, 2 ns_val_
    std::vector<std::string_view> ns_val_;

    // Resolves the prefix of the element's own name, with the empty prefix standing for the
    // default namespace. The outcome is cached either way, so a name without a namespace is not
    // searched for again.
    std::optional<std::string_view> element_ns(NodeId id) {
        if (ns_state_.empty()) {
            ns_state_.assign(doc_.nodes.size(), 0);
            ns_val_.assign(doc_.nodes.size(), {});
        }
        if (ns_state_[id]) return ns_state_[id] == 2 ? std::optional<std::string_view>(ns_val_[id]) : std::nullopt;
        std::optional<std::string_view> p = doc_.prefix(id);
        std::string_view want = p ? *p : std::string_view();
        std::optional<std::string_view> found;
        // The prefix "xml" is bound by the namespaces standard itself and needs no declaration in
        // the document.
        if (want == "xml") {
            found = XML_NAMESPACE;
        } else {
            std::optional<NodeId> at = id;
            // The step count ends the walk even if parent links formed a loop; a real chain of
            // ancestors cannot be longer than the number of nodes.
            for (size_t steps = 0; at && doc_.valid(*at) && steps <= doc_.nodes.size(); steps++) {
                const Node& node = doc_.nodes[*at];
                if (node.kind == NodeKind::Element) {
                    bool declared = false;
                    for (const NsDecl& d : node.namespaces) {
                        if (d.prefix != want) continue;
                        // A matching declaration ends the search even when its URI is empty:
                        // `xmlns=""` cancels an outer default namespace, so looking further up
                        // would find a binding no longer in force.
                        declared = true;
                        if (!d.uri.empty()) found = std::string_view(d.uri);
                        break;
                    }
                    if (declared) break;
                    if (*at != id && ns_state_[*at]) {
                        std::optional<std::string_view> ap = doc_.prefix(*at);
                        // An ancestor's cached answer may be taken only when its own prefix is the
                        // wanted one. For `<p:a><q:b><p:c/></q:b></p:a>`, the lookup for c passes
                        // over b and takes the answer of a, if that is already known.
                        if ((ap ? *ap : std::string_view()) == want) {
                            if (ns_state_[*at] == 2) found = ns_val_[*at];
                            break;
                        }
                    }
                }
                at = node.parent;
            }
        }
        ns_state_[id] = found ? 2 : 1;
        if (found) ns_val_[id] = *found;
        return found;
    }

    Key key(const XNode& n) const { return sort_key(order_, n); }

    // Puts a list into document order and removes duplicates, as a node-set requires. Later code
    // depends on it: the string-value of a node-set is that of its first entry.
    void sort(std::vector<XNode>& list) const {
        if (list.size() < 2) return;
        // Already in document order without duplicates (a forward axis from
        // one node, the children of nodes in order): nothing to do.
        bool ordered = true;
        // The comparison is strict, so a list with two equal neighbours does not count as ordered
        // and goes on to the removal of duplicates.
        for (size_t k = 1; k < list.size() && ordered; k++) ordered = key(list[k - 1]) < key(list[k]);
        if (ordered) return;
        std::stable_sort(list.begin(), list.end(), [&](const XNode& a, const XNode& b) { return key(a) < key(b); });
        size_t w = 1;
        for (size_t r = 1; r < list.size(); r++)
            if (!(list[r] == list[w - 1])) list[w++] = list[r];
        list.resize(w);
    }

    // Attributes, text and other leaves have no children here. Child ids that name no node are
    // dropped, so callers can index `doc_.nodes` with the results.
    std::vector<XNode> children_of(const XNode& n) const {
        std::vector<XNode> out;
        const std::vector<NodeId>* kids = nullptr;
        if (n.kind == XNode::Root) kids = &doc_.top_level;
        else if (n.kind == XNode::Node && doc_.is_element(n.id)) kids = &doc_.nodes[n.id].children;
        if (kids)
            for (NodeId c : *kids)
                if (doc_.valid(c)) out.push_back(XNode{XNode::Node, c, 0});
        return out;
    }

    // Appends everything below `n` in pre-order, without `n` itself. Attributes are not
    // descendants and do not appear.
    void descendants(const XNode& n, std::vector<XNode>& out) const {
        std::vector<std::pair<const std::vector<NodeId>*, size_t>> stack;
        if (n.kind == XNode::Root) stack.emplace_back(&doc_.top_level, 0);
        else if (n.kind == XNode::Node && doc_.is_element(n.id)) stack.emplace_back(&doc_.nodes[n.id].children, 0);
        while (!stack.empty()) {
            auto& [kids, next] = stack.back();
            if (next >= kids->size()) {
                stack.pop_back();
                continue;
            }
            // `next` is advanced before a child list is pushed, both to resume at the following
            // sibling and because the push may invalidate `kids` and `next`.
            NodeId c = (*kids)[next++];
            if (!doc_.valid(c)) continue;
            out.push_back(XNode{XNode::Node, c, 0});
            // A tree cannot be deeper than its number of nodes, so the size test takes effect only
            // for child lists that lead back into themselves.
            if (doc_.nodes[c].kind == NodeKind::Element && !doc_.nodes[c].children.empty() &&
                stack.size() <= doc_.nodes.size())
                stack.emplace_back(&doc_.nodes[c].children, 0);
        }
    }

    // The axes index `all_` and `last_desc_` with ranks from `order_`, so this traversal must
    // number the nodes just as `Document::order` does.
    void build_all() {
        if (all_built_) return;
        all_built_ = true;
        std::vector<XNode> list;
        descendants(XNode{}, list);
        all_.reserve(list.size());
        for (const XNode& x : list) all_.push_back(x.id);
        // With ranks 0..n-1 in pre-order, a node's subtree ends where the
        // next node at its own depth or above begins.
        last_desc_.assign(all_.size(), 0);
        std::vector<size_t> open;  // ranks of the ancestors of the current node
        for (size_t r = 0; r < all_.size(); r++) {
            std::optional<NodeId> parent = doc_.nodes[all_[r]].parent;
            // Closes the nodes that are not the parent of the current one. For a(b(c), d) the
            // ranks are 0 to 3: reaching d at rank 3 closes c and b with last descendant 2, while
            // a stays open and gets 3 at the end.
            while (!open.empty() && (!parent || all_[open.back()] != *parent)) {
                last_desc_[open.back()] = r - 1;
                open.pop_back();
            }
            open.push_back(r);
        }
        while (!open.empty()) {
            last_desc_[open.back()] = all_.size() - 1;
            open.pop_back();
        }
    }

    std::optional<XNode> parent_of(const XNode& n) const {
        switch (n.kind) {
            case XNode::Root: return std::nullopt;
            // An attribute has its element as parent although it is not among that element's
            // children, so going up and down again does not lead back to it.
            case XNode::Attribute: return XNode{XNode::Node, n.id, 0};
            case XNode::Node: {
                if (!doc_.valid(n.id)) return std::nullopt;
                std::optional<NodeId> p = doc_.nodes[n.id].parent;
                if (p && doc_.valid(*p)) return XNode{XNode::Node, *p, 0};
                // A node without a valid parent hangs directly below the document root, which is
                // how top-level nodes reach it.
                return XNode{};
            }
        }
        return std::nullopt;
    }

    // Nearest ancestor first, the document root last. The bound on the length stops the walk if
    // parent links formed a loop.
    std::vector<XNode> ancestors(const XNode& n) const {
        std::vector<XNode> out;
        std::optional<XNode> p = parent_of(n);
        while (p && out.size() <= doc_.nodes.size() + 1) {
            out.push_back(*p);
            p = parent_of(*p);
        }
        return out;
    }

    // Lists the nodes of an axis from one context node, in the order in which predicates count
    // them. Reverse axes (ancestors, preceding, preceding siblings) therefore run from the nearest
    // node outwards, and `ancestor::*[1]` is the parent element. `apply_steps` restores document
    // order afterwards.
    std::vector<XNode> axis_list(Axis axis, const XNode& c) {
        std::vector<XNode> out;
        switch (axis) {
            case Axis::Child: return children_of(c);
            case Axis::Descendant: descendants(c, out); return out;
            case Axis::DescendantOrSelf:
                out.push_back(c);
                descendants(c, out);
                return out;
            case Axis::Self: out.push_back(c); return out;
            case Axis::Parent:
                if (std::optional<XNode> p = parent_of(c)) out.push_back(*p);
                return out;
            case Axis::Ancestor: return ancestors(c);
            case Axis::AncestorOrSelf:
                out.push_back(c);
                for (const XNode& a : ancestors(c)) out.push_back(a);
                return out;
            case Axis::FollowingSibling:
            case Axis::PrecedingSibling: {
                // Attributes have no siblings. Top-level nodes do, because `parent_of` gives them
                // the document root and `children_of` lists its children.
                if (c.kind != XNode::Node) return out;
                std::optional<XNode> p = parent_of(c);
                if (!p) return out;
                std::vector<XNode> sibs = children_of(*p);
                auto it = std::find(sibs.begin(), sibs.end(), c);
                if (it == sibs.end()) return out;
                if (axis == Axis::FollowingSibling) out.assign(it + 1, sibs.end());
                else out.assign(std::make_reverse_iterator(it), sibs.rend());
                return out;
            }
            case Axis::Following: {
                build_all();
                size_t from = 0;
                if (c.kind == XNode::Root) return out;
                size_t rank = c.id < order_.size() ? order_[c.id] : NO_POSITION;
                if (rank == NO_POSITION) return out;
                // After a node, its whole subtree is skipped, since descendants do not count as
                // following. An attribute precedes its element's children, so for it the list
                // begins right after the element. With a of rank 0 and last descendant 4,
                // following starts at 5 for a and at 1 for an attribute of a.
                from = c.kind == XNode::Attribute ? rank + 1 : last_desc_[rank] + 1;
                for (size_t r = from; r < all_.size(); r++) out.push_back(XNode{XNode::Node, all_[r], 0});
                return out;
            }
            case Axis::Preceding: {
                build_all();
                if (c.kind == XNode::Root) return out;
                size_t rank = c.id < order_.size() ? order_[c.id] : NO_POSITION;
                // Nodes before c: before its element for an attribute, all
                // of them for a node outside the tree.
                size_t stop = rank == NO_POSITION ? all_.size() : rank + (c.kind == XNode::Attribute ? 1 : 0);
                std::vector<XNode> anc = ancestors(c);
                if (c.kind == XNode::Attribute) anc.push_back(XNode{XNode::Node, c.id, 0});
                // Walks the ranks downwards so that the nearest node comes first. Ancestors begin
                // before `c` but still contain it, so they are left out. The form `r-- > 0` ends
                // cleanly at an unsigned 0 and does nothing when `stop` is 0.
                for (size_t r = stop; r-- > 0;) {
                    XNode x{XNode::Node, all_[r], 0};
                    if (std::find(anc.begin(), anc.end(), x) == anc.end()) out.push_back(x);
                }
                return out;
            }
            case Axis::Attribute:
                if (c.kind == XNode::Node && doc_.is_element(c.id))
                    for (size_t k = 0; k < doc_.nodes[c.id].attrs.size(); k++)
                        out.push_back(XNode{XNode::Attribute, c.id, k});
                return out;
        }
        return out;
    }

    // Decides whether a node of an axis meets the node test. Prefixes are compared by namespace
    // URI, never by spelling: the expression's prefix is resolved through the bindings, the node's
    // through the document. A prefix missing from the bindings matches nothing and raises no
    // error.
    bool passes(const NodeTest& t, Axis axis, const XNode& x) {
        if (x.kind == XNode::Root) return t.kind == NodeTest::NodeTypeTest;
        if (x.kind == XNode::Attribute) {
            const std::string& name = doc_.nodes[x.id].attrs[x.attr].name;
            switch (t.kind) {
                case NodeTest::NodeTypeTest: return true;
                case NodeTest::AnyTest:
                case NodeTest::NameTest: {
                    // A name or "*" means elements except on the attribute axis, so `self::*` on
                    // an attribute selects nothing, while `self::node()` keeps it.
                    if (axis != Axis::Attribute) return false;
                    if (!t.prefix) {
                        if (t.kind == NodeTest::AnyTest) return true;
                        // A name without prefix matches only attributes without prefix; the
                        // default namespace does not apply to attributes, so no URI is looked up.
                        return name.find(':') == std::string::npos && name == t.local;
                    }
                    std::optional<std::string_view> u = ns_lookup(bindings_, *t.prefix);
                    if (!u) return false;
                    std::optional<std::string_view> p = prefix_part(name);
                    if (!p) return false;
                    if (t.kind == NodeTest::NameTest && local_part(name) != t.local) return false;
                    std::optional<std::string_view> uri = doc_.lookup_ns(x.id, *p);
                    return uri && *uri == *u;
                }
                default: return false;
            }
        }
        const Node& n = doc_.nodes[x.id];
        switch (t.kind) {
            case NodeTest::NodeTypeTest: return true;
            case NodeTest::TextTest: return n.kind == NodeKind::Text || n.kind == NodeKind::CData;
            case NodeTest::CommentTest: return n.kind == NodeKind::Comment;
            case NodeTest::PiTest:
                return n.kind == NodeKind::ProcessingInstruction && (!t.target || *t.target == n.name);
            case NodeTest::AnyTest:
            case NodeTest::NameTest: {
                if (n.kind != NodeKind::Element) return false;
                // The local name is tested first because it is cheap and rejects nodes before a
                // namespace lookup is needed.
                if (t.kind == NodeTest::NameTest && doc_.local_name(x.id) != t.local) return false;
                if (t.kind == NodeTest::AnyTest && !t.prefix) return true;
                std::optional<std::string_view> uri = element_ns(x.id);
                // An unprefixed name selects elements in no namespace. Given `<a xmlns="urn:x"/>`,
                // the path `/a` finds nothing, and the expression must use a bound prefix instead.
                if (!t.prefix) return t.kind == NodeTest::AnyTest || !uri;
                std::optional<std::string_view> u = ns_lookup(bindings_, *t.prefix);
                return u && uri && *uri == *u;
            }
        }
        return false;
    }

    // Applies one predicate. The position of each node is its place in the incoming list and the
    // size is that list's length, so a second predicate counts afresh among the survivors of the
    // first.
    TextResult<std::vector<XNode>> filter(std::vector<XNode> list, const Expr& pred) {
        std::vector<XNode> kept;
        size_t n = list.size();
        for (size_t i = 0; i < n; i++) {
            Value v = TAVUN_TRY(eval(pred, list[i], i + 1, n));
            // A numeric predicate is a test of the position, not of truth: [2] keeps the second
            // node, [0] and [1.5] keep none. Other kinds of value are converted to a boolean.
            bool keep = v.kind == Value::Number ? v.number == static_cast<double>(i + 1) : to_boolean(v);
            if (keep) kept.push_back(list[i]);
        }
        return kept;
    }

    // Runs the steps in turn, the result of each being the set of context nodes for the next.
    TextResult<std::vector<XNode>> apply_steps(std::vector<XNode> list, const std::vector<Step>& steps) {
        for (size_t k = 0; k < steps.size(); k++) {
            const Step* step = &steps[k];
            Axis axis_kind = step->axis;
            // descendant-or-self::node()/child::t (the "//t" of a path) with
            // no predicates on either step selects what descendant::t does,
            // without listing every node of the subtree first.
            if (step->axis == Axis::DescendantOrSelf && step->test.kind == NodeTest::NodeTypeTest &&
                step->predicates.empty() && k + 1 < steps.size() && steps[k + 1].axis == Axis::Child &&
                steps[k + 1].predicates.empty()) {
                // The condition on predicates is essential: `//t[1]` means the first t child of
                // each parent, whereas `descendant::t[1]` is the first in the whole subtree. The
                // increment of k consumes the child step, so the loop does not apply it again.
                step = &steps[++k];
                axis_kind = Axis::Descendant;
            }
            const Step& s = *step;
            std::vector<XNode> result;
            for (const XNode& c : list) {
                std::vector<XNode> axis = axis_list(axis_kind, c);
                std::vector<XNode> passed;
                for (const XNode& x : axis)
                    if (passes(s.test, axis_kind, x)) passed.push_back(x);
                // Predicates run separately for each context node, before the results are merged,
                // so positions count within one node's axis.
                for (const ExprPtr& p : s.predicates) passed = TAVUN_TRY(filter(std::move(passed), *p));
                result.insert(result.end(), passed.begin(), passed.end());
            }
            // Different context nodes can reach the same node, and reverse axes deliver nodes
            // backwards. Sorting here repairs both before the next step starts.
            sort(result);
            list = std::move(result);
        }
        return list;
    }

public:
    // Every string-value built is counted: the work a comparison does is
    // the bytes it builds and hashes.
    std::string string_value(const XNode& n) const {
        std::string out = build_string_value(n);
        support::work::add(support::work::XPATH_STRING_BYTES, out.size());
        return out;
    }

private:
    std::string build_string_value(const XNode& n) const {
        switch (n.kind) {
            // The document's string-value is taken from the root element alone, so comments and
            // processing instructions beside it add nothing.
            case XNode::Root: return doc_.root ? doc_.text_content(*doc_.root) : std::string();
            case XNode::Attribute: return doc_.nodes[n.id].attrs[n.attr].value;
            case XNode::Node: {
                const Node& node = doc_.nodes[n.id];
                switch (node.kind) {
                    case NodeKind::Element: return doc_.text_content(n.id);
                    case NodeKind::Text:
                    case NodeKind::CData:
                    case NodeKind::Comment:
                    case NodeKind::ProcessingInstruction: return node.text;
                    case NodeKind::EntityRef: return node.value();
                }
            }
        }
        return {};
    }

public:
    std::string value_string(const Value& v) const {
        switch (v.kind) {
            case Value::Boolean: return v.boolean ? "true" : "false";
            case Value::String: return v.string;
            // A node-set stands for its first node, which is the first in document order because
            // steps and unions leave their lists sorted. An empty set gives the empty string.
            case Value::NodeSet: return v.nodes.empty() ? std::string() : string_value(v.nodes.front());
            case Value::Number: return number_string(v.number);
        }
        return {};
    }

    double to_number(const Value& v) const {
        switch (v.kind) {
            case Value::Boolean: return v.boolean ? 1 : 0;
            case Value::Number: return v.number;
            // Strings and node-sets both go through their text, so an empty node-set becomes NaN,
            // not 0.
            default: return str_to_number(value_string(v));
        }
    }

private:
    // Compares two values, neither of which is a node-set with nodes still to be tried one by one;
    // `compare` settles those cases first.
    bool compare_values(Tok op, const Value& l, const Value& r) const {
        if (op == Tok::Eq || op == Tok::Neq) {
            bool eq;
            // The kinds have a precedence under equality: a boolean on either side makes both
            // booleans, otherwise a number makes both numbers, otherwise strings are compared.
            // Thus `true() = "0"` holds, since "0" is a non-empty string, and `1 = "1.0"` holds as
            // numbers.
            if (l.kind == Value::Boolean || r.kind == Value::Boolean) eq = to_boolean(l) == to_boolean(r);
            else if (l.kind == Value::Number || r.kind == Value::Number) eq = to_number(l) == to_number(r);
            else eq = value_string(l) == value_string(r);
            // Inequality is the negation of equality, so NaN != NaN is true although NaN = NaN is
            // false.
            return op == Tok::Eq ? eq : !eq;
        }
        double a = to_number(l), b = to_number(r);
        switch (op) {
            case Tok::Lt: return a < b;
            case Tok::Le: return a <= b;
            case Tok::Gt: return a > b;
            case Tok::Ge: return a >= b;
            default: return false;
        }
    }

    // What a comparison needs of a string-value without building it: its
    // length, its hash, and the node whose text it is (`rep`). An element
    // whose text all comes from one child has that child's string-value, so
    // a chain of nested elements around one text shares one rep, and two
    // nodes with one rep hold the same string. Two different reps of the
    // same length never overlap (an element that is a rep has two children
    // with text, so it is longer than each), so building the strings of
    // distinct reps of one length costs at most the document's text.
    struct Sig {
        uint64_t len = 0;
        uint64_t hash = 0;
        uint64_t pw = 1;  // base^len, to append another string's hash
        XNode rep;
        // Every byte is one a number's text may hold (see number_byte): a
        // string-value that holds another byte is NaN without being built.
        bool number_bytes = true;
    };

    // Bytes str_to_number may accept: digits, signs, the point, the
    // exponent, the letters of inf, infinity and nan, white space (any
    // byte from 0x80 on, as Unicode's white space is multi-byte).
    static bool number_byte(unsigned char c) {
        // This test may let too much through but must not reject a byte that `str_to_number` could
        // accept, or `number_of` would report NaN for a valid number.
        if (c >= 0x80 || (c >= '0' && c <= '9') || ws(c)) return true;
        switch (c) {
            case '+': case '-': case '.': case 'e': case 'E': case 'i': case 'I': case 'n': case 'N':
            case 'f': case 'F': case 't': case 'T': case 'y': case 'Y': case 'a': case 'A': return true;
            default: return false;
        }
    }

    // Polynomial hash modulo the prime 2^61 - 1; the base is drawn once per
    // process, so a document cannot be made of strings that collide.
    static constexpr uint64_t HASH_P = (uint64_t{1} << 61) - 1;
    // Multiplies modulo 2^61 - 1 without a division: 2^61 leaves remainder 1, so the high bits can
    // be added to the low ones. With the smaller prime 7, 5 * 6 = 30 splits into 3 and 6, whose
    // sum 9 reduces to 2, and 30 mod 7 is 2. For factors below the prime the sum stays under twice
    // the prime, so one subtraction suffices.
    static uint64_t mulmod(uint64_t a, uint64_t b) {
        __uint128_t p = static_cast<__uint128_t>(a) * b;
        uint64_t r = static_cast<uint64_t>(p >> 61) + static_cast<uint64_t>(p & HASH_P);
        return r >= HASH_P ? r - HASH_P : r;
    }
    static uint64_t hash_base() {
        // Initialization of a local static is thread-safe and happens once, so concurrent
        // evaluations share one base. All hashes that are compared must use the same one.
        static const uint64_t base = [] {
            std::random_device rd;
            uint64_t x = (static_cast<uint64_t>(rd()) << 32) ^ rd();
            // Keeps the base at 256 or more and below the prime, as `mulmod` expects of its
            // factors.
            return 256 + x % (HASH_P - 512);
        }();
        return base;
    }
    static Sig sig_of_bytes(std::string_view text, const XNode& rep) {
        const uint64_t base = hash_base();
        Sig out;
        out.len = text.size();
        out.rep = rep;
        for (unsigned char c : text) {
            // Adding 1 lets a zero byte change the hash as well. The sum stays below 2^62, so it
            // cannot overflow and a single subtraction brings it back into range.
            uint64_t h = mulmod(out.hash, base) + c + 1;
            out.hash = h >= HASH_P ? h - HASH_P : h;
            out.pw = mulmod(out.pw, base);
            out.number_bytes = out.number_bytes && number_byte(c);
        }
        support::work::add(support::work::XPATH_STRING_BYTES, text.size());
        return out;
    }

    // The signatures of the text nodes, entity references and elements, as
    // they add to an element's string-value (comments and processing
    // instructions add nothing); each found once, bottom-up over an
    // explicit stack.
    std::vector<Sig> sig_;
    std::vector<uint8_t> sig_state_;  // 0 not yet, 1 being found, 2 known

    void leaf_sig(NodeId id) {
        const Node& node = doc_.nodes[id];
        XNode self{XNode::Node, id, 0};
        switch (node.kind) {
            case NodeKind::Text:
            case NodeKind::CData: sig_[id] = sig_of_bytes(node.text, self); break;
            case NodeKind::EntityRef: sig_[id] = sig_of_bytes(node.value(), self); break;
            // Comments and processing instructions get an empty signature here because they add
            // nothing to the element around them. When such a node is compared itself, `sig`
            // hashes its text instead.
            default: sig_[id] = Sig{0, 0, 1, self}; break;
        }
        sig_state_[id] = 2;
    }

    // Signature of a node as part of an element's text. An element is finished after all its
    // children, by joining their signatures, so text is hashed once however deeply it is nested.
    // The vectors are sized once for all nodes, which keeps the returned reference valid during
    // later calls.
    const Sig& part_sig(NodeId id) {
        if (sig_state_.empty()) {
            sig_.assign(doc_.nodes.size(), Sig{});
            sig_state_.assign(doc_.nodes.size(), 0);
        }
        if (sig_state_[id] == 2) return sig_[id];
        if (doc_.nodes[id].kind != NodeKind::Element) {
            leaf_sig(id);
            return sig_[id];
        }
        std::vector<std::pair<NodeId, size_t>> stack{{id, 0}};
        sig_state_[id] = 1;
        while (!stack.empty()) {
            auto& [cur, next] = stack.back();
            const std::vector<NodeId>& kids = doc_.nodes[cur].children;
            if (next < kids.size()) {
                // The index moves on before the push below, which may invalidate `cur` and `next`;
                // each branch then goes straight back to the loop.
                NodeId c = kids[next++];
                if (!doc_.valid(c) || sig_state_[c]) continue;  // known, or a link back up
                if (doc_.nodes[c].kind == NodeKind::Element) {
                    sig_state_[c] = 1;
                    stack.emplace_back(c, 0);
                } else {
                    leaf_sig(c);
                }
                continue;
            }
            // The parts joined here must be the ones `doc_.text_content` joins for an element, in
            // the same order. Otherwise lengths and hashes would disagree with the strings that
            // `string_value` builds.
            Sig total{0, 0, 1, XNode{XNode::Node, cur, 0}};
            size_t with_text = 0;
            XNode only;
            for (NodeId c : kids) {
                if (!doc_.valid(c) || sig_state_[c] != 2 || sig_[c].len == 0) continue;
                const Sig& k = sig_[c];
                // Hash of a concatenation: the hash so far is shifted by base^length of the new
                // part, then the part's hash is added. For "ab" followed by "c" that is hash("ab")
                // * base + hash("c"), the same as hashing "abc" byte by byte.
                uint64_t h = mulmod(total.hash, k.pw) + k.hash;
                total.hash = h >= HASH_P ? h - HASH_P : h;
                total.pw = mulmod(total.pw, k.pw);
                total.len += k.len;
                total.number_bytes = total.number_bytes && k.number_bytes;
                with_text++;
                only = k.rep;
            }
            // In `<a><b>12</b><c/></a>` the empty c was skipped, so b is the one child with text
            // and a takes over b's representative, the text node "12". With two contributing
            // children, the element represents itself.
            if (with_text == 1) total.rep = only;
            sig_[cur] = total;
            sig_state_[cur] = 2;
            stack.pop_back();
        }
        return sig_[id];
    }

    // Signature of a node's full string-value, matching `build_string_value` case by case.
    // Attributes, comments and processing instructions are hashed anew on each call; elements and
    // text come from the cache.
    Sig sig(const XNode& n) {
        switch (n.kind) {
            case XNode::Root:
                if (!doc_.root) return Sig{0, 0, 1, n};
                return part_sig(*doc_.root);
            case XNode::Attribute: return sig_of_bytes(doc_.nodes[n.id].attrs[n.attr].value, n);
            case XNode::Node: {
                const Node& node = doc_.nodes[n.id];
                if (node.kind == NodeKind::Comment || node.kind == NodeKind::ProcessingInstruction)
                    return sig_of_bytes(node.text, n);
                return part_sig(n.id);
            }
        }
        return Sig{0, 0, 1, n};
    }

    // Whether two signed string-values are the same string: the strings are
    // built only when lengths and hashes agree and the reps differ.
    bool same(const Sig& a, const Sig& b) {
        if (a.len != b.len || a.hash != b.hash) return false;
        // Equal lengths were checked above, so a length of 0 means that both strings are empty.
        if (a.len == 0 || a.rep == b.rep) return true;
        return string_value(a.rep) == string_value(b.rep);
    }

    // The number of a node's string-value, once per rep; a string-value that
    // holds a byte no number has is NaN unbuilt, so nested elements around
    // text cost their signatures, not the text of each level.
    std::vector<double> number_;
    std::vector<uint8_t> number_known_;
    double number_of(const XNode& n) {
        Sig s = sig(n);
        if (!s.number_bytes) return std::numeric_limits<double>::quiet_NaN();
        // The cache is indexed by node id. An attribute carries its element's id, so caching it
        // there would confuse the two; its number is computed afresh.
        if (s.rep.kind != XNode::Node) return str_to_number(string_value(s.rep));
        if (number_known_.empty()) {
            number_.assign(doc_.nodes.size(), 0);
            number_known_.assign(doc_.nodes.size(), 0);
        }
        // Cached under the representative, not under `n`, so nested elements around one text share
        // a single conversion.
        NodeId id = s.rep.id;
        if (!number_known_[id]) {
            number_[id] = str_to_number(string_value(s.rep));
            number_known_[id] = 1;
        }
        return number_[id];
    }

    // Whether the string-values of `set` and `more` (nodes, or one string)
    // hold two different strings: each is checked against the first, and a
    // rep already found equal to it is not built again.
    struct Differs {
        explicit Differs(Ctx& c, std::optional<std::string_view> lit = std::nullopt) : ctx(c), literal(lit) {}
        Ctx& ctx;
        std::optional<std::string_view> literal;  // the first is this string
        bool started = false;
        Sig first;
        std::optional<std::string> first_text;
        std::unordered_set<size_t> equal_reps;     // node ids

        bool text_equal(const Sig& s) {
            // The first string is built when a candidate agrees in length and hash, not earlier;
            // if the values differ at once, no string is built.
            if (!first_text && !literal) first_text = ctx.string_value(first.rep);
            std::string_view want = literal ? *literal : std::string_view(*first_text);
            return ctx.string_value(s.rep) == want;
        }
        // Takes one more string-value; true when it differs from the first.
        bool differs(const Sig& s) {
            if (!started) {
                started = true;
                first = s;
                return false;
            }
            // A different length or hash proves that the strings differ. Agreement proves nothing,
            // so the text comparison below has the last word.
            if (s.len != first.len || s.hash != first.hash) return true;
            // With a literal, `first.rep` is a mere placeholder and not the source of the string,
            // so equal representatives say nothing in that case.
            if (s.len == 0 || (!literal && s.rep == first.rep)) return false;
            // Only ids of kind Node go into the set, since an attribute shares the id of its
            // element.
            bool node_rep = s.rep.kind == XNode::Node;
            if (node_rep && equal_reps.count(s.rep.id)) return false;
            if (!text_equal(s)) return true;
            if (node_rep) equal_reps.insert(s.rep.id);
            return false;
        }
    };

    // Two node-sets: true when some node of the left and some node of the
    // right compare true by their string-values. The answer is the pairwise
    // walk's, found in one pass over each side instead of one per pair: =
    // asks whether the sides share a string-value (the right side's
    // signatures in a hash table, so no string is built unless it probably
    // matches), != whether they hold two different ones, and an ordering
    // compares the least and greatest numbers of the sides (NaN, false
    // against everything, makes no pair).
    bool compare_sets(Tok op, const std::vector<XNode>& l, const std::vector<XNode>& r) {
        // With one side empty there is no pair, so even != is false. The != branch below relies on
        // this: it looks for differences within one side too.
        if (l.empty() || r.empty()) return false;
        if (op == Tok::Eq) {
            struct KeyHash {
                size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
                    // Mixes length and hash into one table key. Collisions here cost time only,
                    // because the map still compares both parts.
                    return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
                }
            };
            std::vector<Sig> rs;
            rs.reserve(r.size());
            std::unordered_map<std::pair<uint64_t, uint64_t>, std::vector<size_t>, KeyHash> right;
            for (const XNode& y : r) {
                rs.push_back(sig(y));
                right[{rs.back().len, rs.back().hash}].push_back(rs.size() - 1);
            }
            for (const XNode& x : l) {
                Sig sx = sig(x);
                auto it = right.find({sx.len, sx.hash});
                if (it == right.end()) continue;
                // Agreement in length and hash makes a candidate; `same` confirms it, so a hash
                // collision cannot produce a wrong match.
                for (size_t k : it->second)
                    if (same(sx, rs[k])) return true;
            }
            return false;
        }
        if (op == Tok::Neq) {
            // Both sides may share one `Differs`: if two nodes of the same side differ, any node
            // of the other side differs from at least one of them. For {a, b} != {a}, the pair b
            // and a is the witness; {a, a} != {a} finds none.
            Differs d(*this);
            for (const XNode& y : r)
                if (d.differs(sig(y))) return true;
            for (const XNode& x : l)
                if (d.differs(sig(x))) return true;
            return false;
        }
        struct Range {
            double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
            // Needed beside the infinite start values: a side without numbers would keep lo at
            // +infinity, and <= against a greatest value of +infinity would then be true.
            bool any = false;
        };
        auto range = [&](const std::vector<XNode>& set) {
            Range out;
            for (const XNode& x : set) {
                double d = number_of(x);
                if (std::isnan(d)) continue;
                out.any = true;
                out.lo = std::min(out.lo, d);
                out.hi = std::max(out.hi, d);
            }
            return out;
        };
        Range a = range(l), b = range(r);
        if (!a.any || !b.any) return false;
        switch (op) {
            // The extremes decide for all pairs. With {5, 9} < {3, 6} the best chance is the least
            // on the left against the greatest on the right, and 5 < 6 holds.
            case Tok::Lt: return a.lo < b.hi;
            case Tok::Le: return a.lo <= b.hi;
            case Tok::Gt: return a.hi > b.lo;
            case Tok::Ge: return a.hi >= b.lo;
            default: return false;
        }
    }

    // A node-set and a string under = or !=: the string's signature against
    // each node's, a string-value built only when it probably matches.
    bool compare_with_string(Tok op, const std::vector<XNode>& set, const std::string& text) {
        // The default node serves as a placeholder representative, as this string belongs to no
        // node.
        Sig want = sig_of_bytes(text, XNode{});
        if (op == Tok::Eq) {
            for (const XNode& x : set) {
                Sig s = sig(x);
                if (s.len == want.len && s.hash == want.hash && (s.len == 0 || string_value(s.rep) == text))
                    return true;
            }
            return false;
        }
        Differs d(*this, text);
        // Feeds the string itself first, so that it becomes the value every node is measured
        // against. Without this call, the first node would take that role.
        d.differs(want);
        for (const XNode& x : set)
            if (d.differs(sig(x))) return true;
        return false;
    }

    // Entry for all comparisons, sorted by how many operands are node-sets. With a set on one
    // side, the comparison holds if it holds for at least one of its nodes; a boolean on the other
    // side is the exception.
    bool compare(Tok op, const Value& l, const Value& r) {
        bool ln = l.kind == Value::NodeSet, rn = r.kind == Value::NodeSet;
        if (ln && rn) return compare_sets(op, l.nodes, r.nodes);
        if (ln || rn) {
            const Value& set = ln ? l : r;
            const Value& other = ln ? r : l;
            if (other.kind == Value::Boolean) {
                // Against a boolean the set counts as a whole, by being empty or not, so an empty
                // set can compare true here: `//none = false()` holds when nothing matches.
                Value b = Value::of_bool(!set.nodes.empty());
                // The operands keep their original sides, here and in the loop below, because <,
                // <=, > and >= are not symmetric. For 3 < set, the number stays on the left.
                return ln ? compare_values(op, b, other) : compare_values(op, other, b);
            }
            if (other.kind == Value::String && (op == Tok::Eq || op == Tok::Neq))
                return compare_with_string(op, set.nodes, other.string);
            // A number, or an ordering (which compares numbers).
            Value o = Value::of_number(to_number(other));
            for (const XNode& x : set.nodes) {
                Value s = Value::of_number(number_of(x));
                if (ln ? compare_values(op, s, o) : compare_values(op, o, s)) return true;
            }
            return false;
        }
        return compare_values(op, l, r);
    }

    TextResult<Value> call(const Expr& e, const XNode& node, size_t pos, size_t size);
    TextResult<Value> eval_chain(const Expr& top, const XNode& node, size_t pos, size_t size);
};

double arith(Tok op, double a, double b) {
    switch (op) {
        case Tok::Plus: return a + b;
        case Tok::Minus: return a - b;
        case Tok::Star: return a * b;
        // Floating-point division: 1 div 0 is Infinity and 0 div 0 is NaN, with no error raised.
        case Tok::Div: return a / b;
        case Tok::Mod:
            if (b == 0 || std::isinf(a) || std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
            if (std::isinf(b)) return a;
            // The result takes the sign of the dividend, so -5 mod 2 is -1 and 5 mod -2 is 1.
            return std::fmod(a, b);
        default: return 0;
    }
}

// Names the kinds that `eval_chain` handles. Its switch treats whatever it does not list as a
// union, so a kind added here needs its own case there, and must have both operands set.
bool is_binary(Expr::Kind k) {
    return k == Expr::Or || k == Expr::And || k == Expr::Compare || k == Expr::Arith || k == Expr::Union;
}

// A chain of binary operators (left-associative, so it grows down the left
// operands) in one loop: the leftmost operand first, then each operator
// upwards with its right operand. A chain of any length takes one frame.
TextResult<Value> Ctx::eval_chain(const Expr& top, const XNode& node, size_t pos, size_t size) {
    // For 1 + 2 - 3 the spine holds the minus, then the plus, and `at` ends on 1. The loop below
    // runs it backwards: 1 + 2 gives 3, then 3 - 3 gives 0.
    std::vector<const Expr*> spine;
    const Expr* at = &top;
    while (is_binary(at->kind)) {
        spine.push_back(at);
        at = at->left.get();
    }
    Value v = TAVUN_TRY(eval(*at, node, pos, size));
    for (size_t i = spine.size(); i-- > 0;) {
        const Expr& b = *spine[i];
        switch (b.kind) {
            case Expr::Or:
            case Expr::And: {
                bool l = to_boolean(v);
                // The left value decides when it is true for "or" and false for "and". The right
                // operand is then not evaluated, so an error in it does not surface. The break
                // leaves just the switch, as operators further up the spine still have to be
                // applied.
                if (b.kind == Expr::Or ? l : !l) {
                    v = Value::of_bool(l);
                    break;
                }
                Value r = TAVUN_TRY(eval(*b.right, node, pos, size));
                v = Value::of_bool(to_boolean(r));
                break;
            }
            case Expr::Compare: {
                Value r = TAVUN_TRY(eval(*b.right, node, pos, size));
                v = Value::of_bool(compare(b.op, v, r));
                break;
            }
            case Expr::Arith: {
                Value r = TAVUN_TRY(eval(*b.right, node, pos, size));
                v = Value::of_number(arith(b.op, to_number(v), to_number(r)));
                break;
            }
            default: {  // Union
                Value r = TAVUN_TRY(eval(*b.right, node, pos, size));
                if (v.kind != Value::NodeSet || r.kind != Value::NodeSet) return TextError("union of non node-sets");
                // Appending may bring in nodes already present and out of order; the sort makes
                // the result a proper node-set again.
                v.nodes.insert(v.nodes.end(), r.nodes.begin(), r.nodes.end());
                sort(v.nodes);
                break;
            }
        }
    }
    return v;
}

TextResult<Value> Ctx::eval(const Expr& e, const XNode& node, size_t pos, size_t size) {
    // Binary kinds must leave here, because the switch below has no cases for them.
    if (is_binary(e.kind)) return eval_chain(e, node, pos, size);
    switch (e.kind) {
        case Expr::Neg: {
            Value v = TAVUN_TRY(eval(*e.left, node, pos, size));
            return Value::of_number(-to_number(v));
        }
        case Expr::Path: {
            // An absolute path starts at the document root whatever the context node is; the
            // default XNode denotes that root.
            std::vector<XNode> start{e.absolute ? XNode{} : node};
            return Value::of_nodes(TAVUN_TRY(apply_steps(std::move(start), e.steps)));
        }
        case Expr::Filter: {
            Value v = TAVUN_TRY(eval(*e.left, node, pos, size));
            if (v.kind != Value::NodeSet) return TextError("predicate on a non node-set");
            std::vector<XNode> list = std::move(v.nodes);
            // Here the predicates count over the whole list, unlike those of a step: `(//a)[1]` is
            // one node at most, while `//a[1]` can give one for each parent.
            for (const ExprPtr& p : e.predicates) list = TAVUN_TRY(filter(std::move(list), *p));
            if (e.steps.empty()) return Value::of_nodes(std::move(list));
            return Value::of_nodes(TAVUN_TRY(apply_steps(std::move(list), e.steps)));
        }
        case Expr::Literal: return Value::of_string(e.text);
        case Expr::Number: return Value::of_number(e.number);
        case Expr::Function: return call(e, node, pos, size);
        default: break;
    }
    return TextError("unexpected token");
}

double round_half_away(double x) { return std::round(x); }

// Function library. All arguments are evaluated before the name is looked at, so an error in an
// argument is reported ahead of an unknown function name or a wrong count.
TextResult<Value> Ctx::call(const Expr& e, const XNode& node, size_t pos, size_t size) {
    std::vector<Value> args;
    args.reserve(e.args.size());
    for (const ExprPtr& a : e.args) args.push_back(TAVUN_TRY(eval(*a, node, pos, size)));
    const std::string& name = e.text;
    size_t n = args.size();
    auto count_error = [&] { return TextError(name + "(): wrong number of arguments"); };
    // A missing argument falls back to the string-value of the context node, as in `string()` or
    // `string-length()`.
    auto arg_string = [&](size_t i) { return i < n ? value_string(args[i]) : string_value(node); };
    auto name_node = [&]() -> std::optional<XNode> {
        if (n == 0) return node;
        if (args[0].kind != Value::NodeSet || args[0].nodes.empty()) return std::nullopt;
        return args[0].nodes.front();
    };

    if (name == "last") return Value::of_number(static_cast<double>(size));
    if (name == "position") return Value::of_number(static_cast<double>(pos));
    if (name == "count") {
        if (n != 1) return count_error();
        if (args[0].kind != Value::NodeSet) return TextError("count(): not a node-set");
        return Value::of_number(static_cast<double>(args[0].nodes.size()));
    }
    if (name == "name" || name == "local-name" || name == "namespace-uri") {
        std::optional<XNode> x = name_node();
        // An empty node-set and the document root have no name; the result is then the empty
        // string, not an error.
        if (!x || x->kind == XNode::Root) return Value::of_string("");
        if (x->kind == XNode::Attribute) {
            const std::string& an = doc_.nodes[x->id].attrs[x->attr].name;
            if (name == "name") return Value::of_string(an);
            if (name == "local-name") return Value::of_string(std::string(local_part(an)));
            std::optional<std::string_view> u = doc_.attr_ns_uri(x->id, an);
            return Value::of_string(u ? std::string(*u) : std::string());
        }
        if (name == "name") return Value::of_string(std::string(doc_.name(x->id)));
        if (name == "local-name") return Value::of_string(std::string(doc_.local_name(x->id)));
        if (!doc_.is_element(x->id)) return Value::of_string("");
        std::optional<std::string_view> u = doc_.ns_uri(x->id);
        return Value::of_string(u ? std::string(*u) : std::string());
    }
    if (name == "string") return Value::of_string(arg_string(0));
    if (name == "concat") {
        std::string out;
        for (const Value& v : args) out += value_string(v);
        return Value::of_string(std::move(out));
    }
    if (name == "starts-with" || name == "ends-with" || name == "contains" || name == "substring-before" ||
        name == "substring-after") {
        // Requiring both arguments matters because `arg_string` would otherwise put the context
        // node's text in the place of a missing one.
        if (n != 2) return count_error();
        std::string a = arg_string(0), b = arg_string(1);
        if (name == "starts-with") return Value::of_bool(a.compare(0, b.size(), b) == 0 && a.size() >= b.size());
        if (name == "ends-with")
            return Value::of_bool(a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0);
        if (name == "contains") return Value::of_bool(a.find(b) != std::string::npos);
        if (name == "substring-before") {
            if (b.empty()) return Value::of_string("");
            size_t at = a.find(b);
            return Value::of_string(at == std::string::npos ? std::string() : a.substr(0, at));
        }
        size_t at = a.find(b);
        // An empty separator is found at 0, so the whole string comes back.
        return Value::of_string(at == std::string::npos ? std::string() : a.substr(at + b.size()));
    }
    if (name == "substring") {
        // Works on code points, so a character of several bytes counts as one position and is not
        // cut apart.
        std::vector<uint32_t> s = code_points(arg_string(0));
        double b = n < 2 ? std::numeric_limits<double>::quiet_NaN() : round_half_away(to_number(args[1]));
        double end = n < 3 ? std::numeric_limits<double>::infinity() : b + round_half_away(to_number(args[2]));
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            double p = static_cast<double>(i + 1);
            // Positions start at 1 and the end is exclusive. `substring("12345", 2, 3)` has b = 2
            // and end = 5 and gives "234"; with a start of 0 the end is 3, so only positions 1 and
            // 2 remain: "12". A NaN bound fails the comparisons and gives an empty string.
            if (b <= p && p < end) value::utf8::append(out, s[i] < 0x110000 ? s[i] : 0xFFFD);
        }
        return Value::of_string(std::move(out));
    }
    if (name == "string-length") return Value::of_number(static_cast<double>(code_points(arg_string(0)).size()));
    if (name == "normalize-space") {
        std::vector<uint32_t> s = code_points(arg_string(0));
        std::string out;
        size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && ws(s[i])) i++;
            size_t j = i;
            while (j < s.size() && !ws(s[j])) j++;
            // Trailing white space leaves an empty word here, which must not add a separator. "  a
            // b " therefore becomes "a b".
            if (j > i) {
                if (!out.empty()) out += ' ';
                out += from_code_points(s, i, j);
            }
            i = j;
        }
        return Value::of_string(std::move(out));
    }
    if (name == "translate") {
        if (n != 3) return count_error();
        std::vector<uint32_t> s = code_points(arg_string(0)), from = code_points(arg_string(1)),
                              to = code_points(arg_string(2));
        std::string out;
        for (uint32_t c : s) {
            // The first occurrence in `from` counts; later repetitions of a character there have
            // no effect.
            auto it = std::find(from.begin(), from.end(), c);
            if (it == from.end()) {
                value::utf8::append(out, c < 0x110000 ? c : 0xFFFD);
                continue;
            }
            size_t k = static_cast<size_t>(it - from.begin());
            // A character with no counterpart in `to` is dropped: `translate("bar", "abc", "AB")`
            // is "BAr", and the same call on "cab" gives "AB".
            if (k < to.size()) value::utf8::append(out, to[k] < 0x110000 ? to[k] : 0xFFFD);
        }
        return Value::of_string(std::move(out));
    }
    if (name == "boolean" || name == "not") {
        if (n != 1) return count_error();
        bool b = to_boolean(args[0]);
        return Value::of_bool(name == "boolean" ? b : !b);
    }
    if (name == "true") return Value::of_bool(true);
    if (name == "false") return Value::of_bool(false);
    if (name == "number") return Value::of_number(n == 0 ? str_to_number(string_value(node)) : to_number(args[0]));
    if (name == "sum") {
        if (n == 0 || args[0].kind != Value::NodeSet) return TextError("sum(): not a node-set");
        // Negative zero is the neutral start: adding it changes no value, whereas starting from
        // 0.0 would turn a sum of negative zeros positive. An empty set still prints as "0".
        double total = -0.0;
        // One node whose text is not a number makes the whole sum NaN.
        for (const XNode& x : args[0].nodes) total += number_of(x);
        return Value::of_number(total);
    }
    if (name == "floor" || name == "ceiling" || name == "round") {
        if (n == 0) return TextError(name + "(): no argument");
        double x = to_number(args[0]);
        if (name == "floor") return Value::of_number(std::floor(x));
        if (name == "ceiling") return Value::of_number(std::ceil(x));
        if (std::isnan(x) || std::isinf(x)) return Value::of_number(x);
        // Halves go towards positive infinity: 2.5 becomes 3 and -2.5 becomes -2, where
        // `std::round` would give -3.
        return Value::of_number(std::floor(x + 0.5));
    }
    return TextError("unregistered function " + name);
}

}  // namespace

// Uses the same keys as the sorting of node-sets, so both agree on the order. Nodes of kind Node
// that have no position share one key and compare as 0.
int doc_cmp(const std::vector<size_t>& order, const XNode& a, const XNode& b) {
    Key ka = sort_key(order, a), kb = sort_key(order, b);
    return ka < kb ? -1 : kb < ka ? 1 : 0;
}

TextResult<Value> evaluate(const Document& doc, const Bindings& bindings, XNode context, std::string_view expression) {
    ExprPtr tree = TAVUN_TRY(parse(expression));
    // A fresh object for each call keeps the caches from outliving the state of the document they
    // were filled from.
    Ctx ctx(doc, bindings);
    // The context node counts as a list of one, so `position()` and `last()` are both 1 outside
    // predicates.
    return ctx.eval(*tree, context, 1, 1);
}

}  // namespace tavun::xml::xpath
