// Drawing the profile, the layer and its controls, and adding a control.
"use strict";

function renderControls() {
  const list = document.getElementById("controls");
  const controls = layer().controls;
  list.replaceChildren(...controls.map((c, i) => controlCard(c, i, controls)));
  const empty = document.getElementById("empty-layer");
  empty.textContent = t("このレイヤーには何もありません");
  empty.hidden = controls.length > 0;
}

function render() {
  const pp = document.getElementById("profile-pick");
  pp.replaceChildren(...config.profiles.map((p, i) => option(String(i), p.name || p.id, i === sel.profile)));
  document.getElementById("profile-name").value = profile().name;
  document.getElementById("btn-profile-remove").disabled = config.profiles.length < 2;
  const lp = document.getElementById("layer-pick");
  lp.replaceChildren(...profile().layers.map((l, i) => option(String(i), l.name || l.id, i === sel.layer)));
  document.getElementById("layer-name").value = layer().name;
  document.getElementById("btn-layer-remove").disabled = profile().layers.length < 2;
  document.getElementById("layer-columns").value = Number(layer().columns) || 4;
  renderControls();
}

function addControl(type) {
  const c = { type, key: newId(type === "dial" ? "d" : type === "pad" ? "m" : "b"), label: "" };
  if (type === "button") Object.assign(c, { mode: "tap", action: { kind: "key", keys: "" } });
  if (type === "dial") Object.assign(c, { w: 2, h: 2, cw: { kind: "key", keys: "" }, ccw: { kind: "key", keys: "" } });
  if (type === "pad") Object.assign(c, { w: 2, h: 2, speed: 1.5 });
  layer().controls.push(c);
  changed();
  renderControls();
}

