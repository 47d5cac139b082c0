#!/usr/bin/python3
"""Inference from the page, under Xvfb like the end-to-end tests: the real
program on a page of its own uploads the 6-block, 96-channel benchmark net
through the binary request protocol, then times evaluation round trips of 8
and 1 positions at 19 x 19 through velmora.invoke('native_inference_request').
The baseline is the same requests through the native command body (Base64 in
and out, on the blocking pool), driven by native_request_driver in the same
run. Page and native rounds alternate in pairs (which side goes first
alternates too), so both see the same machine; the ratio printed is the
median of the pairs' ratios page/native.
Also prints the page path alone: native_inference_transport (which reads no
argument) called with the 8-position request as its argument, against the
same call without arguments."""

import argparse
import base64
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Failure, Jobs, Session, check, inference_request, page  # noqa: E402

NAME = "bench"
BOARD = 19
AREA = BOARD * BOARD
CHUNK = 1 << 20

PAGE = page("""<script>
const texts = {};
async function run(job) {
  if (job.kind === 'load') {
    for (const name of job.names) {
      texts[name] = await (await fetch('/request?name=' + name, {cache: 'no-store'})).text();
    }
    return {loaded: Object.keys(texts).length};
  }
  if (job.kind === 'send') return {reply: await velmora.invoke('native_inference_request', {request: texts[job.name]})};
  if (job.kind === 'round') {
    const text = texts[job.name];
    let ok = 0;
    const t0 = performance.now();
    for (let i = 0; i < job.count; i++) {
      const reply = await velmora.invoke('native_inference_request', {request: text});
      if (reply.startsWith('AAAAAA')) ok++;
    }
    return {seconds: (performance.now() - t0) / 1000, ok};
  }
  if (job.kind === 'transport') {
    const args = job.name ? {request: texts[job.name]} : {};
    let ok = 0;
    const t0 = performance.now();
    for (let i = 0; i < job.count; i++) {
      const reply = await velmora.invoke('native_inference_transport', args);
      if (reply.kind === 'relay') ok++;
    }
    return {seconds: (performance.now() - t0) / 1000, ok};
  }
  throw 'unknown job ' + job.kind;
}
window.addEventListener('load', () => serveJobs(run));
</script>""", title="inference bench")


def request(op, batch, payload=b""):
    return inference_request(op, NAME, batch, BOARD, payload)


def evaluation(batch, rows, rng):
    spatial = [1.0 if rng.random() < 1 / 3 else 0.0 for _ in range(rows * 22 * AREA)]
    glob = [rng.randrange(100) / 100 for _ in range(rows * 19)]
    values = spatial + glob
    return request(3, batch, struct.pack("<H", rows) + struct.pack(f"<{len(values)}e", *values))


def requests(model):
    """Name -> Base64 text: the upload (chunks, then commit at batch 8), the
    open at batch 1, and one evaluation at each batch."""
    chunks = [model[i:i + CHUNK] for i in range(0, len(model), CHUNK)]
    out = {}
    for i, c in enumerate(chunks[:-1]):
        out[f"upload{i}"] = request(5, 8, c)
    out["commit"] = request(2, 8, chunks[-1])
    out["open1"] = request(1, 1)
    rng = random.Random(7)
    out["eval8"] = evaluation(8, 8, rng)
    out["eval1"] = evaluation(1, 1, rng)
    return out


class PageSide:
    def __init__(self, session, jobs):
        self.session, self.jobs = session, jobs

    def job(self, job, timeout=300):
        self.jobs.put(job)
        r = self.session.server.report("result", timeout=timeout)
        if "error" in r:
            raise Failure(f"page {job['kind']} {job.get('name', '')}: {r['error']}")
        return r

    def send(self, name):
        return self.job({"kind": "send", "name": name})["reply"]

    def round(self, name, count, kind="round"):
        r = self.job({"kind": kind, "name": name, "count": count})
        check(r["ok"] == count, f"page {kind} {name}: {r['ok']} of {count} answers were right")
        return r["seconds"] / count


class NativeSide:
    def __init__(self, driver, cache_dir, files):
        self.p = subprocess.Popen([driver, cache_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        for name, path in files.items():
            self.command(f"load {name} {path}")

    def command(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().rstrip("\n")
        if not answer.startswith("ok"):
            raise Failure(f"native {line}: {answer or 'no answer'}")
        return answer[3:]

    def send(self, name):
        return self.command(f"send {name}")

    def round(self, name, count):
        return float(self.command(f"round {name} {count}")) / count

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.close()
            self.p.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.p.kill()
            self.p.wait()


def prepare(side, names, label):
    """Uploads and opens the net; gives the two evaluation replies."""
    for name in names:
        if name.startswith("upload"):
            check(side.send(name) == "AAAAAA==", f"{label} {name} did not answer status ok alone")
    for name in ("commit", "open1"):
        reply = base64.b64decode(side.send(name))
        check(reply[:4] == b"\0\0\0\0" and reply[4:].startswith(b'{"hasMetaInput":false'),
              f"{label} {name}: {reply[:200]!r}")
    return {n: base64.b64decode(side.send(n)) for n in ("eval8", "eval1")}


def check_replies(page_replies, native_replies, rows):
    for name, r in rows.items():
        got, want = page_replies[name], native_replies[name]
        check(got[:4] == b"\0\0\0\0", f"page {name} status {got[:4]!r}: {got[4:200]!r}")
        c, m, k = struct.unpack_from("<III", got, 4)
        expected = 16 + 2 * r * (c * (AREA + 1) + 3 + m + k + AREA)
        check(len(got) == expected, f"page {name}: {len(got)} bytes, expected {expected}")
        check(got[:16] == want[:16] and len(got) == len(want), f"page and native {name} differ in form")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("VELMORA_BUILD_DIR", "build"))
    ap.add_argument("--runs", type=int, default=7, help="pairs of rounds (page, native) of each size")
    ap.add_argument("--calls8", type=int, default=10, help="calls per round, 8 positions")
    ap.add_argument("--calls1", type=int, default=40, help="calls per round, 1 position")
    ap.add_argument("--transport-calls", type=int, default=200, help="calls per transport round")
    args, _ = ap.parse_known_args()  # flags meant for the other benchmarks
    build = os.path.abspath(args.build_dir)
    os.environ["VELMORA_BUILD_DIR"] = build
    model_path = os.path.join(build, "fixtures", "inference", "bench-b6c96-f32.onnx")
    driver = os.path.join(build, "bench-tools", "native_request_driver")
    with open(model_path, "rb") as f:
        texts = requests(f.read())

    work = tempfile.mkdtemp(prefix="velmora-inference-page-")
    files = {}
    for name, text in texts.items():
        files[name] = os.path.join(work, name + ".b64")
        with open(files[name], "w") as f:
            f.write(text)
    order = [n for n in texts if n.startswith("upload")]

    jobs = Jobs()
    s = Session({"index.html": PAGE, "next": jobs.next,
                 "request": lambda path: texts[path.split("name=")[1]].encode()})
    native = NativeSide(driver, os.path.join(work, "native-cache"), files)
    times = {k: [] for k in ("page8", "native8", "page1", "native1", "transport_args", "transport")}
    pairs = {"8": [], "1": [], "transport": []}
    try:
        p = s.launch()
        pg = PageSide(s, jobs)
        check(pg.job({"kind": "load", "names": list(texts)}, timeout=60)["loaded"] == len(texts),
              "the page did not load every request text")
        page_replies = prepare(pg, order, "page")
        native_replies = prepare(native, order, "native")
        check_replies(page_replies, native_replies, {"eval8": 8, "eval1": 1})
        plan = (("8", "eval8", args.calls8), ("1", "eval1", args.calls1))
        for _, name, count in plan:  # warm both sides
            pg.round(name, max(count // 5, 2))
            native.round(name, max(count // 5, 2))
        for run in range(args.runs):
            for rows, name, count in plan:
                sides = [("page", lambda: pg.round(name, count)),
                         ("native", lambda: native.round(name, count))]
                got = dict((side, f()) for side, f in (sides if run % 2 == 0 else sides[::-1]))
                times["page" + rows].append(got["page"])
                times["native" + rows].append(got["native"])
                pairs[rows].append(got["page"] / got["native"])
            with_args = pg.round("eval8", args.transport_calls, kind="transport")
            without = pg.round("", args.transport_calls, kind="transport")
            times["transport_args"].append(with_args)
            times["transport"].append(without)
            pairs["transport"].append(with_args / without)
        jobs.put({"kind": "stop"})
        s.stop(p)
    finally:
        native.close()
        s.close()
        shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"inference from the page ({args.runs} pairs of rounds; {args.calls8} calls a round at "
          f"8 positions, {args.calls1} at 1; medians)")
    size8, size1 = len(texts["eval8"]), len(texts["eval1"])
    for rows, size in (("8", size8), ("1", size1)):
        for side in ("page", "native"):
            print(f"  {side + '_' + rows + '_positions':<30} {med[side + rows] * 1000:9.3f} ms a call  "
                  f"({size / 1024:.0f} KiB request text)")
    print(f"  {'page_transport_with_request':<30} {med['transport_args'] * 1000:9.3f} ms a call  "
          f"({size8 / 1024:.0f} KiB argument, not read)")
    print(f"  {'page_transport':<30} {med['transport'] * 1000:9.3f} ms a call  (no argument)")
    print("\nratios (median of the pairs' ratios, same run):")
    for rows in ("8", "1"):
        extra = (med["page" + rows] - med["native" + rows]) * 1000
        print(f"  {'page_' + rows + '_positions':<30} {statistics.median(pairs[rows]):8.3f}x  "
              f"native_{rows}_positions (time per call; medians differ by {extra:+.3f} ms)")
    extra = (med["transport_args"] - med["transport"]) * 1000
    print(f"  {'page_transport_with_request':<30} {statistics.median(pairs['transport']):8.3f}x  "
          f"page_transport (the page path of {size8 / 1024:.0f} KiB: {extra:+.3f} ms)")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"inference page benchmark failed: {e}", file=sys.stderr)
        sys.exit(1)
