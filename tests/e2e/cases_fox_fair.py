"""End-to-end cases of the Fox bridge across many connections of one page: what the program holds
for the page is bounded over all of them, and a flooding connection does not hold up a quiet one."""

import json
import struct
import threading
import time
import zlib

from cases_fox import INFLATE_LIMIT, MIB, NOT_A_CONNECTION, FloodServer
from harness import Session, check, fox_frame, memory, page, reset_peak

# Frames that inflate to just under the 64 MiB bound, numbered in their last four payload bytes.
_base = zlib.compressobj(9)
_head = None
_lock = threading.Lock()


def huge_frame(i):
    global _head
    with _lock:
        if _head is None:
            _head = _base.compress(bytes([0x5A]) * (INFLATE_LIMIT - 4))
        tail = _base.copy()
    return fox_frame(9, _head + tail.compress(struct.pack(">I", i)) + tail.flush(), flags=2)


HUGE_LENGTH = 2 + INFLATE_LIMIT  # the page message: command and payload


def quiet_asan(s):
    # Under AddressSanitizer freed blocks wait in quarantine: the cases measure what the program
    # holds, not what the sanitizer holds on to.
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [
        s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "detect_stack_use_after_return=0"]))


# The page: one channel and connection per flood server, each frame checked (its length, its
# number at the end, a sample of its bytes); a busy spell of its script; then one cheap command,
# timed; then it takes frames in until it has `want` in all, closes every connection and waits for
# their last messages.
FLOODS_PAGE = """<script>
window.addEventListener('load', async () => {
  const cfg = await (await fetch('/config.json')).json();
  let frames = 0;
  const bad = [], counts = [], closed = [];
  let gotAll;
  const all = new Promise((r) => gotAll = r);
  const ids = [];
  for (let c = 0; c < cfg.ports.length; c++) {
    counts.push(0);
    closed.push(null);
    const ch = new velmora.Channel((m) => {
      if (!(m instanceof Uint8Array)) {
        if (m.closed) closed[c] = m;
        return;
      }
      const v = new DataView(m.buffer, m.byteOffset, m.byteLength);
      if (m.length !== cfg.length && bad.length < 5) bad.push(`connection ${c}: ${m.length} bytes`);
      const seq = m.length >= 6 ? v.getUint32(m.length - 4) : -1;
      if (seq !== counts[c] && bad.length < 5) bad.push(`connection ${c}: frame ${counts[c]} numbered ${seq}`);
      for (let at = 2; at < m.length - 4; at += 40961)
        if (m[at] !== 0x5a && bad.length < 5) { bad.push(`connection ${c}: byte ${at} is ${m[at]}`); break; }
      counts[c] += 1;
      frames += 1;
      if (frames === cfg.want) gotAll();
    });
    const r = await attempt('fox_connect', {host: '127.0.0.1', port: cfg.ports[c], onEvent: ch});
    if (!r.ok) { bad.push(`connect ${c}: ${r.error}`); continue; }
    ids.push(r.value);
    await velmora.invoke('fox_send', new Uint8Array([1]),
                         {headers: {'fox-socket': String(r.value), 'fox-command': '1'}});
  }
  await report('busy');
  const busyUntil = performance.now() + cfg.busy_ms;
  while (performance.now() < busyUntil) {}
  const t0 = performance.now();
  const answer = await attempt('fox_close', {id: cfg.not_a_connection});
  const answerMs = performance.now() - t0;
  const idleFrom = performance.now();
  await Promise.race([all, sleep(cfg.idle_ms)]);
  const idleMs = performance.now() - idleFrom;
  const closes = [];
  for (const id of ids) closes.push(await attempt('fox_close', {id}));
  const until = performance.now() + 10000;
  while (closed.some((m) => m === null) && performance.now() < until) await sleep(50);
  await report('floods', {frames, counts, bad, answer, answerMs, idleMs, closes, closed});
});
</script>"""


def case_fox_fair_compressed_floods_bounded():
    """Ten connections flood frames that each inflate to just under 64 MiB while the page's script
    is busy for 20 s: the program's resident memory grows by less than 512 MiB over all of them (a
    bound for the page's web view, not one per connection), the page answers a command at once
    after, and the frames it then takes are whole and in order; its closes end every connection."""
    floods = [FloodServer(huge_frame, 16) for _ in range(10)]
    want = 3
    config = {"ports": [f.port for f in floods], "length": HUGE_LENGTH, "want": want,
              "busy_ms": 20000, "idle_ms": 60000, "not_a_connection": NOT_A_CONNECTION}
    s = Session({"index.html": page(FLOODS_PAGE), "config.json": json.dumps(config)})
    quiet_asan(s)
    peak = {"rss": 0}
    stop = threading.Event()
    try:
        p = s.launch()

        def sample():
            while not stop.is_set():
                try:
                    rss = memory(p.pid)["VmRSS"]
                except (OSError, ValueError):
                    return
                peak["rss"] = max(peak["rss"], rss)
                if time.monotonic() < busy_until:
                    peak["busy"] = max(peak.get("busy", 0), rss)
                time.sleep(0.005)

        s.server.report("busy", timeout=60)
        busy_until = time.monotonic() + 19
        for f in floods:
            check(f.started.wait(20), "a server never got the page's go")
        start = memory(p.pid)["VmRSS"]
        reset_peak(p.pid)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        r = s.server.report("floods", timeout=150)
        stop.set()
        sampler.join()
        grown = max(memory(p.pid)["VmHWM"], peak["rss"]) - start
        print(f"10 compressed floods: resident peak while the page was busy "
              f"{(peak.get('busy', start) - start) / MIB:.0f} MiB above the start")
        print(f"10 compressed floods, page busy 20 s: resident peak {grown / MIB:.0f} MiB above "
              f"{start / MIB:.0f} MiB; a command after the busy spell answered in "
              f"{r['answerMs']:.0f} ms; then {r['frames']} frames ({r['counts']}) in "
              f"{r['idleMs'] / 1000:.1f} s")
        check(not r["bad"], f"frames: {r['bad']}")
        check(r["answer"] == {"ok": True, "value": None}, f"the command after the busy spell: {r['answer']}")
        check(r["answerMs"] < 10000, f"the command after the busy spell took {r['answerMs']:.0f} ms")
        check(r["frames"] >= want, f"the page got {r['frames']} frames of {want}")
        check(len(r["closes"]) == 10 and all(c == {"ok": True, "value": None} for c in r["closes"]),
              f"fox_close: {r['closes']}")
        # A close that cuts a frame short as the reader reads it ends the connection with that error.
        check(all(m in ({"closed": True}, {"closed": True, "error": "failed to fill whole buffer"})
                  for m in r["closed"]), f"the last messages: {r['closed']}")
        check(grown < 512 * MIB, f"resident memory grew {grown / MIB:.0f} MiB (bound 512 MiB)")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        stop.set()
        s.close()
        for f in floods:
            f.close()


def quiet_server(count):
    """A Fox server on 127.0.0.1 that, once the page's frame with command 1 arrives, sends `count`
    small frames 250 ms apart, each carrying its number and the time it was sent."""
    return FloodServer(lambda i: fox_frame(7, struct.pack(">Id", i, time.time() * 1000)), count,
                       interval=0.25, finish=False)


# The page: a quiet connection whose frames carry the time they were sent, beside flooding
# connections whose frames it takes in as they come; it reports how late each quiet frame was.
QUIET_PAGE = """<script>
window.addEventListener('load', async () => {
  const cfg = await (await fetch('/config.json')).json();
  const late = [];
  let floodFrames = 0, floodBytes = 0;
  const bad = [];
  let gotAll;
  const all = new Promise((r) => gotAll = r);
  const quiet = new velmora.Channel((m) => {
    if (!(m instanceof Uint8Array)) return;
    const v = new DataView(m.buffer, m.byteOffset, m.byteLength);
    if (m.length !== 14) { bad.push(`a quiet frame of ${m.length} bytes`); return; }
    late.push({seq: v.getUint32(2), ms: Date.now() - v.getFloat64(6)});
    if (late.length === cfg.count) gotAll();
  });
  const ids = [];
  for (const port of cfg.flood_ports) {
    const ch = new velmora.Channel((m) => {
      if (!(m instanceof Uint8Array)) return;
      if (m.length !== cfg.flood_length && bad.length < 5) bad.push(`a flood frame of ${m.length} bytes`);
      floodFrames += 1;
      floodBytes += m.length;
    });
    const id = await velmora.invoke('fox_connect', {host: '127.0.0.1', port, onEvent: ch});
    ids.push(id);
    await velmora.invoke('fox_send', new Uint8Array([1]), {headers: {'fox-socket': String(id), 'fox-command': '1'}});
  }
  const q = await velmora.invoke('fox_connect', {host: '127.0.0.1', port: cfg.quiet_port, onEvent: quiet});
  ids.push(q);
  await velmora.invoke('fox_send', new Uint8Array([1]), {headers: {'fox-socket': String(q), 'fox-command': '1'}});
  await Promise.race([all, sleep(cfg.count * 250 + 30000)]);
  for (const id of ids) await attempt('fox_close', {id});
  await report('quiet', {late, floodFrames, floodBytes, bad});
});
</script>"""


def case_fox_fair_quiet_beside_flood():
    """A quiet connection gets a time-stamped frame every 250 ms, alone (the control) and beside a
    connection flooding frames that inflate to just under 64 MiB, while the page reads normally:
    beside the flood as alone, every quiet frame reaches the page within 1.5 s of its sending, in
    order, and the flood's frames reach the page too."""
    count = 48
    for name, n_floods in (("alone", 0), ("beside a flood", 1)):
        quiet = quiet_server(count)
        floods = [FloodServer(huge_frame, 64) for _ in range(n_floods)]
        config = {"quiet_port": quiet.port, "flood_ports": [f.port for f in floods], "count": count,
                  "flood_length": HUGE_LENGTH}
        s = Session({"index.html": page(QUIET_PAGE), "config.json": json.dumps(config)})
        quiet_asan(s)
        try:
            p = s.launch()
            r = s.server.report("quiet", timeout=count * 0.25 + 90)
            late = [x["ms"] for x in r["late"]]
            print(f"{name}: {len(late)} quiet frames, {min(late, default=0):.0f} to "
                  f"{max(late, default=0):.0f} ms after their sending; {r['floodFrames']} flood frames "
                  f"({r['floodBytes'] / MIB:.0f} MiB) meanwhile")
            check(not r["bad"], f"{name}: {r['bad']}")
            check([x["seq"] for x in r["late"]] == list(range(count)),
                  f"{name}: quiet frames {[x['seq'] for x in r['late']]}")
            check(max(late) < 1500, f"{name}: a quiet frame came {max(late):.0f} ms after its sending")
            if n_floods:
                check(r["floodFrames"] >= 1, f"{name}: the flood's frames never reached the page")
            check(s.stop(p) == 0, "exit status after SIGTERM")
        finally:
            s.close()
            quiet.close()
            for f in floods:
                f.close()
