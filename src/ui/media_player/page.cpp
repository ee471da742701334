// The built-in media page: players keyed by number, each an audio or video
// element, driven by window.media.command and reporting element events
// through the bridge (window.tavun.send). It plays only what a command gave
// it: an http(s) URL without credentials, or a local file streamed in
// chunks; window.media cannot be replaced by anything else on the page.
#include "ui/media_player/media_player.h"

namespace tavun::ui::media_player {

namespace {

constexpr const char* OWN_SCRIPT = R"JS(
"use strict";
(() => {
const MIME = /^(audio|video)\/[a-z0-9.+-]+$/i;
function appletAudio(notify, direct) {
  const s = { player: null, generation: 0, objectUrl: "", lastSecond: -1, liveUrl: "", file: null,
              failed: false, playAfterLoad: false };
  function report(name, extra) {
    const el = s.player;
    const ev = { "__tavun_audio_event": name, id: s.generation };
    if (name === "error") {
      ev.mediaError = el && el.error ? el.error.code : 0;
      ev.reason = extra || "";
    }
    ev.position = el ? el.currentTime || 0 : 0;
    ev.duration = el && isFinite(el.duration) ? el.duration : 0;
    ev.width = el && el.videoWidth ? el.videoWidth : 0;
    ev.height = el && el.videoHeight ? el.videoHeight : 0;
    ev.seekable = !!(el && el.seekable && el.seekable.length > 0);
    notify(ev);
  }
  function fail(reason) {
    if (s.failed) return;
    s.failed = true;
    report("error", reason);
  }
  function clear() {
    const el = s.player;
    if (el) {
      el.pause();
      el.removeAttribute("src");
      try { el.load(); } catch (e) {}
      if (el.parentNode) el.parentNode.removeChild(el);
    }
    if (s.objectUrl) URL.revokeObjectURL(s.objectUrl);
    Object.assign(s, { player: null, objectUrl: "", lastSecond: -1, liveUrl: "", file: null, failed: false,
                       playAfterLoad: false });
  }
  function start() {
    const p = s.player.play();
    if (p && p.catch) p.catch((e) => { if (e && e.name !== "AbortError") fail(e.name); });
  }
  function load(c) {
    clear();
    s.generation = c.id;
    let url = "";
    if (c.localFile && typeof c.mime === "string" && MIME.test(c.mime)) {
      s.file = { parts: [], mime: c.mime };
    } else {
      const u = new URL(String(c.url));
      if ((u.protocol !== "https:" && u.protocol !== "http:") || u.username || u.password)
        throw new Error("Invalid media URL");
      url = s.liveUrl = u.href;
    }
    const el = c.video ? document.createElement("video") : new Audio();
    if (c.video) {
      el.playsInline = true;
      el.controls = !!c.controls;
      Object.assign(el.style, { position: "fixed", inset: "0", width: "100%", height: "100%", background: "black" });
      document.body.appendChild(el);
    }
    el.disableRemotePlayback = true;
    s.player = el;
    for (const name of ["loadedmetadata", "playing", "waiting", "pause", "ended", "error", "timeupdate"]) {
      el.addEventListener(name, () => {
        if (s.player !== el) return;
        if (name === "error") return fail("");
        if (s.failed) return;
        if (name === "timeupdate") {
          const second = Math.floor(el.currentTime || 0);
          if (second === s.lastSecond) return;
          s.lastSecond = second;
        }
        report(name);
      });
    }
    el.preload = s.file ? "metadata" : "none";
    if (s.file) report("readchunk");
    else if (/\.m3u8$/i.test(new URL(url).pathname) && !el.canPlayType("application/vnd.apple.mpegurl"))
      fail("HLS unavailable");
  }
  function chunk(c) {
    const f = s.file;
    if (!f) return;
    if (c.error) { s.file = null; return fail(""); }
    if (typeof c.bytes === "string") {
      const bin = atob(c.bytes);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      f.parts.push(bytes);
    }
    if (!c.end) return report("readchunk");
    s.objectUrl = URL.createObjectURL(new Blob(f.parts, { type: f.mime }));
    s.file = null;
    s.player.src = s.objectUrl;
    if (s.playAfterLoad) { s.playAfterLoad = false; start(); }
  }
  function command(c) {
    try {
      if (c.action === "load") return load(c);
      if (!s.player || c.id !== s.generation) return;
      switch (c.action) {
        case "chunk": return chunk(c);
        case "play":
          if (s.file) { s.playAfterLoad = true; return; }
          if (s.failed && s.liveUrl) s.failed = false;
          if (s.liveUrl && !s.player.src) s.player.src = s.liveUrl;
          return start();
        case "pause": s.playAfterLoad = false; return s.player.pause();
        case "volume":
          s.player.volume = Math.min(1, Math.max(0, Number(c.volume) || 0));
          s.player.muted = !!c.muted;
          return;
        case "settings":
          s.player.loop = !!c.loop;
          s.player.playbackRate = Number(c.rate) || 1;
          if (s.player.tagName === "VIDEO") {
            s.player.controls = !!c.controls;
            s.player.style.objectFit = String(c.fit);
            if (direct && c.poster) s.player.poster = String(c.poster);
          }
          return;
        case "seek": {
          const t = Number(c.seconds), r = s.player.seekable;
          if (!isFinite(t) || !r) return;
          for (let i = 0; i < r.length; i++)
            if (t >= r.start(i) && t <= r.end(i)) { s.player.currentTime = t; report("timeupdate"); return; }
          return;
        }
        case "bounds":
          Object.assign(s.player.style, { left: Number(c.x) + "px", top: Number(c.y) + "px",
                                          width: Number(c.w) + "px", height: Number(c.h) + "px" });
          return;
        case "stop": return clear();
      }
    } catch (e) {
      fail(e && e.name || "");
    }
  }
  return { command, clear };
}
function mediaPlayers(notify, direct) {
  const players = new Map();
  function command(c) {
    if (!c || !Number.isSafeInteger(c.player) || c.player < 1) return;
    if (c.action === "audiosession") {
      try { if (navigator.audioSession) navigator.audioSession.type = c.mix ? "ambient" : "auto"; } catch (e) {}
      return;
    }
    let p = players.get(c.player);
    if (c.action === "dispose") { if (p) { p.clear(); players.delete(c.player); } return; }
    if (!p) {
      if (c.action !== "load") return;
      p = appletAudio((ev) => { ev.player = c.player; notify(ev); }, direct);
      players.set(c.player, p);
    }
    p.command(c);
  }
  function clear() { for (const p of players.values()) p.clear(); players.clear(); }
  return Object.freeze({ command, clear });
}
Object.defineProperty(window, "media", {
  value: mediaPlayers((v) => window.tavun.send(v), true), writable: false, configurable: false });
window.tavun.send({ "__tavun_media_ready": true });
})();
)JS";

}  // namespace

const std::string& page_html() {
    static const std::string page = std::string("<!doctype html><meta charset=utf-8><body style='margin:0'><script>") +
                                    OWN_SCRIPT + "</script>";
    return page;
}

}  // namespace tavun::ui::media_player
