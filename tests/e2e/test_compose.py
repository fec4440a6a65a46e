#!/usr/bin/python3
"""Compose, the time menu and the timers, in the real window, against Dovecot and
the loopback SMTP server.

  reply      reply, reply to all and forward fill the dialog as they should; a reply
             to all with an attachment reaches the SMTP server with the right
             headers, and the answered message is marked on the server
  hostile    quoting a hostile message into the editor loads nothing (a local HTTP
             listener counts the requests) and restyles nothing; the editor is
             empty after the dialog closes
  editor     the editor bar: lists keep the markup valid, links, the plain-text part
  twice      a draft is never sent twice (double-click, the form's submission after
             Send) and never lost (a failure after the dialog closed brings it back;
             Discard asks)
  enter      Enter from the real keyboard in To, Cc, Bcc, Subject and the link field
             sends nothing and keeps the dialog with its text; in the editor it
             starts a new line; Send then sends the one message, whole
  schedule   the time menu over compose (Escape closes only the menu; a past time
             is refused); send later puts the message in Scheduled and the due
             timer sends it once; a message whose copy Sent refuses is sent once,
             stays in Scheduled until the copy is saved, and its warning shows once
  snooze     snooze through the time menu and wake by the due timer; Unsnooze
  timekeys   the time menu over the reader has the keyboard: the arrows move in it,
             Enter picks, no shortcut acts on the message behind it
  menufollows the time menu opened for a message closes when another message
             opens (End on a list row) or another folder shows (Enter on a folder
             row), reached by Tab from the menu; nothing is snoozed
  scheduled  Send now and Cancel sending in the Scheduled folder; a message that
             cannot go out shows as not sent, with the server's answer, after the
             pass that tried it; passes and polls never overlap for one account;
             the poll adds new rows
  layout     at 900x560, 1280x800 and 1920x1080, light and dark: compose never
             scrolls sideways, its body scrolls and its buttons stay in view; the
             time menu, from the reader and from compose, lies inside the window
             with every control of it drawn and at its own place
  covered    quoted mail that would paint over the user's text (negative margins,
             positioning, layers of its own) stays in its own box: the typed text
             is the element at its own place, in a reply and in a forward
  copylost   a message sent whose copy in Sent cannot be saved: compose closes and
             the toast says it was sent and why the copy is missing
  cutoff     a message whose connection is cut after its data: the dialog says it
             may have gone out, and sending it again takes a second, explicit choice
  follow     after a due pass the rows of Scheduled and the open reader say what the
             server holds (may have gone out, not sent and why, being sent
             elsewhere, waiting), leaving the selection, the reader and a draft be
  sendagain  Send now of a scheduled message that may have gone out asks first, and
             only a second, separate choice sends it again
  marks      the marks of the states of Scheduled and the reader's line, light and
             dark, at 900x560 and 1920x1080: readable (4.5:1) on the chosen row as
             on the others, within their row, not cut

Screenshots of compose and the time menu, light and dark, go to --shots.

Run under tests/fixtures/with-fixtures.sh (Xvfb, Dovecot, SMTP, keyring):
    /usr/bin/python3 tests/e2e/test_compose.py --binary build/quillery --ui ui --shots build/ui-shots [--only PART]
"""

import contextlib
import email
import email.policy
import email.utils
import glob
import http.server
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_dialogs import DARK, HIT, SIZES, check_dialog_fits  # noqa: E402
import test_page  # noqa: E402
from test_page import Failure, check, check_equal, isolated, wait_for  # noqa: E402
from test_ui import (Session, page_main, account_record, fill, imap_login, message_bytes, store_password,  # noqa: E402
                     take_pool_user, uids_with_subject, wait_rows, write_accounts)
from test_ui import KEY_LOG, PAGE_GUARD, XK, press_key, spot, window_input  # noqa: E402


# ---- Mail server side ----

def smtp_account(acct_id, name, mail, login):
    rec = account_record(acct_id, name, mail, login)
    rec.update(smtp_host="localhost", smtp_port=int(os.environ["SMTP_SMTPS"]), smtp_security="tls")
    return rec


def received(subject):
    """The messages the SMTP server accepted with this subject: (message, envelope)."""
    out = []
    for path in sorted(glob.glob(os.path.join(os.environ["SMTP_OUT"], "*.eml"))):
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        if msg["Subject"] == subject:
            with open(path[:-4] + ".json") as f:
                out.append((msg, json.load(f)))
    return out


def html_message(i, to, subject, html, sender='"Smith, John" <john.smith@example.org>', extra=""):
    date = email.utils.formatdate(1_700_000_000 + i * 60, usegmt=True)
    text = (f"From: {sender}\r\nTo: {to}\r\nSubject: {subject}\r\nDate: {date}\r\n"
            f"Message-ID: <h{i}.{time.time_ns()}@example.org>\r\n{extra}"
            f"MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n")
    return text.encode()


def fetch_header(conn, folder, uid):
    conn.select(folder, readonly=True)
    typ, data = conn.uid("FETCH", str(uid), "(FLAGS BODY.PEEK[])")
    check(typ == "OK" and data and data[0], f"FETCH {uid} in {folder}")
    return data[0][0].decode(), data[0][1]


def new_user(name, messages=()):
    """A pool user with messages in INBOX, and an account record for it."""
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", list(messages))
    finally:
        conn.logout()
    acct = name + "-" + user.split("@")[0]
    return user, password, acct


# ---- Page side ----

def start(args, tmp, name, records, password_of, extra_env=None):
    home = os.path.join(tmp, "home")
    write_accounts(home, records)
    for acct, password in password_of.items():
        store_password(acct, password)
    return Session(args, tmp, home, name, extra_env)


def wait_inbox(s, count):
    return wait_rows(s, f"{count} rows in the inbox",
                     lambda r: len(r) == count and all(x["uid"] is not None for x in r), PAGE_GUARD)


def open_row(s, subject):
    from selenium.webdriver.common.by import By
    row = next((r for r in s.rows() if r["subj"].endswith(subject)), None)
    check(row is not None, f"no row {subject!r}: {s.rows()!r}")
    s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{row["uid"]}"]').click()
    # Shown, and loaded: the toolbar's buttons are disabled while the message loads,
    # and a click on one then does nothing.
    wait_for(lambda: s.js("return !document.getElementById('reader-msg').hidden && state.opening === null && "
                          "document.getElementById('r-subject').textContent;") == subject, PAGE_GUARD,
             f"the reader to show {subject!r}")
    return row["uid"]


def toolbar(s, act):
    from selenium.webdriver.common.by import By
    return s.driver.find_element(By.CSS_SELECTOR, f'#reader-msg .toolbar [data-act="{act}"]')


def compose_state(s):
    return s.js("""const d = document.getElementById('compose-dlg'); const f = document.getElementById('compose-form').elements;
        return {open: d.open, from: f.account.value, to: f.to.value, cc: f.cc.value, bcc: f.bcc.value,
                subject: f.subject.value, html: document.getElementById('editor').innerHTML,
                error: document.getElementById('compose-error').textContent,
                files: Array.from(document.querySelectorAll('#compose-files .chip')).map(c => c.firstChild.textContent),
                send: [document.getElementById('send-btn').disabled, document.getElementById('send-btn').textContent],
                schedule: document.getElementById('schedule-btn').disabled,
                focus: document.activeElement ? (document.activeElement.name || document.activeElement.id) : ''};""")


def wait_closed(s, what="the compose dialog to close"):
    wait_for(lambda: not s.js("return document.getElementById('compose-dlg').open;"), PAGE_GUARD, what)


def field(s, name):
    from selenium.webdriver.common.by import By
    return s.driver.find_element(By.CSS_SELECTOR, f'#compose-form [name="{name}"]')


def type_in_editor(s, text):
    """Types at the start of the editor, where writing begins."""
    from selenium.webdriver.common.by import By
    editor = s.driver.find_element(By.ID, "editor")
    s.js("""const ed = document.getElementById('editor'); ed.focus();
        const r = document.createRange(); r.setStart(ed.firstChild, 0); r.collapse(true);
        const sel = getSelection(); sel.removeAllRanges(); sel.addRange(r);""")
    editor.send_keys(text)


def attach(s, path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    s.driver.file_detector = UselessFileDetector()
    s.driver.find_element(By.ID, "attach-input").send_keys(path)


def press_escape(s):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()


def set_time_pick(s, epoch):
    """The menu's date-and-time field set as a user would leave it (typing into it
    does not work under WebDriver), to the second, in the page's local time."""
    s.js("""const [secs] = arguments; const d = new Date(secs * 1000); const p = n => String(n).padStart(2, '0');
        const f = document.getElementById('time-pick');
        f.value = d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' +
                  p(d.getMinutes()) + ':' + p(d.getSeconds());
        f.dispatchEvent(new Event('input', {bubbles: true})); f.dispatchEvent(new Event('change', {bubbles: true}));""",
         epoch)


def time_menu(s):
    return s.js("""const m = document.getElementById('time-menu'); const r = m.getBoundingClientRect();
        return {shown: !m.hidden, inDialog: !!m.closest('dialog'), title: document.getElementById('time-title').textContent,
                presets: Array.from(document.querySelectorAll('#time-presets button')).map(b => b.firstChild.textContent.trim()),
                error: document.getElementById('time-error').textContent,
                rect: [r.left, r.top, r.right, r.bottom], size: [innerWidth, innerHeight],
                top: [[r.left + 10, r.top + 10], [r.right - 10, r.bottom - 10], [r.left + r.width / 2, r.top + r.height / 2]]
                  .every(([x, y]) => { const e = document.elementFromPoint(x, y); return !!e && m.contains(e); })};""")


# The longest the test waits for a pass of the page's due timers (they run every
# minute): only a guard against a hang, generous for a busy machine.
DUE_WAIT = 300


def hold_due(s, acct):
    """Takes the account's due lock as Send now does, once a pass running now has
    ended: the passes of the page's due timers skip the account until release_due,
    so none sends or wakes a message while the test looks at it."""
    s.driver.execute_async_script("""const [id, done] = arguments;
        let release; const held = new Promise(r => { release = r; });
        window.__releaseDue = release;
        withDueLock(id, () => { done(true); return held; });""", acct)


def release_due(s, acct):
    """Lets the timers' passes run again (after hold_due); returns once the lock is free."""
    s.driver.execute_async_script("""const [id, done] = arguments;
        window.__releaseDue();
        (async () => { while (state.due.running[id]) await state.due.running[id].catch(() => {}); })()
          .then(() => done(true));""", acct)


def timer_pass(s):
    """The run_due calls recorded since record(), once a pass of the due timers has
    made one and every one made has answered (the pass the test observes)."""
    def answered():
        calls = s.calls("run_due")
        return calls if calls and all("ok" in c for c in calls) else None
    return wait_for(answered, DUE_WAIT, "a pass of the due timers")


def one_due_pass(s, acct):
    """One due pass caused by the test, after any pass still running has ended."""
    s.driver.execute_async_script("""const [id, done] = arguments;
        (async () => { while (state.due.running[id]) await state.due.running[id].catch(() => {});
                       await runDue(); })().then(() => done(true));""", acct)


# ---- reply ----

def test_reply(args, tmp):
    from selenium.webdriver.common.by import By
    subject = f"Quarterly figures {time.time_ns()}"
    body = "<p>Here are the <b>figures</b>.</p>"
    # Cc holds an address that is only a piece of the sender's address (kept), the
    # sender again in capitals and the own address in capitals (both left out).
    msg = html_message(1, '"Own, Me" <USER>, "Ann Lee" <ann@example.org>', subject, body,
                       extra='Cc: smith@example.org, JOHN.SMITH@EXAMPLE.ORG, <OWNUPPER>, "B. \\"Bob\\" K" <bob@example.org>\r\n'
                             'References: <root.1@example.org>\r\n')
    user, password, acct = new_user("reply")
    msg = msg.replace(b"OWNUPPER", user.upper().encode()).replace(b"USER", user.encode())
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(msg, "(\\Seen)"), (message_bytes(2, user), "(\\Seen)")])
    finally:
        conn.logout()

    attachment = os.path.join(tmp, "figures q3.csv")
    with open(attachment, "wb") as f:
        f.write(b"quarter,total\nq3,1200\n" + bytes(range(256)))

    with start(args, tmp, "reply", [smtp_account(acct, "Ada Byron", user, user)], {acct: password}) as s:
        wait_inbox(s, 2)
        uid = open_row(s, subject)
        message_id = s.js("return state.open.message_id;")

        # Reply: the sender only, with the name quoted as RFC 5322 wants it.
        toolbar(s, "reply").click()
        st = compose_state(s)
        check(st["open"], "Reply did not open compose")
        check_equal([st["to"], st["cc"], st["bcc"], st["subject"]],
                    ['"Smith, John" <john.smith@example.org>', "", "", "Re: " + subject], "reply fields")
        check_equal(st["from"], acct, "From of the reply")
        check_equal(st["focus"], "editor", "focus of a reply")
        check(st["html"].startswith("<p><br></p><p>On "), f"the reply does not start with an empty line: {st['html']!r}")
        check(re.search(r"wrote:</p><blockquote><p>Here are the <b>figures</b>\.</p>\s*</blockquote>$", st["html"]),
              f"the quote: {st['html']!r}")
        # Nothing was changed: Discard closes at once.
        s.driver.find_element(By.ID, "compose-cancel").click()
        wait_closed(s)

        # Forward: no recipients, the forwarded header and the body.
        toolbar(s, "forward").click()
        st = compose_state(s)
        check_equal([st["to"], st["cc"], st["subject"], st["focus"]], ["", "", "Fwd: " + subject, "to"],
                    "forward fields")
        check("---------- Forwarded message ----------<br>From: Smith, John &lt;john.smith@example.org&gt;<br>" in st["html"],
              f"the forwarded header: {st['html']!r}")
        check(re.search(r"</p><p>Here are the <b>figures</b>\.</p>\s*$", st["html"]), f"the forwarded body: {st['html']!r}")
        press_escape(s)
        wait_closed(s, "Escape to close an unchanged forward")

        # Reply to all: the Cc list keeps the whole addresses that are not the
        # sender's or our own, in the order To, then Cc.
        toolbar(s, "replyall").click()
        st = compose_state(s)
        check_equal(st["to"], '"Smith, John" <john.smith@example.org>', "To of a reply to all")
        check_equal(st["cc"], 'Ann Lee <ann@example.org>, smith@example.org, "B. \\"Bob\\" K" <bob@example.org>',
                    "Cc of a reply to all")
        type_in_editor(s, "Thanks, see the file.")
        attach(s, attachment)
        wait_for(lambda: compose_state(s)["files"] == ["📎 figures q3.csv (1 KB)"], 10, "the attachment chip")
        s.record()
        s.driver.find_element(By.ID, "send-btn").click()
        wait_closed(s, "the dialog to close after sending")
        call = s.wait_settled("send")[0]
        check(call["ok"], f"send failed: {call.get('error')!r}")
        check_equal(call["args"]["replyToUid"], uid, "replyToUid")
        check_equal(call["args"]["replyFolder"], "INBOX", "replyFolder")
        check_equal(s.toast(), "Sent", "toast after sending")

        got = wait_for(lambda: received("Re: " + subject), 20, "the reply at the SMTP server")
        check_equal(len(got), 1, "replies received")
        out, envelope = got[0]
        check_equal(sorted(envelope["rcpt_tos"]), sorted(["john.smith@example.org", "ann@example.org",
                                                          "smith@example.org", "bob@example.org"]), "envelope")
        check_equal(envelope["mail_from"], user, "envelope sender")
        check_equal(str(out["From"]), f"Ada Byron <{user}>", "From")
        check_equal([a.addr_spec for a in out["To"].addresses], ["john.smith@example.org"], "To addresses")
        check_equal(out["To"].addresses[0].display_name, "Smith, John", "To display name")
        check_equal([(a.display_name, a.addr_spec) for a in out["Cc"].addresses],
                    [("Ann Lee", "ann@example.org"), ("", "smith@example.org"), ('B. "Bob" K', "bob@example.org")],
                    "Cc")
        check_equal(out["In-Reply-To"], message_id, "In-Reply-To")
        check_equal(out["References"].split(), ["<root.1@example.org>", message_id], "References")
        parts = [p for p in out.walk() if not p.is_multipart()]
        files = [p for p in parts if p.get_filename()]
        check_equal([p.get_filename() for p in files], ["figures q3.csv"], "attachment names")
        check_equal(files[0].get_content_type(), "text/csv", "attachment type")
        with open(attachment, "rb") as f:
            check_equal(files[0].get_payload(decode=True), f.read(), "attachment bytes")
        text = next(p for p in parts if p.get_content_type() == "text/plain").get_content()
        check(text.startswith("Thanks, see the file.\n"), f"plain text: {text!r}")
        check("Here are the figures." in text, f"quote in the plain text: {text!r}")
        html = next(p for p in parts if p.get_content_type() == "text/html").get_content()
        check(html.startswith('<div style="font-family:system-ui,-apple-system,\'Segoe UI\',sans-serif;font-size:14px">'
                              "<p>Thanks, see the file.</p>"), f"html: {html[:200]!r}")

        # The answered mark: on the server, and on the row.
        conn = imap_login(user, password)
        try:
            flags, _ = fetch_header(conn, "INBOX", uid)
            check("\\Answered" in flags, f"flags of the answered message: {flags!r}")
        finally:
            conn.logout()
        wait_rows(s, "the row marked answered", lambda r: any(x["uid"] == uid and x["subj"].startswith("↩ ") for x in r))

        # A mail link of the message (the shell hands its address to the page) opens
        # compose addressed to the part before "?".
        s.js("window.dispatchEvent(new CustomEvent('quillery-link', {detail: 'mailto:bo%40example.org?subject=Hi'}));")
        st = compose_state(s)
        check_equal([st["open"], st["to"], st["subject"], st["focus"]], [True, "bo@example.org", "", "editor"],
                    "compose from a mail link")


# ---- hostile ----

class Counter(http.server.BaseHTTPRequestHandler):
    seen = []
    lock = threading.Lock()

    def do_GET(self):
        with Counter.lock:
            Counter.seen.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "image/gif")
        self.end_headers()
        self.wfile.write(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")

    def log_message(self, *a):
        pass


def listener():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counter)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def hostile_html(base):
    return f"""<style>
body {{ background: url({base}/style-body) !important; }}
#sidebar {{ display: none !important; }}
#send-btn {{ visibility: hidden !important; }}
input[value^="a"] {{ background-image: url({base}/attr-a); }}
@import url({base}/import);
</style>
<p id="send-btn" class="toast primary" name="getElementById">Hostile text</p>
<img src="{base}/img" alt="chart">
<img src="{base.upper()}/IMG-UPPER">
<div style="background-image: url('{base}/inline-quoted'); color: red">inline</div>
<div style="background: u\\72l({base}/escaped)">escaped</div>
<div style="position: fixed; top: 0; left: 0; width: 100vw; height: 100vh; z-index: 99; background: #f00">cover</div>
<table background="{base}/table"><tr><td style="list-style-image: url({base}/list)">cell</td></tr></table>
<a href="javascript:alert(1)">run</a> <a href="https://example.org/page" target="_top">page</a>
<span data-act="delete" data-cmd="bold" style="--x: url({base}/custom); background-image: var(--x)">Delete me</span>"""


def test_hostile(args, tmp):
    from selenium.webdriver.common.by import By
    server = listener()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    subject = f"Look at this {time.time_ns()}"
    user, password, acct = new_user("hostile")
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(html_message(1, user, subject, hostile_html(base), sender="Mallory <mal@example.org>"),
                              "(\\Seen)")])
    finally:
        conn.logout()

    looks = """return ['body', '#sidebar', '#send-btn', '#compose-form', '#list-pane', '#toast'].map(q => {
        const e = document.querySelector(q); const c = getComputedStyle(e);
        return [q, c.display, c.visibility, c.backgroundColor, c.backgroundImage, c.position, c.color]; })
        .concat([['sheets', document.styleSheets.length, document.querySelectorAll('style, link[rel=stylesheet]').length]]);"""
    try:
        with start(args, tmp, "hostile", [smtp_account(acct, "", user, user)], {acct: password}) as s:
            wait_inbox(s, 1)
            open_row(s, subject)
            before = s.js(looks)
            seen_before = list(Counter.seen)
            for act in ["reply", "forward"]:
                toolbar(s, act).click()
                check(compose_state(s)["open"], f"{act} did not open compose")
                during = s.js(looks)
                check_equal(during, before, f"page styles with the {act} open")
                ed = s.js("""const ed = document.getElementById('editor');
                    return {style: ed.querySelectorAll('style, link, script, table[background]').length,
                            attrs: Array.from(ed.querySelectorAll('[id], [class], [name], [background], [onerror], [data-act], [data-cmd], [target]')).map(e => e.outerHTML),
                            imgs: Array.from(ed.querySelectorAll('img')).map(i => i.getAttribute('src')),
                            styles: Array.from(ed.querySelectorAll('[style]')).map(e => e.getAttribute('style')),
                            fixed: Array.from(ed.querySelectorAll('*')).filter(e => getComputedStyle(e).position !== 'static').length,
                            links: Array.from(ed.querySelectorAll('a')).map(a => a.getAttribute('href')),
                            text: ed.textContent,
                            send: document.getElementById('send-btn').tagName};""")
                check_equal([ed["style"], ed["attrs"], ed["imgs"], ed["fixed"], ed["send"]], [0, [], [], 0, "BUTTON"],
                            f"what the {act} quote kept")
                check(all("url" not in x.lower() and "\\" not in x for x in ed["styles"]), f"styles kept: {ed['styles']!r}")
                check("color: red" in " ".join(ed["styles"]), f"harmless inline styles were dropped: {ed['styles']!r}")
                check_equal(ed["links"], [None, "https://example.org/page"], "link addresses kept")
                check("[chart]" in ed["text"] and "Hostile text" in ed["text"] and "cover" in ed["text"],
                      f"text of the quote: {ed['text']!r}")
                # A click on quoted text runs none of the page's actions.
                s.record()
                span = s.driver.find_element(By.XPATH, "//div[@id='editor']//span[.='Delete me']")
                s.js("arguments[0].click();", span)
                check_equal([c["cmd"] for c in s.calls()], [], "commands after a click on quoted text")
                # The send button is still the page's own and still shows.
                check(s.driver.find_element(By.ID, "send-btn").is_displayed(), "the Send button is hidden")
                s.driver.find_element(By.ID, "compose-cancel").click()
                wait_closed(s)
                check_equal(s.js("return document.getElementById('editor').innerHTML;"), "",
                            f"the editor after the {act} closed")
                check_equal(s.js(looks), before, f"page styles after the {act} closed")
            # A picture the page itself loads from the listener marks the end: every
            # request the quotes made would have come before it.
            s.js(f"const i = new Image(); i.src = '{base}/control'; document.body.appendChild(i);")
            wait_for(lambda: "/control" in Counter.seen, 10, "the control request")
            check_equal([p for p in Counter.seen if p not in seen_before], ["/control"], "requests to the listener")
    finally:
        server.shutdown()
        server.server_close()


# ---- editor ----

def test_editor(args, tmp):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    subject = f"Lists and links {time.time_ns()}"
    user, password, acct = new_user("editor", [(message_bytes(1, "x@example.org"), "(\\Seen)")])
    # The signature passes the same cleaning as quoted mail: no style sheets, ids or classes.
    record = smtp_account(acct, "", user, user)
    pixel = "data:image/gif;base64,R0lGODlhAQABAAAAACw="
    record["signature"] = (f'<b id="send-btn" class="toast">Ada</b> Lovelace<style>#sidebar{{display:none}}</style>'
                           f'<img src="{pixel}" alt="logo">')
    with start(args, tmp, "editor", [record], {acct: password}) as s:
        wait_inbox(s, 1)
        s.driver.find_element(By.ID, "compose-btn").click()
        st = compose_state(s)
        check(st["open"], "New mail did not open compose")
        check_equal([st["to"], st["cc"], st["subject"], st["html"], st["focus"], st["from"]],
                    ["", "", "", f'<p><br></p><p><br></p><div class="signature">-- <br><b>Ada</b> Lovelace'
                                 f'<img src="{pixel}" alt="logo"></div>', "to", acct], "an empty draft")
        check(s.driver.find_element(By.ID, "sidebar").is_displayed(), "the signature restyled the page")
        field(s, "to").send_keys("ann@example.org")
        field(s, "subject").send_keys(subject)
        editor = s.driver.find_element(By.ID, "editor")
        type_in_editor(s, "Intro line")
        editor.send_keys(Keys.ENTER)
        bar = lambda cmd: s.driver.find_element(By.CSS_SELECTOR, f'#editor-bar [data-cmd="{cmd}"]')
        bar("insertUnorderedList").click()
        editor.send_keys("first item")
        editor.send_keys(Keys.ENTER)
        editor.send_keys("second item")
        html = s.js("return document.getElementById('editor').innerHTML;")
        check_equal(s.js("return document.querySelectorAll('#editor p ul, #editor p ol, #editor p li').length;"), 0,
                    f"lists inside paragraphs: {html!r}")
        check_equal(s.js("return Array.from(document.querySelectorAll('#editor ul > li')).map(li => li.textContent);"),
                    ["first item", "second item"], f"list items: {html!r}")
        # Out of the list, then a numbered one.
        editor.send_keys(Keys.ENTER)
        editor.send_keys(Keys.ENTER)
        bar("insertOrderedList").click()
        editor.send_keys("numbered")
        html = s.js("return document.getElementById('editor').innerHTML;")
        check_equal(s.js("return document.querySelectorAll('#editor p ul, #editor p ol, #editor p li').length;"), 0,
                    f"lists inside paragraphs: {html!r}")
        check_equal(s.js("return Array.from(document.querySelectorAll('#editor ol > li')).map(li => li.textContent);"),
                    ["numbered"], f"numbered items: {html!r}")
        editor.send_keys(Keys.ENTER)
        editor.send_keys(Keys.ENTER)
        # Bold on, typed, off.
        bar("bold").click()
        editor.send_keys("strong")
        bar("bold").click()
        editor.send_keys(" plain ")
        check(re.search(r"<(b|strong)>strong</\1>", s.js("return document.getElementById('editor').innerHTML;")),
              "bold text")
        # Link with nothing selected: the address becomes the text; Enter adds, not sends.
        bar("createLink").click()
        check(s.driver.find_element(By.ID, "link-box").is_displayed(), "the link box did not open")
        check_equal(s.js("return [document.activeElement.id, document.activeElement.value];"), ["link-url", "https://"],
                    "the link field")
        s.driver.find_element(By.ID, "link-url").send_keys("example.org/docs")
        s.driver.find_element(By.ID, "link-url").send_keys(Keys.ENTER)
        check(not s.driver.find_element(By.ID, "link-box").is_displayed(), "the link box stayed open")
        check(compose_state(s)["open"], "Enter in the link field closed compose")
        check_equal(s.js("return Array.from(document.querySelectorAll('#editor a')).map(a => [a.getAttribute('href'), a.textContent]);"),
                    [["https://example.org/docs", "https://example.org/docs"]], "the inserted link")
        # An address without a scheme inserts nothing; Escape there only hides the box.
        bar("createLink").click()
        link = s.driver.find_element(By.ID, "link-url")
        link.clear()
        link.send_keys("example.org")
        s.driver.find_element(By.ID, "link-add").click()
        check_equal(s.js("return document.querySelectorAll('#editor a').length;"), 1, "links after a bad address")
        bar("createLink").click()
        press_escape(s)
        check(not s.driver.find_element(By.ID, "link-box").is_displayed(), "Escape left the link box open")
        check(compose_state(s)["open"], "Escape in the link field closed compose")
        s.shot("light-1280x800-compose-editor")
        s.record()
        s.driver.find_element(By.ID, "send-btn").click()
        wait_closed(s, "Send to send")
        got = wait_for(lambda: received(subject), 20, "the message at the SMTP server")
        check_equal(len(got), 1, "messages received")
        out, envelope = got[0]
        check_equal(envelope["rcpt_tos"], ["ann@example.org"], "envelope")
        parts = {p.get_content_type(): p.get_content() for p in out.walk() if not p.is_multipart()}
        check_equal(sorted(parts), ["text/html", "text/plain"], "parts of a message without files")
        check(not re.search(r"<p>\s*<(ul|ol)", parts["text/html"]), f"html: {parts['text/html']!r}")
        lines = [x.strip() for x in parts["text/plain"].split("\n")]
        for want in ["Intro line", "first item", "second item", "numbered", "--", "Ada Lovelace"]:
            check(want in lines, f"{want!r} is not a line of the plain text: {lines!r}")
        check(re.search(r"strong\s+plain\s+https://example.org/docs", parts["text/plain"]), f"text: {parts['text/plain']!r}")
        check("\n\n\n" not in parts["text/plain"], f"more than one empty line in a row: {parts['text/plain']!r}")


# ---- twice ----

# Chooses files made in the page (name, size, fill byte) as the file chooser would.
CHOOSE = """
const [files, then] = arguments;
const dt = new DataTransfer();
for (const [name, size, fill] of files) dt.items.add(new File([new Uint8Array(size).fill(fill)], name, {type: 'application/octet-stream'}));
const input = document.getElementById('attach-input');
input.files = dt.files;
input.dispatchEvent(new Event('change', {bubbles: true}));
if (then === 'send') document.getElementById('send-btn').click();
"""


def test_twice(args, tmp):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    user, password, acct = new_user("twice", [(message_bytes(1, "x@example.org"), "(\\Seen)")])
    with start(args, tmp, "twice", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        wait_inbox(s, 1)
        compose = s.driver.find_element(By.ID, "compose-btn")

        def new_draft(to, subject, text):
            compose.click()
            check(compose_state(s)["open"], "compose did not open")
            field(s, "to").send_keys(to)
            field(s, "subject").send_keys(subject)
            type_in_editor(s, text)

        # A double-click on Send, then the form's submission and one more click: one message.
        subject = f"Only once {time.time_ns()}"
        new_draft("ann@example.org", subject, "Once.")
        s.record()
        ActionChains(s.driver).double_click(s.driver.find_element(By.ID, "send-btn")).perform()
        s.js("document.getElementById('compose-form').requestSubmit(); document.getElementById('send-btn').click();")
        wait_closed(s)
        s.wait_settled("send")
        got = wait_for(lambda: received(subject), 20, "the message at the SMTP server")
        check_equal(len(s.calls("send")), 1, "send calls for a double-click and Enter")
        check_equal(len(got), 1, "messages received")

        # Discard and Escape ask once more when the draft holds something.
        new_draft("ann@example.org", "Keep me", "Draft text")
        s.driver.find_element(By.ID, "compose-cancel").click()
        st = compose_state(s)
        check(st["open"], "Discard threw a written draft away at once")
        check_equal(st["error"], "This draft will be lost. Press Discard or Escape again to throw it away.", "the question")
        field(s, "subject").send_keys("!")   # typing again asks again
        press_escape(s)
        check(compose_state(s)["open"], "Escape threw away a draft changed after the question")
        press_escape(s)
        wait_closed(s, "the second Escape to discard")
        compose.click()
        st = compose_state(s)
        check_equal([st["to"], st["subject"], st["html"], st["error"], st["files"]], ["", "", "<p><br></p>", "", []],
                    "compose after a discard")
        # Files: over 25 MB refused, exactly 25 MB taken (and removed again).
        s.js(CHOOSE, [["big.bin", 26214401, 1], ["limit.bin", 26214400, 2]], "")
        wait_for(lambda: compose_state(s)["files"] == ["📎 limit.bin (25.0 MB)"], 20, "the 25 MB file chip")
        check_equal(compose_state(s)["error"], "big.bin is over 25 MB", "the refusal")
        s.driver.find_element(By.CSS_SELECTOR, "#compose-files .chip button").click()
        check_equal(compose_state(s)["files"], [], "chips after removing the file")
        # An empty draft: the backend's error stays in the dialog with everything in it.
        s.driver.find_element(By.ID, "send-btn").click()
        wait_for(lambda: compose_state(s)["error"] == "add at least one recipient", 20, "the error line")
        check(compose_state(s)["open"], "a failed send closed the dialog")
        press_escape(s)
        press_escape(s)
        wait_closed(s)

        # Send waits for the files still being read; a failure that comes after the
        # dialog closed brings the draft back; meanwhile another draft is left alone.
        subject = f"Came back {time.time_ns()}"
        new_draft("x@nowhere.invalid", subject, "Bring me back.")
        s.record()
        s.js(CHOOSE, [["data.bin", 3_000_000, 7]], "send")
        s.js("""document.getElementById('compose-cancel').click(); document.getElementById('compose-cancel').click();
                document.getElementById('compose-btn').click();
                document.getElementById('compose-form').elements.subject.value = 'Other draft';""")
        other = compose_state(s)
        check(other["open"] and other["subject"] == "Other draft", f"the second draft did not open: {other!r}")
        failed = s.wait_settled("send")[0]
        check(not failed["ok"] and failed["error"].startswith("sending failed: "), f"the send: {failed.get('error')!r}")
        check_equal(len(failed["args"]["draft"]["attachments"]), 1, "files of the draft sent")
        check_equal(failed["args"]["draft"]["attachments"][0]["name"], "data.bin", "the file that was being read")
        time.sleep(0.3)
        st = compose_state(s)
        check_equal([st["subject"], st["error"]], ["Other draft", ""], "the open draft after another one failed")
        s.js("document.getElementById('compose-form').elements.subject.value = '';")
        s.driver.find_element(By.ID, "compose-cancel").click()
        st = wait_for(lambda: (lambda c: c if c["open"] and c["subject"] == subject else None)(compose_state(s)), 10,
                      "the failed draft to come back")
        check_equal([st["to"], st["error"], st["files"]], ["x@nowhere.invalid", failed["error"], ["📎 data.bin (2.9 MB)"]],
                    "the draft that came back")
        check(st["html"].startswith("<p>Bring me back.</p>"), f"the text that came back: {st['html']!r}")
        to = field(s, "to")
        to.clear()
        to.send_keys("ann@example.org")
        s.driver.find_element(By.ID, "send-btn").click()
        wait_closed(s)
        got = wait_for(lambda: received(subject), 30, "the draft that came back at the SMTP server")
        check_equal(len(got), 1, "messages received")
        names = [(p.get_filename(), len(p.get_payload(decode=True))) for p in got[0][0].walk() if p.get_filename()]
        check_equal(names, [("data.bin", 3_000_000)], "the file of the draft that came back")


# ---- schedule ----

def scheduled_in(conn, subject):
    """(uid, send time) of the scheduled messages with this subject."""
    out = []
    for uid in uids_with_subject(conn, "Scheduled", subject):
        _, data = fetch_header(conn, "Scheduled", uid)
        m = re.match(rb"X-Quillery-Send-At: (-?\d+)\r\n", data)
        check(m, f"the scheduled message does not begin with its send time: {data[:120]!r}")
        out.append((uid, int(m.group(1))))
    return out


def check_time_menu(s, anchor, title):
    """The menu as it opens under its button: title, presets, field, place."""
    menu = time_menu(s)
    check(menu["shown"], "the time menu did not open")
    check_equal(menu["title"], title, "time menu title")
    hour = s.js("return new Date().getHours();")
    weekday = s.js("return new Date().getDay();")
    want = (["Later today"] if hour < 21 else []) + ["Tomorrow morning", "Tomorrow afternoon"] + \
        (["This weekend"] if weekday not in (0, 6) else []) + ["Next week"]
    check_equal(menu["presets"], want, "presets")
    check(menu["top"], "the time menu is not on top")
    tomorrow9 = s.js("const d = new Date(); d.setDate(d.getDate() + 1); d.setHours(9, 0, 0, 0); return d.getTime() / 1000;")
    check_equal(s.js("return new Date(document.getElementById('time-pick').value).getTime() / 1000;"), tomorrow9,
                "the field's first value")
    b = s.js("const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left, r.bottom];", anchor)
    left, top, right, bottom = menu["rect"]
    w, h = menu["size"]
    check(abs(left - min(b[0], w - (right - left) - 8)) < 1.5, f"menu left {left} under a button at {b[0]}")
    check(abs(top - min(b[1] + 6, h - (bottom - top) - 8)) < 1.5, f"menu top {top} under a button ending at {b[1]}")
    check(right <= w - 8 + 0.5 and bottom <= h - 8 + 0.5, f"the menu leaves the window: {menu['rect']!r} in {w}x{h}")
    check(s.js("return document.activeElement && document.activeElement.closest('#time-presets') !== null;"),
          "the focus is not on the first preset")


@contextlib.contextmanager
def sent_refused(user):
    """The user's Sent folder on Dovecot refuses new messages while inside: its
    maildir folders are read-only for the server."""
    base = os.path.join(os.environ["DC_DIR"], "mail", user, "Maildir", ".Sent")
    dirs = [base] + [os.path.join(base, d) for d in ("tmp", "new", "cur")]
    check(all(os.path.isdir(d) for d in dirs), f"no Sent maildir at {base}")
    modes = [os.stat(d).st_mode & 0o7777 for d in dirs]
    try:
        for d, mode in zip(dirs, modes):
            os.chmod(d, mode & ~0o222)
        yield
    finally:
        for d, mode in zip(dirs, modes):
            os.chmod(d, mode)


def test_schedule(args, tmp):
    from selenium.webdriver.common.by import By
    subject = f"Later please {time.time_ns()}"
    user, password, acct = new_user("sched", [(message_bytes(1, "x@example.org"), "(\\Seen)")])
    records = [smtp_account(acct, "Ada", user, user)]
    with start(args, tmp, "schedule", records, {acct: password}) as s:
        wait_inbox(s, 1)
        s.driver.find_element(By.ID, "compose-btn").click()
        field(s, "to").send_keys("ann@example.org")
        field(s, "subject").send_keys(subject)
        type_in_editor(s, "Sent by the timer.")
        sched = s.driver.find_element(By.ID, "schedule-btn")
        sched.click()
        check_time_menu(s, "#schedule-btn", "Send at")
        check(time_menu(s)["inDialog"], "the menu over compose is not inside the dialog")
        s.shot("light-1280x800-compose-time-menu")
        # Escape closes the menu only; the draft stays, the focus goes back.
        press_escape(s)
        check(not time_menu(s)["shown"], "Escape left the time menu open")
        st = compose_state(s)
        check(st["open"] and st["subject"] == subject, "Escape in the time menu closed the draft")
        check_equal(st["focus"], "schedule-btn", "the focus after Escape in the menu")
        # A click in the dialog outside the menu closes it too.
        sched.click()
        field(s, "cc").click()
        check(not time_menu(s)["shown"], "a click elsewhere left the time menu open")
        check(compose_state(s)["open"], "a click beside the time menu closed compose")
        # A time that has passed is refused and the menu stays.
        sched.click()
        s.record()
        set_time_pick(s, int(time.time()) - 60)
        s.driver.find_element(By.ID, "time-set").click()
        menu = time_menu(s)
        check(menu["shown"] and menu["error"] == "Pick a time in the future", f"a past time: {menu!r}")
        s.js("const f = document.getElementById('time-pick'); f.value = ''; f.dispatchEvent(new Event('input'));")
        s.driver.find_element(By.ID, "time-set").click()
        check(time_menu(s)["shown"], "an empty time closed the menu")
        check_equal(s.calls("schedule_send"), [], "calls for refused times")
        # A time a few seconds ahead. Until the test has seen the message wait in
        # Scheduled, it holds the account's due lock: no pass sends it earlier.
        hold_due(s, acct)
        at = int(time.time()) + 4
        set_time_pick(s, at)
        s.driver.find_element(By.ID, "time-set").click()
        call = s.wait_settled("schedule_send")[0]
        check(call["ok"], f"schedule_send: {call.get('error')!r}")
        check_equal([call["args"]["account"], call["args"]["sendAt"], call["args"]["draft"]["to"]],
                    [acct, at, ["ann@example.org"]], "schedule_send arguments")
        wait_closed(s)
        text = s.wait_toast(lambda t: t.startswith("Scheduled for "))
        check(text.startswith("Scheduled for ") and text.endswith(". Keep Quillery open on a computer that's on at that time."),
              f"toast: {text!r}")
        s.wait_settled("folders")
        conn = imap_login(user, password)
        try:
            check_equal([x[1] for x in scheduled_in(conn, subject)], [at], "the message in Scheduled")
        finally:
            conn.logout()
        check_equal(received(subject), [], "a scheduled message sent at once")
        # The scheduled row in its folder, with its send time.
        s.click_folder(acct, "Scheduled")
        rows = wait_rows(s, "the scheduled row", lambda r: len(r) == 1 and r[0]["uid"] is not None)
        check(rows[0]["subj"] == subject and "To: ann@example.org" in rows[0]["who"], f"the scheduled row: {rows!r}")
        # Once its time has passed, the next pass of the due timers sends it, once:
        # the test lets go of the lock and watches for that pass's answer and toast.
        wait_for(lambda: time.time() > at + 1, 10, "the send time to pass")
        s.record()
        release_due(s, acct)
        calls = timer_pass(s)
        check_equal([c["args"] for c in calls], [{"account": acct}], "run_due calls")
        check_equal(calls[0]["value"], {"sent": 1, "woke": 0}, "the due pass's answer")
        toast = s.wait_toast(lambda t: "scheduled" in t)
        check_equal(toast, f"1 scheduled email sent from {user}", "the due toast")
        got = wait_for(lambda: received(subject), DUE_WAIT, "the scheduled message at the SMTP server")
        one_due_pass(s, acct)
        check_equal(len(received(subject)), 1, "messages received for one scheduled message")
        check_equal(got[0][1]["rcpt_tos"], ["ann@example.org"], "envelope of the scheduled message")
        conn = imap_login(user, password)
        try:
            check_equal(scheduled_in(conn, subject), [], "Scheduled after the due pass")
            check_equal(len(uids_with_subject(conn, "Sent", subject)), 1, "the copy in Sent")
        finally:
            conn.logout()

        # A message a due pass sends while another one is open in Scheduled: its
        # row goes at once, the open one stays, and no toast but the pass's shows.
        hold_due(s, acct)
        soon, later = f"Soon {subject}", f"Later {subject}"
        soon_at = int(time.time()) + 4
        for title, when in [(soon, soon_at), (later, soon_at + 86400)]:
            draft = {"to": ["ann@example.org"], "subject": title, "html": "<p>x</p>", "text": "x"}
            got = s.call("schedule_send", {"account": acct, "draft": draft, "sendAt": when})
            check(got["ok"], f"schedule_send: {got!r}")
        s.click_folder(acct, "Inbox")
        wait_inbox(s, 1)
        s.click_folder(acct, "Scheduled")
        wait_rows(s, "two scheduled rows", lambda r: sorted(x["subj"] for x in r) == sorted([soon, later]))
        kept = open_row(s, later)
        wait_for(lambda: time.time() > soon_at + 1, 10, "the send time to pass")
        s.record()
        release_due(s, acct)
        one_due_pass(s, acct)
        check_equal(sum(c["value"]["sent"] for c in s.calls("run_due") if c.get("ok")), 1, "messages the passes sent")
        check_equal([r["subj"] for r in s.rows()], [later], "the rows after the pass")
        check_equal(s.js("return state.open && state.open.uid;"), kept, "the open message after the pass")
        check_equal(s.toasts(), [f"1 scheduled email sent from {user}"], "the toasts shown")
        check_equal(len(received(soon)), 1, "messages received for the one sent")

        # A message whose copy the Sent folder refuses (its files made read-only for
        # the server): the pass's toast names it, once, however many passes try the
        # copy again; it is sent once and stays in Scheduled until its copy is saved.
        hold_due(s, acct)
        full = f"Full {subject}"
        full_at = int(time.time()) + 4
        draft = {"to": ["ann@example.org"], "subject": full, "html": "<p>x</p>", "text": "x"}
        got = s.call("schedule_send", {"account": acct, "draft": draft, "sendAt": full_at})
        check(got["ok"], f"schedule_send: {got!r}")
        wait_for(lambda: time.time() > full_at + 1, 10, "the send time to pass")
        with sent_refused(user):
            s.record()
            release_due(s, acct)
            one_due_pass(s, acct)
            one_due_pass(s, acct)
            calls = [c for c in s.calls("run_due") if c.get("ok")]
            check_equal(sum(c["value"]["sent"] for c in calls), 1, "messages the passes sent")
            lost = f'the scheduled message "{isolated(full)}" was sent; its copy in the Sent folder could not be saved: '
            check(len(calls) >= 2 and all(len(c["value"].get("warnings", [])) == 1 and
                                          c["value"]["warnings"][0].startswith(lost) for c in calls),
                  f"each pass tries the copy again and warns: {calls!r}")
            warning = next(c["value"]["warnings"][0] for c in calls if c["value"]["sent"] == 1)
            toast = s.wait_toast(lambda t: "could not be saved" in t)
            check_equal(toast, warning[0].upper() + warning[1:], "the toast of the lost copy")
            check_equal([t for t in s.toasts() if "could not be saved" in t], [toast], "the warnings shown")
            s.shot("light-1280x800-due-copy-lost", keep_toast=True)
            check_equal(len(received(full)), 1, "messages received for the one whose copy was refused")
            conn = imap_login(user, password)
            try:
                check_equal(len(scheduled_in(conn, full)), 1, "the message in Scheduled while its copy is refused")
            finally:
                conn.logout()
        one_due_pass(s, acct)
        conn = imap_login(user, password)
        try:
            check_equal(scheduled_in(conn, full), [], "Scheduled once the copy could be saved")
            check_equal(len(uids_with_subject(conn, "Sent", full)), 1, "the copy in Sent")
        finally:
            conn.logout()
        check_equal(len(received(full)), 1, "messages received for the one whose copy was refused")

    # Compose and its time menu in the dark colour set.
    with Session(args, tmp, os.path.join(tmp, "home"), "schedule-dark", {"GTK_THEME": "Adwaita:dark"}) as s:
        wait_inbox(s, 1)
        check(s.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), "no dark colour scheme")
        s.driver.find_element(By.ID, "compose-btn").click()
        field(s, "to").send_keys('"Smith, John" <john.smith@example.org>')
        field(s, "subject").send_keys("Figures")
        type_in_editor(s, "Dark mode draft.")
        s.js(CHOOSE, [["figures.csv", 2048, 65]], "")
        wait_for(lambda: compose_state(s)["files"], 10, "the file chip")
        s.shot("dark-1280x800-compose")
        s.driver.find_element(By.ID, "schedule-btn").click()
        check(time_menu(s)["top"], "the dark time menu is not on top")
        s.shot("dark-1280x800-compose-time-menu")


# ---- snooze ----

def snoozed_until(conn, uid):
    flags, _ = fetch_header(conn, "Snoozed", uid)
    m = re.search(r"\$SnoozedUntil(\d+)", flags)
    return int(m.group(1)) if m else None


def test_snooze(args, tmp):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    tag = time.time_ns()
    subjects = [f"Wake me {tag}", f"Tomorrow {tag}", f"Stay {tag}"]
    user, password, acct = new_user("snooze", [(message_bytes(i, "x@example.org", subject=subj), "()")
                                               for i, subj in enumerate(subjects, 1)])
    with start(args, tmp, "snooze", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        wait_inbox(s, 3)
        # Until the test has seen the snoozed messages where they belong, it holds
        # the account's due lock: no pass of the timers wakes one earlier.
        hold_due(s, acct)
        uid = open_row(s, subjects[0])
        snooze = toolbar(s, "snooze")
        snooze.click()
        check_time_menu(s, '#reader-msg [data-act="snooze"]', "Snooze until")
        menu = time_menu(s)
        check(menu["shown"] and not menu["inDialog"] and menu["title"] == "Snooze until", f"the menu: {menu!r}")
        check(menu["top"], "the time menu is not on top of the reader")
        s.shot("light-1280x800-reader-time-menu")
        # Escape closes the menu, not the message.
        press_escape(s)
        check(not time_menu(s)["shown"], "Escape left the time menu open")
        check_equal(s.js("return state.open && state.open.uid;"), uid, "the open message after Escape in the menu")
        check(s.driver.find_element(By.ID, "reader-msg").is_displayed(), "Escape in the menu closed the reader")
        # A new mail opened over the menu (the n key) closes the menu, which would lie under it.
        snooze.click()
        ActionChains(s.driver).send_keys("n").perform()
        check(compose_state(s)["open"], "n did not open a new mail")
        check(not time_menu(s)["shown"], "the time menu stayed open under compose")
        press_escape(s)
        wait_closed(s)
        # A time a few seconds ahead: the message goes to Snoozed, the next one opens.
        snooze.click()
        s.record()
        until = int(time.time()) + 5
        set_time_pick(s, until)
        s.driver.find_element(By.ID, "time-set").click()
        call = s.wait_settled("snooze")[0]
        check(call["ok"], f"snooze: {call.get('error')!r}")
        check_equal(call["args"], {"account": acct, "folder": "INBOX", "uid": uid, "until": until}, "snooze arguments")
        text = s.wait_toast(lambda t: t.startswith("Snoozed until"))
        check_equal(text, "Snoozed until " + s.js("return fullDate(arguments[0]);", until), "the snooze toast")
        rows = wait_rows(s, "the snoozed row gone", lambda r: len(r) == 2)
        check_equal([r["subj"] for r in rows], subjects[2:0:-1], "rows after the snooze")
        wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == subjects[1], 10,
                 "the next message to open")
        # A preset: tomorrow morning.
        snooze.click()
        s.record()
        s.driver.find_element(By.XPATH, "//div[@id='time-presets']/button[starts-with(., 'Tomorrow morning')]").click()
        call = s.wait_settled("snooze")[0]
        morning = s.js("const d = new Date(); d.setDate(d.getDate() + 1); d.setHours(8, 0, 0, 0); return d.getTime() / 1000;")
        check_equal([call["ok"], call["args"]["until"]], [True, morning], "the preset's snooze")
        wait_rows(s, "the second snoozed row gone", lambda r: len(r) == 1)
        conn = imap_login(user, password)
        try:
            snoozed = {subj: uids_with_subject(conn, "Snoozed", subj) for subj in subjects[:2]}
            check(all(len(v) == 1 for v in snoozed.values()), f"messages in Snoozed: {snoozed!r}")
            check_equal(snoozed_until(conn, snoozed[subjects[0]][0]), until, "the wake-up time on the server")
            check_equal(snoozed_until(conn, snoozed[subjects[1]][0]), morning, "the preset's wake-up time")
        finally:
            conn.logout()

        # Unsnooze brings a message back at once, unread.
        s.click_folder(acct, "Snoozed")
        wait_rows(s, "the snoozed rows", lambda r: len(r) == 2 and all(x["uid"] is not None for x in r))
        open_row(s, subjects[1])
        s.record()
        toolbar(s, "unsnooze").click()
        call = s.wait_settled("unsnooze")[0]
        check(call["ok"], f"unsnooze: {call.get('error')!r}")
        check_equal(call["args"]["account"], acct, "unsnooze account")
        check_equal(wait_for(lambda: s.toasts()[:1], DUE_WAIT, "the toast"), ["Back in your inbox"], "the unsnooze toast")
        wait_rows(s, "the unsnoozed row gone", lambda r: [x["subj"] for x in r] == [subjects[0]])
        # The next message opens, with no further toast.
        wait_for(lambda: s.js("return !document.getElementById('reader-msg').hidden && !state.opening && "
                              "document.getElementById('r-subject').textContent;") == subjects[0], DUE_WAIT,
                 "the next message to open")
        check_equal(s.toasts(), ["Back in your inbox"], "the toasts of Unsnooze")

        # The due timers wake the other one once its time has passed: the test lets
        # go of the lock and watches for the next pass's answer and toast.
        s.click_folder(acct, "Inbox")
        wait_rows(s, "the inbox", lambda r: len(r) == 2)
        wait_for(lambda: time.time() > until + 1, 10, "the wake-up time to pass")
        s.record()
        release_due(s, acct)
        calls = timer_pass(s)
        check_equal([c["value"] for c in calls], [{"sent": 0, "woke": 1}], "the due pass's answer")
        text = s.wait_toast(lambda t: "snoozed" in t)
        check_equal(text, "1 snoozed email is back in your inbox", "the wake-up toast")
        rows = wait_rows(s, "the woken row in the inbox", lambda r: len(r) == 3 and all(x["uid"] is not None for x in r))
        woken = next(r for r in rows if r["subj"] == subjects[0])
        check("unread" in woken["cls"], f"the woken row is not unread: {woken!r}")
        conn = imap_login(user, password)
        try:
            check_equal(uids_with_subject(conn, "Snoozed", subjects[0]), [], "Snoozed after waking")
            uids = uids_with_subject(conn, "INBOX", subjects[0]) + uids_with_subject(conn, "INBOX", subjects[1])
            check_equal(len(uids), 2, "messages back in the inbox")
            for u in uids:
                flags, _ = fetch_header(conn, "INBOX", u)
                check("\\Seen" not in flags and "SnoozedUntil" not in flags, f"flags of a woken message: {flags!r}")
        finally:
            conn.logout()

        # Messages that a due pass wakes while their rows show in Snoozed, one of
        # them opening there: the rows go, and no toast but the pass's own shows.
        moved_by_the_due_pass(s, acct, subjects)


# Every key the shell passes on from inside the message's frame, in order (after
# the page's own listener has had it).
FRAME_KEY_LOG = """
if (!window.__frameKeys) {
  window.__frameKeys = [];
  window.addEventListener('quillery-key', e => window.__frameKeys.push(e.detail.key));
}
window.__frameKeys.length = 0;
"""


def test_time_keys(args, tmp):
    """The time menu over the reader has the keyboard (real keys, XTEST): the arrows,
    Home and End move between its buttons and Enter picks the focused one, for the
    message it was opened for; ArrowDown, ArrowUp, Delete, r and F5 act on nothing
    behind it, also when typed inside the message; n opens a new mail over it,
    which closes it."""
    tag = time.time_ns()
    user, password, acct = new_user("timekeys", [(message_bytes(i, "x@example.org", subject=f"Keys {i} {tag}"), "()")
                                                 for i in range(1, 4)])
    with start(args, tmp, "timekeys", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        rows = wait_inbox(s, 3)
        x = window_input(s, args)

        def entries():
            """The menu's buttons: their first text and time (None for Set)."""
            return s.js("""return Array.from(document.querySelectorAll('#time-menu button')).map(b =>
                [b.firstChild.textContent.trim(), b.dataset.time ? Number(b.dataset.time) : null]);""")

        def focused():
            return s.js("return Array.from(document.querySelectorAll('#time-menu button')).indexOf(document.activeElement);")

        def nothing_behind(uid, what):
            check(time_menu(s)["shown"], f"{what} closed the time menu")
            check(not compose_state(s)["open"], f"{what} opened compose")
            check_equal(s.js("""const a = document.querySelector('#messages li.active');
                return [state.open && state.open.uid, state.chosenUid, a && Number(a.dataset.uid),
                        document.getElementById('reader-msg').hidden];"""), [uid, uid, uid, False],
                        f"the open message, the one chosen, the row marked and the reader after {what}")
            acted = [c["cmd"] for c in s.calls() if c["cmd"] in ("open_message", "delete_message", "move_message",
                                                                  "snooze", "folders")]
            check_equal(acted, [], f"calls after {what}")

        try:
            # The window's first click only makes it the active window.
            x.click(*spot(s, "list-title"))
            first = open_row(s, rows[0]["subj"])
            toolbar(s, "snooze").click()
            check_time_menu(s, '#reader-msg [data-act="snooze"]', "Snooze until")
            menu = entries()
            check_equal(menu[-1], ["Set", None], "the menu's last button")
            last = len(menu) - 1
            check_equal(focused(), 0, "the button focused as the menu opens")
            s.record()
            for key, want in [("ArrowDown", 1), ("ArrowDown", 2), ("ArrowUp", 1), ("End", last), ("ArrowDown", 0),
                              ("ArrowUp", last), ("Home", 0)]:
                press_key(s, x, key)
                check_equal(focused(), want, f"the button focused after {key}")
                nothing_behind(first, key)
            for key in ("Delete", "r", "F5"):
                press_key(s, x, key)
                check_equal(focused(), 0, f"the button focused after {key}")
                nothing_behind(first, key)

            # Enter picks the focused time, for the message the menu was opened for.
            press_key(s, x, "ArrowDown")
            press_key(s, x, "Return", seen="Enter")
            call = s.wait_settled("snooze")[0]
            check_equal(call["args"], {"account": acct, "folder": "INBOX", "uid": first, "until": menu[1][1]},
                        "the snooze Enter picked")
            s.wait_toast("Snoozed until " + s.js("return fullDate(arguments[0]);", menu[1][1]))
            wait_for(lambda: s.js("return !state.opening && document.getElementById('r-subject').textContent;")
                     == rows[1]["subj"], PAGE_GUARD, "the next message to open")
            wait_rows(s, "the snoozed row gone", lambda r: [x["subj"] for x in r] == [rows[1]["subj"], rows[2]["subj"]])

            # A click into the message leaves the menu open; keys typed there act on
            # nothing behind it either.
            second = rows[1]["uid"]
            toolbar(s, "snooze").click()
            wait_for(lambda: time_menu(s)["shown"] and not s.js("return state.acting;"), 10, "the time menu")
            inside = s.js("""const body = document.getElementById('r-body'), b = body.getBoundingClientRect();
                const m = document.getElementById('time-menu').getBoundingClientRect();
                const x = Math.round(Math.max(m.right, b.left) + (b.right - Math.max(m.right, b.left)) / 2);
                const y = [0.75, 0.5, 0.25].map(f => Math.round(b.top + b.height * f))
                  .find(y => document.elementFromPoint(x, y) === body);
                return y === undefined ? null : [x, y];""")
            check(inside, "no point of the message's frame beside the time menu")
            x.click(*inside)
            wait_for(lambda: s.js("return document.activeElement.id;") == "r-body", 10,
                     "the focus in the message after a click into it")
            s.record()
            for key in ("ArrowDown", "ArrowUp", "Delete", "r", "F5"):
                s.js(FRAME_KEY_LOG)
                x.key(XK[key])
                wait_for(lambda: key in s.js("return window.__frameKeys;"), 10, f"{key} passed on from the message")
                nothing_behind(second, f"{key} in the message")
            # n opens a new mail over the menu, which closes it.
            s.js(FRAME_KEY_LOG)
            x.key(XK["n"])
            wait_for(lambda: compose_state(s)["open"], 10, "a new mail after n in the message")
            check(not time_menu(s)["shown"], "the time menu stayed open under compose")
            check_equal(compose_state(s)["to"], "", "the new mail's To")
            press_escape(s)
            wait_closed(s)
            check_equal(s.calls("snooze"), [], "snoozes after the keys in the message")
        finally:
            x.close()
    conn = imap_login(user, password)
    try:
        check_equal(len(uids_with_subject(conn, "Snoozed", rows[0]["subj"])), 1, "the message snoozed by Enter")
        for r in rows[1:]:
            check_equal(len(uids_with_subject(conn, "INBOX", r["subj"])), 1, f"{r['subj']} in INBOX")
    finally:
        conn.logout()


# What has the keyboard focus: "row <uid>" for a list row, "folder <name>" for a
# sidebar folder row, otherwise the element's id or tag.
FOCUSED = """const e = document.activeElement;
    if (!e) return '';
    if (e.matches('#messages li[data-uid]')) return 'row ' + e.dataset.uid;
    if (e.closest('#accounts .folder')) return 'folder ' + e.closest('#accounts .folder').querySelector('.fname').textContent;
    if (e.closest('#time-menu')) return 'menu ' + e.textContent.trim();
    return e.id || (e.dataset.act ? 'act ' + e.dataset.act : e.tagName + ' ' + e.textContent.trim().slice(0, 20));"""


def tab_until(s, x, want, what, shift=False):
    """Tab (Shift+Tab with `shift`) on the real keyboard until want(focused) holds, at
    most 40 presses; each press is waited for (the page's keyup, or the focus moving
    into the message's frame, whose keys the page does not see)."""
    shift_code = x.x11.XKeysymToKeycode(x.display, XK["Shift"])
    path = [s.js(FOCUSED)]
    for _ in range(40):
        if want(path[-1]):
            return path[-1]
        s.js(KEY_LOG)
        if shift:
            x.xtst.XTestFakeKeyEvent(x.display, shift_code, 1, 0)
        x.key(XK["Tab"])
        if shift:
            x.xtst.XTestFakeKeyEvent(x.display, shift_code, 0, 0)
        x.x11.XSync(x.display, 0)
        before = path[-1]
        try:
            # With Shift held the page's keyup names no key ("Unidentified").
            wait_for(lambda: any(k != "Shift" for k in s.js("return window.__keyLog;")) or s.js(FOCUSED) != before, 10,
                     f"the Tab after {before!r}")
        except Failure as e:
            raise Failure(f"{e}: keys seen {s.js('return window.__keyLog;')!r}, focus {s.js(FOCUSED)!r}, "
                          f"window focus {s.js('return document.hasFocus();')!r}, path {path!r}") from None
        path.append(s.js(FOCUSED))
    raise Failure(f"{what}: not reached by Tab; the focus went {path!r}")


def test_menu_follows(args, tmp):
    """The time menu opened for the open message acts only on it (real keys, XTEST):
    Shift+Tab from the open menu to a list row and End there opens another message,
    and the menu closes; Tab to a folder row, Down and Enter there show another
    folder, and the menu closes. Nothing is snoozed meanwhile."""
    tag = time.time_ns()
    subjects = [f"Tab menu {i} {tag}" for i in range(1, 4)]
    user, password, acct = new_user("menufollow", [(message_bytes(i, "x@example.org", subject=subj), "()")
                                                   for i, subj in enumerate(subjects, 1)])
    with start(args, tmp, "menufollow", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        rows = wait_inbox(s, 3)
        check_equal([r["subj"] for r in rows], subjects[::-1], "the inbox rows")
        x = window_input(s, args)

        def menu_for(subject):
            open_row(s, subject)
            wait_for(lambda: s.js("return !state.opening && !state.acting;"), PAGE_GUARD, "the reader to settle")
            toolbar(s, "snooze").click()
            check(time_menu(s)["shown"], "Snooze did not open the time menu")

        try:
            # The window's first click only makes it the active window.
            x.click(*spot(s, "list-title"))
            s.record()
            # From the list: End opens the last message while the menu is open.
            menu_for(subjects[2])
            tab_until(s, x, lambda f: f.startswith("row "), "a list row", shift=True)
            press_key(s, x, "End")
            last = rows[-1]["uid"]
            wait_for(lambda: s.js("return !state.opening && state.open && state.open.uid;") == last, PAGE_GUARD,
                     "End to open the last message")
            check_equal(s.js("return document.getElementById('r-subject').textContent;"), subjects[0],
                        "the message the reader shows")
            check(not time_menu(s)["shown"], "the time menu stayed open over another message")

            # From the sidebar: Down and Enter on a folder row show another folder.
            menu_for(subjects[2])
            on = tab_until(s, x, lambda f: f.startswith("folder "), "a folder row", shift=True)
            shown = s.js("return viewKey();")
            press_key(s, x, "ArrowDown")
            check(s.js(FOCUSED) != on, f"Down left the focus on {on!r}")
            press_key(s, x, "Return", seen="Enter")
            wait_for(lambda: s.js("return viewKey();") != shown, PAGE_GUARD, "another folder to show")
            check(not time_menu(s)["shown"], "the time menu stayed open over another folder")
            check(s.js("return document.getElementById('reader-msg').hidden;"), "the reader still shows a message")
            check_equal(s.calls("snooze"), [], "snoozes")
        finally:
            x.close()
    conn = imap_login(user, password)
    try:
        for subj in subjects:
            check_equal(len(uids_with_subject(conn, "INBOX", subj)), 1, f"{subj} in INBOX")
    finally:
        conn.logout()


def snooze_rows(s, acct, subjects, until):
    """Snoozes the inbox rows with these subjects through the page's command (the
    account's due lock held), and shows Snoozed with them in it."""
    hold_due(s, acct)
    s.click_folder(acct, "Inbox")
    rows = wait_rows(s, "the inbox", lambda r: len(r) == 3 and all(x["uid"] is not None for x in r))
    for subject, when in zip(subjects, until):
        row = next(r for r in rows if r["subj"] == subject)
        got = s.call("snooze", {"account": acct, "folder": "INBOX", "uid": row["uid"], "until": when})
        check(got["ok"], f"snooze {subject!r}: {got!r}")
    s.click_folder(acct, "Snoozed")
    return wait_rows(s, f"{len(subjects)} snoozed rows",
                     lambda r: sorted(x["subj"] for x in r) == sorted(subjects) and all(x["uid"] is not None for x in r))


def moved_by_the_due_pass(s, acct, subjects):
    tomorrow = int(time.time()) + 86400
    # Two rows shown while a third message is open: a pass wakes the two. The list
    # follows at once, so Unsnooze of the open one opens none of them afterwards.
    soon = int(time.time()) + 4
    snooze_rows(s, acct, subjects, [soon, tomorrow, soon])
    open_row(s, subjects[1])
    wait_for(lambda: time.time() > soon + 1, 10, "the wake-up time to pass")
    s.record()
    release_due(s, acct)
    one_due_pass(s, acct)
    check_equal(sum(c["value"]["woke"] for c in s.calls("run_due") if c.get("ok")), 2, "messages the passes woke")
    check_equal([r["subj"] for r in s.rows()], [subjects[1]], "the rows after the pass")
    check_equal(s.js("return state.open && state.open.uid;"), s.rows()[0]["uid"], "the open message after the pass")
    toolbar(s, "unsnooze").click()
    check(s.wait_settled("unsnooze")[0]["ok"], f"unsnooze: {s.calls('unsnooze')!r}")
    wait_rows(s, "the unsnoozed row gone", lambda r: [x["text"] for x in r] == ["No messages"])
    wait_for(lambda: s.js("return !state.open && state.chosenUid === null && !state.opening;"), DUE_WAIT,
             "the reader to close")
    check_equal(s.toasts(), ["2 snoozed emails are back in your inbox", "Back in your inbox"], "the toasts shown")

    # A message opening while the pass wakes it: it does not stay open, and its
    # failure to open, when it comes after the pass, is no news either.
    soon = int(time.time()) + 4
    rows = snooze_rows(s, acct, subjects[:2], [soon, tomorrow])
    woken = next(r["uid"] for r in rows if r["subj"] == subjects[0])
    wait_for(lambda: time.time() > soon + 1, 10, "the wake-up time to pass")
    s.record()
    s.driver.execute_async_script("""const [id, uid, done] = arguments;
        window.__releaseDue();
        (async () => { while (state.due.running[id]) await state.due.running[id].catch(() => {});
                       const pass = runDue(); openMessage(uid); await pass; })().then(() => done(true));""",
                                  acct, woken)
    s.wait_settled("open_message")
    wait_for(lambda: s.js("return !state.opening && !state.due.running[arguments[0]];", acct), DUE_WAIT,
             "the pass and the opening to end")
    check_equal([c["value"] for c in s.calls("run_due")], [{"sent": 0, "woke": 1}], "the pass's answer")
    check_equal([r["subj"] for r in s.rows()], [subjects[1]], "the rows after the pass")
    check_equal(s.js("return [state.open && state.open.uid, state.chosenUid];"), [None, None],
                "the reader after the pass")
    check_equal(s.toasts(), ["1 snoozed email is back in your inbox"], "the toasts shown")


# ---- scheduled ----

def test_scheduled(args, tmp):
    tag = time.time_ns()
    user, password, acct = new_user("sched2", [(message_bytes(1, "x@example.org", subject=f"Inbox {tag}"), "(\\Seen)")])
    with start(args, tmp, "scheduled", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        wait_inbox(s, 1)
        far = int(time.time()) + 86400
        soon = int(time.time()) + 3

        def schedule(subject, to, at):
            draft = {"to": [to], "subject": subject, "html": "<p>x</p>", "text": "x"}
            got = s.call("schedule_send", {"account": acct, "draft": draft, "sendAt": at})
            check(got["ok"], f"schedule_send: {got!r}")

        schedule(f"Send me now {tag}", "ann@example.org", far)
        schedule(f"Cancel me {tag}", "ann@example.org", far)
        schedule(f"Cannot go {tag}", "x@nowhere.invalid", soon)
        s.click_folder(acct, "Scheduled")
        wait_rows(s, "three scheduled rows", lambda r: len(r) == 3 and all(x["uid"] is not None for x in r))

        # Send now: sent once, the row goes.
        open_row(s, f"Send me now {tag}")
        s.record()
        button = toolbar(s, "sendnow")
        check(s.js("arguments[0].click(); const busy = arguments[0].disabled; arguments[0].click(); return busy;", button),
              "Send now stayed enabled while its call ran")
        call = s.wait_settled("send_scheduled_now")[0]
        check_equal(len(s.calls("send_scheduled_now")), 1, "calls for two clicks on Send now")
        check(call["ok"], f"send_scheduled_now: {call.get('error')!r}")
        check_equal(set(call["args"]), {"account", "uid"}, "send_scheduled_now arguments")
        check_equal(wait_for(s.toast, 5, "the toast"), "Sent", "the Send now toast")
        got = wait_for(lambda: received(f"Send me now {tag}"), 20, "the message sent now")
        check_equal(len(got), 1, "messages sent now")
        wait_rows(s, "the sent row gone", lambda r: len(r) == 2)

        # Cancel sending: to Drafts.
        open_row(s, f"Cancel me {tag}")
        s.record()
        toolbar(s, "unschedule").click()
        call = s.wait_settled("move_message")[0]
        check(call["ok"], f"move: {call.get('error')!r}")
        check_equal(call["args"]["target"], "Drafts", "Cancel sending moves to")
        check_equal(wait_for(s.toast, 5, "the toast"), "Moved to " + isolated("Drafts"), "the Cancel sending toast")
        wait_rows(s, "the cancelled row gone", lambda r: [x["subj"] for x in r] == [f"Cannot go {tag}"])
        conn = imap_login(user, password)
        try:
            check_equal(len(uids_with_subject(conn, "Drafts", f"Cancel me {tag}")), 1, "the cancelled message in Drafts")
        finally:
            conn.logout()
        check_equal(received(f"Cancel me {tag}"), [], "a cancelled message was sent")

        # A message that cannot go out: once a pass has tried it, its row says so,
        # with the server's answer. A pass of the timer may be running: the test
        # waits for it, then runs one.
        wait_for(lambda: time.time() > soon + 1, 10, "the send time to pass")
        one_due_pass(s, acct)
        marks = s.js(ROW_MARKS)
        check_equal([m[1] for m in marks], ["not-sent:Not sent"], f"the badge of a refused message: {marks!r}")
        check(marks[0][2].endswith("permanent error (550): 5.1.1 no such user here"), f"its reason: {marks[0][2]!r}")
        check_equal(received(f"Cannot go {tag}"), [], "a refused message")

        # Passes and polls never overlap themselves for one account.
        # The second pass, started while the first runs, is over before it; only the
        # first asks the backend (counted when the first ends, before any timer runs).
        s.record()
        got = s.driver.execute_async_script("""const done = arguments[0];
            const first = runDue(); let second = false; runDue().then(() => { second = true; });
            first.then(() => done([second, window.__calls.filter(c => c.cmd === 'run_due').length]));""")
        check_equal(got, [True, 1], "a second pass while one runs: [it ended first, run_due calls]")
        s.click_folder(acct, "Inbox")
        wait_rows(s, "the inbox", lambda r: len(r) == 1 and r[0]["uid"] is not None)
        conn = imap_login(user, password)
        try:
            fill(conn, "INBOX", [(message_bytes(2, "x@example.org", subject=f"Arrived {tag}"), "()")])
        finally:
            conn.logout()
        s.record()
        s.js("pollTick(); pollTick();")
        s.wait_settled("messages")
        rows = wait_rows(s, "the new row on top", lambda r: len(r) == 2)
        check_equal([r["subj"] for r in rows], [f"Arrived {tag}", f"Inbox {tag}"], "rows after a poll")
        check_equal([c["args"] for c in s.calls("messages")],
                    [{"account": acct, "folder": "INBOX", "before": 0, "limit": 50}], "the poll's page calls")
        check_equal(s.js("return state.total;"), 2, "the total after a poll")


# ---- layout ----

# The time menu as the user sees it: its box, the window, each of its controls
# (inside the menu, and the element at its own place), and the scroll containers
# whose overlay scroll bars (taking no room, drawn above everything, the top
# layer included) would cross the menu.
MENU_CLEAR = HIT + """
const m = document.getElementById('time-menu');
const r = m.getBoundingClientRect();
const inside = (a, b) => a.left >= b.left - 0.5 && a.top >= b.top - 0.5 && a.right <= b.right + 0.5 && a.bottom <= b.bottom + 0.5;
const controls = Array.from(m.querySelectorAll('button, input')).map(c => ({
  name: c.id || c.textContent.trim(), inMenu: inside(c.getBoundingClientRect(), r), hit: hits(c)}));
const crossing = [];
for (const e of document.querySelectorAll('*')) {
  if (m.contains(e) || !shown(e)) continue;
  const c = getComputedStyle(e), b = e.getBoundingClientRect();
  const [bl, br, bt, bb] = [c.borderLeftWidth, c.borderRightWidth, c.borderTopWidth, c.borderBottomWidth].map(parseFloat);
  const bars = [];
  if (scrolls(e, 'y') && e.offsetWidth - e.clientWidth - bl - br < 1)
    bars.push({left: b.right - br - 12, right: b.right - br, top: b.top + bt, bottom: b.bottom - bb});
  if (scrolls(e, 'x') && e.offsetHeight - e.clientHeight - bt - bb < 1)
    bars.push({left: b.left + bl, right: b.right - br, top: b.bottom - bb - 12, bottom: b.bottom - bb});
  if (bars.some(s => s.left < r.right && s.right > r.left && s.top < r.bottom && s.bottom > r.top))
    crossing.push(e.id || e.className || e.tagName);
}
return {rect: rect(m), win: [innerWidth, innerHeight], controls, crossing,
        inWindow: inside(r, {left: 0, top: 0, right: innerWidth, bottom: innerHeight})};
"""

# Each button of the time menu as it should be drawn: its box, the colour behind
# its text, and the boxes of its text.
MENU_PAINT = HIT + """
const behind = el => {
  for (let e = el; e; e = e.parentElement) {
    const v = getComputedStyle(e).backgroundColor.match(/[\\d.]+/g).map(Number);
    if (v.length < 4 || v[3] > 0) return v.slice(0, 3);
  }
  return [255, 255, 255];
};
return {scale: devicePixelRatio, buttons: Array.from(document.querySelectorAll('#time-menu button')).map(b => {
  const text = document.createRange(); text.selectNodeContents(b);
  return {name: b.id || b.textContent.trim(), rect: rect(b), colour: behind(b),
          text: Array.from(text.getClientRects()).map(t => [t.left, t.top, t.right, t.bottom])}; })};
"""


def window_pixels(s):
    """What the X server shows of the window now: pixel(x, y) in page coordinates."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    rect = s.driver.get_window_rect()
    opened = Gdk.Display.open(s.env["DISPLAY"])
    check(opened is not None, "cannot open the X display")
    try:
        root = opened.get_default_screen().get_root_window()
        picture = Gdk.pixbuf_get_from_window(root, max(0, rect["x"]), max(0, rect["y"]), rect["width"], rect["height"])
        check(picture is not None, "the screen could not be read")
        data, stride, n = picture.get_pixels(), picture.get_rowstride(), picture.get_n_channels()
        return lambda x, y: tuple(data[y * stride + x * n:y * stride + x * n + 3])
    finally:
        opened.close()


def menu_drawn_over(s):
    """The buttons of the time menu where something else is drawn over them: each
    pixel of a button a little inside its edges, away from its text, must show
    the colour behind the button."""
    want = s.js(MENU_PAINT)
    check_equal(want["scale"], 1, "device pixel ratio")
    pixel = window_pixels(s)
    spoiled = []
    for b in want["buttons"]:
        left, top, right, bottom = (round(v) for v in b["rect"])
        text = [(t[0] - 2, t[1] - 2, t[2] + 2, t[3] + 2) for t in b["text"]]
        bad = 0
        for y in range(top + 4, bottom - 4):
            for x in range(left + 6, right - 6):
                if any(t[0] <= x <= t[2] and t[1] <= y <= t[3] for t in text):
                    continue
                if max(abs(a - c) for a, c in zip(pixel(x, y), b["colour"])) > 12:
                    bad += 1
        if bad:
            spoiled.append((b["name"], bad))
    return spoiled


def pointer_away(s):
    """The pointer to the window's top left corner, off the menu and its buttons."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    action = ActionBuilder(s.driver)
    action.pointer_action.move_to_location(2, 2)
    action.perform()


def check_menu_clear(s, what):
    """The open time menu lies inside the window, each of its controls inside it,
    at its own place and drawn whole."""
    pointer_away(s)
    got = s.js(MENU_CLEAR)
    check(got["inWindow"], f"{what}: the time menu {got['rect']!r} leaves the window {got['win']!r}")
    for c in got["controls"]:
        check(c["inMenu"] and c["hit"], f"{what}: {c['name']!r} of the time menu is cut off or covered: {got!r}")
    check_equal(got["crossing"], [], f"{what}: overlay scroll bars across the time menu")
    # The screen shows it once the page has drawn it; the limit guards a hang only.
    s.driver.execute_async_script(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    seen = {}

    def whole():
        seen["spoiled"] = menu_drawn_over(s)
        return not seen["spoiled"]
    try:
        wait_for(whole, 5, f"{what}: the time menu drawn whole")
    except Failure:
        raise Failure(f"{what}: something is drawn over the time menu's buttons (button, pixels): {seen['spoiled']!r}")


COMPOSE_BAR = """
const bar = document.getElementById('editor-bar'), form = document.getElementById('compose-form');
const b = bar.getBoundingClientRect(), r = form.getBoundingClientRect(), ed = document.getElementById('editor');
return {bar: [bar.scrollWidth, bar.clientWidth, b.right], form: r.right, editor: [ed.scrollHeight, ed.clientHeight]};
"""


def test_layout(args, tmp):
    from selenium.webdriver.common.by import By
    subject = f"Long thread {time.time_ns()}"
    body = "".join(f"<p>Paragraph {i} of a long message that was answered.</p>" for i in range(1, 61))
    user, password, acct = new_user("layout")
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(html_message(1, user, subject, body), "(\\Seen)")])
    finally:
        conn.logout()
    write_accounts(os.path.join(tmp, "home"), [smtp_account(acct, "Ada", user, user)])
    store_password(acct, password)
    for theme, env in (("light", None), ("dark", DARK)):
        with Session(args, tmp, os.path.join(tmp, "home"), f"layout-{theme}", env) as s:
            wait_inbox(s, 1)
            open_row(s, subject)
            for w, h in SIZES:
                at = f"{theme} {w}x{h}"
                s.set_size(w, h)
                # The time menu from the reader.
                toolbar(s, "snooze").click()
                check(time_menu(s)["shown"], f"{at}: Snooze did not open the time menu")
                check_menu_clear(s, f"{at}, from the reader")
                s.shot(f"{theme}-layout-{w}x{h}-reader-time-menu")
                press_escape(s)
                check(not time_menu(s)["shown"], f"{at}: Escape left the time menu open")

                # Compose with a long quote: the editor scrolls, the form never
                # sideways, its buttons stay in view.
                toolbar(s, "reply").click()
                check(compose_state(s)["open"], f"{at}: Reply did not open compose")
                got = check_dialog_fits(s, "compose-dlg", f"compose at {at}")
                bar = s.js(COMPOSE_BAR)
                check(bar["bar"][0] <= bar["bar"][1] and bar["bar"][2] <= bar["form"] + 0.5,
                      f"{at}: the editor bar is wider than the form: {bar!r}")
                check(bar["editor"][0] > bar["editor"][1], f"{at}: the quote does not make the editor scroll: {bar!r}")
                if (w, h) == SIZES[0]:
                    check(got["body"]["content"] > got["body"]["box"],
                          f"{at}: the compose body does not need to scroll: {got['body']!r}")
                s.shot(f"{theme}-layout-{w}x{h}-compose")

                # The time menu over compose.
                s.driver.find_element(By.ID, "schedule-btn").click()
                check(time_menu(s)["shown"], f"{at}: Schedule did not open the time menu")
                check_menu_clear(s, f"{at}, over compose")
                s.shot(f"{theme}-layout-{w}x{h}-compose-time-menu")
                press_escape(s)
                check(not time_menu(s)["shown"] and compose_state(s)["open"], f"{at}: Escape in the menu")
                s.driver.find_element(By.ID, "compose-cancel").click()
                wait_closed(s)


# ---- covered ----

# Quoted styles that would lay the quote over what the user types above it.
COVERS = [
    ("faded", '<div style="opacity:.99;background:#fff;margin-top:-600px;height:900px">faded cover</div>'),
    ("lifted", '<div style="position:relative;top:-600px;z-index:5;background:#fff;height:900px">lifted cover</div>'),
    ("moved", '<div style="transform:translateY(-600px);background:#fff;height:900px">moved cover</div>'),
    ("pulled", '<div style="margin:-600px 0 0;filter:opacity(1);background:#fff;height:900px">pulled cover</div>'),
    ("computed", '<div style="margin-top:calc(10px - 600px);will-change:opacity;background:#fff;height:900px">'
                 'computed cover</div>'),
    ("variable", '<p style="--up:-600px;margin-top:var(--up);isolation:isolate;background:#fff;height:900px">'
                 'variable cover</p>'),
    ("nested", '<div><div style="margin-top:-600px;mix-blend-mode:multiply;background:#fff;height:900px">'
               'nested cover</div></div>'),
    ("outlined", '<div style="outline:900px solid #fff;text-shadow:0 -300px 40px #fff">outlined</div>'),
]

# Whether the text the user typed (the editor's first paragraph) is the element
# found at its own place, and what of the quote could still leave its box.
COVERED = """
const ed = document.getElementById('editor'), own = ed.firstElementChild;
const words = document.createRange(); words.selectNodeContents(own);
const points = Array.from(words.getClientRects()).filter(r => r.width > 0).flatMap(r => {
  const y = (r.top + r.bottom) / 2; return [[r.left + 1, y], [(r.left + r.right) / 2, y], [r.right - 1, y]]; });
const found = points.map(([x, y]) => document.elementFromPoint(x, y))
  .filter(e => !(e && own.contains(e))).map(e => e ? e.outerHTML.slice(0, 100) : 'nothing');
const loose = Array.from(ed.querySelectorAll('*')).filter(e => {
  const c = getComputedStyle(e);
  return c.position !== 'static' || c.zIndex !== 'auto' || c.opacity !== '1' || c.transform !== 'none' ||
    c.filter !== 'none' || c.isolation !== 'auto' || c.mixBlendMode !== 'normal' || c.willChange !== 'auto' ||
    c.outlineStyle !== 'none' || c.textShadow !== 'none' ||
    ['marginTop', 'marginRight', 'marginBottom', 'marginLeft'].some(m => parseFloat(c[m]) < 0);
}).map(e => e.outerHTML.slice(0, 100));
const quote = ed.querySelector('blockquote');
return {text: own.textContent, points: points.length, found, loose,
        quote: quote ? [getComputedStyle(quote).overflowX, getComputedStyle(quote).contain] : null};
"""


def test_covered(args, tmp):
    tag = time.time_ns()
    subjects = [f"Cover {name} {tag}" for name, _ in COVERS]
    user, password, acct = new_user("covered")
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(html_message(i, user, subj, f"<p>Before.</p>{html}<p>After.</p>"), "(\\Seen)")
                             for i, (subj, (_, html)) in enumerate(zip(subjects, COVERS), 1)])
    finally:
        conn.logout()
    with start(args, tmp, "covered", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        wait_inbox(s, len(COVERS))
        for (name, _), subject in zip(COVERS, subjects):
            open_row(s, subject)
            for act in ("reply", "forward"):
                toolbar(s, act).click()
                check(compose_state(s)["open"], f"{act} of {name} did not open compose")
                typed = f"My own words above the {name} quote"
                type_in_editor(s, typed)
                got = s.js(COVERED)
                check_equal(got["text"], typed, f"the typed text ({act} of {name})")
                check(got["points"] >= 3, f"no box for the typed text ({act} of {name}): {got!r}")
                check_equal(got["found"], [], f"what lies over the typed text ({act} of {name})")
                check_equal(got["loose"], [], f"quoted elements that can leave their place ({act} of {name})")
                if act == "reply":
                    check(got["quote"] and got["quote"][0] != "visible" and "paint" in got["quote"][1],
                          f"the quote is not held in its box: {got['quote']!r}")
                if name == COVERS[0][0]:
                    s.shot(f"light-1280x800-compose-{act}-quoted-cover")
                s.js("document.getElementById('compose-cancel').click(); document.getElementById('compose-cancel').click();")
                wait_closed(s)


def test_copy_lost(args, tmp):
    """A message sent at once whose copy in Sent cannot be saved (the account's IMAP
    server cannot be reached): compose closes, the toast says that the message was
    sent and why its copy is missing, and nothing offers to send it again."""
    from selenium.webdriver.common.by import By
    user, password, acct = new_user("copylost")
    rec = smtp_account(acct, "Ada Byron", user, user)
    rec["imap_port"] = 1  # nothing listens there
    subject = f"Copy lost {time.time_ns()}"
    with start(args, tmp, "copylost", [rec], {acct: password}) as s:
        wait_for(lambda: s.js("return !document.getElementById('compose-btn').disabled;"), PAGE_GUARD,
                 "the New mail button")
        s.driver.find_element(By.ID, "compose-btn").click()
        wait_for(lambda: compose_state(s)["open"], PAGE_GUARD, "compose to open")
        field(s, "to").send_keys("ann@example.test")
        field(s, "subject").send_keys(subject)
        type_in_editor(s, "Its copy in Sent is lost.")
        s.record()
        s.driver.find_element(By.ID, "send-btn").click()
        call = s.wait_settled("send")[0]
        check(call["ok"], f"send failed: {call.get('error')!r}")
        warning = (call["value"] or {}).get("warning", "")
        check(warning.startswith("the message was sent; its copy in the sent folder could not be saved: "),
              f"the answer's warning: {call['value']!r}")
        wait_closed(s, "the dialog to close after sending")
        toast = s.wait_toast(lambda t: t != "Sent")
        check_equal(toast, warning[0].upper() + warning[1:], "the toast after a send whose copy was lost")
        check_equal(s.toasts(), [toast], "the toasts after sending")
        check_equal(compose_state(s)["error"], "", "the error line of the closed dialog")
        check_equal(len(received(subject)), 1, "messages the SMTP server accepted")
        s.shot("light-1280x800-copy-lost", keep_toast=True)


def compose_ask(s):
    """The question of compose before a send again: [shown, its text, its button]."""
    return s.js("""const a = document.getElementById('compose-ask');
        return [!a.hidden && a.getClientRects().length > 0, a.querySelector('span').textContent,
                document.getElementById('compose-again').textContent];""")


def test_cut_off(args, tmp):
    """A message sent at once whose connection is cut after its data, before the
    server's answer (the SMTP fixture keeps it, then closes): the dialog stays open
    with the draft and says that the message may have gone out. Send then asks
    first: a double-click on Send, or Send again clicked as the second click of one,
    sends nothing; Don't send keeps the draft. Only Send again, a choice of its own,
    sends it again. No copy of it is saved in Sent. By keyboard the question takes
    the focus and Escape closes only it."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    tag = time.time_ns()
    user, password, acct = new_user("cutoff", [(message_bytes(1, "x@example.org"), "(\\Seen)")])
    subject = f"Cut off {tag}"
    with start(args, tmp, "cutoff", [smtp_account(acct, "Ada Byron", user, user)], {acct: password}) as s:
        wait_inbox(s, 1)
        s.driver.find_element(By.ID, "compose-btn").click()
        field(s, "to").send_keys(f"cut-{tag}@example.test")
        field(s, "subject").send_keys(subject)
        type_in_editor(s, "Cut off after its data.")
        s.record()
        send_btn = s.driver.find_element(By.ID, "send-btn")
        send_btn.click()
        call = s.wait_settled("send")[0]
        check(not call["ok"] and call["error"].startswith(
            "the message may have gone out: the connection failed before the server confirmed it: "),
              f"the answer of the cut-off send: {call!r}")
        st = compose_state(s)
        check(st["open"] and st["subject"] == subject, f"the dialog after the cut-off send: {st!r}")
        check_equal(st["error"], call["error"][0].upper() + call["error"][1:] +
                    ". Ask a recipient whether it arrived before you send it again.", "the error line")
        check_equal(st["send"], [False, "Send"], "Send after the cut-off send")
        check_equal(compose_ask(s)[0], False, "the question before Send is clicked again")
        check_equal(len(received(subject)), 1, "messages the SMTP server kept")
        s.shot("light-1280x800-compose-may-have-gone")

        # A double-click on Send asks, and sends nothing; so does Send again clicked
        # at once after Send (the second click of a double-click).
        ActionChains(s.driver).double_click(send_btn).perform()
        check_equal(compose_ask(s), [True, "It may already have gone out. Send it again?", "Send again"],
                    "the question after a double-click on Send")
        s.js("document.getElementById('send-btn').click(); document.getElementById('compose-again').click();")
        check_equal(len(s.calls("send")), 1, "send calls after Send clicked again")
        s.shot("light-1280x800-compose-send-again", keep_toast=True)
        # Don't send: the question goes, the draft stays.
        s.driver.find_element(By.ID, "compose-keep").click()
        st = compose_state(s)
        check(st["open"] and st["subject"] == subject and compose_ask(s)[0] is False,
              f"the dialog after Don't send: {st!r}, {compose_ask(s)!r}")
        check_equal(len(s.calls("send")), 1, "send calls after Don't send")
        # By keyboard: Enter on Send asks with the focus on Send again, Tab reaches
        # Don't send, and Escape closes only the question, as Don't send does: the
        # draft and its error line stay, the focus goes back to Send.
        error = compose_state(s)["error"]
        s.js("document.getElementById('send-btn').focus();")
        ActionChains(s.driver).send_keys(Keys.ENTER).perform()
        check(compose_ask(s)[0], "Enter on Send did not ask")
        check_equal(s.js(FOCUSED), "compose-again", "the focus once the question shows")
        ActionChains(s.driver).send_keys(Keys.TAB).perform()
        check_equal(s.js(FOCUSED), "compose-keep", "the focus after Tab")
        ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
        st = compose_state(s)
        check_equal([st["open"], st["subject"], st["error"], st["focus"], compose_ask(s)[0]],
                    [True, subject, error, "send-btn", False], "the dialog after Escape on the question")
        check_equal(len(s.calls("send")), 1, "send calls after Escape")
        # The same for a time picked in the menu.
        s.driver.find_element(By.ID, "schedule-btn").click()
        s.driver.find_element(By.XPATH, "//div[@id='time-presets']/button[starts-with(., 'Next week')]").click()
        check_equal(compose_ask(s), [True, "It may already have gone out. Send it again?", "Schedule again"],
                    "the question after a time was picked")
        check_equal(s.calls("schedule_send"), [], "schedule_send calls")
        s.driver.find_element(By.ID, "compose-keep").click()

        # Send, then Send again as a choice of its own: sent again (and cut off again).
        send_btn.click()
        check(compose_ask(s)[0], "Send did not ask")
        time.sleep(0.6)  # longer than a double-click's second click can come after the first
        s.driver.find_element(By.ID, "compose-again").click()
        calls = s.wait_settled("send", 2)
        check_equal(len(s.calls("send")), 2, "send calls after Send again")
        check(calls[1]["args"]["draft"]["subject"] == subject and not calls[1]["ok"], f"the second send: {calls[1]!r}")
        check_equal(len(received(subject)), 2, "messages the SMTP server kept")
        st = compose_state(s)
        check(st["open"] and st["error"].startswith("The message may have gone out"), f"the dialog: {st!r}")
        # Send again, hidden while it had the focus, gave it up: it is on Send, not
        # on the page behind the dialog.
        check_equal(st["focus"], "send-btn", "the focus after the send cut off again")
    conn = imap_login(user, password)
    try:
        check_equal(uids_with_subject(conn, "Sent", subject), [], "copies in Sent of a message that may have gone out")
    finally:
        conn.logout()


# ---- states ----

def test_states(args, tmp):
    """What the page says of scheduled messages the run marked: a message that went
    out (marked sent, its copy not in Sent yet) is "Sent", one another copy of
    Quillery has just claimed is "Being sent", never "Not sent", in their rows and in
    the reader, and neither offers Send now or Cancel sending. A due pass that warns
    of two messages (sends refused at RCPT and after DATA) shows both warnings
    together, once; a warning's toast comes back after another toast shows over it.
    Cancel sending on the message that went out answers that it was sent and moves
    nothing."""
    tag = time.time_ns()
    user, password, acct = new_user("states", [(message_bytes(1, "x@example.org", subject=f"Inbox {tag}"), "(\\Seen)")])
    far, past = int(time.time()) + 86400, int(time.time()) - 60
    stored = {}
    conn = imap_login(user, password)
    try:
        for folder in ("Scheduled", "Sent"):
            typ, _ = conn.create(folder)
            check(typ == "OK", f"CREATE {folder} failed")
        for name, flags, at, to in [("Went out", "(\\Seen $QuillerySending $QuillerySent)", far, "ann@example.org"),
                                    ("Elsewhere", "(\\Seen $QuillerySending)", far, "ann@example.org"),
                                    ("Waiting", "(\\Seen)", far, "ann@example.org"),
                                    ("Refused", "(\\Seen)", past, "x@nowhere.invalid"),
                                    ("Rejected", "(\\Seen)", past, f"reject-{tag}@example.test")]:
            subject = f"{name} {tag}"
            body = (f"X-Quillery-Send-At: {at}\r\nX-Quillery-Rcpt: {to}\r\n"
                    f"From: {user}\r\nTo: {to}\r\nSubject: {subject}\r\n"
                    f"Message-ID: <{name.replace(' ', '')}.{tag}@example.test>\r\n\r\nbody\r\n").encode()
            fill(conn, "Scheduled", [(body, flags)])
            stored[name] = subject
    finally:
        conn.logout()
    with start(args, tmp, "states", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        # No pass of the timers while the rows are looked at.
        hold_due(s, acct)
        wait_inbox(s, 1)
        s.click_folder(acct, "Scheduled")
        rows = wait_rows(s, "five scheduled rows", lambda r: len(r) == 5 and all(x["uid"] is not None for x in r))
        by_uid = {r["subj"]: r["uid"] for r in rows}
        by_subject = {m[0]: m for m in s.js(ROW_MARKS)}
        check_equal(by_subject[stored["Went out"]][1], "sent-mark:Sent", "the badge of the message that went out")
        check(by_subject[stored["Went out"]][2].startswith("Sent — its copy is not in the Sent folder yet"),
              f"its tooltip: {by_subject[stored['Went out']][2]!r}")
        check_equal(by_subject[stored["Elsewhere"]][1], "sending-mark:Being sent", "the badge of the one claimed elsewhere")
        check_equal([by_subject[stored[n]][1] for n in ("Waiting", "Refused", "Rejected")], ["", "", ""],
                    "the badges of the waiting ones (no pass has tried the refused ones yet)")
        for name, line in [("Elsewhere", "Being sent now — Quillery (here or on another computer) is sending it"),
                           ("Went out", "Sent — its copy is not in the Sent folder yet (it could not be saved, or it "
                                        "was saved and this message waits to be removed); Quillery tries again")]:
            open_row(s, stored[name])
            got = s.js(READER_STATE)
            check_equal([got["line"], got["sendnow"], got["cancel"]], [line, False, False], f"the reader of {name!r}")
        s.shot("light-1280x800-scheduled-states")

        # The passes: the first warns of the two sends refused in one toast; later
        # ones say nothing new (the server still refuses them). Another copy's claim,
        # and the message it marked sent, are no warning.
        s.record()
        release_due(s, acct)
        one_due_pass(s, acct)
        one_due_pass(s, acct)
        calls = [c for c in s.calls("run_due") if c.get("ok")]
        check(len(calls) >= 2, f"the due passes: {s.calls('run_due')!r}")
        warnings = calls[0]["value"].get("warnings", [])
        check_equal(len(warnings), 2, f"the first pass's warnings: {calls[0]['value']!r}")
        both = "\n".join(w[0].upper() + w[1:] for w in warnings)
        check(any(stored["Rejected"] in w for w in warnings) and any(stored["Refused"] in w for w in warnings),
              f"the warnings name both messages: {warnings!r}")
        check_equal([t for t in s.toasts() if stored["Rejected"] in t or stored["Refused"] in t], [both],
                    "the warnings' toasts over the passes")
        s.js("toast(arguments[0], 60000, true);", both)
        s.shot("light-1280x800-two-warnings", keep_toast=True)
        s.js("toast('First warning', 60000, true); toast('Something else');")
        check_equal(s.toast(), "Something else", "the toast shown over the warning")
        wait_for(lambda: s.toast().endswith("First warning"), PAGE_GUARD, "a warning back after another toast")

        # Nothing offers to send it again: Send now and Cancel sending are not shown
        # for it (the backend refuses the cancel of a message that went out as well).
        check_equal([toolbar(s, a).is_displayed() for a in ("sendnow", "unschedule")], [False, False],
                    "Send now and Cancel sending shown for the message that went out")
        s.record()
        call = s.call("move_message", {"account": acct, "folder": "Scheduled",
                                        "uid": by_uid[stored["Went out"]], "target": "Drafts"})
        check_equal(call.get("error"), "this message was already sent, so its sending cannot be cancelled",
                    "the cancel of a message that went out")
        conn = imap_login(user, password)
        try:
            check_equal(len(uids_with_subject(conn, "Scheduled", stored["Went out"])), 1, "still in Scheduled")
        finally:
            conn.logout()
        open_row(s, stored["Refused"])
        check_equal([toolbar(s, a).is_displayed() for a in ("sendnow", "unschedule")], [True, True],
                    "Send now and Cancel sending for the message that was refused")


# ---- follow, sendagain ----

# Each row of the list: its subject, its badge (class and text) and the badge's tooltip.
ROW_MARKS = """return Array.from(document.querySelectorAll('#messages li[data-uid]')).map(li => {
    const m = li.querySelector('.sent-mark, .not-sent, .sending-mark');
    return [li.querySelector('.subj').textContent, m ? m.className + ':' + m.textContent : '', m ? m.title : '',
            li.classList.contains('active')];});"""

# The reader: the open message, its date line, and which of Send now, Cancel sending
# and the question before sending again show.
READER_STATE = """const bar = a => document.querySelector('#reader-msg .toolbar [data-act="' + a + '"]');
    return {uid: state.open && state.open.uid, subject: document.getElementById('r-subject').textContent,
            line: document.getElementById('r-date').textContent, sendnow: !bar('sendnow').hidden,
            cancel: !bar('unschedule').hidden, ask: !document.getElementById('send-ask').hidden,
            frame: document.getElementById('r-body').srcdoc.length};"""


def schedule_on_page(s, acct, subject, to, at):
    draft = {"to": [to], "subject": subject, "html": "<p>x</p>", "text": "x"}
    got = s.call("schedule_send", {"account": acct, "draft": draft, "sendAt": at})
    check(got["ok"], f"schedule_send {subject!r}: {got!r}")


def claim_elsewhere(user, password, subject):
    """Another copy of Quillery claims the scheduled message with this subject now
    (its claim keyword stored straight on Dovecot)."""
    conn = imap_login(user, password)
    try:
        uids = uids_with_subject(conn, "Scheduled", subject)
        check_equal(len(uids), 1, f"{subject!r} in Scheduled")
        conn.select("Scheduled")
        typ, _ = conn.uid("STORE", str(uids[0]), "+FLAGS", "($QuillerySending)")
        check(typ == "OK", "the other copy's claim")
    finally:
        conn.logout()


def test_follow(args, tmp):
    """After a due pass, the rows of Scheduled and the open reader say what the server
    holds, with no other step of the user, a message open and a draft being written:
    a send cut off after its data "May have gone out" (the reader no longer says
    "Will be sent"), a message sent whose copy the Sent folder refused "Sent", a
    send refused at RCPT or after DATA "Not sent" with the server's answer, a message another copy of Quillery claims "Being sent" with
    neither Send now nor Cancel sending, a waiting one nothing. The selection, the
    open message (not loaded again) and the draft with its focus stay. Send now of a
    message the page shows waiting, which another copy has claimed since, sends
    nothing and shows it being sent."""
    from selenium.webdriver.common.by import By
    tag = time.time_ns()
    user, password, acct = new_user("follow", [(message_bytes(1, "x@example.org", subject=f"Inbox {tag}"), "(\\Seen)")])
    cut, at_rcpt, at_data = f"Cut off {tag}", f"Refused at RCPT {tag}", f"Refused after DATA {tag}"
    elsewhere, waiting, copied = f"Claimed elsewhere {tag}", f"Waiting {tag}", f"Copy refused {tag}"
    with start(args, tmp, "follow", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        wait_inbox(s, 1)
        hold_due(s, acct)
        soon, far = int(time.time()) + 4, int(time.time()) + 86400
        for subject, to, at in [(cut, f"cut-{tag}@example.test", soon), (at_rcpt, "x@nowhere.invalid", soon),
                                (at_data, f"reject-{tag}@example.test", soon), (elsewhere, "ann@example.org", far),
                                (waiting, "ann@example.org", far), (copied, "ann@example.org", soon)]:
            schedule_on_page(s, acct, subject, to, at)
        s.click_folder(acct, "Scheduled")
        wait_rows(s, "six scheduled rows", lambda r: len(r) == 6 and all(x["uid"] is not None for x in r))
        check_equal([m[1] for m in s.js(ROW_MARKS)], [""] * 6, "the badges before the pass")
        uid = open_row(s, cut)
        before = s.js(READER_STATE)
        check_equal([before["line"], before["sendnow"], before["cancel"]],
                    ["Will be sent " + s.js("return fullDate(arguments[0]);", soon), True, True], "the reader before")
        claim_elsewhere(user, password, elsewhere)
        # A draft being written over it all.
        s.driver.find_element(By.ID, "compose-btn").click()
        field(s, "to").send_keys("bea@example.org")
        wait_for(lambda: time.time() > soon + 1, 10, "the send time to pass")
        s.record()
        s.js("window.__srcdoc = 0; new MutationObserver(() => window.__srcdoc++)"
             ".observe(document.getElementById('r-body'), {attributes: true});")
        with sent_refused(user):
            release_due(s, acct)
            one_due_pass(s, acct)
        calls = [c for c in s.calls("run_due") if c.get("ok")]
        kinds = sorted(i.split("\n")[0] for c in calls for i in c["value"].get("warning_ids", []))
        check("perhaps" in kinds and "copy" in kinds and kinds.count("failed") >= 2, f"the passes' warnings: {calls!r}")

        marks = {m[0]: m[1:] for m in s.js(ROW_MARKS)}
        check_equal(marks[cut][:1], ["not-sent:May have gone out"], "the row of the send cut off")
        check_equal(marks[elsewhere][:1], ["sending-mark:Being sent"], "the row claimed by another copy")
        check_equal(marks[waiting][:1], [""], "the waiting row")
        check_equal(marks[copied][:1], ["sent-mark:Sent"], "the row of the one sent whose copy Sent refused")
        for subject, answer in [(at_rcpt, "permanent error (550): 5.1.1 no such user here"),
                                (at_data, "permanent error (554): 5.7.1 message refused by policy")]:
            check_equal(marks[subject][0], "not-sent:Not sent", f"the row of {subject!r}")
            check(marks[subject][1].startswith(f'The scheduled message "{isolated(subject)}" was not sent: ') and
                  marks[subject][1].endswith(answer), f"the reason of {subject!r}: {marks[subject][1]!r}")
        check_equal([m for m, v in marks.items() if v[2]], [cut], "the row selected")
        after = s.js(READER_STATE)
        check_equal([after["uid"], after["line"], after["sendnow"], after["cancel"], after["ask"]],
                    [uid, "Sending was interrupted; it may have gone out. Send now asks before sending it again",
                     True, True, False], "the reader after the pass")
        check_equal(s.js("return window.__srcdoc;"), 0, "the open message's body loaded again")
        st = compose_state(s)
        check_equal([st["open"], st["to"], st["focus"]], [True, "bea@example.org", "to"], "the draft after the pass")
        press_escape(s)
        press_escape(s)
        wait_closed(s)
        s.shot("light-1280x800-scheduled-follow", keep_toast=True)

        # The reader of the others.
        open_row(s, elsewhere)
        got = s.js(READER_STATE)
        check(got["line"].startswith("Being sent now") and not got["sendnow"] and not got["cancel"],
              f"the reader of a message another copy sends: {got!r}")
        open_row(s, at_data)
        got = s.js(READER_STATE)
        check(got["line"].startswith(f'The scheduled message "{isolated(at_data)}" was not sent: sending failed: ')
              and got["sendnow"] and got["cancel"], f"the reader of a refused message: {got!r}")
        open_row(s, waiting)
        got = s.js(READER_STATE)
        check_equal([got["line"], got["sendnow"], got["cancel"]],
                    ["Will be sent " + s.js("return fullDate(arguments[0]);", far), True, True], "the waiting reader")

        # Another copy claims it while the page still shows it waiting: Send now asks
        # the server first and sends nothing; the row and the reader follow.
        claim_elsewhere(user, password, waiting)
        s.record()
        toolbar(s, "sendnow").click()
        s.wait_toast("This message is being sent")
        check_equal(s.calls("send_scheduled_now"), [], "send_scheduled_now calls")
        wait_for(lambda: not s.js("return state.acting;"), PAGE_GUARD, "the toolbar to settle")
        got = s.js(READER_STATE)
        check(got["line"].startswith("Being sent now") and not got["sendnow"], f"the reader: {got!r}")
        check_equal({m[0]: m[1] for m in s.js(ROW_MARKS)}[waiting], "sending-mark:Being sent", "its row")
    check_equal([len(received(cut)), len(received(copied))], [1, 1], "messages the SMTP server kept")
    check_equal(received(at_data) + received(at_rcpt) + received(elsewhere) + received(waiting), [],
                "messages kept of the others")


def test_send_again(args, tmp):
    """Send now of a scheduled message that may have gone out (its send was cut off
    after its data) asks first: "It may already have gone out. Send it again?". A
    double-click on Send now, Send again clicked as the second click of one, and
    Don't send send nothing; only Send again, a choice of its own, sends it again.
    By keyboard the question takes the focus and Escape closes only it."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    tag = time.time_ns()
    user, password, acct = new_user("again", [(message_bytes(1, "x@example.org", subject=f"Inbox {tag}"), "(\\Seen)")])
    cut = f"Maybe gone {tag}"
    with start(args, tmp, "sendagain", [smtp_account(acct, "", user, user)], {acct: password}) as s:
        wait_inbox(s, 1)
        hold_due(s, acct)
        soon = int(time.time()) + 4
        schedule_on_page(s, acct, cut, f"cut-{tag}@example.test", soon)
        s.click_folder(acct, "Scheduled")
        wait_rows(s, "the scheduled row", lambda r: len(r) == 1 and r[0]["uid"] is not None)
        wait_for(lambda: time.time() > soon + 1, 10, "the send time to pass")
        release_due(s, acct)
        one_due_pass(s, acct)
        # Shown anew (what a pass changes on screen is the part "follow").
        s.click_folder(acct, "Inbox")
        wait_inbox(s, 1)
        s.click_folder(acct, "Scheduled")
        wait_for(lambda: [m[1] for m in s.js(ROW_MARKS)] == ["not-sent:May have gone out"], PAGE_GUARD,
                 "the row to say it may have gone out")
        check_equal(len(received(cut)), 1, "messages the SMTP server kept")
        uid = open_row(s, cut)
        s.record()

        def asked():
            """The reader once the toolbar is free again (Send now's call has ended)."""
            return wait_for(lambda: s.js("if (state.acting) return null; " + READER_STATE), PAGE_GUARD,
                            "the toolbar to settle")

        ActionChains(s.driver).double_click(toolbar(s, "sendnow")).perform()
        got = asked()
        check(got["ask"], f"a double-click on Send now did not ask: {got!r}")
        check_equal(s.js("return document.querySelector('#send-ask span').textContent;"),
                    "It may already have gone out. Send it again?", "the question")
        check_equal(s.calls("send_scheduled_now"), [], "send_scheduled_now calls after a double-click")
        s.shot("light-1280x800-scheduled-send-again", keep_toast=True)
        # Don't send: the question goes.
        s.driver.find_element(By.ID, "send-keep").click()
        check(not asked()["ask"], "Don't send left the question")
        # By keyboard: Enter on Send now asks with the focus on Send again, Tab
        # reaches Don't send, and Escape closes only the question, as Don't send
        # does: the message stays open and the focus goes back to Send now.
        s.js("document.querySelector('#reader-msg .toolbar [data-act=\"sendnow\"]').focus();")
        ActionChains(s.driver).send_keys(Keys.ENTER).perform()
        check(asked()["ask"], "Enter on Send now did not ask")
        check_equal(s.js(FOCUSED), "send-again", "the focus once the question shows")
        ActionChains(s.driver).send_keys(Keys.TAB).perform()
        check_equal(s.js(FOCUSED), "send-keep", "the focus after Tab")
        ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
        got = asked()
        check_equal([got["uid"], got["subject"], got["ask"], s.js(FOCUSED)], [uid, cut, False, "act sendnow"],
                    "the reader after Escape on the question")
        check_equal(s.calls("send_scheduled_now"), [], "send_scheduled_now calls after Escape")
        # Send now, then Send again clicked the moment the question shows (as the
        # second click of a double-click would): nothing.
        s.js("""const ask = document.getElementById('send-ask');
            new MutationObserver((_, o) => {
              if (ask.hidden) return;
              o.disconnect();
              document.getElementById('send-again').click();
            }).observe(ask, {attributes: true});
            document.querySelector('#reader-msg .toolbar [data-act="sendnow"]').click();""")
        check(asked()["ask"], "Send now did not ask")
        check_equal(s.calls("send_scheduled_now"), [], "send_scheduled_now calls after Send again at once")
        # Send again as a choice of its own: sent again.
        time.sleep(0.6)  # longer than a double-click's second click can come after the first
        s.driver.find_element(By.ID, "send-again").click()
        call = s.wait_settled("send_scheduled_now")[0]
        check_equal(call["args"], {"account": acct, "uid": uid}, "the send again")
        check_equal(len(s.calls("send_scheduled_now")), 1, "send_scheduled_now calls")
        wait_for(lambda: len(received(cut)) == 2, PAGE_GUARD, "the message sent again")


# ---- marks ----

# Each mark of a row of Scheduled (its badge, and the time it is sent at) and the
# reader's line: the row's subject, what it is, its text, whether the row is the
# chosen one, its colour and the colour it stands on (the first ancestor with a
# background of its own), whether its text is cut (wider than its box), and whether
# it lies outside its row's line or over the mark before it.
MARK_BOXES = """const solid = el => { for (; el; el = el.parentElement) {
        const c = getComputedStyle(el).backgroundColor;
        if (!/rgba\\(.*,\\s*0\\)$/.test(c) && c !== 'transparent') return c; } return 'rgb(255, 255, 255)'; };
    const out = [];
    for (const li of document.querySelectorAll('#messages li[data-uid]')) {
      const top = li.querySelector('.top').getBoundingClientRect();
      let before = null;
      for (const m of li.querySelectorAll('.top > *')) {
        const r = m.getBoundingClientRect();
        if (m.matches('.when.sched, .not-sent, .sent-mark, .sending-mark'))
          out.push([li.querySelector('.subj').textContent, m.className, m.textContent, li.classList.contains('active'),
                    getComputedStyle(m).color, solid(m), m.scrollWidth > m.clientWidth + 1,
                    r.left < top.left - 0.5 || r.right > top.right + 0.5 || r.top < top.top - 0.5 ||
                    r.bottom > top.bottom + 0.5 || (before !== null && r.left < before - 0.5)]);
        before = r.right;
      }
    }
    const d = document.getElementById('r-date');
    out.push([document.getElementById('r-subject').textContent, 'r-date', d.textContent, true,
              getComputedStyle(d).color, solid(d), false, d.getBoundingClientRect().right > innerWidth + 0.5]);
    return out;"""


def test_marks(args, tmp):
    """The marks of the states in Scheduled ("May have gone out", "Not sent",
    "Being sent", "Sent", and the time a waiting message is sent at) and the reader's
    line are readable, light and dark, at 900x560 and 1920x1080: their text stands out
    from what it is drawn on by at least 4.5:1, on the chosen row as on the others;
    every mark keeps within its row, is not cut and lies over no other."""
    from test_reader import contrast, rgb
    for theme, env in (("light", None), ("dark", DARK)):
        tag = time.time_ns()
        user, password, acct = new_user("marks" + theme,
                                        [(message_bytes(1, "x@example.org", subject=f"Inbox {tag}"), "(\\Seen)")])
        names = {"cut": f"Cut off {tag}", "rcpt": f"Refused at RCPT {tag}", "elsewhere": f"Claimed elsewhere {tag}",
                 "waiting": f"Waiting {tag}", "copied": f"Copy refused {tag}"}
        want = {"cut": "May have gone out", "rcpt": "Not sent", "elsewhere": "Being sent", "copied": "Sent"}
        with start(args, tmp, "marks-" + theme, [smtp_account(acct, "", user, user)], {acct: password}, env) as s:
            wait_inbox(s, 1)
            hold_due(s, acct)
            soon, far = int(time.time()) + 4, int(time.time()) + 86400
            for k, to, at in [("cut", f"cut-{tag}@example.test", soon), ("rcpt", "x@nowhere.invalid", soon),
                              ("elsewhere", "ann@example.org", far), ("waiting", "ann@example.org", far),
                              ("copied", "ann@example.org", soon)]:
                schedule_on_page(s, acct, names[k], to, at)
            s.click_folder(acct, "Scheduled")
            wait_rows(s, "five scheduled rows", lambda r: len(r) == 5 and all(x["uid"] is not None for x in r))
            claim_elsewhere(user, password, names["elsewhere"])
            wait_for(lambda: time.time() > soon + 1, 10, "the send time to pass")
            with sent_refused(user):
                release_due(s, acct)
                one_due_pass(s, acct)
            # No later pass (it would save the copy in Sent and take its row away).
            hold_due(s, acct)
            marks = {m[0]: m[1] for m in s.js(ROW_MARKS)}
            check_equal({k: marks[names[k]].split(":", 1)[1] for k in want}, want, "the badges")
            for width, height in [(900, 560), (1920, 1080)]:
                s.set_size(width, height)
                for k in names:
                    s.js("backToList();")
                    uid = next(r["uid"] for r in s.rows() if r["subj"] == names[k])
                    s.js("document.querySelector('#messages li[data-uid=\"' + arguments[0] + '\"]').click();", uid)
                    wait_for(lambda: s.js("return !document.getElementById('reader-msg').hidden && "
                                          "document.getElementById('r-subject').textContent;") == names[k], PAGE_GUARD,
                             f"the reader to show {names[k]!r}")
                    where = f"{theme} {width}x{height}, {k} open"
                    for subj, what, text, chosen, fg, bg, cut, astray in s.js(MARK_BOXES):
                        ratio = contrast(rgb(fg), rgb(bg))
                        check(ratio >= 4.5, f"{where}: {what} {text!r} of {subj!r} (chosen: {chosen}) stands out "
                                            f"only {ratio:.2f}:1 ({fg} on {bg})")
                        check(not cut and not astray, f"{where}: {what} {text!r} of {subj!r} cut {cut}, astray {astray}")
                    # The pass's warnings would lie over the rows in the picture.
                    s.js("document.getElementById('toast').hidden = true;")
                    s.shot(f"{theme}-{width}x{height}-scheduled-{k}", keep_toast=True)
            release_due(s, acct)


# ---- enter ----

def sent_by(user):
    """Every message the SMTP server accepted from `user` (the envelope's sender):
    (message, envelope)."""
    out = []
    for path in sorted(glob.glob(os.path.join(os.environ["SMTP_OUT"], "*.eml"))):
        with open(path[:-4] + ".json") as f:
            envelope = json.load(f)
        if envelope["mail_from"] == user:
            with open(path, "rb") as f:
                out.append((email.message_from_binary_file(f, policy=email.policy.default), envelope))
    return out


def test_enter(args, tmp):
    """Enter pressed on the real keyboard (XTEST) in the one-line fields of compose
    sends nothing: the dialog stays open with every field as typed, Send is not
    busy, no send call, no toast. In the editor Enter starts a new line, in the link
    field it adds the link. Then a click on Send sends, and the SMTP server holds
    exactly one message from the account, the whole draft: had an Enter sent, a
    first message would be there too."""
    from selenium.webdriver.common.by import By
    user, password, acct = new_user("enter", [(message_bytes(1, "x@example.org"), "(\\Seen)")])
    subject = f"Enter moves on {time.time_ns()}"
    typed = [("to", "ann@example.org"), ("cc", "Cy Cole <cy@example.org>"), ("bcc", "bea@example.test"),
             ("subject", subject)]
    with start(args, tmp, "enter", [smtp_account(acct, "Ada Byron", user, user)], {acct: password}) as s:
        wait_inbox(s, 1)
        pids = test_page.children_running(s.service.process.pid, args.binary)
        check_equal(len(pids), 1, "programs started by WebKitWebDriver")
        x = test_page.XInput(test_page.windows_of(pids[0])[0])

        def press_enter(where):
            """Enter from the keyboard; returns once the page has had its keyup."""
            s.js(KEY_LOG)
            x.key(XK["Return"])
            wait_for(lambda: "Enter" in s.js("return window.__keyLog;"), 10, f"the keyup of Enter in {where}")

        def still_open(where, fields):
            st = compose_state(s)
            check(st["open"], f"Enter in {where} closed compose")
            check_equal({k: st[k] for k in fields}, fields, f"the fields after Enter in {where}")
            check_equal([st["send"], st["error"]], [[False, "Send"], ""],
                        f"Send and the error line after Enter in {where}")
            check_equal(s.calls("send"), [], f"send calls after Enter in {where}")
            check_equal(s.toasts(), [], f"toasts after Enter in {where}")

        try:
            # The window's first click only makes it the active window.
            x.click(*s.js("""const r = document.getElementById('list-title').getBoundingClientRect();
                return [Math.round(r.left + 10), Math.round(r.top + 5)];"""))
            s.driver.find_element(By.ID, "compose-btn").click()
            check(compose_state(s)["open"], "New mail did not open compose")
            s.record()
            want = {}
            for name, text in typed:
                field(s, name).send_keys(text)
                check_equal(compose_state(s)["focus"], name, "the focus before Enter")
                press_enter(name)
                want[name] = text
                still_open(name, want)

            # The editor: Enter starts a new paragraph.
            editor = s.driver.find_element(By.ID, "editor")
            type_in_editor(s, "First line")
            press_enter("the editor")
            editor.send_keys("Second line")
            still_open("the editor", want)
            check_equal(s.js("return Array.from(document.getElementById('editor').children).map(p => p.textContent);")[:2],
                        ["First line", "Second line"], "the editor's paragraphs after Enter")
            press_enter("the editor")

            # The link field: Enter adds the link.
            s.driver.find_element(By.CSS_SELECTOR, '#editor-bar [data-cmd="createLink"]').click()
            check_equal(compose_state(s)["focus"], "link-url", "the focus in the link box")
            s.driver.find_element(By.ID, "link-url").send_keys("example.org/enter")
            press_enter("the link field")
            still_open("the link field", want)
            check(not s.driver.find_element(By.ID, "link-box").is_displayed(), "the link box stayed open")
            check_equal(s.js("return Array.from(document.querySelectorAll('#editor a')).map(a => a.getAttribute('href'));"),
                        ["https://example.org/enter"], "the links in the editor")

            s.driver.find_element(By.ID, "send-btn").click()
            call = s.wait_settled("send")[0]
            check(call["ok"], f"the send failed: {call.get('error')!r}")
            wait_closed(s, "the dialog to close after Send")
            s.wait_toast("Sent")
        finally:
            x.close()
        got = sent_by(user)
        check_equal(len(got), 1, "messages the SMTP server accepted from the account")
        msg, envelope = got[0]
        check_equal([msg["Subject"], msg["To"], msg["Cc"], msg["Bcc"]],
                    [subject, "ann@example.org", "Cy Cole <cy@example.org>", None], "the headers")
        check_equal(sorted(envelope["rcpt_tos"]), ["ann@example.org", "bea@example.test", "cy@example.org"],
                    "the envelope's recipients")
        text = msg.get_body(("plain",)).get_content()
        lines = [t.strip() for t in text.split("\n") if t.strip()]
        check_equal(lines[:3], ["First line", "Second line", "https://example.org/enter"], f"the text: {text!r}")


PARTS = {"reply": test_reply, "hostile": test_hostile, "editor": test_editor, "twice": test_twice, "enter": test_enter,
         "schedule": test_schedule, "snooze": test_snooze, "timekeys": test_time_keys,
         "scheduled": test_scheduled, "layout": test_layout, "covered": test_covered, "copylost": test_copy_lost,
         "states": test_states, "menufollows": test_menu_follows, "cutoff": test_cut_off, "follow": test_follow,
         "sendagain": test_send_again, "marks": test_marks}


def main():
    return page_main(PARTS, "compose", needs=("SMTP_OUT", "SMTP_SMTPS"))


if __name__ == "__main__":
    sys.exit(main())
