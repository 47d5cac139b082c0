"""End-to-end cases; each runs alone: python3 cases.py <case>."""

import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import zlib

from harness import Failure, Session, check, free_port, page, wait_for, SOCKET_PATH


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
        pr = s.server.report("popup")
        check(pr["refused"] == {"ok": False, "error": "Command take_native_panic not allowed by ACL"}, pr)
        check(pr["minimize"]["error"] == "Command plugin:window|minimize not allowed by ACL", pr)
        check(pr["fox"]["error"] == "Command fox_close not allowed by ACL", pr)
        st = s.server.report("popup-state")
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
window.addEventListener('load', () => report('ready', {}));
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
        second = s.launch()
        check(second.wait(timeout=20) == 0, "second launch after the stale socket")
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


def write_state(s, **values):
    state = {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    state.update(values)
    os.makedirs(s.config_dir(), exist_ok=True)
    with open(os.path.join(s.config_dir(), ".window-state.json"), "w") as f:
        json.dump({"main": state}, f)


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


def fox_frame(command, body, flags=0):
    inner = struct.pack(">HB", command, flags) + body
    return struct.pack(">H", len(inner) + 4) + inner + struct.pack(">I", zlib.adler32(inner))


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
      msgs.push({{command: v.getUint16(0), seq: v.getUint32(2), len: m.length}});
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
            want = 2 + 4 + (96 if i % 3 == 0 else 256 * 234 if i % 3 == 1 else 100000)
            check(m["command"] == 2000 + i and m["len"] == want, f"frame {i}: {m}")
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
        # The pools' limits (four and eight threads a core, at least 16 and 32), the two threads of
        # each connection that got through, and room for the web engine's own.
        cores = os.cpu_count() or 1
        bound = max(16, 4 * cores) + max(32, 8 * cores) + 2 * 2 + 32
        check(peak["threads"] - baseline <= bound,
              f"threads grew from {baseline} to {peak['threads']} (bound {bound})")
        print(f"threads: {baseline} before, {peak['threads']} at most with "
              f"{connects + requests} calls in flight")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        stop.set()
        s.close()
        listener.close()

CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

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
