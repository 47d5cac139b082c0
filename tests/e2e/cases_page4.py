"""End-to-end cases of the page's windows and events: a page brought back by history hears again,
window requests of a foreign page put into the main window need a click, and sizes the engine
would drop still make a pop-up."""

import time

from harness import Jobs, Session, check, click, page, wait_for

MAIN = "http://localhost:5173"
FOREIGN = "http://127.0.0.1:5173"
WHY = "a page not known to be of the application's origin asked without a user gesture"


def case_history_back_hears_deep_links():
    """A page listens for deep links and hears one (control: it never left); it then goes to
    another page of its own origin, which calls history.back(): the page brought back listens
    again and hears the next launch's deep link, twice."""
    main = page("""<script>
let visit = 0;
// A page restored from a back/forward cache runs no load handler, only pageshow.
window.addEventListener('pageshow', async (e) => {
  visit = Number(sessionStorage.getItem('visit') || 0) + 1;
  sessionStorage.setItem('visit', String(visit));
  await velmora.listen('deep-link://new-url', (ev) => report('link', {visit, payload: ev.payload}));
  await report('ready', {visit, persisted: e.persisted});
  if (visit > 1) return;
  for (;;) {
    const job = await (await fetch('/next', {cache: 'no-store'})).json();
    if (job.kind === 'leave') { location.href = 'away.html'; return; }
    await sleep(50);
  }
});
</script>""")
    away = page("""<script>
window.addEventListener('load', async () => {
  await report('away');
  await sleep(300);
  history.back();
});
</script>""")
    jobs = Jobs()
    s = Session({"index.html": main, "away.html": away, "next": jobs.next})
    try:
        p = s.launch()
        first = s.server.report("ready", timeout=30)
        check(first["visit"] == 1, f"first page: {first}")
        second = s.launch("velmora://game/stayed")
        check(second.wait(timeout=20) == 0, f"second launch: {s.output(second)}")
        link = s.server.report("link", timeout=20)
        check(link == {"kind": "link", "visit": 1, "payload": ["velmora://game/stayed"]},
              f"the page that never left heard {link}")
        jobs.put({"kind": "leave"})
        s.server.report("away", timeout=30)
        back = s.server.report("ready", timeout=30)
        print(f"brought back: {back}")
        check(back["visit"] == 2, f"the page brought back: {back}")
        for n in range(2):
            url = f"velmora://game/back-{n}"
            second = s.launch(url)
            check(second.wait(timeout=20) == 0, f"second launch: {s.output(second)}")
            link = s.server.report("link", timeout=20)
            check(link == {"kind": "link", "visit": 2, "payload": [url]},
                  f"the page brought back heard {link}, not {url}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


# The foreign page once it is in the main window: three unsized requests and a sized one, none
# of them on a user's input; then it sends the main window back to the application's page.
TAKEOVER = page("""<script>
const way = new URLSearchParams(location.search).get('way');
window.addEventListener('load', async () => {
  const opened = [];
  for (let i = 1; i <= 3; i++) opened.push(window.open('https://127.0.0.1:5173/' + way + '-' + i) !== null);
  const sized = window.open('popup.html?from=' + way, '_blank', 'width=300,height=200');
  await sleep(2000);
  await report('takeover', {way, href: location.href, opened, sized: sized !== null});
  location.href = 'http://localhost:5173/index.html?stage=back-' + way;
});
</script>""")

POPUP = page("""<script>
const from = new URLSearchParams(location.search).get('from');
window.addEventListener('load', async () => {
  await report('popup', {from});
  if (from === 'app') {
    opener.location = 'http://127.0.0.1:5173/takeover.html?way=opener';
    await sleep(1500);
    window.close();
  }
});
</script>""", title="Popup")

# The application's page: at each stage it reports its windows and where a click lands; at the
# first it opens the foreign pop-up that takes the main window over, at the second it frames a
# foreign page whose top-level link the test clicks, at the last it opens addresses of its own.
APP = page("""<style>body{margin:0} iframe,button{position:fixed;left:0;top:0;width:400px;height:300px;border:0}</style>
<script>
const stage = new URLSearchParams(location.search).get('stage') || 'start';
async function where() {
  return {where: (await attempt('plugin:window|inner_position')).value,
          scale: (await attempt('plugin:window|scale_factor')).value};
}
window.addEventListener('load', async () => {
  const all = await attempt('plugin:window|get_all_windows');
  if (stage === 'start') {
    window.open('http://127.0.0.1:5173/popup.html?from=app', '_blank', 'width=300,height=200');
  } else if (stage === 'back-opener') {
    const f = document.createElement('iframe');
    const loaded = new Promise((resolve) => f.addEventListener('load', resolve));
    f.src = 'http://127.0.0.1:5173/frame.html';
    document.body.appendChild(f);
    await loaded;
    await sleep(500);  // laid out and painted
  } else if (stage === 'back-frame') {
    window.open('https://127.0.0.1:5173/app-load');
    const b = document.createElement('button');
    b.textContent = 'open';
    b.addEventListener('click', () => {
      window.open('https://127.0.0.1:5173/app-click');
      report('app-click');
    });
    document.body.appendChild(b);
  }
  await report('app', Object.assign({stage, all}, await where()));
});
</script>""")

FRAME = page("""<style>body{margin:0} a{display:block;width:400px;height:300px}</style>
<a href="http://127.0.0.1:5173/takeover.html?way=frame" target="_top">go</a>""")


def case_foreign_main_page_needs_gesture():
    """A page of another origin put into the main window (by a pop-up through window.opener, or by
    a framed page's top-level link clicked once) opens no pop-up and hands nothing to the desktop
    without a user's input; the application's own page hands over its addresses, on load as on a
    click (control)."""
    s = Session({"index.html": APP, "popup.html": POPUP, "takeover.html": TAKEOVER, "frame.html": FRAME})
    try:
        p = s.launch()
        got = s.server.reports_of(["app", "popup"], timeout=30)
        start = got["app"]
        check(start["stage"] == "start" and start["all"]["value"] == ["main"], f"start: {start}")
        check(got["popup"]["from"] == "app", f"the application's pop-up: {got['popup']}")
        for way in ("opener", "frame"):
            taken = s.server.report("takeover", timeout=30)
            print(f"{way}: {taken}")
            check(taken["way"] == way and taken["href"].startswith(FOREIGN + "/takeover.html"),
                  f"the page in the main window: {taken}")
            back = s.server.report("app", timeout=30)
            check(back["stage"] == "back-" + way, f"back: {back}")
            check(back["all"]["value"] == ["main"], f"{way}: windows after the foreign page's requests: {back['all']}")
            foreign = [u for u in s.opened() if "/app-" not in u]
            check(foreign == [], f"{way}: handed to the desktop without a click: {foreign}")
            for i in (1, 2, 3):
                warning = f"could not open https://127.0.0.1:5173/{way}-{i} in the browser: {WHY}"
                wait_for(lambda: warning in s.log_text(), 10, f"{way}: the warning for request {i}")
            if way == "opener":
                # The framed page's link, clicked once: the main window goes to the foreign page.
                click(s.env["DISPLAY"], back["where"]["x"] + 200 * back["scale"],
                      back["where"]["y"] + 150 * back["scale"])
        wait_for(lambda: s.log_text().count(f"could not open a popup window: {WHY}") == 2, 10,
                 "a warning for each foreign sized request")
        # Control: the application's own page, on load and on a click.
        wait_for(lambda: s.opened() == ["https://127.0.0.1:5173/app-load"], 10, "the app's own address")
        last = back
        click(s.env["DISPLAY"], last["where"]["x"] + 200 * last["scale"], last["where"]["y"] + 150 * last["scale"])
        s.server.report("app-click", timeout=30)
        wait_for(lambda: len(s.opened()) >= 2, 10, "the click-opened address")
        time.sleep(0.5)
        check(s.opened() == ["https://127.0.0.1:5173/app-load", "https://127.0.0.1:5173/app-click"],
              f"handed to the desktop: {s.opened()}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


# Opens one pop-up per job with the job's features (through the page's window.open, or through
# that of a fresh frame of the page's origin when `raw`) and reports what the program says of it.
SIZES = page("""<script>
async function popupLabel() {
  for (let i = 0; i < 60; i++) {
    const all = await attempt('plugin:window|get_all_windows');
    const other = all.ok ? all.value.filter((l) => l !== 'main') : [];
    if (other.length) return other[0];
    await sleep(100);
  }
  return null;
}
window.addEventListener('load', () => serveJobs(async (job) => {
  let open = window.open.bind(window);
  if (job.raw) {
    const f = document.createElement('iframe');
    document.body.appendChild(f);
    open = f.contentWindow.open.bind(f.contentWindow);
  }
  const w = open('popup.html', '_blank', job.features);
  const label = await popupLabel();
  if (!label) return {label};
  await sleep(1500);  // shown and painted
  const r = {label};
  for (const q of ['inner_size', 'outer_size', 'outer_position'])
    r[q] = (await attempt('plugin:window|' + q, {label})).value;
  w.close();
  for (let i = 0; i < 100; i++) {
    const all = await attempt('plugin:window|get_all_windows');
    if (all.ok && all.value.length === 1) break;
    await sleep(100);
  }
  return r;
}));
</script>""")


def case_popup_sizes_the_engine_drops():
    """A request that names a size opens a pop-up fitted to the screen whatever the number (zero,
    negative, past an int, written with an exponent) and never hands an address to the desktop;
    400 x 300 opens at exactly 400 x 300 (control)."""
    jobs = Jobs()
    s = Session({"index.html": SIZES, "popup.html": page("<p>pop-up</p>", title="Popup"), "next": jobs.next})
    sw, sh = 1920, 1080
    try:
        p = s.launch()
        for features, raw in [("width=400,height=300", False), ("width=0,height=0", False),
                              ("width=-5,height=-5", False), ("width=-5,height=-5", True),
                              ("width=2147483647,height=2147483647", False), ("width=1e9,height=1e9", False),
                              ("width=400,height=300", True)]:
            jobs.put({"features": features, "raw": raw})
            r = s.server.report("result", timeout=60)
            what = f"{features}{' (frame)' if raw else ''}"
            print(f"{what}: {r}")
            check(r.get("label"), f"{what}: no pop-up: {r}")
            inner, outer, pos = r["inner_size"], r["outer_size"], r["outer_position"]
            if features == "width=400,height=300":
                check(inner == {"width": 400, "height": 300}, f"{what}: opened at {inner}")
            else:
                check(inner["width"] >= 100 and inner["height"] >= 100, f"{what}: opened at {inner}")
            check(pos["x"] >= 0 and pos["y"] >= 0 and pos["x"] + outer["width"] <= sw
                  and pos["y"] + outer["height"] <= sh, f"{what}: frame {outer} at {pos} leaves the screen")
            check(s.opened() == [], f"{what}: handed to the desktop: {s.opened()}")
        jobs.put({"kind": "stop"})
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()
