#!/usr/bin/env python3
"""Load on the built server: many keep-alive connections at once, spread over several
loopback source addresses (the server admits at most 256 connections per address), each
sending a mix of listings, small downloads, searches, uploads (each removed again) and
PROPFIND requests, every answer checked. Passes when no request failed, the server is still
running and answering, and its resident memory has come back near its idle figure once the
connections are gone.

    load_test.py TAVU [--seconds S] [--connections N] [--soak]

--soak (or TAVU_SOAK=1) is the long mode, not run in CI: ten minutes at a moderate rate with
the resident memory sampled every few seconds; it passes when the memory stays flat (no
upward trend beyond a margin).
"""

import argparse
import asyncio
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCES = ["127.0.0.%d" % i for i in range(2, 10)]
DOCS = 60  # small files in docs/
SUB = 12  # entries of sub/
READMES = 5  # files whose names hold "readme", the search's matches
REQUEST_LIMIT = 60.0  # seconds an answer may take before it counts as failed
BOUNDARY = "tavuLoadBoundary0e4b1c"

# After the load, the resident memory may exceed the idle figure by this much: what the
# allocator keeps in the arenas of several threads once the server has trimmed its heap.
RSS_MARGIN_KIB = 16 * 1024
# In the soak, the fitted growth over the measured span must stay below this.
SOAK_GROWTH_KIB = 8 * 1024


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def sanitized(pid):
    """AddressSanitizer keeps freed memory in quarantine, so its figures say nothing here."""
    with open("/proc/%d/maps" % pid) as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def doc_content(i):
    return (("doc %d " % i) * (200 + 37 * i))[: 1024 + 113 * i].encode()


def make_share(root):
    os.makedirs(os.path.join(root, "docs"))
    os.makedirs(os.path.join(root, "sub", "deeper"))
    os.makedirs(os.path.join(root, "up"))
    for i in range(DOCS):
        with open(os.path.join(root, "docs", "f%03d.txt" % i), "wb") as f:
            f.write(doc_content(i))
    for i in range(SUB - 1):
        name = "readme-%d.txt" % i if i < READMES else "s%02d.dat" % i
        with open(os.path.join(root, "sub", name), "wb") as f:
            f.write(b"x" * (100 + i))


class Server:
    def __init__(self, binary, share, work):
        self.binary, self.share, self.work = binary, share, work
        self.home = os.path.join(work, "home")
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        self.proc = None
        self.port = 0

    def start(self):
        env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp, TAVU_VERSION_URL="none")
        for attempt in range(8):
            self.port = free_port()
            out = open(os.path.join(self.work, "stdout.log"), "wb")
            err = open(os.path.join(self.work, "stderr.log"), "wb")
            self.proc = subprocess.Popen(
                [self.binary, "--path=" + self.share, "--port=%d" % self.port],
                stdout=out, stderr=err, env=env)
            deadline = time.time() + 20
            while time.time() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return True
                except OSError:
                    time.sleep(0.05)
            self.stop()
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stderr(self):
        with open(os.path.join(self.work, "stderr.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


class Failure(Exception):
    pass


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
        raise Failure("bad status line %r" % lines[0])
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size_line = await reader.readuntil(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        body = bytes(body)
    else:
        body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body


def multipart(folder, name, content):
    dash = "--" + BOUNDARY
    return (
        (dash + '\r\nContent-Disposition: form-data; name="folder"\r\n\r\n' + folder + "\r\n"
         + dash + '\r\nContent-Disposition: form-data; name="file"; filename="' + name
         + '"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
        + content + ("\r\n" + dash + "--\r\n").encode())


class Stats:
    def __init__(self):
        self.done = {}
        self.failed = []
        self.connected = 0
        self.max_open = 0
        self.open = 0

    def count(self, kind):
        self.done[kind] = self.done.get(kind, 0) + 1

    def fail(self, what):
        if len(self.failed) < 20:
            print("FAILED: " + what, flush=True)
        self.failed.append(what)

    def total(self):
        return sum(self.done.values())


def check_count(body, needle, want, what):
    got = body.count(needle)
    if got != want:
        raise Failure("%s: %d %r, want %d" % (what, got, needle, want))


async def one_request(kind, rng, conn_id, seq, port):
    """The request bytes of one kind and the check of its answer."""
    host = "Host: 127.0.0.1:%d\r\n" % port
    if kind == "listing":
        folder, want = rng.choice([("docs", DOCS), ("sub", SUB)])
        req = ("GET /tavu/files?filepath=%%2F%s HTTP/1.1\r\n%s\r\n" % (folder, host)).encode()

        def check(status, headers, body):
            if status != 200 or not body.startswith(b'{"virtualRoot":0') or not body.endswith(b"]}"):
                raise Failure("listing of %s: %d %r" % (folder, status, body[:80]))
            check_count(body, b'"name":', want, "listing of " + folder)
        return [(req, check)]
    if kind == "download":
        i = rng.randrange(DOCS)
        req = ("GET /tavu/shared/docs/f%03d.txt HTTP/1.1\r\n%s\r\n" % (i, host)).encode()

        def check(status, headers, body):
            if status != 200 or body != doc_content(i):
                raise Failure("download of f%03d: %d, %d bytes" % (i, status, len(body)))
        return [(req, check)]
    if kind == "search":
        req = ("GET /tavu/search?str=README HTTP/1.1\r\n%s\r\n" % host).encode()

        def check(status, headers, body):
            if status != 200:
                raise Failure("search: %d %r" % (status, body[:80]))
            check_count(body, b'"name":"readme-', READMES, "search")
        return [(req, check)]
    if kind == "upload":
        name = "u-%d-%d.bin" % (conn_id, seq)
        content = os.urandom(rng.randrange(2048, 16384))
        body = multipart("/up", name, content)
        up = ("POST /tavu/upload HTTP/1.1\r\n%sContent-Type: multipart/form-data; boundary=%s\r\n"
              "Content-Length: %d\r\n\r\n" % (host, BOUNDARY, len(body))).encode() + body
        rm = ("DELETE /tavu/rmfiles?filepath=%%2Fup%%2F%s HTTP/1.1\r\n%s\r\n" % (name, host)).encode()

        def check_up(status, headers, body):
            if status != 201:
                raise Failure("upload of %s: %d %r" % (name, status, body[:80]))

        def check_rm(status, headers, body):
            if status != 204:
                raise Failure("removal of %s: %d %r" % (name, status, body[:80]))
        return [(up, check_up), (rm, check_rm)]
    # PROPFIND
    folder, want = rng.choice([("sub/", SUB), ("docs/", DOCS)])
    req = ("PROPFIND /webdav/%s HTTP/1.1\r\n%sDepth: 1\r\nContent-Length: 0\r\n\r\n"
           % (folder, host)).encode()

    def check(status, headers, body):
        if status != 207:
            raise Failure("PROPFIND of %s: %d %r" % (folder, status, body[:80]))
        # The folder itself and each entry.
        check_count(body, b"<D:href>", want + 1, "PROPFIND of " + folder)
    return [(req, check)]


KINDS = ["listing"] * 25 + ["download"] * 35 + ["search"] * 10 + ["upload"] * 10 + ["propfind"] * 20


async def client(conn_id, port, stats, stop_at, think, ready):
    rng = random.Random(conn_id)
    source = SOURCES[conn_id % len(SOURCES)]
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), REQUEST_LIMIT)
    except Exception as e:  # noqa: BLE001 - every way of failing counts
        stats.fail("connection %d from %s: %r" % (conn_id, source, e))
        ready.set()
        return
    stats.connected += 1
    stats.open += 1
    stats.max_open = max(stats.max_open, stats.open)
    await ready.wait()
    seq = 0
    try:
        while time.monotonic() < stop_at:
            await asyncio.sleep(rng.uniform(0, think))
            kind = rng.choice(KINDS)
            for req, check in await one_request(kind, rng, conn_id, seq, port):
                seq += 1
                try:
                    writer.write(req)
                    await writer.drain()
                    status, headers, body = await asyncio.wait_for(read_answer(reader),
                                                                   REQUEST_LIMIT)
                    check(status, headers, body)
                    if headers.get("connection", "").lower() == "close":
                        raise Failure("%s: the server closed a keep-alive connection" % kind)
                    stats.count(kind)
                except Exception as e:  # noqa: BLE001
                    stats.fail("%s on connection %d: %r" % (kind, conn_id, e))
                    return
    finally:
        stats.open -= 1
        writer.close()
        try:
            await writer.wait_closed()
        except Exception:  # noqa: BLE001
            pass


async def sample_memory(server, stats, stop_at, every, samples):
    while time.monotonic() < stop_at and server.alive():
        samples.append((time.monotonic(), status_kib(server.proc.pid, "VmRSS"),
                        descriptor_count(server.proc.pid), stats.open))
        await asyncio.sleep(every)


async def run_load(server, connections, seconds, think, every):
    stats = Stats()
    samples = []
    ready = asyncio.Event()
    start = time.monotonic()
    stop_at = start + seconds
    tasks = []
    # Connections open in a quick ramp; requests start once all are there.
    for i in range(connections):
        tasks.append(asyncio.ensure_future(client(i, server.port, stats, stop_at, think, ready)))
        if i % 50 == 49:
            await asyncio.sleep(0.02)
    while stats.connected + len(stats.failed) < connections and time.monotonic() < start + 30:
        await asyncio.sleep(0.05)
    print("%d connections open after %.1f s" % (stats.connected, time.monotonic() - start),
          flush=True)
    ready.set()
    sampler = asyncio.ensure_future(sample_memory(server, stats, stop_at, every, samples))
    await asyncio.gather(*tasks)
    await sampler
    return stats, samples, time.monotonic() - start


def settled_rss(server, idle, limit=20.0):
    """The resident memory once it stops falling (or the time limit passes)."""
    deadline = time.time() + limit
    rss = status_kib(server.proc.pid, "VmRSS")
    while time.time() < deadline and rss > idle + RSS_MARGIN_KIB // 2:
        time.sleep(0.5)
        rss = status_kib(server.proc.pid, "VmRSS")
    return rss


def warm_up(server):
    """One request of every kind, so that what is made on first use is in the idle figure."""
    async def go():
        stats = Stats()
        ready = asyncio.Event()
        ready.set()
        await client(0, server.port, stats, time.monotonic() + 1.0, 0.0, ready)
        return stats
    stats = asyncio.run(go())
    if stats.failed:
        print("warm-up failed: %s" % stats.failed[0], flush=True)
        return False
    return True


def slope_kib_per_s(points):
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    var = sum((t - mx) ** 2 for t, _ in points)
    return 0.0 if var == 0 else sum((t - mx) * (v - my) for t, v in points) / var


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tavu")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--connections", type=int)
    ap.add_argument("--soak", action="store_true")
    args = ap.parse_args()
    soak = args.soak or os.environ.get("TAVU_SOAK") == "1"
    seconds = args.seconds or (600 if soak else 60)
    connections = args.connections or (200 if soak else 1000)
    think = 2.0 if soak else 0.5  # upper end of the pause before each request, seconds

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < connections + 64:
        print("SKIP: the descriptor limit %d is below %d connections" % (hard, connections))
        return 0

    work = tempfile.mkdtemp(prefix="tavu-load-")
    share = os.path.join(work, "share")
    server = Server(args.tavu, share, work)
    ok = True
    try:
        make_share(share)
        if not server.start():
            print("FAILED: the server did not start: " + server.stderr())
            return 1
        if not warm_up(server):
            return 1
        time.sleep(1.0)
        idle = status_kib(server.proc.pid, "VmRSS")
        print("idle: %d KiB resident, %d descriptors" % (idle, descriptor_count(server.proc.pid)),
              flush=True)

        stats, samples, took = asyncio.run(
            run_load(server, connections, seconds, think, 10.0 if soak else 2.0))
        peak = status_kib(server.proc.pid, "VmHWM") if server.alive() else -1
        total = stats.total()
        print("%d requests in %.0f s (%.0f/s), %d connections at most: %s" % (
            total, took, total / took, stats.max_open,
            ", ".join("%s %d" % kv for kv in sorted(stats.done.items()))), flush=True)
        print("resident memory: idle %d KiB, peak %d KiB" % (idle, peak), flush=True)
        for t, rss, fds, open_ in samples[:: max(1, len(samples) // 12)]:
            print("  t=%5.0f s  %7d KiB  %5d descriptors  %4d connections open" % (
                t - samples[0][0], rss, fds, open_), flush=True)

        if stats.failed:
            print("FAILED: %d requests failed" % len(stats.failed))
            ok = False
        if stats.connected < connections:
            print("FAILED: only %d of %d connections were made" % (stats.connected, connections))
            ok = False
        if not server.alive():
            print("FAILED: the server ended: " + server.stderr()[-3000:])
            return 1
        if re.search(r"runtime error:|AddressSanitizer|LeakSanitizer|ThreadSanitizer",
                     server.stderr()):
            print("FAILED: the sanitizer reported:\n" + server.stderr()[-5000:])
            ok = False
        if not warm_up(server):
            print("FAILED: the server does not answer after the load")
            ok = False

        after = settled_rss(server, idle)
        print("resident memory after the load: %d KiB (idle %d KiB, margin %d KiB)" % (
            after, idle, RSS_MARGIN_KIB), flush=True)
        memory_counts = not sanitized(server.proc.pid)
        if not memory_counts:
            print("memory not judged: the server is built with a sanitizer, whose allocator "
                  "holds freed memory back")
        elif after > idle + RSS_MARGIN_KIB:
            print("FAILED: the memory did not come back near its idle figure")
            ok = False

        if soak:
            # The first minute fills caches and arenas; from then on the figure stays flat.
            later = [(t, rss) for t, rss, _, _ in samples if t - samples[0][0] >= 60]
            if len(later) >= 10 and memory_counts:
                slope = slope_kib_per_s(later)
                growth = slope * (later[-1][0] - later[0][0])
                print("soak: fitted growth %.0f KiB over %.0f s (limit %d KiB)" % (
                    growth, later[-1][0] - later[0][0], SOAK_GROWTH_KIB), flush=True)
                if growth > SOAK_GROWTH_KIB:
                    print("FAILED: the memory grows under steady load")
                    ok = False
        return 0 if ok else 1
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
