// mp4/box: byte views over box payloads in memory, the big-endian field
// readers (a field that does not fit reads as 0) and the child-box walk
// shared by the reader and its tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace tavun::mp4 {

inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

struct View {
    const uint8_t* data = nullptr;
    size_t size = 0;

    uint32_t u16(size_t at) const { return at <= size && size - at >= 2 ? be16(data + at) : 0; }
    uint32_t u32(size_t at) const { return at <= size && size - at >= 4 ? be32(data + at) : 0; }
    uint64_t u64(size_t at) const { return at <= size && size - at >= 8 ? be64(data + at) : 0; }
    View sub(size_t at) const { return at >= size ? View{data + size, 0} : View{data + at, size - at}; }
};

struct Box {
    char type[4];
    View payload;
    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The child boxes of a payload, in order.
std::vector<Box> boxes(View v);
// The payload of the first child of a type.
std::optional<View> find_box(View v, const char* type);

}  // namespace tavun::mp4
