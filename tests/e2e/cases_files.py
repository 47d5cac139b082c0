"""End-to-end cases of the program's own files, log records and single-instance socket:
links and FIFOs planted in the program's folders, records forged or swollen by a page, and
a flood of the single-instance socket. Each attack sits beside a control that must work."""

import json
import os
import re
import socket
import stat
import time

from harness import Session, check, inference_request, katago_fixtures, page, reply_of, LOG_LINE, SOCKET_PATH

# A page that runs the steps of plan.json (served by the case) and reports what each call
# answered, with every "log://log" and "native-panic" event it heard.
PLAN_PAGE = page("""<script>
const results = {}, events = [];
const listening = ['native-panic', 'log://log'].map((name) =>
  velmora.listen(name, (e) => events.push({event: e.event, payload: e.payload})));
window.addEventListener('load', async () => {
  await Promise.all(listening);
  const plan = await (await fetch('/plan.json')).json();
  for (const step of plan) {
    if (step.report) {
      await report(step.report, {results, events});
    } else if (step.open) {
      const big = step.open.prefix + 'A'.repeat(step.open.repeat);
      results[step.id] = {ok: true, value: window.open(big) === null ? 'blocked' : 'opened'};
    } else if (step.wait) {
      await sleep(step.wait);
    } else {
      results[step.id] = await attempt(step.cmd, step.args);
    }
  }
});
</script>""")

OLD = 1_000_000_000  # the modification time of every planted target


def plan_session(plan):
    return Session({"index.html": PLAN_PAGE, "plan.json": json.dumps(plan)})


def infer(step_id, op, name, payload=b"", batch=1, board=5):
    return {"id": step_id, "cmd": "native_inference_request",
            "args": {"request": inference_request(op, name, batch, board, payload)}}


def cache_dir(s):
    return os.path.join(s.env["XDG_CACHE_HOME"], "org.velmora.app")


def log_lines(s):
    text = s.log_text(errors="strict")
    return text, [l for l in text.split("\n") if l]


class Victims:
    """Files outside the program's folders that planted links point to."""

    def __init__(self, s):
        self.dir = os.path.join(s.root, "victims")
        os.makedirs(self.dir)
        self.files = {}

    def make(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.utime(path, (OLD, OLD))
        self.files[path] = text
        return path

    def link(self, at, name, text):
        os.makedirs(os.path.dirname(at), exist_ok=True)
        os.symlink(self.make(name, text), at)

    def untouched(self):
        """The victims that were read into, written or touched (none when all is well)."""
        bad = []
        for path, text in self.files.items():
            with open(path) as f:
                now = f.read()
            if now != text or os.stat(path).st_mtime != OLD:
                bad.append(path)
        extra = set(os.listdir(self.dir)) - {os.path.basename(p) for p in self.files}
        return bad + sorted(extra)


def case_planted_links():
    """Links planted at every file the program reads or writes in its own folders, and FIFOs at
    the two it reads at start. Each leaves what it points to as it was and the program answering."""
    with open(os.path.join(katago_fixtures(), "tiny-nomore-f32.onnx"), "rb") as f:
        model = f.read()
    plan = [
        {"id": "panic", "cmd": "take_native_panic", "args": {}},
        infer("openLinked", 1, "linked"),
        infer("commit", 2, "net", model),
        {"id": "again", "cmd": "take_native_panic", "args": {}},
        {"report": "done"},
    ]

    # name, where (from the session), what the target holds, what the path holds after the run
    rows = [
        ("window-state file", lambda s: os.path.join(s.config_dir(), ".window-state.json"),
         '{"main": {"width": 640}}', "regular"),
        ("window-state temporary name", lambda s: os.path.join(s.config_dir(), ".window-state.json.tmp"),
         "state temp", "link"),
        ("log file", lambda s: os.path.join(s.log_dir(), "Velmora.log"), "log\n", "regular"),
        ("panic record", lambda s: os.path.join(s.log_dir(), "panic.txt"), "another file's text\n", "link"),
        ("stored net (read and touch)", lambda s: os.path.join(cache_dir(s), "nets", "linked.onnx"),
         "not a net", "link"),
        ("stored net's temporary name", lambda s: os.path.join(cache_dir(s), "nets", "net.partial"),
         "partial", "gone"),
        ("recent-sessions.json", lambda s: os.path.join(cache_dir(s), "recent-sessions.json"), "[]", "regular"),
    ]
    s = plan_session(plan)
    try:
        victims = Victims(s)
        for i, (name, where, text, _) in enumerate(rows):
            victims.link(where(s), f"target-{i}", text)
        p = s.launch()
        done = s.server.report("done", timeout=60)
        r = done["results"]
        check(r["panic"] == {"ok": True, "value": None}, f"take_native_panic through a link: {r['panic']}")
        check(r["again"] == {"ok": True, "value": None}, f"second take_native_panic: {r['again']}")
        check(reply_of(r["openLinked"])[0] == 1, f"open of a linked net: {r['openLinked']}")
        check(reply_of(r["commit"])[0] == 0, f"commit beside a linked temporary name: {r['commit']}")
        check(p.poll() is None, "the program ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")

        print(f"{'planted link':32} {'target':10} {'path after'}")
        for i, (name, where, text, after) in enumerate(rows):
            path = where(s)
            kind = ("link" if os.path.islink(path) else "regular" if os.path.isfile(path)
                    else "gone" if not os.path.lexists(path) else "other")
            target = os.path.join(victims.dir, f"target-{i}")
            intact = target not in victims.untouched()
            print(f"{name:32} {'untouched' if intact else 'CHANGED':10} {kind}")
            check(intact, f"{name}: the link's target was changed")
            check(kind == after, f"{name}: {kind} at the path, expected {after}")
        check(not victims.untouched(), f"changed outside the program's folders: {victims.untouched()}")

        # What was refused is said in the log, one line each.
        _, lines = log_lines(s)
        check(all(LOG_LINE.fullmatch(l) for l in lines), f"log lines: {lines}")
        log_path = os.path.join(s.log_dir(), "Velmora.log")
        wants = [
            f"[velmora_fw::log][WARN] the log file {log_path} was a symbolic link; it was removed and a new file begun",
            "[velmora_fw::window_state][WARN] the window-state file is not read: "
            f"{os.path.join(s.config_dir(), '.window-state.json')} is a symbolic link",
        ]
        for want in wants:
            check(any(l.endswith(want) for l in lines), f"no warning {want!r} in {lines}")
        with open(os.path.join(s.config_dir(), ".window-state.json")) as f:
            check("main" in json.load(f), "the window-state file written at exit")
        with open(os.path.join(cache_dir(s), "nets", "net.onnx"), "rb") as f:
            check(f.read() == model, "the committed net is stored")
    finally:
        s.close()

    # FIFOs at the files read at start and by the page's first call: the start and the
    # call go on at once; the FIFOs stay.
    s = plan_session([{"id": "panic", "cmd": "take_native_panic", "args": {}},
                      {"id": "again", "cmd": "take_native_panic", "args": {}},
                      {"report": "done"}])
    try:
        fifos = [os.path.join(s.log_dir(), "panic.txt"), os.path.join(s.config_dir(), ".window-state.json")]
        for f in fifos:
            os.makedirs(os.path.dirname(f), exist_ok=True)
            os.mkfifo(f)
        start = time.monotonic()
        p = s.launch()
        done = s.server.report("done", timeout=60)
        print(f"FIFOs at the panic record and window-state file: answered {time.monotonic() - start:.1f} s after launch")
        check(done["results"]["panic"] == {"ok": True, "value": None}, f"take_native_panic: {done['results']}")
        check(done["results"]["again"] == {"ok": True, "value": None}, f"take_native_panic: {done['results']}")
        check(stat.S_ISFIFO(os.lstat(fifos[0]).st_mode), "the FIFO at the panic record was removed")
        check(p.poll() is None, "the program ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_forged_log_records():
    """A page's text in a warning stays one escaped line, and a record the page swells is
    bounded, in the log file and in the "log://log" event alike."""
    forged = "x\n[2024-01-01][00:00:00][velmora_lib::lib][ERROR] forged\x1b[2J"
    plan = [
        infer("commit", 2, forged, b"not a model"),
        {"id": "open", "open": {"prefix": "evilscheme:", "repeat": 10 * 1024 * 1024}},
        {"wait": 3000},
        {"id": "after", "cmd": "take_native_panic", "args": {}},
        {"report": "done"},
    ]
    s = plan_session(plan)
    try:
        p = s.launch()
        done = s.server.report("done", timeout=90)
        r, events = done["results"], done["events"]
        check(reply_of(r["commit"])[0] == 2, f"commit of a net that is no model: {r['commit']}")
        check(r["after"] == {"ok": True, "value": None}, f"a call after the records: {r['after']}")
        text, lines = log_lines(s)
        check("\x1b" not in text, "a raw ESC byte in the log file")
        check(all(LOG_LINE.fullmatch(l) for l in lines), f"a line that is not a record: {[l[:200] for l in lines]}")
        check(not any(l.startswith("[2024-01-01]") for l in lines), "the forged record is a line of its own")
        storing = [l for l in lines if "][WARN] storing x" in l]
        check(len(storing) == 1, f"storing warnings: {storing}")
        want = ("[velmora_lib::native_inference][WARN] storing "
                "x\\n[2024-01-01][00:00:00][velmora_lib::lib][ERROR] forged\\u{1b}[2J: ")
        check(want in storing[0], f"escaped record: {storing[0]!r}")
        print(f"forged record: {storing[0][:160]!r}")

        # The 10 MB address was twice in one warning: the record is cut to its bound.
        opened = [l for l in lines if "could not open evilscheme:" in l]
        check(len(opened) == 1, f"warnings of the refused address: {[l[:120] for l in opened]}")
        line = opened[0]
        m = re.search(r"\u2026 \[cut (\d+) bytes\]$", line)
        check(m is not None, f"no cut marker: {line[-80:]!r}")
        message = LOG_LINE.fullmatch(line).group(3)
        body = message[: m.start() - len(line) + len(message)]
        check(len(body.encode()) <= 16 * 1024, f"message of {len(body.encode())} bytes")
        check(len(body.encode()) + int(m.group(1)) > 20 * 1024 * 1024, f"cut count {m.group(1)}")
        print(f"swollen record: {len(line.encode())} bytes in the log file, {m.group(1)} bytes cut")
        logged = [e["payload"]["message"] for e in events if e["event"] == "log://log"]
        check(line in logged, "the page's record of the refused address differs from the file's")
        check(max(len(m.encode()) for m in logged) <= 17 * 1024, "a page record past the bound")
        check(any(l in logged for l in storing), "the page's record of the forged name differs")
        check(p.poll() is None, "the program ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


FLOOD_PAGE = page("""<script>
const urls = [];
let logged = 0, answered = 0, worst = 0, last = performance.now(), stop = false;
const listening = [
  velmora.listen('deep-link://new-url', (e) => urls.push(...e.payload)),
  velmora.listen('log://log', () => { logged++; }),
];
window.addEventListener('load', async () => {
  await Promise.all(listening);
  await report('ready', {});
  // Calls one after another: the longest wait for an answer tells whether the page was served.
  (async () => {
    while (!stop) {
      const r = await attempt('take_native_panic');
      const now = performance.now();
      if (r.ok) answered++;
      worst = Math.max(worst, now - last);
      last = now;
      await sleep(20);
    }
  })();
  while (!(await fetch('/gate-report')).ok) await sleep(100);
  await report('after-flood', {answered, worst, logged});
  while (!urls.includes('velmora://game/after-flood')) await sleep(50);
  const a = answered;
  await sleep(500);
  stop = true;
  await report('done', {urls, logged, answeredAfter: answered - a, worst});
});
</script>""")


def case_single_instance_flood():
    """Thousands of connections that never finish, and hostile bytes, on the single-instance
    socket: the page stays served, the log holds a handful of warnings, and a later launch's
    deep link still arrives."""
    s = Session({"index.html": FLOOD_PAGE})
    held = []
    try:
        p = s.launch()
        s.server.report("ready", timeout=30)

        def connect():
            c = socket.socket(socket.AF_UNIX)
            c.settimeout(2)
            c.connect(SOCKET_PATH)
            return c

        start = time.monotonic()
        hostile = empty = connections = 0
        while time.monotonic() - start < 6:
            try:
                c = connect()
            except OSError:
                time.sleep(0.01)
                continue
            held.append(c)
            connections += 1
            if connections % 10 == 0:
                # One in ten ends at once without a byte: an empty hand-over.
                held.pop().close()
                empty += 1
            if len(held) > 3000:
                # The listener gave up on these long ago.
                for old in held[:1000]:
                    old.close()
                del held[:1000]
            if connections % 500 == 0:
                # Now and then a hostile message: cut inside a character, not UTF-8, too long.
                for data in (b"/t\0\0/bin/velmora\0velmora://g\xc3", b"\xff\xfe", b"x" * (1 << 20 | 1)):
                    c = connect()
                    try:
                        c.sendall(data)
                    except OSError:
                        pass
                    c.close()
                    hostile += 1
        flood_s = time.monotonic() - start
        print(f"flood: {connections} connections in {flood_s:.1f} s ({empty} empty, {hostile} hostile messages,"
              " the others never finished)")
        s.server.pages["gate-report"] = "open"
        after = s.server.report("after-flood", timeout=30)
        print(f"page during the flood: {after['answered']} calls answered, longest wait {after['worst']:.0f} ms")
        check(after["answered"] > 0, "no call answered during the flood")
        check(after["worst"] < 5000, f"the page waited {after['worst']:.0f} ms for an answer")

        # The control: an ordinary later launch while the flood's connections are still open.
        second = s.launch("velmora://game/after-flood")
        check(second.wait(timeout=30) == 0, f"second launch: {s.output(second)}")
        done = s.server.report("done", timeout=30)
        check("velmora://game/after-flood" in done["urls"], f"deep links: {done['urls']}")
        check(done["answeredAfter"] > 0, "no call answered after the flood")

        # Wait for the bursts to fall quiet and be summed up, then read the log.
        time.sleep(7)
        _, lines = log_lines(s)
        mine = [l for l in lines if "[velmora_fw::single_instance]" in l]
        print(f"single-instance warnings in the log: {len(mine)}")
        for l in mine:
            print("  " + l[:200])
        check(1 <= len(mine) <= 10, f"{len(mine)} single-instance warnings")
        check(any(re.search(r"\(\d+ more times\)$", l) for l in mine), f"no summary of the flood: {mine}")
        check(done["logged"] <= 20, f"{done['logged']} log records reached the page")
        check(p.poll() is None, "the program ended")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        for c in held:
            c.close()
        s.close()
