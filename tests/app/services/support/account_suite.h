#pragma once

// What each suite of account tests sets up once and takes down at its end:
// an in-memory configuration cache, a core identity store and profile cache
// of the suite's own, and one testbed backend with the suite's extra users.

#include <QTemporaryDir>
#include <memory>
#include <utility>
#include <vector>

#include "app/services/orvix_identity_store.h"
#include "app/services/orvix_profile_cache.h"
#include "app/services/service_configuration_cache.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::testing {

class AccountSuite {
 public:
  using Json = TestbedBackend::Json;

  // Each user is {"email", "password", "owner"}, as "/_testbed/users" takes it.
  void setUp(std::shared_ptr<sys::SecureStore> identities, const std::vector<Json>& users = {}) {
    // Once: adoption clears the cache without waiting, so it must outlive every test.
    services::ServiceConfigurationCache::Options cache;
    cache.memoryOnly = true;
    services::ServiceConfigurationCache::install(cache);
    // The sign-out forgets the core identity: in memory here, never the desktop's keyring.
    orvix::OrvixIdentityStore::setStoreForTesting(std::move(identities));
    orvix::OrvixProfileCache::setFolderForTesting(cacheDir_.path());
    backend_ = std::make_unique<TestbedBackend>();
    for (const Json& user : users) backend_->call("POST", "/_testbed/users", user);
  }
  void tearDown() {
    orvix::OrvixProfileCache::setFolderForTesting({});
    orvix::OrvixIdentityStore::setStoreForTesting(nullptr);
    backend_.reset();
  }
  TestbedBackend& backend() { return *backend_; }

 private:
  QTemporaryDir cacheDir_;
  std::unique_ptr<TestbedBackend> backend_;
};

}  // namespace tolvan::testing
