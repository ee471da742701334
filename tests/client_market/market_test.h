// The market suite's fixture: the desktop fixture (the client harness with
// every client class registered and a running controller), whose timers
// drive the API client and the web-page reader.
#pragma once

#include "desktop_test.h"

namespace market_test {

using namespace desktop_test;

struct Market : Desktop {
    Market() : Desktop([](const BackendRequest&) { return BackendReply::ok("{}"); }) {}
    using Desktop::Desktop;
};

}  // namespace market_test
