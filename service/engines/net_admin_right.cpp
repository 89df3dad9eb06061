#include "service/engines/net_admin_right.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace tolvan::service {

bool HoldsNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::string NetAdminMissingText(const std::filesystem::path& program) {
  const std::string file = program.empty() ? std::string("tolvan-vpnd") : program.string();
  // Never a file capability for the window: a window with the right would
  // load code from folders its user can write into a privileged process.
  return "TolvanVPN cannot set up the tunnel's adapter, routes and filters: " + file +
         " runs without network administration rights (CAP_NET_ADMIN). Start the TolvanVPN "
         "service as root, with: sudo systemctl restart tolvan-vpnd";
}

std::filesystem::path OwnProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace tolvan::service
