# The remote WebRTC peer of the interop tests: offers to receive video and
# audio with aiortc (setup actpass, so that it becomes the DTLS server when
# the answer says active), writes the offer to a file, waits for the answer
# in a second file, then counts the video frames it decodes and the audio
# frames it receives. Prints "video N audio M" once it has at least the
# wanted number of video frames or the time is up.
#
#   aiortc_peer.py OFFER_FILE ANSWER_FILE WANTED_FRAMES SECONDS
import asyncio
import logging
import os
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


if os.environ.get("AIORTC_TRACE"):
    logging.basicConfig(level=logging.DEBUG)


async def main():
    offer_path, answer_path, wanted, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    pc = RTCPeerConnection()
    counts = {"video": 0, "audio": 0}
    done = asyncio.Event()

    async def consume(track):
        while True:
            try:
                await track.recv()
            except Exception:
                return
            counts[track.kind] += 1
            if counts["video"] >= wanted:
                done.set()

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    tmp = offer_path + ".tmp"
    with open(tmp, "w") as f:
        f.write(pc.localDescription.sdp)
    os.rename(tmp, offer_path)
    loop = asyncio.get_running_loop()
    start = loop.time()
    while not os.path.exists(answer_path):
        if loop.time() - start > seconds:
            print("video 0 audio 0 (no answer)", flush=True)
            return
        await asyncio.sleep(0.05)
    with open(answer_path) as f:
        answer = f.read()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    try:
        await asyncio.wait_for(done.wait(), seconds)
    except asyncio.TimeoutError:
        pass
    print(f"video {counts['video']} audio {counts['audio']}", flush=True)
    await pc.close()


asyncio.run(main())
