// The PostgreSQL mock's rewrite: the few PostgreSQL spellings that SQLite
// reads otherwise, replaced token by token. Quoted strings, quoted
// identifiers and comments are copied untouched; words match without regard
// to case.
//
//   ILIKE                                  LIKE (SQLite's LIKE ignores ASCII case)
//   SERIAL / BIGSERIAL / SMALLSERIAL       INTEGER
//     (also SERIAL2/4/8) as a column type
//   any of them followed by PRIMARY KEY    INTEGER PRIMARY KEY AUTOINCREMENT
//
// A serial word is a column type only in CREATE and ALTER statements, right
// after a column name (a word or a quoted identifier that is not one of the
// statement's own keywords), so a table or column called "serial" keeps its
// name. CURRENT_TIMESTAMP is SQLite's too and stays.
#include <string>
#include <string_view>

#include "db/pgsql.h"
#include "support/ascii.h"
#include "value/utf8.h"

namespace tavun::db::pgsql {

namespace {

bool word_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool word_byte(unsigned char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool serial_word(std::string_view upper) {
    return upper == "SERIAL" || upper == "BIGSERIAL" || upper == "SMALLSERIAL" || upper == "SERIAL2" ||
           upper == "SERIAL4" || upper == "SERIAL8";
}

// Words after which the next word names a table or column, never a type.
bool names_follow(std::string_view upper) {
    static const char* WORDS[] = {"CREATE", "ALTER", "TABLE", "EXISTS", "COLUMN", "ADD",    "RENAME",
                                  "TO",     "DROP",  "INTO",  "ON",     "AS",     "INDEX",  "VIEW",
                                  "NOT",    "IF",    "TEMP",  "TEMPORARY", "UNIQUE", "KEY", "REFERENCES"};
    for (const char* w : WORDS)
        if (upper == w) return true;
    return false;
}

// The end of "PRIMARY KEY" (blanks before each word) starting at `i`, or 0.
size_t primary_key_end(std::string_view s, size_t i) {
    auto word = [&](size_t at, std::string_view w) -> size_t {
        size_t j = at;
        if (j >= s.size() || !blank(s[j])) return 0;
        while (j < s.size() && blank(s[j])) j++;
        if (s.size() - j < w.size() || support::ascii_lower(s.substr(j, w.size())) != support::ascii_lower(w)) return 0;
        j += w.size();
        if (j < s.size() && word_byte(static_cast<unsigned char>(s[j]))) return 0;
        return j;
    };
    size_t after_primary = word(i, "PRIMARY");
    if (!after_primary) return 0;
    return word(after_primary, "KEY");
}

}  // namespace

std::string mock_rewrite(std::string_view sql) {
    const std::string text = value::utf8::lossy(sql);
    const std::string_view s = text;
    std::string out;
    out.reserve(s.size() + 16);
    enum class Prev { None, Name, Other } prev = Prev::None;
    std::string first;  // the statement's first word, upper case
    int depth = 0;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            size_t j = i + 1;
            while (j < n) {
                if (s[j] == close) {
                    if (close != ']' && j + 1 < n && s[j + 1] == close) {
                        j += 2;
                        continue;
                    }
                    j++;
                    break;
                }
                j++;
            }
            j = std::min(j, n);
            out.append(s.substr(i, j - i));
            i = j;
            prev = c == '\'' ? Prev::Other : Prev::Name;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            size_t end = s.find('\n', i);
            if (end == std::string_view::npos) end = n;
            out.append(s.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            end = end == std::string_view::npos ? n : end + 2;
            out.append(s.substr(i, end - i));
            i = end;
        } else if (word_start(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < n && word_byte(static_cast<unsigned char>(s[j]))) j++;
            std::string_view w = s.substr(i, j - i);
            std::string upper(w);
            for (char& ch : upper)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
            if (first.empty()) first = upper;
            const bool after_column =
                prev == Prev::Name && (first == "ALTER" || (first == "CREATE" && depth >= 1));
            if (upper == "ILIKE") {
                out += "LIKE";
                i = j;
            } else if (after_column && serial_word(upper)) {
                if (size_t end = primary_key_end(s, j)) {
                    out += "INTEGER PRIMARY KEY AUTOINCREMENT";
                    i = end;
                } else {
                    out += "INTEGER";
                    i = j;
                }
                prev = Prev::Other;
                continue;
            } else {
                out.append(w);
                i = j;
            }
            prev = names_follow(upper) ? Prev::Other : Prev::Name;
        } else {
            if (c == ';') {
                first.clear();
                depth = 0;
                prev = Prev::None;
            } else if (c == '(') {
                depth++;
                prev = Prev::Other;
            } else if (c == ')') {
                if (depth > 0) depth--;
                prev = Prev::Other;
            } else if (c == ',') {
                prev = Prev::Other;
            } else if (!blank(c)) {
                prev = Prev::Other;
            }
            out += c;
            i++;
        }
    }
    return out;
}

}  // namespace tavun::db::pgsql
