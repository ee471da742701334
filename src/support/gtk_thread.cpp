/*
 * The first caller's thread id is stored under a mutex and never reset; later calls only compare
 * against it.
 */
#include "support/gtk_thread.h"

#include <mutex>
#include <optional>
#include <thread>

namespace tavun::support {

bool claim_gtk_thread() {
    static std::mutex lock;
    static std::optional<std::thread::id> owner;
    std::lock_guard<std::mutex> hold(lock);
    if (!owner) owner = std::this_thread::get_id();
    return *owner == std::this_thread::get_id();
}

}  // namespace tavun::support
