"""Update progress that cannot flood the page, the download's own bound, and
hard links in update archives, through the real updater against an HTTPS
endpoint on 127.0.0.1."""

import base64
import gzip
import json
import os
import socket
import ssl
import stat
import subprocess
import tarfile
import threading
import time

from cases_updater import DOWNLOAD_LIMIT, MIB, Installed, entry, peak_growth_mib, release
from harness import Jobs, Session, build_dir, build_tool, check, memory, page, reset_peak, source_dir

# The 16-byte case: a download arriving one TLS record of 16 bytes at a time,
# 16 MiB (a million pieces) unless VELMORA_E2E_FLOOD_MIB asks for more.
PIECE = 16
FLOOD_BYTES = int(os.environ.get("VELMORA_E2E_FLOOD_MIB", "16")) * MIB


class PieceEndpoint:
    """An HTTPS endpoint on 127.0.0.1 that announces version 2.0.1 and serves
    `body` in pieces of `piece` bytes, each its own TLS record. Records are
    made in memory and written to the socket in large batches, so that the
    server keeps ahead of the program even with records of 16 bytes."""

    def __init__(self, material, signature, body, piece):
        self.sent = 0
        self.signature, self.body, self.piece = signature, body, piece
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(material, "server.pem"), os.path.join(material, "server.key"))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def close(self):
        self.closed = True
        self.sock.close()

    def _serve(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.ctx.wrap_bio(incoming, outgoing, server_side=True)

        def flush():
            data = outgoing.read()
            if data:
                conn.sendall(data)

        def fill():
            data = conn.recv(65536)
            if not data:
                raise EOFError
            incoming.write(data)

        try:
            conn.settimeout(30)
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    flush()
                    fill()
            flush()
            head = b""
            while b"\r\n\r\n" not in head:
                try:
                    head += tls.read(65536)
                except ssl.SSLWantReadError:
                    flush()
                    fill()
            path = head.split(b" ")[1].decode()
            if path == "/latest.json":
                data = json.dumps({"version": "2.0.1", "platforms": {"linux-x86_64": {
                    "url": self.url("/release.tar.gz"), "signature": self.signature}}}).encode()
                tls.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
            elif path == "/release.tar.gz":
                tls.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(self.body))
                view, piece = memoryview(self.body), self.piece
                for at in range(0, len(self.body), piece):
                    tls.write(view[at:at + piece])
                    if outgoing.pending >= 1 << 20:
                        flush()
            else:
                tls.write(b"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
            flush()
            if path == "/release.tar.gz":
                self.sent = len(self.body)
        except (OSError, EOFError, ssl.SSLError):
            pass
        finally:
            conn.close()


FLOOD_PAGE = page("""<script>
window.addEventListener('load', async () => {
  let sum = 0, pieces = 0, lastBeforeFinished = null, prev = null;
  const events = [];
  const ch = new velmora.Channel((m) => {
    if (m.event === 'Progress') { sum += m.data.chunkLength; pieces++; }
    else events.push(m);
    if (m.event === 'Finished') lastBeforeFinished = prev;
    prev = m.event;
  });
  const check = await attempt('plugin:updater|check');
  await report('checked', {check});
  while ((await (await fetch('/next', {cache: 'no-store'})).json()).kind !== 'go') await sleep(20);
  // A page call every 50 ms while the download runs; the slowest answer is kept.
  let running = true, worst = 0, calls = 0, failed = [];
  const pinger = (async () => {
    while (running) {
      const t = performance.now();
      const r = await attempt('plugin:deep-link|get_current');
      if (!r.ok) failed.push(r.error);
      worst = Math.max(worst, performance.now() - t);
      calls++;
      await sleep(50);
    }
  })();
  const install = await attempt('plugin:updater|download_and_install',
                                {rid: check.value && check.value.rid, onEvent: ch});
  running = false;
  await pinger;
  await report('done', {install, sum, pieces, events, lastBeforeFinished, worst, calls, failed});
});
</script>""")


def sign_release(material, data, name):
    path = os.path.join(material, name)
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", os.path.join(material, "release.key"), "-m", path,
                    "-x", path + ".sig", "-t", "version:2.0.1"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + ".sig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def case_update_progress_in_pieces():
    """A download arriving 16 bytes at a time reaches a real page as coalesced progress
    that adds up to the download; page calls are answered throughout, memory
    stays within 256 MiB of the start, and the update installs."""
    jobs = Jobs()
    s = Session({"index.html": FLOOD_PAGE, "next": jobs.next})
    # Freed blocks wait in AddressSanitizer's quarantine (256 MiB by default); the case measures
    # what the program holds.
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [
        s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "detect_stack_use_after_return=0"]))
    server = None
    try:
        material = os.path.join(s.root, "material")
        subprocess.run(["sh", os.path.join(source_dir(), "tests", "fixtures", "updater_fixtures.sh"), material],
                       check=True, stdin=subprocess.DEVNULL)
        # Incompressible contents, so that the archive itself is 64 MiB.
        payload = os.urandom(FLOOD_BYTES - 64 * 1024)
        archive = gzip.compress(entry("app/", mode=0o755, kind=tarfile.DIRTYPE) +
                                entry("app/release.txt", b"2.0.1") + entry("app/payload", payload) +
                                bytes(1024), compresslevel=1)
        signature = sign_release(material, archive, "release.tar.gz")
        server = PieceEndpoint(material, signature, archive, PIECE)
        app = os.path.join(s.root, "opt", "app")
        os.makedirs(app)
        with open(os.path.join(app, "release.txt"), "w") as f:
            f.write("2.0.0")
        with open(os.path.join(material, "release.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        s.env.update(PROBE_ENDPOINT=server.url("/latest.json"), PROBE_PUBKEY=pubkey,
                     PROBE_CA=os.path.join(material, "ca.pem"), PROBE_INSTALL_DIR=app)
        p = s.launch(program=build_tool("update_page_probe"))
        r = s.server.report("checked", timeout=60)
        check(r["check"]["ok"] and r["check"]["value"]["version"] == "2.0.1", f"check: {r['check']}")
        start = memory(p.pid)["VmRSS"]
        reset_peak(p.pid)
        jobs.put({"kind": "go"})
        began = time.monotonic()
        done = s.server.report("done", timeout=600)
        took = time.monotonic() - began
        growth = (memory(p.pid)["VmHWM"] - start) / MIB
        print(f"{FLOOD_BYTES // MIB} MiB in {PIECE}-byte pieces: {took:.1f} s, {done['pieces']} progress "
              f"messages, slowest of {done['calls']} page calls {done['worst']:.0f} ms, "
              f"peak resident growth {growth:.0f} MiB")
        check(done["install"] == {"ok": True, "value": None}, f"install: {done['install']}")
        check(server.sent == len(archive), f"{server.sent} of {len(archive)} bytes sent")
        check(done["sum"] == len(archive), f"progress adds up to {done['sum']}, not {len(archive)}")
        check([e["event"] for e in done["events"]] == ["Started", "Finished"] and
              done["events"][0]["data"] == {"contentLength": len(archive)}, f"events: {done['events']}")
        check(done["lastBeforeFinished"] == "Progress", f"before Finished: {done['lastBeforeFinished']}")
        # At most one progress message per 50 ms of the download, and the last.
        check(1 <= done["pieces"] <= took / 0.05 + 2, f"{done['pieces']} progress messages in {took:.1f} s")
        check(not done["failed"] and done["calls"] >= 2, f"page calls: {done['calls']}, {done['failed']}")
        check(done["worst"] < 2000, f"a page call waited {done['worst']:.0f} ms")
        check(growth < 256, f"peak resident growth {growth:.0f} MiB")
        with open(os.path.join(app, "release.txt")) as f:
            check(f.read() == "2.0.1", "the installed release")
        with open(os.path.join(app, "payload"), "rb") as f:
            check(f.read() == payload, "the installed payload")
    finally:
        if server:
            server.close()
        s.close()


def case_update_endless_download_peak():
    """An endless body is refused as it passes 512 MiB, with what is held never
    past the bound: the peak grows by the bound and little more."""
    s = Session({"index.html": page("unused")})
    # Freed blocks wait in AddressSanitizer's quarantine; they are not what the download holds.
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    try:
        inst = Installed(s)
        before = inst.snapshot()
        line, server = inst.update(endless=True)
        inst.refused(line, "the update download is larger than the limit of 512 MiB")
        inst.untouched(before)
        growth = peak_growth_mib(line)
        print(f"endless body: peak resident growth {growth:.0f} MiB, {server.sent / MIB:.0f} MiB sent")
        # AddressSanitizer keeps a shadow byte per 8 bytes of the held download.
        shadow = DOWNLOAD_LIMIT / MIB / 8 if address_sanitized() else 0
        check(growth <= DOWNLOAD_LIMIT / MIB + shadow + ENDLESS_ALLOWANCE_MIB,
              f"peak resident growth {growth:.0f} MiB")
        # Control: a release within the bound still installs.
        line, _ = inst.update(release(inst))
        check(line["install"] == {"ok": True, "value": None}, f"a normal release: {line['install']}")
    finally:
        s.close()


# What the transfer itself may take beside the held bytes (TLS and HTTP
# buffers, the answer's text).
ENDLESS_ALLOWANCE_MIB = 16


def address_sanitized():
    """Whether the build under test is an AddressSanitizer build."""
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return any(l.startswith("VELMORA_SANITIZE:") and "address" in l for l in f)


def case_update_hard_links():
    """A hard link to a link, a folder or a missing entry is refused; a link
    chain of a library's kind and a hard link to a regular file install."""
    s = Session({"index.html": page("unused")})
    try:
        inst = Installed(s)
        before = inst.snapshot()
        outside = 'the update archive link "{}" points outside the app folder ("{}")'
        d = [entry("app/d/", mode=0o755, kind=tarfile.DIRTYPE), entry("app/d/e/", mode=0o755, kind=tarfile.DIRTYPE),
             entry("app/d/e/l", kind=tarfile.SYMTYPE, link="../..", mode=0o777)]
        attacks = [
            ("link", d + [entry("app/l2", kind=tarfile.LNKTYPE, link="app/d/e/l"),
                          entry("app/m", kind=tarfile.SYMTYPE, link="l2/outside", mode=0o777)],
             outside.format("app/l2", "app/d/e/l")),
            ("folder", d + [entry("app/h", kind=tarfile.LNKTYPE, link="app/d")], outside.format("app/h", "app/d")),
            ("missing", [entry("app/h", kind=tarfile.LNKTYPE, link="app/none")], outside.format("app/h", "app/none")),
        ]
        for name, extra, expect in attacks:
            line, _ = inst.update(release(inst, *extra))
            inst.refused(line, expect)
            inst.untouched(before)
        # Controls.
        chain = [entry("app/lib/", mode=0o755, kind=tarfile.DIRTYPE),
                 entry("app/lib/libfoo.so.1.2", b"library", 0o755),
                 entry("app/lib/libfoo.so.1", kind=tarfile.SYMTYPE, link="libfoo.so.1.2", mode=0o777),
                 entry("app/lib/libfoo.so", kind=tarfile.SYMTYPE, link="libfoo.so.1", mode=0o777),
                 entry("app/tool", kind=tarfile.LNKTYPE, link="app/probe")]
        line, _ = inst.update(release(inst, *(d + chain)))
        check(line["install"] == {"ok": True, "value": None}, f"honest links: {line['install']}")
        snap = inst.snapshot()
        check(snap["lib/libfoo.so"][1] == "link:libfoo.so.1" and snap["lib/libfoo.so.1"][1] == "link:libfoo.so.1.2"
              and snap["lib/libfoo.so.1.2"][1] == b"library" and snap["d/e/l"][1] == "link:../..",
              f"installed: {sorted(snap)}")
        with open(os.path.join(inst.app, "lib", "libfoo.so"), "rb") as f:
            check(f.read() == b"library", "the chain leads to the library")
        tool, probe = os.lstat(os.path.join(inst.app, "tool")), os.lstat(inst.program)
        check(stat.S_ISREG(tool.st_mode) and tool.st_ino == probe.st_ino, "app/tool is a hard link of app/probe")
    finally:
        s.close()
