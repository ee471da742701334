/*
 * Rows enter one at a time: room tests a decoded row against the limits, then keep appends its
 * cells to a flat script array that copy_front later reads by offset. The list and its width
 * belong to one result, while the value and byte totals run on across the whole reply.
 */
#include "db/values_ahead.h"

#include <algorithm>

#include "gc/parked_call.h"
#include "value/array.h"

namespace tavun::db {

bool AheadValues::copy_front(std::vector<Pval>& out) const {
    // With a width of 3 and two rows taken, the front row starts at entry 6.
    const Entry* first = value::array_block(list)->entries.ptr + taken * width;
    out.resize(width);
    for (size_t k = 0; k < width; k++) out[k] = first[k].value;
    return true;
}

AheadMaker::AheadMaker(bool on) : full_(!on || gc::allocation::in_parked_call()) {}

bool AheadMaker::room(const AheadValues& into) const {
    const size_t width = cells_.size();
    if (width == 0 || (into.rows > 0 && width != into.width)) return false;
    // The byte total is tested without the new row, so the row that crosses AHEAD_BYTES is still
    // kept and the next one is refused.
    return values_ + width <= AHEAD_VALUES && bytes_ <= AHEAD_BYTES;
}

void AheadMaker::keep(AheadValues& into, size_t held, size_t bytes) {
    const size_t width = cells_.size();
    if (into.rows == 0) {
        // One block for the collector: pinned here, traced by the statement.
        into = AheadValues{};
        into.width = width;
        into.list = value::from_array(TavunArray::with_capacity(std::min(AHEAD_VALUES, held * width)));
        if (!pins_) pins_.emplace();
        pins_->pin(into.list);
    }
    TavunArray* list = value::array_block(into.list);
    for (Pval v : cells_) list->push(v);
    into.rows++;
    values_ += width;
    bytes_ += bytes;
}

}  // namespace tavun::db
