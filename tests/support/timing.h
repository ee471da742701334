// Growth checks without absolute time limits: the best of a few timings of
// the same work, in milliseconds (at least half a millisecond, so a ratio
// of two never divides by a reading too small to trust).
#pragma once

#include <algorithm>
#include <chrono>

template <class F>
double best_ms(F&& work, int rounds = 3) {
    double best = 1e18;
    for (int i = 0; i < rounds; i++) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return std::max(best, 0.5);
}

// How many times longer `large` takes than `small` (work four times the
// size, say): the least ratio of a few attempts, so a moment of load on a
// shared machine does not pass for growth; a real quadratic step stays
// above its bound in every attempt. Bounds of 12 for work four times the
// size leave room for the caches of a loaded machine (a quadratic step gives
// 16 and more).
template <class F, class G>
double growth_ratio(F&& small, G&& large, int attempts = 5) {
    double least = 1e18;
    for (int a = 0; a < attempts; a++) {
        const double s = best_ms(small), l = best_ms(large);
        least = std::min(least, l / s);
        if (least < 6.0) break;
    }
    return least;
}
