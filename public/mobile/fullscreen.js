// ---- Full screen ----

function fullscreenElement() {
  return document.fullscreenElement || document.webkitFullscreenElement || null;
}

function lockOrientationForVd() {
  if (!fullscreenElement()) return;
  if (Math.min(screen.width, screen.height) >= 600) return;
  try {
    const p = screen.orientation && screen.orientation.lock && screen.orientation.lock(vdRotated ? "portrait" : "landscape");
    if (p && p.catch) p.catch(() => {});
  } catch (e) {}
}

function toggleFullscreen() {
  enableNoSleep();
  if (fullscreenElement()) {
    const exit = document.exitFullscreen || document.webkitExitFullscreen;
    try {
      const p = exit && exit.call(document);
      if (p && p.catch) p.catch(() => {});
    } catch (e) {}
    return;
  }
  const el = document.documentElement;
  const request = el.requestFullscreen || el.webkitRequestFullscreen;
  if (!request) {
    showToast(t("この端末のブラウザは全画面表示に対応していません。ホーム画面に追加すると全画面で使えます"));
    return;
  }
  const failed = () => showToast(t("全画面表示に失敗しました。画面分割(Split View)を解除してから再度お試しください"));
  try {
    Promise.resolve(request.call(el)).then(lockOrientationForVd, failed);
  } catch (e) {
    failed();
  }
}

function onViewChange() {
  if (connected) applyOrientation();
}
window.addEventListener("resize", onViewChange);
window.addEventListener("orientationchange", onViewChange);
for (const type of ["fullscreenchange", "webkitfullscreenchange"]) {
  document.addEventListener(type, () => {
    onViewChange();
    updateSaveButton();
  });
}
