#pragma once

// The carrier settings that the SSH carriers dial with, and the device key
// signer they authenticate with.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"
#include "core/protocol/ssh_key.h"

namespace orvix::protocol {

// An SSH key signer: the device key's public half and its sign operation.
class SSHSigner {
 public:
  virtual ~SSHSigner() = default;
  virtual SSHPublicKey PublicKey() const = 0;
  virtual Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> data) = 0;
};

// Accepts or refuses the host key a node presents at `address`.
using HostKeyCallback = std::function<Error(std::string_view address, const SSHPublicKey& key)>;

struct SSHConfig {
  std::string Address;
  std::string AlternateAddress;
  std::string User;
  std::shared_ptr<SSHSigner> Signer;
  protocol::HostKeyCallback HostKeyCallback;
  std::vector<std::string> HostKeyAlgorithms;
  // Told the outcome of every address tried; an empty error on success.
  std::function<void(std::string_view address, const Error& err)> AddressResult;
  bool PipelinedAuth = false;
};

// The host-key algorithms the SSH client verifies.
const std::vector<std::string>& supportedHostKeyAlgorithms();

}  // namespace orvix::protocol
