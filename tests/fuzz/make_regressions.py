#!/usr/bin/env python3
"""Writes the large regression inputs of the fuzz targets into a folder (default
build-fuzz/regressions), one sub-folder per target, next to the small ones kept
in tests/fuzz/regressions/. They are made here rather than kept in the tree."""
import os
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "build-fuzz/regressions"

# Repetition counts; every input stays small enough to replay in seconds.
LARGE = {
    # A To field of 45,000 empty-looking groups: GMime's address parser recurses once per group.
    "summary/to_groups_45000": b"To: " + b"g:" * 45000 + b"\r\n\r\n",
    # The same nesting with display names of several words ("a b:" opens a group too).
    "summary/to_spaced_groups": b"From: x@y.example\r\nTo: " + b"ct 1e9: " * 45000 + b"\r\n\r\n",
    # 20,000 nested groups: GMime's parser gets through, the walk over the parsed
    # groups (collect_mailboxes, recursive) overflows the stack of an instrumented build.
    "summary/to_groups_20000": b"To: a@b.example, " + b"t:" * 20000 + b"\r\n\r\n",
    "summary/from_groups_45000": b"From: " + b"g:" * 45000 + b"\r\nSubject: x\r\n\r\n",
    # A To field of 150,000 mailboxes without a domain ("a,a,...", 300 KB): GMime's
    # list parser takes time quadratic in their number (40 s for 100,000 without
    # the sanitizers; this one runs past the replay's time-out of 60 s with them).
    "summary/to_domainless_mailboxes": b"To: " + b"a," * 150000 + b"\r\n\r\n",
    # Unclosed comments, each after a word or an address (78 KB): GMime's list parser
    # reads on to the end of the field at every comma (2 s and more for one summary).
    "summary/from_unclosed_comments": b"From: " + b"a (x, " * 13000 + b"\r\nSubject: s\r\n\r\n",
    "summary/to_unclosed_comments": b"To: " + b"a@b.example (x, " * 4800 + b"\r\n\r\n",
    "summary/mbox_unclosed_comments": b"From a@b.example Mon Jun  3 12:00:00 2024\r\nFrom: "
    + b"a (x, " * 13000 + b"\r\n\r\n",
    # An angle bracket that never closes before 38,000 commas.
    "summary/from_unclosed_angle": b"From: <" + b"a," * 38000 + b"\r\n\r\n",
    # 100,000 empty pieces: each once cost a parser of its own.
    "summary/from_empty_pieces": b"From: " + b"," * 100000 + b"\r\nTo: " + b", " * 50000 + b"x@y.example\r\n\r\n",
    # Thousands of addresses, of To fields and of From fields without an address.
    "summary/to_many_addresses": b"To: " + b"someone@mail.example, " * 5000 + b"\r\n\r\n",
    "summary/to_many_fields": b"To: a@b.example\r\n" * 5000 + b"\r\n",
    "summary/from_many_fields": b"From: x (\r\n" * 8000 + b"\r\n",
    # 200,000 '[' as an argument value and in an unknown key of the accounts file.
    "json_reader/deep_argument_value": b'{"email":' + b"[" * 200000,
    "json_reader/deep_unknown_key_accounts": b'[{"x":' + b"[" * 200000,
    "json_reader/deep_objects": b'{"x":' + b'{"a":' * 100000,
    "dispatch_args/deep_argument_value": b'{"email":' + b"[" * 200000,
    "dispatch_args/deep_save_account_input": b'{"input":{"signature":' + b"[" * 200000,
    # One FETCH of 2.1 M tiny atoms and one of 2.1 M empty lists (4 and 6 MiB on the
    # wire, well over 128 MiB in memory); empty literals keep each line under the
    # reader's line limit.
    "imap_reader/fetch_tiny_atoms": b"* 1 FETCH (" + (b"a " * (1 << 16) + b"{0}\r\n") * 32 + b")\r\n",
    "imap_reader/fetch_empty_lists": b"* 1 FETCH (" + (b"() " * (1 << 16) + b"{0}\r\n") * 32 + b")\r\n",
    # A UIDL reply one entry over the client's cap of 500,000 (2.5 MB).
    "pop3_reply/uidl_over_the_cap": b"+OK\r\n" + b"1 a\r\n" * 500001 + b".\r\n",
    # One picture shown by 2,000 img elements: what its data: addresses add is bounded.
    "message_view/cid_pictures": b"From: a@b.test\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\n"
    b"Content-Type: text/html\r\n\r\n" + b'<img src="cid:p@x">' * 2000 + b"\r\n--r\r\n"
    b"Content-Type: image/png\r\nContent-ID: <p@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    + b"QUJD" * 19 * 1400 + b"\r\n--r--\r\n",
    # 5 MiB of 0x01 as a plain body: U+FFFD each, cut at the view's bound.
    "message_view/control_bytes": b"From: a@b.test\r\nContent-Type: text/plain\r\n\r\n" + b"\x01" * (5 << 20),
    # A million header lines (6 MB), in the message's header and in a part's: counted
    # and cut down before GMime keeps an object for each.
    "message_view/header_lines": b"From: a@b.test\r\n" + b"A: b\r\n" * 1000000 + b"Subject: s\r\n\r\nbody",
    "message_view/part_header_lines": b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
    + b"A: b\r\n" * 1000000 + b"\r\nx\r\n--b--\r\n",
    # HTML nested 100,000 deep: shown as its text, not refused.
    "message_view/deep_html": b"From: a@b.test\r\nContent-Type: text/html\r\n\r\n" + b"<div>" * 100000 + b"x",
}

for name, data in LARGE.items():
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                continue
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)
