#!/usr/bin/python3
"""Shell benchmark, under Xvfb like the end-to-end tests:
- start-up to the first page's load event, and resident memory of the program
  with its web engine processes after load, beside a minimal WebKitGTK window;
- page-channel throughput, binary messages of 100 bytes and 64 KiB from the
  native side to the page, beside plain fetches of the same bytes from a local server.
Prints each figure and its ratio against the baseline measured in the same run."""

import argparse
import os
import socket
import statistics
import struct
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Failure, Jobs, Session, page  # noqa: E402


def tree_rss_kib(root):
    """VmRSS of a process and all its descendants, in KiB."""
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    stat = f.read()
                parents[int(d)] = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    tree, todo = {root}, [root]
    while todo:
        p = todo.pop()
        for child, parent in parents.items():
            if parent == p and child not in tree:
                tree.add(child)
                todo.append(child)
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


STARTUP_PAGE = page("<script>window.addEventListener('load', () => report('loaded', {}));</script>")


def startup(session, program=None, args=()):
    start = time.monotonic()
    p = session.launch(*args, program=program)
    session.server.report("loaded", timeout=60)
    elapsed = time.monotonic() - start
    time.sleep(0.5)
    rss = tree_rss_kib(p.pid)
    session.stop(p)
    return elapsed, rss


CHANNEL_PAGE = page("""<script>
async function foxJob(job) {
  let received = 0, done;
  const closed = new Promise((r) => done = r);
  const ch = new velmora.Channel((m) => {
    if (m instanceof Uint8Array) received++;
    else if (m.closed) done();
  });
  const t0 = performance.now();
  const id = await velmora.invoke('fox_connect', {host: '127.0.0.1', port: job.port, onEvent: ch});
  await closed;
  return {seconds: (performance.now() - t0) / 1000, received};
}
async function fetchJob(job) {
  let received = 0;
  const t0 = performance.now();
  for (let i = 0; i < job.count; i++) {
    const bytes = new Uint8Array(await (await fetch('/blob?size=' + job.size)).arrayBuffer());
    if (bytes.length === job.size) received++;
  }
  return {seconds: (performance.now() - t0) / 1000, received};
}
window.addEventListener('load', () => serveJobs((job) => job.kind === 'fox' ? foxJob(job) : fetchJob(job)));
</script>""")


BLOBS = {}


def blob(path):
    size = int(path.split("size=")[1])
    if size not in BLOBS:
        BLOBS[size] = bytes(i & 0xFF for i in range(size))
    return BLOBS[size]


def fox_frame(command, body):
    inner = struct.pack(">HB", command, 0) + body
    return struct.pack(">H", len(inner) + 4) + inner + struct.pack(">I", zlib.adler32(inner))


def fox_server(count, message_size):
    """A one-connection Fox server that sends `count` frames whose page messages are `message_size` bytes."""
    body = bytes(i & 0xFF for i in range(message_size - 2))
    data = fox_frame(2000, body) * count
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)

    def serve():
        try:
            conn, _ = listener.accept()
            conn.recv(9)  # the first heartbeat
            conn.sendall(data)
            conn.close()
        except OSError:
            pass
        finally:
            listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def channel_run(session, jobs, job):
    jobs.put(job)
    r = session.server.report("result", timeout=120)
    if "error" in r:
        raise Failure(f"{job['kind']} job failed: {r['error']}")
    if r["received"] != job["count"]:
        raise Failure(f"{job['kind']} job: {r['received']} of {job['count']} messages")
    return r["seconds"] / job["count"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("VELMORA_BUILD_DIR", "build"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    os.environ["VELMORA_BUILD_DIR"] = os.path.abspath(args.build_dir)
    minimal = os.path.join(args.build_dir, "bench-tools", "minimal_webview")

    results = {}
    s = Session({"index.html": STARTUP_PAGE})
    try:
        times = {"startup_velmora": [], "startup_minimal_webkit": []}
        rss = {"rss_velmora_kib": [], "rss_minimal_webkit_kib": []}
        for _ in range(args.runs):
            t, m = startup(s)
            times["startup_velmora"].append(t)
            rss["rss_velmora_kib"].append(m)
            t, m = startup(s, program=minimal, args=("http://localhost:5173/index.html",))
            times["startup_minimal_webkit"].append(t)
            rss["rss_minimal_webkit_kib"].append(m)
        for k, v in {**times, **rss}.items():
            results[k] = statistics.median(v)
    finally:
        s.close()

    jobs = Jobs()
    s = Session({"index.html": CHANNEL_PAGE, "next": jobs.next, "blob": blob})
    try:
        p = s.launch()
        plan = [
            ("channel_100B", {"kind": "fox", "count": 5000, "size": 100}),
            ("fetch_100B", {"kind": "fetch", "count": 1000, "size": 100}),
            ("channel_64KiB", {"kind": "fox", "count": 500, "size": 65530}),
            ("fetch_64KiB", {"kind": "fetch", "count": 300, "size": 65530}),
        ]
        for name, job in plan:
            per = []
            for _ in range(3):
                j = dict(job)
                if j["kind"] == "fox":
                    j["port"] = fox_server(j["count"], j["size"])
                per.append(channel_run(s, jobs, j))
            results[name] = statistics.median(per)
        jobs.put({"kind": "stop"})
        s.stop(p)
    finally:
        s.close()

    print("shell benchmark (medians)")
    for name in ("startup_velmora", "startup_minimal_webkit"):
        print(f"  {name:<28} {results[name] * 1000:10.1f} ms to the load event")
    for name in ("rss_velmora_kib", "rss_minimal_webkit_kib"):
        print(f"  {name:<28} {results[name] / 1024:10.1f} MiB resident (with web engine processes)")
    for name in ("channel_100B", "fetch_100B", "channel_64KiB", "fetch_64KiB"):
        sec = results[name]
        size = 100 if name.endswith("100B") else 65530
        print(f"  {name:<28} {1 / sec:10.0f} messages/s  {size / sec / 2**20:8.1f} MiB/s")
    print("\nratios (against the baseline of the same run):")
    for name, base in (("startup_velmora", "startup_minimal_webkit"),
                       ("rss_velmora_kib", "rss_minimal_webkit_kib"),
                       ("channel_100B", "fetch_100B"),
                       ("channel_64KiB", "fetch_64KiB")):
        kind = "time per message" if name.startswith("channel") else "time" if "startup" in name else "memory"
        print(f"  {name:<28} {results[name] / results[base]:8.3f}x  {base} ({kind})")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"shell benchmark failed: {e}", file=sys.stderr)
        sys.exit(1)
