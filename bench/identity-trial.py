#!/usr/bin/env python3
"""Servers and the load client of bench/identity-trial.sh.

  identity-trial.py http ADDRESS PORT COUNTS_FILE
      keep-alive HTTP/1.1 server; on SIGTERM writes {"peers": {address: connections}} to COUNTS_FILE
  identity-trial.py https PORT CERT KEY LOG_FILE
      HTTPS server on every address; logs "accept <local address>" per connection and
      "get <Host> <path>" per request; www.* serves the page, other hosts a small body
  identity-trial.py load ADDRESS PORT HELD SHORT CONCURRENCY
      opens HELD keep-alive connections and keeps them, prints "held <ok> <failed>", waits for
      a line on standard input, makes SHORT one-request connections (CONCURRENCY at a time),
      prints "short <ok> <failed>", and once standard input ends asks once more on every held
      connection and prints "still <answering> <of>"
"""
import asyncio
import http.server
import json
import signal
import socket
import ssl
import sys
import threading

TIMEOUT = 30


def serve_http(address, port, counts_file):
    peers = {}

    async def handle(reader, writer):
        peer = writer.get_extra_info("peername")[0]
        peers[peer] = peers.get(peer, 0) + 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                close = b"connection: close" in head.lower()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                             + (b"Connection: close\r\n" if close else b"") + b"\r\nok")
                await writer.drain()
                if close:
                    break
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            writer.close()

    async def main():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        server = await asyncio.start_server(handle, address, port, backlog=4096)
        print("listening", flush=True)
        await stop.wait()
        server.close()
        with open(counts_file, "w") as out:
            json.dump({"peers": peers}, out)

    asyncio.run(main())


PAGE = """<!doctype html><html><head><title>trial</title>
<script src="https://cdn.trial.test/app.js?n={n}"></script></head><body>
<img src="https://ads.trial.test/banner.png?n={n}">
<img src="https://track.trial.test/pixel.png?n={n}">
<img src="https://cdn.trial.test/logo.png?n={n}">
<iframe src="https://ads.trial.test/frame.html?n={n}"></iframe>
<p id="state">page-loaded</p></body></html>"""


def serve_https(port, cert, key, log_file):
    log = open(log_file, "a", buffering=1)
    lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def note(line):
        with lock:
            log.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            host = (self.headers.get("Host") or "").split(":")[0]
            note("get %s %s" % (host, self.path))
            if host.startswith("www."):
                body = PAGE.format(n=self.path.partition("n=")[2] or "0").encode()
                kind = "text/html"
            else:
                body = b"/* ok */" if ".js" in self.path else b"ok"
                kind = "application/javascript" if ".js" in self.path else "text/plain"
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET
        daemon_threads = True
        request_queue_size = 1024

        def finish_request(self, request, client_address):
            note("accept %s" % request.getsockname()[0])
            request.settimeout(TIMEOUT)
            try:
                request = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            super().finish_request(request, client_address)

    server = Server(("0.0.0.0", port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("listening", flush=True)
    server.serve_forever()


async def request(reader, writer, close):
    writer.write(b"GET / HTTP/1.1\r\nHost: trial\r\n" + (b"Connection: close\r\n" if close else b"") + b"\r\n")
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError("bad answer")
    await reader.readexactly(2)


async def load(address, port, held_count, short_count, concurrency):
    gate = asyncio.Semaphore(concurrency)

    async def open_held():
        async with gate:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port), TIMEOUT)
            await asyncio.wait_for(request(reader, writer, False), TIMEOUT)
            return reader, writer

    held = await asyncio.gather(*(open_held() for _ in range(held_count)), return_exceptions=True)
    kept = [h for h in held if not isinstance(h, BaseException)]
    print("held %d %d" % (len(kept), held_count - len(kept)), flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)

    async def short():
        async with gate:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port), TIMEOUT)
            try:
                await asyncio.wait_for(request(reader, writer, True), TIMEOUT)
            finally:
                writer.close()

    results = await asyncio.gather(*(short() for _ in range(short_count)), return_exceptions=True)
    failed = sum(isinstance(r, BaseException) for r in results)
    print("short %d %d" % (short_count - failed, failed), flush=True)

    await loop.run_in_executor(None, sys.stdin.read)

    async def again(pair):
        try:
            await asyncio.wait_for(request(*pair, False), TIMEOUT)
            return True
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            return False

    answers = await asyncio.gather(*(again(pair) for pair in kept))
    print("still %d %d" % (sum(answers), len(kept)), flush=True)
    for _, writer in kept:
        writer.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "http" and len(sys.argv) == 5:
        serve_http(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == "https" and len(sys.argv) == 6:
        serve_https(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "load" and len(sys.argv) == 7:
        asyncio.run(load(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
