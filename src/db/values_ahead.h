// db/values_ahead: a buffered result's first rows made into script values
// while the reply is still on its way.
//
// The MySQL and PostgreSQL drivers read a whole reply before execute
// returns, and most of that time is spent waiting for the server to produce
// its rows. When the statement's caller reads rows as script values
// (Statement::prefer_values), the reply reader makes the rows it already
// holds into values whenever its next read would wait (AheadMaker), a batch
// at a time with a look at the socket between batches, up to a bound of
// values and of row bytes per reply; the fetches then take those values
// (AheadValues) instead of decoding the row's bytes.
//
// The values of a result sit in one list, a script array: while the reply
// is read the maker pins each list in a frame of its own (so a thread that
// parks in a read keeps them), and once the statement holds the result its
// record's trace reports the list (Statement::each_value). The row's bytes
// stay in the RowBuffer, so a fetch that wants a row record decodes them as
// before.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "db/row_buffer.h"
#include "gc/pin_frame.h"
#include "value/pval.h"

namespace tavun::db {

// At most so many values and so many bytes of rows are made ahead a reply.
inline constexpr size_t AHEAD_VALUES = size_t{1} << 16;
inline constexpr size_t AHEAD_BYTES = size_t{4} << 20;

// The values made ahead for one result: the cells of its first `rows`
// rows, row after row, `width` values a row; `taken` of those rows have
// been fetched.
struct AheadValues {
    Pval list{0, TAVUN_T_NULL};
    size_t rows = 0, taken = 0, width = 0;

    // The front row's values into `out` (resized to the width) when it was
    // made ahead. Inline: most rows of a long result were not.
    bool front(std::vector<Pval>& out) const { return taken < rows && copy_front(out); }
    // The front row has been fetched; the list goes with its last row.
    void pop() {
        if (taken < rows && ++taken == rows) *this = AheadValues{};
    }
    // The list, while a row of it is not yet fetched.
    void each_value(void (*visit)(Pval, void*), void* context) const {
        if (taken < rows) visit(list, context);
    }

private:
    bool copy_front(std::vector<Pval>& out) const;
};

class AheadMaker {
public:
    // Off makes nothing; so does a thread inside a parked call, which may
    // not allocate.
    explicit AheadMaker(bool on);
    // A new result's rows begin (the buffer empty, or holding only rows
    // that are not to be made ahead).
    void begin(const RowBuffer& rows) { walk_ = rows.walk(); }
    // Whether rows are held that could be made ahead.
    bool wants(const RowBuffer& rows) const { return !full_ && walk_.index < rows.size(); }
    // Makes the held rows into `into`, a batch at a time while
    // `would_wait()` answers true; `decode(bytes, cells)` makes one row's
    // cells and answers false for a row it cannot make (which ends the
    // making for the reply, leaving that row to its fetch).
    template <class Decode, class WouldWait>
    void make(const RowBuffer& rows, AheadValues& into, Decode&& decode, WouldWait&& would_wait) {
        while (wants(rows)) {
            for (size_t k = 0; k < BATCH && wants(rows); k++) {
                RowBuffer::Walk at = walk_;
                const std::string_view bytes = rows.next(at);
                if (!decode(bytes, cells_) || !room(into)) {
                    full_ = true;
                    return;
                }
                walk_ = at;
                keep(into, rows.size(), bytes.size());
            }
            if (!would_wait()) return;
        }
    }

private:
    static constexpr size_t BATCH = 256;
    bool room(const AheadValues& into) const;
    void keep(AheadValues& into, size_t held, size_t bytes);

    std::optional<gc::PinFrame> pins_;
    std::vector<Pval> cells_;
    RowBuffer::Walk walk_;
    size_t values_ = 0, bytes_ = 0;
    bool full_;
};

}  // namespace tavun::db
