"""Runs the side-by-side measurements and writes RESULTS.md and the plot.

Every server is started on loopback on a free port over the same data folder, as the user
running the suite, with its configuration written into a temporary directory; every one is
stopped by the pid it was started with. Runs alternate the servers (the order rotates from
run to run), so that a noisy neighbour on the machine weighs on all of them alike.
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
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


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
            self.proc = subprocess.Popen(self.command(), stdout=out, stderr=subprocess.STDOUT,
                                         env=self.env(), cwd=self.dir,
                                         start_new_session=True)
            url, extra = self.probe()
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
worker_processes auto;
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
    threads = min(threads, conns)
    r = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, url],
                       capture_output=True, text=True)
    m = re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)
    errors = re.search(r"Socket errors: (.*)", r.stdout)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    note = ""
    if errors:
        note += errors.group(1)
    if non2xx:
        note += " non-2xx %s" % non2xx.group(1)
    return (float(m.group(1)) if m else 0.0), note.strip()


def timed_get(url):
    out = curl(["-o", "/dev/null", "-w", "%{time_total} %{size_download} %{http_code}", url])
    t, size, code = out.split()
    return float(t), int(size), code


def parallel_get(url, n):
    start = time.perf_counter()
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url],
                              stdout=subprocess.PIPE, text=True) for _ in range(n)]
    total = sum(int(p.communicate()[0] or 0) for p in procs)
    return total / (time.perf_counter() - start) / MB


def median_of(fn, n):
    return statistics.median(fn() for _ in range(n))


def run_cmd_time(cmd, cwd=None):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, shell=isinstance(cmd, str))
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

    def add(self, key, server, value, note=""):
        self.results.setdefault(key, {}).setdefault(server, []).append(value)
        if note:
            self.notes.setdefault(key, {})[server] = note

    def plot_add(self, kind, series, x, value):
        self.plot[kind].setdefault(series, {}).setdefault(x, []).append(value)

    def wanted(self, what):
        return not self.args.only or what in self.args.only

    def run(self):
        a = self.args
        data = a.data
        subprocess.run([os.path.join(a.bench_dir, "make_data.sh"), data] +
                       (["--quick"] if self.q else []), check=True)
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
            for r in range(a.runs):
                log("run %d of %d" % (r + 1, a.runs))
                order = self.servers[r % len(self.servers):] + self.servers[:r % len(self.servers)]
                self.one_run(r, order)
            for s in self.servers:
                s.stop()
            if self.wanted("idle") or self.wanted("get4k"):
                for r in range(a.runs):
                    self.memory_run(r)
        finally:
            for s in self.servers:
                s.stop()
            shutil.rmtree(self.work, ignore_errors=True)
        self.write()

    def one_run(self, r, order):
        q = self.q
        secs = 3 if q else 5
        gets = [s for s in order if s.get]
        davs = [s for s in order if s.dav]
        if self.wanted("get4k"):
            for s in gets:
                rate, note = wrk(s.url(s.get + "small.bin"), 64, secs)
                self.add("get4k", s.name, rate, note)
        if self.wanted("get1"):
            for s in gets:
                t, size, code = timed_get(s.url(s.get + "big.bin"))
                self.add("get1", s.name, size / t / MB, "" if size == self.big_size else "short")
        if self.wanted("get8"):
            for s in gets:
                self.add("get8", s.name, parallel_get(s.url(s.get + "big.bin"), 8))
        if self.wanted("upload"):
            self.upload_run(order)
        if self.wanted("listing"):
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
            for s in davs:
                url = s.url(s.dav + "flat10k/")
                if r == 0:
                    n = count_responses(url)
                    if n != 10001:  # the folder and its entries
                        self.notes.setdefault("propfind", {})[s.name] = "%d responses" % n
                self.add("propfind", s.name, median_of(lambda: propfind_ms(url), 5))
        if self.wanted("zip"):
            self.zip_run(r)
        if self.wanted("search"):
            self.search_run(r)
        if self.wanted("sweep"):
            for s in order:
                if s.name not in ("tavu", "nginx"):
                    continue
                for c in (1, 10, 100, 1000):
                    rate, note = wrk(s.url(s.get + "small.bin"), c, 2 if q else 3)
                    self.plot_add("sweep", s.name, c, rate)
                    if note:
                        self.notes.setdefault("sweep", {})["%s c=%d" % (s.name, c)] = note

    def upload_run(self, order):
        put = os.path.join(self.data, "put")
        for s in order:
            if s.name == "tavu":
                name = "up-tavu-form.bin"
                out = curl(["-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                            "-F", "folder=/put", "-F", "file=@%s;filename=%s" % (self.big, name),
                            s.url("/tavu/upload")])
                t, code = out.split()
                ok = code in ("200", "201") and os.path.exists(os.path.join(put, name)) and \
                    os.path.getsize(os.path.join(put, name)) == self.big_size
                self.add("upload", "tavu", self.big_size / float(t) / MB,
                         "" if ok else "status %s" % code)
                drop_file(os.path.join(put, name))
            if s.dav:
                name = "up-%s.bin" % s.name
                out = curl(["-o", "/dev/null", "-w", "%{time_total} %{http_code}", "-T", self.big,
                            s.url(s.dav + "put/" + name)])
                t, code = out.split()
                ok = code in ("200", "201", "204")
                self.add("put", s.name, self.big_size / float(t) / MB,
                         "" if ok else "status %s" % code)
                drop_file(os.path.join(put, name))

    def zip_run(self, r):
        tavu = self.servers[0]
        folder = os.path.join(self.data, "mixed")
        size = int(subprocess.run(["du", "-sb", folder], capture_output=True,
                                  text=True).stdout.split()[0])
        subprocess.run("find %s -type f -exec cat {} + > /dev/null" % folder, shell=True)
        out = os.path.join(self.work, "tavu.zip")
        res = curl(["-o", out, "-w", "%{time_total} %{time_starttransfer} %{http_code}",
                    tavu.url("/tavu/downloaddir/mixed.zip")])
        t, first, code = res.split()
        note = ""
        if r == 0:
            good = subprocess.run(["unzip", "-tq", out], capture_output=True).returncode == 0
            good = good and subprocess.run(
                [sys.executable, "-c", "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                 "sys.exit(z.testzip() is not None)", out]).returncode == 0
            note = "archive tests clean" if good else "ARCHIVE DOES NOT TEST CLEAN"
            self.notes.setdefault("zip", {})["tavu"] = note
        self.add("zip", "tavu", size / float(t) / MB)
        self.add("zip_first", "tavu", float(first) * 1000)
        os.unlink(out)
        if shutil.which("zip"):
            z = os.path.join(self.work, "zip.zip")
            t = run_cmd_time(["zip", "-r", "-q", z, "mixed"], cwd=self.data)
            self.add("zip", "zip -r -q", size / t / MB)
            os.unlink(z)
        gz = "pigz -1" if shutil.which("pigz") else "gzip -1"
        t = run_cmd_time("tar -C %s -cf - mixed | %s > /dev/null" % (self.data, gz))
        self.add("zip", "tar + " + gz, size / t / MB)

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
                tf = median_of(lambda: run_cmd_time(["find", path, "-iname", "*needle*"]) * 1000,
                               5)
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
        cpus = len(os.sched_getaffinity(0))
        w("# Benchmark results")
        w("")
        w("Written by `bench/run.sh%s` on %s UTC." % (" --quick" if self.q else "",
                                                    time.strftime("%Y-%m-%d %H:%M",
                                                                  time.gmtime())))
        w("")
        w("- machine: %d cores usable (%d online), %.1f GiB memory, kernel %s, load average "
          "at the end %s" % (cpus, os.cpu_count(), mem, platform.release(),
                             " ".join("%.1f" % x for x in os.getloadavg())))
        w("- versions: " + "; ".join(versions(self.args.tavu)))
        w("- data: %s MiB download file, %d runs, the servers alternating run by run; each "
          "figure is the median of the runs with min-max" % (self.big_size // MiB, self.args.runs))
        w("- the machine may be shared with other work: where min and max lie far apart the "
          "figures are noisy, and ratios of medians from the same runs are the figures to trust")
        w("")
        w("## Goals")
        w("")
        w("| measurement | tavu | peer of the goal | ratio | goal | met |")
        w("|---|---|---|---|---|---|")
        for row in self.goal_rows():
            w("| " + " | ".join(row) + " |")
        w("")
        w("## All figures")
        w("")
        for key, title, unit in MEASUREMENTS:
            servers = self.results.get(key)
            if not servers:
                continue
            w("### %s (%s)" % (title, unit))
            w("")
            w("| server | median | min-max | runs | note |")
            w("|---|---|---|---|---|")
            notes = self.notes.get(key, {})
            for name, vals in servers.items():
                med, lo, hi = self.fig(key, name)
                w("| %s | %s | %s-%s | %s | %s |" % (name, num(med), num(lo), num(hi),
                                                    " ".join(num(v) for v in vals),
                                                    notes.get(name, "")))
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

        def best(key, names, higher=True):
            cands = [(self.fig(key, n)[0], n) for n in names if self.fig(key, n)]
            if not cands:
                return None
            return max(cands) if higher else min(cands)

        peers_get = [s.name for s in self.servers if s.name != "tavu"]

        def ratio_row(title, key, tavu_key, peer, goal_text, want, higher=True):
            t = self.fig(key, tavu_key)
            if not t or not peer:
                return
            pv, pn = peer
            ratio = t[0] / pv if pv else float("inf")
            met = ratio >= want if higher else ratio <= want
            rows.append([title, "%s (%s-%s)" % (num(t[0]), num(t[1]), num(t[2])),
                         "%s %s" % (pn, num(pv)), "%.2f" % ratio, goal_text,
                         "yes" if met else "**no**"])

        def nginx(key):
            f = self.fig(key, "nginx")
            return (f[0], "nginx") if f else None

        ratio_row("4 KiB GET, wrk -t4 -c64, req/s", "get4k", "tavu", nginx("get4k"),
                  ">= 1.0 x nginx", 1.0)
        ratio_row("big GET, one client, MB/s", "get1", "tavu", best("get1", peers_get),
                  ">= 1.0 x fastest peer", 1.0)
        ratio_row("big GET, 8 clients, MB/s total", "get8", "tavu", best("get8", peers_get),
                  ">= 1.0 x fastest peer", 1.0)
        puts = [n for n in self.results.get("put", {}) if n != "tavu"]
        ratio_row("multipart upload /tavu/upload, MB/s", "upload", "tavu", best("put", puts),
                  ">= 1.0 x fastest peer's PUT", 1.0)
        ratio_row("WebDAV PUT, MB/s", "put", "tavu", best("put", puts),
                  ">= 1.0 x fastest peer's PUT", 1.0)
        ratio_row("JSON listing of 10,000 entries, ms", "listing", "tavu", nginx("listing"),
                  "<= 1.0 x nginx autoindex", 1.0, higher=False)
        ratio_row("PROPFIND Depth 1, 10,000 entries, ms", "propfind", "tavu",
                  nginx("propfind"), "<= 1.0 x nginx", 1.0, higher=False)
        z = self.fig("zip", "zip -r -q")
        ratio_row("zip of the mixed folder, MB/s of input", "zip", "tavu",
                  (z[0], "zip -r -q") if z else None, ">= 5 x zip -r -q", 5.0)
        f = self.fig("search", "find -iname")
        ratio_row("search over the big tree, ms", "search", "tavu",
                  (f[0], "find -iname") if f else None, "<= 1.5 x find -iname", 1.5,
                  higher=False)
        for key, title, limit in (("rss_wrk", "peak RSS under wrk, MiB", 24),
                                  ("idle", "RSS with 1,000 idle keep-alive connections, MiB",
                                   64)):
            t = self.fig(key, "tavu")
            if not t:
                continue
            rows.append([title, "%s (%s-%s)" % (num(t[0]), num(t[1]), num(t[2])), "", "",
                         "<= %d MiB" % limit, "yes" if t[0] <= limit else "**no**"])
        first = self.fig("zip_first", "tavu")
        if first:
            rows.append(["zip, first byte, ms", "%s (%s-%s)" % (num(first[0]), num(first[1]),
                                                               num(first[2])), "", "",
                         "<= 100 ms", "yes" if first[0] <= 100 else "**no**"])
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


MEASUREMENTS = [
    ("get4k", "4 KiB GET, wrk -t4 -c64 keep-alive", "req/s"),
    ("get1", "big GET, one client", "MB/s"),
    ("get8", "big GET, 8 clients", "MB/s total"),
    ("upload", "multipart upload through /tavu/upload", "MB/s"),
    ("put", "WebDAV PUT", "MB/s"),
    ("listing", "listing of 10,000 entries (tavu JSON, nginx JSON autoindex, others HTML)",
     "ms"),
    ("propfind", "PROPFIND Depth 1 allprop on 10,000 entries", "ms"),
    ("zip", "zip of the mixed folder", "MB/s of input"),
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
    return "%.2f" % v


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
    a = p.parse_args()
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
