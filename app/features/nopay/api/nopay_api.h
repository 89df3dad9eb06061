#pragma once

// The trial's own client of the trial API. It races its bases, sends the
// trial's headers and applies one call policy to every operation: a time-out
// per request, an optional overall budget, a resend on another base after a
// transport failure, waits on rate limits, short waits on "busy" after a
// resend, and one retry of a server error. Every failure reaches the caller
// as NopayError.

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "app/features/nopay/api/nopay_endpoints.h"
#include "app/features/nopay/api/nopay_http.h"
#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "app/features/nopay/state/trial_status.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayFeed;

struct NopayTrialCredentials {
  std::int64_t trialId = 0;
  QString secret;
  QString headerValue() const { return QString::number(trialId) + QLatin1Char(':') + secret; }
  // The secret is never printed.
  QString toString() const { return QStringLiteral("NopayTrialCredentials(%1)").arg(trialId); }
};

enum class NopayKeyKind { analyticsDevice };
struct NopayDeviceIdentity {
  QString deviceKey;
  NopayKeyKind keyKind = NopayKeyKind::analyticsDevice;
  QString analyticsDeviceId;
};

struct NopayClientInfo {
  QString platform = QStringLiteral("windows");
  QString version;  // "2.3.1+417"
  QString installChannel;
  QString language;
  QString osVersion;  // clipped to 32 bytes when set through make()
  // The store's checkout headers; none on this platform.
  std::function<async::Task<std::map<QString, QString>>()> storeHeaders;

  static NopayClientInfo make(QString version, QString installChannel, QString language,
                              QString osVersion);
  std::int64_t build() const { return parseBuild(version); }
  static std::int64_t parseBuild(const QString& text);
};

enum class NopayHeartbeatPhase { beat, pauseStart, pauseEnd };
enum class NopayStopReason { cancelPick, paid, signedInExisting };
enum class NopayPauseCause { checkout, signin };
QString wireWord(NopayHeartbeatPhase v);
QString wireWord(NopayStopReason v);
QString wireWord(NopayPauseCause v);

class NopayApi {
 public:
  using Delay = std::function<async::Task<>(std::chrono::milliseconds)>;
  using CredentialsProvider = std::function<std::optional<NopayTrialCredentials>()>;
  using TokenProvider = std::function<std::optional<QString>()>;
  using IdentityProvider = std::function<async::Task<NopayDeviceIdentity>()>;

  static constexpr std::chrono::seconds kBaseReuse{600};
  static constexpr int kRateLimitRetries = 3;

  NopayApi(NopayHttp& http, NopayEndpoints endpoints, NopayClientInfo info, NopayClock& clock,
           CredentialsProvider credentials, TokenProvider accessToken, Delay delay = {});

  async::Task<NopayOffer> fetchOffer(IdentityProvider identity);
  async::Task<NopayStart> start(NopayStartRequest request,
                                std::optional<NopayDeviceIdentity> identity);
  async::Task<NopayConnect> connect(NopayConnectRequest request,
                                    std::optional<std::chrono::milliseconds> timeout = {});
  async::Task<NopayConfirm> confirm(NopayConfirmRequest request);
  async::Task<NopaySwitchResult> switchRoute(NopaySwitchRequest request,
                                             std::chrono::milliseconds timeout);
  async::Task<NopayExtend> extend(NopayExtendRequest request);
  async::Task<NopayStopResult> stop(NopayStopReason reason);
  async::Task<TrialStatus> status();
  async::Task<TrialStatus> heartbeat(NopayHeartbeatPhase phase, NopayPauseCause cause);
  async::Task<TrialStatus> endSeen();
  async::Task<NopayEventsResult> postEvents(QString deviceId, Json events);
  async::Task<NopayRaceResult> raceBases();

  static std::chrono::milliseconds rateLimitBackoff(int n,
                                                    std::optional<std::chrono::seconds> retryAfter);

  std::optional<NopayBase> lastWinner() const { return lastWinner_; }
  const NopayEndpoints& endpoints() const { return endpoints_; }

 private:
  enum class Presence { off, optional, required };
  struct HeaderSpec {
    Presence trial = Presence::off;
    bool auth = false;
    bool store = false;
    std::optional<NopayDeviceIdentity> identity;
  };
  struct CallSpec {
    std::map<QString, QString> headers;
    QString method = QStringLiteral("GET");
    QString path;
    std::chrono::milliseconds timeout{5000};
    std::optional<std::vector<std::pair<QString, QString>>> query;
    std::optional<Json> body;
    std::optional<std::chrono::milliseconds> budget;
    std::optional<std::chrono::milliseconds> window;
    bool via = false;
    int rateLimitRetries = kRateLimitRetries;
    bool waitOnBusyAfterResend = false;
    bool serverErrorRetry = true;
  };
  struct RoundTrip {
    bool resent = false;
    NopayHttpResponse response;
    Micros rtt{0};
  };

  async::Task<std::map<QString, QString>> headers(HeaderSpec spec);
  async::Task<Json> call(CallSpec spec);
  async::Task<RoundTrip> roundTrip(const CallSpec& spec, std::optional<Micros> budgetLeft);
  async::Task<NopayBase> chooseBase();
  async::Task<NopayRaceResult> raceExcluding(std::set<QString> excluded);
  void observeServerTime(const Json& data, Micros rtt);
  template <typename T, typename Reader>
  static T read(const Json& data, Reader reader);

  NopayHttp& http_;
  NopayEndpoints endpoints_;
  NopayClientInfo info_;
  NopayClock& clock_;
  CredentialsProvider credentials_;
  TokenProvider accessToken_;
  Delay delay_;
  NopayApiRace race_;
  std::optional<NopayBase> lastWinner_;
  Micros lastWinnerAt_{0};
};

// The same operations, with the results of start, connect and switch handed to the feed.
class NopayObservedApi {
 public:
  NopayObservedApi(NopayApi& api, NopayFeed& feed) : api_(api), feed_(feed) {}
  NopayApi& api() { return api_; }

  async::Task<NopayOffer> fetchOffer(NopayApi::IdentityProvider identity);
  async::Task<NopayStart> start(NopayStartRequest request,
                                std::optional<NopayDeviceIdentity> identity);
  async::Task<NopayConnect> connect(NopayConnectRequest request,
                                    std::optional<std::chrono::milliseconds> timeout = {});
  async::Task<NopayConfirm> confirm(NopayConfirmRequest request);
  async::Task<NopaySwitchResult> switchRoute(NopaySwitchRequest request,
                                             std::chrono::milliseconds timeout);
  async::Task<NopayExtend> extend(NopayExtendRequest request);
  async::Task<NopayStopResult> stop(NopayStopReason reason);
  async::Task<TrialStatus> status();
  async::Task<TrialStatus> heartbeat(NopayHeartbeatPhase phase, NopayPauseCause cause);
  async::Task<TrialStatus> endSeen();
  async::Task<NopayEventsResult> postEvents(QString deviceId, Json events);
  async::Task<NopayRaceResult> raceBases();

 private:
  NopayApi& api_;
  NopayFeed& feed_;
};

}  // namespace tolvan::nopay
