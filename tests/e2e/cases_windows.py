"""End-to-end cases of the main window and pop-ups: sizes fitted to the screen, the main window
kept from its page, window requests of foreign frames, restored sizes."""

import os
import time

from harness import Failure, Jobs, Session, check, click, memory, page, reset_peak, wait_for, write_state

SCREEN = (1920, 1080)  # the harness's Xvfb screen; without a window manager it is the work area
FOREIGN = "http://127.0.0.1:5173"


def descendants(pid):
    """The processes below `pid`."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def resident(pid):
    """VmRSS and VmHWM of a process, in bytes (zero once it is gone)."""
    try:
        return memory(pid)
    except OSError:
        return {"VmRSS": 0, "VmHWM": 0}


def peak_growth(pids, act):
    """How far each process's resident peak rises above its resident set while `act` runs."""
    start = {}
    for pid in pids:
        try:
            reset_peak(pid)
        except OSError:
            pass
        start[pid] = resident(pid)["VmRSS"]
    result = act()
    return {pid: resident(pid)["VmHWM"] - start[pid] for pid in pids}, result


# Opens a sized pop-up per job and answers with what the program says of it once it shows.
OPENER_PAGE = page("""<script>
async function popupLabel() {
  for (let i = 0; i < 100; i++) {
    const all = await attempt('plugin:window|get_all_windows');
    const other = all.ok ? all.value.filter((l) => l !== 'main') : [];
    if (other.length) return other[0];
    await sleep(100);
  }
  return null;
}
window.addEventListener('load', () => serveJobs(async (job) => {
  const w = window.open('popup.html', '_blank', `width=${job.w},height=${job.h}`);
  const label = await popupLabel();
  if (!label) return {opened: w !== null, label};
  await sleep(1500);  // shown and painted
  const r = {opened: w !== null, label};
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

POPUP_PAGE = page("<p>pop-up</p>", title="Popup")


def case_popup_fits_screen():
    """Sized requests within the screen open at their size, tiny ones at the minimum, and huge ones
    no larger than the screen; the web process's memory stays flat."""
    jobs = Jobs()
    s = Session({"index.html": OPENER_PAGE, "popup.html": POPUP_PAGE, "next": jobs.next})
    try:
        p = s.launch()
        wait_for(lambda: [c for c in descendants(p.pid) if resident(c)["VmRSS"]], 30, "the web process")
        time.sleep(2)
        sw, sh = SCREEN
        for (w, h) in [(400, 300), (1, 1), (8000, 8000), (100000, 100000)]:
            pids = [p.pid] + descendants(p.pid)
            jobs.put({"w": w, "h": h})
            growth, r = peak_growth(pids, lambda: s.server.report("result", timeout=60))
            mib = max(growth.values()) / 2**20
            print(f"{w}x{h}: {r}; largest resident growth {mib:.0f} MiB")
            check(r.get("opened") and r.get("label"), f"{w}x{h}: no pop-up: {r}")
            inner, outer, pos = r["inner_size"], r["outer_size"], r["outer_position"]
            if (w, h) == (400, 300):
                check(inner == {"width": 400, "height": 300}, f"400x300 opened at {inner}")
            elif (w, h) == (1, 1):
                check(inner["height"] == 100 and 100 <= inner["width"] <= 300, f"1x1 opened at {inner}")
            else:
                check(outer["width"] <= sw and outer["height"] <= sh, f"{w}x{h}: frame {outer} past the screen")
                check(inner["width"] >= sw - 50 and inner["height"] >= sh - 150,
                      f"{w}x{h}: {inner} is not as large as the screen allows")
            check(pos["x"] >= 0 and pos["y"] >= 0 and pos["x"] + outer["width"] <= sw
                  and pos["y"] + outer["height"] <= sh, f"{w}x{h}: frame {outer} at {pos} leaves the screen")
            # A screen-sized pop-up costs the web process some tens of MiB; unfitted, 8000x8000 cost
            # it 2.8 GB.
            check(mib < 512, f"{w}x{h}: resident growth {mib:.0f} MiB")
        jobs.put({"kind": "stop"})
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


def case_page_cannot_close_main():
    """A foreign pop-up puts a page of its own into the main window; that page's window.close()
    leaves the main window, the pop-up's own window.close() closes the pop-up, and the granted
    close command still closes the main window."""
    main = page("""<script>
window.addEventListener('load', async () => {
  window.open('%s/popup.html', '_blank', 'width=400,height=300');
  await report('opened');
});
</script>""" % FOREIGN)
    popup = page("""<script>
window.addEventListener('load', async () => {
  await report('popup');
  opener.location.replace('%s/closer.html');
  await sleep(1500);
  window.close();
});
</script>""" % FOREIGN)
    closer = page("""<script>
window.addEventListener('load', async () => {
  await sleep(300);
  window.close();
  await sleep(1500);
  await report('closer-alive', {href: location.href});
  location.replace('http://localhost:5173/back.html');
});
</script>""")
    back = page("""<script>
window.addEventListener('load', async () => {
  let all = null;
  for (let i = 0; i < 100; i++) {
    all = await attempt('plugin:window|get_all_windows');
    if (all.ok && all.value.length === 1) break;
    await sleep(100);
  }
  await report('back', {all, id: await attempt('plugin:app|identifier')});
  await velmora.invoke('plugin:window|close');
});
</script>""")
    s = Session({"index.html": main, "popup.html": popup, "closer.html": closer, "back.html": back})
    try:
        p = s.launch()
        s.server.reports_of(["opened", "popup"], timeout=30)
        alive = s.server.report("closer-alive", timeout=30)
        check(alive["href"] == FOREIGN + "/closer.html", f"the page in the main window: {alive}")
        check(p.poll() is None, "the program ended after the page's window.close()")
        b = s.server.report("back", timeout=30)
        check(b["all"] == {"ok": True, "value": ["main"]}, f"windows once the pop-up closed itself: {b['all']}")
        check(b["id"] == {"ok": True, "value": "org.velmora.app"}, f"the main window's page: {b}")
        try:
            status = p.wait(timeout=20)
        except Exception:
            raise Failure("the close command did not close the main window")
        check(status == 0, f"exit status {status}")
    finally:
        s.close()


def case_foreign_frame_needs_gesture():
    """A framed page of another origin opens nothing on its own; the same requests made on a
    real click open."""
    main = page("""<style>body{margin:0} iframe{position:fixed;left:0;top:0;width:400px;height:300px;border:0}</style>
<iframe src="%s/frame.html"></iframe>
<script>
window.addEventListener('message', async (e) => {
  const all = await attempt('plugin:window|get_all_windows');
  const where = await attempt('plugin:window|inner_position');
  const scale = await attempt('plugin:window|scale_factor');
  await report('frame', Object.assign({all, where: where.value, scale: scale.value}, e.data));
});
</script>""" % FOREIGN)
    frame = page("""<style>body{margin:0} button{width:400px;height:300px}</style>
<button id="b">open</button>
<script>
const stage = new URLSearchParams(location.search).get('stage');
function openAll(tag) {
  const w = window.open('popup.html', '_blank', 'width=300,height=200');
  window.open('https://127.0.0.1:5173/' + tag);
  window.open('mailto:someone@example.org?attach=/etc/passwd&' + tag);
  return w !== null;
}
let clicks = 0;
document.getElementById('b').addEventListener('click', async () => {
  clicks++;
  parent.postMessage({stage: 'clicked', clicks, opened: openAll('with-click')}, '*');
});
window.addEventListener('load', async () => {
  const opened = openAll('no-click');
  await sleep(1500);
  parent.postMessage({stage: 'loaded', opened}, '*');
});
</script>""")
    s = Session({"index.html": main, "frame.html": frame, "popup.html": POPUP_PAGE})
    try:
        p = s.launch()
        loaded = s.server.report("frame", timeout=30)
        check(loaded["stage"] == "loaded", loaded)
        check(loaded["all"]["value"] == ["main"], f"windows after requests without a click: {loaded['all']}")
        time.sleep(1.0)
        check(s.opened() == [], f"handed to the desktop without a click: {s.opened()}")
        log = s.log_text()
        why = "a page not known to be of the application's origin asked without a user gesture"
        check(f"could not open a popup window: {why}" in log, "no warning for the sized request")
        check(f"could not open https://127.0.0.1:5173/no-click in the browser: {why}" in log,
              "no warning for the unsized request")
        # A real click on the frame's button.
        x, y = loaded["where"]["x"], loaded["where"]["y"]
        click(s.env["DISPLAY"], x + 200 * loaded["scale"], y + 150 * loaded["scale"])
        clicked = s.server.report("frame", timeout=30)
        check(clicked["stage"] == "clicked" and clicked["opened"], f"on a click: {clicked}")
        wait_for(lambda: len(s.opened()) >= 2, 10, "the default handler")
        time.sleep(0.5)
        check(sorted(s.opened()) == sorted(["https://127.0.0.1:5173/with-click",
                                            "mailto:someone@example.org?attach=/etc/passwd&with-click"]),
              f"handed to the desktop on a click: {s.opened()}")
        check(s.stop(p) == 0, "exit status after SIGTERM")
    finally:
        s.close()


SIZE_PAGE = page("""<script>
window.addEventListener('load', async () => {
  await sleep(1000);
  const size = await attempt('plugin:window|inner_size');
  const outer = await attempt('plugin:window|outer_size');
  await report('size', {size: size.value, outer: outer.value, inner: [innerWidth, innerHeight]});
  await velmora.invoke('plugin:window|close');
});
</script>""")


def case_restored_size_fits_screen():
    """A saved size past the screen restores a window whose frame is no larger than the screen, and
    one past 2^31 does not wrap to the minimum; a size within the screen restores as saved."""
    s = Session({"index.html": SIZE_PAGE})
    try:
        sw, sh = SCREEN
        for (w, h) in [(900, 700), (100000, 100000), (2147483648, 700), (4294967295, 4294967295)]:
            write_state(s, width=w, height=h, x=0, y=0, prev_x=0, prev_y=0)
            p = s.launch()
            r = s.server.report("size", timeout=30)
            check(p.wait(timeout=20) == 0, f"exit status: {s.output(p)}")
            print(f"saved {w}x{h}: {r}")
            size = r["size"]
            if (w, h) == (900, 700):
                check(size == {"width": 900, "height": 700}, f"restored {size}")
                continue
            # The whole window fits: the page is the screen less the title bar and borders.
            outer = r["outer"]
            check(outer["width"] == sw, f"saved {w}x{h}: frame width {outer['width']}, not the screen's {sw}")
            check(size["width"] < sw, f"saved {w}x{h}: no border beside a page {size['width']} wide")
            if h >= sh:
                check(outer["height"] == sh, f"saved {w}x{h}: frame height {outer['height']}, not the screen's {sh}")
            else:
                check(size["height"] == h, f"saved {w}x{h}: height {size['height']}")
    finally:
        s.close()
