// ---- Connection ----

const RECONNECT_MS = 3000;
const DEVICE_INFO_RETRY_MS = 2000;

let ws = null;
let myId = null;
let connected = false;
let keyChanged = false;
let quitNote = null;  // the program on the computer quit: said until it is back

function connectWS() {
  if (keyChanged) return;
  setStatus(quitNote || t("サーバーに接続中…"));
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const sock = new WebSocket(scheme + "://" + location.host + "/ws?key=" + KEY);
  ws = sock;
  sock.onopen = () => {
    if (ws !== sock) return;
    setStatus(t("デバイスを登録中…"));
    wsSend({ type: "register-mobile" });
    loadPanels();
  };
  sock.onerror = () => {
    if (ws === sock) setStatus(t("接続エラー"), "err");
  };
  sock.onmessage = (ev) => {
    if (ws !== sock) return;
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (msg && typeof msg === "object") handleMessage(msg);
  };
  sock.onclose = () => {
    if (ws !== sock) return;
    ws = null;
    onSocketClosed();
  };
}

async function onSocketClosed() {
  stopRtc();
  showOverlay();
  let status = 0;
  try {
    const r = await api("/api/state", { cache: "no-store" });
    status = r.status;
  } catch (e) {}
  if (status === 403) {
    // The key was made anew: this page's key will never work again.
    keyChanged = true;
    setStatus(t("接続キーが変わりました。PC の Quillmar の QR コードを読み取り直してください（ホーム画面・ブックマークも作り直してください）"), "err");
    stopStream();
    return;
  }
  setStatus(quitNote || t("切断されました。再接続中…"), "err");
  setTimeout(connectWS, RECONNECT_MS);
}

function wsSend(obj) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
}

function handleMessage(msg) {
  switch (msg.type) {
    case "your-id":
      myId = msg.id;
      quitNote = null;
      sendDeviceInfo();
      break;
    case "stream-ready":
      onStreamReady(msg);
      break;
    case "stream-stopped":
      onStreamStopped(msg);
      break;
    case "pointer-reach":
      if (msg.reaches === false) showToast(msg.reason === "no-input"
        ? t("タッチとペンは PC に届きません（PC のデスクトップが入力の注入を受け付けません。PC の Quillmar の画面を確認してください）")
        : t("タッチとペンはこのディスプレイに届きません（PC に空いている出力があれば届きます）"), 10000);
      break;
    case "webrtc-answer":
      onRtcAnswer(msg.sdp);
      break;
    case "webrtc-error":
      rtcFallback(t("WebRTC を使えません（{error}）", { error: msg.error ? t(msg.error) : t("不明") }));
      break;
    case "vd-error":
      onVdError(msg);
      break;
    case "screen-activity":
      onScreenActivity(Number(msg.idleMs) || 0);
      break;
    case "cursor":
      onCursor(msg);
      break;
    case "cursor-shape":
      onCursorShape(msg);
      break;
    case "ext":
      window.quillExt.dispatch(msg);
      break;
    case "ext-panel":
      onExtPanel(msg);
      break;
    case "panel-view":
      onPanelView(msg);
      break;
    case "ext-changed":
      onExtChanged(msg);
      break;
  }
}

async function sendDeviceInfo() {
  setStatus(t("ディスプレイを準備中…"));
  const scale = Math.min(window.devicePixelRatio || 1, 3);
  const screenW = Math.round(screen.width * scale);
  const screenH = Math.round(screen.height * scale);
  const hz = await refreshHz;
  wsSend({ type: "device-info", screenW, screenH, refreshHz: hz });
}

function onVdError(msg) {
  if (msg.preparing === true) {
    setStatus(t(msg.error || ""));
    setTimeout(sendDeviceInfo, DEVICE_INFO_RETRY_MS);
  } else if (msg.failed) {
    setStatus(t("PC 側の準備に失敗しました（{message}）。PC の Quillmar の画面を確認してください。", { message: t(msg.failed) }), "err");
  } else {
    setStatus(t("仮想ディスプレイエラー: {error}", { error: msg.error ? t(msg.error) : t("不明") }), "err");
  }
}

// Until the next stream-ready: the picture goes, and the page says why.
function onStreamStopped(msg) {
  stopStream();
  showOverlay();
  if (msg.reason === "quit") quitNote = t("PC の Quillmar が終了しました。もう一度起動すると自動でつながります");
  setStatus(quitNote || (msg.reason === "display-lost"
    ? t("PC の画面が見つかりません。画面が戻ると自動で表示します")
    : t("PC で配信が停止されました。配信が再開されると自動で表示します")));
}

function onStreamReady(msg) {
  vdRotated = msg.rotated === true;
  applyOrientation();
  lockOrientationForVd();
  streamUrl = (typeof msg.url === "string" && msg.url ? msg.url : "/stream") + "?key=" + KEY;
  streamWebrtc = msg.webrtc === true;
  if (msg.mirror === "no-virtual") {
    showToast(t("この PC ではスマホに合わせたディスプレイを作れないため、PC のモニターをそのまま映しています"), 8000);
  }
  if (!panelHidesVideo()) startStream();
}
