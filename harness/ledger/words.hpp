// The words a comparison of ledgers names things with, in the kernel's own terms.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.hpp"

namespace suite::ledger::words {

// "the child's", "the main process's".
std::string possessive(const std::string& label);
// "0x7f12a000".
std::string hex(std::uint64_t value);
// "512 bytes", "8 KiB", "1 MiB".
std::string size(std::uint64_t bytes);
// "1 thread", "2 messages".
std::string count(std::uint64_t n, const std::string& one, const std::string& many);
// "0.700 s".
std::string seconds(std::int64_t microseconds);
// "A", "A and B", "A, B and C".
std::string list(const std::vector<std::string>& items);

// The signals of a set (bit n - 1 for signal n): "SIGUSR1 and SIGUSR2".
std::string signals(std::uint64_t set);
// Whether a set of signals takes a plural verb.
bool several(std::uint64_t set);
// The SA_* flags of a set, with the bits no name stands for in hexadecimal.
std::string actionFlags(std::uint64_t flags);
// A disposition: "the default action", "ignored", "a handler at 0x401136".
std::string disposition(std::uint64_t handler);
// "ITIMER_REAL".
std::string timerName(int which);

// The open flags of a descriptor, besides its access mode: "O_NONBLOCK", "close-on-exec".
std::string openFlags(std::uint32_t flags);
// Its access mode: "read-only", "write-only", "read-write".
std::string accessMode(std::uint32_t flags);

// What a descriptor stands for: "/dev/null", "a pipe's read end", "a unix stream socket",
// "the terminal master /dev/ptmx".
std::string what(const Descriptor& d);
// What a descriptor stands for, with its access mode where that says more: "/dev/null,
// read-only"; used where it is named as a whole ("is gone").
std::string whatWithMode(const Descriptor& d);
// A socket's family and type: "a unix stream socket", "a socket of family 10, type 2".
std::string socketWhat(int family, int type);
// A unix socket's state: "connected", "listening", "unconnected".
std::string socketState(int state);
// What of a socket is shut down: "shut down for receiving", "open both ways".
std::string shutdown(int how);
// A socket's peer: "no peer", "a closed peer", "a peer in the guest", "a peer outside the guest".
std::string peer(SocketFacts::Peer peer);

// The named flags of one of a terminal's mode words (0 input, 1 output, 2 control, 3 local).
std::vector<std::pair<std::uint32_t, std::string>> terminalFlags(int word);
// "input modes", "output modes", "control modes", "local modes".
std::string terminalModes(int word);
// "VMIN".
std::string controlCharacter(std::size_t index);

// A mapping: "8 KiB, rw-s, /dev/zero".
std::string mapping(const Mapping& m);

// "the message queue with key 9977", "the private shared memory segment with id 5".
std::string systemVObject(const SystemVObject& object);

}  // namespace suite::ledger::words
