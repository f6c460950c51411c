// The catalog entry of each guest, as guests.def lists them: `idEntry()` gives the
// guest's entry (how it is run) and its judge, defined in the file of this directory
// named after the guest. Code a family of guests shares is in a file named for what it
// shares (counter.cpp for tick-slow and tick-fast).
#pragma once

#include "catalog.hpp"

namespace suite::judges {

#define SUITE_GUEST(id) GuestEntry id##Entry();
#include "guests.def"
#undef SUITE_GUEST

}  // namespace suite::judges
