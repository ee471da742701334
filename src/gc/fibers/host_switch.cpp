// gc/fibers: the context switch of a fiber run on its driver's thread (see
// host_switch.h) and the side stack its own thread sleeps on meanwhile.
#include "gc/fibers/host_switch.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>

#include "gc/protocol.h"

#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
#define TAVUN_HOST_SWITCH 1
#else
#define TAVUN_HOST_SWITCH 0
#endif

#if TAVUN_HOST_SWITCH
static_assert(offsetof(tavun::gc::fibers::HostSwitch, word) == 0);
static_assert(offsetof(tavun::gc::fibers::HostSwitch, resume) == 8);
static_assert(offsetof(tavun::gc::fibers::SwitchContext, sp) == 0);
static_assert(offsetof(tavun::gc::fibers::SwitchContext, tls) == 8);

// tavun_fiber_switch(save, load, set_tls_mode): pushes the callee-saved
// registers and the MXCSR / x87 control words, stores the stack pointer and
// the thread pointer (%fs:0 holds the thread control block's own address,
// which is the FS base) into *save, then loads *load: the FS base when it
// differs (wrfsbase when mode is 1, the arch_prctl system call otherwise),
// the stack pointer, the saved words (loaded only when they differ from the
// running context's, which they seldom do: ldmxcsr and fldcw are slow) and
// registers, and returns into it.
//
// tavun_fiber_host_park: the side stack's entry (%rbx holds the HostSwitch).
// It marks the context lent, wakes the driver waiting for that, sleeps while
// the word is not HOST_WAKE and then loads `resume` (a context of this same
// thread, so the FS base stays, through the switch's loading half). Plain
// system calls only: nothing here touches thread-local storage (errno
// included), which the lent context uses on the driver's thread meanwhile.
asm(R"(
    .text
    .p2align 4
    .globl tavun_fiber_switch
    .hidden tavun_fiber_switch
    .type tavun_fiber_switch, @function
tavun_fiber_switch:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    pushq $0
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movl (%rsp), %r9d
    movzwl 4(%rsp), %r10d
    movq %rsp, 0(%rdi)
    movq %fs:0, %rax
    movq %rax, 8(%rdi)
    movq 8(%rsi), %rcx
    cmpq %rax, %rcx
    je 2f
    testl %edx, %edx
    je 1f
    wrfsbase %rcx
    jmp 2f
1:
    movq %rsi, %r8
    movq %rcx, %rsi
    movl $0x1002, %edi
    movl $158, %eax
    syscall
    movq %r8, %rsi
2:
.Ltavun_fiber_load:
    movq 0(%rsi), %rsp
    cmpl (%rsp), %r9d
    jne 6f
    cmpw 4(%rsp), %r10w
    je 5f
6:
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
5:
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size tavun_fiber_switch, .-tavun_fiber_switch

    .p2align 4
    .globl tavun_fiber_host_park
    .hidden tavun_fiber_host_park
    .type tavun_fiber_host_park, @function
tavun_fiber_host_park:
    movl $1, (%rbx)
    mfence
    movq %rbx, %rdi
    movl $129, %esi
    movl $1, %edx
    movl $202, %eax
    syscall
3:
    movl (%rbx), %edx
    cmpl $2, %edx
    je 4f
    movq %rbx, %rdi
    movl $128, %esi
    xorl %r10d, %r10d
    movl $202, %eax
    syscall
    jmp 3b
4:
    movq 8(%rbx), %rsi
    xorl %r9d, %r9d
    jmp .Ltavun_fiber_load
    .size tavun_fiber_host_park, .-tavun_fiber_host_park

    .p2align 4
    .globl tavun_fiber_call_entry
    .hidden tavun_fiber_call_entry
    .type tavun_fiber_call_entry, @function
tavun_fiber_call_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %rbx, %rdi
    andq $-16, %rsp
    call tavun_fiber_call_body
    movq 0(%rax), %rdi
    movq 8(%rax), %rsi
    movl 16(%rax), %edx
    call tavun_fiber_switch
    ud2
    .cfi_endproc
    .size tavun_fiber_call_entry, .-tavun_fiber_call_entry
)");

extern "C" void tavun_fiber_switch(tavun::gc::fibers::SwitchContext* save,
                                   const tavun::gc::fibers::SwitchContext* load, int wrfsbase);
extern "C" void tavun_fiber_host_park();
extern "C" void tavun_fiber_call_entry();

namespace {
// The call made in another context (host_call_in): what it runs, and the
// switch back that tavun_fiber_call_entry makes once the body has returned
// (its fields at offsets 0, 8 and 16, as that code reads them).
struct CallBack {
    tavun::gc::fibers::SwitchContext* save;
    const tavun::gc::fibers::SwitchContext* load;
    int wrfsbase;
};
struct InContext {
    CallBack back;
    tavun::gc::fibers::SwitchContext caller;  // the calling context while it waits
    tavun::gc::fibers::SwitchContext done;    // the finished call's, abandoned
    void (*fn)(void*, const tavun::gc::fibers::SwitchContext*);
    void* arg;
    // Stored (release) before each switch and loaded (acquire) after it, so
    // that a thread sanitizer, which does not see the switch, orders what
    // either side wrote before it.
    std::atomic<uint32_t> handoff{0};
};
static_assert(offsetof(CallBack, save) == 0);
static_assert(offsetof(CallBack, load) == 8);
static_assert(offsetof(CallBack, wrfsbase) == 16);
static_assert(offsetof(InContext, back) == 0);
}  // namespace

// The body of a call in another context: returns (so that its frame leaves
// the stack as any frame does) and hands the entry its switch back.
extern "C" CallBack* tavun_fiber_call_body(InContext* c) {
    (void)c->handoff.load(std::memory_order_acquire);
    c->fn(c->arg, &c->caller);
    c->handoff.store(2, std::memory_order_release);
    return &c->back;
}
#endif

namespace tavun::gc::fibers {

namespace {

#if TAVUN_HOST_SWITCH
#ifndef HWCAP2_FSGSBASE
#define HWCAP2_FSGSBASE (1 << 1)
#endif
// 1: the FS base is written with wrfsbase (the kernel allows it), 0: with
// arch_prctl.
const int g_wrfsbase = (getauxval(AT_HWCAP2) & HWCAP2_FSGSBASE) ? 1 : 0;
#endif

std::atomic<bool> g_enabled{true};

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

bool host_switch_available() {
#if TAVUN_HOST_SWITCH
    return g_enabled.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void set_host_switch_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

void host_switch(SwitchContext& save, const SwitchContext& load) {
#if TAVUN_HOST_SWITCH
    tavun_fiber_switch(&save, &load, g_wrfsbase);
#else
    (void)save;
    (void)load;
    protocol_failure("fiber context switch without a switch routine");
#endif
}

void host_donate(HostSwitch& h) {
#if TAVUN_HOST_SWITCH
    // No signal may be handled on the side stack while the lent context
    // runs elsewhere: the thread takes none until it has it back.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &h.mask);
    // The side stack's first frame, as tavun_fiber_switch leaves one: the
    // control words, r15..r12, rbx (the HostSwitch), rbp, the return address.
    auto top = reinterpret_cast<uintptr_t>(h.side_stack + sizeof(h.side_stack)) & ~uintptr_t{15};
    auto* frame = reinterpret_cast<uint64_t*>(top) - 9;
    uint32_t words[2] = {0x1F80, 0x037F};
    std::memcpy(&frame[0], words, sizeof(words));
    frame[1] = frame[2] = frame[3] = frame[4] = 0;
    frame[5] = reinterpret_cast<uint64_t>(&h);
    frame[6] = 0;
    frame[7] = reinterpret_cast<uint64_t>(&tavun_fiber_host_park);
    frame[8] = 0;
    h.side.sp = frame;
    h.side.tls = nullptr;  // filled by the switch: the same thread
    SwitchContext& own = h.fiber;
    // The side context runs on this thread: its thread pointer is ours.
    uint64_t self;
    asm volatile("movq %%fs:0, %0" : "=r"(self));
    h.side.tls = reinterpret_cast<void*>(self);
    tavun_fiber_switch(&own, &h.side, g_wrfsbase);
#else
    (void)h;
    protocol_failure("fiber context switch without a switch routine");
#endif
}

void host_wait_donated(HostSwitch& h) {
    for (;;) {
        uint32_t w = h.word.load(std::memory_order_acquire);
        if (w == HOST_DONATED) return;
        futex_wait(h.word, w);
    }
}

void host_give_back(HostSwitch& h, const SwitchContext& ctx) {
    h.op = HOST_OP_RUN;
    // What this side wrote happens before what the woken thread reads.
    h.handoff.store(h.handoff.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    h.resume = &ctx;
    h.word.store(HOST_WAKE, std::memory_order_seq_cst);
    futex_wake(h.word);
}

void host_restore_signals(HostSwitch& h) { pthread_sigmask(SIG_SETMASK, &h.mask, nullptr); }

void host_call_in(const SwitchContext& at, void (*fn)(void*, const SwitchContext*), void* arg) {
#if TAVUN_HOST_SWITCH
    InContext c;
    c.fn = fn;
    c.arg = arg;
    c.back = CallBack{&c.done, &c.caller, g_wrfsbase};
    // The entry's first frame, as tavun_fiber_switch leaves one, well below
    // where the context waits (past its red zone): this context's control
    // words, r15..r12, rbx (the call), rbp, the return address (the entry).
    auto top = (reinterpret_cast<uintptr_t>(at.sp) - 512) & ~uintptr_t{15};
    auto* frame = reinterpret_cast<uint64_t*>(top) - 9;
    uint32_t words[2] = {0, 0};
    asm volatile("stmxcsr %0" : "=m"(words[0]));
    uint16_t cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    words[1] = cw;
    std::memcpy(&frame[0], words, sizeof(words));
    frame[1] = frame[2] = frame[3] = frame[4] = 0;
    frame[5] = reinterpret_cast<uint64_t>(&c);
    frame[6] = 0;
    frame[7] = reinterpret_cast<uint64_t>(&tavun_fiber_call_entry);
    frame[8] = 0;
    const SwitchContext entry{frame, at.tls};
    c.handoff.store(1, std::memory_order_release);
    tavun_fiber_switch(&c.caller, &entry, g_wrfsbase);
    (void)c.handoff.load(std::memory_order_acquire);
#else
    (void)at;
    (void)fn;
    (void)arg;
    protocol_failure("fiber context switch without a switch routine");
#endif
}

}  // namespace tavun::gc::fibers
