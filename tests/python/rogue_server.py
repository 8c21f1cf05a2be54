"""A loopback HTTP/1.1 server that hands out a token and answers every other
request with a coroutine of the test's choosing, which writes whatever bytes it
likes: the faults the stand-in server cannot produce (a head cut short, a
status line that is not one, megabytes of header, an endless gzip body)."""

import asyncio

TOKEN_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
                b'{"token":"t"}')


class MisbehavingServer:
    """Serves `/api/auth/token` properly and every other request with
    `answer(writer)`. A connection ends when `answer` returns (the server then
    closes it) or when the client goes away."""

    def __init__(self, answer):
        self.answer = answer
        self.data_requests = 0
        self.closed_by_client = 0  # connections that ended while the server still had them
        self._tasks = set()

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.url = "http://127.0.0.1:%d" % self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc_info):
        self._server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()

    async def _serve(self, reader, writer):
        self._tasks.add(asyncio.current_task())
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                target = head.split(b" ", 2)[1]
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                await reader.readexactly(length)
                if target == b"/api/auth/token":
                    writer.write(TOKEN_ANSWER)
                    continue
                self.data_requests += 1
                await self.answer(writer)
                await writer.drain()
                return
        except (asyncio.IncompleteReadError, ConnectionError):
            self.closed_by_client += 1
        except asyncio.CancelledError:
            pass  # the server is closing; ending quietly keeps asyncio from reporting it
        finally:
            self._tasks.discard(asyncio.current_task())
            writer.close()
