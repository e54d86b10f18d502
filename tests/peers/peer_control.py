"""What the Python test peers share: reading relayed ICE candidates into aiortc, and the control
socket through which a C++ test drives a peer (one JSON request per line, one JSON reply each)."""

import asyncio
import json

from aiortc.sdp import candidate_from_sdp


def offer_mids(sdp):
    """The media section ids of an SDP, in order."""
    return [line[6:].strip() for line in sdp.splitlines() if line.startswith("a=mid:")]


def candidate_from_init(init, mids):
    """An aiortc candidate from an RTCIceCandidateInit object, or None for one that aioice cannot
    use here (it speaks UDP over IPv4 only) or an empty end-of-candidates entry. Raises on a
    malformed candidate line."""
    text = init.get("candidate") or ""
    if text.startswith("candidate:"):
        text = text[len("candidate:"):]
    if not text:
        return None
    candidate = candidate_from_sdp(text)
    if candidate.protocol.lower() != "udp" or ":" in candidate.ip:
        return None
    index = init.get("sdpMLineIndex") or 0
    candidate.sdpMid = init.get("sdpMid") or (mids[index] if index < len(mids) else None)
    candidate.sdpMLineIndex = index
    return candidate


async def serve_requests(reader, writer, handle, done):
    """Answers each request line with handle(request) until the test hangs up or sends
    {"cmd": "quit"}, which sets `done`. A request that raises gets an error reply, on which the
    test fails, and so does one that `handle` does not know (it returns None)."""
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            request = json.loads(line)
            if request.get("cmd") == "quit":
                done.set()
                reply = {"ok": True}
            else:
                reply = await handle(request)
                if reply is None:
                    reply = {"ok": False, "error": f"unknown command {request.get('cmd')!r}"}
        except Exception as error:
            reply = {"ok": False, "error": f"{type(error).__name__}: {error}"}
        writer.write((json.dumps(reply) + "\n").encode())
        await writer.drain()
        if done.is_set():
            break


def run_control_socket(path, serve):
    """Listens on the Unix socket `path`, serving each connection with serve(reader, writer,
    done); prints READY once listening and returns when `done` is set."""
    async def main():
        done = asyncio.Event()
        server = await asyncio.start_unix_server(
            lambda r, w: serve(r, w, done), path=path, limit=16 * 1024 * 1024)
        print("READY", flush=True)
        async with server:
            await done.wait()

    asyncio.run(main())
