#pragma once

// The save dialog: asks the user where to write a file.

#include <memory>
#include <string>

namespace tolvan::sys {

struct SaveChoice {
  enum class Kind { chosen, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::string path;  // when chosen: an absolute path in an existing folder
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Modal; proposes `fileName`, offers all files, and asks before replacing
  // an existing file.
  virtual SaveChoice ask(const std::string& fileName) = 0;
};

// Qt's file dialog; needs a QApplication (it fails without one).
std::unique_ptr<SaveDialog> makeQtSaveDialog();

}  // namespace tolvan::sys
