// ---- Save hint: opening the page again without the QR code ----

const SAVE_HINT_DELAY_MS = 4000;
const SAVE_HINT_KEY = "quillmar.saveHint";

const sheet = document.getElementById("save-sheet");
const ssText = document.getElementById("ss-text");
const ssChoices = document.getElementById("ss-choices");
const ssLater = document.getElementById("ss-later");
const ssNever = document.getElementById("ss-never");

let saveHintTried = false;
const launchedFromHome = matchMedia("(display-mode: standalone)").matches ||
  matchMedia("(display-mode: fullscreen)").matches || navigator.standalone === true;

function storedHint() {
  try { return localStorage.getItem(SAVE_HINT_KEY); } catch (e) { return null; }
}

function storeHint(value) {
  try { localStorage.setItem(SAVE_HINT_KEY, value); } catch (e) {}
}

function updateSaveButton() {
  const fs = !!fullscreenElement();
  hudSave.hidden = launchedFromHome || fs;
  if (fs) closeSaveSheet(false);
}

function maybeShowSaveHint() {
  if (saveHintTried || launchedFromHome || storedHint() === "never") return;
  saveHintTried = true;
  setTimeout(() => {
    if (fullscreenElement() || currentPanel !== null) {
      saveHintTried = false;
      return;
    }
    if (connected) openSaveSheet();
  }, SAVE_HINT_DELAY_MS);
}

function openSaveSheet() {
  ssText.textContent = t("この画面をホーム画面かブックマークに保存すると、次からはそこから開けます（PC の IP が変わったときは QR を読み直してください）。");
  ssChoices.hidden = false;
  ssLater.textContent = t("あとで");
  ssNever.hidden = storedHint() === "never";
  sheet.classList.add("visible");
}

function closeSaveSheet(never) {
  if (never) storeHint("never");
  sheet.classList.remove("visible");
}

function showSaveSteps(kind) {
  const ua = navigator.userAgent || "";
  const ios = /iPhone|iPad|iPod/.test(ua) || (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);
  const android = /Android/.test(ua);
  let text;
  if (ios) {
    text = kind === "home"
      ? t("Safari の<b>共有ボタン</b>（□ に ↑）→「<b>ホーム画面に追加</b>」→「追加」。次からはホーム画面の Quillmar から全画面で開けます。")
      : t("Safari の<b>共有ボタン</b>（□ に ↑）→「<b>ブックマークを追加</b>」。次からはブックマークから開けます。");
  } else if (android) {
    text = kind === "home"
      ? t("Chrome の右上の <b>⋮</b> →「<b>ホーム画面に追加</b>」→「追加」。次からはホーム画面の Quillmar から開けます。")
      : t("Chrome の右上の <b>⋮</b> → <b>☆</b>（ブックマーク）。次からはブックマークから開けます。");
  } else {
    text = kind === "home"
      ? t("ブラウザのメニューから「<b>ホーム画面に追加</b>」を選んでください。")
      : t("ブラウザのメニューから、このページを<b>ブックマーク</b>に追加してください。");
  }
  ssText.innerHTML = text;  // our own table text, never a server's
  ssChoices.hidden = true;
  ssLater.textContent = t("閉じる");
  storeHint("never");
  ssNever.hidden = true;
}

document.getElementById("ss-home").addEventListener("click", () => showSaveSteps("home"));
document.getElementById("ss-bookmark").addEventListener("click", () => showSaveSteps("bookmark"));
// Opening, closing and new steps change the sheet's height.
new ResizeObserver(placeToast).observe(sheet);
ssLater.addEventListener("click", () => closeSaveSheet(false));
ssNever.addEventListener("click", () => closeSaveSheet(true));
