#!/usr/bin/env python3
"""One HTTPS request to 127.0.0.1 for the host's tests.

    tls_client.py PORT CAFILE TARGET [--tls1.1] [--stall BYTES]

Prints the protocol version, the ALPN protocol, the certificate's common
name and then the reply's bytes; exits 2 with the error on one line when
the handshake fails. --tls1.1 offers TLS 1.1 only. --stall posts a body of
BYTES instead, prints "sent" and never reads the reply (for 60 s at most).
"""
import socket
import ssl
import sys
import time


def main():
    port, cafile, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["h2", "http/1.1"])
    if "--tls1.1" in sys.argv[4:]:
        context.set_ciphers("DEFAULT@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                subject = dict(pair[0] for pair in tls.getpeercert()["subject"])
                print(tls.version(), tls.selected_alpn_protocol(), subject.get("commonName"))
                if "--stall" in sys.argv[4:]:
                    size = int(sys.argv[sys.argv.index("--stall") + 1])
                    tls.sendall(("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Length: " + str(size) + "\r\n\r\n").encode())
                    tls.sendall(b"x" * size)
                    print("sent", flush=True)
                    time.sleep(60)
                    return 0
                tls.sendall(("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\n\r\n").encode())
                reply = b""
                while True:
                    data = tls.recv(65536)
                    if not data:
                        break
                    reply += data
                sys.stdout.write(reply.decode("latin-1"))
    except (ssl.SSLError, OSError) as error:
        print("handshake failed:", error)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
