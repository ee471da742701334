#include "errors/errors.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "objects/object.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::errors {

namespace {

std::atomic<ThrowRoutine> g_throw_routine{nullptr};
std::atomic<TryReset> g_try_reset{nullptr};
std::atomic<bool> g_release{false};

thread_local Pval t_thrown = {0, TAVUN_T_NULL};
thread_local bool t_serving_request = false;

char* dup_bytes(std::string_view s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

struct HierarchyEntry {
    const char* lower;
    const char* parent;
};

constexpr HierarchyEntry HIERARCHY[] = {
    {"exception", "Throwable"},
    {"error", "Throwable"},
    {"errorexception", "Exception"},
    {"typeerror", "Error"},
    {"valueerror", "Error"},
    {"arithmeticerror", "Error"},
    {"divisionbyzeroerror", "ArithmeticError"},
    {"argumentcounterror", "TypeError"},
    {"assertionerror", "Error"},
    {"unhandledmatcherror", "Error"},
    {"fibererror", "Error"},
    {"jsonexception", "Exception"},
    {"logicexception", "Exception"},
    {"badfunctioncallexception", "LogicException"},
    {"badmethodcallexception", "BadFunctionCallException"},
    {"domainexception", "LogicException"},
    {"invalidargumentexception", "LogicException"},
    {"lengthexception", "LogicException"},
    {"outofrangeexception", "LogicException"},
    {"runtimeexception", "Exception"},
    {"outofboundsexception", "RuntimeException"},
    {"overflowexception", "RuntimeException"},
    {"rangeexception", "RuntimeException"},
    {"underflowexception", "RuntimeException"},
    {"unexpectedvalueexception", "RuntimeException"},
    {"pdoexception", "RuntimeException"},
};

std::string_view strip_backslashes(std::string_view s) {
    while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void throw_error(std::string_view class_name, std::string_view message) { throw Raise(class_name, message); }

void FrameworkFailure::raise() const { throw Raise("RuntimeException", detail, error_id, user_text); }

Pending pending_from(const Raise& r) {
    Pending p;
    p.class_name = dup_bytes(r.class_name());
    p.rethrow = r.has_thrown();
    p.thrown = r.thrown();
    p.message_len = r.message().size();
    p.message = dup_bytes(r.message());
    if (r.is_framework_failure()) {
        p.error_id = dup_bytes(r.error_id());
        p.user_text = dup_bytes(r.user_text());
    }
    return p;
}

void set_throw_routine(ThrowRoutine routine) { g_throw_routine.store(routine, std::memory_order_release); }
void set_try_reset(TryReset routine) { g_try_reset.store(routine, std::memory_order_release); }
ThrowRoutine throw_routine() { return g_throw_routine.load(std::memory_order_acquire); }
TryReset try_reset() { return g_try_reset.load(std::memory_order_acquire); }

void raise(Pval exception) {
    if (ThrowRoutine routine = throw_routine()) routine(exception);
    tavun_uncaught_exception(exception);
}

Pval thrown_value() { return t_thrown; }
void set_thrown_value(Pval v) { t_thrown = v; }
void visit_thrown_root(void (*visit)(Pval* slot, void* context), void* context) { visit(&t_thrown, context); }

bool is_release() { return g_release.load(std::memory_order_relaxed); }
void enable_release() { g_release.store(true, std::memory_order_relaxed); }

std::optional<std::string_view> builtin_parent(std::string_view class_name) {
    std::string_view name = strip_backslashes(class_name);
    if (name.empty()) return std::nullopt;
    for (const HierarchyEntry& e : HIERARCHY)
        if (iequals(name, e.lower)) return std::string_view(e.parent);
    return std::nullopt;
}

bool builtin_class_is_a(std::string_view class_name, std::string_view ancestor) {
    std::string_view current = strip_backslashes(class_name);
    std::string_view target = strip_backslashes(ancestor);
    for (;;) {
        if (iequals(current, target)) return true;
        std::optional<std::string_view> parent = builtin_parent(current);
        if (!parent) return false;
        current = *parent;
    }
}

bool serving_request() { return t_serving_request; }
void set_serving_request(bool serving) { t_serving_request = serving; }

int64_t int_form(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_INT: return value::int_of(v);
        case TAVUN_T_BOOL: return v.payload ? 1 : 0;
        case TAVUN_T_FLOAT: {
            double d = value::float_of(v);
            if (!(d == d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
            return static_cast<int64_t>(d);
        }
        case TAVUN_T_STRING: {
            std::string_view b = value::string_bytes(v);
            size_t i = 0;
            while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\v' ||
                                    b[i] == '\f'))
                i++;
            size_t start = i;
            if (i < b.size() && (b[i] == '+' || b[i] == '-')) i++;
            size_t digits = i;
            while (i < b.size() && b[i] >= '0' && b[i] <= '9') i++;
            bool has_int_digits = i > digits;
            bool is_float = false;
            size_t end = i;
            if (i < b.size() && b[i] == '.') {
                size_t j = i + 1;
                while (j < b.size() && b[j] >= '0' && b[j] <= '9') j++;
                if (has_int_digits || j > i + 1) {
                    is_float = true;
                    end = j;
                }
            }
            if ((has_int_digits || is_float) && end < b.size() && (b[end] == 'e' || b[end] == 'E')) {
                size_t j = end + 1;
                if (j < b.size() && (b[j] == '+' || b[j] == '-')) j++;
                size_t exp_digits = j;
                while (j < b.size() && b[j] >= '0' && b[j] <= '9') j++;
                if (j > exp_digits) {
                    is_float = true;
                    end = j;
                }
            }
            if (!has_int_digits && !is_float) return 0;
            std::string text(b.substr(start, end - start));
            // A numeric prefix beyond the int range saturates.
            if (is_float) {
                double d = std::strtod(text.c_str(), nullptr);
                if (!(d == d)) return 0;
                if (d >= 9.2233720368547758e18) return INT64_MAX;
                if (d <= -9.2233720368547758e18) return INT64_MIN;
                return static_cast<int64_t>(d);
            }
            errno = 0;
            long long n = std::strtoll(text.c_str(), nullptr, 10);
            return n;
        }
        case TAVUN_T_ARRAY: {
            const TavunArray* a = value::array_block(v);
            return a && a->count() ? 1 : 0;
        }
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return 0;
        case TAVUN_T_OBJECT:
            // An object converts through its __tavun_cast("int"); 1 without it.
            if (std::optional<Pval> r = objects::cast_hook(v, "int")) return int_form(*r);
            return 1;
        default: return 1;
    }
}

}  // namespace tavun::errors
