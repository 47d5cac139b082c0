#!/usr/bin/python3
"""Writes the hand-made seed inputs of the fuzz harnesses into fuzz/corpus/.

The seeds are checked in; run this again only to change them. Inputs that
made a harness fail are kept beside them as regression-* files; those that
this script does not write itself are left as they are.

  fuzz/make_seeds.py
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(harness, name, data):
    folder = os.path.join(CORPUS, harness)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def u16(n):
    return struct.pack(">H", n)


def piece(data):
    """A piece of input: big-endian u16 length, then the bytes."""
    if isinstance(data, str):
        data = data.encode()
    return u16(len(data)) + data


# ---- base64_fuzz: the input is the text ---------------------------------------

def base64_seeds():
    for name, text in [
        ("empty", ""), ("one", "QQ=="), ("two", "QUI="), ("three", "QUJD"),
        ("six", "Zm9vYmFy"), ("line-break", "QUJD\n"),
        ("five-symbols", "QUJDR"), ("bad-last", "QR=="), ("short-pad", "QQ="),
        ("pad-inside", "QQ==QUJD"), ("too-much-pad", "Q==="), ("space", "QU JD"),
        # The first offending byte in text order is named (45 at offset 2).
        ("regression-first-offending-byte", "AQ-_"),
    ]:
        write("base64_fuzz", name, text)


# ---- fox_frames_fuzz: connections of records ------------------------------------

def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, value):
    if isinstance(value, str):
        value = value.encode()
    return varint(number << 3 | 2) + varint(len(value)) + value


NEVER_REFUSE = b"\x00"


def plain(command, body):
    return b"\x00" + u16(command) + piece(body)


def compressed(command, body, level=6):
    return bytes([1 | (level << 3)]) + u16(command) + piece(body)


def raw_stream(command, body):
    return b"\x02" + u16(command) + piece(body)


def flags(command, value, body):
    return b"\x03" + u16(command) + bytes([value]) + piece(body)


def loose(data):
    return b"\x04" + piece(data)


def next_connection(pick):
    return b"\x05" + bytes([pick])


class DeflateBits:
    """Deflate data as the format packs it: fields from their low bit up,
    Huffman codes from their high bit down."""

    def __init__(self):
        self.value, self.count = 0, 0

    def field(self, value, bits):
        self.value |= (value & ((1 << bits) - 1)) << self.count
        self.count += bits
        return self

    def code(self, code, length):
        return self.field(int(format(code, f"0{length}b")[::-1], 2), length)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def canonical_codes(lengths):
    count = [0] * 16
    for length in lengths:
        count[length] += length > 0
    next_code, code = [0] * 16, 0
    for bits in range(1, 16):
        code = (code + count[bits - 1]) << 1
        next_code[bits] = code
    codes = []
    for length in lengths:
        codes.append(next_code[length] if length else 0)
        next_code[length] += length > 0
    return codes


def dynamic_block(literals, literal_count, distances, distance_count, symbols):
    """A final block with dynamic codes over alphabets of the sizes given, as the
    header declares them whatever zlib allows; `symbols` are ("lit", s),
    ("dist", s) or ("bit", b), a bit that no code gives."""
    lit = [literals.get(s, 0) for s in range(literal_count)]
    dist = [distances.get(s, 0) for s in range(distance_count)]
    b = DeflateBits().field(1, 1).field(2, 2)
    b.field(literal_count - 257, 5).field(distance_count - 1, 5).field(19 - 4, 4)
    for i in range(19):  # 16, 17 and 18 first: no repeat codes; every length four bits
        b.field(0 if i < 3 else 4, 3)
    for length in lit + dist:
        b.code(length, 4)
    lit_codes, dist_codes = canonical_codes(lit), canonical_codes(dist)
    for kind, s in symbols:
        if kind == "lit":
            b.code(lit_codes[s], lit[s])
        elif kind == "dist":
            b.code(dist_codes[s], dist[s])
        else:
            b.field(s, 1)
    return b.bytes()


def lenient_streams():
    """zlib streams that zlib refuses and a lenient inflater decodes, with the
    Adler-32 of what such an inflater makes of them."""
    a = ord("a")
    used = [("lit", a), ("lit", 257), ("dist", 0), ("lit", 256)]
    blocks = {
        "length-symbol-286": (dynamic_block({a: 1, 256: 2, 286: 2}, 287, {0: 1, 1: 1}, 2,
                                            [("lit", a), ("lit", 286), ("dist", 0), ("lit", 256)]),
                              b"a" * 259),
        "distance-codes-32": (dynamic_block({a: 1, 256: 2, 257: 2}, 258,
                                            {s: 5 for s in range(32)}, 32, used), b"a" * 4),
        "one-distance-code-missing-half": (
            dynamic_block({a: 1, 256: 2, 257: 2}, 258, {0: 1}, 1,
                          [("lit", a), ("lit", 257), ("bit", 1), ("lit", 256)]), b"a" * 4),
        "fixed-length-symbol-286": (
            DeflateBits().field(1, 1).field(1, 2).code(0x30 + a, 8).code(0xC0 + 6, 8)
            .code(0, 5).code(0, 7).bytes(), b"a" * 259),
    }
    return {name: b"\x78\x9c" + raw + struct.pack(">I", zlib.adler32(meant))
            for name, (raw, meant) in blocks.items()}


def fox_seeds():
    servers = (field(2, "23.1.2.3") + field(2, "10.0.0.1") + field(2, "fox.example") +
               field(2, "23.9.9.9:8000") + field(1, "8.8.8.8"))
    hints = field(3, field(1, "31.4.5.6") + field(7, "31.7.8.9")) + field(3, "")
    write("fox_frames_fuzz", "list-then-hints",
          NEVER_REFUSE + plain(1001, servers) + next_connection(1) +
          NEVER_REFUSE + compressed(3005, hints) + next_connection(2) +
          NEVER_REFUSE + plain(3005, field(3, field(2, "41.1.1.1"))))
    write("fox_frames_fuzz", "heartbeat", NEVER_REFUSE + plain(100, b""))
    write("fox_frames_fuzz", "inflates-past-limit",
          NEVER_REFUSE + compressed(1001, b"\x00" * 5000, 9))
    stream = zlib.compress(servers)
    write("fox_frames_fuzz", "raw-streams",
          NEVER_REFUSE + raw_stream(1001, stream) + raw_stream(1001, stream + b"tail") +
          raw_stream(7, stream[:-3]))
    write("fox_frames_fuzz", "bad-zlib", NEVER_REFUSE + raw_stream(1001, b"\x78\x9c\xff\xff"))
    # A header that announces a preset dictionary: zlib reads the dictionary's id before it
    # asks for the dictionary, so a body that ends within the id is incomplete, not corrupt.
    write("fox_frames_fuzz", "preset-dictionary",
          NEVER_REFUSE + raw_stream(7, b"\x78\x20") + next_connection(0) +
          NEVER_REFUSE + raw_stream(7, b"\x78\x20\x00\x00") + next_connection(0) +
          NEVER_REFUSE + raw_stream(7, b"\x78\x20\x00\x00\x00\x01"))
    for name, body in lenient_streams().items():
        write("fox_frames_fuzz", "zlib-refuses-" + name,
              NEVER_REFUSE + raw_stream(1001, body) + plain(7, b"after"))
    write("fox_frames_fuzz", "unknown-flags", NEVER_REFUSE + flags(1001, 1, b"abc"))
    write("fox_frames_fuzz", "too-short", NEVER_REFUSE + loose(b"\x00\x06abcdef"))
    write("fox_frames_fuzz", "half-length", NEVER_REFUSE + plain(5, b"x") + loose(b"\x00"))
    write("fox_frames_fuzz", "cut-frame", NEVER_REFUSE + loose(b"\x00\x0a\x03\xe9\x00ab"))
    write("fox_frames_fuzz", "page-refuses",
          b"\x81" + plain(1001, servers) + plain(1001, servers) + plain(1001, servers))
    write("fox_frames_fuzz", "not-from-bootstrap",
          NEVER_REFUSE + plain(1, b"") + next_connection(3) + b"\x17\x01\x02\x03" +
          NEVER_REFUSE + plain(1001, servers))


# ---- inference_reply_fuzz: a service byte, then requests ------------------------

def request(op, name, batch, board, payload=b""):
    name = name.encode()
    return bytes([op, len(name)]) + name + struct.pack("<HH", batch, board) + payload


def positions(rows, board, meta):
    """An evaluation payload: rows, then spatial, global and meta values (binary16)."""
    area = board * board
    one, zero = struct.pack("<H", 0x3C00), struct.pack("<H", 0)
    spatial = b"".join((one if i % area == 0 else zero) for i in range(22 * area))
    row = spatial + zero * 19 + (zero * 192 if meta else b"")
    return struct.pack("<H", rows) + row * rows


def requests(service, reqs):
    return bytes([service]) + b"".join(piece(r) for r in reqs)


def inference_seeds():
    held, empty = 0, 1
    # An evaluation of a net without a meta input (no meta values to copy).
    write("inference_reply_fuzz", "regression-evaluate-without-meta", requests(held, [
        request(1, "f", 1, 3), request(3, "f", 1, 3, positions(1, 3, False)),
        request(4, "f", 1, 0)]))
    write("inference_reply_fuzz", "meta-net", requests(held, [
        request(1, "m", 2, 4), request(3, "m", 2, 4, positions(2, 4, True))]))
    write("inference_reply_fuzz", "no-more-misc", requests(held, [
        request(1, "n", 1, 2), request(3, "n", 1, 2, positions(1, 2, False))]))
    write("inference_reply_fuzz", "upload-commit", requests(empty, [
        request(1, "x", 1, 5), request(5, "x", 1, 5, b"\x08\x07"),
        request(2, "x", 1, 5, b"\x12\x00"), request(3, "x", 1, 5, b"\x01\x00")]))
    write("inference_reply_fuzz", "bad-requests", requests(held, [
        b"", b"\x01", b"\x01\x05ab", request(9, "f", 1, 3), request(1, "f", 0, 3),
        request(1, "f", 1, 20), request(1, "\xff", 1, 3), request(3, "f", 2, 3, b"\x03\x00"),
        request(1, "../f", 1, 3)]))


# ---- recent_sessions_fuzz: the file ---------------------------------------------

def recent_seeds():
    for name, text in [
        ("written", '[{"name":"kata-b18","shape":{"batch":8,"board_size":19}},'
                    '{"name":"n","shape":{"batch":1,"board_size":9}}]'),
        ("empty", "[]"),
        ("array-forms", ' [ ["a", [1, 3]], {"shape": {"board_size": 19, "batch": 16, "x": 1},'
                        ' "name": "q\\"\\u00e9"} ]\n'),
        ("extra-member", '[{"name":"a","shape":[1,3],"extra":{"batch":1}}]'),
        ("repeated-name", '[{"name":"a","name":"b","shape":[1,3]}]'),
        ("repeated-batch", '[{"name":"a","shape":{"batch":1,"batch":2,"board_size":3}}]'),
        ("negative", '[{"name":"a","shape":[-1,3]}]'),
        ("fraction", '[{"name":"a","shape":[1.5,3]}]'),
        ("huge", '[{"name":"a","shape":[18446744073709551615,18446744073709551616]}]'),
        ("trailing", '[] x'),
        ("bom", '\ufeff[]'),
        ("deep-at-bound", '[["a",[1,3]],' + "[" * 511 + "]" * 511 + "]"),
        ("deep-over-bound", '[["a",[1,3]],' + "[" * 512 + "]" * 512 + "]"),
        # A repeated key inside a member that the reader skips is no repeat.
        ("regression-repeat-in-skipped-member",
         '[{"name":"a","shape":[1,3],"extra":{"batch":1,"batch":2}}]'),
    ]:
        write("recent_sessions_fuzz", name, text)


# ---- window_state_fuzz: the file ------------------------------------------------

WINDOW = ('{\n  "main": {\n    "width": 1400,\n    "height": 900,\n    "x": -20,\n    "y": 40,\n'
          '    "prev_x": 10,\n    "prev_y": 20,\n    "maximized": false,\n    "visible": true,\n'
          '    "decorated": true,\n    "fullscreen": false\n  }\n}')


def window_seeds():
    write("window_state_fuzz", "written", WINDOW)
    write("window_state_fuzz", "two-windows",
          WINDOW[:-2] + ',\n  "popup-0": ' + WINDOW.split('"main": ')[1])
    write("window_state_fuzz", "limits", WINDOW.replace("1400", "4294967295")
          .replace("-20", "-2147483648").replace("40", "2147483647"))
    write("window_state_fuzz", "past-limits", WINDOW.replace("1400", "4294967296")
          .replace("-20", "-2147483649"))
    write("window_state_fuzz", "wrong-types", WINDOW.replace("900", "900.0")
          .replace("false", "0", 1))
    write("window_state_fuzz", "missing-field", WINDOW.replace('"y": 40,\n', ""))
    write("window_state_fuzz", "not-an-object", '{"main": [1, 2], "other": 3}')
    # An entry beside a member at the nesting bound (512 levels), and one level past it.
    write("window_state_fuzz", "deep-at-bound", WINDOW[:-2] + ',\n  "x": ' + "[" * 511 + "]" * 511 + "\n}")
    write("window_state_fuzz", "deep-over-bound", WINDOW[:-2] + ',\n  "x": ' + "[" * 512 + "]" * 512 + "\n}")
    # A number past the i64 range is outside every field's type.
    write("window_state_fuzz", "regression-beyond-i64", WINDOW.replace("-20", "18446744073709551611"))


# ---- update_manifest_fuzz: the endpoint's answer --------------------------------

def manifest_seeds():
    sig = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQo="
    for name, text in [
        ("platforms", '{"version":"v1.2.3","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",'
                      '"platforms":{"linux-x86_64":{"url":"https://app.velmora.example/a.tar.gz",'
                      '"signature":"' + sig + '"},"darwin-aarch64":{"url":"https://x.example/b",'
                      '"signature":"' + sig + '"}}}'),
        ("single", '{"name":"2.0.0-rc.1+build.7","url":"https://app.velmora.example/u.tar.gz",'
                   '"signature":"' + sig + '","pub_date":"2024-05-01T12:00:00.25+02:00"}'),
        ("bad-date", '{"version":"1.0.1","pub_date":"2024-13-01T00:00:00Z","url":"https://a/",'
                     '"signature":""}'),
        ("bad-url", '{"version":"1.0.1","url":"not a url","signature":""}'),
        ("missing-signature", '{"version":"1.0.1","platforms":{"linux-x86_64":{"url":"https://a/"}}}'),
        ("version-only", "1.0.0-alpha.1+001"),
        ("leading-zero", '{"version":"01.0.0"}'),
        ("versions", '{"a":"1.0.0-alpha","b":"1.0.0-alpha.1","c":"1.0.0-alpha.beta",'
                     '"d":"1.0.0-beta.11","e":"1.0.0-rc.1","f":"1.0.0","g":"1.0.0+0.3"}'),
    ]:
        write("update_manifest_fuzz", name, text)


# ---- minisign_fuzz --------------------------------------------------------------

# A key and a signature of the bytes "velmora update bytes" made by the minisign tool.
PUB = ("untrusted comment: minisign public key 86E4083211B3B35D\n"
       "RWRds7MRMgjkhs8YcutgjBluhDobLUECjPUsxnofzhNhzPkZwVYxatfG\n")
SIG = ("untrusted comment: signature from minisign secret key\n"
       "RURds7MRMgjkhpmdXGULVr6Vb1kri1GEiqcFnLw0RvIVIQyDooyHO5ogDpj7LaA+kq3QateUfN0sBAl5fjHUeg5CEsrWIaUs+Ao=\n"
       "trusted comment: timestamp:1700000000\tfile:velmora.tar.gz\tversion:1.2.3\n"
       "IBngaV/XISntUbKMdndp3LLPCJBPPur45Wle239Fi4y+/jvT9InSNB9r//TSW4Oq+q8pLZogthUllfXpgtTkBg==\n")


def minisign_seeds():
    data = b"velmora update bytes"
    write("minisign_fuzz", "read-true", b"\x00" + piece(PUB) + piece(SIG) + data)
    write("minisign_fuzz", "read-key-line-only",
          b"\x00" + piece(PUB.split("\n")[1]) + piece(SIG.replace("\n", "\r\n")) + b"other")
    write("minisign_fuzz", "read-bad", b"\x00" + piece("untrusted comment: x\nRWQ=") +
          piece(SIG.replace("trusted", "tusted")) + data)
    comment = "timestamp:1700000000\tfile:velmora.tar.gz\tversion:v1.2.3"
    for name, prehash, announced in [("sign-hashed", 1, "1.2.3"), ("sign-plain", 0, "1.2.4")]:
        write("minisign_fuzz", name, b"\x01" + bytes([prehash]) + bytes(range(1, 9)) +
              piece(comment) + piece(announced) + data)
    write("minisign_fuzz", "sign-no-version",
          b"\x01\x00" + b"\x10" * 8 + piece("just a comment\r") + piece("") + b"")


# ---- json_body_fuzz: the input is a call's body ---------------------------------

def json_body_seeds():
    for name, text in [
        ("empty-object", "{}"), ("one-string", '{"request":"QUJD+/=="}'),
        ("channel", '{"host":"127.0.0.1","port":7000,"onEvent":"__CHANNEL__:1"}'),
        ("spaces", ' {\t"a" : "b" ,\r\n"c":""} '), ("repeated-key", '{"a":"1","a":"2"}'),
        ("escapes", '{"a":"x\\n\\u00e9\\ud83d\\ude00\\/"}'), ("lone-surrogate", '{"a":"\\ud800"}'),
        ("utf8", '{"\u00e9":"\u2713"}'), ("trailing", '{"a":"b"}x'), ("unterminated", '{"a":"b'),
        ("nested", '{"a":{"b":["c",1,true,null]}}'), ("not-object", '"text"'),
    ]:
        write("json_body_fuzz", name, text)
    # Around the nesting bound (512 levels), and brackets that open nothing.
    write("json_body_fuzz", "deep-at-bound", '{"payload":' + "[" * 511 + "]" * 511 + "}")
    write("json_body_fuzz", "deep-over-bound", "[" * 513 + "]" * 513)
    write("json_body_fuzz", "deep-unclosed", "[{\"a\":" * 300)
    write("json_body_fuzz", "brackets-in-string", '["\\\"' + "[" * 600 + '", ' + "[" * 100 + "]" * 100 + "]")
    write("json_body_fuzz", "invalid-utf8", b'{"a":"\xff\xc0\xaf\xed\xa0\x80"}')
    write("json_body_fuzz", "control", b'{"a":"x\ny\x7f"}')


def main():
    if len(sys.argv) != 1:
        sys.exit(__doc__)
    base64_seeds()
    fox_seeds()
    inference_seeds()
    recent_seeds()
    window_seeds()
    manifest_seeds()
    minisign_seeds()
    json_body_seeds()


if __name__ == "__main__":
    main()
