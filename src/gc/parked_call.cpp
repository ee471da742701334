#include "gc/parked_call.h"

namespace tavun::gc::allocation {

namespace {
thread_local bool t_in_parked_call = false;

}  // namespace

bool in_parked_call() { return t_in_parked_call; }
void set_in_parked_call(bool on) { t_in_parked_call = on; }

void join_parked(std::vector<std::thread>& threads) {
    parked_call([&] {
        size_t i = 0;
        for (; i < threads.size() && threads[i].joinable(); i++) threads[i].join();
        for (; i < threads.size(); i++)
            if (threads[i].joinable()) threads[i].detach();
    });
}

}  // namespace tavun::gc::allocation
