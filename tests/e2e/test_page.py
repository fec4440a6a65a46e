#!/usr/bin/python3
"""The program in its real window.

  no_display  started without a display, it exits with 101 and says why
  window      the window "main" of two starts side by side: title, size, minimum
              size; closing it ends its process at once with status 0
  page        through WebKitWebDriver: the page, the command bridge, the content
              security policy and the navigation rules, from inside the page
  automation_off  without QUILLERY_AUTOMATION=1, WebKitWebDriver gets no session

Run with Debian's /usr/bin/python3 (python3-selenium). DISPLAY must name an X
server (scripts/test starts Xvfb) for window and page.

    /usr/bin/python3 tests/e2e/test_page.py --binary build/quillery --ui ui [--only PART]
"""

import argparse
import contextlib
import ctypes
import ctypes.util
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import opener_env
from startup import STARTUP, first_line, start_service

PAGE = "quillery://localhost/index.html"
CSP = ("default-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
       "font-src 'self' data:; frame-src 'self' about:")
ASSETS = {
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/style.css": ("style.css", "text/css"),
    "/app.js": ("app.js", "text/javascript"),
    "/logo.svg": ("logo.svg", "image/svg+xml"),
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def isolated(text):
    """A name (a folder's, a subject) as the program puts it into other text (a
    toast, a title, a warning): isolated for bidi between FSI and PDI."""
    return "\u2068" + text + "\u2069"


def wait_for(predicate, timeout, what, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def private_env(home):
    """The environment of one start: fresh home and XDG folders, fixed locale and zone."""
    env = dict(os.environ)
    for key in ("QUILLERY_AUTOMATION", "WAYLAND_DISPLAY"):
        env.pop(key, None)
    for sub in ("config", "data", "cache"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    env.update(HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               LANG="C.UTF-8", LC_ALL="C.UTF-8", TZ="UTC",
               NO_AT_BRIDGE="1")  # no accessibility bus to start
    return env


def need_display():
    check(os.environ.get("DISPLAY"), "DISPLAY is not set: this part needs an X server (scripts/test starts Xvfb)")


# ---- no_display ----

def test_no_display(args, tmp):
    env = private_env(os.path.join(tmp, "home"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.run([args.binary], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    stderr = proc.stderr.decode("utf-8", "replace")
    check_equal(proc.returncode, 101, "exit status without a display")
    lines = [line for line in stderr.splitlines() if line.strip()]
    check(any(line.startswith("error while running Quillery") for line in lines),
          f"no line beginning 'error while running Quillery' on stderr: {stderr!r}")


# ---- window (X11 through xwininfo, xprop and libX11) ----

def windows_of(pid):
    """Ids of the shown top-level windows named "Quillery" whose _NET_WM_PID is pid
    (GTK's hidden client-leader window carries the name too, but is never mapped)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=10).stdout
    found = []
    for m in re.finditer(r'^\s+(0x[0-9a-f]+) "Quillery":', tree, re.M):
        wid = m.group(1)
        prop = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True,
                              timeout=10).stdout
        if not re.search(rf"= {pid}$", prop.strip()):
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
        if "Map State: IsViewable" in info:
            found.append(wid)
    return found


def window_info(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    name = subprocess.run(["xprop", "-id", wid, "WM_NAME", "_NET_WM_NAME"], capture_output=True, text=True,
                          timeout=10).stdout
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True,
                           timeout=10).stdout
    return width, height, name, hints


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    check(display, "cannot open the X display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid, 16)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, int(wid, 16), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def test_window(args, tmp):
    """Two starts side by side (no single-instance guard), each with its window."""
    need_display()
    env = private_env(os.path.join(tmp, "home"))
    log = open(os.path.join(tmp, "quillery.log"), "wb")
    procs = [subprocess.Popen([args.binary], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
             for _ in range(2)]
    try:
        wids = []
        for proc in procs:
            found = wait_for(lambda: windows_of(proc.pid) or proc.poll() is not None, 15,
                             f"the window of program {proc.pid}")
            check(proc.poll() is None, f"the program ended at start with status {proc.returncode}")
            check_equal(len(found), 1, "number of windows of one program")
            wids.append(found[0])
        for wid in wids:
            seen = []

            def at_size():
                info = window_info(wid)
                seen.append(info[:2])
                return info if info[:2] == (1280, 800) else None

            try:
                width, height, name, hints = wait_for(at_size, 5, "the window at 1280 x 800")
            except Failure as e:
                raise Failure(f"{e}; sizes seen: {sorted(set(seen))}")
            check('WM_NAME(STRING) = "Quillery"' in name or 'WM_NAME(UTF8_STRING) = "Quillery"' in name,
                  f"window title is not Quillery: {name!r}")
            check('_NET_WM_NAME(UTF8_STRING) = "Quillery"' in name, f"window title is not Quillery: {name!r}")
            check(re.search(r"minimum size: 900 by 560", hints), f"minimum size is not 900 x 560: {hints!r}")
            check("maximum size" not in hints, f"the window has a maximum size: {hints!r}")

        # Closing one window ends its program at once with status 0; the other runs on.
        for i, (proc, wid) in enumerate(zip(procs, wids)):
            started = time.monotonic()
            close_window(wid)
            try:
                status = proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                raise Failure("the program did not end within 5 s of its window being closed")
            check_equal(status, 0, "exit status after the window was closed")
            check(time.monotonic() - started < 3, "the program took more than 3 s to end")
            if i == 0:
                check(procs[1].poll() is None, "closing one window ended the other program too")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        log.close()


# ---- page ----

class Recorder(http.server.SimpleHTTPRequestHandler):
    """A loopback web server that records every request: other origins for the page."""

    requests = []

    def do_GET(self):
        Recorder.requests.append(self.path)
        if self.path.startswith("/pixel.png"):
            # 1 x 1 transparent PNG
            body = bytes.fromhex(
                "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
        elif self.path.startswith("/evil.js"):
            body = b"window.__evilRan = true;"
            self.send_response(200)
            self.send_header("Content-Type", "text/javascript")
        else:
            body = b"<!DOCTYPE html><title>other</title><p>another origin</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


CALL = """
const [cmd, args, done] = arguments;
window.__QUILLERY__.core.invoke(cmd, args).then(
  v => done({ok: true, value: v}),
  e => done({ok: false, error: e, type: typeof e}));
"""

POST_RAW = """
const [message, done] = arguments;
window.webkit.messageHandlers.quillery.postMessage(message).then(
  r => done({settled: 'resolved', reply: r}), e => done({settled: 'rejected', reply: String(e)}));
"""

FETCH = """
const [path, done] = arguments;
fetch(path).then(async r => done({status: r.status, type: r.headers.get('Content-Type'),
                                  csp: r.headers.get('Content-Security-Policy'), body: await r.text()}),
                 e => done({error: String(e)}));
"""

# Collects the content security policy's reports for what the callback does.
VIOLATIONS = """
const [what, done] = arguments;
const seen = [];
const listener = e => seen.push({directive: e.effectiveDirective, blocked: e.blockedURI});
document.addEventListener('securitypolicyviolation', listener);
const finish = extra => setTimeout(() => {
  document.removeEventListener('securitypolicyviolation', listener);
  done(Object.assign({violations: seen}, extra || {}));
}, 300);
%s
"""


def driver_service(args, env, log_dir):
    """WebKitWebDriver with the program as its browser, and the session options."""
    from selenium.webdriver.webkitgtk.options import Options
    from selenium.webdriver.webkitgtk.service import Service

    service = Service("/usr/bin/WebKitWebDriver", env=env, log_path=os.path.join(log_dir, "webdriver.log"))
    options = Options()
    options.binary_location = args.binary
    options.set_capability("browserName", "Quillery")
    return service, options


def test_page(args, tmp):
    need_display()
    from selenium import webdriver
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    other = f"http://127.0.0.1:{server.server_address[1]}"

    env = private_env(os.path.join(tmp, "home"))
    env["QUILLERY_AUTOMATION"] = "1"
    opener_env.install_recorder(env, tmp)  # links the page opens reach a recorder, not a real browser
    service, options = driver_service(args, env, tmp)
    driver = None
    try:
        start_service(service, os.path.join(tmp, "webdriver.log"))
        driver = webdriver.Remote(command_executor=service.service_url, options=options)
        driver.set_script_timeout(5)
        driver.set_page_load_timeout(STARTUP)
        driver.get(PAGE)
        check_equal(driver.current_url, PAGE, "address of the page")
        check_equal(driver.title, "Quillery", "title of the page")
        driver.set_page_load_timeout(10)

        # The page's own script ran: without accounts it shows the welcome text
        # (its domains come from the providers answer) and no account.
        wait_for(lambda: driver.find_element(By.ID, "our-domains").text, STARTUP, "the page's welcome text")
        check(driver.find_element(By.ID, "welcome").is_displayed(), "the welcome text is hidden without accounts")
        check_equal(driver.find_element(By.ID, "accounts").text, "", "the sidebar without accounts")

        def call(cmd, cmd_args=None):
            return driver.execute_async_script(CALL, cmd, {} if cmd_args is None else cmd_args)

        def rejected(answer, text, what):
            check(not answer["ok"], f"{what} resolved: {answer!r}")
            check_equal(answer["type"], "string", f"{what}: type of the rejection")
            check_equal(answer["error"], text, what)

        # The bridge: the commands that answer at once, and the shell's refusals.
        answer = call("list_accounts")
        check(answer["ok"], f"list_accounts failed: {answer!r}")
        check_equal(answer["value"], [], "list_accounts on an empty config folder")

        answer = call("providers")
        check(answer["ok"], f"providers failed: {answer!r}")
        check_equal(len(answer["value"]), 22, "number of provider presets")
        check_equal(answer["value"][0]["id"], "ours", "first provider preset")

        rejected(call("list_accounts2"), "Command list_accounts2 not found", "list_accounts2")
        rejected(call("List_accounts"), "Command List_accounts not found", "List_accounts")
        answer = call("guess_settings", {})
        check(not answer["ok"] and answer["type"] == "string", f"guess_settings with {{}} resolved: {answer!r}")
        check(answer["error"].startswith("invalid args `email` for command `guess_settings`"),
              f"guess_settings with {{}}: {answer['error']!r}")
        rejected(call("plugin:opener|open_path", {"path": "/tmp"}),
                 "plugin command not allowed: plugin:opener|open_path", "plugin:opener|open_path")
        # invoke without arguments sends {}.
        answer = driver.execute_async_script(
            "const done = arguments[0]; window.__QUILLERY__.core.invoke('list_accounts')"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));")
        check_equal(answer, {"ok": True, "value": []}, "invoke without arguments")

        # Commands that run as tasks answer from a worker thread; without an account
        # they can only fail, with one line of text.
        for name in ["folders", "unread", "run_due"]:
            answer = call(name, {})
            check(not answer["ok"] and answer["type"] == "string" and answer["error"]
                  and "\n" not in answer["error"], f"{name} without arguments: {answer!r}")

        # Several calls in flight at once each get their own answer.
        answers = driver.execute_async_script("""
            const done = arguments[0];
            const names = ['providers', 'nope1', 'list_accounts', 'nope2', 'plugin:x'];
            Promise.allSettled(names.map(n => window.__QUILLERY__.core.invoke(n, {})))
              .then(r => done(r.map(x => x.status === 'fulfilled' ? (Array.isArray(x.value) ? x.value.length : x.value)
                                                                  : x.reason)));
        """)
        check_equal(answers, [22, "Command nope1 not found", 0, "Command nope2 not found",
                              "plugin command not allowed: plugin:x"], "calls in flight together")

        # Malformed messages straight to the handler get an error answer, never a crash.
        for message, text in [(42, "invalid bridge message: not a JSON text"),
                              ("not json", "invalid bridge message: not a JSON text"),
                              ('{"cmd":5}', "invalid bridge message: the command name is missing or not a string"),
                              ('{"cmd":"providers","args":[1]}',
                               "invalid bridge message: the arguments of providers are not a JSON object"),
                              # A well-formed message without the page's mark runs no command
                              # (the arguments' text reaching the command unchanged is a unit test).
                              ('{"cmd":"save_account","args":{"input":{"imap_port":1,"imap_port":2},"password":""}}',
                               "command not allowed from this document: save_account"),
                              ('{"cmd":"providers","args":{"x":' + "[" * 200000 + "}}",
                               "invalid bridge message: recursion limit exceeded")]:
            raw = driver.execute_async_script(POST_RAW, message)
            check_equal(raw["settled"], "resolved", f"raw message {message!r}")
            check_equal(raw["reply"], '{"ok":false,"error":' + json_text(text) + "}", f"raw message {message!r}")
        check(call("list_accounts")["ok"], "the bridge stopped working after malformed messages")

        # Arguments that cannot be sent are refused in the page.
        answer = driver.execute_async_script(
            "const done = arguments[0]; const a = {}; a.self = a;"
            "window.__QUILLERY__.core.invoke('providers', a)"
            ".then(v => done({ok: true}), e => done({ok: false, error: e, type: typeof e}));")
        check(not answer["ok"] and answer["type"] == "string"
              and answer["error"].startswith("the arguments of providers cannot be sent"),
              f"circular arguments: {answer!r}")

        # The opener's part of the global object.
        kinds = driver.execute_script(
            "const o = window.__QUILLERY__.opener;"
            "return o && [typeof o.openPath, typeof o.openUrl, typeof o.revealItemInDir];")
        check_equal(kinds, ["function"] * 3, "the opener's functions")
        answer = driver.execute_async_script(
            "const done = arguments[0]; window.__QUILLERY__.opener.revealItemInDir('/tmp/x')"
            ".then(() => done('resolved'), e => done(e));")
        check_equal(answer, 'plugin:opener|reveal_item_in_dir refused: "/tmp/x" does not exist', "revealItemInDir")

        # The assets as the page fetches them: exact bytes, type and policy; exact keys only.
        for key, (name, ctype) in ASSETS.items():
            got = driver.execute_async_script(FETCH, key)
            check("error" not in got, f"fetch {key}: {got!r}")
            check_equal(got["status"], 200, f"status of {key}")
            check_equal(got["type"], ctype, f"Content-Type of {key}")
            check_equal(got["csp"], CSP, f"Content-Security-Policy of {key}")
            with open(os.path.join(args.ui, name), encoding="utf-8") as f:
                check(got["body"] == f.read(), f"{key} does not serve ui/{name}")
        for key in ["/missing.js", "/INDEX.html", "/index.html/"]:
            got = driver.execute_async_script(FETCH, key)
            check_equal(got.get("status"), 404, f"status of {key}")
            check_equal(got.get("csp"), CSP, f"Content-Security-Policy of the 404 for {key}")

        # The policy is in force: inline scripts, inline handlers and other origins' scripts do not run.
        Recorder.requests.clear()
        got = driver.execute_async_script(VIOLATIONS % """
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            finish({ran: window.__inlineRan === true});
        """, "inline script")
        check(not got["ran"], "an inline script ran")
        check(any(v["directive"] in ("script-src", "script-src-elem") for v in got["violations"]),
              f"no policy report for the inline script: {got!r}")

        got = driver.execute_async_script(VIOLATIONS % """
            const d = document.createElement('div');
            d.id = 'inline-handler';
            d.setAttribute('onclick', 'window.__handlerRan = true;');
            d.textContent = 'click';
            document.body.appendChild(d);
            d.click();
            finish({ran: window.__handlerRan === true});
        """, "inline handler")
        check(not got["ran"], "an inline event handler ran")
        check(any(v["directive"] in ("script-src", "script-src-attr") for v in got["violations"]),
              f"no policy report for the inline handler: {got!r}")
        driver.find_element(By.ID, "inline-handler").click()  # a real click, too
        check(not driver.execute_script("return window.__handlerRan === true;"), "an inline handler ran on a click")

        got = driver.execute_async_script(VIOLATIONS % ("""
            const s = document.createElement('script');
            s.src = '%s/evil.js';
            s.onerror = () => finish({ran: window.__evilRan === true, error: true});
            s.onload = () => finish({ran: window.__evilRan === true, error: false});
            document.head.appendChild(s);
        """ % other), "script from another origin")
        check(not got["ran"] and got["error"], f"a script from another origin loaded: {got!r}")
        check(any(v["directive"] in ("script-src", "script-src-elem") and v["blocked"].startswith(other)
                  for v in got["violations"]), f"no policy report for the other origin's script: {got!r}")

        got = driver.execute_async_script(VIOLATIONS % ("""
            const i = new Image();
            i.onload = () => finish({loaded: true});
            i.onerror = () => finish({loaded: false});
            i.src = '%s/pixel.png';
        """ % other), "image from another origin")
        check(got["loaded"], f"an image over http did not load: {got!r}")

        got = driver.execute_async_script(VIOLATIONS % ("""
            const f = document.createElement('iframe');
            f.src = '%s/framed.html';
            document.body.appendChild(f);
            const g = document.createElement('iframe');
            g.srcdoc = '<p id="inside">text frame</p>';
            g.onload = () => finish({srcdoc: !!(g.contentDocument && g.contentDocument.getElementById('inside'))});
            document.body.appendChild(g);
        """ % other), "frames")
        check(got["srcdoc"], f"a frame filled from a text did not load: {got!r}")
        check(any(v["directive"] == "frame-src" and v["blocked"].startswith(other) for v in got["violations"]),
              f"no policy report for a frame from another origin: {got!r}")
        time.sleep(0.3)
        check_equal([p for p in Recorder.requests if not p.startswith("/pixel.png")], [],
                    "requests that reached the other origin")

        # Links: a click on a web link that would open a new browsing context goes to
        # the opener instead (the shell's script prevents it before the page's
        # listener sees it); other schemes, a mail address among them, are left alone.
        driver.execute_script("""
            const mk = (id, href, target) => {
              const a = document.createElement('a');
              a.id = id; a.href = href; a.textContent = id; a.style.display = 'block';
              if (target) a.target = target;
              document.body.appendChild(a);
            };
            mk('blank-link', arguments[0] + '/blank.html', '_blank');
            mk('plain-link', arguments[0] + '/plain.html', '');
            mk('blank-ftp', 'ftp://127.0.0.1/x', '_blank');
            mk('blank-mail', 'mailto:someone@example.org', '_blank');
            window.__clicks = [];
            window.addEventListener('click', e => {
              const a = e.target.closest('a');
              window.__clicks.push([a ? a.id : '', e.defaultPrevented]);
              // Links the shell leaves alone: keep them from navigating.
              if (a && !e.defaultPrevented) e.preventDefault();
            });
        """, other)
        Recorder.requests.clear()
        driver.find_element(By.ID, "blank-link").click()
        driver.find_element(By.ID, "blank-ftp").click()
        driver.find_element(By.ID, "blank-mail").click()
        driver.find_element(By.ID, "plain-link").click()
        for key in (Keys.CONTROL, Keys.SHIFT):
            ActionChains(driver).key_down(key).click(driver.find_element(By.ID, "plain-link")).key_up(key).perform()
        driver.execute_script("const b = document.createElement('base'); b.target = '_blank'; b.id = 'base';"
                              "document.head.appendChild(b);")
        driver.find_element(By.ID, "plain-link").click()
        driver.execute_script("document.getElementById('base').remove();")
        time.sleep(0.5)
        check_equal(driver.current_url, PAGE, "address after clicking links to another origin")
        clicks = driver.execute_script("return window.__clicks;")
        check_equal(clicks, [["blank-link", True], ["blank-ftp", False], ["blank-mail", False],
                             ["plain-link", False], ["plain-link", True], ["plain-link", True],
                             ["plain-link", True]],
                    "links seen by the page (id, taken by the shell)")

        # A plain click on a link to another origin is refused by the shell.
        driver.execute_script("window.__clicks = null;")
        driver.find_element(By.ID, "plain-link").click()
        time.sleep(0.5)
        check_equal(driver.current_url, PAGE, "address after a plain click on a link to another origin")

        # The main frame refuses to leave the program's page.
        for target in [other + "/away.html", "quillery://other/index.html", "data:text/html,<p>x</p>",
                       "file:///etc/hostname"]:
            driver.execute_script("setTimeout(() => { window.location.href = arguments[0]; }, 0);", target)
            time.sleep(0.5)
            check_equal(driver.current_url, PAGE, f"address after navigating to {target}")
        check(driver.execute_script("return !!document.getElementById('blank-link');"),
              "the page was reloaded or replaced")
        check_equal(Recorder.requests, [], "requests that reached the other origin")

        # Empty documents, which frames may show, bring the main frame back to the page.
        for target in ["about:blank", "about:srcdoc"]:
            driver.execute_script("window.__marker = 1; setTimeout(() => { window.location.href = arguments[0]; }, 0);",
                                  target)
            time.sleep(0.3)
            wait_for(lambda: driver.current_url == PAGE
                     and driver.execute_script("return document.readyState === 'complete' && !window.__marker;"),
                     5, f"the page to come back after navigating to {target}")
            check(call("list_accounts")["ok"], f"the bridge does not work after navigating to {target}")
    finally:
        browsers = children_running(service.process.pid, args.binary) if service.process else []
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        try:
            service.stop()
        except Exception:
            pass
        server.shutdown()
        # The program ends with its session; nothing may be left behind.
        left = [pid for pid in browsers
                if not wait_until(lambda: process_state(pid) in (None, "Z"), 3)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    check_equal(len(browsers), 1, "programs started by WebKitWebDriver")
    check_equal(left, [], "programs still running after the session ended")


def test_automation_off(args, tmp):
    """Without QUILLERY_AUTOMATION exactly "1" the program accepts no WebDriver session."""
    need_display()
    from selenium import webdriver
    from selenium.common.exceptions import SessionNotCreatedException

    for value in (None, "true"):
        home = os.path.join(tmp, f"home-{value}")
        env = private_env(home)
        if value is not None:
            env["QUILLERY_AUTOMATION"] = value
        service, options = driver_service(args, env, tmp)
        driver = None
        try:
            start_service(service, os.path.join(tmp, "webdriver.log"))
            try:
                driver = webdriver.Remote(command_executor=service.service_url, options=options)
            except SessionNotCreatedException:
                pass
            check(driver is None, f"a WebDriver session was created with QUILLERY_AUTOMATION={value!r}")
        finally:
            if driver is not None:
                driver.quit()
            service.stop()
            for pid in programs_with_home(args.binary, home):
                os.kill(pid, signal.SIGKILL)


def programs_with_home(binary, home):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != binary:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def process_state(pid):
    """The state letter of a process ('Z' for a zombie), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def children_running(parent, binary):
    """Pids of parent's child processes that run binary."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent and os.readlink(f"/proc/{entry}/exe") == binary:
                pids.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return pids


def remove_tree(path):
    """Removes a temp folder; a web process that is just ending may still write into it."""
    for _ in range(20):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.25)
    print(f"warning: could not remove {path}", flush=True)


def json_text(text):
    import json
    return json.dumps(text, ensure_ascii=False, separators=(",", ":"))


PARTS = {"no_display": test_no_display, "window": test_window, "page": test_page,
         "automation_off": test_automation_off}


# The screen of each page test's own X server: room for the largest window size shot.
PAGE_SCREEN = "1920x1200"
# What the page tests against the fixture's servers need of their environment.
FIXTURE_VARS = ("DISPLAY", "DC_DIR", "DC_IMAPS", "QUILLERY_TEST_CA", "DBUS_SESSION_BUS_ADDRESS")


def page_main(parts, name, needs=(), fixtures=True):
    """The command line of every page test file: --binary, --ui and --only (given
    again for more parts); the tests against the fixture's servers (`fixtures`)
    also take --shots, need the fixture's variables (and `needs`) and run on an X
    server of their own, so that their screenshots show only their window while
    other tests run beside them. The others use DISPLAY as they find it. Without a
    session bus, GLib would autolaunch one that outlives the test: the run gets a
    private one instead."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the quillery program")
    parser.add_argument("--ui", required=True, help="the ui/ folder the program was built from")
    if fixtures:
        parser.add_argument("--shots", required=True, help="folder for the screenshots")
    parser.add_argument("--only", choices=sorted(parts), action="append", help="run only these parts")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.ui = os.path.abspath(args.ui)
    if fixtures:
        args.shots = os.path.abspath(args.shots)
        for var in FIXTURE_VARS + tuple(needs):
            if not os.environ.get(var):
                print(f"FAIL: {var} is not set: run under tests/fixtures/with-fixtures.sh", flush=True)
                return 1
    with contextlib.ExitStack() as stack:
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") and shutil.which("dbus-daemon"):
            stack.enter_context(session_bus())
        if fixtures:
            stack.enter_context(own_display(PAGE_SCREEN))
        return run_parts(args, parts, name)


@contextlib.contextmanager
def session_bus():
    """A session bus of the run's own (DBUS_SESSION_BUS_ADDRESS names it meanwhile)."""
    log = tempfile.TemporaryFile()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    try:
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = first_line(bus.stdout, bus, "the session bus", log).strip()
        yield
    finally:
        os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
        bus.terminate()
        bus.wait(timeout=10)
        log.close()


@contextlib.contextmanager
def own_display(size="1280x900"):
    """An X server of this test's own (DISPLAY names it meanwhile): the real pointer a
    test moves, and the pictures it takes of its window, must not meet the windows of
    tests running beside it on a shared display."""
    read, write = os.pipe()
    log = tempfile.TemporaryFile()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=log)
    os.close(write)
    try:
        with os.fdopen(read, "rb") as f:
            number = first_line(f, xvfb, "the test's own Xvfb", log).strip()
        check(number, "the test's own Xvfb did not start")
        saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = ":" + number
        try:
            yield
        finally:
            if saved is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = saved
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        log.close()


def grab_window(display, rect, path):
    """Writes what the screen of `display` shows inside rect (x, y, width and height,
    as WebDriver gives a window's) to path as PNG: the picture as drawn on the X
    server, without asking the web view for a snapshot."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    opened = Gdk.Display.open(display)
    check(opened is not None, f"cannot open the X display {display}")
    try:
        root = opened.get_default_screen().get_root_window()
        x, y = max(0, rect["x"]), max(0, rect["y"])
        width = min(rect["width"], root.get_width() - x)
        height = min(rect["height"], root.get_height() - y)
        check(width > 0 and height > 0, f"the window {rect} is off the screen")
        picture = Gdk.pixbuf_get_from_window(root, x, y, width, height)
        check(picture is not None, "the screen could not be read")
        picture.savev(path, "png", [], [])
    finally:
        opened.close()


class XInput:
    """Real pointer clicks and key presses (XTEST) into the window wid. GTK reads
    the pointer through XInput 2, so events sent with XSendEvent would not do."""

    def __init__(self, wid):
        self.c = ctypes
        self.x11 = x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xtst = xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                              ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = x11.XOpenDisplay(None)
        check(self.display, "cannot open the X display")
        self.wid = int(wid, 16)
        x11.XRaiseWindow(self.display, self.wid)
        x11.XSync(self.display, 0)

    def click(self, x, y, button=1):
        c, x11, xtst, d = self.c, self.x11, self.xtst, self.display
        rx, ry, child = c.c_int(), c.c_int(), c.c_ulong()
        x11.XTranslateCoordinates(d, self.wid, x11.XDefaultRootWindow(d), x, y, c.byref(rx), c.byref(ry),
                                  c.byref(child))
        xtst.XTestFakeMotionEvent(d, -1, rx.value, ry.value, 0)
        x11.XSync(d, 0)
        time.sleep(0.2)
        xtst.XTestFakeButtonEvent(d, button, 1, 0)
        x11.XSync(d, 0)
        time.sleep(0.05)
        xtst.XTestFakeButtonEvent(d, button, 0, 0)
        x11.XSync(d, 0)

    def key(self, keysym):
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        check(code, f"no key code for the key symbol {keysym:#x}")
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.x11.XSync(self.display, 0)
        time.sleep(0.05)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def run_parts(args, parts=None, label="e2e", notes=lambda: []):
    """Runs the chosen parts (all by default), each in a temporary folder of its own;
    a failure shows the tail of every quillery.log and webdriver.log found there.
    notes() gives lines to print before the verdict."""
    parts = PARTS if parts is None else parts
    failed = []
    for name in args.only or list(parts):
        tmp = tempfile.mkdtemp(prefix=f"quillery-{label}-{name}-")
        started = time.monotonic()
        try:
            parts[name](args, tmp)
            print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:
            failed.append(name)
            print(f"FAIL {name} ({time.monotonic() - started:.1f} s): {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
            for root, _, files in os.walk(tmp):
                for log in sorted(files):
                    if log not in ("quillery.log", "webdriver.log"):
                        continue
                    with open(os.path.join(root, log), errors="replace") as f:
                        tail = f.read()[-3000:]
                    if tail.strip():
                        print(f"--- {os.path.join(root, log)} ---\n{tail}", flush=True)
        finally:
            remove_tree(tmp)
    for line in notes():
        print(line)
    if failed:
        print(f"{label}: FAILED ({', '.join(failed)})")
        return 1
    print(f"{label}: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(page_main(PARTS, "e2e", fixtures=False))
