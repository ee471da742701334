// The audio sink GStreamer's automatic sink chooses in this process, as the
// engine's pipelines get it (its web processes inherit the environment).
#pragma once

#include <string>

namespace webkitgtk_test {

struct AudioSink {
    std::string name;   // the chosen element's factory
    std::string klass;  // its factory's class ("Audio/Sink", "Sink", ...)
    bool sync = false;  // whether it renders on the pipeline's clock
    std::string error;  // set when GStreamer could not be asked
};
AudioSink probe_audio_sink();

}  // namespace webkitgtk_test
