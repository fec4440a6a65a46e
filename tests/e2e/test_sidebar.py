#!/usr/bin/python3
"""The sidebar's folder tree in the real window, against Dovecot.

  tree  a folder whose parent the server lists as \\Noselect (so the sidebar leaves
        the parent out) is drawn at the top with its path, not inside the folder
        drawn before it; a child follows its own parent, one level deeper, also
        when the listed order puts another folder between them; such a folder
        takes drops and is renamed and deleted from its menu
  names folders that share a last part ("Work/Reports", "Home/Reports"), a folder
        below the inbox beside a top-level one of its name ("INBOX/Sub", "Sub"),
        and folders below an "INBOX." prefix: the sidebar rows, the Move to list,
        the list's title, the rename dialog and the toasts name each one apart,
        never blank, and a move goes to the folder chosen; rows that share a label
        are named apart for assistive tools and in their tooltips; a long name
        is cut in the sidebar, the Move to list and the list's title (whose
        tooltip holds all of it) and wraps in the rename dialog's title and the
        toast, in light and dark, at 900x560 and 1920x1080
  many  with 5,000 folders, a poll tick's new count, a folder click and an unread
        message opened build no sidebar row again: only the rows whose count or
        selection changed change, and the sidebar is what a drawing of it anew
        shows; the Move to list is built in time that grows with the number of
        folders, not with its square
  blank folders named " ", a zero-width space and "Work/ " read "(no name)", told
        apart by their characters, their names spelled out in the tooltips, in
        the sidebar, the Move to list and Settings; a name with a right-to-left
        override (and a PDI of its own before it) turns nothing after it
        backwards in the list's title, the rename dialog's title and the toasts

Run under tests/fixtures/with-fixtures.sh (Xvfb, Dovecot, keyring):
    /usr/bin/python3 tests/e2e/test_sidebar.py --binary build/quillery --ui ui --shots build/ui-shots [--only PART]
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_page import Failure, check, check_equal, isolated, wait_for  # noqa: E402
from test_ui import (DRAG_ONTO_ROW, Session, account_record, fill, imap_login, message_bytes, page_main,  # noqa: E402
                     store_password, take_pool_user, uids_with_subject, window_input, write_accounts)

# Made in this order: "Clients" is never made, so Dovecot lists it \Noselect.
OWN_FOLDERS = ["Budget", "Clients/Acme", "Projects", "Projects X", "Projects/Q1", "Projects/Q1/Notes"]


def pool_user_with(folders):
    """A pool user with the folders `folders`, made in their order, and three read
    messages in INBOX; answers (user, password)."""
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        for name in folders:
            typ, _ = conn.create('"' + name + '"')
            check(typ == "OK", f"CREATE {name} failed")
        fill(conn, "INBOX", [(message_bytes(i, user), "(\\Seen)") for i in range(1, 4)])
    finally:
        conn.logout()
    return user, password


def listed_attributes(user, password, name):
    conn = imap_login(user, password)
    try:
        typ, data = conn.list('""', name)
        check(typ == "OK", f"LIST {name} failed")
        return [line.decode() for line in data if line]
    finally:
        conn.logout()


def tree_rows(s, acct_id):
    """The account's folder rows as [label, aria-level, classes, left edge of the label]."""
    return s.js("""const id = arguments[0];
      const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
      return acct ? Array.from(acct.querySelectorAll('.folder')).map(e => [e.querySelector('.fname').textContent,
        Number(e.getAttribute('aria-level')), Array.from(e.classList).filter(c => c !== 'folder').sort().join(' '),
        Math.round(e.querySelector('.fname').getBoundingClientRect().left)]) : [];""", acct_id)


DARK = {"GTK_THEME": "Adwaita:dark"}


def shots_at(s, name, theme):
    for w, h in ((900, 560), (1920, 1080)):
        s.set_size(w, h)
        s.shot(f"{theme}-{w}x{h}-{name}")


def row_names(s, acct_id):
    """The account's folder rows as [label, aria-label, title]."""
    return s.js("""const id = arguments[0];
      const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
      return acct ? Array.from(acct.querySelectorAll('.folder')).map(e => [e.querySelector('.fname').textContent,
        e.getAttribute('aria-label'), e.title]) : [];""", acct_id)


# What is cut or wraps at the window's size: each sidebar row of the account inside
# the sidebar, its long one cut with an ellipsis; the Move to list inside its
# toolbar; the list's title cut, with all of it in its tooltip; the toast inside
# its box.
FIT = """const [id, long] = arguments;
  const side = document.getElementById('sidebar');
  const edge = side.getBoundingClientRect().left + side.clientWidth;
  const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
  const rows = Array.from(acct.querySelectorAll('.folder'));
  const out = {rowsOut: rows.filter(r => r.getBoundingClientRect().right > edge + 0.5 || r.scrollWidth > r.clientWidth)
                              .map(r => r.querySelector('.fname').textContent)};
  const row = rows.find(r => r.querySelector('.fname').textContent === long);
  const name = row && row.querySelector('.fname');
  out.longCut = !!name && name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis';
  out.longTip = row ? row.title : null;
  const sel = document.getElementById('move-to');
  const bar = sel.parentElement;
  const box = bar.getBoundingClientRect();
  out.moveShown = sel.getClientRects().length > 0;
  out.moveInside = sel.getBoundingClientRect().right <= box.left + bar.clientWidth + 0.5 && bar.scrollWidth <= bar.clientWidth;
  const title = document.getElementById('list-title');
  out.title = [title.textContent, title.title, title.scrollWidth > title.clientWidth];
  const t = document.getElementById('toast');
  out.toast = t.hidden ? null : [t.textContent, t.scrollWidth <= t.clientWidth, t.getBoundingClientRect().right <= innerWidth];
  return out;"""


def context_menu_item(s, acct_id, label, item):
    """Opens the folder menu of a sidebar row and clicks one of its items."""
    from selenium.webdriver.common.action_chains import ActionChains
    s.on_folder_row(acct_id, label, lambda row: ActionChains(s.driver).context_click(row).perform())
    items = s.js("return Array.from(document.querySelectorAll('#ctx-menu button')).map(b => b.textContent);")
    check_equal(items, ["New folder", "Rename", "Delete folder", "Mark all as read"], f"the menu of {label}")
    s.js("""Array.from(document.querySelectorAll('#ctx-menu button')).find(b => b.textContent === arguments[0]).click();""",
         item)


def test_tree(args, tmp):
    from selenium.webdriver.common.by import By

    home = os.path.join(tmp, "home")
    user, password = pool_user_with(OWN_FOLDERS)
    clients = listed_attributes(user, password, "Clients")
    check(len(clients) == 1 and "\\Noselect" in clients[0], f"Dovecot's LIST of Clients: {clients!r}")

    acct = "tree-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Tree", user, user)])
    store_password(acct, password)

    with Session(args, tmp, home, "tree") as s:
        folders = s.call("folders", {"account": acct})
        check(folders["ok"], f"folders: {folders!r}")
        names = [f["name"] for f in folders["value"]]
        check("Clients" not in names, f"the \\Noselect parent is listed: {names!r}")
        own = [n for n in names if n in OWN_FOLDERS]
        check_equal(own, ["Budget", "Clients/Acme", "Projects", "Projects X", "Projects/Q1", "Projects/Q1/Notes"],
                    "the own folders in the order the backend lists them")

        want = [["Budget", 1, ""], ["Clients/Acme", 1, ""], ["Projects", 1, ""], ["Q1", 2, "sub"],
                ["Notes", 3, "sub"], ["Projects X", 1, ""]]

        def own_rows():
            rows = tree_rows(s, acct)
            labels = [r[0] for r in rows]
            if "Budget" not in labels or "New folder" not in labels:
                return None
            mine = rows[labels.index("Budget"):labels.index("New folder")]
            return mine if [r[:3] for r in mine] == want else None
        mine = wait_for(own_rows, 20, f"the own folders drawn as a tree (now {tree_rows(s, acct)!r})")
        left = {r[0]: r[3] for r in mine}
        check_equal(left["Clients/Acme"], left["Budget"], "Clients/Acme indented below Budget")
        check_equal(left["Projects X"], left["Projects"], "Projects X indented below Projects")
        check(left["Projects"] < left["Q1"] < left["Notes"], f"each level indented deeper: {left!r}")
        s.shot("light-sidebar-tree")
        shots_at(s, "sidebar-tree", "light")
        s.set_size(1280, 800)

        # The folder whose parent is missing takes a dragged row like any other.
        s.record()
        wait_for(lambda: len(s.rows()) == 3 and all(r["uid"] for r in s.rows()), 20, "the inbox's three rows")
        uid = s.rows()[0]["uid"]
        li = s.driver.find_element(By.CSS_SELECTOR, f'#messages li[data-uid="{uid}"]')
        drag = """
          const [li, row] = arguments;""" + DRAG_ONTO_ROW
        check(s.on_folder_row(acct, "Clients/Acme", lambda row: s.js(drag, li, row)), "Clients/Acme refused the drop")
        moved = s.wait_settled("move_message")[0]
        check_equal(moved["args"], {"account": acct, "folder": "INBOX", "uid": uid, "target": "Clients/Acme"},
                    "move_message arguments")
        check(moved["ok"] is True, f"moved: {moved!r}")
        conn = imap_login(user, password)
        try:
            check_equal(len(uids_with_subject(conn, "Clients/Acme", "Message 003")), 1, "the message in Clients/Acme")
        finally:
            conn.logout()

        # Its menu renames it below the same parent, and the row keeps its place and path.
        context_menu_item(s, acct, "Clients/Acme", "Rename")
        wait_for(lambda: s.js("return document.getElementById('folder-dlg').open;"), 5, "the rename dialog")
        check_equal(s.js("return document.getElementById('folder-title').textContent;"), 'Rename "' + isolated("Acme") + '"',
                    "title of the rename dialog")
        name = s.driver.find_element(By.CSS_SELECTOR, '#folder-form [name="name"]')
        check_equal(name.get_attribute("value"), "Acme", "the name offered")
        name.clear()
        name.send_keys("beta")
        s.driver.find_element(By.ID, "folder-save").click()
        renamed = s.wait_settled("rename_folder")[0]
        check_equal(renamed["args"], {"account": acct, "from": "Clients/Acme", "to": "Clients/beta"}, "rename_folder")
        check(renamed["ok"] is True, f"rename: {renamed!r}")
        wait_for(lambda: [r[:2] + ["sub" in r[2]] for r in tree_rows(s, acct) if r[0].startswith("Clients/")] ==
                 [["Clients/beta", 1, False]],
                 20, f"Clients/beta at the top of the tree (now {tree_rows(s, acct)!r})")

        # And deletes it (the first request only warns).
        context_menu_item(s, acct, "Clients/beta", "Delete folder")
        wait_for(lambda: s.toast() == 'Click delete again to remove "' + isolated("beta") + '" and all its messages', 5, "the warning")
        wait_for(lambda: s.js("return !!state.folderArm && Date.now() - state.folderArm.at >= CONFIRM_GAP_MS;"), 5,
                 "the delete to be armed")
        context_menu_item(s, acct, "Clients/beta", "Delete folder")
        wait_for(lambda: s.toast() == 'Folder "' + isolated("beta") + '" and its messages deleted', 20, "the folder deleted")
        deleted = s.wait_settled("delete_folder")[0]
        check_equal(deleted["args"], {"account": acct, "name": "Clients/beta"}, "delete_folder")
        wait_for(lambda: not any(r[0].startswith("Clients") for r in tree_rows(s, acct)), 20, "Clients/beta gone")
        check_equal([r[:2] + ["sub" in r[2]] for r in tree_rows(s, acct)
                     if r[0] in ("Budget", "Projects", "Q1", "Notes", "Projects X")],
                    [["Budget", 1, False], ["Projects", 1, False], ["Q1", 2, True], ["Notes", 3, True],
                     ["Projects X", 1, False]], "the rest of the tree")

    with Session(args, tmp, home, "tree-dark", DARK) as s:
        wait_for(lambda: any(r[0] == "Notes" for r in tree_rows(s, acct)), 20, "the tree in the dark colour set")
        check(s.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), "no dark colour scheme")
        shots_at(s, "sidebar-tree", "dark")


# Made in this order; "Lists" is never made, so Dovecot lists it \\Noselect.
NAMED_FOLDERS = ["Work", "Work/Reports", "Home", "Home/Reports", "Sub", "INBOX/Sub", "Lists/Reports"]
# Made after the others (after the rows and choices above are checked): a name far
# longer than the sidebar, the Move to list or a toast, without a space to break at.
LONG_PART = "Acme_Corporation_International_Holdings_Quarterly_Reports_2026_Northern_Region_Archive_of_Every_Message"
LONG_FOLDER = "Clients/" + LONG_PART


def open_row(s, row, what, timeout=20):
    """Clicks the list's row `row` (as s.rows() gives it) and waits for its message
    in the reader. The list may still be loading (a folder just chosen): the row
    is waited for first."""
    selector = f'#messages li[data-uid="{row["uid"]}"]'
    wait_for(lambda: s.js("return !!document.querySelector(arguments[0]);", selector), timeout,
             f"the row of {row['subj']!r} in the list")
    s.driver.find_element("css selector", selector).click()
    wait_for(lambda: s.js("return document.getElementById('r-subject').textContent;") == row["subj"], timeout, what)


def move_choices(s):
    """The Move to list's choices, wherever they wait (a long list keeps them out of
    the page until the user comes to it)."""
    return s.js("return Array.from(moveList().options).slice(1).map(o => [o.value, o.textContent]);")


def choose_move(s, name):
    """Moves the open message with the Move to list's choice for the folder `name`
    (its opened list itself is worked by the real pointer in test_ui.py)."""
    s.js("""const m = document.getElementById('move-to');
      m.value = arguments[0];
      m.dispatchEvent(new Event('change'));""", name)


def test_names(args, tmp):
    home = os.path.join(tmp, "home")
    user, password = pool_user_with(NAMED_FOLDERS)
    acct = "names-" + user.split("@")[0]
    # erin's folders live below her inbox ("INBOX.", "." between names); other tests
    # use her too, so her folders here are made once and her message is her own.
    erin, erin_pw = "erin@example.test", "erin-pw"
    subject = f"For {user}"
    conn = imap_login(erin, erin_pw)
    try:
        for name in ["INBOX.Work.Reports", "INBOX.Home.Reports"]:
            typ, data = conn.create('"' + name + '"')
            check(typ == "OK" or b"ALREADYEXISTS" in b" ".join(data), f"CREATE {name} failed: {data!r}")
        fill(conn, "INBOX", [(message_bytes(900, erin, subject=subject, when=int(time.time())), "(\\Seen)")])
    finally:
        conn.logout()
    erin_acct = "names-erin-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Names", user, user),
                          account_record(erin_acct, "Erin", erin, erin)])
    store_password(acct, password)
    store_password(erin_acct, erin_pw)

    with Session(args, tmp, home, "names") as s:
        want = [["Inbox", 1], ["Starred", 1], ["Snoozed", 1], ["Drafts", 1], ["Scheduled", 1], ["Sent", 1],
                ["Archive", 1], ["Spam", 1], ["Trash", 1], ["Home", 1], ["Reports", 2], ["Inbox/Sub", 1],
                ["Lists/Reports", 1], ["Sub", 1], ["Work", 1], ["Reports", 2], ["New folder", 1]]
        seen = []

        def drawn():
            seen[:] = tree_rows(s, acct)
            return [r[:2] for r in seen] == want
        try:
            wait_for(drawn, 30, "the sidebar's rows")
        except Exception as e:
            raise type(e)(f"{e}; the rows drawn: {seen!r}") from None
        rows = tree_rows(s, acct)
        check(all(r[0].strip() for r in rows), f"a blank row: {rows!r}")
        top = [r[0] for r in rows if r[1] == 1]
        check_equal(len(set(top)), len(top), "the top-level rows told apart")
        # The two rows labelled "Reports" are named apart for assistive tools and
        # in their tooltips; the others by their label.
        names = row_names(s, acct)
        check_equal([n for n in names if n[0] in ("Reports", "Lists/Reports", "Inbox/Sub", "Sub", "Work")],
                    [["Reports", "Home/Reports", "Home/Reports"], ["Inbox/Sub", "Inbox/Sub", "Inbox/Sub"],
                     ["Lists/Reports", "Lists/Reports", "Lists/Reports"], ["Sub", "Sub", "Sub"],
                     ["Work", "Work", "Work"], ["Reports", "Work/Reports", "Work/Reports"]],
                    "the rows' label, accessible name and tooltip")

        # The inbox's messages, the first one in the reader: the Move to list names
        # every folder apart, the usual way where the name is already unique.
        wait_for(lambda: len(s.rows()) == 3 and all(r["uid"] for r in s.rows()), 20, "the inbox's three rows")
        first = s.rows()[0]
        open_row(s, first, "the first message in the reader")
        check_equal(move_choices(s), [["Drafts", "Drafts"], ["Sent", "Sent"], ["Archive", "Archive"],
                                      ["Junk", "Spam"], ["Trash", "Trash"], ["Home", "Home"],
                                      ["Home/Reports", "Home/Reports"], ["INBOX/Sub", "Inbox/Sub"],
                                      ["Lists/Reports", "Lists/Reports"], ["Sub", "Sub"], ["Work", "Work"],
                                      ["Work/Reports", "Work/Reports"]], "the Move to choices")

        s.record()
        choose_move(s, "Work/Reports")
        moved = s.wait_settled("move_message")[0]
        check_equal(moved["args"]["target"], "Work/Reports", "the folder moved to")
        s.wait_toast("Moved to " + isolated("Work/Reports"))

        # The list's title, the rename dialog and the delete toasts name it the same way.
        s.click_folder(acct, "Sub")
        wait_for(lambda: s.js("return document.getElementById('list-title').textContent;") == isolated("Sub") + " · " + user, 20,
                 "the title of Sub")
        s.click_folder(acct, "Inbox/Sub")
        wait_for(lambda: s.js("return document.getElementById('list-title').textContent;") == isolated("Inbox/Sub") + " · " + user,
                 20, "the title of INBOX/Sub")
        s.js("openFolderDialog(arguments[0], state.folders[arguments[0]].find(f => f.name === 'Home/Reports'));", acct)
        check_equal(s.js("return document.getElementById('folder-title').textContent;"), 'Rename "' + isolated("Home/Reports") + '"',
                    "the title of the rename dialog")
        check_equal(s.js("return document.querySelector('#folder-form [name=\"name\"]').value;"), "Reports",
                    "the name offered")
        s.js("document.getElementById('folder-cancel').click();")
        s.record()
        s.js("const f = state.folders[arguments[0]].find(f => f.name === 'Home/Reports'); deleteFolder(arguments[0], f, null);",
             acct)
        s.wait_toast('Click delete again to remove "' + isolated("Home/Reports") + '" and all its messages')

        # erin's folders: the tree draws them at the top below her inbox, the Move
        # to list and the toast name them by their paths below it.
        erin_rows = wait_for(lambda: (lambda r: r if any(x[0] == "Work.Reports" for x in r) else None)(
            tree_rows(s, erin_acct)), 30, "erin's folders")
        check(all(r[0].strip() for r in erin_rows), f"a blank row: {erin_rows!r}")
        top = [r[0] for r in erin_rows if r[1] == 1]
        check_equal(len(set(top)), len(top), "erin's top-level rows told apart")
        check("Home.Reports" in top, f"erin's rows: {erin_rows!r}")
        s.click_folder(erin_acct, "Inbox")
        mine = wait_for(lambda: next((r for r in s.rows() if r["subj"] == subject), None), 30, "erin's message")
        open_row(s, mine, "erin's message in the reader")
        choices = move_choices(s)
        shown = [c[1] for c in choices]
        check(all(t.strip() for t in shown) and len(set(shown)) == len(shown), f"erin's Move to choices: {choices!r}")
        for name, text in [["INBOX.Work.Reports", "Work.Reports"], ["INBOX.Home.Reports", "Home.Reports"]]:
            check([name, text] in choices, f"{name} as {text!r} among {choices!r}")
        s.record()
        choose_move(s, "INBOX.Home.Reports")
        s.wait_settled("move_message")
        s.wait_toast("Moved to " + isolated("Home.Reports"))

        # A folder with a long name, at the smallest and the largest size.
        conn = imap_login(user, password)
        try:
            typ, _ = conn.create('"' + LONG_FOLDER + '"')
            check(typ == "OK", f"CREATE {LONG_FOLDER} failed")
        finally:
            conn.logout()
        s.js("loadFolders(arguments[0]);", acct)
        wait_for(lambda: s.has_folder_row(acct, LONG_FOLDER), 30, "the long folder's row")
        second = fit_checks(s, acct, first["subj"], "light", user)

        # A move to it: its toast names it, wrapped inside the toast.
        s.set_size(900, 560)
        s.record()
        choose_move(s, LONG_FOLDER)
        s.wait_settled("move_message")
        s.wait_toast("Moved to " + isolated(LONG_PART))
        fit = s.js(FIT, acct, LONG_FOLDER)
        check_equal(fit["toast"], ["Moved to " + isolated(LONG_PART), True, True], "the toast of the move, inside its box")
        s.shot("light-900x560-toast-long-name", keep_toast=True)

    with Session(args, tmp, home, "names-dark", DARK) as s:
        check(s.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), "no dark colour scheme")
        wait_for(lambda: s.has_folder_row(acct, LONG_FOLDER), 30, "the long folder's row")
        fit_checks(s, acct, second, "dark", user)

    conn = imap_login(user, password)
    try:
        check_equal(len(uids_with_subject(conn, "Work/Reports", first["subj"])), 1, "the message in Work/Reports")
        check_equal(len(uids_with_subject(conn, LONG_FOLDER, second)), 1, "the message in the long folder")
    finally:
        conn.logout()
    conn = imap_login(erin, erin_pw)
    try:
        check_equal(len(uids_with_subject(conn, "INBOX.Home.Reports", subject)), 1, "erin's message in Home.Reports")
    finally:
        conn.logout()


def fit_checks(s, acct, moved, theme, user):
    """The inbox of acct (`moved` no longer in it) with its first message open, at
    each size: the rows, the Move to list and the title fit (FIT), then a picture.
    Ends with that message open again; answers its subject."""
    s.set_size(1280, 800)
    s.click_folder(acct, "Inbox")
    wait_for(lambda: len(s.rows()) >= 1 and all(r["uid"] for r in s.rows()) and
             all(r["subj"] != moved for r in s.rows()), 20, "the inbox's rows")
    top = s.rows()[0]
    open_row(s, top, "the first message in the reader")
    wait_for(lambda: [LONG_FOLDER, LONG_PART] in move_choices(s), 20, "the long folder among the Move to choices")
    for w, h in ((900, 560), (1920, 1080)):
        s.set_size(w, h)
        s.js("document.getElementById('sidebar').scrollTop = 0;")
        fit = s.js(FIT, acct, LONG_FOLDER)
        where = f"{theme} {w}x{h}"
        check_equal(fit["rowsOut"], [], f"rows reaching past the sidebar ({where})")
        check(fit["longCut"], f"the long folder's row not cut with an ellipsis ({where}): {fit!r}")
        check_equal(fit["longTip"], LONG_FOLDER, f"the long folder's tooltip ({where})")
        check(fit["moveShown"] and fit["moveInside"], f"the Move to list reaching past its toolbar ({where}): {fit!r}")
        s.shot(f"{theme}-{w}x{h}-sidebar-names")
    # The long folder's list: its title cut at the smallest size, whole in its tooltip.
    s.set_size(900, 560)
    s.click_folder(acct, LONG_FOLDER)
    want = isolated(LONG_PART) + " · " + user
    wait_for(lambda: s.js("return document.getElementById('list-title').textContent;") == want, 20,
             "the long folder's title")
    check_equal(s.js(FIT, acct, LONG_FOLDER)["title"], [want, want, True], "the list's title, its tooltip, cut")
    s.shot(f"{theme}-900x560-list-title-long")
    # Its rename dialog: the title names it whole, wrapped inside the dialog.
    s.js("openFolderDialog(arguments[0], state.folders[arguments[0]].find(f => f.name === arguments[1]));",
         acct, LONG_FOLDER)
    wait_for(lambda: s.js("return document.getElementById('folder-dlg').open;"), 5, "the rename dialog")
    check_equal(s.js("""const dlg = document.getElementById('folder-dlg'), h = document.getElementById('folder-title');
        return [h.textContent, h.scrollWidth <= h.clientWidth, dlg.scrollWidth <= dlg.clientWidth,
                h.getBoundingClientRect().right <= dlg.getBoundingClientRect().right];"""),
                ['Rename "' + isolated(LONG_PART) + '"', True, True, True], "the rename dialog's title, inside the dialog")
    s.shot(f"{theme}-900x560-rename-long")
    s.js("document.getElementById('folder-cancel').click();")
    wait_for(lambda: not s.js("return document.getElementById('folder-dlg').open;"), 5, "the rename dialog closed")
    s.click_folder(acct, "Inbox")
    wait_for(lambda: s.js("return document.getElementById('list-title').textContent;") == isolated("Inbox") + " · " + user, 20,
             "the inbox's title")
    open_row(s, top, "the first message in the reader again")
    return top["subj"]


# Enough folders to freeze a page that draws its whole sidebar again on every change:
# groups of a folder and 19 inside it.
MANY = 5000
# Rows the down arrow steps through in test_many: past the rows first drawn.
SIDEBAR_STEPS = 250


def many_folders(count):
    names = []
    for g in range(count // 20):
        top = f"Group {g:03}"
        names += [top] + [f"{top}/Folder {k:02}" for k in range(1, 20)]
    return names


def pool_user_with_many(count, unread):
    """A pool user with `count` folders (many_folders) and `unread` unread messages in
    INBOX after three read ones; answers (user, password). The folders are made as
    the fixture's Dovecot keeps them (Maildir++: a folder is a directory ".A.B" of
    the user's Maildir, with cur, new and tmp, owned as the Maildir is), since a
    CREATE each takes Dovecot about as long as the test itself."""
    user, password = take_pool_user()
    conn = imap_login(user, password)
    try:
        fill(conn, "INBOX", [(message_bytes(i, user), "(\\Seen)" if i <= 3 else "()") for i in range(1, 4 + unread)])
    finally:
        conn.logout()
    maildir = os.path.join(os.environ["DC_DIR"], "mail", user, "Maildir")
    owner = os.stat(maildir)
    for name in many_folders(count):
        folder = os.path.join(maildir, "." + name.replace("/", "."))
        for d in (folder, *(os.path.join(folder, sub) for sub in ("cur", "new", "tmp"))):
            os.mkdir(d, 0o700)
            os.chown(d, owner.st_uid, owner.st_gid)
    return user, password


# From now on, counts the sidebar rows built (put into the page) and the rows changed
# in place (besides the row that takes Tab and a row's hover buttons);
# window.__sidebarTake() answers [rows built, labels of the rows changed] since the
# last call.
WATCH_ROWS = """
const box = document.getElementById('accounts');
if (window.__sidebarWatch) window.__sidebarWatch.disconnect();
let built = 0, changed = new Set();
// A row put back in another place (the server's order changed) was built before:
// only rows never seen in the sidebar count as built.
const seen = new WeakSet(box.querySelectorAll('.folder'));
const built_now = n => {
  for (const row of n.matches('.folder') ? [n] : n.querySelectorAll('.folder'))
    if (!seen.has(row)) { seen.add(row); ++built; }
};
const note = records => {
  for (const r of records) {
    for (const n of r.addedNodes) if (n.nodeType === 1) built_now(n);
    // Which row takes Tab is no change of what a row shows, nor are the Rename and
    // Delete buttons a row is given when the pointer comes over it (as the sidebar
    // scrolls under the pointer).
    if (r.type === 'attributes' && r.attributeName === 'tabindex') continue;
    if (r.type === 'childList' && !r.removedNodes.length && r.addedNodes.length &&
        Array.from(r.addedNodes).every(n => n.nodeType === 1 && n.classList.contains('ftools'))) continue;
    const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    const row = el && el.closest('.folder');
    if (row && box.contains(row)) changed.add(row);
  }
};
window.__sidebarWatch = new MutationObserver(note);
window.__sidebarWatch.observe(box, {childList: true, subtree: true, attributes: true, characterData: true});
window.__sidebarTake = () => {
  note(window.__sidebarWatch.takeRecords());
  const out = [built, Array.from(changed, r => r.querySelector('.fname').textContent).sort()];
  built = 0;
  changed = new Set();
  return out;
};
"""

# Whether the sidebar shows what a drawing of it anew shows (which row takes Tab
# aside): draws it anew (state.sidebar = null: nothing drawn before to keep) and
# answers '' when nothing changed, else the first place that did. The rows that
# drawing built are not counted (WATCH_ROWS). The Rename and Delete buttons a row
# is given when the pointer comes over it are no part of its drawing.
AS_DRAWN = """
const box = document.getElementById('accounts');
const norm = () => box.innerHTML.replace(/ tabindex="0"/g, ' tabindex="-1"').replace(/<span class="ftools">.*?<\\/span>/g, '');
const a = norm();
state.sidebar = null;
renderSidebar();
const b = norm();
if (window.__sidebarTake) window.__sidebarTake();
if (a === b) return '';
let i = 0;
while (a[i] === b[i]) i++;
return 'shown: ' + a.slice(Math.max(0, i - 200), i + 200) + '\\nanew: ' + b.slice(Math.max(0, i - 200), i + 200);
"""


# The Move to list is built again for every folder shown. Best of three, the time of
# building it again twice for all of the account's folders, against forty times for
# a list of a twentieth of them (250): as many choices built either way, so a build
# whose time grows with the number of folders takes about as long on both, and one
# that grows with its square twenty times longer on all of them.
MOVE_BUILDS = """
const id = arguments[0], all = state.folders[id];
const short = all.slice(0, Math.ceil(all.length / 20));
const best = {all: Infinity, short: Infinity};
for (let run = 0; run < 3; run++) {
  for (const [which, list, times] of [['all', all, 2], ['short', short, 40]]) {
    state.folders[id] = list;
    buildMoveMenu();
    const t = performance.now();
    for (let k = 0; k < times; k++) buildMoveMenu();
    best[which] = Math.min(best[which], performance.now() - t);
  }
}
state.folders[id] = all;
buildMoveMenu();
return [best.all, best.short];
"""


def inbox_count(s, acct):
    return s.js("""const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === arguments[0]);
      const row = acct && acct.querySelector('.folder[data-key="f:INBOX"]');
      return row ? (row.querySelector('.count') || {}).textContent || '' : null;""", acct)


def test_many(args, tmp):
    """With MANY folders, the sidebar draws only the rows around its view, and the
    arrow keys, Home and End reach every row. A poll tick's new count, a folder
    click and an unread message opened change only the rows whose count or
    selection changed: no row is built again, and the sidebar shows what a drawing
    of it anew would. A folder made, renamed or deleted builds only the row of its
    new name, and only the Move to choice of that name."""
    home = os.path.join(tmp, "home")
    started = time.monotonic()
    user, password = pool_user_with_many(MANY, 3)
    print(f"made {MANY} folders in {time.monotonic() - started:.1f} s", flush=True)
    acct = "many-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Many", user, user)])
    store_password(acct, password)

    def title():
        return s.js("return document.getElementById('list-title').textContent;")

    def reveal(name):
        """The row `name` scrolled to, and the rows that built not counted."""
        check(s.has_folder_row(acct, name), f"no sidebar row {name!r}")
        s.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        s.js("window.__sidebarTake();")

    def focused():
        return s.js("const r = document.activeElement; return r.classList.contains('folder') ? "
                    "r.querySelector('.fname').textContent : r.tagName;")

    def after(what, want_changed):
        """Checks the rows built and changed by `what`: of the rows in want_changed,
        those drawn (around the view) changed, and no other."""
        built, changed = s.js("return window.__sidebarTake();")
        drawn = set(s.js("return Array.from(document.querySelectorAll('#accounts .folder .fname'), f => f.textContent);"))
        check_equal(built, 0, f"sidebar rows built again after {what}")
        check_equal(changed, sorted(n for n in want_changed if n in drawn), f"the sidebar rows changed by {what}")
        check_equal(s.js(AS_DRAWN), "", f"the sidebar after {what} against a drawing of it anew")

    with Session(args, tmp, home, "many") as s:
        wait_for(lambda: s.js("return (state.folders[arguments[0]] || []).length;", acct) > MANY, 120,
                 "the folders listed")
        wait_for(lambda: inbox_count(s, acct) == "3", 60, "the inbox's count")
        wait_for(lambda: len(s.rows()) == 6 and all(r["uid"] for r in s.rows()), 60, "the inbox's rows")
        drawn = s.js("return [document.querySelectorAll('#accounts .folder').length, "
                     "state.sidebar.accts.get(arguments[0]).length];", acct)
        check(drawn[0] <= 200 and drawn[1] > MANY, f"the folder rows drawn, and the rows of the tree: {drawn!r}")
        check_equal(s.js(AS_DRAWN), "", "the sidebar first drawn")
        # The last group's row, drawn once scrolled to; the rows drawn there are what a
        # drawing anew draws.
        check(s.has_folder_row(acct, f"Group {MANY // 20 - 1:03}"), "the last group's row")
        check_equal(s.js(AS_DRAWN), "", "the sidebar drawn at its end")
        # By keyboard: End from the inbox's row reaches the last row, Home the first,
        # and the arrows step through rows drawn as they come into view.
        from selenium.webdriver.common.keys import Keys
        s.on_folder_row(acct, "Inbox", lambda row: s.js("arguments[0].focus();", row))
        for key, want in [(Keys.END, "New folder"), (Keys.HOME, "Inbox")]:
            s.driver.switch_to.active_element.send_keys(key)
            wait_for(lambda: focused() == want, 10, f"the row focused after {key!r}")
        down = [focused()]
        for _ in range(SIDEBAR_STEPS):
            s.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
            down.append(focused())
        want_down = s.js("return state.sidebar.accts.get(arguments[0]).slice(0, arguments[1] + 1)"
                         ".map(it => it.row ? it.row.text || it.row.full : 'New folder');", acct, SIDEBAR_STEPS)
        check_equal(down, want_down, "the rows the down arrow stepped through")
        check_equal(s.js(AS_DRAWN), "", "the sidebar after the arrows")
        s.js(WATCH_ROWS)
        reveal("Inbox")

        # A poll tick (what the poll's timer runs) finds a new unread message.
        conn = imap_login(user, password)
        try:
            fill(conn, "INBOX", [(message_bytes(50, user, subject="Polled"), "()")])
        finally:
            conn.logout()
        s.js("pollTick();")
        wait_for(lambda: inbox_count(s, acct) == "4", 60, "the inbox's count after the poll")
        wait_for(lambda: any(r["subj"] == "Polled" for r in s.rows()), 60, "the polled message listed")
        after("the poll", ["Inbox"])

        # A folder chosen, and the inbox again.
        for name, was in [("Group 007", "Inbox"), ("Inbox", "Group 007")]:
            reveal(name)
            s.click_folder(acct, name)
            wait_for(lambda: title() == isolated(name) + " · " + user, 60, f"the list of {name}")
            after(f"a click on {name}", [name, was])
        wait_for(lambda: len(s.rows()) == 7 and all(r["uid"] for r in s.rows()), 60, "the inbox's rows again")
        took = s.js(MOVE_BUILDS, acct)
        check(took[0] < 4 * max(took[1], 1), f"the Move to list built for all the folders took {took[0]:.0f} ms, "
              f"for a twentieth of them (as many choices in all) {took[1]:.0f} ms")

        # An unread message opened.
        unread = next(r for r in s.rows() if "unread" in r["cls"])
        open_row(s, unread, "the unread message in the reader", 60)
        wait_for(lambda: inbox_count(s, acct) == "3", 60, "the inbox's count after the message was read")
        after("an unread message opened", ["Inbox"])
        # The Move to list keeps its choices out of the page until it takes the
        # focus, and puts them out again when the focus leaves it.
        def in_page():
            return s.js("const m = document.getElementById('move-to'); return [m.length - 1, moveList() === m];")
        held = len(move_choices(s))
        check(held > MANY, f"the Move to choices: {held}")
        # The window made the active one (a click on the list's title), so that a
        # blur is the focus leaving the list, not its own popup opening.
        x = window_input(s, args)
        spot = s.js("const r = document.getElementById('list-title').getBoundingClientRect();"
                    "return [Math.round(r.left + 10), Math.round(r.top + 5)];")
        x.click(*spot)
        wait_for(lambda: s.js("return document.hasFocus();"), 10, "the window active")
        check_equal(in_page(), [0, False], "the Move to list's choices in the page, before it has the focus")
        s.js("document.getElementById('move-to').focus();")
        check_equal(in_page(), [held, True], "the Move to list's choices in the page, with the focus")
        s.on_folder_row(acct, "Inbox", lambda row: s.js("arguments[0].focus();", row))
        check_equal(in_page(), [0, False], "the Move to list's choices in the page, once the focus has left")
        s.js("window.__sidebarTake();")

        # A folder made, renamed and deleted, as the dialogs and the sidebar do it
        # once the server has answered: only the row of a name not drawn before is
        # built (for the row deleted, the row that comes into the rows drawn after
        # it), the others stay (the focus with them), and the sidebar shows what a
        # drawing of it anew would.
        s.js("""const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === arguments[0]);
          acct.querySelector('.folder[data-key="f:INBOX"]').focus();""", acct)
        s.js("window.__sidebarTake();")
        changes = [
            ("a folder made", "Added", 1,
             "return createFolder(arguments[0], 'Added');"),
            ("a folder renamed", "Added again", 1,
             "return invoke('rename_folder', {account: arguments[0], from: 'Added', to: 'Added again'})"
             ".then(() => afterFolderChange(arguments[0]));"),
            ("a folder deleted", None, 1,
             "return invoke('delete_folder', {account: arguments[0], name: 'Added again'})"
             ".then(() => afterFolderChange(arguments[0]));"),
        ]
        for what, shown, built_want, run in changes:
            s.js("for (const o of moveList().options) o.__before = true;")
            s.driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                          "(() => {" + run + "})().then(() => done(true), e => done(String(e)));", acct)
            names = set(s.js("""const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === arguments[0]);
              return Array.from(acct.querySelectorAll('.folder .fname'), f => f.textContent);""", acct))
            check(("Added" in names, "Added again" in names) == (shown == "Added", shown == "Added again"),
                  f"the rows after {what}: Added, Added again shown {('Added' in names, 'Added again' in names)}")
            built, _ = s.js("return window.__sidebarTake();")
            check_equal(built, built_want, f"sidebar rows built after {what}")
            check_equal(s.js("return document.activeElement.dataset.key || document.activeElement.tagName;"), "f:INBOX",
                        f"the row focused after {what}")
            check_equal(s.js(AS_DRAWN), "", f"the sidebar after {what} against a drawing of it anew")
            # The Move to list keeps the options of the folders still listed, and
            # offers what a list built anew offers.
            kept = move_choices(s)
            check_equal(s.js("return Array.from(moveList().options).slice(1)"
                             ".filter(o => !o.__before).map(o => o.value);"), [shown] if shown else [],
                        f"Move to choices built after {what}")
            s.js("buildMoveMenu();")
            check_equal(kept, move_choices(s), f"the Move to choices after {what} against a list built anew")


# Names that draw nothing (a space, a zero-width space, a space inside a folder) and
# one that starts with a PDI and a right-to-left override ("\u2069\u202eGizmo"), as
# Dovecot takes them (in modified UTF-7); it refuses the empty name.
BLANK_FOLDERS = {" ": "(no name: U+0020)", "&IAs-": "(no name: U+200B)", "Work": "Work",
                 "Work/ ": "Work/(no name)", "&IGkgLg-Gizmo": "\u2069\u202eGizmo"}
RLO = "\u2069\u202eGizmo"
# How that name stands inside other text: between FSI and PDI, without its own PDI,
# which would close that isolate before its override.
RLO_INSIDE = "\u2068\u202eGizmo\u2069"

# Whether, in the one text node of an element (or of a text put into a new element
# of the page), the characters from `from` on are drawn left to right, each right of
# every character before `from`: the text after a name is not turned backwards.
AFTER_NAME_LTR = """
let [el, from] = arguments;
const probe = typeof el === 'string';
if (probe) {
  const d = document.createElement('div');
  d.style.cssText = 'position: fixed; left: 0; top: 0; white-space: nowrap';
  d.textContent = el;
  document.body.appendChild(d);
  el = d;
}
const node = el.firstChild, r = document.createRange();
// A character's box; none for the bidi controls, whose boxes span what they hold.
const box = k => {
  if (/\\p{Cf}/u.test(node.data[k])) return null;
  r.setStart(node, k);
  r.setEnd(node, k + 1);
  return r.getBoundingClientRect();
};
let before = -Infinity, last = -Infinity, ok = true;
for (let k = 0; k < from; k++) { const b = box(k); if (b) before = Math.max(before, b.right); }
for (let k = from; k < node.data.length && ok; k++) {
  const b = box(k);
  if (!b) continue;
  ok = b.left >= before - 2 && b.left >= last - 2;  // glyphs may overlap by a pixel
  last = b.left;
}
if (probe) el.remove();
return ok;
"""


def test_blank(args, tmp):
    """Folders whose names draw nothing are labelled "(no name)", told apart by their
    characters where they would look alike, their whole names spelled out in the
    tooltips; a name with a right-to-left override turns nothing else backwards in
    the list's title, the rename dialog's title and the toasts."""
    home = os.path.join(tmp, "home")
    user, password = pool_user_with(list(BLANK_FOLDERS))
    acct = "blank-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Blank", user, user)])
    store_password(acct, password)

    def title():
        return s.js("return document.getElementById('list-title').textContent;")

    with Session(args, tmp, home, "blank") as s:
        want = {("(no name: U+0020)", 1), ("(no name: U+200B)", 1), ("Work", 1), ("(no name)", 2), (RLO, 1)}
        seen = []

        def drawn():
            seen[:] = tree_rows(s, acct)
            return seen if want <= {(x[0], x[1]) for x in seen} else None
        try:
            rows = wait_for(drawn, 30, "the rows of the folders")
        except Failure as e:
            raise Failure(f"{e}; the rows drawn: {seen!r}") from None
        check_equal([r[0] for r in rows if not r[0].strip()], [], "blank rows")
        names = {n[0]: n[1:] for n in row_names(s, acct)}
        check_equal(names["(no name)"], ["Work/(no name: U+0020)", "Work/(no name: U+0020)"],
                    "the accessible name and tooltip of the row inside Work")
        check_equal(names["(no name: U+200B)"], ["(no name: U+200B)", "(no name: U+200B)"],
                    "the accessible name and tooltip of the zero-width space's row")

        # The Move to list names each one, none blank.
        wait_for(lambda: len(s.rows()) == 3 and all(r["uid"] for r in s.rows()), 20, "the inbox's three rows")
        first = s.rows()[0]
        open_row(s, first, "the first message in the reader")
        choices = dict(move_choices(s))
        check_equal({name: choices.get(name) for name in BLANK_FOLDERS}, BLANK_FOLDERS, "the Move to choices")

        # Its toast isolates the name.
        s.record()
        choose_move(s, "&IGkgLg-Gizmo")
        s.wait_settled("move_message")
        s.wait_toast("Moved to " + RLO_INSIDE)

        # The list's title of a folder that draws nothing, and of the one with the
        # override: the address after it reads left to right.
        s.click_folder(acct, "(no name: U+0020)")
        wait_for(lambda: title() == isolated("(no name: U+0020)") + " · " + user, 20, "the title of the space's list")
        s.click_folder(acct, RLO)
        want_title = RLO_INSIDE + " · " + user
        wait_for(lambda: title() == want_title, 20, f"the title of {RLO!r}'s list")
        check(s.js(AFTER_NAME_LTR, s.driver.find_element("id", "list-title"), want_title.index(" · ")),
              "the list's title after the name turned backwards")
        check_equal(s.js("return document.getElementById('list-title').title;"), want_title, "the title's tooltip")
        s.shot("light-1280x800-list-title-override")

        # The rename dialog's title.
        s.js("openFolderDialog(arguments[0], state.folders[arguments[0]].find(f => f.name === '&IGkgLg-Gizmo'));", acct)
        wait_for(lambda: s.js("return document.getElementById('folder-dlg').open;"), 5, "the rename dialog")
        dialog = s.js("return document.getElementById('folder-title').textContent;")
        check_equal(dialog, 'Rename "' + RLO_INSIDE + '"', "the rename dialog's title")
        check(s.js(AFTER_NAME_LTR, s.driver.find_element("id", "folder-title"), len(dialog) - 1),
              "the closing quote of the rename dialog's title turned backwards")
        check_equal(s.js("return document.querySelector('#folder-form [name=\"name\"]').value;"), RLO,
                    "the name offered")
        s.js("document.getElementById('folder-cancel').click();")

        # The delete warning's toast.
        s.record()
        s.js("deleteFolder(arguments[0], state.folders[arguments[0]].find(f => f.name === '&IGkgLg-Gizmo'), null);", acct)
        warning = 'Click delete again to remove "' + RLO_INSIDE + '" and all its messages'
        s.wait_toast(warning)
        check(s.js(AFTER_NAME_LTR, warning, warning.index("\u2069")), "the toast after the name turned backwards")

        # The Folders panel of Settings: no blank label, the name spelled in its tooltip.
        s.js("openSettings(); showTab('folders');")
        panel = wait_for(lambda: s.js("""return Array.from(document.querySelectorAll('#settings-folders .grow'))
            .map(e => [e.textContent, e.title]);""") or None, 10, "the Folders panel")
        check_equal([p for p in panel if not p[0].strip()], [], "blank labels in the Folders panel")
        for text in (["(no name)", "(no name: U+0020)"], ["(no name)", "(no name: U+200B)"],
                     ["(no name) (Work/(no name))", "Work/(no name: U+0020)"]):
            check(text in panel, f"{text!r} among the Folders panel's rows: {panel!r}")


PARTS = {"tree": test_tree, "names": test_names, "many": test_many, "blank": test_blank}


def main():
    return page_main(PARTS, "sidebar")


if __name__ == "__main__":
    sys.exit(main())
