// The catalog entry of each guest, as guests/guests.def lists them: `idEntry()` gives the
// guest's entry (how it is run) and its judge, defined in the judge.cpp of the guest's
// folder (guests/tick-slow/judge.cpp). Code a family of guests shares is in a file of
// this directory named for what it shares (counter.cpp for tick-slow and tick-fast).
#pragma once

#include "catalog.hpp"

namespace suite::judges {

#define SUITE_GUEST(id) GuestEntry id##Entry();
#include "guests.def"
#undef SUITE_GUEST

}  // namespace suite::judges
