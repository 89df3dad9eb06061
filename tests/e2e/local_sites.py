#!/usr/bin/python3
"""The local service's sites behind its node: an HTTP page that shows the
visitor's address, a 256 MiB file, and a UDP echo.

local_sites.py --address <IPv4> [--http-port 80] [--echo-port 7] --ready <file>
"""
import argparse
import http.server
import socket
import socketserver
import threading

FILE_SIZE = 256 << 20
CHUNK = bytes(range(256)) * 256  # 64 KiB


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/256m.bin":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(FILE_SIZE))
            self.end_headers()
            left = FILE_SIZE
            while left > 0:
                part = CHUNK[: min(left, len(CHUNK))]
                self.wfile.write(part)
                left -= len(part)
            return
        if self.path not in ("/", "/ip"):
            self.send_error(404)
            return
        visitor = self.client_address[0]
        if self.path == "/ip":
            body = (visitor + "\n").encode()
            kind = "text/plain; charset=utf-8"
        else:
            body = (
                "<!doctype html><title>Tolvan local node</title>"
                "<h1>Your address: %s</h1>"
                "<p>Reached through the local node. <a href=\"/256m.bin\">A 256 MiB file</a>; "
                "a UDP echo answers on port %d.</p>" % (visitor, ECHO_PORT)
            ).encode()
            kind = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def echo(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(data, peer)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--echo-port", type=int, default=7)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    ECHO_PORT = args.echo_port
    server = Server((args.address, args.http_port), Handler)
    threading.Thread(target=echo, args=(args.address, args.echo_port), daemon=True).start()
    with open(args.ready, "w") as ready:
        ready.write("ready\n")
    server.serve_forever()
