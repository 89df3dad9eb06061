// The control pipe's line assembler over 64 MiB of mixed request lines, in
// pipe-sized chunks, against a memchr split of the same bytes that copies
// and checks each line as the assembler does.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/services/cli_control_protocol.h"
#include "common/text/utf8.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Short requests, medium ones with non-ASCII text, and a few long profiles.
std::string mixedLines(std::size_t total) {
  std::mt19937 random(7);
  std::string out;
  out.reserve(total + 70000);
  while (out.size() < total) {
    const unsigned pick = random() % 100;
    if (pick < 70) {
      out += "{\"id\":" + std::to_string(random()) + ",\"method\":\"status\"}\n";
    } else if (pick < 97) {
      out += "{\"id\":\"c\",\"method\":\"connect\",\"params\":{\"service\":\"Zürich ";
      out += std::string(random() % 400, 'z');
      out += "\",\"wait\":true}}\r\n";
    } else {
      out += "{\"method\":\"connect\",\"params\":{\"config_text\":\"";
      out += std::string(20000 + random() % 40000, 'k');
      out += "\"}}\n";
    }
  }
  return out;
}

}  // namespace

int main() {
  const std::string bytes = mixedLines(std::size_t(64) << 20);
  constexpr std::size_t kChunk = 16384;
  double best[2] = {1e300, 1e300};
  std::size_t counted[2] = {0, 0};
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::size_t lines = 0;
    std::string buffer;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      const char* data = bytes.data() + at;
      std::size_t from = 0;
      while (const void* lf = std::memchr(data + from, '\n', n - from)) {
        const std::size_t end = std::size_t(static_cast<const char*>(lf) - data);
        buffer.append(data + from, end - from);
        std::string line;
        line.swap(buffer);
        if (!tolvan::text::isValidUtf8(line)) std::abort();
        ++lines;
        from = end + 1;
      }
      buffer.append(data + from, n - from);
    }
    best[0] = std::min(best[0], seconds(start));
    counted[0] = lines;

    start = std::chrono::steady_clock::now();
    lines = 0;
    tolvan::services::CliLineAssembler assembler;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
      lines += assembler.add(std::string_view(bytes).substr(at, kChunk)).lines.size();
    best[1] = std::min(best[1], seconds(start));
    counted[1] = lines;
  }
  if (counted[0] != counted[1]) {
    std::fprintf(stderr, "line counts differ: %zu %zu\n", counted[0], counted[1]);
    return 1;
  }
  const double mib = double(bytes.size()) / (1 << 20);
  std::printf(
      "cli_line_assembler_64MiB: assembler %.0f MiB/s, memchr split %.0f MiB/s, ratio %.2f\n",
      mib / best[1], mib / best[0], best[0] / best[1]);
  return 0;
}
