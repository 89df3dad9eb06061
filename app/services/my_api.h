#pragma once

// MyAPI: the one shared HTTP client of the app with the backend's rules
// (base rewriting, failover, reconnect-hold re-sends, identity headers,
// diagnostics), the live session with its single-flight token refresh,
// and the account request style. Static members only.

#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/models/account_deletion_billing.h"
#include "app/models/account_info_model.h"
#include "app/models/account_session.h"
#include "app/models/active_services.h"
#include "app/models/announcement.h"
#include "app/models/autofix.h"
#include "app/models/device_link_info.h"
#include "app/models/gateway_trial_offer.h"
#include "app/models/ip_family_preference.h"
#include "app/models/order_response.h"
#include "app/models/pending_order.h"
#include "app/models/promo_quote.h"
#include "app/models/recurring_subscription.h"
#include "app/models/referral.h"
#include "app/models/relay_routing_rule.h"
#include "app/models/service_renewal_info.h"
#include "app/models/share_speed_limit.h"
#include "app/models/shared_capacity.h"
#include "app/models/shared_store_quote.h"
#include "app/models/subscription_slots.h"
#include "app/models/tolvan_awg_params.h"
#include "app/models/transaction.h"
#include "app/models/vpn_package_model.h"
#include "app/services/account_deletion_api_gateway.h"
#include "app/services/account_request_scope.h"
#include "app/services/authentication_attempt.h"
#include "app/services/data_or_failure.h"
#include "app/services/device_link.h"
#include "app/services/email_change_api.h"
#include "app/services/free_vpn_error.h"
#include "app/services/http/http_client.h"
#include "app/services/logout_revocations.h"
#include "app/services/server_operations.h"
#include "app/services/speed_recovery.h"
#include "app/services/speed_server_clock.h"
#include "app/services/translate.h"
#include "app/services/vpn_protocol_catalog.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::models {
enum class ShareScope;
struct IncomingShare;
struct OutgoingShares;
struct ShareClaimResult;
struct ShareInviteCreated;
struct ShareLoad;
struct SharePreview;
struct ShareRevokeResult;
struct ProtocolPortsState;
struct ServiceHistoryItem;
struct VpnCountry;
struct SuspendedService;
}  // namespace tolvan::models

namespace tolvan::sys {
class SecureStore;
}

namespace tolvan::app {
class QelRequestFailure;
}

namespace tolvan::services {

class SessionStore;

// The tunnel did not stop before an account change: "timeout", "not_stopped",
// a platform error's code or another error's type name.
class AccountSwitchVpnStopException : public std::exception {
 public:
  explicit AccountSwitchVpnStopException(QString reason);
  QString reason;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

enum class RefreshOutcome { failed, refreshed, sessionEnded, unreachable };
const char* refreshOutcomeName(RefreshOutcome outcome);

class SessionRefreshFailed : public std::exception {
 public:
  explicit SessionRefreshFailed(RefreshOutcome outcome);
  RefreshOutcome outcome;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The first attempt's 401 and the refresh's failure text.
class AccountRefreshFailed : public std::exception {
 public:
  AccountRefreshFailed(http::HttpError error, QString message)
      : error(std::move(error)), message(std::move(message)) {}
  http::HttpError error;
  QString message;
  const char* what() const noexcept override { return "_AccountRefreshFailed"; }
};

// A reply or a value that does not have the shape an operation needs; `source` describes what
// arrived.
class FormatError : public std::runtime_error {
 public:
  explicit FormatError(const std::string& message, QString source = {})
      : std::runtime_error(message), source(std::move(source)) {}
  QString source;
};

// One successful core exchange: the reply's `data` and its top-level `native_start_authority`.
struct OrvixWireReply {
  http::Json data;
  http::Json nativeStartAuthority;
};
// The account's last trial test: the reply's data object (else the reply object) and its status.
struct NopayLastTest {
  std::optional<http::Json> body;
  int status = 0;
};
struct OrvixRevisionAnswer {
  std::optional<http::Json> data;
  int status = 0;  // 0: no usable answer
};
struct OrvixNodeRevisionAnswer {
  std::optional<QString> host;
  std::optional<QString> node;
  int status = 0;
};
struct OrvixOwnedEnrollmentResponse {
  http::Json data;
  http::Json nativeStartAuthority;
};

using Guard = std::function<bool()>;
// The guard of a request bound to the account it started for.
struct ScopeIsCurrent {
  ScopePtr scope;
  bool operator()() const { return scope->isCurrent(); }
};
using GuardPtr = std::shared_ptr<const Guard>;  // compared by identity
using RefreshResult = std::shared_ptr<const DataOrFailure<>>;

struct SessionKey {
  int accountRevision = 0;
  int authGeneration = 0;
  std::optional<QString> accessToken;
  bool operator==(const SessionKey&) const = default;
};

struct AccountRequestArgs {
  QString method = QStringLiteral("GET");
  std::optional<http::Json> data;
  // A body whose key order the server or a fingerprint relies on; wins over `data`.
  std::optional<nlohmann::ordered_json> orderedData;
  std::map<QString, QString> queryParameters;
  http::Headers headers;
  std::optional<http::Duration> receiveTimeout;
  Guard isCurrent;
  bool retryAuth = true;
  bool acceptHttpStatus = false;
};

// A split request the backend refused: the user-facing text, the HTTP status and the backend's
// `error_code`.
class SplitRequestRejected : public StateError {
 public:
  SplitRequestRejected(const std::string& message, int status, std::optional<QString> errorCode)
      : StateError(message), status(status), errorCode(std::move(errorCode)) {}
  int status;
  std::optional<QString> errorCode;
};

// A trial session carried over into a paid service.
struct NopayCarryoverSession {
  QString trial;
  QString deviceKey;
  // "X-Nopay-Trial" and "X-Nopay-Device-Key".
  http::Headers headers() const;
  // The session of the trial's credentials (their trial id and secret), when
  // they hold together: the trial id above 0 and equal to `trialId`, a
  // 43-character base64url secret and a 64-digit lower-case hex device key.
  static std::optional<NopayCarryoverSession> capture(std::int64_t credentialsTrialId,
                                                      const QString& secret,
                                                      const QString& deviceKey,
                                                      std::optional<std::int64_t> trialId);
};

// The user's split choice after a location pick or a purchase.
struct SplitIntentRule {
  QString country;
  std::optional<QString> exitPackageId;
  std::optional<QString> exitServiceId;
};
struct SplitIntent {
  bool homeDirect = false;
  std::optional<QString> entryServiceId, entryPackageId, exitServiceId, exitPackageId;
  std::optional<NopayCarryoverSession> nopayCarryover;
  std::vector<SplitIntentRule> rules;
};

// The answer of a slot order: the new invoice and service, or why not.
struct SlotOrderResult {
  QString invoiceId;
  QString serviceId;
  bool noSlots = false;  // error_code "no_subscription_slots_available"
  std::optional<QString> message;
  std::optional<QString> errorCode;  // of a shared-tier refusal
  std::optional<models::SharedCapacityAnswer> capacity;
  bool created() const { return !invoiceId.isEmpty(); }
};

// One location of a multi-location order.
struct OrderLocation {
  QString groupId;
  std::optional<QString> cityId;
};

// What an order is for, beyond the plan, currency, method and place every caller gives.
struct OrderOptions {
  ScopePtr accountScope;  // none: captured with the expected revision
  Guard isCurrent;
  QString vpnTier = QStringLiteral("personal");
  bool subscribe = false;
  bool trial = false;  // counts only with `subscribe`
  int quantity = 1;
  std::vector<OrderLocation> locations;
  std::optional<QString> promoCode;
  std::optional<QString> promoQuoteId;
  double referralAmount = 0;
  double referralTotal = 0;
  std::optional<QString> protocolId;
  std::optional<QString> storeProductId;
  std::optional<QString> storeOfferId;
  bool storeTrial = false;
  std::optional<QString> storeTerritory;
  std::optional<QString> storeQuoteId;
  bool ruOpenCheck = false;
  bool acceptClosed = false;
};

// The cart a promo code is quoted for, beyond its plan and method.
struct PromoQuoteCart {
  std::optional<QString> cityId;
  std::optional<QString> groupId;
  std::optional<QString> promoMode;  // "renewal" from the renewal page
  std::optional<qint64> promoServiceId;
  int quantity = 1;
  bool subscribe = false;
  std::optional<QString> vpnTier;
};

// A shared-tier refusal: the server's code and the text to show.
struct SharedVpnFailure {
  QString code;
  QString message;
};

// The answer of a resume or a quantity change: the server's status word, a link to approve the
// change at the payment provider, or the text of a failure.
struct RecurringQuantityResult {
  QString status;
  std::optional<QString> approveUrl;
  std::optional<QString> message;
  bool isSuccess() const { return !message; }
};

// The outcome of attaching a referral code to the signed-in account.
enum class ReferralAttachResult { attached, ownCode, alreadyAttached, tooLate, unknownCode };

// A relay routing rule to add or to store over an existing one.
struct RelayRuleChange {
  QString serviceId;
  QString target;
  models::RelayRuleTargetType targetType = models::RelayRuleTargetType::domain;
  models::RelayRuleAction action = models::RelayRuleAction::relay;
  std::optional<models::RelayRuleDestinationType> destinationType = std::nullopt;
  std::optional<QString> destinationServiceId = std::nullopt;
};

class MyAPI {
 public:
  // --- transport
  static http::HttpClient& client();
  static http::RequestPtr options();  // a request carrying MyAPI._options' headers
  static http::Headers& optionsHeaders();
  static async::Task<DataOrFailure<>> healthCheck();
  static void dropPooledConnections();
  static QString formatErrorForUser(std::exception_ptr error);
  static QString formatErrorForUser(const QString& text);
  static QString getErrorMessage(int status, bool isCheckPassword = false);
  static QString formatErrorMessage(const QString& text);
  static bool isApiError(const http::Json& body);
  static std::optional<http::Json> shareBody(const http::Json& body);
  static http::RequestPtr shareAuth();
  static SpeedServerClock& speedClock();
  static async::Task<std::optional<QString>> fetchSiteBase();

  template <typename T>
  static async::Task<DataOrFailure<T>> shareRequest(
      std::function<async::Task<http::Response>()> request,
      std::function<T(const std::optional<http::Json>&)> parse,
      std::function<std::optional<QString>(int, const std::optional<http::Json>&)> statusFailure =
          {},
      bool retried = false);

  // Every request's whole time, from its send to its last byte, unless the
  // operation sets its own; the refresh and the health check have shorter ones.
  static inline http::Duration requestDeadline{60'000};
  static inline http::Duration refreshDeadline{20'000};
  static inline http::Duration healthDeadline{15'000};
  // A configuration carries the protocols' files: it may be larger than other answers.
  static inline qint64 configurationMaxBytes = 32 * 1024 * 1024;

  static bool isConnectionLevelFailure(const http::HttpError& error);
  static bool failedBeforeSending(const http::HttpError& error);

  // --- identity
  static void applyClientIdentity();
  static async::Task<std::map<QString, QString>> deviceIdHeader();
  // The analytics device id: a UUID kept in its preference, made on first use.
  static async::Task<QString> analyticsDeviceId();
  static inline std::function<async::Task<QString>()> deviceIdForLoginApproval;
  static inline std::chrono::milliseconds deviceIdWait{1000};

  // --- live session
  static inline std::optional<QString> accessToken;
  static inline std::optional<QString> currentRefreshToken;
  static inline int authGeneration = 0;
  static inline std::optional<int> restoredSessionRevision;
  static ValueNotifier<int>& accountRevision();
  static SessionStore& session();
  static void setSessionStoreForTesting(std::unique_ptr<SessionStore> store);

  static bool auth() { return accessToken.has_value(); }
  static QString accessTokenOwner(const std::optional<QString>& token);
  static http::Json savedClaims(const std::optional<QString>& token);
  static std::optional<QDateTime> accessTokenExpiry(const std::optional<QString>& token);
  static std::optional<QDateTime> accessTokenExpiry() { return accessTokenExpiry(accessToken); }
  static bool accessTokenLapsed();
  static std::optional<QString> accountKey();
  static SessionKey liveKey();

  static async::Task<RefreshResult> refreshToken(GuardPtr isCurrent = nullptr);
  static RefreshOutcome outcomeOf(const RefreshResult& result);
  static std::optional<QString> extractRefreshToken(const http::Response& reply);
  static bool rotatedWhileWaiting(const SessionKey& key);
  static std::optional<QString> sentAuthorization(const http::RequestOptions* request);
  static std::optional<RefreshResult> alreadyRotatedSince(
      const std::optional<QString>& authorization);
  static async::Task<RefreshResult> refreshAfter401(const http::RequestOptions* request,
                                                    GuardPtr isCurrent);
  static bool issuedRefreshSuccessIsCurrent(const http::Response& reply);
  static async::Task<void> expireSession();
  static async::Task<void> ensureFreshToken(GuardPtr isCurrent = nullptr);
  static async::Task<void> keepTokenFresh();
  static async::Task<void> restoreSession();
  static inline std::optional<QDateTime> lastKeepFreshAt;
  // Run at a session end, not awaited: the connection manager forgets the
  // desired VPN, the configuration cache clears itself.
  static inline std::vector<std::function<void()>> sessionEndHooks;
  // Filled by the root application: before a sign-out (unregister the push
  // token), after an account switch (register it), and the current push token.
  static inline std::function<async::Task<void>()> signOutHook;
  static inline std::function<async::Task<void>()> accountSwitchHook;
  static inline std::function<async::Task<std::optional<QString>>()> loginApprovalPushToken;
  static inline std::function<QDateTime()> nowUtc = [] { return QDateTime::currentDateTimeUtc(); };

  // --- account scope and requests
  static ScopePtr captureAccountRequestScope(
      std::optional<int> expectedAccountRevision = std::nullopt);
  static bool accountRequestIsCurrent(const http::RequestOptions& request);
  static bool inboxRequestIsCurrent(const http::RequestOptions& request);
  static http::RequestPtr accountOptions(
      const ScopePtr& scope, std::shared_ptr<const OrvixOwnedAuthorization> authorization = nullptr,
      const http::Extras* extra = nullptr, const http::Headers* headers = nullptr,
      Guard isCurrent = {}, std::optional<http::Duration> receiveTimeout = std::nullopt,
      std::optional<http::Duration> sendTimeout = std::nullopt);
  static async::Task<http::Response> callerAccountRequest(QString url, ScopePtr scope,
                                                          AccountRequestArgs args);
  static void finishDeferredAuthError(const http::HttpError* error, const http::Response* response);

  // --- plan catalogue (built into the app library, beside the catalogue's records)
  // GET "/packages/full-list": as a guest without credentials, else as an account request.
  static async::Task<DataOrFailure<std::vector<models::VpnCountry>>> getFullPackageList(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  // Points the place-name cache at the catalogue while signed in; its first warm() does it when
  // nothing else did.
  static void wirePlaceCatalog();
  // The last catalogue read for the scope's account and revision, without a request.
  static std::optional<std::vector<models::VpnCountry>> peekCachedFullPackageList(
      ScopePtr accountScope = nullptr);
  static void rememberFullPackageList(const ScopePtr& scope,
                                      const std::vector<models::VpnCountry>& countries);
  static void forgetCachedFullPackageList();
  // How long the peek hands out a stored catalogue.
  static constexpr qint64 kCatalogueFreshMs = 120'000;

  // --- recurring subscriptions of the web gateway
  // GET "/subscriptions/recurring?include=store"; empty on any failure.
  static async::Task<std::vector<models::RecurringSubscription>> getRecurringSubscriptions(
      ScopePtr accountScope, Guard isCurrent);
  // The same listing, telling a failure (offline, 5xx, an answer without the list) from none.
  static async::Task<DataOrFailure<std::vector<models::RecurringSubscription>>>
  listRecurringSubscriptions(ScopePtr accountScope, Guard isCurrent);
  static async::Task<DataOrFailure<QString>> resubscribeRecurringSubscription(
      qint64 subscriptionId, ScopePtr accountScope, Guard isCurrent);
  static async::Task<RecurringQuantityResult> resumeRecurringSubscription(qint64 subscriptionId,
                                                                          ScopePtr accountScope,
                                                                          Guard isCurrent);
  static async::Task<DataOrFailure<models::RecurringSubscription>> cancelRecurringSubscription(
      qint64 subscriptionId, ScopePtr accountScope, Guard isCurrent,
      std::optional<std::string> reason = {}, std::optional<std::string> comment = {});
  static async::Task<DataOrFailure<QString>> reopenRecurringCheckout(qint64 subscriptionId,
                                                                     ScopePtr accountScope,
                                                                     Guard isCurrent);
  static async::Task<RecurringQuantityResult> setRecurringQuantity(qint64 subscriptionId,
                                                                   int quantity,
                                                                   ScopePtr accountScope,
                                                                   Guard isCurrent);
  // The text of a service cancellation's error code; none for other codes.
  static std::optional<QString> cancelServiceErrorText(const std::optional<QString>& code);

  // --- subscription slots and slot orders
  // GET "/subscriptions/slots?vpn_tier=": the tier's sources and their summed counts; empty slots
  // on any failure or once no longer current.
  static async::Task<models::SubscriptionSlots> getSubscriptionSlots(ScopePtr scope,
                                                                     Guard isCurrent, QString tier);
  // POST "/orders/create" into a free slot of the tier.
  static async::Task<SlotOrderResult> createSubscriptionSlotOrder(
      ScopePtr scope, QString cityId, QString groupId, Guard isCurrent, QString pricingId,
      std::optional<QString> protocolId = std::nullopt,
      QString vpnTier = QStringLiteral("personal"));
  // The unpaid invoice a new order replaces, for the account revision it was set under: none
  // once the account changed.
  static std::optional<QString> replacingInvoiceId();
  static void setReplacingInvoiceId(std::optional<QString> invoiceId);

  static void resetForTesting();

  // --- sign-in attempts and the new device's side of a device link
  static AttemptPtr beginAuthenticationAttempt();
  // While set, every sign-in attempt begun adopts only this owner's tokens
  // (a re-sign-in to confirm who the user is); `reauthRefusals` counts the
  // other owners' sign-ins refused so.
  static inline std::optional<QString> reauthOwner;
  static inline int reauthRefusals = 0;
  static http::RequestPtr authenticationOptions(const AttemptPtr& attempt);
  // Puts the tokens in force once the session store confirmed them; true
  // when they are and the attempt is still current.
  static async::Task<bool> adoptTokens(QString accessToken, std::optional<QString> refreshToken,
                                       AttemptPtr attempt);
  // Forgets the signed-in owner's core identity before a sign-out or an
  // account switch: every cached core profile, and the owner's device key
  // (of the token in memory unless an owner is given).
  static async::Task<void> forgetOrvixIdentity_(std::optional<QString> owner = std::nullopt);
  static async::Task<std::optional<DeviceLinkStart>> startDeviceLink(AttemptPtr attempt,
                                                                     QString deviceName,
                                                                     QString deviceSecret);
  // "approved" (tokens adopted), "denied", "expired", the server's own
  // status, or "error" for every failure on this side. Never throws.
  static async::Task<QString> pollDeviceLink(AttemptPtr attempt, QString linkId,
                                             QString deviceSecret);
  static async::Task<std::optional<DeviceLinkStart>> startLoginApproval(AttemptPtr attempt,
                                                                        QString deviceName,
                                                                        QString email,
                                                                        QString deviceSecret);
  static nlohmann::ordered_json loginApprovalStartBody(QString deviceName, QString email,
                                                       std::optional<QString> pushToken,
                                                       QString deviceSecret);
  static std::optional<DeviceLinkStart> parseLoginApprovalStart(const http::Json& body);
  // --- the signed-in device's side: waiting approvals, their facts, the decision
  static async::Task<DataOrFailure<std::vector<QString>>> loginApprovalPending();
  static std::vector<QString> pendingCodes(const std::optional<http::Json>& data);
  static async::Task<DataOrFailure<models::DeviceLinkInfo>> deviceLinkInfo(QString code);
  static async::Task<DataOrFailure<>> approveDeviceLink(QString code, bool deny);
  static async::Task<LoginMatchResult> approveLoginMatch(QString code, QString matchCode);
  static std::optional<QString> deviceLinkStatusMessage(int status,
                                                        const std::optional<http::Json>& body);
  static QString deviceLinkCode(const QString& code) { return code.trimmed().toUpper(); }

  // --- the account: sign-in, sign-up, Google's code exchange, password reset, sign-out
  static async::Task<DataOrFailure<>> signIn(AttemptPtr attempt, QString email, QString password);
  static async::Task<DataOrFailure<>> signUp(AttemptPtr attempt, QString confirmPassword,
                                             QString email, QString language, QString password);
  static async::Task<nlohmann::ordered_json> signUpBody(QString confirmPassword, QString email,
                                                        QString language, QString password);
  static bool isEmailTakenResponse(const http::Json& body);
  static async::Task<DataOrFailure<>> googleDesktopAuth(AttemptPtr attempt, QString code,
                                                        QString codeVerifier, QString redirectUri);
  static async::Task<DataOrFailure<>> requestPasswordReset(QString email);
  // Ends the session on the server, then here. A session the server already
  // ended is signed out here too; stored tokens go before those in memory.
  static async::Task<DataOrFailure<>> logout(bool retryAuth = true);
  // Ends the current session on this device only, as a successful logout
  // does; for a sign-out whose server call failed.
  static async::Task<DataOrFailure<>> endSessionHere();
  // One logout call for a session already ended here (LogoutRevocations):
  // no account guard, since the account in memory is no longer its own.
  static async::Task<LogoutRevocations::Sent> revokeSession(QString accessToken);
  static async::Task<DataOrFailure<models::AccountInfo>> getAccountInfo(
      ScopePtr accountScope = nullptr, bool forCheckout = false, Guard isCurrent = {},
      bool reviewPrompt = false);
  // What the account operations need of higher layers, wired by the app.
  struct AccountNeighbours {
    // The install attribution for a sign-up body, unless already reported.
    std::function<async::Task<std::optional<nlohmann::ordered_json>>()> signupAttribution;
    // Forgets the desired VPN (not awaited) and drops the automatic restore.
    std::function<void(std::string reason)> forgetDesiredVpn;
    std::function<async::Task<void>(std::string reason)> dropAutoRestore;
    // The fields of account info that other services keep, with the revision it was read for.
    std::function<void(const models::AccountInfo& info, int revision)> accountInfoRead;
    std::function<async::Task<http::Headers>()> storeCheckoutHeaders;
    // The tunnel's state word ("disconnected", "connected", ...) and its stop
    // by the app, for an account switch.
    std::function<async::Task<QString>()> vpnStatus;
    std::function<async::Task<bool>()> stopVpn;
  };
  static inline AccountNeighbours accountNeighbours;

  // Failures of the sign-in operations and their analytics codes.
  static QString authFailureMessage(const http::HttpError& error);
  static QString authFailureCode(std::exception_ptr error);
  static std::optional<DataOrFailure<>> ownedAuthenticationError(const AttemptPtr& attempt,
                                                                 std::exception_ptr error);
  static DataOrFailure<> authenticationCommitFailure(const AttemptPtr& attempt);
  static DataOrFailure<> authenticationSuperseded();
  // "data" → "token" and the refresh token of a successful sign-in, adopted.
  static async::Task<bool> storeTokens(const http::Response& reply, AttemptPtr attempt);
  static async::Task<bool> syncLinuxDaemonSession() { co_return true; }
  static async::Task<void> forgetSavedAccountForToken(QString token);
  // The owner of the analytics queue: none while signed out.
  static std::optional<QString> trialAnalyticsOwner();

  // --- saved accounts and account switching
  // Called with the name of each step just finished, for the caller's timing log.
  using StepMark = std::function<void(QString)>;
  static inline std::chrono::milliseconds accountSwitchStatusTimeout{3000};
  static inline std::chrono::milliseconds accountSwitchStopTimeout{20000};
  static inline std::chrono::milliseconds accountHandOverLimit{2000};
  // {"id", "email", "current": "true"|"false"} per saved account, the one in use saved first.
  static async::Task<std::vector<std::map<QString, QString>>> savedAccounts();
  // Throws FormatError "Sign in again" when no usable entry exists for `id`.
  static async::Task<void> selectSavedAccount(QString id, StepMark mark = {});
  static async::Task<void> prepareAdditionalAccount();
  static void afterAdditionalAccount();
  // Throws AccountSwitchVpnStopException when the tunnel does not stop.
  static async::Task<void> disconnectForAccountSwitch(StepMark mark = {});
  static async::Task<nlohmann::ordered_json> savedSessions_();
  static async::Task<void> rememberCurrentAccount_();
  static void afterAccountSwitch_();
  static async::Task<void> stopForAccountSwitch_();

  // --- the account's signed-in sessions
  static async::Task<DataOrFailure<std::vector<models::AccountSession>>> getAccountSessions();
  static async::Task<DataOrFailure<std::vector<models::AccountSession>>>
  getAccountSessionsAfterRefresh_();
  static async::Task<DataOrFailure<>> revokeAccountSession(qint64 sessionId);
  static async::Task<DataOrFailure<int>> revokeOtherAccountSessions();

  // --- the e-mail change: its requests, refreshed once on a foreign 401, and
  // the same owner's new tokens put in force without a change of account
  static async::Task<EmailChangeCallAnswer> emailChangeCall(
      QString method, QString path, std::optional<nlohmann::ordered_json> data = std::nullopt);
  static async::Task<bool> adoptEmailChangeTokens(QString access,
                                                  std::optional<QString> refresh = std::nullopt);

  // --- the account deletion
  // The fixed primary API base of account confirmations (a deployment setting).
  static QUrl primaryApiBase();
  static inline std::optional<QString> primaryApiBaseOverride;  // tests: the testbed's "/api"
  static AccountDeletionSession accountDeletionSession();
  static async::Task<DataOrFailure<models::AccountDeletionConfirmation>> getDeletionConfirmation();
  // The empty value (incomplete) on every failure.
  static async::Task<models::AccountDeletionBilling> getAccountDeletionBilling();
  // The answer's "data" object, from the primary base on a client of its own.
  static async::Task<DataOrFailure<http::Json>> accountConfirmationRequest(
      QString path, AccountDeletionSession session, QString method = QStringLiteral("GET"),
      std::optional<nlohmann::ordered_json> body = std::nullopt);
  static async::Task<DataOrFailure<>> deleteAccount(
      models::AccountDeletionConfirmation confirmation, AccountDeletionSession session,
      std::optional<QString> deletionGrant = std::nullopt,
      std::optional<QString> password = std::nullopt);
  static async::Task<void> cleanUpDeletedAccount_(AccountDeletionSession identity,
                                                  std::optional<QString> access,
                                                  std::optional<QString> refresh);

  // --- service operations: the shapes they share
  // One path segment, percent-encoded whole: "/", "?", "#" and "%" stay inside it.
  static QString pathSegment(const QString& segment);
  // The current base, "/services/", the encoded id and the suffix.
  static QString servicesUrl(const QString& serviceId, const QString& suffix = {});
  // An id that may name a path segment: not blank, not "." or "..", at most 256 characters, no
  // control characters.
  static bool isPathId(const QString& id);
  // HTTP 200, a JSON object with `status` "success" and `data` of the given type (any type for
  // null).
  static bool passesEnvelope(const http::Response& reply,
                             std::optional<http::Json::value_t> dataType);
  static std::optional<QString> bodyMessage(const http::Json& body);
  // The body's `message`, else the translated "unexpected_error".
  static QString replyFailureText(const http::Json& body);
  // The message of a failed refresh after a 401, else the translated
  // "unauthorized_please_try_again".
  static QString refreshFailureText(const QString& message) {
    return message.isEmpty() ? tr(QStringLiteral("unauthorized_please_try_again")) : message;
  }
  // What the user reads of an account request that ended in anything but
  // the server's refusal (an HttpError): a failed refresh's message (else
  // `refreshFallback`, or refreshFailureText's when that is empty), caused by
  // the refresh's error; another exception's own text where `exceptionText`
  // is set; else `fallback`, with no cause.
  struct UnansweredTexts {
    QString fallback = {};
    QString refreshFallback = {};
    bool exceptionText = false;
  };
  struct UnansweredFailure {
    QString message;
    FailureCause cause;
    bool refreshFailed = false;
  };
  static UnansweredFailure unansweredFailure(std::exception_ptr error,
                                             const UnansweredTexts& texts);
  // The refusal a request's failure came with, if any.
  static FailureCause causeOf(const std::optional<http::HttpError>& refusal) {
    return refusal ? FailureCause(*refusal) : FailureCause();
  }
  static Guard scopeGuard(const ScopePtr& scope, Guard isCurrent);
  static http::RequestPtr freeAwareAccountOptions(const ScopePtr& scope, Guard isCurrent);
  // The failure of an error caught around an account request.
  template <typename T>
  static DataOrFailure<T> accountFailure(std::exception_ptr error, const Guard& guard);
  static DataOrFailure<> serviceIdRequired() {
    return DataOrFailure<>::expected(QStringLiteral("service_id is required"));
  }
  // Waits between attempts; tests replace it to see the delays.
  static inline std::function<async::Task<void>(std::chrono::milliseconds)> pause;
  static async::Task<void> pauseFor(std::chrono::milliseconds delay);

  // --- service list
  static inline http::Duration servicesDeadline{90'000};
  static inline std::function<void(const std::vector<models::ActiveService>&)> freshServicesHook;
  static async::Task<DataOrFailure<std::vector<models::ActiveService>>> getActiveServices(
      ScopePtr accountScope = nullptr, bool includeFree = true, Guard isCurrent = {});
  static async::Task<std::optional<std::vector<models::SuspendedService>>> getSuspendedServices(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  // Cancels a service (a pending order's "delete-pending" instead): the server's
  // message on HTTP 200, else a failure with its message; a moved account or
  // test gives the "account_superseded" failure.
  static async::Task<DataOrFailure<QString>> cancelSubscriptionService(
      qint64 serviceId, ScopePtr accountScope = nullptr, Guard isCurrent = {},
      std::optional<std::string> reason = {}, std::optional<std::string> comment = {},
      bool pendingOrder = false);

  // --- a service's configuration for one protocol, and the protocol catalogue
  // Raised by the active-services cache's refresh request: it supersedes every download in
  // flight.
  static inline int configurationGeneration = 0;
  static inline http::Duration configurationDeadline{25'000};
  static async::Task<DataOrFailure<models::ActiveService>> getServiceConfiguration(
      models::ActiveService service, QString protocol, ScopePtr accountScope = nullptr,
      bool includeQr = false, Guard isCurrent = {});
  static async::Task<DataOrFailure<models::VpnProtocolCatalog>> getProtocolCatalog();
  static models::VpnProtocolCatalog builtInProtocolCatalog();

  // --- core port choice, per service key ("" for every service, "free", "free:<location>")
  static inline const std::vector<int> kDefaultOrvixFallbackPorts{2083, 2087,  2096, 8443,
                                                                  8880, 24443, 44443};
  static bool isOrvixOnlyPort22(const QString& key);
  static std::vector<int> getOrvixActiveFallbackPorts(const QString& key);
  static std::optional<QString> getOrvixPortOverride(const QString& key);
  static void setOrvixPortOverride(const QString& key, const std::optional<QString>& port);
  static QString rotateOrvixPortOverride(const QString& key);
  static async::Task<std::optional<QString>> probeWorkingOrvixPort(
      QString host, std::optional<QString> serviceId = std::nullopt);
  static async::Task<bool> probeSshBannerOnce(QString host, int port,
                                              std::chrono::milliseconds limit);
  static async::Task<void> setOrvixPortDistribution(QString key, std::vector<int> ports,
                                                    bool only22);
  static async::Task<void> loadOrvixPortDistribution(QString key);
  static bool isOrvixCustomPortDistribution(const QString& key);
  static std::optional<QStringList> getOrvixCustomCarrierPortsForEngine(const QString& key);
  static std::optional<QString> extractOrvixProfileHost(const http::Json& profile);
  static bool isTestOrLocalIp(const QString& host);
  static QString orvixPortPrefKey(const QString& base, const QString& key);
  // Probe limits: port 22 first, then the fallback ports together.
  static inline std::chrono::milliseconds port22ProbeLimit{900};
  static inline std::chrono::milliseconds fallbackProbeLimit{1200};
  // The port a probe tries for "22"; tests point it at their own listener.
  static inline std::function<int(int)> probePortFor = [](int port) { return port; };

  // --- core enrolment ("challenge" and "enroll")
  static async::Task<http::Json> orvixRequest(
      QString serviceId, QString action, http::Json body, int expectedAccountRevision,
      Guard isCurrent, std::shared_ptr<const OrvixOwnedAuthorization> authorization = nullptr);
  static async::Task<OrvixOwnedEnrollmentResponse> orvixEnrollmentRequest(
      QString serviceId, http::Json body,
      std::shared_ptr<const OrvixOwnedAuthorization> authorization, Guard isCurrent);
  static bool validNativeStartRequest(const http::Json& value);
  static bool validNativeAuthorityEnvelope(const http::Json& value);
  static QString orvixUnexpectedBody(const http::Json& body);
  // Decimal text without leading zeros (or "0" with `zero`) not above `maximum`.
  static bool canonicalDecimal(const QString& text, const QString& maximum, bool zero = false);
  // Base64 with the standard alphabet and padding that re-encodes to itself.
  static bool standardBase64(const http::Json& value, std::optional<int> exactBytes = std::nullopt,
                             int maximumBytes = 8192);
  // Time limits of the two actions; tests shorten them.
  static inline http::Duration challengeSendLimit{5'000}, challengeReceiveLimit{8'000},
      enrollSendLimit{10'000}, enrollReceiveLimit{115'000};

  // --- the company API ("/business/v1"): the reply's map, empty for 204; a 404, a 408
  // and a failure without an answer (refused, timed out) pass as they are; other answers
  // that fail are format errors ("Sign in required", "Account changed", "Business API
  // unavailable", the server's "detail", else "Corporate API is not available on this
  // server"). A 401 refreshes the token once and repeats with the same Idempotency-Key.
  static async::Task<http::Json> businessRequest(QString path,
                                                 QString method = QStringLiteral("GET"),
                                                 std::optional<http::Json> data = std::nullopt);
  // A company path with one id in it, encoded as one segment: `prefix` + id + `suffix`.
  // Throws a format error "Invalid id" for an id that cannot name a segment, so nothing is sent.
  static QString businessPath(const QString& prefix, const QString& id,
                              const QString& suffix = {});

  // --- bearer requests: the live token, no scope; after a 401 one refresh and one repeat
  struct BearerCall {
    QString method = QStringLiteral("GET");
    QString url;
    std::optional<http::Json> body;
    http::Headers headers;
    http::Extras extra;
    std::optional<http::Duration> sendTimeout, receiveTimeout;
    bool refreshOn401 = true;
    // A 401 refusal this returns true for is answered without a refresh.
    std::function<bool(const http::HttpError&)> keepRefusal;
    // When set, the transport drops the request and its reply once the scope is stale.
    ScopePtr scope;
  };
  struct BearerOutcome {
    std::optional<http::Response> reply;
    std::optional<http::HttpError> error;  // of the last attempt
    std::exception_ptr other;
    std::optional<QString> refreshMessage;  // set when the refresh after a 401 failed
  };
  static async::Task<BearerOutcome> bearerRequest(BearerCall call);

  // --- server operations
  static bool isRestartRunningRefusal(const http::Json& body);
  static async::Task<std::optional<RestartStatus>> getRestartStatus(
      QString serviceId, bool retriedAfterRefresh = false);
  static async::Task<RestartStartResult> restartService(QString serviceId,
                                                        bool retriedAfterRefresh = false);
  static async::Task<DataOrFailure<>> redeployService(ScopePtr accountScope, Guard isCurrent,
                                                      QString serviceId);
  static async::Task<DataOrFailure<>> reinstallService(QString serviceId);
  static async::Task<ChangeIpResult> changeServiceIp(QString serviceId);
  static async::Task<DataOrFailure<>> changeLocation(bool acceptClosed, ScopePtr accountScope,
                                                     QString cityId, QString groupId,
                                                     Guard isCurrent, QString serviceId);
  static async::Task<DataOrFailure<std::vector<models::VpnCountry>>> getAvailableLocations(
      QString serviceId, ScopePtr accountScope = nullptr, Guard isCurrent = {});

  // --- network settings of a service: the ports of its protocols, by protocol name
  static async::Task<DataOrFailure<models::ProtocolPortsState>> getProtocolPorts(QString serviceId);
  static async::Task<DataOrFailure<models::ProtocolPortsState>> updateProtocolPorts(
      QString serviceId, http::Json ports);
  static DataOrFailure<models::ProtocolPortsState> protocolPortsResult(int status,
                                                                       const http::Json& body,
                                                                       const FailureCause& cause);
  // Which IP families the service carries; the read is an account request.
  static async::Task<DataOrFailure<models::IpFamilyPreference>> getIpFamily(
      QString serviceId, ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<models::IpFamilyPreference>> setIpFamily(QString serviceId,
                                                                            bool ipv4Enabled,
                                                                            bool ipv6Enabled);
  // The obfuscation parameters of the service's tolvan protocol.
  static async::Task<DataOrFailure<models::TolvanAWGParams>> getTolvanAWGParams(QString serviceId);
  static async::Task<DataOrFailure<models::TolvanAWGParams>> updateTolvanAWGParams(
      QString serviceId, models::TolvanAWGParams params);

  // --- shares (integer ids in decimal)
  static std::optional<QString> shareInviteStatusMessage(int status,
                                                         const std::optional<http::Json>& body);
  static std::optional<QString> claimStatusMessage(int status,
                                                   const std::optional<http::Json>& body);
  static async::Task<DataOrFailure<models::ShareInviteCreated>> createShareInvite(
      models::ShareScope scope, std::optional<QString> serviceId = std::nullopt,
      std::optional<QString> email = std::nullopt);
  static async::Task<DataOrFailure<models::ShareClaimResult>> claimShareInvite(QString token);
  static async::Task<DataOrFailure<models::SharePreview>> previewShareInvite(QString token);
  static async::Task<DataOrFailure<>> revokeShareInvite(qint64 inviteId);
  static async::Task<DataOrFailure<models::ShareRevokeResult>> revokeShare(qint64 shareId);
  static async::Task<DataOrFailure<>> leaveShare(qint64 shareId);
  static async::Task<DataOrFailure<std::vector<models::IncomingShare>>> getIncomingShares();
  static async::Task<DataOrFailure<models::OutgoingShares>> getOutgoingShares();
  static async::Task<DataOrFailure<models::ShareLoad>> getServiceShareLoad(QString serviceId);
  static std::optional<QString> speedLimitStatusMessage(int status,
                                                        const std::optional<http::Json>& body);
  // The limits of a share for one service (all of its services when none is given).
  static async::Task<DataOrFailure<models::ShareSpeedLimit>> getShareSpeedLimit(
      qint64 shareId, std::optional<QString> serviceId = std::nullopt);
  // The guest's limit, or one device's when a device id is given; answers every limit after
  // the change.
  static async::Task<DataOrFailure<models::ShareSpeedLimit>> putShareSpeedLimit(
      qint64 shareId, models::SpeedLimit limit, std::optional<QString> deviceId = std::nullopt,
      std::optional<QString> serviceId = std::nullopt);

  // --- core revision, node revision and feature grant; identities of the live token
  static async::Task<OrvixRevisionAnswer> orvixRevision(QString serviceId, QString deviceId,
                                                        bool retry = true);
  static async::Task<OrvixNodeRevisionAnswer> orvixNodeRevision(QString serviceId,
                                                                bool fresh = false,
                                                                bool retry = true);
  // The JSON text of the granted features, at most 16384 characters.
  static async::Task<std::optional<QString>> orvixFeatures(QString serviceId, QString deviceId);
  static std::optional<QString> captureBlockedNoticeAuthBinding(const ScopePtr& scope);
  static std::optional<QString> nativePrincipal(const std::optional<QString>& token);
  static bool canonicalPositive64(const QString& text);
  static bool isOrvixServiceID(const QString& id);
  static async::Task<void> settleOrvixAlwaysOnForgetDebt();
  static std::optional<QString> nopayAccessToken() { return accessToken; }

  // --- autofix runs of a service: direct requests with the scope's account options
  // `device` is the device report's JSON form.
  static async::Task<DataOrFailure<models::AutofixStarted>> startAutofix(
      QString serviceId, ScopePtr scope, std::optional<QString> attemptId = std::nullopt,
      std::optional<http::Json> device = std::nullopt, bool retryAuth = true);
  static async::Task<DataOrFailure<models::AutofixState>> getAutofix(QString serviceId,
                                                                     QString fixId, ScopePtr scope,
                                                                     bool retryAuth = true);
  static async::Task<DataOrFailure<models::AutofixApplyResult>> applyAutofix(
      QString serviceId, QString fixId, int choice, ScopePtr scope,
      std::optional<QString> attemptId = std::nullopt, bool retryAuth = true);
  // At most two attempts; never reports a failure.
  static async::Task<void> autofixFeedback(QString serviceId, QString fixId, ScopePtr scope,
                                           std::optional<QString> attemptId, QString outcome);
  // The failure of an error by the autofix codes; the text is always "unexpected_error".
  template <typename T>
  static DataOrFailure<T> autofixFailure(const std::optional<http::HttpError>& error);

  // --- external servers and the service history
  static async::Task<DataOrFailure<models::ActiveService>> claimExternalServer(QString bootstrap);
  static async::Task<DataOrFailure<bool>> deleteExternalServer(QString id);
  static async::Task<DataOrFailure<std::vector<models::ServiceHistoryItem>>> getServiceHistory(
      ScopePtr accountScope = nullptr, Guard isCurrent = {}, QString language = {});
  // None when signed out, or when the answer no longer belongs to the account.
  static async::Task<std::optional<NopayLastTest>> nopayLastTest(ScopePtr accountScope = nullptr);
  // --- the free tier's API: "capabilities", "locations", "status", "session", "refresh",
  // "challenge" and "config"; a failure carries its FreeVpnError in the details.
  static inline http::Duration freeReceiveLimit{30'000};
  // The body goes out in its own key order.
  static async::Task<DataOrFailure<http::Json>> freeVpnRequest(
      QString action, ScopePtr accountScope, Guard isCurrent,
      std::optional<nlohmann::ordered_json> body = {}, std::optional<QString> method = {},
      std::map<QString, QString> query = {});
  static DataOrFailure<http::Json> freeFailure(const FreeVpnError& error,
                                               const FailureCause& cause = {});
  static FreeVpnError freeErrorOf(const DataOrFailure<http::Json>& failed);

  // --- speed-check leases, bound to the owner they were taken for
  static async::Task<http::Json> reserveSpeedPoint(QString deviceId, QString region,
                                                   std::shared_ptr<http::CancelToken> cancelToken,
                                                   ScopePtr scope, Guard isCurrent = {});
  // A new lease that replaces the previous one.
  static async::Task<http::Json> reserveAlternativeSpeedPoint(
      QString deviceId, QString region, std::shared_ptr<http::CancelToken> cancelToken,
      QString previousId, QString previousToken, ScopePtr scope, Guard isCurrent = {});
  static async::Task<void> releaseSpeedPoint(QString leaseId, QString leaseToken, ScopePtr scope);
  // Whether the server's clock is still before `expiresAt` (whole seconds); raises
  // "clock_unavailable" while the clock is stale.
  static bool speedGrantHasTime(qint64 expiresAt);
  static SpeedRecoveryOwner speedOwner(const ScopePtr& scope, Guard extraGuard = {});
  static http::RequestPtr speedOptions(const SpeedRecoveryOwner& owner);
  static async::Task<http::Response> speedSafe(
      std::function<async::Task<http::Response>()> request);
  static SpeedRecoveryFailure speedTransportFailure(std::exception_ptr error);
  // Returns at once while the clock is fresh, else probes "/health" once.
  static async::Task<void> freshSpeedClock(SpeedRecoveryOwner owner);
  static inline std::chrono::milliseconds speedClockProbeLimit{5'000};
  // The clock's monotonic reading; tests step it.
  static inline std::function<qint64()> speedMonotonicMs;
  static SpeedRecoveryJournal& speedRecovery();
  static void setSpeedRecoveryStoreForTesting(std::shared_ptr<sys::SecureStore> store);

  // --- diagnostics: pending measurement requests (the raw body, none on every failure) and the
  // VPN diagnostics report (never fails to the caller)
  static async::Task<std::optional<http::Json>> getMeasurementRequests(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<void> postVpnDiagnostics(http::Json report, ScopePtr accountScope = nullptr,
                                              Guard isCurrent = {});
  // POST /events: one batch of analytics records; the ids that are done
  // (stored or refused for good), none on any failure. A batch of an owner
  // that is no longer current is not sent.
  static async::Task<std::set<std::string>> sendDiagnosticBatch(std::optional<QString> owner,
                                                               QString deviceId,
                                                               nlohmann::ordered_json records);
  // POST /events with one record, for the preference lists: consumed (taken
  // or refused for good) or not. The owner's record goes only while that
  // owner is current; the anonymous one never carries "Authorization".
  static async::Task<bool> sendTrialOfferEvent(QString owner, nlohmann::ordered_json record,
                                               std::optional<QString> deviceId);
  static async::Task<bool> sendAnonymousEvent(QString deviceId, nlohmann::ordered_json record);
  // A reply body that says the single event was taken or dropped.
  static bool eventsConsumed(const http::Json& body);

  // --- inbox and referral programme
  // GET "/notifications": the items that read and the unread count; none on any failure, for a
  // stale scope, and without a session unless a scope is given (which also needs the list and
  // a count of at least 0 in the answer).
  static async::Task<std::optional<models::ServerNotificationsFeed>> fetchServerNotifications(
      ScopePtr accountScope = nullptr);
  // POST "/notifications/<id>/read": the server's new unread count, or none; an answer that
  // arrives after the account changed is dropped.
  static async::Task<std::optional<int>> markServerNotificationRead(std::int64_t id);
  // GET "/announcements?lang=": the feed; with a scope given only a strict answer counts.
  static async::Task<std::optional<models::AnnouncementsFeed>> fetchAnnouncements(
      QString lang, ScopePtr accountScope = nullptr);
  // POST "/announcements/<id>/<read|clicked|dismissed>": the server's new unread count, or
  // none; an answer after the account changed is dropped.
  static async::Task<std::optional<int>> touchAnnouncement(std::int64_t id, QString action);
  // GET "/inbox/hidden" with "lang" and "page" for the account of that revision.
  static async::Task<std::optional<models::HiddenInboxPage>> fetchHiddenInbox(
      int expectedAccountRevision, QString lang, int page);
  // POST "/inbox/read-all": the receipt, or none.
  static async::Task<std::optional<models::InboxReadAllReceipt>> markInboxAllRead(ScopePtr scope);
  // The support desk: "/support/tickets" and `path` ("" or "/<number>/reply|resolve"); every
  // status is an answer, (0, null) for an error or an answer after the account changed.
  static async::Task<std::pair<int, models::Json>> supportTicketsRequest(
      std::optional<models::Json> body, QString method, QString path, ScopePtr accountScope = nullptr,
      Guard isCurrent = {});
  // The assistant area ("/assistant/" + `path`): a copy of the answer's `data` (schema 1).
  // Signed out: FormatException "qel_sign_in" and nothing sent. A refusal or a lost
  // connection throws QelRequestFailure; any other answer "qel_unavailable"; a stale one
  // StateError "Account request superseded". A 401 is not refreshed.
  static async::Task<models::Json> assistantRequest(QString path,
                                                    QString method = QStringLiteral("GET"),
                                                    std::optional<models::Json> data = std::nullopt,
                                                    ScopePtr accountScope = nullptr,
                                                    Guard isCurrent = {});
  static app::QelRequestFailure qelFailureFromClientError(const http::HttpError& error);
  // The answer time of an assistant request; tests shorten it.
  static inline http::Duration assistantReceiveTimeout{90'000};
  // POST "/inbox/<kind>/<id>/<hide|restore>" for "push" or "announcement" and an id above 0.
  static async::Task<bool> setInboxHidden(QString kind, std::int64_t id, bool hidden,
                                          int expectedAccountRevision);
  // POST "/account/proposals/token/<token>/confirm" for a token of 32 to 64 characters, else
  // "/account/proposals/<id>/confirm"; every status is an answer.
  static async::Task<models::AgentProposalResult> confirmAgentProposal(
      std::optional<std::int64_t> proposalId, std::optional<QString> token);
  // GET "/account/notification-settings": the server form ("data") of a success for the
  // account of that revision; none on any failure.
  static async::Task<std::optional<http::Json>> getNotificationPrefs(int expectedAccountRevision);
  // PUT of the server form; true for a success.
  static async::Task<bool> saveNotificationPrefs(http::Json form, int expectedAccountRevision);
  // GET "/orders/pending" (with "?lang=" when given) for the account of that revision.
  static async::Task<DataOrFailure<std::vector<models::PendingOrder>>> getPendingOrders(
      std::optional<int> expectedAccountRevision = std::nullopt,
      std::optional<QString> lang = std::nullopt, bool retryAuth = true);
  // GET "/referral": the empty summary for a success without a code; a refusal fails with the
  // body's message, else the status's text.
  static async::Task<DataOrFailure<models::ReferralSummary>> getReferralSummary(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  // The programme's lists, settings and payouts. Each is bound to the account it started for:
  // it goes with that account's token, a late answer of another account is the superseded
  // failure, and the repeat after a token refresh goes only while the account holds.
  static async::Task<DataOrFailure<std::vector<models::ReferralPayout>>> getReferralPayouts(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<std::vector<models::ReferralReward>>> getReferralRewards(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<std::vector<models::ReferralPerson>>> getReferralPeople(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<>> cancelReferralPayout(qint64 payoutId,
                                                          ScopePtr accountScope = nullptr,
                                                          Guard isCurrent = {});
  static async::Task<DataOrFailure<models::ReferralSummary>> setReferralInviteePromo(
      bool enabled, ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<models::ReferralSummary>> setReferralInvitePlan(
      QString plan, ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<models::ReferralPayout>> requestReferralPayout(
      double amount, QString method, QString destination, ScopePtr accountScope = nullptr,
      Guard isCurrent = {});
  // POST "/referral/attach" with the live token; every answer below 500 is a result, a
  // throttled (429) or timed-out (408) one a failure to try again later.
  static async::Task<DataOrFailure<ReferralAttachResult>> attachReferralCode(
      QString code, std::optional<QString> installId, QString source);
  // POST "/referral/deferred" without credentials.
  static async::Task<DataOrFailure<models::ReferralDeferredMatch>> matchDeferredReferral(
      QString installId, QString platform);

  // --- gifts, payment history and renewal data
  // A gift call on behalf of the account (`auth`) or public; the answer's object.
  static async::Task<DataOrFailure<nlohmann::ordered_json>> giftRequest(
      QString method, QString path, std::optional<nlohmann::ordered_json> body = std::nullopt,
      bool auth = true, ScopePtr accountScope = nullptr, Guard isCurrent = {});
  // GET "/transactions/history" for the account it started for.
  static async::Task<DataOrFailure<std::vector<models::Transaction>>> getTransactionHistory(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  // GET "/services/{id}/renewal-info".
  static async::Task<DataOrFailure<models::ServiceRenewalInfo>> getServiceRenewalInfo(
      QString serviceId, ScopePtr accountScope, Guard isCurrent);

  // --- orders
  // POST "/orders/create" under one idempotency key for the body: resent once after a lost
  // connection and up to three times while the server says it is still processing. A failure's
  // details name the record the page recovers with (models::checkout_details).
  static async::Task<DataOrFailure<models::OrderResponse>> createOrder(
      QString pricingId, QString currency, QString paymentMethod, QString groupId, QString cityId,
      std::optional<int> expectedAccountRevision, OrderOptions options = {});
  // The body createOrder sends, in the order the server's fingerprint of it keeps.
  static nlohmann::ordered_json orderBody(const QString& pricingId, const QString& currency,
                                          const QString& paymentMethod, const QString& groupId,
                                          const QString& cityId, const OrderOptions& options);
  // POST "/orders/{invoice}/pay": the payment URL for another method.
  static async::Task<DataOrFailure<QString>> payPendingOrder(QString invoiceId,
                                                             QString paymentMethod,
                                                             ScopePtr accountScope,
                                                             int expectedAccountRevision,
                                                             Guard isCurrent);
  // POST "/orders/{invoice}/dismiss"; answers and errors are not read.
  static async::Task<void> dismissPendingOrder(QString invoiceId, ScopePtr accountScope,
                                               Guard isCurrent);
  static std::optional<SharedVpnFailure> sharedVpnFailure(const http::Json& body);
  static std::optional<QString> trialQuantityLimitFailure(const http::Json& body);
  // "error_code", else "code", when a text of 1 to 100 of [A-Za-z0-9_.-].
  static std::optional<QString> orderFailureCode(const http::Json& body);
  // The wait a "checkout_processing" answer asks for: Retry-After in whole seconds within
  // 1..10, else 3 s.
  static std::chrono::milliseconds checkoutRetryAfter(const http::Response* response);
  // Time the server has to answer an order before it is sent once more.
  static inline http::Duration orderReceiveLimit{45'000};

  // --- checkouts of an existing service, shared store quotes and the gateway's trial
  // POST "/orders/renew": a web renewal; an unpaid order must carry an https payment URL.
  static async::Task<DataOrFailure<models::OrderResponse>> renewServiceCheckout(
      QString serviceId, QString paymentMethod, ScopePtr accountScope,
      std::optional<http::Json> expectedTotal, Guard isCurrent, QString pricingId,
      double referralAmount, double referralTotal, std::optional<models::PromoQuote> promoQuote);
  // POST "/services/{id}/subscribe" through the web gateway.
  static async::Task<DataOrFailure<models::OrderResponse>> subscribeServiceCheckout(
      QString serviceId, QString paymentMethod, ScopePtr accountScope,
      std::optional<http::Json> expectedTotal, Guard isCurrent, QString pricingId);
  // The same through a store: the store account token (a UUID) of the purchase that follows.
  static async::Task<DataOrFailure<QString>> subscribeServiceStore(
      QString serviceId, QString storeProductId, ScopePtr accountScope, Guard isCurrent,
      std::optional<QString> quoteId, std::optional<QString> territory);
  // GET "/shared-vpn/store-quotes".
  static async::Task<DataOrFailure<models::SharedStoreQuote>> sharedStoreQuote(
      ScopePtr accountScope, Guard isCurrent, std::optional<QString> offerId, QString pricingId,
      QString productId, QString provider, std::optional<QString> storePrice, QString territory,
      int quantity = 1, int otherLocations = 0);
  // GET "/subscriptions/recurring/trial" with the live token; none on any failure.
  static async::Task<std::optional<models::GatewayTrialOffer>> gatewayTrialOffer(
      std::optional<int> termMonths);
  // GET "/subscriptions/trial-eligibility"; the fallback on any failure.
  static async::Task<models::TrialWelcomeEligibility> trialWelcomeEligibility();
  static async::Task<bool> trialWelcomeEligible();
  // The analytics owner the trial reads learned, for the revision they were read under.
  static inline std::optional<QString> trialOwnerCache_;
  static inline std::optional<int> trialOwnerCacheRevision_;

  // --- promo codes
  // POST "/orders/quote": the cart priced with the code, or the refusal with its code and block.
  static async::Task<DataOrFailure<models::PromoQuote>> quotePromo(
      ScopePtr accountScope, QString cartKey, QString promoCode, Guard isCurrent,
      QString paymentMethod, QString pricingId, PromoQuoteCart cart = {});
  // POST "/promocodes/offers": the offers for a checkout; empty on any failure.
  static async::Task<std::vector<nlohmann::ordered_json>> promoOffers(
      ScopePtr accountScope, Guard isCurrent, QString paymentMethod, QString pricingId,
      int quantity, bool subscribe);
  // POST "/promocodes/plans" with the live token: the plans a code applies to.
  static async::Task<DataOrFailure<std::vector<nlohmann::ordered_json>>> promoPlans(
      QString promoCode, QString platform, QString pricingId);
  // POST "/promocodes/store-offer" with the live token; one refresh after a 401.
  static async::Task<DataOrFailure<nlohmann::ordered_json>> storePromo(
      QString promoCode, QString environment, QString platform, QString pricingId,
      QString productId, bool retry = true);

  // --- promo refusals and shared capacity
  // The refusal code of a failure body: its "error_code" as text, else "promo_unavailable".
  static QString promoFailureCode(const http::Json& body);
  // The translated refusal of a known code, else "promo_unavailable".
  static QString promoFailure(const http::Json& body);
  // True for a known refusal that asking again cannot mend; false for none, unknown codes and
  // the retryable ones.
  static bool promoRefusalIsFinal(const std::optional<QString>& code);
  // GET "/shared-vpn/capacity?pricing_id=": the seats a shared plan has left; none on any failure.
  static async::Task<std::optional<models::SharedCapacity>> sharedCapacity(QString pricingId);
  // GET "/shared-vpn/capacity-requests/{id}": a 404 fails with the code "gone", anything else
  // unreadable without a code.
  static async::Task<DataOrFailure<models::SharedCapacityRequest>> sharedCapacityRequest(
      std::int64_t id);
  // DELETE of the same path; true when the server accepted it.
  static async::Task<bool> cancelSharedCapacityRequest(std::int64_t id);

  // --- split tunnelling and relay routing rules, all account requests
  // GET (PUT with a body) of "/split-tunneling" and the suffix, with one authorisation retry; the
  // reply object when its "status" is "success". A refusal raises SplitRequestRejected with the
  // server's "message" (else "Routing unavailable"); no answer or another reply a StateError.
  static inline http::Duration splitReceiveLimit{90'000};
  static async::Task<http::Json> locationSplitRequest(QString suffix, ScopePtr scope,
                                                      Guard isCurrent,
                                                      std::optional<http::Json> body = {},
                                                      http::Headers headers = {},
                                                      std::optional<QString> method = {});
  // POST "/split-tunneling/intent"; true when saved. A carried-over intent refused with 400 is
  // sent once more without its origin. Records "split_intent_saved"; never raises.
  static async::Task<bool> setSplitIntent(ScopePtr scope, SplitIntent intent, Guard isCurrent = {});
  // "http", or for the platform split path "physical_owner" / "physical".
  static QString splitIntentFailureReason(std::exception_ptr error, bool platformPath);
  // The reply of GET "/split-tunneling/intent" in `language`, none on any failure.
  static async::Task<std::optional<http::Json>> getSplitHome(QString language, ScopePtr scope,
                                                             Guard isCurrent = {});
  static async::Task<DataOrFailure<std::vector<models::RelayRoutingRule>>> getRoutingRules(
      ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<models::RelayRoutingRule>> addRelayRoutingRule(
      RelayRuleChange rule, ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<models::RelayRoutingRule>> updateRelayRoutingRule(
      QString ruleId, RelayRuleChange rule, ScopePtr accountScope = nullptr, Guard isCurrent = {});
  static async::Task<DataOrFailure<>> deleteRelayRoutingRule(QString serviceId, QString ruleId,
                                                             ScopePtr accountScope = nullptr,
                                                             Guard isCurrent = {});

 private:
  // An account request on one relay rule with the envelope check (an object in `data` unless T is
  // std::monostate).
  template <typename T>
  static async::Task<DataOrFailure<T>> relayRuleRequest(
      QString method, QString url, std::optional<http::Json> body, ScopePtr scope, Guard isCurrent,
      std::function<T(const http::Json& reply)> parse);
  static async::Task<http::Json> speedLeaseRequest(QString method, QString path,
                                                   std::optional<http::Json> body,
                                                   SpeedRecoveryOwner owner,
                                                   std::shared_ptr<http::CancelToken> cancelToken);
  static async::Task<http::Json> reserveSpeedLease(QString deviceId, QString region,
                                                   std::shared_ptr<http::CancelToken> cancelToken,
                                                   std::optional<http::Json> previous,
                                                   ScopePtr scope, Guard isCurrent);
  static async::Task<void> probeSpeedClock(SpeedRecoveryOwner owner,
                                           std::shared_ptr<http::CancelToken> token);
  static inline std::unique_ptr<SpeedRecoveryJournal> speedRecovery_;
  static inline std::shared_ptr<sys::SecureStore> speedRecoveryStore_;
  // A new free session's core port: probed, the "free" override set, and with no port answering
  // the session asked for once more with an automatic port.
  static async::Task<void> checkFreeSessionPort(http::Json& session,
                                                const std::optional<nlohmann::ordered_json>& body,
                                                ScopePtr scope, Guard guard);
  static async::Task<RefreshResult> refreshTokenOnce(GuardPtr isCurrent,
                                                     std::function<void(RefreshOutcome)> record);
  static async::Task<RefreshResult> runFlight(SessionKey key,
                                              std::optional<SharedTask<RefreshResult>> previous,
                                              std::optional<SessionKey> previousKey,
                                              GuardPtr isCurrent, Guard callerCheck,
                                              std::shared_ptr<RefreshOutcome> outcome);
  struct RefreshTokenRead {
    bool storageFailed = false;
    std::optional<QString> token;
  };
  static async::Task<RefreshTokenRead> readRefreshToken();

  static inline std::optional<SharedTask<RefreshResult>> refreshInFlight_;
  static inline std::optional<SessionKey> refreshInFlightKey_;
  static inline GuardPtr refreshInFlightGuard_;
  static inline std::optional<QString> lastRotatedToken_;
  static inline std::map<const void*,
                         std::pair<std::weak_ptr<const DataOrFailure<>>, RefreshOutcome>>
      refreshResultOutcomes_;
  static inline std::map<QString, QString> orvixPortOverrides_;
  static inline std::map<QString, bool> orvixOnlyPort22_;
  static inline std::map<QString, std::vector<int>> orvixEnabledFallbackPorts_;

  static async::Task<DataOrFailure<models::ActiveService>> loadServiceConfiguration(
      models::ActiveService service, QString protocol, bool includeQr, ScopePtr scope,
      QString owner, Guard guard);
  struct ConfigurationRequest {
    std::optional<DataOrFailure<models::ActiveService>> result;
    std::exception_ptr error;
    std::vector<std::shared_ptr<async::Completer<>>> waiters;
  };
  static inline std::map<QString, std::shared_ptr<ConfigurationRequest>> configurationRequests_;
  struct AutofixCall {
    QString method;
    QString url;
    std::optional<http::Json> body;
    bool idempotent = false;
  };
  template <typename R>
  static async::Task<DataOrFailure<R>> autofixRequest(
      AutofixCall call, ScopePtr scope, bool retryAuth,
      std::function<std::optional<R>(const models::Json&)> read);
  static http::Json autofixBody(const http::Json& reply);
  static std::optional<QString> autofixUrl(const QString& serviceId, const QString& fixId,
                                           const QString& action = {});
  static async::Task<DataOrFailure<models::ProtocolPortsState>> protocolPortsRequest(
      QString serviceId, std::optional<http::Json> ports);
  // A settings read or change as a bearer request bound to the account it started for; the
  // failure text of a refusal comes from `refusalText` (its body), else the body's message.
  struct SettingsCall {
    BearerCall call;
    std::function<std::optional<QString>(const http::Json& body)> refusalText;
    // An HTTP error without a status and without a message: the transport's text.
    bool transportTextWithoutStatus = false;
  };
  template <typename T>
  static async::Task<DataOrFailure<T>> settingsRequest(
      QString serviceId, SettingsCall settings, std::function<T(const http::Json& data)> parse);
  static async::Task<OrvixWireReply> orvixRequestReply(
      QString serviceId, QString action, http::Json body,
      std::shared_ptr<const OrvixOwnedAuthorization> authorization, int expectedAccountRevision,
      Guard isCurrent);
  static async::Task<void> refreshForOrvix(ScopePtr scope, Guard check,
                                           std::optional<QString> authorization);

  static async::Task<DataOrFailure<std::vector<models::ActiveService>>> getActiveServicesOnce(
      std::shared_ptr<http::CancelToken> token, ScopePtr scope, Guard guard, bool guest,
      bool includeFree, bool refreshAllowed);
};

// Request extras of the API client.
namespace extras {
inline constexpr const char* endpointRetried = "tolvan_endpoint_retried";
inline constexpr const char* reconnectHoldRetry = "tolvan_reconnect_hold_retry";
inline constexpr const char* idempotentRetry = "tolvan_idempotent_retry";
inline constexpr const char* reconnectHoldHeld = "reconnect_hold_held";
inline constexpr const char* speedClock = "tolvan_speed_date_request_clock";
inline constexpr const char* authRetryable = "tolvan_auth_retryable";
inline constexpr const char* anonymousCatalog = "tolvan_anonymous_catalog";
inline constexpr const char* accountOwnerGuard = "tolvan_account_owner_guard";
inline constexpr const char* inboxOwnerGuard = "tolvan_inbox_owner_guard";
inline constexpr const char* refreshSuccessOwnerGuard = "tolvan_refresh_success_owner_guard";
inline constexpr const char* orvixFixedAuthorization = "tolvan_orvix_fixed_authorization";
}  // namespace extras

template <typename T>
DataOrFailure<T> MyAPI::accountFailure(std::exception_ptr error, const Guard& guard) {
  if (guard && !guard())
    return DataOrFailure<T>::expected(QStringLiteral("account_superseded"),
                                      QStringLiteral("account_superseded"));
  try {
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    return DataOrFailure<T>::failure(refreshFailureText(e.message), e.error);
  } catch (const http::HttpError& e) {
    const int status = e.response() ? e.response()->statusCode : 0;
    if (e.response()) {
      if (auto m = bodyMessage(e.response()->data)) return DataOrFailure<T>::failure(*m, e);
    }
    return DataOrFailure<T>::failure(getErrorMessage(status), e);
  } catch (const std::exception& e) {
    return DataOrFailure<T>::failure(QString::fromUtf8(e.what()));
  } catch (...) {
  }
  return DataOrFailure<T>::failure(QStringLiteral("unknown error"));
}

template <typename T>
async::Task<DataOrFailure<T>> MyAPI::shareRequest(
    std::function<async::Task<http::Response>()> request,
    std::function<T(const std::optional<http::Json>&)> parse,
    std::function<std::optional<QString>(int, const std::optional<http::Json>&)> statusFailure,
    bool retried) {
  auto failureText = [&](int status, const std::optional<http::Json>& body) {
    if (statusFailure) {
      if (auto t = statusFailure(status, body)) return *t;
    }
    if (body && body->is_object() && body->contains("message") && !(*body)["message"].is_null()) {
      return http::bodyPrefix((*body)["message"]);
    }
    return getErrorMessage(status);
  };
  std::optional<http::HttpError> clientError;
  std::exception_ptr other;
  try {
    http::Response r = co_await request();
    const auto body = shareBody(r.data);
    if (r.statusCode >= 200 && r.statusCode < 300) co_return DataOrFailure<T>::success(parse(body));
    co_return DataOrFailure<T>::failure(failureText(r.statusCode, body));
  } catch (const http::HttpError& e) {
    clientError = e;
  } catch (...) {
    other = std::current_exception();
  }
  if (other) {
    QString text;
    try {
      std::rethrow_exception(other);
    } catch (const std::exception& e) {
      text = QString::fromUtf8(e.what());
    } catch (...) {
      text = QStringLiteral("unknown error");
    }
    co_return DataOrFailure<T>::failure(text);
  }
  const auto& e = *clientError;
  const int status = e.response() ? e.response()->statusCode : 0;
  const auto body = e.response() ? shareBody(e.response()->data) : std::nullopt;
  if (status == 401 && !retried) {
    RefreshResult refreshed = co_await refreshToken();
    if (refreshed->isSuccess())
      co_return co_await shareRequest<T>(std::move(request), std::move(parse),
                                         std::move(statusFailure), true);
    co_return DataOrFailure<T>::failure(*refreshed->message, e);
  }
  if (!e.response())
    co_return DataOrFailure<T>::failure(formatErrorForUser(std::make_exception_ptr(e)), e);
  co_return DataOrFailure<T>::failure(failureText(status, body), e);
}

}  // namespace tolvan::services
