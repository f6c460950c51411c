// The names of the fields of the results' JSON, each given once: toJson writes them,
// fromJson reads them back, and the other readers and writers of results files (the rates
// of a repeated run, a comparison) take them from here. A name that is the same in several
// places ("seed": the results', a run's, a guest's) is one field.
#pragma once

namespace driver::field {

// The results.
inline constexpr const char* date = "date";
inline constexpr const char* driverVersion = "driverVersion";
inline constexpr const char* checkpointer = "checkpointer";
inline constexpr const char* checkpointerVersion = "checkpointerVersion";
inline constexpr const char* cycles = "cycles";
inline constexpr const char* seed = "seed";
inline constexpr const char* command = "command";
inline constexpr const char* shard = "shard";
inline constexpr const char* seconds = "seconds";
inline constexpr const char* mode = "mode";
inline constexpr const char* at = "at";
inline constexpr const char* fault = "fault";
inline constexpr const char* unavailable = "unavailable";
inline constexpr const char* passed = "passed";
inline constexpr const char* failed = "failed";
inline constexpr const char* guests = "guests";
inline constexpr const char* platform = "platform";
inline constexpr const char* otherPlatforms = "otherPlatforms";
inline constexpr const char* runs = "runs";
inline constexpr const char* repeatSeeds = "repeatSeeds";
inline constexpr const char* rates = "rates";

// A run of a merge ("runs"), an input's platform ("otherPlatforms").
inline constexpr const char* commands = "commands";
inline constexpr const char* shards = "shards";
inline constexpr const char* missingShards = "missingShards";
inline constexpr const char* from = "from";

// The platform.
inline constexpr const char* kernel = "kernel";
inline constexpr const char* processors = "processors";
inline constexpr const char* online = "online";
inline constexpr const char* usable = "usable";
inline constexpr const char* hypervisor = "hypervisor";
inline constexpr const char* criu = "criu";
inline constexpr const char* criuPath = "criuPath";
inline constexpr const char* criuRelease = "criuRelease";
inline constexpr const char* breakpoints = "breakpoints";
inline constexpr const char* workaround = "workaround";
inline constexpr const char* probe = "probe";

// A guest.
inline constexpr const char* name = "name";
inline constexpr const char* verdict = "verdict";
inline constexpr const char* reason = "reason";
inline constexpr const char* progress = "progress";
inline constexpr const char* minProgress = "minProgress";
inline constexpr const char* known = "known";
inline constexpr const char* repetition = "repetition";
inline constexpr const char* dumpMs = "dumpMs";
inline constexpr const char* restoreMs = "restoreMs";
inline constexpr const char* checkpoints = "checkpoints";
inline constexpr const char* soak = "soak";
inline constexpr const char* kept = "kept";
inline constexpr const char* output = "output";
inline constexpr const char* errors = "errors";

// A checkpoint of a guest.
inline constexpr const char* cycle = "cycle";
inline constexpr const char* momentMs = "momentMs";
inline constexpr const char* drawnMs = "drawnMs";
inline constexpr const char* process = "process";
inline constexpr const char* detail = "detail";
inline constexpr const char* pagesWritten = "pagesWritten";
inline constexpr const char* inspectBeforeMs = "inspectBeforeMs";
inline constexpr const char* inspectAfterMs = "inspectAfterMs";
inline constexpr const char* preDumps = "preDumps";
inline constexpr const char* ms = "ms";
inline constexpr const char* copy = "copy";
inline constexpr const char* restored = "restored";

// A soak's figures ("start", "end").
inline constexpr const char* start = "start";
inline constexpr const char* end = "end";
inline constexpr const char* descriptors = "descriptors";
inline constexpr const char* threads = "threads";
inline constexpr const char* residentKiB = "residentKiB";
inline constexpr const char* zombies = "zombies";

// A rate of a repeated run ("rates"), and its reasons.
inline constexpr const char* reasons = "reasons";
inline constexpr const char* count = "count";
inline constexpr const char* varies = "varies";

}  // namespace driver::field
