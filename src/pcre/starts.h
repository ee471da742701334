// The start loop of a search: which starts get an attempt of the engine
// (backtrack.h) and which are passed over. Starts no match can begin at
// are free (anchoring at the subject's or a line's beginning, the first
// set, the required code point, the literal prefix); starts that fail in a
// way known without the engine (a leading run followed by a literal, an
// alternation of literal words) are charged the steps their attempts would
// take. Part of the matcher's unit (see runner.h).
#pragma once

#include "pcre/runner.h"
#include "pcre/scan.h"

namespace tavun::pcre {

namespace {

template <class T>
inline size_t Runner<T>::words_at(const AltTable& t, uint64_t pos, uint8_t k, uint64_t& steps) const {
    const size_t last = t.words.size() - 1;
    const uint64_t* base = t.base.data();
    steps += t.passed[k];
    const size_t room = n_ - pos;
    // With 8 bytes left, the first 8 of each word are compared in one
    // load: the lowest differing byte ends the common part.
    const bool wide = std::endian::native == std::endian::little && room >= 8;
    uint64_t v = 0;
    if (wide) std::memcpy(&v, s_ + pos, 8);
    // How many bytes of word j match at pos (its first eight compared at
    // once when eight bytes are there).
    auto matched_length = [&](size_t j) __attribute__((always_inline)) {
        const std::string& w = t.words[j];
        const size_t len = w.size();
        size_t l = 0;
        if (wide) {
            const uint64_t x = v ^ t.heads[j];
            l = x ? static_cast<size_t>(__builtin_ctzll(x) >> 3) : 8;
            if (l > len) l = len;
            if (l == 8)
                while (l < len && l < room && s_[pos + l] == static_cast<unsigned char>(w[l])) ++l;
        } else {
            while (l < len && l < room && s_[pos + l] == static_cast<unsigned char>(w[l])) ++l;
        }
        return l;
    };
    if (!t.starting.empty()) {
        // Only the words that begin with this byte (k is the first of
        // them) are compared; each other word from k on fails on its
        // first byte and costs its base.
        uint64_t set = t.starting[s_[pos]];
        uint64_t matched = 0;  // the bytes the words tried so far matched
        while (set) {
            const size_t j = static_cast<size_t>(__builtin_ctzll(set));
            const size_t len = t.words[j].size();
            const size_t l = matched_length(j);
            if (l == len) {
                steps += t.rest[k] - t.rest[j] + matched + base[j] + len - 1;
                return j;
            }
            matched += l;
            set &= set - 1;
        }
        steps += t.rest[k] + matched;
        return SIZE_MAX;
    }
    for (size_t j = k;; ++j) {
        const size_t len = t.words[j].size();
        const size_t l = matched_length(j);
        if (l == len) {
            steps += base[j] + len - 1;
            return j;
        }
        steps += base[j] + l;
        if (j == last) return SIZE_MAX;
    }
}

template <class T>
inline bool Runner<T>::words_fail(size_t c) {
    const AltTable& t = p_.alts[p_.lead_words];
    uint8_t k = c < n_ ? (s_[c] < 256 ? t.first[s_[c]] : 0) : t.at_end;
    uint64_t add = p_.code[0].w;
    if (k == AltTable::NONE)
        add = p_.lead_words_fail;
    else if (words_at(t, c, k, add) != SIZE_MAX)
        return false;
    steps += add;
    return true;
}

template <class T>
int Runner<T>::words_scan(size_t& c, size_t d) {
    const bool filter = p_.first_filter;
    const uint8_t* first = p_.first_tab;
    const size_t stop = std::min(d + 1, n_);
    // The first-byte set's membership mask of the 64 bytes from
    // `block`, kept while the starts stay inside them.
    const bool vec = g_scan_width.load(std::memory_order_relaxed) >= 32;
    (void)vec;
    size_t block = 0;
    uint64_t mask = 0;
    bool have = false;
    int r = 1;
    while (words_fail(c)) {
        if (steps > limit_) {
            r = -1;
            break;
        }
        ++c;
        if (filter) {
            size_t q = c;
#if defined(__x86_64__) && defined(__GNUC__)
            if (vec) {
                for (;;) {
                    if (q >= stop) break;
                    if (!have || q - block >= 64) {
                        if (n_ - q < 64) break;
                        block = q;
                        mask = class_mask64(s_ + q, p_.first_nibbles);
                        have = true;
                    }
                    const uint64_t x = mask >> (q - block);
                    if (x) {
                        q = std::min(stop, q + static_cast<size_t>(__builtin_ctzll(x)));
                        break;
                    }
                    q = block + 64;
                }
            }
#endif
            while (q < stop && !first[s_[q]]) ++q;
            c = q;
            if (q == stop) {
                // No start up to d is left (none can begin at the end).
                r = 0;
                break;
            }
        } else if (c > d) {
            r = 0;
            break;
        }
    }
    return steps > limit_ ? -1 : r;
}

template <class T>
inline bool Runner<T>::lead_fails(size_t c) {
    const Inst& lead = p_.code[p_.lead_pc];
    size_t most = n_ - c;
    if (lead.f1 && lead.max < most) most = static_cast<size_t>(lead.max);
    if (lead.min > most) return false;
    size_t m = count(p_.code[p_.lead_pc + 1], c, most);
    if (m < lead.min) return false;
    size_t e = c + m;
    uint64_t after = 0;  // the visits after the Char when it matches
    if (e < n_ && s_[e] == p_.code[p_.lead_next].a) {
        after = p_.lead_after[e + 1 < n_ ? s_[e + 1] : 256];
        if (after == Program::LEAD_AFTER_UNKNOWN) return false;
    }
    lead_end_ = (lead.f1 && m == lead.max) ? 0 : e;
    // The visits of the code up to the Char and the Char (and what
    // follows it, when it matched).
    steps += p_.lead_cost + after;
    if (m > lead.min) steps += (m - lead.min) * lead.a + lead.b;
    return true;
}

template <class T>
int Runner<T>::lead_scan(size_t& c, size_t d) {
    const Inst& lead = p_.code[p_.lead_pc];
    const Inst& atom = p_.code[p_.lead_pc + 1];
    const uint32_t next = p_.code[p_.lead_next].a;
    const uint8_t* first = p_.first_tab;
    // With a hint the filter passes every start the hint leaves (starts()
    // gives up first when it would not).
    const bool hint = re_.has_hint, filter = !hint && p_.first_filter;
    const uint64_t once = p_.lead_cost;  // the attempt's visits but its giving-back
    const uint64_t* const after_tab = p_.lead_after;
    const uint8_t* tab = atom.op == Op::Class ? p_.classes[atom.a].tab : nullptr;
    // The class is the filter: runs and the starts between them by mask.
    const bool vec = p_.lead_vector && filter && g_scan_width.load(std::memory_order_relaxed) >= 32;
    (void)vec;
    uint64_t st = steps;
    int r = 1;
    for (;;) {
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (sizeof(T) == 1) {
            if (vec) {
                // The class is the filter: from one membership mask of the
                // 64 bytes at c, the gaps between runs are passed over free
                // and each run that ends inside the block is charged from
                // the run tables, as the loop below charges it. A run that
                // reaches past the block starts the next block; anything
                // else (a literal followed by a byte the code after it may
                // take, a run below the minimum, the last 64 bytes) is left
                // to the loop below, or to the attempt.
                bool leave = false;
                while (!leave && n_ - c >= 64 && c + 63 <= d) {
                    uint64_t x = class_mask64(s_ + c, p_.lead_nibbles);  // bit k: the byte at c + k
                    unsigned left = 64;  // the bits of x that are still the block's
                    for (;;) {
                        if (x == 0) {
                            c += left;
                            break;
                        }
                        const unsigned gap = static_cast<unsigned>(__builtin_ctzll(x));
                        x >>= gap;
                        left -= gap;
                        c += gap;
                        const unsigned len = ~x == 0 ? 64u : static_cast<unsigned>(__builtin_ctzll(~x));
                        if (len >= left) {
                            // The run goes on past the block: the next block
                            // starts with it, unless it fills a whole block.
                            leave = left == 64;
                            break;
                        }
                        const size_t e = c + len;
                        uint64_t base = once;
                        if (s_[e] == next) {
                            const uint64_t after = after_tab[e + 1 < n_ ? s_[e + 1] : 256];
                            if (after == Program::LEAD_AFTER_UNKNOWN) {
                                // The attempt at c runs, as below.
                                known_at_ = c;
                                known_end_ = e;
                                steps = st;
                                return 1;
                            }
                            base += after;
                        }
                        if (!p_.lead_run_times[len]) {
                            // Below the minimum: the attempt runs.
                            steps = st;
                            return 1;
                        }
                        st += base * p_.lead_run_times[len] + p_.lead_run_rest[len];
                        if (st > limit_) {
                            steps = std::min(st, limit_ + 1);
                            return -1;
                        }
                        x >>= len;
                        left -= len;
                        c = e;
                    }
                }
                // c may be past a gap here: the filter puts it on a start.
                size_t q = c;
                const size_t stop = std::min(d + 1, n_);
                while (q < stop && !first[s_[q]]) ++q;
                if (q == n_ && d >= n_) ++q;  // no match begins at the end either
                c = q;
                if (c > d) {
                    steps = st;
                    return 0;
                }
            }
        }
#endif
        size_t most = n_ - c;
        if (lead.f1 && lead.max < most) most = static_cast<size_t>(lead.max);
        if (lead.min > most) break;
        size_t m;
        if (tab) {
            const T* q = s_ + c;
            const T* end = q + most;
            while (q < end && tab[*q]) ++q;
            m = static_cast<size_t>(q - (s_ + c));
        } else {
            m = count(atom, c, most);
        }
        if (m < lead.min) break;
        size_t e = c + m;
        uint64_t base = once;
        if (e < n_ && s_[e] == next) [[unlikely]] {
            // The Char matches: the start fails all the same when what
            // follows refuses the next byte on every path.
            const uint64_t after = after_tab[e + 1 < n_ ? s_[e + 1] : 256];
            if (after == Program::LEAD_AFTER_UNKNOWN) {
                // The attempt at c runs: its leading repeat takes the
                // run counted here.
                known_at_ = c;
                known_end_ = e;
                break;
            }
            base += after;
        }
        if (m < Program::LEAD_RUNS && p_.lead_run_times[m] && e <= d + 1) [[likely]] {
            // The usual word: this start and those inside its run at
            // once.
            st += base * p_.lead_run_times[m] + p_.lead_run_rest[m];
            c = e;
        } else {
            const uint64_t d0 = m - lead.min;
            st += base + (d0 ? d0 * lead.a + lead.b : 0);
            if (!(lead.f1 && m == lead.max) && e > c + 1 && c < d) {
                st += inside_charge(m, std::min(e - 1, d) - c, base);
                c = e;
            } else {
                ++c;
            }
        }
        if (st > limit_) {
            st = std::min(st, limit_ + 1);
            r = -1;
            break;
        }
        if (hint) {
            if (re_.hint > 0xFF || c >= n_) {
                r = 0;
                break;
            }
            const void* h = std::memchr(s_ + c, static_cast<int>(re_.hint), n_ - c);
            if (!h) {
                r = 0;
                break;
            }
            c = static_cast<size_t>(static_cast<const T*>(h) - s_);
        } else if (filter) {
            size_t q = c;
            const size_t stop = std::min(d + 1, n_);
            while (q < stop && !first[s_[q]]) ++q;
            if (q == n_ && d >= n_) ++q;  // no match begins at the end either
            c = q;
        }
        if (c > d) {
            r = 0;
            break;
        }
    }
    steps = st;
    return r;
}

template <class T>
inline bool Runner<T>::pass_filtered(size_t& c, size_t d) {
    size_t q = c;
    if constexpr (sizeof(T) == 1) {
        const uint8_t* first = p_.first_tab;
        const size_t stop = std::min(d + 1, n_);
        while (q < stop && !first[s_[q]]) ++q;
    } else {
        const size_t stop = std::min(d + 1, n_);
        while (q < stop && !(s_[q] < 256 && p_.first_tab[s_[q]])) ++q;
    }
    if (q == n_ && d >= n_) ++q;  // no match begins at the end either
    c = q;
    return q <= d;
}

template <class T>
inline size_t Runner<T>::required_last(size_t s) {
    if (req_found_) return req_last_ >= s ? req_last_ : SIZE_MAX;
    const uint32_t want = p_.required;
    size_t q = std::min(req_floor_, n_);
    if constexpr (sizeof(T) == 1) {
        if (!p_.required_caseless && q > s) {
            const void* hit = memrchr(s_ + s, static_cast<int>(want), q - s);
            if (hit) {
                req_found_ = true;
                req_last_ = static_cast<size_t>(static_cast<const T*>(hit) - s_);
                return req_last_;
            }
            q = s;
        }
    }
    while (q > s) {
        --q;
        const uint32_t c = s_[q];
        if (p_.required_caseless ? fold(c) == want : c == want) {
            req_found_ = true;
            req_last_ = q;
            return q;
        }
    }
    req_floor_ = std::min(req_floor_, s);
    return SIZE_MAX;
}

template <class T>
inline Exec Runner<T>::starts(size_t s, int64_t* into) {
    Exec out;
    // Slots start unset; group starts and counters are always written
    // before they are read, so those vectors need only their sizes.
    const size_t nslots = 2 * (re_.group_count + 1);
    if (sc_.slots.size() != nslots) sc_.slots.resize(nslots);
    if (nslots == 2) {
        // A pattern without groups, the usual case of many short
        // searches: two stores instead of a library call.
        sc_.slots[0] = sc_.slots[1] = -1;
    } else {
        for (int64_t& v : sc_.slots) v = -1;
    }
    if (sc_.open.size() < re_.group_count + 1) sc_.open.resize(re_.group_count + 1);
    if (sc_.regs.size() < 2 * p_.registers) sc_.regs.resize(2 * p_.registers);
    if (s > n_) return out;
    size_t d = n_;
    bool once = re_.anchored || (not_empty_ && *not_empty_ == s);
    if (once) d = s;
    // Starts where no match can begin are passed over free: after 0
    // when every match begins at 0, off a line's beginning when every
    // match begins with a multiline ^, and those whose code point is
    // outside the first set. A hint outside that set leaves none.
    if (p_.start_anchored) {
        if (s > 0) return out;
        d = 0;
    }
    // No match starts after the last occurrence of a code point every
    // match consumes; where none is left the search ends at once.
    if (p_.required != UINT32_MAX &&
        n_ - s < (once || p_.start_anchored ? REQUIRED_SCAN_ANCHORED : REQUIRED_SCAN_UNANCHORED)) {
        const size_t last = required_last(s);
        if (last == SIZE_MAX) return out;
        d = std::min(d, last);
    }
    if (re_.has_hint && p_.first_filter && (re_.hint > 0xFF || !p_.first_tab[re_.hint])) return out;
    const int width = g_scan_width.load(std::memory_order_relaxed);
    for (size_t c = s; c <= d; ++c) {
        bool placed = false;  // c already at the next occurrence of the prefix
        if constexpr (sizeof(T) == 1) {
            if (p_.prefix.size() >= 2) {
                if (c >= n_) return out;
                PrefixScan scan{s_, n_, p_.prefix, p_.prefix_cost, limit_ - steps};
                size_t hit = scan.find(c, std::min(d, n_ - 1), width);
                steps += scan.charge;
                if (steps > limit_) {
                    out.status = Exec::Limit;
                    out.error = BACKTRACK_LIMIT_MESSAGE;
                    return out;
                }
                if (hit == SIZE_MAX) return out;
                c = hit;
                placed = true;
            }
        }
        if (placed) {
        } else if (re_.has_hint) {
            if constexpr (sizeof(T) == 1) {
                if (re_.hint > 0xFF || c >= n_) return out;
                const void* hit = std::memchr(s_ + c, static_cast<int>(re_.hint), n_ - c);
                if (!hit) return out;
                c = static_cast<size_t>(static_cast<const T*>(hit) - s_);
            } else {
                while (c < n_ && s_[c] != re_.hint) ++c;
                if (c >= n_) return out;
            }
            if (c > d) return out;
        } else if (p_.first_filter) {
            const bool more = pass_filtered(c, d);
            if (steps > limit_) {
                out.status = Exec::Limit;
                out.error = BACKTRACK_LIMIT_MESSAGE;
                return out;
            }
            if (!more) return out;
        }
        if (p_.line_lead && c > 0 && s_[c - 1] != '\n') {
            // No match begins before the next line's beginning.
            if constexpr (sizeof(T) == 1) {
                const void* nl = c < n_ ? std::memchr(s_ + c, '\n', n_ - c) : nullptr;
                if (!nl) return out;
                c = static_cast<size_t>(static_cast<const T*>(nl) - s_);
            } else {
                while (c < n_ && s_[c] != '\n') ++c;
                if (c >= n_) return out;
            }
            continue;  // the loop steps on to the line's beginning
        }
        bool scanned = false;  // lead_scan found the run not ending before a refused byte
        if constexpr (sizeof(T) == 1) {
            if (p_.lead_next != UINT32_MAX && p_.prefix.size() < 2) {
                scanned = true;
                int q = lead_scan(c, d);
                if (q < 0) {
                    out.status = Exec::Limit;
                    out.error = BACKTRACK_LIMIT_MESSAGE;
                    return out;
                }
                if (q == 0) return out;
            }
            if (p_.lead_words != UINT32_MAX) {
                int q = words_scan(c, d);
                if (q < 0) {
                    out.status = Exec::Limit;
                    out.error = BACKTRACK_LIMIT_MESSAGE;
                    return out;
                }
                if (q == 0) return out;
            }
        }
        lead_end_ = 0;
        uint64_t before = steps;
        int r = 1;
        if (p_.lead_next != UINT32_MAX && !scanned) r = lead_fails(c) ? 0 : 1;
        if (r == 0) {
            if (steps > limit_) r = -1;
        } else {
            r = attempt(c);
        }
        if (r == 0 && lead_end_ > c + 1 && c < d) {
            // Every start inside the run fails as this one did; each is
            // charged the steps its attempt would have taken, so the
            // step limit ends the search where the attempts would have.
            // The start c + k counted m0 - k atoms: with d = m0 - min,
            // starts k <= d cost `base` plus the charge of a giving-back
            // of d - k, the others fail on the count in lead_pc + 1.
            const Inst& lead = p_.code[p_.lead_pc];
            uint64_t m0 = lead_end_ - c;
            uint64_t d0 = m0 >= lead.min ? m0 - lead.min : 0;
            uint64_t charge0 = d0 > 0 ? d0 * lead.a + lead.b : 0;
            uint64_t total = inside_charge(m0, std::min(lead_end_ - 1, d) - c, steps - before - charge0);
            steps = total > limit_ ? limit_ + 1 : std::min(steps + total, limit_ + 1);
            if (steps > limit_) r = -1;
            else {
                c = lead_end_ - 1;  // the loop steps on to the run's end
                continue;
            }
        }
        if (r < 0) {
            out.status = Exec::Limit;
            out.error = BACKTRACK_LIMIT_MESSAGE;
            return out;
        }
        if (r > 0) {
            out.status = Exec::Match;
            if (into) {
                const size_t k = sc_.slots.size();
                if (k == 2) {
                    into[0] = sc_.slots[0];
                    into[1] = sc_.slots[1];
                } else {
                    std::memcpy(into, sc_.slots.data(), k * sizeof(int64_t));
                }
            } else
                out.slots = sc_.slots;
            return out;
        }
    }
    return out;
}

}  // namespace

}  // namespace tavun::pcre
