// Script callables of the diagnostics and error tests: ints naming a C++
// function, run by the test call guard; a function "throws" by returning with
// *threw set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "tavun.h"
#include "value/pval.h"

namespace test_scripts {

using Script = std::function<Pval(const Pval* args, uint32_t count, bool* threw)>;

inline std::map<int64_t, Script>& scripts() {
    static std::map<int64_t, Script> s;
    return s;
}

inline Pval test_guard(Pval callable, const Pval* args, uint32_t count, uint32_t* threw) {
    bool t = false;
    Pval r = scripts().at(tavun::value::int_of(callable))(args, count, &t);
    *threw = t ? 1 : 0;
    return r;
}

}  // namespace test_scripts
