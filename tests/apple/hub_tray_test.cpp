// The TrayIcon object on the platform's status items when the bridge's
// platform is selected: construction adds the item, the menu reaches it
// (its callbacks posted on a choice), and removal takes it away.
#include "apple/backend_support.h"
#include "device/apple/backends.h"
#include "device/apple/tray.h"
#include "device/tray.h"
#include "device/virtual.h"
#include "value/array.h"

namespace appletest {
namespace {

namespace imp = tavun::device::apple::tray::imp;

class HubTray : public Backend {
protected:
    void SetUp() override {
        Backend::SetUp();
        tavun::device::apple::ensure_app();
        tavun::device::apple::select_platform(true);
        tavun::device::set_virtual(false);
    }
    void TearDown() override {
        tavun::device::set_virtual(true);
        tavun::device::apple::select_platform(false);
        Backend::TearDown();
    }
    static tavun::device::Answer on(Pval obj, const char* method, std::vector<Pval> args = {}) {
        return tavun::device::call_method(obj, method, tavun::device::Args(args.data(), args.size()));
    }
};

TEST_F(HubTray, TheObjectDrivesTheStatusItem) {
    // The arguments are the tooltip and an icon's path: a path that names no
    // image refuses the item.
    std::vector<Pval> with_icon = {S("App"), S("/nonexistent/app.png")};
    tavun::device::Answer refused =
        tavun::device::construct("TrayIcon", tavun::device::Args(with_icon.data(), with_icon.size()));
    EXPECT_EQ(refused.message, "cannot read icon /nonexistent/app.png");
    EXPECT_EQ(imp::tray_count(), 0u);
    const uint32_t number = tavun::device::tray::peek_next_tray();
    std::vector<Pval> args = {S("Status")};
    tavun::device::Answer made = tavun::device::construct("TrayIcon", tavun::device::Args(args.data(), args.size()));
    ASSERT_EQ(made.kind, tavun::device::Answer::VALUE) << made.message;
    EXPECT_EQ(imp::tray_count(), 1u);
    EXPECT_EQ(fake::button_title(imp::status_button(number)), "S");  // the tooltip's first character
    EXPECT_EQ(tavun::value::to_string_lossy(on(made.value, "tooltip").value), "Status");

    Pval menu = tavun::value::from_array(tavun::TavunArray::with_capacity(1));
    tavun::value::array_block(menu)->set(S("Open"), S("apple_a"));
    ASSERT_EQ(on(made.value, "setMenu", {menu}).kind, tavun::device::Answer::VALUE);
    EXPECT_NE(imp::attached_menu(number), nullptr);

    EXPECT_EQ(on(made.value, "remove").kind, tavun::device::Answer::VALUE);
    EXPECT_EQ(imp::tray_count(), 0u);
    EXPECT_EQ(on(made.value, "tooltip").message, "TrayIcon was removed");
}

}  // namespace
}  // namespace appletest
