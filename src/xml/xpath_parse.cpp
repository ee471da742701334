// The XPath front half: the lexer and the recursive-descent parser.
#include <cstdlib>
#include <string>

#include "unicode/unicode.h"
#include "value/utf8.h"
#include "xml/xpath.h"

namespace tavun::xml::xpath {

using support::TextError;
using support::TextResult;

// Turns the text of an XPath expression into a tree of Expr nodes in two passes. lex decodes the
// UTF-8 and builds a flat token vector, settling from the token before it whether `*`, and, or,
// div and mod are operators or names, so the parser needs no such context. Parser then moves one
// cursor forward over the tokens, with a method per precedence level from parse_or down to
// parse_primary, and looks at most one token ahead. The first failure in either pass ends the work
// and comes back as a TextError. compile runs both passes and drops the tree.
const char* tok_name(Tok t) {
    static const char* const NAMES[] = {
        "Slash", "DSlash", "LBracket", "RBracket", "LParen", "RParen", "At",  "Comma",   "Dot",     "DDot",
        "ColonColon", "Pipe", "Plus", "Minus", "Eq", "Neq", "Lt", "Le", "Gt", "Ge", "Star", "And", "Or", "Div",
        "Mod", "Name", "Literal", "Number", "Dollar"};
    // The enumerator's value is the index, with no bounds check, so NAMES must keep the order of
    // Tok and gain an entry with each new kind.
    return NAMES[static_cast<size_t>(t)];
}

bool Token::operator==(const Token& o) const {
    if (kind != o.kind) return false;
    if (kind == Tok::Name || kind == Tok::Literal) return text == o.text;
    if (kind == Tok::Number) return number == o.number;
    return true;
}

namespace {

// The two arrays run in parallel, but `at` has one entry more, so characters [from, to) are the
// bytes at[from] to at[to] even when `to` is the end. For "é=" cp holds 0xE9 and '=', and at holds
// 0, 2, 3.
struct Chars {
    std::vector<uint32_t> cp;
    std::vector<size_t> at;  // byte offset of each character, then the length
};

Chars decode(std::string_view s) {
    Chars c;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        c.at.push_back(static_cast<size_t>(p - s.data()));
        const char* before = p;
        uint32_t cp = 0;
        value::next_utf8_char(p, end, cp);
        // Steps over one byte if the decoder did not move, so the loop ends on every input.
        if (p == before) p++;
        c.cp.push_back(cp);
    }
    c.at.push_back(s.size());
    return c;
}

bool name_start(uint32_t c) { return c == '_' || unicode::is_alphabetic(c); }
// A hyphen, a dot or a digit can continue a name but not start one: `a-b` is one name, while `a -
// b` is a subtraction.
bool name_char(uint32_t c) {
    return c == '-' || c == '.' || c == '_' || unicode::is_alphabetic(c) || unicode::is_numeric(c);
}
bool digit(uint32_t c) { return c >= '0' && c <= '9'; }

// True when the last token completes an operand, so that an operator may follow. An empty list
// gives false, which makes a leading `*` a name. `* * *` thus lexes as Name, Star, Name, since the
// Star in the middle completes nothing.
bool operand_ending(const std::vector<Token>& toks) {
    if (toks.empty()) return false;
    switch (toks.back().kind) {
        case Tok::RBracket:
        case Tok::RParen:
        case Tok::Dot:
        case Tok::DDot:
        case Tok::Name:
        case Tok::Literal:
        case Tok::Number:
        case Tok::Dollar: return true;
        default: return false;
    }
}

}  // namespace

TextResult<std::vector<Token>> lex(std::string_view src) {
    Chars ch = decode(src);
    const std::vector<uint32_t>& c = ch.cp;
    size_t n = c.size();
    // Slices the source by byte offsets, so names and literals keep their original bytes rather
    // than being encoded again.
    auto text = [&](size_t from, size_t to) { return std::string(src.substr(ch.at[from], ch.at[to] - ch.at[from])); };
    std::vector<Token> toks;
    size_t i = 0;
    auto simple = [&](Tok t, size_t len) {
        toks.push_back(Token{t, {}, 0});
        i += len;
    };
    while (i < n) {
        uint32_t x = c[i];
        uint32_t next = i + 1 < n ? c[i + 1] : 0;
        // Tells the end of the input from a real U+0000 character, since `next` is 0 in both
        // cases.
        bool has_next = i + 1 < n;
        if (value::utf8::is_white_space(x)) {
            i++;
            continue;
        }
        switch (x) {
            case '(': simple(Tok::LParen, 1); continue;
            case ')': simple(Tok::RParen, 1); continue;
            case '[': simple(Tok::LBracket, 1); continue;
            case ']': simple(Tok::RBracket, 1); continue;
            case '@': simple(Tok::At, 1); continue;
            case ',': simple(Tok::Comma, 1); continue;
            case '|': simple(Tok::Pipe, 1); continue;
            case '+': simple(Tok::Plus, 1); continue;
            case '-': simple(Tok::Minus, 1); continue;
            case '=': simple(Tok::Eq, 1); continue;
            case '$': simple(Tok::Dollar, 1); continue;
            // The two-character operators are tried first; otherwise `//` would come out as two
            // Slash tokens and `<=` as Lt and Eq.
            case '/': simple(has_next && next == '/' ? Tok::DSlash : Tok::Slash, has_next && next == '/' ? 2 : 1); continue;
            case '<': simple(has_next && next == '=' ? Tok::Le : Tok::Lt, has_next && next == '=' ? 2 : 1); continue;
            case '>': simple(has_next && next == '=' ? Tok::Ge : Tok::Gt, has_next && next == '=' ? 2 : 1); continue;
            case '!':
                if (has_next && next == '=') {
                    simple(Tok::Neq, 2);
                    continue;
                }
                return TextError("unexpected character '!'");
            case ':':
                if (has_next && next == ':') {
                    simple(Tok::ColonColon, 2);
                    continue;
                }
                return TextError("unexpected character ':'");
            case '*':
                // The wildcard travels as a Name token with the text "*", which parse_step later
                // recognises.
                if (operand_ending(toks)) toks.push_back(Token{Tok::Star, {}, 0});
                else toks.push_back(Token{Tok::Name, "*", 0});
                i++;
                continue;
            case '.':
                if (has_next && next == '.') {
                    simple(Tok::DDot, 2);
                    continue;
                }
                // A point with a digit after it, as in `.5`, leaves the switch for the number
                // branch below. Any other single point is the context step.
                if (!(has_next && digit(next))) {
                    simple(Tok::Dot, 1);
                    continue;
                }
                break;
            case '"':
            case '\'': {
                // There are no escapes: the literal ends at the first quote of the kind that
                // opened it, so the other kind may stand inside. The token's text leaves out both
                // quotes and may be empty.
                size_t j = i + 1;
                while (j < n && c[j] != x) j++;
                if (j >= n) return TextError("unterminated literal");
                toks.push_back(Token{Tok::Literal, text(i + 1, j), 0});
                i = j + 1;
                continue;
            }
            default: break;
        }
        // A point arrives here only with a digit after it, so the run holds at least one digit.
        // `1.` reads as 1 and `1.2.3` is refused. Exponents are not part of a number: `1e3` gives
        // the number 1 and then the name e3.
        if (digit(x) || x == '.') {
            size_t j = i;
            int points = 0;
            while (j < n && (digit(c[j]) || c[j] == '.')) {
                if (c[j] == '.') points++;
                j++;
            }
            if (points > 1) return TextError("bad number");
            std::string run = text(i, j);
            toks.push_back(Token{Tok::Number, {}, std::strtod(run.c_str(), nullptr)});
            i = j;
            continue;
        }
        if (name_start(x)) {
            size_t j = i + 1;
            while (j < n && name_char(c[j])) j++;
            // A single colon joins a prefix to the name: `p:a` and `p:*` each become one token. A
            // double colon is left alone, so `child::a` gives Name, ColonColon, Name. A colon that
            // ends the input is also left, and the switch refuses it on the next turn.
            if (j + 1 < n && c[j] == ':') {
                if (c[j + 1] == '*') {
                    j += 2;
                } else if (c[j + 1] != ':') {
                    j++;
                    while (j < n && name_char(c[j])) j++;
                }
            }
            std::string name = text(i, j);
            i = j;
            // These words are operators only after an operand, so elements may bear the same
            // names: `div div div` becomes Name, Div, Name.
            if (operand_ending(toks)) {
                if (name == "and") { toks.push_back(Token{Tok::And, {}, 0}); continue; }
                if (name == "or") { toks.push_back(Token{Tok::Or, {}, 0}); continue; }
                if (name == "div") { toks.push_back(Token{Tok::Div, {}, 0}); continue; }
                if (name == "mod") { toks.push_back(Token{Tok::Mod, {}, 0}); continue; }
            }
            toks.push_back(Token{Tok::Name, std::move(name), 0});
            continue;
        }
        std::string one;
        // A value beyond the Unicode range is shown as U+FFFD, so the message can still be
        // encoded.
        value::utf8::append(one, x < 0x110000 ? x : 0xFFFD);
        return TextError("unexpected character '" + one + "'");
    }
    // Input of white space alone ends here too, so a successful result has at least one token.
    if (toks.empty()) return TextError("empty expression");
    return toks;
}

namespace {

constexpr const char* TOO_DEEP = "expression nested too deeply";

// Separates node type tests from function calls. step_can_start and parse_step both rely on it, so
// they agree on which names followed by "(" are steps.
bool is_type_name(const std::string& s) {
    return s == "node" || s == "text" || s == "comment" || s == "processing-instruction";
}

std::optional<Axis> axis_of(const std::string& s) {
    static const std::pair<const char*, Axis> AXES[] = {
        {"child", Axis::Child},
        {"descendant", Axis::Descendant},
        {"descendant-or-self", Axis::DescendantOrSelf},
        {"self", Axis::Self},
        {"parent", Axis::Parent},
        {"ancestor", Axis::Ancestor},
        {"ancestor-or-self", Axis::AncestorOrSelf},
        {"following-sibling", Axis::FollowingSibling},
        {"preceding-sibling", Axis::PrecedingSibling},
        {"following", Axis::Following},
        {"preceding", Axis::Preceding},
        {"attribute", Axis::Attribute},
    };
    for (const auto& [name, axis] : AXES)
        if (s == name) return axis;
    return std::nullopt;
}

ExprPtr make(Expr::Kind k) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    return e;
}

// The step that `//` stands for, descendant-or-self::node(). `a//b` therefore becomes three steps:
// a, this one, b.
Step dos_step() {
    Step s;
    s.axis = Axis::DescendantOrSelf;
    s.test.kind = NodeTest::NodeTypeTest;
    return s;
}

// Owns its tokens and serves one expression. The cursor i_ is never moved back, so each choice
// between alternatives has to be made before a token is consumed.
class Parser {
public:
    explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

    TextResult<ExprPtr> whole() {
        ExprPtr e = TAVUN_TRY(parse_or());
        // `a b` fails here: a parses as a complete path, and b is no operator that could extend
        // it.
        if (i_ < t_.size()) return TextError("unexpected token after the expression");
        return e;
    }

private:
    std::vector<Token> t_;
    size_t i_ = 0;
    // Counts the levels open now. Recursion comes back through parse_or (parentheses, predicates,
    // arguments) or through parse_unary (a run of minus signs), and both check this count, so
    // input cannot drive the stack without bound. A new recursive route needs the same guard.
    size_t depth_ = 0;

    // Lowers the count on every way out, including the early returns of TAVUN_TRY, so siblings
    // such as the arguments of one call do not add up. The guard must be a named local to last for
    // the whole level.
    struct Deeper {
        size_t& d;
        explicit Deeper(size_t& depth) : d(depth) { ++d; }
        ~Deeper() { --d; }
    };

    // False past the last token, so callers need no separate test for the end of the input.
    bool at(Tok k, size_t ahead = 0) const { return i_ + ahead < t_.size() && t_[i_ + ahead].kind == k; }
    bool take(Tok k) {
        if (!at(k)) return false;
        i_++;
        return true;
    }
    // Success carries true and a mismatch is an error, so callers use TAVUN_TRY and ignore the
    // value.
    TextResult<bool> expect(Tok k) {
        if (take(k)) return true;
        return TextError(std::string("expected ") + tok_name(k));
    }

    // A chain of operators grows to the left (a or b or c is (a or b) or
    // c), so its length is no nesting: the evaluator walks the left spine
    // in a loop, and only the right operands, each a level of higher
    // precedence, take a frame.
    static ExprPtr binary(Expr::Kind kind, Tok op, ExprPtr l, ExprPtr r) {
        auto e = make(kind);
        e->op = op;
        e->left = std::move(l);
        e->right = std::move(r);
        return e;
    }

    TextResult<ExprPtr> parse_or() {
        Deeper guard(depth_);
        // The outermost expression already counts as level 1.
        if (depth_ > MAX_NESTING) return TextError(TOO_DEEP);
        ExprPtr l = TAVUN_TRY(parse_and());
        while (take(Tok::Or)) {
            ExprPtr r = TAVUN_TRY(parse_and());
            l = binary(Expr::Or, Tok::Or, std::move(l), std::move(r));
        }
        return l;
    }
    TextResult<ExprPtr> parse_and() {
        ExprPtr l = TAVUN_TRY(parse_eq());
        while (take(Tok::And)) {
            ExprPtr r = TAVUN_TRY(parse_eq());
            l = binary(Expr::And, Tok::And, std::move(l), std::move(r));
        }
        return l;
    }
    // Equality binds more loosely than the relational operators: `1 = 2 < 3` is 1 = (2 < 3). Both
    // levels build Compare nodes, told apart by op alone.
    TextResult<ExprPtr> parse_eq() {
        ExprPtr l = TAVUN_TRY(parse_rel());
        while (at(Tok::Eq) || at(Tok::Neq)) {
            Tok op = t_[i_++].kind;
            ExprPtr r = TAVUN_TRY(parse_rel());
            l = binary(Expr::Compare, op, std::move(l), std::move(r));
        }
        return l;
    }
    TextResult<ExprPtr> parse_rel() {
        ExprPtr l = TAVUN_TRY(parse_add());
        while (at(Tok::Lt) || at(Tok::Le) || at(Tok::Gt) || at(Tok::Ge)) {
            Tok op = t_[i_++].kind;
            ExprPtr r = TAVUN_TRY(parse_add());
            l = binary(Expr::Compare, op, std::move(l), std::move(r));
        }
        return l;
    }
    TextResult<ExprPtr> parse_add() {
        ExprPtr l = TAVUN_TRY(parse_mul());
        while (at(Tok::Plus) || at(Tok::Minus)) {
            Tok op = t_[i_++].kind;
            ExprPtr r = TAVUN_TRY(parse_mul());
            l = binary(Expr::Arith, op, std::move(l), std::move(r));
        }
        return l;
    }
    // The three operators share one level and group from the left: `8 div 4 mod 3` is (8 div 4)
    // mod 3.
    TextResult<ExprPtr> parse_mul() {
        ExprPtr l = TAVUN_TRY(parse_unary());
        while (at(Tok::Star) || at(Tok::Div) || at(Tok::Mod)) {
            Tok op = t_[i_++].kind;
            ExprPtr r = TAVUN_TRY(parse_unary());
            l = binary(Expr::Arith, op, std::move(l), std::move(r));
        }
        return l;
    }
    // Each minus adds a Neg node, so `--3` is Neg(Neg(3)). The minus binds tighter than `*` but
    // more loosely than `|`: `-a|b` negates the whole union.
    TextResult<ExprPtr> parse_unary() {
        if (take(Tok::Minus)) {
            Deeper guard(depth_);
            if (depth_ > MAX_NESTING) return TextError(TOO_DEEP);
            ExprPtr inner = TAVUN_TRY(parse_unary());
            auto e = make(Expr::Neg);
            e->left = std::move(inner);
            return e;
        }
        return parse_union();
    }
    TextResult<ExprPtr> parse_union() {
        ExprPtr l = TAVUN_TRY(parse_path());
        while (take(Tok::Pipe)) {
            ExprPtr r = TAVUN_TRY(parse_path());
            l = binary(Expr::Union, Tok::Pipe, std::move(l), std::move(r));
        }
        return l;
    }

    // Decides without consuming whether a location step comes next. A name before "(" is a
    // function call unless it is a node type: `text()` starts a step, `count(a)` does not. Axis
    // names and `*` are Name tokens and pass as well.
    bool step_can_start() const {
        if (at(Tok::At) || at(Tok::Dot) || at(Tok::DDot)) return true;
        if (!at(Tok::Name)) return false;
        if (!at(Tok::LParen, 1)) return true;
        return is_type_name(t_[i_].text);
    }

    TextResult<ExprPtr> parse_path() {
        if (take(Tok::Slash)) {
            auto e = make(Expr::Path);
            e->absolute = true;
            // A lone `/` is a complete path with no steps, so the steps are optional here. After
            // `//` at least one is required.
            if (step_can_start()) TAVUN_TRY(relative(e->steps));
            return e;
        }
        if (take(Tok::DSlash)) {
            auto e = make(Expr::Path);
            e->absolute = true;
            e->steps.push_back(dos_step());
            TAVUN_TRY(relative(e->steps));
            return e;
        }
        if (step_can_start()) {
            auto e = make(Expr::Path);
            TAVUN_TRY(relative(e->steps));
            return e;
        }
        ExprPtr primary = TAVUN_TRY(parse_primary());
        // These predicates filter the primary's whole result. In `(//a)[1]` the predicate lands
        // here, while in `//a[1]` it belongs to the step a.
        std::vector<ExprPtr> preds;
        while (at(Tok::LBracket)) preds.push_back(TAVUN_TRY(predicate()));
        std::vector<Step> steps;
        for (;;) {
            if (take(Tok::Slash)) {
                steps.push_back(TAVUN_TRY(parse_step()));
            } else if (take(Tok::DSlash)) {
                steps.push_back(dos_step());
                steps.push_back(TAVUN_TRY(parse_step()));
            } else {
                break;
            }
        }
        // A plain primary such as `3` is returned without a Filter around it. `(a|b)[1]/c` gets
        // one, with the union on the left, one predicate and one step.
        if (preds.empty() && steps.empty()) return primary;
        auto e = make(Expr::Filter);
        e->left = std::move(primary);
        e->predicates = std::move(preds);
        e->steps = std::move(steps);
        return e;
    }

    // Appends to the caller's vector, so the step that parse_path put in front for a leading `//`
    // stays first.
    TextResult<bool> relative(std::vector<Step>& steps) {
        steps.push_back(TAVUN_TRY(parse_step()));
        for (;;) {
            if (take(Tok::Slash)) {
                steps.push_back(TAVUN_TRY(parse_step()));
            } else if (take(Tok::DSlash)) {
                steps.push_back(dos_step());
                steps.push_back(TAVUN_TRY(parse_step()));
            } else {
                return true;
            }
        }
    }

    TextResult<ExprPtr> predicate() {
        // Skipped without a check: the caller must have seen the bracket.
        i_++;  // "["
        ExprPtr e = TAVUN_TRY(parse_or());
        TAVUN_TRY(expect(Tok::RBracket));
        return e;
    }

    TextResult<Step> parse_step() {
        Step s;
        // The abbreviated steps return before the predicate loop, so in `.[1]` the bracket stays
        // unread and the expression is refused.
        if (take(Tok::Dot)) {
            s.axis = Axis::Self;
            s.test.kind = NodeTest::NodeTypeTest;
            return s;
        }
        if (take(Tok::DDot)) {
            s.axis = Axis::Parent;
            s.test.kind = NodeTest::NodeTypeTest;
            return s;
        }
        if (take(Tok::At)) {
            s.axis = Axis::Attribute;
        } else if (at(Tok::Name) && at(Tok::ColonColon, 1)) {
            // A name is looked up as an axis only when `::` follows it, so elements called child
            // or self stay usable as plain names.
            std::optional<Axis> a = axis_of(t_[i_].text);
            if (!a) return TextError("unknown axis " + t_[i_].text);
            s.axis = *a;
            i_ += 2;
        }
        if (!at(Tok::Name)) return TextError("expected a node test");
        const std::string& name = t_[i_].text;
        // Without the parenthesis a node type is an ordinary element name: `text` tests for an
        // element, `text()` for a text node.
        if (at(Tok::LParen, 1) && is_type_name(name)) {
            std::string type = name;
            i_ += 2;
            std::optional<std::string> literal;
            if (at(Tok::Literal)) literal = t_[i_++].text;
            TAVUN_TRY(expect(Tok::RParen));
            if (type == "text") s.test.kind = NodeTest::TextTest;
            else if (type == "node") s.test.kind = NodeTest::NodeTypeTest;
            else if (type == "comment") s.test.kind = NodeTest::CommentTest;
            else {
                s.test.kind = NodeTest::PiTest;
                s.test.target = literal;
            }
        } else {
            // The order matters: the `:*` suffix is tested before the search for a colon, which
            // would otherwise read `p:*` as the prefix p with a local name "*". `p:a` gives the
            // prefix p and the local name a.
            if (name == "*") {
                s.test.kind = NodeTest::AnyTest;
            } else if (name.size() >= 2 && name.compare(name.size() - 2, 2, ":*") == 0) {
                s.test.kind = NodeTest::AnyTest;
                s.test.prefix = name.substr(0, name.size() - 2);
            } else if (size_t colon = name.find(':'); colon != std::string::npos) {
                s.test.kind = NodeTest::NameTest;
                s.test.prefix = name.substr(0, colon);
                s.test.local = name.substr(colon + 1);
            } else {
                s.test.kind = NodeTest::NameTest;
                s.test.local = name;
            }
            i_++;
        }
        while (at(Tok::LBracket)) s.predicates.push_back(TAVUN_TRY(predicate()));
        return s;
    }

    TextResult<ExprPtr> parse_primary() {
        if (take(Tok::LParen)) {
            // Parentheses leave no node of their own; the grouping shows only in the shape of the
            // tree.
            ExprPtr e = TAVUN_TRY(parse_or());
            TAVUN_TRY(expect(Tok::RParen));
            return e;
        }
        // Node types were already taken as steps by parse_path, so a name before "(" is a function
        // here. The name is stored without checking that such a function exists.
        if (at(Tok::Name) && at(Tok::LParen, 1)) {
            auto e = make(Expr::Function);
            e->text = t_[i_].text;
            i_ += 2;
            // An empty argument list is settled first, because parse_or needs an expression. For
            // the same reason `f(a,)` fails after the comma.
            if (!take(Tok::RParen)) {
                for (;;) {
                    e->args.push_back(TAVUN_TRY(parse_or()));
                    if (take(Tok::RParen)) break;
                    if (!take(Tok::Comma)) return TextError("expected Comma");
                }
            }
            return e;
        }
        if (at(Tok::Literal)) {
            auto e = make(Expr::Literal);
            e->text = t_[i_++].text;
            return e;
        }
        if (at(Tok::Number)) {
            auto e = make(Expr::Number);
            e->number = t_[i_++].number;
            return e;
        }
        if (at(Tok::Dollar)) return TextError("variables are not supported");
        // Also reached when the tokens run out where an operand is due, as in `1 +`.
        return TextError("unexpected token");
    }
};

}  // namespace

TextResult<ExprPtr> parse(std::string_view expression) {
    std::vector<Token> toks = TAVUN_TRY(lex(expression));
    Parser p(std::move(toks));
    return p.whole();
}

TextResult<bool> compile(std::string_view expression) {
    TAVUN_TRY(parse(expression));
    return true;
}

}  // namespace tavun::xml::xpath
