#pragma once

// A suite against the testbed backend's stateful free tier with the
// connection manager over scripted engines: one backend for the suite, a
// signed-in account with no free state, the profile-signing key trusted and
// the signed profiles checked as the core checks them.

#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "app/services/free_vpn_connection.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_identity_store.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::testing {

class FreeTierSuite : public app::testing::MyVPNTest {
 public:
  using OJson = nlohmann::ordered_json;
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    MyVPNTest::SetUp();
    app::MyVPN::clock() = app::VpnClock::system();
    api.emplace(QStringList{backend().base()}, ApiBaseOverride::memorySessions(dir.path()));
    orvix::OrvixIdentityStore::setStoreForTesting(keys);
    orvix::OrvixVPNProtocol::setTrustRootsForTesting(
        nlohmann::json{{"testbed-1", backend().signingPublicBase64()}}.dump());
    services::FreeVpnConnection::resetForTesting();
    services::FreeVpnConnection::verifyEnvelope = [](const std::string& envelope) {
      return orvix::OrvixVPNProtocol::verifyEnvelope(envelope);
    };
    backend().patchAccount({{"free_vpn", nullptr}, {"answers", OJson::object()}});
    backend().clearFaults();
    signIn();
    backend().clearLog();
  }
  void TearDown() override {
    services::FreeVpnConnection::resetForTesting();
    orvix::OrvixVPNProtocol::setTrustRootsForTesting(std::nullopt);
    orvix::OrvixIdentityStore::setStoreForTesting(nullptr);
    api.reset();
    MyVPNTest::TearDown();
  }
  static TestbedBackend& backend() { return *backend_; }
  void signIn() { ApiBaseOverride::signIn(backend().session()); }
  // The requests of this method to this path, in the order they arrived.
  std::vector<OJson> sent(const std::string& method, const std::string& path) {
    std::vector<OJson> out;
    for (const auto& e : backend().log())
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    return out;
  }

  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> keys = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

}  // namespace tolvan::testing
