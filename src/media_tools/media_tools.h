// media_tools: the media built-ins' shared conventions. Failures inside the
// media code are error texts; the built-ins raise them as RuntimeException
// through `media_tools::throw_runtime`. Text arguments convert with
// to_string_lossy, float arguments by the value conversions (absent or null
// taking the built-in's default). The media built-ins themselves (probe,
// frames, waveforms, timeline) are built on these in later modules.
#pragma once
#include <string>
#include <string_view>

#include "tavun.h"

namespace tavun::media_tools {

[[noreturn]] void throw_runtime(std::string_view message);

std::string text_arg(Pval v);
// Absent or null gives `default_value`; any other value its float form.
double float_arg(Pval v, double default_value);
// Ends the process ("PHP entry after parent GC shutdown") when the parent
// collector has already shut down; called before a result is allocated.
void check_collector();

}  // namespace tavun::media_tools
