#pragma once

// Pipelined public-key login: with a pipelining signer in the connection's
// configuration, the fully signed public-key request leaves right behind the
// service request, without the "none" probe or the acceptability query, so a
// node that accepts the key answers service request and login in one round
// trip. Anything short of success falls back to the ordinary sequence.
//
//   ssh::ClientConfig cfg = ...;
//   orvix::ssh_ext::usePipelinedPublicKey(cfg, deviceSigner);

#include <memory>
#include <string_view>

#include "platform/ssh/auth.h"
#include "platform/ssh/client.h"

namespace orvix::ssh_ext {

namespace ssh = tolvan::ssh;

// The SSH_MSG_USERAUTH_REQUEST for "publickey" with its Ed25519 signature
// over the session identifier. Throws the signer's error.
ssh::Bytes signedPublicKeyRequest(ssh::ByteView sessionId, std::string_view user,
                                  ssh::Signer& signer);

// The auth hook that sends and reads the pipelined request.
class PipelinedPublicKeyAuth final : public ssh::AuthHook {
 public:
  void afterServiceRequest(ssh::AuthPhase& phase) override;
  asio::awaitable<bool> beforeMethods(ssh::AuthPhase& phase) override;

  // Whether the signed request went out on this connection.
  bool sent() const { return sent_; }

 private:
  bool sent_ = false;
};

// Sets the configuration's pipelining signer and the hook that uses it; an
// empty signer turns pipelining off.
void usePipelinedPublicKey(ssh::ClientConfig& config, std::shared_ptr<ssh::Signer> signer);

}  // namespace orvix::ssh_ext
