// The harness's own end-to-end check: a page built from the client's kit
// in a headless window, driven only through widget ids: a button whose
// press sends a request through the client's API client to the scripted
// backend, whose answer changes a text and its colour once the 50 ms
// ticks have carried it back; typing, toggling, a confirmation dialog, the
// window width, the test clock and the fixed text metrics.
#include "harness.h"

using namespace client_test;
namespace ui = halvex::ui;

namespace {

// The callbacks below are registered by name as plain functions and their closures capture nothing
// (nullptr, 0), so what they share with the test sits at file scope.
Pval g_api{};
uint64_t g_status = 0;
std::vector<std::string> g_toggles;

Pval g_status_value{};
Pval status_widget() { return g_status_value; }

// Text and colour are set in one call with no tick between them, so a test that has seen the new
// text can read the colour at once.
Pval on_account(Pval result) {
    Pval data = tavun_array_get_quiet(result, S("data"));
    ui::widget_call(status_widget(), "setText", {tavun_array_get_quiet(data, S("name"))});
    ui::widget_call(status_widget(), "setColor", {S("#25724B")});
    return tavun_pval_null();
}
Pval on_load() {
    // The number after each closure's name is its length in bytes, counted by hand:
    // "harness_on_account" is 18. A renamed callback needs the new length here and the same name
    // in its register_function call.
    Pval cb = tavun_closure_new("harness_on_account", 18, nullptr, 0);
    halvex::api::async_api_request(g_api, S("GET"), S("/api/v1/account"), tavun_pval_null(), cb, Pval{0, 0}, Pval{0, 0});
    return tavun_pval_null();
}
Pval on_tick() {
    halvex::api::async_api_tick(g_api);
    return tavun_pval_null();
}
Pval on_toggle(Pval checked) {
    g_toggles.push_back(json(checked));
    return tavun_pval_null();
}
// `button` is the pressed label's position among the labels given to confirm, counted from 0: "取消"
// is 0 and "确定" is 1, hence "confirmed 1" in the test.
Pval on_answer(Pval button) {
    ui::widget_call(status_widget(), "setText", {tavun_concat(S("confirmed "), tavun_strval(button))});
    return tavun_pval_null();
}
Pval on_ask() {
    Pval args[] = {S("保存更改？"), S("确认"), tavun_closure_new("harness_on_answer", 17, nullptr, 0), S("取消"), S("确定")};
    tavun_call_static_dynamic("Dialog", 6, "confirm", 7, args, 5);
    return tavun_pval_null();
}

}  // namespace

TEST(Harness, APageDrivenByWidgetIds) {
    Client client([](const BackendRequest& r) {
        // Any other path gets a 404, so a request to a wrong address can't produce the name the
        // test waits for.
        if (r.path == "/api/v1/account") return BackendReply::ok("{\"name\":\"Ada\"}");
        return BackendReply::refusal(404, "\"not_found\"", "no");
    });
    // The client above has to exist first, since its constructor registers the runtime's functions
    // and the UI classes. The last argument is the number of parameters the callback takes.
    tavun::compiled::register_function("harness_on_account", on_account, 1);
    tavun::compiled::register_function("harness_on_load", on_load, 0);
    tavun::compiled::register_function("harness_on_tick", on_tick, 0);
    tavun::compiled::register_function("harness_on_toggle", on_toggle, 1);
    tavun::compiled::register_function("harness_on_answer", on_answer, 1);
    tavun::compiled::register_function("harness_on_ask", on_ask, 0);

    g_api = halvex::api::api_client_new(client.config());
    tavun_gc_roots_static(&g_api);
    Pval window = ui::make_widget("Window", {S("Halvex"), tavun_pval_int(1240), tavun_pval_int(840)});
    Pval column = ui::make_widget("Column", {tavun_pval_int(12), tavun_pval_int(24)});
    Pval status = ui::ui_text(S("未加载"));
    ui::widget_call(status, "setId", {S("status")});
    g_status = status.payload;
    g_status_value = status;
    Pval field = ui::make_widget("TextField", {S("名称")});
    ui::widget_call(field, "setId", {S("name")});
    Pval check = ui::make_widget("Checkbox", {S("同意"), tavun_pval_bool(false), tavun_closure_new("harness_on_toggle", 17, nullptr, 0)});
    ui::widget_call(check, "setId", {S("agree")});
    for (Pval w : {ui::ui_title(S("账户"), Pval{0, 0}), status,
                   ui::ui_button(S("加载"), tavun_closure_new("harness_on_load", 15, nullptr, 0), tavun_pval_bool(true), S("load")),
                   ui::ui_button(S("询问"), tavun_closure_new("harness_on_ask", 14, nullptr, 0), Pval{0, 0}, S("ask")),
                   field, check})
        ui::widget_call(column, "add", {w});
    ui::widget_call(window, "setContent", {column});
    // This timer polls the API client. Its period equals the harness's tick, so advancing by 50 ms
    // is enough to bring it due.
    Pval every50[] = {tavun_pval_int(50), tavun_closure_new("harness_on_tick", 15, nullptr, 0)};
    tavun_call_static_dynamic("App", 3, "setInterval", 11, every50, 2);
    ui_app_run(window);  // headless: renders once and returns
    // Each input and lookup of the harness goes to the current window, so nothing after this line
    // would mean much if it were another one.
    ASSERT_EQ(client.window(), window.payload);

    // A press by id; the answer comes back on a later 50 ms tick.
    EXPECT_EQ(client.attr("status", "text"), "未加载");
    client.click("load");
    EXPECT_TRUE(client.advance_until([&] { return client.attr("status", "text") == "Ada"; }))
        << client.tree();
    EXPECT_EQ(client.attr("status", "color"), "#25724B");
    const auto requests = client.backend().requests();
    // One press must send exactly one request; the assertion also guards the indexing below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v1/account");
    EXPECT_EQ(requests[0].header("x-halvex-device").size(), 32u);

    client.type("name", "你好 Ada");
    // The value is read from the widget itself, not from the exported tree, and mixes multi-byte
    // and ASCII characters.
    EXPECT_EQ(text(tavun_ui_textfield_get_text(field)), "你好 Ada");
    // The box starts unchecked, so two clicks report true, then false.
    client.toggle("agree");
    client.toggle("agree");
    EXPECT_EQ(g_toggles, (std::vector<std::string>{"true", "false"}));

    client.click("ask");
    EXPECT_TRUE(client.answer_dialog("确定"));
    EXPECT_EQ(client.attr("status", "text"), "confirmed 1");

    const int64_t wide = client.box("status").width;
    client.set_width(800);
    EXPECT_LT(client.box("status").width, wide);

    // 2000 ms are 40 ticks of 50 ms. Two whole seconds raise the truncated time by exactly 2,
    // whatever fraction of a second the earlier ticks left.
    const int64_t t0 = static_cast<int64_t>(tavun_time().payload);
    client.advance(2000);
    EXPECT_EQ(static_cast<int64_t>(tavun_time().payload), t0 + 2);

    Pval canvas = ui::make_widget("Canvas", {tavun_pval_int(10), tavun_pval_int(10)});
    client.fixed_text_metrics();
    // Four characters at 10 px make 40, though the string is six bytes long in UTF-8: characters
    // are counted, not bytes.
    EXPECT_EQ(json(ui::widget_call(canvas, "measureText", {S("abc你"), tavun_pval_int(14)})), "40");
}
