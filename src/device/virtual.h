// device/virtual: virtual-device mode, simulated values, the virtual clock
// and its timers, the device log, and the permission status and request.
//
// In virtual-device mode every capability is present, permission answers
// come from simulated values ("permission.<kind>"), and the families read
// their inputs from the thread's simulated values (Device::simulate). Time is
// a per-thread virtual clock that moves only in `advance` (the UI tick,
// Device::poll); the families schedule their simulated answers as timers on
// it and write one log line per operation. Everything here is per thread
// except the process-wide mode switch and the timer id counter (atomics).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/events.h"
#include "device/values.h"

namespace tavun::device {

// Decided anew on every call: the thread's override (only while the thread
// has a current collector heap), else the process-wide value once set, else
// TAVUN_VIRTUAL_DEVICES set and not "0" (empty counts as on), else the UI
// context's headless flag.
bool is_virtual();
// With a current heap: the thread's override; without: the process-wide
// value.
void set_virtual(bool on);

// Simulated values, keyed by exact bytes (Device::simulate stores its keys
// in ASCII lower case).
void simulate(std::string key, DVal value);
std::optional<DVal> sim(std::string_view key);
bool has_sim(std::string_view key);
// Forgets every simulated value of the thread.
void clear_simulated();

// The thread's virtual time in milliseconds.
uint64_t vnow();
// A timer due at vnow() + delay; its id (process-wide counter from 1).
uint64_t add_vtimer(uint64_t delay, std::function<void()> task);
// Removes every timer of the thread with that id, unrun.
void cancel_vtimer(uint64_t id);
size_t vtimer_count();
// Drops the thread's timers unrun (collector finish).
void drop_vtimers();
// The virtual step (see the algorithm in virtual.cpp); nothing outside
// virtual-device mode.
void advance(uint64_t ms);

// The device log of the thread, oldest first.
void push_log(std::string line);
void clear_log();
std::vector<std::string> get_log();

// "granted", "denied", "prompt" or "unsupported"; in virtual-device mode the
// text of the simulated value "permission.<kind>" (the kind as passed), else
// "granted".
std::string permission_status(std::string_view kind);
// Fails (the message) when the kind's status is "denied".
std::optional<std::string> require(std::string_view kind);
// Virtual: the map kind => granted in the order given (a repeated kind keeps
// one entry when made a script array), the log line "permissions: a, b", the
// callback posted with a copy of the map. Normal: the platform asks one kind
// after the other and posts the map; null at once.
DVal request_permissions(const std::vector<std::string>& kinds, const std::optional<Callback>& callback);

}  // namespace tavun::device
