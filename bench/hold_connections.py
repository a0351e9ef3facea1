#!/usr/bin/env python3
"""Opens COUNT connections to URL (http or https), makes one GetRemoteTime
call on each and keeps them all open: what an idle connection costs the
server after its first call. Prints "held N" once they are all open, then
waits until its standard input closes or --hold seconds pass, and closes
them. bench/load reads the server's resident memory meanwhile.

    hold_connections.py URL COUNT REQUEST-FILE [--hold SECONDS] [--within SECONDS]
"""
import argparse
import socket
import ssl
import sys
import threading
import time
from urllib.parse import urlsplit


def read_reply(conn):
    """Reads one reply framed by Content-Length; returns its status line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the reply's body")
        body += chunk
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("url")
    parser.add_argument("count", type=int)
    parser.add_argument("request_file")
    parser.add_argument("--hold", type=float, default=60, help="longest hold (default 60 s)")
    parser.add_argument("--within", type=float, default=120,
                        help="give up when opening takes longer (default 120 s)")
    args = parser.parse_args()
    if not 1 <= args.count <= 20000:
        parser.error("count must be from 1 to 20000")
    url = urlsplit(args.url)
    if url.hostname not in ("127.0.0.1", "::1", "localhost"):
        parser.error("only loopback addresses")
    with open(args.request_file, "rb") as f:
        body = f.read()
    request = (f"POST {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nAccept: */*\r\n"
               "POST: /TarvoSoapRequest HTTP/1.1\r\nContent-Type: text/xml\r\n"
               "SOAPAction: localhost:8080#GetRemoteTime\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    context = None
    if url.scheme == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    held = []
    deadline = time.monotonic() + args.within
    try:
        for _ in range(args.count):
            if time.monotonic() > deadline:
                print(f"hold_connections: only {len(held)} opened in {args.within} s",
                      file=sys.stderr)
                return 1
            conn = socket.create_connection((url.hostname, url.port), timeout=10)
            if context is not None:
                conn = context.wrap_socket(conn, server_hostname=url.hostname)
            held.append(conn)
            conn.sendall(request)
            status = read_reply(conn)
            if " 200 " not in status + " ":
                print(f"hold_connections: {status}", file=sys.stderr)
                return 1
        print(f"held {len(held)}", flush=True)
        # Ends at the first of: standard input closed, --hold seconds.
        done = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        done.wait(args.hold)
        return 0
    finally:
        for conn in held:
            conn.close()


if __name__ == "__main__":
    sys.exit(main())
