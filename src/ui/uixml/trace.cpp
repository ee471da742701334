// Call-site traces of widgets and the source-site map.
#include <cstdlib>
#include <mutex>

#include "ui/api/args.h"
#include "storage/replace_file.h"
#include "ui/mod/frame.h"
#include "ui/uixml/uixml.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "support/script_local.h"

namespace tavun::ui::uixml {

namespace {

// The script thread's, as its widgets are.
struct Traces {
    std::unordered_map<WidgetId, Trace> by_id;
    uint64_t site_revision = 0;
};
const support::ScriptLocal<Traces> TRACES;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An unsigned decimal with an optional leading "+"; anything else, and an
// overflow, gives 0.
uint64_t read_count(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

void remove_site(std::vector<std::pair<std::string, uint32_t>>& setters, std::string_view name, uint32_t line) {
    std::erase_if(setters, [&](const auto& e) { return e.first == name; });
    setters.emplace_back(std::string(name), line);
}

const std::unordered_map<WidgetId, Trace>& traces() { return TRACES->by_id; }

const Trace* trace_of(WidgetId id) {
    auto it = TRACES->by_id.find(id);
    return it == TRACES->by_id.end() ? nullptr : &it->second;
}

uint64_t site_revision() { return TRACES->site_revision; }

void record_site(WidgetId id, uint32_t line, std::string_view operation, bool from_object) {
    TRACES->site_revision++;
    Trace& t = TRACES->by_id[id];
    if (operation.size() > 3 && operation.starts_with("new:")) {
        std::string_view rest = operation.substr(4);
        std::string_view cls_text = rest, number_text = "0";
        if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
            cls_text = rest.substr(0, colon);
            number_text = rest.substr(colon + 1);
        }
        if (size_t slash = cls_text.rfind('\\'); slash != std::string_view::npos) cls_text = cls_text.substr(slash + 1);
        std::string cls(cls_text);
        uint64_t number = read_count(number_text);
        if (from_object) {
            if (!t.element) {
                t.element = cls;
                t.ctor = Constructor{cls, line, number};
            }
        } else if (!t.ctor) {
            t.ctor = Constructor{cls, line, number};
        } else {
            remove_site(t.setters, ascii_lower(cls), line);
        }
        return;
    }
    std::string op = ascii_lower(operation);
    if (op == "add" || op == "append" || op == "addchild") t.child_adds.push_back(line);
    remove_site(t.setters, op, line);
}

Pval ui_site(Pval site, Pval operation, Pval value) {
    // The widget: a marked handle, or a UI object holding one (unwrapped
    // as every UI method does).
    bool from_object = type_code(value) == TAVUN_T_OBJECT;
    if (!from_object && !is_handle_value(value)) return value;
    std::optional<WidgetId> found = api::handle_of(value);
    if (!found) return value;
    WidgetId id = *found;
    // Conversions may run script code: done before the context is borrowed.
    uint32_t line = static_cast<uint32_t>(static_cast<uint64_t>(value::to_int(site)));
    std::string op = value::to_string_lossy(operation);
    with_context([&](UiContext& ctx) {
        if (ctx.find(id)) record_site(id, line, op, from_object);
    });
    return value;
}

// ---- the source-site map ----

std::unordered_map<std::string, std::string> parse_site_map(std::string_view text) {
    std::unordered_map<std::string, std::string> map;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        size_t t1 = line.find('\t');
        size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 != std::string_view::npos) {
            std::string value(line.substr(t1 + 1, t2 - t1 - 1));
            value += ':';
            value += line.substr(t2 + 1);
            map.insert_or_assign(std::string(line.substr(0, t1)), std::move(value));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return map;
}

std::optional<std::string> site_lookup(std::string_view key) {
    static std::once_flag once;
    static std::unordered_map<std::string, std::string> map;
    std::call_once(once, [] {
        const char* path = std::getenv("TAVUN_UI_SITES");
        if (!path) return;
        int err = 0;
        std::optional<std::string> text = storage::read_whole_file(path, err);
        if (!text || !value::utf8::is_valid(*text)) return;
        map = parse_site_map(*text);
    });
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavun::ui::uixml
