#include "errors/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavun::errors {

void throw_error(std::string_view class_name, std::string_view message) { throw Raise(class_name, message); }

Pending pending_from(const Raise& r) {
    Pending p;
    p.class_name = strdup(r.class_name().c_str());
    p.message_len = r.message().size();
    p.message = static_cast<char*>(std::malloc(p.message_len + 1));
    std::memcpy(p.message, r.message().data(), p.message_len);
    p.message[p.message_len] = 0;
    return p;
}

void raise_pending(Pending p) {
    // Until exception objects and the program's throw routine are bound, an
    // exception ends the script with the uncaught report's first line.
    std::fprintf(stderr, "PHP Fatal error:  Uncaught %s: %.*s\n", p.class_name, static_cast<int>(p.message_len),
                 p.message);
    std::free(p.class_name);
    std::free(p.message);
    std::exit(255);
}

}  // namespace tavun::errors
