// net/io: the I/O error value of the network layer and the result type its
// operations (TCP streams here, TLS in src/tls) hand back.
//
// An IoError carries a kind beside its message text; the callers in other
// subsystems decide how to report it. Nothing here throws: a failure is a
// value the caller inspects.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "support/result.h"

namespace tavun::net {

enum class IoKind : uint8_t {
    Other = 0,
    NotFound,       // a library or file that is not there
    InvalidInput,   // an argument the operation cannot take (a NUL byte in a name)
    Os,             // a system call failed; the text ends with " (os error N)"
    TimedOut,
    UnexpectedEof,  // the peer ended the stream without the protocol's closing message
    Refused,        // a verification or handshake the peer or the checks refused
};

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;
};

// The system's text for errno `code`, followed by " (os error N)".
std::string os_error_text(int code);
IoError os_error(int code);

// A value or an IoError.
template <class T>
using IoResult = support::Result<T, IoError>;

}  // namespace tavun::net
