// The shared views' fixture: the harness client with a 1240 by 840 window
// whose content column holds a pane the views are built into, callables
// that write what they are called with into one log, and an outline of a
// widget's subtree read back from the live tree's export.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace views_test {

using namespace client_test;
namespace ui = halvex::ui;

inline Pval omitted() { return Pval{0, 0}; }
inline Pval I(int64_t v) { return tavun_pval_int(v); }
inline Pval B(bool v) { return tavun_pval_bool(v); }

// What the callables were called with, in order.
inline std::vector<std::string>& log() {
    static std::vector<std::string> l;
    return l;
}
// The last callable handed to a callable of the test (a release or a status
// callable), and the last widget (a bubble).
inline Pval& kept_callable() {
    static Pval v = [] {
        tavun_gc_roots_static(&v);
        return tavun_pval_null();
    }();
    return v;
}
inline Pval& kept_widget() {
    static Pval v = [] {
        tavun_gc_roots_static(&v);
        return tavun_pval_null();
    }();
    return v;
}

inline std::string arg_text(Pval v) {
    if (type_of(v) == TAVUN_T_ABSENT) return "";
    return " " + json(v);
}
// (a, tag): "tag" and a as JSON when given.
inline Pval note(Pval a, Pval tag) {
    log().push_back(text(tag) + arg_text(a));
    return tavun_pval_null();
}
// (release id, key, status, tag): the export callable; keeps status.
inline Pval note_export(Pval id, Pval key, Pval status, Pval tag) {
    log().push_back(text(tag) + arg_text(id) + arg_text(key));
    kept_callable() = status;
    return tavun_pval_null();
}
// (callable, tag): keeps the callable (the balance card's release).
inline Pval note_callable(Pval callable, Pval tag) {
    log().push_back(text(tag));
    kept_callable() = callable;
    return tavun_pval_null();
}
// (attachment id, bubble, tag): the image callback; adds the image at once.
inline Pval note_image(Pval id, Pval bubble, Pval tag) {
    log().push_back(text(tag) + arg_text(id));
    kept_widget() = bubble;
    ui::messages_image(bubble, S("/nonexistent/" + text(id) + ".png"));
    return tavun_pval_null();
}
// (view): the controller's one-second progress tick.
inline Pval tick_view(Pval view) {
    ui::progress_view_tick(view);
    return tavun_pval_null();
}

// A callable that logs `tag` and what it is given; one of the function
// `fn` with `tag` bound.
inline Pval cb_of(const char* fn, const char* tag) {
    Pval bound = S(tag);
    return tavun_closure_new(fn, std::strlen(fn), &bound, 1);
}
inline Pval cb(const char* tag) { return cb_of("views_test_note", tag); }

class Views : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<Client>(
            [](const BackendRequest&) { return BackendReply::refusal(404, "\"not_found\"", "no"); });
        static bool registered = false;
        if (!registered) {
            tavun::compiled::register_function("views_test_note", note, 2);
            tavun::compiled::register_function("views_test_export", note_export, 4);
            tavun::compiled::register_function("views_test_callable", note_callable, 2);
            tavun::compiled::register_function("views_test_image", note_image, 3);
            tavun::compiled::register_function("views_test_tick", tick_view, 1);
            tavun_gc_roots_static(&window_);
            tavun_gc_roots_static(&pane_);
            registered = true;
        }
        log().clear();
        kept_callable() = tavun_pval_null();
        kept_widget() = tavun_pval_null();
        window_ = ui::make_widget("Window", {S("Halvex"), I(1240), I(840)});
        Pval page = ui::make_widget("Column", {I(12), I(24)});
        pane_ = ui::make_widget("Column", {I(8), I(0)});
        ui::widget_call(pane_, "setId", {S("pane")});
        ui::widget_call(page, "add", {pane_});
        ui::widget_call(window_, "setContent", {page});
        ui_app_run(window_);  // headless: renders once and returns
    }
    void TearDown() override { client_.reset(); }

    Client& client() { return *client_; }
    Pval pane() const { return pane_; }

    // Clicks the first widget whose label is `label` (one without an id).
    void click_label(const std::string& label) {
        const std::string xml = client().tree();
        const size_t at = xml.find(" label=\"" + label + "\"");
        ASSERT_NE(at, std::string::npos) << "no " << label;
        const size_t b = xml.find("qv:box=\"", at);
        Box box;
        std::sscanf(xml.c_str() + b + 8, "%ld %ld %ld %ld", &box.x, &box.y, &box.width, &box.height);
        for (const char* kind : {"down", "up"})
            ui_pointer_event(client().window_value(), S(kind), I(box.cx()), I(box.cy()), I(0));
        ui_drain_main_queue();
    }

    std::string attr(const std::string& id, const std::string& name) {
        std::string v = client().attr(id, name);
        for (const auto& [from, to] : {std::pair<const char*, const char*>{"&#13;", "\r"}, {"&#9;", "\t"}})
            for (size_t p; (p = v.find(from)) != std::string::npos;) v.replace(p, std::strlen(from), to);
        return v;
    }
    bool hidden(const std::string& id) { return attr(id, "visible") == "false"; }
    bool disabled(const std::string& id) { return attr(id, "enabled") == "false"; }

    // The subtree of the element with `id`, one line per element: its
    // depth below the element as two spaces each, its name and the
    // attributes of `keys` that it has (text in quotes), "hidden" for
    // visible="false".
    std::string outline(const std::string& id, std::initializer_list<const char*> keys = {"id", "text", "label"}) {
        const std::string xml = client().tree();
        const size_t at = xml.find(" id=\"" + id + "\"");
        if (at == std::string::npos) return "(no " + id + ")";
        size_t line_start = xml.rfind('\n', at) + 1;
        const size_t base = xml.find('<', line_start) - line_start;
        std::ostringstream out;
        bool first = true;
        for (size_t p = line_start; p < xml.size();) {
            size_t end = xml.find('\n', p);
            if (end == std::string::npos) end = xml.size();
            const std::string line = xml.substr(p, end - p);
            p = end + 1;
            const size_t indent = line.find('<');
            if (indent == std::string::npos) continue;
            if (!first && indent <= base) break;
            first = false;
            if (line.compare(indent, 2, "</") == 0) continue;
            const size_t name_end = line.find_first_of(" />", indent + 1);
            out << std::string(indent - base, ' ') << line.substr(indent + 1, name_end - indent - 1);
            for (const char* k : keys) {
                const std::string key = std::string(" ") + k + "=\"";
                const size_t a = line.find(key);
                if (a == std::string::npos) continue;
                const size_t v = a + key.size();
                std::string value = line.substr(v, line.find('"', v) - v);
                for (size_t q; (q = value.find("&#10;")) != std::string::npos;) value.replace(q, 5, "\\n");
                out << ' ' << k << "=" << (std::strcmp(k, "text") == 0 || std::strcmp(k, "label") == 0 ? "\"" + value + "\"" : value);
            }
            if (line.find(" visible=\"false\"") != std::string::npos) out << " hidden";
            out << '\n';
        }
        return out.str();
    }

private:
    std::unique_ptr<Client> client_;
    static inline Pval window_{};
    static inline Pval pane_{};
};

}  // namespace views_test
