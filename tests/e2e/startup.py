"""Starting the helper processes of the page tests: an X server of a test's own, a
session bus, a recording service, WebKitWebDriver. Each says it is ready (a first
line, or taking connections). A busy machine can be slow to start them, so the
wait is generous; a process that ends first is reported at once, and either way
the failure says why, with the end of the process's own output."""

import os
import select
import time

# The last guard against a start that hangs, in seconds.
STARTUP = 300


class StartupError(RuntimeError):
    pass


def output_of(log):
    """The end of a process's output kept in log (a path, or a binary file that is
    still open), as text to add to a failure."""
    if log is None:
        return ""
    try:
        if isinstance(log, (str, bytes, os.PathLike)):
            with open(log, "rb") as f:
                data = f.read()
        else:
            log.flush()
            log.seek(0)
            data = log.read()
    except OSError as e:
        return f" (its output could not be read: {e})"
    text = data[-3000:].decode("utf-8", "replace").strip()
    return f"; its output ends:\n{text}" if text else "; it wrote nothing"


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def first_line(fd, proc, what, log=None, timeout=STARTUP):
    """The first line (without its end) that proc writes to the pipe whose read end
    is fd (a descriptor or a file). Nothing else is read from the pipe."""
    fd = fd if isinstance(fd, int) else fd.fileno()
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            stop(proc)
            raise StartupError(f"{what} did not start: not ready within {timeout} s{output_of(log)}")
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            # Its end of the pipe closed: it is ending (or went on without it).
            try:
                status = proc.wait(timeout=10)
                reason = f"it ended with status {status}"
            except Exception:
                stop(proc)
                reason = "it closed its output"
            said = data.decode("utf-8", "replace").strip()
            raise StartupError(f"{what} did not start: {reason} before it was ready"
                               f"{f' (it wrote: {said!r})' if said else ''}{output_of(log)}")
        data += chunk
    return data.split(b"\n", 1)[0].decode("utf-8", "replace")


def start_service(service, log, what="WebKitWebDriver", timeout=STARTUP):
    """Starts a Selenium driver service and waits until it takes connections."""
    from selenium.common.exceptions import WebDriverException
    try:
        service.start()  # waits about 30 s for it
        return
    except WebDriverException as e:
        proc = getattr(service, "process", None)
        if proc is None or proc.poll() is not None:
            status = "" if proc is None else f" (status {proc.poll()})"
            raise StartupError(f"{what} did not start: {e.msg}{status}{output_of(log)}") from None
    # Still starting: a busy machine.
    deadline = time.monotonic() + timeout
    while not service.is_connectable():
        status = service.process.poll()
        if status is not None:
            raise StartupError(f"{what} did not start: it ended with status {status}{output_of(log)}")
        if time.monotonic() > deadline:
            stop(service.process)
            raise StartupError(f"{what} did not start: no connection within {timeout} s{output_of(log)}")
        time.sleep(0.2)
