// ---- WebRTC ----

const RTC_TIMEOUT_MS = 6000;
const ICE_WAIT_MS = 2000;
const STATS_MS = 1000;

let rtcBroken = false;
let rtc = null;

async function startRtc() {
  stopRtc();
  img.removeAttribute("src");
  mediaEl = video;
  setStatus(t("映像に接続中…"));
  const me = { pc: null, dc: null, receiver: null, timer: 0, stats: 0, pli: 0 };
  try {
    me.pc = new RTCPeerConnection({ iceServers: [] });
    const tr = me.pc.addTransceiver("video", { direction: "recvonly" });
    me.receiver = tr.receiver;
    if ("jitterBufferTarget" in me.receiver) me.receiver.jitterBufferTarget = 0;
    else if ("playoutDelayHint" in me.receiver) me.receiver.playoutDelayHint = 0;
    me.dc = me.pc.createDataChannel("ctl");
  } catch (e) {
    try { if (me.pc) me.pc.close(); } catch (e2) {}
    rtcFallback(t("WebRTC を始められません（{error}）", { error: errText(e) }));
    return;
  }
  rtc = me;
  const pc = me.pc;
  pc.ontrack = (ev) => {
    if (rtc !== me) return;
    video.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
    const p = video.play();
    if (p && p.catch) p.catch(() => {});
  };
  pc.onconnectionstatechange = () => {
    if (rtc === me && pc.connectionState === "failed") rtcFallback(t("WebRTC の接続が切れました"));
  };
  me.timer = setTimeout(() => {
    if (rtc === me && !connected) rtcFallback(t("WebRTC でつながりませんでした"));
  }, RTC_TIMEOUT_MS);
  // The computer does not act on RTCP picture-loss reports; ask for key frames ourselves.
  me.stats = setInterval(async () => {
    if (rtc !== me) return;
    try {
      const report = await me.receiver.getStats();
      report.forEach((s) => {
        if (s.type === "inbound-rtp" && typeof s.pliCount === "number" && s.pliCount > me.pli) {
          me.pli = s.pliCount;
          if (me.dc.readyState === "open") me.dc.send(JSON.stringify({ type: "keyframe" }));
        }
      });
    } catch (e) {}
  }, STATS_MS);
  try {
    await pc.setLocalDescription(await pc.createOffer());
    await iceGathered(pc, ICE_WAIT_MS);
    if (rtc !== me) return;
    wsSend({ type: "webrtc-offer", sdp: pc.localDescription.sdp });
  } catch (e) {
    if (rtc === me) rtcFallback(t("WebRTC を始められません（{error}）", { error: errText(e) }));
  }
}

function iceGathered(pc, ms) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") { resolve(); return; }
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      pc.removeEventListener("icegatheringstatechange", check);
      resolve();
    }
    function check() { if (pc.iceGatheringState === "complete") done(); }
    pc.addEventListener("icegatheringstatechange", check);
  });
}

async function onRtcAnswer(sdp) {
  const me = rtc;
  if (!me) return;
  try {
    await me.pc.setRemoteDescription({ type: "answer", sdp: String(sdp) });
  } catch (e) {
    if (rtc === me) rtcFallback(t("WebRTC の応答を使えません（{error}）", { error: errText(e) }));
  }
}

function stopRtc() {
  const me = rtc;
  rtc = null;
  if (me) {
    clearTimeout(me.timer);
    clearInterval(me.stats);
    try { me.pc.close(); } catch (e) {}
  }
  if (video.srcObject) video.srcObject = null;
}

function rtcFallback(reason) {
  if (!rtc && rtcBroken) return;
  console.warn("WebRTC:", reason);
  rtcBroken = true;
  stopRtc();
  showRtcNotice(reason);
  if (!panelHidesVideo()) startMjpeg();
}

function sendInput(obj) {
  if (rtc && rtc.dc && rtc.dc.readyState === "open") rtc.dc.send(JSON.stringify(obj));
  else wsSend(obj);
}
