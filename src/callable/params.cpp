// Parameter lists of the built-in rows (callable/params.h).
#include "callable/params.h"

namespace tavun::callable {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Bytes from 0x80 up count as name characters, which admits UTF-8 names. The cast matters because
// plain char may be signed, and such bytes would then compare as negative and be refused.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The end of the parameter that starts at `from`: the index of the comma
// that ends it (or the list's size), or npos for an unclosed quote or
// bracket.
size_t item_end(std::string_view s, size_t from) {
    int depth = 0;
    char quote = 0;
    for (size_t i = from; i < s.size(); i++) {
        const char c = s[i];
        if (quote) {
            if (c == '\\') {
                // Steps over the escaped character, so the inner quote in "\"" does not close the
                // string. A backslash that ends the list leaves the quote unclosed.
                if (++i == s.size()) return std::string_view::npos;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            depth++;
        } else if (c == ']' || c == ')' || c == '}') {
            // A closer with no opener before it makes the whole item malformed, even if later
            // brackets would balance the count.
            if (--depth < 0) return std::string_view::npos;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return quote || depth ? std::string_view::npos : s.size();
}

// "type &...$name = default", each part but the name optional.
bool parse_one(std::string_view item, Param& out) {
    // Clears what an earlier parameter left, since callers reuse one Param. The views set below
    // point into the list's own text, so that text must outlive the result.
    out = Param{};
    size_t eq = std::string_view::npos;
    // The first "=" outside the type: types hold no "=", so the first one
    // after the "$" begins the default.
    const size_t dollar = item.find('$');
    if (dollar == std::string_view::npos) return false;
    eq = item.find('=', dollar);
    if (eq != std::string_view::npos) {
        out.has_default = true;
        out.default_value = trim(item.substr(eq + 1));
        if (out.default_value.empty()) return false;
        item = item.substr(0, eq);
    }
    std::string_view head = trim(item.substr(0, dollar));
    std::string_view name = trim(item.substr(dollar + 1));
    if (name.empty()) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    // The marks stand between the type and the "$": "&", "...", or "&...".
    while (!head.empty()) {
        // Marks are peeled from the right: "string &..." loses "...", then "&", and leaves
        // "string" as the type.
        if (head.back() == '&') {
            out.by_ref = true;
            head.remove_suffix(1);
        } else if (head.size() >= 3 && head.substr(head.size() - 3) == "...") {
            out.variadic = true;
            head.remove_suffix(3);
        } else {
            break;
        }
        head = trim(head);
    }
    // Whitespace still inside the type means more than one word stood before the "$", which is
    // refused.
    if (head.find_first_of(" \t\n") != std::string_view::npos) return false;
    out.type = head;
    out.name = name;
    return true;
}

// Compares whole members between bars: "int|null" is tested as "int" (start 0), then "null" (start
// 4), so a longer name that merely contains the member does not match.
bool has_member(std::string_view type, std::string_view member) {
    size_t start = 0;
    while (start <= type.size()) {
        size_t bar = type.find('|', start);
        if (type.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == member)
            return true;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return false;
}

}  // namespace

bool Param::nullable() const {
    if (type.empty() || type.front() == '?') return true;
    if (has_member(type, "null") || has_member(type, "mixed")) return true;
    return has_default && (default_value == "null" || default_value == "NULL");
}

bool ParamReader::next(Param& out) {
    while (at_ < list_.size() && is_space(list_[at_])) at_++;
    if (at_ >= list_.size()) return false;
    const size_t end = item_end(list_, at_);
    if (end == std::string_view::npos || !parse_one(list_.substr(at_, end - at_), out)) {
        // Moving to the end makes the failure final: later calls return false too.
        at_ = list_.size();
        return false;
    }
    // Steps past the comma. After a trailing comma the next call finds the end and returns false.
    at_ = end < list_.size() ? end + 1 : end;
    return true;
}

// For "string $a, int ...$b", index 5 stops at the second parameter because it is variadic. On
// false, `out` may still hold an earlier parameter and must not be used.
bool param_at(std::string_view list, size_t index, Param& out) {
    ParamReader reader(list);
    for (size_t i = 0;; i++) {
        if (!reader.next(out)) return false;
        if (i == index || out.variadic) return true;
    }
}

}  // namespace tavun::callable
