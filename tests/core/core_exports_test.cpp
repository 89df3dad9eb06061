// The core as the service meets it: a library in vpn/, loaded by name, with no Qt.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/cmd/orvix_exports.h"
#include "service/driver/orvix_core_library.h"

namespace {

// The service's slots and the core's exports must keep one signature each.
using Slots = tolvan::service::OrvixCoreExports;
// The types must match exactly, parameters and return type alike. dlsym yields an untyped pointer
// that is cast to the slot's type, so a mismatch would otherwise go unnoticed until a call passed
// its arguments wrongly.
#define SAME_SIGNATURE(name) \
  static_assert(std::is_same_v<decltype(&::name), decltype(Slots::name)>, #name)
SAME_SIGNATURE(OrvixStart);
SAME_SIGNATURE(OrvixStop);
SAME_SIGNATURE(OrvixIsRunning);
SAME_SIGNATURE(OrvixStatus);
SAME_SIGNATURE(OrvixFreeString);
SAME_SIGNATURE(OrvixPrepareStart);
SAME_SIGNATURE(OrvixStartPrepared);
SAME_SIGNATURE(OrvixRenewOwned);
SAME_SIGNATURE(OrvixStopOwned);
SAME_SIGNATURE(OrvixRenew);
SAME_SIGNATURE(OrvixState);
SAME_SIGNATURE(OrvixSetFeatures);
SAME_SIGNATURE(OrvixDiagnostics);
SAME_SIGNATURE(OrvixClearDiagnostics);
SAME_SIGNATURE(OrvixBlockedEvents);
SAME_SIGNATURE(OrvixPrepareStartWithBlockNotice);
SAME_SIGNATURE(OrvixBlockNotice);
SAME_SIGNATURE(OrvixClearBlockedEvents);
SAME_SIGNATURE(OrvixSetAppRoutes);
SAME_SIGNATURE(OrvixAppRoutesStatus);
SAME_SIGNATURE(OrvixQualityMetrics);
#undef SAME_SIGNATURE

TEST(CoreLibrary, LoadsByNameAndFreesItsStrings) {
  // RTLD_NOW resolves the library's functions during the load, so an unresolved one fails here
  // instead of at its first call. RTLD_LOCAL keeps its symbols out of the lookups of libraries
  // loaded later.
  void* core = dlopen(ORVIX_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr) << dlerror();
  auto freeString = reinterpret_cast<void (*)(char*)>(dlsym(core, "OrvixFreeString"));
  ASSERT_NE(freeString, nullptr);
  // Null must be accepted as a no-op. The text after it comes from malloc, so the export has to
  // release with the matching free.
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
        // The name is copied into a string of its own, and returning 0 lets the walk go on; any
        // other value would end it at the first library.
        static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  // Guards against an empty success: if the walk had missed the core, finding no Qt library would
  // prove nothing.
  bool sawCore = false;
  for (const auto& name : loaded) {
    sawCore |= name.find("liborvix_core.so") != std::string::npos;
    EXPECT_EQ(name.find("libQt"), std::string::npos) << name;
  }
  EXPECT_TRUE(sawCore);
}

// The 21 exports bound by name, as the service binds them.
struct Exports {
  using Text = const char*;
  void* core = nullptr;
  char* (*OrvixPrepareStart)(Text, Text, int);
  char* (*OrvixPrepareStartWithBlockNotice)(Text, Text, int, Text);
  char* (*OrvixStartPrepared)(Text, Text, Text, Text, Text);
  char* (*OrvixStopOwned)(Text);
  char* (*OrvixBlockNotice)(Text, Text);
  void (*OrvixSetFeatures)(Text, int);
  char* (*OrvixStart)(Text, Text, Text, Text);
  void (*OrvixStop)();
  int (*OrvixIsRunning)();
  char* (*OrvixRenew)(Text, Text);
  char* (*OrvixRenewOwned)(Text, Text, Text, Text, int);
  int (*OrvixState)();
  char* (*OrvixStatus)();
  char* (*OrvixDiagnostics)();
  char* (*OrvixQualityMetrics)();
  void (*OrvixClearDiagnostics)();
  char* (*OrvixBlockedEvents)();
  void (*OrvixClearBlockedEvents)();
  char* (*OrvixSetAppRoutes)(Text);
  char* (*OrvixAppRoutesStatus)();
  void (*OrvixFreeString)(char*);

  // F is deduced from the slot, so the symbol is cast to exactly the type the member declares. A
  // missing name is reported and leaves the slot null, which must then not be called.
  template <class F>
  void bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(core, name));
    EXPECT_NE(slot, nullptr) << name;
  }

  // ASSERT macros cannot be used in a constructor, so a failed load is merely recorded here. A
  // test that creates this object must therefore check core before its first call.
  Exports() {
    core = dlopen(ORVIX_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(core, nullptr) << dlerror();
// Using the one name for both the slot and the symbol text means that a slot cannot be bound to
// another export by a typing slip.
#define BIND(name) bind(name, #name)
    BIND(OrvixPrepareStart);
    BIND(OrvixPrepareStartWithBlockNotice);
    BIND(OrvixStartPrepared);
    BIND(OrvixStopOwned);
    BIND(OrvixBlockNotice);
    BIND(OrvixSetFeatures);
    BIND(OrvixStart);
    BIND(OrvixStop);
    BIND(OrvixIsRunning);
    BIND(OrvixRenew);
    BIND(OrvixRenewOwned);
    BIND(OrvixState);
    BIND(OrvixStatus);
    BIND(OrvixDiagnostics);
    BIND(OrvixQualityMetrics);
    BIND(OrvixClearDiagnostics);
    BIND(OrvixBlockedEvents);
    BIND(OrvixClearBlockedEvents);
    BIND(OrvixSetAppRoutes);
    BIND(OrvixAppRoutesStatus);
    BIND(OrvixFreeString);
#undef BIND
  }

  // Takes a reply and frees it the way the service must.
  std::string take(char* reply) {
    EXPECT_NE(reply, nullptr);
    std::string text = reply ? reply : "";
    // Released through the library's own export, not with free, so that the side that allocated
    // the reply also frees it. A null reply has already failed the check and is still passed on,
    // which the export accepts.
    OrvixFreeString(reply);
    return text;
  }
};

// The calls form one sequence and their order matters, because the core keeps its state between
// them. Opening the library again in the same process gives the same loaded copy, so an operation
// left open here would also be met by a later test.
TEST(CoreLibrary, AnswersEveryExportWithoutAnEngine) {
  Exports x;
  ASSERT_NE(x.core, nullptr);
  const char* id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(x.OrvixIsRunning(), 0);
  EXPECT_EQ(x.OrvixState(), 0);
  EXPECT_EQ(x.take(x.OrvixStatus()), R"({"error":"","running":false})");
  EXPECT_EQ(x.take(x.OrvixQualityMetrics()), R"({"live":false})");
  EXPECT_EQ(x.take(x.OrvixAppRoutesStatus()), "off");
  EXPECT_EQ(x.take(x.OrvixBlockedEvents()), "[]");
  x.OrvixClearBlockedEvents();
  x.OrvixClearDiagnostics();
  EXPECT_EQ(x.take(x.OrvixDiagnostics()), "");
  // Null and an empty JSON list are different requests: null is stored, while "[]" is refused as
  // an error.
  EXPECT_EQ(x.take(x.OrvixSetAppRoutes(nullptr)), "OK stored (no tunnel yet)");
  EXPECT_TRUE(x.take(x.OrvixSetAppRoutes("[]")).starts_with("ERR app routes: "));
  EXPECT_EQ(x.take(x.OrvixRenew(nullptr, nullptr)), "ERR orvix: unknown original operation");
  EXPECT_EQ(x.take(x.OrvixBlockNotice(nullptr, nullptr)),
            R"({"schema_version":1,"supported":false,"events":[],"native_notice_producer":false})");
  x.OrvixStop();
  x.OrvixSetFeatures(nullptr, 0);

  // This id has the right length and differs from the accepted one below just in its capital A to
  // F, so ids must be lower-case hex.
  EXPECT_EQ(x.take(x.OrvixPrepareStart("0123456789ABCDEF0123456789abcdef", "", 0)),
            "ERR orvix: original operation id required");
  EXPECT_EQ(x.take(x.OrvixPrepareStart(nullptr, nullptr, 0)),
            "ERR orvix: original operation id required");
  // Preparing reserves the core without starting it: both state queries still answer 0, yet a
  // second prepare under another valid id is turned away as already running.
  EXPECT_EQ(x.take(x.OrvixPrepareStart(id, "", 0)), "OK");
  EXPECT_EQ(x.OrvixIsRunning(), 0);
  EXPECT_EQ(x.OrvixState(), 0);
  EXPECT_EQ(
      x.take(x.OrvixPrepareStartWithBlockNotice("fedcba9876543210fedcba9876543210", "", 0, "{}")),
      "ERR orvix: already running or stopping");
  // A stopped id is spent. It can be neither prepared nor started again, but stopping it once more
  // still answers OK, so a caller may repeat a stop whose answer it lost. An id that was never
  // prepared gets an error instead.
  EXPECT_EQ(x.take(x.OrvixStopOwned(id)), "OK");
  EXPECT_EQ(x.take(x.OrvixPrepareStart(id, "", 0)), "ERR orvix: unknown original operation");
  EXPECT_EQ(x.take(x.OrvixStartPrepared(id, "", "", "", nullptr)),
            "ERR orvix: unknown original operation");
  EXPECT_EQ(x.take(x.OrvixStopOwned(id)), "OK");
  EXPECT_EQ(x.take(x.OrvixStopOwned("ffffffffffffffffffffffffffffffff")),
            "ERR orvix: unknown original operation");

  // This build has no tunnel engine: a start fails with the engine's error
  // and leaves nothing current.
  const char* next = "11111111111111111111111111111111";
  EXPECT_EQ(x.take(x.OrvixPrepareStart(next, "", 0)), "OK");
  std::string reply = x.take(x.OrvixStartPrepared(next, "{}", "", "{}", nullptr));
  EXPECT_TRUE(reply.starts_with("ERR orvix: ")) << reply;
  EXPECT_EQ(x.OrvixIsRunning(), 0);
  EXPECT_TRUE(x.take(x.OrvixStart("{}", "", "{}", "")).starts_with("ERR orvix: "));
  // That this prepare succeeds shows the failed starts above released their hold on the core. A
  // prepared operation that has not been started cannot be renewed, and the final stop clears it
  // away.
  EXPECT_EQ(x.take(x.OrvixPrepareStart("22222222222222222222222222222222", "", 0)), "OK");
  EXPECT_EQ(x.take(x.OrvixRenewOwned("22222222222222222222222222222222", "", "", "", 0)),
            "ERR orvix: unknown original operation");
  EXPECT_EQ(x.take(x.OrvixStopOwned("22222222222222222222222222222222")), "OK");
}

// Independent of the core's own helpers: well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: c3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 80 matches no pattern and gets 0, which is refused on the next
    // line, as is a sequence cut off by the end of the text.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 1f for two bytes, 0f for three, 07 for
    // four. For c3 a9 that leaves 3, and the loop below makes 3 << 6 | 29 hex, which is U+00E9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. c0 80
    // decodes to 0, below 0x80, and so is refused as overlong.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Every reply is UTF-8 whatever bytes the caller passes.
TEST(CoreLibrary, EveryReplyIsUtf8ForAnyInput) {
  Exports x;
  ASSERT_NE(x.core, nullptr);
  // The fixed seed makes every run produce the same inputs, so a failing round can be repeated.
  std::mt19937 random(16);
  const std::string seed32 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  const std::vector<std::string> crafted = {"\xff",
                                            "\xff\xfe{",
                                            "{\"a\":\"\xff\"}",
                                            "{\"payload\":\"\xc3\"}",
                                            "{\"\xe2\x82\":1}",
                                            std::string(23, 'a') + "\xC3\xA9",
                                            "{\"payload\":\"/w==\",\"key_id\":\"\xff\"}",
                                            "[\x01\xff]"};
  auto text = [&](int round) {
    // A round asks for texts with three successive numbers, so exactly one of its a, b and c is a
    // crafted case and the other two are random.
    if (round % 3 == 0) return crafted[random() % crafted.size()];
    std::string out(random() % 48, '\0');
    // Values run from 1 to 255. A zero byte would end the text early once it is passed as a C
    // string.
    for (char& c : out) c = static_cast<char>(1 + random() % 255);
    return out;
  };
  auto expectUtf8 = [&](char* reply, const char* name) {
    const std::string got = x.take(reply);
    EXPECT_TRUE(validUtf8(got)) << name << ": " << got;
  };
  for (int round = 0; round < 150; ++round) {
    const std::string a = text(round), b = text(round + 1), c = text(round + 2);
    // 32 hex digits and the terminator. The number is padded with zeros and differs in each round,
    // since an id that has been stopped is not accepted again.
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x5000 + round);
    expectUtf8(x.OrvixPrepareStart(a.c_str(), b.c_str(), 0), "OrvixPrepareStart");
    expectUtf8(x.OrvixPrepareStartWithBlockNotice(id, a.c_str(), 1, b.c_str()),
               "OrvixPrepareStartWithBlockNotice");
    expectUtf8(x.OrvixBlockNotice(id, c.c_str()), "OrvixBlockNotice");
    expectUtf8(x.OrvixStartPrepared(id, a.c_str(), round % 2 ? seed32.c_str() : b.c_str(),
                                    c.c_str(), a.c_str()),
               "OrvixStartPrepared");
    expectUtf8(x.OrvixRenewOwned(id, a.c_str(), b.c_str(), c.c_str(), 0), "OrvixRenewOwned");
    // Odd rounds stop the id prepared above, while even rounds send arbitrary bytes, so both kinds
    // of argument reach the reply.
    expectUtf8(x.OrvixStopOwned(round % 2 ? id : a.c_str()), "OrvixStopOwned");
    x.OrvixSetFeatures(a.c_str(), 1);
    expectUtf8(x.OrvixStart(b.c_str(), seed32.c_str(), c.c_str(), a.c_str()), "OrvixStart");
    expectUtf8(x.OrvixRenew(a.c_str(), b.c_str()), "OrvixRenew");
    expectUtf8(x.OrvixSetAppRoutes(a.c_str()), "OrvixSetAppRoutes");
    expectUtf8(x.OrvixStatus(), "OrvixStatus");
    expectUtf8(x.OrvixDiagnostics(), "OrvixDiagnostics");
    expectUtf8(x.OrvixQualityMetrics(), "OrvixQualityMetrics");
    expectUtf8(x.OrvixBlockedEvents(), "OrvixBlockedEvents");
    expectUtf8(x.OrvixAppRoutesStatus(), "OrvixAppRoutesStatus");
    x.OrvixStop();
  }
  EXPECT_EQ(x.OrvixIsRunning(), 0);
}

// The process's resident peak since the last reset, in KiB.
long residentPeakKiB() {
  std::ifstream status("/proc/self/status");
  // The six characters of the label are cut off; stol then skips the blanks and stops before the
  // unit. Without such a line the answer is -1.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Sets the resident peak back to what is resident now.
void resetResidentPeak() {
  // Writing 5 asks Linux to reset the peak. The temporary stream is destroyed at the end of the
  // statement, which flushes the write before the next reading is taken.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A profile over the size limit is refused by size, and before it is copied:
// neither its reply nor its cost depends on what the 64 MiB hold. Texts of
// the other arguments are cut where the limits refuse them alike.
TEST(CoreLibrary, OversizedArgumentsAreRefusedBySizeWithoutACopy) {
  Exports x;
  ASSERT_NE(x.core, nullptr);
  // The wrapping adds 12 bytes before the 64 MiB and 2 after, so the size quoted in the reply is
  // 67108864 + 14 = 67108878. The 2 bytes on the other side are the "{}" passed there.
  const std::string huge = R"({"payload":")" + std::string(64 << 20, 'A') + R"("})";
  const std::string expected = "ERR orvix: profile rejected: ORVIX profile too large (envelope " +
                               std::to_string(huge.size()) + " bytes, roots 2 bytes)";
  const std::string hugeRoots =
      "ERR orvix: profile rejected: ORVIX profile too large (envelope 2 bytes, roots " +
      std::to_string(huge.size()) + " bytes)";
  const char* seed = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
  const char* id = "7777777777777777777777777777777a";
  // The operation stays prepared through the calls below, so those that name this id reach the
  // core with a current one. It is stopped at the end of the test.
  ASSERT_EQ(x.take(x.OrvixPrepareStart(id, "", 0)), "OK");
  const char* h = huge.c_str();
  struct Call {
    const char* name;
    std::function<char*()> call;
    std::string expected;
  };
  const std::vector<Call> calls = {
      {"OrvixStart", [&] { return x.OrvixStart(h, seed, "{}", ""); }, expected},
      {"OrvixStart roots", [&] { return x.OrvixStart("{}", seed, h, ""); }, hugeRoots},
      {"OrvixStartPrepared", [&] { return x.OrvixStartPrepared(id, h, seed, "{}", ""); }, expected},
      {"OrvixRenew", [&] { return x.OrvixRenew(h, "{}"); }, expected},
      {"OrvixRenewOwned", [&] { return x.OrvixRenewOwned(id, h, "{}", "", 0); }, expected},
      {"OrvixPrepareStart id", [&] { return x.OrvixPrepareStart(h, "", 0); },
       "ERR orvix: original operation id required"},
      {"OrvixStopOwned id", [&] { return x.OrvixStopOwned(h); },
       "ERR orvix: original operation id required"},
  };
  for (const Call& c : calls) {
    // The first answer of a kind may set up state of its own: measure the second.
    for (int round = 0; round < 2; ++round) {
      const long before = residentPeakKiB();
      // The peak never falls by itself, and building the huge text has already raised it. Without
      // the reset, a copy made by the call could stay below the old peak and go unseen.
      resetResidentPeak();
      const long base = residentPeakKiB();
      const std::string reply = x.take(c.call());
      const long grown = residentPeakKiB() - base;
      EXPECT_EQ(reply, c.expected) << c.name;
      // A reading of -1 means the peak is not available, and the cost check is then skipped.
      // Otherwise one copy of the text would add about 65536 KiB, far over the limit of 256, which
      // leaves room for small allocations.
      if (round == 1 && before > 0) {
        EXPECT_LT(grown, 256) << c.name << ": the peak grew by " << grown << " KiB";
      }
    }
  }
  // Setting a huge grant keeps it refused as too large, without the copy.
  resetResidentPeak();
  const long base = residentPeakKiB();
  x.OrvixSetFeatures(h, 0);
  EXPECT_LT(residentPeakKiB() - base, 256);
  EXPECT_EQ(x.take(x.OrvixStopOwned(id)), "OK");
}

TEST(CoreLibrary, ExportsOnlyTheCInterface) {
  // A lookup through this handle searches the library and the libraries it depends on, so null
  // means that neither offers the name.
  void* core = dlopen(ORVIX_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr);
  // Neither the core's own classes nor C++ library template instances.
  EXPECT_EQ(dlsym(core, "_ZN5orvix5Error3NewENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"),
            nullptr);
  EXPECT_EQ(dlsym(core, "_ZNSt19_Sp_make_shared_tag5_S_tiEv"), nullptr);
}

}  // namespace
