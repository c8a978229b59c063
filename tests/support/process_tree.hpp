#pragma once
// The programs a test's program started in turn (a panel's plugins) and the services its session
// bus activated, found through /proc and the bus. A service still going down when the test
// removes its folder would write there, or hold a mount there (the document portal's), so the
// fixtures that end such a program or bus wait for those as well.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A process as seen at one moment: its id and its start time, so that an id the system hands to
// another process later is never taken for it.
struct ProcessId {
    pid_t pid = -1;
    unsigned long long startTime = 0;
    bool operator==(const ProcessId&) const = default;
};

// The process with that id now, if there is one.
std::optional<ProcessId> processWithId(pid_t pid);
// Every process descended from `pid` now (its children, theirs, and so on), not `pid` itself.
std::vector<ProcessId> descendantsOf(pid_t pid);
// The processes connected to the bus at `address` now, other than this one, with what each has
// started. A bus starts the services it activates as orphans, so they are no descendants of
// the bus daemon; asking the bus finds them.
std::vector<ProcessId> busClients(const std::string& address);
// Whether it still runs; a zombie has ended.
bool stillRuns(const ProcessId& process);
// Waits at most `limit` for each of `processes` to end by itself, then sends those still running
// SIGTERM and, after another `limit`, SIGKILL. Returns the ones that had to be signalled.
std::vector<ProcessId> waitForEnd(const std::vector<ProcessId>& processes, std::chrono::milliseconds limit);

}  // namespace support
