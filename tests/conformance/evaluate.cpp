#include "evaluate.h"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <cmath>
#include <vector>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "program.h"
#include "support/ascii.h"
#include "tavun.h"
#include "value/array.h"

namespace conformance {

namespace {

struct Thrown {
    Pval value;
};

struct ByRef {
    const tavun::module::Builtin* builtin;
    uint32_t arity;
};

// A builtin whose first parameter is a by-reference array and whose entry
// returns the new array (the sorts): called directly, so its new contents
// show, after the argument-count check every call of a builtin passes. The
// registry tells which builtins these are and gives their entry.
std::optional<ByRef> by_reference(const std::string& name) {
    auto fn = tavun::callable::lookup_function_name(name);
    if (!fn || !fn->signature) return std::nullopt;
    const tavun::module::Builtin& b = *fn->signature;
    if ((b.by_ref & 1u) == 0 || b.result != tavun::module::Result::True || b.form != tavun::module::Form::Values)
        return std::nullopt;
    return ByRef{&b, b.max_args};
}

// The builtin's count check, raised as a PHP throw (its frame holds nothing
// with a destructor), then its entry with every slot filled.
Pval counted_entry_call(const tavun::module::Builtin& b, const Pval* args, uint32_t given, uint32_t count) {
    tavun::errors::boundary([&] {
        tavun::callable::check_builtin_count(b, given);
        return Pval{0, TAVUN_T_NULL};
    });
    return program_call_entry(b.entry, args, count);
}

// The protected regions. Each is a plain function whose frame holds nothing
// with a destructor: a PHP throw longjmps back into it and nothing in between
// is unwound. `threw` tells the caller, which then unwinds by C++ means.
enum class Op { CallByName, CallEntry, Constant };

bool protect(Op op, const ByRef* by_ref, uint32_t given, const Pval* args, uint32_t count, Pval* out) {
    TryFrame frame;
    try_frame_open(&frame);
    if (setjmp(frame.jump) == 0) {
        switch (op) {
            case Op::CallByName: *out = tavun_fn_call_user_func(args, count); break;
            case Op::CallEntry: *out = counted_entry_call(*by_ref->builtin, args, given, count); break;
            case Op::Constant: *out = tavun_fn_constant(args[0]); break;
        }
        try_frame_close(&frame);
        return false;
    }
    *out = tavun_get_thrown_val();
    return true;
}

Pval checked(Op op, const std::vector<Pval>& args, const ByRef* by_ref = nullptr, uint32_t given = 0) {
    Pval out;
    if (protect(op, by_ref, given, args.data(), static_cast<uint32_t>(args.size()), &out)) throw Thrown{out};
    return out;
}

Pval str(const std::string& s) { return tavun_pval_string(s.data(), s.size()); }

// PHP's predefined constants, which compiled code gets inlined by the
// compiler; names not listed here are read at run time with constant().
const std::map<std::string, Pval>& predefined() {
    static const std::map<std::string, Pval> table = [] {
        std::map<std::string, Pval> t;
        std::ifstream in(std::string(TAVUN_CONFORMANCE_DIR) + "/constants.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string name, type, value;
            fields >> name >> type >> value;
            if (type == "int") {
                t[name] = tavun_pval_int(std::stoll(value));
            } else if (type == "float") {
                t[name] = tavun_pval_float(value == "nan" ? NAN : value == "inf" ? INFINITY : std::stod(value));
            } else if (type == "string") {
                std::string bytes;
                for (size_t i = 0; i + 1 < value.size(); i += 2) bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
                t[name] = str(bytes);
            }
        }
        return t;
    }();
    return table;
}

Pval eval(const Expr& e) {
    switch (e.kind) {
        case Expr::Int: return tavun_pval_int(e.i);
        case Expr::Float: return tavun_pval_float(e.f);
        case Expr::String: return str(e.text);
        case Expr::Bool: return tavun_pval_bool(e.b);
        case Expr::Null: return tavun_pval_null();
        case Expr::Constant: {
            auto found = predefined().find(e.text);
            if (found != predefined().end()) return found->second;
            return checked(Op::Constant, {str(e.text)});
        }
        case Expr::Negate: {
            Pval v = eval(*e.operand);
            if (TAVUN_TYPE_CODE(v) == TAVUN_T_INT) {
                int64_t i = static_cast<int64_t>(v.payload);
                if (i == INT64_MIN) return tavun_pval_float(9223372036854775808.0);
                return tavun_pval_int(-i);
            }
            if (TAVUN_TYPE_CODE(v) == TAVUN_T_FLOAT) return tavun_pval_float(-tavun::value::float_of(v));
            throw std::runtime_error("unary minus of a non-number is not supported by the harness");
        }
        case Expr::BitOr: {
            Pval l = eval(*e.operand);
            Pval r = eval(*e.right);
            if (TAVUN_TYPE_CODE(l) != TAVUN_T_INT || TAVUN_TYPE_CODE(r) != TAVUN_T_INT)
                throw std::runtime_error("| of non-integers is not supported by the harness");
            return tavun_pval_int(static_cast<int64_t>(l.payload | r.payload));
        }
        case Expr::Array: {
            tavun::TavunArray a = tavun::TavunArray::with_capacity(0);
            Pval block = tavun::value::from_array(a);  // the block owns the storage from here
            tavun::TavunArray* arr = tavun::value::array_block(block);
            for (const Expr::Item& item : e.items) {
                if (item.key) {
                    Pval k = eval(*item.key);
                    arr->set(k, eval(*item.value));
                } else {
                    arr->push(eval(*item.value));
                }
            }
            return block;
        }
        case Expr::Call: {
            std::vector<Pval> args;
            if (std::optional<ByRef> b = by_reference(e.text)) {
                for (const auto& a : e.args) args.push_back(eval(*a));
                const uint32_t given = static_cast<uint32_t>(args.size());
                while (args.size() < b->arity) args.push_back(Pval{0, TAVUN_T_ABSENT});
                return checked(Op::CallEntry, args, &*b, given);
            }
            args.push_back(str(e.text));
            for (const auto& a : e.args) args.push_back(eval(*a));
            return checked(Op::CallByName, args);
        }
    }
    return tavun_pval_null();
}

void collect(int level, std::string_view message, void* context) {
    auto* out = static_cast<std::string*>(context);
    *out += tavun::diag::label(level);
    *out += ": ";
    *out += message;
    *out += '\n';
}

std::string text_of(Pval v) { return std::string(tavun::value::string_bytes(v)); }

std::string dump(Pval v) {
    tavun_fn_ob_start(Pval{0, TAVUN_T_ABSENT});
    tavun_var_dump(v);
    return text_of(tavun_fn_ob_get_clean());
}

}  // namespace

bool is_by_reference_builtin(const std::string& name) { return by_reference(name).has_value(); }

void bind_runtime() { register_program(); }

std::string run_ours(const Expr& e) {
    std::string out;
    tavun::diag::set_test_sink(collect, &out);
    try {
        Pval v = eval(e);
        tavun::diag::set_test_sink(nullptr, nullptr);
        out += dump(v);
    } catch (const Thrown& t) {
        tavun::diag::set_test_sink(nullptr, nullptr);
        Pval msg = tavun_exception_get_message(t.value);
        std::string cls = TAVUN_TYPE_CODE(t.value) == TAVUN_T_OBJECT ? text_of(tavun_fn_get_class(t.value)) : "?";
        out += "Exception: " + cls + ": " + text_of(msg) + "\n";
    }
    return out;
}

}  // namespace conformance
