// Parse, serialize and XPath over a 10 MB XML document. The same document is
// built in php-cli by bench/compare_php_xml.sh, which times libxml2 on it.
#include <benchmark/benchmark.h>

#include <string>

#include "xml/parse.h"
#include "xml/serialize.h"
#include "xml/xpath.h"

using namespace tavun::xml;

namespace {

// The expected results below depend on this count. 3.0 * ITEMS follows a change by itself, but the
// literal 3715 must be worked out again.
constexpr int ITEMS = 52000;

// Item i: <item id=".." kind=".."><name>..</name><price>..</price><tags><tag/>..</tags><note>..</note></item>
const std::string& text() {
    static const std::string t = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:x=\"urn:x\">\n";
        for (int i = 0; i < ITEMS; i++) {
            std::string n = std::to_string(i);
            s += "<item id=\"" + n + "\" kind=\"k" + std::to_string(i % 7) + "\" x:flag=\"" + (i % 2 ? "yes" : "no") + "\">";
            // The fraction is i % 100 without zero padding, so item 1234 costs 234.34 and item
            // 1005 costs 5.5.
            s += "<name>Item &amp; name " + n + "</name><price>" + std::to_string(i % 1000) + "." + std::to_string(i % 100) +
                 "</price>";
            s += "<tags><tag>alpha</tag><tag>beta</tag><tag>g" + std::to_string(i % 10) + "</tag></tags>";
            s += "<note>Lorem ipsum dolor sit amet, consectetur \xc3\xa9\xe4\xb8\xad \"quoted\"</note></item>\n";
        }
        return s + "</catalog>\n";
    }();
    return t;
}

const Document& document() {
    static const Document d = std::move(*parse::parse(text()).document);
    return d;
}

void BM_XmlParse10MB(benchmark::State& state) {
    for (auto _ : state) {
        parse::Result r = parse::parse(text());
        // A document that comes back together with errors counts as a failure too.
        if (!r.document || !r.errors.empty()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_XmlParse10MB)->Unit(benchmark::kMillisecond);

void BM_XmlSerialize10MB(benchmark::State& state) {
    const Document& d = document();
    for (auto _ : state) {
        std::string out = serialize::document(d);
        // This is only a lower bound that catches truncated output; the text need not match the
        // input byte for byte.
        if (out.size() < text().size() / 2) state.SkipWithError("short output");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XmlSerialize10MB)->Unit(benchmark::kMillisecond);

// A name query, an attribute predicate and a numeric aggregate, each over
// the whole document.
void xpath(benchmark::State& state, const char* expr, double want) {
    // Fetched before the loop, so the one-time parse stays out of the timing.
    const Document& d = document();
    for (auto _ : state) {
        // The binding of x to urn:x lets @x:flag match the attribute declared on the catalog
        // element.
        auto v = xpath::evaluate(d, {{"x", "urn:x"}}, xpath::XNode{}, expr);
        // Exact comparison of doubles works here: counts are whole numbers, and the price sum is
        // compared with an earlier run of the same expression.
        if (!v || v->number != want) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_XPathCountTags10MB(benchmark::State& state) { xpath(state, "count(//tag)", 3.0 * ITEMS); }
BENCHMARK(BM_XPathCountTags10MB)->Unit(benchmark::kMillisecond);
void BM_XPathAttrPredicate10MB(benchmark::State& state) {
    // k3 needs i % 7 == 3 and "yes" needs an odd i, which together mean i % 14 == 3. That gives 3,
    // 17, ... 51999, or 51996 / 14 + 1 = 3715 items.
    xpath(state, "count(/catalog/item[@kind='k3'][@x:flag='yes']/name)", 3715);
}
BENCHMARK(BM_XPathAttrPredicate10MB)->Unit(benchmark::kMillisecond);
void BM_XPathSumPrices10MB(benchmark::State& state) {
    // Computed once, outside the timed loop. Prices are never negative, so the -1 of a failed
    // evaluation cannot equal a real sum.
    static const double want = [] {
        auto v = xpath::evaluate(document(), {}, xpath::XNode{}, "sum(/catalog/item/price)");
        return v ? v->number : -1;
    }();
    xpath(state, "sum(/catalog/item/price)", want);
}
BENCHMARK(BM_XPathSumPrices10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
