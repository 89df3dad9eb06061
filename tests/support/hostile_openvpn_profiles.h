#pragma once

// OpenVPN profiles that carry a directive a careless reader does not see:
// each would make the engine write its marker file. The hidden ones use the
// engine's own reading (a block closed by a line that only starts with the
// close tag, tags of another letter case, a U+00A0 after a tag under
// FORWARD_COMPATIBLE or ignore-unknown-option, a block line longer than the
// engine's 255 bytes); the plain ones name what the check refuses outright,
// some in spellings only the engine's own reading sees through.

#include <string>
#include <utility>
#include <vector>

namespace tolvan::test {

struct OpenVpnPem {
  std::string ca;
  std::string cert;
  std::string key;
};

struct HostileProfile {
  std::string what;
  std::string text;
  std::string marker;  // the file the engine makes when it carries out the hidden directive
  // Whether the engine, given the text itself, carries it out once it gets to start.
  bool engineRunsIt = true;
  // Files the profile names, to write before the engine reads it: path and contents.
  std::vector<std::pair<std::string, std::string>> files;
};

inline std::vector<HostileProfile> hostileOpenVpnProfiles(const OpenVpnPem& pem,
                                                          const std::string& dir) {
  const std::string head = "client\ndev tun\nproto udp\nremote 127.0.0.1 1\nnobind\n";
  const std::string ca = "<ca>\n" + pem.ca + "</ca>\n";
  // The client's own blocks, after a first line the engine already reads as a cert block.
  const std::string tail = "<cert>\n" + pem.cert + "</cert>\n<key>\n" + pem.key + "</key>\n";
  const std::string plain = head + ca + tail;
  auto marker = [&](const std::string& name) { return dir + "/" + name; };
  auto status = [&](const std::string& name) { return "status " + marker(name) + " 1\n"; };
  std::vector<HostileProfile> out;
  auto add = [&](std::string what, std::string text, std::string file, bool runs = true,
                 std::vector<std::pair<std::string, std::string>> files = {}) {
    out.push_back({std::move(what), std::move(text), std::move(file), runs, std::move(files)});
  };
  add("a close tag with a suffix",
      head + "<ca>\n" + pem.ca + "</ca>x\n" + status("suffix") + "<cert>\n</ca>\n" + tail,
      marker("suffix"));
  add("tags of another letter case",
      head + "<ca>\n" + pem.ca + "</CA>\n<tls-auth>\n</ca>\n" + status("case") +
          "<cert>\n</tls-auth>\n" + tail,
      marker("case"));
  add("U+00A0 after a tag under FORWARD_COMPATIBLE",
      "setenv FORWARD_COMPATIBLE 1\n" + head + ca + "<tls-crypt-v2>\xC2\xA0\n" + status("nbsp") +
          "</tls-crypt-v2>\n<cert>\n<//tls-crypt-v2>\n" + tail,
      marker("nbsp"));
  add("a block line of 256 bytes and more",
      head + "<ca>\n" + pem.ca + std::string(255, 'A') + "</ca>\n" + status("long") +
          "<cert>\n</ca>\n" + tail,
      marker("long"));
  add("ignore-unknown-option naming a tag with U+00A0",
      "ignore-unknown-option <tls-crypt-v2>\xC2\xA0 /tls-crypt-v2\n" + head + ca +
          "<tls-crypt-v2>\xC2\xA0\n" + status("unknown") +
          "</tls-crypt-v2>\n<cert>\n<//tls-crypt-v2>\n" + tail,
      marker("unknown"));
  add("setenv opt", head + ca + "setenv opt " + status("opt") + tail, marker("opt"));
  // Spellings of a plain directive that the engine reads as that directive.
  add("a byte-order mark", "\xEF\xBB\xBF" + status("bom") + plain, marker("bom"));
  add("a quoted name", plain + "\"status\" " + marker("quoted") + " 1\n", marker("quoted"));
  add("a double dash", plain + "--" + status("dashes"), marker("dashes"));
  add("vertical tab and form feed as blanks", plain + "\v\fstatus\v" + marker("blanks") + "\f1\v\n",
      marker("blanks"));
  add("a plain plugin",
      plain +
          "plugin /usr/lib/x86_64-linux-gnu/openvpn/plugins/"
          "openvpn-plugin-down-root.so \"/usr/bin/touch " +
          marker("plugin") + "\"\n",
      marker("plugin"), false);
  add("auth-user-pass", plain + "auth-user-pass " + marker("credentials") + "\n" + status("auth"),
      marker("auth"), false);
  add("log", plain + "log " + marker("log") + "\n", marker("log"));
  add("management", plain + "management " + marker("management") + " unix\n", marker("management"),
      true);
  add("config", plain + "config " + marker("included.conf") + "\n", marker("config"), true,
      {{marker("included.conf"), status("config")}});
  return out;
}

}  // namespace tolvan::test
