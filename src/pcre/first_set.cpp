// First-set analysis of the node tree (first_set.h).
#include "pcre/first_set.h"

namespace tavun::pcre {

bool first_of(const Regex& re, const Node& n, FirstSet& set, bool& empty) {
    switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::LineStart:
    case NodeKind::LineEnd:
    case NodeKind::SubjectStart:
    case NodeKind::SubjectEnd:
    case NodeKind::SubjectEndOrNewline:
    case NodeKind::SearchStart:
    case NodeKind::WordBoundary:
    case NodeKind::Look: empty = true; return true;
    case NodeKind::Char:
        empty = false;
        if (n.caseless) {
            if (n.cp >= 0x80) return false;
            // In u mode two ASCII letters share their folding with a code
            // point above 0xFF (KELVIN SIGN, LONG S).
            if (re.utf && (fold(n.cp) == 'k' || fold(n.cp) == 's')) return false;
            set.add(fold(n.cp));
            set.add(to_upper(n.cp));
            return true;
        }
        if (n.cp >= 256) return false;
        set.add(n.cp);
        return true;
    case NodeKind::Any: return false;
    case NodeKind::Class: {
        empty = false;
        // In utf mode a class may match code points above 0xFF but for one
        // of plain ranges below 256 (a negation, a caseless retry or a
        // property class can reach beyond).
        if (re.utf) {
            if (n.negated || n.caseless) return false;
            for (const Item& it : n.items)
                if (it.kind != Kind::Range || it.negated || it.hi > 0xFF) return false;
        }
        for (uint32_t b = 0; b < 256; ++b)
            if (class_matches(n.items, n.negated, n.caseless, b, re.utf)) set.add(b);
        return true;
    }
    case NodeKind::Group:
    case NodeKind::Atomic: return first_of(re, *n.kids[0], set, empty);
    case NodeKind::Concat: {
        for (const auto& k : n.kids) {
            bool e = false;
            if (!first_of(re, *k, set, e)) return false;
            if (!e) {
                empty = false;
                return true;
            }
        }
        empty = true;
        return true;
    }
    case NodeKind::Alternation: {
        bool any_empty = false;
        for (const auto& k : n.kids) {
            bool e = false;
            if (!first_of(re, *k, set, e)) return false;
            any_empty = any_empty || e;
        }
        empty = any_empty;
        return true;
    }
    case NodeKind::Repeat: {
        bool e = false;
        if (!first_of(re, *n.kids[0], set, e)) return false;
        empty = e || n.min == 0;
        return true;
    }
    case NodeKind::Backref:
    case NodeKind::NamedBackref: return false;
    }
    return false;
}

bool starts_anchored(const Node& n) {
    switch (n.kind) {
    case NodeKind::SubjectStart: return true;
    case NodeKind::LineStart: return !n.multiline;
    case NodeKind::Group:
    case NodeKind::Atomic: return starts_anchored(*n.kids[0]);
    case NodeKind::Concat: return !n.kids.empty() && starts_anchored(*n.kids[0]);
    case NodeKind::Alternation:
        for (const auto& k : n.kids)
            if (!starts_anchored(*k)) return false;
        return true;
    default: return false;
    }
}

bool required_of(const Regex& re, const Node& n, uint32_t& cp, bool& caseless) {
    switch (n.kind) {
    case NodeKind::Char: {
        const uint32_t f = fold(n.cp);
        const bool letter = n.cp < 0x80 && f >= 'a' && f <= 'z';
        if (!n.caseless || (n.cp < 0x80 && !letter)) {
            cp = n.cp;
            caseless = false;
            return true;
        }
        // Caseless: only ASCII letters, whose two cases are the whole
        // folding (in u mode k and s also fold with KELVIN SIGN and LONG S).
        if (!letter || (re.utf && (f == 'k' || f == 's'))) return false;
        cp = f;
        caseless = true;
        return true;
    }
    case NodeKind::Group:
    case NodeKind::Atomic: return required_of(re, *n.kids[0], cp, caseless);
    case NodeKind::Repeat: return n.min >= 1 && required_of(re, *n.kids[0], cp, caseless);
    case NodeKind::Concat:
        for (auto k = n.kids.rbegin(); k != n.kids.rend(); ++k)
            if (required_of(re, **k, cp, caseless)) return true;
        return false;
    case NodeKind::Empty:
    case NodeKind::LineStart:
    case NodeKind::LineEnd:
    case NodeKind::SubjectStart:
    case NodeKind::SubjectEnd:
    case NodeKind::SubjectEndOrNewline:
    case NodeKind::SearchStart:
    case NodeKind::WordBoundary:
    case NodeKind::Look:
    case NodeKind::Any:
    case NodeKind::Class:
    case NodeKind::Alternation:
    case NodeKind::Backref:
    case NodeKind::NamedBackref: return false;
    }
    return false;
}

}  // namespace tavun::pcre
