// The built-in media page: hls.js, then the page's own script. The script
// keeps players keyed by number, each an audio or video element, driven by
// window.media.command and reporting element events through the bridge
// (window.tavun.send). It plays only what a command gave it: an http(s) URL
// without credentials, the bytes of a file, or a local file (encoded audio
// or video, or raw 16-bit PCM that gets a WAVE header) streamed in chunks;
// window.media cannot be replaced by anything else on the page.
//
// HLS playlists play natively where the engine can, else through hls.js.
// In proxy mode (applet pages under the applet scheme) every network
// request goes through the applet host's paths of the page's own origin:
// "__audio?url=" for media and "__http?audio_part=1&q=" for hls.js; audio
// streams are fed to a media source, and a video file that fails as a
// stream is fetched once in full and played from memory.
#include "ui/media_player/media_player.h"

#include "ui/media_player/hls_js.inc"

namespace tavun::ui::media_player {

namespace {

// The page's own script; DIRECT stands for the mode of window.media.
constexpr const char* OWN_SCRIPT = R"JS(
"use strict";
(() => {
const MIME = /^(audio|video)\/[a-z0-9.+-]+$/i;
const MAX_BYTES_TEXT = 5592408;
const MAX_PCM_BYTES = 0xFFFFFFFF - 36;
const isHls = (url) => /\.m3u8$/i.test(new URL(url).pathname);
const reasonOf = (e) => (e && typeof e.name === "string" ? e.name : "");
const audioUrl = (url) => "__audio?url=" + encodeURIComponent(url);
function webUrl(text) {
  let u = null;
  try { u = new URL(String(text)); } catch (e) { return null; }
  return (u.protocol === "https:" || u.protocol === "http:") && !u.username && !u.password ? u : null;
}
function stopped() { return new DOMException("Stopped", "AbortError"); }
// Resolves on the target's next `name` event; rejects when the signal aborts.
function waitFor(target, name, signal) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(stopped());
    const done = () => { signal.removeEventListener("abort", gone); resolve(); };
    const gone = () => { target.removeEventListener(name, done); reject(stopped()); };
    target.addEventListener(name, done, { once: true });
    signal.addEventListener("abort", gone, { once: true });
  });
}
function fromBase64(text) {
  const bin = atob(text);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}
function base64url(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
// The 44-byte WAVE header of 16-bit PCM data of `size` bytes.
function wavHeader(size, rate, channels) {
  const h = new DataView(new ArrayBuffer(44));
  const tag = (at, t) => { for (let i = 0; i < 4; i++) h.setUint8(at + i, t.charCodeAt(i)); };
  tag(0, "RIFF"); h.setUint32(4, size + 36, true); tag(8, "WAVE"); tag(12, "fmt ");
  h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, channels, true);
  h.setUint32(24, rate, true); h.setUint32(28, (rate * channels * 2) >>> 0, true);
  h.setUint16(32, channels * 2, true); h.setUint16(34, 16, true); tag(36, "data"); h.setUint32(40, size, true);
  return h.buffer;
}
// An ADTS header at `i`: its frame length, or 0.
function adtsFrame(b, i) {
  if (i + 6 > b.length || b[i] !== 0xFF || (b[i + 1] & 0xF6) !== 0xF0) return 0;
  const len = ((b[i + 3] & 3) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5);
  return len >= 7 ? len : 0;
}
function hasAdts(b) {
  for (let i = 0; i + 6 <= b.length; i++) {
    const len = adtsFrame(b, i);
    if (len && adtsFrame(b, i + len)) return true;
  }
  return false;
}
function concat(parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  n = 0;
  for (const p of parts) { out.set(p, n); n += p.length; }
  return out;
}
// window.Hls, the copy inlined before this script; when it is missing or
// unsupported, the script "hls.min.js" beside the page, loaded once.
let appletHlsLibrary = null;
function loadAppletHls() {
  const ok = () => window.Hls && typeof window.Hls.isSupported === "function" && window.Hls.isSupported();
  if (ok()) return Promise.resolve(window.Hls);
  if (!appletHlsLibrary) {
    appletHlsLibrary = new Promise((resolve, reject) => {
      const tag = document.createElement("script");
      tag.src = "hls.min.js";
      tag.onload = () => (ok() ? resolve(window.Hls) : reject(new Error("HLS unavailable")));
      tag.onerror = () => reject(new Error("HLS unavailable"));
      document.head.appendChild(tag);
    });
  }
  return appletHlsLibrary;
}
function newStats() {
  return { aborted: false, loaded: 0, retry: 0, total: 0, chunkCount: 0, bwEstimate: 0,
           loading: { start: 0, first: 0, end: 0 }, parsing: { start: 0, end: 0 },
           buffering: { start: 0, first: 0, end: 0 } };
}
// The hls.js loader of proxy mode: every request goes to the applet host's
// proxy path as one JSON request line; the answer is a JSON line, then the body.
class AppletHlsLoader {
  constructor() { this.stats = newStats(); this.context = null; this.controller = null; }
  destroy() { this.abort(); }
  abort() {
    if (this.controller) { this.stats.aborted = true; this.controller.abort(); this.controller = null; }
  }
  load(context, config, callbacks) {
    const stats = this.stats;
    this.context = context;
    stats.loading.start = performance.now();
    const fail = (code, text) => callbacks.onError({ code, text }, context, null, stats);
    if (!webUrl(context.url)) return fail(0, "Invalid media URL");
    const headers = context.rangeEnd ? [["Range", "bytes=" + context.rangeStart + "-" + (context.rangeEnd - 1)]] : [];
    const request = JSON.stringify({ method: "GET", url: context.url, headers, follow: true, max_redirects: 5,
                                     verify: true, timeout_ms: 15000 }) + "\n";
    const target = new URL("__http?audio_part=1&q=" + base64url(new TextEncoder().encode(request)), location.href);
    const controller = this.controller = new AbortController();
    fetch(target.href, { signal: controller.signal })
      .then((r) => r.arrayBuffer())
      .then((buf) => {
        if (controller.signal.aborted) return;
        const bytes = new Uint8Array(buf);
        const nl = bytes.indexOf(10);
        let head = null;
        try { head = nl < 0 ? null : JSON.parse(new TextDecoder().decode(bytes.subarray(0, nl))); } catch (e) {}
        const status = head && typeof head.status === "number" ? head.status : 0;
        if (!head || status < 200 || status >= 300 || typeof head.effective_url !== "string")
          return fail(status, "Media request failed");
        const body = bytes.slice(nl + 1);
        stats.loading.first = stats.loading.end = performance.now();
        stats.loaded = stats.total = body.byteLength;
        stats.chunkCount = 1;
        const data = context.responseType === "arraybuffer" ? body.buffer : new TextDecoder().decode(body);
        callbacks.onSuccess({ url: head.effective_url, data, code: status }, stats, context, null);
      })
      .catch(() => { if (!controller.signal.aborted) fail(0, "Media request failed"); });
  }
}
function createAppletHls(Hls, direct) {
  const config = { enableWorker: false, progressive: false, backBufferLength: 20, maxBufferLength: 30 };
  if (!direct) config.loader = AppletHlsLoader;
  return new Hls(config);
}
function appletAudio(notify, direct) {
  const s = { player: null, generation: 0, objectUrl: "", lastSecond: -1, liveUrl: "", stream: null,
              failed: false, file: null, playAfterLoad: false, movieRetry: "" };
  function report(name, reason) {
    const el = s.player;
    const ev = { "__tavun_audio_event": name, id: s.generation };
    if (name === "error") {
      ev.mediaError = el && el.error ? el.error.code : 0;
      ev.reason = reason || "";
    }
    ev.position = el ? el.currentTime || 0 : 0;
    ev.duration = el && isFinite(el.duration) ? el.duration : 0;
    ev.width = el && el.videoWidth ? el.videoWidth : 0;
    ev.height = el && el.videoHeight ? el.videoHeight : 0;
    ev.seekable = !!(el && el.seekable && el.seekable.length > 0);
    notify(ev);
  }
  function fail(reason) {
    s.failed = true;
    report("error", reason);
  }
  const streaming = () => !!(s.stream && !s.stream.signal.aborted);
  function abortStream() {
    if (s.stream) s.stream.abort();
    s.stream = null;
  }
  function revoke() {
    if (s.objectUrl) URL.revokeObjectURL(s.objectUrl);
    s.objectUrl = "";
  }
  function clear() {
    abortStream();
    const el = s.player;
    if (el) {
      el.pause();
      el.removeAttribute("src");
      try { el.load(); } catch (e) {}
      if (el.parentNode) el.parentNode.removeChild(el);
    }
    revoke();
    Object.assign(s, { player: null, lastSecond: -1, liveUrl: "", stream: null, failed: false, file: null,
                       playAfterLoad: false, movieRetry: "" });
  }
  // Proxy mode: a video file over the network that failed as a stream is
  // fetched once in full and played from memory.
  // True when the retry takes the failure over (also while it runs: the
  // failed stream's error event and play rejection both come to it).
  function movieRetry(el) {
    if (s.movieRetry === "loading" && s.player === el) return true;
    if (direct || s.movieRetry || s.player !== el || el.tagName !== "VIDEO" || !streaming()) return false;
    const path = new URL(s.liveUrl).pathname;
    if (!/\.(mp4|mov|m4v)$/i.test(path)) return false;
    const signal = s.stream.signal;
    s.movieRetry = "loading";
    fetch(audioUrl(s.liveUrl), { signal })
      .then((r) => { if (!r.ok) throw new Error("Media request failed"); return r.blob(); })
      .then((blob) => {
        if (signal.aborted || s.player !== el) return;
        if (!blob.size) throw new Error("Empty media file");
        revoke();
        s.objectUrl = URL.createObjectURL(new Blob([blob], { type: /\.mov$/i.test(path) ? "video/quicktime" : "video/mp4" }));
        s.movieRetry = "ready";
        s.playAfterLoad = false;
        el.src = s.objectUrl;
        start();
      })
      .catch((e) => {
        if (signal.aborted || s.player !== el) return;
        s.movieRetry = "failed";
        fail(reasonOf(e));
      });
    return true;
  }
  function start() {
    const el = s.player;
    const p = el.play();
    if (p && p.catch) p.catch((e) => {
      if (s.player !== el || reasonOf(e) === "AbortError") return;
      if (reasonOf(e) === "NotSupportedError" && movieRetry(el)) return;
      fail(reasonOf(e));
    });
  }
  // Proxy mode, audio: the network stream fed to a media source.
  function feed(el, signal, MS) {
    const ms = new MS();
    s.objectUrl = URL.createObjectURL(ms);
    el.src = s.objectUrl;
    const appended = async (sb, bytes) => {
      const t = el.currentTime || 0, b = sb.buffered;
      if (b.length && t - b.start(0) > 30) {
        sb.remove(0, t - 10);
        await waitFor(sb, "updateend", signal);
      }
      while (sb.buffered.length && sb.buffered.end(sb.buffered.length - 1) - (el.currentTime || 0) > 20)
        await waitFor(el, "timeupdate", signal);
      sb.appendBuffer(bytes);
      await waitFor(sb, "updateend", signal);
      if (el.error) throw new Error("Unsupported stream");
    };
    (async () => {
      await waitFor(ms, "sourceopen", signal);
      const r = await fetch(audioUrl(s.liveUrl), { signal });
      if (!r.ok || !r.body) throw new Error("Stream unavailable");
      const reader = r.body.getReader();
      signal.addEventListener("abort", () => { reader.cancel().catch(() => {}); }, { once: true });
      let head = [], headSize = 0, sb = null, total = 0;
      const open = async () => {
        const first = concat(head);
        head = null;
        sb = ms.addSourceBuffer(hasAdts(first) ? "audio/aac" : "audio/mpeg");
        await appended(sb, first);
      };
      for (;;) {
        const { done, value } = await reader.read();
        if (signal.aborted) throw stopped();
        if (done) break;
        total += value.length;
        if (sb) { await appended(sb, value); continue; }
        head.push(value);
        headSize += value.length;
        if (headSize >= 4096) await open();
      }
      if (!total) throw new Error("Empty stream");
      if (!sb) await open();
      if (ms.readyState === "open") ms.endOfStream();
    })().catch((e) => {
      if (signal.aborted || s.player !== el) return;
      s.failed = true;
      el.pause();
      try { if (ms.readyState === "open") ms.endOfStream("network"); } catch (x) {}
      report("error", reasonOf(e));
    });
  }
  // Starts the network source; true when it starts playing by itself.
  function startStream() {
    const el = s.player, url = s.liveUrl, stream = new AbortController();
    s.stream = stream;
    const failStream = (e) => {
      if (stream.signal.aborted || s.player !== el) return;
      s.failed = true;
      stream.abort();
      el.pause();
      report("error", reasonOf(e));
    };
    if (isHls(url)) {
      if (direct && el.canPlayType("application/vnd.apple.mpegurl")) {
        el.src = url;
        start();
        return true;
      }
      loadAppletHls().then((Hls) => {
        if (stream.signal.aborted || s.player !== el) return;
        const hls = createAppletHls(Hls, direct);
        stream.signal.addEventListener("abort", () => hls.destroy(), { once: true });
        hls.on(Hls.Events.MANIFEST_PARSED, () => {
          if (!stream.signal.aborted && s.player === el) start();
        });
        hls.on(Hls.Events.ERROR, (event, data) => {
          if (data && data.fatal) failStream(new Error(String(data.details || "HLS error")));
        });
        // The media source opens only once the element loads: an element
        // left at preload "none" may keep hls.js waiting for it.
        el.preload = "auto";
        hls.loadSource(url);
        hls.attachMedia(el);
      }).catch(failStream);
      return true;
    }
    const MS = window.ManagedMediaSource || window.MediaSource;
    if (direct || el.tagName === "VIDEO" || !MS) el.src = direct ? url : audioUrl(url);
    else feed(el, stream.signal, MS);
    return false;
  }
  function load(c) {
    clear();
    s.generation = c.id;
    const typed = typeof c.mime === "string" && MIME.test(c.mime);
    let bytes = null;
    if (typed && typeof c.bytes === "string" && c.bytes.length <= MAX_BYTES_TEXT) {
      bytes = new Blob([fromBase64(c.bytes)], { type: c.mime });
    } else if (typed && c.localFile) {
      s.file = { chunks: [], size: 0, mime: c.mime, rate: c.pcmRate, channels: c.pcmChannels };
    } else {
      const u = webUrl(c.url);
      if (!u) throw new Error("Invalid media URL");
      s.liveUrl = u.href;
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
        if (name === "error") {
          if (streaming() && movieRetry(el)) return;
          return fail("");
        }
        if (s.failed) return;
        if (name === "timeupdate") {
          const second = Math.floor(el.currentTime || 0);
          if (second === s.lastSecond) return;
          s.lastSecond = second;
        }
        report(name);
      });
    }
    el.addEventListener("seeked", () => {
      if (s.player !== el || s.failed) return;
      s.lastSecond = Math.floor(el.currentTime || 0);
      report("timeupdate");
    });
    el.preload = bytes || s.file ? "metadata" : "none";
    if (bytes) {
      s.objectUrl = URL.createObjectURL(bytes);
      el.src = s.objectUrl;
    } else if (s.file) {
      report("readchunk");
    }
  }
  function chunk(c) {
    const f = s.file;
    if (!f) return;
    if (c.error) { s.file = null; return fail(""); }
    if (typeof c.bytes === "string") {
      const part = fromBase64(c.bytes);
      f.chunks.push(part);
      f.size += part.length;
      if (f.rate && f.size > MAX_PCM_BYTES) { s.file = null; return fail(""); }
    }
    if (!c.end) return report("readchunk");
    const parts = f.rate ? [wavHeader(f.size, f.rate, f.channels)].concat(f.chunks) : f.chunks;
    s.file = null;
    revoke();
    s.objectUrl = URL.createObjectURL(new Blob(parts, { type: f.mime }));
    s.player.src = s.objectUrl;
    if (s.playAfterLoad) { s.playAfterLoad = false; start(); }
  }
  function play() {
    if (s.file || s.movieRetry === "loading") { s.playAfterLoad = true; return; }
    if (s.liveUrl && s.failed) {
      abortStream();
      s.failed = false;
      s.movieRetry = "";
      revoke();
    }
    if (s.liveUrl && !streaming() && startStream()) return;
    start();
  }
  function pause() {
    s.playAfterLoad = false;
    s.player.pause();
    if (!direct && streaming() && !s.movieRetry) {
      abortStream();
      s.player.removeAttribute("src");
      try { s.player.load(); } catch (e) {}
      revoke();
    }
  }
  function command(c) {
    try {
      if (c.action === "load") return load(c);
      if (!s.player || c.id !== s.generation) return;
      const el = s.player;
      switch (c.action) {
        case "chunk": return chunk(c);
        case "play": return play();
        case "pause": return pause();
        case "volume":
          el.volume = Math.min(1, Math.max(0, Number(c.volume) || 0));
          el.muted = !!c.muted;
          return;
        case "settings":
          el.loop = !!c.loop;
          el.playbackRate = c.rate;
          if (el.tagName === "VIDEO") {
            el.controls = !!c.controls;
            el.style.objectFit = String(c.fit);
            if (direct && c.poster) el.poster = String(c.poster);
          }
          return;
        case "seek": {
          const t = Number(c.seconds), r = el.seekable;
          if (!isFinite(t) || !r) return;
          for (let i = 0; i < r.length; i++)
            if (t >= r.start(i) && t <= r.end(i)) { el.currentTime = t; return; }
          return;
        }
        case "bounds":
          Object.assign(el.style, { left: Number(c.x) + "px", top: Number(c.y) + "px",
                                    width: Number(c.w) + "px", height: Number(c.h) + "px" });
          return;
        case "stop": return clear();
      }
    } catch (e) {
      fail(reasonOf(e));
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
      const number = c.player;
      p = appletAudio((ev) => { ev.player = number; notify(ev); }, direct);
      players.set(number, p);
    }
    p.command(c);
  }
  function clear() { for (const p of players.values()) p.clear(); players.clear(); }
  return Object.freeze({ command, clear });
}
Object.defineProperty(window, "media", {
  value: mediaPlayers((v) => window.tavun.send(v), DIRECT), writable: false, configurable: false });
window.tavun.send({ "__tavun_media_ready": true });
})();
)JS";

// Builds the whole document as one string. `direct` becomes the second argument of mediaPlayers
// and reaches each appletAudio, where it decides how media is fetched. With true, the element or
// hls.js gets the URL itself, and a playlist goes straight to the element if canPlayType accepts
// it. With false, playlists go through hls.js with AppletHlsLoader, audio goes through feed when
// the engine has a media source, and video gets an "__audio?url=" address.
std::string document_of(bool direct) {
    // A copy, because the mode word is replaced in it and both pages start from the same
    // OWN_SCRIPT. The script keeps its state by player number: "load" creates the entry, and until
    // then "play", "pause" and the like for that number are dropped. An entry also ignores
    // commands other than "load" whose id is not the generation of its last load. "stop" clears
    // the element but keeps the entry, so a new "load" must come before the next "play"; "dispose"
    // removes the entry too.
    std::string own = OWN_SCRIPT;
    // Searched before the library text is added, so a match inside hls.js is impossible. The last
    // occurrence is the argument in the window.media definition at the end of the script, so the
    // uppercase word must not be used after it. Without the word, `at` would be npos and replace
    // would throw std::out_of_range.
    const size_t at = own.rfind("DIRECT");
    // 6 is the length of DIRECT; an applet page ends up with mediaPlayers((v) =>
    // window.tavun.send(v), false). The mode is fixed from here on, as no command changes it. It
    // also alters "pause": in proxy mode a running network stream is aborted and the source taken
    // off the element, unless the full-download retry has begun, and the next "play" opens the
    // stream again through startStream. In direct mode the element is merely paused.
    own.replace(at, 6, direct ? "true" : "false");
    // The doctype keeps the page out of quirks mode, and the charset stands ahead of the long
    // scripts because engines look for it near the start. The body is opened before them since
    // load appends video elements to document.body. The parser supplies the head to which
    // loadAppletHls adds its script tag.
    std::string out = "<!doctype html><meta charset=utf-8><body style='margin:0'><script>";
    // Placed first so that window.Hls exists before the player script reports ready and a "load"
    // can arrive. loadAppletHls asks for "hls.min.js" beside the page only if this copy is missing
    // or unsupported; at PAGE_ADDRESS that request cannot succeed, so the direct page depends on
    // the inlined text. It is inserted unescaped and must not contain a closing script tag, which
    // would end the element early.
    out.append(HLS_JS);
    // Two elements instead of one: "use strict" works only at the start of a script, and an
    // exception thrown while the library runs would stop a joined script. Kept apart, the player
    // script still runs, and sources that are not playlists still play.
    out += "</script><script>";
    // Its last statement sends "__tavun_media_ready", so window.tavun must exist before this
    // script runs, and window.media must be defined ahead of that message. A local file then flows
    // on request: "load" reports "readchunk", and each "chunk" without `end` reports the next one,
    // so one chunk is under way at a time. A "play" in the meantime is remembered in playAfterLoad
    // and carried out once the blob is set; a "pause" forgets it.
    out += own;
    out += "</script>";
    // The document names no media source, since sources arrive only by command. That is why one
    // constant string per mode can serve any number of players.
    return out;
}

}  // namespace

// The same text that document_of inlines, returned as a view without copying. A string_view need
// not end in a null byte, so use its size.
std::string_view hls_js() { return HLS_JS; }

// The direct page. It reports element events with the player number, the generation, position,
// duration, size and seekability; a duration that is not finite, as with a live stream, is sent as
// 0. Time updates are thinned to one per whole second: 3.2 and 3.9 both floor to 3, so the second
// is not sent. A finished seek reports its position regardless.
const std::string& page_html() {
    // Built on the first call and kept; a function-local static is initialised once even if
    // threads race for it. The string holds the whole library, so callers get a reference, which
    // stays valid until static objects are destroyed at exit.
    static const std::string page = document_of(true);
    // In both modes a raw PCM file gets its WAVE header only after the last chunk, because the
    // header states the data size. At 48000 Hz with 2 channels it carries 48000 * 2 * 2 = 192000
    // bytes per second. The size is limited so that size + 36 still fits the 32-bit field.
    return page;
}

// The proxy page uses relative addresses, so it works only where "__audio" and "__http" are
// answered beside it. For hls.js the answer must start with a JSON line holding a status from 200
// to 299 and a string effective_url; the rest is the body. The range end of hls.js is exclusive: 0
// to 1000 is requested as "bytes=0-999". The effective URL is handed back so that relative
// playlist entries resolve against the address after redirects.
const std::string& applet_page_html() {
    // Separate from the direct page's string, with its own copy of the library, built when first
    // asked for. In this mode feed keeps the audio buffer bounded: it holds back while more than
    // 20 seconds lie ahead, and once more than 30 lie behind it removes all but the last 10. At
    // position 100 with a buffer starting at 60, it removes everything up to 90.
    static const std::string page = document_of(false);
    // feed picks the audio type from the data itself, after 4096 bytes or at the end of a shorter
    // stream. hasAdts wants two headers in a row, the second exactly one frame length after the
    // first: length bytes 0x80, 0x20, 0x1F give 256, so the next header must start 256 bytes on. A
    // lone match could be chance. A pair selects "audio/aac", anything else "audio/mpeg".
    return page;
}

}  // namespace tavun::ui::media_player
