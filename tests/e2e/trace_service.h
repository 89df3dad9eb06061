#pragma once

// The egress trace of the bed: HTTPS at the deployment's trace addresses in
// the target namespace (reached from the client only through the tunnel),
// with a test certificate whose IP SANs name those addresses, trusted by the
// client namespace's own /etc/ssl. GET /cdn-cgi/trace answers "ip=<peer>";
// a file "403-<address>" in its folder makes that address refuse, a file
// "hold" makes every answer wait a minute.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testbed/netns/netns.h"
#include "tests/e2e/e2e_support.h"

namespace tolvan::test {

class TraceService {
 public:
  static constexpr const char* kScript = R"py(
import http.server, os, ssl, sys, threading, time
folder, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
class Trace(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        here = self.server.server_address[0]
        if os.path.exists(os.path.join(folder, "hold")):
            time.sleep(60)
        if os.path.exists(os.path.join(folder, "403-" + here)) or self.path != "/cdn-cgi/trace":
            self.send_response(403); self.end_headers(); return
        body = ("fl=1\nh=%s\nip=%s\nloc=DE\n" % (here, self.client_address[0])).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
def serve(address):
    server = http.server.ThreadingHTTPServer((address, 443), Trace)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
for a in sys.argv[4:]:
    threading.Thread(target=serve, args=(a,), daemon=True).start()
threading.Event().wait()
)py";

  // Adds the addresses to the target's `device`, makes the certificate in
  // `folder`, trusts its CA in the client's `clientEtc`/ssl and starts
  // serving them with `script` (the trace's, or another server's that takes
  // the same arguments).
  void start(const testbed::NetNamespace& target, const std::string& device,
             const std::filesystem::path& folder, const std::string& clientEtc,
             const std::vector<std::string>& addresses, const char* script = kScript) {
    folder_ = folder;
    for (const auto& address : addresses)
      ASSERT_EQ(target.run({"ip", "addr", "add", address + "/32", "dev", device}), 0);
    ASSERT_NO_FATAL_FAILURE(makeCertificate(addresses));
    ASSERT_NO_FATAL_FAILURE(trustIn(clientEtc));
    const auto program = folder / "trace.py";
    std::ofstream(program) << script;
    std::vector<std::string> args{"/usr/bin/python3", program.string(), folder.string(),
                                  (folder / "trace.pem").string(), (folder / "trace.key").string()};
    args.insert(args.end(), addresses.begin(), addresses.end());
    server_ = std::make_unique<Background>(target, args);
  }
  void stop() { server_.reset(); }

 private:
  void makeCertificate(const std::vector<std::string>& addresses) const {
    const std::string d = folder_.string();
    std::string sans;
    for (const auto& address : addresses) sans += (sans.empty() ? "IP:" : ",IP:") + address;
    std::ofstream(folder_ / "ext.cnf") << "subjectAltName=" << sans << "\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
         "/CN=Trace test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "/trace.key", "-out", d + "/trace.csr", "-subj", "/CN=trace"},
        {"openssl", "x509", "-req", "-in", d + "/trace.csr", "-CA", d + "/ca.pem", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-out", d + "/trace.pem", "-days", "2", "-extfile",
         d + "/ext.cnf"}};
    for (const auto& step : steps) {
      QStringList args;
      for (size_t i = 1; i < step.size(); ++i) args << QString::fromStdString(step[i]);
      QProcess openssl;
      openssl.start(QString::fromStdString(step[0]), args);
      ASSERT_TRUE(openssl.waitForFinished(60000));
      ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    }
  }
  // The trace CA beside the backend's in the client's own /etc/ssl.
  void trustIn(const std::string& clientEtc) const {
    const std::filesystem::path certs = std::filesystem::path(clientEtc) / "ssl" / "certs";
    const std::vector<char> ca = readFile(folder_ / "ca.pem");
    ASSERT_FALSE(ca.empty());
    std::ofstream(certs / "ca-certificates.crt", std::ios::binary | std::ios::app)
        .write(ca.data(), std::streamsize(ca.size()));
    std::ofstream(certs / "tolvan-trace-ca.pem", std::ios::binary)
        .write(ca.data(), std::streamsize(ca.size()));
  }

  std::filesystem::path folder_;
  std::unique_ptr<Background> server_;
};

}  // namespace tolvan::test
