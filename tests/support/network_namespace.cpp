/*
 * Runs a test's body in a network namespace of its own and drives the ip and tc tools from inside
 * it. inFreshNetworkNamespace calls unshare on a new thread and joins it, so the caller's thread
 * keeps its namespace and any failure comes back as a message. ip and shapeLoopback act on the
 * namespace of whichever thread calls them, so they belong inside the body.
 */
#include "support/network_namespace.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace support {

// The lambda captures `failure` by reference, and the join before the return is what makes reading
// it afterwards valid. The checks run in order (root, unshare, ip); the first that fails sets the
// message and body never runs, so a nullopt return means body was run.
std::optional<std::string> inFreshNetworkNamespace(const std::function<void()>& body) {
    std::optional<std::string> failure;
    std::thread thread([&] {
        if (::geteuid() != 0) {
            failure = "needs root to create a network namespace";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        // The probe also fails when lo is not visible, and any failure here is reported as ip
        // missing.
        if (!ip("link show lo")) {
            failure = "the ip command is not available";
            return;
        }
        body();
    });
    thread.join();
    return failure;
}

bool ip(const std::string& arguments) {
    // std::system hands the line to a shell unquoted, so the arguments must already form a valid
    // shell fragment. With the output discarded, only the exit status tells the result, and a
    // command ended by a signal fails the WIFEXITED test.
    int status = std::system(("ip " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Unclassified traffic falls to the root's default class 1:3, which has no bucket, so only what
// the two u32 filters match is slowed. For port 5000, dport 5000 goes to 1:1 and sport 5000 to
// 1:2, so each direction drains its own bucket.
std::optional<std::string> shapeLoopback(std::uint16_t port, unsigned kbitPerSecond) {
    const auto bucket = " tbf rate " + std::to_string(kbitPerSecond) + "kbit burst 4kb latency 300ms";
    const auto to = " u32 match ip dport " + std::to_string(port) + " 0xffff";
    const auto from = " u32 match ip sport " + std::to_string(port) + " 0xffff";
    // Packets of an Ethernet's size: the bucket never has room for loopback's 64 KiB ones.
    if (!ip("link set lo mtu 1500")) return "the loopback interface's MTU cannot be set";
    for (const std::string& command : {
             std::string("qdisc add dev lo root handle 1: htb default 3"),
             std::string("class add dev lo parent 1: classid 1:1 htb rate 10gbit"),
             std::string("class add dev lo parent 1: classid 1:2 htb rate 10gbit"),
             std::string("class add dev lo parent 1: classid 1:3 htb rate 10gbit"),
             "qdisc add dev lo parent 1:1" + bucket,
             "qdisc add dev lo parent 1:2" + bucket,
             "filter add dev lo parent 1: protocol ip prio 1" + to + " flowid 1:1",
             "filter add dev lo parent 1: protocol ip prio 1" + from + " flowid 1:2",
         }) {
        // The commands run in list order, and the first failure stops the rest while leaving
        // whatever was added before it in place.
        int status = std::system(("tc " + command + " >/dev/null 2>&1").c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "tc " + command + " failed (tc, htb, tbf or u32 missing?)";
    }
    return std::nullopt;
}

}  // namespace support
