// strtotime: a small token parser for English date and time phrases. It knows
// compact and separated dates, clock times with an optional zone, month and
// weekday names, relative amounts with units and a short keyword list, and
// refuses the whole text on anything else.
//
// Relative amounts accumulate in 128 bits and are bounded, so "+9223372036854775807
// weeks" neither wraps nor misbehaves: the result simply does not fit in 64
// bits and the call fails.
#include <vector>

#include "datetime/datetime.h"
#include "unicode/unicode.h"
#include "value/utf8.h"

namespace tavun::datetime {

namespace {

// Turns an English date phrase into a timestamp in two stages. The text is first lowercased and
// cut into tokens, and a loop tries the rules in a fixed order on the token at hand, each match
// writing into one State that starts from the base's local time. After the last token, months are
// applied first, then days, then the weekday, and only then is the wall time resolved to an
// instant, to which relative seconds are added. The order of the rules matters, since an earlier
// rule takes a token that a later one could also read.
i128 fdiv(i128 a, i128 b) {
    i128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
i128 fmod(i128 a, i128 b) { return a - fdiv(a, b) * b; }

// Accumulators beyond this can never lead to a 64-bit timestamp; refusing
// them keeps every later product inside 128 bits.
constexpr i128 ACC_LIMIT = static_cast<i128>(1) << 90;

// Empty text is refused, which also turns down the empty parts split() yields for input such as
// "1--2".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits as a number; absent when it exceeds 64 bits.
std::optional<int64_t> digits_value(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    return strict_int(s);
}

// Yields one part more than there are separators, so text without the separator comes back as a
// single part. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (true) {
        size_t p = s.find(sep, at);
        if (p == std::string_view::npos) {
            parts.push_back(s.substr(at));
            return parts;
        }
        parts.push_back(s.substr(at, p - at));
        at = p + 1;
    }
}

// A unit reduced to one of three bases, since months vary in length and days are calendar steps
// while seconds are elapsed time. A fortnight is 14 of base 1 and a year 12 of base 2.
struct Unit {
    int which;  // 0: seconds, 1: days, 2: months
    int64_t amount;
};

std::optional<Unit> unit_of(std::string_view w) {
    while (!w.empty() && w.back() == 's') w.remove_suffix(1);
    if (w == "sec" || w == "second") return Unit{0, 1};
    if (w == "min" || w == "minute") return Unit{0, 60};
    if (w == "hour") return Unit{0, 3600};
    if (w == "day") return Unit{1, 1};
    if (w == "week") return Unit{1, 7};
    if (w == "fortnight") return Unit{1, 14};
    if (w == "month") return Unit{2, 1};
    if (w == "year") return Unit{2, 12};
    return std::nullopt;
}

// Accepts an abbreviation of three letters or more: "tue", "tues" and "tuesday" all match
// "Tuesday", "tu" does not. Only name is lowercased here, so w must already be in lower case.
bool lower_prefix(std::string_view w, const char* name) {
    std::string_view n = name;
    if (w.size() < 3 || w.size() > n.size()) return false;
    for (size_t i = 0; i < w.size(); i++) {
        char c = n[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (w[i] != c) return false;
    }
    return true;
}

// Gives the index into WEEKDAY_NAMES, in the numbering of the weekday arithmetic at the end of
// strtotime (0 is Sunday).
std::optional<int> weekday_of(std::string_view w) {
    for (int i = 0; i < 7; i++)
        if (lower_prefix(w, WEEKDAY_NAMES[i])) return i;
    return std::nullopt;
}

std::optional<int> month_of(std::string_view w) {
    while (!w.empty() && w.back() == '.') w.remove_suffix(1);
    for (int i = 0; i < 12; i++)
        if (lower_prefix(w, MONTH_NAMES[i])) return i + 1;
    return std::nullopt;
}

// Reads a signed offset in seconds, ignoring colons. One or two digits are hours; with three or
// four the last two are minutes, so "+5:30" and "+0530" both give 5 * 3600 + 30 * 60 = 19800.
std::optional<int64_t> numeric_offset(std::string_view w) {
    if (w.empty() || (w[0] != '+' && w[0] != '-')) return std::nullopt;
    int64_t sign = w[0] == '-' ? -1 : 1;
    std::string d;
    for (char c : w.substr(1))
        if (c != ':') d += c;
    // At most four digits, all checked, so the std::stoll calls below cannot throw.
    if (d.empty() || d.size() > 4 || !all_digits(d)) return std::nullopt;
    int64_t hours, minutes = 0;
    if (d.size() <= 2) {
        hours = std::stoll(d);
    } else {
        hours = std::stoll(d.substr(0, d.size() - 2));
        minutes = std::stoll(d.substr(d.size() - 2));
    }
    return sign * (hours * 3600 + minutes * 60);
}

// A word without its trailing letters (ASCII letters and alphabetic Unicode
// characters): "15th" reads "15". Other characters, and bytes that are no
// valid UTF-8, stay.
std::string_view strip_letters(std::string_view w) {
    while (!w.empty()) {
        unsigned char c = static_cast<unsigned char>(w.back());
        if (c < 0x80) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                w.remove_suffix(1);
                continue;
            }
            break;
        }
        // The last character: step back over at most three continuation bytes.
        size_t start = w.size() - 1;
        while (start > 0 && w.size() - start < 4 && (static_cast<unsigned char>(w[start]) & 0xC0) == 0x80) start--;
        const auto* p = reinterpret_cast<const unsigned char*>(w.data()) + start;
        const auto* end = reinterpret_cast<const unsigned char*>(w.data()) + w.size();
        int bad;
        int n = value::utf8::sequence_length(p, end, bad);
        // The sequence must be valid, end exactly at the end of the word and be alphabetic;
        // otherwise stripping stops here.
        if (n == 0 || p + n != end || !unicode::is_alphabetic(value::utf8::code_point(p, n))) break;
        w.remove_suffix(static_cast<size_t>(n));
    }
    return w;
}

// Given keeps the parsed day; First and Last replace it once relative months have been applied.
enum class DayMode { Given, First, Last };

// What the tokens have said so far: an absolute wall time in Y to s, relative amounts kept apart
// in Rm, Rd and Rs, and an optional weekday, day mode and zone. Nothing is combined before all
// tokens are read, so "+1 month" may come before or after the date it applies to.
struct State {
    int64_t Y = 0, M = 1, D = 1, h = 0, i = 0, s = 0;
    // Months, days and seconds still to be added, signed.
    i128 Rm = 0, Rd = 0, Rs = 0;
    DayMode mode = DayMode::Given;
    // -1 means no weekday was named.
    int weekday = -1;
    // 1 is "next", -1 is "last" or "previous", 0 is "this" or a bare weekday name.
    int direction = 0;
    std::optional<int64_t> zone;
    // Set once the text gives a time of its own, so that a date after it does not reset the clock.
    bool time_set = false;

    void set_date(int64_t y, int64_t m, int64_t d) {
        Y = y;
        M = m;
        D = d;
        clear_time_unless_set();
    }
    // A date without a time means midnight, not the base's time of day. In "10:00 2024-01-15" the
    // clock time came first and is kept.
    void clear_time_unless_set() {
        if (!time_set) h = i = s = 0;
    }
    void clear_time() {
        h = i = s = 0;
        time_set = true;
    }
    // False means the amount has left the allowed range and the whole parse must fail. n comes
    // from 64 bits and u.amount is at most 3600, so the product itself cannot overflow.
    bool add(const Unit& u, i128 n) {
        i128& acc = u.which == 0 ? Rs : u.which == 1 ? Rd : Rm;
        acc += n * u.amount;
        return acc > -ACC_LIMIT && acc < ACC_LIMIT;
    }
};

enum class Step { Consumed, NotMine, Fail };

// Rule 1: eight digits.
bool compact_date(State& st, std::string_view t) {
    if (t.size() != 8 || !all_digits(t)) return false;
    int64_t y = std::stoll(std::string(t.substr(0, 4))), m = std::stoll(std::string(t.substr(4, 2))),
            d = std::stoll(std::string(t.substr(6, 2)));
    // The day is only checked against 31, not against the month; 20230230 passes and
    // days_from_civil later carries it to March 2.
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    st.set_date(y, m, d);
    return true;
}

// Rule 2: dates with "-", "/" or ".".
bool separated_date(State& st, std::string_view t) {
    for (char sep : {'-', '/', '.'}) {
        std::vector<std::string_view> p = split(t, sep);
        // Only the separator that splits the token into three all-digit parts decides how it is
        // read.
        if (p.size() == 3 && all_digits(p[0]) && all_digits(p[1]) && all_digits(p[2])) {
            std::optional<int64_t> a = digits_value(p[0]), b = digits_value(p[1]), c = digits_value(p[2]);
            if (!a || !b || !c) return false;
            // Four leading digits mean year, month, day.
            if (p[0].size() == 4) {
                if (*b < 1 || *b > 12 || *c < 1 || *c > 31) return false;
                st.set_date(*a, *b, *c);
                return true;
            }
            // Two-digit years are in the 2000s: "1/15/24" is 2024.
            int64_t year = *c + (p[2].size() == 2 ? 2000 : 0);
            // Slashes put the month first, dashes and dots the day: "1/15/2024" and "15.1.2024"
            // are the same date.
            if (sep == '/') {
                if (*a < 1 || *a > 12 || *b < 1 || *b > 31) return false;
                st.set_date(year, *a, *b);
            } else {
                if (*b < 1 || *b > 12 || *a < 1 || *a > 31) return false;
                st.set_date(year, *b, *a);
            }
            return true;
        }
        // A year and month alone, "2024-03", stand for the first of that month.
        if (sep == '-' && p.size() == 2 && p[0].size() == 4 && all_digits(p[0]) && all_digits(p[1])) {
            std::optional<int64_t> m = digits_value(p[1]);
            if (!m || *m < 1 || *m > 12) return false;
            st.set_date(std::stoll(std::string(p[0])), *m, 1);
            return true;
        }
    }
    return false;
}

// Rule 3: clock times. Returns the tokens consumed (0: not a clock time).
size_t clock_time(State& st, std::string_view t, const std::string_view* n1) {
    if (t.find(':') == std::string_view::npos) return 0;
    // A zone may be glued to the time: "10:00+08:00" splits into "10:00" and "+08:00". The text is
    // already in lower case, so "Z" arrives as "z".
    size_t z = t.find_first_of("+-z");
    std::string_view clock = t;
    std::optional<int64_t> zone;
    if (z != std::string_view::npos && z != 0) {
        clock = t.substr(0, z);
        std::string_view zt = t.substr(z);
        if (zt == "z") zone = 0;
        else zone = numeric_offset(zt);
    }
    std::vector<std::string_view> p = split(clock, ':');
    if (p.size() != 2 && p.size() != 3) return 0;
    std::optional<int64_t> hour = digits_value(p[0]), minute = digits_value(p[1]), second = int64_t{0};
    // A fraction of a second is cut off at the dot and dropped.
    if (p.size() == 3) second = digits_value(p[2].substr(0, p[2].find('.')));
    // Hour 24 and second 60 are let through; civil_to_seconds carries them into the next day or
    // minute.
    if (!hour || !minute || !second || *hour > 24 || *minute > 59 || *second > 60) return 0;
    size_t used = 1;
    int64_t hh = *hour;
    // "12:30 am" is 0:30 and "12:30 pm" stays 12:30. The marker must be a token of its own, which
    // is why two tokens are then consumed.
    if (n1 && *n1 == "am") {
        if (hh == 12) hh = 0;
        used = 2;
    } else if (n1 && *n1 == "pm") {
        if (hh != 12) hh += 12;
        used = 2;
    }
    st.h = hh;
    st.i = *minute;
    st.s = *second;
    st.time_set = true;
    if (zone) st.zone = zone;
    return used;
}

}  // namespace

// Gives the timestamp, or nothing if a token is not understood or the result does not fit in 64
// bits. base supplies the fields the text leaves out.
std::optional<int64_t> strtotime(std::string_view input, int64_t base) {
    std::string_view trimmed = value::utf8::trim_white_space(input);
    if (trimmed.empty()) return std::nullopt;
    // The tokens are views into this copy, so it must stay alive and unchanged once they are cut.
    std::string text(trimmed);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // "@123" is a timestamp already; base and zone play no part.
    if (text[0] == '@') return strict_int(value::utf8::trim_white_space(std::string_view(text).substr(1)));
    for (char& c : text)
        if (c == ',') c = ' ';
    // Splits "2024-01-15t10:30" into a date and a time. A digit is needed on both sides, so the
    // "t" in words is left alone.
    for (size_t k = 1; k + 1 < text.size(); k++) {
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (text[k] == 't' && digit(text[k - 1]) && digit(text[k + 1])) text[k] = ' ';
    }
    std::vector<std::string_view> tok;
    {
        std::string_view s = text;
        size_t at = 0;
        while (at < s.size()) {
            while (size_t n = value::utf8::white_space_at(s, at)) at += n;
            if (at >= s.size()) break;
            size_t start = at;
            while (at < s.size() && !value::utf8::white_space_at(s, at)) at++;
            tok.push_back(s.substr(start, at - start));
        }
    }

    Civil c = local_civil(base);
    State st;
    st.Y = c.year;
    st.M = c.month;
    st.D = c.day;
    st.h = c.hour;
    st.i = c.minute;
    st.s = c.second;
    // Text of commas alone ends up here, because the trim ran before they became spaces.
    if (tok.empty())
        return local_to_ts(civil_to_seconds(st.Y, st.M, st.D, st.h, st.i, st.s));

    size_t k = 0;
    while (k < tok.size()) {
        std::string_view t = tok[k];
        // Lookahead for rules that span tokens. The pointers stay valid because tok is not changed
        // in the loop.
        const std::string_view* n1 = k + 1 < tok.size() ? &tok[k + 1] : nullptr;
        const std::string_view* n2 = k + 2 < tok.size() ? &tok[k + 2] : nullptr;

        // Must come before the number rule, which would read "20240115" as an amount.
        if (compact_date(st, t)) { k++; continue; }
        if (!(t.size() == 8 && all_digits(t))) {
            if (separated_date(st, t)) { k++; continue; }
            if (size_t used = clock_time(st, t, n1)) { k += used; continue; }
        }

        // Rule 4: keywords.
        if (t == "now" || t == "the" || t == "of" || t == "at") { k++; continue; }
        if (t == "z" || t == "utc" || t == "gmt") { st.zone = 0; k++; continue; }
        // Flips all amounts read so far: "1 week 2 days ago" has gathered 7 + 2 days and becomes
        // -9.
        if (t == "ago") { st.Rm = -st.Rm; st.Rd = -st.Rd; st.Rs = -st.Rs; k++; continue; }
        // clear_time also marks the time as set, so a date that follows keeps the 12.
        if (t == "noon") { st.clear_time(); st.h = 12; k++; continue; }
        if (t == "midnight" || t == "today") { st.clear_time(); k++; continue; }
        if (t == "tomorrow") { st.Rd += 1; st.clear_time(); k++; continue; }
        if (t == "yesterday") { st.Rd -= 1; st.clear_time(); k++; continue; }
        // Must be tested before the next rule, which would read "last day" as minus one day.
        if ((t == "first" || t == "last") && n1 && *n1 == "day" && n2 && *n2 == "of") {
            st.mode = t == "first" ? DayMode::First : DayMode::Last;
            k += 3;
            continue;
        }
        if (t == "this" || t == "next" || t == "last" || t == "previous") {
            if (!n1) return std::nullopt;
            int dir = t == "this" ? 0 : t == "next" ? 1 : -1;
            // Units are tried before weekdays: "next week" adds seven days, "next friday" sets a
            // weekday to be resolved at the end.
            if (std::optional<Unit> u = unit_of(*n1)) {
                if (!st.add(*u, dir)) return std::nullopt;
            } else if (std::optional<int> w = weekday_of(*n1)) {
                st.weekday = *w;
                st.direction = dir;
                st.clear_time_unless_set();
            } else {
                return std::nullopt;
            }
            k += 2;
            continue;
        }

        // Rule 5: numbers.
        if (std::optional<int64_t> n = strict_int(t)) {
            bool signed_text = t[0] == '+' || t[0] == '-';
            if (!n1) return std::nullopt;
            if (std::optional<Unit> u = unit_of(*n1)) {
                if (!st.add(*u, *n)) return std::nullopt;
                k += 2;
                continue;
            }
            // A signed number is only ever an amount, never a day of the month.
            if (signed_text) return std::nullopt;
            std::optional<int> m = month_of(*n1);
            if (!m) return std::nullopt;
            st.D = *n;
            st.M = *m;
            k += 2;
            if (n2) {
                std::optional<int64_t> y = strict_int(*n2);
                // A smaller number is left for the next round, so "5 march 2 weeks" sets March 5
                // and then adds 14 days.
                if (y && *y >= 32) {
                    st.Y = *y;
                    k++;
                }
            }
            st.clear_time_unless_set();
            continue;
        }

        // Rule 6: names and zones.
        if (std::optional<int> m = month_of(t)) {
            st.M = *m;
            st.D = 1;
            k++;
            if (n1) {
                // Letters are stripped so that "march 15th" reads 15. A token that is no number
                // after that, such as "10:30", is left for the next round.
                if (std::optional<int64_t> v = strict_int(strip_letters(*n1))) {
                    k++;
                    // Below 32 the number is a day, otherwise a year: "march 2024" means March 1,
                    // 2024.
                    if (*v < 32) {
                        st.D = *v;
                        if (n2) {
                            if (std::optional<int64_t> y = strict_int(*n2)) {
                                st.Y = *y;
                                k++;
                            }
                        }
                    } else {
                        st.Y = *v;
                    }
                }
            }
            st.clear_time_unless_set();
            continue;
        }
        if (std::optional<int> w = weekday_of(t)) {
            st.weekday = *w;
            st.direction = 0;
            st.clear_time_unless_set();
            k++;
            continue;
        }
        // An offset standing alone, "+08:00" giving 28800. Its colon keeps strict_int in rule 5
        // from taking it as an amount.
        if (std::optional<int64_t> off = numeric_offset(t)) {
            st.zone = off;
            k++;
            continue;
        }
        return std::nullopt;
    }

    // Result.
    i128 total = static_cast<i128>(st.Y) * 12 + (st.M - 1) + st.Rm;
    i128 y = fdiv(total, 12);
    i128 m = fmod(total, 12) + 1;
    // The day is not cut to the month's length: January 31, 2024 plus one month is February 31,
    // which days_from_civil turns into March 2.
    i128 d = st.D;
    // The last day is the distance between two firsts of the month. m + 1 may be 13, which
    // days_from_civil carries into the next year.
    if (st.mode == DayMode::First) d = 1;
    else if (st.mode == DayMode::Last) d = days_from_civil(y, m + 1, 1) - days_from_civil(y, m, 1);
    i128 day_number = days_from_civil(y, m, d) + st.Rd;
    if (st.weekday >= 0) {
        i128 cur = fmod(day_number + 4, 7);
        // Days ahead to the wanted weekday, 0 to 6.
        i128 a = fmod(st.weekday - cur, 7);
        // A bare or "this" weekday may be the same day, while "next" and "last" never are. Seen
        // from a Wednesday, "last friday" has a = 2 and goes 2 - 7 = 5 days back.
        if (st.direction == 0) day_number += a;
        else if (st.direction > 0) day_number += a == 0 ? 7 : a;
        else day_number += a - 7;
    }
    // Relative hours, minutes and seconds are elapsed time: they move the
    // resolved instant, so "+1 hour" into a skipped wall hour still moves
    // one hour on instead of landing where it started.
    i128 local = day_number * 86400 + static_cast<i128>(st.h) * 3600 + static_cast<i128>(st.i) * 60 + st.s;
    i128 instant;
    bool base_kept = st.Y == c.year && st.M == c.month && st.D == c.day && st.h == c.hour && st.i == c.minute &&
                     st.s == c.second && st.Rm == 0 && st.Rd == 0 && st.weekday < 0 && st.mode == DayMode::Given;
    if (base_kept && !st.zone) {
        // Only elapsed time was asked for: start from the base itself, not
        // from its wall time read back (which is ambiguous in a repeated hour).
        instant = base;
    } else if (st.zone) {
        // With an explicit zone the wall time is read in that zone and the default zone's rules
        // are not consulted.
        instant = local - *st.zone;
    } else {
        std::optional<int64_t> resolved = local_to_ts(local);
        if (!resolved) return std::nullopt;
        instant = *resolved;
    }
    instant += st.Rs;
    if (instant < INT64_MIN || instant > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(instant);
}

}  // namespace tavun::datetime
