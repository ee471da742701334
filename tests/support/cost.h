// The work one call does, by a count its module keeps
// (support/work_count.h): the count's growth across the call.
#pragma once

#include <cstdint>

#include "support/work_count.h"

template <class F>
uint64_t work_of(const tavun::support::WorkCount& count, F&& work) {
    const uint64_t before = count.n;
    work();
    return count.n - before;
}
