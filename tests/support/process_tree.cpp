/*
 * Finds processes through /proc and the session bus, and waits for them to end, signalling them if
 * it has to. A process is known by its pid together with its start time from /proc/<pid>/stat, so
 * a reused pid reads as a different process. readStat is the one parser that every lookup here
 * goes through. descendantsOf walks a parent-to-children map built from one scan of /proc.
 * busClients asks the bus for each peer's pid and adds that pid's descendants. waitForEnd polls
 * stillRuns, then escalates from SIGTERM to SIGKILL.
 */
#include "support/process_tree.hpp"

#include <dirent.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace support {

namespace {

// readStat returns this only once the start time has been read, so the defaults never reach a
// caller.
struct StatLine {
    pid_t parent = -1;
    char state = '?';
    unsigned long long startTime = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid ...", the start time its 22nd field. The name may
// hold spaces and parentheses, so the fields are read after its last ')'.
std::optional<StatLine> readStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the ')' the stream begins with the state (field 3) and then the parent (field 4).
    std::istringstream fields(text.substr(close + 1));
    StatLine line;
    std::string skipped;
    if (!(fields >> line.state >> line.parent)) return std::nullopt;
    // Fields 5 to 21 come between the parent and the start time.
    for (int field = 5; field <= 21; ++field) fields >> skipped;
    // A line that ran out while the fields were skipped fails here too, so a truncated stat yields
    // nullopt.
    if (!(fields >> line.startTime)) return std::nullopt;
    return line;
}

// Every process's parent, as far as /proc shows them now.
std::multimap<pid_t, ProcessId> childrenByParent() {
    std::multimap<pid_t, ProcessId> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // strtol with the end check keeps only entries named wholly by digits, and skips names
        // such as self.
        if (pid <= 0 || *end != '\0') continue;
        // A process that ended between readdir and the read of its stat is left out.
        if (auto line = readStat(static_cast<pid_t>(pid))) {
            children.emplace(line->parent, ProcessId{static_cast<pid_t>(pid), line->startTime});
        }
    }
    ::closedir(proc);
    return children;
}

}  // namespace

// Pairs the pid with the start time read now, or nullopt when its stat cannot be read.
std::optional<ProcessId> processWithId(pid_t pid) {
    auto line = readStat(pid);
    if (!line) return std::nullopt;
    return ProcessId{pid, line->startTime};
}

// Walks the snapshot depth first, recording each child and queuing it to be expanded in turn. With
// 10→{11,12} and 12→{13}, a call for 10 pops 10 and adds 11 and 12, then pops 12 and adds 13,
// giving 11, 12, 13.
std::vector<ProcessId> descendantsOf(pid_t pid) {
    const auto children = childrenByParent();
    std::vector<ProcessId> found;
    std::vector<pid_t> parents{pid};
    // A process cannot be its own ancestor, but /proc is read in passing: the bound keeps a
    // reading taken mid-change from going round for ever.
    while (!parents.empty() && found.size() < children.size()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            found.push_back(child->second);
            parents.push_back(child->second.pid);
        }
    }
    return found;
}

// Only unique names, those starting with ':', are kept, and each of them belongs to one
// connection. The client's own name and this process's pid are skipped, so the caller never
// appears in the result.
std::vector<ProcessId> busClients(const std::string& address) {
    std::vector<ProcessId> found;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return found;
    char** names = nullptr;
    // The steps are chained so that the first failure skips the listing. The method-call timeout
    // is given in microseconds, so this is two seconds.
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_set_method_call_timeout(bus, 2'000'000) >= 0 && sd_bus_start(bus) >= 0 &&
        sd_bus_list_names(bus, &names, nullptr) >= 0 && names) {
        const char* self = nullptr;
        sd_bus_get_unique_name(bus, &self);
        for (char** name = names; *name; ++name) {
            if ((*name)[0] != ':' || (self && std::string(*name) == self)) continue;
            sd_bus_creds* creds = nullptr;
            pid_t pid = 0;
            if (sd_bus_get_name_creds(bus, *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
                sd_bus_creds_get_pid(creds, &pid) >= 0 && pid > 0 && pid != ::getpid()) {
                if (auto process = processWithId(pid)) {
                    found.push_back(*process);
                    // The bus knows only the process that connected, so anything that process
                    // started is found through /proc.
                    for (const auto& started : descendantsOf(pid)) found.push_back(started);
                }
            }
            // This runs for every unique name, whether or not the lookup succeeded.
            sd_bus_creds_unref(creds);
        }
    }
    // The caller owns both the name list and its strings, so both are freed on every path once the
    // list was filled.
    if (names) {
        for (char** name = names; *name; ++name) std::free(*name);
        std::free(names);
    }
    sd_bus_flush_close_unref(bus);
    return found;
}

// A differing start time means another process now holds the id, so the one asked about counts as
// ended. The Z (zombie) and X (dead) states count as ended too.
bool stillRuns(const ProcessId& process) {
    auto line = readStat(process.pid);
    return line && line->startTime == process.startTime && line->state != 'Z' && line->state != 'X';
}

// Runs in three phases: up to `limit` to end unprompted, SIGTERM and up to `limit` again, then
// SIGKILL and up to one second. The result lists those still running after the first phase, even
// if SIGTERM then ended them.
std::vector<ProcessId> waitForEnd(const std::vector<ProcessId>& processes, std::chrono::milliseconds limit) {
    auto running = [&] {
        std::vector<ProcessId> left;
        for (const auto& process : processes) {
            if (stillRuns(process)) left.push_back(process);
        }
        return left;
    };
    auto waitUpTo = [&](std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        auto left = running();
        // Polls every 20 ms and rebuilds the list after each sleep, so a process drops out as soon
        // as it is seen ended.
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = running();
        }
        return left;
    };
    auto signalled = waitUpTo(limit);
    if (signalled.empty()) return signalled;
    for (const auto& process : signalled) {
        // stillRuns is checked again just before each kill, so a process that ended meanwhile is
        // not signalled through a pid that may now be another's.
        if (stillRuns(process)) ::kill(process.pid, SIGTERM);
    }
    for (const auto& process : waitUpTo(limit)) {
        if (stillRuns(process)) ::kill(process.pid, SIGKILL);
    }
    waitUpTo(std::chrono::seconds(1));  // SIGKILL takes a moment too
    return signalled;
}

}  // namespace support
