#!/usr/bin/env python3
"""Answers GetRemoteTime over https on 127.0.0.1, for soap-time's --cacert test.

usage: https_time_server.py CERT KEY
Prints "listening on https://127.0.0.1:PORT" once it accepts connections and
serves until it is stopped.
"""
import datetime
import http.server
import ssl
import sys


class TimeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        now = datetime.datetime.now(datetime.timezone.utc)
        text = f"{now.year}-{now.month}-{now.day}T{now.hour}:{now.minute}:{now.second}"
        body = (
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:m="localhost:8080"><SOAP-ENV:Body><m:GetRemoteTimeResponse>'
            f"<return>{text}</return></m:GetRemoteTimeResponse></SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>"
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TimeHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on https://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
