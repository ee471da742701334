// The demonstration backend as a process, for the main job: the scripted
// backend (support/scripted_backend.h) on 127.0.0.1 at a port the system gives it, with the
// demonstration service (demo_backend.h). It prints its origin
// ("http://127.0.0.1:PORT") as the first line of standard output, then
// serves until its standard input ends (the starting script holds the other
// end of a pipe, so the server ends with it however it ends) or it is sent
// SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "demo_backend.h"

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked in every thread (the backend's threads inherit the mask), so
    // the signals are only seen by the loop below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    demo::Service service;
    testsupport::ScriptedBackend backend([&](const testsupport::BackendRequest& r) { return service(r); });
    std::printf("%s\n", backend.origin().c_str());
    std::fflush(stdout);
    for (;;) {
        pollfd in{0, POLLIN, 0};
        const int ready = ::poll(&in, 1, 200);
        if (ready > 0) {
            char buf[256];
            if (::read(0, buf, sizeof buf) <= 0) break;
        } else if (ready < 0) {
            break;
        }
        timespec none{0, 0};
        if (sigtimedwait(&stop, nullptr, &none) > 0) break;
    }
    return 0;
}
