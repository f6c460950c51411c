// The `command` adapter: any checkpointer, driven by three shell command templates.
#pragma once

#include <memory>
#include <string>

#include "checkpointer.hpp"

namespace driver {

// The templates of the `command` adapter. Each is run with /bin/sh -c after these
// placeholders are replaced:
//   {guest}    the guest's command line, quoted for the shell (launch only, and needed there)
//   {pid}      the guest's main process (or its lowest-numbered process once that is gone)
//   {pids}     every process of the guest, separated by spaces
//   {images}   the run's image directory, {workdir} the guest's working directory
//   {cycle}    the number of the checkpoint, from 1
// {pid}, {pids} and {cycle} belong to the checkpoint and restart templates. The values
// come quoted for the shell: {images} bare is one word, and so is "{images}/x" or
// '{images}', since inside quotes a value is written escaped for them instead. A
// ${name} is the shell's and stays. makeCommand refuses a template with a
// placeholder it does not have, and a launch template without {guest}.
// The checkpoint and restart commands run inside the guest's PID and IPC namespaces, in
// its working directory, so process ids are the namespace's own and whatever they start
// is killed with the guest. The checkpoint command's output goes to images/checkpoint-N.log.
// The restart command's standard input is /dev/null, and its standard output and error
// are the guest's own open file descriptions, as the guest was started with them (taken
// from it before its exec, and the same in every cycle): the write end of its output
// pipe, or its terminal's slave, read-write, with the access mode, status flags and
// offset the guest's own has, so that a checkpointer can hand them to the restored
// processes as they were. Where the guest's errors go to its output, both are that one.
// A failing command's reason ends with the last of what it wrote: the checkpoint
// command's log, or what came on the guest's error channel while the restart command ran
// (the channel is not redirected for it, so that what it starts inherits the guest's
// own). Both must return (a restart command leaves the restored processes running); a
// non-zero status, or taking longer than `timeout`, fails the guest
// (AdapterSetup::timeout). A checkpointer that leaves the guest running after a dump is
// told to stop it in its checkpoint command, since the driver does not kill it in between.
struct CommandTemplates {
  std::string launch = "exec {guest}";
  std::string checkpoint;
  std::string restart;
};

// Throws std::invalid_argument for templates it cannot run: a checkpoint or restart
// template missing, a placeholder a template does not have, a launch without {guest}.
std::unique_ptr<Checkpointer> makeCommand(const CommandTemplates& templates, const AdapterSetup& setup);

}  // namespace driver
