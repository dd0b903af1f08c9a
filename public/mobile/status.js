// ---- Status, toast, notice ----

const RTC_NOTICE_MS = 5000;
const TOAST_MS = 3500;

const spinner = document.getElementById("spinner");
const statusText = document.getElementById("status-text");
const toast = document.getElementById("toast");
const notice = document.getElementById("rtc-notice");

let noticeTimer = 0;
let toastTimer = 0;

function setStatus(text, state) {
  statusText.textContent = text;
  spinner.className = "spinner" + (state && state !== "loading" ? " " + state : "");
}

function showToast(text, ms) {
  toast.textContent = text;
  placeToast();
  toast.classList.add("visible");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove("visible"), ms || TOAST_MS);
}

// Both sit at the bottom centre: while the save sheet is open the toast goes
// above it, so that it never hides the sheet's buttons.
function placeToast() {
  const sheetOpen = sheet.classList.contains("visible");
  toast.style.bottom = sheetOpen ? (window.innerHeight - sheet.getBoundingClientRect().top + 8) + "px" : "";
}

function showRtcNotice(reason) {
  const head = document.createElement("div");
  head.textContent = t("従来の方式（MJPEG）に切り替えて表示します");
  const detail = document.createElement("small");
  detail.textContent = reason;
  notice.replaceChildren(head, detail);
  notice.classList.add("visible");
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => notice.classList.remove("visible"), RTC_NOTICE_MS);
}

function errText(e) {
  return e && e.message ? e.message : String(e);
}
