// Runs the media page's own script (the file named first) in node with a
// small stand-in for the page's elements, drives it with commands and prints
// one line per check: "name value". The test compares the lines.
//
//   node media_page_script.js OWN_SCRIPT
"use strict";
const fs = require("fs");

const sent = [];
const scripts = [];
const blobs = [];
const made = [];
class Element {
  constructor(tag) {
    made.push(this);
    this.tagName = tag.toUpperCase();
    this.style = {};
    this.parentNode = null;
    this.seekable = { length: 0 };
    this.playbackRate = 1;
    this.currentTime = 0;
  }
  addEventListener() {}
  removeAttribute() {}
  load() {}
  pause() {}
  play() { return Promise.resolve(); }
  canPlayType() { return ""; }
}
globalThis.window = globalThis;
window.tavun = { send: (v) => sent.push(v) };
window.Audio = class extends Element { constructor() { super("audio"); } };
window.document = {
  createElement: (tag) => new Element(tag),
  body: { appendChild: (el) => { el.parentNode = window.document.body; } },
  head: { appendChild: (el) => { scripts.push(el); } },
};
URL.createObjectURL = (blob) => { blobs.push(blob); return "blob:" + blobs.length; };
URL.revokeObjectURL = () => {};

(0, eval)(fs.readFileSync(process.argv[2], "utf8"));
const media = window.media;
const events = (player) => sent.filter((e) => e.player === player).map((e) => e.__tavun_audio_event);

(async () => {
  // A playback rate of 0 is set as given.
  media.command({ player: 1, action: "load", id: 1, video: false, url: "https://media.test/a.mp3" });
  media.command({ player: 1, action: "settings", id: 1, rate: 0, loop: false });
  console.log("rate", made[0].playbackRate);

  // Without window.Hls the page loads "hls.min.js" once, for every player;
  // a script that fails to load ends each stream with an error.
  media.command({ player: 2, action: "load", id: 1, video: false, url: "https://media.test/live.m3u8" });
  media.command({ player: 2, action: "play", id: 1 });
  media.command({ player: 3, action: "load", id: 1, video: false, url: "https://media.test/other.m3u8" });
  media.command({ player: 3, action: "play", id: 1 });
  console.log("scripts", scripts.length, scripts.map((s) => s.src).join(","));
  if (scripts.length) scripts[0].onerror();
  await new Promise((r) => setTimeout(r, 0));
  console.log("hls-errors", events(2).join(","), events(3).join(","));

  // The PCM rate and channels are taken as given: a header goes in front.
  media.command({ player: 4, action: "load", id: 1, video: false, mime: "audio/wav", localFile: true,
                  pcmRate: 44100.5, pcmChannels: 2 });
  media.command({ player: 4, action: "chunk", id: 1, bytes: "AAAA", end: true });
  const pcm = new DataView(await blobs[blobs.length - 1].arrayBuffer());
  console.log("pcm", pcm.byteLength, pcm.byteLength >= 44 ? pcm.getUint32(24, true) + " " + pcm.getUint16(22, true) : "-");
})().then(() => process.exit(0), (e) => { console.log("failed", e); process.exit(1); });
