#!/usr/bin/env python3
"""The stream generator of bench/memory_soak.sh.

memory_soak_streams.py <pid> <http host:port> <https host:port> <seed file> <figures file>

Plays ROUNDS rounds (default 30) against the program: each opens STREAMS
event streams at once (default 1300, mixed as the devices of a busy evening
open them: per establishment 50 staff streams over HTTPS, 10 TV boards, 10
kitchen displays over HTTPS, and the rest guest phones spread over the
tables), waits until every one has its snapshot, has 10 guests call a waiter
and cancel the call while they are open (events fan out to the staff, TV and
table streams), then closes them all. Each guest phone keeps the visitor
cookie it was given, as a browser does. After each round it waits SETTLE
seconds (default 12) and reads the program's resident memory (VmRSS of
/proc/<pid>/status); after the last round it waits IDLE seconds (default 15)
and reads it once more.

Writes one line per round to the figures file, "round <n> <rss kB> <opened>
<refused> <seconds> <events>" (events: written to the open streams after
their snapshots), then "idle <rss kB>", and prints each round as it ends.
Only the Debian python3 standard library is used.
"""

import asyncio
import json
import os
import random
import resource
import ssl
import sys
import time

ROUNDS = int(os.environ.get("ROUNDS", "30"))
STREAMS = int(os.environ.get("STREAMS", "1300"))
SETTLE = float(os.environ.get("SETTLE", "12"))
IDLE = float(os.environ.get("IDLE", "15"))
CALLS = 10  # guest calls made and cancelled while the streams are open


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Seed:
    def __init__(self, path):
        self.tables, self.staff, self.tv, self.kds = {}, {}, {}, {}
        with open(path) as f:
            for line in f:
                kind, est, *rest = line.split()
                {"table": self.tables, "staff": self.staff, "tv": self.tv, "kds": self.kds}[kind].setdefault(
                    est, []).append(rest)


class Stream:
    """One device's stream: where it connects, what it asks, its cookies."""

    def __init__(self, kind, tls, path, cookies):
        self.kind, self.tls, self.path, self.cookies = kind, tls, path, dict(cookies)


def plan(seed):
    streams = []
    ests = sorted(seed.tables)
    for est in ests:
        for i in range(50):  # two per waiter; the server allows three per login and 100 staff streams
            cookie = seed.staff[est][i % len(seed.staff[est])][0]
            streams.append(Stream("staff", True, "/api/events", {"corvanel_session": cookie}))
        for link, device in seed.tv[est]:
            streams.append(Stream("tv", False, f"/api/tv/{link}/events", {"corvanel_tv": device}))
        for link, device in seed.kds[est]:
            streams.append(Stream("kds", True, f"/api/kds/{link}/events", {"corvanel_tv": device}))
    guests = STREAMS - len(streams)
    tables = [(est, t[0]) for est in ests for t in seed.tables[est]]
    for i in range(guests):
        est, token = tables[i % len(tables)]
        streams.append(Stream("table", False, f"/api/public/m/{token}/events", {}))
    return streams, tables


def request(method, path, cookies, body=None, extra=""):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Accept: text/event-stream, application/json",
             "User-Agent: memory-soak"]
    if cookies:
        lines.append("Cookie: " + "; ".join(f"{k}={v}" for k, v in cookies.items()))
    if body is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
    if extra:
        lines.append(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")


def take_cookies(head, cookies):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"set-cookie":
            pair = value.strip().split(b";", 1)[0].decode()
            k, _, v = pair.partition("=")
            if v:
                cookies[k] = v


class Generator:
    def __init__(self, http, https, seed):
        self.http = http.rsplit(":", 1)
        self.https = https.rsplit(":", 1)
        self.tls = ssl.create_default_context()
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE
        self.streams, self.tables = plan(seed)
        self.turn = 0
        self.events = 0

    async def connect(self, tls):
        host, port = self.https if tls else self.http
        return await asyncio.open_connection(host, int(port), ssl=self.tls if tls else None)

    async def open(self, s):
        """Opens the stream and reads until its snapshot; returns the writer or None when refused."""
        for attempt in range(20):
            reader, writer = await self.connect(s.tls)
            writer.write(request("GET", s.path, s.cookies))
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                buf += chunk
            head = buf.split(b"\r\n\r\n", 1)[0]
            status = head[9:12]
            take_cookies(head, s.cookies)
            if status == b"200":
                while True:
                    at = buf.find(b"event: snapshot")
                    if at >= 0 and buf.find(b"\n\n", at) >= 0:
                        return reader, writer
                    chunk = await reader.read(65536)
                    if not chunk:
                        break
                    buf += chunk
            writer.transport.abort()
            if status != b"429":
                return None
            await asyncio.sleep(0.25)  # the last round's streams are still being released
        return None

    async def drain(self, reader):
        """Reads the stream until it is closed, counting the events after the snapshot."""
        try:
            while chunk := await reader.read(65536):
                self.events += chunk.count(b"\nevent: ") + chunk.startswith(b"event: ")
        except (ConnectionError, asyncio.CancelledError):
            pass

    async def call(self, token, cookies):
        """A guest calls a waiter and cancels the call."""
        async def post(path, body):
            reader, writer = await self.connect(False)
            writer.write(request("POST", path, cookies, body, "Connection: close"))
            data = await reader.read()
            writer.close()
            head, _, rest = data.partition(b"\r\n\r\n")
            take_cookies(head, cookies)
            return head[9:12], rest

        status, body = await post(f"/api/public/m/{token}/calls", b'{"type":"waiter"}')
        if status not in (b"200", b"201"):
            return
        try:
            call = json.loads(body)
        except ValueError:
            return
        ident = call.get("id") or (call.get("call") or {}).get("id")
        if ident:
            await post(f"/api/public/m/{token}/calls/{ident}/cancel", b"{}")

    async def round(self):
        self.events = 0
        opened = await asyncio.gather(*(self.open(s) for s in self.streams), return_exceptions=True)
        live = [o for o in opened if isinstance(o, tuple)]
        readers = [asyncio.ensure_future(self.drain(r)) for r, _ in live]
        calls = []
        for _ in range(CALLS):
            est, token = self.tables[self.turn % len(self.tables)]
            self.turn += 7
            calls.append(self.call(token, {}))
        await asyncio.gather(*calls, return_exceptions=True)
        await asyncio.sleep(0.2)  # the events reach the streams
        for _, w in live:
            w.transport.abort() if w.get_extra_info("sslcontext") is None else w.close()
        for t in readers:
            t.cancel()
        await asyncio.gather(*readers, return_exceptions=True)
        return len(live), len(self.streams) - len(live), self.events


async def main():
    pid, http, https, seed_file, figures = sys.argv[1:6]
    out = open(figures, "w", buffering=1)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    gen = Generator(http, https, Seed(seed_file))
    for n in range(1, ROUNDS + 1):
        started = time.monotonic()
        opened, refused, events = await gen.round()
        took = time.monotonic() - started
        await asyncio.sleep(SETTLE)
        rss = rss_kb(pid)
        out.write(f"round {n} {rss} {opened} {refused} {took:.1f} {events}\n")
        print(f"round {n:2d}: RSS {rss / 1024:7.1f} MB, {opened} streams opened, {refused} refused, {took:.1f} s, "
              f"{events} events", flush=True)
    await asyncio.sleep(IDLE)
    out.write(f"idle {rss_kb(pid)}\n")


if __name__ == "__main__":
    random.seed(1)
    asyncio.run(main())
