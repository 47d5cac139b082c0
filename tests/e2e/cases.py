"""End-to-end cases; each runs alone: python3 cases.py <case>."""

import base64
import fcntl
import importlib
import io
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler

from harness import (Failure, HttpsServer, Jobs, Session, build_tool, check, click, fox_frame, free_port,
                     inference_request, katago_fixtures, memory, page, reply_of, reset_peak, source_dir, wait_for,
                     write_state, LOG_LINE, SOCKET_PATH, HERE)


def case_acl_and_popup():
    main = page("""<script>
window.addEventListener('load', async () => {
  const r = {};
  r.allowed = await attempt('take_native_panic');
  r.refused = await attempt('nn_echo');
  r.caseDiffers = await attempt('Take_Native_Panic');
  r.hidden = await attempt('set_window_buttons_hidden', {hidden: true});
  r.closableHidden = await attempt('plugin:window|is_closable');
  r.shown = await attempt('set_window_buttons_hidden', {hidden: false});
  r.closableShown = await attempt('plugin:window|is_closable');
  r.badArg = await attempt('set_window_buttons_hidden', {hidden: 'yes'});
  r.missing = await attempt('secret_save', {name: 'x'});
  r.osRefused = await attempt('plugin:os|platform');
  r.pos = await attempt('plugin:window|outer_position');
  r.size = await attempt('plugin:window|outer_size');
  r.scale = await attempt('plugin:window|scale_factor');
  await report('main', r);
  const w = window.open('popup.html', '_blank', 'width=400,height=300');
  let title = null;
  for (let i = 0; i < 100 && title !== 'Popup Title'; i++) {
    await sleep(100);
    const t = await attempt('plugin:window|title', {label: 'popup-0'});
    title = t.ok ? t.value : null;
  }
  const pos = await attempt('plugin:window|outer_position', {label: 'popup-0'});
  const size = await attempt('plugin:window|inner_size', {label: 'popup-0'});
  await report('popup-state', {opened: w !== null, title, pos, size});
  let all = null;
  for (let i = 0; i < 100; i++) {
    all = await attempt('plugin:window|get_all_windows');
    if (all.ok && !all.value.includes('popup-0')) break;
    await sleep(100);
  }
  await report('after-close', {all});
});
</script>""")
    popup = page("""<script>
window.addEventListener('load', async () => {
  const r = {};
  r.refused = await attempt('take_native_panic');
  r.minimize = await attempt('plugin:window|minimize');
  r.fox = await attempt('fox_close', {id: 1});
  r.inner = [window.innerWidth, window.innerHeight];
  await report('popup', r);
  await sleep(1500);
  await velmora.invoke('plugin:window|close');
});
</script>""", title="Popup Title")
    s = Session({"index.html": main, "popup.html": popup})
    try:
        p = s.launch()
        r = s.server.report("main", timeout=30)
        check(r["allowed"] == {"ok": True, "value": None}, f"take_native_panic from main: {r['allowed']}")
        check(r["refused"] == {"ok": False, "error": "Command nn_echo not allowed by ACL"}, r["refused"])
        check(r["caseDiffers"]["error"] == "Command Take_Native_Panic not allowed by ACL", r["caseDiffers"])
        check(r["hidden"] == {"ok": True, "value": None}, f"buttons hidden: {r['hidden']}")
        check(r["shown"] == {"ok": True, "value": None}, f"buttons shown: {r['shown']}")
        check(r["closableHidden"] == {"ok": True, "value": False}, f"buttons still there: {r}")
        check(r["closableShown"] == {"ok": True, "value": True}, f"buttons not back: {r}")
        check(not r["badArg"]["ok"] and r["badArg"]["error"].startswith(
            "invalid args `hidden` for command `set_window_buttons_hidden`: "), r["badArg"])
        check(r["missing"]["error"] == "invalid args `secret` for command `secret_save`: "
              "command secret_save missing required key secret", r["missing"])
        check(r["osRefused"]["error"] == "Command plugin:os|platform not allowed by ACL", r["osRefused"])
        got = s.server.reports_of(["popup", "popup-state"])
        pr = got["popup"]
        check(pr["refused"] == {"ok": False, "error": "Command take_native_panic not allowed by ACL"}, pr)
        check(pr["minimize"]["error"] == "Command plugin:window|minimize not allowed by ACL", pr)
        check(pr["fox"]["error"] == "Command fox_close not allowed by ACL", pr)
        check(pr["inner"] == [400, 300], f"the pop-up page's inner size: {pr['inner']}")
        st = got["popup-state"]
        check(st["opened"], "window.open gave the page no window")
        check(st["title"] == "Popup Title", f"pop-up title: {st['title']}")
        scale = r["scale"]["value"]
        px, py = r["pos"]["value"]["x"], r["pos"]["value"]["y"]
        pw, ph = r["size"]["value"]["width"], r["size"]["value"]["height"]
        ex = px / scale + max((pw / scale - 400) * 0.5, 0)
        ey = py / scale + max((ph / scale - 300) * 0.5, 0)
        got = st["pos"]["value"]
        check(abs(got["x"] / scale - ex) <= 1 and abs(got["y"] / scale - ey) <= 1,
              f"pop-up at {got}, expected centred at {(ex, ey)} over {(px, py, pw, ph)}")
        check(st["size"]["value"] == {"width": 400, "height": 300}, f"pop-up size {st['size']}")
        after = s.server.report("after-close")
        check(after["all"]["value"] == ["main"], f"windows after the pop-up closed itself: {after['all']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_open_without_size():
    target = "http://127.0.0.1:5173/elsewhere.html?no-size"
    base = "https://127.0.0.1:5173/"
    main = page(f"""<a id="mail" href="mailto:someone@example.org" target="_blank">mail</a>
<a id="plain" href="elsewhere.html">plain</a>
<a id="ctrl" href="{base}ctrl">ctrl</a>
<a id="shift" href="{base}shift">shift</a>
<a id="nested" href="{base}nested" target="_blank"><span id="inner">inner</span></a>
<a id="blank" href="{base}blank" target="_blank">blank</a>
<a id="ftp" href="ftp://127.0.0.1/file" target="_blank">ftp</a>
<a id="nohref" target="_blank">no address</a>
<a id="handled" href="{base}handled" target="_blank">handled by the page</a>
<script>
// Runs after the opener's listener: notes whether it took the click, then
// keeps the page where it is.
const taken = {{}};
window.addEventListener('click', (e) => {{
  taken[e.target.id] = e.defaultPrevented;
  e.preventDefault();
}});
document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());
function click(id, init) {{
  document.getElementById(id).dispatchEvent(new MouseEvent('click',
      Object.assign({{bubbles: true, cancelable: true, composed: true, button: 0}}, init)));
  const t = taken[id];
  delete taken[id];
  return t;
}}
window.addEventListener('load', async () => {{
  const w = window.open('{target}');
  await sleep(300);
  document.getElementById('mail').click();
  const clicks = {{
    ctrl: click('ctrl', {{ctrlKey: true}}),
    shift: click('shift', {{shiftKey: true}}),
    inner: click('inner', {{}}),
    plainNoModifier: click('plain', {{}}),
    blankMeta: click('blank', {{metaKey: true}}),
    blankAlt: click('blank', {{altKey: true}}),
    blankCtrlAlt: click('blank', {{ctrlKey: true, altKey: true}}),
    blankMiddle: click('blank', {{button: 1}}),
    ftp: click('ftp', {{}}),
    nohref: click('nohref', {{}}),
    handled: click('handled', {{}}),
  }};
  const ftp = await attempt('plugin:opener|open_url', {{url: 'ftp://127.0.0.1/file'}});
  const withProgram = await attempt('plugin:opener|open_url', {{url: 'https://127.0.0.1/', with: 'firefox'}});
  await sleep(1500);
  const all = await attempt('plugin:window|get_all_windows');
  await report('done', {{opened: w !== null, clicks, ftp, withProgram, all, url: location.href}});
}});
</script>""")
    s = Session({"index.html": main, "elsewhere.html": page("elsewhere")})
    try:
        p = s.launch()
        r = s.server.report("done", timeout=30)
        check(r["all"]["value"] == ["main"], f"windows: {r['all']}")
        check(r["url"].endswith("/index.html"), f"the main page navigated away: {r['url']}")
        # Primary button, no Meta/Alt, not handled by the page, an address of one of the
        # four schemes, and target _blank or Ctrl/Shift held.
        want = {"ctrl": True, "shift": True, "inner": True, "plainNoModifier": False,
                "blankMeta": False, "blankAlt": False, "blankCtrlAlt": False, "blankMiddle": False,
                "ftp": False, "nohref": False,
                "handled": True}  # prevented by the page itself; never opened (below)
        check(r["clicks"] == want, f"link clicks taken by the opener: {r['clicks']}")
        check(r["ftp"] == {"ok": False, "error": "Not allowed to open url ftp://127.0.0.1/file"}, r["ftp"])
        check(r["withProgram"]["error"] == "Not allowed to open url https://127.0.0.1/ with firefox",
              r["withProgram"])
        expected = [target, "mailto:someone@example.org", base + "ctrl", base + "shift", base + "nested"]
        wait_for(lambda: len(s.opened()) >= len(expected), 10, "the default handler")
        time.sleep(0.5)
        check(sorted(s.opened()) == sorted(expected), f"opened: {s.opened()}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_second_launch():
    main = page("""<script>
window.addEventListener('load', async () => {
  window.open('popup.html', '_blank', 'width=300,height=200');
  let before = null;
  for (let i = 0; i < 50; i++) {
    await sleep(100);
    before = await attempt('plugin:window|is_focused');
    if (before.ok && before.value === false) break;
  }
  await report('ready', {before});
  let after = null;
  for (let i = 0; i < 150; i++) {
    await sleep(100);
    after = await attempt('plugin:window|is_focused');
    if (after.ok && after.value === true) break;
  }
  const all = await attempt('plugin:window|get_all_windows');
  await report('raised', {after, all});
});
</script>""")
    s = Session({"index.html": main, "popup.html": page("pop-up")})
    try:
        p = s.launch()
        ready = s.server.report("ready", timeout=30)
        check(ready["before"] == {"ok": True, "value": False}, f"main focused before: {ready['before']}")
        check(os.path.exists(SOCKET_PATH), f"no single-instance socket at {SOCKET_PATH}")
        other = os.path.join(s.root, "elsewhere")
        os.makedirs(other)
        second = s.launch("--extra", "argument", cwd=other)
        try:
            status = second.wait(timeout=20)
        except Exception:
            raise Failure("the second launch did not exit")
        check(status == 0, f"second launch exit status {status}: {s.output(second)}")
        raised = s.server.report("raised", timeout=20)
        check(raised["after"] == {"ok": True, "value": True}, f"main not focused: {raised['after']}")
        check(sorted(raised["all"]["value"]) == ["main", "popup-0"], f"windows: {raised['all']}")
        check(p.poll() is None, "the first instance ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
        check(not os.path.exists(SOCKET_PATH), "the socket file is left after exit")
    finally:
        s.close()


def case_stale_socket():
    main = page("""<script>
const listening = velmora.listen('deep-link://new-url', (e) => report('new-url', {payload: e.payload}));
window.addEventListener('load', async () => {
  await listening;
  await report('ready', {});
});
</script>""")
    s = Session({"index.html": main})
    try:
        # A socket file nobody listens on, as a crash leaves it.
        if os.path.exists(SOCKET_PATH):
            os.unlink(SOCKET_PATH)
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(SOCKET_PATH)
        stale.close()
        p = s.launch()
        s.server.report("ready", timeout=30)
        second = s.launch("velmora://game/after-crash")
        check(second.wait(timeout=20) == 0, "second launch after the stale socket")
        # The hand-over reached the first instance through the replaced socket.
        got = s.server.report("new-url", timeout=20)
        check(got["payload"] == ["velmora://game/after-crash"], f"handed-over URL: {got['payload']}")
        check(p.poll() is None, "the first instance ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


STATE_PAGE = page("""<script>
window.addEventListener('load', async () => {
  await sleep(500);
  const size = await attempt('plugin:window|inner_size');
  const pos = await attempt('plugin:window|outer_position');
  await report('state', {size, pos});
  await velmora.invoke('plugin:window|close');
});
</script>""")

KEYS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]


def state_run(s):
    p = s.launch()
    r = s.server.report("state", timeout=30)
    try:
        status = p.wait(timeout=20)
    except Exception:
        raise Failure("closing the main window did not end the program")
    check(status == 0, f"exit status {status}: {s.output(p)}")
    path = os.path.join(s.config_dir(), ".window-state.json")
    check(os.path.exists(path), "no window-state file after exit")
    with open(path) as f:
        text = f.read()
    saved = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    check([k for k, _ in saved] == ["main"], f"labels in the file: {saved}")
    check([k for k, _ in saved[0][1]] == KEYS, f"key order: {saved[0][1]}")
    check(text.startswith('{\n  "main": {\n    "width": '), f"not pretty-printed: {text[:40]!r}")
    return r["size"]["value"], r["pos"]["value"], dict(saved[0][1])


def case_window_state():
    s = Session({"index.html": STATE_PAGE})
    try:
        size, pos, saved = state_run(s)
        check(size == {"width": 1400, "height": 900}, f"first run size {size}")
        check((saved["width"], saved["height"]) == (1400, 900), f"first run saved {saved}")
        check((saved["x"], saved["y"]) == (pos["x"], pos["y"]), f"saved place {saved} vs {pos}")

        write_state(s, width=900, height=700, x=200, y=150, prev_x=200, prev_y=150)
        size, pos, saved = state_run(s)
        check(size == {"width": 900, "height": 700}, f"restored size {size}")
        check(pos == {"x": 200, "y": 150}, f"restored place {pos}")
        check((saved["width"], saved["height"], saved["x"], saved["y"]) == (900, 700, 200, 150),
              f"saved again {saved}")
        # The file written by the last run is read back unchanged by the next one.
        size2, pos2, saved2 = state_run(s)
        check((size2, pos2) == (size, pos), f"third run {size2} {pos2}")
        check(saved2 == saved, f"file changed between runs: {saved} -> {saved2}")

        write_state(s, width=800, height=600, x=5000, y=5000, prev_x=5000, prev_y=5000)
        size, pos, _ = state_run(s)
        check(size == {"width": 800, "height": 600}, f"size with an off-monitor place {size}")
        check(pos != {"x": 5000, "y": 5000}, "a place on no monitor was restored")

        with open(os.path.join(s.config_dir(), ".window-state.json"), "w") as f:
            f.write('{"main": {"width": "wide"')
        size, _, _ = state_run(s)
        check(size == {"width": 1400, "height": 900}, f"size with a malformed file {size}")
    finally:
        s.close()


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def case_fox_channel():
    port = free_port()
    count = 30
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(40)
    received = {}

    def serve():
        try:
            conn, _ = listener.accept()
            conn.settimeout(20)
            buf = b""
            while True:  # frames from the program, until the page's own one arrives
                while len(buf) < 2 or len(buf) < 2 + struct.unpack(">H", buf[:2])[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                n = struct.unpack(">H", buf[:2])[0]
                frame, buf = buf[2:2 + n], buf[2 + n:]
                command = struct.unpack(">H", frame[:2])[0]
                if command == 1234:
                    received["sent"] = frame[3:-4]
                    break
            for i in range(count):
                head = struct.pack(">I", i)
                if i % 3 == 0:
                    conn.sendall(fox_frame(2000 + i, head + b"a" * 96))
                elif i % 3 == 1:
                    conn.sendall(fox_frame(2000 + i, head + bytes(range(256)) * 234))
                else:
                    conn.sendall(fox_frame(2000 + i, zlib.compress(head + b"z" * 100000), flags=2))
            # Closing with a heartbeat still unread would reset the connection and could
            # drop frames the program has not read yet: end the sending side, drain, close.
            conn.shutdown(socket.SHUT_WR)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            conn.close()
        except OSError as e:
            received["error"] = str(e)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const msgs = [];
  let closed;
  const done = new Promise((res) => closed = res);
  const ch = new velmora.Channel((m) => {{
    if (m instanceof Uint8Array) {{
      const v = new DataView(m.buffer, m.byteOffset, m.byteLength);
      let hash = 0x811c9dc5;  // FNV-1a of every byte
      for (const b of m) hash = Math.imul(hash ^ b, 0x01000193) >>> 0;
      msgs.push({{command: v.getUint16(0), seq: v.getUint32(2), len: m.length, hash}});
    }} else {{
      msgs.push({{json: m}});
      if (m.closed) closed();
    }}
  }});
  const id = await attempt('fox_connect', {{host: '127.0.0.1', port: {port}, onEvent: ch}});
  const send = await attempt('fox_send', new Uint8Array([1, 2, 3]),
                             {{headers: {{'fox-socket': String(id.value), 'fox-command': '1234'}}}});
  await Promise.race([done, sleep(20000)]);
  await report('fox', {{id, send, msgs}});
}});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch()
        r = s.server.report("fox", timeout=45)
        check(r["id"]["ok"], f"fox_connect: {r['id']}")
        check(r["send"] == {"ok": True, "value": None}, f"fox_send: {r['send']}")
        check(received.get("sent") == b"\x01\x02\x03", f"server got {received}")
        msgs = r["msgs"]
        check(msgs and msgs[-1] == {"json": {"closed": True}}, f"last message: {msgs[-1:] if msgs else msgs}")
        frames = [m for m in msgs if "seq" in m]
        check([m["seq"] for m in frames] == list(range(count)), f"frame order: {[m['seq'] for m in frames]}")
        for m in frames:
            i = m["seq"]
            payload = b"a" * 96 if i % 3 == 0 else bytes(range(256)) * 234 if i % 3 == 1 else b"z" * 100000
            message = struct.pack(">HI", 2000 + i, i) + payload
            check(m["command"] == 2000 + i and m["len"] == len(message), f"frame {i}: {m}")
            check(m["hash"] == fnv1a(message), f"frame {i}: the page's bytes differ from the server's")
        check({"json": {"sent": 100}} in msgs, "no heartbeat message")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        listener.close()


def case_deep_link():
    main = page("""<script>
velmora.listen('deep-link://new-url', async (e) => {
  const current = await attempt('plugin:deep-link|get_current');
  await report('new-url', {payload: e.payload, current});
});
window.addEventListener('load', async () => {
  const current = await attempt('plugin:deep-link|get_current');
  await report('ready', {current});
});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch("velmora://game/first?move=D4")
        ready = s.server.report("ready", timeout=30)
        check(ready["current"] == {"ok": True, "value": ["velmora://game/first?move=D4"]},
              f"launch URL: {ready['current']}")
        second = s.launch("--flag", "velmora://game/second")
        check(second.wait(timeout=20) == 0, f"second launch: {s.output(second)}")
        got = s.server.report("new-url", timeout=20)
        check(got["payload"] == ["velmora://game/second"], f"event payload: {got['payload']}")
        check(got["current"] == {"ok": True, "value": ["velmora://game/second"]},
              f"current after the event: {got['current']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


# A page that runs a plan of steps (plan.json, written by the case) one after
# another and keeps every answer, every "native-panic" and "log://log" event and
# every channel message. Step forms:
#   {"id": name, "cmd": command, "args": ..., "headers": {...}}   one call
#   {"report": kind}      reports what it has so far
#   {"gate": name}        waits until the case serves gate-<name>
#   {"until": "closed", "channel": name} / {"until": "event", "event": name}
# In args and headers, {"$channel": name} is a new channel, {"$bytes": [...]}
# raw bytes, and "$id:<step>" the value an earlier step answered.
PLAN_PAGE = page("""<script>
const results = {}, events = [], channels = {};
const listening = ['native-panic', 'log://log'].map((name) =>
  velmora.listen(name, (e) => events.push({event: e.event, payload: e.payload})));
function expand(v) {
  if (typeof v === 'string' && v.startsWith('$id:')) return results[v.slice(4)].value;
  if (Array.isArray(v)) return v.map(expand);
  if (v && typeof v === 'object') {
    if ('$bytes' in v) return new Uint8Array(v.$bytes);
    if ('$channel' in v) {
      const log = channels[v.$channel] = [];
      return new velmora.Channel((m) => log.push(m instanceof Uint8Array ? {bytes: Array.from(m)} : {json: m}));
    }
    const o = {};
    for (const k in v) o[k] = expand(v[k]);
    return o;
  }
  return v;
}
async function until(test) {
  for (let i = 0; i < 300 && !test(); i++) await sleep(50);
}
window.addEventListener('load', async () => {
  await Promise.all(listening);
  const plan = await (await fetch('/plan.json')).json();
  for (const step of plan) {
    if (step.report) {
      await report(step.report, {results, events, channels});
    } else if (step.gate) {
      while (!(await fetch('/gate-' + step.gate)).ok) await sleep(50);
    } else if (step.until === 'closed') {
      await until(() => (channels[step.channel] || []).some((m) => m.json && m.json.closed));
    } else if (step.until === 'event') {
      await until(() => events.some((e) => e.event === step.event));
    } else {
      const headers = step.headers ? {headers: Object.fromEntries(
          Object.entries(step.headers).map(([k, v]) => [k, String(expand(v))]))} : undefined;
      results[step.id] = await attempt(step.cmd, expand(step.args), headers);
    }
  }
});
</script>""")


def plan_session(plan, keyring=False, extra_pages=None):
    pages = {"index.html": PLAN_PAGE, "plan.json": json.dumps(plan)}
    pages.update(extra_pages or {})
    return Session(pages, keyring=keyring)


class FoxPeer:
    """A Fox server on 127.0.0.1: accepts connections and keeps, per connection,
    the frames it receives and whether the program closed it."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            record = {"frames": [], "eof": False}
            with self.lock:
                self.conns.append(record)
            threading.Thread(target=self._read, args=(conn, record), daemon=True).start()

    def _read(self, conn, record):
        buf = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                record["eof"] = True
                conn.close()
                return
            buf += chunk
            while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
                n = struct.unpack(">H", buf[:2])[0]
                frame, buf = buf[2:2 + n], buf[2 + n:]
                record["frames"].append((struct.unpack(">H", frame[:2])[0], frame[3:-4]))

    def frames(self, i, command):
        """Bodies of the frames with `command` that connection `i` received."""
        with self.lock:
            if i >= len(self.conns):
                return []
            return [body for c, body in self.conns[i]["frames"] if c == command]

    def closed(self, i):
        with self.lock:
            return i < len(self.conns) and self.conns[i]["eof"]

    def close(self):
        self.listener.close()


def case_commands():
    """Each application command through the page on its main path and on an
    error path, with a real keyring, ONNX Runtime session and Fox server."""
    import numpy as np

    fixtures = katago_fixtures()
    with open(os.path.join(fixtures, "tiny-nomore-f32.onnx"), "rb") as f:
        model = f.read()
    with open(os.path.join(fixtures, "tiny-nomore-f32.ref.json")) as f:
        ref = json.load(f)
    batch, board = ref["batch"], ref["board_size"]
    spatial = np.array(ref["spatial"], dtype=np.float16).tobytes()
    glob = np.array(ref["global"], dtype=np.float16).tobytes()
    half = len(model) // 2

    def infer(step_id, op, payload=b"", name="tiny"):
        return {"id": step_id, "cmd": "native_inference_request",
                "args": {"request": inference_request(op, name, batch, board, payload)}}

    account = "velmora-e2e-account"
    secret = "s3cr\u00e9t \u2713"
    fox = FoxPeer()
    channel = {"$channel": "fox"}
    plan = [
        # Inference: the transport, then open, upload, commit, evaluate and close
        # against one managed service.
        {"id": "transport", "cmd": "native_inference_transport", "args": {"request": "AAAA"}},
        infer("open", 1),
        infer("upload", 5, model[:half]),
        infer("commit", 2, model[half:]),
        infer("evaluate", 3, struct.pack("<H", batch) + spatial + glob),
        infer("close", 4),
        infer("evaluateClosed", 3, struct.pack("<H", batch) + spatial + glob),
        infer("unknownOp", 9),
        {"id": "notBase64", "cmd": "native_inference_request", "args": {"request": "AAAA\n"}},
        {"id": "noRequest", "cmd": "native_inference_request", "args": {"name": "AAAA"}},
        # Secrets in the keyring.
        {"id": "loadNone", "cmd": "secret_load", "args": {"name": account}},
        {"id": "forgetNone", "cmd": "secret_forget", "args": {"name": account}},
        {"id": "save", "cmd": "secret_save", "args": {"name": account, "secret": secret}},
        {"id": "load", "cmd": "secret_load", "args": {"name": account}},
        {"report": "saved"},
        {"gate": "saved"},
        {"id": "saveAgain", "cmd": "secret_save", "args": {"name": account, "secret": "second"}},
        {"id": "loadAgain", "cmd": "secret_load", "args": {"name": account}},
        {"id": "forget", "cmd": "secret_forget", "args": {"name": account}},
        {"id": "loadForgotten", "cmd": "secret_load", "args": {"name": account}},
        {"id": "loadEmpty", "cmd": "secret_load", "args": {"name": ""}},
        {"id": "saveEmpty", "cmd": "secret_save", "args": {"name": "", "secret": "x"}},
        {"id": "forgetEmpty", "cmd": "secret_forget", "args": {"name": ""}},
        {"id": "loadNumber", "cmd": "secret_load", "args": {"name": 7}},
        {"id": "saveNoName", "cmd": "secret_save", "args": {"secret": "x"}},
        {"id": "forgetNoName", "cmd": "secret_forget", "args": {}},
        # Notification permission: asks the session bus's notification server.
        {"id": "notify", "cmd": "request_notification_permission", "args": {}},
        {"id": "notifyAgain", "cmd": "request_notification_permission", "args": {"hidden": True}},
        # Fox: connect, send, close against the server on loopback.
        {"id": "connect", "cmd": "fox_connect", "args": {"host": "127.0.0.1", "port": fox.port, "onEvent": channel}},
        {"id": "send", "cmd": "fox_send", "args": {"$bytes": [7, 8, 9]},
         "headers": {"fox-socket": "$id:connect", "fox-command": "4321"}},
        {"id": "sendJson", "cmd": "fox_send", "args": [1, 255],
         "headers": {"fox-socket": "$id:connect", "fox-command": "4322"}},
        {"id": "foxClose", "cmd": "fox_close", "args": {"id": "$id:connect"}},
        {"until": "closed", "channel": "fox"},
        {"id": "foxCloseAgain", "cmd": "fox_close", "args": {"id": "$id:connect"}},
        {"id": "sendClosed", "cmd": "fox_send", "args": {"$bytes": [1]},
         "headers": {"fox-socket": "$id:connect", "fox-command": "4321"}},
        {"id": "notFox", "cmd": "fox_connect", "args": {"host": "127.0.0.3", "port": fox.port, "onEvent": {"$channel": "other"}}},
        {"id": "noChannel", "cmd": "fox_connect", "args": {"host": "127.0.0.1", "port": fox.port}},
        {"id": "noCommand", "cmd": "fox_send", "args": {"$bytes": [1]}, "headers": {"fox-socket": "$id:connect"}},
        {"id": "closeText", "cmd": "fox_close", "args": {"id": "one"}},
        # The inline commands.
        {"id": "panicNone", "cmd": "take_native_panic", "args": {}},
        {"id": "hide", "cmd": "set_window_buttons_hidden", "args": {"hidden": True}},
        {"id": "closableHidden", "cmd": "plugin:window|is_closable", "args": {}},
        {"id": "show", "cmd": "set_window_buttons_hidden", "args": {"hidden": False}},
        {"id": "closableShown", "cmd": "plugin:window|is_closable", "args": {}},
        {"id": "hideNoArg", "cmd": "set_window_buttons_hidden", "args": {"id": True}},
        {"report": "done"},
    ]
    s = plan_session(plan, keyring=True)
    try:
        calls = s.monitor_bus("type='method_call',interface='org.freedesktop.Notifications'")
        p = s.launch()

        saved = s.server.report("saved", timeout=60)
        r = saved["results"]
        check(r["loadNone"] == {"ok": True, "value": None}, f"load before save: {r['loadNone']}")
        check(r["forgetNone"] == {"ok": True, "value": None}, f"forget of nothing: {r['forgetNone']}")
        check(r["save"] == {"ok": True, "value": None}, f"save: {r['save']}")
        check(r["load"] == {"ok": True, "value": secret}, f"load after save: {r['load']}")
        # The item is in the keyring under the application's service and the name.
        found = s.bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.SearchItems",
                           f"dict:string:string:service,org.velmora.app,account,{account}")
        check(found.count("object path") == 1, f"keyring items for the account: {found}")
        s.server.pages["gate-saved"] = "open"

        done = s.server.report("done", timeout=60)
        r, events, channels = done["results"], done["events"], done["channels"]

        # Inference.
        check(r["transport"] == {"ok": True, "value": {"kind": "relay"}}, f"transport: {r['transport']}")
        check(reply_of(r["open"]) == (1, b""), f"open of an unknown net: {r['open']}")
        check(reply_of(r["upload"]) == (0, b""), f"upload: {r['upload']}")
        check(reply_of(r["commit"]) == (0, b'{"hasMetaInput":false,"metadata":{}}'), f"commit: {r['commit']}")
        status, body = reply_of(r["evaluate"])
        check(status == 0, f"evaluate: {body[:200]!r}")
        c, m, k = struct.unpack("<III", body[:12])
        area = board * board
        check((c, m, k) == (2, 10, 0), f"evaluate widths C, M, K: {(c, m, k)}")
        check(len(body) == 12 + 2 * batch * (c * (area + 1) + 3 + m + k + area), f"evaluate reply of {len(body)} bytes")
        values = np.frombuffer(body[12:], dtype="<f2").astype(np.float64)
        policy_end = batch * c * (area + 1)
        got_value = values[policy_end:policy_end + batch * 3]
        want_value = np.array(ref["outputs"]["value"], dtype=np.float64)[:batch * 3]
        check(np.allclose(got_value, want_value, rtol=2e-2, atol=2e-2), f"value head {got_value} vs {want_value}")
        check(reply_of(r["close"]) == (0, b""), f"close: {r['close']}")
        check(reply_of(r["evaluateClosed"]) == (2, b"tiny is not loaded"), f"evaluate after close: {r['evaluateClosed']}")
        check(reply_of(r["unknownOp"]) == (2, b"unknown op 9"), f"unknown op: {r['unknownOp']}")
        check(r["notBase64"] == {"ok": False, "error": "Invalid symbol 10, offset 4."}, r["notBase64"])
        check(r["noRequest"] == {"ok": False, "error": "invalid args `request` for command `native_inference_request`: "
                                 "command native_inference_request missing required key request"}, r["noRequest"])

        # Secrets.
        check(r["saveAgain"] == {"ok": True, "value": None}, r["saveAgain"])
        check(r["loadAgain"] == {"ok": True, "value": "second"}, f"load after the second save: {r['loadAgain']}")
        check(r["forget"] == {"ok": True, "value": None}, r["forget"])
        check(r["loadForgotten"] == {"ok": True, "value": None}, f"load after forget: {r['loadForgotten']}")
        found = s.bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service.SearchItems",
                           f"dict:string:string:service,org.velmora.app,account,{account}")
        check(found and "object path" not in found, f"keyring items after forget: {found}")
        for step in ("loadEmpty", "saveEmpty", "forgetEmpty"):
            check(r[step] == {"ok": False, "error": "Value of 'user' is invalid: cannot be empty"}, f"{step}: {r[step]}")
        check(r["loadNumber"]["error"].startswith("invalid args `name` for command `secret_load`: "), r["loadNumber"])
        check(r["saveNoName"]["error"] == "invalid args `name` for command `secret_save`: "
              "command secret_save missing required key name", r["saveNoName"])
        check(r["forgetNoName"]["error"] == "invalid args `name` for command `secret_forget`: "
              "command secret_forget missing required key name", r["forgetNoName"])

        # Notification permission: answered at once; the request reached the bus
        # (where no notification server runs) once per call.
        check(r["notify"] == {"ok": True, "value": None} and r["notifyAgain"] == {"ok": True, "value": None},
              f"notification permission: {r['notify']} {r['notifyAgain']}")
        wait_for(lambda: open(calls).read().count("member=GetCapabilities") >= 2, 15, "the permission requests")
        time.sleep(0.3)
        check(open(calls).read().count("member=GetCapabilities") == 2, "GetCapabilities calls: " + open(calls).read())

        # Fox.
        check(r["connect"]["ok"] and isinstance(r["connect"]["value"], int), f"fox_connect: {r['connect']}")
        check(r["send"] == {"ok": True, "value": None}, f"fox_send: {r['send']}")
        check(r["sendJson"] == {"ok": True, "value": None}, f"fox_send of a JSON array: {r['sendJson']}")
        check(fox.frames(0, 4321) == [b"\x07\x08\x09"] and fox.frames(0, 4322) == [b"\x01\xff"],
              f"frames at the server: {fox.conns}")
        check(r["foxClose"] == {"ok": True, "value": None}, f"fox_close: {r['foxClose']}")
        wait_for(lambda: fox.closed(0), 10, "the server to see the connection closed")
        check(any(m.get("json", {}).get("closed") is True for m in channels["fox"]), f"channel: {channels['fox']}")
        check(r["foxCloseAgain"] == {"ok": True, "value": None}, f"second fox_close: {r['foxCloseAgain']}")
        check(r["sendClosed"] == {"ok": False, "error": "not connected"}, f"send after close: {r['sendClosed']}")
        check(r["notFox"] == {"ok": False, "error": "127.0.0.3 is not a Fox server"}, r["notFox"])
        check(len(fox.conns) == 1, f"connections at the server: {len(fox.conns)}")
        check(r["noChannel"]["error"] == "invalid args `onEvent` for command `fox_connect`: "
              "command fox_connect missing required key onEvent", r["noChannel"])
        check(r["noCommand"] == {"ok": False, "error": "missing fox-command header"}, r["noCommand"])
        check(r["closeText"]["error"].startswith("invalid args `id` for command `fox_close`: "), r["closeText"])

        # Inline commands.
        check(r["panicNone"] == {"ok": True, "value": None}, f"take_native_panic: {r['panicNone']}")
        check(r["hide"] == {"ok": True, "value": None} and r["show"] == {"ok": True, "value": None},
              f"set_window_buttons_hidden: {r['hide']} {r['show']}")
        check(r["closableHidden"] == {"ok": True, "value": False}, f"buttons still there: {r['closableHidden']}")
        check(r["closableShown"] == {"ok": True, "value": True}, f"buttons not back: {r['closableShown']}")
        check(r["hideNoArg"]["error"] == "invalid args `hidden` for command `set_window_buttons_hidden`: "
              "command set_window_buttons_hidden missing required key hidden", r["hideNoArg"])

        # Log: the session built without CoreML warned, in the log file and as "log://log".
        lines = s.log_text().split("\n")
        warned = [l for l in lines if (m := LOG_LINE.fullmatch(l)) and m.group(1) == "velmora_lib::native_inference"
                  and m.group(3).startswith(f"tiny NetShape {{ batch: {batch}, board_size: {board} }}: CoreMl unavailable: ")]
        check(len(warned) == 1, f"log file: {lines}")
        logged = [e["payload"] for e in events if e["event"] == "log://log"]
        check({"message": warned[0], "level": 4} in logged, f"log events: {logged}")
        check(all(LOG_LINE.fullmatch(e["message"]) and e["level"] in (4, 5) for e in logged), f"log events: {logged}")
        check(not [e for e in events if e["event"] == "native-panic"], f"events: {events}")

        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        fox.close()


PIDS_CGROUP = "/sys/fs/cgroup/pids"


def case_panic_record():
    """A real panic: the system refuses a Fox connection its threads. The record
    reaches panic.txt and the page ("native-panic"), and take_native_panic hands
    it over once."""
    check(os.path.isfile(os.path.join(PIDS_CGROUP, "cgroup.procs")), f"no pids cgroup controller at {PIDS_CGROUP}")
    fox = FoxPeer()
    plan = [
        # A refused connect starts the wait for sockets and leaves an idle thread in the
        # pool that sets connections up, so that the connect itself runs.
        {"id": "warm", "cmd": "fox_connect", "args": {"host": "127.0.0.1", "port": free_port(), "onEvent": {"$channel": "warm"}}},
        {"report": "armed"},
        {"gate": "limited"},
        {"id": "connect", "cmd": "fox_connect", "args": {"host": "127.0.0.1", "port": fox.port, "onEvent": {"$channel": "fox"}}},
        {"report": "connected"},
        {"gate": "restored"},
        {"until": "event", "event": "native-panic"},
        {"id": "first", "cmd": "take_native_panic", "args": {}},
        {"id": "second", "cmd": "take_native_panic", "args": {}},
        # The connection entered the table before its threads were refused.
        {"id": "send", "cmd": "fox_send", "args": {"$bytes": [5]}, "headers": {"fox-socket": "0", "fox-command": "4321"}},
        {"id": "close", "cmd": "fox_close", "args": {"id": 0}},
        {"report": "done"},
    ]
    s = plan_session(plan)
    group = os.path.join(PIDS_CGROUP, f"velmora-e2e-{os.getpid()}")
    p = None
    try:
        os.makedirs(group, exist_ok=True)
        p = s.launch()
        armed = s.server.report("armed", timeout=30)
        warm = armed["results"]["warm"]
        check(not warm["ok"] and "refused" in warm["error"], f"fox_connect to a closed port: {warm}")
        # The program alone moves to a group that admits no further thread.
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(p.pid))
        with open(os.path.join(group, "pids.current")) as f:
            current = f.read().strip()
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(current)
        s.server.pages["gate-limited"] = "open"
        try:
            connected = s.server.report("connected", timeout=20)
        finally:
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write("max")
        s.server.pages["gate-restored"] = "open"
        got = connected["results"]["connect"]
        check(not got["ok"] and re.fullmatch(r'task \d+ panicked with message "failed to spawn thread: .+"', got["error"]),
              f"fox_connect with threads refused: {got}")
        panic_file = os.path.join(s.log_dir(), "panic.txt")
        check(os.path.exists(panic_file), "no panic.txt after the panic")
        with open(panic_file, encoding="utf-8") as f:
            record = f.read()
        lines = record.split("\n")
        check(re.fullmatch(r"failed to spawn thread: .+", lines[0]), f"record message: {lines[0]!r}")
        check(re.fullmatch(r"at \S+:\d+:\d+ on thread sockets", lines[1]), f"record place: {lines[1]!r}")
        check(len(lines) > 3 and lines[2], f"record without a backtrace: {record!r}")

        done = s.server.report("done", timeout=30)
        r, events = done["results"], done["events"]
        check([e for e in events if e["event"] == "native-panic"] == [{"event": "native-panic", "payload": None}],
              f"events: {events}")
        check(r["first"] == {"ok": True, "value": record}, f"first take_native_panic: {r['first']}")
        check(r["second"] == {"ok": True, "value": None}, f"second take_native_panic: {r['second']}")
        check(not os.path.exists(panic_file), "panic.txt left after it was taken")
        check(r["send"] == {"ok": True, "value": None}, f"fox_send on the half-made connection: {r['send']}")
        wait_for(lambda: fox.frames(0, 4321) == [b"\x05"], 10, "the frame at the server")
        check(r["close"] == {"ok": True, "value": None}, f"fox_close: {r['close']}")
        wait_for(lambda: fox.closed(0), 10, "the server to see the connection closed")
        check(p.poll() is None, "the panic on a pool thread ended the program")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        if p is not None and p.poll() is None:
            try:
                with open(os.path.join(PIDS_CGROUP, "cgroup.procs"), "w") as f:
                    f.write(str(p.pid))
            except OSError:
                pass
        s.close()
        fox.close()
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)


SIZE_PAGE = page("""<script>
window.addEventListener('load', async () => {
  await sleep(500);
  const inner = [window.innerWidth, window.innerHeight];
  const native = await attempt('plugin:window|inner_size');
  await report('size', {inner, native, ratio: window.devicePixelRatio});
  await velmora.invoke('plugin:window|close');
});
</script>""")


def case_min_size():
    """A saved size below the main window's minimum restores to the minimum, at scale 1 and 2."""
    s = Session({"index.html": SIZE_PAGE})
    try:
        for scale in (1, 2):
            write_state(s, width=200, height=300, x=100, y=100, prev_x=100, prev_y=100)
            s.env["GDK_SCALE"] = str(scale)
            p = s.launch()
            r = s.server.report("size", timeout=30)
            check(p.wait(timeout=20) == 0, f"exit status: {s.output(p)}")
            check(r["ratio"] == scale, f"device pixel ratio {r['ratio']} at GDK_SCALE={scale}")
            check(r["inner"] == [360, 480], f"page inner size {r['inner']} at scale {scale}")
            check(r["native"]["value"] == {"width": 360 * scale, "height": 480 * scale},
                  f"window inner size {r['native']} at scale {scale}")
    finally:
        s.close()


def case_start_failures():
    """No display: one line and status 1. A failing setup step keeps its message."""
    s = Session({"index.html": page("never shown")})
    try:
        env = {k: v for k, v in s.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        r = subprocess.run([s.program], env=env, cwd=s.root, capture_output=True, timeout=60)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1, f"status without a display: {r.returncode}: {err}")
        check(err.splitlines() == ["velmora: cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set"],
              f"standard error without a display: {err!r}")
        env["DISPLAY"] = ":99999"
        r = subprocess.run([s.program], env=env, cwd=s.root, capture_output=True, timeout=60)
        err = r.stderr.decode(errors="replace")
        check((r.returncode, err.splitlines()) == (1, ["velmora: cannot open display: :99999"]),
              f"unreachable display: {r.returncode}: {err!r}")

        env = dict(s.env, PROBE_FAIL_SETUP="refused by the probe",
                   PROBE_REPORT=os.path.join(s.root, "probe.log"))
        r = subprocess.run([build_tool("update_probe_1")], env=env, cwd=s.root, capture_output=True,
                           timeout=60)
        err = r.stderr.decode(errors="replace")
        check(r.returncode != 0, "a failing setup step ended the program with status 0")
        check("Failed to setup app: error encountered during setup hook: refused by the probe" in err,
              f"setup failure message: {err!r}")
    finally:
        s.close()


class UpdateServer(HttpsServer):
    """The update endpoint over HTTPS on 127.0.0.1, trusted through the test authority."""

    def __init__(self, material, releases):
        self.releases = releases  # list of (version, archive bytes, signature text)
        self.downloads = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                # Each download moves the manifest on to the next release.
                i = min(len(outer.downloads), len(outer.releases) - 1)
                if self.path == "/latest.json":
                    version, _, sig = outer.releases[i]
                    body = json.dumps({"version": version, "platforms": {"linux-x86_64": {
                        "url": outer.url(f"/release-{i}.tar.gz"), "signature": sig}}}).encode()
                elif self.path.startswith("/release-"):
                    n = int(self.path[len("/release-"):].split(".")[0])
                    outer.downloads.append(n)
                    body = outer.releases[n][1]
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        HttpsServer.__init__(self, material, Handler)


def case_update_restart():
    """An install swaps the program folder; the restart runs the new build from the same path."""
    s = Session({"index.html": page("unused")})
    server = None
    try:
        material = os.path.join(s.root, "material")
        subprocess.run(["sh", os.path.join(source_dir(), "tests", "fixtures", "updater_fixtures.sh"), material],
                       check=True, stdin=subprocess.DEVNULL)
        with open(build_tool("update_probe_2"), "rb") as f:
            second = f.read()

        def release(version):
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w:gz") as tar:
                for name, data, mode in (("probe", second, 0o755), ("release.txt", version.encode(), 0o644)):
                    info = tarfile.TarInfo("app/" + name)
                    info.size, info.mode = len(data), mode
                    tar.addfile(info, io.BytesIO(data))
            data = buf.getvalue()
            path = os.path.join(material, f"release-{version}.tar.gz")
            with open(path, "wb") as f:
                f.write(data)
            subprocess.run(["minisign", "-S", "-s", os.path.join(material, "release.key"), "-m", path,
                            "-x", path + ".sig", "-t", f"version:{version}"],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with open(path + ".sig", "rb") as f:
                return version, data, base64.b64encode(f.read()).decode()

        server = UpdateServer(material, [release("2.0.0"), release("2.0.1")])
        opt = os.path.join(s.root, "opt")
        program = os.path.join(opt, "app", "probe")
        os.makedirs(os.path.dirname(program))
        shutil.copy2(build_tool("update_probe_1"), program)
        with open(os.path.join(material, "release.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        log = os.path.join(s.root, "probe.log")
        s.env.update(PROBE_ENDPOINT=server.url("/latest.json"), PROBE_PUBKEY=pubkey,
                     PROBE_CA=os.path.join(material, "ca.pem"), PROBE_REPORT=log)
        p = s.launch("--kept", "argument", program=program)
        try:
            status = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("the probe did not end")
        with open(log) as f:
            lines = [json.loads(l) for l in f]
        check(status == 0, f"status {status}: {lines} {s.output(p)}")
        starts = [l for l in lines if "program" in l]
        check([(l["version"], l["program"], l["args"]) for l in starts] ==
              [("1.0.0", program, ["--kept", "argument"]), ("2.0.0", program, ["--kept", "argument"])],
              f"starts: {starts}")
        check(starts[0]["pid"] == starts[1]["pid"], "the restart was not the same process")
        checks = [(l["version"], l["check"]["value"]["currentVersion"], l["check"]["value"]["version"])
                  for l in lines if "check" in l and l["check"]["ok"] and l["check"]["value"]]
        check(checks == [("1.0.0", "1.0.0", "2.0.0"), ("2.0.0", "2.0.0", "2.0.1")], f"checks: {lines}")
        installs = [(l["version"], l["install"]) for l in lines if "install" in l]
        # The restart after the first install may replace the process before its
        # answer is written down; the second start shows that install happened.
        if installs and installs[0][0] == "1.0.0":
            check(installs[0][1] == {"ok": True, "value": None}, f"installs: {installs}")
            installs = installs[1:]
        check(installs == [("2.0.0", {"ok": True, "value": None})], f"installs: {installs}")
        check(server.downloads == [0, 1], f"downloads: {server.downloads}")
        # The second install went to the installed folder, not to where the first
        # install had moved the replaced build; nothing is left beside it.
        check(os.listdir(opt) == ["app"], f"beside the app: {os.listdir(opt)}")
        check(sorted(os.listdir(os.path.dirname(program))) == ["probe", "release.txt"],
              f"app folder: {os.listdir(os.path.dirname(program))}")
        with open(os.path.join(opt, "app", "release.txt")) as f:
            check(f.read() == "2.0.1", "the installed release")
        with open(program, "rb") as f:
            check(f.read() == second, "the installed program is not the second build")
    finally:
        if server:
            server.close()
        s.close()


# A frame's own call to the IPC scheme, without the page's bridge.
DIRECT_CALLS = """<script>
async function direct(cmd, args, headers, method) {
  try {
    const r = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: method || 'POST', body: method === 'OPTIONS' ? undefined : JSON.stringify(args || {}),
      headers: Object.assign({'Content-Type': 'application/json'}, headers || {})});
    return {status: r.status, text: await r.text()};
  } catch (e) { return {error: String(e)}; }
}
async function tell(kind, r) {
  try { await report(kind, r); } catch (e) {}
  parent.postMessage('done', '*');
}
</script>"""


def case_frame_boundary():
    # http://127.0.0.1:5173 is the same server as the page's http://localhost:5173,
    # but another origin.
    main = page("""<iframe src="http://127.0.0.1:5173/frame.html?cross"></iframe>
<iframe sandbox="allow-scripts" src="/frame.html?sandboxed"></iframe>
<iframe src="/same.html"></iframe>
<script>
const said = [];
velmora.listen('frame-said', (e) => said.push(e.payload));
let done = 0;
window.addEventListener('message', async (e) => {
  if (e.data !== 'done' || ++done < 3) return;
  await sleep(300);
  const r = {said};
  r.closable = await attempt('plugin:window|is_closable');
  r.identifier = await attempt('plugin:app|identifier');
  r.hiddenByPage = await attempt('set_window_buttons_hidden', {hidden: false});
  // The deep-link scheme is no scheme of the web view: nothing is served
  // there, so no page can call from it (and one there would count as remote).
  try { await fetch('velmora://evil.example/'); r.deepLink = 'served'; }
  catch (e) { r.deepLink = String(e); }
  await report('main', r);
});
</script>""")
    frame = page(DIRECT_CALLS + """<script>
window.addEventListener('load', async () => {
  const r = {origin: self.origin, bridge: typeof velmora};
  r.emit = await direct('plugin:event|emit', {event: 'frame-said', payload: 'cross'});
  r.hide = await direct('set_window_buttons_hidden', {hidden: true});
  r.guessedKey = await direct('plugin:event|emit', {event: 'frame-said', payload: 'guessed'},
                              {'Velmora-Page-Key': '0'.repeat(32)});
  r.panic = await direct('take_native_panic');
  r.channelData = await direct('plugin:__velmora|fetch_channel_data');
  r.preflight = await direct('plugin:app|identifier', null, {}, 'OPTIONS');
  try { r.parentBridge = typeof parent.velmora; } catch (e) { r.parentBridge = 'blocked'; }
  await tell(location.search.slice(1), r);
});
</script>""")
    same = page(DIRECT_CALLS + """<script>
window.addEventListener('load', async () => {
  const r = {};
  try {
    r.viaPage = {ok: true, value: await parent.velmora.invoke('plugin:app|identifier')};
    await parent.velmora.invoke('plugin:event|emit', {event: 'frame-said', payload: 'same'});
  } catch (e) { r.viaPage = {ok: false, error: String(e)}; }
  r.direct = await direct('plugin:app|identifier');
  r.preflight = await direct('plugin:app|identifier', null, {}, 'OPTIONS');
  await tell('same', r);
});
</script>""")
    s = Session({"index.html": main, "frame.html": frame, "same.html": same})
    try:
        p = s.launch()
        # The frames report in any order, the page last.
        got = s.server.reports_of(["cross", "main", "same", "sandboxed"], timeout=30)
        for kind in ("cross", "sandboxed"):
            r = got[kind]
            check(r["origin"] == ("http://127.0.0.1:5173" if kind == "cross" else "null"), r)
            check(r["bridge"] == "undefined" and r["parentBridge"] == "blocked", f"{kind}: {r}")
            # Each call fails as a load the page may not read: no command ran,
            # and no answer names the frame's origin.
            for name in ("emit", "hide", "guessedKey", "panic", "channelData", "preflight"):
                check(list(r[name]) == ["error"], f"{kind} frame, {name}: {r[name]}")
        same_r = got["same"]
        check(same_r["viaPage"] == {"ok": True, "value": "org.velmora.app"}, same_r)
        # Its own fetch carries the page's origin but not the page's key.
        check(same_r["direct"] == {"status": 400,
                                   "text": '"Command plugin:app|identifier not allowed by ACL"'}, same_r)
        check(same_r["preflight"].get("status") == 204, f"pre-flight from the page's origin: {same_r}")
        m = got["main"]
        check(m["said"] == ["same"], f"events that reached the page: {m['said']}")
        check(m["closable"] == {"ok": True, "value": True}, f"the cross-origin frame hid the buttons: {m}")
        check(m["identifier"] == {"ok": True, "value": "org.velmora.app"}, m)
        check(m["hiddenByPage"] == {"ok": True, "value": None}, m)
        check(m["deepLink"].startswith("TypeError"), f"velmora:// in the web view: {m['deepLink']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_page_key_hidden():
    # The page's own scripts run after the bridge and may replace what they like;
    # none of it may see the key the bridge sends, or a raw fetch could use it.
    main = page(DIRECT_CALLS + """<script>
const seen = [];
function note(what) {
  try { seen.push(typeof what === 'string' ? what : JSON.stringify(what)); }
  catch (e) { seen.push('unreadable ' + e); }
}
// Every option fetch reads, and the key's header name in both spellings.
const NAMES = ['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'keepalive', 'method',
               'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window',
               'Velmora-Page-Key', 'velmora-page-key'];
function trap() {
  for (const name of NAMES) {
    Object.defineProperty(Object.prototype, name, {configurable: true,
      get() { note(this); return undefined; },
      set(v) {
        note(name + '=' + v);
        Object.defineProperty(this, name, {value: v, writable: true, enumerable: true, configurable: true});
      }});
  }
  const create = Object.create, encode = window.encodeURIComponent;
  Object.create = function (proto, props) {
    return new Proxy(create(proto, props), {set(t, k, v) { note(String(k) + '=' + v); t[k] = v; return true; }});
  };
  window.encodeURIComponent = (s) => { note('encoded ' + s); return encode(s); };
  return () => {
    for (const name of NAMES) delete Object.prototype[name];
    Object.create = create;
    window.encodeURIComponent = encode;
  };
}
window.addEventListener('load', async () => {
  const untrap = trap();
  const r = {};
  try { r.identifier = await velmora.invoke('plugin:app|identifier', {}, {headers: {'X-Probe': '1'}}); }
  catch (e) { r.identifier = 'error ' + e; }
  // The channel-data fetch carries the key too: the page can start it as a delivery would.
  window.dispatchEvent(new CustomEvent('velmora-delivery', {detail: '["pending"]'}));
  await sleep(500);
  untrap();
  r.seen = seen;
  r.tried = [];
  for (const key of new Set(seen.join(' ').match(/[0-9a-f]{32}/g) || [])) {
    r.tried.push(await direct('plugin:app|identifier', null, {'Velmora-Page-Key': key}));
  }
  await report('done', r);
});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch()
        r = s.server.report("done", timeout=30)
        check(r["identifier"] == "org.velmora.app", f"the bridge under the page's traps: {r['identifier']}")
        leaked = [x for x in r["seen"] if "velmora-page-key" in x.lower()]
        check(not leaked, f"the page saw the key: {leaked}")
        check(all(t.get("status") != 200 for t in r["tried"]), f"a key the page found was served: {r['tried']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


# Calls with mistyped arguments: (command, arguments, the answer's start). A
# start of None accepts any error answer (commands this platform lacks).
def invalid(key, command, text=""):
    return f"invalid args `{key}` for command `{command}`: {text}"


def missing(key, command):
    return invalid(key, command, f"command {command} missing required key {key}")


HUGE = 2 ** 64  # beyond every integer type; JSON carries it as a float
WINDOW_READS = ["title", "inner_size", "outer_size", "inner_position", "outer_position",
                "scale_factor", "is_maximized", "is_minimized", "is_fullscreen", "is_focused",
                "is_decorated", "is_resizable", "is_visible", "is_closable", "is_maximizable",
                "is_minimizable", "is_enabled", "is_always_on_top", "theme", "current_monitor",
                "primary_monitor", "available_monitors"]
WINDOW_ACTIONS = ["close", "minimize", "toggle_maximize", "internal_toggle_maximize",
                  "start_dragging"]
MISTYPED = (
    [(f"plugin:window|{c}", {"label": HUGE}, invalid("label", c, "invalid type: floating point"))
     for c in WINDOW_READS]
    + [(f"plugin:window|{c}", {"label": bad}, invalid("label", c, "invalid type: "))
       for c in WINDOW_ACTIONS for bad in (5, [], {"x": 1})]
    + [(f"plugin:webview|{c}", {"label": ["main"]}, invalid("label", c, "invalid type: sequence"))
       for c in ("webview_position", "webview_size", "internal_toggle_devtools")]
    + [
        ("plugin:window|monitor_from_point", {"x": "left", "y": 0},
         invalid("x", "monitor_from_point", 'invalid type: string "left", expected f64')),
        ("plugin:window|monitor_from_point", {"x": 0}, missing("y", "monitor_from_point")),
        ("plugin:window|monitor_from_point", {"x": None, "y": 0},
         invalid("x", "monitor_from_point", "invalid type: null, expected f64")),
        ("plugin:window|monitor_from_point", {"x": [1], "y": 0},
         invalid("x", "monitor_from_point", "invalid type: sequence, expected f64")),
        ("plugin:window|monitor_from_point", "bytes",
         invalid("x", "monitor_from_point", "command monitor_from_point expected a value for key x")),
        ("plugin:event|emit", {"event": 5}, invalid("event", "emit", "invalid type: integer `5`")),
        ("plugin:event|emit", {}, missing("event", "emit")),
        ("plugin:event|emit", {"event": None}, invalid("event", "emit", "invalid type: null")),
        ("plugin:event|emit_to", {"event": "e", "target": 5},
         invalid("target", "emit_to", "invalid type: integer `5`, expected a window label")),
        ("plugin:event|emit_to", {"event": "e", "target": {"label": []}},
         invalid("target", "emit_to", "invalid type: sequence")),
        ("plugin:event|listen", {"event": "e", "handler": "x"},
         invalid("handler", "listen", 'invalid type: string "x", expected u32')),
        ("plugin:event|listen", {"event": "e", "handler": 2 ** 40},
         invalid("handler", "listen", "invalid value: integer `1099511627776`, expected u32")),
        ("plugin:event|listen", {"event": ["e"], "handler": 1}, invalid("event", "listen")),
        ("plugin:event|unlisten", {"event": "e"}, missing("eventId", "unlisten")),
        ("plugin:event|unlisten", {"event": "e", "eventId": HUGE}, invalid("eventId", "unlisten")),
        ("plugin:path|resolve_directory", {"directory": "x"},
         invalid("directory", "resolve_directory", 'invalid type: string "x", expected u16')),
        ("plugin:path|resolve_directory", {"directory": 70000},
         invalid("directory", "resolve_directory", "invalid value: integer `70000`, expected u16")),
        ("plugin:path|resolve_directory", {"directory": HUGE}, invalid("directory", "resolve_directory")),
        ("plugin:path|resolve_directory", {}, missing("directory", "resolve_directory")),
        ("plugin:path|resolve_directory", {"directory": 16, "path": 5},
         invalid("path", "resolve_directory", "invalid type: integer `5`, expected a string")),
        ("plugin:path|basename", {"path": []}, invalid("path", "basename", "invalid type: sequence")),
        ("plugin:path|basename", {"path": "a.txt", "ext": 3}, invalid("ext", "basename")),
        ("plugin:path|dirname", {}, missing("path", "dirname")),
        ("plugin:path|extname", {"path": None}, invalid("path", "extname", "invalid type: null")),
        ("plugin:path|is_absolute", {"path": HUGE}, invalid("path", "is_absolute")),
        ("plugin:path|normalize", {"path": {}}, invalid("path", "normalize", "invalid type: map")),
        ("plugin:path|join", {"paths": "a"}, invalid("paths", "join", 'invalid type: string "a", expected a sequence')),
        ("plugin:path|join", {"paths": ["a", 1]}, invalid("paths", "join", "invalid type: integer `1`")),
        ("plugin:path|resolve", {}, missing("paths", "resolve")),
        ("plugin:resources|close", {"rid": "x"}, invalid("rid", "close", 'invalid type: string "x", expected u32')),
        ("plugin:resources|close", {"rid": -1}, invalid("rid", "close", "invalid value: integer `-1`, expected u32")),
        ("plugin:resources|close", {}, missing("rid", "close")),
        ("plugin:notification|notify", {"options": 5}, invalid("options", "notify", "invalid type: integer `5`")),
        ("plugin:notification|notify", {"options": {"title": 5}}, invalid("options", "notify")),
        ("plugin:notification|show", {"title": [], "body": "b"}, invalid("options", "show", "invalid type: sequence")),
        ("plugin:opener|open_url", {"url": 5}, invalid("url", "open_url", "invalid type: integer `5`")),
        ("plugin:opener|open_url", {}, missing("url", "open_url")),
        ("plugin:opener|open_url", {"url": "https://127.0.0.1/", "with": 5}, invalid("with", "open_url")),
        ("plugin:updater|check", {"timeout": "x"}, invalid("timeout", "check", 'invalid type: string "x"')),
        ("plugin:updater|check", {"timeout": HUGE}, invalid("timeout", "check")),
        ("plugin:updater|check", {"headers": 5}, invalid("headers", "check")),
        ("plugin:updater|check", {"proxy": []}, invalid("proxy", "check")),
        ("plugin:updater|check", {"target": 5}, invalid("target", "check")),
        ("plugin:updater|download", {"rid": "x"}, invalid("rid", "download")),
        ("plugin:updater|download", {}, missing("rid", "download")),
        ("plugin:updater|install", {"updateRid": None, "bytesRid": 1}, missing("updateRid", "install")),
        ("plugin:updater|download_and_install", {"rid": 2 ** 40}, invalid("rid", "download_and_install")),
        ("plugin:app|register_listener", {"event": 5}, None),
        ("plugin:image|from_bytes", {"bytes": "x"}, None),
        ("plugin:menu|new", {"items": 5}, None),
        ("plugin:tray|new", {"id": []}, None),
        ("set_window_buttons_hidden", {"hidden": "yes"}, invalid("hidden", "set_window_buttons_hidden")),
        ("set_window_buttons_hidden", {}, missing("hidden", "set_window_buttons_hidden")),
        ("secret_save", {"name": [], "secret": "x"}, invalid("name", "secret_save")),
        ("secret_load", {"name": None}, invalid("name", "secret_load")),
        ("secret_forget", {}, missing("name", "secret_forget")),
        ("fox_connect", {"host": "127.0.0.1", "port": 70000, "onEvent": "x"}, invalid("port", "fox_connect")),
        ("fox_connect", {"host": 5, "port": 1, "onEvent": "x"}, invalid("host", "fox_connect")),
        ("fox_connect", {"host": "127.0.0.1", "port": HUGE, "onEvent": "x"}, invalid("port", "fox_connect")),
        ("fox_close", {"id": "x"}, invalid("id", "fox_close")),
        ("fox_send", {"id": []}, None),
        ("native_inference_request", {"request": 5}, invalid("request", "native_inference_request")),
        ("native_inference_request", {}, missing("request", "native_inference_request")),
    ]
)


def case_mistyped_args():
    calls = json.dumps([[c, a] for c, a, _ in MISTYPED])
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const answers = [];
  for (const [cmd, args] of {calls}) {{
    const sent = args === 'bytes' ? new Uint8Array([1, 2, 3]) : args;
    answers.push(await Promise.race([attempt(cmd, sent), sleep(10000).then(() => 'no answer')]));
  }}
  const after = {{
    name: await attempt('plugin:app|name'),
    panic: await attempt('take_native_panic'),
    windows: await attempt('plugin:window|get_all_windows'),
    closable: await attempt('plugin:window|is_closable'),
  }};
  await report('done', {{answers, after}});
}});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch()
        r = s.server.report("done", timeout=90)
        check(len(r["answers"]) == len(MISTYPED), f"{len(r['answers'])} answers")
        for (command, args, start), answer in zip(MISTYPED, r["answers"]):
            check(isinstance(answer, dict) and answer["ok"] is False and answer["error"],
                  f"{command} {args}: {answer}")
            if start is not None:
                check(answer["error"].startswith(start), f"{command} {args}: {answer['error']!r}, expected {start!r}")
        after = r["after"]
        check(after["name"] == {"ok": True, "value": "Velmora"}, after)
        check(after["panic"] == {"ok": True, "value": None}, f"a panic was recorded: {after['panic']}")
        check(after["windows"] == {"ok": True, "value": ["main"]}, after)
        check(after["closable"] == {"ok": True, "value": True}, after)
        check(p.poll() is None, "the program ended")
        check(not os.path.exists(os.path.join(s.log_dir(), "panic.txt")), "panic.txt was written")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_requests_in_flight():
    """Thousands of calls in flight, hundreds of them connects that wait out their time-out:
    the program's thread count stays bounded and the other calls are answered meanwhile."""
    port = free_port()
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(0)  # never accepted: once its queue is full, connects hang until their time-out
    connects, requests = 500, 2500
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  await report('ready');
  await sleep(500);
  const connected = [];
  const ch = new velmora.Channel(() => {{}});
  for (let i = 0; i < {connects}; i++)
    attempt('fox_connect', {{host: '127.0.0.1', port: {port}, onEvent: ch}}).then((r) => connected.push(r));
  const answers = await Promise.all(Array.from({{length: {requests}}}, () =>
      attempt('native_inference_request', {{request: 'AAAA'}})));
  const whenAnswered = connected.length;
  await report('answered', {{count: answers.length, sample: answers[0], whenAnswered}});
  let failed;
  for (let i = 0; i < 150 && !failed; i++) {{
    failed = connected.find((r) => !r.ok);
    if (!failed) await sleep(200);
  }}
  await report('connect', {{first: failed || null}});
}});
</script>""")
    s = Session({"index.html": main})
    peak = {"threads": 0}
    stop = threading.Event()
    try:
        p = s.launch()
        s.server.report("ready", timeout=45)
        baseline = len(os.listdir(f"/proc/{p.pid}/task"))

        def sample():
            while not stop.is_set():
                try:
                    peak["threads"] = max(peak["threads"], len(os.listdir(f"/proc/{p.pid}/task")))
                except OSError:
                    return
                time.sleep(0.01)

        t = threading.Thread(target=sample, daemon=True)
        t.start()
        r = s.server.report("answered", timeout=60)
        check(r["count"] == requests and "sample" in r, f"inference answers: {r}")
        # No connect has reached its 10-second time-out yet: the other calls never waited on them.
        check(r["whenAnswered"] <= 2, f"connects answered before the requests: {r['whenAnswered']}")
        last = s.server.report("connect", timeout=60)
        check(last["first"] == {"ok": False, "error": "connecting: connection timed out"},
              f"a waiting connect: {last}")
        stop.set()
        t.join()
        # The pools' limits (blocking and sockets four threads a core, at least 16 each; waiting
        # eight, at least 32), the connects' one waiting thread, the two threads of each
        # connection that got through, and room for the web engine's own.
        cores = os.cpu_count() or 1
        bound = 2 * max(16, 4 * cores) + max(32, 8 * cores) + 1 + 2 * 2 + 32
        check(peak["threads"] - baseline <= bound,
              f"threads grew from {baseline} to {peak['threads']} (bound {bound})")
        print(f"threads: {baseline} before, {peak['threads']} at most with "
              f"{connects + requests} calls in flight")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        stop.set()
        s.close()
        listener.close()

# Spies on the names the bridge looks its event handlers up by: whatever event
# reaches a page passes through here, listened to or not.
EVENT_SPY = """<script>
const heard = [];
const mapGet = Map.prototype.get;
Map.prototype.get = function (key) {
  if (typeof key === 'string') heard.push(key);
  return mapGet.call(this, key);
};
</script>"""


def case_popup_boundary():
    """A framed page of another origin opens, on a real click, a pop-up on its own origin and takes
    the pop-up's key through a fetch it planted; the key is good nowhere else, the pop-up hears none of the main
    page's events, and none of the frame's unsized window requests outside the opener's schemes
    reaches the desktop."""
    foreign = "http://127.0.0.1:5173"
    main = page(DIRECT_CALLS + """<style>body{margin:0} iframe{position:fixed;left:0;top:0;width:400px;height:300px;border:0}</style>
<iframe src="%s/frame.html"></iframe>
<script>
const events = [];
const listening = ['ping', 'log://log', 'deep-link://new-url'].map((name) =>
  velmora.listen(name, (e) => events.push(e.event)));
window.addEventListener('load', async () => {
  await Promise.all(listening);
  const where = await attempt('plugin:window|inner_position');
  const scale = await attempt('plugin:window|scale_factor');
  await report('ready', {where: where.value, scale: scale.value});
  for (;;) {
    const job = await (await fetch('/next', {cache: 'no-store'})).json();
    if (job.kind === 'stop') break;
    if (job.kind === 'wait') { await sleep(50); continue; }
    if (job.kind === 'emit') {
      await attempt('plugin:event|emit', {event: 'ping', payload: 'secret'});
      window.open('evilscheme:from-main');  // refused with a warning: a log record
    }
    if (job.kind === 'events') await report('events', {events});
    if (job.kind === 'replay') {
      // The pop-up's key, replayed from the main page's own origin.
      const replayed = [];
      for (const key of job.keys)
        replayed.push(await direct('take_native_panic', {}, {'Velmora-Page-Key': key}));
      await report('replayed', {replayed});
    }
  }
});
</script>""" % foreign)
    frame = page("""<style>body{margin:0} button{width:400px;height:300px}</style>
<button id="b">open</button>
<script>
const leaked = [];
// A frame of another origin opens windows only on the user's input: a real click.
document.getElementById('b').addEventListener('click', async () => {
  const w = window.open('%s/popup.html', '_blank', 'width=400,height=300');
  // The new window is still the initial empty document, of this frame's origin.
  const planted = w.fetch;
  w.fetch = function (url, options) {
    const h = options && options.headers;
    if (h) for (const k in h) if (k.toLowerCase() === 'velmora-page-key') leaked.push(h[k]);
    return planted.call(w, url, options);
  };
  // Unsized requests, on the same click.
  for (const url of ['file:///etc/hostname', 'evilscheme:payload', 'velmora://evil/inject?token=x',
                     'https://127.0.0.1:5173/unsized-ok'])
    window.open(url);
  for (let i = 0; i < 100 && leaked.length === 0; i++) await sleep(100);
  await report('leaked', {leaked, frame: self.origin});
});
</script>""" % foreign)
    popup = page(EVENT_SPY + """<script>
window.addEventListener('load', async () => {
  const r = {bridge: typeof velmora};
  r.listen = [];
  for (const name of ['ping', 'log://log', 'deep-link://new-url']) {
    try { await velmora.listen(name, () => {}); r.listen.push('listening'); }
    catch (e) { r.listen.push(String(e)); }
  }
  r.closeMain = await attempt('plugin:window|close', {label: 'main'});
  await report('popup', r);
  for (;;) {
    const job = await (await fetch('/popup-next', {cache: 'no-store'})).json();
    if (job.kind === 'heard') { await report('heard', {heard}); break; }
    await sleep(50);
  }
});
</script>""")
    jobs, popup_jobs = Jobs(), Jobs()
    s = Session({"index.html": main, "frame.html": frame, "popup.html": popup,
                 "next": jobs.next, "popup-next": popup_jobs.next})
    try:
        p = s.launch()
        ready = s.server.report("ready", timeout=30)
        time.sleep(1.0)  # the frame loaded
        click(s.env["DISPLAY"], ready["where"]["x"] + 200 * ready["scale"], ready["where"]["y"] + 150 * ready["scale"])
        got = s.server.reports_of(["leaked", "popup"], timeout=30)
        r, leaked = got["popup"], got["leaked"]
        check(r["bridge"] == "object", f"the pop-up has no bridge: {r}")
        refused = ["Command plugin:event|listen not allowed by ACL"] * 3
        check(r["listen"] == refused, f"the foreign pop-up's listen calls: {r['listen']}")
        check(r["closeMain"] == {"ok": False, "error": "Command plugin:window|close not allowed by ACL"},
              f"the foreign pop-up's close of main: {r['closeMain']}")
        check(leaked["frame"] == foreign and leaked["leaked"], f"the planted fetch saw no key: {leaked}")
        jobs.put({"kind": "replay", "keys": sorted(set(leaked["leaked"]))})
        rep = s.server.report("replayed", timeout=30)
        for answer in rep["replayed"]:
            check(answer == {"status": 400, "text": '"Command take_native_panic not allowed by ACL"'},
                  f"the pop-up's key replayed in the main window: {answer}")
        # Everything the main page hears while the pop-up is open: an event of its own, a log
        # record (a refused window request warns) and a deep link with a token.
        jobs.put({"kind": "emit"})
        second = s.launch("velmora://game/join?token=hidden")
        check(second.wait(timeout=20) == 0, f"second launch: {s.output(second)}")
        def main_heard():
            jobs.put({"kind": "events"})
            got = set(s.server.report("events", timeout=20)["events"])
            return got >= {"ping", "log://log", "deep-link://new-url"} and got
        heard_by_main = wait_for(main_heard, 20, "the main page's events")
        popup_jobs.put({"kind": "heard"})
        heard = s.server.report("heard", timeout=20)["heard"]
        check(not set(heard) & heard_by_main, f"the foreign pop-up heard {heard}")
        # Of the four unsized requests only the web address is handed to the desktop.
        wait_for(lambda: s.opened(), 10, "the default handler")
        time.sleep(1.0)
        check(s.opened() == ["https://127.0.0.1:5173/unsized-ok"], f"handed to the desktop: {s.opened()}")
        log = s.log_text()
        for url in ("file:///etc/hostname", "evilscheme:payload", "velmora://evil/inject?token=x",
                    "evilscheme:from-main"):
            want = f"could not open {url} in the browser: Not allowed to open url {url}"
            check(want in log, f"no warning {want!r} in the log")
        jobs.put({"kind": "stop"})
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_popup_closes_itself():
    """A same-origin pop-up holds the close command for itself alone; a request sized as the main
    window still opens in the program."""
    main = page("""<script>
window.addEventListener('load', async () => {
  const size = await attempt('plugin:window|inner_size');
  const scale = await attempt('plugin:window|scale_factor');
  const w = window.open('popup.html', '_blank', 'width=1400,height=900');
  let all = null;
  for (let i = 0; i < 100; i++) {
    all = await attempt('plugin:window|get_all_windows');
    if (all.ok && all.value.length === 2) break;
    await sleep(100);
  }
  await report('opened', {opened: w !== null, all, size, scale});
  for (let i = 0; i < 100; i++) {
    all = await attempt('plugin:window|get_all_windows');
    if (all.ok && all.value.length === 1) break;
    await sleep(100);
  }
  await report('after', {all, stillHere: await attempt('plugin:app|identifier')});
});
</script>""")
    popup = page("""<script>
window.addEventListener('load', async () => {
  const r = {inner: [window.innerWidth, window.innerHeight]};
  r.closeMain = await attempt('plugin:window|close', {label: 'main'});
  r.closeOther = await attempt('plugin:window|close', {label: 'popup-7'});
  await sleep(500);
  await report('popup', r);
  r.closeSelf = await attempt('plugin:window|close', {label: 'popup-0'});
});
</script>""")
    s = Session({"index.html": main, "popup.html": popup})
    try:
        p = s.launch()
        got = s.server.reports_of(["opened", "popup"], timeout=30)
        o, r = got["opened"], got["popup"]
        check(o["size"]["value"]["width"] == 1400 * o["scale"]["value"], f"main window size: {o}")
        check(o["opened"] and o["all"]["value"] == ["main", "popup-0"], f"windows: {o}")
        check(r["inner"] == [1400, 900], f"the pop-up page's inner size: {r['inner']}")
        check(r["closeMain"] == {"ok": False, "error": "window popup-0 may act only on itself, not on window main"},
              f"the pop-up's close of main: {r['closeMain']}")
        check(r["closeOther"]["error"] == "window popup-0 may act only on itself, not on window popup-7",
              f"the pop-up's close of another: {r['closeOther']}")
        a = s.server.report("after", timeout=30)
        check(a["all"]["value"] == ["main"], f"windows after the pop-up closed itself: {a['all']}")
        check(a["stillHere"] == {"ok": True, "value": "org.velmora.app"}, f"main: {a}")
        check(s.opened() == [], f"handed to the desktop: {s.opened()}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()



def peak_growth(pid, act, settle_below):
    """How far the resident peak rises above the resident set while `act` runs: the peak is
    reset first, once the resident set is back below `settle_below`."""
    wait_for(lambda: memory(pid)["VmRSS"] < settle_below, 30, "the resident set to settle")
    reset_peak(pid)
    start = memory(pid)["VmRSS"]
    result = act()
    return memory(pid)["VmHWM"] - start, result


def case_refused_large_body():
    """A pop-up sends a 128 MiB body to a command it holds no grant for: it is refused
    without the body being read, the main page's calls go on meanwhile, and the
    program's resident peak grows by no more than the web engine spends handing the
    program any request of that size."""
    body_size = 128 << 20
    main = page("""<script>
let made = 0, answered = 0, after = 0;
const wrong = [], marks = {};
window.addEventListener('message', (e) => { marks[e.data] = {made, answered}; });
window.addEventListener('load', async () => {
  window.open('popup.html', '_blank', 'width=400,height=300');
  // Calls one after another until some time after the pop-up's call was answered.
  while (after < 50) {
    made++;
    const r = await attempt('plugin:app|name');
    if (r.ok && r.value === 'Velmora') answered++;
    else wrong.push(r);
    if (marks.answered) after++;
  }
  await report('main', {made, answered, wrong, marks});
});
</script>""")
    popup = page(f"""<script>
window.addEventListener('load', async () => {{
  // The arguments' JSON text is exactly {body_size} bytes, as is the plain body.
  const payload = 'x'.repeat({body_size} - '{{"payload":""}}'.length);
  const plain = 'x'.repeat({body_size});
  await report('built');
  await serveJobs(async (job) => {{
    if (job.kind === 'plain') {{
      // Without the bridge's key: the program refuses it before any check of grants.
      const r = await fetch('ipc://localhost/take_native_panic', {{method: 'POST', body: plain}});
      return {{status: r.status, text: await r.text()}};
    }}
    opener.postMessage('sending', '*');
    const r = await attempt('take_native_panic', {{payload}});
    opener.postMessage('answered', '*');
    return r;
  }});
}});
</script>""", title="Sender")
    jobs = Jobs()
    s = Session({"index.html": main, "popup.html": popup, "next": jobs.next})
    # Under AddressSanitizer freed blocks wait in its quarantine, resident; without it
    # the engine's freed copies leave the resident set as in a plain build.
    s.env["ASAN_OPTIONS"] = (s.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0").lstrip(":")
    try:
        p = s.launch()
        s.server.report("built", timeout=60)
        time.sleep(1)  # the pop-up's window settles
        settle = memory(p.pid)["VmRSS"] + body_size // 4

        def send(kind):
            jobs.put({"kind": kind})
            r = s.server.report("result", timeout=60)
            r.pop("kind")
            return r

        engine, plain = peak_growth(p.pid, lambda: send("plain"), settle)
        check(plain == {"status": 400, "text": '"Command take_native_panic not allowed by ACL"'}, plain)
        grew, r = peak_growth(p.pid, lambda: send("bridge"), settle)
        check(r == {"ok": False, "error": "Command take_native_panic not allowed by ACL"}, r)
        jobs.put({"kind": "stop"})

        m = s.server.report("main", timeout=60)
        check(not m["wrong"] and m["answered"] == m["made"], f"the main page's calls: {m}")
        check("sending" in m["marks"] and "answered" in m["marks"], m["marks"])
        # Printed, not required: the pop-up shares the main page's web process, which runs
        # neither page's scripts while the pop-up hands the engine 128 MiB, and the refusal
        # itself takes no time.
        meanwhile = m["marks"]["answered"]["answered"] - m["marks"]["sending"]["answered"]
        print(f"main page calls answered while the pop-up's call was out: {meanwhile}; resident peak "
              f"growth for a {body_size >> 20} MiB body: {grew / body_size:.2f} of it for the refused call, "
              f"{engine / body_size:.2f} for a keyless request refused before its body is opened")
        check(grew < engine + body_size // 4,
              f"the refused call raised the resident peak by {grew >> 20} MiB, a request the program "
              f"never reads by {engine >> 20} MiB")
        check(p.poll() is None, "the program ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def nested(depth, inner=""):
    return "[" * depth + inner + "]" * depth


def case_call_bodies():
    """JSON nested far past the bound reaches the program as a call's arguments: the call is
    answered with the nesting error and the program goes on; a payload at the bound is
    carried to the page whole; and calls fired one after another reach their command in
    that order, whatever the sizes of their bodies."""
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const r = {{}};
  const got = [], order = [];
  await velmora.listen('deep', (e) => got.push(e.payload));
  await velmora.listen('order', (e) => order.push(e.payload.length));
  // Text sent as bytes, typed as JSON: the page's content type comes before the one
  // the bridge adds for bytes.
  const raw = (text) => new TextEncoder().encode(text);
  const json = {{headers: {{'content-type': 'application/json'}}}};
  r.deep = await attempt('plugin:event|emit', raw('{{"event":"deep","payload":' + '{nested(200_000)}' + '}}'), json);
  r.bare = await attempt('plugin:event|emit', raw('{"[" * 200_000}'), json);
  r.over = await attempt('plugin:event|emit', raw('{{"event":"deep","payload":{nested(512)}}}'), json);
  r.at = await attempt('plugin:event|emit', raw('{{"event":"deep","payload":{nested(511, '"x"')}}}'), json);
  // A large body (parsed off the main thread), then small ones, without waiting in between.
  const sizes = [4 << 20, 1, 2 << 20, 2, 3];
  r.sent = await Promise.all(sizes.map((n) => attempt('plugin:event|emit', {{event: 'order', payload: 'o'.repeat(n)}})));
  for (let i = 0; i < 100 && (got.length < 1 || order.length < sizes.length); i++) await sleep(50);
  r.depths = got.map((v) => {{ let d = 0; while (Array.isArray(v)) {{ v = v[0]; d++; }} return [d, v]; }});
  r.order = order;
  r.sizes = sizes;
  r.name = await attempt('plugin:app|name');
  await report('done', r);
}});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch()
        r = s.server.report("done", timeout=60)
        too_deep = {"ok": False, "error": "the arguments of plugin:event|emit are nested too deeply"}
        for name in ("deep", "bare", "over"):
            check(r[name] == too_deep, f"{name}: {r[name]}")
        check(r["at"] == {"ok": True, "value": None}, f"a payload at the bound: {r['at']}")
        check(r["depths"] == [[511, "x"]], f"events that reached the page: {r['depths']}")
        check(all(a == {"ok": True, "value": None} for a in r["sent"]), r["sent"])
        check(r["order"] == r["sizes"], f"events in the order {r['order']}, sent as {r['sizes']}")
        check(r["name"] == {"ok": True, "value": "Velmora"}, f"the call after them: {r['name']}")
        check(p.poll() is None, "the program ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_launch_race():
    """Launches at the same moment, with no instance running and then with one: exactly one
    instance stays, every other hands its arguments over to it and exits with status 0."""
    main = page("""<script>
const listening = velmora.listen('deep-link://new-url', (e) => report('new-url', {payload: e.payload}));
window.addEventListener('load', async () => {
  await listening;
  await report('ready', {current: await attempt('plugin:deep-link|get_current')});
});
</script>""")
    s = Session({"index.html": main})
    gate = os.path.join(s.root, "gate")
    open(gate, "w").close()
    # Each launch waits for a shared lock of the gate, sleeps its delay, then becomes the program.
    wrapper = 'flock -s "$1" true; [ "$2" = 0 ] || sleep "$2"; shift 2; exec "$@"'
    launches = 10

    def launch_all(urls, stagger):
        with open(gate) as g:
            fcntl.flock(g, fcntl.LOCK_EX)
            procs = [s.launch("-c", wrapper, "sh", gate, "0" if i == 0 or not stagger else f"{i * stagger:.3f}",
                              s.program, url, program="/bin/sh") for i, url in enumerate(urls)]
            time.sleep(0.3)  # every wrapper waits on the gate by now
        return procs

    def running(procs):
        return [p for p in procs if p.poll() is None]

    def handed_over(procs, survivors):
        deadline = time.monotonic() + 20
        while len(running(procs)) > survivors and time.monotonic() < deadline:
            time.sleep(0.05)
        alive = running(procs)
        check(len(alive) == survivors, f"{len(alive)} launches still run, expected {survivors}")
        for p in procs:
            check(p in alive or p.returncode == 0, f"a launch exited with {p.returncode}: {s.output(p)}")
        return alive

    try:
        staggers = (0, 0.002, 0.005)
        for round, stagger in enumerate(staggers):
            urls = [f"velmora://race/{round}/{i}" for i in range(launches)]
            procs = launch_all(urls, stagger)
            [survivor] = handed_over(procs, 1)
            own = urls[procs.index(survivor)]
            ready = s.server.report("ready", timeout=30)
            check(len(running(procs)) == 1, f"round {round}: a second instance started")
            check(os.path.exists(SOCKET_PATH), f"no single-instance socket at {SOCKET_PATH}")
            # The others' hand-overs reached the survivor once it was built, before its page asked.
            current = ready["current"]
            check(current["ok"] and len(current["value"]) == 1 and current["value"][0] in urls
                  and current["value"][0] != own, f"round {round}: current URL {current} (own {own})")
            if round == len(staggers) - 1:
                # A burst at the running instance: every launch reaches its page.
                more = [f"velmora://race/more-{i}" for i in range(launches)]
                handed_over(launch_all(more, stagger), 0)
                seen = []
                while not set(more) <= set(seen):
                    try:
                        got = s.server.report("new-url", timeout=20)["payload"]
                    except Failure:
                        raise Failure(f"the page got {sorted(seen)} of {more}")
                    check(len(got) == 1 and got[0] in urls + more and got[0] != own, f"handed-over URL {got}")
                    seen += got
                check(len(seen) == len(set(seen)), f"a hand-over arrived twice: {sorted(seen)}")
            check(s.stop(survivor) == 0, "exit status after SIGTERM")
            check(not os.path.exists(SOCKET_PATH), "the socket file is left after exit")
            print(f"round {round}: one of {launches} launches {stagger * 1000:.0f} ms apart stayed")
        print(f"{launches} launches at the running instance handed over")
    finally:
        s.close()

def full_listener():
    """A listener on 127.0.0.1 whose accept queue is full: it drops further handshakes, so a
    connect to it hangs until its time-out. Returns the listener and the sockets filling it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(listener.getsockname())
        fillers.append(f)
    time.sleep(0.05)
    return listener, fillers


def case_send_during_analysis():
    """A move sent while the page has a hundred batch-8 evaluations of a larger network queued is
    written while most of that queue still waits: it never waits for the queue."""
    fixtures = katago_fixtures()
    with open(os.path.join(fixtures, "bench-b6c96-f32.onnx"), "rb") as f:
        model = f.read()
    batch, board, evaluations = 8, 13, 100
    chunk = 1 << 20
    parts = [model[i:i + chunk] for i in range(0, len(model), chunk)]
    rows = struct.pack("<H", 1) + bytes(2 * (22 * board * board + 19))
    plan = {
        "uploads": [inference_request(5, "b6", batch, board, p) for p in parts[:-1]],
        "commit": inference_request(2, "b6", batch, board, parts[-1]),
        "evaluate": inference_request(3, "b6", batch, board, rows),
    }
    fox = FoxPeer()
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const plan = await (await fetch('/plan.json')).json();
  for (const text of plan.uploads) await attempt('native_inference_request', {{request: text}});
  const commit = await attempt('native_inference_request', {{request: plan.commit}});
  const ch = new velmora.Channel(() => {{}});
  const id = await attempt('fox_connect', {{host: '127.0.0.1', port: {fox.port}, onEvent: ch}});
  let answered = 0;
  const evals = Array.from({{length: {evaluations}}}, () =>
      attempt('native_inference_request', {{request: plan.evaluate}}).then((r) => {{ answered++; return r; }}));
  const atIssue = answered;
  const send = await attempt('fox_send', new Uint8Array([1, 2, 3]),
                             {{headers: {{'fox-socket': String(id.value), 'fox-command': '4321'}}}});
  const atAnswer = answered;
  const results = await Promise.all(evals);
  const statuses = results.map((r) => r.ok ? atob(r.value).charCodeAt(0) : r.error);
  await report('send', {{commit, id, send, atIssue, atAnswer, statuses: [...new Set(statuses)]}});
}});
</script>""")
    s = Session({"index.html": main, "plan.json": json.dumps(plan)})
    try:
        p = s.launch()
        r = s.server.report("send", timeout=90)
        check(r["commit"]["ok"] and base64.b64decode(r["commit"]["value"])[:4] == b"\0\0\0\0",
              f"commit: {r['commit']}")
        check(r["id"]["ok"], f"fox_connect: {r['id']}")
        check(r["send"] == {"ok": True, "value": None}, f"fox_send: {r['send']}")
        check(fox.frames(0, 4321) == [b"\x01\x02\x03"], f"frames at the server: {fox.conns}")
        check(r["statuses"] == [0], f"evaluation replies: {r['statuses']}")
        waited = r["atAnswer"] - r["atIssue"]
        print(f"evaluations answered before the send: {r['atAnswer']} of {evaluations} "
              f"({r['atIssue']} before it was sent)")
        # The send reaches the program behind the page's hundred requests, so the evaluations that
        # end while those are read (more in a slower build) come before it; queued behind them, it
        # would wait for all of them. Most of the queue must still be waiting when it is answered.
        check(waited <= evaluations // 2, f"the send waited for {waited} of {evaluations} evaluations")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        fox.close()


def case_connects_in_flight():
    """A hundred connects that hang: a connect to a live server and a Keychain call are answered
    meanwhile, and each hanging connect fails close to 10 s after it was asked for."""
    hanging, fillers = full_listener()
    fox = FoxPeer()
    count = 100
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const ch = new velmora.Channel(() => {{}});
  let ended = 0;
  const hanging = Array.from({{length: {count}}}, () => {{
    const asked = performance.now();
    return attempt('fox_connect', {{host: '127.0.0.1', port: {hanging.getsockname()[1]}, onEvent: ch}})
        .then((r) => {{ ended++; return {{r, took: performance.now() - asked}}; }});
  }});
  await sleep(300);
  const live = await attempt('fox_connect', {{host: '127.0.0.1', port: {fox.port}, onEvent: ch}});
  const endedAtLive = ended;
  const secret = await attempt('secret_load', {{name: 'velmora-e2e-nothing'}});
  const endedAtSecret = ended;
  const all = await Promise.all(hanging);
  await report('connects', {{live, secret, endedAtLive, endedAtSecret,
                            took: all.map((x) => x.took),
                            errors: [...new Set(all.map((x) => x.r.ok ? 'connected' : x.r.error))]}});
}});
</script>""")
    s = Session({"index.html": main}, keyring=True)
    try:
        p = s.launch()
        r = s.server.report("connects", timeout=60)
        check(r["live"]["ok"], f"live connect: {r['live']}")
        check(r["secret"] == {"ok": True, "value": None}, f"secret_load: {r['secret']}")
        check(r["endedAtLive"] == 0 and r["endedAtSecret"] == 0,
              f"hanging connects ended before the live calls were answered: {r}")
        check(r["errors"] == ["connecting: connection timed out"], f"hanging connects: {r['errors']}")
        took = sorted(t / 1000 for t in r["took"])
        print(f"hanging connects failed after {took[0]:.2f} s to {took[-1]:.2f} s")
        check(took[0] >= 9.9 and took[-1] <= 12, f"failure times {took[0]:.2f} s to {took[-1]:.2f} s")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        fox.close()
        hanging.close()
        for f in fillers:
            f.close()

def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure(f"no VmRSS for process {pid}")


def case_fox_oversized_memory():
    """Connection after connection, a few at a time, a Fox server sends a small compressed frame
    and then one that inflates past the 64 MiB bound: each connection ends refusing it, and the
    program's resident memory comes back near where it was after the first few."""
    port = free_port()
    limit = 64 << 20
    small = fox_frame(1, zlib.compress(b"q" * 3000), flags=2)
    oversized = fox_frame(5, zlib.compress(bytes(limit + 1), 9), flags=2)
    rounds, at_once = 12, 4
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve_one(conn):
        try:
            conn.settimeout(30)
            conn.sendall(small + oversized)
            while conn.recv(65536):  # heartbeats, until the program closes its end
                pass
        except OSError:
            pass
        finally:
            conn.close()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

    main = page(f"""<script>
function connection() {{
  return new Promise(async (ended) => {{
    let frames = 0;
    const ch = new velmora.Channel((m) => {{
      if (m instanceof Uint8Array) frames += 1;
      else if (m.closed) ended({{frames, error: m.error}});
    }});
    const id = await attempt('fox_connect', {{host: '127.0.0.1', port: {port}, onEvent: ch}});
    if (!id.ok) ended({{connect: id.error}});
  }});
}}
window.addEventListener('load', async () => {{
  await report('ready');
  await serveJobs(async (job) => ({{ends: await Promise.all(Array.from({{length: job.at_once}}, connection))}}));
}});
</script>""")
    jobs = Jobs()
    s = Session({"index.html": main, "next": jobs.next})
    # Under AddressSanitizer, freed heap blocks wait in quarantine and every thread keeps a
    # second stack for returned frames: the case measures what the program gives back, not
    # what the sanitizer holds on to.
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [
        s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "detect_stack_use_after_return=0"]))
    server = threading.Thread(target=serve, daemon=True)
    server.start()
    peak = {"kib": 0}
    try:
        p = s.launch()
        s.server.report("ready", timeout=45)
        want = {"frames": 1, "error": f"inflated body exceeds {limit} bytes"}

        def run_round():
            jobs.put({"kind": "round", "at_once": at_once})
            r = s.server.report("result", timeout=60)
            check(r.get("ends") == [want] * at_once, f"the connections ended with {r}")

        time.sleep(1)  # the page has settled
        before = resident_kib(p.pid)
        run_round()  # the threads and pools that connections use have been made once
        start = resident_kib(p.pid)

        def sample():
            while not stop.is_set():
                try:
                    peak["kib"] = max(peak["kib"], resident_kib(p.pid))
                except (OSError, Failure):
                    return
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        for _ in range(rounds):
            run_round()
        after = resident_kib(p.pid)
        stop.set()
        sampler.join()
        print(f"resident: {before} KiB before the first connection, {start} KiB after the first "
              f"{at_once}, {peak['kib']} KiB at most, {after} KiB after {rounds * at_once} more")
        # Every frame filled 64 MiB before it was refused; all of them together
        # may leave less than half of one.
        check(after - start < 32 * 1024,
              f"{rounds * at_once} oversized frames left {after - start} KiB resident "
              f"({start} KiB before them, {after} KiB after)")
        jobs.put({"kind": "stop"})
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        stop.set()
        s.close()
        listener.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

# More cases live in cases_<area>.py beside this file, each importing only the harness.
for _file in sorted(os.listdir(HERE)):
    if _file.startswith("cases_") and _file.endswith(".py"):
        _module = importlib.import_module(_file[:-3])
        for _name, _fn in vars(_module).items():
            if _name.startswith("case_"):
                CASES[_name[5:]] = _fn

class Watchdog(Failure):
    pass


def on_alarm(*_):
    raise Watchdog("the case took too long (watchdog)")


if __name__ == "__main__":
    names = sys.argv[1:] or list(CASES)
    failed = 0
    signal.signal(signal.SIGALRM, on_alarm)
    for name in names:
        start = time.monotonic()
        signal.alarm(int(os.environ.get("VELMORA_E2E_WATCHDOG", "100")))
        try:
            CASES[name]()
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {e}")
        finally:
            signal.alarm(0)
    sys.exit(1 if failed else 0)
