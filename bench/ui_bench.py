#!/usr/bin/python3
"""The page with a folder of 10,000 messages, in the real window against Dovecot.

Opens the folder, then loads older pages up to 1,000 rows, and measures in the page:
  - for each `messages` answer, the time from the answer reaching the page to its rows
    being built and laid out, and to the next frame;
  - the longest gap of a 5 ms heartbeat timer while the pages load (how long the
    page's one script thread was ever busy at a stretch);
  - the JS heap after 1,000 rows (JavaScriptCore does not expose its heap to the
    page, so the web process's resident memory is reported beside it, before and
    after);
  - the time from the program's start to the first list painted, the frames while
    the list of 1,000 rows scrolls, and the proportional memory (PSS) of the whole
    process tree with 3 accounts: with the folder first listed (its first page, 2 s
    after it was painted), and with 1,000 rows listed after the scrolling.

--acceleration both runs with the program's hardware-acceleration policy "never" and
with WebKit's own default (a development switch: QUILLERY_DEV_WEBKIT_ACCELERATION=1),
interleaved, each run on a mailbox of its own, and prints the medians.

Run: bench/run-ui-bench   (builds, starts the test servers, then this script)
"""
import argparse
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from test_page import remove_tree, wait_for  # noqa: E402
from test_ui import (Session, account_record, message_bytes, store_password, take_pool_user,  # noqa: E402
                     write_accounts)

MESSAGES = int(os.environ.get("BENCH_MESSAGES", "10000"))
ROWS = 1000


def bulk_append(user, password, count):
    """Stores count messages in INBOX with pipelined APPENDs (LITERAL+)."""
    ctx = ssl.create_default_context(cafile=os.environ["QUILLERY_TEST_CA"])
    raw = socket.create_connection(("127.0.0.1", int(os.environ["DC_IMAPS"])))
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    f = s.makefile("rb")
    f.readline()
    s.sendall(f'L LOGIN "{user}" "{password}"\r\n'.encode())
    while not f.readline().startswith(b"L "):
        pass
    done = threading.Event()
    failures = []

    def reader():
        seen = 0
        while seen < count:
            line = f.readline()
            if not line:
                failures.append("connection closed")
                break
            if line.startswith(b"A"):
                seen += 1
                if b" OK " not in line:
                    failures.append(line.decode(errors="replace"))
        done.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    chunk = []
    for i in range(1, count + 1):
        data = message_bytes(i, user)
        chunk.append(f"A{i} APPEND INBOX (\\Seen) {{{len(data)}+}}\r\n".encode() + data + b"\r\n")
        if len(chunk) == 500:
            s.sendall(b"".join(chunk))
            chunk = []
    s.sendall(b"".join(chunk))
    done.wait(600)
    s.sendall(b"Z LOGOUT\r\n")
    s.close()
    if failures:
        raise RuntimeError(f"APPEND failed: {failures[:3]}")


MEASURE = """
window.__bench = {pages: [], gaps: []};
const inner = window.invoke;
window.invoke = (cmd, args) => {
  const p = inner(cmd, args);
  if (cmd === 'messages') p.then(() => {
    // Runs before the page's own handler of the answer; the task after it runs
    // once that handler (and every reaction it queued) is done.
    const t0 = performance.now();
    const list = document.getElementById('messages');
    setTimeout(() => {
      void list.scrollHeight;                        // style and layout of the rows drawn
      const t1 = performance.now();
      requestAnimationFrame(() => setTimeout(() => {
        const first = list.querySelector('li[data-uid]');
        window.__bench.pages.push({rows: first ? Number(first.getAttribute('aria-setsize')) : 0, built: t1 - t0, frame: performance.now() - t0});
      }, 0));
    }, 0);
  }, () => {});
  return p;
};
let last = performance.now(), worst = 0;
window.__beat = setInterval(() => { const n = performance.now(); worst = Math.max(worst, n - last); last = n; }, 5);
window.__worst = () => { const w = worst; worst = 0; last = performance.now(); return w; };
"""


# The rows the list draws (a long list only those around the view); s.listed() is
# how many it holds.
DRAWN = "return document.querySelectorAll('#messages li[data-uid]').length;"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


SCROLL = """
const done = arguments[arguments.length - 1];
const list = document.getElementById('messages');
list.scrollTop = 0;
const frames = [];
let last = null, steps = 0;
function step(t) {
  if (last !== null) frames.push(t - last);
  last = t;
  if (steps++ >= 120 || list.scrollTop + list.clientHeight >= list.scrollHeight) { done(frames); return; }
  list.scrollTop += Math.max(40, list.clientHeight / 4);
  requestAnimationFrame(step);
}
requestAnimationFrame(() => requestAnimationFrame(step));
"""


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def program_tree(home):
    """The program and its WebKit helper processes (not the WebDriver that started it)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")[0]
        except OSError:
            continue
        if f"HOME={home}".encode() not in env:
            continue
        name = os.path.basename(cmd.decode(errors="replace"))
        if name.startswith("WebKit") and name != "WebKitWebDriver" or name == "quillery":
            out.append((int(entry), name))
    return out


def tree_pss(home):
    """The PSS of the program's process tree in MiB, and each process's (name, MiB)."""
    each = sorted((name, pss_kib(p) / 1024) for p, name in program_tree(home))
    return sum(pss for _, pss in each), each


def by_process(each):
    return ", ".join(f"{name} {pss:.1f}" for name, pss in each)


def web_processes(home):
    return [pid for pid, name in program_tree(home) if name == "WebKitWebProcess"]


def one_run(args, tmp, label, default_acceleration):
    """One start of the program on a fresh mailbox; answers the figures of the run."""
    user, password = take_pool_user()
    started = time.monotonic()
    bulk_append(user, password, MESSAGES)
    print(f"[{label}] stored {MESSAGES} messages in {time.monotonic() - started:.1f} s", flush=True)
    home = os.path.join(tmp, "home-" + label)
    acct = "bench-" + user.split("@")[0]
    records = [account_record(acct, "Bench", user, user)]
    for n in range(2):  # two more accounts, with empty folders, for the memory figure
        other, other_password = take_pool_user()
        other_id = "other-" + other.split("@")[0]
        records.append(account_record(other_id, f"Other {n + 1}", other, other))
        store_password(other_id, other_password)
    write_accounts(home, records)
    store_password(acct, password)
    extra = {"QUILLERY_DEV_WEBKIT_ACCELERATION": "1"} if default_acceleration else {}
    out = {}
    launched = time.monotonic()
    with Session(args, tmp, home, "bench-" + label, extra) as s:
        wait_for(lambda: s.listed() == 50, 60,
                 "the first page")
        s.js("return new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));")
        out["start_to_list"] = (time.monotonic() - launched) * 1000
        time.sleep(2)   # the first page settled: the folder listed as a user first sees it
        out["pss_listed"], listed_each = tree_pss(home)
        procs = web_processes(home)
        rss_before = sum(rss_kib(p) for p in procs)
        s.js(MEASURE)
        s.js("document.getElementById('refresh-btn').click();")   # the open measured from the start
        wait_for(lambda: len(s.js("return window.__bench.pages;")) == 1, 60, "the measured first page")
        open_gap = s.js("return window.__worst();")
        more = s.driver.find_element("id", "more-btn")
        while s.listed() < ROWS:
            n = len(s.js("return window.__bench.pages;"))
            more.click()
            wait_for(lambda: len(s.js("return window.__bench.pages;")) == n + 1, 60, "the next page")
        paging_gap = s.js("return window.__worst();")
        pages = s.js("return window.__bench.pages;")
        heap = s.js("return (performance.memory && performance.memory.usedJSHeapSize) || null;")
        frames = s.driver.execute_async_script(SCROLL)
        time.sleep(1)
        rss_after = sum(rss_kib(p) for p in procs)
        out["pss"], each = tree_pss(home)
        out["rss"] = sum(rss_kib(p) for p, _ in program_tree(home)) / 1024
        rows, drawn = s.listed(), s.js(DRAWN)
    print(f"[{label}] folder of {MESSAGES} messages, {rows} rows loaded in {len(pages)} pages ({drawn} drawn)")
    first = pages[0]
    out["open_frame"] = first["frame"]
    print(f"[{label}] program start -> first list painted {out['start_to_list']:.0f} ms")
    print(f"[{label}] process tree PSS, 3 accounts, folder of {MESSAGES} messages listed (its first page): "
          f"{out['pss_listed']:.1f} MiB (PSS by process in MiB: {by_process(listed_each)})")
    print(f"[{label}] open (first page of 50): answer -> rows built and laid out {first['built']:.1f} ms, "
          f"-> next frame {first['frame']:.1f} ms; longest busy stretch {open_gap:.0f} ms")
    built = [p["built"] for p in pages[1:]]
    frame = [p["frame"] for p in pages[1:]]
    out["page_frame"] = median(frame)
    print(f"[{label}] older pages (50 rows appended each, list of 100..{rows}): built median "
          f"{median(built):.1f} ms, max {max(built):.1f} ms (at {pages[1 + built.index(max(built))]['rows']} rows); "
          f"next frame median {median(frame):.1f} ms, max {max(frame):.1f} ms")
    print(f"[{label}] at {rows} rows: built {pages[-1]['built']:.1f} ms, next frame {pages[-1]['frame']:.1f} ms")
    print(f"[{label}] longest busy stretch of the page's thread while paging: {paging_gap:.0f} ms")
    out["scroll_median"], out["scroll_max"] = median(frames), max(frames)
    print(f"[{label}] scrolling the list of {rows} rows: {len(frames)} frames, frame interval median "
          f"{median(frames):.1f} ms, max {max(frames):.1f} ms")
    print(f"[{label}] JS heap after 1,000 rows: " + (f"{heap / 1048576:.1f} MiB" if heap else
          "not exposed by JavaScriptCore to the page"))
    print(f"[{label}] web process resident memory: {rss_before / 1024:.1f} MiB with 50 rows, "
          f"{rss_after / 1024:.1f} MiB with {rows} rows")
    print(f"[{label}] process tree PSS, 3 accounts, {rows} rows listed: {out['pss']:.1f} MiB "
          f"(resident {out['rss']:.1f} MiB; PSS by process in MiB: {by_process(each)})",
          flush=True)
    return out


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--acceleration", choices=["webkit-default", "never", "both"], default="never",
                        help="the policy never (the program's), WebKit's default, or both interleaved")
    parser.add_argument("--runs", type=int, default=1, help="runs of each variant")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.ui = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")
    tmp = tempfile.mkdtemp(prefix="quillery-ui-bench-")
    args.shots = os.path.join(tmp, "shots")
    variants = {"webkit-default": [True], "never": [False], "both": [False, True]}[args.acceleration]
    results = {v: [] for v in variants}
    try:
        for run in range(args.runs):
            for v in (variants if run % 2 == 0 else variants[::-1]):
                label = f"{'webkit-default' if v else 'never'}-{run + 1}"
                results[v].append(one_run(args, tmp, label, v))
    finally:
        remove_tree(tmp)
    load = os.getloadavg()
    print(f"\nmedians of {args.runs} run(s) each; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for v in variants:
        r = results[v]
        print(f"{'WebKit default' if v else 'never':>16}: "
              f"start -> list {median([x['start_to_list'] for x in r]):.0f} ms, "
              f"open frame {median([x['open_frame'] for x in r]):.1f} ms, "
              f"page frame {median([x['page_frame'] for x in r]):.1f} ms, "
              f"scroll frame median {median([x['scroll_median'] for x in r]):.1f} ms / "
              f"max {median([x['scroll_max'] for x in r]):.1f} ms, "
              f"PSS listed {median([x['pss_listed'] for x in r]):.1f} MiB, "
              f"with {ROWS} rows {median([x['pss'] for x in r]):.1f} MiB (resident {median([x['rss'] for x in r]):.1f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
