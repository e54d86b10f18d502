#!/usr/bin/python3
"""A remote client written the way a third party would write one from docs/protocol.md: it joins
a session through the signaling server, answers the host's offer with aiortc (Debian's
python3-aiortc), reassembles the frames and collects the audio that arrive on the "frames" data
channel, and sends relay payloads for the test.

Usage: remote_client.py SOCKET_PATH OUTPUT_DIR [--address ADDRESS]

It listens on the Unix socket SOCKET_PATH, prints "READY", and serves one connection with one
JSON object per line in each direction. Requests (every reply has "ok"):
  {"cmd": "join", "url": ws-url, "session_id": id, "password": text-or-null}
      -> {"ok": true, "client_id": ..., "host_id": ...} or {"ok": false, "error": code, "message": ...}
  {"cmd": "wait_open", "timeout": seconds}       the data channel is open
  {"cmd": "relay", "payload": any}               relays the payload to the host
  {"cmd": "flood", "payload": any, "count": n, "per_second": r}
                                                 relays it n times at r a second (default 99,
                                                 just under the server's limit for one client)
  {"cmd": "state"}                               everything observed so far (see `state` below)
  {"cmd": "metrics", "reset": bool}              the figures of stream_metrics.py since the data
      channel opened or the last reset; with "reset" a new interval starts after the reply
  {"cmd": "leave"}                               leave_session, then the WebSocket is closed
  {"cmd": "quit"}
The last complete JPEG of each window is written to OUTPUT_DIR/window-<id>.jpg.

No ICE servers are used, and aioice gathers only 127.0.0.1, or ADDRESS when given (the client's
address in a network namespace of a test).
"""

import argparse
import asyncio
import json
import os
import time

import aioice.ice
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from peer_control import candidate_from_init, offer_mids, run_control_socket, serve_requests
from stream_metrics import StreamMetrics
from vantrel_wire import Audio, Frames


def wall_clock_ms():
    return time.time() * 1000


def rtpmap_names(sdp):
    """{"audio": ["opus/48000/2", ...], "video": [...]}: the a=rtpmap encodings per media kind."""
    names, kind = {}, None
    for line in sdp.splitlines():
        if line.startswith("m="):
            kind = line[2:].split(" ")[0]
        elif line.startswith("a=rtpmap:") and kind:
            names.setdefault(kind, []).append(line.split(" ", 1)[1])
    return names


class Client:
    def __init__(self, out_dir):
        self.ws = None
        self.client_id = None
        self.host_id = None
        self.session_id = None
        self.pc = None
        self.channel = None
        self.channel_open = asyncio.Event()
        self.registered = asyncio.Event()
        self.join_error = None
        self.frames = Frames(out_dir)
        self.audio = Audio()
        self.metrics = StreamMetrics(wall_clock_ms())
        self.out_dir = out_dir
        # Media mode: every track the host sends, by mid, with what arrived on it.
        self.tracks = []
        self.codecs = {}
        self.replies = []  # relay payloads from the host other than offers and candidates
        self.window_lists = []
        self.server_messages = []  # types of every server message, in order
        self.errors = []
        self.offers = 0
        self.host_candidates = 0
        # The host's offers and candidates in arrival order, with what a client checks of them.
        self.host_relays = []
        self.connection_states = []
        self.reader = None

    # --- signaling ---

    async def send(self, message):
        await self.ws.send(json.dumps(message))

    async def join(self, url, session_id, password):
        self.ws = await websockets.connect(url, max_size=4 * 1024 * 1024)
        self.reader = asyncio.ensure_future(self.read())
        await self.send({"type": "join_session", "session_id": session_id, "password": password})
        waiter = asyncio.ensure_future(self.registered.wait())
        await asyncio.wait([waiter, self.reader], timeout=20, return_when=asyncio.FIRST_COMPLETED)
        if self.registered.is_set():
            return {"ok": True, "client_id": self.client_id, "host_id": self.host_id}
        error = self.join_error or {"code": "timeout", "message": "no registration"}
        return {"ok": False, "error": error["code"], "message": error.get("message")}

    async def read(self):
        async for text in self.ws:
            if not isinstance(text, str):
                continue
            message = json.loads(text)
            kind = message.get("type")
            self.server_messages.append(kind)
            if kind == "registered":
                self.client_id = message["client_id"]
                self.session_id = message["session_id"]
            elif kind == "peer_joined":
                self.host_id = message["peer_id"]
                self.registered.set()
            elif kind == "window_list":
                self.window_lists.append(message["windows"])
            elif kind == "relay":
                await self.on_relay(message["payload"])
            elif kind == "error":
                self.join_error = {"code": message.get("code"), "message": message.get("message")}
                if not self.registered.is_set():
                    return

    async def on_relay(self, payload):
        kind = payload.get("type") if isinstance(payload, dict) else None
        if kind == "offer":
            self.offers += 1
            ufrag = next((line[12:].strip() for line in payload["sdp"].splitlines()
                          if line.startswith("a=ice-ufrag:")), None)
            self.host_relays.append({"type": "offer", "keys": list(payload), "ufrag": ufrag})
            # The codecs of the latest offer and of the answer to it, per media kind.
            self.codecs = {"offer": rtpmap_names(payload["sdp"])}
            await self.answer(payload["sdp"])
        elif kind == "ice":
            self.host_candidates += 1
            candidate = payload.get("candidate")
            self.host_relays.append({
                "type": "ice", "keys": list(payload),
                "candidate_keys": list(candidate) if isinstance(candidate, dict) else None,
                "ufrag": candidate.get("usernameFragment") if isinstance(candidate, dict) else None})
            await self.add_host_candidate(payload["candidate"])
        else:
            self.replies.append(payload)

    # --- WebRTC ---

    async def answer(self, sdp):
        if self.pc is None:
            self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

            @self.pc.on("datachannel")
            def on_datachannel(channel):
                self.channel = channel
                channel.on("message", self.on_message)
                # aiortc hands over a channel that is already open.
                self.channel_open.set()
                self.metrics.reset(wall_clock_ms())

            @self.pc.on("track")
            def on_track(track):
                mid = next((t.mid for t in self.pc.getTransceivers() if t.receiver.track is track), None)
                entry = {"kind": track.kind, "mid": mid, "frames": 0, "ended": False}
                self.tracks.append(entry)
                asyncio.ensure_future(self.consume(track, entry))

            @self.pc.on("connectionstatechange")
            def on_state():
                self.connection_states.append(self.pc.connectionState)

        self.mids = offer_mids(sdp)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        self.codecs["answer"] = rtpmap_names(self.pc.localDescription.sdp)
        await self.send({"type": "relay", "to": self.host_id,
                         "payload": {"type": "answer", "sdp": self.pc.localDescription.sdp}})

    async def consume(self, track, entry):
        """Decodes a media track: video frames are counted and the newest is kept as a PPM
        file (media-<mid>.ppm), audio is counted with its format and peak level."""
        from aiortc.mediastreams import MediaStreamError
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                entry["ended"] = True
                return
            entry["frames"] += 1
            if track.kind == "video":
                entry["width"], entry["height"] = frame.width, frame.height
                pixels = frame.to_ndarray(format="rgb24")
                path = f"{self.out_dir}/media-{entry['mid']}.ppm"
                with open(path + ".part", "wb") as out:
                    out.write(f"P6 {frame.width} {frame.height} 255\n".encode() + pixels.tobytes())
                os.replace(path + ".part", path)
            else:
                samples = frame.to_ndarray()
                entry["sample_rate"] = frame.sample_rate
                entry["channels"] = len(frame.layout.channels)
                peak = int(abs(samples).max()) if samples.size else 0
                entry["peak"] = max(entry.get("peak", 0), peak)

    async def add_host_candidate(self, init):
        if self.pc is None:
            return
        try:
            candidate = candidate_from_init(init, self.mids)
        except Exception as error:
            self.errors.append(f"candidate: {error}")
            return
        if candidate is None:
            return
        try:
            await self.pc.addIceCandidate(candidate)
        except Exception as error:
            self.errors.append(f"addIceCandidate: {error}")

    def on_message(self, message):
        if isinstance(message, bytes):
            self.metrics.on_message(message, wall_clock_ms())
        if isinstance(message, str) or not message:
            self.errors.append("unexpected text message")
        elif message[0] == 1:
            self.frames.on_chunk(message)
        elif message[0] == 2:
            self.audio.on_block(message)
        else:
            self.errors.append(f"unknown message type {message[0]}")

    # --- control ---

    def state(self):
        return {
            "ok": True,
            "client_id": self.client_id,
            "host_id": self.host_id,
            "session_id": self.session_id,
            "channel_open": self.channel_open.is_set(),
            "offers": self.offers,
            "host_candidates": self.host_candidates,
            "host_relays": self.host_relays[:50],
            "windows": {str(k): v for k, v in self.frames.windows.items()},
            "frame_errors": self.frames.errors[:20],
            "audio": {
                "blocks": self.audio.blocks,
                "sizes": sorted(self.audio.sizes),
                "frames": sorted(self.audio.frames),
                "positions": self.audio.positions[:200],
                "frequency": self.audio.frequency(),
                "peak": self.audio.peak(),
            },
            "replies": self.replies,
            "window_lists": self.window_lists,
            "server_messages": self.server_messages,
            "connection_states": self.connection_states,
            "tracks": self.tracks,
            "codecs": self.codecs,
            "errors": self.errors[:20],
        }


async def serve(reader, writer, done, out_dir):
    client = Client(out_dir)

    async def handle(request):
        cmd = request.get("cmd")
        if cmd == "join":
            return await client.join(request["url"], request["session_id"], request.get("password"))
        if cmd == "wait_open":
            try:
                await asyncio.wait_for(client.channel_open.wait(), request.get("timeout", 30))
                return {"ok": True}
            except asyncio.TimeoutError:
                return {"ok": False, "error": "data channel did not open"}
        if cmd == "relay":
            await client.send({"type": "relay", "to": client.host_id, "payload": request["payload"]})
            return {"ok": True}
        if cmd == "flood":
            message = {"type": "relay", "to": client.host_id, "payload": request["payload"]}
            interval = 1.0 / request.get("per_second", 99)
            start = asyncio.get_running_loop().time()
            for i in range(request["count"]):
                delay = start + i * interval - asyncio.get_running_loop().time()
                if delay > 0:
                    await asyncio.sleep(delay)
                await client.send(message)
            return {"ok": True}
        if cmd == "state":
            return client.state()
        if cmd == "metrics":
            now = wall_clock_ms()
            reply = {"ok": True, **client.metrics.report(now)}
            if request.get("reset"):
                client.metrics.reset(now)
            return reply
        if cmd == "leave":
            await client.send({"type": "leave_session"})
            await client.ws.close()
            return {"ok": True}
        return None

    try:
        await serve_requests(reader, writer, handle, done)
    finally:
        if client.pc is not None:
            await client.pc.close()
        if client.ws is not None:
            await client.ws.close()
        done.set()


if __name__ == "__main__":
    arguments = argparse.ArgumentParser()
    arguments.add_argument("socket")
    arguments.add_argument("out_dir")
    arguments.add_argument("--address", default="127.0.0.1")
    options = arguments.parse_args()
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [options.address]
    run_control_socket(options.socket, lambda r, w, done: serve(r, w, done, options.out_dir))
