// ---- Set-up ----

const SETUP_POLL_MS = 700;

const setupEl = $("setup");
const setupIcon = $("setup-icon");
const setupTitle = $("setup-title");
const setupMsg = $("setup-msg");
const setupHint = $("setup-hint");
const setupDetail = $("setup-detail");
const btnRetry = $("btn-retry");

async function pollSetup() {
  let s;
  try {
    s = await apiJson("/api/setup");
  } catch (e) {
    setTimeout(pollSetup, SETUP_POLL_MS);
    return;
  }
  if (s.state === "ready") {
    setupEl.hidden = true;
    showDisplayList();
    return;
  }
  setupEl.hidden = false;
  if (s.state === "failed") {
    setupEl.classList.add("failed");
    setupIcon.className = "";
    setupIcon.textContent = "⚠️";
    setupTitle.textContent = t("準備できませんでした");
    setupMsg.textContent = s.message ? t(s.message) : t("不明なエラー");
    setupHint.textContent = s.hint ? t(s.hint) : "";
    setupHint.hidden = !s.hint;
    setupDetail.textContent = s.detail ? t(s.detail) : "";
    setupDetail.hidden = !s.detail;
    btnRetry.hidden = false;
    btnRetry.disabled = false;
    return;  // until the retry button
  }
  setupEl.classList.remove("failed");
  setupIcon.className = "spinner";
  setupIcon.textContent = "";
  setupTitle.textContent = t("準備しています");
  setupMsg.textContent = s.message ? t(s.message) : "";
  setupHint.hidden = true;
  setupDetail.hidden = true;
  btnRetry.hidden = true;
  setTimeout(pollSetup, SETUP_POLL_MS);
}

btnRetry.addEventListener("click", async () => {
  btnRetry.disabled = true;
  try { await api("/api/setup/retry", { method: "POST" }); } catch (e) {}
  pollSetup();
});
