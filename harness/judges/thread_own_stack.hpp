// What thread-own-stack's judge reads in /proc/PID/maps: the private anonymous read-write
// mapping of 1 MiB that the guest maps for its threads' stack.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace suite::judges {

struct AddressRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;  // one past the last byte

  bool operator==(const AddressRange&) const = default;
};

// The size of the stack the guest maps.
constexpr std::uintptr_t ownStackSize = 0x100000;

// The mappings of `maps` (the text of /proc/PID/maps) that can be the guest's own stack:
// private, anonymous, read-write, at least 1 MiB and less than 2 MiB. The kernel merges a
// neighbour of the same kind into it (the loader's small anonymous mappings lie next to
// it), hence the room above 1 MiB. A threads-library arena is left out: its read-write
// part is followed at once by the inaccessible rest of its reserve.
std::vector<AddressRange> ownStackMappings(std::string_view maps);

// Whether every byte of `range` is in private anonymous read-write mappings of `maps`:
// the memory is still there, whether in one mapping, a larger one it merged into, or
// several that lie side by side.
bool anonymousWritable(std::string_view maps, AddressRange range);

}  // namespace suite::judges
