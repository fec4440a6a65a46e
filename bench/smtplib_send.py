#!/usr/bin/python3
"""The baseline of bench_send: Python's smtplib sends a message file over implicit TLS.

Usage: smtplib_send.py HOST PORT LOGIN PASSWORD FROM TO FILE
Reads the file first, then times connecting, the TLS handshake, EHLO, AUTH, MAIL,
RCPT, DATA (smtplib's own dot-stuffing) and QUIT; prints the seconds on one line."""
import smtplib, ssl, sys, time

def main():
    host, port, login, password, sender, rcpt, path = sys.argv[1:8]
    with open(path, "rb") as f:
        data = f.read()
    context = ssl.create_default_context()  # honours SSL_CERT_FILE (the fixtures' CA)
    start = time.perf_counter()
    with smtplib.SMTP_SSL(host, int(port), context=context) as s:
        s.login(login, password)
        s.sendmail(sender, [rcpt], data)
    print(f"{time.perf_counter() - start:.6f}")

if __name__ == "__main__":
    main()
