#include "diag/diag.h"

#include <cstdio>

namespace tavun::diag {

namespace {
thread_local Sink t_sink = nullptr;
thread_local void* t_sink_context = nullptr;
}  // namespace

const char* label(int level) {
    switch (level) {
        case 1: return "Fatal error";
        case 2: return "Warning";
        case 8: return "Notice";
        case 256: return "Fatal error";
        case 512: return "Warning";
        case 1024: return "Notice";
        case 8192: return "Deprecated";
        case 16384: return "Deprecated";
        default: return "Warning";
    }
}

void set_test_sink(Sink sink, void* context) {
    t_sink = sink;
    t_sink_context = context;
}

void report(int level, std::string_view message) {
    if (t_sink) {
        t_sink(level, message, t_sink_context);
        return;
    }
    std::fprintf(stderr, "%s: %.*s\n", label(level), static_cast<int>(message.size()), message.data());
}

}  // namespace tavun::diag
