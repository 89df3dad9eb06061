#include "core/ssh_ext/pipelined_auth.h"

#include "platform/ssh/error.h"
#include "platform/ssh/hostkey.h"
#include "platform/ssh/messages.h"

namespace orvix::ssh_ext {

namespace {
constexpr const char* kAlgorithm = "ssh-ed25519";
}  // namespace

ssh::Bytes signedPublicKeyRequest(ssh::ByteView sessionId, std::string_view user,
                                  ssh::Signer& signer) {
  ssh::Bytes key = signer.PublicKey();
  // The algorithm is fixed, not negotiated from the server's signature list.
  ssh::Bytes data = ssh::publicKeySignedData(sessionId, user, kAlgorithm, key);
  ssh::Bytes signature = signer.Sign(data);
  return ssh::userauthRequest(user, "publickey")
      .boolean(true)
      .string(kAlgorithm)
      .string(key)
      .string(signature)
      .bytes();
}

void PipelinedPublicKeyAuth::afterServiceRequest(ssh::AuthPhase& phase) {
  const auto& signer = phase.config().PipelinedPublicKey;
  // A key of another type means off, without an error.
  if (!signer || ssh::keyType(signer->PublicKey()) != kAlgorithm) return;
  phase.write(signedPublicKeyRequest(phase.sessionId(), phase.config().user, *signer));
  phase.pipelined = true;
  sent_ = true;
}

asio::awaitable<bool> PipelinedPublicKeyAuth::beforeMethods(ssh::AuthPhase& phase) {
  if (!phase.pipelined) co_return false;
  try {
    ssh::AuthReply reply = co_await phase.readReply();
    // Failure or partial success: dropped; the ordinary sequence decides.
    co_return reply.kind == ssh::AuthReply::Kind::kSuccess;
  } catch (const ssh::Error& e) {
    if (e.kind() == ssh::ErrorKind::kDisconnect || e.kind() == ssh::ErrorKind::kClosed) throw;
  }
  co_return false;
}

void usePipelinedPublicKey(ssh::ClientConfig& config, std::shared_ptr<ssh::Signer> signer) {
  config.auth.PipelinedPublicKey = std::move(signer);
  if (config.auth.PipelinedPublicKey)
    config.auth.hook = std::make_shared<PipelinedPublicKeyAuth>();
  else
    config.auth.hook.reset();
}

}  // namespace orvix::ssh_ext
