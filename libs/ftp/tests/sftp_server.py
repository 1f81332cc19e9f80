"""SFTP peer of the upload tests: asyncssh on a free loopback port.

One user with a password; the SFTP root is <dir>/root. The host key is a fresh
Ed25519 key; the ready line carries, after the port, the public key of another
fresh key ("ssh-ed25519 AAAA...") for tests of a changed host key. Opening a
file whose name holds "stall" is never answered. With --write-delay, every
write request waits that many seconds, one after another: a slow link that
still makes progress.
"""

import argparse
import asyncio
import os

import asyncssh

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--ready-fd", type=int, required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--write-delay", type=float, default=0)
args = parser.parse_args()

root = os.path.join(args.dir, "root")
os.makedirs(root, exist_ok=True)


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == args.user and password == args.password


class Files(asyncssh.SFTPServer):
    def __init__(self, chan):
        super().__init__(chan, chroot=root)

    async def open(self, path, pflags, attrs):
        if b"stall" in path:
            await asyncio.Event().wait()
        return super().open(path, pflags, attrs)

    async def write(self, file_obj, offset, data):
        if args.write_delay > 0:
            async with write_lock:
                await asyncio.sleep(args.write_delay)
        return super().write(file_obj, offset, data)


write_lock = None


async def main():
    global write_lock
    write_lock = asyncio.Lock()
    key = asyncssh.generate_private_key("ssh-ed25519")
    other = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.listen(
        "127.0.0.1", 0, server_host_keys=[key], server_factory=Server,
        sftp_factory=Files, allow_scp=False)
    port = server.sockets[0].getsockname()[1]
    other_pub = other.export_public_key("openssh").decode().split()
    os.write(args.ready_fd, ("ready %d %s %s\n" % (port, other_pub[0], other_pub[1])).encode())
    os.close(args.ready_fd)
    await asyncio.Event().wait()


asyncio.run(main())
