// The account's routes: users with passwords, sign-in, sign-up, password
// reset, logout, Google's desktop code exchange (S256), and the device links
// and login approvals a new device asks a signed-in one to approve.
//
// Controls: "POST /_testbed/users" adds a user {"email", "password", "owner"};
// "POST /_testbed/google/code" registers the code a consent screen would
// give {"email", "code_challenge", "redirect_uri"} → {"code"}; its exchange
// makes the user's provider sign-in fresh ("provider_fresh");
// "GET /_testbed/device-links" lists every link; "POST /_testbed/device-link/expire"
// {"code"} ends one's lifetime; "GET /_testbed/password-resets" lists the resets asked for.
// An account made by sign-up starts with no services (Backend::listedTo).

#include <algorithm>
#include <ctime>

#include "common/crypto/crypto.h"
#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
// which a byte of a non-ASCII address can be.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Swaps '+' and '/' for '-' and '_' and drops the padding. A 32-byte digest encodes to 44
// characters ending in one '=', so 43 come out.
std::string base64url(std::span<const uint8_t> bytes) {
  std::string b = orvix::protocol::EncodeBase64(bytes);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// Hashes the verifier's characters as sent, without decoding them first. The Google exchange
// compares the result with the registered code_challenge.
std::string s256(const std::string& verifier) {
  const auto digest = orvix::protocol::Sha256(
      std::span(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  return base64url(digest);
}

// Four code characters, "-", four more: upper-case letters without I and O, digits 2 to 9.
std::string newUserCode() {
  // The alphabet has 24 letters and 8 digits, 32 in all. As 256 is a multiple of 32, the modulo
  // below favours no character; byte 37 gives index 5, 'F'. Another length would skew the choice.
  static const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  const auto raw = ssh::crypto::randomBytes(8);
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) code += '-';
    code += alphabet[raw[i] % alphabet.size()];
  }
  return code;
}

// A body that is no object, a missing key and a value that is no string all come back as "", so
// callers test for emptiness only. The contains check must come first, because indexing a const
// Json with a missing key is not allowed.
std::string text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

bool plausibleEmail(const std::string& email) {
  const auto at = email.find('@');
  return at != std::string::npos && at > 0 && email.find('.', at) != std::string::npos;
}

}  // namespace

// Registers the handlers and fills accountControls_. The helper lambdas are locals, so handlers
// capture them by value; they also hold this, so the Backend must stay in place for as long as its
// routes can be called.
void Backend::addAccountRoutes() {
  // The account's own user, with a password tests know.
  users_.push_back({{"email", account_.value("email", "user@example.test")},
                    {"password", account_.value("password", "testbed-pass")},
                    {"owner", account_.value("owner", "1001")}});
  // The pointer leads into users_ itself, so a caller can change the user through it, but should
  // not hold it across a push_back. Case is ignored, and of two users with the same address the
  // first added wins.
  auto userByEmail = [this](const std::string& email) -> Json* {
    for (auto& u : users_)
      if (lower(u.value("email", "")) == lower(email)) return &u;
    return nullptr;
  };
  // The common end of sign-in, sign-up and the Google exchange. The refresh token goes out twice,
  // in the cookie and in the body, and both copies must come from the same session.
  auto signedIn = [this](httplib::Response& res, const Json& user) {
    const Json session = issueSessionFor(user);
    res.set_header("Set-Cookie", "refresh_token=" + session["refresh_token"].get<std::string>() +
                                     "; Path=/; HttpOnly; Secure");
    send(
        res, 200,
        success({{"token", session["access_token"]}, {"refresh_token", session["refresh_token"]}}));
  };

  route(
      "POST", "/sign-in",
      [userByEmail, signedIn](Call& c, httplib::Response& res) {
        const Json* user = userByEmail(text(c.body, "email"));
        // An unknown address and a wrong password get the same answer, so the reply does not tell
        // which of them was wrong.
        if (!user || (*user)["password"] != text(c.body, "password")) {
          send(res, 401, error("Invalid e-mail or password", "invalid_credentials"));
          return;
        }
        signedIn(res, *user);
      },
      true);

  route(
      "POST", "/signup",
      [this, userByEmail, signedIn](Call& c, httplib::Response& res) {
        // The body keys differ from those of /sign-in: the address comes as "username" and the
        // password as "new_password".
        const std::string email = text(c.body, "username");
        const std::string password = text(c.body, "new_password");
        if (!plausibleEmail(email) || password.size() < 6) {
          send(res, 400, error("Enter an e-mail address and a password of 6 characters"));
          return;
        }
        if (password != text(c.body, "confirm_password")) {
          send(res, 400, error("Passwords do not match"));
          return;
        }
        if (userByEmail(email)) {
          send(res, 400, error("This Email Is Already Registered", "email_taken"));
          return;
        }
        // The size is read before the new user is added: with only the account's own user present,
        // the first sign-up gets owner "2001" and the next one "2002".
        users_.push_back({{"email", email},
                          {"password", password},
                          {"owner", std::to_string(2000 + static_cast<int>(users_.size()))},
                          {"language", text(c.body, "language")},
                          {"signed_up", true}});
        signedIn(res, users_.back());
      },
      true);

  route(
      "POST", "/password-reset/request",
      [this](Call& c, httplib::Response& res) {
        const std::string email = text(c.body, "email");
        // Only the form of the address is checked here, never whether a user has it. Accepted
        // addresses collect in account_["password_resets"], which the first push_back turns from
        // null into an array.
        if (!plausibleEmail(email)) {
          send(res, 400, error("Enter a valid e-mail address"));
          return;
        }
        // Known or not, the answer is the same: it tells nobody who has an account.
        account_["password_resets"].push_back(email);
        send(res, 200, success(Json::object()));
      },
      true);

  route("POST", "/logout", [this](Call& c, httplib::Response& res) {
    const Json* session = sessionOf(c.request);
    if (!session) {
      send(res, 401, error("unauthorized"));
      return;
    }
    // Copied out as a string, since the erasing below can remove the very entry that session
    // points to.
    const std::string sid = (*session)["sid"];
    // Every token of the session stops working, refreshed ones included.
    Json kept = Json::array();
    // sessions_ is keyed by access token, and several tokens can share one sid. This filter must
    // run before the entries are erased: a token without an entry is kept, so in the other order
    // the tokens of this session would all survive.
    for (const auto& t : account_["access_tokens"]) {
      const auto it = sessions_.find(t.get<std::string>());
      if (it == sessions_.end() || it->second["sid"] != sid) kept.push_back(t);
    }
    account_["access_tokens"] = kept;
    // erase returns the next valid iterator; advancing the erased one instead would be undefined.
    for (auto it = sessions_.begin(); it != sessions_.end();)
      it = it->second["sid"] == sid ? sessions_.erase(it) : std::next(it);
    send(res, 200, success(Json::object()));
  });

  route("GET", "/account/info", [this](Call& c, httplib::Response& res) {
    const Json* session = sessionOf(c.request);
    // The answer is built in layers, each overwriting equal keys of the one before: these basics,
    // the shop defaults, the shop's own account_info, then the fixed answers. Without a session
    // the id and e-mail are empty strings, not an error.
    Json info{{"client_id", session ? (*session)["owner"] : Json("")},
              {"email", session ? (*session)["email"] : Json("")},
              {"currency", "USD"},
              {"total_credits", account_.value("total_credits", Json("0.00"))}};
    // A shop account may pay on the web gateway from Germany unless it says otherwise.
    if (account_.contains("shop")) {
      // These apply as soon as account_ has a "shop" key, even if its value is no object.
      const Json defaults{{"in_app_checkout", true},
                          {"checkout_reason", "store_catalog_failed"},
                          {"checkout_country", "DE"},
                          {"home_country", "DE"},
                          {"unavailable_methods", Json::array()},
                          {"unavailable_subscription_methods", Json::array()}};
      for (const auto& [k, v] : defaults.items()) info[k] = v;
      const Json shop = account_["shop"];
      if (shop.is_object() && shop.contains("account_info") && shop["account_info"].is_object())
        for (const auto& [k, v] : shop["account_info"].items()) info[k] = v;
    }
    // The last layer, so a test can replace any field, client_id included. Indexing a missing
    // "answers" creates it as null, for which contains is simply false.
    if (account_["answers"].contains("account/info"))
      for (const auto& [k, v] : account_["answers"]["account/info"].items()) info[k] = v;
    send(res, 200, success(info));
  });

  // Google: the code a consent screen handed out is good once, only with the
  // verifier of its challenge and the very redirect address it was sent to.
  route(
      "POST", "/oauth/google/desktop",
      [this, userByEmail, signedIn](Call& c, httplib::Response& res) {
        const auto it = googleCodes_.find(text(c.body, "code"));
        if (it == googleCodes_.end()) {
          send(res, 400, error("invalid_grant"));
          return;
        }
        // A copy, because the erase on the next line destroys the entry. Erasing before the checks
        // means that a failed attempt uses up the code too.
        const Json grant = it->second;
        googleCodes_.erase(it);
        // The hash is always 43 characters long, so a code registered with an empty challenge can
        // never be exchanged.
        if (s256(text(c.body, "code_verifier")) != grant["code_challenge"] ||
            text(c.body, "redirect_uri") != grant["redirect_uri"]) {
          send(res, 400, error("invalid_grant"));
          return;
        }
        const std::string email = grant["email"];
        Json* user = userByEmail(email);
        if (!user) {
          // Unlike /signup, this sets no "signed_up" mark. The pointer is taken from back() only
          // after the push, when the new element is in its final place.
          users_.push_back({{"email", email},
                            {"password", ""},
                            {"owner", std::to_string(2000 + static_cast<int>(users_.size()))}});
          user = &users_.back();
        }
        // A sign-in at the provider just now: fresh enough to change the e-mail.
        (*user)["provider_fresh"] = true;
        // Comes after the mark is set, so that issueSessionFor is given the user with
        // provider_fresh already true.
        signedIn(res, *user);
      },
      true);

  // --- device links: a new device starts one and polls it with its secret
  auto startLink = [this](Call& c, const std::string& kind, const Json* user) {
    // counter_ also numbers the Google codes, so link ids are unique but may have gaps: link-1,
    // then a gc-2 code, then link-3.
    const std::string id = "link-" + std::to_string(++counter_);
    // A link starts as "pending" and becomes "approved", "denied" or "expired"; an approved one
    // turns "used" when its tokens are fetched. expires_at is a number of epoch seconds for
    // comparing, while created_at is text for showing.
    Json link{{"link_id", id},
              {"kind", kind},
              {"user_code", newUserCode()},
              {"secret", text(c.body, "device_secret")},
              {"device_name", text(c.body, "device_name")},
              {"platform", lower(c.request.get_header_value("X-Client-Platform"))},
              {"app_version", c.request.get_header_value("X-Client-Version")},
              {"install", c.request.get_header_value("X-Client-Install")},
              {"device_id", c.request.get_header_value("X-Device-ID")},
              {"ip", c.request.remote_addr},
              {"city", account_.value("link_city", "")},
              {"country", account_.value("link_country", "")},
              {"status", "pending"},
              {"created_at", rfc3339Of(std::time(nullptr))},
              {"expires_at", std::time(nullptr) + account_.value("link_seconds", 300)},
              {"interval", account_.value("link_interval", 2)}};
    // A login link belongs to its account from the start. A device link has no owner until someone
    // approves it.
    if (user) link["owner"] = (*user)["owner"];
    if (kind == "login" && c.body.is_object() && c.body.value("number_match", false)) {
      // Makes three different numbers from 10 to 99 and picks one as the match. Bytes 7, 97 and
      // 200 give 17, then 17 again, which moves on to 10 + 24 % 90 = 34, then 30; 7 % 3 = 1
      // selects 34. Each retry is a step of 17 within 90 values, which share no factor, so the
      // search always finds a free number.
      const auto raw = ssh::crypto::randomBytes(3);
      Json options = Json::array();
      for (const uint8_t b : raw) {
        std::string option = std::to_string(10 + b % 90);
        while (std::find(options.begin(), options.end(), option) != options.end())
          option = std::to_string(10 + (std::stoi(option) + 7) % 90);
        options.push_back(option);
      }
      link["match_options"] = options;
      link["match_code"] = options[raw[0] % 3];
    }
    // links_ holds the live record; the returned link is a copy that later status changes do not
    // reach.
    links_[id] = link;
    return link;
  };
  auto startAnswer = [this](const Json& link) {
    // Goes to the new device only. The secret is not echoed, and expires_in is the full lifetime
    // because the link was made a moment ago.
    Json a{{"link_id", link["link_id"]},
           {"user_code", link["user_code"]},
           {"expires_in", account_.value("link_seconds", 300)},
           {"interval", link["interval"]}};
    if (link["kind"] == "device")
      a["verify_url"] = "https://" + account_.value("link_host", std::string("tolvanvpn.com")) +
                        "/link?code=" + link["user_code"].get<std::string>();
    // The new device has to show this number. The approving side gets only the options, through
    // factsOf.
    if (link.contains("match_code")) a["match_code"] = link["match_code"];
    return a;
  };
  auto expireIfDue = [](Json& link) {
    // No timer runs: a link expires when a handler next looks at it, so call this before reading
    // the status. Only pending links are touched; an approved one can still be collected after its
    // end time.
    if (link["status"] == "pending" && std::time(nullptr) >= link["expires_at"].get<std::time_t>())
      link["status"] = "expired";
  };
  auto linkByCode = [this, expireIfDue](const std::string& code) -> Json* {
    // The code must match exactly, dash and upper case included. The pointer leads into links_, so
    // callers change the stored link through it, with its expiry already brought up to date.
    for (auto& [id, link] : links_)
      if (link["user_code"] == code) {
        expireIfDue(link);
        return &link;
      }
    return nullptr;
  };

  route(
      "POST", "/login-approval/start",
      [userByEmail, startLink, startAnswer](Call& c, httplib::Response& res) {
        const Json* user = userByEmail(text(c.body, "email"));
        // A login approval needs an existing user, as the link's owner comes from it. A missing
        // secret gets the same 404 as an unknown address.
        if (!user || text(c.body, "device_secret").empty()) {
          send(res, 404, error("no such account", "not_found"));
          return;
        }
        send(res, 200, success(startAnswer(startLink(c, "login", user))));
      },
      true);

  route(
      "POST", "/device-link/start",
      [startLink, startAnswer](Call& c, httplib::Response& res) {
        // An empty secret must not be stored: text() returns "" for a missing one, so a poll
        // without a secret would match such a link.
        if (text(c.body, "device_secret").empty()) {
          send(res, 400, error("device_secret is required", "bad_request"));
          return;
        }
        send(res, 200, success(startAnswer(startLink(c, "device", nullptr))));
      },
      true);

  route(
      "POST", "/device-link/poll",
      [this, expireIfDue](Call& c, httplib::Response& res) {
        const auto it = links_.find(text(c.body, "link_id"));
        // The id alone is not enough. A wrong secret is answered like an unknown id, so the reply
        // does not confirm that the link exists.
        if (it == links_.end() || it->second["secret"] != text(c.body, "device_secret")) {
          send(res, 404, error("no such link", "not_found"));
          return;
        }
        Json& link = it->second;
        expireIfDue(link);
        // Pending, denied, expired and used are all plain 200 answers; the polling device has to
        // read the status, not the HTTP code.
        if (link["status"] != "approved") {
          send(res, 200, success({{"status", link["status"]}}));
          return;
        }
        // The tokens go out once; the link is used up after that.
        const Json* user = nullptr;
        // The owner is set by now: a login link has it from the start, and a device link gets it
        // on approval. If no user has that owner, the session is issued from the owner id alone.
        for (const auto& u : users_)
          if (u["owner"] == link["owner"]) user = &u;
        const Json session = issueSessionFor(user ? *user : Json{{"owner", link["owner"]}});
        // The next poll sees "used" and gets no tokens.
        link["status"] = "used";
        send(res, 200,
             success({{"status", "approved"},
                      {"access_token", session["access_token"]},
                      {"refresh_token", session["refresh_token"]}}));
      },
      true);

  route("GET", "/login-approval/pending", [this, expireIfDue](Call& c, httplib::Response& res) {
    const Json* session = sessionOf(c.request);
    Json requests = Json::array();
    // Each link is brought up to date first, so overdue ones drop out of the list. A call without
    // a session gets an empty list rather than an error.
    for (auto& [id, link] : links_) {
      expireIfDue(link);
      if (session && link["kind"] == "login" && link["status"] == "pending" &&
          link.value("owner", "") == (*session)["owner"])
        requests.push_back({{"code", link["user_code"]}, {"device_name", link["device_name"]}});
    }
    send(res, 200, success({{"requests", requests}}));
  });

  // What the approving side may see. The secret and match_code are left out; match_required only
  // says that a number has to be picked.
  auto factsOf = [](const Json& link) {
    Json facts{{"platform", link["platform"]},
               {"app_version", link["app_version"]},
               {"install", link["install"]},
               {"device_name", link["device_name"]},
               {"ip", link["ip"]},
               {"status", link["status"]},
               {"city", link["city"]},
               {"country", link["country"]},
               {"created_at", link["created_at"]},
               {"kind", link["kind"]},
               {"match_required", link.contains("match_code")}};
    if (link.contains("match_options")) facts["match_options"] = link["match_options"];
    return facts;
  };
  // Only the account a login approval was started for may see or decide it;
  // anyone signed in may take a device link.
  auto visibleTo = [](const Json& link, const Json& session) {
    return link["kind"] == "device" || link.value("owner", "") == session["owner"];
  };

  route("GET", "/device-link/info",
        [this, linkByCode, factsOf, visibleTo](Call& c, httplib::Response& res) {
          const Json* session = sessionOf(c.request);
          Json* link = linkByCode(c.request.get_param_value("code"));
          // No session, an unknown code and another account's login request share one answer, so
          // the reply does not reveal that the request exists.
          if (!session || !link || !visibleTo(*link, *session)) {
            send(res, 404, error("no such request", "not_found"));
            return;
          }
          send(res, 200, success(factsOf(*link)));
        });

  route("POST", "/device-link/approve",
        [this, linkByCode, visibleTo](Call& c, httplib::Response& res) {
          const Json* session = sessionOf(c.request);
          Json* link = linkByCode(text(c.body, "code"));
          if (!session || !link || !visibleTo(*link, *session)) {
            send(res, 404, error("no such request", "not_found"));
            return;
          }
          // linkByCode has already marked an overdue link as expired, so this refuses expired
          // links as well as approved, denied and used ones.
          if ((*link)["status"] != "pending") {
            send(res, 409, error("this request was already decided", "used"));
            return;
          }
          const std::string device = c.request.get_header_value("X-Device-ID");
          // Applies to denying as well as approving, and leaves the link pending so that another
          // device can decide. If the caller sends no device id, the comparison is skipped.
          if (!device.empty() && device == (*link)["device_id"]) {
            send(res, 400, error("a device cannot approve itself", "same_device"));
            return;
          }
          const bool deny = c.body.is_object() && c.body.value("deny", false);
          // Denying needs no number. A missing match_code leaves the link pending for another try,
          // whereas a wrong one ends it.
          if (!deny && link->contains("match_code")) {
            if (!c.body.contains("match_code")) {
              send(res, 400, error("pick the number the new device shows", "match_required"));
              return;
            }
            // The number has to come as a string: a JSON number 34 reads as "" through text() and
            // counts as a wrong pick, which denies the link.
            if (text(c.body, "match_code") != (*link)["match_code"]) {
              // A wrong pick may be a stranger's request: it is refused for good.
              (*link)["status"] = "denied";
              send(res, 400, error("the number does not match", "match_mismatch"));
              return;
            }
          }
          (*link)["status"] = deny ? "denied" : "approved";
          // A device link joins the approver's account here, and the poll issues its session for
          // that owner. A login link keeps the owner it started with.
          if (!deny && !link->contains("owner")) (*link)["owner"] = (*session)["owner"];
          send(res, 200, success(Json::object()));
        });

  // Read by accountControl below.
  accountControls_ = [this, linkByCode](Call& c, httplib::Response& res) -> bool {
    // Returns true once a control has answered and false if none matched, which lets
    // accountControl try the next handler. Both path and method must fit.
    const auto& r = c.request;
    if (r.path == "/_testbed/users" && r.method == "POST") {
      // Stored as given, without the checks of /signup. If the address is already in use, lookups
      // keep finding the earlier user.
      users_.push_back({{"email", text(c.body, "email")},
                        {"password", text(c.body, "password")},
                        {"owner", text(c.body, "owner")}});
      send(res, 200, success(Json::object()));
    } else if (r.path == "/_testbed/google/code" && r.method == "POST") {
      // The counter keeps codes distinct, and the 12 random bytes add 16 characters that need no
      // padding.
      const std::string code =
          "gc-" + std::to_string(++counter_) + "-" + base64url(ssh::crypto::randomBytes(12));
      googleCodes_[code] = {{"email", text(c.body, "email")},
                            {"code_challenge", text(c.body, "code_challenge")},
                            {"redirect_uri", text(c.body, "redirect_uri")}};
      send(res, 200, success({{"code", code}}));
    } else if (r.path == "/_testbed/device-links" && r.method == "GET") {
      Json all = Json::array();
      for (const auto& [id, link] : links_) {
        // A copy, so erasing the secret leaves the stored link intact. match_code stays in, which
        // lets a test pick the right number. Expiry is not checked here, so an overdue link can
        // still be listed as pending.
        Json shown = link;
        shown.erase("secret");
        all.push_back(shown);
      }
      send(res, 200, success(all));
    } else if (r.path == "/_testbed/device-link/expire" && r.method == "POST") {
      Json* link = linkByCode(text(c.body, "code"));
      // A link already decided keeps its status, and an unknown code is answered with success as
      // well.
      if (link && (*link)["status"] == "pending") (*link)["status"] = "expired";
      send(res, 200, success(Json::object()));
    } else if (r.path == "/_testbed/password-resets" && r.method == "GET") {
      // Before the first request the key does not exist, and the default gives an empty list.
      send(res, 200, success(account_.value("password_resets", Json::array())));
    } else {
      return false;
    }
    return true;
  };
}

bool Backend::accountControl(Call& call, httplib::Response& response) {
  // Calling an empty std::function throws, hence the test first: accountControls_ is filled by
  // addAccountRoutes. These controls take precedence over moreControls_, where the first one to
  // return true ends the search; false means that nobody answered.
  if (accountControls_ && accountControls_(call, response)) return true;
  for (const auto& more : moreControls_)
    if (more(call, response)) return true;
  return false;
}

}  // namespace tolvan::testbed
