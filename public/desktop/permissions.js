// ---- Permissions ----

const PERM_POLL_MS = 3000;

const permWarn = $("perm-warn");
const permWarnTitle = $("perm-warn-title");
const permWarnBody = $("perm-warn-body");

let permShown = "";

async function checkPermissions() {
  let p = {};
  try { p = await apiJson("/api/permissions"); } catch (e) {}
  const needScreen = !!p && p.screenCapture === "denied";
  const needAccess = !!p && p.accessibility === "denied";
  permWarn.hidden = !needScreen && !needAccess;
  const shown = needScreen + "," + needAccess;
  // Not rebuilt while unchanged: the user may be pressing its buttons.
  if (shown === permShown) return;
  permShown = shown;
  if (!needScreen && !needAccess) return;
  permWarnTitle.textContent = needScreen && needAccess ? t("画面収録とアクセシビリティの許可が必要です")
    : needScreen ? t("画面収録の許可が必要です") : t("アクセシビリティの許可が必要です");
  const path = t("「システム設定」→「プライバシーとセキュリティ」");
  let html = "";
  if (needScreen) {
    html += t("<p><b>画面収録</b>: 許可がないと、スマホに映るのは壁紙だけ（または真っ黒）になります。{path}→「画面収録」で Quillmar をオンにし、<b>Quillmar を終了して起動し直して</b>ください。</p>", { path: esc(path) });
    html += '<button type="button" class="btn amber" data-perm="screen-capture">' + esc(t("画面収録の設定を開く")) + "</button>";
  }
  if (needAccess) {
    html += t("<p><b>アクセシビリティ</b>: 許可がないと、スマホからのタップ・ドラッグが PC に届きません。{path}→「アクセシビリティ」で Quillmar をオンにしてください（起動し直す必要はありません）。</p>", { path: esc(path) });
    html += '<button type="button" class="btn amber" data-perm="accessibility">' + esc(t("アクセシビリティの設定を開く")) + "</button>";
  }
  permWarnBody.innerHTML = html;
}

permWarn.addEventListener("click", (e) => {
  const b = e.target.closest("[data-perm]");
  if (!b) return;
  api("/api/permissions/request?which=" + encodeURIComponent(b.dataset.perm), { method: "POST" }).catch(() => {});
});
