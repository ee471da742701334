// Shared pieces of the device family tests: script callbacks that record
// their arguments as device JSON, small value builders, and the text of a
// family's answer.
#pragma once

#include <string>
#include <vector>

#include "device/json.h"
#include "device_support.h"

namespace devtest {

// Each recorded call: its arguments as device JSON joined with " " ("done"
// for a call without arguments).
inline thread_local std::vector<std::string> t_json;
inline std::string json_of(Pval v) { return device::json::encode(device::DVal::from_pval(v)); }
inline Pval json0() {
    t_json.push_back("done");
    return value::null();
}
inline Pval json1(Pval a) {
    t_json.push_back(json_of(a));
    return value::null();
}
inline Pval json2(Pval a, Pval b) {
    t_json.push_back(json_of(a) + " " + json_of(b));
    return value::null();
}
// Registers dev_json0, dev_json1 and dev_json2 beside the recorders of
// device_support.h.
inline void register_json_callbacks() {
    register_callbacks();
    tavun_register_function("dev_json0", 9, reinterpret_cast<const void*>(&json0), 0);
    tavun_register_function("dev_json1", 9, reinterpret_cast<const void*>(&json1), 1);
    tavun_register_function("dev_json2", 9, reinterpret_cast<const void*>(&json2), 2);
}

inline Pval s(const char* t) { return value::from_str(t); }
inline Pval i(int64_t v) { return value::integer(v); }
inline Pval map(device::DMap m) { return device::DVal::map(std::move(m)).to_pval(); }
inline Pval list(device::DList l) { return device::DVal(std::move(l)).to_pval(); }

// "failure: {message}", "declined", or the value as device JSON.
inline std::string answer_text(const device::Answer& a) {
    if (a.kind == device::Answer::FAILURE) return "failure: " + a.message;
    if (a.kind == device::Answer::DECLINED) return "declined";
    return json_of(a.value);
}

}  // namespace devtest
