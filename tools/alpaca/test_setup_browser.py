#!/usr/bin/env python3
"""The setup page in a real headless browser: load it, fill in the form, submit
it, and see the change through the Alpaca API; click a slot of the wheel's
drawing and see the simulated wheel move and the drawing and the state line
follow, and do the same with scripts off through the plain form. Then the
page as people use it at the telescope: every control reached by Tab with its
focus drawn, axe-core's accessibility rules (when $ZEL_AXE names axe.min.js)
at a phone's and a desktop's size in day and night mode, night mode red on
black with nothing white, chosen and remembered. Screenshots are kept in
$ZEL_TEST_ARTEFACTS (default: beside the server binary).

Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe:
commands on fd 3, replies on fd 4, each a JSON text ended by a NUL byte), so
nothing but the standard library is needed. Every non-loopback request of the
browser goes to a dead proxy: only 127.0.0.1 is reached.

usage: test_setup_browser.py ZEL_ALPACA_BINARY CHROMIUM
"""

import base64
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import BOUND_S, Server, number_cases  # noqa: E402

BINARY = None
CHROMIUM = None


class Browser:
    def __init__(self, chromium):
        self.profile = tempfile.TemporaryDirectory(prefix="zel-alpaca-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [chromium, "--headless", "--disable-gpu", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile.name, "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--disable-domain-reliability",
                "--disable-client-side-phishing-detection", "--metrics-recording-only",
                "--proxy-server=http://127.0.0.1:9", "--hide-scrollbars", "about:blank"]
        # Chromium's sandbox cannot start as root.
        if os.geteuid() == 0:
            args.insert(2, "--no-sandbox")

        def child_fds():
            # The browser reads fd 3 and writes fd 4; copies first, so that
            # neither end is overwritten by the other.
            read_end, write_end = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self.proc = subprocess.Popen(args, pass_fds=(), preexec_fn=child_fds, close_fds=False,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.profile.cleanup()

    def read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise AssertionError("the browser did not answer")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise AssertionError("the browser went away")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, session=True, timeout=BOUND_S):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self.read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.navigate(url)

    def navigate(self, url):
        self.send("Page.navigate", {"url": url})
        self.wait_for("document.readyState === 'complete' && location.href === %s" % json.dumps(url))

    def eval(self, expression, wait=False):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": wait}, timeout=60 if wait else 20)
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def wait_for(self, expression, limit=BOUND_S):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                if self.eval("!!(%s)" % expression):
                    return
            except AssertionError:
                pass  # the page is between documents
            time.sleep(0.05)
        raise AssertionError("never true in the browser: " + expression)

    def fill_and_submit(self, fields):
        script = "".join("document.getElementById(%s).value = %s;" % (json.dumps(k), json.dumps(v))
                         for k, v in fields.items())
        self.eval(script + "document.getElementById('message') && document.getElementById('message').remove();"
                  "document.getElementById('save').click(); true")
        self.wait_for("document.readyState === 'complete' && document.getElementById('message')")
        return self.eval("[document.getElementById('message').className,"
                         " document.getElementById('message').textContent]")


class SetupPageInBrowser(unittest.TestCase):
    def test_edit_names_offsets_and_alias(self):
        server = Server(BINARY, wheels=2)
        browser = Browser(CHROMIUM)
        try:
            base = "http://127.0.0.1:%d" % server.port
            browser.open(base + "/setup")
            self.assertIn("ZEL(NB)", browser.eval("document.body.textContent"))
            links = browser.eval("[...document.querySelectorAll('a')].map(a => a.getAttribute('href'))")
            self.assertIn("/setup/v1/filterwheel/1/setup", links)

            page = base + "/setup/v1/filterwheel/1/setup"
            browser.navigate(page)
            self.assertEqual(browser.eval("document.getElementById('serial').textContent"), "123456789ABCDEF2")
            self.assertEqual(browser.eval("document.getElementById('name0').value"), "Filter 1")
            self.assertEqual(browser.eval("document.getElementById('alias').value"), "NB")
            # Nothing from outside the server.
            self.assertEqual(browser.eval("[...document.querySelectorAll('[src],link[href]')].length"), 0)

            kind, text = browser.fill_and_submit({"offset1": "twelve"})
            self.assertEqual(kind, "error")
            self.assertIn("whole number", text)

            kind, text = browser.fill_and_submit({"offset1": "12", "name0": "Hα 7nm", "name3": "SII",
                                                  "alias": "NB2"})
            self.assertEqual((kind, text), ("ok", "Saved."))
            # The page shows what was saved.
            self.assertEqual(browser.eval("document.getElementById('name0').value"), "Hα 7nm")
            self.assertEqual(browser.eval("document.getElementById('alias').value"), "NB2")

            self.assertEqual(server.value(1, "name"), "ZEL(NB2)")
            server.connect(1)
            self.assertEqual(server.value(1, "names"), ["Hα 7nm", "Filter 2", "Filter 3", "SII", "Filter 5"])
            self.assertEqual(server.value(1, "focusoffsets"), [0, 12, 0, 0, 0])
        finally:
            browser.close()
            code, output = server.stop()
        self.assertEqual(code, 0, output)


class ControlPageInBrowser(unittest.TestCase):
    def test_click_a_slot_and_the_drawing_follows(self):
        server = Server(BINARY, wheels=1)
        browser = Browser(CHROMIUM)
        try:
            server.connect(0)
            base = "http://127.0.0.1:%d" % server.port
            page = base + "/setup/v1/filterwheel/0/setup"
            browser.open(page)
            slots = browser.eval("document.querySelectorAll('#wheel .slot').length")
            self.assertEqual(slots, 7)
            self.assertEqual(browser.eval("document.querySelector('#wheel .current').id"), "slot0")
            self.assertIn("Filter 4", browser.eval("document.getElementById('slot3').textContent"))
            # Nothing from outside the server, scripts and style inline.
            self.assertEqual(browser.eval("[...document.querySelectorAll('[src],link[href]')].length"), 0)
            # Filters are numbered from 1 in the drawing and on the buttons, by
            # the numbering every front end shares.
            cases = {int(row[0]): row for row in number_cases()}
            for position, row in cases.items():
                if position >= 7:
                    continue
                self.assertEqual(browser.eval("document.querySelector('#slot%d .num').textContent" % position),
                                 str(position + 1))
                self.assertEqual(browser.eval("document.querySelector('#move%d .n').textContent" % position),
                                 row[1].capitalize())
                self.assertEqual(browser.eval("document.querySelector('#move%d .f').textContent" % position),
                                 row[3])
            self.assertEqual(browser.eval("document.getElementById('state').textContent"),
                             "At %s." % cases[0][2])

            seen_target = []
            browser.eval("document.getElementById('slot4').dispatchEvent(new MouseEvent('click', {bubbles: true}))")
            deadline = time.monotonic() + BOUND_S
            while time.monotonic() < deadline:
                state = browser.eval("[document.getElementById('slot4').getAttribute('class'),"
                                     " document.getElementById('state').textContent,"
                                     " document.getElementById('current-name').textContent]")
                if "target" in state[0]:
                    seen_target.append(state[1:])
                if "current" in state[0]:
                    break
                time.sleep(0.02)
            self.assertIn("current", state[0], state)
            self.assertEqual(state[1:], ["At %s." % cases[4][2], cases[4][3]])
            self.assertTrue(seen_target, "the drawing marks the target while the wheel moves")
            self.assertEqual(seen_target[0], ["Moving to %s." % cases[4][2], cases[4][3]])
            self.assertEqual(server.value(0, "position"), 4)
            self.assertEqual(browser.eval("document.querySelectorAll('#wheel .current').length"), 1)
            self.assertEqual(browser.eval("document.querySelector('#moves [aria-current]').id"), "move4")

            # A button moves it too, without leaving the page.
            browser.eval("document.getElementById('marker') || document.body.setAttribute('id', 'marker')")
            browser.eval("document.getElementById('move6').click()")
            browser.wait_for("document.getElementById('slot6').classList.contains('current')")
            self.assertEqual(browser.eval("document.getElementById('state').textContent"), "At %s." % cases[6][2])
            self.assertEqual(browser.eval("document.body.id"), "marker", "the page was not reloaded")

            # The drawing and the buttons under it.
            box = browser.eval("(function(){var a=document.getElementById('wheel').getBoundingClientRect(),"
                               "b=document.getElementById('moves').getBoundingClientRect();"
                               "return [a.left+scrollX, a.top+scrollY, Math.max(a.right,b.right)-a.left,"
                               " b.bottom-a.top];})()")
            shot = browser.send("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1}})["data"]
            folder = os.environ.get("ZEL_TEST_ARTEFACTS") or os.path.dirname(os.path.abspath(BINARY))
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "alpaca-control-page.png")
            with open(path, "wb") as f:
                f.write(base64.b64decode(shot))
            print("\nscreenshot of the control page: " + path, file=sys.stderr)

            # A move started elsewhere shows in the drawing too.
            server.ok_put(0, "position", {"Position": "1"})
            browser.wait_for("document.getElementById('slot1').classList.contains('current')")

            # Scripts off: the buttons are a plain form, and the page shows the move.
            browser.send("Emulation.setScriptExecutionDisabled", {"value": True})
            browser.navigate(page)
            browser.eval("document.getElementById('move4').click()")
            browser.wait_for("document.readyState === 'complete' && document.getElementById('message')")
            self.assertEqual(browser.eval("document.getElementById('message').textContent"),
                             "Moving to %s." % cases[4][2])
            server.wait_position(0, 4)
            browser.navigate(page)
            self.assertEqual(browser.eval("document.querySelector('#wheel .current').id"), "slot4")
            self.assertEqual(browser.eval("document.getElementById('state').textContent"), "At %s." % cases[4][2])
        finally:
            browser.close()
            code, output = server.stop()
        self.assertEqual(code, 0, output)


def png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG, as
    Chromium writes its screenshots."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width = 8, b"", 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            step = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(row)
        previous = row
    return width, height, [[tuple(r[x * step:x * step + 3]) for x in range(width)] for r in rows]


def not_red(rgb):
    """A colour that is neither red nor black: green or blue above a dark
    level and more than half of the red."""
    r, g, b = rgb
    return max(g, b) > 24 and max(g, b) * 2 > r


# Every colour an element is drawn with, as the browser computed it: in night
# mode each must be red or black.
COLOURS_SCRIPT = """(function(){
  var props = ['color','background-color','border-top-color','border-bottom-color','border-left-color',
               'border-right-color','outline-color','fill','stroke','caret-color','column-rule-color',
               'text-decoration-color'];
  var seen = [];
  document.querySelectorAll('*').forEach(function(e){
    var st = getComputedStyle(e);
    if (st.display === 'none' || st.visibility === 'hidden') return;
    props.forEach(function(p){
      var v = st.getPropertyValue(p), m = v && v.match(/rgba?\\(([\\d.]+), ([\\d.]+), ([\\d.]+)(, ([\\d.]+))?\\)/);
      if (!m || (m[5] !== undefined && +m[5] === 0)) return;
      seen.push([e.tagName.toLowerCase() + (e.id ? '#' + e.id : ''), p, +m[1], +m[2], +m[3]]);
    });
  });
  return seen;
})()"""

# The controls a person can use, and the one that has the keyboard's focus
# with how its focus is drawn.
CONTROLS_SCRIPT = """[...document.querySelectorAll('a[href],button,input,select,textarea,[tabindex]')]
  .filter(function(e){ return !e.hidden && !e.disabled && e.getClientRects().length && e.tabIndex >= 0; })
  .map(function(e){ return e.id || e.getAttribute('href') || e.outerHTML.slice(0, 60); })"""
FOCUS_SCRIPT = """(function(){ var e = document.activeElement, st = getComputedStyle(e);
  return [e.id || e.getAttribute('href') || e.outerHTML.slice(0, 60), e.matches(':focus-visible'),
          st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) >= 2]; })()"""

SIZES = [(390, 844), (1280, 800)]


class AtTheTelescope(unittest.TestCase):
    """The page as it is used at the mount: a phone in the dark, a laptop."""

    @classmethod
    def setUpClass(cls):
        cls.axe = None
        path = os.environ.get("ZEL_AXE")
        if path:
            with open(path, encoding="utf-8") as f:
                cls.axe = f.read()
        cls.server = Server(BINARY, wheels=1)
        cls.browser = Browser(CHROMIUM)
        cls.server.connect(0)
        cls.server.ok_put(0, "position", {"Position": "4"})
        cls.server.wait_position(0, 4)
        cls.base = "http://127.0.0.1:%d" % cls.server.port
        cls.page = cls.base + "/setup/v1/filterwheel/0/setup"
        cls.browser.open(cls.page)
        cls.folder = os.environ.get("ZEL_TEST_ARTEFACTS") or os.path.dirname(os.path.abspath(BINARY))
        os.makedirs(cls.folder, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        code, output = cls.server.stop()
        assert code == 0, output

    def show(self, width, height, theme=None, dark=False):
        """The page at this size, with the stored choice theme (None: none)
        and the system's scheme dark or light, loaded afresh."""
        b = self.browser
        b.send("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                      "mobile": width < 600})
        b.send("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme",
                                                            "value": "dark" if dark else "light"}]})
        b.eval("localStorage.removeItem('zel-alpaca-theme');" +
               ("localStorage.setItem('zel-alpaca-theme', %s);" % json.dumps(theme) if theme else "") + "true")
        b.navigate(self.page)
        b.wait_for("document.getElementById('current-name').textContent === 'Filter 5'")

    def night(self):
        return self.browser.eval("getComputedStyle(document.body).backgroundColor") == "rgb(0, 0, 0)"

    def screenshot(self, name, full=True):
        b = self.browser
        params = {"format": "png"}
        if full:
            size = b.eval("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            params.update({"captureBeyondViewport": True,
                           "clip": {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}})
        data = base64.b64decode(b.send("Page.captureScreenshot", params)["data"])
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)
        return data

    def test_night_mode_is_red_on_black_chosen_and_remembered(self):
        b = self.browser
        # The system's dark scheme alone gives night mode; the button says so.
        self.show(390, 844, dark=True)
        self.assertTrue(self.night())
        self.assertEqual(b.eval("document.getElementById('night').getAttribute('aria-pressed')"), "true")
        # The user's choice wins over the system's, and is remembered.
        b.eval("document.getElementById('night').click()")
        self.assertFalse(self.night())
        self.assertEqual(b.eval("localStorage.getItem('zel-alpaca-theme')"), "day")
        b.navigate(self.page)
        self.assertFalse(self.night())
        self.show(390, 844)
        self.assertFalse(self.night())
        b.eval("document.getElementById('night').click()")
        self.assertTrue(self.night())
        b.navigate(self.base + "/setup")
        self.assertTrue(self.night(), "the other pages keep the choice")
        for width, height in SIZES:
            for path in ("/setup", "/setup/v1/filterwheel/0/setup"):
                with self.subTest(size=(width, height), path=path):
                    self.show(width, height, theme="night")
                    if path == "/setup":
                        b.navigate(self.base + path)
                    # Focus drawn too: the focused control's outline is red.
                    b.eval("document.getElementById('night').focus()")
                    wrong = [c for c in b.eval(COLOURS_SCRIPT) if not_red(c[2:])]
                    self.assertEqual(wrong, [], "colours that are not red or black in night mode")
                    name = "alpaca-%s-night-%dx%d.png" % ("index" if path == "/setup" else "wheel", width, height)
                    w, h, rows = png_pixels(self.screenshot(name))
                    stray = [(x, y, rgb) for y, row in enumerate(rows) for x, rgb in enumerate(row) if not_red(rgb)]
                    self.assertEqual(stray[:5], [], "%d pixels of %dx%d are neither red nor black" %
                                     (len(stray), w, h))

    def test_every_control_is_reached_by_tab_with_its_focus_drawn(self):
        b = self.browser
        for width, height in SIZES:
            for theme in ("day", "night"):
                with self.subTest(size=(width, height), theme=theme):
                    self.show(width, height, theme=theme)
                    controls = b.eval(CONTROLS_SCRIPT)
                    self.assertIn("save", controls)
                    self.assertIn("move0", controls)
                    self.assertIn("night", controls)
                    reached = []
                    for _ in range(len(controls) + 2):
                        b.send("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Tab", "code": "Tab",
                                                          "windowsVirtualKeyCode": 9})
                        b.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Tab", "code": "Tab",
                                                          "windowsVirtualKeyCode": 9})
                        focused, visible, outlined = b.eval(FOCUS_SCRIPT)
                        if focused in controls:
                            self.assertTrue(visible and outlined, "focus on %s is not drawn" % focused)
                        reached.append(focused)
                    # Radio buttons of one group take one Tab stop.
                    missing = [c for c in controls if c not in reached and c != "eitherway" and c != "oneway"]
                    self.assertEqual(missing, [], "not reached by Tab")
                    self.assertTrue({"oneway", "eitherway"} & set(reached))

    @unittest.skipUnless(os.environ.get("ZEL_AXE"), "ZEL_AXE names no axe.min.js")
    def test_axe_finds_no_violations(self):
        b = self.browser
        report = []
        for width, height in SIZES:
            for theme in ("day", "night"):
                for path in ("/setup", "/setup/v1/filterwheel/0/setup"):
                    self.show(width, height, theme=theme)
                    if path == "/setup":
                        b.navigate(self.base + path)
                    b.eval(self.axe + "\n;true")
                    result = b.eval("axe.run(document, {resultTypes: ['violations']})"
                                    ".then(function(r){ return r.violations.map(function(v){"
                                    " return [v.id, v.impact, v.nodes.map(function(n){ return n.target.join(' '); })];"
                                    " }); })", wait=True)
                    report.append("%s %dx%d %s: %d violations" % (path, width, height, theme, len(result)))
                    with self.subTest(path=path, size=(width, height), theme=theme):
                        self.assertEqual(result, [], "axe-core")
                    if path != "/setup":
                        self.screenshot("alpaca-wheel-%s-%dx%d.png" % (theme, width, height))
        print("\n" + "\n".join(report), file=sys.stderr)

    def test_narrow_phone_needs_no_sideways_scroll(self):
        b = self.browser
        for width in (360, 390):
            with self.subTest(width=width):
                self.show(width, 740)
                self.assertLessEqual(b.eval("document.documentElement.scrollWidth"), width)
                # The drawing's slots are large targets: 44 px across at least.
                smallest = b.eval("Math.min(...[...document.querySelectorAll('#wheel .slot circle')]"
                                  ".map(function(c){ return c.getBoundingClientRect().width; }))")
                self.assertGreaterEqual(smallest, 44)
                self.assertGreaterEqual(b.eval("document.getElementById('move0').getBoundingClientRect().height"),
                                        44)
                # The filter's name is the largest text on the page.
                self.assertGreaterEqual(b.eval("parseFloat(getComputedStyle(document.getElementById("
                                               "'current-name')).fontSize)"), 40)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CHROMIUM = sys.argv.pop(1)
    unittest.main(verbosity=2)
