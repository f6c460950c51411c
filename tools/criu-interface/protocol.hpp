// The channel between the driver's criu checkpointer and the checkpointer interface in a
// guest it launched: two pipes, which velto_launch places at fixed descriptors before it
// runs the guest's program. The guest writes requests on one and reads the answers on
// the other; the driver keeps both of the guest's ends too, so that it can hand them
// back to a restored tree (criu --inherit-fd) exactly as it does the output pipes.
//
// Every message is one line of text, written whole in a single write (far below
// PIPE_BUF, so it never mixes with another):
//
//   guest   hello SEQ                  is the driver there?
//           checkpoint SEQ             save this process's tree and let it carry on
//   driver  welcome SEQ TOKEN GEN      the driver is there; TOKEN is the one it gave at launch
//           taken SEQ GEN              the image is complete; GEN is the new generation
//           restarted SEQ GEN          this process was restored from that image
//           failed SEQ                 no image was made
//
// SEQ counts the guest's requests, so that an answer left over from an earlier request
// (a restore may hand a pipe back with bytes still in it) is told apart and skipped.
// Header only, with no dependency beyond the C library: the interface library, the
// launcher and the driver share it.
#pragma once

#include <cstddef>

namespace velto {

constexpr int requestFd = 1000;  // the guest's end: the write end of the request pipe
constexpr int replyFd = 1001;    // the guest's end: the read end of the answer pipe

// The abstract Unix socket (its name without the leading NUL) on which the driver hands
// velto_launch the guest's ends of the channel, with the token, once it has checked that
// the caller is the guest's main process. velto_launch removes it from the environment.
constexpr char launchSocketVariable[] = "VELTO_LAUNCH_SOCKET";
// Set by velto_launch for the guest: the token the driver's welcome must carry.
constexpr char tokenVariable[] = "VELTO_CHANNEL_TOKEN";

constexpr std::size_t tokenSize = 32;  // hexadecimal digits
constexpr std::size_t maxLine = 128;   // the longest message, newline included

// The restart script the hint names, written into the guest's working directory at each
// checkpoint it asks for.
constexpr char restartScript[] = "velto_restart_script.sh";

}  // namespace velto
