#include "support/stack_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/env.h"

namespace tavun::support::stack {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVUN_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVUN_STACK_SANITIZED 1
#endif
#endif

// The throw of the overflow Error (message, exception object, unwinding to
// the landing try frame) and an uncaught end's report run in this room. The
// sanitizers' frames are several times larger.
#ifdef TAVUN_STACK_SANITIZED
constexpr size_t RESERVE_BYTES = size_t{512} << 10;
#else
constexpr size_t RESERVE_BYTES = size_t{128} << 10;
#endif
// Faults this far below an armed stack's lowest byte count as its guard
// page's: the thread library's guard is one page or a few, the main
// thread's is the kernel's gap below its growth limit.
constexpr uintptr_t GUARD_WINDOW = uintptr_t{64} << 10;
// The alternate signal stack: the handler writes one line and exits.
constexpr size_t ALT_STACK_BYTES = size_t{64} << 10;

// Read by the fault handler: trivial, constant-initialised, so that its
// access in the handler runs no initialisation.
struct Bounds {
    bool armed;
    uintptr_t low;   // lowest usable byte of the stack (0: not known)
    size_t size;     // the stack's size
    size_t text_len;
    char text[160];  // the handler's line for this thread
};
constinit thread_local Bounds t_bounds{};

// The alternate signal stack this thread installed, released when it ends.
struct AltStack {
    void* base = nullptr;
    ~AltStack() {
        if (!base) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(base, ALT_STACK_BYTES);
    }
};
thread_local AltStack t_alt;

std::atomic<const char*> g_fault_text{nullptr};
std::atomic<size_t> g_fault_text_len{0};
// The handlers installed before ours, by signal: a guard-page fault is a
// SIGSEGV on Linux and may be a SIGBUS on Apple systems.
struct sigaction g_previous_segv {};
struct sigaction g_previous_bus {};
struct sigaction& previous_of(int sig) { return sig == SIGBUS ? g_previous_bus : g_previous_segv; }
std::once_flag g_handler_once;

void write_all_raw(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(2, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Hands a fault that is no stack overflow to the handler installed before
// ours; without one the default action ends the process as it would have.
void pass_on(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = previous_of(sig);
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
        previous.sa_handler(sig);
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A real fault happens again on return; a sent signal is sent again.
    if (info->si_code <= 0) raise(sig);
}

void on_fault(int sig, siginfo_t* info, void* context) {
    const Bounds& b = t_bounds;
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (b.armed && b.low > GUARD_WINDOW && at < b.low && at >= b.low - GUARD_WINDOW) {
        const char* text = g_fault_text.load(std::memory_order_acquire);
        if (text) write_all_raw(text, g_fault_text_len.load(std::memory_order_relaxed));
        else write_all_raw(b.text, b.text_len);
        _exit(255);
    }
    pass_on(sig, info, context);
}

void install_handler() {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
#if defined(__APPLE__)
    sigaction(SIGBUS, &sa, &g_previous_bus);
#endif
}

size_t minimum_stack_bytes() {
    long least = sysconf(_SC_THREAD_STACK_MIN);
    return least > 0 ? static_cast<size_t>(least) : size_t{16384};
}

size_t reserve_for(size_t size) { return size / 2 < RESERVE_BYTES ? size / 2 : RESERVE_BYTES; }

std::string message_for(size_t size) {
    return "Maximum call stack size of " + std::to_string(size - reserve_for(size)) +
           " bytes reached. Infinite recursion?";
}

void arm_slow() {
    Bounds& b = t_bounds;
    b.armed = true;
#if defined(__APPLE__)
    // The address Apple's threads report is the stack's top.
    const auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
    const size_t size = pthread_get_stacksize_np(pthread_self());
    if (top > size && size > 0) {
        b.low = top - size;
        b.size = size;
    }
#else
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 0) {
            b.low = reinterpret_cast<uintptr_t>(addr);
            b.size = size;
        }
        pthread_attr_destroy(&attr);
    }
#endif
    if (b.low) {
        const std::string line = "PHP Fatal error:  Uncaught Error: " + message_for(b.size) + "\n";
        b.text_len = line.size() < sizeof b.text ? line.size() : sizeof b.text;
        std::memcpy(b.text, line.data(), b.text_len);
    }
    // The handler runs on an alternate stack (the faulting one has no room);
    // a sanitizer's own alternate stack serves as well.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        void* base = mmap(nullptr, ALT_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            stack_t alt{};
            alt.ss_sp = base;
            alt.ss_size = ALT_STACK_BYTES;
            if (sigaltstack(&alt, nullptr) == 0) t_alt.base = base;
            else munmap(base, ALT_STACK_BYTES);
        }
    }
    std::call_once(g_handler_once, install_handler);
}

}  // namespace

size_t thread_stack_bytes() {
    static const size_t bytes = [] {
        const std::optional<std::string> text = env_get(STACK_SETTING);
        std::optional<uint64_t> v = text ? parse_count(text->c_str()) : std::nullopt;
        if (!v) return DEFAULT_THREAD_STACK_BYTES;
        const size_t least = minimum_stack_bytes();
        return *v < least ? least : static_cast<size_t>(*v);
    }();
    return bytes;
}

void arm_thread() {
    if (!t_bounds.armed) arm_slow();
}

size_t reserve_bytes() { return reserve_for(t_bounds.size); }

bool near_end() {
    Bounds& b = t_bounds;
    if (!b.armed) [[unlikely]]
        arm_slow();
    if (!b.low) return false;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here < b.low + reserve_for(b.size);
}

std::string overflow_message() {
    arm_thread();
    return message_for(t_bounds.size ? t_bounds.size : thread_stack_bytes());
}

void set_fault_text(std::string_view text) {
    g_fault_text_len.store(text.size(), std::memory_order_relaxed);
    g_fault_text.store(text.data(), std::memory_order_release);
}

}  // namespace tavun::support::stack
