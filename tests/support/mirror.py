# A mirror for the admission tests, on a loopback port: "files DIR" serves a directory,
# "status N" answers N to every request, "silent" accepts and never answers. Prints its port.
import http.server
import socket
import sys
import time

mode = sys.argv[1]
if mode == "silent":
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    held = []
    while True:
        held.append(s.accept())

if mode == "files":
    directory = sys.argv[2]

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=directory, **k)

        def log_message(self, *a):
            pass
else:
    code = int(sys.argv[2])

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_HEAD(self):
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_HEAD

        def log_message(self, *a):
            pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
