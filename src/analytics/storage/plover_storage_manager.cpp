/*
 * Holds the process-wide library name and version. Per storage, it also holds the anonymous id,
 * distinct id, identified flag and person-processing flag. Each value is cached in memory behind
 * its own mutex, read from PloverStorage on first use and written back on each set. The distinct
 * id falls back to the anonymous id when none is stored. isIdentified compares the two when no
 * flag is stored. reset() drops the caches and can also delete the stored values.
 */
#include "analytics/storage/plover_storage_manager.hpp"

#include "analytics/config/plover_config.hpp"
#include "analytics/util/time_based_epoch_generator.hpp"

namespace plover {

using Key = PloverStorage::StorageKey;

namespace {

// Shared by ploverSdkName()/ploverVersion() and their setters; starts as the iOS SDK name and the
// shown version.
struct LibraryIdentity {
    std::mutex mutex;
    std::string name{ploveriOSSdkName};
    std::string version = "3.30.0";
};

LibraryIdentity& libraryIdentity() {
    // Never destroyed: a program may exit on one thread while another is inside the client.
    static auto& identity = *new LibraryIdentity;
    return identity;
}

}  // namespace

std::string ploverSdkName() {
    std::lock_guard lock(libraryIdentity().mutex);
    return libraryIdentity().name;
}

void setPloverSdkName(std::string name) {
    std::lock_guard lock(libraryIdentity().mutex);
    libraryIdentity().name = std::move(name);
}

std::string ploverVersion() {
    std::lock_guard lock(libraryIdentity().mutex);
    return libraryIdentity().version;
}

void setPloverVersion(std::string version) {
    std::lock_guard lock(libraryIdentity().mutex);
    libraryIdentity().version = std::move(version);
}

// With no getAnonymousId hook in the config, the generated UUID is used unchanged.
PloverStorageManager::PloverStorageManager(const PloverConfig& config, PloverStorage::Environment environment)
    : storage_(config, std::move(environment)), idGen_(config.getAnonymousId) {
    if (!idGen_) idGen_ = [](Uuid id) { return id; };
}

// The caller must hold anonLock_. The order is memory cache, then storage, then a new v7 id passed
// through idGen_ and saved.
const std::string& PloverStorageManager::ensureAnonymousId() {
    if (anonymousId_) return *anonymousId_;
    if (auto stored = storage_.getString(Key::anonymousId)) {
        anonymousId_ = std::move(stored);
        return *anonymousId_;
    }
    anonymousId_ = idGen_(TimeBasedEpochGenerator::v7()).toString();
    storage_.setJson(Key::anonymousId, Value(*anonymousId_));
    return *anonymousId_;
}

std::string PloverStorageManager::getAnonymousId() {
    std::lock_guard lock(anonLock_);
    return ensureAnonymousId();
}

bool PloverStorageManager::setAnonymousId(const std::string& id) {
    std::lock_guard lock(anonLock_);
    anonymousId_ = id;
    // The cached id changes even when the write returns false.
    return storage_.setJson(Key::anonymousId, Value(id));
}

// Lock order here is distinctLock_ then anonLock_; isIdentified adds identifiedLock_ before both,
// and any new code must keep this order.
std::string PloverStorageManager::getDistinctId() {
    std::lock_guard lock(distinctLock_);
    if (distinctId_) return *distinctId_;
    // Storage is asked only once per reset. After a miss, later calls go straight to the anonymous
    // id until reset() clears cachedDistinctId_.
    if (!cachedDistinctId_) {
        cachedDistinctId_ = true;
        if (auto stored = storage_.getString(Key::distinctId)) {
            distinctId_ = std::move(stored);
            return *distinctId_;
        }
    }
    std::lock_guard anonymous(anonLock_);
    return ensureAnonymousId();
}

bool PloverStorageManager::setDistinctId(const std::string& id) {
    std::lock_guard lock(distinctLock_);
    distinctId_ = id;
    return storage_.setJson(Key::distinctId, Value(id));
}

bool PloverStorageManager::isIdentified() {
    std::lock_guard lock(identifiedLock_);
    if (isIdentifiedValue_) return *isIdentifiedValue_;
    if (auto stored = storage_.getBool(Key::isIdentified)) {
        isIdentifiedValue_ = stored;
        return *stored;
    }
    // getDistinctId releases its locks before anonLock_ is taken again below.
    std::string distinct = getDistinctId();
    std::string anonymous;
    {
        std::lock_guard anonymousLock(anonLock_);
        anonymous = ensureAnonymousId();
    }
    // Derived, cached but not stored. For example, distinct "abc" with anonymous "abc" gives
    // false.
    isIdentifiedValue_ = distinct != anonymous;
    return *isIdentifiedValue_;
}

bool PloverStorageManager::setIdentified(bool identified) {
    std::lock_guard lock(identifiedLock_);
    isIdentifiedValue_ = identified;
    return storage_.setJson(Key::isIdentified, Value(identified));
}

bool PloverStorageManager::isPersonProcessing() {
    std::lock_guard lock(personProcessingLock_);
    if (!personProcessingEnabled_) {
        // A missing stored value counts as false and is cached as such.
        personProcessingEnabled_ = storage_.getBool(Key::personProcessingEnabled).value_or(false);
    }
    return *personProcessingEnabled_;
}

void PloverStorageManager::setPersonProcessing(bool enabled) {
    std::lock_guard lock(personProcessingLock_);
    // An unset cache compares unequal, so the first call always writes; setting the same value
    // again skips the write.
    if (personProcessingEnabled_ == enabled) return;
    personProcessingEnabled_ = enabled;
    storage_.setJson(Key::personProcessingEnabled, Value(enabled));
}

// With deleteStored false, only the caches clear and the next reads reload what storage holds.
// keepAnonymousId leaves the anonymous id in memory and in storage.
void PloverStorageManager::reset(bool keepAnonymousId, bool deleteStored) {
    {
        std::lock_guard lock(distinctLock_);
        distinctId_.reset();
        cachedDistinctId_ = false;
        if (deleteStored) storage_.remove(Key::distinctId);
    }
    if (!keepAnonymousId) {
        std::lock_guard lock(anonLock_);
        anonymousId_.reset();
        if (deleteStored) storage_.remove(Key::anonymousId);
    }
    {
        std::lock_guard lock(identifiedLock_);
        isIdentifiedValue_.reset();
        if (deleteStored) storage_.remove(Key::isIdentified);
    }
    {
        std::lock_guard lock(personProcessingLock_);
        personProcessingEnabled_.reset();
        if (deleteStored) storage_.remove(Key::personProcessingEnabled);
    }
}

}  // namespace plover
