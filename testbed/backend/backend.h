#pragma once

// The service's HTTPS JSON API as one local program, for tests and the demo:
// an in-memory account with services, the envelope ({status, data, message,
// error_code}) and the operations the app calls, one route table, and the
// test controls under "/_testbed/": queued faults per route (an answer of
// any status or body, or a stall), the log of every request as it arrived
// (method, raw target, headers) and fresh sessions.
//
//   testbed_backend --port 0 --state /tmp/backend
//
// The state folder holds the CA the clients trust (ca.pem), the server's
// certificate and key, the profile-signing key (signing.seed, signing.pub),
// the bound port (port) and, when present, the account to start from
// (account.json). The account's "orvix_node" ({"host", "port", "host_key", "ipv6"}) names the
// node the core's profiles point at (a service's "orvix_node_host" moves its own profiles to
// another address of it), "orvix_node_provision" the node files an enrolled key is added to
// (provisionNodeKey), "orvix_profile_seconds" how long they last (a day), and
// "orvix_profile_cache" whether revisions confirm the profile cache (true), "orvix_routing" the
// routing plan its profiles are signed with (none when absent), and
// "access_token_seconds" how long an issued access token lasts (an hour).

#include <httplib.h>

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testbed/backend/speed_point.h"
#include "testbed/backend/test_pki.h"

namespace tolvan::testbed {

using Json = nlohmann::ordered_json;

struct Fault {
  std::string route;  // "GET /services/{id}/orvix/challenge"
  std::string mode;   // "status" or "stall"
  int status = 200;
  std::optional<Json> body;         // JSON answer
  std::optional<std::string> text;  // raw answer (wins over body)
  std::string contentType;
  std::map<std::string, std::string> headers;
  std::vector<std::string> dropHeaders;  // of the usual ones ("Date")
  int delayMs = 0;  // how long before the answer: the usual one (stall) or the fault
  int times = 1;
  Json hostile;  // mode "hostile": the shape of the answer (hostile_answers.h)
};

// Teaches a test node the key a profile was signed for, as the service's own
// nodes learn it: the key in its authorized keys and the profile's login as a
// second name of root in its account list. `node` is {"authorized_keys",
// "passwd", "home"} (those files of the node's sshd); a missing one does nothing.
void provisionNodeKey(const Json& node, const std::string& publicKey, const std::string& login);

class Backend {
 public:
  Backend(Json account, BackendKeys keys);

  // Answers one request; the server hands every request here.
  void handle(const httplib::Request& request, httplib::Response& response);

  static Json defaultAccount();
  // An account with one service of every shape the home list tells apart:
  // personal, shared, corporate, a friend's share, free, one being set up and
  // one under a restart (the personal one's charge failed: past due, with its
  // recurring subscription asking for the payment method again); and
  // suspended services dated, undated, restoring
  // and not deletable. Dates are relative to `now`.
  static Json homeAccount(std::time_t now);
  // The free tier's capabilities answer as the server gives it: ready, with
  // limits up to `expiresOn`, the UI policy and an upsell with prices and an exit.
  static Json freeCapabilities(const std::string& expiresOn);
  // The home account with what reminders are planned from: a service paid
  // by hand, one on trial, one whose charge failed, the home account's
  // suspended ones, a creation time and an unpaid order.
  static Json reminderAccount(std::time_t now);
  // The home account whose recurring subscriptions hold every state the
  // subscriptions page tells apart: besides the home's past-due "payssion"
  // one to confirm again, an unpaid gateway one (2 slots at 10.00, its count
  // still open), one whose payment is authorized and turns active at its third
  // listing, a "paypal" one ending at the period's end that may resume, a
  // trial, store-billed ones of both stores (one with a management page),
  // and a shared one with a free slot; its service 207 is paid by hand.
  static Json recurringAccount(std::time_t now);
  // recurringAccount's services, subscriptions, suspended services and what
  // their pages read, as a patch of the home account, with only the
  // past-due service listed, so that what is told about the others stands
  // on home's first screen.
  static Json recurringPatch(std::time_t now);
  // A country's terms of `months` (ids "<prefix>-<months>m"), in USD, each
  // with a shared quote for up to 5 slots.
  static Json sharedTerms(const std::string& prefix, const std::vector<int>& months = {1, 3, 6, 12});
  // The home account as a company member: organization "org-7" (Acme Works,
  // role member) grants service 204 with a 2.5 Mbit/s limit; a pending
  // invitation of Globex (token "G" × 43), two administrator replies (one
  // read), a support request with a comment, and the policy of 204 with its
  // activity journal off (routes_business.cpp).
  static Json companyAccount(std::time_t now);

  // Starts the measurement points the speed-check leases name, on port 19443 of each
  // address ("auto": a free one of 127.0.0.0/8); their keys go into `stateDir`. The
  // first serves the first lease, the second the alternative one.
  void startSpeedPoints(const std::vector<std::string>& hosts, const std::string& stateDir,
                        int port = 19443);

  // Serves the release files of `folder` as the build bucket ("/latest/…",
  // "/releases/…") and, to requests naming the mirror's host, under
  // "/__builds" as the API mirror (release_files.cpp).
  void setReleaseFolder(const std::string& folder) { releaseFolder_ = folder; }

 private:
  struct ReleaseFault {
    std::string place;  // "bucket", "mirror" or "any"
    std::string path;   // the bucket's path: "/latest/release.json.asc"
    // "404", "ignore_range" (200 with the whole file), "short" (10 bytes
    // less), "long" (10 bytes more), "endless", "corrupt" (one byte changed)
    std::string mode;
    int times = -1;  // -1: every time
  };
  // Answers a request for a release file; false when the path is none.
  bool releaseAnswer(const httplib::Request& request, const std::string& path, httplib::Response& response);
  bool releaseControl(const httplib::Request& request, const Json& body, httplib::Response& response);
  std::string releaseFolder_;
  std::string mirrorHost_ = "localhost";
  std::vector<ReleaseFault> releaseFaults_;

  struct Call {
    const httplib::Request& request;
    std::map<std::string, std::string> params;  // decoded path parameters
    Json body;                                  // null when none or not JSON
    // The backend's lock, held while the handler runs; a handler that waits
    // on another server lets it go for that wait.
    std::unique_lock<std::mutex>* lock = nullptr;
  };
  using Handler = std::function<void(Call&, httplib::Response&)>;
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" captures one segment
    std::string name;                   // "GET /services/{id}/restart"
    bool open = false;                  // answered without a bearer token
    Handler handler;
  };

  void addRoutes();
  // Sign-in, sign-up, password reset, logout, Google's code exchange and the
  // device links, over the users with passwords; and their test controls.
  void addAccountRoutes();
  bool accountControl(Call& call, httplib::Response& response);
  void addBusinessRoutes();   // the company API
  void addSharedVpnRoutes();  // shared-plan seats and the requests for more
  void addProtocolPortsRoutes();  // a service's port plan, its checks and its rollout
  // POST /events, the analytics batches, and its controls.
  void addEventRoutes();
  bool eventsControl(Call& call, httplib::Response& response);
  void addAccountSessionRoutes();   // the account's signed-in sessions
  void addEmailChangeRoutes();      // the e-mail change with its mailed codes
  void addAccountDeletionRoutes();  // the deletion, its browser challenges and grants
  void addLetterClickRoutes();      // the e-mails' click-counting address
  void addNotificationRoutes();     // notification settings
  // The server notifications with their read and hidden state, the hidden
  // inbox, read-all and the assistant's proposal confirmations.
  void addInboxRoutes();
  void addSupportRoutes();  // the support desk's tickets
  void addAssistantRoutes();  // the assistant's conversation, actions and export
  void addSpeechRoutes();     // the assistant's speech to text and text to speech
  Json& inboxOf(const std::string& owner);
  void addCheckoutRoutes();         // unpaid orders, the trial offer, the referral summary
  void addTrialRoutes();            // the trial API (routes_trial.cpp)
  // Ends every token of one session id.
  void endSession(const std::string& sid);
  // A session id's integer id, numbered in the order sessions are first listed.
  int sessionNumber(const std::string& sid);
  void addLocationRoutes();    // moving a service and the slots
  // Orders and slot orders under idempotency keys, pay, dismiss, renew, subscribe, store quotes.
  void addOrderRoutes();
  // "POST /_testbed/renewals/pay": pays a renewal or subscription order as the browser would.
  bool renewalControl(Call& call, httplib::Response& response);
  // Promo codes, recurring subscriptions, gifts, history, renewal data and the referral routes.
  void addCommerceRoutes();
  void addGiftRoutes();  // the gifts, their cards, redemption and store intents
  void addFreeVpnRoutes();     // the free tier's routes and their state
  void addSplitRoutes();       // location split: its configuration, presets and intent
  // Restart, redeploy, change IP, reinstall and the settings a node applies
  // (routes_server_ops.cpp).
  void addServerOperationRoutes();
  // The account's "server_ops" script of one operation of a service; null when none.
  Json opsScript(const std::string& serviceId, const char* operation);
  bool restartRunning(const std::string& serviceId);
  // Answers the refusal the service's "delete" script gives, if any.
  bool refuseDeletion(const std::string& serviceId, httplib::Response& res);
  void addSpeedPointRoutes();  // speed-check leases and their measurement points
  static bool recoveryProofHolds(const Json& body);
  // The status a point answers for a bearer token asking for `bytes`.
  int speedPointAuthorize(const std::string& pointUrl, const std::string& token,
                          std::int64_t bytes);
  Json& freeState();
  Json freeCapabilitiesNow();
  Json freeProfileFor(const std::string& countryCode);
  Json freeProfile(const Json& session, const std::string& keyId, const std::string& publicKey);
  // A scripted answer of "node_revisions"; false when there is none.
  bool nodeRevisionAnswer(const std::string& serviceId, httplib::Response& res);
  // Ends, before a service list is built, the operations the backend started
  // that an earlier list has shown.
  void finishListedOperations();
  void route(const std::string& method, const std::string& pattern, Handler handler,
             bool open = false);
  void control(Call& call, httplib::Response& response);
  std::optional<Fault> takeFault(const std::string& routeName);
  bool authorized(const httplib::Request& request) const;
  Json* service(const std::string& id);
  Json issueSession();
  // A new session of one user ({"owner", "email"}): tokens that name it, and
  // a session id ("sid") that the logout ends.
  Json issueSessionFor(const Json& user);
  // The session an access token belongs to, or none.
  const Json* sessionOf(const httplib::Request& request) const;
  // Whether a service is listed to `session`'s user: an account made by
  // sign-up has only the services bought under its own owner ("owner"),
  // unless the account's "new_accounts_share_services" is true; the seed's
  // users share the services that name no owner.
  bool listedTo(const Json& session, const Json& service) const;
  Json signEnvelope(const Json& payload) const;
  // A feature grant for one device of one service, valid for 12 hours,
  // signed with the signing key as the core checks it.
  Json featureGrant(const std::string& serviceId, const std::string& deviceId,
                    const Json& features) const;
  // The node the core's profiles point at: the account's "orvix_node" over the defaults.
  Json orvixNode() const;
  static std::string rfc3339Of(std::time_t t);  // "2026-12-15T18:00:00Z"
  // A profile for one device key, valid for a day (or the account's "orvix_profile_seconds").
  Json orvixPayload(const std::string& serviceId, const std::string& keyId,
                    const std::string& publicKey) const;
  // The account's "orvix_routing" plan as the envelope carries it; empty
  // without one.
  std::string orvixRouting() const;
  // A plan's SHA-256 as the profile binds it (lower-case hex); empty for none.
  static std::string routingSha256(const std::string& routing);

  std::mutex mutex_;
  Json account_;
  BackendKeys keys_;
  std::vector<Route> routes_;
  std::vector<Fault> faults_;
  Json log_ = Json::array();
  std::map<std::string, Json> challenges_;
  Json users_ = Json::array();  // {"email", "password", "owner", "signed_up" (made by sign-up)}
  std::string orderingOwner_;   // a signed-up owner while its order is made
  std::map<std::string, Json> sessions_;  // by access token: {"sid", "owner", "email"}
  std::map<std::string, Json> links_;     // device links and login approvals, by link id
  std::map<std::string, Json> googleCodes_;
  std::function<bool(Call&, httplib::Response&)> accountControls_;
  // Test controls of later route files, asked in turn after the account's.
  std::vector<std::function<bool(Call&, httplib::Response&)>> moreControls_;
  std::map<std::string, int> sessionNumbers_;          // by sid
  std::map<std::string, std::time_t> sessionStarted_;  // by sid
  std::map<std::string, Json> emailChanges_;           // the pending change, by owner
  Json mailbox_ = Json::array();                       // every mail sent
  std::map<std::string, Json> deletionChallenges_;     // by challenge id
  std::map<std::string, std::string> deletionGrants_;  // grant → owner
  Json clicks_ = Json::array();                        // click tokens counted
  std::map<std::string, Json> notificationForms_;      // notification settings, by owner
  std::map<std::string, Json> inboxes_;                // the inbox state, by owner
  Json inboxControl_ = Json::object();                 // the switches of "/_testbed/inbox"
  int counter_ = 0;
  Json serverRuns_ = Json::object();  // the server operations' runs, by service id
  std::vector<std::unique_ptr<MeasurementPoint>> speedPoints_;
  std::map<std::string, Json> speedLeasesIssued_;  // every lease ever given, by id
  Json speedGrantPatch_ = Json::object();          // merged into the next lease answer
  bool speedSameUrl_ = false;                      // the alternative lease names the first point
  bool speedReceipts_ = true;                      // releases answer "released": true
  // The analytics events, stored once per event id, in arrival order, and
  // how often each id arrived.
  Json events_ = Json::array();
  std::map<std::string, int> eventReceipts_;
  std::map<std::string, Json> nopayTrials_;  // by trial id
  // Every order answer by its idempotency key: {"body" (text), "status", "answer"}.
  std::map<std::string, Json> orderKeys_;
  // The company API by owner, started from the account's "business" for its
  // own user; "unsupported" answers 404 everywhere (routes_business.cpp).
  std::map<std::string, Json> companies_;
  Json companyControl_ = Json::object();
  std::map<std::string, Json> companyKeys_;  // write answers by Idempotency-Key
  Json& companyOf(Call& call);
};

}  // namespace tolvan::testbed
