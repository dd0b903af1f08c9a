// ---- Pointer input ----

const MOVE_SPACING_MS = 8;
const RIPPLE_MS = 500;

let primaryPointerId = null;
let lastPtr = 0;

function phaseFor(type) {
  if (type === "pointerdown") return "down";
  if (type === "pointerup" || type === "pointercancel") return "up";
  return "move";
}

function handlePointer(e) {
  if (!connected) return;
  if (e.cancelable) e.preventDefault();
  const phase = phaseFor(e.type);
  if (primaryPointerId === null) {
    if (phase !== "down") return;
    primaryPointerId = e.pointerId;
  } else if (e.pointerId !== primaryPointerId) {
    return;
  }
  const now = performance.now();
  if (phase === "move" && now - lastPtr < MOVE_SPACING_MS) return;
  lastPtr = now;
  const p = viewportToVd(e.clientX, e.clientY);
  sendInput({
    type: "pointer",
    x: p.x,
    y: p.y,
    phase,
    pressure: e.pressure,
    tiltX: e.tiltX || 0,
    tiltY: e.tiltY || 0,
    pointerType: e.pointerType || "touch",
  });
  if (phase === "down") {
    ripple(e.clientX, e.clientY);
    showHud();
  } else if (phase === "up") {
    primaryPointerId = null;
  }
}

for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel"]) {
  document.addEventListener(type, handlePointer, { passive: false });
}

function ripple(x, y) {
  const r = document.createElement("div");
  r.className = "ripple";
  r.style.left = x + "px";
  r.style.top = y + "px";
  document.body.appendChild(r);
  setTimeout(() => r.remove(), RIPPLE_MS);
}

// Touches on the bar and the sheet are theirs, never the computer's.
for (const el of [hud, sheet]) {
  for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel"]) {
    el.addEventListener(type, (e) => e.stopPropagation());
  }
}
