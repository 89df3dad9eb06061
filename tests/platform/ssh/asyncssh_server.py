#!/usr/bin/python3
"""asyncssh as an SSH server peer of the client tests, on loopback.

  asyncssh_server.py PORT HOST_KEY AUTHORIZED_KEYS REKEY_BYTES

Public-key login only. The exec command "cat" echoes stdin to stdout byte
for byte; anything else exits 127. REKEY_BYTES > 0 makes the server start a
re-key after that many bytes.
"""

import asyncio
import sys
import warnings

warnings.simplefilter("ignore")  # the cryptography module's deprecations

import asyncssh  # noqa: E402


async def handle(process):
    if process.command != "cat":
        process.stderr.write(b"unknown command\n")
        process.exit(127)
        return
    while True:
        data = await process.stdin.read(1 << 16)
        if not data:
            break
        process.stdout.write(data)
        await process.stdout.drain()
    process.exit(0)


async def main():
    port, host_key, authorized, rekey = sys.argv[1:5]
    options = {}
    if int(rekey) > 0:
        options["rekey_bytes"] = int(rekey)
    await asyncssh.listen(
        "127.0.0.1",
        int(port),
        server_host_keys=[host_key],
        authorized_client_keys=authorized,
        process_factory=handle,
        encoding=None,
        password_auth=False,
        kbdint_auth=False,
        **options,
    )
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
