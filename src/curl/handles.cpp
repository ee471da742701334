#include "curl/handles.h"

#include <map>
#include <mutex>

namespace tavun::curl {

namespace {
struct Registry {
    std::mutex lock;
    std::map<uint64_t, uint64_t> proxies;
};
// Never destroyed: values may be traced during process exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}
}  // namespace

void set_handle_proxy(uint64_t handle, uint64_t proxy) {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().proxies[handle] = proxy;
}

void remove_handle_proxy(uint64_t handle) {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().proxies.erase(handle);
}

uint64_t handle_proxy(uint64_t handle) {
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().proxies.find(handle);
    return it == registry().proxies.end() ? 0 : it->second;
}

}  // namespace tavun::curl
