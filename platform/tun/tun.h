#pragma once

// The adapter layer: a layer-3 virtual adapter that the computer sends its
// packets into. Create it by name, start a session, then receive and send
// packets in batches; the read-wait event is a file descriptor that polls
// readable while packets wait. The adapter's index stands in for its LUID.
//
//   auto adapter = tun::LinuxAdapter::create("Tolvan VPN");
//   auto session = (*adapter)->startSession();
//   session->receivePackets(batch, 32);
//   session->sendPackets(out);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::tun {

enum class LogLevel { Info, Warn, Error };
// Receives the adapter layer's own log lines (the driver log's role).
using LogCallback = std::function<void(LogLevel, std::string_view)>;
void setLogCallback(LogCallback cb);
void log(LogLevel level, std::string_view message);

// A Linux interface name for an adapter name: at most 15 characters, no
// spaces or slashes (they become '-').
std::string interfaceName(std::string_view adapterName);

struct TunResult {
  int error = 0;  // errno, 0 for success
  std::string message;
  bool ok() const { return error == 0; }
};

class Session {
 public:
  virtual ~Session() = default;
  // Moves up to `max` waiting packets into `out` without blocking.
  virtual size_t receivePackets(std::vector<std::vector<uint8_t>>& out, size_t max) = 0;
  virtual TunResult sendPackets(std::span<const std::vector<uint8_t>> packets) = 0;
  // Why the last receivePackets stopped early, when it was not for lack of
  // packets (ok() otherwise).
  virtual TunResult receiveError() const { return {}; }
  // Pollable descriptor, readable while packets wait (-1 when none exists).
  virtual int readWaitEvent() const = 0;
  // Blocks until packets wait, the session ends or `timeout` passes.
  virtual bool waitReadable(std::chrono::milliseconds timeout) = 0;
  virtual void end() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual const std::string& name() const = 0;
  virtual uint32_t index() const = 0;  // the LUID's stand-in
  virtual std::unique_ptr<Session> startSession() = 0;
  virtual void close() = 0;
};

// /dev/net/tun (IFF_TUN | IFF_NO_PI) in the calling thread's network namespace.
class LinuxAdapter : public Adapter {
 public:
  static std::unique_ptr<LinuxAdapter> create(std::string_view name, TunResult* error = nullptr);
  ~LinuxAdapter() override;
  const std::string& name() const override { return name_; }
  uint32_t index() const override { return index_; }
  std::unique_ptr<Session> startSession() override;
  void close() override;
  int fd() const { return fd_; }

 private:
  LinuxAdapter(int fd, std::string name, uint32_t index);
  int fd_;
  std::string name_;
  uint32_t index_;
};

// Two connected in-memory ends for unit tests: what one side sends, the
// other receives.
class MemoryAdapterPair {
 public:
  explicit MemoryAdapterPair(std::string name = "mem0");
  ~MemoryAdapterPair();
  Adapter& adapter();        // the tunnel's side
  Session& computer();       // the computer's side of the wire

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::tun
