#!/usr/bin/python3
"""A latency probe target: an HTTPS server that answers every GET with 204,
or, with --stall, takes connections and never answers; --delay-ms holds
each answer that long, as a distant server would. Each connection's
open, answers and close go to the log with a monotonic time, so that a test
can count how many were open at once."""

import argparse
import socket
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--address", required=True)
parser.add_argument("--port", type=int, default=443)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--log", required=True)
parser.add_argument("--stall", action="store_true")
parser.add_argument("--delay-ms", type=int, default=0)
args = parser.parse_args()

lock = threading.Lock()
log = open(args.log, "a", buffering=1)


def note(event, n):
    with lock:
        log.write("%s %d %.6f\n" % (event, n, time.monotonic()))


def serve(conn, n):
    note("open", n)
    try:
        if args.stall:
            while conn.recv(4096):
                pass
            return
        tls = context.wrap_socket(conn, server_side=True)
        data = b""
        # Keep-alive: every request on the connection gets its answer.
        while True:
            chunk = tls.recv(4096)
            if not chunk:
                return
            data += chunk
            while b"\r\n\r\n" in data:
                _, data = data.split(b"\r\n\r\n", 1)
                if args.delay_ms:
                    time.sleep(args.delay_ms / 1000.0)
                # Noted before the answer leaves, so that it comes before any
                # connection the client opens once it has the answer.
                note("answered", n)
                tls.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        pass
    finally:
        note("close", n)
        conn.close()


context = None
if not args.stall:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((args.address, args.port))
server.listen(64)
note("ready", 0)
count = 0
while True:
    conn, _ = server.accept()
    count += 1
    threading.Thread(target=serve, args=(conn, count), daemon=True).start()
