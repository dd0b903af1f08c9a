// ---- Permissions ----
// On X11 nothing asks for a permission: what stops capture or input is the
// session or the X server, and the warning says what to change there.

const PERM_POLL_MS = 3000;

const permWarn = $("perm-warn");
const permWarnTitle = $("perm-warn-title");
const permWarnBody = $("perm-warn-body");

let permShown = "";

// Why the screen cannot be captured, as /api/permissions names it.
function screenCaptureText(reason) {
  if (reason === "wayland") {
    return t("<p><b>Wayland セッション</b>: Quillmar は X11 で画面を取り込むため、Wayland のセッションでは Xwayland のウィンドウしか取り込めません。ログイン画面で「GNOME on Xorg」などの X11 セッションを選んでログインし直し、Quillmar を起動し直してください。</p>");
  }
  if (reason === "no-display") {
    return t("<p><b>X ディスプレイ</b>: X サーバーにつながりません。デスクトップから Quillmar を起動するか、DISPLAY にその X ディスプレイを指定して起動し直してください。</p>");
  }
  return t("<p><b>画面の取り込み</b>: X サーバーが画面を読ませてくれないため、スマホには真っ黒な画面しか映りません。Quillmar を終了して起動し直してください。</p>");
}

async function checkPermissions() {
  let p = {};
  try { p = await apiJson("/api/permissions"); } catch (e) {}
  const needScreen = !!p && p.screenCapture === "denied";
  const needAccess = !!p && p.accessibility === "denied";
  const reason = needScreen && typeof p.screenCaptureReason === "string" ? p.screenCaptureReason : "";
  permWarn.hidden = !needScreen && !needAccess;
  const shown = needScreen + "," + needAccess + "," + reason;
  if (shown === permShown) return;
  permShown = shown;
  if (!needScreen && !needAccess) return;
  permWarnTitle.textContent = needScreen && needAccess ? t("画面の取り込みと入力の注入ができません")
    : needScreen ? t("画面を取り込めません") : t("入力を注入できません");
  let html = "";
  if (needScreen) html += screenCaptureText(reason);
  // Without an X display nothing reaches input either: the display's
  // paragraph says it, not a missing XTEST.
  if (needAccess && reason !== "no-display") {
    html += t("<p><b>入力の注入</b>: X サーバーに XTEST 拡張がないため、スマホからのタップ・ドラッグが PC に届きません。XTEST のある X サーバー（ふつうの Xorg）で使ってください。</p>");
  }
  permWarnBody.innerHTML = html;
}
