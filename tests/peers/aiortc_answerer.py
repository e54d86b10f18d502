#!/usr/bin/python3
"""An independent WebRTC peer for tests: answers the host's offers with aiortc and checks what
arrives on the "frames" data channel.

Usage: aiortc_answerer.py SOCKET_PATH

It listens on the Unix socket SOCKET_PATH, prints "READY" on standard output, and then serves one
connection with one JSON object per line in each direction. Requests:
  {"cmd": "offer", "sdp": ..., "candidates": [RTCIceCandidateInit, ...]}
      applies the offer and the host's candidates, answers: {"ok": true, "sdp": ...}
  {"cmd": "stats"}
      {"ok": true, "channel": label or null, "ordered": bool, "state": ..., "messages": n,
       "bytes": n, "sizes": [distinct sizes], "per_sender": {"0": n, ...}, "errors": [...]}
  {"cmd": "watch_frames", "dir": path}
      from now on reads the messages as the host's frame chunks and audio blocks instead of test
      messages, writing the last JPEG of each window to path/window-<id>.jpg; "stats" then also
      has "windows" and "frame_errors"
  {"cmd": "quit"}

Test messages carry a sender byte, a 4-byte big-endian sequence number per sender and a filler
whose every byte follows from those two; any gap, reordering or corrupted byte is recorded in
"errors".

Only loopback is used: no ICE servers, and aioice gathers 127.0.0.1 (it leaves loopback out on
its own).
"""

import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from peer_control import candidate_from_init, offer_mids, run_control_socket, serve_requests
from vantrel_wire import Audio, Frames

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


RAMP = bytes(range(256)) * 80


def filler(sender, seq, length):
    """Byte i of a message's filler is (seq * 31 + sender * 7 + i) mod 256."""
    start = (seq * 31 + sender * 7) & 0xFF
    return RAMP[start:start + length]


class Receiver:
    def __init__(self):
        self.channel = None
        self.messages = 0
        self.bytes = 0
        self.sizes = set()
        self.next_seq = {}
        self.errors = []
        self.frames = None  # Frames and Audio once the host's messages are watched
        self.audio = None

    def error(self, text):
        if len(self.errors) < 20:
            self.errors.append(text)

    def on_message(self, message):
        if isinstance(message, str):
            self.error("text message")
            return
        if self.frames is not None:
            self.messages += 1
            if message[:1] == b"\x01":
                self.frames.on_chunk(message)
            elif message[:1] == b"\x02":
                self.audio.on_block(message)
            return
        self.messages += 1
        self.bytes += len(message)
        self.sizes.add(len(message))
        if len(message) < 5:
            self.error(f"short message of {len(message)} bytes")
            return
        sender = message[0]
        seq = int.from_bytes(message[1:5], "big")
        expected = self.next_seq.get(sender, 0)
        if seq != expected:
            self.error(f"sender {sender}: sequence {seq}, expected {expected}")
        self.next_seq[sender] = seq + 1
        body = message[5:]
        if len(body) > len(RAMP) - 256 or body != filler(sender, seq, len(body)):
            self.error(f"sender {sender}: message {seq} corrupted")


async def serve(reader, writer, done):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    receiver = Receiver()

    @pc.on("datachannel")
    def on_datachannel(channel):
        receiver.channel = channel
        channel.on("message", receiver.on_message)

    async def handle(request):
        cmd = request.get("cmd")
        if cmd == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(request["sdp"], "offer"))
            mids = offer_mids(request["sdp"])
            for init in request.get("candidates", []):
                candidate = candidate_from_init(init, mids)
                if candidate is not None:
                    await pc.addIceCandidate(candidate)
            await pc.setLocalDescription(await pc.createAnswer())
            return {"ok": True, "sdp": pc.localDescription.sdp}
        if cmd == "stats":
            channel = receiver.channel
            return {
                "ok": True,
                "channel": channel.label if channel else None,
                "ordered": channel.ordered if channel else None,
                "state": channel.readyState if channel else None,
                "messages": receiver.messages,
                "bytes": receiver.bytes,
                "sizes": sorted(receiver.sizes),
                "per_sender": {str(k): v for k, v in receiver.next_seq.items()},
                "errors": receiver.errors,
                "windows": {str(k): v for k, v in receiver.frames.windows.items()} if receiver.frames else {},
                "frame_errors": receiver.frames.errors[:20] if receiver.frames else [],
            }
        if cmd == "watch_frames":
            receiver.frames = Frames(request["dir"])
            receiver.audio = Audio()
            return {"ok": True}
        return None

    try:
        await serve_requests(reader, writer, handle, done)
    finally:
        await pc.close()
        done.set()


if __name__ == "__main__":
    run_control_socket(sys.argv[1], serve)
