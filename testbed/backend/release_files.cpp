// The build bucket and the API mirror of the release files: the manifest
// "latest/release.json", its signature beside it and the installers, read
// from the release folder as the test wrote them. The mirror is the same
// server reached under another host name, serving the bucket's paths under
// "/__builds". Faults per place and path stand for a broken bucket: missing
// files, servers that ignore ranges, bodies cut short, too long or endless,
// changed bytes, a slow transfer.

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

namespace {

std::string hostName(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool isBucketPath(const std::string& path) {
  return path.rfind("/latest/", 0) == 0 || path.rfind("/releases/", 0) == 0;
}

// "bytes=N-": N; -1 for anything else.
long long rangeStart(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0 || header.empty() || header.back() != '-') return -1;
  const std::string digits = header.substr(6, header.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

}  // namespace

bool Backend::releaseAnswer(const httplib::Request& request, const std::string& rawPath,
                            httplib::Response& response) {
  std::string path = rawPath;
  std::string place = "bucket";
  if (path.rfind("/__builds/", 0) == 0) {
    path = path.substr(std::string("/__builds").size());
    place = "mirror";
  } else if (!isBucketPath(path)) {
    return false;
  }
  if (request.method != "GET" || releaseFolder_.empty()) return false;
  // Each host serves only its own layout.
  if ((place == "mirror") != (hostName(request) == mirrorHost_) || !isBucketPath(path) ||
      path.find("..") != std::string::npos) {
    send(response, 404, Json{{"status", "error"}, {"message", "not found"}});
    return true;
  }
  std::string mode;
  for (ReleaseFault& fault : releaseFaults_) {
    if (fault.times == 0 || fault.path != path || (fault.place != "any" && fault.place != place)) continue;
    mode = fault.mode;
    if (fault.times > 0) --fault.times;
    break;
  }
  std::ifstream in(releaseFolder_ + path, std::ios::binary);
  if (!in || mode == "404") {
    send(response, 404, Json{{"status", "error"}, {"message", "not found"}});
    return true;
  }
  std::ostringstream read;
  read << in.rdbuf();
  std::string body = read.str();
  // The range is this server's own business: the library's handling is switched off.
  auto& asked = const_cast<httplib::Request&>(request);
  const std::string range = request.get_header_value("Range");
  asked.ranges.clear();
  if (mode == "endless") {
    response.status = 200;
    response.set_chunked_content_provider("application/octet-stream",
                                          [body](size_t, httplib::DataSink& sink) {
                                            const std::string chunk(64 * 1024, 'x');
                                            sink.write(body.data(), body.size());
                                            while (sink.is_writable() && sink.write(chunk.data(), chunk.size())) {
                                            }
                                            return false;
                                          });
    return true;
  }
  if (mode == "slow") {
    // The whole file at about 1.5 MiB/s, its length announced: a transfer
    // whose progress a screen can follow.
    response.status = 200;
    const auto shared = std::make_shared<std::string>(std::move(body));
    response.set_content_provider(shared->size(), "application/octet-stream",
                                  [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                    return sink.write(shared->data() + offset, std::min<size_t>(length, 64 * 1024));
                                  });
    return true;
  }
  if (mode == "short") body.resize(body.size() > 10 ? body.size() - 10 : 0);
  if (mode == "long") body += std::string(10, 'z');
  if (mode == "corrupt" && !body.empty()) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x01);
  const long long start = rangeStart(range);
  if (start >= 0 && mode != "ignore_range") {
    if (static_cast<size_t>(start) >= body.size()) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
      return true;
    }
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) +
                                             "/" + std::to_string(body.size()));
    response.set_content(body.substr(static_cast<size_t>(start)), "application/octet-stream");
    return true;
  }
  response.status = 200;
  response.set_content(body, "application/octet-stream");
  return true;
}

// POST /_testbed/releases {"mirror_host", "faults": [{"place", "path", "mode", "times"}]}:
// replaces the faults (and the mirror's host name when given).
bool Backend::releaseControl(const httplib::Request& request, const Json& body, httplib::Response& response) {
  if (request.path != "/_testbed/releases" || request.method != "POST") return false;
  if (body.contains("mirror_host")) mirrorHost_ = body["mirror_host"].get<std::string>();
  releaseFaults_.clear();
  if (body.contains("faults")) {
    for (const Json& f : body["faults"])
      releaseFaults_.push_back({f.value("place", "any"), f.value("path", ""), f.value("mode", "404"),
                                f.value("times", -1)});
  }
  send(response, 200, Json{{"status", "success"}, {"data", {{"faults", releaseFaults_.size()}}}});
  return true;
}

}  // namespace tolvan::testbed
