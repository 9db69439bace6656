#!/usr/bin/env python3
"""A real SMTP server for tests (aiosmtpd): stores each message it accepts in a folder, one file per
message (envelope sender, recipients, a blank line, then the message as received). Recipients whose
address starts with "reject" are refused with 550. With a certificate and its key it offers
STARTTLS and takes no mail before it. Usage: smtp_sink.py PORT FOLDER [CERT KEY]"""
import itertools
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = itertools.count()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(self.count)
        tmp = os.path.join(self.folder, f"{n:04d}.tmp")
        with open(tmp, "wb") as f:
            head = "\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n\n"
            f.write(head.encode() + envelope.original_content)
        os.rename(tmp, os.path.join(self.folder, f"{n:04d}.eml"))
        return "250 OK"


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    tls = {}
    if len(sys.argv) > 4:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        tls = {"tls_context": context, "require_starttls": True}
    controller = Controller(Sink(folder), hostname="127.0.0.1", port=port, **tls)
    controller.start()
    print("smtp sink ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
