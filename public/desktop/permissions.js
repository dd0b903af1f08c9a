// ---- Permissions ----
// On X11 nothing asks for a permission: what stops capture or input is the
// session or the X server, and the warning says what to change there. On a
// Wayland desktop reached through its portal, it is what the portal offers.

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
  if (reason === "portal-no-cast") {
    return t("<p><b>デスクトップポータル</b>: このデスクトップのポータルは画面の共有（ScreenCast）を提供していません。KDE Plasma なら xdg-desktop-portal-kde を、GNOME なら xdg-desktop-portal-gnome を入れてログインし直してください。</p>");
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
  const accessReason = needAccess && typeof p.accessibilityReason === "string" ? p.accessibilityReason : "";
  // Capture works, but only as a mirror of the monitor the user picked.
  $("mirror-note").hidden = !p || p.screenCapture !== "granted" || p.screenCaptureLimit !== "portal-no-virtual";
  permWarn.hidden = !needScreen && !needAccess;
  const shown = needScreen + "," + needAccess + "," + reason + "," + accessReason;
  if (shown === permShown) return;
  permShown = shown;
  if (!needScreen && !needAccess) return;
  permWarnTitle.textContent = needScreen && needAccess ? t("画面の取り込みと入力の注入ができません")
    : needScreen ? t("画面を取り込めません") : t("入力を注入できません");
  let html = "";
  if (needScreen) html += screenCaptureText(reason);
  // Without an X display nothing reaches input either: the display's
  // paragraph says it, not a missing XTEST.
  if (needAccess && reason !== "no-display") html += accessText(accessReason);
  permWarnBody.innerHTML = html;
}

// Why input cannot be injected, as /api/permissions names it.
function accessText(reason) {
  if (reason === "portal-no-input") {
    return t("<p><b>入力の注入</b>: このデスクトップのポータルはリモート操作（ポインターとキーボード）を提供していないため、スマホからのタップ・ドラッグが PC に届きません。画面は映ります。</p>");
  }
  return t("<p><b>入力の注入</b>: X サーバーに XTEST 拡張がないため、スマホからのタップ・ドラッグが PC に届きません。XTEST のある X サーバー（ふつうの Xorg）で使ってください。</p>");
}
