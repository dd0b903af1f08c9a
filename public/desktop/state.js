// ---- Phase and state ----

const STATE_POLL_MS = 600;

const chkCursor = $("chk-cursor");
const toggleHfps = $("toggle-hfps");
const chkHfps = $("chk-hfps");
const hfpsNow = $("hfps-now");
const btnStop = $("btn-stop");
const rotateButtons = [$("btn-rotate"), $("nav-rotate")];

let phase = "";
let cursorBusy = false;
let hfpsBusy = false;

function updateRotateButtons() {
  const streaming = phase === "streaming";
  rotateButtons[0].hidden = !streaming;
  rotateButtons[1].hidden = !(streaming && currentView !== "home");
}

function applyPhase(p) {
  if (p === phase) return;
  phase = p;
  setCard("", "");
  btnStop.hidden = true;
  setPill(pillSt, "");
  if (p === "idle") {
    setCard("waiting", t("モバイルの接続を待っています"));
    if (displays.length) dispSec.hidden = false;
  } else if (p === "streaming") {
    setCard("streaming", t("配信中"));
    setPill(pillSt, "act");
    dispSec.hidden = true;
    btnStop.hidden = false;
  }
  updateRotateButtons();
}

// The server does not answer at all: say so, not the last phase it told.
function serverGone() {
  if (phase === "gone") return;
  phase = "gone";
  setCard("gone", t("Quillmar のサーバーから返事がありません。Quillmar が動いているか確かめてください"));
  btnStop.hidden = true;
  setPill(pillSt, "");
  updateRotateButtons();
}

async function pollState() {
  try {
    const s = await apiJson("/api/state");
    applyPhase(s.phase);
    const label = s.rotated === true ? t("⇄ 横向きに戻す") : t("⇄ 縦向きに切替");
    for (const b of rotateButtons) b.textContent = label;
    if (!cursorBusy && typeof s.showCursor === "boolean") chkCursor.checked = s.showCursor;
    toggleHfps.hidden = s.webrtcAvailable !== true;
    if (!hfpsBusy && typeof s.highFps === "boolean") chkHfps.checked = s.highFps;
    hfpsNow.textContent = s.phase === "streaming" && s.fps ? " " + t("今は {fps}fps", { fps: s.fps }) : "";
  } catch (e) {
    if (e instanceof TypeError) serverGone();  // no answer, as opposed to an answer we cannot read
  }
  setTimeout(pollState, STATE_POLL_MS);
}

chkCursor.addEventListener("change", async () => {
  cursorBusy = true;
  try {
    const r = await postJson("/api/cursor", { show: chkCursor.checked });
    if (typeof r.showCursor === "boolean") chkCursor.checked = r.showCursor;
  } catch (e) {}
  cursorBusy = false;
});

chkHfps.addEventListener("change", async () => {
  hfpsBusy = true;
  try {
    const r = await postJson("/api/high-fps", { on: chkHfps.checked });
    if (typeof r.highFps === "boolean") chkHfps.checked = r.highFps;
  } catch (e) {}
  hfpsBusy = false;
});

async function rotate() {
  for (const b of rotateButtons) b.disabled = true;
  try {
    const r = await apiJson("/api/vd/rotate", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    if (r.ok === true) setCard("streaming", t("配信中"));
    else setCard("waiting", t("縦横切替に失敗: {error}", { error: r.error ? t(r.error) : t("不明なエラー") }));
  } catch (e) {}
  for (const b of rotateButtons) b.disabled = false;
}
for (const b of rotateButtons) b.addEventListener("click", rotate);

btnStop.addEventListener("click", async () => {
  btnStop.disabled = true;
  try {
    await api("/api/capture/stop", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  } catch (e) {}
  btnStop.disabled = false;
});
