// db/row_buffer: the rows of one buffered result as the bytes the server
// sent them, decoded only when fetched.
//
// A buffered result keeps each row's wire bytes (a MySQL row packet, a
// PostgreSQL DataRow body) back to back in chunks of 64 KiB, each record
// led by its length as a base-128 varint; rows leave in the order they
// came, and a chunk is freed once its last row is taken. A row so costs its
// wire bytes and one or two bytes more, where a decoded row costs a record
// per cell besides.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tavun::db {

// What one held row costs beyond its bytes, as a ReplyBudget counts it: its
// length and its share of the chunks' unused tails, with room to spare.
inline constexpr size_t STORED_ROW_OVERHEAD = 16;

class RowBuffer {
public:
    void push(std::string_view bytes);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    // The oldest row still held; only when not empty.
    std::string_view front() const;
    void pop_front();
    // A reader of the held rows from the front on, which stays valid while
    // rows are pushed and none is popped.
    struct Walk {
        size_t chunk = 0, at = 0, index = 0;
    };
    Walk walk() const { return Walk{0, read_, 0}; }
    // The row at the walk, which then moves past it; only while
    // walk.index < size().
    std::string_view next(Walk& walk) const;
    void clear();
    // The bytes the chunks hold.
    size_t capacity_bytes() const;

private:
    static constexpr size_t CHUNK = 64 * 1024;
    std::deque<std::string> chunks_;
    size_t read_ = 0;  // where the front row's record starts in chunks_.front()
    size_t count_ = 0;
};

}  // namespace tavun::db
