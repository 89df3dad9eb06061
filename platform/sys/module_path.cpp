/*
 * Asks the dynamic loader which loaded file covers an address and returns that file's absolute
 * folder.
 */
#include "platform/sys/module_path.h"

#include <dlfcn.h>

#include <QFileInfo>

namespace tolvan::sys {

QString moduleFolder(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

}  // namespace tolvan::sys
