// Facts about live processes, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace suite::proc {

// The whole of a /proc file, or nullopt when it cannot be read.
std::optional<std::string> readText(const std::string& path);

// A field of /proc/PID/status ("SigBlk", "VmRSS", "Threads"), without its name.
std::optional<std::string> statusField(pid_t pid, const std::string& name);

// The pid of `pid` inside its innermost PID namespace (the last number of the "NSpid"
// line), or 0 when the process is gone.
pid_t namespacePid(pid_t pid);
// Its session's leader inside that namespace (the last number of "NSsid"), 0 when the
// leader is outside it or the process is gone.
pid_t namespaceSession(pid_t pid);

// A signal set field of /proc/PID/status ("SigBlk", "SigCgt", "SigIgn", "SigPnd",
// "ShdPnd") as a bit set: bit (n - 1) stands for signal n.
std::optional<std::uint64_t> signalSet(pid_t pid, const std::string& name);
inline bool contains(std::uint64_t set, int sig) { return (set >> (sig - 1)) & 1u; }

// The thread ids of a process.
std::vector<pid_t> threads(pid_t pid);

// Open descriptors and what each refers to ("/dev/null", "pipe:[123]", ...).
std::map<int, std::string> openFiles(pid_t pid);

// Live processes (zombies included) whose parent is `pid`: read from its threads'
// children files, or, where the kernel has none, from every process's status.
std::vector<pid_t> childrenOf(pid_t pid);

// Every live process (zombies included) below `pid`: its children, theirs and so on, in
// pid order; read from the children files only, nullopt where the kernel has none.
std::optional<std::vector<pid_t>> descendantsOf(pid_t pid);

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or nullopt if gone.
std::optional<char> state(pid_t pid);

// A field of /proc/PID/stat, counted from 1 as in proc(5).
std::optional<std::string> statField(pid_t pid, int field);

// The wait status a zombie will be reaped with (stat field 52).
std::optional<int> zombieStatus(pid_t pid);

// Resident memory in KiB (VmRSS).
std::optional<long> residentKiB(pid_t pid);

// The environment of a process, "NAME=value" each.
std::vector<std::string> environment(pid_t pid);

// The target of /proc/PID/exe.
std::string executable(pid_t pid);

}  // namespace suite::proc
