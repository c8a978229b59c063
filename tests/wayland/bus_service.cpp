/*
 * Runs a private D-Bus daemon and test programs as child processes, and drives sd-bus connections
 * from a thread of their own. Program spawns a command with a merged environment and its output in
 * a log; stop() sends SIGTERM, then SIGKILL if needed, and waits for what the child started.
 * PrivateBus writes a bus configuration, starts dbus-daemon through a Program and polls its socket
 * until a connection is accepted. BusService queues work under a mutex for its loop thread, and
 * run() blocks the caller until that work has run and the bus is flushed.
 */
#include "wayland/bus_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "support/process_tree.hpp"

extern char** environ;

namespace wayland_test {

std::map<std::string, std::string> readStringOptions(sd_bus_message* message, const OtherOption& other) {
    std::map<std::string, std::string> options;
    // When the message is not at an a{sv} array, the result is an empty map.
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return options;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(message, "s", &key);
        const char* contents = nullptr;
        char type = 0;
        sd_bus_message_peek_type(message, &type, &contents);
        if (contents && std::string(contents) == "s") {
            const char* value = nullptr;
            sd_bus_message_read(message, "v", "s", &value);
            // A null string is stored as empty, and a repeated key keeps its last value.
            options[key] = value ? value : "";
        } else if (!(other && contents && other(key ? key : "", contents))) {
            // The variant is skipped only when there is no handler or the handler returned false.
            // A handler that returns true must read the whole variant itself, because nothing else
            // moves the cursor past it before the entry is exited.
            sd_bus_message_skip(message, "v");
        }
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    return options;
}

Program::Program(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
                 const std::filesystem::path& log) {
    // The test's own environment comes first and `environment` overrides it key by key. For
    // example, PATH=/usr/bin in environ with {PATH: "/x"} gives PATH=/x. Entries without '=' are
    // dropped.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> pairs;
    for (const auto& [key, value] : merged) pairs.push_back(key + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into `pairs` and `args`, so those must stay alive until posix_spawnp
    // returns.
    for (auto& pair : pairs) envp.push_back(pair.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null, stdout truncates the log (mode 0600), and stderr is duplicated onto
    // stdout, so both streams end up in the log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // On failure pid_ is -1: running() then returns false, stop() returns -1 and the destructor
    // does nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
    if (pid_ > 0 && !reaped_) stop();
}

bool Program::running() {
    if (pid_ <= 0 || reaped_) return false;
    // This reaps without blocking and keeps status_ for stop() to read the exit code.
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

int Program::stop(int seconds) {
    if (pid_ <= 0) return -1;
    // What it started (a bus's services) goes down with it, before the test's folder goes.
    std::vector<support::ProcessId> started;
    const auto waitForWhatItStarted = [&] { support::waitForEnd(started, std::chrono::seconds(5)); };
    if (!reaped_) {
        // Descendants are listed before the signal, while they still sit below pid_. If running()
        // already reaped the child, this list stays empty and nothing else is waited for.
        started = support::descendantsOf(pid_);
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        // The child is polled every 20 ms until the deadline, so the default 10 seconds means
        // about 500 polls.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
            if (!reaped_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The child is still alive after the deadline, so it is killed, reaped with a blocking
        // wait, and reported as -1.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            waitForWhatItStarted();
            return -1;
        }
    }
    waitForWhatItStarted();
    // A child ended by a signal is not WIFEXITED, so it also gives -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

PrivateBus::PrivateBus(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    auto socket = folder_ / "bus";
    address_ = "unix:path=" + socket.string();
    // The first configuration has no session service directories, so nothing can be activated
    // until offerSessionServices.
    writeConfiguration(false);
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (folder_ / "bus.conf").string()},
        std::map<std::string, std::string>{}, folder_ / "dbus.log");
    // The socket file appears when the daemon binds it, a moment before it listens: a client
    // connecting in between is refused. Started means a connection is taken.
    for (int i = 0; i < 200 && !started_; ++i) {
        // This tries up to 200 times, 20 ms apart (about 4 s). If the daemon never accepts a
        // connection, started_ stays false.
        started_ = acceptsConnections(socket);
        if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PrivateBus::~PrivateBus() {
    if (!daemon_) return;
    // Bus clients are listed only on a started bus, and before the daemon stops, so they can be
    // waited for afterwards.
    const auto clients = started_ ? support::busClients(address_) : std::vector<support::ProcessId>{};
    daemon_->stop();
    support::waitForEnd(clients, std::chrono::seconds(5));
}

void PrivateBus::writeConfiguration(bool sessionServices) const {
    // A session-type bus listens only on this folder's socket, uses EXTERNAL auth, and lets anyone
    // send, own any name and eavesdrop.
    std::ofstream(folder_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                           "<busconfig><type>session</type><listen>"
                                        << address_ << "</listen><auth>EXTERNAL</auth>"
                                        << (sessionServices ? "<standard_session_servicedirs/>" : "")
                                        << "<policy context=\"default\">"
                                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                           "<allow own=\"*\"/></policy></busconfig>\n";
}

bool PrivateBus::offerSessionServices(const std::map<std::string, std::string>& environment) {
    // The configuration is rewritten first, so that ReloadConfig picks up the service directories.
    // Each step below is chained with `done &&`, so the first failure skips the rest and makes the
    // result false.
    writeConfiguration(true);
    BusService client(address_);
    // An unconnected client makes run() do nothing, so the result is false.
    bool done = client.connected();
    client.run([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        done = done && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "ReloadConfig", &error, nullptr, "") >= 0;
        sd_bus_error_free(&error);
        sd_bus_message* call = nullptr;
        done = done && sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "UpdateActivationEnvironment") >= 0;
        done = done && sd_bus_message_open_container(call, 'a', "{ss}") >= 0;
        for (const auto& [key, value] : environment) {
            done = done && sd_bus_message_append(call, "{ss}", key.c_str(), value.c_str()) >= 0;
        }
        done = done && sd_bus_message_close_container(call) >= 0;
        done = done && sd_bus_call(bus, call, 0, &error, nullptr) >= 0;
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
    });
    return done;
}

bool PrivateBus::acceptsConnections(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = socket.string();
    // A path that cannot fit with its terminator in sun_path is never tried; the copy includes the
    // terminating null.
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The connection is only a probe, and it is closed at once either way.
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

std::string PrivateBus::log() const { return fileText(folder_ / "dbus.log"); }

BusService::BusService(const std::string& address) {
    sd_bus* bus = nullptr;
    // If any step fails, bus_ stays null and no thread starts, so connected() is false and run()
    // returns without running anything.
    if (sd_bus_new(&bus) < 0) return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    bus_ = bus;
    thread_ = std::thread([this] { loop(); });
}

BusService::~BusService() {
    if (!bus_) return;
    {
        std::lock_guard lock(mutex_);
        // stop_ is only checked at the top of each loop pass, so join waits for the current pass
        // to finish.
        stop_ = true;
    }
    thread_.join();
    // The connection is closed only after the thread that uses it has ended.
    sd_bus_flush_close_unref(bus_);
}

void BusService::loop() {
    for (;;) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            // Swapping takes the whole queue, so queued work runs without holding the mutex and
            // run() can queue more meanwhile.
            work.swap(queue_);
        }
        for (auto& item : work) item();
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        // The timeout is in microseconds, so each pass waits at most 5 ms. That is how new work
        // and stop_ are noticed without any wakeup.
        sd_bus_wait(bus_, 5000);
    }
}

// Must not be called from the service's own thread, because the queued item could never run while
// this waits. The item captures `work` and `done` by reference, which holds only because this
// waits for it.
void BusService::run(const std::function<void(sd_bus*)>& work) {
    if (!bus_) return;
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back([&] {
            work(bus_);
            sd_bus_flush(bus_);
            done.set_value();
        });
    }
    finished.wait();
}

bool BusService::own(const std::string& name) {
    int result = -1;
    // With flags 0 the result is negative when the request fails.
    run([&](sd_bus* bus) { result = sd_bus_request_name(bus, name.c_str(), 0); });
    return result >= 0;
}

bool BusService::hasOwner(const std::string& name) {
    int owned = 0;
    run([&](sd_bus* bus) {
        sd_bus_message* reply = nullptr;
        // If the call fails, `owned` stays 0, so an unreachable bus reads as "no owner".
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0) {
            sd_bus_message_read(reply, "b", &owned);
        }
        sd_bus_message_unref(reply);
    });
    return owned != 0;
}

std::string BusService::uniqueName() {
    std::string name;
    run([&](sd_bus* bus) {
        const char* unique = nullptr;
        // An unconnected service or a failed lookup gives an empty name.
        if (sd_bus_get_unique_name(bus, &unique) >= 0 && unique) name = unique;
    });
    return name;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string kglobalaccelProgram() {
    // Returns the first of the two fixed paths that is executable.
    for (const char* program : {"/usr/bin/kglobalaccel5", "/usr/lib/x86_64-linux-gnu/libexec/kglobalacceld"}) {
        if (::access(program, X_OK) == 0) return program;
    }
    return {};
}

}  // namespace wayland_test
