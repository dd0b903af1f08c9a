// ---- Keep-awake ----

const AWAKE_IDLE_MS = 15 * 60 * 1000;
const AWAKE_CHECK_MS = 10000;
const KEEP_AWAKE_MP4 = "@@KEEP_AWAKE_MP4@@";
const KEEP_AWAKE_WEBM = "@@KEEP_AWAKE_WEBM@@";

let streamingAwake = false;
let awakeUnlocked = false;
let lastTouchAt = 0;
let lastScreenChangeAt = 0;
let wakeLock = null;
let wakeLockPending = false;
let awakeVideo = null;

function hasWakeLock() {
  return !!(navigator.wakeLock && typeof navigator.wakeLock.request === "function");
}

// A stream of either kind is open: the phone is being watched, and a still
// desktop (whose capture sends nothing new) must not let its screen sleep.
function watching() {
  if (mediaEl === video) return !!(rtc && rtc.pc && rtc.pc.connectionState === "connected");
  return img.hasAttribute("src");
}

function awakeWanted() {
  const active = watching() || Date.now() - Math.max(lastTouchAt, lastScreenChangeAt) < AWAKE_IDLE_MS;
  return streamingAwake && active && document.visibilityState === "visible";
}

function keepAwake() {
  streamingAwake = true;
  lastTouchAt = lastScreenChangeAt = Date.now();
  // Without a wake lock only a tap can start the silent video: the next one
  // does, and still reaches the computer.
  if (!awakeUnlocked && !hasWakeLock()) {
    showToast(t("画面をタップすると、映像の表示中は画面が消えないようにします"), 3000);
  }
  updateAwake();
}

function releaseAwake() {
  streamingAwake = false;
  updateAwake();
}

function updateAwake() {
  if (awakeWanted()) acquireAwake();
  else dropAwake();
}

function acquireAwake() {
  if (hasWakeLock()) {
    if (wakeLock || wakeLockPending) return;
    wakeLockPending = true;
    navigator.wakeLock.request("screen").then((lock) => {
      wakeLockPending = false;
      wakeLock = lock;
      lock.addEventListener("release", () => { if (wakeLock === lock) wakeLock = null; });
      if (!awakeWanted()) dropAwake();
    }, () => { wakeLockPending = false; });
    return;
  }
  if (awakeUnlocked && awakeVideo && awakeVideo.paused) {
    const p = awakeVideo.play();
    if (p && p.catch) p.catch(() => {});
  }
}

function dropAwake() {
  if (wakeLock) {
    const lock = wakeLock;
    wakeLock = null;
    try {
      const p = lock.release();
      if (p && p.catch) p.catch(() => {});
    } catch (e) {}
  }
  if (awakeVideo && !awakeVideo.paused) awakeVideo.pause();
}

function silentVideo() {
  if (awakeVideo) return awakeVideo;
  const v = document.createElement("video");
  v.setAttribute("title", "No Sleep");
  v.setAttribute("playsinline", "");
  v.playsInline = true;
  v.loop = true;
  v.muted = false;  // only a video with sound that a tap started keeps the screen on
  v.src = v.canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"') ? KEEP_AWAKE_MP4 : KEEP_AWAKE_WEBM;
  awakeVideo = v;
  return v;
}

function enableNoSleep() {
  if (awakeUnlocked || hasWakeLock()) return;
  let p;
  try { p = silentVideo().play(); } catch (e) { return; }
  Promise.resolve(p).then(() => {
    if (awakeUnlocked) return;
    awakeUnlocked = true;
    showToast(t("映像の表示中は画面を点けたままにします"), 1500);
    updateAwake();
  }, () => {});
}

function onScreenActivity(idleMs) {
  lastScreenChangeAt = Math.max(lastScreenChangeAt, Date.now() - idleMs);
  updateAwake();
}

function onAwakeTouch() {
  lastTouchAt = Date.now();
  updateAwake();
}

function onAwakeRelease() {
  if (streamingAwake) enableNoSleep();
}

function addAwakeListeners(doc) {
  doc.addEventListener("pointerdown", onAwakeTouch, { capture: true, passive: true });
  // Touch browsers take the release, not the press, as the user's gesture.
  for (const type of ["touchend", "pointerup"]) doc.addEventListener(type, onAwakeRelease, { capture: true, passive: true });
}

addAwakeListeners(document);
document.addEventListener("visibilitychange", updateAwake);
setInterval(updateAwake, AWAKE_CHECK_MS);
