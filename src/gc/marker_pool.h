// gc/marker_pool: the helper threads that mark (and sweep) beside the
// collecting thread.
//
// One pool for the process, made on first use and never destroyed. Its
// threads are started once, the first time a collection asks for them (more
// are added only when a later one asks for more than it holds), and sleep on
// a condition variable between collections, so that a collection pays one
// wake-up per helper, never a thread start. The helpers block every signal
// (a signal meant for the program reaches its own threads) and touch no
// heap of their own: they run only the job a collection hands them, while
// that collection's world is stopped.
//
// One collection uses the pool at a time. A collection that finds it taken
// (another heap collecting on another thread) gets a crew of one, itself:
// what it marks is the same, only slower.
//
// The number of markers: TAVUN_GC_MARKERS when it is a positive number (read
// once, on first use), else the processors this process may run on
// (support::usable_processors, its affinity mask); set_marker_count changes
// it for the rest of the process (benchmarks and tests).
#pragma once

namespace tavun::gc::markers {

// The markers a large collection uses, the collecting thread included (at
// least 1).
unsigned marker_count();
// Sets the count (0: back to the default above). Takes effect at the next
// collection.
void set_marker_count(unsigned n);
// Whether the count was chosen (TAVUN_GC_MARKERS or set_marker_count) rather
// than taken from the processors: a collection then uses exactly that many,
// while the default one is also bounded by the size of the heap.
bool marker_count_chosen();
// Helper threads started so far (tests: that they are made once).
unsigned pool_threads();

// The pool held for one collection: the collecting thread (index 0) and up
// to `wanted - 1` helpers (indices 1 and up). Dropping it hands the pool back.
class Crew {
public:
    explicit Crew(unsigned wanted);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    unsigned size() const { return size_; }

    // Runs job(0) on the calling thread and job(index) for the indices 1 to
    // size() - 1 on the helpers, each that begins before job(0) has
    // returned: a helper whose processor is busy elsewhere and that wakes
    // only later skips the job, so the job must be complete once job(0)
    // returns and the helpers that began have returned (this call waits for
    // those). The job must not throw.
    template <typename F>
    void run(F& job) {
        run_raw(
            [](void* f, unsigned index) { (*static_cast<F*>(f))(index); }, &job);
    }

private:
    void run_raw(void (*fn)(void*, unsigned), void* arg);
    unsigned size_ = 1;
    bool held_ = false;
};

}  // namespace tavun::gc::markers
