#!/usr/bin/python3
"""The message actions and the dialogs as a user works them, in the real window,
against Dovecot.

  account   adding an account: a required field inside the closed Server settings
            opens it and names the field; the settings guess; a wrong password is
            refused and nothing is stored; the right one stores the account and
            shows its inbox; removing needs a second, separate click
  actions   archive, spam and not spam, move (Scheduled and Snoozed never offered,
            nor taking drops), delete with the confirmation, flag, mark unread;
            what reached the server
  settings  preferences and view chosen in Settings survive a restart; every tab
  folders   create a folder with an accented name, a folder inside it, rename
            that one and delete it: names as the server lists them
  password  storing a new password: a wrong one is refused and the dialog stays;
            the right one is stored. The in-app change through the service's form
  fit       every dialog at 900x560, 1280x800 and 1920x1080: it lies inside the
            window, nothing in it scrolls sideways, its body scrolls and its
            buttons stay in view and take a real click (the account form with
            Server settings open and a refusal shown signs in again)

Screenshots of each dialog, light and dark, go to --shots.

Run under tests/fixtures/with-fixtures.sh:
    /usr/bin/python3 tests/e2e/test_dialogs.py --binary build/quillery --ui ui --shots build/ui-shots [--only PART]
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opener_env  # noqa: E402
from test_page import Failure, check, check_equal, isolated, wait_for  # noqa: E402
from test_ui import (DRAG_ONTO_ROW, Session, page_main, accounts_file, account_record, fill, imap_login, message_bytes,  # noqa: E402
                     store_password, take_pool_user, uids_with_subject, wait_rows, write_accounts)

DARK = {"GTK_THEME": "Adwaita:dark"}


def keyring_password(acct_id):
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("com.fernwick.quillery.Password", Secret.SchemaFlags.NONE,
                               {"service": Secret.SchemaAttributeType.STRING,
                                "account": Secret.SchemaAttributeType.STRING})
    return Secret.password_lookup_sync(schema, {"service": "Quillery", "account": acct_id}, None)


def stored_accounts(home):
    try:
        with open(accounts_file(home), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return []


def by_id(s, ident):
    from selenium.webdriver.common.by import By
    return s.driver.find_element(By.ID, ident)


def press(s, ident):
    """Clicks a button as the user does, after scrolling it into view (a tall
    dialog scrolls, and the driver does not scroll inside it)."""
    el = by_id(s, ident)
    s.js("arguments[0].scrollIntoView({block: 'nearest'});", el)
    el.click()
    return el


def field(s, form, name):
    from selenium.webdriver.common.by import By
    return s.driver.find_element(By.CSS_SELECTOR, f'#{form} [name="{name}"]')


def type_into(s, form, name, text):
    el = field(s, form, name)
    s.js("arguments[0].scrollIntoView({block: 'center'});", el)
    el.clear()
    el.send_keys(text)
    return el


def choose(s, form, name, value):
    pick(s, f'#{form} [name="{name}"]', value)


def choose_provider(s, value):
    """The provider choice, set as the page sees a choice: WebKitWebDriver's click
    on an option of this long list sets the value without a change event."""
    s.js("""const sel = document.querySelector('#account-form [name=provider]');
            sel.value = arguments[0];
            sel.dispatchEvent(new Event('change', {bubbles: true}));""", value)


def pick(s, css, value):
    """Chooses an option of a select, scrolled to the middle of its dialog first."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.select import Select
    el = s.driver.find_element(By.CSS_SELECTOR, css)
    s.js("arguments[0].scrollIntoView({block: 'center'});", el)
    Select(el).select_by_value(value)


def open_settings(s, tab="general"):
    """Opens Settings with its button and shows a tab."""
    from selenium.webdriver.common.by import By
    # The sidebar scrolls, and it is redrawn whenever a folder list or a count
    # arrives: a redraw between scrolling the button into view and clicking it
    # moves the button away from the pointer, so the click is tried again.
    for attempt in range(3):
        press(s, "settings-btn")
        try:
            wait_for(lambda: dialog_open(s, "settings-dlg"), 4, "Settings to open")
            break
        except Failure:
            if attempt == 2:
                raise
    if tab != "general":
        s.driver.find_element(By.CSS_SELECTOR, f'#settings-dlg [data-tab="{tab}"]').click()
    wait_for(lambda: s.js("return !document.querySelector('#settings-dlg [data-panel=\"' + arguments[0] + '\"]').hidden;",
                          tab), 10, f"the {tab} tab")


def sidebar_click(s, acct_id, role):
    """Clicks a control of an account in the sidebar. The sidebar is redrawn
    whenever a folder list or a count arrives, so the control is found and clicked
    in one script rather than through a reference that a redraw can outdate."""
    found = s.js("""const el = document.querySelector('#accounts .acct[data-account="' + arguments[0] + '"] [data-role="' +
                                                  arguments[1] + '"]');
                    if (el) { el.scrollIntoView({block: 'nearest'}); el.click(); }
                    return !!el;""", acct_id, role)
    check(found, f"no {role} control for {acct_id} in the sidebar")


def folder_click(s, acct_id, name, tool=None):
    """Clicks a folder row of the sidebar by its label, or one of its tools, in
    one script (see sidebar_click). A row shows its tools once the pointer is over
    it: the script moves it there first."""
    found = s.js("""const [id, name, tool] = arguments;
        const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
        const row = acct && Array.from(acct.querySelectorAll('.folder')).find(f => f.querySelector('.fname').textContent === name);
        if (row && tool) row.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
        const el = row && (tool ? row.querySelector('[data-role="' + tool + '"]') : row);
        if (el) { el.scrollIntoView({block: 'nearest'}); el.click(); }
        return !!el;""", acct_id, name, tool)
    check(found, f"no sidebar row {name!r} under {acct_id}")


def dialog_open(s, ident):
    return s.js("return document.getElementById(arguments[0]).open;", ident)


def text_of(s, ident):
    return s.js("return document.getElementById(arguments[0]).textContent;", ident)


def wait_toast(s, want, timeout=20):
    return wait_for(lambda: s.toast() == want, timeout, f"the toast {want!r} (now {s.toast()!r})")


def folder_names(user, password):
    conn = imap_login(user, password)
    try:
        typ, data = conn.list()
        check(typ == "OK", "LIST failed")
        names = []
        for line in data:
            text = line.decode()
            names.append(text.rsplit(' "/" ', 1)[1].strip('"') if ' "/" ' in text else text)
        return names
    finally:
        conn.logout()


def flags_of(conn, folder, uid):
    conn.select(folder, readonly=True)
    typ, data = conn.uid("FETCH", str(uid), "(FLAGS)")
    check(typ == "OK" and data and data[0], f"FETCH FLAGS of {uid} in {folder}")
    return data[0].decode()


# ---- Layout in the window ----

SIZES = [(900, 560), (1280, 800), (1920, 1080)]

# Points of a box a little inside its edges, and whether the element found at
# each of them is the box's own element (or inside it).
HIT = """
const insidePoints = r => [[r.left + 3, r.top + 3], [r.right - 3, r.top + 3], [r.left + 3, r.bottom - 3],
                           [r.right - 3, r.bottom - 3], [(r.left + r.right) / 2, (r.top + r.bottom) / 2]];
const hits = el => insidePoints(el.getBoundingClientRect())
  .every(([x, y]) => { const e = document.elementFromPoint(x, y); return !!e && el.contains(e); });
const rect = el => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const scrolls = (e, axis) => { const c = getComputedStyle(e);
  return ['auto', 'scroll'].includes(axis === 'x' ? c.overflowX : c.overflowY) &&
         (axis === 'x' ? e.scrollWidth > e.clientWidth : e.scrollHeight > e.clientHeight); };
const shown = e => e.getClientRects().length > 0;
"""

# The layout of an open dialog: its box, the window, what in it scrolls sideways,
# whether the dialog itself scrolls, its body's scrolling, and each shown button
# of its button row with its box and whether it is the element at its own place.
DIALOG_LAYOUT = HIT + """
const dlg = document.getElementById(arguments[0]);
const all = [dlg, ...dlg.querySelectorAll('*')].filter(shown);
const body = dlg.querySelector('.dlg-body');
return {dialog: rect(dlg), win: [innerWidth, innerHeight],
        sideways: all.filter(e => scrolls(e, 'x')).map(e => e.id || e.className || e.tagName),
        scrolls: dlg.scrollHeight > dlg.clientHeight,
        body: body ? {overflow: getComputedStyle(body).overflowY, content: body.scrollHeight, box: body.clientHeight} : null,
        buttons: Array.from(dlg.querySelectorAll('.actions button')).filter(shown)
          .map(b => ({name: b.id || b.textContent, rect: rect(b), hit: hits(b)}))};
"""


def check_dialog_fits(s, ident, what):
    """The open dialog `ident` keeps to the window at its present size: inside
    the window, nothing scrolls sideways, the dialog itself does not scroll (its
    body does), and every button of its button row lies inside it, at its own
    place. Returns the layout."""
    got = s.js(DIALOG_LAYOUT, ident)
    left, top, right, bottom = got["dialog"]
    w, h = got["win"]
    check(left >= 0 and top >= 0 and right <= w + 0.5 and bottom <= h + 0.5,
          f"{what}: the dialog {got['dialog']!r} leaves the {w}x{h} window")
    check_equal(got["sideways"], [], f"{what}: what scrolls sideways")
    check(not got["scrolls"], f"{what}: the dialog itself scrolls instead of its body")
    if got["body"] is not None:
        check(got["body"]["overflow"] in ("auto", "scroll"), f"{what}: the body cannot scroll: {got['body']!r}")
    check(got["buttons"], f"{what}: no buttons")
    for b in got["buttons"]:
        bl, bt, br, bb = b["rect"]
        check(bl >= left and bt >= top and br <= right + 0.5 and bb <= bottom + 0.5,
              f"{what}: {b['name']} at {b['rect']!r} lies outside the dialog {got['dialog']!r}")
        check(b["hit"], f"{what}: {b['name']} is covered or out of view")
    return got


# ---- account ----

def test_account(args, tmp):
    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "()") for i in range(1, 4)])
    finally:
        conn.logout()
    acct_id = user.lower().replace("@", "-").replace(".", "-")

    with Session(args, tmp, home, "account") as s:
        wait_for(lambda: not s.js("return document.getElementById('welcome').hidden;"), 10, "the welcome text")
        s.record()
        press(s, "add-account-btn")
        check(dialog_open(s, "account-dlg"), "Add account did not open the form")
        check_equal(text_of(s, "account-title"), "Add account", "title of a new account's form")
        check_equal(by_id(s, "account-save").text, "Sign in", "submit button of a new account")
        check(not by_id(s, "account-remove").is_displayed(), "Remove account shows for a new account")
        providers = s.js("return Array.from(document.querySelector('#account-form [name=provider]').options)"
                         ".map(o => o.value);")
        check(providers[0] == "" and providers[-1] == "custom" and "gmail" in providers and len(providers) == 24,
              f"provider choice: {providers!r}")

        # A required server field inside the closed section: Sign in opens the
        # section and names the field; nothing is sent.
        s.js("""const f = document.getElementById('account-form').elements;
                f.name.value = 'Ada Lovelace'; f.email.value = arguments[0]; f.password.value = 'x';""", user)
        check(not s.js("return document.getElementById('advanced').open;"), "Server settings open at first")
        press(s, "account-save")
        wait_for(lambda: s.js("return document.getElementById('advanced').open;"), 5, "Server settings to open")
        error = text_of(s, "account-error")
        check(error.startswith("IMAP server: "), f"the hint of the empty server field: {error!r}")
        check_equal(s.calls("save_account"), [], "save_account sent with an empty server field")

        # The guess fills the servers when the address is left.
        type_into(s, "account-form", "email", user)
        field(s, "account-form", "password").click()
        wait_for(lambda: field(s, "account-form", "imap_host").get_attribute("value") == "mail.example.test", 5,
                 "the guessed incoming server")
        check_equal(s.calls("guess_settings")[-1]["args"], {"email": user, "provider": "", "protocol": "imap"},
                    "guess_settings arguments")
        check_equal(text_of(s, "provider-note"), "Guessed - check the server names with your mail provider.",
                    "note of a guess without preset")
        check_equal(field(s, "account-form", "username").get_attribute("placeholder"), user,
                    "user name placeholder after the guess")
        # Standard ports follow the security choices.
        choose(s, "account-form", "smtp_security", "tls")
        check_equal(field(s, "account-form", "smtp_port").get_attribute("value"), "465", "SMTP port for SSL/TLS")
        choose(s, "account-form", "protocol", "pop3")
        wait_for(lambda: text_of(s, "incoming-label") == "POP3 server", 5, "the POP3 label")
        wait_for(lambda: field(s, "account-form", "imap_port").get_attribute("value") == "995", 5,
                 "the POP3 guess")
        choose(s, "account-form", "incoming_security", "starttls")
        check_equal(field(s, "account-form", "imap_port").get_attribute("value"), "110", "POP3 STARTTLS port")
        choose(s, "account-form", "protocol", "imap")
        wait_for(lambda: field(s, "account-form", "imap_port").get_attribute("value") == "993", 5,
                 "the IMAP guess again")
        # "Other / custom servers" leaves the fields and shows the certificate box.
        type_into(s, "account-form", "imap_host", "localhost")
        choose_provider(s, "custom")
        check_equal(field(s, "account-form", "imap_host").get_attribute("value"), "localhost",
                    "incoming server after choosing custom")
        check_equal(text_of(s, "provider-note"), "Enter the server names and ports your mail provider gives you.",
                    "the note for custom servers")
        check(by_id(s, "cert-option").is_displayed(), "the certificate box hidden for custom servers")
        type_into(s, "account-form", "imap_port", os.environ["DC_IMAPS"])
        type_into(s, "account-form", "smtp_host", "localhost")
        choose(s, "account-form", "smtp_security", "starttls")
        type_into(s, "account-form", "smtp_port", os.environ.get("SMTP_STARTTLS", "587"))
        type_into(s, "account-form", "password", password + "-wrong")
        s.shot("light-dialog-account", keep_toast=True)

        # A wrong password: refused, the form stays, nothing stored.
        press(s, "account-save")
        first = s.wait_settled("save_account", 1, timeout=40)[0]
        check_equal(first["args"]["input"], {
            "id": None, "name": "Ada Lovelace", "email": user, "username": "", "protocol": "imap",
            "imap_host": "localhost", "imap_port": int(os.environ["DC_IMAPS"]), "incoming_security": "tls",
            "smtp_host": "localhost", "smtp_port": int(os.environ.get("SMTP_STARTTLS", "587")),
            "smtp_security": "starttls", "accept_invalid_certs": False, "signature": ""}, "save_account input")
        check(first["ok"] is False, f"a wrong password was accepted: {first!r}")
        wait_for(lambda: text_of(s, "account-error").startswith("sign-in refused"), 10, "the refusal in the form")
        check(dialog_open(s, "account-dlg"), "the form closed after a refusal")
        check_equal(by_id(s, "account-save").text, "Sign in", "submit text after a refusal")
        check(by_id(s, "account-save").is_enabled(), "submit disabled after a refusal")
        check_equal(stored_accounts(home), [], "accounts stored after a refusal")
        check(keyring_password(acct_id) is None, "a password stored after a refusal")
        s.shot("light-dialog-account-error", keep_toast=True)

        # A late answer acts only on the opening of the form that sent it: closed
        # and opened again before the refusal came, the new form stays clean and
        # the refusal shows in a toast.
        s.js("""document.getElementById('account-save').click();
                document.getElementById('account-cancel').click();
                document.getElementById('add-account-btn').click();""")
        late = s.wait_settled("save_account", 2, timeout=40)[1]
        check(late["ok"] is False, f"the second wrong password: {late!r}")
        wait_for(lambda: s.toast().startswith("sign-in refused"), 10, "the refusal in a toast")
        check(dialog_open(s, "account-dlg"), "the form opened again is closed")
        check_equal([text_of(s, "account-error"), by_id(s, "account-save").text], ["", "Sign in"],
                    "the form opened again after the late refusal")
        check(by_id(s, "account-save").is_enabled(), "submit disabled in the form opened again")
        check_equal(field(s, "account-form", "imap_host").get_attribute("value"), "", "a field of the new opening")

        # The right password: stored, the form closes, the inbox shows.
        type_into(s, "account-form", "name", "Ada Lovelace")
        type_into(s, "account-form", "email", user)
        choose_provider(s, "custom")
        type_into(s, "account-form", "imap_host", "localhost")
        type_into(s, "account-form", "imap_port", os.environ["DC_IMAPS"])
        type_into(s, "account-form", "smtp_host", "localhost")
        type_into(s, "account-form", "smtp_port", os.environ.get("SMTP_STARTTLS", "587"))
        type_into(s, "account-form", "password", password)
        # A double-click on Sign in sends one save_account.
        s.js("const b = document.getElementById('account-save'); b.click(); b.click();")
        second = s.wait_settled("save_account", 3, timeout=40)[2]
        check(second["ok"] is True, f"save_account: {second!r}")
        wait_toast(s, f"{user} is ready")
        check_equal(len(s.calls("save_account")), 3, "save_account calls after a double-click")
        check(not dialog_open(s, "account-dlg"), "the form stayed open after saving")
        check_equal(field(s, "account-form", "password").get_attribute("value"), "",
                    "the password field kept its text after the form closed")
        wait_rows(s, "the new account's inbox", lambda r: len(r) == 3 and r[0]["uid"] is not None, timeout=30)
        check_equal([a["id"] for a in stored_accounts(home)], [acct_id], "accounts stored")
        check_equal(keyring_password(acct_id), password, "the stored password")

        # Editing: Remove account wants a second click apart from the first.
        sidebar_click(s, acct_id, "acct-settings")
        check(dialog_open(s, "account-dlg"), "the gear did not open the form")
        check_equal(text_of(s, "account-title"), "Account settings", "title when editing")
        check_equal(field(s, "account-form", "imap_port").get_attribute("value"), os.environ["DC_IMAPS"],
                    "port of the edited account")
        check(s.js("return document.getElementById('advanced').open;"), "Server settings closed when editing")
        remove = by_id(s, "account-remove")
        s.js("arguments[0].click(); arguments[0].click();", remove)   # a double-click
        check_equal(remove.text, "Click again to remove", "Remove account after a double-click")
        time.sleep(0.7)
        check_equal(s.calls("remove_account"), [], "a double-click removed the account")
        remove.click()
        wait_toast(s, "Account removed from this computer (mail stays on the server)")
        check(not dialog_open(s, "account-dlg"), "the form stayed open after removing")
        check_equal(stored_accounts(home), [], "accounts after removing")
        wait_for(lambda: not s.js("return document.getElementById('welcome').hidden;"), 10, "the welcome text again")

    # Nothing real opens: the desktop's default programs are a recorder.
    session = Session(args, tmp, home, "account-dark", DARK)
    record = opener_env.install_recorder(session.env, tmp)
    with session as s:
        press(s, "add-account-btn")
        type_into(s, "account-form", "name", "Ada Lovelace")
        type_into(s, "account-form", "email", "ada@gmail.com")
        field(s, "account-form", "password").click()
        wait_for(lambda: by_id(s, "app-password-btn").is_displayed(), 5, "the app-password button for Gmail")
        check_equal(field(s, "account-form", "imap_host").get_attribute("value"), "imap.gmail.com", "Gmail's server")
        s.shot("dark-dialog-account")
        press(s, "app-password-btn")
        wait_for(lambda: opener_env.launched(record), 10, "the app-password page to open")
        check_equal(opener_env.launched(record), [["https://myaccount.google.com/apppasswords"]],
                    "what the app-password button opened")


# ---- actions ----

def set_up_actions():
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "(\\Seen)") for i in range(1, 9)])
    finally:
        conn.logout()
    return user, password


def open_row(s, subject):
    from selenium.webdriver.common.by import By
    uid = wait_for(lambda: next((r["uid"] for r in s.rows() if r["subj"] == subject), None), 20, f"the row {subject}")
    s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{uid}"]').click()
    wait_for(lambda: text_of(s, "r-subject") == subject and s.js("return !document.getElementById('reader-msg').hidden;"),
             20, f"{subject} in the reader")
    wait_for(lambda: s.js("return !document.querySelector('#reader-msg [data-act=delete]').disabled;"), 10,
             "the toolbar enabled")
    return uid


def toolbar(s, name):
    from selenium.webdriver.common.by import By
    s.driver.find_element(By.CSS_SELECTOR, f'#reader-msg .toolbar [data-act="{name}"]').click()


def test_actions(args, tmp):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.select import Select

    home = os.path.join(tmp, "home")
    user, password = set_up_actions()
    acct = "act-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Ada Lovelace", user, user)])
    store_password(acct, password)

    with Session(args, tmp, home, "actions") as s:
        wait_rows(s, "the inbox", lambda r: len(r) == 8 and r[0]["uid"] is not None, timeout=30)
        s.record()

        # An action pressed while the chosen message is still opening does nothing:
        # the reader still shows the previous one (row and button in one turn).
        open_row(s, "Message 008")
        s.js("""document.querySelector('#messages li[data-uid="' + arguments[0] + '"]').click();
                document.querySelector('#reader-msg [data-act="archive"]').click();""",
             next(r["uid"] for r in s.rows() if r["subj"] == "Message 006"))
        wait_for(lambda: text_of(s, "r-subject") == "Message 006", 20, "Message 006 in the reader")
        time.sleep(0.3)
        check_equal(s.calls("move_message"), [], "an action ran while the message was opening")
        open_row(s, "Message 008")

        # Archive, clicked twice at once: one move; the next message opens.
        s.js("const b = document.querySelector('#reader-msg [data-act=\"archive\"]'); b.click(); b.click();")
        wait_toast(s, "Moved to " + isolated("Archive"))
        wait_for(lambda: text_of(s, "r-subject") == "Message 007", 10, "the next message after archiving")
        check_equal([c["args"] for c in s.calls("move_message")],
                    [{"account": acct, "folder": "INBOX", "uid": s.calls("move_message")[0]["args"]["uid"],
                      "target": "Archive"}], "archive's move")

        # Spam, then Not spam from the junk folder.
        toolbar(s, "junk")
        wait_toast(s, "Moved to " + isolated("Spam"))
        wait_for(lambda: text_of(s, "r-subject") == "Message 006", 10, "the next message after Spam")

        # Move to: Scheduled and Snoozed are never offered; nor the folder shown.
        options = s.js("return Array.from(document.getElementById('move-to').options).map(o => o.textContent);")
        check_equal(options, ["Move to…", "Drafts", "Sent", "Archive", "Spam", "Trash"], "Move to choices in the inbox")
        Select(by_id(s, "move-to")).select_by_visible_text("Trash")
        wait_toast(s, "Moved to " + isolated("Trash"))
        check_equal(by_id(s, "move-to").get_attribute("value"), "", "Move to back on its first choice")
        wait_for(lambda: text_of(s, "r-subject") == "Message 005", 10, "the next message after the move")

        # Dropping a row onto Scheduled or Snoozed is refused.
        drop = """
          const [id, name] = arguments;
          const li = Array.from(document.querySelectorAll('#messages li[data-uid]')).pop();
          const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
          const row = Array.from(acct.querySelectorAll('.folder')).find(f => f.querySelector('.fname').textContent === name);""" + DRAG_ONTO_ROW
        # The sidebar is redrawn whenever counts arrive: the rows are looked up
        # inside the one script that fires the events.
        for name in ("Scheduled", "Snoozed", "Sent"):
            check_equal(s.js(drop, acct, name), name == "Sent", f"whether a drop onto {name} is accepted")
        wait_toast(s, "Moved to " + isolated("Sent"))
        wait_rows(s, "the dropped row gone", lambda r: "Message 001" not in [x["subj"] for x in r])
        check_equal(text_of(s, "r-subject"), "Message 005", "the reader after a drop of another row")
        check_equal([c["args"]["target"] for c in s.calls("move_message")], ["Archive", "Junk", "Trash", "Sent"],
                    "moves after drops onto Scheduled, Snoozed and Sent")

        # Flag, then mark unread (which closes the reader).
        toolbar(s, "flag")
        wait_for(lambda: any(r["subj"] == "Message 005" and "★" in r["text"] for r in s.rows()), 10, "the star")
        wait_for(lambda: s.wait_settled("set_flag", 1), 10, "set_flag")
        toolbar(s, "unread")
        wait_for(lambda: s.js("return document.getElementById('reader-msg').hidden;"), 10, "the reader to close")
        row = next(r for r in s.rows() if r["subj"] == "Message 005")
        check("unread" in row["cls"] and "active" in row["cls"], f"the row after Mark unread: {row!r}")
        check_equal([(c["args"]["flag"], c["args"]["on"]) for c in s.calls("set_flag")],
                    [("flagged", True), ("seen", False)], "set_flag calls")

        # Delete with the confirmation: a double press does not confirm.
        s.js("localStorage.setItem('prefs', JSON.stringify({confirmDelete: 'yes'}));")
        s.driver.refresh()
        s.record()
        wait_rows(s, "the inbox after a reload", lambda r: len(r) == 4 and r[0]["uid"] is not None, timeout=30)
        s.record()
        open_row(s, "Message 004")
        body = s.driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.DELETE)
        wait_toast(s, "Press Delete again to confirm")
        body.send_keys(Keys.DELETE)   # at once: the second half of a double press
        time.sleep(0.7)
        check_equal(s.calls("delete_message"), [], "a double press deleted")
        body.send_keys(Keys.DELETE)
        wait_toast(s, "Deleted")
        check_equal(len(s.calls("delete_message")), 1, "delete_message calls")
        wait_for(lambda: text_of(s, "r-subject") == "Message 003", 10, "the next message after deleting")

        # Not spam, from the junk folder, back to the inbox.
        folder_click(s, acct, "Spam")
        wait_rows(s, "the junk folder", lambda r: len(r) == 1 and r[0]["uid"] is not None)
        open_row(s, "Message 007")
        toolbar(s, "junk")
        wait_toast(s, "Moved to " + isolated("Inbox"))

    conn = imap_login(user, password)
    try:
        for folder, want in [("INBOX", ["Message 002", "Message 003", "Message 005", "Message 007"]), ("Sent", ["Message 001"]),
                             ("Archive", ["Message 008"]), ("Junk", []), ("Trash", ["Message 004", "Message 006"])]:
            got = [f"Message {i:03}" for i in range(1, 9) if uids_with_subject(conn, folder, f"Message {i:03}")]
            check_equal(got, want, f"messages in {folder} on the server")
        uid = uids_with_subject(conn, "INBOX", "Message 005")[0]
        flags = flags_of(conn, "INBOX", uid)
        check("\\Flagged" in flags and "\\Seen" not in flags, f"flags of Message 005: {flags}")
    finally:
        conn.logout()


# ---- settings ----

def test_settings(args, tmp):
    from selenium.webdriver.common.by import By

    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        for name in ("Caf&AOk-", "Caf&AOk-/Work"):
            check(conn.create(name)[0] == "OK", f"CREATE {name} failed")
    finally:
        conn.logout()
    acct = "set-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Grace Hopper", user, user)])
    store_password(acct, password)
    prefs_sel = 'select[data-pref="{}"]'

    session = Session(args, tmp, home, "settings-1")
    record = opener_env.install_recorder(session.env, tmp)
    with session as s:
        wait_for(lambda: s.rows() and s.rows()[0]["text"] == "No messages", 30, "the empty inbox")
        open_settings(s)
        check_equal(s.js("return Array.from(document.querySelectorAll('#settings-dlg [data-panel]'))"
                         ".filter(p => !p.hidden).map(p => p.dataset.panel);"), ["general"], "the tab shown")
        note = text_of(s, "images-note")
        check(note.startswith("Pictures always show for ") and " and " in note and note.endswith("."),
              f"the pictures note: {note!r}")
        s.shot("light-dialog-settings-general")
        for key, value in [("markRead", "never"), ("confirmDelete", "yes"), ("interval", "5")]:
            pick(s, prefs_sel.format(key), value)
        pick(s, 'select[data-view="nav"]', "icons")
        check("nav-icons" in s.js("return document.getElementById('app').className;"), "icons only did not apply")
        check_equal(s.js("return JSON.parse(localStorage.getItem('prefs'));"),
                    {"markRead": "never", "images": "ask", "confirmDelete": "yes", "interval": "5"}, "stored prefs")

        s.driver.find_element(By.CSS_SELECTOR, '#settings-dlg [data-tab="accounts"]').click()
        rows = s.js("return Array.from(document.querySelectorAll('#settings-accounts li')).map(li => li.textContent);")
        check_equal(rows, [f"G{user}IMAP · localhostEditChange password"], "the Accounts panel")
        s.shot("light-dialog-settings-accounts")
        s.driver.find_element(By.CSS_SELECTOR, '#settings-dlg [data-tab="folders"]').click()
        rows = s.js("return Array.from(document.querySelectorAll('#settings-folders li')).map(li => li.textContent);")
        # A label that differs from the decoded full name shows the full name too.
        check_equal(rows, ["Inbox (INBOX)standard", "Snoozedstandard", "Draftsstandard", "Scheduledstandard",
                           "Sentstandard", "Archivestandard", "Spam (Junk)standard", "Trashstandard",
                           "CaféRenameDelete", "Work (Café/Work)RenameDelete"], "the Folders panel")
        s.shot("light-dialog-settings-folders")
        s.driver.find_element(By.CSS_SELECTOR, '#settings-dlg [data-tab="about"]').click()
        check("0.1.2" in text_of(s, "settings-dlg"), "the version in About")
        s.shot("light-dialog-settings-about")
        # The maker's link opens in the desktop's browser, not in the window.
        s.driver.find_element(By.CSS_SELECTOR, '#settings-dlg a[data-external]').click()
        wait_for(lambda: opener_env.launched(record), 10, "the About link to open")
        check_equal(opener_env.launched(record), [["https://fernwick.com/"]], "what the About link opened")
        check(s.driver.current_url.startswith("quillery://localhost/"), "the window left the page")
        press(s, "settings-close")
        check(not dialog_open(s, "settings-dlg"), "Done did not close Settings")

    with Session(args, tmp, home, "settings-2", DARK) as s:
        wait_for(lambda: s.rows() and s.rows()[0]["text"] == "No messages", 30, "the inbox after a restart")
        check_equal(s.js("return document.getElementById('app').className;"), "pane-right nav-icons",
                    "the view after a restart")
        open_settings(s)
        got = s.js("""return ['markRead', 'images', 'confirmDelete', 'interval'].map(k =>
                      document.querySelector('select[data-pref="' + k + '"]').value);""")
        check_equal(got, ["never", "ask", "yes", "5"], "the preferences shown after a restart")
        check_equal(s.js("return document.querySelector('select[data-view=\"nav\"]').value;"), "icons",
                    "the navigation shown after a restart")
        s.shot("dark-dialog-settings-general")
        for tab in ("accounts", "folders", "about"):
            s.driver.find_element(By.CSS_SELECTOR, f'#settings-dlg [data-tab="{tab}"]').click()
            s.shot(f"dark-dialog-settings-{tab}")


# ---- folders ----

def test_folders(args, tmp):
    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    acct = "fold-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Ada Lovelace", user, user)])
    store_password(acct, password)

    def settings_rows(s):
        return s.js("return Array.from(document.querySelectorAll('#settings-folders li .grow')).map(e => e.textContent);")

    with Session(args, tmp, home, "folders") as s:
        wait_for(lambda: s.rows() and s.rows()[0]["text"] == "No messages", 30, "the empty inbox")
        s.record()
        # A top-level folder from Settings > Folders.
        open_settings(s, "folders")
        by_id(s, "new-folder-name").send_keys("Café")
        press(s, "new-folder-btn")
        wait_for(lambda: "Café" in settings_rows(s), 20, "Café in the Folders panel")
        check_equal(s.calls("create_folder")[0]["args"], {"account": acct, "name": "Café"}, "create_folder")
        check_equal(by_id(s, "new-folder-name").get_attribute("value"), "", "the name field after creating")
        press(s, "settings-close")

        # A folder inside it, from the sidebar's New folder row: the typed path.
        sidebar_click(s, acct, "new-folder")
        check(dialog_open(s, "folder-dlg"), "the folder dialog did not open")
        check_equal(text_of(s, "folder-title"), "New folder", "title of the new-folder dialog")
        s.shot("light-dialog-folder")
        type_into(s, "folder-form", "name", "Café/2024")
        press(s, "folder-save")
        wait_for(lambda: s.has_folder_row(acct, "2024"), 20, "2024 in the sidebar")
        check_equal(s.calls("create_folder")[1]["args"], {"account": acct, "name": "Café/2024"}, "the nested create")
        check("Caf&AOk-/2024" in folder_names(user, password), "Caf&AOk-/2024 on the server")

        # Rename it from Settings: the parent decoded, the typed name.
        folder_click(s, acct, "2024")
        open_settings(s, "folders")
        check("2024 (Café/2024)" in settings_rows(s), f"the nested folder's full name: {settings_rows(s)!r}")
        rename = s.js("""return Array.from(document.querySelectorAll('#settings-folders li'))
                           .find(li => li.textContent.startsWith('2024')).querySelector('[data-role=rename]');""")
        rename.click()
        check_equal(text_of(s, "folder-title"), 'Rename "' + isolated("2024") + '"', "title of the rename dialog")
        check_equal(field(s, "folder-form", "name").get_attribute("value"), "2024", "the name offered")
        type_into(s, "folder-form", "name", "2025")
        s.js("document.getElementById('folder-save').click(); document.getElementById('folder-save').click();")
        wait_toast(s, "Folder renamed")
        renames = s.wait_settled("rename_folder")
        check_equal([c["args"] for c in s.calls("rename_folder")],
                    [{"account": acct, "from": "Caf&AOk-/2024", "to": "Café/2025"}], "rename_folder calls")
        check(renames[0]["ok"] is True, f"rename: {renames!r}")
        wait_for(lambda: "2025 (Café/2025)" in settings_rows(s), 20, "2025 in the Folders panel")
        names = folder_names(user, password)
        check("Caf&AOk-/2025" in names and "Caf&AOk-/2024" not in names, f"folders on the server: {names!r}")
        check_equal(s.js("return state.folder;"), "Caf&AOk-/2025", "the folder shown after its rename")

        # Delete it: a double-click arms only; a later click deletes.
        delete = s.js("""return Array.from(document.querySelectorAll('#settings-folders li'))
                           .find(li => li.textContent.startsWith('2025')).querySelector('[data-role=delete]');""")
        s.js("arguments[0].click(); arguments[0].click();", delete)
        check_equal(delete.text, "Click again to delete", "the Delete button after a double-click")
        time.sleep(0.7)
        check_equal(s.calls("delete_folder"), [], "a double-click deleted the folder")
        delete.click()
        wait_toast(s, 'Folder "' + isolated("2025") + '" and its messages deleted')
        check_equal([c["args"] for c in s.calls("delete_folder")], [{"account": acct, "name": "Caf&AOk-/2025"}],
                    "delete_folder calls")
        wait_for(lambda: "2025 (Café/2025)" not in settings_rows(s), 20, "2025 gone from the Folders panel")
        check_equal(s.js("return state.folder;"), "INBOX", "the list after deleting the folder shown")
        check("Caf&AOk-/2025" not in folder_names(user, password), "Caf&AOk-/2025 still on the server")
        press(s, "settings-close")

        # From the sidebar: the first request only warns.
        folder_click(s, acct, "Café", "delete")
        wait_toast(s, 'Click delete again to remove "' + isolated("Café") + '" and all its messages')
        time.sleep(0.6)
        check_equal(s.calls("delete_folder")[1:], [], "the first request deleted")
        folder_click(s, acct, "Café", "delete")
        wait_toast(s, 'Folder "' + isolated("Café") + '" and its messages deleted')
        check("Caf&AOk-" not in folder_names(user, password), "Café still on the server")

        # A failed create opens the dialog again with the error and the name.
        sidebar_click(s, acct, "new-folder")
        type_into(s, "folder-form", "name", "INBOX")
        press(s, "folder-save")
        wait_for(lambda: dialog_open(s, "folder-dlg") and text_of(s, "folder-error"), 20, "the error in the dialog")
        check(text_of(s, "folder-error").startswith("the server would not create that folder"),
              f"the error: {text_of(s, 'folder-error')!r}")
        check_equal(field(s, "folder-form", "name").get_attribute("value"), "INBOX", "the name kept")

    with Session(args, tmp, home, "folders-dark", DARK) as s:
        wait_for(lambda: s.rows() and s.rows()[0]["text"] == "No messages", 30, "the empty inbox")
        sidebar_click(s, acct, "new-folder")
        s.shot("dark-dialog-folder")


# ---- password ----

def test_password(args, tmp):
    from selenium.webdriver.common.by import By

    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    acct = "pw-" + user.split("@")[0]
    ours = "ok-" + user.split("@")[0]   # the service's form accepts usernames starting with "ok"
    refused = "err-" + user.split("@")[0]
    records = [account_record(acct, "Ada Lovelace", user, user),
               account_record(ours, "Ours", f"{ours}@marrowby.com", ours),
               account_record(refused, "Refused", f"{refused}@marrowby.com", refused)]
    write_accounts(home, records)
    store_password(acct, "not-the-password")
    proxy = {"HTTPS_PROXY": f"http://127.0.0.1:{os.environ['PWFORM_PROXY']}"}

    def open_for(s, index):
        open_settings(s, "accounts")
        s.driver.find_elements(By.CSS_SELECTOR, '#settings-accounts [data-role="password"]')[index].click()
        wait_for(lambda: dialog_open(s, "password-dlg"), 10, "the password dialog")

    with Session(args, tmp, home, "password", proxy) as s:
        wait_for(lambda: any(e[0] == "error" for e in s.sidebar()), 30, "the sign-in error under the account")
        s.record()
        open_for(s, 0)
        check_equal(text_of(s, "pw-account"), user, "the address in the dialog")
        check(not by_id(s, "pw-in-app").is_displayed() and by_id(s, "pw-external").is_displayed(),
              "the external block")
        check_equal(text_of(s, "pw-external-text"),
                    "Change the password with your mail provider (its website or control panel).", "the text")
        check(not by_id(s, "pw-open-page").is_displayed(), "Open the password page without a page")
        check_equal(by_id(s, "password-save").text, "Save new password", "the submit button")
        type_into(s, "password-form", "saved", "still-wrong")
        s.shot("light-dialog-password", keep_toast=True)
        press(s, "password-save")
        wait_for(lambda: text_of(s, "password-error").startswith("sign-in refused"), 30, "the refusal")
        check(dialog_open(s, "password-dlg"), "the dialog closed after a refusal")
        check_equal(keyring_password(acct), "not-the-password", "the stored password after a refusal")
        type_into(s, "password-form", "saved", password)
        press(s, "password-save")
        wait_toast(s, "New password saved", timeout=30)
        check(not dialog_open(s, "password-dlg"), "the dialog stayed open after saving")
        check_equal(field(s, "password-form", "saved").get_attribute("value"), "", "the field after closing")
        check_equal(keyring_password(acct), password, "the stored password")
        wait_for(lambda: s.js("""const a = document.querySelector('#accounts .acct[data-account="' + arguments[0] + '"]');
                                 return !a.querySelector('.acct-error') && a.querySelectorAll('.folder').length > 3;""",
                              acct), 30, "the account's folders after the new password")
        check_equal([c["args"] for c in s.calls("save_new_password")],
                    [{"account": acct, "password": "still-wrong"}, {"account": acct, "password": password}],
                    "save_new_password calls")
        check(dialog_open(s, "settings-dlg"), "Settings closed under the password dialog")
        press(s, "settings-close")

        # The maker's service: changed in the program through its form.
        open_for(s, 1)
        check(by_id(s, "pw-in-app").is_displayed() and not by_id(s, "pw-external").is_displayed(), "the in-app block")
        type_into(s, "password-form", "current", "old-password")
        type_into(s, "password-form", "new1", "new-password-1")
        type_into(s, "password-form", "new2", "new-password-2")
        press(s, "password-save")
        check_equal(text_of(s, "password-error"), "the two new passwords are different", "differing new passwords")
        check_equal(s.calls("change_password"), [], "change_password sent for differing passwords")
        type_into(s, "password-form", "new2", "new-password-1")
        # While the change runs the dialog stays open: its buttons are disabled and
        # Escape does not close it (looked at in the same turn as the click).
        busy = s.js("""const save = document.getElementById('password-save');
                       save.click();
                       const dlg = document.getElementById('password-dlg');
                       const escape = new Event('cancel', {cancelable: true});
                       dlg.dispatchEvent(escape);
                       return [save.disabled, document.getElementById('password-cancel').disabled,
                               escape.defaultPrevented, dlg.open];""")
        check_equal(busy, [True, True, True, True], "save and cancel disabled, Escape refused, dialog open")
        wait_toast(s, "Password changed. Use the new one in webmail and on your phone too.", timeout=40)
        check_equal(s.calls("change_password")[0]["args"],
                    {"account": ours, "current": "old-password", "new": "new-password-1"}, "change_password")
        check_equal(keyring_password(ours), "new-password-1", "the changed password stored")
        press(s, "settings-close")

        # A refusal of the form stays in the dialog, without "Error: ".
        open_for(s, 2)
        for name in ("current", "new1", "new2"):
            type_into(s, "password-form", name, "old-password" if name == "current" else "new-password-9")
        press(s, "password-save")
        wait_for(lambda: text_of(s, "password-error"), 40, "the refusal of the form")
        check_equal(text_of(s, "password-error"), "wrong password", "the form's refusal")
        check(dialog_open(s, "password-dlg"), "the dialog closed after the form refused")
        check(keyring_password(refused) is None, "a refused change stored a password")
        s.shot("light-dialog-password-in-app", keep_toast=True)

    with Session(args, tmp, home, "password-dark", DARK) as s:
        wait_for(lambda: len(s.sidebar()) > 3, 30, "the sidebar")
        open_for(s, 0)
        s.shot("dark-dialog-password")
        press(s, "password-cancel")
        press(s, "settings-close")
        open_for(s, 1)
        s.shot("dark-dialog-password-in-app")


# ---- fit ----

def test_fit(args, tmp):
    home = os.path.join(tmp, "home")
    user, password = take_pool_user()
    acct = "fit-" + user.split("@")[0]
    ours = "ok-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Ada Lovelace", user, user),
                          account_record(ours, "Ours", f"{ours}@marrowby.com", ours)])
    store_password(acct, password)

    for theme, env in (("light", None), ("dark", DARK)):
        with Session(args, tmp, home, f"fit-{theme}", env) as s:
            wait_for(lambda: s.rows() and s.rows()[0]["text"] == "No messages", 30, "the empty inbox")
            s.record()
            # The account form as the refusal leaves it: Server settings open, the
            # error shown. Sign in stays in view and signs in again at every size.
            press(s, "add-account-btn")
            s.js("""const f = document.getElementById('account-form').elements;
                    f.name.value = 'Ada Lovelace'; f.email.value = arguments[0];
                    f.signature.value = 'Ada';""", user)
            choose_provider(s, "custom")
            type_into(s, "account-form", "imap_host", "localhost")
            type_into(s, "account-form", "imap_port", os.environ["DC_IMAPS"])
            type_into(s, "account-form", "smtp_host", "localhost")
            type_into(s, "account-form", "password", password + "-wrong")
            press(s, "account-save")
            s.wait_settled("save_account", 1, timeout=40)
            wait_for(lambda: text_of(s, "account-error").startswith("sign-in refused"), 10, "the refusal in the form")
            for n, (w, h) in enumerate(SIZES, 2):
                s.set_size(w, h)
                got = check_dialog_fits(s, "account-dlg", f"the refused account form at {w}x{h}")
                if (w, h) == SIZES[0]:
                    check(got["body"]["content"] > got["body"]["box"],
                          f"the account form's body does not need to scroll at {w}x{h}: {got['body']!r}")
                s.shot(f"{theme}-fit-account-error-{w}x{h}", keep_toast=True)
                # A real click, where the button is (no scrolling first).
                by_id(s, "account-save").click()
                call = s.wait_settled("save_account", n, timeout=40)[n - 1]
                check(call["ok"] is False, f"the wrong password at {w}x{h}: {call!r}")
                wait_for(lambda: by_id(s, "account-save").text == "Sign in" and
                         text_of(s, "account-error").startswith("sign-in refused"), 10, f"the refusal at {w}x{h}")
            by_id(s, "account-cancel").click()
            check(not dialog_open(s, "account-dlg"), "Cancel did not close the account form")

            # Editing an account: Remove account shows too.
            s.set_size(*SIZES[0])
            sidebar_click(s, acct, "acct-settings")
            check(dialog_open(s, "account-dlg"), "the gear did not open the form")
            for w, h in SIZES:
                s.set_size(w, h)
                got = check_dialog_fits(s, "account-dlg", f"the edited account at {w}x{h}")
                check(any(b["name"] == "account-remove" for b in got["buttons"]), "Remove account is not shown")
            s.set_size(*SIZES[0])
            by_id(s, "account-cancel").click()
            check(not dialog_open(s, "account-dlg"), "Cancel did not close the edited account")

            # Settings, each tab; Done closes it.
            for w, h in SIZES:
                s.set_size(w, h)
                open_settings(s)
                for tab in ("general", "accounts", "folders", "about"):
                    s.js("document.querySelector('#settings-dlg [data-tab=\"' + arguments[0] + '\"]').click();", tab)
                    check_dialog_fits(s, "settings-dlg", f"Settings > {tab} at {w}x{h}")
                s.js("document.querySelector('#settings-dlg [data-tab=\"general\"]').click();")
                s.shot(f"{theme}-fit-settings-{w}x{h}")
                by_id(s, "settings-close").click()
                check(not dialog_open(s, "settings-dlg"), f"Done did not close Settings at {w}x{h}")

            # The password dialog, both blocks, over Settings.
            for index, block in ((0, "external"), (1, "in-app")):
                for w, h in SIZES:
                    s.set_size(w, h)
                    open_settings(s, "accounts")
                    s.js("document.querySelectorAll('#settings-accounts [data-role=\"password\"]')[arguments[0]].click();",
                         index)
                    wait_for(lambda: dialog_open(s, "password-dlg"), 10, "the password dialog")
                    check_dialog_fits(s, "password-dlg", f"the {block} password dialog at {w}x{h}")
                    s.shot(f"{theme}-fit-password-{block}-{w}x{h}")
                    by_id(s, "password-cancel").click()
                    check(not dialog_open(s, "password-dlg"), f"Cancel did not close the password dialog at {w}x{h}")
                    by_id(s, "settings-close").click()
                    check(not dialog_open(s, "settings-dlg"), f"Done did not close Settings at {w}x{h}")

            # The folder dialog with an error shown.
            for w, h in SIZES:
                s.set_size(w, h)
                sidebar_click(s, acct, "new-folder")
                check(dialog_open(s, "folder-dlg"), "the folder dialog did not open")
                s.js("document.getElementById('folder-error').textContent = 'the server would not create that folder';")
                check_dialog_fits(s, "folder-dlg", f"the folder dialog at {w}x{h}")
                s.shot(f"{theme}-fit-folder-{w}x{h}")
                by_id(s, "folder-cancel").click()
                check(not dialog_open(s, "folder-dlg"), f"Cancel did not close the folder dialog at {w}x{h}")


PARTS = {"account": test_account, "actions": test_actions, "settings": test_settings, "folders": test_folders,
         "password": test_password, "fit": test_fit}


def main():
    return page_main(PARTS, "dialogs", needs=("PWFORM_PROXY",))


if __name__ == "__main__":
    sys.exit(main())
