/*
 * program.h - the compiled program's side of its binding to the runtime.
 *
 * The program keeps three things of its own that the runtime reaches only
 * through the hooks registered by register_program():
 *   - the globals block of each thread: 40 value slots and one trailing word
 *     (648 bytes); slots 0 to 4 hold $_COOKIE, $_ENV, $_FILES, $_REQUEST and
 *     $_SESSION, slots 5 to 39 the script's globals;
 *   - the thread's chain of try frames, through which a PHP throw (a longjmp)
 *     reaches the innermost protected region of compiled code;
 *   - the guards through which native code calls compiled code.
 *
 * Plain C, usable from C++. Everything here works on the calling thread's
 * state only and takes no lock.
 */
#ifndef TAVUN_PROGRAM_H
#define TAVUN_PROGRAM_H

#include <setjmp.h>
#include <stdint.h>

#include "tavun.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROGRAM_GLOBAL_SLOTS 40
#define PROGRAM_GLOBALS_SIZE 648

typedef struct GlobalsBlock {
    Pval slots[PROGRAM_GLOBAL_SLOTS];
    uint64_t trailing; /* never read or written by the program */
} GlobalsBlock;

/* Superglobal slots of the block. */
enum {
    GLOBAL_COOKIE = 0,
    GLOBAL_ENV = 1,
    GLOBAL_FILES = 2,
    GLOBAL_REQUEST = 3,
    GLOBAL_SESSION = 4,
    GLOBAL_FIRST_SCRIPT_SLOT = 5
};

/* One protected region: on the stack of the code that opens it. */
typedef struct TryFrame {
    jmp_buf jump;          /* resumed by longjmp with 1 on a throw */
    struct TryFrame *next; /* the enclosing frame, null at the outermost */
    uint64_t call_depth;   /* tavun_get_call_stack_depth at opening */
    uint32_t silence_depth;
    uint64_t root_depth;
    uint64_t native_depth;
} TryFrame;

/* The program's static globals block: the current block of every thread
 * until the runtime attaches another one. */
extern GlobalsBlock program_globals;
/* The 72-byte program descriptor handed to tavun_gc_register_program. */
extern const TavunProgramDescriptor program_descriptor;

/* Registers everything the runtime needs from the program, in its fixed
 * order; every call after the first repeats identical registrations. */
void register_program(void);

/* Per-thread state. */
TryFrame *try_chain_head_get(void);
GlobalsBlock *current_globals(void);
uint32_t in_fiber_guard_get(void);

/* Opens a try frame: stores the four depths and the old head in the frame and
 * makes it the head. Immediately afterwards the opener calls
 * setjmp(frame->jump) as the whole controlling expression of an if:
 *
 *     TryFrame f;
 *     try_frame_open(&f);
 *     if (setjmp(f.jump) == 0) {
 *         ... protected code ...
 *         try_frame_close(&f);
 *     } else {
 *         Pval thrown = tavun_get_thrown_val();   // f is already unlinked
 *     }
 *
 * A throw unlinks the frame and restores its depths before the longjmp;
 * leaving normally must call try_frame_close. Locals changed inside the
 * protected code and read after a throw must be volatile. */
void try_frame_open(TryFrame *frame);
void try_frame_close(TryFrame *frame);

/* The throw routine (registered with tavun_register_throw_handler): stores
 * the thrown value and jumps to the innermost try frame, or hands the value
 * to tavun_uncaught_exception when no frame is open. */
__attribute__((noreturn)) void throw_to_try_frame(Pval thrown);

/* The fiber-cancel marker: "UNWIND" as payload, aux "QVFC", type code 0. */
#define FIBER_CANCEL_PAYLOAD 0x554E57494E44ull
#define FIBER_CANCEL_TAG 0x5156464300000000ull
int is_fiber_cancel(Pval v);

/* Guards and hooks handed to the runtime. */
Pval call_guard(Pval callable, const Pval *args, uint32_t count, uint32_t *threw);
Pval entry_guard(const void *entry, const Pval *args, uint32_t count, uint32_t *threw, const void *entry_again);
Pval native_call_guard(const void *entry, Pval *args, uint32_t count, uint32_t *threw);
Pval fiber_guard(const void *entry, const Pval *args, uint32_t count, uint32_t *status);
__attribute__((noreturn)) void raise_fiber_cancel(void);
void try_chain_reset(void);
Pval *superglobal_slot(uint32_t code);
void *globals_current(void);
void globals_attach(void *block);
void *globals_fresh(void);
void globals_visit(void *block, TavunGlobalSlotFn visitor);
void *globals_clone(void *block);

/* Calls a compiled entry with `count` (0 to 16) values spread as separate
 * arguments; more than 16 aborts. */
Pval program_call_entry(const void *entry, const Pval *args, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* TAVUN_PROGRAM_H */
