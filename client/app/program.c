/*
 * program.c - the compiled program's binding to the runtime: its globals
 * block, its chain of try frames, its throw routine and the guards through
 * which native code calls compiled code.
 *
 * A PHP throw is a longjmp from throw_to_try_frame to the innermost try
 * frame; it restores the frame's call-stack, silence, root and native-borrow
 * depths first, because the frames and borrows opened since the frame was
 * opened are abandoned without running their exits.
 */
#include "program.h"

#include <stdlib.h>
#include <string.h>

/* ---- state ---- */

GlobalsBlock program_globals __attribute__((aligned(16)));

/* 40 slots of 16 bytes make 640, and the trailing word brings the block to 648. A changed field
   stops the build here, before the runtime could be told a size that the block no longer has. */
_Static_assert(sizeof(GlobalsBlock) == PROGRAM_GLOBALS_SIZE, "globals block is 648 bytes");
_Static_assert(sizeof(TavunProgramDescriptor) == 72, "program descriptor is 72 bytes");

/* The descriptor carries its own address and that of the static block. storage_identity therefore
   names program_globals even while a thread has another block attached. */
const TavunProgramDescriptor program_descriptor __attribute__((aligned(8))) = {
    .startup_version = TAVUN_STARTUP_ABI,
    .root_version = TAVUN_ROOT_ABI,
    .globals_version = TAVUN_GLOBALS_LAYOUT_ABI,
    .native_guard_version = TAVUN_NATIVE_CALL_GUARD_ABI,
    .fiber_version = TAVUN_FIBER_GUARD_ABI,
    .allocation_mode = TAVUN_ALLOCATION_AUTOMATIC,
    .gc_features = TAVUN_GC_FEATURES,
    .value_size = 16,
    .value_align = 8,
    .globals_size = PROGRAM_GLOBALS_SIZE,
    .globals_count = PROGRAM_GLOBAL_SLOTS,
    .storage_identity = &program_globals,
    .image_identity = &program_descriptor,
};

static _Thread_local GlobalsBlock *current_globals_block = &program_globals;
static _Thread_local TryFrame *try_chain_head = NULL;
/* Nonzero while this thread runs an entry under fiber_guard; raise_fiber_cancel aborts without it. */
static _Thread_local uint32_t in_fiber_guard = 0;
/* Set when a cancel is raised, so that fiber_guard learns of it even if compiled code catches the
   marker and the entry returns normally. */
static _Thread_local uint32_t fiber_cancel_raised = 0;

TryFrame *try_chain_head_get(void) { return try_chain_head; }
GlobalsBlock *current_globals(void) { return current_globals_block; }
uint32_t in_fiber_guard_get(void) { return in_fiber_guard; }

/* ---- try frames and throwing ---- */

void try_frame_open(TryFrame *frame) {
    /* The depths are taken before the frame is linked and describe the state outside the protected
       code. A throw cuts everything opened later back to them. */
    frame->call_depth = tavun_get_call_stack_depth();
    frame->silence_depth = tavun_silence_depth();
    frame->root_depth = tavun_gc_roots_depth();
    frame->native_depth = tavun_gc_native_depth();
    frame->next = try_chain_head;
    try_chain_head = frame;
}

/* Sets the head from the frame's own link, not from the current head, so any frame still linked
   inside this one is dropped with it. */
void try_frame_close(TryFrame *frame) { try_chain_head = frame->next; }

void throw_to_try_frame(Pval thrown) {
    /* The value travels through the runtime, since longjmp carries only an int. The arm that
       catches it reads it back with tavun_get_thrown_val. */
    tavun_set_thrown_val(thrown);
    TryFrame *frame = try_chain_head;
    if (!frame) tavun_uncaught_exception(thrown);
    /* Unlinked before the jump, so a throw from the catching arm reaches the enclosing frame
       instead of jumping to this one again. */
    try_chain_head = frame->next;
    tavun_restore_call_stack_depth(frame->call_depth);
    tavun_silence_restore(frame->silence_depth);
    tavun_gc_roots_restore(frame->root_depth);
    tavun_gc_native_restore(frame->native_depth);
    longjmp(frame->jump, 1);
}

/* Both words must match; an ordinary value may share one of them. */
int is_fiber_cancel(Pval v) { return v.payload == FIBER_CANCEL_PAYLOAD && v.tag == FIBER_CANCEL_TAG; }

/* Forgets every open frame of the thread without jumping to any, and empties the root and
   native-borrow stacks. Call-stack depth, silence depth and the fiber flags stay as they are. */
void try_chain_reset(void) {
    try_chain_head = NULL;
    tavun_gc_roots_restore(0);
    tavun_gc_native_restore(0);
}

/* ---- calling compiled entries ---- */

typedef Pval (*Entry0)(void);
typedef Pval (*Entry1)(Pval);
typedef Pval (*Entry2)(Pval, Pval);
typedef Pval (*Entry3)(Pval, Pval, Pval);
typedef Pval (*Entry4)(Pval, Pval, Pval, Pval);
typedef Pval (*Entry5)(Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry6)(Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry7)(Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry8)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry9)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry10)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry11)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry12)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry13)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry14)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry15)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
typedef Pval (*Entry16)(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);

/* Each count needs a function type of its own, because compiled entries take their values as
   separate parameters, not as an array. The count must equal the entry's real arity: with 3, a[0]
   to a[2] are passed and nothing else is read. With 0 the array is not touched. */
Pval program_call_entry(const void *entry, const Pval *a, uint32_t count) {
    switch (count) {
    case 0: return ((Entry0)entry)();
    case 1: return ((Entry1)entry)(a[0]);
    case 2: return ((Entry2)entry)(a[0], a[1]);
    case 3: return ((Entry3)entry)(a[0], a[1], a[2]);
    case 4: return ((Entry4)entry)(a[0], a[1], a[2], a[3]);
    case 5: return ((Entry5)entry)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return ((Entry6)entry)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7: return ((Entry7)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    case 8: return ((Entry8)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    case 9: return ((Entry9)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    case 10: return ((Entry10)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    case 11: return ((Entry11)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
    case 12: return ((Entry12)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
    case 13: return ((Entry13)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]);
    case 14: return ((Entry14)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13]);
    case 15: return ((Entry15)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14]);
    case 16: return ((Entry16)entry)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
    default: abort();
    }
}

/* ---- guards ---- */

Pval call_guard(Pval callable, const Pval *args, uint32_t count, uint32_t *threw) {
    /* The arguments are entered as roots before the try frame opens, so the frame's root depth
       already includes them and a throw leaves them in place until the restore at the end. */
    uint64_t depth = tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, callable, args, count);
    Pval result;
    TryFrame frame;
    try_frame_open(&frame);
    /* result is assigned in both arms after setjmp has returned, and depth does not change after
       it, so neither needs to be volatile. */
    if (setjmp(frame.jump) == 0) {
        result = tavun_call_callable(callable, args, count);
        try_frame_close(&frame);
        *threw = 0;
    } else {
        *threw = 1;
        result = tavun_get_thrown_val();
    }
    /* Reached after a normal return and after a throw alike, so the roots entered above are
       dropped exactly once. */
    tavun_gc_roots_restore(depth);
    return result;
}

Pval entry_guard(const void *entry, const Pval *args, uint32_t count, uint32_t *threw, const void *entry_again) {
    (void)entry_again;
    /* Checked before any root or frame is opened. program_call_entry would abort on such a count
       too, but only from inside the protected region. */
    if (count > 16) abort();
    /* Works as call_guard does, with null in the callable's place because a bare entry address is
       no runtime value. */
    uint64_t depth = tavun_gc_roots_enter_call(TAVUN_ROOT_ABI, tavun_pval_null(), args, count);
    Pval result;
    TryFrame frame;
    try_frame_open(&frame);
    if (setjmp(frame.jump) == 0) {
        result = program_call_entry(entry, args, count);
        try_frame_close(&frame);
        *threw = 0;
    } else {
        *threw = 1;
        result = tavun_get_thrown_val();
    }
    tavun_gc_roots_restore(depth);
    return result;
}

/* Differs from entry_guard in entering no roots for the arguments: keeping them alive during the
   call is left to the caller. A throw still restores the root depth through the try frame. */
Pval native_call_guard(const void *entry, Pval *args, uint32_t count, uint32_t *threw) {
    if (count > 16) abort();
    Pval result;
    TryFrame frame;
    try_frame_open(&frame);
    if (setjmp(frame.jump) == 0) {
        result = program_call_entry(entry, args, count);
        try_frame_close(&frame);
        *threw = 0;
    } else {
        *threw = 1;
        result = tavun_get_thrown_val();
    }
    return result;
}

/* Runs an entry through entry_guard and adds a third outcome: status 0 is a normal return, 1 a
   throw with the thrown value as result, and 2 a cancelled fiber with null as result. The flags
   are saved and put back, so guards can nest without an inner cancel showing in the outer one. */
Pval fiber_guard(const void *entry, const Pval *args, uint32_t count, uint32_t *status) {
    uint32_t saved_in = in_fiber_guard;
    uint32_t saved_raised = fiber_cancel_raised;
    TryFrame *saved_head = try_chain_head;
    uint64_t root_depth = tavun_gc_roots_depth();
    uint64_t native_depth = tavun_gc_native_depth();
    uint64_t call_depth = tavun_get_call_stack_depth();
    uint32_t silence_depth = tavun_silence_depth();
    in_fiber_guard = 1;
    fiber_cancel_raised = 0;
    Pval result = entry_guard(entry, args, count, status, entry);
    /* Two ways to be cancelled: the marker was swallowed inside the entry, which then returned
       normally, or the marker itself came out as the thrown value. If the entry answers a cancel
       by throwing some other value, status stays 1 and that value is passed on. */
    if ((*status == 0 && fiber_cancel_raised) || (*status != 0 && is_fiber_cancel(result))) {
        /* After a normal return no throw has restored the depths for this guard, so everything
           goes back to the values saved before the entry ran. */
        try_chain_head = saved_head;
        tavun_gc_roots_restore(root_depth);
        tavun_gc_native_restore(native_depth);
        tavun_restore_call_stack_depth(call_depth);
        tavun_silence_restore(silence_depth);
        /* Clears the marker, which would otherwise remain the thread's last thrown value. */
        tavun_set_thrown_val(tavun_pval_null());
        *status = 2;
        result = tavun_pval_null();
    }
    in_fiber_guard = saved_in;
    fiber_cancel_raised = saved_raised;
    return result;
}

void raise_fiber_cancel(void) {
    /* Without a guard the marker would surface as an ordinary exception, and without a frame as an
       uncaught one. */
    if (!in_fiber_guard || !try_chain_head) abort();
    /* Must come before the throw, which does not return. */
    fiber_cancel_raised = 1;
    Pval marker = {FIBER_CANCEL_PAYLOAD, FIBER_CANCEL_TAG};
    throw_to_try_frame(marker);
}

/* ---- globals hooks ---- */

Pval *superglobal_slot(uint32_t code) {
    /* The runtime's codes are not slot numbers: code 0 gives slot 4 and code 1 gives slot 0. Codes
       from 4 upwards all give $_ENV. The pointer leads into the block current now, and does not
       follow a later globals_attach. */
    GlobalsBlock *g = current_globals_block;
    switch (code) {
    case 0: return &g->slots[GLOBAL_SESSION];
    case 1: return &g->slots[GLOBAL_COOKIE];
    case 2: return &g->slots[GLOBAL_FILES];
    case 3: return &g->slots[GLOBAL_REQUEST];
    default: return &g->slots[GLOBAL_ENV];
    }
}

void *globals_current(void) { return current_globals_block; }

/* Null returns the thread to the static block. The block attached before is neither freed nor
   changed. */
void globals_attach(void *block) { current_globals_block = block ? (GlobalsBlock *)block : &program_globals; }

void *globals_fresh(void) {
    /* calloc leaves each slot with payload and tag zero; top_level_script later fills the script
       slots. */
    GlobalsBlock *g = calloc(1, sizeof(GlobalsBlock));
    if (!g) abort();
    return g;
}

void globals_visit(void *block, TavunGlobalSlotFn visitor) {
    GlobalsBlock *g = block;
    for (int i = 0; i < PROGRAM_GLOBAL_SLOTS; i++) visitor(&g->slots[i]);
}

void *globals_clone(void *block) {
    GlobalsBlock *g = malloc(sizeof(GlobalsBlock));
    if (!g) abort();
    /* Copies the slots bit for bit, so both blocks then refer to the same heap values. The values
       themselves are not duplicated. */
    memcpy(g, block, sizeof(GlobalsBlock));
    return g;
}

/* ---- registration ---- */

void register_program(void) {
    /* top_level_script calls this before any class or function is registered and before it touches
       a slot, so the hooks are in place when compiled code first runs. */
    tavun_register_globals_layout(TAVUN_GLOBALS_LAYOUT_ABI, PROGRAM_GLOBALS_SIZE, PROGRAM_GLOBAL_SLOTS);
    tavun_register_superglobals(superglobal_slot);
    tavun_register_throw_handler(throw_to_try_frame);
    tavun_register_globals_hooks(globals_current, globals_attach, globals_fresh);
    tavun_register_call_guard(call_guard);
    tavun_register_gc_entry_guard(TAVUN_ENTRY_GUARD_ABI, entry_guard);
    tavun_register_native_call_guard(TAVUN_NATIVE_CALL_GUARD_ABI, native_call_guard);
    tavun_register_try_reset(try_chain_reset);
    tavun_register_globals_visitor(globals_visit, globals_clone);
    tavun_gc_register_program(&program_descriptor, sizeof program_descriptor);
    tavun_register_gc_fiber_guard(TAVUN_FIBER_GUARD_ABI, fiber_guard, raise_fiber_cancel);
    (void)tavun_prepare_globals(TAVUN_ROOT_ABI);
}
