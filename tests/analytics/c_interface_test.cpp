/*
 * Tests the C interface of the analytics library by driving its handles and then checking the
 * native objects behind them. Configurations come from plover_config_new and are owned by a
 * unique_ptr that calls plover_config_free. Strings the C calls return are copied and released
 * through take. Event handles are native PloverEvent objects seen through the C type. Callback
 * registrations are checked for call order, for refused or malformed answers, and for handing user
 * data back through destroy functions. The last test drives ExitGate directly from two threads to
 * show how every entry point behaves while the process exits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "analytics/capi/plover.h"
#include "analytics/capi/plover_c_handles.hpp"
#include "analytics/util/exit_gate.hpp"
#include "analytics/util/time_based_epoch_generator.hpp"

namespace {

using ConfigPtr = std::unique_ptr<plover_config, decltype(&plover_config_free)>;

// Defaults give each test a working key and host. The pointer may hold NULL when plover_config_new
// refuses its arguments, and unique_ptr never calls the deleter for a null pointer.
ConfigPtr newConfig(const char* key = "c-key", const char* host = "http://127.0.0.1:9") {
    return ConfigPtr(plover_config_new(key, host), &plover_config_free);
}

// The returned copy as a string, freed; "<null>" for NULL.
std::string take(char* text) {
    // The copy is made before plover_string_free releases the text. NULL becomes a marker so tests
    // can tell a missing string from an empty one.
    if (!text) return "<null>";
    std::string copy(text);
    plover_string_free(text);
    return copy;
}

// Every event starts as name "tapped", distinct id "person" and properties {"a":1}, with a fresh
// v7 UUID; later tests compare against exactly these values.
plover::PloverEvent sampleEvent(std::string name = "tapped") {
    return plover::PloverEvent(std::move(name), "person", {{"a", 1}}, plover::Date{}, plover::TimeBasedEpochGenerator::v7());
}

// A NULL or non-UTF-8 key yields no configuration. A NULL host takes defaultHost.
TEST(CInterfaceConfig, NewRefusesWhatItCannotUseAndNeverFallsBackToTheDefaultHost) {
    EXPECT_EQ(plover_config_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(plover_config_new("\xc3\x28", nullptr), nullptr);  // not UTF-8
    auto byDefault = newConfig("k", nullptr);
    EXPECT_EQ(take(plover_config_get_host(byDefault.get())), std::string(plover::PloverConfig::defaultHost));
    auto unusable = newConfig("k", "not a url");
    ASSERT_TRUE(unusable);
    // A host that does not parse still yields a configuration, but the host reads back as an empty
    // string, not as the default.
    EXPECT_EQ(take(plover_config_get_host(unusable.get())), "");
    auto empty = newConfig("", nullptr);  // an empty key is accepted, as everywhere
    ASSERT_TRUE(empty);
    EXPECT_EQ(take(plover_config_get_api_key(empty.get())), "");
}

TEST(CInterfaceConfig, SettersReachTheConfigurationAndRefuseValuesOutOfRange) {
    auto config = newConfig();
    // Holding the native configuration lets assertions bypass the C getters and prove each setter
    // reached the real field.
    auto& native = *config->config;
    // readBack is what plover_config_get_int returns right after the set. A refused value
    // therefore reads as whatever the field held before.
    struct IntCase {
        int field;
        long long value;
        plover_status status;
        long long readBack;
    };
    // Rows depend on their order: each refused row expects the value left by the accepted row
    // above it, e.g. flushAt stays 1 after INT_MAX + 1 is refused. The wifi data mode reads as 0,
    // and the unknown field 99 reads as 0.
    const IntCase ints[] = {
        {PLOVER_CONFIG_FLUSH_AT, 1, PLOVER_OK, 1},
        {PLOVER_CONFIG_FLUSH_AT, static_cast<long long>(INT_MAX) + 1, PLOVER_INVALID_ARGUMENT, 1},
        {PLOVER_CONFIG_MAX_QUEUE_SIZE, 5, PLOVER_OK, 5},
        {PLOVER_CONFIG_MAX_BATCH_SIZE, 7, PLOVER_OK, 7},
        {PLOVER_CONFIG_DATA_MODE, PLOVER_DATA_MODE_WIFI, PLOVER_OK, 0},
        {PLOVER_CONFIG_DATA_MODE, 3, PLOVER_INVALID_ARGUMENT, 0},
        {PLOVER_CONFIG_PERSON_PROFILES, PLOVER_PERSON_PROFILES_ALWAYS, PLOVER_OK, 1},
        {PLOVER_CONFIG_PERSON_PROFILES, -1, PLOVER_INVALID_ARGUMENT, 1},
        {99, 1, PLOVER_INVALID_ARGUMENT, 0},
    };
    for (const auto& c : ints) {
        // Labels any failure with the field number and value of the row being run.
        SCOPED_TRACE(std::to_string(c.field) + " = " + std::to_string(c.value));
        EXPECT_EQ(plover_config_set_int(config.get(), c.field, c.value), c.status);
        EXPECT_EQ(plover_config_get_int(config.get(), c.field), c.readBack);
    }
    EXPECT_EQ(native.flushAt, 1);
    EXPECT_EQ(native.dataMode, plover::PloverConfig::PloverDataMode::wifi);
    EXPECT_EQ(native.personProfiles, plover::PloverPersonProfiles::always);

    EXPECT_EQ(plover_config_set_bool(config.get(), PLOVER_CONFIG_OPT_OUT, true), PLOVER_OK);
    EXPECT_TRUE(native.optOut);
    EXPECT_EQ(plover_config_set_bool(config.get(), PLOVER_CONFIG_CAPTURE_SCREEN_VIEWS, false), PLOVER_OK);
    EXPECT_FALSE(native.captureScreenViews);
    EXPECT_TRUE(plover_config_get_bool(config.get(), PLOVER_CONFIG_OPT_OUT));
    EXPECT_FALSE(plover_config_get_bool(config.get(), PLOVER_CONFIG_DEBUG));
    EXPECT_EQ(plover_config_set_bool(config.get(), 42, true), PLOVER_INVALID_ARGUMENT);

    EXPECT_EQ(plover_config_set_flush_interval_seconds(config.get(), 2.5), PLOVER_OK);
    // NaN is refused and leaves 2.5 in place, as the read on the next line checks.
    EXPECT_EQ(plover_config_set_flush_interval_seconds(config.get(), NAN), PLOVER_INVALID_ARGUMENT);
    EXPECT_EQ(plover_config_get_flush_interval_seconds(config.get()), 2.5);

    // An unset app group identifier reads as NULL, and setting NULL clears it again. The snapshot
    // endpoint starts at "/s/" and refuses NULL.
    EXPECT_EQ(take(plover_config_get_string(config.get(), PLOVER_CONFIG_APP_GROUP_IDENTIFIER)), "<null>");
    EXPECT_EQ(plover_config_set_string(config.get(), PLOVER_CONFIG_APP_GROUP_IDENTIFIER, "group.app"), PLOVER_OK);
    EXPECT_EQ(native.appGroupIdentifier, "group.app");
    EXPECT_EQ(plover_config_set_string(config.get(), PLOVER_CONFIG_APP_GROUP_IDENTIFIER, nullptr), PLOVER_OK);
    EXPECT_FALSE(native.appGroupIdentifier);
    EXPECT_EQ(take(plover_config_get_string(config.get(), PLOVER_CONFIG_SNAPSHOT_ENDPOINT)), "/s/");
    EXPECT_EQ(plover_config_set_string(config.get(), PLOVER_CONFIG_SNAPSHOT_ENDPOINT, nullptr), PLOVER_INVALID_ARGUMENT);
    EXPECT_EQ(plover_config_set_string(config.get(), PLOVER_CONFIG_SNAPSHOT_ENDPOINT, "/replay/"), PLOVER_OK);
    EXPECT_EQ(native.snapshotEndpoint(), "/replay/");

    // A missing configuration is an argument error, never a crash.
    EXPECT_EQ(plover_config_set_int(nullptr, PLOVER_CONFIG_FLUSH_AT, 1), PLOVER_INVALID_ARGUMENT);
    // Getters given no configuration answer zero or NULL instead of failing.
    EXPECT_EQ(plover_config_get_int(nullptr, PLOVER_CONFIG_FLUSH_AT), 0);
    EXPECT_EQ(plover_config_get_host(nullptr), nullptr);
}

// Shared by every step: the names of the functions run, in call order, and how many destroy calls
// reached any step.
struct Chain {
    std::vector<std::string> calls;
    int destroyed = 0;
};

// User data for one before-send function; keep decides whether the function renames the event and
// passes it on or drops it.
struct Step {
    Chain* chain;
    const char* name;
    bool keep;
};

// Records its own name, then, when keeping, appends "+name" to the event name through the C
// accessors. Returning false drops the event.
bool recordStep(plover_event* event, void* data) {
    auto* step = static_cast<Step*>(data);
    step->chain->calls.push_back(step->name);
    if (step->keep) {
        std::string renamed = take(plover_event_get_event(event)) + "+" + step->name;
        EXPECT_EQ(plover_event_set_event(event, renamed.c_str()), PLOVER_OK);
    }
    return step->keep;
}

// Destroy function for a step: counts how often the library hands user data back.
void countDestroyed(void* data) { ++static_cast<Step*>(data)->chain->destroyed; }

TEST(CInterfaceBeforeSend, BoxesRunInOrderADropEndsTheChainAndUserDataIsReleasedOnce) {
    Chain chain;
    Step first{&chain, "first", true};
    Step dropper{&chain, "dropper", false};
    Step never{&chain, "never", true};
    auto config = newConfig();
    {
        // The boxes are freed as soon as they are installed. Because destroyed stays 0 afterwards,
        // freeing a box does not release user data while the configuration's chain still uses it.
        plover_before_send* boxes[] = {plover_before_send_new(recordStep, &first, countDestroyed),
                                       plover_before_send_new(recordStep, &dropper, countDestroyed),
                                       plover_before_send_new(recordStep, &never, countDestroyed)};
        ASSERT_EQ(plover_config_set_before_send(config.get(), boxes, 3), PLOVER_OK);
        for (auto* box : boxes) plover_before_send_free(box);
    }
    EXPECT_EQ(chain.destroyed, 0);  // the configuration's chain still holds them
    // The dropper returns false, so beforeSend yields nothing and "never" is not called.
    EXPECT_FALSE(config->config->beforeSend(sampleEvent()));
    EXPECT_EQ(chain.calls, (std::vector<std::string>{"first", "dropper"}));

    // A chain without the dropper passes the event on, changed by each step in order.
    chain.calls.clear();
    // These boxes have no destroy function, so the count of 3 comes only from the replaced chain.
    plover_before_send* kept[] = {plover_before_send_new(recordStep, &first, nullptr),
                                  plover_before_send_new(recordStep, &never, nullptr)};
    ASSERT_EQ(plover_config_set_before_send(config.get(), kept, 2), PLOVER_OK);
    for (auto* box : kept) plover_before_send_free(box);
    EXPECT_EQ(chain.destroyed, 3);  // the replaced chain let go of its functions
    auto passed = config->config->beforeSend(sampleEvent());
    ASSERT_TRUE(passed);
    // "tapped" becomes "tapped+first", then "tapped+first+never".
    EXPECT_EQ(passed->event, "tapped+first+never");

    // A NULL array with count 0 is an empty chain that lets events pass. A NULL array with count 2
    // is refused.
    EXPECT_EQ(plover_config_set_before_send(config.get(), nullptr, 0), PLOVER_OK);  // an empty chain
    EXPECT_TRUE(config->config->beforeSend(sampleEvent()));
    EXPECT_EQ(plover_config_set_before_send(config.get(), nullptr, 2), PLOVER_INVALID_ARGUMENT);
    EXPECT_EQ(plover_before_send_new(nullptr, nullptr, nullptr), nullptr);
}

TEST(CInterfaceEvent, AccessorsChangeTheEventAndRefuseBadValues) {
    auto native = sampleEvent();
    // The native event's address serves as the C handle, so every change made through the
    // accessors can be checked directly on native.
    auto* event = reinterpret_cast<plover_event*>(&native);
    EXPECT_EQ(take(plover_event_get_properties(event)), R"({"a":1})");
    EXPECT_EQ(take(plover_event_get_distinct_id(event)), "person");

    struct Refused {
        const char* name;
        plover_status status;
    };
    // Every call runs while the array is built, in order. Each must be refused and leave the event
    // as it was, which the two checks after the loop confirm.
    const Refused refused[] = {
        {"name not UTF-8", plover_event_set_event(event, "\xff")},
        {"name missing", plover_event_set_event(event, nullptr)},
        {"properties not JSON", plover_event_set_properties(event, "{")},
        {"properties an array", plover_event_set_properties(event, "[]")},
        {"uuid not a UUID", plover_event_set_uuid(event, "1234")},
        {"timestamp not finite", plover_event_set_timestamp(event, INFINITY)},
        {"timestamp out of range", plover_event_set_timestamp(event, 1e300)},
        {"no event", plover_event_set_event(nullptr, "x")},
    };
    for (const auto& r : refused) EXPECT_EQ(r.status, PLOVER_INVALID_ARGUMENT) << r.name;
    EXPECT_EQ(native.event, "tapped");
    EXPECT_EQ(native.properties, (plover::Properties{{"a", 1}}));

    EXPECT_EQ(plover_event_set_properties(event, R"({"b":[1,"two"]})"), PLOVER_OK);
    EXPECT_EQ(take(plover_event_get_properties(event)), R"({"b":[1,"two"]})");
    EXPECT_EQ(plover_event_set_timestamp(event, 1700000000.25), PLOVER_OK);
    EXPECT_EQ(plover_event_get_timestamp(event), 1700000000.25);
    EXPECT_EQ(plover_event_set_uuid(event, "0190a3c4-5d6e-7f80-9a1b-2c3d4e5f6a7b"), PLOVER_OK);
    // The UUID is accepted in lowercase and read back in uppercase.
    EXPECT_EQ(take(plover_event_get_uuid(event)), "0190A3C4-5D6E-7F80-9A1B-2C3D4E5F6A7B");
    EXPECT_EQ(plover_event_set_distinct_id(event, "someone"), PLOVER_OK);
    EXPECT_EQ(native.distinctId, "someone");

    // Properties without a JSON form read as NULL rather than as something else.
    native.properties = {{"when", plover::Value(plover::Date{})}};
    // A Date value has no JSON form, so the whole properties getter answers NULL.
    EXPECT_EQ(plover_event_get_properties(event), nullptr);
}

// Ignores the generated id and writes the text given as user data into the library's buffer, at
// most PLOVER_UUID_STRING_SIZE - 1 characters.
void replaceWith(const char*, char replacement[PLOVER_UUID_STRING_SIZE], void* data) {
    std::strncpy(replacement, static_cast<const char*>(data), PLOVER_UUID_STRING_SIZE - 1);
}

// Serves both as a callback and as a destroy function, counting how often it runs.
void countCalls(void* data) { ++*static_cast<int*>(data); }

TEST(CInterfaceCallbacks, AnonymousIdReplacementMustBeAUuid) {
    auto config = newConfig();
    auto generated = plover::TimeBasedEpochGenerator::v7();
    static const char valid[] = "0190A3C4-5D6E-7F80-9A1B-2C3D4E5F6A7B";
    static const char invalid[] = "not-a-uuid";
    ASSERT_EQ(plover_config_set_get_anonymous_id(config.get(), replaceWith, const_cast<char*>(valid), nullptr),
              PLOVER_OK);
    // A valid UUID replaces the generated id. Text that is not a UUID, or a cleared callback,
    // leaves the generated id in use.
    EXPECT_EQ(config->config->getAnonymousId(generated).toString(), valid);
    ASSERT_EQ(plover_config_set_get_anonymous_id(config.get(), replaceWith, const_cast<char*>(invalid), nullptr),
              PLOVER_OK);
    EXPECT_EQ(config->config->getAnonymousId(generated), generated);
    ASSERT_EQ(plover_config_set_get_anonymous_id(config.get(), nullptr, nullptr, nullptr), PLOVER_OK);
    EXPECT_EQ(config->config->getAnonymousId(generated), generated);

    // A refused call still hands the user data back.
    int destroyed = 0;
    // A NULL configuration is refused, yet the destroy function still runs once.
    EXPECT_EQ(plover_config_set_get_anonymous_id(nullptr, replaceWith, &destroyed, countCalls), PLOVER_INVALID_ARGUMENT);
    EXPECT_EQ(destroyed, 1);
}

// Checks the properties arrive as JSON with "kept" before "secret", although they are given the
// other way round. It then answers with a heap copy of the text in user data, or NULL.
char* sanitizeTo(const char* properties, void* data) {
    EXPECT_STREQ(properties, R"({"kept":1,"secret":"x"})");
    const char* answer = static_cast<const char*>(data);
    if (!answer) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(std::strlen(answer) + 1));
    std::strcpy(copy, answer);
    return copy;
}

TEST(CInterfaceCallbacks, SanitizerAnswersThatAreNotObjectsKeepTheProperties) {
    auto config = newConfig();
    const plover::Properties given{{"secret", "x"}, {"kept", 1}};
    struct Case {
        const char* answer;
        plover::Properties expected;
    };
    // Only a JSON object replaces the properties. NULL, an array or broken text keep the given
    // properties unchanged.
    const Case cases[] = {
        {R"({"kept":1})", {{"kept", 1}}},
        {nullptr, given},
        {"[1]", given},
        {"{broken", given},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer ? c.answer : "NULL");
        ASSERT_EQ(plover_config_set_properties_sanitizer(config.get(), sanitizeTo, const_cast<char*>(c.answer), nullptr),
                  PLOVER_OK);
        ASSERT_TRUE(config->config->propertiesSanitizer);
        EXPECT_EQ(config->config->propertiesSanitizer->sanitize(given), c.expected);
    }
    // Setting a NULL sanitizer removes the native one.
    ASSERT_EQ(plover_config_set_properties_sanitizer(config.get(), nullptr, nullptr, nullptr), PLOVER_OK);
    EXPECT_FALSE(config->config->propertiesSanitizer);
}

TEST(CInterfaceSdk, AnInstanceThatIsNotSetUpAnswersItsEmptyResults) {
    // The shared instance has not been set up here. It answers empty ids, NULL session and flag,
    // flags off and opt-out true, and it takes a capture with PLOVER_OK.
    plover_sdk* shared = plover_sdk_shared();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(take(plover_get_distinct_id(shared)), "");
    EXPECT_EQ(take(plover_get_anonymous_id(shared)), "");
    EXPECT_EQ(plover_get_session_id(shared), nullptr);
    EXPECT_EQ(plover_get_feature_flag(shared, "flag"), nullptr);
    EXPECT_FALSE(plover_is_feature_enabled(shared, "flag"));
    EXPECT_TRUE(plover_is_opt_out(shared));
    EXPECT_EQ(plover_capture(shared, "refused quietly", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), PLOVER_OK);

    // Without a flag store the callback never runs, but its user data is handed back.
    int called = 0;
    int destroyed = 0;
    // The first call has a callback but no destroy function, so called stays 0. The second has
    // only a destroy function, which runs once.
    plover_reload_feature_flags(shared, countCalls, &called, nullptr);
    plover_reload_feature_flags(shared, nullptr, &destroyed, countCalls);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(destroyed, 1);
    plover_sdk_free(shared);

    // Freeing a handle of the shared instance leaves the instance itself.
    plover_sdk* again = plover_sdk_shared();
    // The new handle points at the same PloverSDK::shared() object, so freeing the earlier handle
    // left the instance alone.
    EXPECT_EQ(again->sdk, plover::PloverSDK::shared());
    plover_sdk_free(again);
    EXPECT_STREQ(plover_did_receive_feature_flags_notification(), "PloverDidReceiveFeatureFlags");
}

TEST(CInterfaceSdk, ArgumentsAreCheckedBeforeTheInstanceSeesThem) {
    plover_sdk* shared = plover_sdk_shared();
    struct Case {
        const char* name;
        plover_status status;
    };
    // Each call runs during initialisation and must be refused before the instance sees it. This
    // includes text nested 600 brackets deep, a non-string group value and a NULL instance.
    const Case cases[] = {
        {"capture without a name", plover_capture(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
        {"capture with broken properties",
         plover_capture(shared, "e", nullptr, "{", nullptr, nullptr, nullptr, nullptr)},
        {"capture with a non-string group key",
         plover_capture(shared, "e", nullptr, nullptr, nullptr, nullptr, R"({"company":1})", nullptr)},
        {"capture with groups as an array", plover_capture(shared, "e", nullptr, nullptr, nullptr, nullptr, "[]", nullptr)},
        {"capture with a deep text",
         plover_capture(shared, "e", nullptr, (std::string(600, '[') + std::string(600, ']')).c_str(), nullptr, nullptr,
                        nullptr, nullptr)},
        {"identify without an id", plover_identify(shared, nullptr, nullptr, nullptr)},
        {"alias not UTF-8", plover_alias(shared, "\xed\xa0\x80")},  // an encoded surrogate
        {"screen with a number for properties", plover_screen(shared, "s", "3")},
        {"group without a key", plover_group(shared, "company", nullptr, nullptr)},
        {"register nothing", plover_register_properties(shared, nullptr)},
        {"unregister nothing", plover_unregister_properties(shared, nullptr)},
        {"flag properties broken", plover_set_person_properties_for_flags(shared, "{", true)},
        {"group flag properties without a type", plover_set_group_properties_for_flags(shared, nullptr, "{}", true)},
        {"setup without a configuration", plover_sdk_setup(shared, nullptr)},
        {"no instance", plover_alias(nullptr, "a")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, PLOVER_INVALID_ARGUMENT) << c.name;
    // A NaN timestamp passed through the last argument is refused too.
    double outOfRange = NAN;
    EXPECT_EQ(plover_capture(shared, "e", nullptr, nullptr, nullptr, nullptr, nullptr, &outOfRange),
              PLOVER_INVALID_ARGUMENT);
    // No instance to wrap yields no handle.
    EXPECT_EQ(plover_sdk_with(nullptr), nullptr);
    plover_sdk_free(shared);
}

// What every entry point goes through: a process exiting on another thread waits for the call
// inside, and nothing enters afterwards.
TEST(CInterfaceExit, TheExitWaitsForCallsInsideButNotForItsOwnThreadAndRefusesLaterOnes) {
    plover::ExitGate gate;
    std::promise<void> entered;
    std::promise<void> release;
    // Holds a pass until released, signalling once it is inside so the exit starts only after this
    // call has entered.
    auto inside = std::async(std::launch::async, [&] {
        plover::ExitGate::Pass pass(gate);
        entered.set_value();
        release.get_future().wait();
        return static_cast<bool>(pass);
    });
    entered.get_future().wait();
    // The exiting thread enters with a pass of its own, then closes the gate. close must wait for
    // the other thread's pass but not for its own, and a nested pass taken after close is refused.
    auto exiting = std::async(std::launch::async, [&] {
        // The exiting thread is inside a call of its own (a before-send function calling exit()).
        plover::ExitGate::Pass own(gate);
        gate.close();
        plover::ExitGate::Pass nested(gate);
        return static_cast<bool>(own) && !nested;
    });
    // Still running after 100 ms shows that close is waiting for the pass held by the other
    // thread.
    EXPECT_EQ(exiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the exit went on while a call of another thread was inside";
    // closed() is already true while close waits, so no new call gets in during the wait.
    EXPECT_TRUE(gate.closed());
    // Releasing the inner call ends its pass, which lets close return and the exiting thread
    // finish.
    release.set_value();
    EXPECT_TRUE(inside.get());
    EXPECT_TRUE(exiting.get());
    // Once the gate is closed, any later pass tests false.
    plover::ExitGate::Pass later(gate);
    EXPECT_FALSE(later);
}

}  // namespace
