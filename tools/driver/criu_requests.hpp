// The checkpointer's interface backed by criu, for the guests that call it (the request
// clients): how such a guest is started, the checkpoints it asks for taken, and its last
// one restored once it has ended (see criu_requests.cpp).
#pragma once

#include <vector>

#include "checkpointer.hpp"
#include "criu.hpp"

namespace driver {

// Whether the guest calls the checkpointer's interface: the request clients, the only
// guests that do (ckpt-host runs libckpt-request).
bool bindsInterface(const suite::judges::GuestEntry& entry);
// Starts such a guest through velto_launch, with the interface library preloaded and the
// channel to it handed over; the channel is kept by `run`. `options` as criu prepared them.
suite::Guest launchWithInterface(RunContext& run, suite::Options options);
// Answers what the guest has asked since the last call, each checkpoint it asks for taken
// with `criu`: how many were taken (none for a guest without the interface).
int serveRequests(const suite::Criu& criu, RunContext& run, suite::Guest& guest);
// Once the guest has ended: restores it with `criu` from the last checkpoint it asked
// for, as restore `cycle`, and tells the restored process it is a restart; false when
// there is none to restore.
bool restartRequested(const suite::Criu& criu, RunContext& run, suite::Guest& guest, int cycle);
// The guest's ends of the channel, handed back to every tree restored of `run` (none for
// a guest without the interface).
std::vector<suite::Criu::Inherited> interfaceEnds(RunContext& run);

}  // namespace driver
