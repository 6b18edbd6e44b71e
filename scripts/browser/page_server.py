#!/usr/bin/env python3
"""A page for the browser check, and the scripts it loads.

GET /page?n=N&origins=A,B   an HTML page that loads, from each origin in turn,
                            one script per URL of SUBRESOURCES, then writes
                            which of them ran into the page's body.
GET /sub/...                a script that records that it ran.
Every request line is written, raw, to the log file given on the command
line, with the Connection header the server received.
"""
import http.server
import sys
import urllib.parse

# Paths and queries as pages write them, unescaped.
SUBRESOURCES = [
    "/sub/css?family=Roboto|Open+Sans&a[]=1&j={%22k%22:1}&c=^x",
    "/sub/back?d=\\x&t=`y`",
    "/sub/utf8?q=\u00e9t\u00e9&e=\u20ac",
    "/sub/pct?x=100%&y=%zz",
    "/sub/pipe|path^x[1]",
]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(sys.argv[2], "ab") as log:
            log.write(self.raw_requestline.rstrip(b"\r\n") + b" | connection="
                      + self.headers.get("Connection", "").encode() + b"\n")
        if self.path.startswith("/page"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            origins = query.get("origins", [""])[0].split(",")
            tags = []
            for o, origin in enumerate(origins):
                for i, sub in enumerate(SUBRESOURCES):
                    tags.append('<script src="%s%s%sid=%d"></script>'
                                % (origin, sub, "&" if "?" in sub else "?", o * 100 + i))
            body = ("<!doctype html><html><head><meta charset=utf-8><script>var ran=[];</script>"
                    + "".join(tags)
                    + "</head><body><script>document.body.textContent="
                    + "'RAN '+ran.sort(function(a,b){return a-b}).join(',');</script></body></html>")
            self.reply("text/html; charset=utf-8", body.encode())
        elif self.path.startswith("/sub/"):
            ident = self.path.rsplit("id=", 1)[-1]
            self.reply("text/javascript", ("ran.push(%d);" % int(ident)).encode())
        else:
            self.send_error(404)

    def reply(self, kind, body):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.serve_forever()
