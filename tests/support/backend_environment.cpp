#include "support/backend_environment.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "app/backend_config.hpp"

namespace support {

TemporaryFolder::TemporaryFolder() {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kestro-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    // A program the test started may still be writing its last files here as it ends (a service
    // the bus started, a child being stopped), so that one removal finds the folder not empty:
    // it is tried again for a while, and what stays is named, since the run counts it as left.
    std::error_code error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::filesystem::remove_all(path_, error), error && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error) std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), error.message().c_str());
}

void BackendEnvironment::storeCredential(const std::string& credential) {
    std::istringstream in(credential);
    kestro::storeCredentialFromStream(in, defaults);
}

}  // namespace support
