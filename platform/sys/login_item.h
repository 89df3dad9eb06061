#pragma once

// Start at login: an XDG autostart entry of this user that starts a program
// with the argument "--tolvan-login".

#include <string>

namespace tolvan::sys {

class LoginItem {
 public:
  // `autostartFolder` empty: $XDG_CONFIG_HOME/autostart (~/.config/autostart).
  explicit LoginItem(std::string autostartFolder = {});

  static constexpr const char* kLoginArgument = "--tolvan-login";
  static constexpr const char* kEntryName = "TolvanVPN-Desktop.desktop";

  std::string entryPath() const;
  // True when the entry is present, not switched off, and starts `program`.
  bool enabled(const std::string& program) const;
  // Writes (atomically) or removes the entry; removing a missing entry
  // succeeds. Refuses, with the reason in `error`, to register a program file
  // that a user other than root could replace, since the window's program starts with
  // network administration rights.
  enum class Change { done, unsafeProgram, failed };
  Change setEnabled(bool enable, const std::string& program, std::string& error) const;

 private:
  std::string folder_;
};

// Why `path` could be replaced by someone other than root (it or a folder
// above it is not root's, or is writable by group or others); empty when it
// cannot.
std::string replaceableByOthers(const std::string& path);

}  // namespace tolvan::sys
