/*
 * Looks through the arguments for a help or version flag and prints the matching text.
 */
#include "app/program/shell/command_line.h"

#include "tolvan_identity.h"

namespace tolvan::program {

namespace {

constexpr const char* kUsage =
    "Usage: tolvan-vpn [LINK]\n"
    "       tolvan-vpn --help | --version\n"
    "\n"
    "Opens the Tolvan VPN window, or brings the running one forward. A LINK\n"
    "(tolvanvpn:// or https:// from the service's pages) is handed to the\n"
    "window. The network work is done by the system service tolvan-vpnd:\n"
    "members of the group tolvan-vpn and the user at the machine's seat may\n"
    "use it.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "See tolvan-vpn(1).\n";

}  // namespace

// The first flag found decides: for "--version --help" only the version is printed. Other
// arguments, such as a link, are passed over wherever they stand. The 0 is an exit code inside the
// optional, so a caller must test whether a value is present, not whether it is nonzero.
std::optional<int> AnswerCommandLine(const std::vector<std::string>& args, std::FILE* out) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, out);
      return 0;
    }
    if (arg == "--version") {
      std::fprintf(out, "tolvan-vpn %s\n", TOLVAN_VERSION);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace tolvan::program
