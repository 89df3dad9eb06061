// The account deletion: how the caller's account confirms it, the
// subscriptions that would outlive it, the browser challenges of an outside
// sign-in provider (enrolment and deletion), the grant a verified deletion
// challenge turns into, and the deletion, which ends every session of the
// account and removes its user.
//
// A user's "provider" ("regular", else "google" or "apple") and
// "deletion_mode" (the mode the server names; by default "password" for
// regular users and "provider_confirmation" for the others) decide the mode.
// A challenge turns "verified" once a browser opens its launch URL
// ("GET /account/oauth-action/browser?challenge_id=…", answered without a
// bearer); an enrolment's six-digit code then goes to the mailbox. The
// account's "deletion_billing" is the billing answer (else complete, none).
//
// Controls: "GET /_testbed/deletion-challenges" lists every challenge;
// "GET /_testbed/users" lists the users; "PATCH /_testbed/user" {"owner", …}
// sets fields of one user.

#include <ctime>

#include "common/crypto/crypto.h"
#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;
using envelope::textMember;

namespace {

// Base64 gives at least four characters for three bytes, so encoding `chars` random bytes yields
// more text than is needed and the cut never comes up short: 43 bytes encode to at least 58
// characters, of which 43 stay. '+' and '/' are replaced because the result goes into the query of
// a launch URL, where they would need escaping.
std::string urlSafeRandom(size_t chars) {
  std::string b = orvix::protocol::EncodeBase64(ssh::crypto::randomBytes(chars));
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b.substr(0, chars);
}

// A stored "deletion_mode" wins over the default taken from the provider, and a user without a
// "provider" counts as regular. Every route that depends on the mode asks here, so what a client
// is told and what the deletion demands stay in step.
std::string deletionMode(const Json& user) {
  const std::string provider = user.value("provider", "regular");
  return user.value("deletion_mode", provider == "regular" ? "password" : "provider_confirmation");
}

}  // namespace

void Backend::addAccountDeletionRoutes() {
  // Takes a null session and answers null, so handlers can pass on what sessionOf returns and test
  // only the user. The result points into users_ itself: writes through it change the stored user,
  // and it must not be used once users_ has been replaced.
  auto userOf = [this](const Json* session) -> Json* {
    if (!session) return nullptr;
    for (auto& u : users_)
      if (u["owner"] == (*session)["owner"]) return &u;
    return nullptr;
  };
  auto unauthorized = [](httplib::Response& res) { send(res, 401, error("unauthorized")); };

  route("GET", "/account/registration-provider",
        [this, userOf, unauthorized](Call& c, httplib::Response& res) {
          Json* user = userOf(sessionOf(c.request));
          if (!user) return unauthorized(res);
          const std::string provider = user->value("provider", "regular");
          const std::string mode = deletionMode(*user);
          Json confirmation{{"version", 1}, {"mode", mode}, {"grant_required", false}};
          // Both modes end in a grant, but "identity_enrollment_required" is refused by the
          // deletion until an enrolment has switched the user to "provider_confirmation".
          if (mode == "provider_confirmation" || mode == "identity_enrollment_required") {
            confirmation["grant_required"] = true;
            confirmation["transport"] = "purpose_bound_browser";
            confirmation["proof"] = "new_provider_authorization_response";
          }
          send(res, 200,
               success(
                   {{"registration_provider", provider}, {"deletion_confirmation", confirmation}}));
        });

  route("GET", "/account/deletion-billing",
        [this, userOf, unauthorized](Call& c, httplib::Response& res) {
          // The user is looked up only to require a signed-in caller; the answer itself belongs to
          // the backend's one account, not to that user.
          if (!userOf(sessionOf(c.request))) return unauthorized(res);
          send(res, 200,
               success(account_.value("deletion_billing",
                                      Json{{"complete", true}, {"subscriptions", Json::array()}})));
        });

  // Builds one handler per purpose, so enrolment and deletion share the same start. The purpose is
  // captured by value because the parameter is gone by the time a request arrives.
  auto startChallenge = [this, userOf, unauthorized](const std::string& purpose) {
    return [this, userOf, unauthorized, purpose](Call& c, httplib::Response& res) {
      const Json* session = sessionOf(c.request);
      Json* user = userOf(session);
      if (!user) return unauthorized(res);
      const std::string id = "p05_" + urlSafeRandom(43);
      // The record starts as "created", becomes "verified" in the browser and "consumed" by the
      // matching complete route; challengeOf marks it "failed" when it is read too late. The 300
      // seconds here and the "expires_in" of the answer below must change together.
      deletionChallenges_[id] = {{"owner", (*session)["owner"]},
                                 {"purpose", purpose},
                                 {"status", "created"},
                                 {"expires_at", std::time(nullptr) + 300},
                                 {"language", textMember(c.body, "language")}};
      send(res, 200,
           success({{"challenge_id", id},
                    {"expires_in", 300},
                    {"purpose", purpose},
                    {"email_code_required", purpose == "oauth_identity_enroll"},
                    {"proof", "new_provider_authorization_response"},
                    {"launch_url", "/api/account/oauth-action/browser?challenge_id=" + id}}));
    };
  };
  route("POST", "/account/oauth-identity/enroll/start", startChallenge("oauth_identity_enroll"));
  route("POST", "/account/delete/reauth/start", startChallenge("account_delete"));

  // An unknown id, a missing session and a challenge of another owner all give null, so the caller
  // cannot tell them apart. A non-null result therefore also proves that the session is non-null,
  // which the complete routes rely on.
  auto challengeOf = [this](const std::string& id, const Json* session) -> Json* {
    const auto it = deletionChallenges_.find(id);
    if (it == deletionChallenges_.end() || !session || it->second["owner"] != (*session)["owner"])
      return nullptr;
    Json& ch = it->second;
    // Expiry is applied on reading, with no timer: a challenge started at 1000 expires at 1300,
    // and a read at 1300 already turns it "failed", even from "verified". "consumed" is left alone
    // so that a late repeat is still reported as used.
    if (ch["expires_at"].get<std::time_t>() <= std::time(nullptr) && ch["status"] != "consumed")
      ch["status"] = "failed";
    return &ch;
  };

  // What the provider's consent in the browser ends in.
  route(
      "GET", "/account/oauth-action/browser",
      [this](Call& c, httplib::Response& res) {
        const auto it = deletionChallenges_.find(c.request.get_param_value("challenge_id"));
        if (it == deletionChallenges_.end() || it->second["status"] == "consumed") {
          res.status = 404;
          res.set_content("<p>This confirmation is not known.</p>", "text/html");
          return;
        }
        Json& ch = it->second;
        // Loading the page again once the challenge is verified shows the same text but draws no
        // new code and sends no second mail, so the code already in the mailbox stays valid.
        if (ch["status"] != "verified") {
          ch["status"] = "verified";
          if (ch["purpose"] == "oauth_identity_enroll") {
            std::string code;
            // Each random byte gives one digit by its remainder, so 237 becomes '7'. The code is
            // kept as text because leading zeros count: "004217" must not shrink to 4217.
            for (uint8_t b : ssh::crypto::randomBytes(6)) code += static_cast<char>('0' + b % 10);
            ch["email_code"] = code;
            for (const auto& u : users_)
              if (u["owner"] == ch["owner"])
                mailbox_.push_back(
                    {{"to", u["email"]}, {"code", ch["email_code"]}, {"challenge_id", it->first}});
          }
        }
        res.status = 200;
        res.set_content("<p>Confirmed. You can return to the app.</p>", "text/html");
      },
      true);

  route("GET", "/account/delete/reauth/status",
        [this, challengeOf](Call& c, httplib::Response& res) {
          Json* ch = challengeOf(c.request.get_param_value("challenge_id"), sessionOf(c.request));
          if (!ch) {
            send(res, 404, error("No such challenge", "invalid_challenge"));
            return;
          }
          // Negative once the expiry has passed, so the answer below clamps it: 20 seconds late
          // reports 0, not -20. The template argument of std::max is spelled out because a plain 0
          // is an int and would not match std::time_t.
          const auto left = (*ch)["expires_at"].get<std::time_t>() - std::time(nullptr);
          send(res, 200,
               success({{"status", (*ch)["status"]},
                        {"purpose", (*ch)["purpose"]},
                        {"expires_in", std::max<std::time_t>(0, left)}}));
        });

  route("POST", "/account/oauth-identity/enroll/complete",
        [this, challengeOf, userOf](Call& c, httplib::Response& res) {
          const Json* session = sessionOf(c.request);
          Json* ch = challengeOf(textMember(c.body, "challenge_id"), session);
          // This also covers expiry, since challengeOf has by now turned a late challenge from
          // "verified" to "failed".
          if (!ch || (*ch)["purpose"] != "oauth_identity_enroll" || (*ch)["status"] != "verified") {
            send(res, 400, error("No such challenge", "invalid_challenge"));
            return;
          }
          // A wrong code leaves the status untouched, so the right one can still be sent until the
          // challenge expires.
          if ((*ch)["email_code"] != textMember(c.body, "email_code")) {
            send(res, 400, error("Wrong code", "invalid_account_code"));
            return;
          }
          (*ch)["status"] = "consumed";
          // From here on deletionMode answers "provider_confirmation" for this user. The enrolment
          // yields no grant itself, so the client has to start a separate "account_delete"
          // challenge next.
          if (Json* user = userOf(session)) (*user)["deletion_mode"] = "provider_confirmation";
          send(res, 200, success({{"enrolled", true}, {"next", "start_new_delete_confirmation"}}));
        });

  route("POST", "/account/delete/reauth/complete",
        [this, challengeOf](Call& c, httplib::Response& res) {
          const Json* session = sessionOf(c.request);
          Json* ch = challengeOf(textMember(c.body, "challenge_id"), session);
          if (!ch || (*ch)["purpose"] != "account_delete") {
            send(res, 400, error("No such challenge", "invalid_challenge"));
            return;
          }
          // Tested before the "verified" check below, which a consumed challenge would also fail
          // and so be reported as unconfirmed instead of used.
          if ((*ch)["status"] == "consumed") {
            send(res, 409, error("Already used", "challenge_already_used"));
            return;
          }
          // Catches challenges not yet opened in the browser as well as those that expired and
          // became "failed".
          if ((*ch)["status"] != "verified") {
            send(res, 409, error("Not confirmed", "confirmation_required"));
            return;
          }
          (*ch)["status"] = "consumed";
          const std::string grant = urlSafeRandom(43);
          // The grant is tied to the owner, not to the session, so another session of the same
          // owner can present it to the deletion.
          deletionGrants_[grant] = (*session)["owner"];
          send(
              res, 200,
              success(
                  {{"deletion_grant", grant}, {"purpose", "account_delete"}, {"expires_in", 120}}));
        });

  route("POST", "/account/delete", [this, userOf, unauthorized](Call& c, httplib::Response& res) {
    const Json* session = sessionOf(c.request);
    Json* user = userOf(session);
    if (!user) return unauthorized(res);
    const std::string mode = deletionMode(*user);
    if (mode == "password") {
      // A user without a stored password cannot pass: the lookup gives null, which equals no text,
      // not even an empty one.
      if (textMember(c.body, "password") != (*user)["password"]) {
        send(res, 401, Json{{"status", "error"}, {"message", "Wrong password"}});
        return;
      }
    } else if (mode == "provider_confirmation") {
      const auto it = deletionGrants_.find(textMember(c.body, "deletion_grant"));
      // A grant issued to another owner is refused just like an unknown one, and stays in the map
      // for its own owner.
      if (it == deletionGrants_.end() || it->second != (*session)["owner"]) {
        send(res, 403, error("Confirm the deletion first", "confirmation_required"));
        return;
      }
      // Erased before the deletion goes on, so one grant serves for one deletion.
      deletionGrants_.erase(it);
    } else if (mode != "legacy_confirmation") {
      // "legacy_confirmation" passes with no further proof; any remaining mode, such as
      // "identity_enrollment_required", ends here.
      send(res, 403, error("Confirm the deletion first", "confirmation_required"));
      return;
    }
    // Copied out now because ending the sessions below removes the owner's entries from sessions_;
    // session is not read after this line.
    const std::string owner = (*session)["owner"];
    // The ids are gathered first because endSession erases from sessions_, which must not happen
    // while the loop walks it. Tokens that share an id list it more than once; the repeated call
    // then finds nothing left to remove.
    std::vector<std::string> sids;
    for (const auto& [access, s] : sessions_)
      if (s["owner"] == owner) sids.push_back(s["sid"]);
    for (const auto& sid : sids) endSession(sid);
    Json kept = Json::array();
    for (const auto& u : users_)
      if (u["owner"] != owner) kept.push_back(u);
    // Replaces the whole array, so the pointer in user is no longer valid from here.
    users_ = kept;
    account_["deleted_owners"].push_back(owner);
    send(res, 200, success({{"deleted", true}, {"status", "deleted"}}));
  });

  // True means an answer has been sent, false that the request matched none of these controls and
  // res is untouched.
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    const auto& r = c.request;
    if (r.path == "/_testbed/deletion-challenges" && r.method == "GET") {
      Json all = Json::object();
      for (const auto& [id, ch] : deletionChallenges_) all[id] = ch;
      send(res, 200, success(all));
    } else if (r.path == "/_testbed/users" && r.method == "GET") {
      send(res, 200, success(users_));
    } else if (r.path == "/_testbed/user" && r.method == "PATCH") {
      // Merges the body into the user field by field: fields it doesn't name stay, and a null is
      // stored as null rather than removing the field. An unknown owner changes nothing and still
      // gets 200.
      for (auto& u : users_)
        if (u["owner"] == c.body.value("owner", ""))
          for (auto& [k, v] : c.body.items()) u[k] = v;
      send(res, 200, success(Json::object()));
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tolvan::testbed
