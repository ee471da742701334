// date() and gmdate() formatting.

#include "datetime/datetime.h"
#include "value/utf8.h"

namespace tavun::datetime {

namespace {

// Renders an instant as text by walking a format string byte by byte. format() first turns the
// timestamp into local civil fields, a day number and a weekday, and the switch then reads these
// shared values and appends to one output string. Digits go through put_int, on which the year and
// offset writers also build. date() is the entry for the current default zone, while the utc flag
// skips the zone lookup.
int64_t fdiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Division truncates towards zero, so a negative quotient with a remainder is moved down by
    // one: fdiv(-1, 100) is -1, not 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}
// With a positive b the result lies in 0 to b - 1, so fmod(-1, 100) is 99.
int64_t fmod(int64_t a, int64_t b) { return a - fdiv(a, b) * b; }

// v in decimal, zero-padded to `width` digits ("%0*lld": a minus sign counts
// towards the width).
void put_int(std::string& out, int64_t v, int width) {
    // 20 digits are the most a 64-bit value needs.
    char buf[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // Digits are collected lowest first and written out backwards. The body runs once even for
    // zero, which therefore prints "0".
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    // The sign takes one place of the width: -5 at width 3 gives "-05".
    int digits_width = v < 0 ? width - 1 : width;
    if (v < 0) out += '-';
    for (int k = n; k < digits_width; k++) out += '0';
    while (n) out += buf[--n];
}

// The year as "Y" prints it: "-" and at least four digits when negative.
void put_year(std::string& out, int64_t y) {
    if (y < 0) {
        out += '-';
        put_int(out, -y, 4);  // |year| stays far below 2^63 for 64-bit instants
    } else {
        put_int(out, y, 4);
    }
}

// Writes sign, hours and minutes, dropping leftover seconds: 19800 becomes "+05:30", or "+0530"
// without the colon.
void put_offset(std::string& out, int64_t offset, bool colon) {
    int64_t a = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    put_int(out, a / 3600, 2);
    if (colon) out += ':';
    put_int(out, a % 3600 / 60, 2);
}

// The escaped character after a backslash: as many bytes as its lead byte
// announces, a single byte from F8 up.
size_t escaped_length(unsigned char lead) {
    return lead >= 0xF8 ? 1 : static_cast<size_t>(value::utf8::lead_length(lead));
}

const char* suffix(int64_t day) {
    // 11, 12 and 13 must be caught first, or their last digit would give "11st".
    if (day >= 11 && day <= 13) return "th";
    switch (day % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

}  // namespace

std::string format(std::string_view fmt, int64_t ts, int64_t microseconds, bool utc) {
    std::string out;
    if (fmt.empty()) return out;
    out.reserve(fmt.size() * 4);
    int64_t offset = 0;
    bool daylight = false;
    std::string abbreviation = "GMT";
    std::string identifier = "UTC";
    if (!utc) {
        // One copy of the zone serves both the offset and the identifier, so a change of default
        // zone meanwhile cannot mix two zones in one result.
        ZoneRef zone = current_zone();
        LocalInfo info = zone_info_at(zone, ts);
        offset = info.offset;
        daylight = info.daylight;
        abbreviation = std::move(info.abbreviation);
        identifier = std::move(zone.identifier);
    }
    // Added in 128 bits because a timestamp near the 64-bit limits plus an offset could overflow.
    const i128 local = static_cast<i128>(ts) + offset;
    const Civil c = civil_from_seconds(local);
    const int64_t day_number = static_cast<int64_t>(days_from_civil(c.year, c.month, c.day));
    const int64_t sod = c.hour * 3600 + c.minute * 60 + c.second;
    // Day 0, 1970-01-01, was a Thursday, hence the 4; Sunday is 0.
    const int64_t weekday = fmod(day_number + 4, 7);
    const int64_t iso_weekday = weekday == 0 ? 7 : weekday;

    // An ISO week belongs to the year that holds its Thursday. For Friday 2021-01-01 the Thursday
    // is 2020-12-31, day 365 of 2020 counted from 0, so the result is 365 / 7 + 1 = week 53 and
    // iso_year becomes 2020.
    auto iso_week = [&](int64_t& iso_year) {
        int64_t thursday = day_number - (iso_weekday - 1) + 3;
        iso_year = civil_from_seconds(static_cast<i128>(thursday) * 86400).year;
        int64_t jan1 = static_cast<int64_t>(days_from_civil(iso_year, 1, 1));
        return (thursday - jan1) / 7 + 1;
    };
    // Hours 0 and 12 both read as 12.
    auto hour12 = [&] { return c.hour % 12 == 0 ? 12 : c.hour % 12; };
    auto padded_year4 = [&] { put_int(out, c.year, 4); };  // "%04d": a minus sign counts as a digit

    for (size_t i = 0; i < fmt.size(); i++) {
        char ch = fmt[i];
        switch (ch) {
            case 'd': put_int(out, c.day, 2); break;
            case 'D': out.append(WEEKDAY_NAMES[weekday], 3); break;
            case 'j': put_int(out, c.day, 1); break;
            case 'l': out += WEEKDAY_NAMES[weekday]; break;
            case 'N': put_int(out, iso_weekday, 1); break;
            case 'S': out += suffix(c.day); break;
            case 'w': put_int(out, weekday, 1); break;
            // Counts from zero: January 1 prints 0.
            case 'z': put_int(out, day_number - static_cast<int64_t>(days_from_civil(c.year, 1, 1)), 1); break;
            case 'W': {
                int64_t y;
                put_int(out, iso_week(y), 2);
                break;
            }
            case 'F': out += MONTH_NAMES[c.month - 1]; break;
            case 'm': put_int(out, c.month, 2); break;
            case 'M': out.append(MONTH_NAMES[c.month - 1], 3); break;
            case 'n': put_int(out, c.month, 1); break;
            case 't': put_int(out, days_in_month(c.year, c.month), 1); break;
            case 'L': out += is_leap(c.year) ? '1' : '0'; break;
            case 'o': {
                int64_t y;
                iso_week(y);
                put_int(out, y, 1);
                break;
            }
            case 'X':
            case 'x':
                // 'x' leaves out the plus sign for years 0 to 9999, where 'X' writes it: 2024
                // gives "2024" and "+2024".
                if (ch == 'x' && c.year >= 0 && c.year <= 9999) {
                    put_year(out, c.year);
                } else if (c.year < 0) {
                    put_year(out, c.year);
                } else {
                    out += '+';
                    put_int(out, c.year, 4);
                }
                break;
            case 'Y': put_year(out, c.year); break;
            // The floored remainder keeps this at two digits without a sign for negative years.
            case 'y': put_int(out, fmod(c.year, 100), 2); break;
            case 'a': out += sod < 43200 ? "am" : "pm"; break;
            case 'A': out += sod < 43200 ? "AM" : "PM"; break;
            case 'B': {
                // Thousandths of a day, counted at a fixed UTC+1 whatever the zone. Timestamp 0
                // gives 3600 * 1000 / 86400 = 41, printed "041".
                i128 t = (static_cast<i128>(ts) + 3600) % 86400;
                if (t < 0) t += 86400;
                put_int(out, static_cast<int64_t>(t * 1000 / 86400), 3);
                break;
            }
            case 'g': put_int(out, hour12(), 1); break;
            case 'G': put_int(out, c.hour, 1); break;
            case 'h': put_int(out, hour12(), 2); break;
            case 'H': put_int(out, c.hour, 2); break;
            case 'i': put_int(out, c.minute, 2); break;
            case 's': put_int(out, c.second, 2); break;
            case 'u': put_int(out, microseconds, 6); break;
            case 'v': put_int(out, microseconds / 1000, 3); break;
            case 'e': out += identifier; break;
            case 'I': out += daylight ? '1' : '0'; break;
            case 'O': put_offset(out, offset, false); break;
            case 'P': put_offset(out, offset, true); break;
            case 'p':
                if (offset == 0) out += 'Z';
                else put_offset(out, offset, true);
                break;
            case 'T': out += abbreviation; break;
            case 'Z': put_int(out, offset, 1); break;
            case 'c':
                padded_year4();
                out += '-';
                put_int(out, c.month, 2);
                out += '-';
                put_int(out, c.day, 2);
                out += 'T';
                put_int(out, c.hour, 2);
                out += ':';
                put_int(out, c.minute, 2);
                out += ':';
                put_int(out, c.second, 2);
                put_offset(out, offset, true);
                break;
            case 'r':
                out.append(WEEKDAY_NAMES[weekday], 3);
                out += ", ";
                put_int(out, c.day, 2);
                out += ' ';
                out.append(MONTH_NAMES[c.month - 1], 3);
                out += ' ';
                padded_year4();
                out += ' ';
                put_int(out, c.hour, 2);
                out += ':';
                put_int(out, c.minute, 2);
                out += ':';
                put_int(out, c.second, 2);
                out += ' ';
                put_offset(out, offset, false);
                break;
            // Prints the timestamp itself, without the zone offset.
            case 'U': put_int(out, ts, 1); break;
            case '\\':
                // A backslash at the very end of the format prints nothing.
                if (i + 1 < fmt.size()) {
                    size_t n = escaped_length(static_cast<unsigned char>(fmt[i + 1]));
                    // A character cut off by the end of the format is copied as far as it goes.
                    if (i + 1 + n > fmt.size()) n = fmt.size() - i - 1;
                    out.append(fmt.substr(i + 1, n));
                    // Skips the copied bytes; the loop's own i++ steps over the backslash.
                    i += n;
                }
                break;
            default: out += ch; break;
        }
    }
    return out;
}

// Without a timestamp the current second is used. Microseconds are passed as 0, so 'u' prints
// "000000".
std::string date(std::string_view format_text, std::optional<int64_t> ts) {
    return format(format_text, ts ? *ts : now(), 0, false);
}

}  // namespace tavun::datetime
