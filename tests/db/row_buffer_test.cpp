// The held rows of a buffered result: rows leave in the order they came,
// whatever their sizes (empty, past one length byte, past a chunk), and the
// chunks a taken row leaves behind are freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/row_buffer.h"

using tavun::db::RowBuffer;

namespace {

TEST(RowBuffer, RowsLeaveInOrderAcrossChunks) {
    const std::vector<size_t> sizes = {0, 1, 127, 128, 300, 16383, 16384, 65535, 65536, 200000, 3};
    RowBuffer b;
    std::vector<std::string> rows;
    for (int round = 0; round < 3; round++)
        for (size_t n : sizes) {
            rows.push_back(std::string(n, static_cast<char>('a' + rows.size() % 26)));
            b.push(rows.back());
        }
    ASSERT_EQ(b.size(), rows.size());
    const size_t full = b.capacity_bytes();
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_FALSE(b.empty());
        ASSERT_EQ(b.front(), rows[i]) << i;
        b.pop_front();
        if (i == rows.size() / 2) {
            EXPECT_LT(b.capacity_bytes(), full) << "taken chunks are freed";
        }
    }
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity_bytes(), 0u);
}

TEST(RowBuffer, SmallRowsCostTheirBytesAndALengthByte) {
    RowBuffer b;
    const std::string row(40, 'x');
    for (int i = 0; i < 100000; i++) b.push(row);
    // 41 bytes a row and at most one chunk's unused tail per chunk.
    EXPECT_LE(b.capacity_bytes(), 100000u * 41 + 100000u * 41 / 1000 + 65536);
    b.push("last");
    for (int i = 0; i < 100000; i++) b.pop_front();
    EXPECT_EQ(b.front(), "last");
    b.clear();
    EXPECT_TRUE(b.empty());
}

}  // namespace
