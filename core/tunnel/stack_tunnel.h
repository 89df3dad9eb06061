#pragma once

// The tunnel over the userspace stack: every flow the computer sends into the
// adapter is terminated in the stack and carried through the dialer. Inbound
// batches go through receive offload into the stack's one link. Outbound,
// a writer that cuts TCP itself takes each packet from the thread that sends
// it (a flow's, the receive path's, the timers'); for any other, an output
// task frames up to 32 outbound packets per batch.
// Flows hold one of 2048 slots from their handshake to their end; pings go
// through the ICMP echo relay. A TCP connection attempt is dialled before its
// SYN is answered while few are (a refused destination is then refused to
// the application); beyond them, as in a flood of spoofed SYNs, the SYN is
// answered at once and the destination dialled once the handshake completes,
// which a spoofed one never does. Either way an attempt stays half-open for
// at most `TunnelTimings::handshake`, among at most 2048. Stop is idempotent and may come from any
// thread; the object lives until the last of its flows has ended.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/context/context.h"
#include "core/tunnel/adapter_budget.h"
#include "core/tunnel/app_routes.h"
#include "core/tunnel/battery_saver.h"
#include "core/tunnel/conn.h"
#include "core/tunnel/egress.h"
#include "core/tunnel/flow_health.h"
#include "core/tunnel/flow_workers.h"
#include "core/tunnel/host_subnets.h"
#include "core/tunnel/local_router.h"
#include "core/tunnel/stack_conn.h"
#include "core/tunnel/stream_relay.h"
#include "core/tunnel/transport_diagnostics.h"
#include "core/tunnel/tunnel.h"
#include "core/tunnel/tunnel_carrier.h"
#include "core/tunnel/tunnel_status.h"
#include "platform/netstack/link/channel_endpoint.h"
#include "platform/netstack/stack/gro.h"
#include "platform/netstack/stack/stack.h"
#include "platform/netstack/tcp/forwarder.h"
#include "platform/netstack/udp/udp_endpoint.h"
#include "platform/tun/packet_batch.h"
#include "platform/tun/tun.h"

namespace orvix::tunnel {

struct AdapterDiagnostics {
  std::atomic<std::uint64_t> slotFull{0};
  std::atomic<std::uint64_t> slotCanceled{0};
  std::atomic<std::uint64_t> slotDeadline{0};
  std::atomic<std::uint64_t> packetWriteFailed{0};
};

// Time limits of flows; tests shorten them.
struct TunnelTimings {
  std::chrono::milliseconds slotWait{5000};
  std::chrono::milliseconds flowDial{20000};
  // The longest a TCP connection stays half-open once its SYN is answered.
  std::chrono::milliseconds handshake{5000};
  std::chrono::milliseconds udpIdle{60000};
  std::chrono::milliseconds datagramWrite{10000};
  std::chrono::milliseconds icmpDial{10000};
  std::chrono::milliseconds icmpReadPoll{1500};
  std::chrono::milliseconds icmpUnanswered{2500};
  std::chrono::milliseconds icmpIdle{30000};
};

class StackTunnel : public Tunnel, public std::enable_shared_from_this<StackTunnel> {
 public:
  static constexpr std::uint64_t kBudgetLimit = 268435456;
  static constexpr std::uint64_t kFixedReserve = 8388608;
  static constexpr std::size_t kMaxConcurrentFlows = 2048;
  // Half-open attempts beyond which a SYN is answered with a cookie and
  // costs no endpoint until its ACK returns: far above what a computer
  // opens at once, far below what a flood fills.
  static constexpr std::size_t kCookiesFrom = 256;
  static constexpr std::size_t kLinkQueueDepth = 4096;
  static constexpr std::uint32_t kTunnelMTU = 1500;
  static constexpr std::size_t kPacketBatchLimit = 32;
  static constexpr std::size_t kIcmpMaxFlows = 64;
  // Echo requests queued or being written in all flows together: a flood
  // over many identifiers gets no more of the carriers than this, and what
  // comes beyond it is dropped.
  static constexpr std::size_t kIcmpQueuedMax = 64;
  static constexpr std::uint64_t kIcmpFlowReserve = 32768;
  // Threads that TCP flows wait on until their handshake with the computer
  // has ended: the outward dials and the handshakes' ends.
  static constexpr std::size_t kFlowWorkers = 32;
  // Connection attempts at once whose destination is dialled before their
  // SYN is answered: half the workers, so that the others stay free for the
  // dials of handshakes that completed.
  static constexpr std::size_t kDialFirstAttempts = kFlowWorkers / 2;

  static Result<std::shared_ptr<StackTunnel>> New(const Context& parent,
                                                  std::shared_ptr<Dialer> dial,
                                                  PacketWriter* writer,
                                                  std::uint64_t limit = kBudgetLimit,
                                                  TunnelTimings timings = {});
  ~StackTunnel() override;

  // Tunnel
  void Stop() override;
  bool Alive() const override { return alive_.load(); }
  // Ends with the tunnel: at its Stop or when the start's context ends.
  const Context& context() const { return ctx_; }
  Error WritePacketBatch(std::span<const std::uint8_t> batch) override;
  // "ORVIX/1", with the reason protocol v2 is not in use.
  std::string ProtocolName() const override;
  Result<std::string> SetAppRoutes(const std::string& routes) override;
  std::string AppRoutesStatus() const override;
  std::string CarrierStatus() const override;
  std::string Health() const override { return flowHealth_.degraded(); }
  // quality::Source
  int Carriers() const override;
  std::string PeerFault() const override;
  CarrierOutages Outages() const override;
  std::string ConnectStages() const override { return report_.ConnectStages(); }
  std::string LastError() const override;

  // Hands the tunnel the carrier its flows go through and the record of its
  // start, and watches the carrier: when it ends, its error becomes the last
  // error, its verdict the reconnect flag, and the tunnel stops and calls
  // `ended`. The tunnel's Stop closes the carrier.
  void attachCarrier(tunnelCarrierPtr carrier, connectStagesPtr stages, CancelFunc ended);
  // Starts the battery saver on the carrier; none when it cannot park.
  batterySaverPtr startBatterySaver(const saverConfig& cfg);
  batterySaverPtr saver() const { return saver_.load(); }
  bool CanReconnect() const { return report_.CanReconnect(); }
  std::int64_t LinkDrops() const override { return static_cast<std::int64_t>(linkDrops()); }
  std::string Metrics() const override;
  std::optional<quality::Heard> NodeHeard() const override;

  // One batch as the adapter hands it over, with the adapter's word on which
  // checksums need no check (segmentation offload leaves them partial).
  Error WriteAdapterBatch(const tolvan::tun::PacketBatch& batch) override;
  // Every queue has a receive offload engine of its own: the queues' batches
  // reach the stack at once, from their readers' threads.
  Error WriteQueueBatch(std::size_t queue, const tolvan::tun::PacketBatch& batch) override;
  // One packet straight to the link, without receive offload.
  Error WritePacket(std::span<const std::uint8_t> packet);

  std::uint64_t linkDrops() const;
  // "" while nothing was refused, failed, waiting or dropped.
  std::string pressure() const;
  // The adapter_diagnostics record as JSON.
  std::string diagnosticSnapshot() const;
  // The transport record as JSON: dial failures by reason and TCP counters.
  std::string transportSnapshot() const;
  // The TCP memory-policy record as JSON.
  std::string tcpPolicySnapshot() const;

  // The physical dialer and the local-network router (either may be
  // absent), given by the start once the tunnel exists.
  void setLocalNetwork(std::shared_ptr<Dialer> physical, localNetRouterPtr router);
  // The outward side of a flow: through the local-network router when it
  // takes the destination, else through the tunnel's dialer.
  Result<ConnPtr> dialFlow(const Context& ctx, bool udp, std::string_view network,
                           const std::string& destination,
                           const tolvan::netstack::TransportEndpointId* id = nullptr);
  // Whose flows the app routes look up; tests give their own.
  void setFlowOwner(appowner::FlowOwner* owner) { owner_.store(owner); }
  // Whether the local-network router covers a flow's destination text.
  bool localFlow(std::string_view destination) const;
  // One egress outcome of a flow that is not a local-network one.
  void observeFlowEgress(bool v6, bool success, std::string_view destination);
  bool IPv6EgressDown() const { return egress_.verdict(true); }
  bool IPv4EgressDown() const { return egress_.verdict(false); }
  egressTracker& egress() { return egress_; }

  const AdapterBudget& budget() const { return budget_; }
  AdapterBudget& budgetForTest() { return budget_; }
  const AdapterDiagnostics& diagnostics() const { return diagnostics_; }
  std::int64_t live() const { return live_.load(); }
  std::int64_t waiting() const { return waiting_.load(); }
  std::int64_t refused() const { return refused_.load(); }
  std::int64_t failed() const { return failed_.load(); }
  std::size_t trackedConns() const;
  std::size_t icmpFlows() const;
  // Echo requests queued or being written, and those dropped for the bounds.
  std::size_t icmpQueued() const { return icmpQueued_.load(); }
  std::uint64_t icmpDropped() const { return icmpDropped_.load(); }
  // Running flow and relay threads.
  int workers() const { return workers_.load(); }
  // TCP flows whose SYN was answered and whose handshake with the computer
  // has not ended, and the dials still waiting for a thread.
  std::int64_t pendingHandshakes() const { return handshakes_.load(); }
  std::size_t queuedDials() const { return flowWorkers_->queued(); }
  // TCP connection attempts in flight: from the SYN to the handshake's end.
  std::size_t halfOpen() const { return forwarder_->inFlight(); }

  // Flow slots (public for the relay and for tests).
  bool reserve(bool wait);
  bool reserveSlot(const Context& ctx, bool wait);
  void release();
  bool track(const ConnPtr& conn);
  void untrack(const ConnPtr& conn);

  // Takes up to 32 queued outbound packets (waiting up to `wait` for the
  // first) into `batch` as records; how many it took.
  static std::size_t takeOutputBatch(tolvan::netstack::ChannelEndpoint& link,
                                     std::vector<std::uint8_t>& batch,
                                     std::chrono::milliseconds wait);

 private:
  struct IcmpKey {
    tolvan::netstack::Address peer;
    tolvan::netstack::Address local;
    std::uint16_t id = 0;
    friend bool operator==(const IcmpKey&, const IcmpKey&) = default;
  };
  struct IcmpKeyHash {
    std::size_t operator()(const IcmpKey& k) const;
  };
  struct IcmpFlow;
  using IcmpFlowPtr = std::shared_ptr<IcmpFlow>;

  StackTunnel(const Context& parent, std::shared_ptr<Dialer> dial, PacketWriter* writer,
              std::uint64_t limit, TunnelTimings timings);
  Error build_();
  // Runs `fn` on a thread of its own that keeps the tunnel alive.
  void spawn_(std::function<void()> fn, const char* name = "tunnel work");
  void outputTask_();
  // Writes every queued outbound packet; outputMu_ held. False once the
  // writer failed or closed.
  bool drainOutput_();
  // After an inbound batch: its answers (ACKs) go out from the reader's
  // thread unless the output task is writing already.
  void answerInbound_();
  // One outbound packet handed to the writer at once (segment: the size to
  // cut a TCP packet beyond the MTU into, else 0); false when it was not.
  bool writeNow_(std::span<const std::uint8_t> packet, std::uint16_t segment);
  // Runs `write` with the writer unless the tunnel has stopped; a failure
  // stops the tunnel when `failureStops`. Whether the writer took it.
  bool withWriter_(const std::function<Error(PacketWriter&)>& write, bool failureStops = true);
  void writeFailed_();
  // The per-packet step; `gro` set: through receive offload (`engine`, or
  // the first queue's).
  Error deliver_(std::span<const std::uint8_t> packet, bool gro, bool verified = false,
                 tolvan::netstack::Gro* engine = nullptr);
  void ensureGro_();
  std::unique_ptr<tolvan::netstack::Gro> newGro_();
  void slotDenied_(const Context& ctx);
  void countDialFailure_(const Error& error, bool udp);
  // Whether a new flow outside the local network is refused for its family.
  bool refusedEgress_(const tolvan::netstack::TransportEndpointId& id);
  // A flow whose dial timed out or found no route tells the tracker.
  void observeDialFailure_(const Error& error, const std::string& destination);

  // Flow forwarders.
  void forwardTCP_(std::shared_ptr<tolvan::netstack::tcp::ForwarderRequest> request);
  // One of the kDialFirstAttempts turns, held until its attempt's handshake
  // ends (its last copy goes); none while they are all taken.
  using DialTurn = std::shared_ptr<void>;
  DialTurn dialFirstTurn_();
  // On a flow worker: the outward dial, then the SYN-ACK; the handshake's
  // end is awaited without a thread.
  void tcpFlow_(std::shared_ptr<tolvan::netstack::tcp::ForwarderRequest> request,
                const Context& attempt, const CancelFunc& giveUp, DialTurn turn);
  // On the stack's thread: the SYN-ACK now, the dial once the handshake
  // has completed.
  void answerFirst_(std::shared_ptr<tolvan::netstack::tcp::ForwarderRequest> request);
  // The tunnel side of a TCP flow, with the dial's outcome counted.
  Result<ConnPtr> dialTCP_(const tolvan::netstack::TransportEndpointId& id,
                           const Context* attempt = nullptr);
  // `tunnelConn` is empty for a flow answered before its dial.
  void awaitHandshake_(std::shared_ptr<tolvan::netstack::tcp::TcpEndpoint> endpoint,
                       std::shared_ptr<TcpEndpointConn> localConn, ConnPtr tunnelConn,
                       DialTurn turn);
  void handshakeEnded_(const std::shared_ptr<tolvan::netstack::tcp::TcpEndpoint>& endpoint,
                       const std::shared_ptr<TcpEndpointConn>& localConn, ConnPtr tunnelConn);
  // A flow whose handshake completed, on the relay threads when both its
  // sides can tell readiness, from its slot to its end.
  void relayTCP_(std::shared_ptr<TcpEndpointConn> localConn, ConnPtr tunnelConn);
  // A slot at once, or false; nothing counted.
  bool slotNow_();
  // On a thread of its own: a flow whose handshake completed, from its
  // slot to its end.
  void carryTCP_(std::shared_ptr<TcpEndpointConn> localConn, ConnPtr tunnelConn);
  bool forwardUDP_(const tolvan::netstack::TransportEndpointId& id,
                   const tolvan::netstack::PacketPtr& packet);
  void udpFlow_(std::string destination, ConnPtr local, tolvan::netstack::TransportEndpointId id);
  // Under `parent` (the tunnel's scope by default), within the flow dial time.
  Result<ConnPtr> dialFlow_(std::string_view network, const std::string& destination,
                            const Context* parent = nullptr,
                            const tolvan::netstack::TransportEndpointId* id = nullptr);
  // The tunnel's side of a flow, with its app route's hint.
  Result<ConnPtr> dialTunnelFlow_(const Context& ctx, bool udp, std::string_view network,
                                  const std::string& destination,
                                  const tolvan::netstack::TransportEndpointId* id);

  // ICMP echo relay.
  bool handleICMPEcho_(std::span<const std::uint8_t> packet);
  IcmpFlowPtr icmpFlow_(const IcmpKey& key, bool v6);
  void icmpDial_(IcmpKey key, IcmpFlowPtr flow);
  void icmpWrite_(IcmpKey key, IcmpFlowPtr flow);
  void icmpRead_(IcmpKey key, IcmpFlowPtr flow);
  void dropICMP_(const IcmpKey& key, const IcmpFlowPtr& flow);
  void closeICMPFlow_(const IcmpFlowPtr& flow);
  void closeICMP_();

  const TunnelTimings timings_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Dialer> dial_;
  PacketWriter* writer_;
  // Whether the writer cuts TCP itself, read once while building; such a
  // writer takes each packet from the thread that sends it.
  bool segmentsTcp_ = false;
  // Shared by writes to the writer, taken alone by Stop: once it returns,
  // nothing asks the writer anything more.
  std::shared_mutex writerMu_;
  bool writerOpen_ = true;
  std::atomic<bool> writeFailedOnce_{false};
  AdapterBudget budget_;
  AdapterDiagnostics diagnostics_;
  DialFailures dialFailures_;
  flowHealth flowHealth_;
  egressTracker egress_;
  HostSubnets hostSubnets_;
  std::atomic<std::shared_ptr<Dialer>> physical_;
  std::atomic<localNetRouterPtr> localNet_;
  std::atomic<appRoutesPtr> apps_;
  std::atomic<appowner::FlowOwner*> owner_{&appowner::systemFlowOwner()};

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread ioThread_;
  std::shared_ptr<tolvan::netstack::ChannelEndpoint> link_;
  std::unique_ptr<tolvan::netstack::Stack> stack_;
  std::unique_ptr<tolvan::netstack::tcp::TcpForwarder> forwarder_;
  std::mutex groMu_;
  std::unique_ptr<tolvan::netstack::Gro> gro_;
  // Whoever writes the queued outbound packets holds it (the output task,
  // or a reader right after its batch), so they leave in the stack's order.
  std::mutex outputMu_;
  std::vector<std::uint8_t> outputBatch_;  // outputMu_
  // The other queues' engines, by queue (the first cell unused).
  struct QueueGro {
    std::mutex mu;
    std::unique_ptr<tolvan::netstack::Gro> gro;
  };
  std::array<QueueGro, tolvan::tun::kMaxQueues> queueGro_;

  std::once_flag stopOnce_;
  std::atomic<bool> alive_{false};
  bool reserveHeld_ = false;

  mutable std::mutex slotMu_;
  std::condition_variable slotCv_;
  std::size_t tokens_ = 0;
  std::atomic<std::int64_t> live_{0}, waiting_{0}, refused_{0}, failed_{0};

  mutable std::mutex mu_;  // guards conns_, icmp_ and icmpOwned_
  std::unordered_set<ConnPtr> conns_;
  std::unordered_map<IcmpKey, IcmpFlowPtr, IcmpKeyHash> icmp_;
  std::size_t icmpOwned_ = 0;
  std::atomic<std::size_t> icmpQueued_{0};
  std::atomic<std::uint64_t> icmpDropped_{0};

  mutable std::mutex lastErrorMu_;
  std::string lastError_;
  tunnelReport report_;
  std::atomic<std::shared_ptr<tunnelCarrier>> carrier_;
  // When the carrier came: what the tunnel heard is counted from here.
  std::atomic<std::chrono::steady_clock::time_point> attachedAt_{};
  std::atomic<batterySaverPtr> saver_;
  std::atomic<int> workers_{0};
  std::atomic<std::int64_t> handshakes_{0};
  // Dial-first turns taken; shared with the turns, which may outlive the tunnel.
  const std::shared_ptr<std::atomic<std::size_t>> dialFirst_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Its workers hold the tunnel, so Stop closes it; the endpoints' notices
  // reach it without the tunnel (whose last owner must not be the stack's
  // thread, which its end joins).
  // The threads that carry the TCP flows' bytes, however many flows there are.
  static std::size_t relayThreadCount();
  const std::shared_ptr<relayThreads> relays_ =
      relayThreads::start(relayThreadCount(), "flow relay");
  const std::shared_ptr<flowWorkers> flowWorkers_ = std::make_shared<flowWorkers>(
      kFlowWorkers, [this](std::function<void()> loop) { spawn_(std::move(loop), "flow dial"); });
};

}  // namespace orvix::tunnel
