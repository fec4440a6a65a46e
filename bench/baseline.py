#!/usr/bin/python3
"""The Python baselines of bench_send, bench_open and bench_attachments: none of
Quillery's own code, Debian's python3 and its standard library only.

A worker that the benchmark starts once and drives through its standard input, one
request a line (fields separated by tabs), one answer a line ("ok" and figures, or
"error" and the text). It keeps one IMAP connection over implicit TLS, signed in and
with a folder selected once asked for, spoken over a plain ssl socket: a command
out, its reply in, each literal read straight into a buffer of its announced size.

  login HOST PORT USER PASSWORD   signs the kept connection in
  command TEXT                    runs one command on it (setup, untimed)
  append FOLDER FILE FLAGS        APPENDs a file's bytes (setup, untimed)
  fetch FOLDER UID                UID FETCH (UID BODY[]) on the kept connection, the
                                  folder selected by the first one; answers the
                                  seconds and the bytes
  fresh FOLDER UID                the same on a new connection: connect, TLS
                                  handshake, greeting, LOGIN, SELECT, UID FETCH
                                  (its LOGOUT after the timing); seconds, bytes
  send HOST PORT FROM TO FILE     smtplib over implicit TLS (connect, handshake,
                                  EHLO, AUTH, MAIL, RCPT, DATA with smtplib's own
                                  dot-stuffing, QUIT), then APPEND of the same bytes
                                  to "Sent" with \\Seen on the kept connection;
                                  answers the seconds of the two
  saveall FOLDER UID DIR HOW      fetch as above, then every part with a file name
                                  decoded and written to a new file in DIR; HOW
                                  "email": the message parsed by the email package,
                                  "split": cut at its top boundary, each part's
                                  file name found by a pattern and its Base64
                                  decoded by binascii (the floor, no MIME parser);
                                  answers the seconds and the files
The bytes of the file that send is given are read before its timing."""
import binascii
import email
import mmap
import os
import re
import smtplib
import socket
import ssl
import sys
import time

LITERAL = re.compile(rb"\{(\d+)\}$")
BOUNDARY = re.compile(rb'boundary="?([^";\r\n]+)"?', re.I)
FILENAME = re.compile(rb'filename="([^"]+)"', re.I)


def parts_by_email(data):
    for part in email.message_from_bytes(bytes(data)).walk():
        name = part.get_filename()
        if name and not part.is_multipart():
            yield name, part.get_payload(decode=True)


def parts_by_split(data):
    data = bytes(data)
    head_end = data.index(b"\r\n\r\n")
    delimiter = b"\r\n--" + BOUNDARY.search(data, 0, head_end).group(1)
    for part in data[head_end:].split(delimiter)[1:]:
        if part.startswith(b"--"):
            break
        part_head, _, body = part.partition(b"\r\n\r\n")
        name = FILENAME.search(part_head)
        if name:
            yield name.group(1).decode(), binascii.a2b_base64(body)


class Imap:
    """One IMAP connection over implicit TLS; commands and replies, nothing more."""

    def __init__(self, host, port, user, password):
        self.host, self.port, self.user, self.password = host, int(port), user, password
        context = ssl.create_default_context()  # honours SSL_CERT_FILE (the fixtures' CA)
        raw = socket.create_connection((host, self.port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = context.wrap_socket(raw, server_hostname=host)
        self.buf = bytearray()
        self.counter = 0
        self.selected = None
        self.line()  # the greeting
        self.command(f'LOGIN "{user}" "{password}"')

    def fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("the server closed the connection")
        self.buf += chunk

    def line(self):
        start = 0
        while True:
            at = self.buf.find(b"\r\n", start)
            if at >= 0:
                text = bytes(self.buf[:at])
                del self.buf[:at + 2]
                return text
            start = max(0, len(self.buf) - 1)
            self.fill()

    def literal(self, size):
        # A large literal goes into an anonymous mapping, whose pages are made as
        # the bytes arrive (as a C++ string's reserve does), not zeroed first.
        out = mmap.mmap(-1, size) if size >= 1 << 20 else bytearray(size)
        view = memoryview(out)
        have = min(size, len(self.buf))
        view[:have] = self.buf[:have]
        del self.buf[:have]
        while have < size:
            got = self.sock.recv_into(view[have:], size - have)
            if not got:
                raise EOFError("the server closed the connection in a literal")
            have += got
        return out

    def command(self, text, data=None):
        """Runs one command (with `data` as a synchronizing literal at its end);
        answers the literals of its reply."""
        self.counter += 1
        tag = f"P{self.counter:04}".encode()
        if data is None:
            self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            self.sock.sendall(tag + b" " + text.encode() + f" {{{len(data)}}}\r\n".encode())
            go = self.line()
            if not go.startswith(b"+"):
                raise RuntimeError("no continuation: " + go.decode(errors="replace"))
            self.sock.sendall(data)
            self.sock.sendall(b"\r\n")
        literals = []
        while True:
            text_line = self.line()
            found = LITERAL.search(text_line)
            if found:
                literals.append(self.literal(int(found.group(1))))
                continue
            if text_line.startswith(tag + b" "):
                if not text_line[len(tag) + 1:].startswith(b"OK"):
                    raise RuntimeError(text_line.decode(errors="replace"))
                return literals

    def select(self, folder):
        if self.selected != folder:
            self.command(f'SELECT "{folder}"')
            self.selected = folder

    def fetch(self, folder, uid):
        self.select(folder)
        literals = self.command(f"UID FETCH {uid} (UID BODY[])")
        if len(literals) != 1:
            raise RuntimeError(f"UID FETCH {uid} answered {len(literals)} literals")
        return literals[0]

    def logout(self):
        try:
            self.command("LOGOUT")
        finally:
            self.sock.close()


def main():
    kept = None
    for request in sys.stdin:
        fields = request.rstrip("\n").split("\t")
        try:
            what, args = fields[0], fields[1:]
            if what == "login":
                kept = Imap(*args)
                answer = []
            elif what == "command":
                kept.command(args[0])
                answer = []
            elif what == "append":
                with open(args[1], "rb") as f:
                    data = f.read()
                kept.command(f'APPEND "{args[0]}" {args[2]}', data)
                answer = []
            elif what == "fetch":
                start = time.perf_counter()
                data = kept.fetch(args[0], args[1])
                answer = [time.perf_counter() - start, len(data)]
            elif what == "fresh":
                start = time.perf_counter()
                other = Imap(kept.host, kept.port, kept.user, kept.password)
                data = other.fetch(args[0], args[1])
                answer = [time.perf_counter() - start, len(data)]
                other.logout()
            elif what == "send":
                host, port, sender, rcpt, path = args
                with open(path, "rb") as f:
                    data = f.read()
                context = ssl.create_default_context()
                start = time.perf_counter()
                with smtplib.SMTP_SSL(host, int(port), context=context) as s:
                    s.login(kept.user, kept.password)
                    s.sendmail(sender, [rcpt], data)
                sent = time.perf_counter()
                kept.command('APPEND "Sent" (\\Seen)', data)
                answer = [sent - start, time.perf_counter() - sent]
            elif what == "saveall":
                folder, uid, folder_out, how = args
                parts = {"email": parts_by_email, "split": parts_by_split}[how]
                start = time.perf_counter()
                files = 0
                for name, content in parts(kept.fetch(folder, uid)):
                    with open(os.path.join(folder_out, os.path.basename(name)), "xb") as f:
                        f.write(content)
                    files += 1
                answer = [time.perf_counter() - start, files]
            else:
                raise RuntimeError("unknown request " + what)
            print("ok", *(f"{v:.6f}" if isinstance(v, float) else v for v in answer), flush=True)
        except Exception as e:  # the benchmark reports it and stops
            print("error", str(e).replace("\n", " ") or type(e).__name__, flush=True)
    if kept:
        kept.logout()


if __name__ == "__main__":
    main()
