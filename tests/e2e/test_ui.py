#!/usr/bin/python3
"""The page as a user works it, in the real window, against Dovecot.

  browse   accounts grouped by service, folders in order with role labels, decoded
           names and unread counts; the list with paging, the Starred view, search,
           keyboard moves, the folder menu and a drag of a row onto a folder
  view     the view menu changes the layout; the choice survives a restart; the
           dark colour set follows the system
  failure  an account whose server cannot be reached shows the error under it
  keys     shortcut keys from the real keyboard on the Move to list, in the message
           and with Ctrl; the Move to list moves only on a choice in its opened list
  dragmove the open message dragged onto a folder, its move held back: the toolbar
           waits; a Move to choice moves only the message its list was opened for
  ports    a security choice of the account form keeps a port the user typed

Screenshots of the main states (light and dark, 900x560, 1280x800 and 1920x1080)
go to --shots.

Run under tests/fixtures/with-fixtures.sh (Xvfb, Dovecot, keyring):
    /usr/bin/python3 tests/e2e/test_ui.py --binary build/quillery --ui ui --shots build/ui-shots [--only PART]
"""

import email.utils
import fcntl
import imaplib
import json
import os
import re
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_page  # noqa: E402
from test_page import (PAGE, CALL, Failure, check, check_equal, driver_service, grab_window, isolated,  # noqa: E402
                       page_main, private_env, wait_for)
from startup import STARTUP, start_service  # noqa: E402

# The longest a script in the page or a page load may take before the test gives
# up on it: only a guard against a hang, generous for a busy machine.
PAGE_GUARD = 120


# ---- Mail server side ----

def take_pool_user():
    """One of the fixture's pool users, handed out once (same counter as tests/support)."""
    path = os.path.join(os.environ["DC_DIR"], "pool-next")
    with open(path, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        text = f.read().strip()
        n = int(text) + 1 if text else 1
        f.seek(0)
        f.truncate()
        f.write(f"{n}\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)
    check(n <= 600, "the fixture's pool of users is used up")
    return f"pool-{n:03}@example.test", f"pool-{n:03}-pw"


def imap_login(user, password):
    ctx = ssl.create_default_context(cafile=os.environ["QUILLERY_TEST_CA"])
    conn = imaplib.IMAP4_SSL("localhost", int(os.environ["DC_IMAPS"]), ssl_context=ctx)
    conn.login(user, password)
    return conn


# The end of a page script that drags the list row `li` onto the folder row `row`
# (both found by the script's own first lines) through the page's drag events; it
# answers whether the folder row took the drop.
DRAG_ONTO_ROW = """
          const dt = new DataTransfer();
          const fire = (el, type) => { const e = new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt});
                                       el.dispatchEvent(e); return e.defaultPrevented; };
          fire(li, 'dragstart');
          const accepted = fire(row, 'dragover');
          fire(row, 'drop');
          fire(li, 'dragend');
          return accepted;"""


def message_bytes(i, to, subject=None, sender=("Sender {i}", "sender{i}@example.org"), when=None):
    name, addr = (sender[0].format(i=i), sender[1].format(i=i))
    date = email.utils.formatdate(when if when is not None else 1_600_000_000 + i * 3600, usegmt=True)
    text = (f"From: {name} <{addr}>\r\nTo: {to}\r\nSubject: {subject or f'Message {i:03}'}\r\n"
            f"Date: {date}\r\nMessage-ID: <m{i}.{time.time_ns()}@example.org>\r\n"
            f"Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {i}.\r\n")
    return text.encode()


def fill(conn, folder, messages):
    """messages: list of (bytes, flags text)."""
    for data, flags in messages:
        typ, _ = conn.append(folder, flags, None, data)
        check(typ == "OK", f"APPEND to {folder} failed")


def uids_with_subject(conn, folder, subject):
    conn.select(folder, readonly=True)
    typ, data = conn.uid("SEARCH", None, "HEADER", "Subject", f'"{subject}"')
    return [int(x) for x in data[0].split()] if typ == "OK" and data[0] else []


# ---- Program side ----

def accounts_file(home):
    return os.path.join(home, "config", "quillery", "accounts.json")


def account_record(acct_id, name, mail, login):
    return {"id": acct_id, "name": name, "email": mail, "username": login, "protocol": "imap",
            "imap_host": "localhost", "imap_port": int(os.environ["DC_IMAPS"]), "incoming_security": "tls",
            "smtp_host": "localhost", "smtp_port": 587, "smtp_security": "starttls",
            "accept_invalid_certs": False, "signature": ""}


def write_accounts(home, records):
    path = accounts_file(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(records, f)


def store_password(acct_id, password):
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("com.fernwick.quillery.Password", Secret.SchemaFlags.NONE,
                               {"service": Secret.SchemaAttributeType.STRING,
                                "account": Secret.SchemaAttributeType.STRING})
    ok = Secret.password_store_sync(schema, {"service": "Quillery", "account": acct_id}, Secret.COLLECTION_DEFAULT,
                                    f"Quillery password for {acct_id}", password, None)
    check(ok, f"could not store the password of {acct_id} in the keyring")


# Records every command the page sends through its own invoke() (a global function
# of the page's script, so replacing window.invoke catches every call), with its
# answer (`value`) or failure, and every toast the page shows through toast(), in
# order: a later toast replaces an earlier one on the page, but not here. The
# shell's bridge object itself is frozen.
RECORD = """
if (!window.__recording) {
  const inner = window.invoke;
  window.invoke = (cmd, args) => {
    const entry = {cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args))};
    window.__calls.push(entry);
    const p = inner(cmd, args);
    p.then(v => { entry.ok = true; entry.value = v === undefined ? null : v; },
           e => { entry.ok = false; entry.error = e; });
    return p;
  };
  const show = window.toast;
  window.toast = (text, ...rest) => { window.__toasts.push(String(text)); return show(text, ...rest); };
  window.__recording = true;
}
window.__calls = [];
window.__toasts = [];
"""


class Session:
    def __init__(self, args, tmp, home, name, extra_env=None):
        self.args, self.tmp, self.home, self.name = args, tmp, home, name
        self.env = private_env(home)
        self.env["QUILLERY_AUTOMATION"] = "1"
        self.env.update(extra_env or {})
        self.driver = None
        self.service = None

    def __enter__(self):
        from selenium import webdriver
        log_dir = os.path.join(self.tmp, self.name)
        os.makedirs(log_dir, exist_ok=True)
        self.service, options = driver_service(self.args, self.env, log_dir)
        start_service(self.service, os.path.join(log_dir, "webdriver.log"))
        self.driver = webdriver.Remote(command_executor=self.service.service_url, options=options)
        self.driver.set_script_timeout(PAGE_GUARD)
        self.driver.set_page_load_timeout(STARTUP)
        self.driver.get(PAGE)
        self.driver.set_page_load_timeout(PAGE_GUARD)
        return self

    def __exit__(self, *exc):
        from selenium.common.exceptions import NoSuchWindowException
        try:
            if self.driver is not None:
                try:
                    self.driver.quit()
                except NoSuchWindowException:
                    # Closed while a send was under way (a due pass the page's timer
                    # had just started), the program hides its window at once and
                    # ends by itself once the send has: the window is gone before
                    # WebDriver has closed it.
                    pass
        finally:
            if self.service is not None:
                self.service.stop()

    def js(self, script, *a):
        return self.driver.execute_script(script, *a)

    def call(self, cmd, cmd_args=None):
        return self.driver.execute_async_script(CALL, cmd, {} if cmd_args is None else cmd_args)

    def record(self):
        self.js(RECORD)

    def calls(self, cmd=None):
        return self.js("return (window.__calls || []).filter(c => arguments[0] === null || c.cmd === arguments[0]);",
                       cmd)

    def toasts(self):
        """The toasts shown since record(), in order."""
        return self.js("return window.__toasts || [];")

    def wait_toast(self, want, timeout=PAGE_GUARD):
        """The first toast shown since record() that is `want` (a text) or for which
        `want` (a function of the text) holds."""
        match = want if callable(want) else (lambda t: t == want)
        try:
            return wait_for(lambda: next((t for t in self.toasts() if match(t)), None), timeout,
                            "the toast" if callable(want) else f"the toast {want!r}")
        except Failure as e:
            raise Failure(f"{e}; the toasts shown: {self.toasts()!r}") from None

    def wait_settled(self, cmd, count=1, timeout=PAGE_GUARD):
        """The first `count` recorded calls of cmd, once all of them have answered."""
        def done():
            c = self.calls(cmd)
            return c[:count] if len(c) >= count and all("ok" in x for x in c[:count]) else None
        return wait_for(done, timeout, f"{count} answered call(s) of {cmd}")

    def rows(self):
        return self.js("""return Array.from(document.querySelectorAll('#messages li')).map(li => ({
            uid: li.dataset.uid ? Number(li.dataset.uid) : null, cls: li.className,
            pos: Number(li.getAttribute('aria-posinset')), size: Number(li.getAttribute('aria-setsize')),
            who: (li.querySelector('.who') || {}).textContent || '',
            subj: (li.querySelector('.subj') || {}).textContent || '', text: li.textContent}));""")

    def listed(self):
        """How many rows the list holds, drawn or not (each drawn row tells it)."""
        return self.js("""const li = document.querySelector('#messages li[data-uid]');
          return li ? Number(li.getAttribute('aria-setsize')) : 0;""")

    def list_rows(self):
        """Every row of the list as the user meets them scrolling it from the top to
        the end a screen at a time (a long list draws only the rows around the view):
        {"rows": [{pos, size, uid, subj}, ...] in list order, "blank": scroll positions
        where the top or bottom edge of the list showed no row, "most": the most rows
        drawn at once}. The list is left scrolled to its end."""
        return self.driver.execute_async_script("""const done = arguments[0];
          const list = document.getElementById('messages');
          const seen = new Map(), blank = [];
          let most = 0;
          list.scrollTop = 0;
          const frame = f => requestAnimationFrame(() => setTimeout(f, 0));
          function step() {
            const box = list.getBoundingClientRect();
            const rows = list.querySelectorAll('li[data-uid]');
            most = Math.max(most, rows.length);
            for (const li of rows)
              seen.set(Number(li.getAttribute('aria-posinset')), {pos: Number(li.getAttribute('aria-posinset')),
                size: Number(li.getAttribute('aria-setsize')), uid: Number(li.dataset.uid),
                subj: li.querySelector('.subj').textContent});
            for (const y of [box.top + 2, Math.min(box.bottom, list.scrollHeight - list.scrollTop + box.top) - 2]) {
              const el = document.elementFromPoint(box.left + box.width / 2, y);
              if (!el || !(el.closest('#messages li[data-uid]') || el.closest('#toast'))) blank.push(list.scrollTop);
            }
            if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) {
              done({rows: Array.from(seen.keys()).sort((a, b) => a - b).map(k => seen.get(k)), blank, most});
              return;
            }
            list.scrollTop += list.clientHeight;
            frame(step);
          }
          frame(step);""")

    def sidebar(self):
        return self.js("""return Array.from(document.querySelectorAll('#accounts .service-head, #accounts .acct-head, #accounts .folder, #accounts .acct-error'))
          .map(e => e.classList.contains('service-head') ? ['head', e.textContent.trim()]
               : e.classList.contains('acct-head') ? ['account', e.querySelector('.addr').textContent]
               : e.classList.contains('acct-error') ? ['error', e.textContent]
               : ['folder', e.querySelector('.fname').textContent, (e.querySelector('.count') || {}).textContent || '',
                  Array.from(e.classList).filter(c => c !== 'folder').sort().join(' ')]);""")

    def toast(self):
        return self.js("const t = document.getElementById('toast'); return t.hidden ? '' : t.textContent;")

    def set_size(self, width, height):
        self.driver.set_window_size(width, height)
        wait_for(lambda: abs(self.js("return window.innerWidth;") - width) < 40, 5, f"the window at {width}x{height}")
        time.sleep(0.3)

    def shot(self, label, keep_toast=False):
        os.makedirs(self.args.shots, exist_ok=True)
        if not keep_toast:
            wait_for(lambda: not self.toast(), 6, "the toast to go")
        path = os.path.join(self.args.shots, f"{label}.png")
        self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur();")
        # Two frames drawn after the last change, so the picture shows the page as it is.
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(0.2)
        # Read off the X server: WebKit's own snapshot for WebDriver never completes
        # while the view draws without GPU compositing, as the program has it.
        grab_window(self.env["DISPLAY"], self.driver.get_window_rect(), path)
        print(f"screenshot {path}", flush=True)

    def folder_row(self, acct_id, label):
        # Scrolled into view: pointer actions do not scroll the sidebar themselves. A
        # long folder tree draws only the rows around the view: a row not drawn is
        # scrolled to first, by its place among the rows the page holds.
        return self.js("""const [id, label] = arguments;
          const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
          const find = () => acct && Array.from(acct.querySelectorAll('.folder')).find(f => f.querySelector('.fname').textContent === label);
          let row = find();
          const items = !row && acct && state.sidebar && state.sidebar.accts.get(id);
          const k = items ? items.findIndex(it => (it.row ? it.row.text || it.row.full : 'New folder') === label) : -1;
          if (k >= 0 && state.sidebarRowHeight > 0) {
            const side = document.getElementById('sidebar'), tree = acct.querySelector('.folders');
            side.scrollTop += tree.getBoundingClientRect().top + k * state.sidebarRowHeight -
              side.getBoundingClientRect().top - side.clientHeight / 2;
            syncSidebar();
            row = find();
          }
          if (row) row.scrollIntoView({block: 'nearest'});
          return row;""",
                       acct_id, label)

    def on_folder_row(self, acct_id, label, act):
        """act(row) on the sidebar row `label` of acct_id. The sidebar is drawn anew
        whenever counts or folders arrive, which can replace the row while a script
        hands it back or before act uses it: the row is then found again."""
        from selenium.common.exceptions import StaleElementReferenceException
        for attempt in range(5):
            try:
                row = self.folder_row(acct_id, label)
                check(row is not None, f"no sidebar row {label!r} under {acct_id}")
                return act(row)
            except StaleElementReferenceException:
                if attempt == 4:
                    raise
                time.sleep(0.1)

    def has_folder_row(self, acct_id, label):
        from selenium.common.exceptions import StaleElementReferenceException
        try:
            return self.folder_row(acct_id, label) is not None
        except StaleElementReferenceException:
            return False

    def click_folder(self, acct_id, label):
        self.on_folder_row(acct_id, label, lambda row: row.click())


def click_away(s):
    """A plain click on the page away from menus: the left end of the list title."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    title = s.driver.find_element(By.ID, "list-title")
    ActionChains(s.driver).move_to_element_with_offset(title, -title.size["width"] // 2 + 6, 0).click().perform()


def choose_view(s, name, value):
    """Ticks a radio of the view menu, opening the menu first when it is closed."""
    from selenium.webdriver.common.by import By
    if not s.driver.find_element(By.ID, "view-menu").is_displayed():
        s.driver.find_element(By.ID, "view-btn").click()
    s.driver.find_element(By.CSS_SELECTOR, f'#view-menu input[name="{name}"][value="{value}"]').click()


def wait_rows(s, what, predicate, timeout=PAGE_GUARD):
    return wait_for(lambda: (lambda r: r if predicate(r) else None)(s.rows()), timeout, what)


def set_up_mailbox():
    """A pool user with 120 messages in INBOX (20 unread, 3 flagged) and own folders."""
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        for name in ["Work", "Caf&AOk-", "Work/2024"]:
            typ, _ = conn.create(name)
            check(typ == "OK", f"CREATE {name} failed")
        msgs = []
        for i in range(1, 121):
            flags = []
            if i <= 100:
                flags.append("\\Seen")
            if i in (5, 60, 110):
                flags.append("\\Flagged")
            msgs.append((message_bytes(i, user), "(" + " ".join(flags) + ")"))
        fill(conn, "INBOX", msgs)
        fill(conn, "Work", [(message_bytes(500, user, subject="Filed earlier"), "(\\Seen)")])
    finally:
        conn.logout()
    return user, password


def test_browse(args, tmp):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    home = os.path.join(tmp, "home")
    user, password = set_up_mailbox()
    user2, password2 = take_pool_user()
    ada = "ada-" + user.split("@")[0]
    bea = "bea-" + user2.split("@")[0]
    write_accounts(home, [account_record(ada, "Ada Lovelace", user, user)])
    store_password(ada, password)
    store_password(bea, password2)

    with Session(args, tmp, home, "browse") as s:
        # The maker's domains as the backend lists them: the second account uses one.
        providers = s.call("providers")
        check(providers["ok"], f"providers: {providers!r}")
        ours = next(p for p in providers["value"] if p["id"] == "ours")
        check_equal(len(ours["domains"]), 5, "the maker's domains")
        write_accounts(home, [account_record(ada, "Ada Lovelace", user, user),
                              account_record(bea, "", "bea.marsh@" + ours["domains"][1], user2)])
        s.driver.refresh()
        wait_for(lambda: s.js("return document.querySelectorAll('#messages li[data-uid]').length;") == 50, 30,
                 "the first account's inbox to show 50 rows")
        s.record()
        # The welcome paragraph names the maker's five domains and hides once accounts exist.
        welcome = s.js("return document.getElementById('welcome').textContent;")
        for d in ours["domains"]:
            check(d in welcome, f"the welcome text does not name {d}: {welcome!r}")
        check(s.js("return document.getElementById('welcome').hidden;"), "the welcome text shows with accounts")
        check(not s.js("return document.getElementById('compose-btn').disabled;"), "New mail is disabled")

        # Sidebar: the maker's group first, then the other domain; folders as the server
        # lists them, with role labels, decoded names, Starred after the inbox and counts.
        folders = s.call("folders", {"account": ada})
        check(folders["ok"], f"folders: {folders!r}")
        names = [f["name"] for f in folders["value"]]
        for n in ["INBOX", "Work", "Caf&AOk-", "Work/2024", "Junk", "Trash", "Archive"]:
            check(n in names, f"the server's folder list lacks {n}: {names!r}")
        labels = {"inbox": "Inbox", "sent": "Sent", "drafts": "Drafts", "trash": "Trash", "junk": "Spam",
                  "archive": "Archive", "scheduled": "Scheduled", "snoozed": "Snoozed"}
        display = {"Caf&AOk-": "Café", "Work/2024": "2024"}
        expected = []
        for f in folders["value"]:
            text = labels.get(f["role"]) or display.get(f["name"], f["name"])
            cls = "active" if f["role"] == "inbox" else ("sub" if f["name"] == "Work/2024" else "")
            expected.append(["folder", text, "20" if f["role"] == "inbox" else "", cls])
            if f["role"] == "inbox":
                expected.append(["folder", "Starred", "", ""])
        expected.append(["folder", "New folder", "", "new-folder-row"])

        def ada_rows():
            bar = s.sidebar()
            start = bar.index(["account", user])
            out = []
            for entry in bar[start + 1:]:
                if entry[0] != "folder":
                    break
                out.append(entry)
            return bar, out

        bar, rows = wait_for(lambda: (lambda b: b if b[1] == expected else None)(ada_rows()), 20,
                             "Ada's folders with the inbox count")
        heads = [e[1] for e in bar if e[0] == "head"]
        check_equal(heads, ["Fernwick", "example.test"], "service groups in order")
        check_equal(bar[1], ["account", "bea.marsh@" + ours["domains"][1]], "the maker's account under its group")
        avatar = s.js("""return Array.from(document.querySelectorAll('.acct-head .avatar')).map(a =>
              [a.firstChild.textContent, a.style.background]);""")
        check_equal([a[0] for a in avatar], ["BM", "AL"], "avatar initials")
        check_equal(s.js("return document.getElementById('list-title').textContent;"), isolated("Inbox") + f" · {user}",
                    "list title")

        # The list: newest first, unread rows marked; paging 50 at a time.
        rows = s.rows()
        check_equal([r["subj"] for r in rows[:3]], ["Message 120", "Message 119", "Message 118"], "first rows")
        check_equal([("unread" in r["cls"]) for r in rows[:22]], [True] * 20 + [False] * 2, "unread marks")
        check(all(r["who"].startswith("Sender ") for r in rows), "rows show the sender")
        check("★" in rows[10]["text"] and "★" not in rows[9]["text"], "the star of a flagged row")
        more = s.driver.find_element(By.ID, "more-btn")
        check(more.is_displayed(), "Load older messages is hidden after the first page")
        s.shot("light-1280x800-inbox")
        for want in (100, 120):
            more.click()
            wait_for(lambda: s.listed() == want, 20, f"{want} rows")
        check_equal([r["subj"] for r in s.list_rows()["rows"]], [f"Message {i:03}" for i in range(120, 0, -1)],
                    "every message once, newest first, after paging")
        s.js("document.getElementById('messages').scrollTop = 0;")
        wait_for(lambda: s.js("""const li = document.querySelector('#messages li[data-uid]');
                                 return li && li.getAttribute('aria-posinset') === '1';"""), 5, "the first rows drawn again")
        check(not more.is_displayed(), "Load older messages shows with every message listed")
        check_equal([c["args"]["before"] for c in s.calls("messages")], [50, 100], "before of the older pages")
        check(all(c["args"]["limit"] == 50 and c["args"]["folder"] == "INBOX" for c in s.calls("messages")),
              "page size and folder of the older pages")

        # Keyboard: ArrowDown from nothing opens the first row.
        s.record()
        s.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_DOWN)
        first = s.wait_settled("open_message")[0]
        uids = [r["uid"] for r in s.rows()]
        check_equal(first["args"], {"account": ada, "folder": "INBOX", "uid": uids[0], "markRead": True},
                    "open_message sent by ArrowDown")
        check_equal([r["uid"] for r in s.rows() if "active" in r["cls"].split()], [uids[0]], "highlighted row")
        check(first["ok"] is True, f"first: {first!r}")
        wait_for(lambda: s.js("return document.getElementById('app').classList.contains('reading');"), 10,
                 "the reader")
        body = s.driver.find_element(By.TAG_NAME, "body")
        for key, index in [(Keys.ARROW_DOWN, 1), (Keys.ARROW_DOWN, 2), (Keys.ARROW_UP, 1)]:
            body.send_keys(key)
            wait_rows(s, f"row {index} highlighted",
                      lambda r: [x["uid"] for x in r if "active" in x["cls"].split()] == [uids[index]])
        # The highlight moves at once; the reader when its answer comes (the due timer's
        # first pass may be using the account's connection then).
        wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == s.rows()[1]["subj"], 20,
                 "the reader to show the second row")
        # Typing in the search field is not a shortcut.
        s.record()
        search = s.driver.find_element(By.ID, "search")
        search.send_keys("n")
        time.sleep(0.6)
        check_equal(s.calls("open_message"), [], "keys typed into the search field moved the list")
        search.send_keys(Keys.BACKSPACE)

        # Search, 400 ms after the last key; one call for a quick burst.
        s.record()
        # The burst is typed from inside the page: WebDriver's own typing can be
        # slower than 400 ms a key on a busy machine.
        s.js("""const f = document.getElementById('search');
                for (const ch of 'Message 07') { f.value += ch; f.dispatchEvent(new Event('input', {bubbles: true})); }""")
        found = s.wait_settled("search")[0]
        time.sleep(0.6)
        check_equal(len(s.calls("search")), 1, "searches sent for one burst of typing")
        check_equal(found["args"], {"account": ada, "folder": "INBOX", "query": "Message 07"}, "search arguments")
        check(found["ok"] is True, f"found: {found!r}")
        got = wait_rows(s, "search results", lambda r: all(x["subj"].startswith("Message 07") for x in r))
        check_equal(len(got), 10, "search results for Message 07")
        check(not more.is_displayed(), "Load older messages shows with search results")
        search.clear()
        search.send_keys(" ")
        search.send_keys(Keys.BACKSPACE)
        wait_rows(s, "the inbox again after clearing the search", lambda r: len(r) == 50 and r[0]["subj"] == "Message 120")

        # Starred view.
        s.record()
        s.click_folder(ada, "Starred")
        check_equal(s.js("return document.getElementById('list-title').textContent;"), f"Starred · {user}",
                    "Starred title")
        starred = s.wait_settled("starred")[0]
        check_equal(starred["args"], {"account": ada}, "starred arguments")
        check(starred["ok"] is True, f"starred: {starred!r}")
        got = wait_rows(s, "starred rows", lambda r: len(r) == 3 and r[0]["uid"] is not None)
        check_equal([r["subj"] for r in got], ["Message 110", "Message 060", "Message 005"], "starred rows")
        check(not more.is_displayed(), "Load older messages in the Starred view")
        check("active" in s.on_folder_row(ada, "Starred", lambda row: row.get_attribute("class")),
              "the Starred row is not active")

        # An own folder with a decoded name: its title is decoded, the name sent as listed.
        s.record()
        s.click_folder(ada, "Café")
        check_equal(s.js("return document.getElementById('list-title').textContent;"), isolated("Café") + f" · {user}",
                    "title of Caf&AOk-")
        check_equal(s.wait_settled("messages")[0]["args"]["folder"], "Caf&AOk-", "folder name sent")
        wait_rows(s, "No messages", lambda r: [x["text"] for x in r] == ["No messages"])
        check(not more.is_displayed(), "Load older messages in an empty folder")

        # The folder menu on a right click; Escape closes it.
        s.on_folder_row(ada, "Work", lambda row: ActionChains(s.driver).context_click(row).perform())
        items = s.js("return Array.from(document.querySelectorAll('#ctx-menu button')).map(b => b.textContent);")
        check_equal(items, ["New folder", "Rename", "Delete folder", "Mark all as read"], "menu of an own folder")
        s.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        check(s.js("return document.getElementById('ctx-menu').hidden;"), "Escape left the folder menu open")
        s.on_folder_row(ada, "Inbox", lambda row: ActionChains(s.driver).context_click(row).perform())
        items = s.js("return Array.from(document.querySelectorAll('#ctx-menu button')).map(b => b.textContent);")
        check_equal(items, ["New folder", "Mark all as read"], "menu of the inbox")
        click_away(s)
        check(s.js("return document.getElementById('ctx-menu').hidden;"), "a click left the folder menu open")

        # Drag a row onto another folder of the same account.
        s.click_folder(ada, "Inbox")
        wait_rows(s, "the inbox", lambda r: len(r) == 50)
        s.record()
        target_uid = s.rows()[2]["uid"]
        drag = """
          const [li, row, over] = arguments;
          const dt = new DataTransfer();
          const fire = (el, type) => { const e = new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt});
                                       el.dispatchEvent(e); return e.defaultPrevented; };
          fire(li, 'dragstart');
          const dragging = li.classList.contains('dragging');
          const accepted = fire(row, 'dragover');
          const marked = row.classList.contains('drop');
          if (over === 'drop') fire(row, 'drop');
          fire(li, 'dragend');
          return {type: dt.getData('text/uid'), dragging, accepted, marked, after: li.classList.contains('dragging'),
                  dropLeft: row.classList.contains('drop')};"""
        li = s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{target_uid}"]')
        got = s.on_folder_row(ada, "Inbox", lambda row: s.js(drag, li, row, "drop"))
        check_equal(got, {"type": str(target_uid), "dragging": True, "accepted": False, "marked": False,
                          "after": False, "dropLeft": False}, "a drag onto the folder shown")
        time.sleep(0.3)
        check_equal(s.calls("move_message"), [], "a drop onto the folder shown moved the message")
        got = s.on_folder_row(ada, "Work", lambda row: s.js(drag, li, row, "drop"))
        check_equal(got, {"type": str(target_uid), "dragging": True, "accepted": True, "marked": True, "after": False,
                          "dropLeft": False}, "a drag onto Work")
        moved = s.wait_settled("move_message")[0]
        check_equal(moved["args"], {"account": ada, "folder": "INBOX", "uid": target_uid, "target": "Work"},
                    "move_message arguments")
        check(moved["ok"] is True, f"moved: {moved!r}")
        check_equal(wait_for(s.toast, 5, "the toast"), "Moved to " + isolated("Work"), "toast of the move")
        wait_rows(s, "the moved row gone", lambda r: target_uid not in [x["uid"] for x in r])
        conn = imap_login(user, password)
        try:
            check_equal(len(uids_with_subject(conn, "Work", "Message 118")), 1, "the message in Work")
            check_equal(uids_with_subject(conn, "INBOX", "Message 118"), [], "the message left in INBOX")
        finally:
            conn.logout()

        # Screenshots of the main state at the smallest and a large window.
        s.click_folder(ada, "Inbox")
        wait_rows(s, "the inbox", lambda r: len(r) == 50)
        for w, h in [(900, 560), (1920, 1080)]:
            s.set_size(w, h)
            overflow = s.js("""const d = document.documentElement;
                return [d.scrollWidth > window.innerWidth, d.scrollHeight > window.innerHeight];""")
            check_equal(overflow, [False, False], f"the page overflows the window at {w}x{h}")
            s.shot(f"light-{w}x{h}-inbox")


def test_view(args, tmp):
    from selenium.webdriver.common.by import By

    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "(\\Seen)" if i % 3 else "()") for i in range(1, 31)])
    finally:
        conn.logout()
    acct = "view-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Grace Hopper", user, user)])
    store_password(acct, password)

    def app_classes(s):
        return s.js("return document.getElementById('app').className;")

    def columns(s):
        return s.js("""return ['sidebar', 'list-pane', 'reader'].map(id => {
            const r = document.getElementById(id).getBoundingClientRect();
            return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; });""")

    with Session(args, tmp, home, "view-1") as s:
        wait_for(lambda: len(s.rows()) == 30 and s.rows()[0]["uid"] is not None, 30, "the inbox")
        check_equal(app_classes(s), "pane-right nav-full", "classes at first start")
        check(not s.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), "dark scheme without asking")
        check_equal(s.js("return getComputedStyle(document.getElementById('sidebar')).backgroundColor;"),
                    "rgb(15, 123, 108)", "light sidebar colour")
        cols = columns(s)
        check_equal([c[2] for c in cols[:2]], [240, 380], "column widths at 1280")
        # The menu opens on its button and closes on a click elsewhere.
        s.driver.find_element(By.ID, "view-btn").click()
        check(s.driver.find_element(By.ID, "view-menu").is_displayed(), "the view menu did not open")
        s.shot("light-1280x800-view-menu")
        click_away(s)
        check(not s.driver.find_element(By.ID, "view-menu").is_displayed(), "the view menu did not close")

        for name, value, want in [("pane", "bottom", "pane-bottom nav-full"),
                                  ("nav", "icons", "pane-bottom nav-icons"),
                                  ("tint", "plain", "pane-bottom nav-icons plain")]:
            choose_view(s, name, value)
            check_equal(app_classes(s), want, f"classes after {name}={value}")
        cols = columns(s)
        check_equal(cols[0][2], 64, "icons-only sidebar width")
        check(cols[2][1] > cols[1][1] and cols[2][0] == cols[1][0], f"the reader is not below the list: {cols!r}")
        check_equal(s.js("return getComputedStyle(document.getElementById('sidebar')).backgroundColor;"),
                    "rgb(246, 247, 249)", "plain sidebar colour")
        checked = s.js("return Array.from(document.querySelectorAll('#view-menu input:checked')).map(r => r.value);")
        check_equal(checked, ["bottom", "icons", "plain"], "radios ticked in the view menu")
        click_away(s)
        check(not s.driver.find_element(By.ID, "view-menu").is_displayed(), "a click left the view menu open")
        s.shot("light-1280x800-bottom-icons-plain")
        # Reading pane off: the reader is not displayed while no message is open.
        choose_view(s, "pane", "off")
        check(not s.driver.find_element(By.ID, "reader").is_displayed(), "the reader shows with the pane off")
        check_equal(s.js("return JSON.parse(localStorage.getItem('view'));"),
                    {"pane": "off", "nav": "icons", "tint": "plain"}, "the stored view")
        # The navigation switch flips between full and icons only.
        s.driver.find_element(By.ID, "nav-switch").click()
        check_equal(app_classes(s), "pane-off nav-full plain", "after the navigation switch")

    # A restart keeps the choice; this run asks for the dark colour scheme.
    with Session(args, tmp, home, "view-2", {"GTK_THEME": "Adwaita:dark"}) as s:
        wait_for(lambda: len(s.rows()) == 30 and s.rows()[0]["uid"] is not None, 30, "the inbox after a restart")
        check_equal(app_classes(s), "pane-off nav-full plain", "classes after a restart")
        checked = s.js("return Array.from(document.querySelectorAll('#view-menu input:checked')).map(r => r.value);")
        check_equal(checked, ["off", "full", "plain"], "radios after a restart")
        if not s.js("return matchMedia('(prefers-color-scheme: dark)').matches;"):
            raise Failure("GTK_THEME=Adwaita:dark did not give the page the dark colour scheme")
        check_equal(s.js("return getComputedStyle(document.body).backgroundColor;"), "rgb(17, 20, 24)",
                    "dark page background")
        s.shot("dark-1280x800-off-plain")
        for name, value in [("pane", "right"), ("tint", "color")]:
            choose_view(s, name, value)
        click_away(s)
        check_equal(app_classes(s), "pane-right nav-full", "classes back to the defaults")
        check_equal(s.js("return getComputedStyle(document.getElementById('sidebar')).backgroundColor;"),
                    "rgb(11, 47, 42)", "dark sidebar colour")
        s.shot("dark-1280x800-inbox")
        for w, h in [(900, 560), (1920, 1080)]:
            s.set_size(w, h)
            s.shot(f"dark-{w}x{h}-inbox")
        s.set_size(1280, 800)
        s.driver.find_element(By.ID, "nav-switch").click()
        s.shot("dark-1280x800-icons")


def test_long(args, tmp):
    """A folder paged far down: the list draws only the rows around the view, and
    scrolls, opens and moves by keyboard as a short one does."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    count = 420
    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "()" if i % 7 == 0 else "(\\Seen)") for i in range(1, count + 1)])
    finally:
        conn.logout()
    acct = "long-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Ada Long", user, user)])
    store_password(acct, password)

    def focused_row():
        """The focused row's place in the list, whether it is marked chosen and
        whether it lies wholly inside the list's box."""
        return s.js("""const li = document.activeElement;
          if (!li || !li.matches('#messages li[data-uid]')) return null;
          const r = li.getBoundingClientRect(), b = document.getElementById('messages').getBoundingClientRect();
          return [Number(li.getAttribute('aria-posinset')), li.classList.contains('active'),
                  r.top >= b.top - 1 && r.bottom <= b.bottom + 1];""")

    def press(key):
        s.driver.switch_to.active_element.send_keys(key)

    with Session(args, tmp, home, "long") as s:
        wait_for(lambda: s.listed() == 50, 30, "the first page")
        more = s.driver.find_element(By.ID, "more-btn")
        while s.listed() < count:
            n = s.listed()
            more.click()
            wait_for(lambda: s.listed() > n, 20, f"the page after {n} rows")
        check(not more.is_displayed(), "Load older shows with every message listed")
        drawn = s.rows()
        check(len(drawn) <= 100, f"{len(drawn)} rows drawn of {count}")
        check_equal([(r["pos"], r["size"]) for r in drawn], [(i + 1, count) for i in range(len(drawn))],
                    "the places and list size of the rows drawn at the top")

        # Scrolled a screen at a time: every message once, newest first, no screen
        # without rows, and never more than the window drawn.
        seen = s.list_rows()
        subjects = [f"Message {i:03}" for i in range(count, 0, -1)]
        check_equal([r["subj"] for r in seen["rows"]], subjects, "every message once, newest first, scrolling down")
        check_equal({r["size"] for r in seen["rows"]}, {count}, "the list size the rows tell")
        check_equal(seen["blank"], [], "scroll positions where an edge of the list showed no row")
        check(seen["most"] <= 100, f"{seen['most']} rows drawn at once")
        uids = [r["uid"] for r in seen["rows"]]
        at_end = s.rows()
        check(at_end and at_end[-1]["pos"] == count, f"the last row not drawn at the end: {at_end[-1:]!r}")
        check_equal([("unread" in r["cls"].split()) for r in at_end],
                    [int(r["subj"][-3:]) % 7 == 0 for r in at_end], "unread marks of the rows drawn at the end")
        s.shot("long-list-end")

        # Keys: from the last row, Home opens the newest message and takes the focus
        # to its row, drawn and in view; the open marks it read without losing the focus.
        s.record()
        s.js("document.querySelector('#messages li[aria-posinset=\"' + arguments[0] + '\"]').focus();", count)
        press(Keys.HOME)
        opened = s.wait_settled("open_message")[0]
        check_equal(opened["args"]["uid"], uids[0], "the message Home opened")
        wait_rows(s, "the newest row read", lambda r: r and r[0]["pos"] == 1 and "unread" not in r[0]["cls"].split())
        check_equal(focused_row(), [1, True, True], "the focused row after Home")
        # End: the oldest.
        s.record()
        press(Keys.END)
        opened = s.wait_settled("open_message")[0]
        check_equal(opened["args"]["uid"], uids[-1], "the message End opened")
        wait_for(lambda: focused_row() == [count, True, True], 5, "the focus on the last row, chosen and in view")
        # ArrowUp moves on from there.
        s.record()
        press(Keys.ARROW_UP)
        opened = s.wait_settled("open_message")[0]
        check_equal(opened["args"]["uid"], uids[-2], "the message ArrowUp opened")
        wait_for(lambda: s.js("return document.querySelector('#messages li.active').getAttribute('aria-posinset');")
                 == str(count - 1), 5, "the row above chosen")
        check(len(s.rows()) <= 100, "rows drawn after the keys")

        # A row in the middle, scrolled to and clicked.
        s.record()
        s.js("""const list = document.getElementById('messages');
                list.scrollTop = list.scrollHeight / 2;""")
        wait_for(lambda: s.js("return !!document.querySelector('#messages li[aria-posinset=\"210\"]');"), 5,
                 "the middle rows drawn")
        s.driver.find_element(By.CSS_SELECTOR, '#messages li[aria-posinset="210"]').click()
        opened = s.wait_settled("open_message")[0]
        check_equal(opened["args"]["uid"], uids[209], "the message of the row clicked")
        wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == subjects[209], 10,
                 "the reader to show it")
        s.shot("long-list-middle")


def test_failure(args, tmp):
    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    acct = "down-" + user.split("@")[0]
    rec = account_record(acct, "", user, user)
    rec["imap_port"] = 1  # nothing listens there
    write_accounts(home, [rec])
    store_password(acct, password)
    with Session(args, tmp, home, "failure") as s:
        bar = wait_for(lambda: (lambda b: b if any(e[0] == "error" for e in b) else None)(s.sidebar()), 40,
                       "the error under the account")
        error = [e for e in bar if e[0] == "error"][0][1]
        direct = s.call("folders", {"account": acct})
        check(not direct["ok"], "folders answered for a closed port")
        check_equal(error, direct["error"], "the error text under the account")
        check_equal([e for e in bar if e[0] == "folder"], [], "folder rows of an account whose list failed")
        check_equal(s.js("return document.getElementById('messages').textContent;"), "",
                    "the list with nothing selected")
        s.shot("light-1280x800-folder-error")
    # An accounts file that cannot be read: its text in a toast, the welcome text stays.
    os.makedirs(os.path.dirname(accounts_file(home)), exist_ok=True)
    with open(accounts_file(home), "w") as f:
        f.write("{not json")
    with Session(args, tmp, home, "failure-2") as s:
        text = wait_for(s.toast, 10, "the toast")
        check(text.startswith("accounts.json is not valid"), f"toast for a broken accounts file: {text!r}")
        check(not s.js("return document.getElementById('welcome').hidden;"), "the welcome text is hidden")
        check(s.js("return document.getElementById('compose-btn').disabled;"), "New mail is enabled")
        s.shot("light-1280x800-welcome-error", keep_toast=True)


# Key symbols for XTEST.
XK = {"ArrowDown": 0xff54, "ArrowUp": 0xff52, "ArrowLeft": 0xff51, "ArrowRight": 0xff53, "Home": 0xff50,
      "End": 0xff57, "PageUp": 0xff55, "PageDown": 0xff56, "Return": 0xff0d, "space": 0x20, "Shift": 0xffe1, "Tab": 0xff09,
      "Control": 0xffe3, "Delete": 0xffff, "F5": 0xffc2, "a": 0x61, "n": 0x6e, "r": 0x72, "s": 0x73, "t": 0x74}

# Every keyup the page sees, in order (a key's keyup comes after its keydown and
# keypress, and what they did, have been dealt with).
KEY_LOG = """
if (!window.__keyLog) {
  window.__keyLog = [];
  window.addEventListener('keyup', e => window.__keyLog.push(e.key), true);
}
window.__keyLog.length = 0;
"""


def press_key(s, x, name, held=(), seen=None):
    """The key `name` pressed on the real keyboard (x: window_input()) with the keys
    `held` down; returns once the page has had its keyup (`seen`, the key name the
    page gets, when it differs)."""
    s.js(KEY_LOG)
    codes = [x.x11.XKeysymToKeycode(x.display, XK[h]) for h in held]
    for c in codes:
        x.xtst.XTestFakeKeyEvent(x.display, c, 1, 0)
    x.x11.XSync(x.display, 0)
    x.key(XK[name])
    for c in reversed(codes):
        x.xtst.XTestFakeKeyEvent(x.display, c, 0, 0)
    x.x11.XSync(x.display, 0)
    want = seen or name
    wait_for(lambda: want in s.js("return window.__keyLog;"), 10, f"the keyup of {want}")


def x_windows():
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=10).stdout
    return set(re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M))


def new_window(before):
    """A window mapped since `before` (x_windows()) with its height, or None."""
    for wid in x_windows() - before:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
        height = re.search(r"Height:\s+(\d+)", info)
        if "Map State: IsViewable" in info and height and int(height.group(1)) > 1:
            return wid, int(height.group(1))
    return None


def click_choice(popup, height, choices, name):
    """Clicks the choice `name` in an opened list: the window `popup` (new_window()),
    `height` pixels high, showing the rows `choices` in order."""
    chooser = test_page.XInput(popup)
    try:
        chooser.click(20, int(height * (choices.index(name) + 0.5) / len(choices)))
    finally:
        chooser.close()


def set_up_reports(home, prefix, name, count):
    """A pool user with a "Reports" folder and `count` read messages in INBOX, set up
    in `home` as the account `prefix`-<user> named `name`; answers (user, password,
    account id)."""
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        typ, _ = conn.create("Reports")
        check(typ == "OK", "CREATE Reports failed")
        fill(conn, "INBOX", [(message_bytes(i, user), "(\\Seen)") for i in range(1, count + 1)])
    finally:
        conn.logout()
    acct = prefix + "-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, name, user, user)])
    store_password(acct, password)
    return user, password, acct


def window_input(s, args):
    """XTEST input into the window of the one program WebKitWebDriver started."""
    pids = test_page.children_running(s.service.process.pid, args.binary)
    check_equal(len(pids), 1, "programs started by WebKitWebDriver")
    return test_page.XInput(test_page.windows_of(pids[0])[0])


def spot(s, element_id):
    """The middle of the element `element_id`, in the window's pixels."""
    return s.js("""const r = document.getElementById(arguments[0]).getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""", element_id)


def test_keys(args, tmp):
    """The shortcut keys from the real keyboard (XTEST): on the focused Move to list,
    which moves the message only on a choice in its opened list; Ctrl+N on the page,
    the list and inside the message, not in a typing field."""
    from selenium.webdriver.common.by import By

    home = os.path.join(tmp, "home")
    user, password, acct = set_up_reports(home, "keys", "Kay Keys", 6)

    with Session(args, tmp, home, "keys") as s:
        rows = wait_rows(s, "the inbox", lambda r: len(r) == 6 and r[0]["uid"] is not None, timeout=30)
        x = window_input(s, args)

        def press(name, held=(), seen=None):
            press_key(s, x, name, held, seen)

        def title_spot():
            return s.js("""const r = document.getElementById('list-title').getBoundingClientRect();
                return [Math.round(r.left + 10), Math.round(r.top + 5)];""")

        def subject():
            return s.js("return document.getElementById('r-subject').textContent;")

        def focus_move_to():
            wait_for(lambda: s.js("""const m = document.getElementById('move-to');
                return !m.disabled && !document.getElementById('reader-msg').hidden;"""), 20, "Move to enabled")
            s.js("document.getElementById('move-to').focus();")
            check_equal(s.js("return document.activeElement.id;"), "move-to", "the focus")

        def compose_shown():
            return s.js("""const f = document.getElementById('compose-form');
                return document.getElementById('compose-dlg').open
                  ? [document.getElementById('compose-title').textContent, f.elements.to.value,
                     f.elements.subject.value]
                  : null;""")

        def close_compose():
            s.driver.find_element(By.ID, "compose-cancel").click()
            wait_for(lambda: not s.js("return document.getElementById('compose-dlg').open;"), 10,
                     "the compose dialog to close")

        try:
            # The window's first click only makes it the active window.
            x.click(*title_spot())
            s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{rows[0]["uid"]}"]').click()
            wait_for(lambda: subject() == rows[0]["subj"], 20, "the first message in the reader")
            options = s.js("return Array.from(document.getElementById('move-to').options).map(o => o.textContent);")
            check_equal(options, ["Move to…", "Drafts", "Sent", "Archive", "Spam", "Trash", "Reports"],
                        "the Move to choices")

            # ArrowDown on the Move to list opens the next message; nothing moves.
            s.record()
            focus_move_to()
            press("ArrowDown")
            opened = s.wait_settled("open_message")[0]
            check_equal(opened["args"]["uid"], rows[1]["uid"], "the message ArrowDown opened")
            wait_for(lambda: subject() == rows[1]["subj"], 20, "the next message in the reader")
            check_equal(s.calls("move_message"), [], "moves after ArrowDown on the Move to list")
            check_equal(s.js("return document.getElementById('move-to').value;"), "", "the Move to choice")

            # The list's own keys (moves through its choices, type-ahead) neither move
            # the message nor change the choice.
            for name, held, seen in [("Home", (), None), ("End", (), None), ("PageDown", (), None),
                                     ("PageUp", (), None), ("ArrowRight", (), None), ("ArrowLeft", (), None),
                                     ("a", (), None), ("t", (), None), ("s", (), None), ("r", ("Shift",), "R")]:
                focus_move_to()
                press(name, held, seen)
                label = "+".join(held + (name,))
                check_equal(s.js("return document.getElementById('move-to').value;"), "",
                            f"the Move to choice after {label}")
                check_equal(s.calls("move_message"), [], f"moves after {label} on the Move to list")
                check_equal(subject(), rows[1]["subj"], f"the message shown after {label}")
                check(not compose_shown(), f"{label} opened compose")

            # "r" on the list replies; nothing moves.
            focus_move_to()
            press("r")
            _, to, subj = wait_for(compose_shown, 10, "the reply")
            check_equal(subj, "Re: " + rows[1]["subj"], "the subject after r on the Move to list")
            check(f"sender{int(rows[1]['subj'][-3:])}@example.org" in to, f"the reply goes to {to!r}")
            check_equal(s.calls("move_message"), [], "moves after r on the Move to list")
            close_compose()

            # Ctrl+N opens an empty compose from the page, the Move to list and the
            # message's frame; in a typing field it is the field's. Other Ctrl keys
            # are no shortcuts.
            def focus_body():
                s.js("document.activeElement.blur();")

            def focus_frame():
                x.click(*spot(s, "r-body"))
                wait_for(lambda: s.js("return document.activeElement.id;") == "r-body", 10,
                         "the focus in the message after a click into it")

            def focus_search():
                s.driver.find_element(By.ID, "search").click()
                check_equal(s.js("return document.activeElement.id;"), "search", "the focus")

            for where, focus in [("the page", focus_body), ("the Move to list", focus_move_to),
                                 ("the message", focus_frame)]:
                focus()
                press("n", ("Control",))
                check_equal(wait_for(compose_shown, 10, f"compose after Ctrl+N on {where}"), ["New mail", "", ""],
                            f"compose after Ctrl+N on {where}")
                close_compose()
            for where, focus, name in [("the page", focus_body, "r"), ("the Move to list", focus_move_to, "r"),
                                       ("the search field", focus_search, "n")]:
                focus()
                press(name, ("Control",))
                check(not compose_shown(), f"Ctrl+{name} on {where} opened compose")
                check_equal(subject(), rows[1]["subj"], f"the message shown after Ctrl+{name} on {where}")
            check_equal(s.calls("move_message"), [], "moves after the Ctrl keys")

            # A choice clicked in the opened list moves the message.
            s.record()
            before = x_windows()
            x.click(*spot(s, "move-to"))
            popup, height = wait_for(lambda: new_window(before), 10, "the opened Move to list")
            click_choice(popup, height, options, "Reports")
            moved = s.wait_settled("move_message")[0]
            check_equal(moved["args"], {"account": acct, "folder": "INBOX", "uid": rows[1]["uid"],
                                        "target": "Reports"}, "the move of a clicked choice")
            wait_for(lambda: s.toast() == "Moved to " + isolated("Reports"), 10, "the toast of the move")
            wait_for(lambda: subject() == rows[2]["subj"], 20, "the next message after the move")
            check_equal(s.js("return document.getElementById('move-to').value;"), "", "Move to after the move")

            # Space opens the list; a choice there with the arrows and Enter moves. (The
            # pointer goes away first: over the opened list it would choose the row under it.)
            s.record()
            x.click(*title_spot())
            focus_move_to()
            before = x_windows()
            x.key(XK["space"])   # its keyup goes to the opened list
            # Open, the list has the keyboard: the page has lost it.
            wait_for(lambda: new_window(before) and not s.js("return document.hasFocus();"), 10,
                     "the list opened by Space, with the keyboard")
            x.key(XK["ArrowDown"])
            x.key(XK["Return"])
            moved = s.wait_settled("move_message")[0]
            check_equal(moved["args"], {"account": acct, "folder": "INBOX", "uid": rows[2]["uid"],
                                        "target": "Drafts"}, "the move of a choice by keys in the opened list")
            wait_for(lambda: s.toast() == "Moved to " + isolated("Drafts"), 10, "the toast of the second move")
            wait_for(lambda: subject() == rows[3]["subj"], 20, "the next message after the second move")
        finally:
            x.close()
    conn = imap_login(user, password)
    try:
        check_equal(len(uids_with_subject(conn, "Reports", rows[1]["subj"])), 1, "the message in Reports")
        check_equal(len(uids_with_subject(conn, "Drafts", rows[2]["subj"])), 1, "the message in Drafts")
        for r in rows[:1] + rows[3:]:
            check_equal(len(uids_with_subject(conn, "INBOX", r["subj"])), 1, f"{r['subj']} in INBOX")
    finally:
        conn.logout()


def test_move_redraw(args, tmp):
    """A choice in the opened Move to list moves the message to the folder it names,
    also when the folder list is drawn again while the list is open (a folder made
    meanwhile comes before the one chosen)."""
    home = os.path.join(tmp, "home")
    user, password, acct = set_up_reports(home, "moving", "Mo Ving", 3)

    with Session(args, tmp, home, "redraw") as s:
        rows = wait_rows(s, "the inbox", lambda r: len(r) == 3 and r[0]["uid"] is not None, timeout=30)
        x = window_input(s, args)

        def options():
            return s.js("return Array.from(document.getElementById('move-to').options).map(o => o.textContent);")

        try:
            # The window's first click only makes it the active window.
            x.click(*spot(s, "list-title"))
            s.driver.find_element("css selector", f'#messages li[data-uid="{rows[0]["uid"]}"]').click()
            wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == rows[0]["subj"], 20,
                     "the first message in the reader")
            wait_for(lambda: s.js("""const m = document.getElementById('move-to');
                return !m.disabled && !document.getElementById('reader-msg').hidden;"""), 20, "Move to enabled")
            shown = options()
            check_equal(shown, ["Move to…", "Drafts", "Sent", "Archive", "Spam", "Trash", "Reports"],
                        "the Move to choices")
            s.record()
            before = x_windows()
            x.click(*spot(s, "move-to"))
            popup, height = wait_for(lambda: new_window(before), 10, "the opened Move to list")

            # While the list is open, a folder that sorts before Reports is made and the
            # page draws its folders again, as after a folder made in the page.
            conn = imap_login(user, password)
            try:
                typ, _ = conn.create("AAA")
                check(typ == "OK", "CREATE AAA failed")
            finally:
                conn.logout()
            s.js("afterFolderChange(arguments[0]);", acct)
            wait_for(lambda: s.has_folder_row(acct, "AAA"), 20, "the sidebar row of AAA")
            s.wait_settled("folders")

            click_choice(popup, height, shown, "Reports")
            moved = s.wait_settled("move_message")[0]
            check_equal(moved["args"], {"account": acct, "folder": "INBOX", "uid": rows[0]["uid"],
                                        "target": "Reports"}, "the move of the choice clicked")
            s.wait_toast("Moved to " + isolated("Reports"))
            wait_for(lambda: options() == ["Move to…", "Drafts", "Sent", "Archive", "Spam", "Trash", "AAA", "Reports"],
                     20, "the Move to choices with AAA once the list is closed")
        finally:
            x.close()
    conn = imap_login(user, password)
    try:
        check_equal(len(uids_with_subject(conn, "Reports", rows[0]["subj"])), 1, "the message in Reports")
        check_equal(uids_with_subject(conn, "AAA", rows[0]["subj"]), [], "the message in AAA")
    finally:
        conn.logout()


# Holds the page's calls of one command (on its own invoke) until release_held: the
# server's answer comes when the test says, as from a slow server.
HOLD = """
const [cmd] = arguments;
if (!window.__holding) {
  const inner = window.invoke;
  window.__holding = new Set();
  window.__waiting = [];
  window.invoke = (c, a) => !window.__holding.has(c) ? inner(c, a)
    : new Promise((resolve, reject) => window.__waiting.push(() => inner(c, a).then(resolve, reject)));
}
window.__holding.add(cmd);
"""


def release_held(s, cmd):
    s.js("window.__holding.delete(arguments[0]); window.__waiting.splice(0).forEach(f => f());", cmd)


def test_drag_move(args, tmp):
    """The open message dragged onto a folder while its move is held back, as on a
    slow server: the toolbar is locked until the move ends (Archive and Delete do
    nothing meanwhile). A choice in the Move to list moves only the message the
    list was opened for: nothing once another message has taken its place."""
    from selenium.webdriver.common.by import By

    home = os.path.join(tmp, "home")
    user, password, acct = set_up_reports(home, "drag", "Dee Drag", 4)

    with Session(args, tmp, home, "dragmove") as s:
        rows = wait_rows(s, "the inbox", lambda r: len(r) == 4 and r[0]["uid"] is not None, timeout=30)
        x = window_input(s, args)

        def subject():
            return s.js("return !state.opening && document.getElementById('r-subject').textContent;")

        def locked():
            """Whether Archive, Delete, Snooze and Move to are locked (Move to is
            marked aria-disabled, not disabled: see setLocked)."""
            return s.js("""return ['archive', 'delete', 'snooze'].map(a =>
                document.querySelector('#reader-msg .toolbar [data-act="' + a + '"]').disabled)
              .concat([document.getElementById('move-to').getAttribute('aria-disabled') === 'true']);""")

        def drag_onto_reports(uid):
            # The sidebar is redrawn whenever counts arrive: the rows are looked up
            # inside the one script that fires the events.
            return s.js("""const [id, uid] = arguments;
              const li = document.querySelector('#messages li[data-uid="' + uid + '"]');
              const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
              const row = Array.from(acct.querySelectorAll('.folder')).find(f => f.querySelector('.fname').textContent === 'Reports');""" + DRAG_ONTO_ROW, acct, uid)

        def move(uid):
            return {"account": acct, "folder": "INBOX", "uid": uid, "target": "Reports"}

        try:
            # The window's first click only makes it the active window.
            x.click(*spot(s, "list-title"))
            s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{rows[0]["uid"]}"]').click()
            wait_for(lambda: subject() == rows[0]["subj"], 20, "the first message in the reader")
            wait_for(lambda: locked() == [False] * 4, 20, "the toolbar enabled")

            # The open message dragged onto Reports: its move waits for the test.
            s.js(HOLD, "move_message")
            s.record()
            check(drag_onto_reports(rows[0]["uid"]), "Reports refused the drop")
            moving = wait_for(lambda: s.calls("move_message"), 10, "the move of the dragged message")
            check_equal([c["args"] for c in moving], [move(rows[0]["uid"])], "the move of the dragged message")
            check_equal(locked(), [True] * 4, "Archive, Delete, Snooze and Move to disabled while it moves")
            # Archive clicked and Delete pressed meanwhile do nothing.
            s.js("document.querySelector('#reader-msg .toolbar [data-act=\"archive\"]').click();")
            press_key(s, x, "Delete")
            check_equal([(c["cmd"], c["args"]) for c in s.calls() if c["cmd"] in ("move_message", "delete_message")],
                        [("move_message", move(rows[0]["uid"]))], "calls after Archive and Delete during the move")
            release_held(s, "move_message")
            s.wait_toast("Moved to " + isolated("Reports"))
            wait_for(lambda: subject() == rows[1]["subj"], 20, "the next message after the move")
            wait_for(lambda: locked() == [False] * 4, 20, "the toolbar enabled once the move ended")
            check_equal(s.toasts(), ["Moved to " + isolated("Reports")], "the toasts of the drag's move")

            # The Move to list opened for the second message; while it is open, that
            # message's own move (dragged) ends and the third takes its place. A
            # choice in the list then moves nothing.
            s.js(HOLD, "move_message")
            s.record()
            shown = s.js("return Array.from(document.getElementById('move-to').options).map(o => o.textContent);")
            before = x_windows()
            x.click(*spot(s, "move-to"))
            popup, height = wait_for(lambda: new_window(before), 10, "the opened Move to list")
            check(drag_onto_reports(rows[1]["uid"]), "Reports refused the drop")
            moving = wait_for(lambda: s.calls("move_message"), 10, "the move of the dragged message")
            release_held(s, "move_message")
            s.wait_toast("Moved to " + isolated("Reports"))
            wait_for(lambda: subject() == rows[2]["subj"], 20, "the third message after the move")
            wait_for(lambda: locked() == [False] * 4, 20, "the toolbar enabled once the move ended")
            check(popup in x_windows(), "the Move to list closed")
            s.js("""window.__changes = 0;
                document.getElementById('move-to').addEventListener('change', () => window.__changes++);""")
            click_choice(popup, height, shown, "Drafts")
            wait_for(lambda: s.js("return window.__changes;") == 1, 10, "the choice in the Move to list")
            check_equal([c["args"] for c in s.calls("move_message")], [move(rows[1]["uid"])],
                        "moves after the choice")
            check_equal(subject(), rows[2]["subj"], "the message shown after the choice")
        finally:
            x.close()
    conn = imap_login(user, password)
    try:
        for r, folder in [(rows[0], "Reports"), (rows[1], "Reports"), (rows[2], "INBOX"), (rows[3], "INBOX")]:
            check_equal(len(uids_with_subject(conn, folder, r["subj"])), 1, f"{r['subj']} in {folder}")
        check_equal(uids_with_subject(conn, "Drafts", rows[2]["subj"]), [], "the third message in Drafts")
    finally:
        conn.logout()


def test_ports(args, tmp):
    """In the account form a security choice replaces an empty or standard port and
    keeps a port the user typed, which is the port the sign-in then uses."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    home = os.path.join(tmp, "home")
    with Session(args, tmp, home, "ports") as s:
        wait_for(lambda: not s.js("return document.getElementById('welcome').hidden;"), 10, "the welcome text")
        s.driver.find_element(By.ID, "add-account-btn").click()
        wait_for(lambda: s.js("return document.getElementById('account-dlg').open;"), 10, "the account form")

        def field(name):
            return s.driver.find_element(By.CSS_SELECTOR, f'#account-form [name="{name}"]')

        Select(field("provider")).select_by_value("custom")
        wait_for(lambda: s.js("return document.getElementById('advanced').open;"), 5, "the server settings")
        # Each step changes its choice: a choice picked again is no change.
        for port, choice, typed, value, want in [
                ("smtp_port", "smtp_security", "2525", "tls", "2525"),
                ("smtp_port", "smtp_security", None, "starttls", "2525"),
                ("smtp_port", "smtp_security", "587", "tls", "465"),
                ("smtp_port", "smtp_security", "", "starttls", "587"),
                ("imap_port", "incoming_security", "1143", "starttls", "1143"),
                ("imap_port", "incoming_security", "143", "tls", "993"),
                ("imap_port", "incoming_security", "", "starttls", "143")]:
            if typed is not None:
                field(port).clear()
                if typed:
                    field(port).send_keys(typed)
            Select(field(choice)).select_by_value(value)
            check_equal(field(port).get_attribute("value"), want, f"{port} typed {typed!r}, then {choice} {value}")

        # The typed SMTP port goes to the sign-in.
        field("imap_port").clear()
        field("imap_port").send_keys("1143")
        Select(field("smtp_security")).select_by_value("tls")
        field("smtp_port").clear()
        field("smtp_port").send_keys("2525")
        Select(field("smtp_security")).select_by_value("starttls")
        for name, text in [("email", "ports@example.test"), ("password", "x"), ("imap_host", "localhost"),
                           ("smtp_host", "localhost")]:
            field(name).send_keys(text)
        s.record()
        s.driver.find_element(By.ID, "account-save").click()
        sent = s.wait_settled("save_account")[0]["args"]["input"]
        check_equal([sent[k] for k in ("imap_port", "incoming_security", "smtp_port", "smtp_security")],
                    [1143, "starttls", 2525, "starttls"], "the ports and securities sent to the sign-in")


PARTS = {"browse": test_browse, "view": test_view, "long": test_long, "failure": test_failure, "keys": test_keys,
         "redraw": test_move_redraw, "dragmove": test_drag_move, "ports": test_ports}


if __name__ == "__main__":
    sys.exit(page_main(PARTS, "ui"))
