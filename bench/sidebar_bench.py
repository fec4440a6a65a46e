#!/usr/bin/python3
"""The page of an account with 20,000 folders against the same page with a few, in the
real window against Dovecot.

For each page, the changes the sidebar shows while the user works, each repeated:
  poll    a poll tick (what the poll's timer runs) that finds a new unread message:
          the inbox's count changes and the message is listed
  click   a click on a folder row, then on the inbox's: the folder's list is shown
  open    a click on an unread message: it opens and the inbox's count drops
  create  a folder made as the New folder dialog makes it, until its row is shown
  rename  that folder renamed through the Rename dialog, until its row shows the name
  delete  that folder deleted as the sidebar deletes it (the second click of two),
          until its row is gone
  redraw  the sidebar drawn anew, as when an account is added or removed
and measures the longest busy stretch of the page's one script thread (the longest
gap of a 5 ms heartbeat timer) from the event until its result is shown and the
next frame drawn: how long the page was frozen. The pages run one after the other,
alternating, each in a program started anew on a mailbox of its own.

Prints each event's median over the runs for both pages and their difference.

Run: bench/run-sidebar-bench [--runs N] [--rounds N]   (builds, starts the test
servers, then this script; BENCH_FOLDERS sets the number of folders)
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from test_page import check, isolated, remove_tree, wait_for  # noqa: E402
from test_sidebar import inbox_count, open_row, pool_user_with_many  # noqa: E402
from test_ui import Session, account_record, fill, imap_login, message_bytes, store_password, write_accounts  # noqa: E402
from ui_bench import median  # noqa: E402

FOLDERS = int(os.environ.get("BENCH_FOLDERS", "20000"))
FEW = 20   # one folder and 19 inside it, beside the inbox and the standard folders
EVENTS = ["poll", "click", "open", "create", "rename", "delete", "redraw"]

HEARTBEAT = """
if (!window.__worst) {
  let last = performance.now(), worst = 0;
  setInterval(() => { const n = performance.now(); worst = Math.max(worst, n - last); last = n; }, 5);
  window.__worst = () => { const w = worst; worst = 0; last = performance.now(); return w; };
}
"""

# Waits for the next two frames after what the page has done (work the page puts
# off by a frame is counted too), then answers the longest busy stretch since the
# last __worst().
SETTLED = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(window.__worst()), 0)));
"""


# Whether the account's sidebar has a folder row labelled so drawn (without scrolling
# to it: the bench's folders are named to come before the groups, among the rows
# drawn at the top).
HAS_ROW = """const [id, label] = arguments;
const acct = Array.from(document.querySelectorAll('#accounts .acct')).find(a => a.dataset.account === id);
return !!acct && Array.from(acct.querySelectorAll('.folder .fname')).some(f => f.textContent === label);"""


def quiet(predicate):
    """predicate() for wait_for, taken as not yet where the driver gives up on a page
    that is busy (a page of thousands of folders, first drawn on a busy machine)."""
    from selenium.common.exceptions import WebDriverException

    def run():
        try:
            return predicate()
        except WebDriverException:
            time.sleep(1)
            return False
    return run


def one_run(args, tmp, label, count, rounds):
    """One start of the program on a mailbox with `count` folders; answers
    {event: [longest busy stretch in ms, ...]}."""
    user, password = pool_user_with_many(count, rounds)
    # Dovecot builds its list of the folders on the first LIST, which takes minutes
    # with 20,000 on a busy machine (longer than the program waits for an answer):
    # it is built here first, so the program starts on a list that is ready.
    started = time.monotonic()
    conn = imap_login(user, password)
    try:
        typ, listed = conn.list()
        check(typ == "OK", f"LIST answered {typ}")
    finally:
        conn.logout()
    print(f"[{label}] {len(listed)} folders listed by Dovecot in {time.monotonic() - started:.0f} s", flush=True)
    home = os.path.join(tmp, "home-" + label)
    acct = "bench-" + user.split("@")[0]
    write_accounts(home, [account_record(acct, "Bench", user, user)])
    store_password(acct, password)
    out = {e: [] for e in EVENTS}
    with Session(args, tmp, home, "bench-" + label) as s:
        def title():
            return s.js("return document.getElementById('list-title').textContent;")

        def settled():
            return s.driver.execute_async_script(SETTLED)

        def has_row(name):
            return s.js(HAS_ROW, acct, name)

        wait_for(quiet(lambda: inbox_count(s, acct) == str(rounds)), 900, "the inbox's count")
        wait_for(quiet(lambda: len(s.rows()) == 3 + rounds and all(r["uid"] for r in s.rows())), 900,
                 "the inbox's rows")
        rows = s.js("return [document.querySelectorAll('#accounts .folder').length, "
                    "state.sidebar.accts.get(arguments[0]).length];", acct)
        print(f"[{label}] {rows[1]} rows in the folder tree, {rows[0]} of them drawn", flush=True)
        s.js(HEARTBEAT)
        for r in range(rounds):
            # poll
            conn = imap_login(user, password)
            try:
                fill(conn, "INBOX", [(message_bytes(100 + r, user, subject=f"Polled {r}"), "()")])
            finally:
                conn.logout()
            settled()
            s.js("pollTick();")
            wait_for(lambda: inbox_count(s, acct) == str(rounds + 1), 120, "the count after the poll")
            wait_for(lambda: any(x["subj"] == f"Polled {r}" for x in s.rows()), 120, "the polled message")
            out["poll"].append(settled())
            # click: a folder, then the inbox (each a measure)
            for name, want in (("Group 000", "Group 000"), ("Inbox", "Inbox")):
                settled()
                s.click_folder(acct, name)
                # (as the page puts a name into the title, or as it did before)
                wait_for(lambda: title().startswith((isolated(want) + " ·", want + " ·")), 120, f"the list of {name}")
                wait_for(lambda: s.js("return !document.querySelector('#messages li.placeholder') || "
                                      "document.querySelector('#messages li.placeholder').textContent !== "
                                      "'Loading…';"), 120, f"the messages of {name}")
                out["click"].append(settled())
            wait_for(lambda: any(x["subj"] == f"Polled {r}" for x in s.rows()), 120, "the inbox's rows")
            # open: the polled message (unread), which brings the count back
            row = next(x for x in s.rows() if x["subj"] == f"Polled {r}")
            check("unread" in row["cls"], "the polled message is read")
            settled()
            open_row(s, row, "the message in the reader", 120)
            wait_for(lambda: inbox_count(s, acct) == str(rounds), 120, "the count after the message was read")
            out["open"].append(settled())
            # create, rename, delete: a folder of this round
            made, renamed = f"Bench {r}", f"Bench {r} renamed"
            settled()
            s.js("createFolder(arguments[0], arguments[1]);", acct, made)
            wait_for(lambda: has_row(made), 120, f"the row of {made}")
            out["create"].append(settled())
            s.js("""const [id, name] = arguments;
              openFolderDialog(id, state.folders[id].find(f => f.name === name));""", acct, made)
            s.js("document.getElementById('folder-form').elements.name.value = arguments[0];", renamed)
            settled()
            s.js("document.getElementById('folder-form').requestSubmit();")
            wait_for(lambda: has_row(renamed) and not s.js("return document.getElementById('folder-dlg').open;"),
                     120, f"the row of {renamed}")
            out["rename"].append(settled())
            delete = """const [id, name] = arguments;
              deleteFolder(id, state.folders[id].find(f => f.name === name), null);"""
            s.js(delete, acct, renamed)
            time.sleep(0.6)   # the second click must come apart from the arming one
            settled()
            s.js(delete, acct, renamed)
            wait_for(lambda: not has_row(renamed), 120, f"the row of {renamed} gone")
            out["delete"].append(settled())
            # redraw
            settled()
            s.js("state.sidebar = null; renderSidebar();")
            out["redraw"].append(settled())
    print(f"[{label}] " + ", ".join(f"{e} {median(out[e]):.0f} ms (max {max(out[e]):.0f})" for e in EVENTS),
          flush=True)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=3, help="program starts of each page")
    parser.add_argument("--rounds", type=int, default=3, help="each event's repeats in one start")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.ui = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")
    tmp = tempfile.mkdtemp(prefix="quillery-sidebar-bench-")
    args.shots = os.path.join(tmp, "shots")
    pages = {"many": FOLDERS, "few": FEW}
    results = {p: {e: [] for e in EVENTS} for p in pages}
    try:
        for run in range(args.runs):
            for page in (list(pages) if run % 2 == 0 else list(pages)[::-1]):
                got = one_run(args, tmp, f"{page}-{run + 1}", pages[page], args.rounds)
                for e in EVENTS:
                    results[page][e] += got[e]
    finally:
        remove_tree(tmp)
    load = os.getloadavg()
    print(f"\nlongest busy stretch of the page's thread, median of {args.runs} run(s) x {args.rounds} round(s) "
          f"(click: two a round); load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for e in EVENTS:
        many, few = median(results["many"][e]), median(results["few"][e])
        print(f"{e:>7}: {FOLDERS} folders {many:6.0f} ms (max {max(results['many'][e]):.0f}), "
              f"{FEW} folders {few:5.0f} ms (max {max(results['few'][e]):.0f}), difference {many - few:+.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
