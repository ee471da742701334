// libFuzzer target of the MySQL reply reader: packet framing, OK, ERR and
// LOCAL INFILE packets, column definitions and text and binary rows. The
// first byte picks the negotiated capabilities and the row format; the rest
// is what the server sends, read buffered or (mode bit 64) unbuffered, the
// streamed rows taken one by one and the rest skipped. No crash, no value
// longer than the input, a failed read leaves no results, and the literal
// quote() makes of the input always ends with its closing quote; a held row
// read as script values gives what its decoded record gives.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common.h"
#include "db/mysql_wire.h"
#include "value/pval.h"

using namespace tavun::db::mysql;
using tavun::db::Err;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    Wire w(Stream::memory(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
    w.capabilities = (mode & 1 ? CLIENT_PROTOCOL_41 : 0) | (mode & 2 ? CLIENT_DEPRECATE_EOF : 0) |
                     (mode & 4 ? CLIENT_SESSION_TRACK : 0);
    w.packet_cap = 1 << 20;
    for (int round = 0; round < 8 && !w.broken; round++) {
        std::vector<ResultSet> results;
        static const int owner = 0;
        Err e = read_results(w, mode & 8, results, mode & 64 ? &owner : nullptr);
        if (e && !results.empty()) std::abort();
        for (int n = 0; !e && w.stream_owner && n < 4; n++) {
            std::optional<tavun::db::Row> row;
            e = stream_row(w, results.back().columns, row);
            if (row && row->size() != results.back().columns.size()) std::abort();
        }
        if (w.stream_owner) e = discard_stream(w);
        for (ResultSet& r : results) {
            for (const ColDef& c : r.columns)
                if (c.name.size() > 3 * size) std::abort();
            // The held rows decoded one by one into one record, as fetched,
            // and read as script values, which must give the same cells.
            tavun::db::Row row;
            std::vector<Pval> values;
            for (; !r.rows.empty(); r.rows.pop_front()) {
                // Both ways find the same rows malformed.
                const bool whole = r.decode_front(row);
                if (row.size() != r.columns.size()) std::abort();
                for (const auto& v : row)
                    if (v.bytes.size() > size) std::abort();
                if (r.values_front(values) != whole) std::abort();
                if (values.size() != row.size()) std::abort();
                if (!whole) continue;
                for (size_t i = 0; i < values.size(); i++) {
                    const Pval want = row[i].to_pval();
                    if (tavun::type_code(values[i]) != tavun::type_code(want)) std::abort();
                    if (tavun::value::is_string(want) ? tavun::value::string_bytes(values[i]) != tavun::value::string_bytes(want)
                                                      : values[i].payload != want.payload)
                        std::abort();
                }
            }
            (void)describe_columns(r.columns);
        }
        if (e) break;
    }
    (void)error_from_packet(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)escape_string(std::string_view(reinterpret_cast<const char*>(data), size), mode & 16 ? "gb18030" : "gbk",
                        mode & 32);
    w.charset = mode & 16 ? "gbk" : "utf8mb4";
    w.charset_unknown = mode & 128;
    const std::string q = quote(w, std::string_view(reinterpret_cast<const char*>(data), size));
    if (q.size() < 2 || q.back() != '\'') std::abort();
    return 0;
}
