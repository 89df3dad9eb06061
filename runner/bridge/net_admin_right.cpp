/*
 * Asks the kernel whether the calling thread may administer the network, and words the advice for
 * when it may not, around a program path the caller passes in.
 */
#include "runner/bridge/net_admin_right.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace tolvan::runner {

bool HoldsNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The 64 capability bits come in two 32-bit words: CAP_NET_ADMIN is bit 12, so word 0 and mask
  // 0x1000. The effective set is the one tested, so a right that is merely permitted does not
  // count.
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::string NetAdminMissingText(const std::filesystem::path& program) {
  const std::string file = program.empty() ? std::string("tolvan_vpn") : program.string();
  return "Tolvan VPN was started without network administration rights (CAP_NET_ADMIN), "
         "so it cannot set up the tunnel's adapter, routes and filters. Start it as root "
         "(for example with sudo), or give the program the right once with: sudo setcap "
         "cap_net_admin+ep " +
         file + " and start it again.";
}

std::filesystem::path OwnProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace tolvan::runner
