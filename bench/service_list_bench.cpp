// The service list answer from its text to the app's service records: the
// depth-limited decode and one read per entry, against nlohmann-json's plain
// parse of the same text. Prints one line per size; the ratio staying level
// from ten thousand to a million entries is what shows the cost is linear.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/models/active_services.h"
#include "common/json/json_decode.h"

namespace {

// What the server sends for each service, with the nested records it may carry.
std::string serviceEntry(size_t i) {
  const std::string id = std::to_string(1000 + i);
  return R"({"id":)" + id + R"(,"service_tier":"personal","vpn_tier":"personal",)" +
         R"("location":"Frankfurt-)" + std::to_string(i % 9) + R"(","server_region":"eu",)" +
         R"("flag":"DE","label":"Home )" + id + R"(","ipv4_enabled":true,)" +
         R"("dns_servers":["10.203.0.1"],"country_names":[{"lang":"en","name":"Germany"}],)" +
         R"("protocols":[{"id":"wireguard","name":"WireGuard"}],"split_tunneling":false})";
}

std::string serviceList(size_t entries) {
  std::string text = R"({"status":"success","data":[)";
  for (size_t i = 0; i < entries; ++i) {
    if (i) text += ',';
    text += serviceEntry(i);
  }
  return text + "]}";
}

template <typename Fn>
double bestSeconds(Fn fn, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument caps the sizes run (a quick look in a debug build).
  const size_t most = argc > 1 ? std::stoul(argv[1]) : size_t{1'000'000};
  for (const size_t entries : {size_t{10'000}, size_t{1'000'000}}) {
    if (entries > most) break;
    const std::string text = serviceList(entries);
    const int runs = entries > 100'000 ? 2 : 10;
    size_t sink = 0;
    const double plain =
        bestSeconds([&] { sink += nlohmann::json::parse(text)["data"].size(); }, runs);
    const double ours = bestSeconds(
        [&] {
          const auto body = orvix::json::Decode<nlohmann::json>(text);
          const auto list = tolvan::models::readServiceList(body["data"], true);
          sink += list ? list->size() : 0;
        },
        runs);
    if (sink != entries * runs * 2) {
      std::fprintf(stderr, "service list bench: %zu records read, %zu expected\n", sink,
                   entries * runs * 2);
      return 1;
    }
    std::printf(
        "service list of %zu entries (%.1f MB): decode and read %.0f entries/s, plain JSON parse "
        "%.0f entries/s: %.2fx the plain parse's time\n",
        entries, text.size() / 1e6, entries / ours, entries / plain, ours / plain);
    std::fflush(stdout);
  }
  return 0;
}
