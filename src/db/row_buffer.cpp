/*
 * Rows are appended to the last chunk and taken from the first, and no record is split across two
 * chunks. push writes the length prefix that front, next and pop_front decode through read_varint.
 * Callers must check that a row remains, since none of these do.
 */
#include "db/row_buffer.h"

#include <cstdint>

namespace tavun::db {

namespace {

size_t varint_size(size_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

// The length at `at`, and the position after it.
size_t read_varint(const std::string& chunk, size_t& at) {
    size_t v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = static_cast<uint8_t>(chunk[at++]);
        // Low seven bits come first: 300 is stored as AC 02 and read back as 44 + (2 << 7).
        v |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
}

}  // namespace

void RowBuffer::push(std::string_view bytes) {
    const size_t need = varint_size(bytes.size()) + bytes.size();
    // Appending only within reserved capacity never reallocates a chunk, so views of held rows
    // survive later pushes.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < need) {
        chunks_.emplace_back();
        chunks_.back().reserve(need > CHUNK ? need : CHUNK);
    }
    std::string& c = chunks_.back();
    for (size_t v = bytes.size();; v >>= 7) {
        if (v < 0x80) {
            c.push_back(static_cast<char>(v));
            break;
        }
        c.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    }
    c.append(bytes);
    count_++;
}

std::string_view RowBuffer::front() const {
    const std::string& c = chunks_.front();
    size_t at = read_;
    const size_t len = read_varint(c, at);
    return std::string_view(c).substr(at, len);
}

std::string_view RowBuffer::next(Walk& walk) const {
    // Checked on entry, not after reading, because a later push may still extend this chunk or add
    // the next.
    if (walk.at == chunks_[walk.chunk].size()) {
        walk.chunk++;
        walk.at = 0;
    }
    const std::string& c = chunks_[walk.chunk];
    const size_t len = read_varint(c, walk.at);
    const std::string_view row = std::string_view(c).substr(walk.at, len);
    walk.at += len;
    walk.index++;
    return row;
}

void RowBuffer::pop_front() {
    const std::string& c = chunks_.front();
    size_t at = read_;
    // read_varint has already moved `at` past the prefix when the length is added.
    at += read_varint(c, at);
    read_ = at;
    if (--count_ == 0) return clear();
    if (read_ == c.size()) {
        chunks_.pop_front();
        read_ = 0;
    }
}

void RowBuffer::clear() {
    chunks_.clear();
    read_ = 0;
    count_ = 0;
}

size_t RowBuffer::capacity_bytes() const {
    size_t total = 0;
    for (const std::string& c : chunks_) total += c.capacity();
    return total;
}

}  // namespace tavun::db
