"""SMTP peer of the e-mail tests: aiosmtpd on a free loopback port.

STARTTLS is offered with a certificate for 127.0.0.1 and localhost from a test
CA made here with openssl (<dir>/ca.pem); AUTH PLAIN is offered with and
without TLS and accepts one user. Each message goes to <dir>/mail-<n>.eml;
<dir>/events holds one line per event ("auth <login>", "starttls",
"message <n> tls=<0|1> from=<addr> to=<addr>", "quit"). A recipient beginning
"reject" is refused at the end of the data (554); one beginning "stall" is
never answered there.
"""

import argparse
import asyncio
import os
import ssl
import subprocess

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--ready-fd", type=int, required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
args = parser.parse_args()

d = args.dir
events = open(os.path.join(d, "events"), "a", buffering=1)


def openssl(*a):
    subprocess.run(["openssl", *a], check=True, cwd=d, capture_output=True)


ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=kor test CA")
openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
with open(os.path.join(d, "san.cnf"), "w") as f:
    f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.cnf")
tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode(errors="replace")
    events.write("auth %s %s\n" % (mechanism, login))
    ok = auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
    return AuthResult(success=ok, handled=False)


count = 0


class Handler:
    async def handle_DATA(self, server, session, envelope):
        global count
        to = envelope.rcpt_tos[0]
        if to.startswith("stall"):
            await asyncio.Event().wait()
        if to.startswith("reject"):
            return "554 5.6.0 Message rejected"
        count += 1
        with open(os.path.join(d, "mail-%d.eml" % count), "wb") as f:
            f.write(envelope.original_content)
        events.write("message %d tls=%d from=%s to=%s\n" % (
            count, 1 if session.ssl else 0, envelope.mail_from, ",".join(envelope.rcpt_tos)))
        return "250 OK"


class Server(SMTP):
    async def smtp_STARTTLS(self, arg):
        events.write("starttls\n")
        return await super().smtp_STARTTLS(arg)

    async def smtp_QUIT(self, arg):
        events.write("quit\n")
        return await super().smtp_QUIT(arg)


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: Server(Handler(), tls_context=tls, require_starttls=False,
                       auth_require_tls=False, authenticator=authenticator,
                       hostname="kor-test"),
        "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    os.write(args.ready_fd, ("ready %d\n" % port).encode())
    os.close(args.ready_fd)
    await asyncio.Event().wait()


asyncio.run(main())
