# A WHIP and WHEP endpoint of aiortc and aiohttp for the interop tests.
# POST /whip answers a publisher's offer and counts the video frames it
# decodes and the audio frames it receives; POST /whep answers a player's
# receive-only offer and sends MEDIA_FILE (looped) to it. Each answer has a
# Location /resource/N; DELETE there closes that connection. The counts of
# the WHIP connections are written to COUNT_FILE as "video N audio M"
# whenever they grow. Every request is logged to LOG_FILE as
# "METHOD PATH STATUS". Listens on 127.0.0.1 at PORT (0: a port the system
# gives, which the test reads from the sockets this process holds).
# With RECORD, the WHIP connections' decoded pictures are recorded in
# RECORD.frames, one line "SECONDS R G B" each: the picture's time from the
# first one and the colour at its centre; their audio as aiortc decodes it
# goes to RECORD.pcm (mono: the first channel, 16-bit little-endian, at the
# rate in RECORD.rate).
#
#   aiortc_whip.py PORT MEDIA_FILE COUNT_FILE LOG_FILE [RECORD]
import asyncio
import os
import sys

from aiohttp import web
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer

port, media_file, count_file, log_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
record = sys.argv[5] if len(sys.argv) > 5 else None
first_pts = {}
connections = {}
made = [0]
counts = {"video": 0, "audio": 0}


def log(request, status):
    with open(log_file, "a") as f:
        f.write(f"{request.method} {request.path} {status}\n")


def write_counts():
    tmp = count_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"video {counts['video']} audio {counts['audio']}\n")
    os.rename(tmp, count_file)


def keep(kind, frame):
    if kind == "video":
        picture = frame.to_ndarray(format="rgb24")
        h, w = picture.shape[0], picture.shape[1]
        r, g, b = picture[h // 2, w // 2]
        first = first_pts.setdefault(kind, frame.pts)
        seconds = float((frame.pts - first) * frame.time_base)
        with open(record + ".frames", "a") as f:
            f.write(f"{seconds:.6f} {r} {g} {b}\n")
    else:
        samples = frame.to_ndarray()
        channels = len(frame.layout.channels)
        mono = samples[0] if frame.format.is_planar else samples[0][::channels]
        with open(record + ".pcm", "ab") as f:
            f.write(mono.astype("<i2").tobytes())
        with open(record + ".rate", "w") as f:
            f.write(str(frame.sample_rate))


async def consume(track):
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        if record:
            keep(track.kind, frame)
        counts[track.kind] += 1
        write_counts()


async def answer(request, publish):
    offer = await request.text()
    pc = RTCPeerConnection()
    made[0] += 1
    n = made[0]
    connections[n] = pc
    if publish:
        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(consume(track))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    if not publish:
        player = MediaPlayer(media_file, loop=True)
        for t in pc.getTransceivers():
            source = player.video if t.kind == "video" else player.audio
            if source is not None:
                pc.addTrack(source)
    await pc.setLocalDescription(await pc.createAnswer())
    log(request, 201)
    return web.Response(status=201, text=pc.localDescription.sdp,
                        headers={"Content-Type": "application/sdp", "Location": f"/resource/{n}"})


async def whip(request):
    return await answer(request, True)


async def whep(request):
    return await answer(request, False)


async def delete(request):
    n = int(request.match_info["n"])
    pc = connections.pop(n, None)
    log(request, 200 if pc else 404)
    if pc is None:
        return web.Response(status=404)
    await pc.close()
    return web.Response(status=200)


app = web.Application()
app.router.add_post("/whip", whip)
app.router.add_post("/whep", whep)
app.router.add_delete("/resource/{n}", delete)
web.run_app(app, host="127.0.0.1", port=port, print=None)
