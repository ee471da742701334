// The pattern compiler and the matcher on arbitrary bytes: the input is a
// pattern and a subject split at the first NUL byte. Compiling never
// crashes; a compiled pattern's search ends (match, no match or the step
// limit) with its match inside the subject and captures in order, and the
// same search with the narrower prefix scans (SSE2, then the portable loop)
// gives the same status, slots and step count; with the step limit one below
// a search's count the search ends at the limit. The step limit is lowered
// to 100,000 so that an input whose search runs to the limit takes
// milliseconds instead of seconds under the sanitizers; every property holds
// at any limit. A u subject that is valid UTF-8 only from its middle on is
// searched from there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pcre/pcre.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::pcre;
    static const uint64_t lowered = (set_step_limit(100000), 100000);
    (void)lowered;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string_view pattern = all.substr(0, cut);
    std::string_view subject = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    Regex::Compiled c = Regex::compile(pattern);
    if (!c.regex) {
        if (c.error.empty()) std::abort();
        return 0;
    }
    std::optional<Subject> s = Subject::make(subject, c.regex->utf);
    if (!s && c.regex->utf) {
        // A subject valid only from its middle on, searched from there as
        // preg_match does from an offset: the search ends, and a match lies
        // inside the subject after the start.
        std::optional<Subject> t = Subject::borrow_checked_from(subject, subject.size() / 2);
        std::optional<size_t> at = t ? t->index_at(subject.size() / 2) : std::nullopt;
        if (!at) return 0;
        Exec e = exec(*c.regex, *t, *at, *at, std::nullopt);
        if (e.status == Exec::Match && (e.slots[0] < int64_t(*at) || e.slots[1] > int64_t(t->size()))) std::abort();
        return 0;
    }
    if (!s) return 0;
    for (size_t start : {size_t(0), s->size() / 2}) {
        Exec e = exec(*c.regex, *s, start, start, std::nullopt);
        for (int width : {16, 0}) {
            int was = set_scan_width(width);
            Exec n = exec(*c.regex, *s, start, start, std::nullopt);
            set_scan_width(was);
            if (n.status != e.status || n.slots != e.slots || (e.status != Exec::Limit && n.steps != e.steps))
                std::abort();
        }
        if (e.status != Exec::Limit && e.steps > 1) {
            uint64_t was = set_step_limit(e.steps - 1);
            Exec l = exec(*c.regex, *s, start, start, std::nullopt);
            set_step_limit(was);
            if (l.status != Exec::Limit) std::abort();
        }
        if (e.status != Exec::Match) continue;
        for (size_t g = 0; g + 1 < e.slots.size(); g += 2) {
            if (e.slots[g] < 0) continue;
            if (e.slots[g] > e.slots[g + 1] || e.slots[g + 1] > int64_t(s->size())) std::abort();
        }
        if (e.slots[0] < int64_t(start)) std::abort();
    }
    return 0;
}
