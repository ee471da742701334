/*
 * Maps widget ids to proxy addresses in one process-wide hash map, which every function here reads
 * or changes while holding the registry's mutex. An id has at most one entry, and a lookup that
 * finds none gives 0.
 */
#include "ui/widgets.h"

#include <mutex>
#include <unordered_map>

#include "support/fatal.h"

namespace tavun::ui {

namespace {
struct Registry {
    std::mutex lock;
    std::unordered_map<uint64_t, uint64_t> proxies;
};
// Never destroyed: values may be traced during process exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}
}  // namespace

void set_widget_proxy(uint64_t handle, uint64_t proxy) {
    // The result leaves the inner block so that the mutex is already released when fatal runs;
    // emplace leaves an existing entry unchanged.
    bool fresh;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        fresh = registry().proxies.emplace(handle, proxy).second;
    }
    if (!fresh) fatal("widget proxy registered twice for one id");
}

void remove_widget_proxy(uint64_t handle) {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().proxies.erase(handle);
}

void remove_widget_proxy_if(uint64_t handle, uint64_t proxy) {
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().proxies.find(handle);
    if (it != registry().proxies.end() && it->second == proxy) registry().proxies.erase(it);
}

uint64_t widget_proxy(uint64_t handle) {
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().proxies.find(handle);
    return it == registry().proxies.end() ? 0 : it->second;
}

}  // namespace tavun::ui
