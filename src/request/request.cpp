// The request module's per-thread state.
#include "request/request.h"

#include <unistd.h>

namespace tavun::request {

namespace {
thread_local State t_state;
}

void begin(std::optional<std::string_view> cookie_header, std::vector<runtime::UploadedFile> files,
           std::string_view body) {
    t_state.cookie_header = cookie_header ? std::optional<std::string>(std::string(*cookie_header)) : std::nullopt;
    t_state.files = std::move(files);
    t_state.input.assign(body);
    t_state.active = true;
}

void end() {
    for (const runtime::UploadedFile& f : t_state.files)
        if (!f.tmp_path.empty()) ::unlink(f.tmp_path.c_str());
    t_state = State{};
}

const State& current() { return t_state; }

}  // namespace tavun::request
