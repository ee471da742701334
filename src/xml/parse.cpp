/*
 * Turns XML bytes into a node tree plus a list of diagnostics, in one left-to-right pass. parse()
 * decodes the input through prepare(), then a Parser walks text_ with the cursor pos_, which its
 * methods share: on success a method leaves the cursor just past the construct it consumed. Nodes
 * sit in doc_.nodes and refer to one another by index, and open elements are kept on stack_
 * instead of the call stack, so deep nesting costs no recursion. The DOCTYPE has to fill the
 * entity table before the document element is read, because references are resolved as they are
 * met. Failure travels up as false or nullopt, and run() hands out the document only when no fatal
 * error was recorded.
 */
#include "xml/parse.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "value/utf8.h"

namespace tavun::xml::parse {

namespace {

// Substituted text may reach ten times the input, and 10,000,000 bytes
// whatever the input (libxml2's bound, which php-cli's parser keeps).
constexpr uint64_t EXPANSION_FACTOR = 10;
constexpr uint64_t EXPANSION_FLOOR = 10'000'000;
// Where a value's expanded size stops being counted (past every limit).
constexpr uint64_t EXPANSION_CAP = uint64_t{1} << 62;

// Only the four ASCII blanks separate markup. The wider Unicode test in skip_unicode_ws() serves
// the XML declaration, the DOCTYPE and instruction data.
bool markup_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of 0x80 and up all pass, so a UTF-8 name is accepted without decoding and can never be cut
// in the middle of a character. The colon passes too: "a:b" is read as one name and its prefix is
// split off later, in the namespace checks.
bool name_start_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
// Digits, "-" and "." may continue a name but not start one: "a-1" is a whole name, while "1a"
// yields none.
bool name_byte(unsigned char c) {
    return name_start_byte(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Applied when bytes are copied out of text_, not to text_ itself, so the cursor and every
// recorded offset keep counting the bytes the parser actually reads.
std::string lossy(std::string_view s) { return value::utf8::lossy(s); }

// Skips Unicode white space from `pos`; returns the new position.
size_t skip_unicode_ws(std::string_view s, size_t pos) {
    while (pos < s.size()) {
        const char* p = s.data() + pos;
        const char* end = s.data() + s.size();
        uint32_t cp = 0;
        // A byte that does not decode ends the run just as a visible character does, so `pos` only
        // ever moves over whole white-space characters.
        if (!value::next_utf8_char(p, end, cp) || !value::utf8::is_white_space(cp)) break;
        pos = static_cast<size_t>(p - s.data());
    }
    return pos;
}

// The length in bytes of the character at `pos` (1 for a stray byte).
size_t char_len(std::string_view s, size_t pos) {
    const char* p = s.data() + pos;
    const char* end = s.data() + s.size();
    uint32_t cp = 0;
    if (!value::next_utf8_char(p, end, cp)) return 1;
    size_t n = static_cast<size_t>(p - (s.data() + pos));
    // Kept between 1 and what is left of the string, so a caller always advances and never slices
    // past the end.
    return n == 0 ? 1 : std::min(n, s.size() - pos);
}

// Takes the first place where `name` occurs, allows white space around "=", and returns what lies
// between the delimiter and its next occurrence. In ` version="1.0"` the name is found at 1, "="
// at 8, the delimiter at 9 and its match at 13, which gives 1.0. Anything missing along the way
// gives nullopt; later occurrences of the name are not tried.
std::optional<std::string> pseudo_attribute(std::string_view text, std::string_view name) {
    size_t at = text.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    size_t pos = skip_unicode_ws(text, at + name.size());
    if (pos >= text.size() || text[pos] != '=') return std::nullopt;
    pos = skip_unicode_ws(text, pos + 1);
    if (pos >= text.size()) return std::nullopt;
    // The delimiter is whichever character comes after the "=", measured as a whole character so
    // that the search for its match compares all of its bytes.
    size_t dl = char_len(text, pos);
    std::string_view delim = text.substr(pos, dl);
    size_t close = text.find(delim, pos + dl);
    if (close == std::string_view::npos) return std::nullopt;
    return lossy(text.substr(pos + dl, close - pos - dl));
}

// Folds line endings: "\r\n" and a lone "\r" each become one "\n", so "a\r\nb\rc" comes out as
// "a\nb\nc". Callers pass only the literal stretches between references, which is why a carriage
// return written as "&#13;" survives.
std::string normalize_text(std::string_view raw) {
    std::string s = lossy(raw);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Turns each tab, line feed and carriage return into a space, with "\r\n" counting as one:
// "a\r\n\tb" becomes "a", two spaces, "b". As with text, only literal stretches come through here,
// so a newline written as "&#10;" stays a newline in the value.
std::string normalize_attr_value(std::string_view raw) {
    std::string s = lossy(raw);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            out += ' ';
            i++;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A hashed table of names whose lookups count their name comparisons.
using CountedEqual = support::work::CountingEqual<std::string, support::work::XML_NAME_PROBES>;
template <class V>
using NameMap = std::unordered_map<std::string, V, std::hash<std::string>, CountedEqual>;
using NameSet = std::unordered_set<std::string, std::hash<std::string>, CountedEqual>;

// The value is held by shared pointer so that the EntityRef nodes made in char_data() can point at
// the same string instead of copying it.
struct Entity {
    std::string name;
    std::shared_ptr<const std::string> value;
    uint64_t expanded;  // bytes the value stands for, entities in it expanded
};

// Holds the node's index, not a reference, since doc_.nodes may move its elements while children
// are added. The name is what the end tag is compared with, and the line is quoted in messages
// about the tag.
struct Open {
    std::string name;
    NodeId id;
    uint32_t line;
};

// The namespace declarations in scope while parsing: for each prefix its
// declarations from the outermost open element in, so a check looks one
// entry up instead of walking the open elements.
class Scope {
public:
    // An inner declaration is pushed on top of an outer one and hides it: with p bound to "u1"
    // outside and "u2" inside, the list is u1, u2 and the last entry wins.
    void enter(const std::vector<NsDecl>& decls) {
        for (const NsDecl& d : decls) bound_[d.prefix].push_back(d.uri);
    }
    // Undoes one enter(), so it has to be called with the same declarations, innermost element
    // first; otherwise a pop would remove some other element's binding.
    void leave(const std::vector<NsDecl>& decls) {
        for (const NsDecl& d : decls) {
            auto it = bound_.find(d.prefix);
            if (it == bound_.end()) continue;
            it->second.pop_back();
            // A prefix without declarations is removed entirely, so a list found in the table is
            // never empty. bound() depends on that when it calls back().
            if (it->second.empty()) bound_.erase(it);
        }
    }
    // "xml" is bound without any declaration. An innermost declaration with an empty URI counts as
    // unbound, so xmlns:p="" switches p off inside that element even when an outer one binds it.
    bool bound(std::string_view prefix) const {
        if (prefix == "xml") return true;
        auto it = bound_.find(std::string(prefix));
        return it != bound_.end() && !it->second.back().empty();
    }

private:
    NameMap<std::vector<std::string>> bound_;
};

// Good for a single run(): the errors and the document are moved out at the end, and neither the
// cursor nor the entity table is reset.
class Parser {
public:
    Parser(std::string text, int64_t options)
        : text_(std::move(text)), options_(options), limit_(expansion_limit(text_.size())) {
        // lines_ holds the offset at which each line starts, so "ab\ncd" gives 0 and 3. The
        // leading 0 means line_col() always finds an entry. Only "\n" starts a new line; a lone
        // "\r" does not.
        lines_.push_back(0);
        size_t markup = 0;
        for (size_t i = 0; i < text_.size(); i++) {
            if (text_[i] == '\n') lines_.push_back(i + 1);
            else if (text_[i] == '<') markup++;
        }
        // Every node but a run of text starts at a "<", and runs of text lie
        // between them: about one node per "<", grown once instead of by
        // doubling.
        doc_.nodes.reserve(markup + 1);
    }

    Result run() {
        Result r;
        // Empty input makes this false without recording anything, so a Result can come back with
        // neither a document nor an error.
        bool ok = parse_document();
        r.errors = std::move(errors_);
        // Fatal errors are recorded at level 3 and undefined namespace prefixes at level 2. The
        // latter are reported, yet the document is still delivered.
        bool fatal = std::any_of(r.errors.begin(), r.errors.end(), [](const XmlError& e) { return e.level > 2; });
        if (ok && !fatal) r.document = std::move(doc_);
        return r;
    }

private:
    // Declared ahead of limit_ because members are initialised in declaration order and the limit
    // is computed from this string's size. The views returned by parse_name() point into it, so it
    // must not change during the parse.
    std::string text_;
    size_t pos_ = 0;
    int64_t options_;
    uint64_t limit_;
    // A running total for the whole document, never reset between references, so many small
    // expansions add up just like one large one.
    uint64_t expanded_ = 0;
    std::vector<size_t> lines_;
    // In declaration order, repeated names included. entity_index_ stores positions in this
    // vector, so entries must not be reordered or removed.
    std::vector<Entity> entities_;
    NameMap<size_t> entity_index_;  // name -> its first declaration
    std::vector<XmlError> errors_;
    Document doc_;
    // Innermost element last. It is empty before the document element is opened and after it is
    // closed, which is how start_tag() recognises the root.
    std::vector<Open> stack_;
    Scope scope_;

    bool at_end() const { return pos_ >= text_.size(); }
    // The comparison is clipped at the end of the text, so a shorter remainder simply does not
    // match. It needs pos_ to be no greater than the size, since substr() throws beyond that.
    bool starts(std::string_view s) const { return std::string_view(text_).substr(pos_, s.size()) == s; }
    // Callers test at_end() first. The value is unsigned so that bytes of 0x80 and up compare the
    // way name_start_byte() expects.
    unsigned char byte() const { return static_cast<unsigned char>(text_[pos_]); }

    std::pair<uint32_t, uint32_t> line_col(size_t offset) const {
        auto it = std::upper_bound(lines_.begin(), lines_.end(), offset);
        size_t index = static_cast<size_t>(it - lines_.begin()) - 1;
        return {static_cast<uint32_t>(index + 1), static_cast<uint32_t>(offset - lines_[index] + 1)};
    }

    // Appends the closing newline itself, so callers pass messages without one.
    void report_error(int level, int code, size_t offset, std::string message) {
        auto [line, column] = line_col(offset);
        errors_.push_back(XmlError{std::move(message) + "\n", level, code, line, column});
    }
    // Returns false so that a bool method can report and stop in one statement. It does not throw
    // or block further reports, and some failures record several errors in a row.
    bool report_fatal(int code, size_t offset, std::string message) {
        report_error(3, code, offset, std::move(message));
        return false;
    }

    void skip_ws() {
        while (!at_end() && markup_ws(byte())) pos_++;
    }

    // On failure the cursor has not moved. The view shows the raw bytes, so callers run it through
    // lossy() before storing it.
    std::optional<std::string_view> parse_name() {
        if (at_end() || !name_start_byte(byte())) return std::nullopt;
        size_t start = pos_;
        while (!at_end() && name_byte(byte())) pos_++;
        return std::string_view(text_).substr(start, pos_ - start);
    }

    // The node's end is taken from pos_, so callers must move the cursor past the construct first.
    // For elements it is provisional and is set again when the element closes. This does not add
    // the id to the parent's list of children; callers do that, or leave it to attach_child().
    NodeId new_node(Node node, std::optional<NodeId> parent, size_t start) {
        node.start = start;
        node.end = pos_;
        auto [line, column] = line_col(start);
        node.line = line;
        node.column = column;
        return doc_.add(parent, std::move(node));
    }

    // Adds a child but keeps neighbouring text in one node. With CDATA_AS_TEXT, a<![CDATA[b]]>c
    // arrives as three Text nodes and ends up as a single "abc" that spans all three. Other kinds
    // are never merged.
    void attach_child(NodeId parent, NodeId id) {
        Node& n = doc_.nodes[id];
        std::vector<NodeId>& kids = doc_.nodes[parent].children;
        if (n.kind == NodeKind::Text && !kids.empty() && doc_.nodes[kids.back()].kind == NodeKind::Text) {
            Node& last = doc_.nodes[kids.back()];
            last.text += n.text;
            last.end = n.end;
            // The absorbed node stays in doc_.nodes, only flagged and detached, because ids are
            // indexes and erasing it would shift every later one.
            n.removed = true;
            n.parent.reset();
            return;
        }
        n.parent = parent;
        kids.push_back(id);
    }

    // Counts `bytes` substituted for a reference (in an attribute value, or
    // in text under SUBSTITUTE_ENTITIES) against the expansion limit; false
    // (with the fatal diagnostic) once they stand for more than it allows.
    bool charge(uint64_t bytes) {
        // An unsigned sum that comes out smaller than before has wrapped; pinning it at the
        // maximum keeps the test below from seeing a small total. Reaching the limit exactly is
        // still allowed.
        expanded_ = expanded_ + bytes < expanded_ ? UINT64_MAX : expanded_ + bytes;
        if (expanded_ <= limit_) return true;
        return report_fatal(AMPLIFICATION_CODE, pos_, "Detected an entity reference loop");
    }

    // The pointer leads into entities_ and is valid only until another entity is added, which
    // happens nowhere but in parse_doctype().
    const Entity* find_entity(std::string_view name) const {
        auto it = entity_index_.find(std::string(name));
        return it == entity_index_.end() ? nullptr : &entities_[it->second];
    }

    // The bytes a value stands for with the references to entities declared
    // before it expanded (a reference to a later or unknown name counts as
    // written), saturating at the cap. Sizes of earlier entities are known,
    // so this never recurses and a cycle cannot form.
    uint64_t expanded_size(std::string_view v) const {
        // With a = "xxxx" (4 bytes), the value "&a;&a;!" counts 4 + 4 + 1 = 9. For an unknown name
        // only the "&" is counted here and the scan goes on behind it, so "&zz;" adds 1 and then
        // 3, its length as written.
        uint64_t n = 0;
        size_t i = 0;
        while (i < v.size()) {
            size_t amp = v.find('&', i);
            if (amp == std::string_view::npos) {
                n += v.size() - i;
                break;
            }
            n += amp - i;
            size_t semi = v.find(';', amp + 1);
            const Entity* e = nullptr;
            if (semi != std::string_view::npos) e = find_entity(v.substr(amp + 1, semi - amp - 1));
            if (e) {
                n += e->expanded;
                i = semi + 1;
            } else {
                n += 1;
                i = amp + 1;
            }
            // Checked after each reference, so the sum is at most the cap when the next size,
            // itself no more than cap + 1, is added. That keeps it from wrapping in 64 bits.
            if (n > EXPANSION_CAP) return EXPANSION_CAP + 1;
        }
        return std::min<uint64_t>(n, EXPANSION_CAP + 1);
    }

    bool parse_document() {
        if (text_.empty()) return false;
        if (std::all_of(text_.begin(), text_.end(), [](char c) { return markup_ws(static_cast<unsigned char>(c)); }))
            return report_fatal(4, text_.size(), "Start tag expected, '<' not found");
        // The blank after "<?xml" tells the declaration from an instruction whose name merely
        // begins that way, such as <?xml-stylesheet ...?>, which is left to the prolog loop.
        if (starts("<?xml") && text_.size() >= 6 && markup_ws(static_cast<unsigned char>(text_[5]))) {
            size_t close = text_.find("?>", 5);
            if (close == std::string::npos)
                return report_fatal(57, text_.size(), "parsing XML declaration: '?>' expected");
            // Starts at the blank after "<?xml" and stops before "?>", so the three lookups cannot
            // match text further down the document.
            std::string_view body = std::string_view(text_).substr(5, close - 5);
            doc_.version = pseudo_attribute(body, "version");
            doc_.encoding = pseudo_attribute(body, "encoding");
            doc_.standalone = pseudo_attribute(body, "standalone");
            pos_ = close + 2;
        }
        // Prolog.
        for (;;) {
            skip_ws();
            if (starts("<!--")) {
                std::optional<NodeId> c = parse_comment();
                if (!c) return false;
                // Comments and instructions outside the document element have no parent node;
                // top_level lists them, with the root between them, in source order.
                doc_.top_level.push_back(*c);
            } else if (starts("<?")) {
                std::optional<NodeId> p = parse_pi();
                if (!p) return false;
                doc_.top_level.push_back(*p);
            } else if (starts("<!DOCTYPE")) {
                // The DOCTYPE makes no node. Its text goes into doc_.doctype and its entities into
                // the parser's table, ready for the root element.
                if (!parse_doctype()) return false;
            } else {
                break;
            }
        }
        if (at_end() || byte() != '<') return report_fatal(4, pos_, "Start tag expected, '<' not found");
        std::optional<NodeId> root = parse_element();
        if (!root) return false;
        doc_.root = *root;
        doc_.top_level.push_back(*root);
        // Epilogue.
        for (;;) {
            skip_ws();
            if (at_end()) return true;
            // A declaration after the document element is extra content. So is
            // any other instruction named exactly "xml" that carries data: it
            // would be written back with a blank after the name and read as a
            // late declaration, so the document could not be read again.
            if (starts("<?xml") && (pos_ + 5 >= text_.size() || !name_byte(static_cast<unsigned char>(text_[pos_ + 5]))) &&
                !starts("<?xml?>"))
                return report_fatal(5, pos_, "Extra content at the end of the document");
            if (starts("<!--")) {
                std::optional<NodeId> c = parse_comment();
                if (!c) return false;
                doc_.top_level.push_back(*c);
            } else if (starts("<?")) {
                std::optional<NodeId> p = parse_pi();
                if (!p) return false;
                doc_.top_level.push_back(*p);
            } else {
                return report_fatal(5, pos_, "Extra content at the end of the document");
            }
        }
    }

    // Works in two passes: the first finds the closing ">", the second collects entity
    // declarations from the text in between. In <!DOCTYPE r [<!ENTITY a "x>y">]> the first ">" is
    // skipped with its quoted string, the second is ignored at depth 1, and the last, at depth 0,
    // ends the declaration.
    bool parse_doctype() {
        size_t start = pos_;
        size_t i = pos_ + 9;
        long depth = 0;
        for (;;) {
            if (i >= text_.size()) return report_fatal(61, text_.size(), "DOCTYPE improperly terminated");
            char c = text_[i];
            if (c == '[') {
                depth++;
            } else if (c == ']') {
                depth--;
            } else if (c == '"' || c == '\'') {
                size_t close = text_.find(c, i + 1);
                // Jumps to the closing quote, and the increment at the bottom then steps over it.
                // Without a closing quote the index goes to the end of the text, where the top of
                // the loop reports the error.
                i = close == std::string::npos ? text_.size() : close;
                if (i >= text_.size()) continue;
            } else if (c == '>' && depth == 0) {
                break;
            }
            i++;
        }
        pos_ = i + 1;
        std::string dt = lossy(std::string_view(text_).substr(start, pos_ - start));
        std::string_view v(dt);
        size_t at = 0;
        while ((at = v.find("<!ENTITY", at)) != std::string_view::npos) {
            size_t p = skip_unicode_ws(v, at + 8);
            // Advanced before any of the `continue` statements below, so a declaration that gets
            // skipped is not found again for ever.
            at += 8;
            if (p < v.size() && v[p] == '%') p++;
            size_t name_start = p;
            while (p < v.size()) {
                const char* q = v.data() + p;
                uint32_t cp = 0;
                if (!value::next_utf8_char(q, v.data() + v.size(), cp) || value::utf8::is_white_space(cp)) break;
                p = static_cast<size_t>(q - v.data());
            }
            std::string name(v.substr(name_start, p - name_start));
            p = skip_unicode_ws(v, p);
            // Only a value quoted directly after the name is recorded. A declaration such as
            // <!ENTITY e SYSTEM "f"> is passed over, nothing is loaded for it, and a later &e; is
            // reported as not defined.
            if (p >= v.size() || (v[p] != '"' && v[p] != '\'')) continue;
            size_t close = v.find(v[p], p + 1);
            if (close == std::string_view::npos) continue;
            std::string_view val = v.substr(p + 1, close - p - 1);
            // Measured before the entity joins the table, so a value can only build on earlier
            // entities. In <!ENTITY a "&a;"> the inner reference is still unknown and the size is
            // 3, its length as written.
            uint64_t size = expanded_size(val);
            // The first declaration of a name is the one that counts.
            entity_index_.try_emplace(name, entities_.size());
            entities_.push_back(Entity{std::move(name), std::make_shared<const std::string>(val), size});
        }
        doc_.doctype = std::move(dt);
        return true;
    }

    std::optional<NodeId> parse_comment() {
        size_t start = pos_;
        // The search starts behind the opening "<!--", so the dashes of the opening cannot serve
        // as the closing ones.
        size_t close = text_.find("-->", pos_ + 4);
        if (close == std::string::npos) {
            report_fatal(45, text_.size(), "Comment not terminated");
            return std::nullopt;
        }
        Node n;
        n.kind = NodeKind::Comment;
        n.text = lossy(std::string_view(text_).substr(start + 4, close - start - 4));
        pos_ = close + 3;
        // Made without a parent: inside an element parse_element() links it, elsewhere it goes
        // into top_level.
        return new_node(std::move(n), std::nullopt, start);
    }

    std::optional<NodeId> parse_pi() {
        size_t start = pos_;
        pos_ += 2;
        std::optional<std::string_view> target = parse_name();
        if (!target) {
            report_fatal(46, pos_, "xmlParsePI : no target name");
            return std::nullopt;
        }
        std::string name = lossy(*target);
        // Searched from the end of the target, so <?a?> is complete and has empty data.
        size_t close = text_.find("?>", pos_);
        if (close == std::string::npos) {
            report_fatal(47, text_.size(), "ParsePI: PI " + name + " never end ...");
            return std::nullopt;
        }
        std::string data = lossy(std::string_view(text_).substr(pos_, close - pos_));
        // Only leading white space is dropped: <?t  x ?> keeps "x " with its trailing blank.
        data.erase(0, skip_unicode_ws(data, 0));
        Node n;
        n.kind = NodeKind::ProcessingInstruction;
        n.name = std::move(name);
        n.text = std::move(data);
        pos_ = close + 2;
        return new_node(std::move(n), std::nullopt, start);
    }

    // At "&": appends the replacement text to `out`; false when the
    // reference is bad (its diagnostics recorded).
    bool parse_reference(std::string& out) {
        size_t amp = pos_;
        if (starts("&#")) {
            // Only a lower-case "x" selects hexadecimal. In "&#X41;" the "X" is not a digit, so
            // the reference fails as a decimal one.
            bool hex = text_.size() > pos_ + 2 && text_[pos_ + 2] == 'x';
            pos_ += hex ? 3 : 2;
            size_t digits = pos_;
            uint64_t value = 0;
            bool overflow = false;
            while (!at_end()) {
                unsigned char c = byte();
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) break;
                value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
                // Pinned at 32 bits, so even a very long run of digits cannot wrap the 64-bit
                // value back into range; the flag remembers that the limit was passed.
                if (value > 0xFFFFFFFFu) overflow = true, value = 0xFFFFFFFFu;
                pos_++;
            }
            // Covers three cases: the text ends, there are no digits, or something other than ";"
            // follows them. All of them record two errors, the first depending on the base.
            if (at_end() || pos_ == digits || byte() != ';') {
                if (hex) report_fatal(6, pos_, "CharRef: invalid hexadecimal value");
                else report_fatal(7, pos_, "CharRef: invalid decimal value");
                return report_fatal(9, pos_, "xmlParseCharRef: invalid xmlChar value 0");
            }
            pos_++;
            if (overflow || value > 0x10FFFF)
                return report_fatal(9, pos_, "xmlParseCharRef: character reference out of bounds");
            uint32_t cp = static_cast<uint32_t>(value);
            // NUL, surrogates and every other code point XML does not allow
            // as a character are refused.
            if (!is_xml_char(cp))
                return report_fatal(9, pos_, "xmlParseCharRef: invalid xmlChar value " + std::to_string(cp));
            // For "&#x41;" the loop computes 4 and then 4 * 16 + 1 = 65, and "A" is appended.
            value::utf8::append(out, cp);
            return true;
        }
        (void)amp;
        pos_++;
        std::optional<std::string_view> name = parse_name();
        if (!name) return report_fatal(68, pos_, "xmlParseEntityRef: no name");
        if (at_end() || byte() != ';') return report_fatal(23, pos_, "EntityRef: expecting ';'");
        pos_++;
        // The five predefined names are tried before the table, so a DOCTYPE that declares "lt"
        // does not change what is appended here.
        std::string_view n = *name;
        if (n == "lt") out += '<';
        else if (n == "gt") out += '>';
        else if (n == "amp") out += '&';
        else if (n == "quot") out += '"';
        else if (n == "apos") out += '\'';
        else if (const Entity* e = find_entity(n)) {
            // Charged before the append, so a refused reference leaves `out` untouched. The charge
            // is the size with nested references expanded, while the value itself goes in as it
            // was declared and is not scanned again.
            if (!charge(e->expanded)) return false;
            out += *e->value;
        } else {
            return report_fatal(26, pos_, "Entity '" + lossy(n) + "' not defined");
        }
        return true;
    }

    // The error set of a broken start tag: 65, 73 and, for the document
    // element, 5, all at the current position.
    bool broken_tag(const std::string& name, uint32_t line, bool is_root) {
        report_fatal(65, pos_, "attributes construct error");
        report_fatal(73, pos_, "Couldn't find end of Start Tag " + name + " line " + std::to_string(line));
        if (is_root) report_fatal(5, pos_, "Extra content at the end of the document");
        return false;
    }

    // The start tag at "<"; its element's id, or nothing when parsing stops.
    // `empty` tells whether it ended with "/>".
    std::optional<NodeId> start_tag(bool& empty) {
        size_t lt = pos_;
        // No open element means this is the document element, because parse_element() stops as
        // soon as the stack runs empty.
        bool is_root = stack_.empty();
        pos_++;
        std::optional<std::string_view> raw = parse_name();
        if (!raw) {
            report_fatal(68, pos_, "StartTag: invalid element name");
            if (is_root) report_fatal(5, pos_, "Extra content at the end of the document");
            return std::nullopt;
        }
        std::string name = lossy(*raw);
        std::optional<NodeId> parent;
        if (!is_root) parent = stack_.back().id;
        // Created before the attributes are read, so an element's id is lower than those of its
        // children. Code below goes back through doc_.nodes[id] to fill it in.
        NodeId id = new_node(element_node(name), parent, lt);
        if (parent) doc_.nodes[*parent].children.push_back(id);
        uint32_t line = doc_.nodes[id].line;
        // Reports the specific problem first and then the general errors of broken_tag(), so one
        // bad attribute leaves several entries, in that order.
        auto fail = [&](int code, size_t at, std::string msg) -> std::optional<NodeId> {
            report_fatal(code, at, std::move(msg));
            broken_tag(name, line, is_root);
            return std::nullopt;
        };
        size_t close_at = 0;
        NameSet seen_names, seen_prefixes;
        for (;;) {
            // Noted before the blanks are skipped, since afterwards nothing shows whether the next
            // attribute was separated from what came before it.
            bool ws_before = !at_end() && markup_ws(byte());
            skip_ws();
            if (at_end()) {
                report_fatal(73, pos_, "Couldn't find end of Start Tag " + name + " line " + std::to_string(line));
                return std::nullopt;
            }
            if (starts("/>")) {
                close_at = pos_;
                pos_ += 2;
                empty = true;
                break;
            }
            if (byte() == '/') {
                report_fatal(73, pos_, "Couldn't find end of Start Tag " + name + " line " + std::to_string(line));
                return std::nullopt;
            }
            if (byte() == '>') {
                close_at = pos_;
                pos_++;
                empty = false;
                break;
            }
            if (!ws_before) {
                // Reached when something directly follows the name or a value, as the c does in <a
                // b="1"c="2">. Passing false leaves error 5 out, even for the document element.
                broken_tag(name, line, false);
                return std::nullopt;
            }
            std::optional<std::string_view> araw = parse_name();
            if (!araw) {
                broken_tag(name, line, is_root);
                return std::nullopt;
            }
            std::string aname = lossy(*araw);
            skip_ws();
            if (at_end() || byte() != '=')
                return fail(41, pos_, "Attribute " + aname + " must have a value");
            pos_++;
            skip_ws();
            if (at_end() || (byte() != '"' && byte() != '\'')) return fail(39, pos_, "AttValue: \" or ' expected");
            char quote = static_cast<char>(byte());
            pos_++;
            std::string value;
            // Start of the literal stretch not yet copied. Each stretch is normalised when a
            // reference or the closing quote ends it, while the text of references is appended
            // untouched.
            size_t cut = pos_;
            for (;;) {
                if (at_end()) {
                    report_fatal(40, text_.size(), "AttValue: ' expected");
                    return std::nullopt;
                }
                char c = text_[pos_];
                if (c == '<') return fail(38, pos_, "Unescaped '<' not allowed in attributes values");
                if (c == '&') {
                    value += normalize_attr_value(std::string_view(text_).substr(cut, pos_ - cut));
                    // The errors recorded for the reference stand alone; broken_tag() is not added
                    // to them.
                    if (!parse_reference(value)) return std::nullopt;
                    cut = pos_;
                    continue;
                }
                if (c == quote) {
                    value += normalize_attr_value(std::string_view(text_).substr(cut, pos_ - cut));
                    pos_++;
                    break;
                }
                pos_++;
            }
            // Taken only now, and no node is added while it is in use, so the reference cannot be
            // left dangling by a growing vector.
            Node& el = doc_.nodes[id];
            // Each name once per start tag: namespace declarations by their
            // prefix, attributes by their name (two hashed sets, so a tag
            // with many attributes costs no scan per attribute).
            if (aname == "xmlns" || aname.rfind("xmlns:", 0) == 0) {
                // A plain "xmlns" declares the default namespace, stored under the empty prefix;
                // otherwise the prefix is what follows the six characters of "xmlns:".
                std::string prefix = aname == "xmlns" ? std::string() : aname.substr(6);
                if (!seen_prefixes.insert(prefix).second) {
                    report_fatal(42, pos_, "Attribute " + aname + " redefined");
                    return std::nullopt;
                }
                el.namespaces.push_back(NsDecl{std::move(prefix), std::move(value)});
            } else {
                if (!seen_names.insert(aname).second) {
                    report_fatal(42, pos_, "Attribute " + aname + " redefined");
                    return std::nullopt;
                }
                el.attrs.push_back(Attr{std::move(aname), std::move(value)});
            }
        }
        // Namespace checks.
        scope_.enter(doc_.nodes[id].namespaces);
        if (std::optional<std::string_view> p = prefix_part(name); p && *p != "xml" && *p != "xmlns") {
            if (!scope_.bound(*p))
                report_error(2, 201, close_at,
                             "Namespace prefix " + std::string(*p) + " on " + std::string(local_part(name)) +
                                 " is not defined");
        }
        for (size_t k = 0; k < doc_.nodes[id].attrs.size(); k++) {
            // Copied, because the prefix and local part used below are views into this string.
            std::string an = doc_.nodes[id].attrs[k].name;
            std::optional<std::string_view> p = prefix_part(an);
            if (!p || *p == "xml") continue;
            // An undefined prefix on an attribute is placed at the closing ">", whereas one on the
            // element is placed where the tag's ending begins; for "/>" these are one byte apart.
            if (!scope_.bound(*p))
                report_error(2, 202, pos_ - 1,
                             "Namespace prefix " + std::string(*p) + " for " + std::string(local_part(an)) + " on " +
                                 std::string(local_part(name)) + " is not defined");
        }
        // An empty element never reaches the stack, so its scope is left right here. For the
        // others parse_element() does it at the end tag, which keeps enter() and leave() paired.
        if (empty) {
            doc_.nodes[id].end = pos_;
            scope_.leave(doc_.nodes[id].namespaces);
        } else {
            stack_.push_back(Open{name, id, line});
        }
        return id;
    }

    // Needs an open element: back() on an empty stack is undefined. Callers are either inside the
    // loop over open elements or test the stack first.
    bool premature_end(size_t at) {
        const Open& o = stack_.back();
        return report_fatal(77, at, "Premature end of data in tag " + o.name + " line " + std::to_string(o.line));
    }

    bool drop_blanks() const { return (options_ & DROP_BLANKS) != 0; }

    static bool all_blank(const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return markup_ws(static_cast<unsigned char>(c)); });
    }

    // Turns the collected text into a node under the innermost open element. Empty text makes
    // none, and a blank run is dropped only under DROP_BLANKS and when the caller does not ask to
    // keep it.
    void flush_text(std::string& acc, size_t start, bool keep_blank) {
        if (acc.empty() || (!keep_blank && drop_blanks() && all_blank(acc))) {
            acc.clear();
            return;
        }
        NodeId parent = stack_.back().id;
        NodeId t = new_node(text_node(std::move(acc)), parent, start);
        // A string that has been moved from has no specified content, and char_data() goes on
        // appending to this one, so it has to be emptied explicitly.
        acc.clear();
        attach_child(parent, t);
    }

    // Character data up to the next "<" or the end.
    bool char_data() {
        size_t run_start = pos_;
        // Marks the start of the literal text not yet copied into `acc`; it is moved behind each
        // reference once that has been handled.
        size_t cut = pos_;
        std::string acc;
        bool substitute = (options_ & SUBSTITUTE_ENTITIES) != 0;
        while (!at_end() && byte() != '<') {
            if (byte() != '&') {
                pos_++;
                continue;
            }
            // Without substitution a reference to a declared entity becomes a node of its own:
            // x&e;y gives Text, EntityRef, Text. Character references, and names that are not in
            // the table, fall through to parse_reference() and become text.
            if (!substitute) {
                size_t semi = text_.find(';', pos_ + 1);
                if (semi != std::string::npos) {
                    std::string_view nm = std::string_view(text_).substr(pos_ + 1, semi - pos_ - 1);
                    const Entity* e = value::utf8::is_valid(nm) ? find_entity(nm) : nullptr;
                    if (e) {
                        acc += normalize_text(std::string_view(text_).substr(cut, pos_ - cut));
                        // Flushed while the cursor is still on the "&", because new_node() takes
                        // the text's end from there. Blanks before a reference are kept, even
                        // under DROP_BLANKS.
                        flush_text(acc, run_start, true);
                        // Nothing is expanded: the reference shares the
                        // entity's one value, so it costs nothing.
                        size_t amp = pos_;
                        pos_ = semi + 1;
                        Node ref;
                        ref.kind = NodeKind::EntityRef;
                        ref.name = e->name;
                        ref.entity_value = e->value;
                        NodeId parent = stack_.back().id;
                        NodeId r = new_node(std::move(ref), parent, amp);
                        doc_.nodes[parent].children.push_back(r);
                        cut = pos_;
                        continue;
                    }
                }
            }
            // The literal text goes in ahead of the replacement, which keeps the two in document
            // order.
            acc += normalize_text(std::string_view(text_).substr(cut, pos_ - cut));
            if (!parse_reference(acc)) return false;
            cut = pos_;
        }
        acc += normalize_text(std::string_view(text_).substr(cut, pos_ - cut));
        flush_text(acc, run_start, false);
        return true;
    }

    // The document element and everything inside it, on the explicit stack
    // of open elements.
    std::optional<NodeId> parse_element() {
        bool empty = false;
        std::optional<NodeId> root = start_tag(empty);
        if (!root) return std::nullopt;
        // An empty root was never pushed, so there is nothing to loop over.
        if (empty) return root;
        while (!stack_.empty()) {
            if (at_end()) {
                premature_end(text_.size());
                return std::nullopt;
            }
            if (starts("</")) {
                pos_ += 2;
                std::optional<std::string_view> raw = parse_name();
                // A missing name becomes an empty string, so "</>" is reported below as a
                // mismatch, an element's name never being empty.
                std::string end_name = raw ? lossy(*raw) : std::string();
                skip_ws();
                if (at_end() || byte() != '>') {
                    report_fatal(73, pos_, "expected '>'");
                    return std::nullopt;
                }
                pos_++;
                // Popped before the names are compared, so that on a mismatch premature_end()
                // names the element around this one.
                Open open = std::move(stack_.back());
                stack_.pop_back();
                scope_.leave(doc_.nodes[open.id].namespaces);
                doc_.nodes[open.id].end = pos_;
                if (end_name != open.name) {
                    report_fatal(76, pos_,
                                 "Opening and ending tag mismatch: " + open.name + " line " + std::to_string(open.line) +
                                     " and " + end_name);
                    // The element still open around it is left unfinished.
                    if (!stack_.empty()) premature_end(pos_);
                    return std::nullopt;
                }
                continue;
            }
            NodeId current = stack_.back().id;
            if (starts("<!--")) {
                std::optional<NodeId> c = parse_comment();
                if (!c) {
                    premature_end(text_.size());
                    return std::nullopt;
                }
                doc_.nodes[*c].parent = current;
                doc_.nodes[current].children.push_back(*c);
                continue;
            }
            if (starts("<![CDATA[")) {
                size_t body = pos_ + 9;
                size_t close = text_.find("]]>", body);
                if (close == std::string::npos) {
                    // Only for the message: the rest of the text is quoted in it, shortened by two
                    // characters. Stepping back over bytes of the form 10xxxxxx removes whole
                    // characters, so "abé" loses the two bytes of "é", then "b", and "a" remains.
                    std::string rest = lossy(std::string_view(text_).substr(std::min(body, text_.size())));
                    // Less its last two characters.
                    for (int k = 0; k < 2 && !rest.empty(); k++) {
                        size_t cut = rest.size() - 1;
                        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) cut--;
                        rest.erase(cut);
                    }
                    report_fatal(63, text_.size(), "CData section not finished\n" + rest);
                    premature_end(text_.size());
                    return std::nullopt;
                }
                size_t start = pos_;
                pos_ = close + 3;
                Node n;
                // As Text the section can merge with its neighbours in attach_child(); as CData it
                // stays separate, and text after it starts a new node.
                n.kind = (options_ & CDATA_AS_TEXT) ? NodeKind::Text : NodeKind::CData;
                // Copied without normalising line endings or resolving references, unlike ordinary
                // character data.
                n.text = lossy(std::string_view(text_).substr(body, close - body));
                NodeId id = new_node(std::move(n), current, start);
                attach_child(current, id);
                continue;
            }
            if (starts("<?")) {
                std::optional<NodeId> p = parse_pi();
                if (!p) return std::nullopt;
                doc_.nodes[*p].parent = current;
                doc_.nodes[current].children.push_back(*p);
                continue;
            }
            if (byte() == '<') {
                bool child_empty = false;
                // The flag is not needed here: a child that stays open has been pushed by
                // start_tag(), so the next round of the loop works inside it.
                if (!start_tag(child_empty)) return std::nullopt;
                continue;
            }
            // The current byte is not "<", so this call consumes at least one byte or fails, and
            // the loop always makes progress.
            if (!char_data()) return std::nullopt;
        }
        return root;
    }
};

// The text as the parser reads it: without a byte-order mark, and converted
// from Latin-1 when the declaration names it.
std::string prepare(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (bytes.substr(0, 5) == "<?xml") {
        size_t close = bytes.find("?>");
        // Reads the encoding from the raw bytes, before the parser exists. If the declaration is
        // not closed, the whole input is searched and the parser reports the missing "?>" later.
        std::optional<std::string> enc =
            pseudo_attribute(bytes.substr(0, close == std::string_view::npos ? bytes.size() : close), "encoding");
        if (enc) {
            std::string e = *enc;
            for (char& c : e)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (e == "latin1" || e == "latin-1" || e == "iso-8859-1" || e == "iso8859-1" || e == "cp1252" ||
                e == "windows-1252") {
                std::string out;
                out.reserve(bytes.size() + bytes.size() / 4);
                // Each byte becomes the code point of the same number: 0xE9 turns into the two
                // bytes C3 A9. Bytes from 0x80 up double in size, hence the extra quarter reserved
                // above.
                for (char c : bytes) value::utf8::append(out, static_cast<unsigned char>(c));
                return out;
            }
        }
    }
    // Other declared encodings are not converted; their bytes go to the parser as they came.
    return std::string(bytes);
}

}  // namespace

uint64_t expansion_limit(size_t input_size) {
    uint64_t n = static_cast<uint64_t>(input_size);
    // Compares by division so that the multiplication cannot overflow. An input of 500,000 bytes
    // scales to 5,000,000 and is raised to the floor of 10,000,000; one of 2,000,000 bytes gets
    // 20,000,000.
    uint64_t scaled = n > EXPANSION_CAP / EXPANSION_FACTOR ? EXPANSION_CAP : n * EXPANSION_FACTOR;
    return std::max(EXPANSION_FLOOR, scaled);
}

// Offsets, lines and columns in the result, and the size behind the expansion limit, refer to the
// prepared text. They differ from positions in `bytes` when a byte-order mark was removed or
// Latin-1 was converted.
Result parse(std::string_view bytes, int64_t options) {
    Parser p(prepare(bytes), options);
    return p.run();
}

}  // namespace tavun::xml::parse
