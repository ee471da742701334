// The key-value file's reader over arbitrary text: it reads a value or
// nothing and never fails otherwise; when the text is a store (an object of
// strings), the file the store writes for those entries reads back to the
// same entries.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common.h"
#include "storage/kvdb.h"
#include "value/utf8.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<storage::JsonVal> v = storage::read_json(text);
    if (!v || v->kind != storage::JsonVal::Kind::Object || !value::utf8::is_valid(text)) return 0;
    storage::KvDb db = storage::KvDb::open(":memory:");
    std::map<std::string, std::string> entries;
    for (auto& [k, member] : v->object)
        if (member.kind == storage::JsonVal::Kind::String) {
            entries[k] = member.text;
            fuzz::check(!db.set(k, member.text));
        }
    std::optional<storage::JsonVal> back = storage::read_json(db.file_text());
    fuzz::check(back && back->kind == storage::JsonVal::Kind::Object);
    std::map<std::string, std::string> again;
    for (auto& [k, member] : back->object) {
        fuzz::check(member.kind == storage::JsonVal::Kind::String);
        again[k] = member.text;
    }
    fuzz::check(again == entries);
    return 0;
}
