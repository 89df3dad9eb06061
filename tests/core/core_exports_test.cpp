// The core as the runner meets it: a library in vpn/, loaded by name, with no Qt.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(CoreLibrary, LoadsByNameAndFreesItsStrings) {
  void* core = dlopen(ORVIX_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr) << dlerror();
  auto freeString = reinterpret_cast<void (*)(char*)>(dlsym(core, "OrvixFreeString"));
  ASSERT_NE(freeString, nullptr);
  freeString(nullptr);
  char* text = static_cast<char*>(std::malloc(8));
  std::strcpy(text, "OK");
  freeString(text);
  EXPECT_EQ(dlsym(core, "OrvixNoSuchExport"), nullptr);
  EXPECT_EQ(dlsym(core, "_ZN6tolvan4core8internalEv"), nullptr);
}

TEST(CoreLibrary, DependsOnNoQt) {
  // This test program links no Qt, so any Qt library in the process came with the core.
  void* core = dlopen(ORVIX_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr);
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  bool sawCore = false;
  for (const auto& name : loaded) {
    sawCore |= name.find("liborvix_core.so") != std::string::npos;
    EXPECT_EQ(name.find("libQt"), std::string::npos) << name;
  }
  EXPECT_TRUE(sawCore);
}

}  // namespace
