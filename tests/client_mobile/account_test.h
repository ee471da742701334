// The account centre's fixture: the client harness with a window whose
// page column the account centre draws into, and the four callables a
// controller would hand it, supplied by the test: `request` records each
// call (method, path, body, key) and keeps its callbacks so that the test
// answers it; `navigate` logs its target and value; `busy` and `alive`
// answer what the test set.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "mobile.h"

namespace account_test {

using namespace client_test;
namespace m = halvex::mobile;

inline Pval I(int64_t v) { return tavun_pval_int(v); }
inline Pval B(bool v) { return tavun_pval_bool(v); }

// One request the account centre made.
struct Sent {
    std::string method, path, body, key;
};
inline std::vector<Sent>& sent() {
    static std::vector<Sent> v;
    return v;
}
// What navigate was called with ("target value").
inline std::vector<std::string>& navigations() {
    static std::vector<std::string> v;
    return v;
}
inline bool& busy_answer() {
    static bool b = false;
    return b;
}
inline bool& alive_answer() {
    static bool b = true;
    return b;
}
// The callbacks of every request, as [success, failure] pairs, rooted.
inline Pval& callbacks() {
    static Pval v = [] {
        tavun_gc_roots_static(&v);
        return tavun_new_array();
    }();
    return v;
}

inline Pval record_request(Pval method, Pval path, Pval body, Pval success, Pval key, Pval failure) {
    sent().push_back({text(method), text(path), tavun::std_lib::is_arr(body) ? json(body) : "null", text(key)});
    Pval pair = tavun_array_push(tavun_array_push(tavun_new_array(), success), failure);
    callbacks() = tavun_array_push_cow(callbacks(), pair);
    return tavun_pval_null();
}
inline Pval record_navigate(Pval target, Pval value) {
    navigations().push_back(text(target) + " " + text(tavun_strval(value)));
    return tavun_pval_null();
}
inline Pval answer_busy(Pval) { return tavun_pval_bool(busy_answer()); }
inline Pval answer_alive() { return tavun_pval_bool(alive_answer()); }

inline Pval fn(const char* name) { return tavun_closure_new(name, std::strlen(name), nullptr, 0); }

class Account : public ::testing::Test {
protected:
    // The phone layout unless `mobile` is false; the user record of the test.
    void open(bool mobile, const std::string& user = "{\"id\":7,\"nickname\":\"Ada\",\"email\":\"ada@example.org\"}") {
        static bool registered = false;
        if (!registered) {
            m::register_mobile_classes();
            tavun::compiled::register_function("account_test_request", record_request, 6);
            tavun::compiled::register_function("account_test_navigate", record_navigate, 2);
            tavun::compiled::register_function("account_test_busy", answer_busy, 1);
            tavun::compiled::register_function("account_test_alive", answer_alive, 0);
            tavun_gc_roots_static(&window_);
            tavun_gc_roots_static(&page_);
            tavun_gc_roots_static(&account_);
            registered = true;
        }
        tavun_object_set_named(client_.config(), "mobile", 6, B(mobile));
        window_ = halvex::ui::make_widget("Window", {S("Halvex"), I(mobile ? 390 : 1240), I(mobile ? 844 : 840)});
        page_ = halvex::ui::make_widget("Column", {I(10), I(16)});
        halvex::ui::widget_call(page_, "setId", {S("account-page")});
        halvex::ui::widget_call(window_, "setContent", {page_});
        ui_app_run(window_);  // headless: renders once and returns
        Pval args[] = {page_, J(user), client_.config(), fn("account_test_request"), fn("account_test_navigate"),
                       fn("account_test_busy"), fn("account_test_alive")};
        account_ = tavun_new_dyn(S("Halvex\\Client\\Controller\\MobileAccount"), args, 7);
    }
    void SetUp() override {
        sent().clear();
        navigations().clear();
        busy_answer() = false;
        alive_answer() = true;
        callbacks() = tavun_new_array();
    }

    Client& client() { return client_; }
    Pval account() const { return account_; }
    Pval call(const std::string& name, std::initializer_list<Pval> args = {}) {
        Pval r = tavun_call_method_dynamic(account_, name.data(), name.size(), args.size() ? std::data(args) : nullptr,
                                           static_cast<uint32_t>(args.size()));
        ui_drain_main_queue();
        return r;
    }
    Pval slot(uint32_t s) const { return tavun_object_get_prop(account_.payload, account_.tag, s); }
    void set(uint32_t s, Pval v) { tavun_object_set_prop(account_.payload, account_.tag, s, v); }

    // The index of the last request to `path` (or whose path starts with
    // it), -1 when none.
    int last(const std::string& path) const {
        for (int i = static_cast<int>(sent().size()) - 1; i >= 0; i--)
            if (sent()[i].path.rfind(path, 0) == 0) return i;
        return -1;
    }
    // Answers request `i` with a success of `data` or a failure record.
    void ok(int i, const std::string& data) {
        ASSERT_GE(i, 0);
        Pval cb = tavun_array_iter_val(tavun_array_iter_val(callbacks(), static_cast<uint64_t>(i)), 0);
        Pval arg = J(data);
        tavun_call_callable(cb, &arg, 1);
        ui_drain_main_queue();
    }
    void fail(int i, const std::string& record = "{\"ok\":false,\"status\":503,\"message\":\"暂不可用\"}") {
        ASSERT_GE(i, 0);
        Pval cb = tavun_array_iter_val(tavun_array_iter_val(callbacks(), static_cast<uint64_t>(i)), 1);
        ASSERT_NE(TAVUN_TYPE_CODE(cb), TAVUN_T_NULL) << "request " << i << " has no failure callback";
        Pval arg = J(record);
        tavun_call_callable(cb, &arg, 1);
        ui_drain_main_queue();
    }
    void ok(const std::string& path, const std::string& data) { ok(last(path), data); }

    // The live tree, and how often `what` occurs in it.
    std::string tree() { return client_.tree(); }
    size_t count(const std::string& what) {
        const std::string xml = tree();
        size_t n = 0;
        for (size_t at = 0; (at = xml.find(what, at)) != std::string::npos; at++) n++;
        return n;
    }
    bool shows(const std::string& text_value) { return tree().find("\"" + text_value + "\"") != std::string::npos; }
    std::string attr(const std::string& id, const std::string& name) { return client_.attr(id, name); }

    // Clicks the first widget whose label or text is `label` (one without
    // an id), at its centre.
    void press(const std::string& label) {
        const std::string xml = tree();
        size_t at = xml.find(" label=\"" + label + "\"");
        if (at == std::string::npos) at = xml.find(" a11yLabel=\"" + label + "\"");
        if (at == std::string::npos) at = xml.find(" text=\"" + label + "\"");
        if (at == std::string::npos) at = xml.find(" qv:label=\"" + label + "\"");
        ASSERT_NE(at, std::string::npos) << "no " << label << " in\n" << xml;
        const size_t b = xml.find("qv:box=\"", xml.rfind('<', at));
        Box box;
        std::sscanf(xml.c_str() + b + 8, "%ld %ld %ld %ld", &box.x, &box.y, &box.width, &box.height);
        for (const char* kind : {"down", "up"})
            ui_pointer_event(client_.window_value(), S(kind), I(box.cx()), I(box.cy()), I(0));
        ui_drain_main_queue();
    }
    // Types into the focused field.
    void type_text(const std::string& value) {
        ui_canvas_type_text(client_.window_value(), S(value));
        ui_drain_main_queue();
    }
    // Chooses entry `to` of the picker `id` whose selection is `from`, as a
    // user does: open, arrow keys, Enter.
    void choose(const std::string& id, int from, int to) {
        client_.click(id);
        for (int i = from; i < to; i++) client_.press_key("Down");
        for (int i = from; i > to; i--) client_.press_key("Up");
        client_.press_key("Enter");
    }

    // The same for a picker without an id, found by its selected label.
    void choose_label(const std::string& label, int from, int to) {
        press(label);
        for (int i = from; i < to; i++) client_.press_key("Down");
        for (int i = from; i > to; i--) client_.press_key("Up");
        client_.press_key("Enter");
    }

private:
    Client client_{[](const BackendRequest&) { return BackendReply::refusal(404, "\"not_found\"", "no"); }};
    static inline Pval window_{};
    static inline Pval page_{};
    static inline Pval account_{};
};

}  // namespace account_test
