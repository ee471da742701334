// A small parser and evaluator of PHP call expressions with literal
// arguments, for the conformance tests: ints, floats, single- and
// double-quoted strings with their escapes, arrays in short and long syntax
// with and without keys, true/false/null, named constants, unary minus,
// flag combinations with | and nested calls, e.g. json_encode(["a" => 1.0, 2], JSON_PRESERVE_ZERO_FRACTION).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace conformance {

struct Expr {
    enum Kind { Int, Float, String, Bool, Null, Constant, Array, Call, Negate, BitOr } kind;
    long long i = 0;
    double f = 0;
    std::string text;  // string bytes, constant name or function name
    bool b = false;
    struct Item {
        std::unique_ptr<Expr> key;  // null: no key
        std::unique_ptr<Expr> value;
    };
    std::vector<Item> items;                   // Array
    std::vector<std::unique_ptr<Expr>> args;   // Call
    std::unique_ptr<Expr> operand;             // Negate; BitOr: left
    std::unique_ptr<Expr> right;               // BitOr
    size_t begin = 0, end = 0;                 // source span of the node
};

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one whole expression; throws ParseError with the offset on bad input.
std::unique_ptr<Expr> parse(std::string_view source);

// A readable rendering of the tree (used by the parser's own tests).
std::string show(const Expr& e);

}  // namespace conformance
