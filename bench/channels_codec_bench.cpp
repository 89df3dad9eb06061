// Round trip of a connect call's arguments through the channel codec, against
// the same payload through JSON text (what the channel would cost without a
// binary codec). Prints one ratio line: baseline time / codec time.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/channels/standard_codec.h"

using namespace tolvan::channels;

namespace {

template <typename Fn>
double nanosPerRun(Fn fn, int runs) {
  fn();  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 20000;
  const std::string envelope(6000, 'e');
  ByteList seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7);

  EncodableList routes;
  nlohmann::json jsonRoutes = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) {
    routes.push_back(EncodableMap{{"app", "/usr/bin/app" + std::to_string(i)}, {"mode", "direct"}});
    jsonRoutes.push_back({{"app", "/usr/bin/app" + std::to_string(i)}, {"mode", "direct"}});
  }
  const EncodableValue args = EncodableMap{
      {"envelope", envelope}, {"seed", seed},
      {"keyId", "k-1"},       {"operationId", std::string(32, 'a')},
      {"appRoutes", routes},  {"forceV1", false},
  };
  const nlohmann::json json = {
      {"envelope", envelope},    {"seed", std::vector<int>(seed.begin(), seed.end())},
      {"keyId", "k-1"},          {"operationId", std::string(32, 'a')},
      {"appRoutes", jsonRoutes}, {"forceV1", false},
  };

  size_t sink = 0;
  const double codec = nanosPerRun(
      [&] {
        const ByteList bytes = StandardMethodCodec::encodeMethodCall({"connect", args});
        sink += StandardMethodCodec::decodeMethodCall(bytes).ok();
      },
      runs);
  const double baseline = nanosPerRun(
      [&] {
        const std::string text = nlohmann::json{{"method", "connect"}, {"args", json}}.dump();
        sink += nlohmann::json::parse(text).size();
      },
      runs);
  std::printf("channel codec round trip %.0f ns, JSON text baseline %.0f ns: %.2fx faster (%zu)\n",
              codec, baseline, baseline / codec, sink % 10);
  return 0;
}
