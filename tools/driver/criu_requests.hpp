// The checkpointer's interface backed by criu, for the guests that call it (the request
// clients): how such a guest is started, the checkpoints it asks for taken, and its last
// one restored once it has ended (see criu_requests.cpp).
#pragma once

#include <vector>

#include "checkpointer.hpp"
#include "criu.hpp"
#include "criu_faults.hpp"

namespace driver {

// Whether the guest calls the checkpointer's interface: the request clients, the only
// guests that do (ckpt-host runs libckpt-request).
bool bindsInterface(const suite::judges::GuestEntry& entry);
// Starts such a guest through velto_launch, with the interface library preloaded and the
// channel to it handed over; the channel is kept by `run`. `options` as criu prepared them.
suite::Guest launchWithInterface(RunContext& run, suite::Options options);
// Answers what the guest has asked since the last call, each checkpoint it asks for taken
// with `criu`: how many were taken (none for a guest without the interface). A checkpoint
// that fails is answered as such and thrown as throwFailed() does, under `fault` where
// one is injected into criu.
int serveRequests(const suite::Criu& criu, RunContext& run, suite::Guest& guest, const CriuFault* fault);
// Once the guest has ended: restores it with `criu` from the last checkpoint it asked
// for, as restore `cycle`, and tells the restored process it is a restart; false when
// there is none to restore.
bool restartRequested(const suite::Criu& criu, RunContext& run, suite::Guest& guest, int cycle,
                      const CriuFault* fault);
// The guest's ends of the channel, handed back to every tree restored of `run` (none for
// a guest without the interface).
std::vector<suite::Criu::Inherited> interfaceEnds(RunContext& run);

}  // namespace driver
