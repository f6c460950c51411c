// Shell scripts standing in for criu, all written by writeFakeCriu: each answers
// --version, and runs commands of the test's own for `criu check`, for a dump (or a
// pre-dump), for a restore and for anything else, with criu's arguments read for them.
// A stand-in can note every call, and can run the real criu for what it does not fake.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "spawn.hpp"

namespace suite::test {

// What a stand-in does. Each of check, dump, restore and others is shell text (bash) run
// with these set from criu's arguments: $mode (the first), $dir (-D), $log (-o), $pid
// (-t), $pidfile (--pidfile), $script (--action-script); "$@" are the arguments as given
// and $real the real criu (see `real`). Each ends the script with its last command's
// status unless it exits itself.
struct FakeCriu {
  std::string version = "echo 'Version: 4.1.1'";  // run for --version
  std::string check = "exit 0";
  std::string dump = "exit 1";  // a dump or a pre-dump
  std::string restore = "exit 1";
  std::string others = "exit 1";  // page-server, lazy-pages, ...
  // Where set, each call's arguments are appended to this file, a line each; the calls of
  // the driver's probe (its image directories are in guest-driver-criu-probe-*), which
  // come before any guest's, are left out.
  std::filesystem::path calls;
  std::string real;  // the real criu's path, as $real
};

// Writes `fake` to `path` as a program its owner can run; the path.
inline std::filesystem::path writeFakeCriu(const std::filesystem::path& path, const FakeCriu& fake) {
  std::ofstream out(path);
  out << "#!/bin/bash\n"
         "# A stand-in for criu, written by a test.\n"
         "real="
      << shellWord(fake.real)
      << "\n"
         "mode=${1:-} dir= log= pid= pidfile= script=\n"
         "args=(\"$@\")\n"
         "for ((i = 1; i < ${#args[@]}; ++i)); do\n"
         "  case ${args[i]} in\n"
         "    -D) dir=${args[i + 1]} ;;\n"
         "    -o) log=${args[i + 1]} ;;\n"
         "    -t) pid=${args[i + 1]} ;;\n"
         "    --pidfile) pidfile=${args[i + 1]} ;;\n"
         "    --action-script) script=${args[i + 1]} ;;\n"
         "  esac\n"
         "done\n";
  if (!fake.calls.empty()) {
    out << "case $dir in */guest-driver-criu-probe-*) ;; *) echo \"$*\" >> " << shellWord(fake.calls.string())
        << " ;; esac\n";
  }
  out << "case $mode in\n"
      << "  --version)\n    " << fake.version << "\n    exit 0 ;;\n"
      << "  check)\n    " << fake.check << "\n    ;;\n"
      << "  dump|pre-dump)\n    " << fake.dump << "\n    ;;\n"
      << "  restore)\n    " << fake.restore << "\n    ;;\n"
      << "  *)\n    " << fake.others << "\n    ;;\n"
      << "esac\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Shell text for a fake's dump: the log says criu waits for a task to trap, as criu does
// where hardware breakpoints never fire, and the dump hangs there; unless `unlessNoBreakpoints`
// and criu runs without them (CRIU_FAULT=130), when the real criu dumps.
inline std::string dumpHangingAtTrap(bool unlessNoBreakpoints) {
  std::string hang =
      "mkdir -p \"$dir\"\n"
      "    printf '(00.050) Warn  (compel/arch/x86/src/lib/infect.c:418): Will restore 3 with interrupted "
      "system call\\n(00.051) Waiting for 3 to trap\\n' >> \"$dir/$log\"\n"
      "    exec sleep 600";
  if (!unlessNoBreakpoints) return hang;
  return "if [ \"${CRIU_FAULT:-}\" = 130 ]; then exec \"$real\" \"$@\"; fi\n    " + hang;
}

}  // namespace suite::test
