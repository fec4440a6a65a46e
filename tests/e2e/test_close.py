#!/usr/bin/python3
"""Closing the window while a message is being sent, in the real window, against
Dovecot and the loopback SMTP server. The server holds its answer to RCPT TO for a
recipient while a file of that name is in SMTP_OUT/hold-rcpt; the window is closed
as a window manager's close button does (WM_DELETE_WINDOW) while the program waits
for that answer, and the hold is released only once the window has gone.

  compose    Send from compose: the message reaches the server once, its copy is
             in Sent, and the program ends by itself
  refused    Send from compose of a message the server refuses once its data is
             in: nothing is kept, and the window comes back with the draft and the
             server's words; closed again with nothing being sent, the program ends
  scheduled  Send now of a scheduled message, and a due run: each goes out once,
             leaves Scheduled for Sent, and the program ends by itself; Send now of
             one the server refuses: it stays in Scheduled, its claim taken back
             before the program ends

Run under tests/fixtures/with-fixtures.sh (Xvfb, Dovecot, SMTP, keyring):
    /usr/bin/python3 tests/e2e/test_close.py --binary build/quillery --ui ui --shots build/ui-shots [--only PART]
"""

import contextlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_page  # noqa: E402
from test_page import check, check_equal, wait_for  # noqa: E402
from test_ui import PAGE_GUARD, page_main, imap_login, message_bytes, uids_with_subject, wait_rows  # noqa: E402
from test_compose import (compose_state, fetch_header, field, new_user, open_row, received, scheduled_in,  # noqa: E402
                          smtp_account, start, toolbar, type_in_editor, wait_inbox)

# How long the program may take to hand its message over once the server answers,
# and to end after that: guards against a test that would hang, not clocks it waits on.
SEND_GUARD = 90


@contextlib.contextmanager
def held_rcpt(address):
    """The SMTP server's answer to RCPT TO:<address> waits while this runs, or until
    release() is called on what it yields."""
    folder = os.path.join(os.environ["SMTP_OUT"], "hold-rcpt")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, address)
    open(path, "w").close()

    class Hold:
        @staticmethod
        def release():
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
    try:
        yield Hold
    finally:
        Hold.release()


def smtp_connected(pid):
    """Whether the process pid holds an open TCP connection to the SMTP server."""
    port = int(os.environ["SMTP_SMTPS"])
    sockets = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        with contextlib.suppress(OSError):
            link = os.readlink(os.path.join(fd_dir, fd))
            if link.startswith("socket:["):
                sockets.add(link[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                # remote address, state (01: established), inode
                if int(cols[2].rsplit(":", 1)[1], 16) == port and cols[3] == "01" and cols[9] in sockets:
                    return True
    return False


def program_of(args, s):
    pids = test_page.children_running(s.service.process.pid, args.binary)
    check_equal(len(pids), 1, "programs started by WebKitWebDriver")
    windows = test_page.windows_of(pids[0])
    check_equal(len(windows), 1, "windows of the program")
    return pids[0], windows[0]


def ended(pid):
    return test_page.process_state(pid) in (None, "Z")


def close_while_sending(s, pid, wid, hold):
    """Closes the window once the program is at the SMTP server, waiting for the
    held answer; releases the hold once the window has gone."""
    wait_for(lambda: smtp_connected(pid), SEND_GUARD, "the program's connection to the SMTP server")
    test_page.close_window(wid)
    wait_for(lambda: not test_page.windows_of(pid), PAGE_GUARD, "the window to go")
    hold.release()


def wait_ended(s, pid, what):
    wait_for(lambda: ended(pid), SEND_GUARD, what)
    s.driver = None  # its browser is gone


def check_sent_once(user, password, subject):
    check_equal(len(received(subject)), 1, f"messages {subject!r} the SMTP server received")
    conn = imap_login(user, password)
    try:
        check_equal(len(uids_with_subject(conn, "Sent", subject)), 1, f"copies of {subject!r} in Sent")
        check_equal(scheduled_in(conn, subject), [], f"{subject!r} in Scheduled")
    finally:
        conn.logout()


def user_with_inbox(name, tag):
    """A new user whose inbox holds one read message, and its password and account."""
    return new_user(name, [(message_bytes(1, "x@example.org", subject=f"Inbox {tag}"), "(\\Seen)")])


@contextlib.contextmanager
def started_with_held_rcpt(args, tmp, name, user, password, acct, rcpt):
    """The program in its window on the account, its inbox shown, while the SMTP
    server holds its answer to RCPT TO:<rcpt>. Yields (s, pid, wid, hold)."""
    with start(args, tmp, name, [smtp_account(acct, "", user, user)], {acct: password}) as s, \
            held_rcpt(rcpt) as hold:
        wait_inbox(s, 1)
        pid, wid = program_of(args, s)
        yield s, pid, wid, hold


def new_draft(s, to, subject, text):
    from selenium.webdriver.common.by import By
    s.driver.find_element(By.ID, "compose-btn").click()
    check(compose_state(s)["open"], "compose did not open")
    field(s, "to").send_keys(to)
    field(s, "subject").send_keys(subject)
    type_in_editor(s, text)


def send_from_compose(s):
    from selenium.webdriver.common.by import By
    s.record()
    s.driver.find_element(By.ID, "send-btn").click()
    check_equal(compose_state(s)["send"], [True, "Sending…"], "the Send button while the message goes out")


def close_while_sending_draft(s, pid, wid, hold, to, subject, text):
    """A new draft sent from compose, and the window closed while the SMTP server
    holds its answer (close_while_sending)."""
    new_draft(s, to, subject, text)
    send_from_compose(s)
    close_while_sending(s, pid, wid, hold)


# ---- compose ----

def test_compose(args, tmp):
    tag = time.time_ns()
    subject = f"Closed while sending {tag}"
    rcpt = f"close-{tag}@example.org"
    user, password, acct = user_with_inbox("close", tag)
    with started_with_held_rcpt(args, tmp, "compose", user, password, acct, rcpt) as (s, pid, wid, hold):
        close_while_sending_draft(s, pid, wid, hold, rcpt, subject, "Do not lose me.")
        wait_for(lambda: received(subject), SEND_GUARD, "the message at the SMTP server")
        wait_ended(s, pid, "the program to end after sending")
    check_sent_once(user, password, subject)
    check_equal(received(subject)[0][1]["rcpt_tos"], [rcpt], "the envelope's recipients")


# ---- refused ----

def test_refused(args, tmp):
    tag = time.time_ns()
    subject = f"Refused while closing {tag}"
    rcpt = f"reject-{tag}@example.org"
    user, password, acct = user_with_inbox("refused", tag)
    with started_with_held_rcpt(args, tmp, "refused", user, password, acct, rcpt) as (s, pid, wid, hold):
        close_while_sending_draft(s, pid, wid, hold, rcpt, subject, "Bring me back.")
        # The refusal brings the window back, with the draft and why it was not sent.
        wait_for(lambda: test_page.windows_of(pid) or ended(pid), SEND_GUARD, "the window to come back")
        check(not ended(pid), "the program ended with a message that was not sent")
        call = s.wait_settled("send")[0]
        check(not call["ok"] and "554" in call["error"], f"the send's answer: {call!r}")
        state = wait_for(lambda: (lambda st: st if st["send"][0] is False else None)(compose_state(s)), PAGE_GUARD,
                         "the Send button to be enabled again")
        check(state["open"], "the draft is not shown")
        check_equal([state["to"], state["subject"]], [rcpt, subject], "the draft shown again")
        check("554" in state["error"], f"the draft's error line: {state['error']!r}")
        check_equal(received(subject), [], "a refused message was kept")
        # Closed again, with nothing being sent: the program ends at once.
        (wid,) = test_page.windows_of(pid)
        test_page.close_window(wid)
        wait_ended(s, pid, "the program to end when closed with nothing being sent")


# ---- scheduled ----

def test_scheduled(args, tmp):
    tag = time.time_ns()
    user, password, acct = user_with_inbox("closesched", tag)
    # How each is set going: Send now on its row, or a pass of the due run.
    def send_now(s, subject, at):
        s.click_folder(acct, "Scheduled")
        wait_rows(s, "the scheduled row", lambda r: [x["subj"] for x in r] == [subject] and r[0]["uid"] is not None)
        open_row(s, subject)
        toolbar(s, "sendnow").click()

    def due_run(s, subject, at):
        # A pass of the page's own timers may be running: one starts once it has
        # ended (if that pass took the message, it is the one being sent).
        wait_for(lambda: time.time() > at + 1, 10, "the send time to pass")
        s.js("""const id = arguments[0];
            (async () => { while (state.due.running[id]) await state.due.running[id].catch(() => {});
                           await runDue(); })();""", acct)

    # (name, how it is set going, its send time from now, the recipient's first
    # word: "reject" makes the server refuse the message once its data is in)
    cases = [("send now", send_now, 86400, "close"), ("due run", due_run, 3, "close"),
             ("send now, refused", send_now, 86400, "reject")]
    for i, (name, action, delay, word) in enumerate(cases):
        subject = f"Scheduled, closed while sending ({name}) {tag}"
        rcpt = f"{word}-{i}-{tag}@example.org"
        with started_with_held_rcpt(args, tmp, f"scheduled-{i}", user, password, acct, rcpt) as (s, pid, wid, hold):
            at = int(time.time()) + delay
            draft = {"to": [rcpt], "subject": subject, "html": "<p>x</p>", "text": "x"}
            got = s.call("schedule_send", {"account": acct, "draft": draft, "sendAt": at})
            check(got["ok"], f"schedule_send: {got!r}")
            action(s, subject, at)
            close_while_sending(s, pid, wid, hold)
            if word == "reject":
                wait_ended(s, pid, f"the program to end after the refusal ({name})")
            else:
                wait_for(lambda: received(subject), SEND_GUARD, f"the message at the SMTP server ({name})")
                wait_ended(s, pid, f"the program to end after sending ({name})")
        if word != "reject":
            check_sent_once(user, password, subject)
            continue
        check_equal(received(subject), [], f"messages {subject!r} the SMTP server kept")
        conn = imap_login(user, password)
        try:
            waiting = scheduled_in(conn, subject)
            check_equal(len(waiting), 1, f"{subject!r} in Scheduled")
            flags, _ = fetch_header(conn, "Scheduled", waiting[0][0])
            check("$QuillerySending" not in flags, f"the refused message is still claimed: {flags}")
        finally:
            conn.logout()


PARTS = {"compose": test_compose, "refused": test_refused, "scheduled": test_scheduled}


def main():
    return page_main(PARTS, "close")


if __name__ == "__main__":
    sys.exit(main())
