"""End-to-end cases of what is planted in place of the program's folders, files and socket: a
link at the single-instance socket, links in place of its cache and log folders, hard links at
its files, and recent sessions of shapes no page could ask for. Each sits beside a control."""

import json
import os
import socket
import subprocess
import time

from harness import (Session, check, inference_request, katago_fixtures, memory, page, reply_of, wait_for,
                     LOG_LINE, SOCKET_PATH)

OLD = 1_000_000_000  # the modification time of every file planted outside the program's folders

READY_PAGE = page("""<script>
const listening = velmora.listen('deep-link://new-url', (e) => report('new-url', {payload: e.payload}));
window.addEventListener('load', async () => {
  await listening;
  await report('ready', {});
});
</script>""")

# Runs the steps of plan.json one after another and reports what each call answered.
PLAN_PAGE = page("""<script>
const results = {};
window.addEventListener('load', async () => {
  const plan = await (await fetch('/plan.json')).json();
  for (const step of plan) {
    if (step.report) await report(step.report, {results});
    else results[step.id] = await attempt(step.cmd, step.args);
  }
});
</script>""")


def plan_session(plan):
    return Session({"index.html": PLAN_PAGE, "plan.json": json.dumps(plan)})


def infer(step_id, op, name, payload=b"", batch=1, board=5):
    return {"id": step_id, "cmd": "native_inference_request",
            "args": {"request": inference_request(op, name, batch, board, payload)}}


def model():
    with open(os.path.join(katago_fixtures(), "tiny-nomore-f32.onnx"), "rb") as f:
        return f.read()


def cache_dir(s):
    return os.path.join(s.env["XDG_CACHE_HOME"], "org.velmora.app")


def log_lines(s):
    return [l for l in s.log_text(errors="strict").split("\n") if l]


def warned(s, target, message):
    return any(LOG_LINE.fullmatch(l) and l.endswith(f"[{target}][WARN] {message}") for l in log_lines(s))


def old_files(folder, names):
    """Files with old modification times, oldest last; their names and contents."""
    os.makedirs(folder, exist_ok=True)
    made = {}
    for i, name in enumerate(names):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(f"older file {i}")
        os.utime(path, (OLD - i, OLD - i))
        made[name] = f"older file {i}"
    return made


def contents(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read().decode(errors="replace")
    return out


def case_single_instance_link():
    """A link planted at the single-instance socket path, to a socket the user owns: the launch
    writes nothing into it and starts with its window, warning. Control: a real first instance
    still receives a second launch's deep link."""
    s = Session({"index.html": READY_PAGE})
    decoy = None
    try:
        for p in (SOCKET_PATH,):
            if os.path.lexists(p):
                os.unlink(p)
        decoy_path = os.path.join(s.root, "decoy.sock")
        decoy = socket.socket(socket.AF_UNIX)
        decoy.bind(decoy_path)
        decoy.listen(16)
        decoy.setblocking(False)
        os.symlink(decoy_path, SOCKET_PATH)

        p = s.launch("velmora://oauth?code=secret-code")
        s.server.report("ready", timeout=30)
        check(p.poll() is None, f"the launch ended: {s.output(p)}")
        try:
            conn, _ = decoy.accept()
            conn.settimeout(2)
            got = conn.recv(4096)
            raise AssertionError(f"the decoy received a connection: {got!r}")
        except BlockingIOError:
            pass
        check(os.path.islink(SOCKET_PATH), "the planted link was removed or replaced")
        # Told once the log is set up, after the single-instance plugin.
        want = f"{SOCKET_PATH} is a symbolic link; starting without single-instance"
        wait_for(lambda: warned(s, "velmora_fw::single_instance", want), 20, f"warning {want!r}")
        print(f"planted link at {SOCKET_PATH}: the launch started with its window; the decoy got nothing")
        check(s.stop(p) == 0, "exit status after SIGTERM")
        check(os.path.islink(SOCKET_PATH), "the planted link was removed at exit")
        os.unlink(SOCKET_PATH)
    finally:
        if decoy:
            decoy.close()
        if os.path.islink(SOCKET_PATH):
            os.unlink(SOCKET_PATH)
        s.close()

    # The control: a real first instance and a second launch's deep link.
    s = Session({"index.html": READY_PAGE})
    try:
        p = s.launch()
        s.server.report("ready", timeout=30)
        second = s.launch("velmora://game/control")
        check(second.wait(timeout=30) == 0, f"second launch: {s.output(second)}")
        got = s.server.report("new-url", timeout=20)
        check(got["payload"] == ["velmora://game/control"], f"handed-over URL: {got['payload']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_linked_folders():
    """`nets` a link to an outside folder of six older files: a commit removes none of them (and
    stores nothing there). Control: a commit into a real folder of six keeps the four newest.
    `logs` a link: no log is created there; the program does not start without its log."""
    net = model()
    older = [f"old-{i}.onnx" for i in range(6)]
    # A commit, then one of a name already there whose bytes are no model: its stored file is removed.
    plan = [infer("commit", 2, "net", net), infer("junk", 2, "old-0", b"no model"), {"report": "done"}]
    for linked in (False, True):
        s = plan_session(plan)
        try:
            nets = os.path.join(cache_dir(s), "nets")
            outside = os.path.join(s.root, "outside-nets")
            planted = old_files(outside if linked else nets, older)
            if linked:
                os.makedirs(cache_dir(s), exist_ok=True)
                os.symlink(outside, nets)
            p = s.launch()
            r = s.server.report("done", timeout=60)["results"]
            status, body = reply_of(r["commit"])
            check(reply_of(r["junk"])[0] == 2, f"commit of no model: {r['junk']}")
            if linked:
                # The net is not stored (the commit still serves it from memory), and said so.
                check(status == 0, f"commit beside a linked folder: {status} {body[:200]!r}")
                want = f"storing net: {nets} is a symbolic link"
                wait_for(lambda: warned(s, "velmora_lib::native_inference", want), 20, f"warning {want!r}")
                check(contents(outside) == planted, f"the outside folder changed: {sorted(os.listdir(outside))}")
                check(os.path.islink(nets), "the link was replaced")
                print(f"nets a link to a folder of six older files: nothing stored nor pruned there ({want})")
            else:
                check(status == 0, f"commit into a real folder: {status} {body[:200]!r}")
                kept = sorted(os.listdir(nets))
                # The four newest were kept (net and old-0 to old-2), then old-0 went with its bytes.
                check(kept == sorted(["net.onnx"] + older[1:3]), f"kept in the real folder: {kept}")
                print(f"real nets folder of six older files: commit keeps {kept}")
            check(s.stop(p) == 0, "exit status after SIGTERM")
        finally:
            s.close()

    s = Session({"index.html": page("never shown")})
    try:
        outside = os.path.join(s.root, "outside-logs")
        os.makedirs(outside)
        os.makedirs(os.path.dirname(s.log_dir()), exist_ok=True)
        os.symlink(outside, s.log_dir())
        r = subprocess.run([s.program], env=s.env, cwd=s.root, capture_output=True, timeout=60)
        err = r.stderr.decode(errors="replace")
        check(r.returncode != 0, f"started with a linked log folder: {err!r}")
        check(f"failed to create log directory {s.log_dir()}: {s.log_dir()} is a symbolic link" in err,
              f"standard error: {err!r}")
        check(os.listdir(outside) == [], f"written into the linked log folder: {os.listdir(outside)}")
        print(f"logs a link: the program ends ({r.returncode}) and writes nothing there")
    finally:
        s.close()


def case_hard_links():
    """`Velmora.log` and `recent-sessions.json` hard links to outside files: the outside files are
    unchanged, a new log file is begun with a warning and the list is replaced. Control: ordinary
    files are still appended to and rewritten."""
    net = model()
    plan = [infer("commit", 2, "net", net, 1, 5), infer("bad", 2, "bad/name", b"junk"), {"report": "done"}]
    for hard in (True, False):
        s = plan_session(plan)
        try:
            log_file = os.path.join(s.log_dir(), "Velmora.log")
            recent = os.path.join(cache_dir(s), "recent-sessions.json")
            outside = os.path.join(s.root, "outside")
            os.makedirs(outside)
            os.makedirs(s.log_dir())
            os.makedirs(cache_dir(s))
            old_log = "[2024-01-01][00:00:00][velmora_lib::lib][WARN] an earlier record\n"
            old_list = '[{"name":"gone","shape":{"batch":1,"board_size":5}}]'
            files = {log_file: old_log, recent: old_list}
            victims = {}
            for path, text in files.items():
                if hard:
                    victim = os.path.join(outside, os.path.basename(path))
                    with open(victim, "w") as f:
                        f.write(text)
                    os.utime(victim, (OLD, OLD))
                    os.link(victim, path)
                    victims[victim] = text
                else:
                    with open(path, "w") as f:
                        f.write(text)
            p = s.launch()
            r = s.server.report("done", timeout=60)["results"]
            check(reply_of(r["commit"])[0] == 0, f"commit: {r['commit']}")
            check(reply_of(r["bad"])[0] == 2, f"commit of no model: {r['bad']}")
            wait_for(lambda: "storing bad/name" in s.log_text(), 20, "the storing warning")
            for victim, text in victims.items():
                with open(victim) as f:
                    check(f.read() == text, f"{victim} changed")
                check(os.stat(victim).st_mtime == OLD, f"{victim} touched")
            with open(recent) as f:
                listed = f.read()
            check(listed == '[{"name":"net","shape":{"batch":1,"board_size":5}},'
                  '{"name":"gone","shape":{"batch":1,"board_size":5}}]', f"recent sessions: {listed}")
            check(os.stat(recent).st_nlink == 1, "recent-sessions.json still shares its file")
            text = s.log_text()
            notice = f"the log file {log_file} was a hard link; it was removed and a new file begun"
            if hard:
                check(not text.startswith(old_log), "the log was appended to the hard-linked file")
                check(warned(s, "velmora_fw::log", notice), f"no warning {notice!r}: {text}")
            else:
                check(text.startswith(old_log), f"the ordinary log file was not appended to: {text[:200]!r}")
                check(notice not in text, "an ordinary log file was begun afresh")
            check(os.stat(log_file).st_nlink == 1, "the log file still shares its file")
            leftovers = [n for n in os.listdir(cache_dir(s)) if n.endswith(".tmp")]
            check(leftovers == [], f"temporary files left: {leftovers}")
            print(f"{'hard links' if hard else 'ordinary files'}: outside files unchanged, list {listed}")
            check(s.stop(p) == 0, "exit status after SIGTERM")
        finally:
            s.close()


def case_warmup_shapes():
    """A recent-sessions entry of batch 4096 on board 19 is not built at start: warned about and
    dropped from the list. Control: the batch-8 entry beside it still warms."""
    s = Session({"index.html": READY_PAGE})
    try:
        nets = os.path.join(cache_dir(s), "nets")
        os.makedirs(nets)
        with open(os.path.join(nets, "n.onnx"), "wb") as f:
            f.write(model())
        recent = os.path.join(cache_dir(s), "recent-sessions.json")
        entry = lambda batch, board: {"name": "n", "shape": {"batch": batch, "board_size": board}}
        with open(recent, "w") as f:
            json.dump([entry(1, 9), entry(4096, 19), entry(8, 19)], f)
        p = s.launch()
        s.server.report("ready", timeout=30)
        # The warm-up rebuilds (1, 9), drops (4096, 19), then rebuilds (8, 19), which comes first:
        # without the batch-8 build the list would read (1, 9), (8, 19).
        want = json.dumps([entry(8, 19), entry(1, 9)], separators=(",", ":"))

        def listed():
            with open(recent) as f:
                return f.read()
        wait_for(lambda: listed() == want, 90, f"the list {want}")
        message = ("warming n NetShape { batch: 4096, board_size: 19 }: "
                   "unsupported shape NetShape { batch: 4096, board_size: 19 }")
        check(warned(s, "velmora_lib::native_inference", message), f"no warning {message!r}: {log_lines(s)}")
        peak = memory(p.pid)["VmHWM"]
        print(f"warm-up of (1, 9) and (8, 19) beside a batch-4096 entry: peak {peak / 2**20:.0f} MiB, list {listed()}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
