"""A small client of Janus' WebSocket API (the "janus-protocol" subprotocol) for the tests: one
session, plugin handles, requests matched to their replies by transaction, a keepalive, and the
plugin's asynchronous events queued per handle."""

import asyncio
import itertools
import json

import websockets


class JanusError(Exception):
    def __init__(self, code, reason):
        super().__init__(f"{code}: {reason}")
        self.code = code
        self.reason = reason


class JanusSession:
    def __init__(self, ws):
        self.ws = ws
        self.session_id = None
        self.pending = {}
        self.events = {}  # handle id -> asyncio.Queue of plugin events
        self.counter = itertools.count(1)
        self.reader = None
        self.keepalive_task = None

    @classmethod
    async def open(cls, url):
        ws = await websockets.connect(url, subprotocols=["janus-protocol"], max_size=4 * 1024 * 1024)
        session = cls(ws)
        session.reader = asyncio.ensure_future(session.read())
        reply = await session.call({"janus": "create"})
        session.session_id = reply["data"]["id"]
        session.keepalive_task = asyncio.ensure_future(session.keepalive())
        return session

    async def read(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                kind = message.get("janus")
                transaction = message.get("transaction")
                if kind == "ack" and transaction in self.pending and self.pending[transaction][1]:
                    continue  # a plugin request: its answer follows as an event
                if transaction in self.pending:
                    future, _ = self.pending.pop(transaction)
                    if not future.done():
                        future.set_result(message)
                    continue
                handle = message.get("sender")
                if handle is not None:
                    self.events.setdefault(handle, asyncio.Queue()).put_nowait(message)
        finally:
            for future, _ in self.pending.values():
                if not future.done():
                    future.set_exception(ConnectionError("Janus closed the connection"))

    async def keepalive(self):
        while True:
            await asyncio.sleep(20)
            await self.call({"janus": "keepalive", "session_id": self.session_id})

    async def call(self, body, plugin=False, timeout=15):
        transaction = f"t{next(self.counter)}"
        body = dict(body, transaction=transaction)
        if self.session_id is not None and "session_id" not in body and body["janus"] != "info":
            body["session_id"] = self.session_id
        future = asyncio.get_running_loop().create_future()
        self.pending[transaction] = (future, plugin)
        await self.ws.send(json.dumps(body))
        reply = await asyncio.wait_for(future, timeout)
        if reply.get("janus") == "error":
            raise JanusError(reply["error"]["code"], reply["error"]["reason"])
        return reply

    async def attach(self, plugin="janus.plugin.videoroom"):
        reply = await self.call({"janus": "attach", "plugin": plugin})
        handle = reply["data"]["id"]
        self.events.setdefault(handle, asyncio.Queue())
        return handle

    async def message(self, handle, body, jsep=None):
        """A plugin request; returns (plugin data, jsep or None). Raises JanusError for an error
        of the core or of the plugin."""
        request = {"janus": "message", "handle_id": handle, "body": body}
        if jsep is not None:
            request["jsep"] = jsep
        asynchronous = body.get("request") in ("join", "publish", "configure", "start", "update",
                                               "leave", "unpublish", "switch", "pause")
        reply = await self.call(request, plugin=asynchronous)
        data = reply.get("plugindata", {}).get("data", {})
        if "error_code" in data:
            raise JanusError(data["error_code"], data.get("error"))
        return data, reply.get("jsep")

    async def trickle(self, handle, candidate):
        await self.call({"janus": "trickle", "handle_id": handle, "candidate": candidate})

    async def close(self):
        if self.keepalive_task:
            self.keepalive_task.cancel()
        try:
            if self.session_id is not None:
                await self.call({"janus": "destroy"}, timeout=3)
        except Exception:
            pass
        await self.ws.close()
        if self.reader:
            self.reader.cancel()
