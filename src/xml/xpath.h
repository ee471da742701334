// xml/xpath: XPath 1.0 over an xml::Document, without variables and without
// the namespace axis. `parse` cuts an expression into tokens and builds its
// tree by recursive descent; `evaluate` parses, numbers the document's nodes
// in document order and evaluates the tree against a context node. Nothing
// is cached between calls: each evaluation sees the document as it stands.
//
// Nesting is bounded: an expression nested more than MAX_NESTING levels
// deep (parentheses, predicates, function arguments, unary minus) fails to
// parse with "expression nested too deeply", so neither the parser nor the
// evaluator can exhaust the stack. A chain of operators (a or b or ...,
// 1 + 2 + ..., a | b | ...) is no nesting: it is built in a loop, evaluated
// in a loop down its left operands and dropped in a loop, at any length.
//
// Evaluation has no budget: the expression is the program's own and costs
// what it asks for. What outside input decides - the document - is walked
// in time of its size: a string-value costs its subtree, and comparing two
// node-sets costs about the sizes of their nodes, not their pairs.
//
// An evaluation runs on the calling thread, borrows the document read-only
// and touches no global state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "xml/mod.h"

namespace tavun::xml::xpath {

inline constexpr size_t MAX_NESTING = 256;

enum class Tok : uint8_t {
    Slash, DSlash, LBracket, RBracket, LParen, RParen, At, Comma, Dot, DDot, ColonColon, Pipe, Plus, Minus,
    Eq, Neq, Lt, Le, Gt, Ge, Star, And, Or, Div, Mod, Name, Literal, Number, Dollar,
};

// The kind's name as the messages write it ("RParen").
const char* tok_name(Tok t);

struct Token {
    Tok kind;
    std::string text;   // Name, Literal
    double number = 0;  // Number
    bool operator==(const Token& o) const;
};

enum class Axis : uint8_t {
    Child, Descendant, DescendantOrSelf, Self, Parent, Ancestor, AncestorOrSelf, FollowingSibling,
    PrecedingSibling, Following, Preceding, Attribute,
};

struct NodeTest {
    enum Kind : uint8_t { NameTest, AnyTest, TextTest, NodeTypeTest, CommentTest, PiTest } kind = NodeTypeTest;
    std::optional<std::string> prefix;  // NameTest, AnyTest
    std::string local;                  // NameTest
    std::optional<std::string> target;  // PiTest
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Step {
    std::vector<ExprPtr> predicates;
    NodeTest test;
    Axis axis = Axis::Child;
};

struct Expr {
    enum Kind : uint8_t { Or, And, Compare, Arith, Neg, Union, Path, Filter, Literal, Number, Function } kind;
    Tok op = Tok::Eq;                   // Compare, Arith
    ExprPtr left, right;                // binary kinds; Neg and Filter (the primary) use left
    std::vector<Step> steps;            // Path, Filter
    bool absolute = false;              // Path
    std::vector<ExprPtr> predicates;    // Filter
    std::vector<ExprPtr> args;          // Function
    std::string text;                   // Literal, Function name
    double number = 0;                  // Number

    // A chain hangs down its left operands: unlinked one by one, so dropping
    // it takes no frame per link.
    ~Expr() {
        while (left) {
            ExprPtr l = std::move(left);
            left = std::move(l->left);
        }
    }
};

// Syntax check alone.
support::TextResult<bool> compile(std::string_view expression);
support::TextResult<ExprPtr> parse(std::string_view expression);
// The tokens of an expression (the lexer alone).
support::TextResult<std::vector<Token>> lex(std::string_view expression);

struct XNode {
    enum Kind : uint8_t { Root, Node, Attribute } kind = Root;
    NodeId id = 0;    // Node; Attribute: the element
    size_t attr = 0;  // Attribute: the position in the element's attrs
    bool operator==(const XNode& o) const { return kind == o.kind && id == o.id && attr == o.attr; }
};

struct Value {
    enum Kind : uint8_t { NodeSet, Boolean, Number, String } kind = NodeSet;
    std::vector<XNode> nodes;
    bool boolean = false;
    double number = 0;
    std::string string;

    static Value of_nodes(std::vector<XNode> n) { Value v; v.kind = NodeSet; v.nodes = std::move(n); return v; }
    static Value of_bool(bool b) { Value v; v.kind = Boolean; v.boolean = b; return v; }
    static Value of_number(double d) { Value v; v.kind = Number; v.number = d; return v; }
    static Value of_string(std::string s) { Value v; v.kind = String; v.string = std::move(s); return v; }
};

using Bindings = std::vector<std::pair<std::string, std::string>>;

support::TextResult<Value> evaluate(const Document& doc, const Bindings& bindings, XNode context,
                                    std::string_view expression);

// Conversions of values (string(), number(), boolean()).
double str_to_number(std::string_view s);
std::string number_string(double d);
bool to_boolean(const Value& v);

// Document order of two nodes by the order table of Document::order:
// negative, zero or positive.
int doc_cmp(const std::vector<size_t>& order, const XNode& a, const XNode& b);

}  // namespace tavun::xml::xpath
