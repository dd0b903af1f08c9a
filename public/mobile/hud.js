// ---- Heads-up bar ----

const HUD_MS = 3000;
const HUD_ARM_MS = 400;

const hud = document.getElementById("hud");
const hudFs = document.getElementById("hud-fs");
const hudSave = document.getElementById("hud-save");

let pointersDown = 0;
let hudTimer = 0;
let disarmTimer = 0;

function showHud() {
  if (currentPanel !== null) return;
  // The touch that brings the bar up must not press a button that appears under it.
  if (!hud.classList.contains("visible")) hud.classList.add("arming");
  hud.classList.add("visible");
  clearTimeout(hudTimer);
  hudTimer = setTimeout(() => hud.classList.remove("visible"), HUD_MS);
  maybeDisarm();
}

function maybeDisarm() {
  if (pointersDown !== 0 || !hud.classList.contains("arming")) return;
  clearTimeout(disarmTimer);
  disarmTimer = setTimeout(() => {
    disarmTimer = 0;
    if (pointersDown === 0) hud.classList.remove("arming");
  }, HUD_ARM_MS);
}

document.addEventListener("pointerdown", () => {
  pointersDown += 1;
  clearTimeout(disarmTimer);
  disarmTimer = 0;
}, true);
for (const type of ["pointerup", "pointercancel"]) {
  document.addEventListener(type, () => {
    pointersDown = Math.max(0, pointersDown - 1);
    maybeDisarm();
  }, true);
}

hudFs.addEventListener("touchend", (e) => {
  e.preventDefault();
  toggleFullscreen();
});
hudFs.addEventListener("click", toggleFullscreen);
hudSave.addEventListener("click", openSaveSheet);

// The way back to every panel once the phone shows the picture again.
function drawHudPanels(list) {
  const box = document.getElementById("hud-panels");
  box.textContent = "";
  for (const p of list) {
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.ext = p.id;
    b.textContent = extName(p);
    b.addEventListener("click", () => openPanel(p.id));
    box.appendChild(b);
  }
}
