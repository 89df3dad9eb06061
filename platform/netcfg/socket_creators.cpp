#include "platform/netcfg/socket_creators.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvan::netcfg {
namespace {

// Sockets made between a flow's socket and its lookup would have to pass
// this many before its record is pushed out.
constexpr std::uint32_t kRecords = 16384;

struct record {
  std::uint32_t pid;
  std::uint32_t pad;
  std::uint64_t bootNs;
};

long bpfCall(int cmd, bpf_attr& attr) {
  return ::syscall(__NR_bpf, cmd, &attr, sizeof attr);
}

constexpr bpf_insn insn(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
                        std::int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}
constexpr bpf_insn movReg(std::uint8_t dst, std::uint8_t src) {
  return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr bpf_insn movImm(std::uint8_t dst, std::int32_t imm) {
  return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn addImm(std::uint8_t dst, std::int32_t imm) {
  return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn store64(std::int16_t off, std::uint8_t src) {
  return insn(BPF_STX | BPF_DW | BPF_MEM, BPF_REG_10, src, off, 0);
}
constexpr bpf_insn call(std::int32_t helper) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }

// The cgroup v2 hierarchy's mount point, from this process's mount table.
std::string cgroup2Root() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mountpoint options... - fstype source ..."
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string field, mountPoint;
    for (int i = 0; i < 5 && head >> field; ++i) mountPoint = field;
    return mountPoint;
  }
  return "";
}

std::uint64_t bootNow() {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(t.tv_nsec);
}

std::optional<record> lookup(int map, std::uint64_t cookie) {
  if (map < 0) return std::nullopt;
  record value{};
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = reinterpret_cast<std::uint64_t>(&cookie);
  attr.value = reinterpret_cast<std::uint64_t>(&value);
  if (bpfCall(BPF_MAP_LOOKUP_ELEM, attr) != 0) return std::nullopt;
  return value;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SocketCreators::~SocketCreators() {
  closeFd(link_);
  closeFd(prog_);
  int map = map_.exchange(-1);
  closeFd(map);
}

bool SocketCreators::start() {
  std::lock_guard lock(mu_);
  if (tried_) return map_.load() >= 0;
  tried_ = true;
  const std::string root = cgroup2Root();
  if (root.empty()) return false;

  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.map_type = BPF_MAP_TYPE_LRU_HASH;
  attr.key_size = sizeof(std::uint64_t);
  attr.value_size = sizeof(record);
  attr.max_entries = kRecords;
  std::strncpy(attr.map_name, "sock_creators", sizeof attr.map_name - 1);
  const int map = static_cast<int>(bpfCall(BPF_MAP_CREATE, attr));
  if (map < 0) return false;

  // key = cookie(ctx) at fp-8; value = {tgid, boot ns} at fp-24;
  // update(map, key, value, BPF_ANY); allow the socket.
  const bpf_insn program[] = {
      movReg(BPF_REG_6, BPF_REG_1),
      call(BPF_FUNC_get_socket_cookie),
      store64(-8, BPF_REG_0),
      call(BPF_FUNC_get_current_pid_tgid),
      insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32),
      store64(-24, BPF_REG_0),
      call(BPF_FUNC_ktime_get_boot_ns),
      store64(-16, BPF_REG_0),
      insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, map),
      insn(0, 0, 0, 0, 0),
      movReg(BPF_REG_2, BPF_REG_10),
      addImm(BPF_REG_2, -8),
      movReg(BPF_REG_3, BPF_REG_10),
      addImm(BPF_REG_3, -24),
      movImm(BPF_REG_4, BPF_ANY),
      call(BPF_FUNC_map_update_elem),
      movImm(BPF_REG_0, 1),  // never refuses a socket
      insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
  static const char kLicense[] = "GPL";
  std::memset(&attr, 0, sizeof attr);
  attr.prog_type = BPF_PROG_TYPE_CGROUP_SOCK;
  attr.expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
  attr.insns = reinterpret_cast<std::uint64_t>(program);
  attr.insn_cnt = sizeof program / sizeof program[0];
  attr.license = reinterpret_cast<std::uint64_t>(kLicense);
  std::strncpy(attr.prog_name, "sock_creators", sizeof attr.prog_name - 1);
  const int prog = static_cast<int>(bpfCall(BPF_PROG_LOAD, attr));
  const int cgroup = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int link = -1;
  if (prog >= 0 && cgroup >= 0) {
    std::memset(&attr, 0, sizeof attr);
    attr.link_create.prog_fd = static_cast<std::uint32_t>(prog);
    attr.link_create.target_fd = static_cast<std::uint32_t>(cgroup);
    attr.link_create.attach_type = BPF_CGROUP_INET_SOCK_CREATE;
    link = static_cast<int>(bpfCall(BPF_LINK_CREATE, attr));
  }
  if (cgroup >= 0) ::close(cgroup);

  // A socket of our own must come back with our PID and about our clock.
  bool sound = false;
  if (link >= 0) {
    const std::uint64_t before = bootNow();
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (probe >= 0 && ::getsockopt(probe, SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0) {
      const auto seen = lookup(map, cookie);
      sound = seen && seen->pid == static_cast<std::uint32_t>(::getpid()) &&
              seen->bootNs >= before && seen->bootNs <= bootNow();
    }
    if (probe >= 0) ::close(probe);
  }
  prog_ = prog;
  link_ = link;
  int mapFd = map;
  if (!sound) {
    closeFd(link_);
    closeFd(prog_);
    closeFd(mapFd);
  }
  map_.store(mapFd);
  return sound;
}

bool SocketCreators::live() const { return map_.load() >= 0; }

std::optional<SocketCreators::Creator> SocketCreators::find(std::uint64_t cookie) const {
  const auto seen = lookup(map_.load(), cookie);
  if (!seen || seen->pid == 0) return std::nullopt;
  return Creator{static_cast<int>(seen->pid), seen->bootNs};
}

SocketCreators& socketCreators() {
  static SocketCreators& index = *new SocketCreators;  // outlives every user
  return index;
}

}  // namespace tolvan::netcfg
