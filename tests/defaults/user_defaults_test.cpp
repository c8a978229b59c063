/*
 * Tests a settings store kept as one JSON file through its calls and the files it leaves on disk:
 * value kinds across reopening, owner-only permissions, files that are corrupt, too deep, too
 * large or unreadable, writers killed mid-write or racing, full-disk failures, leftover
 * temporaries, planted links and text that is not UTF-8. The fixture gives each test its own
 * temporary folder and helpers to read, plant and list the files beside the store. Complaints
 * gathers standard error and the log sink together, and FileSizeLimit lowers RLIMIT_FSIZE so
 * writes fail as on a full disk. Several tests open more than one store on the same path to check
 * that one store sees and keeps another's writes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/user_defaults.hpp"
#include "platform/desktop/system_logger.hpp"
#include "support/backend_environment.hpp"

namespace {

namespace fs = std::filesystem;
// The mode the store's file must end with: read and write for the owner, nothing for group or
// others.
constexpr auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Each test gets a fresh TemporaryFolder, so the store's path and its folder start out absent.
class UserDefaultsTest : public ::testing::Test {
protected:
    fs::path file() const { return folder.path() / "kestro" / "defaults.json"; }
    // fs::path(file()) is a copy, so += appends ".corrupt" to the file name itself, giving
    // defaults.json.corrupt, where the store moves a file it could not parse.
    fs::path aside() const { return fs::path(file()) += ".corrupt"; }

    // Reads the whole file as bytes; a missing file gives an empty string, since the stream simply
    // fails.
    std::string text(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Creates the parent folders first, so it can plant files where the store has not yet written
    // anything.
    void write(const fs::path& path, const std::string& content) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // The temporary files of writers next to the store.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        // directory_iterator throws if the folder is missing, so call this only after the store
        // has written at least once.
        for (auto& entry : fs::directory_iterator(file().parent_path())) {
            auto name = entry.path().filename().string();
            // Only this prefix counts: a temporary of another file, such as other.json.tmp-, is
            // left out.
            if (name.starts_with("defaults.json.tmp-")) names.push_back(name);
        }
        // Sorted so the result can be compared with an expected list whatever order the directory
        // returns.
        std::sort(names.begin(), names.end());
        return names;
    }

    support::TemporaryFolder folder;
};

// What the store says on standard error and in the system log while it lives.
struct Complaints {
    // Capture starts at construction, so only what is printed while this object lives is
    // collected.
    Complaints() { ::testing::internal::CaptureStderr(); }
    ~Complaints() {
        // Ends a capture nobody read, so it never outlives the object.
        if (!collected) ::testing::internal::GetCapturedStderr();
    }
    // The lines printed so far (ends the capture).
    std::vector<std::string> printed() {
        // Call this once: it ends the capture, and a second call would ask for a capture no longer
        // running.
        collected = true;
        std::vector<std::string> lines;
        std::istringstream in(::testing::internal::GetCapturedStderr());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<platform::LogRecord> logged;
    // Declared after logged, and members are built in declaration order, so logged exists before
    // the sink can deliver a record.
    platform::ScopedLogSink sink{[this](const platform::LogRecord& record) { logged.push_back(record); }};
    bool collected = false;
};

// A pid that no process has: a child that has been reaped.
pid_t deadProcess() {
    pid_t child = ::fork();
    // The child exits at once without running any of the parent's cleanup.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // Reaped, so the pid belongs to no process until the system hands it out again.
    return child;
}

// A file size limit that makes every write past `bytes` fail as on a full disk (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // test process.
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        // Starting from a copy keeps the hard limit; only the soft limit is lowered.
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is restored before the handler, so no write can exceed a lowered limit while
    // SIGXFSZ is handled by the old handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    sighandler_t previousHandler_;
};

TEST_F(UserDefaultsTest, ValuesKeepTheirKindsAcrossReopening) {
    {
        platform::UserDefaults store(file());
        store.set("name", "kestro");
        store.set("count", 3);
        store.set("ratio", 2.5);
        // Stored as a double; integer() still reads it back as 4 below because its value is whole,
        // while 2.5 gives nullopt.
        store.set("whole", 4.0);
        store.set("on", true);
        store.set("gone", "soon");
        store.remove("gone");
    }
    platform::UserDefaults store(file());
    EXPECT_EQ(store.string("name"), "kestro");
    EXPECT_EQ(store.integer("count"), 3);
    EXPECT_EQ(store.number("count"), 3.0);
    EXPECT_EQ(store.number("ratio"), 2.5);
    EXPECT_EQ(store.integer("ratio"), std::nullopt);
    EXPECT_EQ(store.integer("whole"), 4);
    EXPECT_EQ(store.boolean("on"), true);
    EXPECT_EQ(store.string("count"), std::nullopt);
    EXPECT_EQ(store.boolean("name"), std::nullopt);
    EXPECT_FALSE(store.contains("gone"));
    // Five keys, because "gone" was removed before the store closed.
    EXPECT_EQ(store.keys().size(), 5u);
}

TEST_F(UserDefaultsTest, FileIsPrivateToItsOwner) {
    // The temporary store closes at once; a single write must create both the folder and the file.
    platform::UserDefaults(file()).set("credential", "secret");
    EXPECT_EQ(fs::status(file()).permissions(), ownerOnly);
    // The folder is made owner_all (0700).
    EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);
    // No temporary or lock files are left next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
    fs::create_directories(file().parent_path());
    // Truncated JSON that cannot parse.
    std::ofstream(file()) << "{\"half\": ";
    platform::UserDefaults store(file());
    EXPECT_TRUE(store.keys().empty());
    std::ifstream in(aside());
    // The file moved aside keeps the bytes exactly as they were.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"half\": ");

    store.set("fresh", 1);
    // The store stays usable after moving a file aside; the next write makes a new file.
    EXPECT_EQ(platform::UserDefaults(file()).integer("fresh"), 1);
}

// Each round forks a child that rewrites 64 KiB values over 50 keys without end, so any kill is
// likely to land mid-write; the delays of 20, 35, up to 95 ms vary where it lands.
TEST_F(UserDefaultsTest, FileSurvivesAWriterKilledMidWrite) {
    platform::UserDefaults(file()).set("before", "kept");
    const std::string bulk(64 * 1024, 'x');
    for (int round = 0; round < 6; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::UserDefaults store(file());
            for (long i = 0;; ++i) store.set("key" + std::to_string(i % 50), bulk + std::to_string(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child died by the signal, not by exiting, so the write it was doing was cut off.
        ASSERT_TRUE(WIFSIGNALED(status));

        platform::UserDefaults reopened(file());
        // No file moved aside means the reopened file parsed: a kill never leaves a half-written
        // store file.
        ASSERT_FALSE(fs::exists(aside())) << "round " << round;
        EXPECT_EQ(reopened.string("before"), "kept");
        EXPECT_EQ(fs::status(file()).permissions(), ownerOnly);
        // The killed writer's half-written copy goes with the next write.
        reopened.set("round", round);
        // The killed child's pid is no longer alive, so its temporary is removed by this write.
        EXPECT_EQ(temporaries(), std::vector<std::string>{}) << "round " << round;
    }
}

TEST_F(UserDefaultsTest, TwoThreadsWritingDifferentKeysLoseNeither) {
    // Through one store shared by both threads, and through a store of each thread's own (as two
    // processes would).
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one store" : "a store each");
        // Fewer writes each when every thread has its own store, since each of those writes must
        // also merge the other's changes from the file.
        const int perThread = shared ? 150 : 60;
        // Removed so the key count starts from zero in both passes.
        fs::remove(file());
        platform::UserDefaults common(file());
        auto writer = [&](std::string prefix) {
            std::optional<platform::UserDefaults> own;
            if (!shared) own.emplace(file());
            // Picks the shared store or this thread's own one for the whole loop.
            auto& store = shared ? common : *own;
            for (int i = 0; i < perThread; ++i) store.set(prefix + std::to_string(i), i);
        };
        std::thread first(writer, "a");
        std::thread second(writer, "b");
        first.join();
        second.join();

        platform::UserDefaults reopened(file());
        // 2 × perThread keys: no write by either thread was lost to the other.
        EXPECT_EQ(reopened.keys().size(), 2u * perThread);
        for (int i = 0; i < perThread; ++i) {
            EXPECT_EQ(reopened.integer("a" + std::to_string(i)), i);
            EXPECT_EQ(reopened.integer("b" + std::to_string(i)), i);
        }
    }
}

TEST_F(UserDefaultsTest, StoresSharingAFileSeeAndKeepEachOthersWrites) {
    // As when `kestro --set-credential` runs beside the tray application.
    platform::UserDefaults app(file());
    app.set("streak", 1);
    platform::UserDefaults tool(file());
    tool.set("credential", "fresh");
    EXPECT_EQ(app.string("credential"), "fresh");
    // If app wrote back the picture it held before tool's write, "credential" would vanish from
    // the file.
    app.set("streak", 2);  // must not write back its older picture of the file
    EXPECT_EQ(platform::UserDefaults(file()).string("credential"), "fresh");
    tool.remove("streak");
    // A removal made through another store is seen here too.
    EXPECT_FALSE(app.contains("streak"));
    EXPECT_EQ(app.keys(), std::vector<std::string>{"credential"});
}

TEST_F(UserDefaultsTest, FilesOfEarlierVersionsReadWithTheirKinds) {
    // Indented, with a nested entry of another kind that a rewrite keeps.
    write(file(), "{\n  \"Kestro_StreakCount\": 3,\n  \"credential\": \"k-1\",\n  \"ratio\": 0.5,\n"
                  "  \"whole\": 4.0,\n  \"big\": 18446744073709551615,\n  \"on\": false,\n"
                  "  \"other\": {\"list\": [1, [2, {\"deep\": null}]]}\n}\n");
    platform::UserDefaults store(file());
    EXPECT_EQ(store.integer("Kestro_StreakCount"), 3);
    EXPECT_EQ(store.string("credential"), "k-1");
    EXPECT_EQ(store.number("ratio"), 0.5);
    EXPECT_EQ(store.value("whole"), platform::UserDefaults::Value(4.0));
    // 18446744073709551615 (2^64 − 1) does not fit a signed 64-bit integer, so it reads as a
    // number (a double).
    EXPECT_EQ(store.number("big"), 18446744073709551615.0);
    EXPECT_EQ(store.boolean("on"), false);
    // The nested object has no Value kind, so value() gives nullopt while contains() still sees
    // the key.
    EXPECT_EQ(store.value("other"), std::nullopt);
    EXPECT_TRUE(store.contains("other"));

    store.set("Kestro_StreakCount", 4);
    platform::UserDefaults reopened(file());
    EXPECT_EQ(reopened.integer("Kestro_StreakCount"), 4);
    EXPECT_EQ(reopened.value("whole"), platform::UserDefaults::Value(4.0));
    // The rewrite keeps the nested entry, written compactly.
    EXPECT_NE(text(file()).find(R"("other":{"list":[1,[2,{"deep":null}]]})"), std::string::npos) << text(file());
}

TEST_F(UserDefaultsTest, WritesCarryNoIndentation) {
    platform::UserDefaults store(file());
    store.set("a", 1);
    store.set("b", "two");
    // Keys in order, no spaces or indentation, and one trailing newline.
    EXPECT_EQ(text(file()), "{\"a\":1,\"b\":\"two\"}\n");
}

TEST_F(UserDefaultsTest, NestingBeyondTheBoundMakesTheFileCorrupt) {
    // depth brackets opened and then closed, for example 2 gives "[[]]".
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    struct Case {
        const char* name;
        std::size_t depth;  // of the array under "deep"; the file's object adds one more
        bool kept;
    };
    // maxNestingDepth − 1 arrays plus the enclosing object reach exactly the bound and are kept;
    // one more makes the file corrupt; 50000 checks that very deep input is turned away like any
    // other corrupt file.
    for (const Case& c : {Case{"within the bound", platform::UserDefaults::maxNestingDepth - 1, true},
                          Case{"one past the bound", platform::UserDefaults::maxNestingDepth, false},
                          Case{"tens of thousands deep", 50000, false}}) {
        SCOPED_TRACE(c.name);
        // Removes the whole folder so a file moved aside by the previous case does not count for
        // this one.
        fs::remove_all(file().parent_path());
        const std::string content = R"({"credential":"k","deep":)" + nested(c.depth) + "}";
        write(file(), content);
        platform::UserDefaults store(file());
        EXPECT_EQ(store.contains("credential"), c.kept);
        EXPECT_EQ(fs::exists(aside()), !c.kept);
        if (!c.kept) {
            EXPECT_EQ(text(aside()), content);
        }

        // Later writes stay small and the store stays usable.
        store.set("after", 1);
        // When the file was moved aside, the new one holds only "after"; when kept, it holds the
        // content plus ,"after":1 and a newline, which fits in the 16 spare bytes.
        EXPECT_LE(fs::file_size(file()), content.size() + 16);
        EXPECT_EQ(platform::UserDefaults(file()).integer("after"), 1);
    }
}

TEST_F(UserDefaultsTest, AFailedWriteUndoesItsChangeAndIsReportedOnce) {
    platform::UserDefaults store(file());
    store.set("kept", "old");
    store.set("padding", std::string(1000, 'p'));  // room in the limit below for what is printed
    const std::string before = text(file());
    Complaints complaints;
    {
        // Nothing larger than the file as it is can be written: a full disk.
        FileSizeLimit full(before.size());
        EXPECT_THROW(store.set("kept", std::string(4096, 'n')), std::system_error);
        EXPECT_THROW(store.set("fresh", std::string(4096, 'f')), std::system_error);
        // Both failed writes are undone in memory: "kept" keeps its old value and "fresh" never
        // appears.
        EXPECT_EQ(store.string("kept"), "old");
        EXPECT_FALSE(store.contains("fresh"));
    }
    // The file's bytes are untouched, and no temporary is left behind.
    EXPECT_EQ(text(file()), before);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    store.set("fresh", 2);
    EXPECT_EQ(platform::UserDefaults(file()).integer("fresh"), 2);
    EXPECT_EQ(platform::UserDefaults(file()).string("kept"), "old");

    auto printed = complaints.printed();
    // Two failed writes, yet only one line printed: the failure is reported once.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_NE(printed[0].find(file().string()), std::string::npos) << printed[0];
    ASSERT_EQ(complaints.logged.size(), 1u);
    // The same message also goes to the system log, at error level.
    EXPECT_EQ(complaints.logged[0].message, printed[0]);
    EXPECT_EQ(complaints.logged[0].level, platform::LogLevel::error);
}

TEST_F(UserDefaultsTest, AFailedRemovalPutsTheValueBack) {
    platform::UserDefaults store(file());
    store.set("first", 1);
    store.set("second", "two");
    std::vector<platform::LogRecord> logged;
    platform::ScopedLogSink sink([&](const platform::LogRecord& record) { logged.push_back(record); });
    // A config folder that cannot hold a new file: a file stands where it should be made.
    fs::path blocked = folder.path() / "blocked" / "defaults.json";
    // Writes a file named "blocked", so the store's folder blocked/ cannot be created.
    write(blocked.parent_path(), "not a folder");
    platform::UserDefaults nowhere(blocked);
    EXPECT_THROW(nowhere.set("any", 1), std::system_error);
    // The failed set is not kept in memory either.
    EXPECT_FALSE(nowhere.contains("any"));
    {
        // A one-byte limit makes the rewrite after the removal fail.
        FileSizeLimit full(1);
        EXPECT_THROW(store.remove("first"), std::system_error);
    }
    EXPECT_EQ(store.integer("first"), 1);
    EXPECT_EQ(store.keys().size(), 2u);
    // Two records: one from nowhere's failed set, one from store's failed removal.
    EXPECT_EQ(logged.size(), 2u);  // one for each store
}

TEST_F(UserDefaultsTest, TemporariesOfDeadWritersGoOnTheNextWrite) {
    platform::UserDefaults store(file());
    store.set("credential", "secret");
    const fs::path dir = file().parent_path();
    const std::string dead = std::to_string(deadProcess());
    // The parent process's pid, which stays alive while the test runs.
    const std::string alive = std::to_string(::getppid());
    for (const std::string& name : {"defaults.json.tmp-" + dead + "-0", "defaults.json.tmp-" + dead + "-17",
                                    "defaults.json.tmp-" + alive + "-3", "other.json.tmp-" + dead + "-0",
                                    std::string("defaults.json.tmp-notapid-1")}) {
        write(dir / name, "{\"credential\":\"secret\"}");
    }
    store.set("streak", 1);
    // Only the two temporaries of the dead pid go: the live pid's file and the one whose name
    // holds no pid are kept.
    EXPECT_EQ(temporaries(), (std::vector<std::string>{"defaults.json.tmp-" + alive + "-3",
                                                      "defaults.json.tmp-notapid-1"}));
    // A temporary of another file name is never touched, even with a dead pid.
    EXPECT_TRUE(fs::exists(dir / ("other.json.tmp-" + dead + "-0")));
}

TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> breakIt;
        std::function<void(const fs::path&)> repairIt;
        // Root reads files regardless of their permission bits, so this case means nothing when
        // the test runs as root.
        bool needsUnprivileged = false;
    };
    const std::string original = R"({"credential":"precious","Kestro_StreakCount":7})";
    const Case cases[] = {
        {"a symbolic link that loops", [](const fs::path& f) { fs::create_symlink(f.filename(), f); },
         [&](const fs::path& f) {
             fs::remove(f);
             write(f, original);
         }},
        {"a read error", [](const fs::path& f) { fs::create_directories(f); },
         [&](const fs::path& f) {
             fs::remove(f);
             write(f, original);
         }},
        {"larger than the bound (the rest of a JSON object padded out)",
         [&](const fs::path& f) { write(f, original + std::string(platform::UserDefaults::maxFileSize, ' ')); },
         [&](const fs::path& f) { write(f, original); }},
        {"a named pipe, which nobody writes to",
         [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         [&](const fs::path& f) {
             fs::remove(f);
             write(f, original);
         }},
        {"no permission to read",
         [&](const fs::path& f) {
             write(f, original);
             fs::permissions(f, fs::perms::none);
         },
         [](const fs::path& f) { fs::permissions(f, ownerOnly); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) {
            std::cout << "skipped \"" << c.name << "\": root reads every file\n";
            continue;
        }
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        c.breakIt(file());
        // symlink_status looks at the path itself, not through a link, so the check below proves
        // the broken entry was left as it was.
        const auto type = fs::symlink_status(file()).type();
        Complaints complaints;
        {
            platform::UserDefaults store(file());
            EXPECT_FALSE(store.contains("credential"));
            // The app goes on in memory.
            EXPECT_NO_THROW(store.set("Kestro_StreakCount", 1));
            EXPECT_NO_THROW(store.set("other", "x"));
            EXPECT_NO_THROW(store.remove("other"));
            EXPECT_EQ(store.integer("Kestro_StreakCount"), 1);
            // A change that must be on disk is refused, and not kept in memory either.
            EXPECT_THROW(store.setInFile("credential", std::string("lost")),
                         platform::UnreadableSettingsError);
            EXPECT_FALSE(store.contains("credential"));
            EXPECT_EQ(fs::symlink_status(file()).type(), type);
            EXPECT_EQ(temporaries(), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(aside()));

            // Readable again: its content is what counts, and writes go to it again.
            c.repairIt(file());
            // Once repaired, the file's content is read again: the credential is back, and the
            // write below goes to the file.
            EXPECT_EQ(store.string("credential"), "precious");
            store.set("Kestro_StreakCount", 8);
        }
        platform::UserDefaults reopened(file());
        EXPECT_EQ(reopened.string("credential"), "precious");
        EXPECT_EQ(reopened.integer("Kestro_StreakCount"), 8);

        auto printed = complaints.printed();
        // One complaint for the whole life of the store, however many of its calls met the
        // unreadable file.
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_NE(printed[0].find("Cannot read the settings file " + file().string()), std::string::npos)
            << printed[0];
        ASSERT_EQ(complaints.logged.size(), 1u);
        EXPECT_EQ(complaints.logged[0].message, printed[0]);
    }
}

TEST_F(UserDefaultsTest, ALinkPlantedUnderATemporaryNameIsNeverWrittenThrough) {
    // Someone who can write to the folder plants links under the names the next writes would use.
    const fs::path dir = file().parent_path();
    const fs::path victim = folder.path() / "victim";
    write(victim, "victim's own");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    const std::string pid = std::to_string(::getpid());
    fs::create_directories(dir);
    // Links named with this process's pid and counters 0 to 99, covering the names the store's
    // next temporaries could take.
    for (int n = 0; n < 100; ++n) fs::create_symlink(victim, dir / ("defaults.json.tmp-" + pid + "-" + std::to_string(n)));

    platform::UserDefaults store(file());
    store.set("credential", "secret");
    // The link's target keeps its content and its mode: nothing was written or changed through any
    // link.
    EXPECT_EQ(text(victim), "victim's own");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    // The store file ends up a regular file, not one of the planted links.
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(platform::UserDefaults(file()).string("credential"), "secret");
}

TEST_F(UserDefaultsTest, TextThatIsNotUTF8IsRefusedBeforeAnythingChanges) {
    platform::UserDefaults store(file());
    store.set("name", "kestro");
    const std::string before = text(file());
    // Each string is invalid UTF-8; each is tried both as a value and as a key.
    for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        EXPECT_THROW(store.set("name", bad), std::invalid_argument);
        EXPECT_THROW(store.set(bad, "value"), std::invalid_argument);
    }
    // Valid multi-byte UTF-8 is accepted.
    store.set("accents", "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x8e\xa4");
    EXPECT_EQ(platform::UserDefaults(file()).string("name"), "kestro");
    EXPECT_EQ(platform::UserDefaults(file()).string("accents"), "d\xc3\xa9j\xc3\xa0 \xf0\x9f\x8e\xa4");
    // The file did change, so the valid write above reached the disk.
    EXPECT_NE(before, text(file()));
}

}  // namespace
