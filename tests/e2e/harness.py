"""End-to-end harness: the real program under Xvfb, loading pages served on
localhost:5173, with HOME and the XDG folders in a temporary folder. Pages
report back by POSTing JSON to /report on the same server."""

import base64
import ctypes
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = 5173
IDENTIFIER = "org.velmora.app"
SOCKET_PATH = "/tmp/" + IDENTIFIER.replace(".", "_").replace("-", "_") + "_si.sock"
HERE = os.path.dirname(os.path.abspath(__file__))
# One warning or error record of the program's log file: its target, level and message.
LOG_LINE = re.compile(r"\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[([a-z_:]+)\]\[(WARN|ERROR)\] (.*)")


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def build_dir():
    return os.environ.get("VELMORA_BUILD_DIR", "build")


def build_tool(name):
    return os.path.join(build_dir(), "e2e-tools", name)


def source_dir():
    return os.environ.get("VELMORA_SOURCE_DIR", os.path.join(HERE, "..", ".."))


def katago_fixtures():
    return os.path.join(build_dir(), "fixtures", "katago")


def inference_request(op, name, batch, board, payload=b""):
    """The Base64 text of one binary inference request."""
    n = name.encode()
    return base64.b64encode(bytes([op, len(n)]) + n + struct.pack("<HH", batch, board) + payload).decode()


def reply_of(result):
    """The status and body of an inference reply the page got from a command."""
    check(result["ok"], f"inference request failed as a command: {result}")
    data = base64.b64decode(result["value"], validate=True)
    return struct.unpack("<I", data[:4])[0], data[4:]


def fox_frame(command, body, flags=0):
    inner = struct.pack(">HB", command, flags) + body
    return struct.pack(">H", len(inner) + 4) + inner + struct.pack(">I", zlib.adler32(inner))


def memory(pid):
    """A process's resident set now and at its peak (VmRSS, VmHWM), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if line.startswith(("VmRSS", "VmHWM")))
    return {k: int(v.split()[0]) * 1024 for k, v in fields.items()}


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # VmHWM back to VmRSS


def click(display, x, y):
    """A real click at (x, y) on the X display, through the XTEST extension."""
    x11, xtst = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    d = x11.XOpenDisplay(display.encode())
    check(d, f"cannot open display {display}")
    xtst.XTestFakeMotionEvent(d, -1, int(x), int(y), 0)
    x11.XFlush(d)
    time.sleep(0.1)
    for press in (1, 0):
        xtst.XTestFakeButtonEvent(d, 1, press, 0)
        x11.XFlush(d)
        time.sleep(0.05)
    x11.XCloseDisplay(d)


class Jobs:
    """Jobs handed one at a time to a page that polls for them ("wait" when none)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pending = []

    def put(self, job):
        with self.lock:
            self.pending.append(job)

    def next(self, _path):
        with self.lock:
            job = self.pending.pop(0) if self.pending else {"kind": "wait"}
        return json.dumps(job).encode()


class Server:
    """Serves pages (name -> HTML text) and collects reports."""

    def __init__(self, pages):
        self.pages = dict(pages)
        self.reports = queue.Queue()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.split("?")[0].lstrip("/") or "index.html"
                body = outer.pages.get(name)
                if callable(body):
                    body = body(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = body.encode() if isinstance(body, str) else body
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8" if name.endswith(".html") else "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(length)
                try:
                    outer.reports.put(json.loads(data))
                except ValueError:
                    outer.reports.put({"unparsable": data.decode(errors="replace")})
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

        ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def report(self, kind=None, timeout=20.0):
        """The next report (of `kind` when given), waiting at most `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no report {kind or ''} within {timeout} s")
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if kind is None or r.get("kind") == kind:
                return r

    def reports_of(self, kinds, timeout=20.0):
        """One report of each kind, in whatever order they come, by kind."""
        got = {}
        deadline = time.monotonic() + timeout
        while set(kinds) - set(got):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no report {sorted(set(kinds) - set(got))} within {timeout} s")
            r = self.report(timeout=left)
            if r.get("kind") in kinds:
                got[r["kind"]] = r
        return got

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# The page-side helpers every test page gets.
PAGE_HEAD = """<meta charset="utf-8"><script>
async function report(kind, data) {
  await fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({kind}, data || {}))});
}
async function attempt(cmd, args, opts) {
  try { return {ok: true, value: await velmora.invoke(cmd, args, opts)}; }
  catch (e) { return {ok: false, error: String(e)}; }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Runs the jobs a test hands out through Jobs until "stop"; reports each
// outcome (or its error) as "result".
async function serveJobs(run) {
  for (;;) {
    const job = await (await fetch('/next', {cache: 'no-store'})).json();
    if (job.kind === 'stop') return;
    if (job.kind === 'wait') { await sleep(20); continue; }
    try { await report('result', await run(job)); }
    catch (e) { await report('result', {error: String(e)}); }
  }
}
</script>"""


def page(body, title="test page"):
    return f"<!doctype html><html><head><title>{title}</title>{PAGE_HEAD}</head><body>{body}</body></html>"


class Session:
    """Xvfb, a session bus, a private HOME and XDG folders, and the page server."""

    def __init__(self, pages, keyring=False):
        self.program = os.path.join(build_dir(), "velmora")
        check(os.access(self.program, os.X_OK), f"no program at {self.program}")
        self.root = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.procs = []
        self.env = self._environment()
        self._start_xvfb()
        self._start_dbus()
        if keyring:
            self._start_keyring()
        self.server = Server(pages)
        self.opened_urls = os.path.join(self.root, "opened-urls.txt")

    def _environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "DISPLAY", "WAYLAND"))}
        home = os.path.join(self.root, "home")
        env.update(
            HOME=home,
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "run"),
            XDG_DATA_DIRS=os.path.join(self.root, "share") + ":/usr/local/share:/usr/share",
            NO_AT_BRIDGE="1",
            GDK_BACKEND="x11",
            GIO_USE_VFS="local",
        )
        for d in (env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"], env["XDG_RUNTIME_DIR"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self._fake_browser(env)
        return env

    def _fake_browser(self, env):
        """The desktop's default handler for web and mail addresses, plain files, the program's own
        scheme and one more: a script that records what it is handed."""
        script = os.path.join(self.root, "fake-browser.sh")
        record = os.path.join(self.root, "opened-urls.txt")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        os.chmod(script, 0o755)
        apps = os.path.join(self.root, "share", "applications")
        os.makedirs(apps, exist_ok=True)
        types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "text/html",
                 "text/plain", "x-scheme-handler/velmora", "x-scheme-handler/evilscheme"]
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                    f"Exec={script} %u\nMimeType={';'.join(types)};\nNoDisplay=true\n")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{t}=fake-browser.desktop\n" for t in types))

    def _start_xvfb(self):
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(p)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            check(time.monotonic() < deadline, "Xvfb did not start")
            chunk = os.read(r, 16)
            check(chunk, "Xvfb exited")
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _start_dbus(self):
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.procs.append(p)
        line = p.stdout.readline().decode().strip()
        check(line, "dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line

    def _start_keyring(self):
        """A gnome-keyring Secret Service on the session bus, its login keyring unlocked."""
        p = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=self.env)
        self.procs.append(p)
        p.stdin.write(b"velmora-test-keyring")  # protects only this throw-away keyring
        p.stdin.close()
        wait_for(lambda: "boolean true" in self.bus_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
            "string:org.freedesktop.secrets"), 20, "the Secret Service")

    def bus_call(self, dest, path, method, *args):
        """One method call on the session bus; the reply as dbus-send prints it ('' on failure)."""
        r = subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={dest}", path, method, *args],
                           env=self.env, capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 else ""

    def monitor_bus(self, match):
        """Records the session bus messages that `match` selects; returns the record's path."""
        path = os.path.join(self.root, f"bus-monitor-{len(self.procs)}.txt")
        out = open(path, "wb")
        self.procs.append(subprocess.Popen(["dbus-monitor", "--session", match], env=self.env, stdout=out,
                                           stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.getsize(path) > 0, 10, "dbus-monitor")
        return path

    def config_dir(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], IDENTIFIER)

    def log_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "logs")

    def log_text(self, errors="replace"):
        """The program's log file as text ("" while there is none)."""
        try:
            with open(os.path.join(self.log_dir(), "Velmora.log"), "rb") as f:
                return f.read().decode("utf-8", errors=errors)
        except FileNotFoundError:
            return ""

    def launch(self, *args, cwd=None, program=None):
        out = open(os.path.join(self.root, f"program-{len(self.procs)}.log"), "wb")
        p = subprocess.Popen([program or self.program, *args], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                             cwd=cwd or self.root)
        p.log_path = out.name
        self.procs.append(p)
        return p

    def stop(self, p, timeout=15):
        """Ends the program as a desktop session would (SIGTERM) and returns its status."""
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            return p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise Failure("the program did not end after SIGTERM")

    def output(self, p):
        with open(p.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def opened(self):
        try:
            with open(self.opened_urls) as f:
                return [l.strip() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        self.server.close()
        if os.environ.get("VELMORA_E2E_KEEP"):
            print("kept", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class HttpsServer:
    """A threaded HTTPS server on 127.0.0.1 whose certificate the test authority in
    `material` signed (server.pem, server.key)."""

    def __init__(self, material, handler):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(material, "server.pem"), os.path.join(material, "server.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_state(s, **values):
    """Writes the main window's saved placement into the session's configuration folder."""
    state = {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    state.update(values)
    os.makedirs(s.config_dir(), exist_ok=True)
    with open(os.path.join(s.config_dir(), ".window-state.json"), "w") as f:
        json.dump({"main": state}, f)
