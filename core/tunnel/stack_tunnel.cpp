#include "core/tunnel/stack_tunnel.h"

#include <pthread.h>

#include "core/tunnel/split_dialer.h"

#include <nlohmann/json.hpp>

#include "core/tunnel/packet_batch.h"
#include "core/tunnel/start_state.h"

namespace orvix::tunnel {

namespace ns = tolvan::netstack;
using namespace std::chrono_literals;

namespace {

const Error& errDisconnected() {
  static const Error& error = *new Error(Error::New("ORVIX disconnected"));
  return error;
}

}  // namespace

Error PacketWriter::WriteTCPSegments(std::span<const std::uint8_t>, std::uint16_t) {
  static const Error& error = *new Error(Error::New("orvix: segmentation offload unavailable"));
  return error;
}

Result<std::shared_ptr<StackTunnel>> StackTunnel::New(const Context& parent,
                                                      std::shared_ptr<Dialer> dial,
                                                      PacketWriter* writer, std::uint64_t limit,
                                                      TunnelTimings timings) {
  if (!dial || writer == nullptr) {
    return Error::New("ORVIX missing packet transport");
  }
  std::shared_ptr<StackTunnel> t(new StackTunnel(parent, std::move(dial), writer, limit, timings));
  if (Error error = t->build_()) {
    return error;
  }
  t->alive_ = true;
  if (!t->segmentsTcp_) {
    t->spawn_([t = t.get()] { t->outputTask_(); });
  }
  return t;
}

StackTunnel::StackTunnel(const Context& parent, std::shared_ptr<Dialer> dial, PacketWriter* writer,
                         std::uint64_t limit, TunnelTimings timings)
    : timings_(timings),
      dial_(std::move(dial)),
      writer_(writer),
      budget_(limit),
      work_(io_.get_executor()) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

Error StackTunnel::build_() {
  if (!budget_.tryReason(kFixedReserve, BudgetReason::Unspecified)) {
    cancel_();
    return Error::New("ORVIX adapter budget below fixed queue allowance");
  }
  reserveHeld_ = true;
  ioThread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "tunnel io");
    io_.run();
  });
  link_ = std::make_shared<ns::ChannelEndpoint>(kLinkQueueDepth, kTunnelMTU);
  segmentsTcp_ = writer_->SegmentsTCP();
  if (segmentsTcp_) {
    // TCP then sends up to 64 KiB at a time, which the adapter cuts: the
    // download direction's writes into the adapter shrink to one per 64 KiB.
    link_->setTcpSegmentOffload(65535);
    link_->setTcpChecksumOffload(true);
    // Each sender writes its own packets: downloads no longer wait for one
    // thread, which also did the computer's receiving of all of them.
    link_->setOutboundWriter([this](std::span<const std::uint8_t> packet, std::uint16_t segment) {
      return writeNow_(packet, segment);
    });
  }
  stack_ = std::make_unique<ns::Stack>(io_.get_executor());
  if (auto e = stack_->createNic(1, link_); e != ns::Error::None) {
    cancel_();
    stack_->close();
    link_->close();
    budget_.release(kFixedReserve);
    reserveHeld_ = false;
    return Error::New(std::string(ns::errorText(e)));
  }
  stack_->setPromiscuousMode(1, true);
  stack_->setSpoofing(1, true);
  stack_->setTcpSendBufferRange({4096, 131072, 1048576});
  // Up to 4 MiB for a flow whose reader keeps up: a bulk upload's window is
  // what the computer may send before our reader runs again.
  stack_->setTcpReceiveBufferRange({4096, 131072, 4194304});
  stack_->setSocketSendBufferRange({4096, 32768, 65536});
  stack_->setSocketReceiveBufferRange({4096, 32768, 65536});
  stack_->setTcpHandshakeTimeout(timings_.handshake);
  stack_->setRouteTable({{ns::Subnet{ns::Address::v4(0, 0, 0, 0), 0}, 1},
                         {ns::Subnet{*ns::Address::parse("::"), 0}, 1}});
  forwarder_ = std::make_unique<ns::tcp::TcpForwarder>(
      *stack_, 0, kMaxConcurrentFlows, [this](auto request) { forwardTCP_(std::move(request)); });
  forwarder_->useCookiesFrom(kCookiesFrom);
  stack_->setTcpHandler(forwarder_->packetHandler());
  stack_->setUdpHandler([this](const ns::TransportEndpointId& id, const ns::PacketPtr& packet) {
    return forwardUDP_(id, packet);
  });
  return Error();
}

StackTunnel::~StackTunnel() {
  Stop();
  relays_->stop();
  work_.reset();
  io_.stop();
  if (ioThread_.joinable()) {
    ioThread_.join();
  }
  // Endpoints refer to their stack: they go first.
  conns_.clear();
  forwarder_.reset();
  stack_.reset();
}

void StackTunnel::spawn_(std::function<void()> fn, const char* name) {
  ++workers_;
  std::thread([self = shared_from_this(), fn = std::move(fn), name] {
    // Not the name of the thread that started it (an adapter pump's).
    ::pthread_setname_np(::pthread_self(), name);
    fn();
    --self->workers_;
  }).detach();
}

void StackTunnel::Stop() {
  std::call_once(stopOnce_, [this] {
    alive_ = false;
    cancel_();
    {
      // Waits for writes in progress; the owner may free the writer after.
      std::unique_lock lock(writerMu_);
      writerOpen_ = false;
    }
    {
      std::lock_guard lock(slotMu_);
      slotCv_.notify_all();
    }
    budget_.close();
    flowWorkers_->close();
    // Closed outside the lock: a flow's close may wait on its session's
    // thread, which may itself be ending another flow through untrack.
    std::vector<ConnPtr> conns;
    {
      std::lock_guard lock(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    for (const auto& conn : conns) {
      conn->Close();
    }
    closeICMP_();
    if (link_) {
      link_->close();
    }
    if (stack_) {
      stack_->close();
    }
    if (reserveHeld_) {
      budget_.release(kFixedReserve);
      reserveHeld_ = false;
    }
    if (auto carrier = carrier_.load()) {
      carrier->Close();
    }
  });
}

void StackTunnel::attachCarrier(tunnelCarrierPtr carrier, connectStagesPtr stages,
                                CancelFunc ended) {
  report_.setStages(std::move(stages));
  report_.setReconnect(true);
  attachedAt_.store(std::chrono::steady_clock::now());
  carrier_.store(carrier);
  if (!alive_.load()) {
    carrier->Close();  // a stop came first and found no carrier to close
  }
  spawn_([this, carrier = std::move(carrier), ended = std::move(ended)] {
    carrier->Done().Wait();
    if (Error error = carrier->Err()) {
      std::lock_guard lock(lastErrorMu_);
      lastError_ = error.message();
    }
    report_.setReconnect(carrier->CanReconnect());
    Stop();
    if (ended) {
      ended();
    }
  });
}

int StackTunnel::Carriers() const {
  auto carrier = carrier_.load();
  return carrier ? carrier->Count() : 0;
}

std::optional<quality::Heard> StackTunnel::NodeHeard() const {
  auto carrier = carrier_.load();
  if (!carrier) return std::nullopt;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  quality::Heard out;
  out.upMs = std::max<std::int64_t>(
      duration_cast<milliseconds>(now - attachedAt_.load()).count(), 0);
  const auto heard = carrier->Heard();
  if (!heard) return out;
  if (heard->at)
    out.ageMs = std::max<std::int64_t>(duration_cast<milliseconds>(now - *heard->at).count(), 0);
  // A round trip under a millisecond still counts as measured.
  if (heard->rtt.count() > 0)
    out.rttMs = std::max<std::int64_t>(duration_cast<milliseconds>(heard->rtt).count(), 1);
  out.idleProbeMs = duration_cast<milliseconds>(heard->idleProbe).count();
  return out;
}

std::string StackTunnel::PeerFault() const {
  auto carrier = carrier_.load();
  return carrier ? carrier->PeerFault() : std::string();
}

CarrierOutages StackTunnel::Outages() const {
  auto carrier = carrier_.load();
  return carrier ? carrier->Outages() : CarrierOutages{};
}

std::string StackTunnel::CarrierStatus() const {
  auto carrier = carrier_.load();
  if (!carrier) {
    return {};
  }
  std::string saverPart;
  if (auto s = saver_.load()) saverPart = s->status();
  return carrier->StatusLine() +
         egressStatusPart(IPv6EgressDown(), IPv4EgressDown(), egress_.refused()) + saverPart;
}

batterySaverPtr StackTunnel::startBatterySaver(const saverConfig& cfg) {
  auto carrier = carrier_.load();
  auto target = std::dynamic_pointer_cast<parkable>(carrier);
  if (!target) return nullptr;
  auto s = batterySaver::New(cfg, std::move(target));
  saver_.store(s);
  spawn_([s, ctx = ctx_] { s->run(ctx); });
  return s;
}

std::string StackTunnel::ProtocolName() const {
  if (auto carrier = carrier_.load();
      carrier && (carrier->Protocol() == "ORVIX/2" || carrier->Protocol() == "ORVIX/1+2")) {
    return carrier->Protocol();
  }
  const std::string reason = startState::Process().orvix2Fallback();
  return reason.empty() ? "ORVIX/1" : "ORVIX/1 (" + reason + ")";
}

Result<std::string> StackTunnel::SetAppRoutes(const std::string& routes) {
  auto parsed = parseAppRoutes(routes, owner_.load());
  if (!parsed) {
    return parsed.error();
  }
  const bool cleared = !parsed.value();
  apps_.store(std::move(parsed).value());
  if (cleared) {
    return std::string("cleared");
  }
  return std::string(std::dynamic_pointer_cast<splitDialer>(dial_)
                         ? "installed"
                         : "installed (no routing entry: other VPNs follow the tunnel)");
}

std::string StackTunnel::AppRoutesStatus() const {
  auto apps = apps_.load();
  return apps ? apps->status() : "off";
}

std::string StackTunnel::LastError() const {
  std::lock_guard lock(lastErrorMu_);
  return lastError_;
}

// Packet path.

Error StackTunnel::deliver_(std::span<const std::uint8_t> packet, bool gro, bool verified,
                            ns::Gro* engine) {
  static const Error& errLength = *new Error(Error::New("ORVIX invalid packet length"));
  static const Error& errV6 = *new Error(Error::New("ORVIX invalid IPv6 packet"));
  static const Error& errVersion = *new Error(Error::New("ORVIX invalid IP version"));
  if (!alive_.load()) {
    return errDisconnected();
  }
  if (packet.size() < 20 || packet.size() > 65535) {
    return errLength;
  }
  if (auto s = saver_.load()) s->note(static_cast<std::int64_t>(packet.size()));
  if (handleICMPEcho_(packet)) {
    return Error();
  }
  const int version = packet[0] >> 4;
  if (version == 6 && packet.size() < 40) {
    return errV6;
  }
  if (version != 4 && version != 6) {
    return errVersion;
  }
  if (gro) {
    (engine ? engine : gro_.get())->enqueueBorrowed(packet, verified);
  } else {
    link_->injectInbound(packet, verified);
  }
  return Error();
}

Error StackTunnel::WritePacket(std::span<const std::uint8_t> packet) {
  return deliver_(packet, false);
}

std::unique_ptr<ns::Gro> StackTunnel::newGro_() {
  return std::make_unique<ns::Gro>(
      [link = link_.get()](std::span<const std::uint8_t> p, bool verified) {
        link->injectInbound(p, verified);
      });
}

void StackTunnel::ensureGro_() {
  if (!gro_) {
    gro_ = newGro_();
  }
}

Error StackTunnel::WriteAdapterBatch(const tolvan::tun::PacketBatch& batch) {
  if (!alive_.load()) {
    return errDisconnected();
  }
  {
    std::lock_guard lock(groMu_);
    ensureGro_();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      (void)deliver_(batch.packet(i), true, batch.checksumVerified(i));
    }
    gro_->flush();
  }
  answerInbound_();
  return Error();
}

Error StackTunnel::WriteQueueBatch(std::size_t queue, const tolvan::tun::PacketBatch& batch) {
  if (queue == 0 || queue >= queueGro_.size()) {
    return WriteAdapterBatch(batch);
  }
  if (!alive_.load()) {
    return errDisconnected();
  }
  auto& own = queueGro_[queue];
  {
    std::lock_guard lock(own.mu);  // taken only by this queue's reader
    if (!own.gro) {
      own.gro = newGro_();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      (void)deliver_(batch.packet(i), true, batch.checksumVerified(i), own.gro.get());
    }
    own.gro->flush();
  }
  answerInbound_();
  return Error();
}

Error StackTunnel::WritePacketBatch(std::span<const std::uint8_t> batch) {
  static const Error& errMalformed = *new Error(Error::New("ORVIX malformed packet batch"));
  if (!alive_.load()) {
    return errDisconnected();
  }
  bool wellFormed;
  {
    std::lock_guard lock(groMu_);
    ensureGro_();
    // Single packets that fail are dropped; the walk goes on.
    wellFormed = forEachBatchRecord(
        batch, [&](std::span<const std::uint8_t> packet) { (void)deliver_(packet, true); });
    gro_->flush();
  }
  answerInbound_();
  return wellFormed ? Error() : errMalformed;
}

std::size_t StackTunnel::takeOutputBatch(ns::ChannelEndpoint& link,
                                         std::vector<std::uint8_t>& batch,
                                         std::chrono::milliseconds wait) {
  batch.clear();
  auto first = link.readWait(wait);
  if (!first) {
    return 0;
  }
  appendBatchRecord(batch, *first);
  std::size_t count = 1;
  while (count < kPacketBatchLimit) {
    auto next = link.read();
    if (!next) {
      break;
    }
    appendBatchRecord(batch, *next);
    ++count;
  }
  return count;
}

bool StackTunnel::withWriter_(const std::function<Error(PacketWriter&)>& write, bool failureStops) {
  Error error;
  {
    std::shared_lock lock(writerMu_);
    if (!writerOpen_) {
      return false;
    }
    error = write(*writer_);
  }
  if (error) {
    if (failureStops) {
      writeFailed_();
    }
    return false;
  }
  return true;
}

bool StackTunnel::writeNow_(std::span<const std::uint8_t> packet, std::uint16_t segment) {
  if (auto s = saver_.load()) s->note(static_cast<std::int64_t>(packet.size()));
  return withWriter_([&](PacketWriter& writer) {
    return segment != 0 ? writer.WriteTCPSegments(packet, segment) : writer.WritePacket(packet);
  });
}

void StackTunnel::writeFailed_() {
  ++diagnostics_.packetWriteFailed;
  if (writeFailedOnce_.exchange(true)) {
    return;
  }
  {
    std::lock_guard lock(lastErrorMu_);
    if (lastError_.empty()) {
      lastError_ = "ORVIX_NATIVE_PACKET_WRITE";
    }
  }
  // The failing write may come from inside the stack (a receive or a
  // timer), which Stop waits for: it stops from a thread of its own.
  if (auto self = weak_from_this().lock()) {
    spawn_([this] { Stop(); });
  }
}

void StackTunnel::outputTask_() {
  while (!ctx_.Done()) {
    if (!link_->waitQueued(50ms)) {
      continue;
    }
    std::lock_guard lock(outputMu_);
    const std::size_t before = link_->queued();
    if (!drainOutput_()) {
      return;
    }
    if (before > 0 && link_->queued() >= before) {
      // Nothing taken: a sender counted its packet and is still putting it in.
      std::this_thread::yield();
    }
  }
}

bool StackTunnel::drainOutput_() {
  while (takeOutputBatch(*link_, outputBatch_, 0ms) > 0) {
    if (auto s = saver_.load()) s->note(static_cast<std::int64_t>(outputBatch_.size()));
    if (!withWriter_([&](PacketWriter& writer) { return writer.WritePackets(outputBatch_); })) {
      return false;
    }
  }
  return true;
}

void StackTunnel::answerInbound_() {
  // A writer that hands packets straight back in on this thread finds the
  // lock its own: it leaves them to the output task.
  static thread_local bool draining = false;
  if (segmentsTcp_ || draining || link_->queued() == 0 || !outputMu_.try_lock()) {
    return;
  }
  draining = true;
  (void)drainOutput_();
  draining = false;
  outputMu_.unlock();
}

std::uint64_t StackTunnel::linkDrops() const {
  if (!stack_) {
    return 0;
  }
  const auto* counters = stack_->nicCounters(1);
  return counters ? counters->txDrops.load() : 0;
}

// Slots and connections.

bool StackTunnel::reserve(bool wait) {
  auto [ctx, cancel] = WithTimeout(ctx_, timings_.slotWait);
  const bool ok = reserveSlot(ctx, wait);
  cancel();
  return ok;
}

void StackTunnel::slotDenied_(const Context& ctx) {
  if (ctx.Err().Is(ErrDeadlineExceeded())) {
    ++diagnostics_.slotDeadline;
  } else {
    ++diagnostics_.slotCanceled;
  }
}

bool StackTunnel::reserveSlot(const Context& ctx, bool wait) {
  if (ctx.Done()) {
    slotDenied_(ctx);
    return false;
  }
  {
    std::lock_guard lock(slotMu_);
    if (tokens_ < kMaxConcurrentFlows) {
      ++tokens_;
      ++live_;
      return true;
    }
  }
  if (!wait) {
    ++diagnostics_.slotFull;
    ++refused_;
    return false;
  }
  ++waiting_;
  auto hook = ctx.AfterEnd([this] {
    std::lock_guard lock(slotMu_);
    slotCv_.notify_all();
  });
  std::unique_lock lock(slotMu_);
  slotCv_.wait(lock, [&] { return tokens_ < kMaxConcurrentFlows || ctx.Done(); });
  const bool got = !ctx.Done();
  if (got) {
    ++tokens_;
    ++live_;
  }
  lock.unlock();
  hook.Withdraw();
  --waiting_;
  if (!got) {
    slotDenied_(ctx);
    ++refused_;
  }
  return got;
}

void StackTunnel::release() {
  std::lock_guard lock(slotMu_);
  if (tokens_ > 0) {
    --tokens_;
    --live_;
  }
  slotCv_.notify_one();
}

bool StackTunnel::track(const ConnPtr& conn) {
  {
    // alive_ is read under the lock: a stop that has taken its list of flows
    // has already cleared it, so no flow joins after the list is taken.
    std::lock_guard lock(mu_);
    if (alive_.load()) {
      conns_.insert(conn);
      return true;
    }
  }
  conn->Close();
  return false;
}

void StackTunnel::untrack(const ConnPtr& conn) {
  conn->Close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

std::size_t StackTunnel::trackedConns() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void StackTunnel::countDialFailure_(const Error& error, bool udp) {
  ++failed_;
  auto& counts = udp ? dialFailures_.udp : dialFailures_.tcp;
  ++counts[dialFailureReason(error)];
}

// Reports.

std::string StackTunnel::pressure() const {
  const auto refused = refused_.load(), failed = failed_.load(), waiting = waiting_.load();
  const auto drops = linkDrops();
  if (refused == 0 && failed == 0 && waiting == 0 && drops == 0) {
    return "";
  }
  return "flows=" + std::to_string(live_.load()) + " waiting=" + std::to_string(waiting) +
         " refused=" + std::to_string(refused) + " dial_failed=" + std::to_string(failed) +
         " link_dropped=" + std::to_string(drops) + " carriers=" + std::to_string(Carriers());
}

std::string StackTunnel::diagnosticSnapshot() const {
  nlohmann::ordered_json j;
  for (const char* key : {"DNSCapacityRefused", "DNSTimedOut", "DNSDialFailed", "DNSHedged",
                          "DNSHedgeWon", "DatagramLimit"}) {
    j[key] = 0;
  }
  auto budget = nlohmann::ordered_json::array();
  for (const auto& d : budget_.denialStats()) {
    budget.push_back({{"Capacity", d.Capacity},
                      {"Canceled", d.Canceled},
                      {"Deadline", d.Deadline},
                      {"Closed", d.Closed},
                      {"Waits", d.Waits},
                      {"Waiting", d.Waiting}});
  }
  j["Budget"] = std::move(budget);
  j["SlotFull"] = diagnostics_.slotFull.load();
  j["SlotCanceled"] = diagnostics_.slotCanceled.load();
  j["SlotDeadline"] = diagnostics_.slotDeadline.load();
  for (const char* key :
       {"UDPStagingDropped", "UDPIngressWriteFailed", "UDPEgressWriteFailed", "UDPCanceled"}) {
    j[key] = 0;
  }
  j["PacketWriteFailed"] = diagnostics_.packetWriteFailed.load();
  j["OutputOversizeDropped"] = 0;
  return j.dump();
}

std::string StackTunnel::transportSnapshot() const {
  nlohmann::ordered_json j;
  auto byReason = [](const auto& counts) {
    auto o = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kDialReasonCount; ++i) {
      if (auto n = counts[i].load()) {
        o[std::string(dialReasonName(i))] = n;
      }
    }
    return o;
  };
  j["dial_tcp"] = byReason(dialFailures_.tcp);
  j["dial_udp"] = byReason(dialFailures_.udp);
  const auto& c = stack_->tcpCounters();
  j["tcp_forward_inflight_dropped"] = c.forwardMaxInFlightDrop.load();
  j["tcp_retransmits"] = c.retransmits.load();
  j["tcp_rto_timeouts"] = c.timeouts.load();
  j["tcp_resets_sent"] = c.resetsSent.load();
  j["tcp_resets_received"] = c.resetsReceived.load();
  j["tcp_established_resets"] = c.establishedResets.load();
  j["tcp_live_endpoints_sampled"] = 0;
  j["tcp_live_endpoint_zero_window_events"] = 0;
  j["tcp_live_endpoint_want_zero_window_events"] = 0;
  return j.dump();
}

std::string StackTunnel::Metrics() const {
  metricsParts parts;
  if (auto carrier = carrier_.load()) {
    parts.sessions = carrier->SessionStats();
    parts.pool = carrier->PoolHealth();
    parts.orvix2 = carrier->Orvix2Stats();
  }
  parts.adapter = pressure();
  parts.transport = transportSnapshot();
  parts.adapterDiagnostics = diagnosticSnapshot();
  parts.tcpPolicy = tcpPolicySnapshot();
  parts.memory = readRuntimeMemory().JSON();
  parts.connect = report_.StagesSnapshot();
  if (auto s = saver_.load()) parts.batterySaver = s->snapshot();
  return encodeMetrics(parts);
}

}  // namespace orvix::tunnel
