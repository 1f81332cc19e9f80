"""FTP peer of the upload tests: pyftpdlib on a free loopback port.

One user, whose home is <dir>/home. Every command's verb goes to <dir>/commands
(one per line; the test reads which transfer mode the client chose), every
received file's path to <dir>/received. A STOR of a name holding "stall" is
never answered.
"""

import argparse
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--ready-fd", type=int, required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
args = parser.parse_args()

home = os.path.join(args.dir, "home")
os.makedirs(home, exist_ok=True)
commands = open(os.path.join(args.dir, "commands"), "a", buffering=1)
received = open(os.path.join(args.dir, "received"), "a", buffering=1)


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        commands.write(cmd + "\n")
        if cmd == "STOR" and "stall" in arg:
            return  # no reply, ever
        super().pre_process_command(line, cmd, arg)

    def on_file_received(self, path):
        received.write(os.path.relpath(path, home) + "\n")


authorizer = DummyAuthorizer()
authorizer.add_user(args.user, args.password, home, perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.timeout = 60
Handler.auth_failed_timeout = 0
server = FTPServer(("127.0.0.1", 0), Handler)
port = server.socket.getsockname()[1]
os.write(args.ready_fd, ("ready %d\n" % port).encode())
os.close(args.ready_fd)
server.serve_forever(handle_exit=False)
