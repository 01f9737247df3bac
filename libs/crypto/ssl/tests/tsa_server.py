#!/usr/bin/env python3
"""A small RFC 3161 service on 127.0.0.1 for end-to-end runs: each POSTed TimeStampReq is
answered by `openssl ts -reply` with the fixtures' time-stamp authority.

Usage: tsa_server.py <fixtures folder> [port]   (port 0 picks a free one; the port in use
is printed on the first line of standard output)."""
import http.server
import os
import subprocess
import sys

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
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(result.stdout)))
        self.end_headers()
        self.wfile.write(result.stdout)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", PORT), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
