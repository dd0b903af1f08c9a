// What the cells do under the finger: presses and long presses, sliders and
// key strips sent to the program, and the actions the phone runs itself.
"use strict";

function addButton(el, key, cell) {
  let holdTimer = null;
  let held = false;
  let down = false;
  const hasHold = cell.hold && typeof cell.hold === "object";
  const cancel = () => {
    clearTimeout(holdTimer);
    down = false;
    el.classList.remove("pressed");
  };
  el.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    down = true;
    held = false;
    el.classList.add("pressed");
    clearTimeout(holdTimer);
    if (hasHold) {
      holdTimer = setTimeout(() => {
        held = true;
        el.classList.remove("pressed");
        pressed(key, cell, true);
      }, HOLD_MS);
    }
  });
  el.addEventListener("pointerup", () => {
    if (down && !held) pressed(key, cell, false);
    cancel();
  });
  el.addEventListener("pointercancel", cancel);
  el.addEventListener("pointerleave", cancel);
}

function pressed(key, cell, hold) {
  const p = currentProfile();
  const g = currentPage();
  ext.send({ kind: "press", profile: p ? p.id : "", page: g ? g.id : "", cell: key, hold });
  const action = hold ? cell.hold : cell.action;
  if (action && typeof action === "object") phoneAction(action, keyOf(key));
}

function addSlider(el, key, cell) {
  const slide = cell.slide && typeof cell.slide === "object" ? cell.slide : {};
  const p = currentProfile();
  const g = currentPage();
  const where = { profile: p ? p.id : "", page: g ? g.id : "", cell: key };
  if (slide.kind === "keys") {
    // A strip the finger moves along: every STEP_PX is one step up or down.
    const strip = document.createElement("div");
    strip.className = "steps";
    strip.textContent = "⇕";
    let last = null;
    strip.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      strip.setPointerCapture(e.pointerId);
      last = e.clientY;
      sliding = strip;
    });
    strip.addEventListener("pointermove", (e) => {
      if (last === null) return;
      const n = Math.trunc((last - e.clientY) / STEP_PX);
      if (n !== 0) {
        last -= n * STEP_PX;
        ext.send({ kind: "step", ...where, n });
      }
    });
    const end = () => {
      last = null;
      endSliding();
    };
    strip.addEventListener("pointerup", end);
    strip.addEventListener("pointercancel", end);
    el.appendChild(strip);
    return;
  }
  const range = document.createElement("input");
  range.type = "range";
  range.min = "0";
  range.max = "1000";
  const shown = sliderValue(slide);
  range.value = String(Math.round((shown === null ? 0 : shown) * 1000));
  let lastSent = 0;
  let pending = null;
  const sendValue = () => {
    pending = null;
    lastSent = Date.now();
    ext.send({ kind: "slide", ...where, value: Number(range.value) / 1000 });
  };
  range.addEventListener("pointerdown", () => { sliding = range; });
  range.addEventListener("input", () => {
    const wait = SLIDE_SEND_MS - (Date.now() - lastSent);
    if (wait <= 0) sendValue();
    else if (!pending) pending = setTimeout(sendValue, wait);
  });
  range.addEventListener("change", () => {
    if (pending) clearTimeout(pending);
    sendValue();
    endSliding();
  });
  range.addEventListener("pointercancel", endSliding);
  el.appendChild(range);
}

function sliderValue(slide) {
  if (slide.kind === "volume") return volume;
  if (slide.kind === "obs" && obsStatus && obsStatus.volumes) {
    const v = obsStatus.volumes[String(slide.name || "").trim()];
    return typeof v === "number" ? v : null;
  }
  return null;
}

function endSliding() {
  sliding = null;
  if (dirty) render();
}

// Actions the phone page runs itself: on its own press, and when a macro sends them.
function phoneAction(action, key) {
  if (!runsOnPhone(action)) return;
  switch (action.kind) {
    case "page": {
      const cp = currentProfile();
      const pages = cp && Array.isArray(cp.pages) ? cp.pages : [];
      const at = pages.indexOf(currentPage());
      let next = null;
      if (action.page === "next") next = pages[(at + 1) % pages.length];
      else if (action.page === "prev") next = pages[(at - 1 + pages.length) % pages.length];
      else next = pages.find((g) => g.id === action.page);
      if (next) { pageId = next.id; render(); }
      break;
    }
    case "profile": {
      const next = profiles().find((p) => p.id === action.profile);
      if (next) { profileId = next.id; pageId = null; render(); }
      break;
    }
    case "timer": {
      const seconds = Math.max(1, Math.min(86400, parseInt(action.seconds, 10) || 60));
      startTimer(key, seconds);
      break;
    }
    case "quillmar": {
      const panel = HOST.quillPanel;
      if (!panel) break;
      if (action.quillmar === "strip") {
        panel.setArea({ edge: action.edge || "right", size: action.size });
        showStrip();
      } else if (action.quillmar === "back") panel.close();
      else if (action.quillmar === "open") panel.open(action.ext || null);
      break;
    }
  }
}

// Whether the panel is a strip at the screen's edge, however it became one (a
// cell here, the phone page giving a panel shown again its strip back, this
// page loaded anew inside a strip): it is then smaller than the page around it.
// A strip takes at most half the screen; the margin keeps a browser's bars
// coming and going from making a full-screen panel look like one.
function inStrip() {
  try {
    return window.innerWidth < HOST.innerWidth * 0.75 || window.innerHeight < HOST.innerHeight * 0.75;
  } catch (e) {
    return false;
  }
}

// A strip keeps a way back to the whole screen on itself.
function showStrip() {
  document.getElementById("full").hidden = !inStrip();
}

function startTimer(key, seconds) {
  const old = timers.get(key);
  if (old) clearInterval(old.interval);
  const timer = { end: Date.now() + seconds * 1000 };
  timer.interval = setInterval(() => {
    if (Date.now() >= timer.end) {
      clearInterval(timer.interval);
      timers.delete(key);
      toast("時間です");
    }
    render();
  }, 250);
  timers.set(key, timer);
  render();
}
