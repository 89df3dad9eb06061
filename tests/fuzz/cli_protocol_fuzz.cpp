// Feeds arbitrary bytes to the control pipe's framing and request reader.
// The first byte picks where the bytes are cut into chunks and, for one
// input in 16, puts a nearly full line first so that the length limit is
// reached. The lines and drops must not depend on the cuts, the buffer stays
// within the limit, every line is valid UTF-8, and whatever a parsed request
// holds can be read and answered without a throw, in a reply that parses back.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/cli_control_protocol.h"
#include "common/text/utf8.h"

using tolvan::services::CliFrames;
using tolvan::services::CliJson;
using tolvan::services::CliLineAssembler;
using tolvan::services::CliRequest;
namespace CliResponse = tolvan::services::CliResponse;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fed {
  std::vector<std::string> lines;
  int dropped = 0;
};

void feed(CliLineAssembler& assembler, std::string_view chunk, Fed& into) {
  CliFrames frames = assembler.add(chunk);
  check(frames.dropped >= 0);
  check(assembler.buffered() <= CliLineAssembler::kMaxLineBytes);
  into.dropped += frames.dropped;
  for (auto& line : frames.lines) into.lines.push_back(std::move(line));
}

void readRequest(const std::string& line) {
  const auto request = CliRequest::tryParse(line);
  if (!request) return;
  check(request->params.is_object());
  for (const auto& [key, value] : request->params.items()) {
    (void)value;
    (void)request->optionalString(key);
    (void)request->optionalInt(key);
    (void)request->optionalBool(key);
    (void)request->stringList(key);
  }
  (void)request->toString();
  const std::string reply = CliResponse::failure(request->id, "bad_request", request->method);
  check(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1);
  const CliJson back = CliJson::parse(reply);
  check(back.value("id", std::string()) == request->id);
  check(back["error"]["message"] == request->method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A line just short of the limit, so that the input's first bytes cross it.
  const std::string pad((mode & 0x0F) == 0x0F ? CliLineAssembler::kMaxLineBytes - 4 : 0, 'p');

  CliLineAssembler whole;
  Fed once;
  if (!pad.empty()) feed(whole, pad, once);
  feed(whole, bytes, once);

  CliLineAssembler cut;
  Fed pieces;
  if (!pad.empty()) feed(cut, pad, pieces);
  const size_t step = 1 + (mode >> 1);
  for (size_t at = 0; at < bytes.size(); at += step) feed(cut, bytes.substr(at, step), pieces);
  check(pieces.lines == once.lines);
  check(pieces.dropped == once.dropped);
  check(cut.buffered() == whole.buffered() && cut.discarding() == whole.discarding());

  for (const std::string& line : once.lines) {
    check(tolvan::text::isValidUtf8(line));
    check(line.size() <= CliLineAssembler::kMaxLineBytes * 3);
    if (line.size() < 4096) readRequest(line);
  }
  return 0;
}
