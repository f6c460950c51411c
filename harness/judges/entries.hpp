// The catalog entry of each guest: how it is run and its judge. Each one is defined in
// the file of this directory named after its guest ('_' for '-'), a family of guests
// sharing one file (tick.cpp: tick-slow and tick-fast); catalog.cpp lists them in order.
#pragma once

#include "catalog.hpp"

namespace suite::judges {

GuestEntry tickSlowEntry();
GuestEntry tickFastEntry();
GuestEntry ptyEchoEntry();
GuestEntry shmPingpongEntry();
GuestEntry msgqPingpongEntry();
GuestEntry mappedCounterEntry();
GuestEntry pairDrainEntry();
GuestEntry pairRecordsEntry();
GuestEntry popenRelayEntry();
GuestEntry mapsScanEntry();
GuestEntry signalStormEntry();
GuestEntry reexecSignalEntry();
GuestEntry sigchldGuardEntry();
GuestEntry threadOwnStackEntry();
GuestEntry atforkEchoEntry();
GuestEntry atforkThreadEntry();
GuestEntry ckptRequestEntry();
GuestEntry libckptRequestEntry();
GuestEntry libcellEntry();
GuestEntry libctorEntry();

}  // namespace suite::judges
