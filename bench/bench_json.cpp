// json_encode, json_decode, serialize and unserialize of a 10 MB document.
// The same document is built in php-cli by bench/compare_php_json.sh.
#include <benchmark/benchmark.h>

#include <string>

#include "builtins/json/json.h"
#include "objects/serialize/serialize.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// The decode benchmarks also check their result against this count. It sets the document's size,
// so figures compare with PHP's only while the script builds the same number of records.
constexpr int RECORDS = 43000;

Pval s(std::string_view b) { return value::from_str(b); }

// Record i: {"id", "name", "email", "score", "active", "tags", "bio", "nested"}.
Pval record(int i) {
    TavunArray r = TavunArray::with_capacity(0);
    r.set(s("id"), value::integer(i));
    r.set(s("name"), s("user-" + std::to_string(i)));
    r.set(s("email"), s("user" + std::to_string(i) + "@example.com"));
    // Mostly fractions without an exact binary form, such as 1.1 for i = 4, so the writers have to
    // find digits for real doubles.
    r.set(s("score"), value::floating(i * 0.25 + 0.1));
    r.set(s("active"), value::boolean(i % 2 == 0));
    TavunArray tags = TavunArray::with_capacity(3);
    tags.push(s("alpha"));
    tags.push(s("beta"));
    tags.push(s("g" + std::to_string(i % 10)));
    r.set(s("tags"), value::from_array(tags));
    // Two-byte and three-byte UTF-8 characters, a slash, quotes and a newline, so the JSON writer
    // meets characters it must escape as well as plain runs. The space after \xad also ends that
    // hex escape.
    r.set(s("bio"), s("Lorem ipsum dolor sit amet, consectetur \xc3\xa9\xe4\xb8\xad / \"quoted\" line\n"));
    TavunArray nested = TavunArray::with_capacity(0);
    nested.set(s("a"), value::integer(i % 7));
    TavunArray b = TavunArray::with_capacity(3);
    for (int k = 1; k <= 3; k++) b.push(value::integer(k));
    nested.set(s("b"), value::from_array(b));
    r.set(s("nested"), value::from_array(nested));
    return value::from_array(r);
}

const Pval& document() {
    // One document for the whole program, made on first use. Both encoders read it, and both
    // reference texts are written from it.
    static Pval doc = [] {
        TavunArray a = TavunArray::with_capacity(RECORDS);
        for (int i = 0; i < RECORDS; i++) a.push(record(i));
        return value::from_array(a);
    }();
    return doc;
}

// The reference text: the encode benchmark compares lengths with it, the decode benchmark reads
// it, and both take their byte count from it.
const std::string& json_text() {
    static std::string t = [] {
        std::string out;
        builtins::json_encode_value(document(), 0, 0, out);
        return out;
    }();
    return t;
}

// The serialize counterpart of json_text(), used in the same three ways.
const std::string& serial_text() {
    static std::string t = [] {
        std::string out;
        objects::serialize_value(document(), out);
        return out;
    }();
    return t;
}

void BM_JsonEncode10MB(benchmark::State& state) {
    const Pval& doc = document();
    for (auto _ : state) {
        Pval r = builtins::json_encode_flags(doc, 0);
        // Comparing lengths costs next to nothing beside the encoding, yet shows up an output that
        // was cut short or written under other flags.
        if (value::string_length(r) != json_text().size()) state.SkipWithError("length");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    // Throughput is counted in bytes of JSON text, in both directions, so the encode and decode
    // rates can be set side by side.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_text().size()));
}

void BM_JsonDecode10MB(benchmark::State& state) {
    // Made once before the loop, which then times the decoding alone.
    Pval text = value::from_str(json_text());
    for (auto _ : state) {
        // The true asks for arrays in place of objects, and the type check below depends on it.
        Pval r = builtins::json_decode_full(text, value::boolean(true), value::absent(), value::absent());
        // The type is tested first because array_block is meant for arrays; the || stops there for
        // any other value. The count covers the outer array, not the fields inside the records.
        if (type_code(r) != TAVUN_T_ARRAY || value::array_block(r)->count() != RECORDS) state.SkipWithError("decode");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_text().size()));
}

void BM_Serialize10MB(benchmark::State& state) {
    const Pval& doc = document();
    for (auto _ : state) {
        Pval r = objects::serialize(doc);
        if (value::string_length(r) != serial_text().size()) state.SkipWithError("length");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(serial_text().size()));
}

void BM_Unserialize10MB(benchmark::State& state) {
    Pval text = value::from_str(serial_text());
    for (auto _ : state) {
        Pval r = objects::unserialize(text);
        // Same order as in the JSON check: type first, then the number of records.
        if (type_code(r) != TAVUN_T_ARRAY || value::array_block(r)->count() != RECORDS) state.SkipWithError("read");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(serial_text().size()));
}

// Blocks are never freed outside a collector heap, so each benchmark runs a
// fixed, small number of iterations.
BENCHMARK(BM_JsonEncode10MB)->Unit(benchmark::kMillisecond)->Iterations(6);
// Four iterations leave four decoded trees, 172000 records in all, in memory. Raising the number
// raises the peak by a whole tree each time.
BENCHMARK(BM_JsonDecode10MB)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Serialize10MB)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_Unserialize10MB)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
