"""End-to-end cases of Fox connections across a page: stalled connections beside a healthy one,
connections that end with the page that opened them, and a server directory that stays bounded."""

import os
import socket
import struct
import threading
import zlib

from harness import Jobs, Session, check, fox_frame, memory, page, wait_for

MIB = 1 << 20
NOT_CONNECTED = "not connected"
TIMED_OUT = "Resource temporarily unavailable (os error 11)"


def threads_and_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class SilentServer:
    """Accepts connections on 127.0.0.1 and never reads from them."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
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
            with self.lock:
                self.conns.append(conn)

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.conns:
                c.close()


class RecordingServer:
    """Accepts connections on `address` and keeps the commands of the frames each sends; `serve(i, conn)`
    may write to connection i first."""

    def __init__(self, address="127.0.0.1", serve=None):
        self.listener = socket.socket()
        self.listener.bind((address, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.serve = serve
        self.frames = {}  # connection number -> [(command, body)]
        self.accepted = 0
        self.open = set()  # connection numbers the program has not ended
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        i = 0
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.open.add(i)
            threading.Thread(target=self._read, args=(i, conn), daemon=True).start()
            i += 1

    def _read(self, i, conn):
        buf = b""
        try:
            if self.serve:
                self.serve(i, conn)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
                    n = struct.unpack(">H", buf[:2])[0]
                    frame, buf = buf[2:2 + n], buf[2 + n:]
                    with self.lock:
                        self.frames.setdefault(i, []).append((struct.unpack(">H", frame[:2])[0], frame[3:-4]))
        except OSError:
            pass
        finally:
            conn.close()
            with self.lock:
                self.open.discard(i)

    def got(self, command):
        with self.lock:
            return [(i, body) for i, fs in self.frames.items() for c, body in fs if c == command]

    def close(self):
        self.listener.close()


def case_fox_conn_stalled_connections():
    """40 connections to a server that never reads, each with 70 sends of 65,528 bytes started at
    once (more than the socket buffers take): a 10-byte send on a healthy connection is answered within 1 s, as it is before any
    connection stalled (the control), and closing the 40 stalled connections answers all their
    sends at once."""
    silent = SilentServer()
    live = RecordingServer()
    per = 70
    total = 40 * per
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const ch = new velmora.Channel(() => {{}});
  const live = (await attempt('fox_connect', {{host: '127.0.0.1', port: {live.port}, onEvent: ch}})).value;
  const move = async (n) => {{
    const t0 = performance.now();
    const r = await attempt('fox_send', new Uint8Array(10).fill(n),
                            {{headers: {{'fox-socket': String(live), 'fox-command': '4321'}}}});
    return {{r, ms: performance.now() - t0}};
  }};
  const control = await move(1);
  const stalled = [];
  for (let i = 0; i < 40; i++)
    stalled.push((await attempt('fox_connect', {{host: '127.0.0.1', port: {silent.port}, onEvent: ch}})).value);
  const body = new Uint8Array(65528).fill(7);
  let ended = 0;
  const sends = [];
  for (let j = 0; j < {per}; j++)
    for (const id of stalled)
      sends.push(attempt('fox_send', body, {{headers: {{'fox-socket': String(id), 'fox-command': '5'}}}})
                 .then((r) => {{ ended++; return r; }}));
  // Until the program has taken every send: a call made after them is answered. (The socket
  // buffers were full long before.)
  await attempt('fox_close', {{id: 4294967295}});
  const endedBefore = ended;
  const healthy = await move(2);
  const t1 = performance.now();
  await Promise.all(stalled.map((id) => attempt('fox_close', {{id}})));
  const results = await Promise.all(sends);
  const closeMs = performance.now() - t1;
  const texts = {{}};
  for (const r of results) {{
    const t = r.ok ? 'ok' : r.error;
    texts[t] = (texts[t] || 0) + 1;
  }}
  await report('stalled', {{live, stalled, control, healthy, endedBefore, closeMs, texts}});
}});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch()
        r = s.server.report("stalled", timeout=120)
        print(f"10-byte send: {r['control']['ms']:.1f} ms alone, {r['healthy']['ms']:.1f} ms beside 40 "
              f"stalled connections ({total - r['endedBefore']} sends waiting); closing them answered "
              f"every send in {r['closeMs']:.0f} ms: {r['texts']}")
        check(r["live"] is not None and None not in r["stalled"], f"connects: {r['live']}, {r['stalled']}")
        for name in ("control", "healthy"):
            check(r[name]["r"] == {"ok": True, "value": None}, f"the {name} send: {r[name]}")
            check(r[name]["ms"] < 1000, f"the {name} send took {r[name]['ms']:.0f} ms")
        wait_for(lambda: len(live.got(4321)) == 2, 10, "the live server's two frames")
        check([b for _, b in live.got(4321)] == [b"\x01" * 10, b"\x02" * 10], f"live frames {live.got(4321)}")
        check(r["endedBefore"] <= total - 40 * 15, f"{r['endedBefore']} stalled sends ended before the close")
        # A send the buffers took before the stall is answered ok; every other one by the close or, on
        # a machine so slow that the program's 10-second write time-out passed first, by that.
        check(set(r["texts"]) <= {"ok", NOT_CONNECTED, TIMED_OUT}, f"the stalled sends: {r['texts']}")
        check(r["texts"].get(NOT_CONNECTED, 0) + r["texts"].get(TIMED_OUT, 0) >= 40 * 15,
              f"the stalled sends: {r['texts']}")
        check(r["closeMs"] < 5000, f"closing the stalled connections took {r['closeMs']:.0f} ms")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        silent.close()
        live.close()


END_PAGE = """<script>
window.addEventListener('load', async () => {
  const old = JSON.parse(sessionStorage.getItem('ids') || 'null');
  if (old) {
    // The page after the reload: the old page's ids are not connected.
    const texts = [];
    for (const id of old)
      texts.push(await attempt('fox_send', new Uint8Array([9]),
                               {headers: {'fox-socket': String(id), 'fox-command': '7'}}));
    await report('after', {texts});
    return;
  }
  const ch = new velmora.Channel(() => {});
  await report('before');
  await serveJobs(async (job) => {
    if (job.kind === 'open') {
      const ids = [];
      for (let i = 0; i < 30; i++)
        ids.push((await attempt('fox_connect', {host: '127.0.0.1', port: job.port, onEvent: ch})).value);
      sessionStorage.setItem('ids', JSON.stringify(ids));
      return {ids};
    }
    if (job.kind === 'send') {
      const ids = JSON.parse(sessionStorage.getItem('ids'));
      const texts = [];
      for (const id of ids)
        texts.push(await attempt('fox_send', new Uint8Array([8]),
                                 {headers: {'fox-socket': String(id), 'fox-command': '7'}}));
      return {texts};
    }
    if (job.kind === 'reload') {
      setTimeout(() => location.reload(), 50);
      return {};
    }
  });
});
</script>"""


def case_fox_conn_end_with_page():
    """A page opens 30 connections to a silent server: while it stays they stay and work (the
    control); once it reloads the server sees all 30 closed, the program's threads and descriptors
    are back where they were, and the new page's sends on the old ids answer "not connected"."""
    for reload in (False, True):
        silent = RecordingServer()
        jobs = Jobs()
        s = Session({"index.html": page(END_PAGE), "next": jobs.next})
        try:
            p = s.launch()
            s.server.report("before", timeout=45)
            before = threads_and_descriptors(p.pid)
            jobs.put({"kind": "open", "port": silent.port})
            ids = s.server.report("result", timeout=30)["ids"]
            check(len(ids) == 30 and None not in ids, f"the connects: {ids}")
            opened = threads_and_descriptors(p.pid)
            if not reload:
                jobs.put({"kind": "send"})
                texts = s.server.report("result", timeout=30)["texts"]
                check(texts == [{"ok": True, "value": None}] * 30, f"sends of the page that stayed: {texts}")
                wait_for(lambda: len(silent.got(7)) == 30, 10, "the 30 frames")
                check(silent.accepted == 30 and len(silent.open) == 30, f"open: {silent.open}")
                jobs.put({"kind": "stop"})
            else:
                jobs.put({"kind": "reload"})
                r = s.server.report("after", timeout=45)
                check(r["texts"] == [{"ok": False, "error": NOT_CONNECTED}] * 30,
                      f"the old ids after the reload: {r['texts']}")
                check(silent.got(7) == [], f"the server got the old ids' frames: {silent.got(7)}")
                wait_for(lambda: silent.accepted == 30 and not silent.open, 10,
                         "the server to see all 30 closed")
                now = {}

                def back():
                    now["t"] = threads_and_descriptors(p.pid)
                    # The new page itself holds a few descriptors more (its loads); the 60 of the
                    # connections are gone.
                    return now["t"][1] <= before[1] + 12 and now["t"][0] <= before[0] + 8

                try:
                    wait_for(back, 15, "threads and descriptors back")
                finally:
                    print(f"threads and descriptors: {before} before, {opened} with 30 connections, "
                          f"{now.get('t')} after the reload")
            check(s.stop(p) == 0, "exit status after SIGTERM")
        finally:
            s.close()
            silent.close()


def addresses(first, count):
    return [f"11.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}".encode() for i in range(first, first + count)]


def server_list(addrs):
    return b"".join(bytes([0x12, len(a)]) + a for a in addrs)


def case_fox_conn_bounded_directory():
    """A bootstrap server sends 80 compressed directory frames of 25,000 distinct public addresses
    each on one connection, beside a connection with an honest directory frame: the program's
    memory stays flat, it warns once for the flooding connection and not for the honest one, and
    a connection opened afterwards still works."""
    honest = fox_frame(1001, server_list(addresses(0, 40)))
    floods = [fox_frame(1001, zlib.compress(server_list(addresses(100000 + 25000 * k, 25000)), 9), flags=2)
              for k in range(80)]
    check(max(len(f) for f in floods) <= 65535 + 2, "a flood frame is too long")
    go = threading.Event()

    def serve(i, conn):
        # Connection 0 is the honest one, 1 the flood; each sends once the page's frame came.
        if i == 0:
            conn.sendall(honest)
        elif i == 1:
            go.wait(60)
            for f in floods:
                conn.sendall(f)
            conn.sendall(honest)

    boot = RecordingServer("127.0.0.2", serve)
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const counts = [0, 0, 0];
  const channel = (n) => new velmora.Channel((m) => {{ if (m instanceof Uint8Array) counts[n]++; }});
  const open = async (n) => (await attempt('fox_connect', {{host: '127.0.0.2', port: {boot.port}, onEvent: channel(n)}})).value;
  const honest = await open(0);
  while (counts[0] < 1) await sleep(20);
  const flood = await open(1);
  await report('opened');
  while (counts[1] < 81) await sleep(20);
  const later = await open(2);
  const sent = await attempt('fox_send', new Uint8Array([5]),
                             {{headers: {{'fox-socket': String(later), 'fox-command': '77'}}}});
  await report('done', {{counts, honest, flood, later, sent}});
}});
</script>""")
    s = Session({"index.html": main})
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [
        s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "detect_stack_use_after_return=0"]))
    try:
        p = s.launch()
        s.server.report("opened", timeout=45)
        start = memory(p.pid)["VmRSS"]
        go.set()
        r = s.server.report("done", timeout=120)
        grown = memory(p.pid)["VmRSS"] - start
        received = sum(len(f) for f in floods)
        print(f"{received / MIB:.1f} MiB of directory frames ({80 * 25000} addresses): resident memory "
              f"grew {grown / MIB:.1f} MiB")
        check(r["counts"][:2] == [1, 81], f"frames the page got: {r['counts']}")
        check(r["sent"] == {"ok": True, "value": None}, f"the later connection's send: {r['sent']}")
        wait_for(lambda: boot.got(77), 10, "the later connection's frame")
        check(grown < 32 * MIB, f"resident memory grew {grown / MIB:.1f} MiB")
        warnings = wait_for(lambda: s.log_text().count("the server directory holds 1024 addresses") or None,
                            10, "the warning")
        check(warnings == 1, f"{warnings} warnings of a full directory:\n{s.log_text()[-2000:]}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        boot.close()
