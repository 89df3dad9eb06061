// The kernel's TCP through the whole tunnel: sockets in a client namespace
// send into a TUN device, whose packets go through the tunnel object's
// userspace stack and one v1 session on our SSH carrier to sshd hosting the
// test node, which relays them to a sink in the node namespace (upload); and
// the way back, a source in the node namespace through the node, the session
// and the stack into the TUN device to the kernel's sockets (download).
// Against OpenSSH's `ssh -L` through the same sshd to the same sink and
// source, in one run, with one flow and with eight. Both send zeros from
// memory and stop the clock when every byte is counted; neither looks at the
// bytes. Needs root (namespaces, TUN, sshd).
//
//   tunnel_bench [MiB] [runs]   (the best of the runs counts)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/ssh_bench_support.h"
#include "core/engine/adapter_writer.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/session_dialer.h"
#include "core/tunnel/stack_tunnel.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/strand_loop.h"

extern char** environ;

using namespace orvix;
using tolvan::bench::Clock;
using tolvan::bench::kCipher;
using tolvan::bench::kForwardPort;
using tolvan::bench::kForwardSourcePort;
using tolvan::bench::kSinkPort;
using tolvan::bench::kSourcePort;
using tolvan::bench::must;
using tolvan::bench::receive;
using tolvan::bench::send;
using tolvan::bench::Sink;
using tolvan::bench::Source;
using tolvan::bench::SshForward;
using tolvan::testbed::NetNamespace;
namespace sshtest = tolvan::ssh::test;

namespace {

asio::awaitable<bool> closeSession(protocol::SessionPtr session) {
  session->Close();
  session.reset();
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!sshtest::NodeSshd::available() || !tolvan::testbed::haveNetAdmin()) {
    std::printf("tunnel_bench: needs root, /usr/sbin/sshd and /dev/net/tun; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    NetNamespace client("bcli"), node("bnod");
    must(client.veth("veth0", node, "veth1"), "veth");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"}})
      must(client.run(cmd), "client set-up");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.79.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"}})
      must(node.run(cmd), "node set-up");
    tolvan::bench::ClientKey key("tunbench");
    auto signer = key.signer();
    sshtest::NodeSshd sshd(signer->PublicKey(),
                           {.program = ORVIX_NODE_PATH, .ns = &node, .listenAddress = "10.79.0.2"});
    Sink sink(node);
    Source source(node);

    auto loop = std::make_unique<tolvan::test::StrandLoop>(client.name());
    protocol::SSHConfig cfg;
    cfg.Address = sshd.address();
    cfg.User = "root";
    cfg.Signer = signer;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
    cfg.PipelinedAuth = true;
    auto sessions = loop->run(protocol::DialSSHChannels(Context::Background(), cfg, {}, 1));
    if (!sessions) throw std::runtime_error("v1 session: " + sessions.error().message());
    auto session = sessions.value()[0];

    std::unique_ptr<tolvan::tun::LinuxAdapter> adapter;
    client.enter([&] { adapter = tolvan::tun::LinuxAdapter::create("tvtun0", {.offload = true}); });
    if (!adapter) throw std::runtime_error("no TUN device");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", adapter->name(), "mtu", "1500", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", adapter->name()},
             {"ip", "route", "add", "10.99.0.0/16", "dev", adapter->name()}})
      must(client.run(cmd), "TUN set-up");
    auto tun = adapter->startSession();
    engine::adapterWriter writer(tun.get());
    auto made = tunnel::StackTunnel::New(
        Context::Background(), std::make_shared<tunnel::SessionDialer>(loop->strand(), session),
        &writer);
    if (!made) throw std::runtime_error(made.error().message());
    auto tunnelObject = std::move(made).value();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      tolvan::tun::PacketBatch batch;
      while (!stop.load()) {
        batch.clear();
        if (tun->receiveBatch(batch, 64) == 0) {
          tun->waitReadable(std::chrono::milliseconds(50));
          continue;
        }
        tunnelObject->WriteAdapterBatch(batch);
      }
    });

    {
      SshForward forward(client, sshd.port(), "10.79.0.2", key.path());
      for (int flows : {1, 8}) {
        double base = 1e9, mine = 1e9;
        // Alternating, so that a busy spell of the machine hits both.
        for (int i = 0; i < runs; ++i) {
          base = std::min(base, send(client, sink, "127.0.0.1", kForwardPort, flows, total));
          mine = std::min(mine, send(client, sink, "10.99.0.1", kSinkPort, flows, total));
        }
        const double mib = double(total) / (1 << 20);
        std::printf(
            "tunnel_bench: %.0f MiB over %d TCP flow%s from the kernel to a sink behind the "
            "node, %s: ssh -L %.0f MiB/s, TUN + tunnel object + v1 session %.0f MiB/s, ratio "
            "%.2fx (above 1: ours is faster)\n",
            mib, flows, flows == 1 ? "" : "s", kCipher, mib / base, mib / mine, base / mine);
        std::fflush(stdout);
      }
      for (int flows : {1, 8}) {
        double base = 1e9, mine = 1e9;
        for (int i = 0; i < runs; ++i) {
          base = std::min(base, receive(client, "127.0.0.1", kForwardSourcePort, flows, total));
          mine = std::min(mine, receive(client, "10.99.0.1", kSourcePort, flows, total));
        }
        const double mib = double(total) / (1 << 20);
        std::printf(
            "tunnel_bench: %.0f MiB over %d TCP flow%s from a source behind the node to the "
            "kernel, %s: ssh -L %.0f MiB/s, v1 session + tunnel object + TUN %.0f MiB/s, ratio "
            "%.2fx (above 1: ours is faster)\n",
            mib, flows, flows == 1 ? "" : "s", kCipher, mib / base, mib / mine, base / mine);
        std::fflush(stdout);
      }
    }

    stop = true;
    pump.join();
    tunnelObject->Stop();
    // The flows' threads hold the tunnel: it goes before the session.
    for (int i = 0; i < 1000 && tunnelObject.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tunnelObject.reset();
    writer.close();
    tun->end();
    loop->run(closeSession(std::move(session)));
    loop.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
