// device/release: three small routines of the device families: the key
// names of a shortcut text, the samples of a 16-bit PCM data chunk, and the
// release of a pseudo-terminal's child process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::device {

// The pieces of a shortcut text split at "+", each trimmed and lower-cased
// with its alias replaced (cmd, command, super -> win; control -> ctrl;
// option -> alt; return -> enter; esc -> escape; del -> delete); empty
// pieces are skipped.
std::vector<std::string> shortcut_tokens(std::string_view text);
// The tokens sorted, without repeats, joined with "+": equal shortcuts give
// equal texts.
std::string canonical_shortcut(std::string_view text);

// Consecutive little-endian signed 16-bit samples (channels interleaved as
// stored); an odd trailing byte is ignored.
std::vector<int16_t> pcm16_samples(std::string_view data);

// Releases a pseudo-terminal's child and its master descriptor: the child
// gets SIGKILL and is waited for only while it is still this process's own
// child, checked and signalled through a pidfd (which names the process, not
// its number), so a number that was reaped elsewhere and reused names no
// victim. Failures of the kill and the wait are ignored; the descriptor is
// always closed (none when negative). True when the child was killed.
bool release_pty_child(pid_t child, int master_fd);

}  // namespace tavun::device
