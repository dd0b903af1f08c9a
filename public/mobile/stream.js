// ---- Video ----

const video = document.getElementById("stream-video");
const img = document.getElementById("stream");
const overlay = document.getElementById("overlay");

let vdRotated = false;
let streamUrl = null;
let streamWebrtc = false;
let mediaEl = img;

function startStream() {
  if (streamWebrtc && !rtcBroken && typeof window.RTCPeerConnection === "function") {
    // A running connection survives a new stream-ready: the new size arrives inside the video.
    if (!rtc) startRtc();
    return;
  }
  if (streamWebrtc && !rtcBroken) {
    rtcBroken = true;
    showRtcNotice(t("このブラウザは WebRTC に対応していません"));
  }
  startMjpeg();
}

function startMjpeg() {
  stopRtc();
  mediaEl = img;
  if (streamUrl) img.src = streamUrl + "&t=" + Date.now();
}

function stopStream() {
  stopRtc();
  img.removeAttribute("src");
}

img.addEventListener("load", () => {
  if (mediaEl === img) showStream();
});
img.addEventListener("error", () => {
  if (mediaEl === img && img.getAttribute("src")) setStatus(t("ストリーム接続エラー"), "err");
});
video.addEventListener("loadeddata", () => {
  if (mediaEl === video && rtc) {
    clearTimeout(rtc.timer);
    rtc.timer = 0;
    showStream();
  }
});
video.addEventListener("resize", () => {
  if (connected && mediaEl === video) renderCursor();
});

function showStream() {
  const fresh = !connected;
  overlay.classList.add("hidden");
  mediaEl.classList.add("visible");
  (mediaEl === video ? img : video).classList.remove("visible");
  connected = true;
  applyOrientation();
  renderCursor();
  // A picture that merely moved to the other element is not a new picture.
  if (!fresh) return;
  showHud();
  keepAwake();
  maybeShowSaveHint();
}

function showOverlay() {
  overlay.classList.remove("hidden");
  closeSaveSheet(false);
  video.classList.remove("visible");
  img.classList.remove("visible");
  connected = false;
  cursorPos = null;
  renderCursor();
  releaseAwake();
  // Strokes of the lost picture will never see their "up" here: start clean,
  // or the next finger after a reconnect would be ignored.
  primaryPointerId = null;
}
