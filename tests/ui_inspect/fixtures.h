// Fixture trees of the inspection suite, built straight in the borrowed
// context of a fresh UI thread, and the golden-file comparison of exported
// documents.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "oracle.h"
#include "ui/fixture.h"
#include "ui/mod/style.h"
#include "ui/uixml/uixml.h"
#include "ui/widgets/ops.h"

namespace inspect {

using namespace uitest;

struct Tree {
    UiContext& c;
    WidgetId add(WidgetKind k, OptId parent = std::nullopt) {
        WidgetId id = c.insert(make_kind(k));
        if (parent) {
            EXPECT_TRUE(widgets::add_child_in(c, *parent, id));
        }
        return id;
    }
    WidgetId window(const char* title, int32_t w = 400, int32_t h = 300) {
        WidgetId id = add(WidgetKind::Window);
        auto& k = std::get<kinds::Window>(c.find(id)->kind);
        k.title = title;
        k.width = k.current_width = w;
        k.height = k.current_height = h;
        c.windows.push_back(id);
        c.current_window = id;
        return id;
    }
    template <class K>
    K& kind(WidgetId id) {
        return std::get<K>(c.find(id)->kind);
    }
    WidgetNode& operator[](WidgetId id) { return *c.find(id); }
    WidgetId button(WidgetId parent, const char* label) {
        WidgetId b = add(WidgetKind::Button, parent);
        kind<kinds::Button>(b).text = label;
        return b;
    }
    WidgetId text(WidgetId parent, const char* s) {
        WidgetId t = add(WidgetKind::Text, parent);
        kind<kinds::Text>(t).text = s;
        return t;
    }
    void lay_out(WidgetId window) {
        auto [w, h] = c.window_size(window);
        c.compute_layout(window, 0, 0, w, h);
    }
};

template <class F>
void in_context(F&& f) {
    with_context([&](UiContext& c) {
        Tree t{c};
        f(t);
    });
}

inline std::string golden_path(const std::string& name) {
    return std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_inspect/golden/" + name;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Compares with the golden document; on a mismatch the new one is written
// beside it (NAME.new) for review.
inline void expect_golden(const std::string& name, const std::string& doc) {
    std::string path = golden_path(name);
    std::ifstream probe(path);
    std::string want = probe ? read_file(path) : std::string();
    if (!probe || want != doc) {
        std::ofstream(path + ".new", std::ios::binary) << doc;
        ADD_FAILURE() << name << " differs from its golden file; the new document is in " << path << ".new";
    }
}

// xmllint's verdict on the document (0: well-formed).
inline int xmllint_check(const std::string& doc, const std::string& name) {
    std::string path = oracle::temp_path(name);
    std::ofstream(path, std::ios::binary) << doc;
    return oracle::run("xmllint --noout " + path);
}

// xmllint's XPath answer over the document.
inline std::string xpath(const std::string& doc, const std::string& expr) {
    std::string path = oracle::temp_path("xpath.qxml");
    std::ofstream(path, std::ios::binary) << doc;
    std::string out = oracle::output("xmllint --xpath '" + expr + "' " + path + " 2>/dev/null");
    if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its answer with a line feed
    return out;
}

}  // namespace inspect
