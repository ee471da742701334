#include "fiber/carried.h"

#include <atomic>
#include <mutex>

#include "diag/diag.h"
#include "output/output.h"
#include "support/fatal.h"

namespace tavun::fiber {

namespace {

std::mutex g_mu;
CarrierOps g_ops[MAX_CARRIERS] = {{diag::take_thread_state, diag::put_thread_state},
                                  {output::take_thread_state, output::put_thread_state}};
std::atomic<size_t> g_count{2};

}  // namespace

void register_carrier(CarrierOps ops) {
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = g_count.load();
    for (size_t i = 0; i < n; i++)
        if (g_ops[i].take == ops.take && g_ops[i].put == ops.put) return;
    if (n == MAX_CARRIERS) fatal("too many fiber state carriers");
    g_ops[n] = ops;
    g_count.store(n + 1, std::memory_order_release);
}

void take_into(Carried& c) {
    if (c.full) fatal("fiber state carried twice");
    size_t n = g_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) c.boxes[i] = g_ops[i].take();
    c.count = n;
    c.full = true;
}

void put_from(Carried& c) {
    if (!c.full) return;
    for (size_t i = 0; i < c.count; i++) {
        g_ops[i].put(c.boxes[i]);
        c.boxes[i] = nullptr;
    }
    c.count = 0;
    c.full = false;
}

}  // namespace tavun::fiber
