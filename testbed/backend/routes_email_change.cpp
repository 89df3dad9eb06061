// The e-mail change: the state of the caller's change, a start that mails a
// six-digit code to the new address, the confirm that changes the address
// and returns new tokens of the same session, and the cancel.
//
// A code lasts "code_ttl_seconds" (the account's "email_change_ttl", else
// 900), allows three tries, and a new one may be asked for after
// "resend_in" (60) seconds. The account's "email_change_retry_after" makes
// every start a rate-limited refusal with that "retry_after". The account's
// "email_change_tokens_owner" makes the confirm hand out tokens of that owner
// instead, which a client must not adopt.
//
// Controls: "GET /_testbed/mailbox" lists every mail sent {"to", "code",
// "challenge_id"}; "POST /_testbed/email-change/expire" {"challenge_id"} ends a
// code's life.

#include <ctime>

#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::lowerCase;
using envelope::send;
using envelope::success;
using envelope::textMember;

namespace {

std::string maskedEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0) return "***";
  return email.substr(0, 1) + "***" + email.substr(at);
}

// Turns each random byte into one decimal digit, so bytes 10, 7 and 255 give "075". The result
// stays text because a number would lose its leading zeros. It serves both the mailed code and the
// digits of a challenge id.
std::string mailDigits(size_t n) {
  const auto raw = ssh::crypto::randomBytes(n);
  std::string code;
  for (uint8_t b : raw) code += static_cast<char>('0' + b % 10);
  return code;
}

}  // namespace

// The handlers run long after this method has returned, so they copy the small helpers below
// instead of referring to them. The helpers hold `this`, so the backend has to outlive its routes.
void Backend::addEmailChangeRoutes() {
  // Returns a pointer into users_, not a copy: the confirm writes the new address through it. It
  // must not be kept across a change to the list.
  auto userOf = [this](const Json& session) -> Json* {
    for (auto& u : users_)
      if (u["owner"] == session["owner"]) return &u;
    return nullptr;
  };
  // Read from the account on each use, so a test that changes "email_change_ttl" affects the next
  // start without a restart. Codes already mailed keep the expiry stored with them.
  auto ttl = [this] { return account_.value("email_change_ttl", 900); };
  // There is at most one change per owner, as the map is keyed by owner. An expired change is
  // still returned; callers that care compare "expires_at" themselves.
  auto pendingOf = [this](const std::string& owner) -> Json* {
    const auto it = emailChanges_.find(owner);
    return it == emailChanges_.end() ? nullptr : &it->second;
  };

  route(
      "GET", "/account/email-change",
      [this, userOf, ttl, pendingOf](Call& c, httplib::Response& res) {
        const Json* session = sessionOf(c.request);
        Json* user = session ? userOf(*session) : nullptr;
        if (!user) {
          send(res, 401, error("unauthorized"));
          return;
        }
        const std::string provider = user->value("provider", "regular");
        Json data{{"email", (*user)["email"]},
                  {"provider", provider},
                  {"confirm", provider == "regular" ? "password" : "provider"},
                  {"provider_fresh", user->value("provider_fresh", false)},
                  {"typo_fix", false},
                  {"email_verified", true},
                  {"code_ttl_seconds", ttl()},
                  {"attempts_per_hour", 3}};
        // Reading the state does not remove an expired change, so it stays listed as pending until
        // it is confirmed away, cancelled or replaced.
        if (const Json* p = pendingOf((*session)["owner"])) {
          const std::time_t now = std::time(nullptr);
          // The stored times are absolute and the answer gives seconds left, floored at zero: with
          // "expires_at" 1000 and a clock of 1030 the client gets 0, not -30.
          data["pending"] = {
              {"challenge_id", (*p)["challenge_id"]},
              {"new_email_masked", maskedEmail((*p)["new_email"])},
              {"expires_in", std::max<std::time_t>(0, (*p)["expires_at"].get<std::time_t>() - now)},
              {"resend_in", std::max<std::time_t>(0, (*p)["resend_at"].get<std::time_t>() - now)}};
        }
        send(res, 200, success(data));
      });

  route("POST", "/account/email-change/start",
        [this, userOf, ttl](Call& c, httplib::Response& res) {
          const Json* session = sessionOf(c.request);
          Json* user = session ? userOf(*session) : nullptr;
          if (!user) {
            send(res, 401, error("unauthorized"));
            return;
          }
          const std::string email = textMember(c.body, "new_email");
          const auto at = email.find('@');
          if (at == std::string::npos || at == 0 || email.find('.', at) == std::string::npos ||
              email.find(' ') != std::string::npos) {
            send(res, 400, error("Enter a valid e-mail address", "invalid_email"));
            return;
          }
          // This has to come before the scan of all users: that scan includes the caller's own
          // entry and would answer "email_unavailable" for the caller's present address. Case is
          // ignored, so changing only the case of an address is refused too.
          if (lowerCase(email) == lowerCase((*user)["email"])) {
            send(res, 400, error("This is your current address", "same_email"));
            return;
          }
          for (const auto& u : users_)
            if (lowerCase(u.value("email", "")) == lowerCase(email)) {
              send(res, 409, error("This address cannot be used", "email_unavailable"));
              return;
            }
          // The forced refusal comes after the address checks and before the password, so a bad
          // address still gets its own error, while a wrong password is not reported as long as
          // the limit is set.
          if (account_.contains("email_change_retry_after")) {
            Json refusal = error("Too many attempts", "email_change_rate_limited");
            refusal["retry_after"] = account_["email_change_retry_after"];
            send(res, 429, refusal);
            return;
          }
          // Accounts with a password prove themselves with it. Accounts of another provider have
          // "provider_fresh" instead, and a password in their body is ignored.
          if (user->value("provider", "regular") == "regular") {
            if (!c.body.contains("password")) {
              send(res, 400, error("Enter your password", "password_required"));
              return;
            }
            if (textMember(c.body, "password") != (*user)["password"]) {
              send(res, 401, error("Wrong password", "invalid_password"));
              return;
            }
          } else if (!user->value("provider_fresh", false)) {
            send(res, 403, error("Sign in again", "provider_reauth_required"));
            return;
          }
          const std::time_t now = std::time(nullptr);
          const std::string id = "ec_" + mailDigits(20);
          const std::string code = mailDigits(6);
          // Assigning replaces any earlier change of this owner whole: the old challenge id stops
          // matching, and the three tries and both times start again.
          emailChanges_[(*session)["owner"]] = {
              {"challenge_id", id}, {"new_email", email},        {"code", code},
              {"attempts_left", 3}, {"expires_at", now + ttl()}, {"resend_at", now + 60}};
          // The answer below carries the length of the code but not the code itself, so a test
          // reads it from this mailbox, finding its mail by the challenge id.
          mailbox_.push_back({{"to", email}, {"code", code}, {"challenge_id", id}});
          send(res, 200,
               success({{"challenge_id", id},
                        {"new_email_masked", maskedEmail(email)},
                        {"expires_in", ttl()},
                        {"resend_in", 60},
                        {"code_length", 6}}));
        });

  route("POST", "/account/email-change/confirm",
        [this, userOf, pendingOf](Call& c, httplib::Response& res) {
          const Json* session = sessionOf(c.request);
          Json* user = session ? userOf(*session) : nullptr;
          if (!user) {
            send(res, 401, error("unauthorized"));
            return;
          }
          const std::string owner = (*session)["owner"];
          Json* p = pendingOf(owner);
          // No change, another challenge id and a passed expiry share one answer, so the client
          // cannot tell them apart. The end counts as expired: a code with "expires_at" 1000 is
          // refused at 1000.
          if (!p || (*p)["challenge_id"] != textMember(c.body, "challenge_id") ||
              (*p)["expires_at"].get<std::time_t>() <= std::time(nullptr)) {
            send(res, 410, error("The code has expired", "code_expired"));
            return;
          }
          // The counter starts at 3. The first wrong code stores 2, the second stores 1, and the
          // third would give 0, so the change is erased and reported as expired. A zero is
          // therefore not stored, and the right code no longer helps after the third miss.
          if ((*p)["code"] != textMember(c.body, "code")) {
            const int left = (*p)["attempts_left"].get<int>() - 1;
            if (left <= 0) {
              emailChanges_.erase(owner);
              send(res, 410, error("The code has expired", "code_expired"));
              return;
            }
            (*p)["attempts_left"] = left;
            Json refusal =
                error("Wrong code, " + std::to_string(left) + " tries left", "invalid_code");
            refusal["attempts_left"] = left;
            send(res, 400, refusal);
            return;
          }
          (*user)["email"] = (*p)["new_email"];
          // The entry may go only after its address has been copied to the user, because p points
          // into it. Erasing it also makes the code single-use: sending the same confirm again
          // gets "code_expired".
          emailChanges_.erase(owner);
          const std::string tokensOwner = account_.value("email_change_tokens_owner", owner);
          // The session's "sid" is carried over, which keeps the new tokens in the caller's
          // session. The e-mail is read from the user, who already has the new address here.
          const Json fresh = issueSessionFor(
              {{"owner", tokensOwner}, {"email", (*user)["email"]}, {"sid", (*session)["sid"]}});
          send(res, 200,
               success({{"email", (*user)["email"]},
                        {"access_token", fresh["access_token"]},
                        {"refresh_token", fresh["refresh_token"]}}));
        });

  route("POST", "/account/email-change/cancel", [this](Call& c, httplib::Response& res) {
    const Json* session = sessionOf(c.request);
    if (!session) {
      send(res, 401, error("unauthorized"));
      return;
    }
    // The change is dropped only when the challenge id matches, so a late cancel for an earlier
    // challenge leaves a newer one alone. The answer is a success either way, which makes a
    // repeated cancel harmless.
    const auto it = emailChanges_.find((*session)["owner"]);
    if (it != emailChanges_.end() &&
        it->second["challenge_id"] == textMember(c.body, "challenge_id"))
      emailChanges_.erase(it);
    send(res, 200, success(Json::object()));
  });

  // A control returns true once it has written an answer and false when the request is not for it.
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    const auto& r = c.request;
    if (r.path == "/_testbed/mailbox" && r.method == "GET") {
      send(res, 200, success(mailbox_));
    } else if (r.path == "/_testbed/email-change/expire" && r.method == "POST") {
      // Searches the changes of all owners, as the control knows just the challenge id. The expiry
      // moves one second into the past, so the confirm refuses the code at once and the state
      // shows 0 seconds left. An unknown id changes nothing and still gets a success.
      for (auto& [owner, p] : emailChanges_)
        if (p["challenge_id"] == textMember(c.body, "challenge_id"))
          p["expires_at"] = std::time(nullptr) - 1;
      send(res, 200, success(Json::object()));
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace tolvan::testbed
