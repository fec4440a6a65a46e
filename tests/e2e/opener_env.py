"""What the window tests give the program so that nothing real ever opens.

install_recorder(env) makes a desktop entry that records its arguments and sets it
as the default program for web, mail and phone addresses, for folders, files and
every other scheme the tests send, so that GIO's default handler launches it and
the test can read what would have been opened. private_bus(folder) runs a D-Bus
session bus that activates no services; file_manager(bus, record) puts a file
manager (org.freedesktop.FileManager1) on it that records its calls.
"""

import json
import os
import subprocess
import sys

from startup import first_line

RECORDED_TYPES = [
    "x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "x-scheme-handler/tel",
    "x-scheme-handler/javascript", "x-scheme-handler/data", "x-scheme-handler/file", "x-scheme-handler/ftp",
    "x-scheme-handler/about", "x-scheme-handler/vbscript", "x-scheme-handler/blob",
    "inode/directory", "text/plain", "text/html", "application/pdf", "application/octet-stream",
]

RECORDER = """#!/usr/bin/python3
import json, sys
with open(%r, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def install_recorder(env, folder):
    """Points GIO's default programs (through env's XDG folders) at the recorder.
    Returns the file into which each launch writes one JSON line: its arguments."""
    record = os.path.join(folder, "launched.jsonl")
    script = os.path.join(folder, "record.py")
    with open(script, "w") as f:
        f.write(RECORDER % record)
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "quillery-test-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                f"Exec=/usr/bin/python3 {script} %u\nMimeType={';'.join(RECORDED_TYPES)};\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for t in RECORDED_TYPES:
            f.write(f"{t}=quillery-test-recorder.desktop\n")
    # The Downloads folder, as the desktop names it.
    downloads = os.path.join(env["HOME"], "Downloads")
    os.makedirs(downloads, exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    env.pop("BROWSER", None)
    return record


def launched(record):
    """The launches recorded so far, each the list of its arguments."""
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [json.loads(line) for line in f if line.strip()]


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def private_bus(folder):
    """A session bus of the test's own, with no activatable services: nothing the
    system has installed can answer on it. Returns (process, address)."""
    config = os.path.join(folder, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG % folder)
    log = os.path.join(folder, "bus.log")
    with open(log, "wb") as err:
        proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    address = first_line(proc.stdout, proc, "the private D-Bus session", log).strip()
    if not address:
        proc.kill()
        raise RuntimeError("the private D-Bus session did not start")
    return proc, address


FILE_MANAGER_XML = """<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>"""


def serve_file_manager(record):
    """Runs until killed: owns org.freedesktop.FileManager1 on the session bus and
    writes each call as one JSON line [method, arguments]."""
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML)
    loop = GLib.MainLoop()

    def on_call(conn, sender, path, interface, method, params, invocation):
        with open(record, "a") as f:
            f.write(json.dumps([method, params.unpack()]) + "\n")
        invocation.return_value(None)

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: loop.quit())
    loop.run()


def file_manager(address, record):
    """Starts the recording file manager on the bus at address; returns once it owns its name."""
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    log = record + ".log"
    with open(log, "wb") as err:
        proc = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "--file-manager", record], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    said = first_line(proc.stdout, proc, "the test file manager", log).strip()
    if said != "ready":
        proc.kill()
        raise RuntimeError(f"the test file manager did not start: it said {said!r}")
    return proc


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--file-manager":
        serve_file_manager(sys.argv[2])
