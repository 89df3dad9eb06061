#pragma once

// The install's identity towards the trial API, and the trial's own key pair.

#include <QString>
#include <functional>
#include <optional>

#include "app/features/nopay/api/nopay_api.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayInstallKey {
 public:
  // The analytics device id; the app's own by default.
  using DeviceIdSource = std::function<async::Task<QString>()>;
  explicit NopayInstallKey(DeviceIdSource deviceId = {});

  // Shared while it runs; a failure is not kept, so the next call tries again.
  async::Task<NopayDeviceIdentity> identity();
  NopayApi::IdentityProvider provider() {
    return [this] { return identity(); };
  }
  // SHA-256 of the lower-case id, as 64 lower-case hex digits.
  static QString deviceKeyOf(const QString& id);

 private:
  async::Task<NopayDeviceIdentity> make();
  DeviceIdSource deviceId_;
  SharedTask<NopayDeviceIdentity> shared_;
};

struct NopayTestKey {
  QString keyId;
  QString publicKey;
  bool operator==(const NopayTestKey&) const = default;
};

class NopayKeyProvider {
 public:
  virtual ~NopayKeyProvider() = default;
  virtual async::Task<NopayTestKey> current() = 0;
  virtual async::Task<NopayTestKey> rotate() = 0;
};

// Over the device identity store, owner "nopay", never adopting the older device-wide key.
class OrvixNopayKeyProvider : public NopayKeyProvider {
 public:
  async::Task<NopayTestKey> current() override;
  async::Task<NopayTestKey> rotate() override;
};

}  // namespace tolvan::nopay
