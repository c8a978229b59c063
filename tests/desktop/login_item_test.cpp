/*
 * Tests launch at login: a LoginItem drives a LoginItemService, logs each failure instead of
 * throwing it, and tells observers before each change. The service is either a recording fake or
 * XdgAutostartService, which writes and removes a desktop entry file. CapturedLogs gathers log
 * records only while it lives. The XdgAutostart fixture gives each test a fresh temporary folder
 * and file helpers. Against that folder the tests check the entry's text, permissions, the Hidden
 * key, quoting, the default path from XDG_CONFIG_HOME, and which entries removeFormerEntries
 * deletes.
 */
#include "platform/desktop/login_item.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/desktop/application_id.hpp"
#include "platform/desktop/former_entries.hpp"
#include "platform/desktop/system_logger.hpp"
#include "support/backend_environment.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LoginItem;
using platform::LoginItemError;
using platform::LoginItemStatus;
using platform::XdgAutostartService;

// Each call's name is appended before it can throw, so a refused call still shows in calls. A
// refused registration leaves currentStatus as it was.
class FakeLoginItemService : public platform::LoginItemService {
public:
    LoginItemStatus currentStatus = LoginItemStatus::notRegistered;
    bool failRegister = false;
    std::vector<std::string> calls;

    LoginItemStatus status() const override { return currentStatus; }
    void registerItem() override {
        calls.push_back("register");
        if (failRegister) throw LoginItemError("registration refused");
        currentStatus = LoginItemStatus::enabled;
    }
    void unregisterItem() override {
        calls.push_back("unregister");
        // Any status but enabled makes unregistering throw, requiresApproval included, which is
        // why enabling from requiresApproval must not call it.
        if (currentStatus != LoginItemStatus::enabled) throw LoginItemError("not registered");
        currentStatus = LoginItemStatus::notRegistered;
    }
};

struct CapturedLogs {
    std::vector<platform::LogRecord> records;
    // The lambda captures this, so records land in this object's vector for exactly as long as
    // sink lives.
    platform::ScopedLogSink sink{[this](const platform::LogRecord& record) { records.push_back(record); }};
};

TEST(LoginItem, EnablingUnregistersAnEnabledItemFirst) {
    // Each pair is a starting status and the calls expected. An enabled item is unregistered, then
    // registered. An item needing approval only gets registered, since the fake would throw on
    // unregistering it.
    for (auto [status, calls] :
         {std::pair{LoginItemStatus::enabled, std::vector<std::string>{"unregister", "register"}},
          std::pair{LoginItemStatus::requiresApproval, std::vector<std::string>{"register"}}}) {
        auto service = std::make_shared<FakeLoginItemService>();
        service->currentStatus = status;
        LoginItem item(service);
        EXPECT_EQ(item.isEnabled(), status == LoginItemStatus::enabled);
        CapturedLogs logs;
        item.setEnabled(true);
        EXPECT_EQ(service->calls, calls);
        EXPECT_TRUE(item.isEnabled());
        // Neither path fails, so nothing may be logged.
        EXPECT_TRUE(logs.records.empty());
    }
}

TEST(LoginItem, FailuresAreLoggedNotThrownAndObserversAreToldBeforeEachChange) {
    auto service = std::make_shared<FakeLoginItemService>();
    LoginItem item(service);
    CapturedLogs logs;
    std::vector<std::size_t> callsSeenByObserver;
    auto subscription =
        item.observable().onWillChange([&] { callsSeenByObserver.push_back(service->calls.size()); });

    // The item starts notRegistered, so the fake's unregister throws "not registered". This must
    // come back as a log record, not an exception.
    EXPECT_NO_THROW(item.observable().setEnabled(false));
    // Dropping the subscription detaches the observer, so the failing enable adds nothing and the
    // list stays {0}.
    subscription.reset();
    service->failRegister = true;
    EXPECT_NO_THROW(item.observable().setEnabled(true));

    EXPECT_EQ(callsSeenByObserver, (std::vector<std::size_t>{0})) << "before the failing change, not after";
    ASSERT_EQ(logs.records.size(), 2u);
    EXPECT_EQ(logs.records[0].message, "Failed to disable launch at login: not registered");
    EXPECT_EQ(logs.records[1].message, "Failed to enable launch at login: registration refused");
    for (const auto& record : logs.records) {
        EXPECT_EQ(record.level, platform::LogLevel::error);
        EXPECT_EQ(record.category, "main");
        // Only the suffix of the subsystem is pinned here.
        EXPECT_TRUE(record.subsystem.ends_with(".LoginItem")) << record.subsystem;
    }
    // Both changes failed, so the fake is still notRegistered.
    EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItem, LaunchedAtLoginOnlyWithTheAutostartArgument) {
    // The argument counts only after the program path. Alone at position 0 it is taken as the
    // program, and an empty list means a normal start.
    EXPECT_TRUE(LoginItem::wasLaunchedAtLogin({"/usr/bin/kestro", "--launched-at-login"}));
    EXPECT_FALSE(LoginItem::wasLaunchedAtLogin({"/usr/bin/kestro"}));
    EXPECT_FALSE(LoginItem::wasLaunchedAtLogin({"--launched-at-login"}));
    EXPECT_FALSE(LoginItem::wasLaunchedAtLogin({}));
}

class XdgAutostart : public ::testing::Test {
protected:
    // rdbuf copies the whole file; a missing file gives an empty string.
    static std::string read(const fs::path& path) {
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }
    // Parent folders are created first, so tests can place entries where no folder exists yet.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // root is initialized from folder, so folder must stay declared first.
    support::TemporaryFolder folder;
    fs::path root = folder.path();
};

TEST_F(XdgAutostart, RegisteringWritesAnEntryWithTheLoginArgumentAndUnregisteringRemovesIt) {
    auto entry = root / "config" / "autostart" / "kestro.desktop";
    // None of the entry's folders exist yet; registering has to create them.
    XdgAutostartService service(entry, "/opt/kestro/bin/kestro");
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);

    service.registerItem();
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    auto text = read(entry);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=/opt/kestro/bin/kestro --launched-at-login\n"), std::string::npos) << text;
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    // A desktop entry, not a secret: readable like any other.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    service.unregisterItem();
    EXPECT_FALSE(fs::exists(entry));
    // With the file gone, a second unregister is a failure, not a no-op.
    EXPECT_THROW(service.unregisterItem(), LoginItemError);
}

// Quoted, and started through env for the percent sign, which GLib would otherwise keep in the
// path it looks for (the desktop's own tools check these entries in LauncherEntryTest).
TEST_F(XdgAutostart, ProgramPathsWithReservedCharactersAreQuoted) {
    // The path holds a space, a percent sign, a dollar sign and a double quote. The expected Exec
    // line doubles the percent and backslash-escapes the dollar and quote inside the quotes.
    auto service = std::make_shared<XdgAutostartService>(root / "kestro.desktop", "/home/a user/100%/k$\"x");
    // An entry written before, without env, which those session managers refuse: the next start
    // writes it anew, as every start switches launch at login on.
    write(service->entry(), "[Desktop Entry]\nExec=\"/home/a user/100%%/k\\\\$\\\\\"x\" --launched-at-login\n");
    // The stale entry has a main group and no Hidden key, so it reads as enabled. Enabling then
    // unregisters and registers it again, and the new text carries env.
    LoginItem(service).setEnabled(true);
    EXPECT_NE(read(service->entry()).find("\nExec=env \"/home/a user/100%%/k\\\\$\\\\\"x\" --launched-at-login\n"),
              std::string::npos)
        << read(service->entry());
}

TEST_F(XdgAutostart, AHiddenEntryIsNotEnabledAndRegisteringReplacesIt) {
    auto entry = root / "kestro.desktop";
    // Spaces around = and a capitalized True still count as hidden.
    write(entry, "[Desktop Entry]\nType=Application\nExec=kestro\nHidden = True\n");
    XdgAutostartService service(entry, "/usr/bin/kestro");
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    EXPECT_THROW(service.unregisterItem(), LoginItemError);
    // A failed unregister leaves the user's hidden entry in place.
    EXPECT_TRUE(fs::exists(entry));

    service.registerItem();
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    // Registering overwrites the whole file, so the Hidden key is gone.
    EXPECT_EQ(read(entry).find("Hidden"), std::string::npos);

    // Hidden in another group does not count.
    write(entry, "[Desktop Entry]\nExec=kestro\n[Desktop Action quit]\nHidden=true\n");
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    // Without its main group the session starts nothing.
    write(entry, "[Desktop Action quit]\nExec=kestro\n");
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
}

TEST_F(XdgAutostart, AnUnwritableFolderFailsTheRegistrationWhichTheLoginItemLogs) {
    // A regular file where the autostart folder should be: fails even for root.
    write(root / "blocked", "");
    auto service =
        std::make_shared<XdgAutostartService>(root / "blocked" / "autostart" / "kestro.desktop", "kestro");
    // create_directories cannot pass through a regular file, so registration throws.
    EXPECT_THROW(service->registerItem(), LoginItemError);

    LoginItem item(service);
    CapturedLogs logs;
    // The same failure through LoginItem becomes the first log record.
    item.setEnabled(true);
    // A path no entry can start (env would read the part before = as a variable) is told as well,
    // and nothing is written.
    auto unnamable = std::make_shared<XdgAutostartService>(root / "kestro.desktop", "/opt/100%/a=b/kestro");
    // This path has both % and =, so it is refused before any file is written; that gives the
    // second record.
    LoginItem(unnamable).setEnabled(true);
    EXPECT_FALSE(fs::exists(unnamable->entry()));
    ASSERT_EQ(logs.records.size(), 2u);
    EXPECT_TRUE(logs.records[0].message.starts_with("Failed to enable launch at login: "))
        << logs.records[0].message;
    EXPECT_EQ(logs.records[1].message,
              "Failed to enable launch at login: The program /opt/100%/a=b/kestro cannot be named in an autostart "
              "entry: env would take a path with both % and = for a variable.");
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(XdgAutostart, TheDefaultEntryFollowsXdgConfigHome) {
    // getenv's result may be overwritten by the next setenv, so the old value is copied before the
    // variable is changed.
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    std::string saved = previous ? previous : "";
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    // The default is $XDG_CONFIG_HOME/autostart/ followed by applicationEntryName().
    EXPECT_EQ(XdgAutostartService::defaultEntryPath(), root / "autostart" / platform::applicationEntryName());
    // Restoring the old state keeps this test from changing the environment of later tests in the
    // same process.
    if (previous) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// Kestro's entries under its former name would list it twice and start it twice at login: those it
// wrote go, one of the user's own (or a link) stays.
TEST_F(XdgAutostart, EntriesUnderTheFormerNameGoOnlyWhereKestroWroteThem) {
    const auto launchers = root / "data" / "applications";
    const auto autostart = root / "config" / "autostart";
    XdgAutostartService former(autostart / "kestro.desktop", "/opt/kestro/bin/kestro");
    // The autostart entry comes from registerItem, and the launcher entry carries
    // X-Kestro-Generated=true. Both are removed, and the returned paths list the launcher first.
    former.registerItem();
    write(launchers / "kestro.desktop",
          "[Desktop Entry]\nType=Application\nExec=/opt/kestro/bin/kestro\n"
          "X-Kestro-Generated=true\n");
    EXPECT_EQ(platform::removeFormerEntries(launchers, autostart),
              (std::vector<fs::path>{launchers / "kestro.desktop", autostart / "kestro.desktop"}));
    EXPECT_FALSE(fs::exists(launchers / "kestro.desktop"));
    EXPECT_FALSE(fs::exists(autostart / "kestro.desktop"));

    // Hand-written entries without either sign of Kestro are left alone under the same names.
    const std::string own = "[Desktop Entry]\nType=Application\nExec=kestro --verbose\n";
    write(launchers / "kestro.desktop", own);
    write(autostart / "kestro.desktop", own);
    XdgAutostartService(root / "dotfiles" / "kestro.desktop", "/opt/kestro/bin/kestro").registerItem();
    // create_symlink fails on an existing name, so the link is made under a spare name and renamed
    // over the user's launcher file.
    fs::create_symlink(root / "dotfiles" / "kestro.desktop", launchers / "linked.desktop");
    fs::rename(launchers / "linked.desktop", launchers / "kestro.desktop");
    EXPECT_TRUE(platform::removeFormerEntries(launchers, autostart).empty());
    // The user's autostart entry is kept byte for byte.
    EXPECT_EQ(read(autostart / "kestro.desktop"), own);
    EXPECT_TRUE(fs::is_symlink(launchers / "kestro.desktop"));
    EXPECT_TRUE(fs::exists(root / "dotfiles" / "kestro.desktop"));

    // A link in the autostart folder is the user's as well, though what it points at is an entry
    // Kestro wrote for a launch at login: the link stays, and so does its target.
    fs::remove(autostart / "kestro.desktop");
    fs::create_symlink(root / "dotfiles" / "kestro.desktop", autostart / "kestro.desktop");
    // Nothing is removed, and reading through the link still finds --launched-at-login, so the
    // target written by registerItem survives too.
    EXPECT_TRUE(platform::removeFormerEntries(launchers, autostart).empty());
    EXPECT_TRUE(fs::is_symlink(autostart / "kestro.desktop"));
    EXPECT_NE(read(autostart / "kestro.desktop").find(" --launched-at-login\n"), std::string::npos);
}

}  // namespace
