// Feeds arbitrary bytes to the tunnel's readers of what programs and the
// app send it: DNS messages (the name and question readers, the fake-address
// answer of a split plan), the block page's request reader, the app routes
// document and the block-notice configuration and request. Each must refuse
// or answer without crashing; an answer must keep the query's ID and
// question, and an accepted configuration must hold to its own rules.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/appowner/flow_owner.h"
#include "core/lifecycle/block_notice.h"
#include "core/tunnel/app_routes.h"
#include "core/tunnel/dns_wire.h"
#include "core/tunnel/mem_pipe.h"
#include "core/tunnel/split_block.h"
#include "core/tunnel/split_dialer.h"

using namespace orvix;
using namespace orvix::tunnel;

namespace {

class NoDialer : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    return Error::New("no dial");
  }
};

class NoOwner : public appowner::FlowOwner {
 public:
  std::string OwnerPackages(int, std::string_view, int, std::string_view, int) override {
    return {};
  }
};

splitDialerPtr dialer() {
  static const splitDialerPtr d = [] {
    protocol::split::Plan plan;
    plan.revision = 1;
    plan.entry_service_id = "svc-entry";
    plan.rules = {{{}, {"routed.example"}, "svc-exit"},
                  {{}, {"direct.example"}, "direct"},
                  {{"192.0.2.0/24"}, {"blocked.example"}, "block"}};
    plan.others = "svc-entry";
    return newSplitDialer(std::make_shared<NoDialer>(), std::make_shared<NoDialer>(), plan).value();
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)dnsQueryName(bytes);
  (void)dnsQuestionDigest(bytes, false);
  (void)dnsQuestionDigest(bytes, true);
  const auto questionEnd = dnsQuestionEnd(bytes);
  if (questionEnd && *questionEnd > size) std::abort();

  auto local = dialer()->localDNSAnswer(bytes);
  if (local && local.value()) {
    const auto& reply = *local.value();
    if (reply.size() < 12 || dnsID(reply) != dnsID(bytes)) std::abort();
  }

  auto [flow, server] = newMemPipe();
  (void)flow->Write(bytes);
  flow->Close();
  const auto request = readSplitBlockRequest(*server);
  if (!request.complete && request.host) std::abort();
  (void)splitBlockHostHeader(text);
  (void)splitBlockLocationFor(splitBlockHostHeader(text), size % 2 == 0);

  NoOwner owner;
  (void)parseAppRoutes(text, &owner);

  if (auto config = lifecycle::decodeNoticeConfiguration(text)) {
    if (config->Schema != 1 || !lifecycle::noticeText(config->Title, 160, false) ||
        !lifecycle::noticeHex(config->Command, 32)) {
      std::abort();
    }
  }
  if (auto req = lifecycle::readBlockNoticeRequest(text)) {
    if (!lifecycle::noticeHex(req->owner, 64)) std::abort();
  }
  (void)lifecycle::noticeEnvelope(text);
  return 0;
}
