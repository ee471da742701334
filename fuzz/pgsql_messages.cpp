// libFuzzer target of the PostgreSQL driver's message parsing: arbitrary
// server bytes through the start-up and authentication loop, a simple query
// and an extended exchange (over a stream in memory, read in small pieces),
// and the same bytes through the ErrorResponse, RowDescription, DataRow,
// bytea and command-tag decoders and the placeholder and mock rewrites. None
// may crash, hang or read past a body; the placeholder rewrite's counts must
// agree with its parameter list, and a DataRow read as script values must
// give what its decoded record gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "db/pgsql.h"
#include "value/pval.h"
#include "common.h"

using namespace tavun::db;
using namespace tavun::db::pgsql;

namespace {

class Bytes final : public Transport {
public:
    Bytes(std::string_view in, size_t step) : in_(in), step_(step) {}
    tavun::net::IoResult<size_t> read(char* buffer, size_t length) override {
        size_t n = std::min({length, in_.size() - at_, step_});
        std::memcpy(buffer, in_.data() + at_, n);
        at_ += n;
        return n;
    }
    tavun::net::IoResult<size_t> write(const char*, size_t length) override { return length; }

private:
    std::string_view in_;
    size_t at_ = 0;
    size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (size > 0) {
        // The first byte: how many bytes each read returns (1 to 64).
        Wire wire(std::make_unique<Bytes>(in.substr(1), 1 + data[0] % 64));
        PgsqlConfig config;
        config.user = "u";
        config.password = "pw";
        config.dbname = "d";
        Err e = start_up(wire, config);
        if (!e) {
            QueryResult r;
            (void)wire.simple_query("SELECT 1", r);
            std::string request;
            fuzz::check(!execution_request("SELECT $1", {DbValue::integer(1)}, request));
            (void)wire.exchange(request, "SELECT $1", r);
        }
    }
    (void)error_from_fields(in, in);
    std::vector<PgColumn> columns;
    const size_t half = size / 2;
    (void)parse_row_description(in.substr(0, half), columns);
    Row row;
    const bool decoded = !decode_data_row(in.substr(half), columns, row);
    // The fetch path's reading of the same body agrees with the record's.
    std::vector<Pval> values;
    fuzz::check(decoded == !data_row_values(in.substr(half), columns, values));
    fuzz::check(values.size() == (decoded ? row.size() : 0));
    for (size_t i = 0; i < values.size(); i++) {
        const Pval want = row[i].to_pval();
        fuzz::check(tavun::type_code(values[i]) == tavun::type_code(want));
        if (tavun::value::is_string(want))
            fuzz::check(tavun::value::string_bytes(values[i]) == tavun::value::string_bytes(want));
        else
            fuzz::check(values[i].payload == want.payload);
    }
    fuzz::check(decode_bytea(in).size() <= size);
    (void)tag_count(in);
    Rewritten rw;
    if (!rewrite_placeholders(in, rw)) {
        fuzz::check(rw.parameters.size() >= rw.param_count);
        fuzz::check(rw.names.empty() || rw.param_count == rw.names.size());
    }
    (void)mock_rewrite(in);
    return 0;
}
