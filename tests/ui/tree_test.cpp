// The widget tree: ids and handles, children by kind, adoption, windows
// and sizes, the layout cache, find by name, clearing children, the
// tooltip, and the tree invariants after random sequences of add, remove,
// re-parent and destroy checked against a plain model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fixture.h"
#include "support/work_count.h"
#include "device/virtual.h"
#include "support/env.h"
#include "ui/refresh/refresh.h"
#include "ui/widgets/ops.h"

using namespace uitest;

namespace {

TEST(Tree, IdsNeverRepeatAcrossThreads) {
    std::vector<WidgetId> a, b;
    std::thread t1([&] {
        for (int i = 0; i < 200; i++) a.push_back(make(WidgetKind::Spacer));
    });
    std::thread t2([&] {
        for (int i = 0; i < 200; i++) b.push_back(make(WidgetKind::Spacer));
    });
    t1.join();
    t2.join();
    std::set<WidgetId> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(all.count(0), 0u);
    // Each thread's ids grow, and its context knows only its own.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_FALSE(contains_widget(a.front()));
}

TEST(Tree, HandlesCarryTheMark) {
    Pval h = insert_widget_value(make_kind(WidgetKind::Text));
    EXPECT_EQ(h.tag, 0x0000000200000003ull);
    EXPECT_TRUE(is_handle_value(h));
    EXPECT_TRUE(contains_widget(h.payload));
    EXPECT_FALSE(is_handle_value(Pval{h.payload, TAVUN_T_INT}));
    EXPECT_EQ(kind_name(WidgetKind::Window), "Window");
    EXPECT_EQ(kind_name(WidgetKind::MarkdownView), "MarkdownView");
    EXPECT_EQ(kind_name(WidgetKind::ScrollView), "ScrollView");
}

TEST(Tree, DefaultsOfANewNode) {
    WidgetNode n = node(make(WidgetKind::Button));
    EXPECT_FALSE(n.parent);
    EXPECT_TRUE(n.visible);
    EXPECT_TRUE(n.enabled);
    EXPECT_FALSE(n.draggable);
    EXPECT_EQ(n.style.justify, ALIGN_UNSET);
    EXPECT_EQ(n.style.align_self, ALIGN_UNSET);
    EXPECT_EQ(n.reach_end_threshold, 48u);
    EXPECT_EQ(n.rect, Rect{});
    EXPECT_FALSE(n.style.width);
    EXPECT_EQ(type_code(std::get<kinds::Button>(n.kind).on_click), TAVUN_T_NULL);
}

TEST(Tree, ChildrenByKind) {
    WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), bar = make(WidgetKind::MenuBar);
    WidgetId a = make(WidgetKind::Text), b = make(WidgetKind::Text);
    WidgetId split = make(WidgetKind::SplitView);
    with_context([&](UiContext& c) {
        c.find(win)->menu = bar;
        std::get<kinds::Window>(c.find(win)->kind).content = col;
        auto& s = std::get<kinds::SplitView>(c.find(split)->kind);
        s.second = a;
        s.first = b;
    });
    ASSERT_TRUE(widgets::add_child(col, a));
    ASSERT_TRUE(widgets::add_child(col, b));
    EXPECT_EQ(node(win).children(), (std::vector<WidgetId>{col, bar}));  // content first
    EXPECT_EQ(node(col).children(), (std::vector<WidgetId>{a, b}));
    EXPECT_EQ(node(split).children(), (std::vector<WidgetId>{b, a}));
    EXPECT_TRUE(node(a).children().empty());
}

// Adding children to one container costs the same for each: no new child
// is searched for in the list, so filling a container with n children and
// adding one of them again looks at no more than n list entries. Adding one
// again still keeps one entry.
TEST(Tree, ManyChildrenAddInLinearTime) {
    for (size_t n : {1000u, 4000u}) {
        WidgetId row = make(WidgetKind::Column);
        std::vector<WidgetId> kids;
        for (size_t i = 0; i < n; i++) kids.push_back(make(WidgetKind::Spacer));
        const uint64_t visited = tavun::support::work::of(tavun::support::work::TREE_CHILD_ENTRIES, [&] {
            for (WidgetId k : kids) widgets::add_child(row, k);
            EXPECT_EQ(kind<kinds::Column>(row).children.size(), n);
            widgets::add_child(row, kids[n / 2]);
            EXPECT_EQ(kind<kinds::Column>(row).children.size(), n);
            with_context([&](UiContext& c) { widgets::destroy(c, row); });
        });
        EXPECT_LE(visited, n) << n;
    }
}

TEST(Tree, AddChildByKind) {
    WidgetId row = make(WidgetKind::Row), box = make(WidgetKind::Container), text = make(WidgetKind::Text);
    WidgetId x = make(WidgetKind::Spacer), y = make(WidgetKind::Spacer);
    EXPECT_FALSE(widgets::add_child(row, row));
    EXPECT_FALSE(widgets::add_child(row, 0));
    EXPECT_TRUE(widgets::add_child(row, x));
    EXPECT_TRUE(widgets::add_child(row, x));  // no duplicate
    EXPECT_EQ(kind<kinds::Row>(row).children, std::vector<WidgetId>{x});
    // A second child of a Container replaces the first, which loses its parent.
    EXPECT_TRUE(widgets::add_child(box, x));
    EXPECT_TRUE(kind<kinds::Row>(row).children.empty());
    EXPECT_TRUE(widgets::add_child(box, y));
    EXPECT_EQ(kind<kinds::Container>(box).child, y);
    EXPECT_FALSE(node(x).parent);
    // A kind without children refuses, but the child has already left its
    // old parent and names the refusing widget as its parent; one added to
    // a gone parent has left its old parent too, and has none.
    EXPECT_FALSE(widgets::add_child(text, y));
    EXPECT_EQ(node(y).parent, text);
    EXPECT_FALSE(kind<kinds::Container>(box).child);
    ASSERT_TRUE(widgets::add_child(row, y));  // and moves on from there
    EXPECT_EQ(kind<kinds::Row>(row).children, std::vector<WidgetId>{y});
    EXPECT_FALSE(widgets::add_child(999999999, y));
    EXPECT_FALSE(node(y).parent);
    EXPECT_TRUE(kind<kinds::Row>(row).children.empty());
    // An ancestor is refused before anything moves.
    ASSERT_TRUE(widgets::add_child(box, row));
    ASSERT_TRUE(widgets::add_child(row, y));
    EXPECT_FALSE(widgets::add_child(row, box));
    EXPECT_EQ(kind<kinds::Container>(box).child, row);
    EXPECT_EQ(node(row).parent, box);
}

TEST(Tree, AdoptUnderTheSameParentKeepsTheList) {
    WidgetId col = make(WidgetKind::Column), a = make(WidgetKind::Text);
    ASSERT_TRUE(widgets::add_child(col, a));
    with_context([&](UiContext& c) { c.adopt(col, a); });
    EXPECT_EQ(kind<kinds::Column>(col).children, std::vector<WidgetId>{a});
    EXPECT_EQ(node(a).parent, col);
}

TEST(Tree, ReparentingADialogsContentClearsTheDialog) {
    WidgetId dialog = make(WidgetKind::Dialog), col = make(WidgetKind::Column), a = make(WidgetKind::Text);
    ASSERT_TRUE(widgets::add_child(dialog, a));
    ASSERT_TRUE(widgets::add_child(col, a));
    EXPECT_FALSE(kind<kinds::Dialog>(dialog).content);
    EXPECT_EQ(node(a).parent, col);
}

// Adding an ancestor as a child would close a cycle: refused at any depth,
// through every kind that holds children.
TEST(Tree, AnAncestorIsNeverAdded) {
    WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), box = make(WidgetKind::Container);
    WidgetId scroll = make(WidgetKind::ScrollView), leaf = make(WidgetKind::Stack);
    ASSERT_TRUE(widgets::add_child(win, col));
    ASSERT_TRUE(widgets::add_child(col, box));
    ASSERT_TRUE(widgets::add_child(box, scroll));
    ASSERT_TRUE(widgets::add_child(scroll, leaf));
    for (WidgetId ancestor : {win, col, box, scroll}) {
        EXPECT_FALSE(widgets::add_child(leaf, ancestor)) << ancestor;
        EXPECT_FALSE(widgets::add_child(scroll, ancestor == scroll ? col : ancestor));
    }
    EXPECT_EQ(node(col).parent, win);
    EXPECT_EQ(node(leaf).parent, scroll);
    with_context([&](UiContext& c) {
        EXPECT_EQ(c.window_of(leaf), win);
        EXPECT_FALSE(find_by_name(c, win, "nothing"));
    });
    // A widget moved down its own subtree is still refused; moving a leaf up is fine.
    EXPECT_TRUE(widgets::add_child(col, leaf));
    EXPECT_EQ(node(leaf).parent, col);
    EXPECT_TRUE(kind<kinds::ScrollView>(scroll).content == std::nullopt);
}

TEST(Tree, WindowsAndSizes) {
    WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), a = make(WidgetKind::Text);
    with_context([&](UiContext& c) {
        auto& w = std::get<kinds::Window>(c.find(win)->kind);
        w.width = 800;
        w.height = 600;
    });
    ASSERT_TRUE(widgets::add_child(win, col));
    ASSERT_TRUE(widgets::add_child(col, a));
    with_context([&](UiContext& c) {
        EXPECT_EQ(c.window_size(win), std::make_pair(800, 600));
        EXPECT_EQ(c.window_size(col), std::make_pair(400, 300));
        EXPECT_EQ(c.window_size(0), std::make_pair(400, 300));
        EXPECT_EQ(c.window_of(a), win);
        EXPECT_EQ(c.window_of(win), win);
        EXPECT_FALSE(c.window_of(0));
    });
}

TEST(Tree, LayoutRunsOncePerRevisionAndViewport) {
    WidgetId win = make(WidgetKind::Window);
    with_context([&](UiContext& c) {
        uint64_t runs = c.layout_runs;
        c.compute_layout(win, 0, 0, 800, 600);
        c.compute_layout(win, 0, 0, 800, 600);
        EXPECT_EQ(c.layout_runs, runs + 1);
        // A window keeps its stored size whatever the viewport.
        EXPECT_EQ(c.find(win)->rect, (Rect{0, 0, 400, 300}));
        c.compute_layout(win, 0, 0, 640, 480);
        EXPECT_EQ(c.layout_runs, runs + 2);
        refresh::invalidate_window_layout(win);
        c.compute_layout(win, 0, 0, 640, 480);
        EXPECT_EQ(c.layout_runs, runs + 3);
    });
}

TEST(Tree, FindByNameIsPreOrderAndReachesTheMenuBar) {
    WidgetId win = make(WidgetKind::Window), col = make(WidgetKind::Column), bar = make(WidgetKind::MenuBar);
    WidgetId a = make(WidgetKind::Row), a1 = make(WidgetKind::Text), b = make(WidgetKind::Text);
    ASSERT_TRUE(widgets::add_child(win, col));
    ASSERT_TRUE(widgets::add_child(col, a));
    ASSERT_TRUE(widgets::add_child(a, a1));
    ASSERT_TRUE(widgets::add_child(col, b));
    with_context([&](UiContext& c) {
        c.find(win)->menu = bar;
        c.find(bar)->parent = win;
        c.find(a1)->name = "x";
        c.find(b)->name = "x";
        c.find(bar)->name = "menu";
        EXPECT_EQ(find_by_name(c, win, "x"), a1);
        EXPECT_EQ(find_by_name(c, b, "x"), b);
        EXPECT_EQ(find_by_name(c, win, "menu"), bar);
        EXPECT_FALSE(find_by_name(c, win, "X"));
        EXPECT_FALSE(find_by_name(c, 0, "x"));
    });
}

// Clearing keeps the children in the context without a parent, for every
// kind that holds children: none stays listed under a parent it lost.
TEST(Tree, ClearChildrenDetachesEveryKind) {
    struct Case {
        WidgetKind kind;
        int children;
    };
    const Case cases[] = {{WidgetKind::Column, 3}, {WidgetKind::Container, 1}, {WidgetKind::ScrollView, 1},
                          {WidgetKind::Window, 1},  {WidgetKind::Dialog, 1},    {WidgetKind::Popover, 1},
                          {WidgetKind::SplitView, 2}};
    for (const Case& c : cases) {
        WidgetId parent = make(c.kind);
        std::vector<WidgetId> kids;
        for (int i = 0; i < c.children; i++) kids.push_back(make(WidgetKind::Text));
        if (c.kind == WidgetKind::SplitView) {
            with_context([&](UiContext& ctx) {
                auto& s = std::get<kinds::SplitView>(ctx.find(parent)->kind);
                s.first = kids[0];
                s.second = kids[1];
                for (WidgetId k : kids) ctx.find(k)->parent = parent;
            });
        } else {
            for (WidgetId k : kids) ASSERT_TRUE(widgets::add_child(parent, k));
        }
        widgets::clear_children(parent);
        EXPECT_TRUE(node(parent).children().empty()) << kind_name(c.kind);
        for (WidgetId k : kids) {
            EXPECT_TRUE(exists(k));
            EXPECT_FALSE(node(k).parent) << kind_name(c.kind);
            with_context([&](UiContext& ctx) { EXPECT_FALSE(ctx.window_of(k)); });
        }
    }
}

TEST(Tree, Tooltip) {
    WidgetId win = make(WidgetKind::Window);
    with_context([&](UiContext& c) {
        auto& w = std::get<kinds::Window>(c.find(win)->kind);
        w.width = 800;
        w.height = 600;
        struct Case {
            OptId window;
            int32_t x, y, want_x, want_y;
        };
        const Case cases[] = {
            {win, 10, 10, 0, 34}, {win, 790, 590, 728, 544}, {win, 400, 300, 364, 254},
            {std::nullopt, 900, 900, 328, 264}, {std::nullopt, INT32_MIN, INT32_MAX, 0, 264},
        };
        for (const Case& k : cases) {
            TooltipState tip;
            tip.window = k.window;
            tooltip_position(tip, c, k.x, k.y);
            EXPECT_EQ(tip.x, k.want_x);
            EXPECT_EQ(tip.y, k.want_y);
            EXPECT_TRUE(tip.visible);
        }
    });
}

TEST(Tree, EditableText) {
    WidgetId field = make(WidgetKind::TextField), area = make(WidgetKind::TextArea), text = make(WidgetKind::Text);
    with_context([&](UiContext& c) {
        EXPECT_NE(editable_text_of(c, field), nullptr);
        EXPECT_NE(editable_text_of(c, area), nullptr);
        EXPECT_EQ(editable_text_of(c, text), nullptr);
        std::get<kinds::TextField>(c.find(field)->kind).editor.read_only = true;
        c.find(area)->visible = false;
        EXPECT_EQ(editable_text_of(c, field), nullptr);
        EXPECT_EQ(editable_text_of(c, area), nullptr);
    });
}

TEST(Tree, HeadlessFromTheEnvironment) {
    struct Case {
        const char* ui_headless;
        const char* tavun_headless;
        bool want;
    };
    const Case cases[] = {{"", nullptr, true}, {nullptr, "1", true}, {nullptr, nullptr, false},
                          {"\xff", nullptr, false}};
    for (const Case& c : cases) {
        auto put = [](const char* name, const char* v) {
            if (v)
                support::env_set(name, v);
            else
                support::env_unset(name);
        };
        put("UI_HEADLESS", c.ui_headless);
        put("TAVUN_UI_HEADLESS", c.tavun_headless);
        EXPECT_EQ(UiContext().headless, c.want);
    }
    support::env_unset("UI_HEADLESS");
    support::env_unset("TAVUN_UI_HEADLESS");
}

// Virtual devices follow the thread's headless flag, set by the
// environment or by ui_set_headless, through the UI record's device hooks.
TEST(Tree, VirtualDevicesFollowTheHeadlessSwitch) {
    std::optional<std::string> saved = support::env_get("TAVUN_VIRTUAL_DEVICES");
    support::env_unset("TAVUN_VIRTUAL_DEVICES");
    uitest::on_fresh_thread([] {
        EXPECT_FALSE(device::is_virtual());
        ui_set_headless(value::boolean(true));
        EXPECT_TRUE(device::is_virtual());
        ui_set_headless(value::integer(0));
        EXPECT_FALSE(device::is_virtual());
    });
    support::env_set("UI_HEADLESS", "");
    uitest::on_fresh_thread([] { EXPECT_TRUE(device::is_virtual()); });  // no context yet
    support::env_unset("UI_HEADLESS");
    if (saved) support::env_set("TAVUN_VIRTUAL_DEVICES", *saved);
}

// ---- random sequences against a plain model --------------------------------

// The model: parent of each live widget, ordered child lists of the list
// kinds, the single content of the others.
struct Model {
    std::map<WidgetId, WidgetKind> kinds;
    std::map<WidgetId, OptId> parent;
    std::map<WidgetId, std::vector<WidgetId>> children;

    static bool is_list(WidgetKind k) {
        return k == WidgetKind::Column || k == WidgetKind::Row || k == WidgetKind::Stack;
    }
    // A parent link may name a destroyed widget (one that refused the
    // child): the walk ends there.
    bool ancestor_or_self(WidgetId a, WidgetId id) const {
        for (OptId cur = id; cur && parent.count(*cur); cur = parent.at(*cur))
            if (*cur == a) return true;
        return false;
    }
    void unlink(WidgetId child) {
        if (OptId p = parent[child]) std::erase(children[*p], child);
        parent[child].reset();
    }
    bool add(WidgetId p, WidgetId c) {
        if (p == c || !kinds.count(c)) return false;
        if (kinds.count(p) && ancestor_or_self(c, p)) return false;
        if (!kinds.count(p)) {
            unlink(c);  // refused after leaving its old parent
            return false;
        }
        if (kinds[p] == WidgetKind::Text) {
            unlink(c);  // refused, adopted but not listed
            parent[c] = p;
            return false;
        }
        if (parent[c] != p) unlink(c);
        parent[c] = p;
        auto& list = children[p];
        if (is_list(kinds[p])) {
            if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
        } else {
            for (WidgetId old : list)
                if (old != c) parent[old].reset();
            list = {c};
        }
        return true;
    }
    void destroy(WidgetId id) {
        for (WidgetId c : std::vector<WidgetId>(children[id])) destroy(c);
        kinds.erase(id);
        parent.erase(id);
        children.erase(id);
    }
};

TEST(Tree, RandomSequencesKeepTheInvariants) {
    const WidgetKind pool[] = {WidgetKind::Column, WidgetKind::Row,   WidgetKind::Stack, WidgetKind::Container,
                               WidgetKind::ScrollView, WidgetKind::Dialog, WidgetKind::Text};
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        Model m;
        std::vector<WidgetId> ids;
        auto pick = [&]() -> WidgetId { return ids.empty() ? 0 : ids[rng() % ids.size()]; };
        for (int step = 0; step < 300; step++) {
            switch (rng() % 6) {
                case 0:
                case 1: {
                    WidgetKind k = pool[rng() % std::size(pool)];
                    WidgetId id = make(k);
                    ids.push_back(id);
                    m.kinds[id] = k;
                    m.parent[id];
                    m.children[id];
                    break;
                }
                case 2:
                case 3: {
                    WidgetId p = pick(), c = pick();
                    bool want = m.add(p, c);
                    ASSERT_EQ(widgets::add_child(p, c), want) << "seed " << seed << " step " << step;
                    break;
                }
                case 4: {  // remove: take the child out of its parent
                    WidgetId c = pick();
                    if (!m.kinds.count(c)) break;
                    OptId p = m.parent[c];
                    if (!p) break;
                    m.unlink(c);
                    with_context([&](UiContext& ctx) {
                        if (WidgetNode* pn = ctx.find(*p)) widgets::remove_child_ref(pn->kind, c);
                        ctx.find(c)->parent.reset();
                    });
                    break;
                }
                case 5: {  // destroy a subtree after unlinking its root
                    WidgetId d = pick();
                    if (!m.kinds.count(d) || rng() % 3) break;
                    OptId p = m.parent[d];
                    m.unlink(d);
                    m.destroy(d);
                    with_context([&](UiContext& ctx) {
                        if (WidgetNode* pn = p ? ctx.find(*p) : nullptr) widgets::remove_child_ref(pn->kind, d);
                        widgets::destroy(ctx, d);
                    });
                    break;
                }
            }
        }
        // The context holds exactly the model's widgets, parents and child lists.
        with_context([&](UiContext& ctx) {
            for (WidgetId id : ids) {
                const WidgetNode* n = ctx.find(id);
                ASSERT_EQ(n != nullptr, m.kinds.count(id) == 1) << "seed " << seed << " widget " << id;
                if (!n) continue;
                EXPECT_EQ(n->parent, m.parent[id]) << "seed " << seed;
                EXPECT_EQ(n->children(), m.children[id]) << "seed " << seed;
                for (WidgetId c : n->children()) EXPECT_EQ(ctx.find(c)->parent, id);
                // Every parent walk ends at a root well inside the bound.
                OptId cur = id;
                int steps = 0;
                for (const WidgetNode* at = nullptr; cur && (at = ctx.find(*cur)) && steps < 1000; steps++)
                    cur = at->parent;
                EXPECT_LT(steps, 1000);
            }
        });
    }
}

}  // namespace
