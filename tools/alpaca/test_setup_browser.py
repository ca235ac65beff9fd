#!/usr/bin/env python3
"""The setup page in a real headless browser: load it, fill in the form, submit
it, and see the change through the Alpaca API; click a slot of the wheel's
drawing and see the simulated wheel move and the drawing follow, and do the
same with scripts off through the plain form. A screenshot of the drawing is
kept in $ZEL_TEST_ARTEFACTS (default: beside the server binary).

Chromium is driven over its DevTools protocol on a pipe (--remote-debugging-pipe:
commands on fd 3, replies on fd 4, each a JSON text ended by a NUL byte), so
nothing but the standard library is needed. Every non-loopback request of the
browser goes to a dead proxy: only 127.0.0.1 is reached.

usage: test_setup_browser.py ZEL_ALPACA_BINARY CHROMIUM
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alpaca_harness import BOUND_S, Server  # noqa: E402

BINARY = None
CHROMIUM = None


class Browser:
    def __init__(self, chromium):
        self.profile = tempfile.TemporaryDirectory(prefix="zel-alpaca-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile.name, "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--proxy-server=http://127.0.0.1:9",
                "about:blank"]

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

    def eval(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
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

            seen_target = []
            browser.eval("document.getElementById('slot4').dispatchEvent(new MouseEvent('click', {bubbles: true}))")
            deadline = time.monotonic() + BOUND_S
            while time.monotonic() < deadline:
                state = browser.eval("[document.getElementById('slot4').getAttribute('class'),"
                                     " document.getElementById('position').textContent]")
                if "target" in state[0]:
                    seen_target.append(state[1])
                if "current" in state[0]:
                    break
                time.sleep(0.02)
            self.assertIn("current", state[0], state)
            self.assertEqual(state[1], "4")
            self.assertTrue(seen_target, "the drawing marks the target while the wheel moves")
            self.assertEqual(seen_target[0], "moving to 4")
            self.assertEqual(server.value(0, "position"), 4)
            self.assertEqual(browser.eval("document.querySelectorAll('#wheel .current').length"), 1)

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
            browser.eval("document.getElementById('move2').click()")
            browser.wait_for("document.readyState === 'complete' && document.getElementById('message')")
            self.assertEqual(browser.eval("document.getElementById('message').textContent"), "Moving to slot 3.")
            server.wait_position(0, 2)
            browser.navigate(page)
            self.assertEqual(browser.eval("document.querySelector('#wheel .current').id"), "slot2")
        finally:
            browser.close()
            code, output = server.stop()
        self.assertEqual(code, 0, output)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CHROMIUM = sys.argv.pop(1)
    unittest.main(verbosity=2)
