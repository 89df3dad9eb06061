#pragma once

// User authentication (RFC 4252). The phase requests the "ssh-userauth"
// service, then runs the ordinary sequence: the "none" probe, then each
// configured method the server still allows, in the configured order. An
// `AuthHook` can add a step right after the service request is written and
// before the ordinary sequence; the pipelined public-key login is one.

#include <asio.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ssh/signer.h"
#include "platform/ssh/transport.h"

namespace tolvan::ssh {

inline constexpr const char* kConnectionService = "ssh-connection";

struct AuthReply {
  enum class Kind { kSuccess, kFailure, kPkOk };
  Kind kind = Kind::kFailure;
  std::vector<std::string> methods;  // methods that can continue (failure)
  bool partialSuccess = false;
  Bytes payload;  // the reply message itself
};

class AuthPhase;

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  virtual std::string name() const = 0;
  // Runs the method to its final reply (success or failure).
  virtual asio::awaitable<AuthReply> run(AuthPhase& phase) = 0;
};

// Public-key authentication with each signer in turn: the acceptability
// query, then the signed request.
std::shared_ptr<AuthMethod> publicKeyMethod(std::vector<std::shared_ptr<Signer>> signers);

class AuthHook {
 public:
  virtual ~AuthHook() = default;
  // Right after the service request is written; nothing has been read yet.
  virtual void afterServiceRequest(AuthPhase& phase) = 0;
  // After the service accept, before the ordinary sequence. True ends the
  // phase successfully; false runs the ordinary sequence.
  virtual asio::awaitable<bool> beforeMethods(AuthPhase& phase) = 0;
};

struct AuthConfig {
  std::string user;
  std::vector<std::shared_ptr<AuthMethod>> methods;
  std::function<void(std::string_view)> bannerCallback;
  // Signer for the pipelined public-key login; empty means off. Used by the
  // hook that implements that login.
  std::shared_ptr<Signer> PipelinedPublicKey;
  std::shared_ptr<AuthHook> hook;
};

class AuthPhase {
 public:
  AuthPhase(Transport& transport, const AuthConfig& config);

  // The whole phase; throws an auth error when no method succeeds.
  asio::awaitable<void> run();

  // The hooks' view of the phase.
  Transport& transport() { return transport_; }
  const Bytes& sessionId() const { return transport_.sessionId(); }
  const AuthConfig& config() const { return config_; }
  void write(Bytes payload) { transport_.send(std::move(payload)); }
  // The standard reader of authentication replies: banners go to the banner
  // callback, one EXT_INFO is taken, success or failure ends it; anything
  // else (a second EXT_INFO too) is an unexpected-message error.
  asio::awaitable<AuthReply> readReply(bool acceptPkOk = false);
  // The ordinary sequence: "none", then the configured methods.
  asio::awaitable<void> runMethods();
  // Extensions from the server's EXT_INFO (RFC 8308).
  const std::map<std::string, std::string>& extensions() const { return extensions_; }

  // Set by a hook that sent a signed request ahead of the service accept;
  // lives for this phase only.
  bool pipelined = false;
  // Called right after a hook's pipelined request is written, for what
  // should ride with it; and whether that request logged us in.
  std::function<void()> afterPipelined;
  bool pipelinedAccepted() const { return pipelinedAccepted_; }

 private:
  void takeExtInfo(ByteView payload);

  bool pipelinedAccepted_ = false;
  Transport& transport_;
  const AuthConfig& config_;
  std::map<std::string, std::string> extensions_;
};

// The user-auth request header shared by every method.
Writer userauthRequest(std::string_view user, std::string_view method);
// The data a public-key signature covers (RFC 4252 section 7).
Bytes publicKeySignedData(ByteView sessionId, std::string_view user, std::string_view algorithm,
                          ByteView publicKey);

}  // namespace tolvan::ssh
