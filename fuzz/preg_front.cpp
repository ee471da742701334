// The preg built-ins over arbitrary bytes: the input is a pattern, a
// replacement text and a subject, split at the first two NUL bytes. The
// results must agree with each other, whatever they are:
//   - replacing every match by "$0" gives the subject back;
//   - preg_replace counts as many matches as preg_match_all finds, and the
//     bytes it keeps between them are the subject's (a replacement of ""
//     leaves the subject less the matched text);
//   - preg_split's pieces with the matched texts between them rebuild the
//     subject;
//   - the columns of PREG_PATTERN_ORDER hold the groups of
//     PREG_SET_ORDER, at offsets inside the subject.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "pcre/pcre.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval s(std::string_view b) { return value::from_str(b); }
Pval n() { return value::absent(); }
const TavunArray& arr(Pval v) { return *value::array_block(v); }
const Pval& at(Pval a, uint64_t k) { return arr(a).entries[k].value; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A search that backtracks without end stops at a hundredth of the usual
    // step limit: the built-ins then answer with the backtrack-limit error,
    // which the first search's check below passes over, and a slow input
    // under the sanitizers stays well inside the per-input time bound.
    static const bool lowered = (pcre::set_step_limit(pcre::STEP_LIMIT / 100), true);
    (void)lowered;
    fuzz::Input scope;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t c1 = all.find('\0');
    if (c1 == std::string_view::npos) return 0;
    size_t c2 = all.find('\0', c1 + 1);
    if (c2 == std::string_view::npos) return 0;
    const Pval pattern = s(all.substr(0, c1));
    const Pval rep = s(all.substr(c1 + 1, c2 - c1 - 1));
    const Pval subject = s(all.substr(c2 + 1));
    const std::string_view subj = all.substr(c2 + 1);

    Pval all_set = tavun_fn_preg_match_all(pattern, subject, n(), value::integer(2 | 256), n());
    if (type_code(at(all_set, 1)) != TAVUN_T_INT) return 0;  // bad pattern, bad UTF-8 or the step limit
    const TavunArray& sets = arr(at(all_set, 0));
    const uint64_t count = sets.count();
    fuzz::check(static_cast<uint64_t>(value::int_of(at(all_set, 1))) == count);

    // The matched texts, their offsets, and the groups by both orders.
    std::string without;  // the subject less every match
    uint64_t last = 0;
    Pval all_cols = tavun_fn_preg_match_all(pattern, subject, n(), value::integer(1 | 256), n());
    const TavunArray& cols = arr(at(all_cols, 0));
    for (uint64_t k = 0; k < count; ++k) {
        Pval whole = at(at(sets.entries[k].value, 0), 0);
        int64_t off = value::int_of(at(at(sets.entries[k].value, 0), 1));
        std::string_view text = value::string_bytes(whole);
        fuzz::check(off >= static_cast<int64_t>(last) && static_cast<uint64_t>(off) + text.size() <= subj.size());
        fuzz::check(subj.substr(static_cast<size_t>(off), text.size()) == text);
        without.append(subj.substr(last, static_cast<size_t>(off) - last));
        last = static_cast<uint64_t>(off) + text.size();
        // Every number key of the set entry (names come with their numbers)
        // has the same text and offset in its column.
        const TavunArray& set = arr(sets.entries[k].value);
        for (const Entry& e : set.entries) {
            if (type_code(e.key) != TAVUN_T_INT) continue;
            Pval column = cols.get(e.key);
            fuzz::check(type_code(column) == TAVUN_T_ARRAY && arr(column).count() == count);
            Pval cell = at(column, k);
            fuzz::check(value::string_bytes(at(cell, 0)) == value::string_bytes(at(e.value, 0)));
            fuzz::check(value::int_of(at(cell, 1)) == value::int_of(at(e.value, 1)));
        }
    }
    without.append(subj.substr(last));

    Pval same = tavun_fn_preg_replace(pattern, s("$0"), subject, n(), n());
    fuzz::check(value::int_of(at(same, 0)) == static_cast<int64_t>(count));
    fuzz::check(value::string_bytes(at(same, 1)) == subj);
    Pval removed = tavun_fn_preg_replace(pattern, s(""), subject, n(), n());
    fuzz::check(value::string_bytes(at(removed, 1)) == without);
    Pval replaced = tavun_fn_preg_replace(pattern, rep, subject, n(), n());
    fuzz::check(value::int_of(at(replaced, 0)) == static_cast<int64_t>(count));
    fuzz::check(value::string_length(at(replaced, 1)) >= without.size());

    Pval pieces = tavun_fn_preg_split(pattern, subject, n(), n());
    fuzz::check(type_code(pieces) == TAVUN_T_ARRAY && arr(pieces).count() == count + 1);
    std::string joined;
    for (uint64_t k = 0; k <= count; ++k) {
        joined.append(value::string_bytes(at(pieces, k)));
        if (k < count) joined.append(value::string_bytes(at(at(sets.entries[k].value, 0), 0)));
    }
    fuzz::check(joined == subj);
    return 0;
}
