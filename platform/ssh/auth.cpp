#include "platform/ssh/auth.h"

#include <algorithm>

#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"

namespace tolvan::ssh {

namespace {

bool allows(const std::vector<std::string>& methods, std::string_view name) {
  return std::find(methods.begin(), methods.end(), name) != methods.end();
}

class PublicKeyMethod final : public AuthMethod {
 public:
  explicit PublicKeyMethod(std::vector<std::shared_ptr<Signer>> signers)
      : signers_(std::move(signers)) {}
  std::string name() const override { return "publickey"; }

  asio::awaitable<AuthReply> run(AuthPhase& phase) override {
    AuthReply last;
    const std::string& user = phase.config().user;
    for (const auto& signer : signers_) {
      Bytes key = signer->PublicKey();
      std::string algorithm = keyType(key);
      phase.write(
          userauthRequest(user, "publickey").boolean(false).string(algorithm).string(key).bytes());
      AuthReply query = co_await phase.readReply(true);
      if (query.kind == AuthReply::Kind::kFailure) {
        last = std::move(query);
        if (!allows(last.methods, "publickey")) co_return last;
        continue;
      }
      if (query.kind == AuthReply::Kind::kSuccess) co_return query;
      // PK_OK repeats the algorithm and key it answers for.
      Reader pkOk(query.payload);
      pkOk.byte();
      const std::string_view okAlgorithm = pkOk.text();
      const ByteView okKey = pkOk.string();
      pkOk.expectEnd();
      if (okAlgorithm != algorithm ||
          !std::equal(okKey.begin(), okKey.end(), key.begin(), key.end()))
        throw Error(ErrorKind::kProtocol, "ssh: PK_OK names a key that was not asked about");
      Bytes data = publicKeySignedData(phase.sessionId(), user, algorithm, key);
      Bytes signature = signer->Sign(data);
      phase.write(userauthRequest(user, "publickey")
                      .boolean(true)
                      .string(algorithm)
                      .string(key)
                      .string(signature)
                      .bytes());
      last = co_await phase.readReply();
      if (last.kind == AuthReply::Kind::kSuccess || last.partialSuccess) co_return last;
      if (!allows(last.methods, "publickey")) co_return last;
    }
    co_return last;
  }

 private:
  std::vector<std::shared_ptr<Signer>> signers_;
};

}  // namespace

std::shared_ptr<AuthMethod> publicKeyMethod(std::vector<std::shared_ptr<Signer>> signers) {
  return std::make_shared<PublicKeyMethod>(std::move(signers));
}

Writer userauthRequest(std::string_view user, std::string_view method) {
  Writer w(msg::kUserauthRequest);
  w.string(user).string(kConnectionService).string(method);
  return w;
}

Bytes publicKeySignedData(ByteView sessionId, std::string_view user, std::string_view algorithm,
                          ByteView publicKey) {
  Writer w;
  w.string(sessionId)
      .byte(msg::kUserauthRequest)
      .string(user)
      .string(kConnectionService)
      .string("publickey")
      .boolean(true)
      .string(algorithm)
      .string(publicKey);
  return std::move(w).bytes();
}

AuthPhase::AuthPhase(Transport& transport, const AuthConfig& config)
    : transport_(transport), config_(config) {}

void AuthPhase::takeExtInfo(ByteView payload) {
  for (auto& [k, v] : parseExtInfo(payload)) extensions_[k] = v;
}

asio::awaitable<void> AuthPhase::run() {
  write(Writer(msg::kServiceRequest).string("ssh-userauth").bytes());
  if (config_.hook) config_.hook->afterServiceRequest(*this);
  if (pipelined && afterPipelined) afterPipelined();
  Payload p = co_await transport_.readPacket();
  if (p.type() == msg::kExtInfo) {
    takeExtInfo(p.bytes);
    p = co_await transport_.readPacket();
  }
  Reader accept(p.bytes);
  if (accept.byte() != msg::kServiceAccept || accept.text() != "ssh-userauth")
    throw Error(ErrorKind::kProtocol, "ssh: expected SERVICE_ACCEPT for ssh-userauth");
  if (const bool met = config_.hook && co_await config_.hook->beforeMethods(*this); met) {
    pipelinedAccepted_ = true;
    co_return;
  }
  co_await runMethods();
}

asio::awaitable<AuthReply> AuthPhase::readReply(bool acceptPkOk) {
  bool sawExtInfo = false;
  while (true) {
    const Payload got = co_await transport_.readPacket();
    Bytes p = got.copy();
    Reader r(p);
    const uint8_t type = r.byte();
    if (type == msg::kUserauthBanner) {
      std::string_view text = r.text();
      if (config_.bannerCallback) config_.bannerCallback(text);
      continue;
    }
    if (type == msg::kExtInfo && !sawExtInfo) {
      sawExtInfo = true;
      takeExtInfo(p);
      continue;
    }
    AuthReply reply;
    if (type == msg::kUserauthSuccess) {
      reply.kind = AuthReply::Kind::kSuccess;
    } else if (type == msg::kUserauthFailure) {
      reply.methods = r.nameList();
      reply.partialSuccess = r.boolean();
    } else if (type == msg::kUserauthPkOk && acceptPkOk) {
      reply.kind = AuthReply::Kind::kPkOk;
    } else {
      throw Error(ErrorKind::kProtocol,
                  "ssh: unexpected message " + std::to_string(type) + " during authentication");
    }
    reply.payload = std::move(p);
    co_return reply;
  }
}

asio::awaitable<void> AuthPhase::runMethods() {
  write(userauthRequest(config_.user, "none").bytes());
  AuthReply reply = co_await readReply();
  if (reply.kind == AuthReply::Kind::kSuccess) co_return;
  std::vector<std::string> allowed = reply.methods;
  std::vector<std::string> tried = {"none"};
  std::vector<bool> used(config_.methods.size(), false);
  // Bounds a server that keeps granting partial success.
  int runs = 0;
  while (++runs <= 32) {
    bool ran = false;
    for (size_t i = 0; i < config_.methods.size(); ++i) {
      const auto& m = config_.methods[i];
      if (used[i] || !allows(allowed, m->name())) continue;
      used[i] = true;
      ran = true;
      tried.push_back(m->name());
      reply = co_await m->run(*this);
      if (reply.kind == AuthReply::Kind::kSuccess) co_return;
      allowed = reply.methods;
      // Partial success opens the way for the methods the server now lists.
      if (reply.partialSuccess) std::fill(used.begin(), used.end(), false);
      break;
    }
    if (!ran) break;
  }
  throw Error(ErrorKind::kAuth, "ssh: unable to authenticate, attempted methods [" +
                                    joinNames(tried) + "], server allows [" + joinNames(allowed) +
                                    "]");
}

}  // namespace tolvan::ssh
