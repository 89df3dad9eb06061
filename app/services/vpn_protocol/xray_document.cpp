#include "app/services/vpn_protocol/xray_document.h"

#include <arpa/inet.h>

#include <vector>

#include "app/services/vpn_protocol/config_lines.h"

namespace tolvan::vpn::xray {

namespace {

using models::Json;

const std::string kFiles =
    " is not allowed in an Xray configuration: it would use files on this computer";

std::string shown(const std::string& name) {
  return config_lines::shownName(name);
}

// A log target is the engine's own output ("" or absent) or "none".
bool writesLog(const Json& log, const char* key) {
  const auto it = log.find(key);
  if (it == log.end() || it->is_null()) return false;
  return !(it->is_string() && (it->get_ref<const std::string&>().empty() ||
                               it->get_ref<const std::string&>() == "none"));
}

// The first member anywhere in `root` whose key names a file or a unix
// socket; walked with a list, not recursion, so depth costs no stack.
std::optional<std::string> fileMember(const Json& root) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_array()) {
      for (const Json& item : *value) pending.push_back(&item);
      continue;
    }
    if (!value->is_object()) continue;
    for (auto it = value->begin(); it != value->end(); ++it) {
      const std::string& key = it.key();
      if (key == "certificateFile" || key == "keyFile" || key == "dsSettings" ||
          key == "domainsocketSettings" || key == "fallbacks") {
        return shown(key) + kFiles;
      }
      if (key == "network" && it->is_string() &&
          (it->get_ref<const std::string&>() == "domainsocket" ||
           it->get_ref<const std::string&>() == "ds")) {
        return "network " + shown(it->get<std::string>()) + kFiles;
      }
      pending.push_back(&*it);
    }
  }
  return std::nullopt;
}

// Rule lists name files of their own with "ext:file:tag".
std::optional<std::string> externalRuleFile(const Json& root) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      if (text.rfind("ext:", 0) == 0 || text.rfind("ext-domain:", 0) == 0 ||
          text.rfind("ext-ip:", 0) == 0) {
        return "the rule " + shown(text) + kFiles;
      }
    } else if (value->is_structured()) {
      for (const Json& item : *value) pending.push_back(&item);
    }
  }
  return std::nullopt;
}

}  // namespace

bool isLoopbackLiteral(const std::string& address) {
  if (address.find('\0') != std::string::npos) return false;
  in_addr four{};
  if (inet_pton(AF_INET, address.c_str(), &four) == 1) {
    return (ntohl(four.s_addr) >> 24) == 127;
  }
  return address == "::1";
}

std::optional<std::string> documentRefusal(const Json& document) {
  if (!document.is_object()) return "not an Xray configuration";
  for (const char* port : {"api", "metrics"}) {
    if (document.contains(port)) {
      return std::string(port) +
             " is not allowed in an Xray configuration: it would open a control port";
    }
  }
  if (const auto log = document.find("log"); log != document.end() && log->is_object()) {
    for (const char* key : {"access", "error"}) {
      if (writesLog(*log, key)) return "log." + std::string(key) + kFiles;
    }
  }
  if (auto file = fileMember(document)) return file;
  for (const char* lists : {"routing", "dns"}) {
    if (const auto it = document.find(lists); it != document.end()) {
      if (auto file = externalRuleFile(*it)) return file;
    }
  }
  const auto inbounds = document.find("inbounds");
  if (inbounds == document.end() || inbounds->is_null()) return std::nullopt;
  if (!inbounds->is_array()) return "the inbounds of the Xray configuration are not a list";
  for (const Json& inbound : *inbounds) {
    if (!inbound.is_object()) return "an inbound of the Xray configuration is not an object";
    const auto tag = inbound.find("tag");
    if (tag != inbound.end() && *tag == "api") {
      return "the api inbound is not allowed in an Xray configuration: it would open a control "
             "port";
    }
    const auto listen = inbound.find("listen");
    // Without one the engine listens on every address.
    if (listen == inbound.end() || !listen->is_string() ||
        !isLoopbackLiteral(listen->get<std::string>())) {
      return "an inbound of the Xray configuration listens beyond this computer: only 127.0.0.1 "
             "or ::1 are allowed";
    }
  }
  return std::nullopt;
}

}  // namespace tolvan::vpn::xray
