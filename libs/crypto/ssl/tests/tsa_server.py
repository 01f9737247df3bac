#!/usr/bin/env python3
"""A small RFC 3161 service on 127.0.0.1 for end-to-end runs: each POSTed TimeStampReq is
answered by `openssl ts -reply` with the fixtures' time-stamp authority.

Usage: tsa_server.py <fixtures folder> [port]   (port 0 picks a free one; the port in use
is printed on the first line of standard output).

A query "?pad=N" follows the reply with N zero bytes, counted in its Content-Length, or sent up
to the close with "&length=none"; once the padding has gone, or the client closed the connection
before, a line "padding SENT of N" on standard output tells how much of it the client took."""
import http.server
import os
import subprocess
import sys
import urllib.parse

FIXTURES = os.path.abspath(sys.argv[1])
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        env = dict(os.environ, OPENSSL_CONF=os.path.join(FIXTURES, "openssl.cnf"))
        result = subprocess.run(
            ["openssl", "ts", "-reply", "-config", os.path.join(FIXTURES, "tsa.cnf"),
             "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query, capture_output=True, env=env, check=False)
        if result.returncode != 0:
            self.send_response(500)
            self.end_headers()
            return
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        padding = int(query.get("pad", ["0"])[0])
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        if query.get("length") != ["none"]:
            self.send_header("Content-Length", str(len(result.stdout) + padding))
        else:
            self.close_connection = True
        self.end_headers()
        self.wfile.write(result.stdout)
        if padding:
            self.pad(padding)

    def pad(self, total):
        piece = bytes(1 << 20)
        sent = 0
        try:
            while sent < total:
                size = min(len(piece), total - sent)
                self.wfile.write(piece[:size])
                sent += size
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        print("padding %d of %d" % (sent, total), flush=True)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", PORT), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
