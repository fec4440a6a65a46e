#!/usr/bin/python3
"""The reader in the real window, against Dovecot.

  open      a plain, an HTML and a cid-picture message open; the empty and the
            loading state; the plain body follows the dark scheme, HTML mail
            stays on white; screenshots of the reader, light and dark
  pictures  no script of a message runs and no remote picture loads until the
            sender is allowed (a loopback web server counts the requests); an
            upper-case address also shows the banner; allowing a sender lasts
            across a restart and its Remove button in Settings undoes it;
            screenshots of the banner, light and dark
  links     a web link goes to the opener with its address, a mail link opens
            compose for its address, a javascript: link goes nowhere; the
            message's document cannot reach the bridge; after a click into the
            body the page's keys still work
  save      one attachment and Save all land in Downloads and are shown in their
            folder; Save all keeps to the message it started from
  close     the window closed while a large attachment is being written into
            Downloads (under its hidden temporary name): the program ends and
            the file is there whole under its own name, nothing else left
  late      while a message opens the toolbar and the action keys wait; messages
            passed over quickly with the arrows are shown read; an answer for a
            view no longer shown is dropped; a failed Load older can be retried
  keyboard  folders, Starred and rows are reached by Tab and moved through with
            the arrows, with visible focus rings, roles and labels; Escape that
            closes the folder menu leaves the message open

Run under tests/fixtures/with-fixtures.sh (Xvfb, Dovecot, keyring):
    /usr/bin/python3 tests/e2e/test_reader.py --binary build/quillery --ui ui --shots build/ui-shots [--only PART]
"""

import email.utils
import http.server
import os
import sys
import threading
import time
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opener_env  # noqa: E402
import test_page  # noqa: E402
from test_page import check, check_equal, isolated, wait_for  # noqa: E402
from test_ui import (Session, page_main, account_record, fill, imap_login, message_bytes,  # noqa: E402
                     store_password, take_pool_user, wait_rows, write_accounts)


# ---- A loopback web server that counts what is asked of it ----

PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")


class Counter:
    def __init__(self):
        self.paths = []
        counter = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                counter.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(PIXEL)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(PIXEL)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def asked(self, prefix):
        return [p for p in self.paths if p.startswith(prefix)]


# ---- Messages ----

def mail(i, to, sender, subject, build):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = email.utils.formatdate(1_700_000_000 + i * 3600, usegmt=True)
    m["Message-ID"] = f"<r{i}.{time.time_ns()}@example.org>"
    build(m)
    return m.as_bytes()


def html_body(web):
    return (f'<h1 class="hello">Hello from the shop</h1>'
            f'<script>new Image().src = "{web.url("/script.png")}";</script>'
            f'<img class="broken" src="nothing.png" onerror="new Image().src=\'{web.url("/onerror.png")}\'">'
            f'<p><img class="remote" src="{web.url("/pic.png")}" alt="remote"></p>'
            f'<div class="bg" style="height:20px;background:url(\'{web.url("/bg.png")}\')">background</div>'
            f'<p><a class="web" href="{web.url("/linked?q=1&amp;r=2")}">our shop</a></p>'
            f'<p><a class="mail" href="mailto:bob%40example.org?subject=Hi">write to Bob</a></p>'
            f'<p><a class="js" href="javascript:window.parent.location=\'about:blank\'">a script link</a></p>')


def set_up(web, with_attachments=False):
    """A pool user whose INBOX holds the reader's messages (all unread), newest last."""
    user, password = take_pool_user()
    msgs = []
    msgs.append(mail(1, user, "Paula Plain <paula@example.net>", "Plain words",
                     lambda m: m.set_content(f"Just text.\nSee {web.url('/plain-link')} soon.\n")))
    msgs.append(mail(2, user, "Shop News <news@shop.example>", "Shop letter",
                     lambda m: m.set_content(html_body(web), subtype="html")))

    def related(m):
        m.set_content("<p>Our logo: <img class=\"logo\" src=\"cid:logo@shop.example\" alt=\"logo\"></p>", subtype="html")
        m.add_related(PIXEL, maintype="image", subtype="png", cid="<logo@shop.example>")
    msgs.append(mail(3, user, "Logo Maker <logo@pictures.example>", "Inline logo", related))
    msgs.append(mail(4, user, "Upper Case <up@upper.example>", "Loud picture",
                     lambda m: m.set_content(f'<p>Big</p><img class="loud" src="{web.url("/UPPER.png").replace("http://", "HTTP://")}">',
                                             subtype="html")))
    files = [("a.txt", b"alpha " * 200, "text", "plain"), ("b.bin", bytes(range(256)) * 4, "application", "octet-stream"),
             ("report.pdf", b"%PDF-1.4 fake " * 50, "application", "pdf")]
    if with_attachments:
        def attached(m):
            m.set_content("Three files attached.\n")
            for name, data, maintype, subtype in files:
                m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
        msgs.append(mail(5, user, "Files Person <files@example.net>", "Three files", attached))
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(data, "()") for data in msgs])
    finally:
        conn.logout()
    return user, password, files


def start(args, tmp, name, user, password, extra_env=None):
    home = os.path.join(tmp, "home")
    acct = "rd-" + user.split("@")[0]
    if not os.path.exists(os.path.join(home, "config", "quillery", "accounts.json")):
        write_accounts(home, [account_record(acct, "Reader Tester", user, user)])
        store_password(acct, password)
    s = Session(args, tmp, home, name, extra_env)
    s.acct = acct
    opener = os.path.join(tmp, name + "-opener")
    os.makedirs(opener, exist_ok=True)
    s.record_file = opener_env.install_recorder(s.env, opener)
    return s


def open_row(s, subject):
    """Clicks the row of that subject and waits for the reader to show it."""
    from selenium.webdriver.common.by import By
    rows = wait_rows(s, f"the row {subject!r}", lambda r: any(x["subj"] == subject for x in r))
    uid = next(x["uid"] for x in rows if x["subj"] == subject)
    s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{uid}"]').click()
    wait_for(lambda: s.js("return !document.getElementById('reader-msg').hidden && "
                          "document.getElementById('r-subject').textContent;") == subject, 20,
             f"the reader to show {subject!r}")
    return uid


def in_frame(s, script, *a):
    """Runs script inside the message's frame (WebDriver's own world: the frame
    itself runs no scripts) and comes back to the page."""
    from selenium.webdriver.common.by import By
    s.driver.switch_to.frame(s.driver.find_element(By.ID, "r-body"))
    try:
        return s.js(script, *a)
    finally:
        s.driver.switch_to.default_content()


def frame_ready(s, selector):
    from selenium.webdriver.common.by import By

    def ready():
        s.driver.switch_to.frame(s.driver.find_element(By.ID, "r-body"))
        try:
            return s.driver.find_elements(By.CSS_SELECTOR, selector)
        finally:
            s.driver.switch_to.default_content()
    wait_for(ready, 10, f"{selector} in the message's frame")


def visible(s, element_id):
    return s.js("const e = document.getElementById(arguments[0]); return !!e && e.getClientRects().length > 0;",
                element_id)


def wait_inbox(s, count):
    return wait_rows(s, f"{count} rows in the inbox", lambda r: len(r) == count and r[0]["uid"] is not None, 40)


# ---- open ----

def test_open(args, tmp):
    with Counter() as web:
        user, password, _ = set_up(web)
        s = start(args, tmp, "open", user, password)
        with s:
            wait_inbox(s, 4)
            # Nothing open: the empty state says what to do.
            check(visible(s, "reader-hint"), "the empty reader does not say what to do")
            check("Choose a message in the list" in s.js("return document.getElementById('reader-hint').textContent;"),
                  "the empty reader's hint")
            check(not visible(s, "welcome"), "the welcome text shows with an account")

            open_row(s, "Plain words")
            check_equal(s.js("return [document.getElementById('r-from').textContent, "
                             "document.getElementById('r-from-email').textContent, "
                             "document.getElementById('r-to').textContent];"),
                        ["Paula Plain", "<paula@example.net>", f"To: {user}"], "the plain message's header lines")
            text = wait_for(lambda: in_frame(s, "return document.body && document.body.innerText;"), 10,
                            "the plain body")
            check("Just text." in text, f"the plain body: {text!r}")
            link = in_frame(s, "const a = document.querySelector('a'); return a && a.getAttribute('href');")
            check_equal(link, web.url("/plain-link"), "the link made of the plain text's address")
            check_equal(s.js("return getComputedStyle(document.getElementById('r-body')).backgroundColor;"),
                        "rgb(255, 255, 255)", "the plain body's frame in the light scheme")
            s.shot("light-1280x800-reader-plain")

            open_row(s, "Inline logo")
            frame_ready(s, ".logo")
            logo = wait_for(lambda: in_frame(s, """const i = document.querySelector('.logo');
                return i.complete && i.naturalWidth ? [i.getAttribute('src').slice(0, 22), i.naturalWidth] : null;"""),
                10, "the inline picture")
            check_equal(logo, ["data:image/png;base64,", 1], "the cid picture, inlined")
            check(not visible(s, "remote-banner"), "the banner shows for an inline picture")
            check_equal(s.js("return document.getElementById('r-attachments').children.length;"), 0,
                        "attachment buttons for an inline picture")

            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            check_equal(in_frame(s, "return document.querySelector('.hello').textContent;"), "Hello from the shop",
                        "the HTML body")
            check_equal(s.js("return getComputedStyle(document.getElementById('r-body')).backgroundColor;"),
                        "rgb(255, 255, 255)", "the HTML body's frame")
            # The toolbar as drawn for an unflagged message of the inbox, opened (so read).
            bar = s.js("""return Array.from(document.querySelectorAll('#reader-msg .toolbar [data-act]'))
                .filter(b => b.getClientRects().length).map(b => b.textContent);""")
            check_equal(bar, ["↩ Reply", "↩↩ Reply all", "↪ Forward", "Archive", "Spam", "Delete", "Mark unread",
                              "☆ Flag", "⏰ Snooze"], "the toolbar in the inbox")
            s.shot("light-1280x800-reader-html")

        # The same messages in the dark scheme: the plain body follows it.
        s = start(args, tmp, "open-dark", user, password, {"GTK_THEME": "Adwaita:dark"})
        with s:
            wait_inbox(s, 4)
            check(s.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), "the dark scheme")
            open_row(s, "Plain words")
            wait_for(lambda: in_frame(s, "return document.body && document.body.innerText;"), 10, "the plain body")
            check_equal(s.js("return getComputedStyle(document.getElementById('r-body')).backgroundColor;"),
                        "rgb(26, 30, 36)", "the plain body's frame in the dark scheme")
            check_equal(in_frame(s, "return [getComputedStyle(document.documentElement).backgroundColor, "
                                    "getComputedStyle(document.body).color];"),
                        ["rgb(26, 30, 36)", "rgb(230, 233, 238)"], "the plain body's colours in the dark scheme")
            s.shot("dark-1280x800-reader-plain")
            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            check_equal(s.js("return getComputedStyle(document.getElementById('r-body')).backgroundColor;"),
                        "rgb(255, 255, 255)", "HTML mail's frame in the dark scheme")
            check_equal(in_frame(s, "return getComputedStyle(document.body).color;"), "rgb(28, 36, 48)",
                        "HTML mail's text colour in the dark scheme")
            s.shot("dark-1280x800-reader-html")


# ---- pictures ----

def test_pictures(args, tmp):
    from selenium.webdriver.common.by import By
    with Counter() as web:
        user, password, _ = set_up(web)
        s = start(args, tmp, "pictures", user, password)
        with s:
            wait_inbox(s, 4)
            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            check(visible(s, "remote-banner"), "no banner for a message with remote pictures")
            check_equal(s.js("return document.querySelector('#remote-banner span').textContent;"),
                        "Pictures from the internet are blocked to protect your privacy.", "the banner's text")
            # Give the frame time to ask for anything it would.
            wait_for(lambda: in_frame(s, "return document.readyState;") == "complete", 10, "the frame loaded")
            time.sleep(1.0)
            check_equal(web.paths, [], "requests before the pictures were allowed")
            check_equal(in_frame(s, "return document.querySelector('.remote').naturalWidth;"), 0,
                        "the blocked picture's width")
            s.shot("light-1280x800-banner")

            s.record()
            s.driver.find_element(By.ID, "show-images").click()
            check_equal(wait_for(s.toast, 5, "the toast"), "Pictures from shop.example will always show",
                        "the toast after Show pictures")
            wait_for(lambda: web.asked("/pic.png") and web.asked("/bg.png"), 10, "the pictures to load")
            check(not visible(s, "remote-banner"), "the banner stays after Show pictures")
            check_equal(s.js("return JSON.parse(localStorage.getItem('trustedImages'));"), ["@shop.example"],
                        "the trusted list stored")
            time.sleep(1.0)
            check_equal(web.asked("/script.png") + web.asked("/onerror.png"), [],
                        "requests of the message's scripts")

            # An address written in capitals is a remote picture too.
            open_row(s, "Loud picture")
            frame_ready(s, ".loud")
            check(visible(s, "remote-banner"), "no banner for an upper-case picture address")
            time.sleep(0.5)
            check_equal(web.asked("/UPPER.png"), [], "the upper-case picture loaded before it was allowed")

            # A sender with no remote pictures never sees the banner.
            open_row(s, "Plain words")
            check(not visible(s, "remote-banner"), "the banner shows for a plain message")

        # After a restart the sender is still trusted; in the dark scheme this time.
        before = len(web.asked("/pic.png"))
        s = start(args, tmp, "pictures-dark", user, password, {"GTK_THEME": "Adwaita:dark"})
        with s:
            wait_inbox(s, 4)
            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            check(not visible(s, "remote-banner"), "the banner shows for a trusted sender after a restart")
            wait_for(lambda: len(web.asked("/pic.png")) > before, 10, "the trusted sender's picture")
            open_row(s, "Loud picture")
            frame_ready(s, ".loud")
            check(visible(s, "remote-banner"), "no banner for another sender after a restart")
            s.shot("dark-1280x800-banner")

            # Settings lists the entry; Remove takes it out for good.
            s.js("document.getElementById('settings-dlg').showModal(); renderTrusted();")
            rows = s.js("return Array.from(document.querySelectorAll('#trusted-list .trusted-row')).map(r => r.textContent);")
            check_equal(rows, ["Everyone at shop.exampleRemove"], "the trusted list in Settings")
            s.driver.find_element(By.CSS_SELECTOR, "#trusted-list button").click()
            rows = s.js("return Array.from(document.querySelectorAll('#trusted-list .trusted-row')).map(r => r.textContent);")
            check_equal(rows, ["None yet"], "the trusted list after Remove")
            check_equal(s.js("return JSON.parse(localStorage.getItem('trustedImages'));"), [], "the stored list")
            s.js("document.getElementById('settings-dlg').close();")
            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            check(visible(s, "remote-banner"), "no banner after the sender was removed")


# ---- links ----

# Run inside the message's frame: what it can reach of the page and of the bridge.
FROM_FRAME = """
const done = arguments[0];
const out = {};
try { out.parent = typeof parent.__QUILLERY__; } catch (e) { out.parent = e.name; }
out.own = typeof window.__QUILLERY__;
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillery;
if (!handler) { out.handler = 'none'; done(out); return; }
handler.postMessage('{"cmd":"list_accounts","args":{}}').then(r => r, e => 'rejected: ' + e)
  .then(r => { out.handler = r; done(out); });
"""


def test_links(args, tmp):
    from selenium.webdriver.common.by import By
    with Counter() as web:
        user, password, _ = set_up(web)
        s = start(args, tmp, "links", user, password)
        with s:
            rows = wait_inbox(s, 4)
            # composeTo is the page's own function: a hook notes what it is asked.
            s.js("""const inner = window.composeTo; window.__composed = [];
                    window.composeTo = to => { window.__composed.push(to); return inner(to); };""")
            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            s.driver.switch_to.frame(s.driver.find_element(By.ID, "r-body"))
            answer = s.driver.execute_async_script(FROM_FRAME)
            check_equal(answer, {"parent": "SecurityError", "own": "undefined",
                                 "handler": '{"ok":false,"error":"command not allowed from this document: list_accounts"}'},
                        "what the message's document reaches")
            s.driver.find_element(By.CLASS_NAME, "js").click()
            s.driver.find_element(By.CLASS_NAME, "web").click()
            s.driver.switch_to.default_content()
            got = wait_for(lambda: opener_env.launched(s.record_file), 10, "the web link to be opened")
            check_equal(got, [[web.url("/linked?q=1&r=2")]], "what the web link opened")
            s.driver.switch_to.frame(s.driver.find_element(By.ID, "r-body"))
            s.driver.find_element(By.CLASS_NAME, "mail").click()
            s.driver.switch_to.default_content()
            check_equal(wait_for(lambda: s.js("return window.__composed;"), 5, "compose for the mail link"),
                        ["bob@example.org"], "the address compose was opened for")
            time.sleep(0.7)
            check_equal(opener_env.launched(s.record_file), [[web.url("/linked?q=1&r=2")]],
                        "launches after all three links")
            check_equal(s.driver.current_url, "quillery://localhost/index.html", "the page's address")
            check_equal(web.paths, [], "requests of the links")

    # Keys after a real click into the body (on an X server of the test's own, as
    # WebDriver's clicks do not move the focus into a frame): the page still gets them.
    s = start(args, tmp, "links-keys", user, password)
    with s:
        rows = wait_inbox(s, 4)
        order = [r["subj"] for r in rows]
        at = order.index("Shop letter")
        pids = test_page.children_running(s.service.process.pid, args.binary)
        check_equal(len(pids), 1, "programs started by WebKitWebDriver")
        wid = test_page.windows_of(pids[0])[0]
        x = test_page.XInput(wid)
        try:
            open_row(s, "Shop letter")
            frame_ready(s, ".hello")
            # The window's first click only makes it the active window.
            x.click(*s.js("""const r = document.getElementById('list-title').getBoundingClientRect();
                return [Math.round(r.left + 10), Math.round(r.top + 5)];"""))

            def click_body():
                spot = s.js("""const r = document.getElementById('r-body').getBoundingClientRect();
                    return [Math.round(r.left + 40), Math.round(r.top + 60)];""")
                x.click(*spot)
                wait_for(lambda: s.js("return document.activeElement.id;") == "r-body", 5,
                         "the focus in the message after a click into it")

            click_body()
            x.key(XK_DOWN)
            wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == order[at + 1],
                     10, "ArrowDown from inside the message to open the next one")
            frame_ready(s, "body")
            click_body()
            x.key(XK_UP)
            wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == order[at], 10,
                     "ArrowUp from inside the message to open the one before")
            frame_ready(s, ".hello")
            click_body()
            x.key(XK_ESCAPE)
            wait_for(lambda: s.js("return document.getElementById('reader-msg').hidden;"), 10,
                     "Escape from inside the message to close it")
            check_equal(s.js("return document.activeElement.getAttribute('role');"), "option",
                        "where the focus went after the reader closed")
        finally:
            x.close()


XK_UP, XK_DOWN, XK_ESCAPE = 0xff52, 0xff54, 0xff1b


# ---- save ----

def test_save(args, tmp):
    from selenium.webdriver.common.by import By
    with Counter() as web:
        user, password, files = set_up(web, with_attachments=True)
        s = start(args, tmp, "save", user, password)
        downloads = os.path.join(s.env["HOME"], "Downloads")
        with s:
            wait_inbox(s, 5)
            open_row(s, "Three files")
            buttons = s.js("return Array.from(document.querySelectorAll('#r-attachments button')).map(b => b.textContent);")
            check_equal(buttons, ["📎 a.txt (1 KB)", "📎 b.bin (1 KB)", "📎 report.pdf (1 KB)", "⬇ Save all 3"],
                        "the attachment buttons")
            s.record()
            s.driver.find_element(By.CSS_SELECTOR, '#r-attachments button[data-index="0"]').click()
            check_equal(wait_for(s.toast, 10, "the toast of the save"), "Saved to " + os.path.join(downloads, "a.txt"),
                        "the toast of one save")
            with open(os.path.join(downloads, "a.txt"), "rb") as f:
                check_equal(f.read(), files[0][1], "the saved file's bytes")
            shown = wait_for(lambda: s.calls("plugin:opener|reveal_item_in_dir"), 10, "the saved file to be shown")
            check_equal(shown[0]["args"], {"paths": [os.path.join(downloads, "a.txt")]}, "what was shown")
            wait_for(lambda: "ok" in s.calls("plugin:opener|reveal_item_in_dir")[0], 10, "the reveal's answer")
            uid = s.calls("save_attachment")[0]["args"]["uid"]

            # Save all, and at once another message: every save keeps to the first.
            s.record()
            s.driver.find_element(By.CSS_SELECTOR, '#r-attachments button[data-act="save-all"]').click()
            open_row(s, "Plain words")
            wait_for(lambda: s.toast() == "Saved 3 files to Downloads", 20, "the toast of Save all")
            saves = s.calls("save_attachment")
            check_equal([c["args"] for c in saves],
                        [{"account": s.acct, "folder": "INBOX", "uid": uid, "index": i} for i in range(3)],
                        "the saves of Save all")
            for name, (orig, data, _, _) in [("a (1).txt", files[0]), ("b.bin", files[1]), ("report.pdf", files[2])]:
                with open(os.path.join(downloads, name), "rb") as f:
                    check_equal(f.read(), data, f"the bytes of {name}")
            shown = wait_for(lambda: s.calls("plugin:opener|reveal_item_in_dir"), 10, "the last file to be shown")
            check_equal(shown[0]["args"], {"paths": [os.path.join(downloads, "report.pdf")]}, "what Save all showed")
            # One attachment: no Save all.
            check(not s.js("return document.querySelector('#r-attachments [data-act=\"save-all\"]');"),
                  "a Save all button on a message without attachments")


# ---- close ----

def test_close(args, tmp):
    """The window is closed the moment the saved attachment's file appears in
    Downloads (under its temporary name until it is whole), while its bytes are
    still being written."""
    from selenium.webdriver.common.by import By
    data = os.urandom(48 * 1024 * 1024)
    user, password = take_pool_user()

    def attached(m):
        m.set_content("One large file.\n")
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename="large.bin")
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(mail(1, user, "Big Sender <big@example.net>", "Large file", attached), "()")])
    finally:
        conn.logout()
    s = start(args, tmp, "close", user, password)
    downloads = os.path.join(s.env["HOME"], "Downloads")
    target = os.path.join(downloads, "large.bin")

    def writing():
        return os.path.isdir(downloads) and any(
            name == "large.bin" or (name.startswith(".quillery-") and name.endswith(".part"))
            for name in os.listdir(downloads))
    with s:
        wait_inbox(s, 1)
        open_row(s, "Large file")
        pids = test_page.children_running(s.service.process.pid, args.binary)
        check_equal(len(pids), 1, "programs started by WebKitWebDriver")
        wid = test_page.windows_of(pids[0])[0]
        s.driver.find_element(By.CSS_SELECTOR, '#r-attachments button[data-index="0"]').click()
        wait_for(writing, 60, "the attachment's file to appear", step=0.001)
        test_page.close_window(wid)
        wait_for(lambda: test_page.process_state(pids[0]) in (None, "Z"), 20, "the program to end")
        s.driver = None  # its browser is gone
    with open(target, "rb") as f:
        check(f.read() == data, f"the saved file is not whole: {os.path.getsize(target)} of {len(data)} bytes")
    check_equal(os.listdir(downloads), ["large.bin"], "what is in Downloads")


# ---- many attachments ----

def test_many(args, tmp):
    user, password = take_pool_user()

    def attached(m):
        m.set_content("Many files attached.\n")
        for n in range(1003):
            m.add_attachment(str(n).encode(), maintype="application", subtype="octet-stream", filename=f"f{n}.bin")
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(mail(1, user, "Files Person <files@example.net>", "Many files", attached), "()")])
    finally:
        conn.logout()
    s = start(args, tmp, "many", user, password)
    with s:
        wait_inbox(s, 1)
        open_row(s, "Many files")
        listed = s.js("return Array.from(document.querySelectorAll('#r-attachments button[data-index]'))"
                      ".map(b => b.dataset.index);")
        check_equal(listed, [str(n) for n in range(1000)], "the attachments listed")
        check_equal(s.js("return document.querySelector('#r-attachments [data-act=\"save-all\"]').textContent;"),
                    "⬇ Save all 1000", "Save all saves the listed ones")
        check_equal(s.js("return document.querySelector('#r-attachments .more-attachments').textContent;"),
                    "and 3 more attachments not listed", "the line under the list")
        # A long list scrolls in its own box: the message stays in view below it.
        body = s.js("const r = document.getElementById('r-body').getBoundingClientRect();"
                    "return [r.top, r.height, window.innerHeight];")
        check(body[1] >= 200 and body[0] + 200 <= body[2], f"the message's frame below the list (top, height, window): {body!r}")
        s.shot("light-1280x800-reader-many-attachments")


# ---- late ----

# Holds the answers of open_message (and makes the next Load older fail) on the
# page's own invoke, so that the test decides when an answer arrives.
GATE = """
if (!window.__gated) {
  const inner = window.invoke;
  window.__held = [];
  window.__hold = false;
  window.__failOlder = false;
  window.invoke = (cmd, args) => {
    if (cmd === 'messages' && args.before > 0 && window.__failOlder) {
      window.__failOlder = false;
      return Promise.reject('the server went away');
    }
    if (cmd !== 'open_message' || !window.__hold) return inner(cmd, args);
    return new Promise((resolve, reject) => window.__held.push(() => inner(cmd, args).then(resolve, reject)));
  };
  window.__gated = true;
}
"""


def release(s):
    s.js("window.__hold = false; window.__held.splice(0).forEach(f => f());")


def test_late(args, tmp):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "()") for i in range(1, 9)])
        conn.create("Many")
        fill(conn, "Many", [(message_bytes(100 + i, user), "(\\Seen)") for i in range(1, 61)])
    finally:
        conn.logout()
    s = start(args, tmp, "late", user, password)
    with s:
        rows = wait_inbox(s, 8)
        s.js(GATE)
        s.js("window.__acted = []; window.act = name => window.__acted.push(name);")

        # The loading state, from the empty reader.
        s.js("window.__hold = true;")
        s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{rows[0]["uid"]}"]').click()
        wait_for(lambda: visible(s, "reader-loading"), 5, "the loading state")
        check_equal(s.js("return document.getElementById('reader-loading').textContent;"), "Opening the message…",
                    "the loading state's text")
        check(not visible(s, "reader-empty"), "the empty state shows while a message opens")
        release(s)
        wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == rows[0]["subj"], 10,
                 "the first message")
        check(not visible(s, "reader-loading"), "the loading state stays")

        # Three rows passed over quickly: the toolbar waits, and all three end up read.
        s.js("window.__hold = true;")
        s.js("document.activeElement.blur();")
        for _ in range(3):
            ActionChains(s.driver).send_keys(Keys.ARROW_DOWN).perform()
        wait_for(lambda: s.js("return window.__held.length;") == 3, 5, "three opens asked for")
        check_equal(s.js("return document.querySelector('#messages li.active').dataset.uid;"), str(rows[3]["uid"]),
                    "the highlighted row")
        states = s.js("""return Array.from(document.querySelectorAll('#reader-msg .toolbar [data-act]'))
            .filter(b => b.dataset.act !== 'back').map(b => b.disabled);""")
        check(states and all(states), f"toolbar buttons enabled while a message opens: {states!r}")
        check_equal(s.js("return document.getElementById('reader-msg').getAttribute('aria-busy');"), "true",
                    "aria-busy while opening")
        s.record()
        for key in (Keys.DELETE, "r"):
            ActionChains(s.driver).send_keys(key).perform()
        time.sleep(0.3)
        check_equal(s.js("return window.__acted;"), [], "actions run while the next message was opening")
        check_equal([c["cmd"] for c in s.calls() if c["cmd"] != "open_message"], [],
                    "commands sent by the action keys while the next message was opening")
        check(not s.js("return document.querySelector('dialog[open]');"), "a dialog opened while the message was opening")
        release(s)
        wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == rows[3]["subj"], 10,
                 "the last message passed over")
        wait_rows(s, "the passed-over rows shown read",
                  lambda r: [("unread" in x["cls"]) for x in r[:4]] == [False] * 4)
        check(not s.js("return document.querySelector('#reader-msg [data-act=\"delete\"]').disabled;"),
              "the toolbar stays disabled")
        conn = imap_login(user, password)
        try:
            conn.select("INBOX", readonly=True)
            typ, data = conn.uid("SEARCH", None, "SEEN")
            seen = sorted(int(x) for x in data[0].split())
        finally:
            conn.logout()
        check_equal(seen, sorted(r["uid"] for r in rows[:4]), "messages marked read on the server")
        ActionChains(s.driver).send_keys(Keys.DELETE).perform()
        wait_for(lambda: s.js("return window.__acted;") == ["delete"] or s.calls("delete_message"), 5,
                 "Delete once the message is open")
        # The deleted row leaves the list and the next message opens: wait for it all
        # before the next step, so nothing of the delete is left in flight.
        wait_rows(s, "the deleted row gone", lambda r: str(rows[3]["uid"]) not in [str(x["uid"]) for x in r])
        wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == rows[4]["subj"], 10,
                 "the message after the deleted one")
        wait_for(lambda: s.js("return window.__held.length;") == 0 and not s.js("return state.opening;"), 5,
                 "no open in flight")

        # An answer for a folder no longer shown is dropped.
        s.js("window.__hold = true;")
        s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{rows[6]["uid"]}"]').click()
        wait_for(lambda: s.js("return window.__held.length;") == 1, 5, "the open asked for")
        s.click_folder(s.acct, "Many")
        wait_rows(s, "the folder Many", lambda r: len(r) == 50 and r[0]["uid"] is not None)
        release(s)
        time.sleep(1.0)
        check(s.js("return document.getElementById('reader-msg').hidden;"), "a late answer opened the reader")
        check_equal(s.js("return document.getElementById('list-title').textContent;"), isolated("Many") + f" · {user}",
                    "the list title after the late answer")

        # A failed Load older keeps its button, and the next click goes on.
        more = s.driver.find_element(By.ID, "more-btn")
        s.js("window.__failOlder = true;")
        more.click()
        wait_rows(s, "the error row", lambda r: [x["text"] for x in r] == ["the server went away"])
        check(more.is_displayed(), "a failed Load older hid its button")
        more.click()
        got = wait_rows(s, "60 rows", lambda r: len(r) == 60)
        check_equal([x["subj"] for x in got][-1], "Message 101", "the oldest row")
        check(not more.is_displayed(), "Load older shows with every row loaded")


# ---- keyboard ----

def contrast(a, b):
    def lum(rgb):
        def ch(c):
            c = c / 255
            return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
        r, g, b = (ch(x) for x in rgb)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    la, lb = sorted((lum(a), lum(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def rgb(text):
    nums = text[text.index("(") + 1:text.index(")")].replace(",", " ").split()
    return [float(x) for x in nums[:3]]


def test_keyboard(args, tmp):
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "(\\Seen)") for i in range(1, 6)])
    finally:
        conn.logout()
    # The engine draws focus only in the active window: a real click (on an X
    # server of the test's own) makes it so.
    s = start(args, tmp, "keyboard", user, password)
    with s:
        rows = wait_inbox(s, 5)
        pids = test_page.children_running(s.service.process.pid, args.binary)
        x = test_page.XInput(test_page.windows_of(pids[0])[0])
        try:
            x.click(*s.js("""const r = document.getElementById('list-title').getBoundingClientRect();
                return [Math.round(r.left + 10), Math.round(r.top + 5)];"""))
            keyboard_checks(s, user, rows)
        finally:
            x.close()


def keyboard_checks(s, user, rows):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    # Roles and labels.
    check_equal(s.js("""return [document.getElementById('messages').getAttribute('role'),
        document.querySelector('#messages li').getAttribute('role'),
        document.querySelector('#accounts .folders').getAttribute('role'),
        document.querySelector('#accounts .folder').getAttribute('role'),
        document.querySelector('#accounts .folder.active').getAttribute('aria-selected'),
        document.querySelector('#accounts .folder.active').getAttribute('aria-current'),
        document.getElementById('toast').getAttribute('role'),
        document.getElementById('toast').getAttribute('aria-live')];"""),
                ["listbox", "option", "tree", "treeitem", "true", "page", "status", "polite"], "roles")
    labels = s.js("""return ['refresh-btn', 'nav-switch', 'view-btn'].map(id => document.getElementById(id).getAttribute('aria-label'))
        .concat([document.querySelector('.acct-head button').getAttribute('aria-label')]);""")
    check_equal(labels, ["Refresh", "Collapse or expand the navigation", "View options",
                         f"Account settings of {user}"], "labels of the glyph buttons")

    # Tab from the start: the folders are one stop, the rows another.
    s.js("document.activeElement.blur(); window.focus();")
    stops = []
    for _ in range(40):
        ActionChains(s.driver).send_keys(Keys.TAB).perform()
        stop = s.js("const e = document.activeElement; return [e.getAttribute('role') || e.id || e.tagName, e];")
        if stops and stop[1] == stops[0][1]:
            break
        stops.append(stop)
    stops = [x[0] for x in stops]
    check_equal(stops.count("treeitem"), 1, f"sidebar rows among the Tab stops {stops!r}")
    check_equal(stops.count("option"), 1, f"message rows among the Tab stops {stops!r}")

    # The folder tree: arrows move, Enter selects, the focus ring shows.
    s.js("document.querySelector('#accounts .folder[tabindex=\"0\"]').focus();")
    check_equal(s.js("return document.activeElement.getAttribute('aria-label');"), "Inbox", "the tree's stop")
    ActionChains(s.driver).send_keys(Keys.ARROW_DOWN).perform()
    check_equal(s.js("return document.activeElement.getAttribute('aria-label');"), "Starred", "after ArrowDown")
    ring = s.js("""const e = document.activeElement, st = getComputedStyle(e);
        return [st.outlineStyle, st.outlineWidth, st.outlineColor,
                getComputedStyle(document.getElementById('sidebar')).backgroundColor];""")
    check_equal(ring[:2], ["solid", "2px"], "the focus ring on a sidebar row")
    check(contrast(rgb(ring[2]), rgb(ring[3])) >= 3, f"the focus ring's contrast on the sidebar: {ring!r}")
    ActionChains(s.driver).send_keys(Keys.ENTER).perform()
    wait_for(lambda: s.js("return document.getElementById('list-title').textContent;") == f"Starred · {user}", 5,
             "Enter to select Starred")
    check_equal(s.js("return document.activeElement.getAttribute('aria-label');"), "Starred",
                "the focus after the sidebar was redrawn")
    ActionChains(s.driver).send_keys(Keys.ARROW_UP, Keys.ENTER).perform()
    wait_rows(s, "the inbox again", lambda r: len(r) == 5 and r[0]["uid"] is not None)

    # The rows: the arrows open messages and the focus follows.
    s.js("document.querySelector('#messages li[tabindex=\"0\"]').focus();")
    ActionChains(s.driver).send_keys(Keys.ARROW_DOWN).perform()
    wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == rows[0]["subj"], 10,
             "ArrowDown on the list to open the first message")
    ActionChains(s.driver).send_keys(Keys.ARROW_DOWN).perform()
    wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == rows[1]["subj"], 10,
             "the second message")
    check_equal(s.js("return Number(document.activeElement.dataset.uid);"), rows[1]["uid"], "the focused row")
    ring = s.js("const st = getComputedStyle(document.activeElement); return [st.outlineStyle, st.outlineWidth];")
    check_equal(ring, ["solid", "2px"], "the focus ring on a message row")

    # Shift+F10 on a folder opens its menu; Escape closes only the menu.
    s.js("document.querySelector('#accounts .folder[tabindex=\"0\"]').focus();")
    ActionChains(s.driver).key_down(Keys.SHIFT).send_keys(Keys.F10).key_up(Keys.SHIFT).perform()
    wait_for(lambda: not s.js("return document.getElementById('ctx-menu').hidden;"), 5, "the folder menu")
    check_equal(s.js("return [document.activeElement.textContent, document.activeElement.getAttribute('role')];"),
                ["New folder", "menuitem"], "the focus in the menu")
    ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
    check(s.js("return document.getElementById('ctx-menu').hidden;"), "Escape left the menu open")
    check(not s.js("return document.getElementById('reader-msg').hidden;"), "Escape closed the message too")
    check_equal(s.js("return document.activeElement.getAttribute('aria-label');"), "Inbox",
                "the focus after the menu closed")
    ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
    wait_for(lambda: s.js("return document.getElementById('reader-msg').hidden;"), 5,
             "a second Escape to close the message")


PARTS = {"open": test_open, "pictures": test_pictures, "links": test_links, "save": test_save, "many": test_many,
         "late": test_late, "keyboard": test_keyboard, "close": test_close}


def main():
    return page_main(PARTS, "reader")


if __name__ == "__main__":
    sys.exit(main())
