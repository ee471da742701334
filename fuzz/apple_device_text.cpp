// The device backends' small text readers over arbitrary bytes: the HID
// path reader accepts exactly "hid:" and an optional "+" before an unsigned
// 64-bit decimal number, and what it reads prints back to a path it reads
// the same; UUID normalisation is idempotent; the notification script's
// escaping reads back to the title and body it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/apple/ble.h"
#include "device/apple/notify.h"
#include "device/apple/serial.h"

namespace apple = tavun::device::apple;

namespace {

// Reads one double-quoted, backslash-escaped text at `at`, moving past it.
bool unquote(const std::string& s, size_t& at, std::string& out) {
    if (at >= s.size() || s[at] != '"') return false;
    for (++at; at < s.size(); ++at) {
        if (s[at] == '"') {
            ++at;
            return true;
        }
        if (s[at] == '\\') {
            if (++at >= s.size()) return false;
        }
        out += s[at];
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto id = apple::serial::hid_entry_id(in)) {
        if (apple::serial::hid_entry_id("hid:" + std::to_string(*id)) != id) std::abort();
    }
    std::string once = apple::ble::norm_uuid(in);
    if (apple::ble::norm_uuid(once) != once) std::abort();

    size_t cut = in.find('\n');
    std::string title(in.substr(0, cut)), body(cut == std::string_view::npos ? "" : in.substr(cut + 1));
    std::string script = apple::notify::osascript_script(title, body);
    const std::string head = "display notification ";
    if (script.compare(0, head.size(), head) != 0) std::abort();
    size_t at = head.size();
    std::string got_body, got_title;
    if (!unquote(script, at, got_body) || got_body != body) std::abort();
    const std::string mid = " with title ";
    if (script.compare(at, mid.size(), mid) != 0) std::abort();
    at += mid.size();
    if (!unquote(script, at, got_title) || got_title != title || at != script.size()) std::abort();
    return 0;
}
