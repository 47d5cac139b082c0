"""End-to-end cases of the Fox bridge under load: a server faster than the page, and a server that
reads nothing."""

import json
import socket
import struct
import threading
import time
import zlib

from harness import Session, check, fox_frame, memory, page, reset_peak

MIB = 1 << 20
# What one channel may hold queued for the page, and the largest inflated frame.
CHANNEL_BOUND = 16 * MIB
INFLATE_LIMIT = 64 * MIB
NOT_A_CONNECTION = 4294967295


def read_frames(conn, until_command):
    """Reads the program's frames until one with `until_command`; False when the stream ends."""
    buf = b""
    while True:
        while len(buf) < 2 or len(buf) < 2 + struct.unpack(">H", buf[:2])[0]:
            chunk = conn.recv(65536)
            if not chunk:
                return False
            buf += chunk
        n = struct.unpack(">H", buf[:2])[0]
        frame, buf = buf[2:2 + n], buf[2 + n:]
        if struct.unpack(">H", frame[:2])[0] == until_command:
            return True


class FloodServer:
    """A Fox server on 127.0.0.1 that, once the page's frame with command 1 arrives, sends the frames
    that `frames(i)` makes for i = 0, 1, ... as fast as the connection takes them (or one every
    `interval` seconds), until `count` went out or the program closes the connection; then it ends
    its side unless `finish` is false. Counts the bytes it got out."""

    def __init__(self, frames, count, interval=0.0, finish=True):
        self.frames, self.count = frames, count
        self.interval, self.finish = interval, finish
        self.sent = 0
        self.started = threading.Event()
        self.conn = None
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(40)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            self.conn = conn
            conn.settimeout(60)
            if not read_frames(conn, 1):
                return
            self.started.set()
            first = time.monotonic()
            for i in range(self.count):
                if self.interval:
                    time.sleep(max(0.0, first + self.interval * i - time.monotonic()))
                frame = self.frames(i)
                conn.sendall(frame)
                self.sent += len(frame)
            if self.finish:
                conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass  # the program closed the connection

    def close(self):
        self.listener.close()
        if self.conn:
            self.conn.close()


# The page: a connection whose frames it checks (the sequence number in the first four payload
# bytes, the length, and a sample of the bytes), a busy spell of its script, then an idle spell in
# which it takes the frames in and asks a cheap command every 100 ms, until it has `want` frames;
# then it closes the connection.
FLOOD_PAGE = """<script>
window.addEventListener('load', async () => {
  const cfg = await (await fetch('/config.json')).json();
  let frames = 0, bytes = 0, bad = [], closed = null, lastFrameAt = 0;
  let gotAll;
  const all = new Promise((r) => gotAll = r);
  let ended;
  const end = new Promise((r) => ended = r);
  const ch = new velmora.Channel((m) => {
    if (!(m instanceof Uint8Array)) {
      if (m.closed) { closed = m; ended(); }
      return;
    }
    const v = new DataView(m.buffer, m.byteOffset, m.byteLength);
    const numberAt = cfg.number_at_end ? m.length - 4 : 2;
    const fillFrom = cfg.number_at_end ? 2 : 6, fillTo = cfg.number_at_end ? m.length - 4 : m.length;
    const seq = m.length >= 6 ? v.getUint32(numberAt) : -1;
    if (seq !== frames && bad.length < 5) bad.push(`frame ${frames} has the number ${seq}`);
    if (m.length !== cfg.length && bad.length < 5) bad.push(`frame ${frames}: ${m.length} bytes`);
    for (let at = fillFrom; at < fillTo; at += 4093)
      if (m[at] !== cfg.fill && bad.length < 5) { bad.push(`frame ${frames}: byte ${at} is ${m[at]}`); break; }
    if (m[fillTo - 1] !== cfg.fill && bad.length < 5) bad.push(`frame ${frames}: last byte`);
    frames += 1;
    bytes += m.length;
    lastFrameAt = performance.now();
    if (frames === cfg.want) gotAll();
  });
  const id = await velmora.invoke('fox_connect', {host: '127.0.0.1', port: cfg.port, onEvent: ch});
  await velmora.invoke('fox_send', new Uint8Array([1]),
                       {headers: {'fox-socket': String(id), 'fox-command': '1'}});
  await report('busy');
  const busyUntil = performance.now() + cfg.busy_ms;
  while (performance.now() < busyUntil) {}
  const framesAfterBusy = frames;
  const idleFrom = performance.now();
  const latencies = [];
  let done = false;
  all.then(() => done = true);
  const deadline = performance.now() + cfg.idle_ms;
  while (!done && performance.now() < deadline) {
    const t0 = performance.now();
    const r = await attempt('fox_close', {id: cfg.not_a_connection});
    latencies.push({ms: performance.now() - t0, ok: r.ok});
    await sleep(100);
  }
  const idleMs = performance.now() - idleFrom;
  const closeAnswer = await attempt('fox_close', {id});
  await Promise.race([end, sleep(10000)]);
  await report('flood', {frames, bytes, bad, closed, framesAfterBusy, idleMs, latencies, closeAnswer});
});
</script>"""


def flood_case(frames, count, length, fill, want, busy_ms, bound, number_at_end=False):
    """Runs the flood page against a server sending `count` frames made by `frames`; the page wants
    `want` frames of `length` bytes (command included) filled with `fill`, each numbered in its
    first (or last) four payload bytes. The program's resident set may grow by `bound` at most while
    the page is busy and then takes frames in."""
    server = FloodServer(frames, count)
    config = {"port": server.port, "length": length, "fill": fill, "want": want, "busy_ms": busy_ms,
              "idle_ms": 45000, "not_a_connection": NOT_A_CONNECTION, "number_at_end": number_at_end}
    s = Session({"index.html": page(FLOOD_PAGE), "config.json": json.dumps(config)})
    # Under AddressSanitizer freed blocks wait in quarantine: the case measures what the program
    # holds, not what the sanitizer holds on to.
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [
        s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "detect_stack_use_after_return=0"]))
    peak = {"rss": 0}
    stop = threading.Event()
    try:
        p = s.launch()

        def sample():
            while not stop.is_set():
                try:
                    peak["rss"] = max(peak["rss"], memory(p.pid)["VmRSS"])
                except (OSError, ValueError):
                    return
                time.sleep(0.005)

        s.server.report("busy", timeout=45)
        check(server.started.wait(10), "the server never got the page's go")
        start = memory(p.pid)["VmRSS"]
        reset_peak(p.pid)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        time.sleep(busy_ms / 1000 * 0.8)
        sent_while_busy = server.sent
        busy_rss = memory(p.pid)["VmRSS"]
        r = s.server.report("flood", timeout=70)
        stop.set()
        sampler.join()
        hwm = memory(p.pid)["VmHWM"]
        grown = max(hwm, peak["rss"]) - start
        waits = sorted(x["ms"] for x in r["latencies"])
        print(f"busy: the server got {sent_while_busy / MIB:.1f} MiB out, resident grew "
              f"{(busy_rss - start) / MIB:.1f} MiB; idle: {r['frames'] - r['framesAfterBusy']} frames "
              f"({r['bytes'] / MIB:.0f} MiB in all) in {r['idleMs'] / 1000:.1f} s; resident peak "
              f"{grown / MIB:.1f} MiB above {start / MIB:.0f} MiB; command answers "
              f"{waits[0] if waits else 0:.0f} to {waits[-1] if waits else 0:.0f} ms ({len(waits)})")
        check(not r["bad"], f"frames: {r['bad']}")
        check(r["frames"] >= want, f"the page got {r['frames']} frames of {want}")
        check(r["closeAnswer"] == {"ok": True, "value": None}, f"fox_close: {r['closeAnswer']}")
        # The close ends the reader's wait for room; a close that cuts a frame short as the reader
        # reads it ends the connection with that error, as any close does.
        check(r["closed"] in ({"closed": True}, {"closed": True, "error": "failed to fill whole buffer"}),
              f"the last message: {r['closed']}")
        check(grown < bound, f"resident memory grew {grown / MIB:.1f} MiB (bound {bound / MIB:.0f} MiB)")
        check(waits and all(x["ok"] for x in r["latencies"]), f"commands during the flood: {r['latencies']}")
        check(waits[-1] < 2000, f"a command waited {waits[-1]:.0f} ms during the flood")
        check(s.stop(p) == 0, "exit status after SIGTERM")
        return sent_while_busy
    finally:
        stop.set()
        s.close()
        server.close()


def case_fox_flood_plain():
    """A server sends plain frames of the largest size as fast as it can, up to 1 GiB: while the
    page's script is busy it gets little more than the channel's bound out (TCP holds it back), the
    program's resident memory stays within a small multiple of that bound, and then the page takes
    frames in whole and in order while its commands are answered at once; its close ends the
    connection."""
    body = 65528
    filler = b"\xa5" * (body - 4)
    frames = lambda i: fox_frame(9, struct.pack(">I", i) + filler)
    count = (1 << 30) // (body + 9)
    sent = flood_case(frames, count, 2 + body, 0xA5, want=1000, busy_ms=3000, bound=4 * CHANNEL_BOUND)
    # The channel's bound, the socket buffers of both ends and one frame; 1 GiB without a bound.
    check(sent < 6 * CHANNEL_BOUND, f"the server got {sent / MIB:.0f} MiB out while the page was busy")


def case_fox_flood_compressed():
    """A server sends small compressed frames that each inflate to the 64 MiB bound, sixteen of them
    (1 GiB): while the page is busy the program holds the one frame queued and the one inflated
    next, not all of them, and then the page takes frames in whole and in order."""
    base = zlib.compressobj(9)
    head = base.compress(bytes([0x5A]) * (INFLATE_LIMIT - 4))

    def frames(i):
        tail = base.copy()
        return fox_frame(9, head + tail.compress(struct.pack(">I", i)) + tail.flush(), flags=2)

    check(len(frames(0)) <= 65535 + 2, f"a compressed frame of {len(frames(0))} bytes")
    # One message queued, the next one inflated (its buffer and its copy while it inflates, then
    # the message that waits for room) and a batch on its way to the page: about three frames.
    flood_case(frames, 16, 2 + INFLATE_LIMIT, 0x5A, want=3, busy_ms=3000, bound=5 * INFLATE_LIMIT,
               number_at_end=True)


def case_fox_stalled_send():
    """A server that never reads: the page starts 200 sends of 65,000 bytes on its connection at once;
    a 10-byte send on a second connection, to a server that reads, is answered at once, and every
    stalled send that fails ends with the write time-out's error."""
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(1)
    held = []  # accepted and never read

    live = socket.socket()
    live.bind(("127.0.0.1", 0))
    live.listen(1)
    got = {}

    def accept_stalled():
        try:
            conn, _ = stalled.accept()
            held.append(conn)
        except OSError:
            pass

    def serve_live():
        try:
            conn, _ = live.accept()
            conn.settimeout(60)
            buf = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 2 and len(buf) >= 2 + struct.unpack(">H", buf[:2])[0]:
                    n = struct.unpack(">H", buf[:2])[0]
                    frame, buf = buf[2:2 + n], buf[2 + n:]
                    if struct.unpack(">H", frame[:2])[0] == 4321:
                        got["move"] = frame[3:-4]
        except OSError:
            pass

    threading.Thread(target=accept_stalled, daemon=True).start()
    threading.Thread(target=serve_live, daemon=True).start()
    main = page(f"""<script>
window.addEventListener('load', async () => {{
  const ch = new velmora.Channel(() => {{}});
  const stalled = await attempt('fox_connect', {{host: '127.0.0.1', port: {stalled.getsockname()[1]}, onEvent: ch}});
  const live = await attempt('fox_connect', {{host: '127.0.0.1', port: {live.getsockname()[1]}, onEvent: ch}});
  const body = new Uint8Array(65000).fill(7);
  let ended = 0;
  const sends = Array.from({{length: 200}}, () =>
      attempt('fox_send', body, {{headers: {{'fox-socket': String(stalled.value), 'fox-command': '5'}}}})
          .then((r) => {{ ended++; return r; }}));
  await sleep(500);
  const t0 = performance.now();
  const move = await attempt('fox_send', new Uint8Array(10).fill(3),
                             {{headers: {{'fox-socket': String(live.value), 'fox-command': '4321'}}}});
  const moveMs = performance.now() - t0;
  const endedAtMove = ended;
  const t1 = performance.now();
  const results = await Promise.all(sends);
  const stalledMs = performance.now() - t1;
  const texts = {{}};
  for (const r of results) {{
    const t = r.ok ? 'ok' : r.error;
    texts[t] = (texts[t] || 0) + 1;
  }}
  await report('stalled', {{stalled, live, move, moveMs, endedAtMove, stalledMs, texts}});
}});
</script>""")
    s = Session({"index.html": main})
    try:
        p = s.launch()
        r = s.server.report("stalled", timeout=90)
        print(f"the live send took {r['moveMs']:.1f} ms with {200 - r['endedAtMove']} stalled sends "
              f"waiting; the stalled sends ended {r['stalledMs'] / 1000:.1f} s later: {r['texts']}")
        check(r["stalled"]["ok"] and r["live"]["ok"], f"connects: {r['stalled']}, {r['live']}")
        check(r["move"] == {"ok": True, "value": None}, f"the live send: {r['move']}")
        check(got.get("move") == b"\x03" * 10, f"the live server got {got}")
        check(r["moveMs"] < 1000, f"the live send took {r['moveMs']:.0f} ms")
        failures = {t: n for t, n in r["texts"].items() if t != "ok"}
        check(list(failures) == ["Resource temporarily unavailable (os error 11)"],
              f"the stalled sends ended with {r['texts']}")
        check(sum(failures.values()) >= 100, f"the stalled sends ended with {r['texts']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
        stalled.close()
        live.close()
        for c in held:
            c.close()
