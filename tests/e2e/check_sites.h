#pragma once

// The HTTPS sites that answer a trial's checks, and the deployment's check
// targets over them: the roads' trial bed and make run's local service both
// serve them behind their node, so that the checks pass only through the
// tunnel.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolvan::test {

// Answers every HEAD and GET with 200 (GET "/big": 3,000,000 bytes; paths under
// "/down" with 503) and logs "<site> <peer> <method> <path>" per request in
// <folder>/peers.log.
// check_sites.py <folder> <cert> <key> <address>...
constexpr const char* kCheckSiteScript = R"py(
import http.server, os, ssl, sys, threading
folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
class Site(http.server.BaseHTTPRequestHandler):
    def note(self):
        with lock, open(os.path.join(folder, "peers.log"), "a") as log:
            log.write("%s %s %s %s\n" % (self.server.server_address[0], self.client_address[0],
                                         self.command, self.path))
    def answer(self, body):
        self.note()
        self.send_response(503 if self.path.startswith("/down") else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body
    def do_HEAD(self):
        self.answer(b"ok")
    def do_GET(self):
        self.wfile.write(self.answer(b"\0" * 3000000 if self.path == "/big" else b"ok"))
    def log_message(self, *args): pass
def serve(address):
    server = http.server.ThreadingHTTPServer((address, 443), Site)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
for a in sys.argv[4:]:
    threading.Thread(target=serve, args=(a,), daemon=True).start()
threading.Event().wait()
)py";

// The deployment's "nopay_check_targets" over six sites' addresses: two for
// the foreign check, one each for video, social and messenger, and the last
// for the speed check ("/big") and the local direct one.
inline nlohmann::ordered_json checkTargets(const std::vector<std::string>& sites) {
  auto url = [&](size_t i, const char* path = "/") {
    return "https://" + sites.at(i) + path;
  };
  return {{"foreign", nlohmann::ordered_json::array({url(0), url(1)})},
          {"video", url(2)},
          {"social", url(3)},
          {"messenger", url(4)},
          {"speed", url(5, "/big")},
          {"local_direct", {{"ru", url(5)}}}};
}

}  // namespace tolvan::test
