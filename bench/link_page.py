#!/usr/bin/env python3
"""The page of the benchmark's link mode (bench/run-bench.sh --link).

    bench/link_page.py PORT [ADDRESS]

GET /page?hosts=A,B,...&port=P   an HTML page with 24 resources spread over the
                                 hosts in turn (each http://HOST:P/...): per
                                 host a stylesheet, a script and two images.
                                 Once loaded it writes the time from the
                                 navigation's start to its load event, in ms,
                                 into its body as "LOADED <ms>", and each
                                 fetch's start, request, first and last
                                 answer byte as "TIMING <host>/<name> <ms>...".
GET /r/<n>.css|.js|.png          the resources (a few KiB each).
HTTP/1.1 with keep-alive, one thread per connection, on ADDRESS (default
127.0.0.1); it prints "listening ADDRESS:PORT" once it listens.
"""
import base64
import http.server
import sys
import urllib.parse

RESOURCES = 24
BODIES = {
    "css": ("text/css", b"/* stylesheet */\n" + b".x{color:#123456}\n" * 200),
    "js": ("text/javascript", b"var filler = '" + b"x" * 4000 + b"';\n"),
    # A 1x1 PNG and padding after its end, which decoders ignore.
    "png": ("image/png", base64.b64decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
        + b"\0" * 8000),
}
KINDS = ["css", "js", "png", "png"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body are two writes: without this the body would wait
    # for the peer's delayed acknowledgement of the head.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/page":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            hosts = query["hosts"][0].split(",")
            port = query["port"][0]
            head, body = [], []
            for n in range(RESOURCES):
                url = "http://%s:%s/r/%d.%s" % (hosts[n % len(hosts)], port, n,
                                                KINDS[(n // len(hosts)) % len(KINDS)])
                if url.endswith(".css"):
                    head.append('<link rel="stylesheet" href="%s">' % url)
                elif url.endswith(".js"):
                    head.append('<script src="%s"></script>' % url)
                else:
                    body.append('<img src="%s" width="1" height="1">' % url)
            page = ("<!doctype html><html><head><meta charset=utf-8>" + "".join(head)
                    + "</head><body>" + "".join(body)
                    + "<p id=result>LOADING</p><script>addEventListener('load', function () {"
                    + "var t = performance.getEntriesByType('navigation')[0];"
                    + "document.getElementById('result').textContent = 'LOADED ' +"
                    + " t.loadEventStart.toFixed(1);"
                    + "document.getElementById('timing').textContent = 'TIMING ' +"
                    + " [t].concat(performance.getEntriesByType('resource')).map(function (e) {"
                    + " return e.name.replace(/^http:[/][/]([^.]*)[^/]*[/](r[/])?([^?]*).*$/, '$1/$3')"
                    + " + ' ' + e.startTime.toFixed(0) + ' ' + e.requestStart.toFixed(0) + ' '"
                    + " + e.responseStart.toFixed(0) + ' ' + e.responseEnd.toFixed(0); }).join(', ');"
                    + "});</script><p id=timing></p></body></html>")
            self.reply("text/html; charset=utf-8", page.encode())
        elif path.startswith("/r/") and path.rsplit(".", 1)[-1] in BODIES:
            self.reply(*BODIES[path.rsplit(".", 1)[-1]])
        else:
            self.send_error(404)

    def reply(self, kind, body):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        # The page may read the fetch timings of every host's resources.
        self.send_header("Timing-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


if __name__ == "__main__":
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    server = Server((address, int(sys.argv[1])), Handler)
    print("listening %s:%d" % (address, server.server_address[1]), flush=True)
    server.serve_forever()
