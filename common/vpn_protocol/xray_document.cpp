#include "common/vpn_protocol/xray_document.h"

#include <arpa/inet.h>

#include <set>
#include <string_view>
#include <vector>

#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn::xray {

namespace {

using Json = nlohmann::ordered_json;

const std::string kFiles =
    " is not allowed in an Xray configuration: it would use files on this computer";

std::string shown(const std::string& name) {
  return config_lines::shownName(name);
}

// A key as the engine's JSON decoder matches it to a field: letter case
// does not count, and the Kelvin sign and the long s stand for k and s.
std::string folded(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The member the engine reads for `name` (given in lower case); none when
// the object has no such member.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (folded(it.key()) == name) return &*it;
  }
  return nullptr;
}

// The first answer `visit` gives for an object anywhere in `root`; walked
// with a list, not recursion, so depth costs no stack.
template <typename Visit>
std::optional<std::string> firstInObjects(const Json& root, Visit visit) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_array()) {
      for (const Json& item : *value) pending.push_back(&item);
      continue;
    }
    if (!value->is_object()) continue;
    if (auto answer = visit(*value)) return answer;
    for (const Json& member : *value) pending.push_back(&member);
  }
  return std::nullopt;
}

// Two keys of one object that the engine reads as one field: it takes the
// last, this check might look at the other.
std::optional<std::string> foldedTwin(const Json& root) {
  return firstInObjects(root, [](const Json& object) -> std::optional<std::string> {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!keys.insert(folded(it.key())).second) {
        return "the key " + shown(it.key()) +
               " appears twice in one object of the Xray configuration";
      }
    }
    return std::nullopt;
  });
}

// A value the engine lower-cases before it compares it: plain ASCII only,
// since its lower-casing maps some other letters to ASCII ones.
bool isWord(const Json& value, std::string_view word) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return folded(text) == word;
}

// A log target is the engine's own output ("" or absent) or "none".
bool writesLog(const Json& log, const char* key) {
  const Json* it = member(log, key);
  if (it == nullptr || it->is_null()) return false;
  return !(it->is_string() && (it->get_ref<const std::string&>().empty() ||
                               it->get_ref<const std::string&>() == "none"));
}

// The first member anywhere in `root` whose key names a file or a unix
// socket.
std::optional<std::string> fileMember(const Json& root) {
  return firstInObjects(root, [](const Json& object) -> std::optional<std::string> {
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string key = folded(it.key());
      if (key == "certificatefile" || key == "keyfile" || key == "masterkeylog" ||
          key == "dssettings" || key == "domainsocketsettings" || key == "fallbacks") {
        return shown(it.key()) + kFiles;
      }
      if (key == "network" && (isWord(*it, "domainsocket") || isWord(*it, "ds"))) {
        return "network " + shown(it->get<std::string>()) + kFiles;
      }
    }
    return std::nullopt;
  });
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
  if (auto twin = foldedTwin(document)) return twin;
  for (const char* port : {"api", "metrics"}) {
    if (member(document, port) != nullptr) {
      return std::string(port) +
             " is not allowed in an Xray configuration: it would open a control port";
    }
  }
  if (const Json* log = member(document, "log"); log != nullptr && log->is_object()) {
    for (const char* key : {"access", "error"}) {
      if (writesLog(*log, key)) return "log." + std::string(key) + kFiles;
    }
  }
  if (auto file = fileMember(document)) return file;
  for (const char* lists : {"routing", "dns"}) {
    if (const Json* it = member(document, lists)) {
      if (auto file = externalRuleFile(*it)) return file;
    }
  }
  const Json* inbounds = member(document, "inbounds");
  if (inbounds == nullptr || inbounds->is_null()) return std::nullopt;
  if (!inbounds->is_array()) return "the inbounds of the Xray configuration are not a list";
  for (const Json& inbound : *inbounds) {
    if (!inbound.is_object()) return "an inbound of the Xray configuration is not an object";
    const Json* tag = member(inbound, "tag");
    if (tag != nullptr && *tag == "api") {
      return "the api inbound is not allowed in an Xray configuration: it would open a control "
             "port";
    }
    const Json* listen = member(inbound, "listen");
    // Without one the engine listens on every address.
    if (listen == nullptr || !listen->is_string() ||
        !isLoopbackLiteral(listen->get<std::string>())) {
      return "an inbound of the Xray configuration listens beyond this computer: only 127.0.0.1 "
             "or ::1 are allowed";
    }
  }
  return std::nullopt;
}

}  // namespace tolvan::vpn::xray
