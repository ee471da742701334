# A WHIP endpoint stub for the WHIP sink's tests (aiohttp): POST to any path
# answers with the SDP in ANSWER_FILE, status STATUS and the Location header
# LOCATION (none when "-"); DELETE to any path answers 200. Every request is
# logged to LOG_FILE as "METHOD PATH AUTHORIZATION" ("-" without the header).
# Listens on 127.0.0.1 and 127.0.0.2 at PORT, then makes LOG_FILE.ready (a
# port another program took first ends the stub with an error instead).
#
#   whip_server.py PORT ANSWER_FILE STATUS LOCATION LOG_FILE
import asyncio
import sys

from aiohttp import web

port, answer_file, status, location, log_file = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]


def log(request):
    with open(log_file, "a") as f:
        f.write(f"{request.method} {request.path} {request.headers.get('Authorization', '-')}\n")


async def post(request):
    await request.read()
    log(request)
    with open(answer_file) as f:
        body = f.read()
    headers = {"Content-Type": "application/sdp"}
    if location != "-":
        headers["Location"] = location
    return web.Response(status=status, text=body, headers=headers)


async def delete(request):
    log(request)
    return web.Response(status=200)


app = web.Application()
app.router.add_route("POST", "/{tail:.*}", post)
app.router.add_route("DELETE", "/{tail:.*}", delete)
async def main():
    runner = web.AppRunner(app)
    await runner.setup()
    for host in ("127.0.0.1", "127.0.0.2"):
        await web.TCPSite(runner, host, port).start()
    open(log_file + ".ready", "w").close()
    await asyncio.Event().wait()


asyncio.run(main())
