#include "platform/netcfg/socket_creators.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The key of the record by addresses, as the connect hook reads the socket.
struct connectKey {
  std::uint64_t netns;
  std::uint32_t family;
  std::uint32_t localPort;   // host order
  std::uint32_t remotePort;  // network order, in the upper half on a little-endian machine
  std::uint32_t local[4];    // network order
  std::uint32_t remote[4];
  std::uint32_t pad;
};
static_assert(sizeof(connectKey) == 56);

// The record by addresses is also kept in a table this process maps, one
// slot per local port (modulo its size), so that a flow's lookup reads it
// without a system call. The connect hook makes `seq` odd while it writes
// a slot, and skips a slot another connect is writing; a reader takes what
// it copied only when `seq` was even and the same before and after, and
// when the slot's key is its flow's (else the map by addresses answers).
constexpr std::uint32_t kSlots = 16384;
struct connectSlot {
  std::uint32_t seq;
  std::uint32_t pad;
  record value;
  connectKey key;
};
static_assert(sizeof(connectSlot) == 80 && offsetof(connectSlot, value) == 8 &&
              offsetof(connectSlot, key) == 24);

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
constexpr bpf_insn call(std::int32_t helper) {
  return insn(BPF_JMP | BPF_CALL, 0, 0, 0, helper);
}
constexpr bpf_insn load32(std::uint8_t dst, std::uint8_t src, std::size_t off) {
  return insn(BPF_LDX | BPF_W | BPF_MEM, dst, src, static_cast<std::int16_t>(off), 0);
}
constexpr bpf_insn load64(std::uint8_t dst, std::uint8_t src, std::int16_t off) {
  return insn(BPF_LDX | BPF_DW | BPF_MEM, dst, src, off, 0);
}
constexpr bpf_insn store32(std::int16_t off, std::uint8_t src) {
  return insn(BPF_STX | BPF_W | BPF_MEM, BPF_REG_10, src, off, 0);
}
// A forward jump is written before its target is known: its place, and
// later its landing at the program's end as it then stands.
std::size_t jumpFrom(std::vector<bpf_insn>& p, bpf_insn i) {
  p.push_back(i);
  return p.size() - 1;
}
void land(std::vector<bpf_insn>& p, std::size_t from) {
  p[from].off = static_cast<std::int16_t>(p.size() - from - 1);
}

// Looks up the slot of the local port at fp-44 (modulo kSlots, the index
// at fp-88) in the table `slots`: r0 is the slot, or 0.
void lookupSlot(std::vector<bpf_insn>& p, int slots) {
  p.push_back(insn(BPF_LDX | BPF_W | BPF_MEM, BPF_REG_3, BPF_REG_10, -44, 0));
  p.push_back(insn(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_3, 0, 0, kSlots - 1));
  p.push_back(store32(-88, BPF_REG_3));
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, slots));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_10));
  p.push_back(addImm(BPF_REG_2, -88));
  p.push_back(call(BPF_FUNC_map_lookup_elem));
}

// Takes the slot at r7 for writing: its sequence from even to odd. A slot
// another writer holds is left alone: those jumps are added to `skip`.
void claimSlot(std::vector<bpf_insn>& p, std::vector<std::size_t>& skip) {
  p.push_back(load32(BPF_REG_8, BPF_REG_7, offsetof(connectSlot, seq)));
  p.push_back(movReg(BPF_REG_3, BPF_REG_8));
  p.push_back(insn(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_3, 0, 0, 1));
  skip.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_3, 0, 0, 0)));
  p.push_back(movReg(BPF_REG_0, BPF_REG_8));
  p.push_back(movReg(BPF_REG_2, BPF_REG_8));
  p.push_back(addImm(BPF_REG_2, 1));
  p.push_back(insn(BPF_STX | BPF_W | BPF_ATOMIC, BPF_REG_7, BPF_REG_2, offsetof(connectSlot, seq),
                   BPF_CMPXCHG));
  skip.push_back(jumpFrom(p, insn(BPF_JMP32 | BPF_JNE | BPF_X, BPF_REG_0, BPF_REG_8, 0, 0)));
}
// Gives the slot at r7 back after its stores: a fetching add (ordered after
// them on every machine) takes its sequence back to even.
void releaseSlot(std::vector<bpf_insn>& p) {
  p.push_back(movImm(BPF_REG_2, 1));
  p.push_back(insn(BPF_STX | BPF_W | BPF_ATOMIC, BPF_REG_7, BPF_REG_2, offsetof(connectSlot, seq),
                   BPF_ADD | BPF_FETCH));
}

// Copies the value and key (fp-72, 72 bytes) into the slot at r7 under its
// sequence; a slot another writer holds is left alone (see claimSlot).
void writeSlot(std::vector<bpf_insn>& p, std::vector<std::size_t>& skip) {
  claimSlot(p, skip);
  for (std::int16_t off = 0; off < 72; off += 8) {
    p.push_back(load64(BPF_REG_3, BPF_REG_10, static_cast<std::int16_t>(-72 + off)));
    p.push_back(insn(BPF_STX | BPF_DW | BPF_MEM, BPF_REG_7, BPF_REG_3,
                     static_cast<std::int16_t>(offsetof(connectSlot, value) + off), 0));
  }
  releaseSlot(p);
}

// The connect hook: copies the creator's record of the connecting socket
// (or a zero one, when none is known, so that no older socket's stays)
// under the socket's network namespace and addresses.
std::vector<bpf_insn> connectProgram(int creators, int connects, int slots) {
  std::vector<bpf_insn> p;
  // key at fp-56 (see connectKey), value at fp-72, cookie at fp-80.
  p.push_back(movReg(BPF_REG_6, BPF_REG_1));
  p.push_back(load32(BPF_REG_2, BPF_REG_6, offsetof(bpf_sock_ops, op)));
  const auto notConnect =
      jumpFrom(p, insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 0, BPF_SOCK_OPS_TCP_CONNECT_CB));
  p.push_back(movImm(BPF_REG_7, 0));
  for (std::int16_t off = -72; off < 0; off += 8) p.push_back(store64(off, BPF_REG_7));
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(call(BPF_FUNC_get_netns_cookie));
  p.push_back(store64(-56, BPF_REG_0));
  p.push_back(load32(BPF_REG_2, BPF_REG_6, offsetof(bpf_sock_ops, family)));
  p.push_back(store32(-48, BPF_REG_2));
  p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_ops, local_port)));
  p.push_back(store32(-44, BPF_REG_3));
  p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_ops, remote_port)));
  p.push_back(store32(-40, BPF_REG_3));
  const auto notV4 = jumpFrom(p, insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 0, AF_INET));
  p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_ops, local_ip4)));
  p.push_back(store32(-36, BPF_REG_3));
  p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_ops, remote_ip4)));
  p.push_back(store32(-20, BPF_REG_3));
  const auto v4Done = jumpFrom(p, insn(BPF_JMP | BPF_JA, 0, 0, 0, 0));
  land(p, notV4);
  for (int i = 0; i < 4; ++i) {
    p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_ops, local_ip6) + 4 * i));
    p.push_back(store32(static_cast<std::int16_t>(-36 + 4 * i), BPF_REG_3));
    p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_ops, remote_ip6) + 4 * i));
    p.push_back(store32(static_cast<std::int16_t>(-20 + 4 * i), BPF_REG_3));
  }
  land(p, v4Done);
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(call(BPF_FUNC_get_socket_cookie));
  p.push_back(store64(-80, BPF_REG_0));
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, creators));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_10));
  p.push_back(addImm(BPF_REG_2, -80));
  p.push_back(call(BPF_FUNC_map_lookup_elem));
  const auto noCreator = jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0));
  p.push_back(load64(BPF_REG_3, BPF_REG_0, 0));
  p.push_back(store64(-72, BPF_REG_3));
  p.push_back(load64(BPF_REG_3, BPF_REG_0, 8));
  p.push_back(store64(-64, BPF_REG_3));
  land(p, noCreator);
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, connects));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_10));
  p.push_back(addImm(BPF_REG_2, -56));
  p.push_back(movReg(BPF_REG_3, BPF_REG_10));
  p.push_back(addImm(BPF_REG_3, -72));
  p.push_back(movImm(BPF_REG_4, BPF_ANY));
  p.push_back(call(BPF_FUNC_map_update_elem));
  if (slots >= 0) {
    lookupSlot(p, slots);
    std::vector<std::size_t> done;
    done.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0)));
    p.push_back(movReg(BPF_REG_7, BPF_REG_0));
    writeSlot(p, done);
    for (auto from : done) land(p, from);
  }
  land(p, notConnect);
  p.push_back(movImm(BPF_REG_0, 1));  // never refuses a socket
  p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  return p;
}

// The creation hook that keeps each UDP socket's creator on the socket
// itself (socket storage), where a UDP flow's lookup reads it: only UDP
// sockets, which the lookup can find.
std::vector<bpf_insn> storeProgram(int storage) {
  return {
      movReg(BPF_REG_6, BPF_REG_1),
      load32(BPF_REG_2, BPF_REG_6, offsetof(bpf_sock, protocol)),
      insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 13, IPPROTO_UDP),
      insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, storage),
      insn(0, 0, 0, 0, 0),
      movReg(BPF_REG_2, BPF_REG_6),
      movImm(BPF_REG_3, 0),
      movImm(BPF_REG_4, BPF_SK_STORAGE_GET_F_CREATE),
      call(BPF_FUNC_sk_storage_get),
      insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 6, 0),
      movReg(BPF_REG_7, BPF_REG_0),
      call(BPF_FUNC_get_current_pid_tgid),
      insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32),
      insn(BPF_STX | BPF_DW | BPF_MEM, BPF_REG_7, BPF_REG_0, 0, 0),
      call(BPF_FUNC_ktime_get_boot_ns),
      insn(BPF_STX | BPF_DW | BPF_MEM, BPF_REG_7, BPF_REG_0, 8, 0),
      movImm(BPF_REG_0, 1),  // never refuses a socket
      insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
}

// The send hook of unconnected UDP sockets (one program per family, as the
// kernel allows each only its own family's fields): copies the socket's
// record, with the low half of its cookie in place of the pad, under its
// network namespace and addresses (the local address as bound, 0 when not)
// into the mapped table of sends, and keeps the slot's index, plus one, in
// the pad of the socket's own record, where its release finds it. A send
// that finds its slot already holding the same copy writes nothing.
std::vector<bpf_insn> sendProgram(int storage, int slots, bool v6) {
  std::vector<bpf_insn> p;
  // key at fp-56 (see connectKey), value at fp-72, slot index at fp-88.
  std::vector<std::size_t> out;
  p.push_back(movReg(BPF_REG_6, BPF_REG_1));
  p.push_back(movImm(BPF_REG_7, 0));
  for (std::int16_t off = -72; off < 0; off += 8) p.push_back(store64(off, BPF_REG_7));
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(call(BPF_FUNC_get_netns_cookie));
  p.push_back(store64(-56, BPF_REG_0));
  p.push_back(movImm(BPF_REG_2, v6 ? AF_INET6 : AF_INET));
  p.push_back(store32(-48, BPF_REG_2));
  p.push_back(load64(BPF_REG_7, BPF_REG_6, static_cast<std::int16_t>(offsetof(bpf_sock_addr, sk))));
  p.push_back(load32(BPF_REG_3, BPF_REG_7, offsetof(bpf_sock, src_port)));
  p.push_back(store32(-44, BPF_REG_3));
  // The port in network order in the lower half; the key's in the upper.
  p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_addr, user_port)));
  p.push_back(insn(BPF_ALU | BPF_LSH | BPF_K, BPF_REG_3, 0, 0, 16));
  p.push_back(store32(-40, BPF_REG_3));
  if (v6) {
    for (int i = 0; i < 4; ++i) {
      p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_addr, msg_src_ip6) + 4 * i));
      p.push_back(store32(static_cast<std::int16_t>(-36 + 4 * i), BPF_REG_3));
      p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_addr, user_ip6) + 4 * i));
      p.push_back(store32(static_cast<std::int16_t>(-20 + 4 * i), BPF_REG_3));
    }
  } else {
    p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_addr, msg_src_ip4)));
    p.push_back(store32(-36, BPF_REG_3));
    p.push_back(load32(BPF_REG_3, BPF_REG_6, offsetof(bpf_sock_addr, user_ip4)));
    p.push_back(store32(-20, BPF_REG_3));
  }
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, storage));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_7));
  p.push_back(movImm(BPF_REG_3, 0));
  p.push_back(movImm(BPF_REG_4, 0));
  p.push_back(call(BPF_FUNC_sk_storage_get));
  out.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0)));
  p.push_back(movReg(BPF_REG_9, BPF_REG_0));  // the socket's own record
  p.push_back(load64(BPF_REG_3, BPF_REG_9, 0));
  p.push_back(store64(-72, BPF_REG_3));
  p.push_back(load64(BPF_REG_3, BPF_REG_9, 8));
  p.push_back(store64(-64, BPF_REG_3));
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(call(BPF_FUNC_get_socket_cookie));
  p.push_back(store32(-68, BPF_REG_0));
  lookupSlot(p, slots);
  out.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0)));
  p.push_back(movReg(BPF_REG_7, BPF_REG_0));
  // The same copy there already: nothing to write.
  std::vector<std::size_t> differs;
  for (std::int16_t off = 0; off < 72; off += 8) {
    p.push_back(load64(BPF_REG_3, BPF_REG_7,
                       static_cast<std::int16_t>(offsetof(connectSlot, value) + off)));
    p.push_back(load64(BPF_REG_4, BPF_REG_10, static_cast<std::int16_t>(-72 + off)));
    differs.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_3, BPF_REG_4, 0, 0)));
  }
  out.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JA, 0, 0, 0, 0)));
  for (auto from : differs) land(p, from);
  writeSlot(p, out);
  p.push_back(insn(BPF_LDX | BPF_W | BPF_MEM, BPF_REG_3, BPF_REG_10, -88, 0));
  p.push_back(addImm(BPF_REG_3, 1));
  p.push_back(insn(BPF_STX | BPF_W | BPF_MEM, BPF_REG_9, BPF_REG_3, offsetof(record, pad), 0));
  for (auto from : out) land(p, from);
  p.push_back(movImm(BPF_REG_0, 1));  // never refuses a datagram
  p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  return p;
}

// The release hook of UDP sockets: a socket whose copy still sits in the
// table of sends takes it out (its key's family set to 0), so that a later
// socket on its port and remote end, connected and so never through the
// send hook, is not answered with this one's creator.
std::vector<bpf_insn> releaseProgram(int storage, int slots) {
  std::vector<bpf_insn> p;
  std::vector<std::size_t> out;
  p.push_back(movReg(BPF_REG_6, BPF_REG_1));
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, storage));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_6));
  p.push_back(movImm(BPF_REG_3, 0));
  p.push_back(movImm(BPF_REG_4, 0));
  p.push_back(call(BPF_FUNC_sk_storage_get));
  out.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0)));
  p.push_back(load32(BPF_REG_3, BPF_REG_0, offsetof(record, pad)));
  out.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_3, 0, 0, 0)));
  p.push_back(addImm(BPF_REG_3, -1));
  p.push_back(store32(-8, BPF_REG_3));
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(call(BPF_FUNC_get_socket_cookie));
  p.push_back(movReg(BPF_REG_9, BPF_REG_0));
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, slots));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_10));
  p.push_back(addImm(BPF_REG_2, -8));
  p.push_back(call(BPF_FUNC_map_lookup_elem));
  out.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0)));
  p.push_back(movReg(BPF_REG_7, BPF_REG_0));
  p.push_back(load32(BPF_REG_3, BPF_REG_7, offsetof(connectSlot, value) + offsetof(record, pad)));
  out.push_back(jumpFrom(p, insn(BPF_JMP32 | BPF_JNE | BPF_X, BPF_REG_3, BPF_REG_9, 0, 0)));
  claimSlot(p, out);
  p.push_back(insn(BPF_ST | BPF_W | BPF_MEM, BPF_REG_7, 0,
                   offsetof(connectSlot, key) + offsetof(connectKey, family), 0));
  releaseSlot(p);
  for (auto from : out) land(p, from);
  p.push_back(movImm(BPF_REG_0, 1));  // never refuses a release
  p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  return p;
}

// A UDP flow's lookup, run by this process once per flow: the packet it is
// given holds the size of a socket tuple (12 for IPv4, 36 for IPv6) and the
// tuple as a datagram from the flow's far end would carry it; the kernel's
// lookup finds the socket that datagram would reach, in the caller's
// network namespace, and the program writes that socket's record over the
// packet's start and returns 1 (0 when there is no socket or no record).
// One system call, where the socket table query and the record's read took
// three.
constexpr std::size_t kDatagramAt = 14;  // past the Ethernet header the run expects
std::vector<bpf_insn> datagramProgram(int storage) {
  std::vector<bpf_insn> p;
  // size and tuple at fp-40, record copy at fp-56.
  p.push_back(movReg(BPF_REG_6, BPF_REG_1));
  p.push_back(movImm(BPF_REG_2, kDatagramAt));
  p.push_back(movReg(BPF_REG_3, BPF_REG_10));
  p.push_back(addImm(BPF_REG_3, -40));
  p.push_back(movImm(BPF_REG_4, 40));
  p.push_back(call(BPF_FUNC_skb_load_bytes));
  std::vector<std::size_t> none;
  none.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_0, 0, 0, 0)));
  p.push_back(insn(BPF_LDX | BPF_W | BPF_MEM, BPF_REG_3, BPF_REG_10, -40, 0));
  p.push_back(movImm(BPF_REG_9, 12));
  const auto v4 = jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_3, 0, 0, 12));
  p.push_back(movImm(BPF_REG_9, 36));
  land(p, v4);
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(movReg(BPF_REG_2, BPF_REG_10));
  p.push_back(addImm(BPF_REG_2, -36));
  p.push_back(movReg(BPF_REG_3, BPF_REG_9));
  p.push_back(movImm(BPF_REG_4, -1));  // the caller's network namespace
  p.push_back(movImm(BPF_REG_5, 0));
  p.push_back(call(BPF_FUNC_sk_lookup_udp));
  none.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0)));
  p.push_back(movReg(BPF_REG_7, BPF_REG_0));
  p.push_back(movImm(BPF_REG_8, 0));
  p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, storage));
  p.push_back(insn(0, 0, 0, 0, 0));
  p.push_back(movReg(BPF_REG_2, BPF_REG_7));
  p.push_back(movImm(BPF_REG_3, 0));
  p.push_back(movImm(BPF_REG_4, 0));
  p.push_back(call(BPF_FUNC_sk_storage_get));
  const auto noRecord = jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0));
  p.push_back(load64(BPF_REG_3, BPF_REG_0, 0));
  p.push_back(store64(-56, BPF_REG_3));
  p.push_back(load64(BPF_REG_3, BPF_REG_0, 8));
  p.push_back(store64(-48, BPF_REG_3));
  p.push_back(movImm(BPF_REG_8, 1));
  land(p, noRecord);
  p.push_back(movReg(BPF_REG_1, BPF_REG_7));
  p.push_back(call(BPF_FUNC_sk_release));
  none.push_back(jumpFrom(p, insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_8, 0, 0, 0)));
  p.push_back(movReg(BPF_REG_1, BPF_REG_6));
  p.push_back(movImm(BPF_REG_2, kDatagramAt));
  p.push_back(movReg(BPF_REG_3, BPF_REG_10));
  p.push_back(addImm(BPF_REG_3, -56));
  p.push_back(movImm(BPF_REG_4, sizeof(record)));
  p.push_back(movImm(BPF_REG_5, 0));
  p.push_back(call(BPF_FUNC_skb_store_bytes));
  p.push_back(movImm(BPF_REG_0, 1));
  p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  for (auto from : none) land(p, from);
  p.push_back(movImm(BPF_REG_0, 0));
  p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  return p;
}

// Type facts that socket storage asks of its key and value: [1] int,
// [2] int[4] (the record's 16 bytes). The loaded description, or -1.
int loadStorageTypes() {
  struct header {
    std::uint16_t magic;
    std::uint8_t version, flags;
    std::uint32_t hdrLen, typeOff, typeLen, strOff, strLen;
  };
  static_assert(sizeof(header) == 24);
  // name offset, info (kind << 24), size or type, then the kind's own words.
  const std::uint32_t types[] = {1, 1u << 24, 4, 32u | (1u << 24),  // int: 32 bits, signed
                                 0, 3u << 24, 0, 1,
                                 1, 4};  // array of 4 int
  static const char strings[] = "\0int";
  static_assert(sizeof(record) == 16);
  const header h{0xeb9f, 1, 0, 24, 0, sizeof types, sizeof types, sizeof strings};
  unsigned char blob[sizeof h + sizeof types + sizeof strings];
  std::memcpy(blob, &h, sizeof h);
  std::memcpy(blob + sizeof h, types, sizeof types);
  std::memcpy(blob + sizeof h + sizeof types, strings, sizeof strings);
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.btf = reinterpret_cast<std::uint64_t>(blob);
  attr.btf_size = sizeof blob;
  return static_cast<int>(bpfCall(BPF_BTF_LOAD, attr));
}

// The cgroup v2 hierarchy's mount point, from this process's mount table.
std::string cgroup2Mount() {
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

template <class Key>
std::optional<record> lookup(int map, const Key& key) {
  if (map < 0) return std::nullopt;
  record value{};
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.map_fd = static_cast<std::uint32_t>(map);
  attr.key = reinterpret_cast<std::uint64_t>(&key);
  attr.value = reinterpret_cast<std::uint64_t>(&value);
  if (bpfCall(BPF_MAP_LOOKUP_ELEM, attr) != 0) return std::nullopt;
  return value;
}

// What a map is made of. `types` is a loaded type description whose type 1
// is the key's and type 2 the value's, or -1 for none.
struct mapSpec {
  bpf_map_type type;
  std::uint32_t keySize;
  std::uint32_t valueSize;
  std::uint32_t entries = 0;
  std::uint32_t flags = 0;
  int types = -1;
};

// Makes a map under `name` (as the kernel's lists show it): its descriptor,
// or -1.
int createMap(const mapSpec& spec, const char* name) {
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.map_type = spec.type;
  attr.key_size = spec.keySize;
  attr.value_size = spec.valueSize;
  attr.max_entries = spec.entries;
  attr.map_flags = spec.flags;
  if (spec.types >= 0) {
    attr.btf_fd = static_cast<std::uint32_t>(spec.types);
    attr.btf_key_type_id = 1;
    attr.btf_value_type_id = 2;
  }
  std::strncpy(attr.map_name, name, sizeof attr.map_name - 1);
  return static_cast<int>(bpfCall(BPF_MAP_CREATE, attr));
}

// A map of records by `keySize`-byte keys, the oldest pushed out first.
int newMap(std::uint32_t keySize, const char* name) {
  return createMap({.type = BPF_MAP_TYPE_LRU_HASH,
                    .keySize = keySize,
                    .valueSize = sizeof(record),
                    .entries = kRecords},
                   name);
}

constexpr std::size_t kTableBytes = kSlots * sizeof(connectSlot);

// A table of slots the hooks write under `name`, mapped into this process
// with each page present (a flow's first read of a page would otherwise
// take a page fault): its address, or nullptr. `fd` is its map, or -1.
void* mapSlots(const char* name, int& fd) {
  fd = createMap({.type = BPF_MAP_TYPE_ARRAY,
                  .keySize = sizeof(std::uint32_t),
                  .valueSize = sizeof(connectSlot),
                  .entries = kSlots,
                  .flags = BPF_F_MMAPABLE},
                 name);
  if (fd < 0) return nullptr;
  void* table = ::mmap(nullptr, kTableBytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (table == MAP_FAILED) {
    ::close(fd);
    fd = -1;
    return nullptr;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto* bytes = static_cast<const volatile unsigned char*>(table);
  for (std::size_t at = 0; at < kTableBytes; at += static_cast<std::size_t>(page)) (void)bytes[at];
  return table;
}

void unmapSlots(void*& table) {
  if (table) ::munmap(table, kTableBytes);
  table = nullptr;
}

// Loads a program under `name` (as the kernel's lists show it): its
// descriptor, or -1.
int loadProgram(bpf_prog_type type, bpf_attach_type at, const bpf_insn* insns, std::size_t count,
                const char* name) {
  static const char kLicense[] = "GPL";
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.prog_type = type;
  attr.expected_attach_type = at;
  attr.insns = reinterpret_cast<std::uint64_t>(insns);
  attr.insn_cnt = static_cast<std::uint32_t>(count);
  attr.license = reinterpret_cast<std::uint64_t>(kLicense);
  std::strncpy(attr.prog_name, name, sizeof attr.prog_name - 1);
  return static_cast<int>(bpfCall(BPF_PROG_LOAD, attr));
}

// Loads a program and links it to the cgroup; the link, or -1.
int attach(bpf_prog_type type, bpf_attach_type at, const bpf_insn* insns, std::size_t count,
           const std::string& root, int& prog) {
  prog = loadProgram(type, at, insns, count, "sock_creators");
  if (prog < 0) return -1;
  const int cgroup = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int link = -1;
  if (cgroup >= 0) {
    bpf_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.link_create.prog_fd = static_cast<std::uint32_t>(prog);
    attr.link_create.target_fd = static_cast<std::uint32_t>(cgroup);
    attr.link_create.attach_type = at;
    link = static_cast<int>(bpfCall(BPF_LINK_CREATE, attr));
  }
  if (cgroup >= 0) ::close(cgroup);
  return link;
}

// The network namespace of the calling thread; no thread here changes it.
std::uint64_t threadNetns() {
  thread_local std::uint64_t cookie = [] {
    std::uint64_t value = 0;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof value;
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &value, &len) != 0) value = 0;
    if (fd >= 0) ::close(fd);
    return value;
  }();
  return cookie;
}

// An address's family and bytes, IPv4-mapped IPv6 taken as IPv4.
bool parseAddress(std::string_view text, int& family, unsigned char (&bytes)[16]) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::memset(bytes, 0, sizeof bytes);
  if (::inet_pton(AF_INET, buf, bytes) == 1) {
    family = AF_INET;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, buf, &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    family = AF_INET;
    std::memcpy(bytes, v6.s6_addr + 12, 4);
  } else {
    family = AF_INET6;
    std::memcpy(bytes, v6.s6_addr, 16);
  }
  return true;
}

// The slot's record when the slot holds this key and was not being written
// while it was copied.
std::optional<record> fromTable(const connectSlot* table, const connectKey& key) {
  const connectSlot& slot = table[key.localPort & (kSlots - 1)];
  const std::uint32_t before = __atomic_load_n(&slot.seq, __ATOMIC_ACQUIRE);
  if (before & 1) return std::nullopt;
  std::uint64_t words[9];  // value and key, as the hook stores them
  const auto* from = reinterpret_cast<const std::uint64_t*>(&slot.value);
  for (int i = 0; i < 9; ++i) words[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&slot.seq, __ATOMIC_RELAXED) != before) return std::nullopt;
  if (std::memcmp(&words[2], &key, sizeof key) != 0) return std::nullopt;
  record value;
  std::memcpy(&value, words, sizeof value);
  return value;
}

// The record by addresses: from the mapped table when it holds the flow's
// key, else from the map (unless `tableOnly`).
// The key of a flow's addresses as the hooks write it; false when they are
// not a flow's.
bool flowKey(std::string_view localAddr, int localPort, std::string_view remoteAddr, int remotePort,
             connectKey& key) {
  if (localPort <= 0 || localPort > 65535 || remotePort <= 0 || remotePort > 65535) return false;
  int lf = 0, rf = 0;
  unsigned char local[16], remote[16];
  if (!parseAddress(localAddr, lf, local) || !parseAddress(remoteAddr, rf, remote) || lf != rf) {
    return false;
  }
  key = connectKey{};
  key.netns = threadNetns();
  if (key.netns == 0) return false;
  key.localPort = static_cast<std::uint32_t>(localPort);
  key.remotePort = static_cast<std::uint32_t>(htons(static_cast<std::uint16_t>(remotePort)))
                   << (std::endian::native == std::endian::little ? 16 : 0);
  key.family = static_cast<std::uint32_t>(lf);
  std::memcpy(key.local, local, lf == AF_INET ? 4 : 16);
  std::memcpy(key.remote, remote, lf == AF_INET ? 4 : 16);
  return true;
}

// The record of an unconnected UDP socket's sends from the mapped table of
// sends: under the flow's local address, or under none (the socket's
// address left to the route).
std::optional<record> sentRecord(const connectSlot* table, std::string_view localAddr,
                                 int localPort, std::string_view remoteAddr, int remotePort) {
  connectKey key;
  if (!table || !flowKey(localAddr, localPort, remoteAddr, remotePort, key)) return std::nullopt;
  auto found = fromTable(table, key);
  if (!found) {
    std::memset(key.local, 0, sizeof key.local);
    found = fromTable(table, key);
  }
  if (!found || found->pid == 0) return std::nullopt;
  return found;
}

std::optional<record> connectedRecord(int map, const connectSlot* table, bool tableOnly,
                                      std::string_view localAddr, int localPort,
                                      std::string_view remoteAddr, int remotePort) {
  connectKey key;
  if (map < 0 || !flowKey(localAddr, localPort, remoteAddr, remotePort, key)) return std::nullopt;
  const int lf = static_cast<int>(key.family);
  unsigned char local[16], remote[16];
  std::memcpy(local, key.local, sizeof local);
  std::memcpy(remote, key.remote, sizeof remote);
  connectKey mapped = key;  // a dual-stack socket's IPv4 flow
  if (lf == AF_INET) {
    mapped.family = AF_INET6;
    mapped.local[2] = mapped.remote[2] = htonl(0xffff);
    std::memcpy(&mapped.local[3], local, 4);
    std::memcpy(&mapped.remote[3], remote, 4);
    mapped.local[0] = mapped.remote[0] = 0;
  }
  std::optional<record> found;
  if (table) {
    found = fromTable(table, key);
    if (!found && lf == AF_INET) found = fromTable(table, mapped);
  }
  if (!found && !tableOnly) {
    found = lookup(map, key);
    if (!found && lf == AF_INET) found = lookup(map, mapped);
  }
  if (!found || found->pid == 0) return std::nullopt;
  return found;
}

// The record of the UDP socket that a datagram from the remote address and
// port to the local ones would reach, by one run of the lookup program.
std::optional<record> datagramRecord(int program, std::string_view localAddr, int localPort,
                                     std::string_view remoteAddr, int remotePort) {
  if (program < 0 || localPort <= 0 || localPort > 65535 || remotePort < 0 || remotePort > 65535) {
    return std::nullopt;
  }
  int lf = 0, rf = 0;
  unsigned char local[16], remote[16];
  if (!parseAddress(localAddr, lf, local) || !parseAddress(remoteAddr, rf, remote) || lf != rf) {
    return std::nullopt;
  }
  // The tuple: the datagram's source (the flow's remote end) first.
  const std::size_t size = lf == AF_INET ? 4 : 16;
  unsigned char packet[64] = {}, out[64] = {};
  const std::uint32_t tuple = static_cast<std::uint32_t>(2 * size + 4);
  unsigned char* at = packet + kDatagramAt;
  std::memcpy(at, &tuple, 4);
  std::memcpy(at + 4, remote, size);
  std::memcpy(at + 4 + size, local, size);
  const std::uint16_t ports[2] = {htons(static_cast<std::uint16_t>(remotePort)),
                                  htons(static_cast<std::uint16_t>(localPort))};
  std::memcpy(at + 4 + 2 * size, ports, sizeof ports);
  bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.test.prog_fd = static_cast<std::uint32_t>(program);
  attr.test.data_in = reinterpret_cast<std::uint64_t>(packet);
  attr.test.data_size_in = sizeof packet;
  attr.test.data_out = reinterpret_cast<std::uint64_t>(out);
  attr.test.data_size_out = sizeof out;
  attr.test.repeat = 1;
  if (bpfCall(BPF_PROG_TEST_RUN, attr) != 0 || attr.test.retval != 1) return std::nullopt;
  record value;
  std::memcpy(&value, out + kDatagramAt, sizeof value);
  if (value.pid == 0) return std::nullopt;
  return value;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string SocketCreators::cgroupMount() {
  return cgroup2Mount();
}

SocketCreators::~SocketCreators() {
  closeFd(sendLink6_);
  closeFd(sendProg6_);
  closeFd(sendLink4_);
  closeFd(sendProg4_);
  closeFd(releaseLink_);
  closeFd(releaseProg_);
  void* sendTable = sendTable_.exchange(nullptr);
  unmapSlots(sendTable);
  closeFd(sendSlots_);
  int datagrams = datagrams_.exchange(-1);
  closeFd(datagrams);
  closeFd(storeLink_);
  closeFd(storeProg_);
  closeFd(storage_);
  closeFd(storageTypes_);
  closeFd(connectLink_);
  void* connectTable = table_.exchange(nullptr);
  unmapSlots(connectTable);
  closeFd(slots_);
  closeFd(connectProg_);
  closeFd(link_);
  closeFd(prog_);
  int connects = connects_.exchange(-1);
  closeFd(connects);
  int map = map_.exchange(-1);
  closeFd(map);
}

bool SocketCreators::start() {
  std::lock_guard lock(mu_);
  if (tried_) return map_.load() >= 0;
  tried_ = true;
  const std::string root = cgroupMount();
  if (root.empty()) return false;

  const int map = newMap(sizeof(std::uint64_t), "sock_creators");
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
  int prog = -1;
  const int link = attach(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, program,
                          sizeof program / sizeof program[0], root, prog);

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
  if (sound) {
    startConnects(root, mapFd);
    startDatagrams(root);
  }
  return sound;
}

// Whether a connection of our own comes back under its addresses with our
// PID, from the mapped table alone when `table` is given.
bool SocketCreators::connectsAnswer(int connects, const void* table) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  socklen_t len = sizeof at;
  bool sound = false;
  if (server >= 0 && client >= 0 &&
      ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::listen(server, 1) == 0 &&
      ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
      ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      (len = sizeof from, ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len)) == 0) {
    const auto seen =
        connectedRecord(connects, static_cast<const connectSlot*>(table), table != nullptr,
                        "127.0.0.1", ntohs(from.sin_port), "127.0.0.1", ntohs(at.sin_port));
    sound = seen && seen->pid == static_cast<std::uint32_t>(::getpid());
  }
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
  return sound;
}

void SocketCreators::startConnects(const std::string& root, int creators) {
  int connects = newMap(sizeof(connectKey), "sock_connects");
  if (connects < 0) return;
  // The mapped table first; where the kernel refuses it (or its program),
  // the map by addresses alone.
  void* table = mapSlots("sock_slots", slots_);
  if (table) {
    const auto program = connectProgram(creators, connects, slots_);
    connectLink_ = attach(BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS, program.data(),
                          program.size(), root, connectProg_);
    if (connectLink_ < 0 || !connectsAnswer(connects, table)) {
      closeFd(connectLink_);
      closeFd(connectProg_);
      unmapSlots(table);
    }
  }
  if (!table) {
    closeFd(slots_);
    const auto program = connectProgram(creators, connects, -1);
    connectLink_ = attach(BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS, program.data(),
                          program.size(), root, connectProg_);
  }
  // A connection of our own must come back under its addresses with our PID.
  if (connectLink_ < 0 || !connectsAnswer(connects, nullptr)) {
    closeFd(connectLink_);
    closeFd(connectProg_);
    closeFd(connects);
    unmapSlots(table);
    closeFd(slots_);
  }
  if (table) table_.store(table);
  connects_.store(connects);
}

void SocketCreators::startDatagrams(const std::string& root) {
  storageTypes_ = loadStorageTypes();
  if (storageTypes_ < 0) return;
  storage_ = createMap({.type = BPF_MAP_TYPE_SK_STORAGE,
                        .keySize = sizeof(int),
                        .valueSize = sizeof(record),
                        .flags = BPF_F_NO_PREALLOC,
                        .types = storageTypes_},
                       "sock_udp");
  int lookup = -1;
  if (storage_ >= 0) {
    const auto store = storeProgram(storage_);
    storeLink_ = attach(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, store.data(),
                        store.size(), root, storeProg_);
  }
  if (storeLink_ >= 0) {
    const auto program = datagramProgram(storage_);
    lookup = loadProgram(BPF_PROG_TYPE_SCHED_CLS, bpf_attach_type{}, program.data(), program.size(),
                         "sock_udp_owner");
  }
  // A connected UDP socket of our own must come back with our PID.
  bool sound = false;
  if (lookup >= 0) {
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    socklen_t len = sizeof at;
    if (server >= 0 && client >= 0 &&
        ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        (len = sizeof from, ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len)) == 0) {
      const auto seen = datagramRecord(lookup, "127.0.0.1", ntohs(from.sin_port), "127.0.0.1",
                                       ntohs(at.sin_port));
      sound = seen && seen->pid == static_cast<std::uint32_t>(::getpid());
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  if (!sound) {
    closeFd(lookup);
    closeFd(storeLink_);
    closeFd(storeProg_);
    closeFd(storage_);
    closeFd(storageTypes_);
    return;
  }
  datagrams_.store(lookup);
  startSends(root);
}

// Whether a datagram our own unconnected socket sends comes back from the
// table of sends with our PID, and no longer once the socket is closed.
bool SocketCreators::sendsAnswer(const void* table) {
  const auto* slots = static_cast<const connectSlot*>(table);
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  socklen_t len = sizeof at;
  bool sent = false;
  const char byte = 0;
  if (server >= 0 && client >= 0 &&
      ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
      ::sendto(client, &byte, 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at) == 1 &&
      (len = sizeof from, ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len)) == 0) {
    const auto seen =
        sentRecord(slots, "127.0.0.1", ntohs(from.sin_port), "127.0.0.1", ntohs(at.sin_port));
    sent = seen && seen->pid == static_cast<std::uint32_t>(::getpid());
  }
  if (client >= 0) ::close(client);
  const bool released = sent && !sentRecord(slots, "127.0.0.1", ntohs(from.sin_port), "127.0.0.1",
                                            ntohs(at.sin_port));
  if (server >= 0) ::close(server);
  return released;
}

void SocketCreators::startSends(const std::string& root) {
  void* table = mapSlots("sock_sends", sendSlots_);
  if (table) {
    // The release hook first: no copy may outlive its socket.
    const auto release = releaseProgram(storage_, sendSlots_);
    releaseLink_ = attach(BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_RELEASE, release.data(),
                          release.size(), root, releaseProg_);
  }
  if (releaseLink_ >= 0) {
    const auto v4 = sendProgram(storage_, sendSlots_, false);
    sendLink4_ = attach(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP4_SENDMSG, v4.data(),
                        v4.size(), root, sendProg4_);
    const auto v6 = sendProgram(storage_, sendSlots_, true);
    sendLink6_ = attach(BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP6_SENDMSG, v6.data(),
                        v6.size(), root, sendProg6_);
  }
  if (sendLink4_ < 0 || sendLink6_ < 0 || !sendsAnswer(table)) {
    closeFd(sendLink6_);
    closeFd(sendProg6_);
    closeFd(sendLink4_);
    closeFd(sendProg4_);
    closeFd(releaseLink_);
    closeFd(releaseProg_);
    unmapSlots(table);
    closeFd(sendSlots_);
    return;
  }
  sendTable_.store(table);
}

std::optional<SocketCreators::Creator> SocketCreators::datagram(std::string_view localAddr,
                                                                int localPort,
                                                                std::string_view remoteAddr,
                                                                int remotePort) const {
  auto seen = sentRecord(static_cast<const connectSlot*>(sendTable_.load()), localAddr, localPort,
                         remoteAddr, remotePort);
  if (!seen) seen = datagramRecord(datagrams_.load(), localAddr, localPort, remoteAddr, remotePort);
  if (!seen) return std::nullopt;
  return Creator{static_cast<int>(seen->pid), seen->bootNs};
}

std::optional<SocketCreators::Creator> SocketCreators::sent(std::string_view localAddr,
                                                            int localPort,
                                                            std::string_view remoteAddr,
                                                            int remotePort) const {
  const auto seen = sentRecord(static_cast<const connectSlot*>(sendTable_.load()), localAddr,
                               localPort, remoteAddr, remotePort);
  if (!seen) return std::nullopt;
  return Creator{static_cast<int>(seen->pid), seen->bootNs};
}

bool SocketCreators::fastSends() const {
  return sendTable_.load() != nullptr;
}

bool SocketCreators::fastConnects() const {
  return table_.load() != nullptr;
}

bool SocketCreators::live() const {
  return map_.load() >= 0;
}

std::optional<SocketCreators::Creator> SocketCreators::find(std::uint64_t cookie) const {
  const auto seen = lookup(map_.load(), cookie);
  if (!seen || seen->pid == 0) return std::nullopt;
  return Creator{static_cast<int>(seen->pid), seen->bootNs};
}

std::optional<SocketCreators::Creator> SocketCreators::connected(std::string_view localAddr,
                                                                 int localPort,
                                                                 std::string_view remoteAddr,
                                                                 int remotePort) const {
  const auto seen =
      connectedRecord(connects_.load(), static_cast<const connectSlot*>(table_.load()), false,
                      localAddr, localPort, remoteAddr, remotePort);
  if (!seen) return std::nullopt;
  return Creator{static_cast<int>(seen->pid), seen->bootNs};
}

SocketCreators& socketCreators() {
  static SocketCreators& index = *new SocketCreators;  // outlives every user
  return index;
}

}  // namespace tolvan::netcfg
