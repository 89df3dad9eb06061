#pragma once

// The programs a user can start, for per-application split tunnelling: the
// desktop entries of the application folders, then the running programs,
// each with a label, and a program's icon as PNG. Nothing is cached: every
// call looks at the computer again. Thread-safe (no GUI objects).

#include <optional>
#include <string>
#include <vector>

#include "platform/channels/encodable_value.h"

namespace tolvan::program {

struct ProgramSources {
  // Searched in order; the first to list a program decides its label: the
  // system's folders ($XDG_DATA_DIRS/applications) before the user's.
  std::vector<std::string> applicationFolders;
  // Icon theme bases ($XDG_DATA_HOME/icons, $XDG_DATA_DIRS/icons) and the
  // flat pixmap folders.
  std::vector<std::string> iconFolders;
  std::vector<std::string> pixmapFolders;
  // Where running processes are listed; empty: none.
  std::string procRoot;
  // Folders an Exec program name is looked up in ($PATH).
  std::vector<std::string> searchPath;

  static ProgramSources ofThisSystem();
};

struct ProgramRecord {
  std::string path;
  std::string label;
  std::string icon;  // the desktop entry's Icon value; empty for running programs
};

// Larger icon files are not read.
inline constexpr long kMaxIconFileBytes = 4L << 20;

// At most this many entries of one folder tree are looked at.
inline constexpr int kMaxFolderEntries = 4000;

// Ordered by path (the key; Linux paths are case-sensitive).
std::vector<ProgramRecord> ListPrograms(const ProgramSources& sources);
channels::EncodableValue LaunchablePrograms(const ProgramSources& sources);

bool IsExcludedProgram(const std::string& label, const std::string& path);

// PNG bytes of the program's icon at size × size, or nullopt. An icon file
// is read only from the icon and pixmap folders of `sources`.
std::optional<channels::ByteList> ProgramIconPng(const std::string& path, int size,
                                                 const ProgramSources& sources);

}  // namespace tolvan::program
