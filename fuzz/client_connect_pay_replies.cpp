// The payment connectors' reply readers over arbitrary text: the Alipay
// app's Android result string and iOS "safepay" URL, WeChat's iOS pay
// answer and Android reply intent (the input as JSON). A reply is a pay
// result record with one of the reply statuses, or null; "paid" comes only
// with Alipay's "9000" or WeChat's error code 0.
#include <cstdint>
#include <string>

#include "app.h"
#include "common.h"
#include "connect.h"
#include "pay.h"
#include "std_lib.h"

using namespace tavun::std_lib;
namespace connect = halvex::connect;

namespace {

Pval member(Pval a, const char* key) { return is_arr(a) ? tavun_array_get_quiet(a, str(key)) : null(); }
bool is(Pval v, std::string_view s) { return is_str(v) && bytes(v) == s; }

void check_alipay(Pval r) {
    fuzz::check(is_arr(r) && is(member(r, "type"), "pay"));
    const Pval status = member(r, "status");
    fuzz::check(is(status, "paid") || is(status, "processing") || is(status, "cancelled") || is(status, "duplicate") ||
                is(status, "failed"));
    if (is(status, "paid")) fuzz::check(is(member(r, "resultStatus"), "9000"));
}

void check_wechat(Pval r) {
    if (type_of(r) == TAVUN_T_NULL) return;
    fuzz::check(is_arr(r) && is(member(r, "type"), "pay"));
    const Pval status = member(r, "status"), code = member(r, "errCode");
    fuzz::check(is(status, "paid") || is(status, "cancelled") || is(status, "failed"));
    if (is(status, "paid")) fuzz::check(type_of(code) == TAVUN_T_INT && int_of(code) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_program();
    register_functions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const Pval text = str(in);
    check_alipay(connect::alipay_pay_parse_android_pay_result(text));
    const Pval ios = connect::alipay_pay_parse_ios_pay_response(str("halvexalipay"), text);
    if (type_of(ios) != TAVUN_T_NULL) {
        fuzz::check(in.starts_with("halvexalipay://safepay/?"));
        check_alipay(ios);
    }
    check_wechat(connect::wechat_pay_parse_ios_response(str("wx0123456789abcdef"), text, str("https://l.example/wx/")));
    const Pval intent = tavun_fn_json_decode(text, boolean(true), absent(), absent());
    check_wechat(connect::wechat_pay_parse_android_response(intent));
    return 0;
}
