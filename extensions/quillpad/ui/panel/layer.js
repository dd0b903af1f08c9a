// The controller's phone page: the buttons, dials and touch pads of the
// profile and layer on show. Presses go to quillpad as "ext" messages; the
// program answers with toggle states, and the desktop's settings page sends
// the configuration and the layer to show. This file draws the layer.
"use strict";

const ext = extensionPage("quillpad");
let config = null;
let view = { profile: null, layer: null };
const toggledOn = new Set();   // button keys whose toggle is on, as the program told

function currentLayer() {
  const profiles = usableLayout(config).profiles;
  const profile = profiles.find((p) => p && p.id === view.profile) || profiles[0];
  if (!profile) return { profile: null, layer: null };
  const layers = Array.isArray(profile.layers) ? profile.layers : [];
  const layer = layers.find((l) => l && l.id === view.layer) || layers[0] || null;
  return { profile, layer };
}

// A whole number from min to max, else the default.
function count(v, min, max, dflt) {
  const n = Math.round(Number(v));
  return n >= min && n <= max ? n : dflt;
}

function render() {
  const grid = document.getElementById("grid");
  const empty = document.getElementById("empty");
  releaseHolds();
  grid.replaceChildren();
  const { profile, layer } = currentLayer();
  document.getElementById("title").textContent =
    (profile ? [profile.name, layer && layer.name].filter((s) => typeof s === "string" && s).join(" / ") : "") || "Quillpad";
  const controls = layer && Array.isArray(layer.controls) ? layer.controls.filter((c) => c && typeof c.key === "string") : [];
  if (controls.length === 0) {
    empty.textContent = t("このレイヤーには何もありません");
    empty.hidden = false;
    grid.hidden = true;
    return;
  }
  empty.hidden = true;
  grid.hidden = false;
  const columns = count(layer.columns, 1, 8, 4);
  grid.style.gridTemplateColumns = `repeat(${columns}, 1fr)`;
  for (const c of controls) {
    const el = document.createElement("div");
    el.className = "control " + (c.type === "dial" ? "dial" : c.type === "pad" ? "pad" : "button");
    el.dataset.key = c.key;
    el.style.gridColumn = `span ${Math.min(count(c.w, 1, 8, 1), columns)}`;
    el.style.gridRow = `span ${count(c.h, 1, 8, 1)}`;
    const label = document.createElement("span");
    label.className = "label";
    label.textContent = typeof c.label === "string" ? c.label : "";
    if (c.type === "dial") {
      const knob = document.createElement("div");
      knob.className = "knob";
      knob.append(label);
      el.append(knob);
    } else {
      el.append(label);
    }
    if (c.type === "dial") setUpDial(el, c);
    else if (c.type === "pad") setUpPad(el, c);
    else setUpButton(el, c);
    grid.append(el);
  }
  showToggles();
  fitRows();
}

// Whether the rows fit the panel at a fingertip's height or more; when they
// do not, the grid scrolls instead of cutting the last ones off.
function fitRows() {
  const grid = document.getElementById("grid");
  if (grid.hidden) return;
  grid.classList.remove("scrolls");
  const style = getComputedStyle(grid);
  const rows = style.gridTemplateRows.split(" ").filter(Boolean).length;
  if (rows === 0) return;
  const gap = parseFloat(style.rowGap) || 0;
  const height = grid.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  const minRow = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--min-row")) || 44;
  grid.classList.toggle("scrolls", (height - gap * (rows - 1)) / rows < minRow);
}

function showToggles() {
  for (const el of document.querySelectorAll(".button")) {
    el.classList.toggle("on", toggledOn.has(el.dataset.key));
  }
}

