#!/usr/bin/python3
"""A stand-in for the stream server's record routes: logs each request's path and query to
LOG and answers /api/records with ITEMS (one per line) and /api/records/months with MONTH.

  fake_records.py LOG ITEMS_FILE MONTH   (prints the port it listens on, 127.0.0.1)
"""
import http.server
import json
import sys

LOG, ITEMS, MONTH = sys.argv[1], sys.argv[2], sys.argv[3]


class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(self.path + "\n")
        if self.path.startswith("/api/records/months"):
            body = {"data": MONTH}
        elif self.path.startswith("/api/records?"):
            body = {"items": [l for l in open(ITEMS).read().split("\n") if l]}
        else:
            self.send_response(404)
            self.end_headers()
            return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *a):
        pass


srv = http.server.HTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
