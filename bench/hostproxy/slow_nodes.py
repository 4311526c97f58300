"""HTTP CONNECT nodes that take a fixed time to answer, one listener per delay.

    python3 slow_nodes.py 20 35 50 ...

Prints the listeners' ports as one JSON list, then serves until it is killed. Each
CONNECT waits its listener's delay (ms) before it opens the target and answers 200,
as a node that far away would; the target must be on loopback. Anything else is
answered 405 and closed."""
import asyncio
import json
import sys

LOOPBACK = ("127.0.0.1", "localhost", "::1")


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def serve(delay, reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        method, target, _ = head.split(b"\r\n", 1)[0].decode().split(" ", 2)
        host, port = target.rsplit(":", 1)
        if method != "CONNECT" or host.strip("[]") not in LOOPBACK:
            writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return writer.close()
        await asyncio.sleep(delay / 1000)
        up_reader, up_writer = await asyncio.open_connection(host.strip("[]"), int(port))
    except (OSError, ValueError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError):
        return writer.close()
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main(delays):
    servers = [await asyncio.start_server(lambda r, w, d=d: serve(d, r, w), "127.0.0.1", 0, backlog=256)
               for d in delays]
    print(json.dumps([s.sockets[0].getsockname()[1] for s in servers]), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main([int(a) for a in sys.argv[1:]]))
