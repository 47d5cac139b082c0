"""End-to-end cases of the main window's restored placement: a maximized window's previous place
checked against the monitors, and a restored window whose whole frame fits the screen."""

import json
import os

from harness import Session, check, page, write_state

SCREEN = (1920, 1080)  # the harness's Xvfb screen; without a window manager it is the work area

# Reports the main window's place (with `wait`, once its whole frame is on the screen, or after
# long enough to say that it never is), then closes the window.
def place_page(wait):
    return page("""<script>
const WAIT = %s;
async function read() {
  const value = async (cmd) => (await attempt('plugin:window|' + cmd)).value;
  return {inner: await value('inner_size'), outer: await value('outer_size'),
          pos: await value('outer_position'), maximized: await value('is_maximized')};
}
function onScreen(r) {
  const w = screen.width * devicePixelRatio, h = screen.height * devicePixelRatio;
  return r.pos && r.outer && r.pos.x >= 0 && r.pos.y >= 0 &&
         r.pos.x + r.outer.width <= w && r.pos.y + r.outer.height <= h;
}
window.addEventListener('load', async () => {
  let r = await read();
  for (let i = 0; WAIT && i < 200 && !onScreen(r); i++) {
    await sleep(100);
    r = await read();
  }
  await report('place', r);
  await velmora.invoke('plugin:window|close');
});
</script>""" % ("true" if wait else "false"))


def saved_main(s):
    with open(os.path.join(s.config_dir(), ".window-state.json")) as f:
        return json.load(f)["main"]


def place_run(s, wait=True, **state):
    s.server.pages["index.html"] = place_page(wait)
    write_state(s, **state)
    p = s.launch()
    r = s.server.report("place", timeout=60)
    check(p.wait(timeout=20) == 0, f"exit status: {s.output(p)}")
    print(f"saved {state}: {r}")
    return r


def whole_frame_on_screen(r):
    pos, outer = r["pos"], r["outer"]
    return (pos["x"] >= 0 and pos["y"] >= 0 and pos["x"] + outer["width"] <= SCREEN[0]
            and pos["y"] + outer["height"] <= SCREEN[1])


def case_maximized_placement_on_screen():
    """A window saved maximized goes to its previous place only when a window of the saved size
    there is on a monitor; either way it is maximized. Controls: an ordinary placement and a
    maximized one with an honest previous place are restored as saved."""
    s = Session({})
    try:
        ordinary = dict(width=900, height=700, x=200, y=150, prev_x=200, prev_y=150)
        r = place_run(s, **ordinary)
        check(r["inner"] == {"width": 900, "height": 700}, f"ordinary: size {r['inner']}")
        check(r["pos"] == {"x": 200, "y": 150}, f"ordinary: place {r['pos']}")
        check(not r["maximized"], "ordinary: maximized")
        saved = saved_main(s)
        check({k: saved[k] for k in ordinary} == ordinary, f"ordinary: saved again as {saved}")

        # Without a window manager a maximized window keeps its place and drops its borders: its
        # frame then starts a border's width up and left of where the bordered frame was put.
        border = (r["outer"]["width"] - r["inner"]["width"]) // 2
        honest = place_run(s, width=800, height=600, x=50, y=50, prev_x=300, prev_y=200, maximized=True)
        check(honest["maximized"], "maximized with an honest previous place: not maximized")
        check(honest["pos"] == {"x": 300 - border, "y": 200 - border},
              f"maximized: not at its previous place (border {border}): {honest['pos']}")

        for prev in [(-30000, -30000), (-30000, 50), (5000, 5000), (-800, 0)]:
            r = place_run(s, width=800, height=600, x=50, y=50, prev_x=prev[0], prev_y=prev[1],
                          maximized=True)
            check(r["maximized"], f"previous place {prev}: not maximized")
            check(whole_frame_on_screen(r), f"previous place {prev}: placed off the screen: {r}")
            check((r["inner"], r["outer"]) == (honest["inner"], honest["outer"]),
                  f"previous place {prev}: size {r} unlike the honest one's {honest}")
    finally:
        s.close()


def case_restored_frame_fits_screen():
    """A saved size past the screen gives a window whose whole frame, title bar and borders too,
    fills the screen and no more, wherever it was saved; control: a window that fits keeps its size
    and place, even partly off the screen."""
    s = Session({})
    try:
        for (x, y) in [(0, 0), (300, 200)]:
            r = place_run(s, width=100000, height=100000, x=x, y=y, prev_x=x, prev_y=y)
            outer, inner = r["outer"], r["inner"]
            check(whole_frame_on_screen(r), f"saved at {x},{y}: the frame is past the screen: {r}")
            check((outer["width"], outer["height"]) == SCREEN,
                  f"saved at {x},{y}: the frame does not fill the screen: {outer}")
            check(inner["width"] < outer["width"] and inner["height"] < outer["height"],
                  f"saved at {x},{y}: no frame around the page: {r}")

        r = place_run(s, wait=False, width=1000, height=600, x=1500, y=700, prev_x=1500, prev_y=700)
        check(r["inner"] == {"width": 1000, "height": 600}, f"partly off: size {r['inner']}")
        check(r["pos"] == {"x": 1500, "y": 700}, f"partly off: place {r['pos']}")
    finally:
        s.close()
