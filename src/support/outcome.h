// support/outcome: what a guarded piece of work comes to.
//
// Every call from native code into script code (the program's call, entry,
// native-call and fiber guards), every fiber hand-off, cleanup pass and
// thread join, and every diagnostic handler hands its result back as an
// Outcome: a value, a thrown value (the script exception, or the fiber-cancel
// marker), or a failure with a static reason text. The caller raises a thrown
// value (errors::raise) or turns a failure into its own error only once its
// C++ state is gone.
//
// An Outcome is trivially destructible and holds no owned storage, so it may
// sit in a frame that a PHP throw (a longjmp) leaves. The kind numbers are the
// status numbers of the guarded native call: 0 returned, 1 threw, 2 failed
// (no guard registered).
#pragma once

#include <cstdint>
#include <type_traits>

#include "tavun.h"

namespace tavun::support {

struct Outcome {
    enum Kind : uint8_t { VALUE = 0, THREW = 1, FAILED = 2 };
    Kind kind = VALUE;
    Pval value{0, TAVUN_T_NULL};
    const char* reason = nullptr;  // static text, set for FAILED

    static constexpr Outcome of(Pval v) { return Outcome{VALUE, v, nullptr}; }
    static constexpr Outcome thrown(Pval v) { return Outcome{THREW, v, nullptr}; }
    static constexpr Outcome failure(const char* why) { return Outcome{FAILED, Pval{0, TAVUN_T_NULL}, why}; }
    // From a guard's 32-bit threw flag.
    static constexpr Outcome from_flag(uint32_t threw, Pval v) { return threw ? thrown(v) : of(v); }

    constexpr bool returned() const { return kind == VALUE; }
    constexpr bool threw() const { return kind == THREW; }
    constexpr bool failed() const { return kind == FAILED; }
    constexpr uint32_t status() const { return kind; }
};

static_assert(std::is_trivially_destructible_v<Outcome>, "an Outcome may cross a PHP throw");
static_assert(std::is_trivially_copyable_v<Outcome>);

}  // namespace tavun::support
