// What the controls send: button presses with their mode, dial steps and
// pad moves gathered to one message a frame, and letting go of it all.
"use strict";

const DIAL_STEP_DEG = 15;
const holds = new Map();       // pointer id -> the button control it pressed
let dialSends = new Map();     // control key -> {control, steps} waiting for the next frame
let padSends = new Map();      // control key -> {dx, dy} waiting for the next frame
let frameQueued = false;

function buttonMessage(c, phase) {
  const mode = c.mode === "hold" || c.mode === "toggle" ? c.mode : "tap";
  return { kind: "button", key: c.key, phase, mode, action: c.action || null };
}

function setUpButton(el, c) {
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    if (holds.has(e.pointerId)) return;
    el.setPointerCapture(e.pointerId);
    holds.set(e.pointerId, { el, control: c });
    el.classList.add("pressed");
    ext.send(buttonMessage(c, "down"));
  });
  const end = (e) => {
    const held = holds.get(e.pointerId);
    if (!held || held.el !== el) return;
    holds.delete(e.pointerId);
    el.classList.remove("pressed");
    ext.send(buttonMessage(c, "up"));
  };
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
  el.addEventListener("lostpointercapture", end);
}

// Lets go of every button held on this page (the program is told "up").
function releaseHolds() {
  for (const [id, held] of [...holds]) {
    holds.delete(id);
    held.el.classList.remove("pressed");
    ext.send(buttonMessage(held.control, "up"));
  }
}

function queueFrame() {
  if (frameQueued) return;
  frameQueued = true;
  requestAnimationFrame(flush);
}

// One message per control and frame, however many pointer events came.
function flush() {
  frameQueued = false;
  for (const [, d] of dialSends) {
    if (d.steps !== 0) ext.send({ kind: "dial", steps: d.steps, cw: d.control.cw || null, ccw: d.control.ccw || null });
  }
  dialSends = new Map();
  for (const [, p] of padSends) {
    // Whole pixels go now, the rest with the next move: slow strokes still
    // move, and a stroke's moves add up to its length.
    const dx = Math.round(p.dx);
    const dy = Math.round(p.dy);
    if (dx !== 0 || dy !== 0) ext.send({ kind: "mouse", dx, dy });
    p.dx -= dx;
    p.dy -= dy;
  }
}

function setUpDial(el, c) {
  const mark = document.createElement("span");
  mark.className = "mark";
  el.querySelector(".knob").append(mark);
  let last = null;
  let turned = 0;
  let shown = 0;
  const angle = (e) => {
    const r = el.getBoundingClientRect();
    return Math.atan2(e.clientY - (r.top + r.height / 2), e.clientX - (r.left + r.width / 2)) * 180 / Math.PI;
  };
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    el.classList.add("active");
    last = angle(e);
  });
  el.addEventListener("pointermove", (e) => {
    if (last === null) return;
    const a = angle(e);
    let d = a - last;
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    last = a;
    turned += d;
    shown += d;
    mark.style.transform = `rotate(${shown}deg)`;
    const steps = Math.trunc(turned / DIAL_STEP_DEG);
    if (steps !== 0) {
      turned -= steps * DIAL_STEP_DEG;
      const pending = dialSends.get(c.key) || { control: c, steps: 0 };
      pending.steps += steps;
      dialSends.set(c.key, pending);
      queueFrame();
    }
  });
  const end = () => {
    last = null;
    turned = 0;
    el.classList.remove("active");
  };
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
}

function setUpPad(el, c) {
  const speed = Number(c.speed) > 0 && Number(c.speed) <= 10 ? Number(c.speed) : 1.5;
  let last = null;
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    el.classList.add("active");
    last = { id: e.pointerId, x: e.clientX, y: e.clientY };
  });
  el.addEventListener("pointermove", (e) => {
    if (!last || last.id !== e.pointerId) return;
    const pending = padSends.get(c.key) || { dx: 0, dy: 0 };
    pending.dx += (e.clientX - last.x) * speed;
    pending.dy += (e.clientY - last.y) * speed;
    padSends.set(c.key, pending);
    last = { id: e.pointerId, x: e.clientX, y: e.clientY };
    queueFrame();
  });
  const end = (e) => {
    if (last && last.id === e.pointerId) last = null;
    el.classList.remove("active");
  };
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
}

// Everything this phone holds on the computer goes up; the program answers
// with "toggle-reset".
function releaseAll() {
  for (const [id, held] of [...holds]) {
    holds.delete(id);
    held.el.classList.remove("pressed");
  }
  ext.send({ kind: "release-all" });
}

