"""Runs the side-by-side measurements and writes RESULTS.md and the plot.

Every server is started on loopback on a free port over the same data folder, as the user
running the suite, with its configuration written into a temporary directory; every one is
stopped by the pid it was started with. Runs alternate the servers (the order turns and
reverses from run to run), so that a noisy neighbour on the machine weighs on all of them alike.

The servers run on one set of cores and the clients (wrk, curl, the suite itself) on another,
the same sets for every server; beside each rate stands the CPU time the server's processes
spent on it, which a busy neighbour disturbs far less than the rate.
"""

import argparse
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MB = 1e6
MiB = 1024 * 1024
GiB = 1024 * MiB


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def free_port():
    # Free on every address: tavu listens dual-stack.
    s = socket.create_server(("", 0), family=socket.AF_INET6, dualstack_ipv6=True)
    port = s.getsockname()[1]
    s.close()
    return port


def tree_pids(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        # Each thread lists the children it started itself: a server that spawns helpers
        # from a worker thread has them under that thread only.
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
    return out


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def tree_cpu(pid):
    """CPU seconds (user + system) spent so far by a process and its descendants. The reaped
    children's share is counted too (cutime, cstime): a server that replaces its workers
    during a measurement keeps their time."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        total += sum(int(x) for x in fields[11:15])
    return total / CLOCK_TICK


class ServerCpu:
    """CPU seconds a server's processes spend within a with-block."""

    def __init__(self, server):
        self.pid, self.seconds = server.pid, 0.0

    def __enter__(self):
        self.start = tree_cpu(self.pid)
        return self

    def __exit__(self, *exc):
        self.seconds = tree_cpu(self.pid) - self.start


# ---------------------------------------------------------------- cores


def parse_cpus(text):
    """'2-5,8' -> [2, 3, 4, 5, 8]"""
    out = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return sorted(out)


def format_cpus(cpus):
    """[2, 3, 4, 5, 8] -> '2-5,8'"""
    runs, cpus = [], sorted(cpus)
    for c in cpus:
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in runs)


def default_cpus(allowed):
    """Server and client cores from the cores this process may use: on a machine with many,
    cores 0 and 1 stay for the rest of the system; the rest is split in half, the servers
    taking the lower half. One core is shared by both."""
    cores = sorted(allowed)
    if len(cores) >= 8:
        cores = [c for c in cores if c > 1]
    if len(cores) == 1:
        return cores, cores
    half = len(cores) // 2
    return cores[:half], cores[half:]


# The servers' cores, set by main(). The suite itself runs on the clients' cores, so every
# client it starts (wrk, curl) is there already; the servers, and the tools they are compared
# with (zip, pigz, find), are started on these.
SERVER_CPUS = []


def on_server(cmd):
    """cmd (a list, or a shell command as text) run on the servers' cores."""
    if isinstance(cmd, str):
        cmd = ["sh", "-c", cmd]
    return ["taskset", "-c", format_cpus(SERVER_CPUS)] + cmd if SERVER_CPUS else cmd


def rss_kib(pid):
    """Resident memory of a process and its children, KiB."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def own_rss_kib(pid):
    """Resident memory of the process alone, KiB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler:
    """Peak of rss_kib while a measurement runs; beside it the peaks of the process alone and
    of its children (tavu's thumbnail helpers, a server's workers)."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.own_peak = self.children_peak = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def sample(self):
        total, own = rss_kib(self.pid), own_rss_kib(self.pid)
        self.peak = max(self.peak, total)
        self.own_peak = max(self.own_peak, own)
        self.children_peak = max(self.children_peak, total - own)

    def loop(self):
        while not self.stop.is_set():
            self.sample()
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.sample()


def curl(args, timeout=600):
    r = subprocess.run(["curl", "-s", "--max-time", str(timeout)] + args,
                       capture_output=True, text=True)
    return r.stdout


def curl_code(url, extra=()):
    try:
        return curl(["-o", "/dev/null", "-w", "%{http_code}"] + list(extra) + [url], 5)
    except Exception:
        return "000"


class Server:
    """One server under test. get: URL prefix of the data folder for downloads; dav: URL prefix
    of the data folder for WebDAV; listing: URL of a directory listing, given the folder."""

    get = None
    dav = None
    listing = None
    log_name = None

    def __init__(self, name, work, data):
        self.name, self.work, self.data = name, work, data
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.port = None

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def command(self):
        raise NotImplementedError

    def env(self):
        return None

    def probe(self):
        if self.get:
            return self.url(self.get + "small.bin"), ()
        return self.url(self.dav), ("-X", "PROPFIND", "-H", "Depth: 0")

    def start(self):
        for _ in range(5):
            self.port = free_port()
            out = open(os.path.join(self.dir, "output.log"), "ab")
            self.proc = subprocess.Popen(on_server(self.command()), stdout=out, stderr=subprocess.STDOUT,
                                         env=self.env(), cwd=self.dir,
                                         start_new_session=True)
            url, extra = self.probe()
            self.started = time.monotonic()
            for _ in range(150):
                if self.proc.poll() is not None:
                    break
                if curl_code(url, extra) in ("200", "207"):
                    return True
                time.sleep(0.1)
            self.stop()
        log("%s did not start; see %s" % (self.name, self.dir))
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def settle(self, limit=30):
        """Waits until the server's processes stop using CPU time (start-up work, a pool
        growing), at most limit seconds, so that its first measurement starts from rest."""
        end, quiet = time.monotonic() + limit, 0
        while quiet < 2 and time.monotonic() < end:
            with ServerCpu(self) as c:
                time.sleep(0.5)
            quiet = quiet + 1 if c.seconds <= 0.02 else 0

    def warm(self):
        self.settle()


class Tavu(Server):
    get = "/tavu/shared/"
    dav = "/webdav/"

    def __init__(self, name, work, data, binary, share=None):
        super().__init__(name, work, data)
        self.binary, self.share = binary, share or data
        os.makedirs(os.path.join(self.dir, "home"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)

    def command(self):
        return [self.binary, "--path=" + self.share, "--port=%d" % self.port]

    def env(self):
        e = dict(os.environ)
        e["HOME"] = os.path.join(self.dir, "home")
        e["TMPDIR"] = os.path.join(self.dir, "tmp")
        return e

    def probe(self):
        return self.url("/tavu/files?filepath=/"), ()

    def listing(self, folder):
        return self.url("/tavu/files?filepath=/" + folder)

    def warm(self):
        """The thumbnails of the photos made now, and the first background pass (a few
        seconds after start) left to walk the share: otherwise the pass would make them one
        by one during the first measurements and count in their CPU time."""
        photos = os.path.join(self.share, "photos")
        names = sorted(os.listdir(photos)) if os.path.isdir(photos) else []
        made = sum(curl(["-o", "/dev/null", "-w", "%{http_code}",
                         self.url("/tavu/preview?file=%2Fphotos%2F" + name)]) == "200"
                   for name in names)
        if made < len(names):
            log("%s: %d of %d thumbnails made before the runs" % (self.name, made, len(names)))
        left = 7 - (time.monotonic() - self.started)
        if left > 0:
            time.sleep(left)
        self.settle()


class Nginx(Server):
    get = "/tavu/shared/"
    dav = "/webdav/"

    def command(self):
        d, data = self.dir, self.data
        dav_ext = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"
        load = "load_module %s;" % dav_ext if os.path.exists(dav_ext) else ""
        ext = "dav_ext_methods PROPFIND OPTIONS;" if load else ""
        conf = f"""{load}
user {user_name()};
worker_processes {len(SERVER_CPUS) or "auto"};
daemon off;
error_log {d}/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_max_body_size 0;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location /tavu/shared/ {{ alias {data}/; autoindex on; autoindex_format json; }}
    location /webdav/ {{
      alias {data}/;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      {ext}
      create_full_put_path on;
    }}
  }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        return ["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")]

    def listing(self, folder):
        return self.url("/tavu/shared/%s/" % folder)


class Apache(Server):
    get = "/tavu/shared/"
    dav = "/webdav/"

    def command(self):
        d, data, m = self.dir, self.data, "/usr/lib/apache2/modules"
        os.chmod(d, 0o777)
        conf = f"""ServerRoot {d}
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile {d}/httpd.pid
ErrorLog {d}/error.log
LoadModule mpm_event_module {m}/mod_mpm_event.so
LoadModule authz_core_module {m}/mod_authz_core.so
LoadModule alias_module {m}/mod_alias.so
LoadModule dav_module {m}/mod_dav.so
LoadModule dav_fs_module {m}/mod_dav_fs.so
User nobody
Group nogroup
KeepAlive On
MaxKeepAliveRequests 0
EnableSendfile On
DavLockDB {d}/davlock
LimitRequestBody 0
Alias /tavu/shared {data}
Alias /webdav {data}
<Directory {data}>
  Require all granted
</Directory>
<Location /webdav>
  Dav On
</Location>
"""
        with open(os.path.join(d, "httpd.conf"), "w") as f:
            f.write(conf)
        return ["apache2", "-f", os.path.join(d, "httpd.conf"), "-DFOREGROUND"]


class Lighttpd(Server):
    get = "/tavu/shared/"
    dav = "/webdav/"

    def command(self):
        d, data = self.dir, self.data
        conf = f"""server.modules = ("mod_alias", "mod_webdav", "mod_dirlisting")
server.document-root = "{d}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{d}/error.log"
server.max-request-size = 0
server.max-keep-alive-requests = 1000000
server.max-connections = 4096
server.max-fds = 16384
server.upload-dirs = ("{d}")
alias.url = ("/tavu/shared/" => "{data}/", "/webdav/" => "{data}/")
$HTTP["url"] =~ "^/webdav/" {{
  webdav.activate = "enable"
  webdav.is-readonly = "disable"
}}
$HTTP["url"] =~ "^/tavu/shared/" {{
  dir-listing.activate = "enable"
}}
"""
        with open(os.path.join(d, "lighttpd.conf"), "w") as f:
            f.write(conf)
        return ["lighttpd", "-D", "-f", os.path.join(d, "lighttpd.conf")]

    def listing(self, folder):
        return self.url("/tavu/shared/%s/" % folder)


class RcloneHttp(Server):
    get = "/tavu/shared/"

    def command(self):
        return ["rclone", "serve", "http", self.data, "--config", os.path.join(self.dir, "rc.conf"),
                "--addr", "127.0.0.1:%d" % self.port, "--baseurl", "/tavu/shared"]

    def listing(self, folder):
        return self.url("/tavu/shared/%s/" % folder)


class RcloneDav(Server):
    dav = "/webdav/"

    def command(self):
        return ["rclone", "serve", "webdav", self.data, "--config",
                os.path.join(self.dir, "rc.conf"), "--addr", "127.0.0.1:%d" % self.port,
                "--baseurl", "/webdav"]


def user_name():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


def available(name):
    need = {
        "nginx": ["nginx"], "apache": ["apache2"], "lighttpd": ["lighttpd"],
        "rclone-http": ["rclone"], "rclone-dav": ["rclone"],
    }[name]
    if not all(shutil.which(t) for t in need):
        return False
    if name == "lighttpd":
        return os.path.exists("/usr/lib/lighttpd/mod_webdav.so")
    if name == "apache":
        return os.path.exists("/usr/lib/apache2/modules/mod_dav.so")
    return True


PEERS = {"nginx": Nginx, "apache": Apache, "lighttpd": Lighttpd, "rclone-http": RcloneHttp,
         "rclone-dav": RcloneDav}


# ---------------------------------------------------------------- measurements


def wrk(url, conns, seconds, threads=4):
    """Requests per second, a note of errors and the number of requests answered."""
    threads = min(threads, conns)
    r = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, url],
                       capture_output=True, text=True)
    m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    count = re.search(r"(\d+) requests in", r.stdout)
    errors = re.search(r"Socket errors: (.*)", r.stdout)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    note = ""
    if errors:
        note += errors.group(1)
    if non2xx:
        note += " non-2xx %s" % non2xx.group(1)
    return (float(m.group(1)) if m else 0.0), note.strip(), int(count.group(1)) if count else 0


def timed_get(url):
    out = curl(["-o", "/dev/null", "-w", "%{time_total} %{size_download} %{http_code}", url])
    t, size, code = out.split()
    return float(t), int(size), code


def parallel_get(url, n):
    start = time.perf_counter()
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url],
                              stdout=subprocess.PIPE, text=True) for _ in range(n)]
    total = sum(int(p.communicate()[0] or 0) for p in procs)
    return total / (time.perf_counter() - start) / MB, total


def median_of(fn, n):
    return statistics.median(fn() for _ in range(n))


def run_cmd_time(cmd, cwd=None):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def drop_file(path):
    try:
        os.unlink(path)
    except OSError:
        pass
    os.sync()


ALLPROP = ('<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:">'
           '<D:allprop/></D:propfind>')


def propfind_ms(url):
    t = curl(["-o", "/dev/null", "-w", "%{time_total}", "-X", "PROPFIND", "-H", "Depth: 1",
              "-H", "Content-Type: application/xml", "--data", ALLPROP, url])
    return float(t) * 1000


def count_responses(url):
    body = curl(["-X", "PROPFIND", "-H", "Depth: 1", "-H", "Content-Type: application/xml",
                 "--data", ALLPROP, url])
    return len(re.findall(r"<[A-Za-z0-9]*:?response[ >]", body))


def hold_idle(url_host, port, path, count):
    """Opens count keep-alive connections, each after one answered request, spread over
    several loopback source addresses (a server may cap connections per address). Returns the
    sockets and how many were answered."""
    socks, ok = [], 0
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()
    for i in range(count):
        s = socket.socket()
        s.bind(("127.0.%d.%d" % (1 + i // 200, 2 + i % 200), 0))
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(req)
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
            head, _, body = buf.partition(b"\r\n\r\n")
            m = re.search(rb"(?i)content-length:\s*(\d+)", head)
            want = int(m.group(1)) if m else 0
            while len(body) < want:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            if head.startswith(b"HTTP/1.1 200") and len(body) >= want:
                ok += 1
            socks.append(s)
        except OSError:
            s.close()
    return socks, ok


# ---------------------------------------------------------------- the suite


class Suite:
    def __init__(self, args):
        self.args = args
        self.q = args.quick
        self.results = {}  # measurement -> server -> [values]
        self.notes = {}  # measurement -> server -> text
        self.plot = {"listing": {}, "search": {}, "sweep": {}}
        self.phase_times, self.current, self.current_start = {}, None, 0
        self.warm_time = 0

    def add(self, key, server, value, note=""):
        self.results.setdefault(key, {}).setdefault(server, []).append(value)
        if note:
            self.notes.setdefault(key, {})[server] = note

    def plot_add(self, kind, series, x, value):
        self.plot[kind].setdefault(series, {}).setdefault(x, []).append(value)

    def wanted(self, what):
        return not self.args.only or what in self.args.only

    def mark(self, what):
        """Ends the measurement under way (its time is added to its total) and starts what."""
        now = time.monotonic()
        if self.current:
            self.phase_times[self.current] = self.phase_times.get(self.current, 0) + \
                now - self.current_start
        self.current, self.current_start = what, now

    def run(self):
        a = self.args
        data = a.data
        self.began = time.monotonic()
        subprocess.run([os.path.join(a.bench_dir, "make_data.sh"), data] +
                       (["--quick"] if self.q else []), check=True)
        self.measuring_began = time.monotonic()
        self.data = data
        self.big = os.path.join(data, "big.bin")
        self.big_size = os.path.getsize(self.big)
        self.work = tempfile.mkdtemp(prefix="tavu-bench-")
        os.chmod(self.work, 0o755)
        self.servers = []
        try:
            self.servers.append(Tavu("tavu", self.work, data, a.tavu))
            for name in a.servers:
                if available(name):
                    self.servers.append(PEERS[name](name, self.work, data))
                else:
                    log("%s is not installed: left out" % name)
            self.servers = [s for s in self.servers if s.start() or s.name == "tavu"]
            if not self.servers or self.servers[0].proc is None:
                sys.exit("tavu did not start")
            subprocess.run("cat %s > /dev/null" % self.big, shell=True)
            warm = time.monotonic()
            for s in self.servers:
                s.warm()
            self.warm_time = time.monotonic() - warm
            for r in range(a.runs):
                order = self.order(r)
                log("run %d of %d: %s" % (r + 1, a.runs, ", ".join(s.name for s in order)))
                self.one_run(r, order)
            for s in self.servers:
                s.stop()
            if self.wanted("idle") or self.wanted("get4k"):
                self.mark("memory")
                for r in range(a.runs):
                    self.memory_run(r)
                self.mark(None)
        finally:
            for s in self.servers:
                s.stop()
            shutil.rmtree(self.work, ignore_errors=True)
        self.ended = time.monotonic()
        self.write()

    def order(self, r):
        """The servers' order in run r: every second run takes the run before it backwards
        (each server once early, once late), and each pair starts one server further on."""
        n = len(self.servers)
        k = (r // 2) % n
        order = self.servers[k:] + self.servers[:k]
        return order[::-1] if r % 2 else order

    def one_run(self, r, order):
        q = self.q
        secs = 3 if q else 5
        gets = [s for s in order if s.get]
        davs = [s for s in order if s.dav]
        if self.wanted("get4k"):
            self.mark("get4k")
            for s in gets:
                with ServerCpu(s) as cpu:
                    rate, note, count = wrk(s.url(s.get + "small.bin"), 64, secs)
                self.add("get4k", s.name, rate, note)
                if count:
                    self.add("get4k_cpu", s.name, cpu.seconds / count * 1e6)
        if self.wanted("get1"):
            self.mark("get1")
            for s in gets:
                with ServerCpu(s) as cpu:
                    t, size, code = timed_get(s.url(s.get + "big.bin"))
                self.add("get1", s.name, size / t / MB, "" if size == self.big_size else "short")
                self.add("get1_cpu", s.name, cpu.seconds / (size / GiB) if size else 0)
        if self.wanted("get8"):
            self.mark("get8")
            for s in gets:
                with ServerCpu(s) as cpu:
                    rate, size = parallel_get(s.url(s.get + "big.bin"), 8)
                self.add("get8", s.name, rate, "" if size == 8 * self.big_size else "short")
                self.add("get8_cpu", s.name, cpu.seconds / (size / GiB) if size else 0)
        if self.wanted("upload"):
            self.mark("upload")
            self.upload_run(order)
        if self.wanted("listing"):
            self.mark("listing")
            for s in [s for s in order if s.listing]:
                url = s.listing("flat10k")
                if r == 0:
                    body = curl([url])
                    n = body.count("file-0")
                    if n < 10000:
                        self.notes.setdefault("listing", {})[s.name] = "%d names seen" % n
                self.add("listing", s.name, median_of(lambda: timed_get(url)[0] * 1000, 5))
                for folder, n in (("flat1k", 1000), ("flat10k", 10000), ("flat100k", 100000)):
                    if os.path.isdir(os.path.join(self.data, folder)) and s.name in ("tavu",
                                                                                      "nginx"):
                        u = s.listing(folder)
                        self.plot_add("listing", s.name, n,
                                      median_of(lambda: timed_get(u)[0] * 1000, 3))
        if self.wanted("propfind"):
            self.mark("propfind")
            for s in davs:
                url = s.url(s.dav + "flat10k/")
                if r == 0:
                    n = count_responses(url)
                    if n != 10001:  # the folder and its entries
                        self.notes.setdefault("propfind", {})[s.name] = "%d responses" % n
                self.add("propfind", s.name, median_of(lambda: propfind_ms(url), 5))
        if self.wanted("zip"):
            self.mark("zip")
            self.zip_run(r)
        if self.wanted("search"):
            self.mark("search")
            self.search_run(r)
        if self.wanted("sweep"):
            self.mark("sweep")
            for s in order:
                if s.name not in ("tavu", "nginx"):
                    continue
                for c in (1, 10, 100, 1000):
                    rate, note, _ = wrk(s.url(s.get + "small.bin"), c, 2 if q else 3)
                    self.plot_add("sweep", s.name, c, rate)
                    if note:
                        self.notes.setdefault("sweep", {})["%s c=%d" % (s.name, c)] = note
        self.mark(None)

    def upload_run(self, order):
        put = os.path.join(self.data, "put")
        for s in order:
            if s.name == "tavu":
                name = "up-tavu-form.bin"
                with ServerCpu(s) as cpu:
                    out = curl(["-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                                "-F", "folder=/put", "-F",
                                "file=@%s;filename=%s" % (self.big, name), s.url("/tavu/upload")])
                t, code = out.split()
                ok = code in ("200", "201") and os.path.exists(os.path.join(put, name)) and \
                    os.path.getsize(os.path.join(put, name)) == self.big_size
                self.add("upload", "tavu", self.big_size / float(t) / MB,
                         "" if ok else "status %s" % code)
                self.add("upload_cpu", "tavu", cpu.seconds / (self.big_size / GiB))
                drop_file(os.path.join(put, name))
            if s.dav:
                name = "up-%s.bin" % s.name
                with ServerCpu(s) as cpu:
                    out = curl(["-o", "/dev/null", "-w", "%{time_total} %{http_code}", "-T",
                                self.big, s.url(s.dav + "put/" + name)])
                t, code = out.split()
                ok = code in ("200", "201", "204")
                self.add("put", s.name, self.big_size / float(t) / MB,
                         "" if ok else "status %s" % code)
                self.add("put_cpu", s.name, cpu.seconds / (self.big_size / GiB))
                drop_file(os.path.join(put, name))

    def zip_run(self, r):
        """The folder as a zip from tavu beside `tar | pigz -1` with as many threads as the
        servers have cores (both on those cores), beside `zip -1` (the size the archive is held
        to) and `zip -r -q`. The tools run on the servers' cores: they stand for the server's
        work, and curl, which fetches tavu's archive, runs on the clients' cores."""
        tavu = self.servers[0]
        folder = os.path.join(self.data, "mixed")
        size = int(subprocess.run(["du", "-sb", folder], capture_output=True,
                                  text=True).stdout.split()[0])
        subprocess.run("find %s -type f -exec cat {} + > /dev/null" % folder, shell=True)
        out = os.path.join(self.work, "tavu.zip")
        with ServerCpu(tavu) as cpu:
            res = curl(["-o", out, "-w", "%{time_total} %{time_starttransfer} %{http_code}",
                        tavu.url("/tavu/downloaddir/mixed.zip")])
        t, first, code = res.split()
        if r == 0:
            good = subprocess.run(["unzip", "-tq", out], capture_output=True).returncode == 0
            good = good and subprocess.run(
                [sys.executable, "-c", "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                 "sys.exit(z.testzip() is not None)", out]).returncode == 0
            note = "archive tests clean" if good else "ARCHIVE DOES NOT TEST CLEAN"
            self.notes.setdefault("zip", {})["tavu"] = note
        self.add("zip", "tavu", size / float(t) / MB, "" if code == "200" else "status " + code)
        self.add("zip_cpu", "tavu", cpu.seconds / (size / GiB))
        self.add("zip_first", "tavu", float(first) * 1000)
        self.add("zip_size", "tavu", os.path.getsize(out) / MiB)
        os.unlink(out)
        if shutil.which("zip"):
            for name, level in (("zip -1", ["-1"]), ("zip -r -q", [])):
                z = os.path.join(self.work, "zip.zip")
                t = run_cmd_time(on_server(["zip", "-r", "-q"] + level + [z, "mixed"]),
                                 cwd=self.data)
                self.add("zip", name, size / t / MB)
                self.add("zip_size", name, os.path.getsize(z) / MiB)
                os.unlink(z)
        threads = len(SERVER_CPUS) or os.cpu_count()
        if shutil.which("pigz"):
            gz, name = "pigz -1 -p %d" % threads, "tar | pigz -1"
        else:
            gz, name = "gzip -1", "tar | gzip -1"
        t = run_cmd_time(on_server("tar -C %s -cf - mixed | %s > /dev/null" % (self.data, gz)))
        self.add("zip", name, size / t / MB, gz)

    def search_run(self, r):
        trees = [("search1k", 1000), ("search10k", 10000),
                 ("tree", 20000 if self.q else 100000)]
        for folder, n in trees:
            path = os.path.join(self.data, folder)
            t = Tavu("tavu-" + folder, self.work, self.data, self.args.tavu, share=path)
            if not t.start():
                continue
            url = t.url("/tavu/search?str=needle")
            try:
                body = curl([url])
                found = int(subprocess.run("find %s -iname '*needle*' | wc -l" % path, shell=True,
                                           capture_output=True, text=True).stdout)
                matches = body.count('"name"')
                subprocess.run(["find", path], stdout=subprocess.DEVNULL)
                ts = median_of(lambda: timed_get(url)[0] * 1000, 5)
                find = on_server(["find", path, "-iname", "*needle*"])
                tf = median_of(lambda: run_cmd_time(find) * 1000, 5)
            finally:
                t.stop()
            self.plot_add("search", "tavu", n, ts)
            self.plot_add("search", "find -iname", n, tf)
            if folder == "tree":
                self.add("search", "tavu", ts, "" if matches == found else
                         "%d matches, find %d" % (matches, found))
                self.add("search", "find -iname", tf)

    def memory_run(self, r):
        """Memory on a freshly started server: under the 4 KiB wrk load, and with many idle
        connections."""
        count = 1000
        for s in self.servers_for_idle():
            if not s.start():
                continue
            try:
                if self.wanted("get4k"):
                    with RssSampler(s.pid) as m:
                        wrk(s.url(s.get + "small.bin"), 64, 3 if self.q else 5)
                    if s.name == "tavu":
                        # The goal is the server process's own; its thumbnail helpers (once
                        # the background pass has reached the photos) are shown beside.
                        self.add("rss_wrk", s.name, m.own_peak / 1024,
                                 "thumbnail helpers %.1f MiB" % (m.children_peak / 1024))
                    else:
                        self.add("rss_wrk", s.name, m.peak / 1024)
                if not self.wanted("idle"):
                    continue
                before = rss_kib(s.pid)
                socks, ok = hold_idle("127.0.0.1", s.port, s.get + "small.bin", count)
                time.sleep(0.5)
                rss = rss_kib(s.pid)
                self.add("idle", s.name, rss / 1024,
                         "" if ok == count else "%d of %d answered" % (ok, count))
                self.add("idle_before", s.name, before / 1024)
                for k in socks:
                    k.close()
            finally:
                s.stop()

    def servers_for_idle(self):
        return [s for s in self.servers if s.get and s.name != "rclone-http"]

    # ------------------------------------------------------------ report

    def write(self):
        out = self.args.out
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump({"results": self.results, "notes": self.notes, "plot": self.plot}, f,
                      indent=1)
        self.write_plot(out)
        with open(os.path.join(out, "RESULTS.md"), "w") as f:
            f.write(self.markdown())
        log("wrote %s" % os.path.join(out, "RESULTS.md"))

    def fig(self, key, server):
        v = self.results.get(key, {}).get(server)
        if not v:
            return None
        return statistics.median(v), min(v), max(v)

    def markdown(self):
        lines = []
        w = lines.append
        mem = 0
        with open("/proc/meminfo") as f:
            mem = int(f.readline().split()[1]) / MiB
        a = self.args
        w("# Benchmark results")
        w("")
        w("Written by `%s` on %s UTC, in %.1f minutes (%.1f of them measuring)." % (
            a.command, time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
            (self.ended - self.began) / 60, (self.ended - self.measuring_began) / 60))
        w("")
        w("- machine: %d cores usable (%d online), %.1f GiB memory, kernel %s, load average "
          "at the end %s" % (len(a.allowed), os.cpu_count(), mem, platform.release(),
                             " ".join("%.1f" % x for x in os.getloadavg())))
        w("- cores: the servers on %s (%d; nginx with one worker per core, tavu with one event "
          "loop per core, Apache mpm_event and lighttpd as they run), the clients (wrk, curl) "
          "on %s; `zip`, `tar | pigz` and `find` on the servers' cores" % (
              format_cpus(SERVER_CPUS), len(SERVER_CPUS), format_cpus(a.client_cpus)))
        w("- time per measurement, all runs: " + ", ".join(
            "%s %.0f s" % kv for kv in self.phase_times.items()) +
          "; start-up and warming %.0f s" % self.warm_time)
        w("- server CPU: user + system time of all the server's processes (from /proc), "
          "taken before and after each measurement, per request or per GiB moved")
        w("- versions: " + "; ".join(versions(self.args.tavu)))
        w("- data: %s MiB download file, %d run(s), the servers interleaved (within a run each "
          "measurement takes the servers one after the other; every second run in the reverse "
          "order); each figure is the median of the runs with min-max" % (
              self.big_size // MiB, self.args.runs))
        w("- the machine may be shared with other work: where min and max lie far apart the "
          "figures are noisy, and ratios of medians from the same runs are the figures to trust")
        w("")
        w("## Goals")
        w("")
        w("| measurement | tavu | peer of the goal | ratio | goal | met |")
        w("|---|---|---|---|---|---|")
        for row in self.goal_rows():
            w(table_row(row))
        w("")
        w("## All figures")
        w("")
        for key, title, unit in MEASUREMENTS:
            servers = self.results.get(key)
            if not servers:
                continue
            cpu_unit = CPU_UNITS.get(key)
            w("### %s (%s)" % (title, unit))
            w("")
            if cpu_unit:
                w("| server | median | min-max | runs | server CPU, %s (min-max) | note |"
                  % cpu_unit)
                w("|---|---|---|---|---|---|")
            else:
                w("| server | median | min-max | runs | note |")
                w("|---|---|---|---|---|")
            notes = self.notes.get(key, {})
            for name, vals in servers.items():
                med, lo, hi = self.fig(key, name)
                cells = [name, num(med), "%s-%s" % (num(lo), num(hi)),
                         " ".join(num(v) for v in vals)]
                if cpu_unit:
                    c = self.fig(key + "_cpu", name)
                    cells.append("%s (%s-%s)" % (num(c[0]), num(c[1]), num(c[2])) if c else "")
                cells.append(notes.get(name, ""))
                w(table_row(cells))
            w("")
        if self.notes.get("sweep"):
            w("Notes of the connection sweep: " + "; ".join(
                "%s: %s" % kv for kv in self.notes["sweep"].items()) +
              " (wrk opens every connection from 127.0.0.1, and tavu admits at most 256 "
              "connections per client address: the others get 503)")
            w("")
        w("## How tavu's cost grows")
        w("")
        w("![listing, search and throughput against size](results.png)")
        w("")
        for kind, title in (("listing", "listing time, ms, by entries"),
                            ("search", "search time, ms, by files in the tree"),
                            ("sweep", "4 KiB GET, req/s, by concurrent connections")):
            if not self.plot[kind]:
                continue
            w("%s: " % title + "; ".join(
                "%s " % series + ", ".join("%s: %s" % (x, num(statistics.median(v)))
                                           for x, v in sorted(pts.items(), key=lambda p: int(p[0])))
                for series, pts in self.plot[kind].items()))
            w("")
        notes = os.path.join(self.args.bench_dir, "profile_notes.md")
        if os.path.exists(notes):
            # Kept by hand beside the suite: what the profiles show where a goal is not met.
            with open(notes) as f:
                w(f.read().rstrip())
        return "\n".join(lines) + "\n"

    def goal_rows(self):
        rows = []

        def best(key, names):
            cands = [(self.fig(key, n)[0], n) for n in names if self.fig(key, n)]
            return max(cands) if cands else None

        def of(key, name):
            f = self.fig(key, name)
            return (f[0], name) if f else None

        def figure(f):
            return "%s (%s-%s)" % (num(f[0]), num(f[1]), num(f[2]))

        def ratio_row(title, key, peer, goal_text, want, higher=True, digits=2):
            t = self.fig(key, "tavu")
            if not t:
                return
            if not peer:
                # The goal's peer was not measured: the row stays, so that the gap shows.
                rows.append([title, figure(t), "not measured", "", goal_text, "?"])
                return
            pv, pn = peer
            ratio = t[0] / pv if pv else float("inf")
            met = ratio >= want if higher else ratio <= want
            rows.append([title, figure(t), "%s %s" % (pn, num(pv)), "%.*f" % (digits, ratio),
                         goal_text, "yes" if met else "**no**"])

        def limit_row(title, key, limit, unit):
            t = self.fig(key, "tavu")
            if t:
                rows.append([title, figure(t), "", "", "<= %g %s" % (limit, unit),
                             "yes" if t[0] <= limit else "**no**"])

        peers = [s.name for s in self.servers if s.name != "tavu"]
        puts = [n for n in self.results.get("put", {}) if n != "tavu"]
        big = "%s GET" % size_text(self.big_size)
        ratio_row("4 KiB GET, wrk -t4 -c64, req/s", "get4k", of("get4k", "nginx"),
                  ">= 1.0 x nginx", 1.0)
        ratio_row("4 KiB GET, server CPU, us/request", "get4k_cpu", of("get4k_cpu", "nginx"),
                  "<= 1.0 x nginx", 1.0, higher=False)
        ratio_row(big + ", one stream, MB/s", "get1", best("get1", peers),
                  ">= 1.0 x fastest peer", 1.0)
        ratio_row(big + ", one stream, server CPU, s/GiB", "get1_cpu",
                  of("get1_cpu", "lighttpd"), "<= 1.0 x lighttpd", 1.0, higher=False)
        ratio_row(big + ", 8 streams, MB/s total", "get8", best("get8", peers),
                  ">= 1.0 x fastest peer", 1.0)
        ratio_row("WebDAV PUT, MB/s", "put", of("put", "lighttpd"), ">= 1.0 x lighttpd's PUT",
                  1.0)
        ratio_row("multipart upload /tavu/upload, MB/s", "upload", of("put", "lighttpd"),
                  ">= 1.0 x lighttpd's PUT", 1.0)
        ratio_row("JSON listing of 10,000 entries, ms", "listing", of("listing", "nginx"),
                  "<= 1.0 x nginx autoindex", 1.0, higher=False)
        ratio_row("PROPFIND Depth 1, 10,000 entries, ms", "propfind", of("propfind", "nginx"),
                  "<= 1.0 x nginx", 1.0, higher=False)
        pigz = of("zip", "tar | pigz -1") or of("zip", "tar | gzip -1")
        ratio_row("zip of the mixed folder, MB/s of input", "zip", pigz,
                  ">= 2 x tar | pigz -1", 2.0)
        ratio_row("zip of the mixed folder, archive size, MiB", "zip_size",
                  of("zip_size", "zip -1"), "<= 1.02 x zip -1", 1.02, higher=False, digits=3)
        ratio_row("zip of the mixed folder beside zip -r -q, MB/s of input", "zip",
                  of("zip", "zip -r -q"), ">= 5 x zip -r -q", 5.0)
        ratio_row("search over the big tree, ms", "search", of("search", "find -iname"),
                  "<= 1.5 x find -iname", 1.5, higher=False)
        limit_row("peak RSS under wrk, MiB", "rss_wrk", 24, "MiB")
        limit_row("RSS with 1,000 idle keep-alive connections, MiB", "idle", 64, "MiB")
        limit_row("zip, first byte, ms", "zip_first", 100, "ms")
        return rows

    def write_plot(self, out):
        if not shutil.which("gnuplot"):
            log("gnuplot is missing: no plot")
            return
        # The plot's data files live only as long as gnuplot needs them.
        with tempfile.TemporaryDirectory(prefix="tavu-plot-") as tmp:
            self.draw_plot(out, tmp)

    def draw_plot(self, out, tmp):
        files = []
        for kind in ("listing", "search", "sweep"):
            for series, pts in self.plot[kind].items():
                fn = os.path.join(tmp, "%s-%s.dat" % (kind, re.sub(r"\W", "_", series)))
                with open(fn, "w") as f:
                    for x, v in sorted(pts.items(), key=lambda p: int(p[0])):
                        f.write("%s %f %f %f\n" % (x, statistics.median(v), min(v), max(v)))
                files.append((kind, series, fn))
        if not files:
            return
        titles = {"listing": ("directory listing", "entries", "ms"),
                  "search": ("search", "files in the tree", "ms"),
                  "sweep": ("4 KiB GET", "concurrent connections", "req/s")}
        script = ['set terminal pngcairo size 1500,450 font ",10"',
                  'set output "%s"' % os.path.join(out, "results.png"),
                  "set multiplot layout 1,3", "set logscale x", "set grid",
                  "set key top left"]
        for kind in ("listing", "search", "sweep"):
            mine = [(s, fn) for k, s, fn in files if k == kind]
            if not mine:
                continue
            t, xl, yl = titles[kind]
            script.append('set title "%s"; set xlabel "%s"; set ylabel "%s"' % (t, xl, yl))
            script.append("set logscale y" if kind != "sweep" else "unset logscale y")
            script.append("plot " + ", ".join(
                '"%s" using 1:2:3:4 with yerrorlines title "%s"' % (fn, s) for s, fn in mine))
        script.append("unset multiplot")
        subprocess.run(["gnuplot"], input="\n".join(script), text=True)


def table_row(cells):
    # A bar inside a cell (`tar | pigz -1`) would end it.
    return "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"


def size_text(n):
    return "%d GiB" % (n // GiB) if n % GiB == 0 else "%d MiB" % (n // MiB)


# The measurements whose table shows the servers' CPU time beside the figure (key + "_cpu").
CPU_UNITS = {"get4k": "us/request", "get1": "s/GiB", "get8": "s/GiB", "upload": "s/GiB",
             "put": "s/GiB", "zip": "s/GiB of input"}

MEASUREMENTS = [
    ("get4k", "4 KiB GET, wrk -t4 -c64 keep-alive", "req/s"),
    ("get1", "big GET, one stream (curl)", "MB/s"),
    ("get8", "big GET, 8 streams at once (curl)", "MB/s total"),
    ("upload", "multipart upload through /tavu/upload", "MB/s"),
    ("put", "WebDAV PUT", "MB/s"),
    ("listing", "listing of 10,000 entries (tavu JSON, nginx JSON autoindex, others HTML)",
     "ms"),
    ("propfind", "PROPFIND Depth 1 allprop on 10,000 entries", "ms"),
    ("zip", "zip of the mixed folder", "MB/s of input"),
    ("zip_size", "zip of the mixed folder, archive size", "MiB"),
    ("zip_first", "zip, time to the first byte", "ms"),
    ("search", "search for \"needle\" over the big tree, warm cache", "ms"),
    ("rss_wrk", "peak RSS during the 4 KiB wrk run on a fresh server (all processes; tavu: the "
                "server process, its thumbnail helpers in the note)", "MiB"),
    ("idle_before", "RSS before opening the idle connections", "MiB"),
    ("idle", "RSS with 1,000 idle keep-alive connections", "MiB"),
]


def num(v):
    if v is None:
        return ""
    if v >= 100:
        return "{:,.0f}".format(v)
    if v >= 10:
        return "%.1f" % v
    if v >= 1:
        return "%.2f" % v
    return "%.3f" % v


def versions(tavu):
    out = []
    for name, cmd in (("tavu", [tavu, "--version"]), ("nginx", ["nginx", "-v"]),
                      ("Apache", ["apache2", "-v"]), ("lighttpd", ["lighttpd", "-v"]),
                      ("rclone", ["rclone", "version"]), ("wrk", ["wrk", "-v"]),
                      ("curl", ["curl", "--version"])):
        if not shutil.which(cmd[0]) and not os.path.exists(cmd[0]):
            continue
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            text = (r.stdout + r.stderr).strip().splitlines()
            out.append(text[0].strip() if text else name)
        except Exception:
            out.append(name + " ?")
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench-dir", required=True)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--runs", type=int)
    p.add_argument("--data")
    p.add_argument("--tavu")
    p.add_argument("--out")
    p.add_argument("--only", default="")
    p.add_argument("--servers", default=",".join(PEERS))
    p.add_argument("--server-cpus")
    p.add_argument("--client-cpus")
    a = p.parse_args()
    given = sys.argv[1:]
    k = given.index("--bench-dir")
    a.command = " ".join(["bench/run.sh"] + given[:k] + given[k + 2:])
    a.allowed = sorted(os.sched_getaffinity(0))
    server, client = default_cpus(a.allowed)
    server = parse_cpus(a.server_cpus) if a.server_cpus else server
    client = parse_cpus(a.client_cpus) if a.client_cpus else client
    for name, cpus in (("--server-cpus", server), ("--client-cpus", client)):
        if not cpus or not set(cpus) <= set(a.allowed):
            sys.exit("%s %s: not among the cores this process may use (%s)" % (
                name, format_cpus(cpus), format_cpus(a.allowed)))
    if set(server) & set(client):
        log("the servers and the clients share cores %s: the rates then include the clients' "
            "work" % format_cpus(set(server) & set(client)))
    SERVER_CPUS[:] = server
    a.client_cpus = client
    # The suite's own work (the clients it starts, the memory sampler) stays off the servers'
    # cores.
    os.sched_setaffinity(0, client)
    log("servers on cores %s, clients on %s" % (format_cpus(server), format_cpus(client)))
    repo = os.path.dirname(a.bench_dir)
    a.runs = a.runs or (3 if a.quick else 5)
    a.tavu = os.path.abspath(a.tavu or os.path.join(repo, "build", "tavu"))
    a.data = os.path.abspath(a.data or os.path.join(tempfile.gettempdir(), "tavu-bench-data" +
                                                    ("-quick" if a.quick else "")))
    a.out = os.path.abspath(a.out or a.bench_dir)
    a.only = [x for x in a.only.split(",") if x]
    # tavu always runs; naming it among the servers is allowed.
    a.servers = [x for x in a.servers.split(",") if x and x != "tavu"]
    if not os.access(a.tavu, os.X_OK):
        sys.exit("missing: %s (build first)" % a.tavu)
    Suite(a).run()


if __name__ == "__main__":
    main()
