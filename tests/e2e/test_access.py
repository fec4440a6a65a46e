#!/usr/bin/python3
"""The access rules of the plugin commands and the opener, in the real window.

  rules     allowed and refused plugin calls from the page; the answers of the
            application's and the window's queries; a second window, a sandboxed
            frame and a forged page mark are refused
  open_url  addresses within the scopes are launched (through GIO's default
            handler, here a recorder) and nothing else is: javascript:, file:,
            data:, tel:, a scheme behind white space or in mixed case, a newline
  reveal    files below Downloads are shown through org.freedesktop.FileManager1
            (a recording service on a private bus), else their folder is opened;
            ../ escapes, links out of Downloads and paths outside are refused
  frames    only the program's top document gets answers: the message's frame,
            a script-capable sandboxed frame and a same-origin frame are refused
            every command and cannot reach the page; the message's body shows and
            its links still work
  menu      a right click shows no engine menu (no popup window appears), while
            the page still gets its contextmenu events

Nothing real opens: GIO's default programs point at a recorder and the session
bus is the test's own. Run with Debian's /usr/bin/python3; DISPLAY must name an X
server (scripts/test starts Xvfb).

    /usr/bin/python3 tests/e2e/test_access.py --binary build/quillery --ui ui [--only PART]
"""

import contextlib
import os
import re
import signal
import subprocess
import sys
import time

import opener_env
import test_page as tp
from startup import STARTUP, start_service
from test_page import Failure, check, check_equal, own_display, page_main, wait_for

PAGE = tp.PAGE


@contextlib.contextmanager
def session(args, tmp, with_file_manager=False):
    """The program under WebKitWebDriver with the page loaded, a recorder for
    launches and a private bus. Yields (driver, call, record, env, bus address);
    call.pids holds the process ids of the program."""
    tp.need_display()
    from selenium import webdriver
    from selenium.webdriver.common.by import By

    env = tp.private_env(os.path.join(tmp, "home"))
    env["QUILLERY_AUTOMATION"] = "1"
    record = opener_env.install_recorder(env, tmp)
    bus, address = opener_env.private_bus(tmp)
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    service, options = tp.driver_service(args, env, tmp)
    driver = None
    browsers = []
    try:
        start_service(service, os.path.join(tmp, "webdriver.log"))
        driver = webdriver.Remote(command_executor=service.service_url, options=options)
        browsers = tp.children_running(service.process.pid, args.binary)
        driver.set_script_timeout(15)
        driver.set_page_load_timeout(STARTUP)
        driver.get(PAGE)
        check_equal(driver.current_url, PAGE, "address of the page")
        # The page's own script ran: the welcome text names the maker's domains.
        wait_for(lambda: driver.find_element(By.ID, "our-domains").text, STARTUP, "the page's script")

        def call(cmd, cmd_args=None):
            return driver.execute_async_script(tp.CALL, cmd, {} if cmd_args is None else cmd_args)
        call.pids = browsers

        yield driver, call, record, env, address
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        try:
            service.stop()
        except Exception:
            pass
        for pid in browsers:
            if not tp.wait_until(lambda: tp.process_state(pid) in (None, "Z"), 3):
                os.kill(pid, signal.SIGKILL)
        bus.terminate()
        bus.wait(timeout=10)


def ok(answer, value, what):
    check(answer["ok"], f"{what} was refused: {answer!r}")
    check_equal(answer["value"], value, what)


def refused(answer, text, what):
    check(not answer["ok"], f"{what} was allowed: {answer!r}")
    check_equal(answer["type"], "string", f"{what}: type of the refusal")
    check_equal(answer["error"], text, what)


def settle(record, count, what):
    """Waits until count launches are recorded, then a little longer for strays."""
    wait_for(lambda: len(opener_env.launched(record)) >= count, 10, what)
    time.sleep(0.7)
    return opener_env.launched(record)


# ---- rules ----

def test_rules(args, tmp):
    with session(args, tmp) as (driver, call, record, env, _):
        # The application's and the window's queries answer from the program itself.
        ok(call("plugin:app|name"), "Quillery", "app name")
        ok(call("plugin:app|version"), "0.1.2", "app version")
        ok(call("plugin:app|identifier"), "com.fernwick.quillery", "app identifier")
        toolkit = call("plugin:app|toolkit_version")
        check(toolkit["ok"] and toolkit["value"].count(".") == 2, f"toolkit version: {toolkit!r}")
        ok(call("plugin:app|bundle_type"), None, "bundle type")
        ok(call("plugin:window|title"), "Quillery", "window title")
        ok(call("plugin:window|title", {"label": "main"}), "Quillery", "window title by label")
        ok(call("plugin:window|get_all_windows"), ["main"], "window labels")
        scale = call("plugin:window|scale_factor")
        check(scale["ok"] and scale["value"] >= 1, f"scale factor: {scale!r}")
        ok(call("plugin:window|inner_size"), {"width": int(1280 * scale["value"]), "height": int(800 * scale["value"])},
           "inner size")
        for query, value in [("is_resizable", True), ("is_maximizable", True), ("is_closable", True),
                             ("is_decorated", True), ("is_visible", True), ("is_fullscreen", False),
                             ("is_minimized", False), ("is_enabled", True)]:
            ok(call(f"plugin:window|{query}"), value, query)
        refused(call("plugin:window|title", {"label": "other"}), 'window not found: "other"', "title of no window")

        # Operations on path texts, and the desktop's folders.
        home = env["HOME"]
        for cmd, cmd_args, value in [
                ("join", {"paths": ["/a", "b", "../c"]}, "/a/c"),
                ("join", {"paths": ["a", "/b"]}, "/b"),
                ("resolve", {"paths": ["/x", "y", "."]}, "/x/y"),
                ("normalize", {"path": "/a/./b/../c/"}, "/a/c"),
                ("dirname", {"path": "/a/b/c.txt"}, "/a/b"),
                ("extname", {"path": "/a/b/c.tar.gz"}, "gz"),
                ("basename", {"path": "/a/b/c.txt"}, "c.txt"),
                ("basename", {"path": "/a/b/c.txt", "ext": "txt"}, "c"),
                ("is_absolute", {"path": "/a"}, True),
                ("is_absolute", {"path": "a/b"}, False),
                ("resolve_directory", {"directory": 7}, os.path.join(home, "Downloads")),
                ("resolve_directory", {"directory": 21, "path": "x/../y"}, os.path.join(home, "y")),
                ("resolve_directory", {"directory": 14}, os.path.join(env["XDG_DATA_HOME"], "com.fernwick.quillery"))]:
            ok(call(f"plugin:path|{cmd}", cmd_args), value, f"path {cmd} {cmd_args!r}")
        for cmd, cmd_args, text in [
                ("dirname", {"path": "/"}, 'plugin:path|dirname: "/" has no parent folder'),
                ("extname", {"path": "/a/b"}, 'plugin:path|extname: "/a/b" has no extension'),
                ("join", {"paths": ["a", 1]}, "invalid args `paths` for command `join`: expected a list of strings"),
                ("normalize", {}, "invalid args `path` for command `normalize`: expected a string"),
                ("resolve_directory", {"directory": 11}, "plugin:path|resolve_directory: this system has no folder 11")]:
            refused(call(f"plugin:path|{cmd}", cmd_args), text, f"path {cmd} {cmd_args!r}")

        # Allowed commands this system has nothing for; commands outside the table.
        for cmd in ["plugin:menu|new", "plugin:tray|new", "plugin:image|size", "plugin:event|listen",
                    "plugin:webview|get_all_webviews", "plugin:window|current_monitor",
                    "plugin:resources|close", "plugin:app|register_listener"]:
            refused(call(cmd), f"not supported on this system: {cmd}", cmd)
        for cmd in ["plugin:opener|open_path", "plugin:app|exit", "plugin:app|app_hide", "plugin:webview|print",
                    "plugin:window|close", "plugin:window|set_title", "plugin:window|toggle_maximize",
                    "plugin:opener|Open_url", "plugin:x", "plugin:"]:
            refused(call(cmd), f"plugin command not allowed: {cmd}", cmd)
        # The opener's own script offers open_path; the rules refuse it.
        answer = driver.execute_async_script(
            "const done = arguments[0]; window.__QUILLERY__.opener.openPath('/tmp')"
            ".then(() => done('resolved'), e => done(e));")
        check_equal(answer, "plugin command not allowed: plugin:opener|open_path", "openPath")

        # Messages straight to the bridge, without the page's mark or with a forged
        # one, are not from the program's page: plugin commands are refused, the
        # program's own commands still answer.
        for message in ['{"cmd":"plugin:app|name","args":{}}',
                        '{"cmd":"plugin:app|name","args":{},"page":"0123456789abcdef0123456789abcdef"}',
                        '{"cmd":"plugin:app|name","args":{},"page":""}',
                        '{"cmd":"plugin:app|name","args":{},"page":7}']:
            raw = driver.execute_async_script(tp.POST_RAW, message)
            check_equal(raw["reply"], '{"ok":false,"error":"plugin command not allowed from this document: '
                        'plugin:app|name"}', f"raw message {message}")
        # Nor the program's own commands.
        for message in ['{"cmd":"list_accounts","args":{}}',
                        '{"cmd":"list_accounts","args":{},"page":"0123456789abcdef0123456789abcdef"}']:
            raw = driver.execute_async_script(tp.POST_RAW, message)
            check_equal(raw["reply"], '{"ok":false,"error":"command not allowed from this document: list_accounts"}',
                        f"raw message {message}")
        ok(call("list_accounts"), [], "list_accounts through the page's bridge")

        # A sandboxed frame has no bridge script of its own, and its direct messages
        # are refused, even for a command that would open an allowed address.
        driver.execute_async_script("""
            const done = arguments[0];
            const f = document.createElement('iframe');
            f.id = 'boxed'; f.setAttribute('sandbox', 'allow-scripts');
            f.srcdoc = '<p>boxed</p>';
            f.onload = () => done();
            document.body.appendChild(f);
        """)
        driver.switch_to.frame(driver.find_element("id", "boxed"))
        check_equal(driver.execute_script("return typeof window.__QUILLERY__;"), "undefined",
                    "the bridge script in a sandboxed frame")
        check_equal(driver.execute_script("return window.origin;"), "null", "origin of the sandboxed frame")
        for message in ['{"cmd":"plugin:opener|open_url","args":{"url":"https://127.0.0.1/from-frame"}}',
                        '{"cmd":"plugin:app|name","args":{}}']:
            raw = driver.execute_async_script(tp.POST_RAW, message)
            check_equal(raw["settled"], "resolved", f"from the frame: {message}")
            check(raw["reply"].startswith('{"ok":false,"error":"plugin command not allowed from this document: '),
                  f"a sandboxed frame's call was not refused: {raw!r}")
        raw = driver.execute_async_script(tp.POST_RAW, '{"cmd":"list_accounts","args":{}}')
        check_equal(raw["reply"], '{"ok":false,"error":"command not allowed from this document: list_accounts"}',
                    "list_accounts from the sandboxed frame")
        driver.switch_to.default_content()

        # A second window is not "main": the rules name no other window.
        first = driver.current_window_handle
        driver.switch_to.new_window("window")
        driver.get(PAGE)
        wait_for(lambda: driver.execute_script("return !!(window.__QUILLERY__ && document.readyState === 'complete');"),
                 10, "the page in the second window")
        refused(call("plugin:app|name"), 'plugin command not allowed from the window "automation-1": plugin:app|name',
                "app name from a second window")
        refused(call("plugin:opener|open_url", {"url": "https://127.0.0.1/second"}),
                'plugin command not allowed from the window "automation-1": plugin:opener|open_url',
                "open_url from a second window")
        ok(call("list_accounts"), [], "list_accounts from a second window")
        driver.close()
        driver.switch_to.window(first)
        ok(call("plugin:window|get_all_windows"), ["main"], "window labels after the second window closed")
        ok(call("plugin:app|name"), "Quillery", "app name from main again")

        time.sleep(0.5)
        check_equal(opener_env.launched(record), [], "launches")


# ---- open_url ----

def test_open_url(args, tmp):
    with session(args, tmp) as (driver, call, record, env, _):
        prefix = "plugin:opener|open_url refused: "
        allowed = [
            ("https://127.0.0.1/a?b=1#c", "https://127.0.0.1/a?b=1#c"),
            ("http://127.0.0.1:9/x", "http://127.0.0.1:9/x"),
            ("mailto:someone@example.org?subject=Hi%20there", "mailto:someone@example.org?subject=Hi%20there"),
            ("HTTPS://127.0.0.1/Mixed", "https://127.0.0.1/Mixed"),
            ("https://127.0.0.1/Stra\u00dfe", "https://127.0.0.1/Stra%C3%9Fe"),
        ]
        outside = "the address {} is outside the allowed addresses"
        refusals = [
            ("javascript:alert(1)", outside.format('"javascript:alert(1)"')),
            ("JaVaScRiPt:alert(1)", outside.format('"javascript:alert(1)"')),
            ("file:///etc/passwd", outside.format('"file:///etc/passwd"')),
            ("data:text/html,<script>alert(1)</script>", outside.format('"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E"')),
            ("tel:+15551234", outside.format('"tel:+15551234"')),
            ("ftp://127.0.0.1/x", outside.format('"ftp://127.0.0.1/x"')),
            ("vbscript:msgbox", outside.format('"vbscript:msgbox"')),
            ("  javascript:alert(1)", "the address holds white space or a control character"),
            ("\thttps://127.0.0.1/", "the address holds white space or a control character"),
            ("https://127.0.0.1/\n", "the address holds white space or a control character"),
            ("https://127.0.0.1/a\nb", "the address holds white space or a control character"),
            ("java\nscript:alert(1)", "the address holds white space or a control character"),
            ("https://127.0.0.1/\u00a0", "the address holds white space or a control character"),
            ("https://127.0.0.1/\u202e", "the address holds white space or a control character"),
            ("https://", "the address has no host"),
            ("http://trusted.example%40evil.example/path", "the host holds a percent escape"),
            ("", "the address is empty"),
        ]
        answers = []
        for raw, _ in allowed:
            answers.append((raw, call("plugin:opener|open_url", {"url": raw})))
        for raw, text in refusals:
            refused(call("plugin:opener|open_url", {"url": raw}), prefix + text, f"open_url {raw!r}")
        answer = call("plugin:opener|open_url", {"url": "not an address"})
        check(not answer["ok"] and answer["error"].startswith(prefix), f"open_url of words: {answer!r}")
        refused(call("plugin:opener|open_url", {"url": "https://127.0.0.1/", "with": "firefox"}),
                prefix + "opening with a chosen program is not supported", "open_url with a program")
        refused(call("plugin:opener|open_url", {}), "invalid args `url` for command `open_url`: expected a string",
                "open_url without url")
        refused(call("plugin:opener|open_url", {"url": ["https://127.0.0.1/"]}),
                "invalid args `url` for command `open_url`: expected a string", "open_url with a list")
        for raw, answer in answers:
            ok(answer, None, f"open_url {raw!r}")

        # Exactly the allowed addresses, normalised (the recorders may finish in any order).
        got = settle(record, len(allowed), "the allowed addresses to be launched")
        check_equal(sorted(got), sorted([n] for _, n in allowed), "what was launched")

        # The page's link interception goes the same way.
        driver.execute_script("""
            const mk = (id, href) => {
              const a = document.createElement('a');
              a.id = id; a.href = href; a.target = '_blank'; a.textContent = id; a.style.display = 'block';
              document.body.appendChild(a);
            };
            mk('web', 'https://127.0.0.1/clicked');
            mk('phone', 'tel:+15550000');
        """)
        driver.find_element("id", "web").click()
        driver.find_element("id", "phone").click()
        got = settle(record, len(allowed) + 1, "the clicked link to be launched")
        check_equal(got[len(allowed):], [["https://127.0.0.1/clicked"]], "what the link clicks launched")
        check_equal(driver.current_url, PAGE, "address after the clicks")


# ---- reveal ----

def test_reveal(args, tmp):
    with session(args, tmp) as (driver, call, record, env, address):
        home = env["HOME"]
        downloads = os.path.join(home, "Downloads")
        os.makedirs(os.path.join(downloads, "sub"))
        for name in ("report.pdf", "sub/b.txt", "two words.txt"):
            with open(os.path.join(downloads, name), "w") as f:
                f.write("x")
        with open(os.path.join(home, "outside.txt"), "w") as f:
            f.write("x")
        os.symlink(os.path.join(home, "outside.txt"), os.path.join(downloads, "link.txt"))
        os.symlink(home, os.path.join(downloads, "up"))
        real_downloads = os.path.realpath(downloads)

        def reveal(paths):
            return call("plugin:opener|reveal_item_in_dir", {"paths": paths})

        prefix = "plugin:opener|reveal_item_in_dir refused: "
        outside = os.path.realpath(os.path.join(home, "outside.txt"))
        refusals = [
            ([downloads + "/../outside.txt"], f'"{outside}" is not inside the Downloads folder'),
            ([downloads + "/sub/../../outside.txt"], f'"{outside}" is not inside the Downloads folder'),
            ([downloads + "/link.txt"], f'"{outside}" is not inside the Downloads folder'),
            ([downloads + "/up/outside.txt"], f'"{outside}" is not inside the Downloads folder'),
            (["/etc/hostname"], '"/etc/hostname" is not inside the Downloads folder'),
            ([downloads], f'"{real_downloads}" is not inside the Downloads folder'),
            ([downloads + "/report.pdf", "/etc/hostname"], '"/etc/hostname" is not inside the Downloads folder'),
            (["Downloads/report.pdf"], '"Downloads/report.pdf" is not a full path'),
            ([downloads + "/missing.pdf"], f'"{downloads}/missing.pdf" does not exist'),
            ([], "the list of paths is empty"),
            ("/etc/hostname", "expected a list of paths"),
            ([5], "expected a list of paths"),
        ]
        with contextlib.ExitStack() as stack:
            fm_record = os.path.join(tmp, "file-manager.jsonl")
            fm = opener_env.file_manager(address, fm_record)
            stack.callback(lambda: (fm.kill(), fm.wait()))

            for paths, text in refusals:
                refused(reveal(paths), prefix + text, f"reveal {paths!r}")
            refused(call("plugin:opener|reveal_item_in_dir", {}),
                    "invalid args `paths` for command `reveal_item_in_dir`: expected a list of paths", "no paths")
            check(not os.path.exists(fm_record), f"the file manager was called: {opener_env.launched(fm_record)!r}")

            ok(reveal([downloads + "/report.pdf"]), None, "reveal a saved file")
            ok(reveal([downloads + "/sub/../two words.txt", downloads + "/sub/b.txt"]), None, "reveal two files")
            # The page's own function sends a single path as a list.
            answer = driver.execute_async_script(
                "const [p, done] = arguments; window.__QUILLERY__.opener.revealItemInDir(p)"
                ".then(v => done({ok: true, value: v}), e => done({ok: false, error: e}));", downloads + "/sub/b.txt")
            check_equal(answer, {"ok": True, "value": None}, "revealItemInDir")
            calls = settle(fm_record, 3, "the file manager's calls")
            base = "file://" + real_downloads
            check_equal(calls, [["ShowItems", [[base + "/report.pdf"], ""]],
                                ["ShowItems", [[base + "/two%20words.txt", base + "/sub/b.txt"], ""]],
                                ["ShowItems", [[base + "/sub/b.txt"], ""]]], "the file manager's calls")

        # Without a file manager on the bus, the folder is opened instead.
        ok(reveal([downloads + "/sub/b.txt"]), None, "reveal without a file manager")
        refused(reveal([downloads + "/link.txt"]), prefix + f'"{outside}" is not inside the Downloads folder',
                "a link out of Downloads without a file manager")
        got = settle(record, 1, "the folder to be opened")
        check_equal(got, [[os.path.join(real_downloads, "sub")]], "what was opened instead")


# ---- frames ----

# Run inside a frame: what its scripts can reach of the bridge and of the page.
FROM_FRAME = """
const done = arguments[0];
const out = {};
try { out.parent = typeof parent.__QUILLERY__; } catch (e) { out.parent = e.name; }
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillery;
if (!handler) { out.handler = 'none'; done(out); return; }
const post = m => handler.postMessage(m).then(r => r, e => 'rejected: ' + e);
Promise.all([post('{"cmd":"list_accounts","args":{}}'),
             post('{"cmd":"plugin:opener|open_url","args":{"url":"https://127.0.0.1/from-frame"}}')])
  .then(([accounts, open]) => { out.handler = [accounts, open]; done(out); });
"""

REFUSED_IN_FRAME = ['{"ok":false,"error":"command not allowed from this document: list_accounts"}',
                    '{"ok":false,"error":"plugin command not allowed from this document: plugin:opener|open_url"}']


def test_frames(args, tmp):
    from selenium.webdriver.common.by import By

    with session(args, tmp) as (driver, call, record, env, _):
        # A message in the reader, drawn by the page's own function.
        driver.execute_script("""
            state.open = {uid: 1, from: {name: 'Ann', email: 'ann@example.org'}, to: [], cc: [],
                          subject: 'Links', date: 0, has_remote_images: false, attachments: [],
                          html: '<p id="text">Hello</p><p><a id="web" href="https://127.0.0.1/reader-link">web</a></p>' +
                                '<p><a id="mail" href="mailto:bob@example.org?subject=Hi">mail</a></p>' +
                                '<p><a id="other" href="ftp://127.0.0.1/x">ftp</a></p>'};
            renderReader();
        """)
        frame = driver.find_element(By.ID, "r-body")
        # The page cannot look into the message, nor the message into the page.
        check_equal(driver.execute_script("return document.getElementById('r-body').contentDocument === null;"), True,
                    "the message's document seen from the page")
        driver.switch_to.frame(frame)
        wait_for(lambda: driver.find_elements(By.ID, "text"), 5, "the message's body")
        check_equal(driver.find_element(By.ID, "text").text, "Hello", "the message's body")
        check_equal(driver.execute_async_script(FROM_FRAME), {"parent": "SecurityError", "handler": REFUSED_IN_FRAME},
                    "the bridge from the message's frame")

        # Its links still work: a web address goes to the browser, a mail address
        # to compose, any other does nothing.
        driver.find_element(By.ID, "other").click()
        driver.find_element(By.ID, "web").click()
        got = settle(record, 1, "the message's link to be launched")
        check_equal(got, [["https://127.0.0.1/reader-link"]], "what the message's link launched")
        driver.find_element(By.ID, "mail").click()
        driver.switch_to.default_content()
        wait_for(lambda: driver.find_element(By.ID, "toast").is_displayed(), 5, "the toast of the mail link")
        # No account is set up here: compose answers that it needs one.
        check_equal(driver.find_element(By.ID, "toast").text, "Add an account first",
                    "what the mail link did")
        check_equal(driver.current_url, PAGE, "address after the message's links")

        # A frame that may run scripts (sandboxed: an origin of its own), and a frame
        # of the page's own origin: neither gets an answer through its handler.
        for name, sandbox in [("scripted", "allow-scripts"), ("same", None)]:
            driver.execute_async_script("""
                const [name, sandbox, done] = arguments;
                const f = document.createElement('iframe');
                f.id = name;
                if (sandbox !== null) f.setAttribute('sandbox', sandbox);
                f.srcdoc = '<p>framed</p>';
                f.onload = () => done();
                document.body.appendChild(f);
            """, name, sandbox)
            driver.switch_to.frame(driver.find_element(By.ID, name))
            check_equal(driver.execute_script("return typeof window.__QUILLERY__;"), "undefined",
                        f"the bridge script in the frame {name}")
            answer = driver.execute_async_script(FROM_FRAME)
            check_equal(answer["handler"], REFUSED_IN_FRAME, f"the handler from the frame {name}")
            if sandbox is not None:
                check_equal(answer["parent"], "SecurityError", f"the page from the frame {name}")
            driver.switch_to.default_content()

        # The top page's own calls still work.
        ok(call("list_accounts"), [], "list_accounts from the page")
        ok(call("plugin:app|name"), "Quillery", "app name from the page")
        time.sleep(0.5)
        check_equal(opener_env.launched(record), [["https://127.0.0.1/reader-link"]], "launches")


# ---- menu ----

def popup_menus(pid):
    """The shown popup-menu X windows of the process pid."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=10).stdout
    found = []
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
        prop = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID", "_NET_WM_WINDOW_TYPE"], capture_output=True,
                              text=True, timeout=10).stdout
        if not re.search(rf"_NET_WM_PID\(CARDINAL\) = {pid}$", prop, re.M) or "_NET_WM_WINDOW_TYPE_POPUP_MENU" not in prop:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
        if "Map State: IsViewable" in info:
            found.append(wid)
    return found


def test_menu(args, tmp):
    with own_display(), session(args, tmp) as (driver, call, record, env, _):
        check_equal(len(call.pids), 1, "programs started by WebKitWebDriver")
        pid = call.pids[0]
        windows = tp.windows_of(pid)
        check_equal(len(windows), 1, "windows of the program")
        check_equal(popup_menus(pid), [], "menus shown before the right click")
        spot = driver.execute_script("""
            window.menuTargets = [];
            document.addEventListener('contextmenu', e => { window.menuTargets.push(e.target.id); });
            const p = document.createElement('p');
            p.id = 'spot'; p.textContent = 'right-click here';
            p.style.cssText = 'position:fixed;left:600px;top:300px;margin:0;padding:20px;background:#fff;z-index:99';
            document.body.appendChild(p);
            const r = p.getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        """)
        pointer = tp.XInput(windows[0])
        try:
            pointer.click(spot[0], spot[1], button=3)  # a real right click
        finally:
            pointer.close()
        # The page still gets the event it would draw its own menu from.
        wait_for(lambda: driver.execute_script("return window.menuTargets;") == ["spot"], 5,
                 "the page's contextmenu event on the spot clicked")
        time.sleep(1)
        check_equal(popup_menus(pid), [], "menus shown after the right click (the engine's own)")
        check_equal(driver.current_url, PAGE, "address after the right click")


PARTS = {"rules": test_rules, "open_url": test_open_url, "reveal": test_reveal, "frames": test_frames,
         "menu": test_menu}


if __name__ == "__main__":
    sys.exit(page_main(PARTS, "access", fixtures=False))
