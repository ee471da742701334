// The processor-feature probe and the switch that allows the accelerated
// digest paths.
#include <atomic>

#include "crypto/crypto.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tavun::crypto {

namespace {

// Reads the processor's feature bits with cpuid and pairs them with a process-wide switch; the
// accelerated digest paths need both. On other architectures every feature stays false.
CpuFeatures probe() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool ssse3 = (c >> 9) & 1;
    const bool sse41 = (c >> 19) & 1;
    const bool pclmul = (c >> 1) & 1;
    f.pclmul = pclmul && sse41;
    // Leaf 7 is read only if the processor reports it. The call overwrites c, so the leaf 1 bits
    // are taken out beforehand.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        const bool sha = (b >> 29) & 1;
        f.sha = sha && sse41 && ssse3;
    }
#endif
    return f;
}

std::atomic<bool> g_allowed{true};

}  // namespace

const CpuFeatures& cpu_features() {
    // Initialisation of a local static is thread-safe, so concurrent first callers share one
    // probe.
    static const CpuFeatures features = probe();
    return features;
}

void set_acceleration(bool allowed) { g_allowed.store(allowed, std::memory_order_relaxed); }
bool acceleration_allowed() { return g_allowed.load(std::memory_order_relaxed); }

}  // namespace tavun::crypto
