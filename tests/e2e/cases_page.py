"""End-to-end cases: a call, and a delivery, count only for the page they belong to."""

import os
import socket
import threading
import time

from harness import Jobs, Session, check, page, wait_for, SOCKET_PATH

MAIN = "http://localhost:5173"
FOREIGN = "http://127.0.0.1:5173"

# The first script of a page of another origin: it spies on everything a
# delivery to the bridge passes through (the listeners' map, JSON parsing, the
# delivery event) and notes every deep link it comes across.
SPY = """<!doctype html><html><head><meta charset="utf-8"><script>
const leaked = [];
const started = performance.now();
// `any`: note the value whatever it holds (an event the page never listened to).
const spy = (where, value, any) => {
  let text = '';
  try { text = typeof value === 'string' ? value : JSON.stringify(value); } catch (e) {}
  if (any || (text && text.indexOf('velmora://') >= 0))
    leaked.push({where, at: performance.now() - started, text: String(text).slice(0, 200)});
};
const SPIED = ['deep-link://new-url', 'log://log', 'native-panic'];
const mapGet = Map.prototype.get;
Map.prototype.get = function (key) {
  if (SPIED.includes(key)) return new Map([[1, (e) => spy('handler ' + key, e && e.payload, true)]]);
  return mapGet.call(this, key);
};
const parse = JSON.parse;
JSON.parse = function (text, reviver) { spy('JSON.parse', text); return parse.call(this, text, reviver); };
window.addEventListener('velmora-delivery', (e) => spy('event', e.detail), true);
async function report(kind, data) {
  await fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({kind}, data || {}))});
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const params = new URLSearchParams(location.search);
</script>%s</head><body>foreign</body></html>"""


def hand_over(url):
    """What a second launch with `url` on its command line does: hands it to the running
    instance through the single-instance socket (the working folder, then the arguments)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(SOCKET_PATH)
        c.sendall(b"/\0\0velmora\0" + url.encode())
        c.shutdown(socket.SHUT_WR)


def hand_overs(prefix, stop, sent, spacing):
    """Deep links handed over one after another until `stop` is set."""
    i = 0
    while not stop.is_set():
        url = f"velmora://game/{prefix}-{i}"
        try:
            hand_over(url)
            sent.append(url)
        except OSError:
            pass
        i += 1
        time.sleep(spacing)


def case_page_listen_behind_large_body():
    """A listen that waits in the call queue behind a large body while the page navigates to a
    page of another origin registers nothing: the foreign page, spying on everything a
    delivery passes through, hears no deep link of a second launch. A page that plainly
    listens afterwards hears the next one (control)."""
    main = page("""<script>
const params = new URLSearchParams(location.search);
const mode = params.get('mode');
window.addEventListener('load', async () => {
  if (mode && mode.startsWith('control')) {
    await velmora.listen('deep-link://new-url', (e) => report('control-link', {mode, payload: e.payload}));
    await report('control-ready', {mode});
    return;
  }
  const size = Number(mode) << 20;
  await report('sending', {size});
  // Not waited for: the listens queue behind the large body, and the page leaves at once.
  velmora.invoke('plugin:event|emit', {event: 'bulk', payload: 'o'.repeat(size)}).catch(() => {});
  for (const name of ['deep-link://new-url', 'log://log', 'native-panic'])
    velmora.listen(name, () => {}).catch(() => {});
  location.href = '%s/foreign.html?mode=' + mode;
});
</script>""" % FOREIGN)
    foreign = SPY % """<script>
window.addEventListener('load', async () => {
  await report('foreign-ready', {mode: params.get('mode')});
  for (;;) {
    const job = await (await fetch('/next', {cache: 'no-store'})).json();
    if (job.kind === 'wait') { await sleep(50); continue; }
    await report('foreign', {mode: params.get('mode'), leaked});
    location.href = '%s/index.html?mode=control-' + params.get('mode');
    return;
  }
});
</script>""" % MAIN
    for size in (8, 32):
        jobs = Jobs()
        sized = main.replace("const mode = params.get('mode');",
                             f"const mode = params.get('mode') || '{size}';")
        s = Session({"index.html": sized, "foreign.html": foreign, "next": jobs.next})
        try:
            p = s.launch()
            s.server.report("sending", timeout=30)
            s.server.report("foreign-ready", timeout=30)
            # Time for the queued calls to come to their turn after the page changed.
            time.sleep(3)
            second = s.launch(f"velmora://game/after-{size}")
            check(second.wait(timeout=20) == 0, f"second launch: {s.output(second)}")
            time.sleep(1.5)
            jobs.put({"kind": "report"})
            got = s.server.report("foreign", timeout=20)
            print(f"{size} MiB: the foreign page noted {got['leaked']}")
            check(got["leaked"] == [], f"{size} MiB: the foreign page received {got['leaked']}")
            s.server.report("control-ready", timeout=20)
            second = s.launch(f"velmora://game/control-{size}")
            check(second.wait(timeout=20) == 0, f"second launch: {s.output(second)}")
            link = s.server.report("control-link", timeout=20)
            check(link["payload"] == [f"velmora://game/control-{size}"], f"control page heard {link}")
            check(s.stop(p) == 0, "exit status after SIGTERM")
        finally:
            s.close()


def case_page_delivery_race():
    """A page that listens to deep links navigates to a page of another origin again and again
    while deep links are handed over continuously: no foreign document receives any of them,
    whatever it replaced; a page that stays receives its links (control)."""
    rounds = 40
    main = page("""<script>
const round = Number(new URLSearchParams(location.search).get('round') || 0);
const got = [];
const listening = velmora.listen('deep-link://new-url', (e) => got.push(e.payload));
window.addEventListener('load', async () => {
  await listening;
  if (round < %d) {
    location.href = '%s/foreign.html?round=' + round;
    return;
  }
  await report('control-ready');
  for (let i = 0; i < 400 && got.length < 3; i++) await sleep(50);
  await report('control', {got});
});
</script>""" % (rounds, FOREIGN))
    foreign = SPY % """<script>
window.addEventListener('load', async () => {
  await sleep(150);
  const round = Number(params.get('round'));
  await report('foreign', {round, leaked});
  location.href = '%s/index.html?round=' + (round + 1);
});
</script>""" % MAIN
    s = Session({"index.html": main, "foreign.html": foreign})
    stop = threading.Event()
    sent = []
    workers = []
    try:
        p = s.launch()
        wait_for(lambda: os.path.exists(SOCKET_PATH), 30, "the single-instance socket")
        t = threading.Thread(target=hand_overs, args=("race", stop, sent, 0.005), daemon=True)
        t.start()
        workers.append(t)
        leaks = {}
        for _ in range(rounds):
            r = s.server.report("foreign", timeout=30)
            if r["leaked"]:
                leaks[r["round"]] = r["leaked"]
        s.server.report("control-ready", timeout=30)
        control = s.server.report("control", timeout=40)
        stop.set()
        for t in workers:
            t.join(timeout=30)
        first = dict(list(leaks.items())[:3])
        print(f"{len(sent)} links handed over; {len(leaks)} of {rounds} foreign documents received "
              f"some (the first: {first})")
        check(not leaks, f"{len(leaks)} of {rounds} foreign documents received links: {first}")
        check(len(control["got"]) >= 3, f"the page that stays heard {control['got']}")
        check(all(len(g) == 1 and g[0].startswith("velmora://game/race") for g in control["got"]),
              f"the page that stays heard {control['got']}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        stop.set()
        s.close()
