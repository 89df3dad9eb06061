#pragma once

// A measurement point: an HTTPS server on one IPv4 address, port 19443 by
// default, with a self-signed certificate naming that address, in this
// process's network namespace or another one. It serves
// GET /health and GET /download?bytes=N to a bearer the backend vouches for, with the exact
// Content-Length and no Content-Encoding, unless a switch asks otherwise:
// a send rate, a stall after some bytes, a wrong length, an encoding, bytes
// past the length, or a redirect.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace tolvan::testbed {

struct PointSwitches {
  double rateMbps = 0;           // 0: as fast as the socket takes it
  std::int64_t stallAfter = -1;  // bytes into a body; -1: never
  int stallMs = 20'000;          // how long the stall lasts
  std::int64_t lengthDelta = 0;  // Content-Length off by this much (and the body with it)
  std::string contentEncoding;   // sent as Content-Encoding when set
  std::int64_t extraBytes = 0;   // written past the Content-Length
  std::string redirect;          // a 302 to this address instead of the body
  // Seconds a connection is kept for its next request once an answer is out (0: closed then,
  // without saying so); -1: the server's own. Connections made after the change keep it.
  int keepAliveSeconds = -1;

  static PointSwitches fromJson(const nlohmann::ordered_json& j);
};

class MeasurementPoint {
 public:
  // `authorize` gets the bearer token and the byte count asked and answers an HTTP status:
  // 200 to serve, anything else to refuse.
  using Authorize = std::function<int(const std::string& token, std::int64_t bytes)>;

  // With `netns`, the name of a network namespace (/run/netns), the point
  // listens there, on `host` even before that address is up.
  MeasurementPoint(const std::string& host, int port, const std::string& stateDir,
                   Authorize authorize, const std::string& netns = {});
  ~MeasurementPoint();
  MeasurementPoint(const MeasurementPoint&) = delete;
  MeasurementPoint& operator=(const MeasurementPoint&) = delete;

  // Binds a free address of 127.0.0.0/8 on `port`: tests running side by side get their own.
  static std::unique_ptr<MeasurementPoint> onLoopback(int port, const std::string& stateDir,
                                                      Authorize authorize);

  const std::string& host() const { return host_; }
  std::string url() const { return "https://" + host_ + ":" + std::to_string(port_); }
  const std::string& certificatePem() const { return certPem_; }
  bool listening() const { return bound_; }

  void setSwitches(PointSwitches switches);
  // Every request: {"target", "bytes", "status", "peer"}.
  nlohmann::ordered_json log();

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  std::string host_;
  int port_;
  std::string certPem_;
  Authorize authorize_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  PointSwitches switches_;
  nlohmann::ordered_json log_ = nlohmann::ordered_json::array();
};

}  // namespace tolvan::testbed
