// A PDO connection's query of numbered rows read after a collection: the
// values a statement made from its first rows while the server still sent
// the rest must be the statement's to keep for the collector until they are
// fetched. The query's rows are (i, "name{i}") for i from 0; between the
// query and its fetches the heap collects and hands the memory of anything
// it freed out again, then every row must read back intact.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/pdo.h"
#include "gcheap/heap_fixture.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun_test {

inline void expect_rows_after_a_collection(heapfix::Bound& heap, Pval connection, const std::string& sql,
                                           int rows) {
    using namespace tavun;
    auto call = [](Pval h, std::string_view method, std::vector<Pval> args = {}) {
        return db::call_method(h, method, args.data(), args.size());
    };
    heapfix::Rooted r(3);
    r[0] = connection;
    r[1] = call(r[0], "query", {value::from_str(sql)});
    heap.collect();
    for (int i = 0; i < rows; i++) r[2] = value::from_str("another string of the same size " + std::to_string(i));
    r[2] = value::null();
    for (int i = 0; i < rows; i++) {
        r[2] = call(r[1], "fetch", {value::integer(3)});  // PDO::FETCH_NUM
        ASSERT_EQ(type_code(r[2]), TAVUN_T_ARRAY) << i;
        const Entry* e = value::array_block(r[2])->entries.ptr;
        ASSERT_EQ(value::int_of(e[0].value), i);
        ASSERT_EQ(value::string_bytes(e[1].value), "name" + std::to_string(i));
    }
    EXPECT_EQ(type_code(call(r[1], "fetch")), TAVUN_T_BOOL);
}

}  // namespace tavun_test
