"""Updates past their bounds, link chains and modes, through the real updater of
a probe program on the framework, against an HTTPS update endpoint on
127.0.0.1 trusted through the test authority."""

import base64
import gzip
import json
import os
import shutil
import stat
import subprocess
import tarfile
from http.server import BaseHTTPRequestHandler

from harness import Failure, HttpsServer, Session, build_tool, check, page, source_dir

MIB = 1 << 20
# The bounds the program enforces.
DOWNLOAD_LIMIT = 512 * MIB
UNPACK_LIMIT = 2048 * MIB
ENTRY_LIMIT = 100000
# At most this much is streamed to a download that is never refused.
STREAM_CAP = 2048 * MIB


class Endpoint(HttpsServer):
    """Announces version 2.0.1 and serves one download: bytes, or zeros streamed
    without a length (`endless`) or after a length of its own (`announced`)."""

    def __init__(self, material, signature, body=b"", endless=False, announced=None):
        self.sent = 0  # bytes of the download written before the peer went
        self.downloads = 0
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/latest.json":
                    data = json.dumps({"version": "2.0.1", "platforms": {"linux-x86_64": {
                        "url": outer.url("/release.tar.gz"), "signature": signature}}}).encode()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                if self.path != "/release.tar.gz":
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                outer.downloads += 1
                self.send_response(200)
                if announced is not None:
                    self.send_header("Content-Length", str(announced))
                elif not endless:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                    outer.sent += len(body)
                    if endless or announced is not None:
                        zeros = bytes(256 * 1024)
                        while outer.sent < STREAM_CAP:
                            self.wfile.write(zeros)
                            outer.sent += len(zeros)
                except OSError:
                    pass  # the program stopped reading

        HttpsServer.__init__(self, material, Handler)


class Installed:
    """The 2.0.0 probe installed in opt/app of a session, with the test material."""

    def __init__(self, s):
        self.s = s
        self.material = os.path.join(s.root, "material")
        subprocess.run(["sh", os.path.join(source_dir(), "tests", "fixtures", "updater_fixtures.sh"),
                        self.material], check=True, stdin=subprocess.DEVNULL)
        self.opt = os.path.join(s.root, "opt")
        self.app = os.path.join(self.opt, "app")
        self.program = os.path.join(self.app, "probe")
        os.makedirs(self.app)
        shutil.copy2(build_tool("update_probe_2"), self.program)
        with open(os.path.join(self.app, "release.txt"), "w") as f:
            f.write("2.0.0")
        with open(self.program, "rb") as f:
            self.probe = f.read()
        with open(os.path.join(self.material, "release.pub"), "rb") as f:
            self.pubkey = base64.b64encode(f.read()).decode()
        self.runs = 0

    def sign(self, data):
        path = os.path.join(self.material, f"release-{self.runs}.tar.gz")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", os.path.join(self.material, "release.key"), "-m", path,
                        "-x", path + ".sig", "-t", "version:2.0.1"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(path + ".sig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def snapshot(self):
        out = {}
        for root, dirs, files in os.walk(self.app):
            for name in dirs + files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    what = "link:" + os.readlink(path)
                elif stat.S_ISDIR(st.st_mode):
                    what = "dir"
                else:
                    with open(path, "rb") as f:
                        what = f.read()
                out[os.path.relpath(path, self.app)] = (stat.S_IMODE(st.st_mode), what)
        return out

    def update(self, archive=None, **serve):
        """Runs the probe against an endpoint serving `archive` (or `serve`); the
        probe's install line and the endpoint."""
        self.runs += 1
        signature = self.sign(archive if archive is not None else b"unused")
        server = Endpoint(self.material, signature, body=archive or b"", **serve)
        try:
            log = os.path.join(self.s.root, f"probe-{self.runs}.log")
            self.s.env.update(PROBE_ENDPOINT=server.url("/latest.json"), PROBE_PUBKEY=self.pubkey,
                              PROBE_CA=os.path.join(self.material, "ca.pem"), PROBE_REPORT=log)
            p = self.s.launch(program=self.program)
            try:
                status = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                raise Failure("the probe did not end")
            with open(log) as f:
                lines = [json.loads(l) for l in f]
            check(status == 0, f"status {status}: {lines} {self.s.output(p)}")
            installs = [l for l in lines if "install" in l]
            check(len(installs) == 1 and server.downloads == 1,
                  f"one download and install: {lines}, downloads {server.downloads}")
            return installs[0], server
        finally:
            server.close()

    def refused(self, line, expect):
        check(line["install"] == {"ok": False, "error": expect}, f"install: {line['install']}")

    def untouched(self, before):
        check(self.snapshot() == before, "the installed program changed")
        check(os.listdir(self.opt) == ["app"], f"beside the app: {os.listdir(self.opt)}")


def member(info, data=b""):
    """One tar entry: its header and its contents padded to whole blocks."""
    return info.tobuf(tarfile.USTAR_FORMAT) + data + bytes(-len(data) % 512)


def entry(name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.mtime, info.linkname = kind, mode, 1700000000, link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return member(info, data)


def release(inst, *extra):
    """A gzip tar of the probe and its release file, and `extra` tar entries."""
    head = entry("app/", mode=0o755, kind=tarfile.DIRTYPE) + entry("app/probe", inst.probe, 0o755) + \
        entry("app/release.txt", b"2.0.1")
    return gzip.compress(head + b"".join(extra) + bytes(1024), compresslevel=6)


def peak_growth_mib(line):
    peak = line["peak_kib"]
    return (peak["after"] - peak["before"]) / 1024


def case_update_download_bounds():
    """An endless download is refused once it passes 512 MiB, an announced
    length past the bound before its body; the program stays whole."""
    s = Session({"index.html": page("unused")})
    # Under AddressSanitizer freed blocks wait in quarantine, resident: the case measures what
    # the download holds, not what the sanitizer keeps of the buffer's earlier sizes.
    s.env["ASAN_OPTIONS"] = ":".join(filter(None, [s.env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    try:
        inst = Installed(s)
        before = inst.snapshot()

        line, server = inst.update(endless=True)
        inst.refused(line, "the update download is larger than the limit of 512 MiB")
        inst.untouched(before)
        growth = peak_growth_mib(line)
        print(f"endless body: peak resident growth {growth:.0f} MiB, {server.sent / MIB:.0f} MiB sent")
        check(growth < DOWNLOAD_LIMIT / MIB + 256, f"peak resident growth {growth:.0f} MiB")
        check(DOWNLOAD_LIMIT <= server.sent < DOWNLOAD_LIMIT + 64 * MIB,
              f"{server.sent} bytes were sent before the refusal")

        line, server = inst.update(announced=600 * MIB)
        inst.refused(line, "the update download (629145600 bytes) is larger than the limit of 512 MiB")
        inst.untouched(before)
        growth = peak_growth_mib(line)
        print(f"announced length: peak resident growth {growth:.0f} MiB, {server.sent / MIB:.0f} MiB sent")
        check(growth < 64, f"peak resident growth {growth:.0f} MiB")
        check(server.sent < 64 * MIB, f"{server.sent} bytes were sent before the refusal")
    finally:
        s.close()


def case_update_unpack_bounds():
    """A zero run past 2 GiB and 100,001 entries are refused before anything is
    written; a normal release then installs."""
    s = Session({"index.html": page("unused")})
    try:
        inst = Installed(s)
        before = inst.snapshot()

        # 2 GiB and one block of zeros in one file, a gzip member per MiB: 2 MB
        # besides the probe.
        size = UNPACK_LIMIT + 512
        head = entry("app/", mode=0o755, kind=tarfile.DIRTYPE) + entry("app/probe", inst.probe, 0o755)
        info = tarfile.TarInfo("app/zeros")
        info.size, info.mode, info.mtime = size, 0o644, 1700000000
        one_mib = gzip.compress(bytes(MIB), compresslevel=9)
        zero_run = gzip.compress(head + info.tobuf(tarfile.USTAR_FORMAT)) + \
            one_mib * (UNPACK_LIMIT // MIB) + gzip.compress(bytes(512 + 1024))
        check(len(zero_run) < len(inst.probe) + 8 * MIB, f"the zero-run archive takes {len(zero_run)} bytes")
        line, _ = inst.update(zero_run)
        inst.refused(line, "the update archive unpacks to more than the limit of 2 GiB")
        inst.untouched(before)

        # The probe, its release file, the folder and 99,998 more entries.
        many = release(inst, entry("app/f") * (ENTRY_LIMIT - 2))
        line, _ = inst.update(many)
        inst.refused(line, "the update archive holds more than the limit of 100000 entries")
        inst.untouched(before)

        line, _ = inst.update(release(inst, entry("app/f") * 1000))
        check(line["install"] == {"ok": True, "value": None}, f"a normal release: {line['install']}")
        after = inst.snapshot()
        check(after["release.txt"][1] == b"2.0.1" and after["probe"][1] == inst.probe
              and set(after) == {"probe", "release.txt", "f"}, f"installed: {sorted(after)}")
        check(os.listdir(inst.opt) == ["app"], f"beside the app: {os.listdir(inst.opt)}")
    finally:
        s.close()


def case_update_link_chain():
    """`d -> .` with `e -> d/d/d/../../..` is refused; `d -> .` alone installs."""
    s = Session({"index.html": page("unused")})
    try:
        inst = Installed(s)
        before = inst.snapshot()
        d = entry("app/d", kind=tarfile.SYMTYPE, link=".", mode=0o777)
        e = entry("app/e", kind=tarfile.SYMTYPE, link="d/d/d/../../..", mode=0o777)
        for name, archive in (("chain", release(inst, d, e)), ("chain first", release(inst, e, d))):
            line, _ = inst.update(archive)
            inst.refused(line, 'the update archive link "app/e" points outside the app folder '
                               '("d/d/d/../../..")')
            inst.untouched(before)
            check(not os.path.lexists(os.path.join(inst.app, "e")), f"{name}: app/e was installed")

        line, _ = inst.update(release(inst, d))
        check(line["install"] == {"ok": True, "value": None}, f"the link alone: {line['install']}")
        check(os.readlink(os.path.join(inst.app, "d")) == ".", "app/d")
        check(os.path.realpath(os.path.join(inst.app, "d", "d")) == os.path.realpath(inst.app), "app/d/d")
    finally:
        s.close()


def case_update_modes():
    """Set-user-id, set-group-id and sticky bits and write access for group and
    others never reach the installed program; executable bits stay."""
    s = Session({"index.html": page("unused")})
    try:
        inst = Installed(s)
        archive = release(inst,
                          entry("app/tool", b"#!/bin/sh\n", 0o6777),
                          entry("app/data.txt", b"data", 0o666),
                          entry("app/share/", mode=0o1777, kind=tarfile.DIRTYPE),
                          entry("app/share/x", b"x", 0o664),
                          entry("app/private", b"p", 0o600))
        line, _ = inst.update(archive)
        check(line["install"] == {"ok": True, "value": None}, f"install: {line['install']}")
        modes = {name: mode for name, (mode, _) in inst.snapshot().items()}
        want = {"probe": 0o755, "release.txt": 0o644, "tool": 0o755, "data.txt": 0o644, "share": 0o755,
                "share/x": 0o644, "private": 0o600}
        check(modes == want, f"modes: { {k: oct(v) for k, v in modes.items()} }")
        check(stat.S_IMODE(os.stat(inst.app).st_mode) == 0o755, "the app folder's mode")
        check(os.listdir(inst.opt) == ["app"], f"beside the app: {os.listdir(inst.opt)}")
    finally:
        s.close()
