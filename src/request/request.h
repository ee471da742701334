// request: the request module's state of one HTTP request on the calling
// thread: the raw Cookie header, the body behind php://input and the
// uploaded files. The runner starts it (begin) once the superglobal arrays
// are built and ends it (end) after the script; cookies, sessions and
// uploads build on this state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"

namespace tavun::request {

struct State {
    std::optional<std::string> cookie_header;
    std::vector<runtime::UploadedFile> files;
    std::string input;  // the raw body
    bool active = false;
};

// Starts the thread's state for one request (uploads are taken over).
void begin(std::optional<std::string_view> cookie_header, std::vector<runtime::UploadedFile> files,
           std::string_view body);
// Ends it: forgets the state and removes the temporary files of uploads.
void end();
// The thread's state (active false between requests).
const State& current();

}  // namespace tavun::request
