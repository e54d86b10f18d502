#!/usr/bin/env python3
"""A VideoRoom subscriber for the tests, written against Janus' own API (python3-aiortc and
python3-websockets): it joins a room with its pin, subscribes to every stream of one publisher,
decodes what arrives and counts it. Usage: janus_subscriber.py SOCKET_PATH

It listens on the Unix socket SOCKET_PATH, prints "READY" on standard output, and then serves
one JSON request per line:
  {"cmd": "info", "url": ...}                         -> {"plugins": [...], "transports": [...]}
  {"cmd": "create_room", "url": ..., "admin_key": ...} -> {"room": id}; Janus' refusal as an
                                                          error reply ("error_code": N)
  {"cmd": "subscribe", "url", "room", "pin", "feed"}  -> {"streams": [{"mid", "type"}, ...]}
      (again: a fresh subscription to the feed's current streams)
  {"cmd": "stats"} -> {"video": {mid: {"frames", "width", "height"}}, "audio": {mid:
                       {"frames", "channels", "sample_rate"}}}
  {"cmd": "try_publish", "url", "room", "pin"} -> {"published": bool, "error": text}:
      joins as a publisher and offers a video track of its own
  {"cmd": "quit"}
"""

import asyncio
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import VideoStreamTrack

from janus_api import JanusError, JanusSession
from peer_control import run_control_socket, serve_requests


class Subscription:
    def __init__(self):
        self.session = None
        self.pc = None
        self.video = {}
        self.audio = {}
        self.tasks = []

    async def open(self, url, room, pin, feed):
        self.session = await JanusSession.open(url)
        handle = await self.session.attach()
        body = {"request": "join", "ptype": "subscriber", "room": room, "pin": pin,
                "streams": [{"feed": feed}]}
        data, jsep = await self.session.message(handle, body)
        if jsep is None:
            raise RuntimeError(f"no offer from Janus: {data}")
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @self.pc.on("track")
        def on_track(track):
            mid = self.mid_of(track)
            self.tasks.append(asyncio.ensure_future(self.consume(track, mid)))

        await self.pc.setRemoteDescription(RTCSessionDescription(jsep["sdp"], jsep["type"]))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        await self.session.message(handle, {"request": "start", "room": room},
                                   jsep={"type": "answer", "sdp": self.pc.localDescription.sdp})
        return [{"mid": s.get("mid"), "type": s.get("type"), "feed_mid": s.get("feed_mid")}
                for s in data.get("streams", [])]

    def mid_of(self, track):
        for transceiver in self.pc.getTransceivers():
            if transceiver.receiver.track is track:
                return transceiver.mid
        return str(id(track))

    async def consume(self, track, mid):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            if track.kind == "video":
                entry = self.video.setdefault(mid, {"frames": 0})
                entry.update(frames=entry["frames"] + 1, width=frame.width, height=frame.height)
            else:
                entry = self.audio.setdefault(mid, {"frames": 0})
                entry.update(frames=entry["frames"] + 1, channels=len(frame.layout.channels),
                             sample_rate=frame.sample_rate)

    async def close(self):
        for task in self.tasks:
            task.cancel()
        if self.pc:
            await self.pc.close()
        if self.session:
            await self.session.close()


async def try_publish(url, room, pin):
    session = await JanusSession.open(url)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        handle = await session.attach()
        await session.message(handle, {"request": "join", "ptype": "publisher", "room": room,
                                       "pin": pin})
        pc.addTrack(VideoStreamTrack())
        await pc.setLocalDescription(await pc.createOffer())
        offer = {"type": "offer", "sdp": pc.localDescription.sdp}
        _, jsep = await session.message(handle, {"request": "publish"}, jsep=offer)
        return {"published": jsep is not None, "error": None}
    except JanusError as error:
        return {"published": False, "error": str(error), "error_code": error.code}
    finally:
        await pc.close()
        await session.close()


async def serve(reader, writer, done):
    state = {"subscription": None}

    async def handle(request):
        cmd = request.get("cmd")
        if cmd == "info":
            session = await JanusSession.open(request["url"])
            try:
                reply = await session.call({"janus": "info"})
            finally:
                await session.close()
            return {"ok": True, "plugins": sorted(reply.get("plugins", {})),
                    "transports": sorted(reply.get("transports", {}))}
        if cmd == "create_room":
            session = await JanusSession.open(request["url"])
            try:
                handle = await session.attach()
                body = {"request": "create"}
                if request.get("admin_key") is not None:
                    body["admin_key"] = request["admin_key"]
                data, _ = await session.message(handle, body)
                return {"ok": True, "room": data.get("room")}
            except JanusError as error:
                return {"ok": False, "error": str(error), "error_code": error.code}
            finally:
                await session.close()
        if cmd == "subscribe":
            if state["subscription"]:
                await state["subscription"].close()
            state["subscription"] = Subscription()
            streams = await state["subscription"].open(request["url"], request["room"],
                                                       request["pin"], request["feed"])
            return {"ok": True, "streams": streams}
        if cmd == "stats":
            subscription = state["subscription"]
            return {"ok": True, "video": subscription.video if subscription else {},
                    "audio": subscription.audio if subscription else {}}
        if cmd == "try_publish":
            result = await try_publish(request["url"], request["room"], request["pin"])
            return dict(result, ok=True)
        return None

    try:
        await serve_requests(reader, writer, handle, done)
    finally:
        if state["subscription"]:
            await state["subscription"].close()
        done.set()


if __name__ == "__main__":
    run_control_socket(sys.argv[1], serve)
