#pragma once

// The carrier settings that the SSH carriers dial with. The device key is the
// SSH client's own signer (the tunnel's signer implements it), and the
// host-key check is the client's own callback.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/error.h"
#include "core/protocol/ssh_key.h"
#include "platform/ssh/hostkey.h"
#include "platform/ssh/signer.h"

namespace orvix::protocol {

using SSHSigner = tolvan::ssh::Signer;
using HostKeyCallback = tolvan::ssh::HostKeyCallback;

// Opens the carriers' TCP connections (core/protocol/ssh_carrier.h); kept
// opaque here so that the codecs need no I/O library.
class SSHDialer;

struct SSHConfig {
  std::string Address;
  std::string AlternateAddress;
  std::string User;
  std::shared_ptr<SSHSigner> Signer;
  protocol::HostKeyCallback HostKeyCallback;
  std::vector<std::string> HostKeyAlgorithms;
  // Empty: the default dialer (10 s connect time-out, 30 s keep-alive).
  std::shared_ptr<SSHDialer> DialContext;
  // Told the outcome of every address tried; an empty error on success.
  std::function<void(std::string_view address, const Error& err)> AddressResult;
  bool PipelinedAuth = false;
};

}  // namespace orvix::protocol
