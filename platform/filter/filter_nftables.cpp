#include <arpa/inet.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <sstream>

#include "platform/filter/filter.h"
#include "platform/svc/cgroup.h"

namespace tolvan::filter {

namespace {

std::string addressText(const IpBytes& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
  if (bytes.size() != 4 && bytes.size() != 16) return {};
  inet_ntop(family, bytes.data(), text, sizeof text);
  return text;
}

// Inbound replies belong to the flow an outbound permit let out: the
// outbound rule tags the flow's conntrack entry, the inbound rule reads it.
uint32_t flowTag(const AppId& app) {
  switch (app.kind) {
    case AppId::Kind::kMark:
      return app.mark;
    case AppId::Kind::kUid:
      return 0x75000000u | (app.uid & 0xffffffu);
    case AppId::Kind::kCgroup:
      return 0x63000000u |
             (static_cast<uint32_t>(std::hash<std::string>{}(app.cgroup)) & 0xffffffu);
  }
  return 0;
}

std::string hex(uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

int cgroupLevel(const std::string& path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1;
}

// nftables looks a cgroup up below /sys/fs/cgroup, wherever the v2
// hierarchy is mounted; the level counts from the hierarchy's root.
std::string nftCgroupPath(const std::string& path) {
  const std::string mount = svc::cgroupMount();
  const std::string base = "/sys/fs/cgroup";
  if (mount.size() <= base.size()) return path;
  return mount.substr(base.size() + 1) + "/" + path;
}

// One nftables rule in the session's chain for the filter's direction.
std::string ruleText(const std::string& table, const Filter& f) {
  const bool out = isOutbound(f.layer);
  const bool v4 = familyOf(f.layer) == AF_INET;
  const auto& c = f.conditions;
  std::ostringstream r;
  const bool redirect = isRedirect(f.layer);
  r << "add rule inet " << table
    << (redirect ? " steer"
        : out    ? " outbound"
                 : " inbound")
    << " meta nfproto " << (v4 ? "ipv4" : "ipv6");
  if (c.loopback) r << (out ? " oifname \"lo\"" : " iifname \"lo\"");
  if (c.interfaceIndex) r << (out ? " oif " : " iif ") << *c.interfaceIndex;
  if (c.redirected) r << " ct status dnat";
  if (c.app) {
    if (!out) {
      r << " ct mark " << hex(flowTag(*c.app));
    } else {
      switch (c.app->kind) {
        case AppId::Kind::kMark:
          r << " meta mark " << hex(c.app->mark);
          break;
        case AppId::Kind::kUid:
          r << " meta skuid " << c.app->uid;
          break;
        case AppId::Kind::kCgroup:
          r << " socket cgroupv2 level " << cgroupLevel(c.app->cgroup) << " \""
            << nftCgroupPath(c.app->cgroup) << "\"";
          break;
      }
    }
  }
  if (!c.remote.empty()) {
    r << (v4 ? " ip " : " ip6 ") << (out ? "daddr" : "saddr") << " { ";
    for (size_t i = 0; i < c.remote.size(); ++i) {
      r << (i ? ", " : "") << addressText(c.remote[i].address) << "/"
        << static_cast<int>(c.remote[i].length);
    }
    r << " }";
  }
  if (!c.protocols.empty()) {
    r << " meta l4proto { ";
    for (size_t i = 0; i < c.protocols.size(); ++i)
      r << (i ? ", " : "") << static_cast<int>(c.protocols[i]);
    r << " }";
  }
  if (c.localPort) r << " th " << (out ? "sport " : "dport ") << *c.localPort;
  if (c.remotePort) r << " th " << (out ? "dport " : "sport ") << *c.remotePort;
  if (f.action == Action::kPermit) {
    if (c.app && out && !redirect) r << " ct mark set " << hex(flowTag(*c.app));
    r << " accept";
  } else if (f.action == Action::kRedirect) {
    r << (v4 ? " dnat ip to " : " dnat ip6 to ") << addressText(c.redirectTo);
  } else {
    r << " drop";
  }
  std::string name = f.name.substr(0, 120);
  std::erase(name, '"');
  r << " comment \"" << name << "\"\n";
  return r.str();
}

// A redirected packet keeps the source its first route chose, which the
// peer at the new destination (a tunnel's server, that takes only the
// tunnel's own address) would drop: it leaves with the address of the
// interface it now leaves by, so the answer comes back the way it went.
std::string sourceRuleText(const std::string& table, const Filter& f) {
  const bool v4 = familyOf(f.layer) == AF_INET;
  const auto& c = f.conditions;
  std::ostringstream r;
  r << "add rule inet " << table << " steer_back meta nfproto " << (v4 ? "ipv4" : "ipv6")
    << (v4 ? " ip daddr " : " ip6 daddr ") << addressText(c.redirectTo);
  if (!c.protocols.empty()) {
    r << " meta l4proto { ";
    for (size_t i = 0; i < c.protocols.size(); ++i)
      r << (i ? ", " : "") << static_cast<int>(c.protocols[i]);
    r << " }";
  }
  if (c.remotePort) r << " th dport " << *c.remotePort;
  std::string name = f.name.substr(0, 110);
  std::erase(name, '"');
  r << " ct status dnat masquerade comment \"" << name << ": its source\"\n";
  return r.str();
}

class NftSession : public Session {
 public:
  NftSession(nft_ctx* ctx, std::string table) : ctx_(ctx), table_(std::move(table)) {}
  ~NftSession() override {
    // Freeing the context closes the socket that owns the table, which the
    // kernel then drops; deleting first makes it synchronous.
    run("delete table inet " + table_ + "\n");
    nft_ctx_free(ctx_);
  }

  int begin() override {
    pending_.clear();
    inTransaction_ = true;
    return 0;
  }
  int add(const Filter& filter) override {
    if (!inTransaction_) return EINVAL;
    if (addressCheck(filter) != 0) return EINVAL;
    pending_.push_back(filter);
    return 0;
  }
  int commit() override {
    if (!inTransaction_) return EINVAL;
    inTransaction_ = false;
    // Heavier filters first: the first matching verdict wins in a chain.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Filter& a, const Filter& b) { return a.weight > b.weight; });
    std::string script;
    // The redirect chain only when asked for: a NAT hook costs every packet.
    const bool redirects = std::any_of(pending_.begin(), pending_.end(),
                                       [](const Filter& f) { return isRedirect(f.layer); });
    if (redirects && !redirectChain_) {
      script += "add chain inet " + table_ +
                " steer { type nat hook output priority -100; policy accept; }\n";
    }
    if (redirects && !redirectChain_) {
      script += "add chain inet " + table_ +
                " steer_back { type nat hook postrouting priority 100; policy accept; }\n";
    }
    for (const auto& f : pending_) {
      script += ruleText(table_, f);
      if (f.action == Action::kRedirect) script += sourceRuleText(table_, f);
    }
    pending_.clear();
    // One buffer is one kernel transaction: all rules or none.
    const int rc = script.empty() ? 0 : run(script);
    if (rc == 0 && redirects) redirectChain_ = true;
    return rc;
  }
  void abort() override {
    inTransaction_ = false;
    pending_.clear();
  }

  int run(const std::string& script) {
    const int rc = nft_run_cmd_from_buffer(ctx_, script.c_str());
    return rc == 0 ? 0 : EPROTO;
  }

 private:
  static int addressCheck(const Filter& f) {
    const size_t want = familyOf(f.layer) == AF_INET ? 4 : 16;
    if ((f.action == Action::kRedirect) != isRedirect(f.layer) && f.action != Action::kPermit)
      return EINVAL;
    if (f.action == Action::kRedirect && f.conditions.redirectTo.size() != want) return EINVAL;
    for (const auto& p : f.conditions.remote) {
      if (p.address.size() != want || p.length > want * 8) return EINVAL;
    }
    return 0;
  }

  nft_ctx* ctx_;
  const std::string table_;
  bool inTransaction_ = false;
  bool redirectChain_ = false;
  std::vector<Filter> pending_;
};

class NftEngine : public Engine {
 public:
  std::unique_ptr<Session> open(int& error) override {
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx == nullptr) {
      error = ENOMEM;
      return nullptr;
    }
    // Errors go to a buffer, not to the program's stderr.
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    static std::atomic<unsigned> next{0};
    const std::string table =
        std::string(kTablePrefix) + std::to_string(getpid()) + "_" + std::to_string(++next);
    auto session = std::make_unique<NftSession>(ctx, table);
    const std::string setup =
        "add table inet " + table + " { flags owner; }\n" + "add chain inet " + table +
        " outbound { type filter hook output priority filter; policy accept; }\n" +
        "add chain inet " + table +
        " inbound { type filter hook input priority filter; policy accept; }\n";
    if (session->run(setup) != 0) {
      error = EPERM;
      return nullptr;
    }
    error = 0;
    return session;
  }
};

}  // namespace

std::shared_ptr<Engine> nftablesEngine() {
  static const auto engine = std::make_shared<NftEngine>();
  return engine;
}

}  // namespace tolvan::filter
