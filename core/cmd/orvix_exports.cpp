#include "core/cmd/orvix_exports.h"

#include <cstdlib>

extern "C" void OrvixFreeString(char* text) {
  std::free(text);
}
