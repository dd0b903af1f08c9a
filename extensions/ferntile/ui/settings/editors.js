// The editors of one action, of its fields and of a macro's steps, built
// from the table of kinds (actions.js).
"use strict";

function hintLine(text) {
  const h = document.createElement("span");
  h.className = "hint";
  h.textContent = text;
  return h;
}

function fieldChoices(field) {
  const out = (field.choices || []).map(([v, label, opts]) => ({ value: v, label: t(label), holdOnly: !!(opts && opts.holdOnly) }));
  const p = profile();
  if (field.choicesFrom === "pages" && p) for (const g of p.pages) out.push({ value: g.id, label: g.name || g.id });
  if (field.choicesFrom === "profiles") for (const q of config.profiles) out.push({ value: q.id, label: q.name || q.id });
  return out;
}

// A new action of `kind`, its choices set to their first (or default) value.
function newAction(kind) {
  const a = { kind };
  const k = actionKind(kind);
  for (const f of (k && k.fields) || []) {
    if (f.type === "select" && !f.when) {
      const first = fieldChoices(f)[0];
      a[f.name] = f.default || (first ? first.value : "");
    }
  }
  if (kind === "multi") a.steps = [];
  return a;
}

// The editor of one action: holder[member] ("action" or "hold" of a cell, or
// a step of a macro). `opts.hold` says a long press runs it; a macro's steps
// run as taps.
function actionEditor(box, holder, member, opts) {
  while (box.children.length > (opts.inMacro ? 0 : 1)) box.lastChild.remove();
  const a = isObject(holder[member]) ? holder[member] : { kind: "none" };
  const rerender = () => actionEditor(box, holder, member, opts);
  const store = () => { holder[member] = a; changed(); renderGrid(); };

  const kindRow = document.createElement("div");
  kindRow.className = "row";
  const kindLabel = document.createElement("label");
  kindLabel.textContent = t("動作");
  const kindSel = document.createElement("select");
  kindSel.className = "kind";
  for (const k of ACTION_KINDS) {
    if (opts.inMacro && k.kind === "multi") continue;
    const o = document.createElement("option");
    o.value = k.kind;
    o.textContent = t(k.label);
    kindSel.appendChild(o);
  }
  const kind = actionKind(a.kind) && !(opts.inMacro && a.kind === "multi") ? a.kind : "none";
  kindSel.value = kind;
  kindSel.addEventListener("change", () => {
    if (kindSel.value === "none" && member === "hold") {
      delete holder[member];
    } else {
      const next = newAction(kindSel.value);
      if (opts.inMacro && Number.isInteger(a.delay)) next.delay = a.delay;
      holder[member] = next;
    }
    changed();
    if (!opts.inMacro) render();
    else rerender();
  });
  kindRow.append(kindLabel, kindSel);
  const def = actionKind(kind);
  if (def.hint) kindRow.appendChild(hintLine(t(def.hint)));
  box.appendChild(kindRow);

  for (const field of def.fields || []) {
    if (!fieldApplies(field, a)) continue;
    box.appendChild(fieldRow(field, a, store, rerender, opts));
  }
  if (kind === "multi") box.appendChild(stepsEditor(a, store));
  const sleepy = kind === "multi" ? holdOnlyIn(a) : !opts.hold && holdOnlyIn(a);
  if (sleepy) {
    const warn = document.createElement("p");
    warn.className = "note";
    warn.textContent = t("スリープは長押しの動作にしてください");
    box.appendChild(warn);
  }
}

function fieldRow(field, a, store, rerender, opts) {
  const row = document.createElement("div");
  row.className = "row";
  const label = document.createElement("label");
  label.textContent = t(field.label);
  row.appendChild(label);
  let input;
  if (field.type === "select") {
    input = document.createElement("select");
    const choices = fieldChoices(field);
    const current = typeof a[field.name] === "string" ? a[field.name] : field.default || "";
    if (!choices.some((c) => c.value === current)) choices.unshift({ value: current, label: current });
    for (const c of choices) {
      const o = document.createElement("option");
      o.value = c.value;
      o.textContent = c.holdOnly ? t("{name}（長押しのときだけ）", { name: c.label }) : c.label;
      o.disabled = c.holdOnly && (!opts.hold || opts.inMacro);
      input.appendChild(o);
    }
    input.value = current;
  } else if (field.type === "textarea") {
    input = document.createElement("textarea");
    input.value = typeof a[field.name] === "string" ? a[field.name] : "";
  } else {
    input = document.createElement("input");
    input.type = field.type === "number" ? "number" : "text";
    if (field.min !== undefined) input.min = String(field.min);
    if (field.max !== undefined) input.max = String(field.max);
    if (field.placeholder) input.placeholder = field.placeholder;
    if (field.list) input.setAttribute("list", `obs-${field.list}`);
    input.value = a[field.name] === undefined || a[field.name] === null ? "" : String(a[field.name]);
    if (field.type === "sound") input.readOnly = true;
  }
  input.dataset.field = field.name;
  input.addEventListener("change", () => {
    const v = input.value;
    if (field.type === "number") {
      if (v === "" || !Number.isFinite(Number(v))) delete a[field.name];
      else a[field.name] = Number(v);
    } else if (v === "") {
      delete a[field.name];
    } else {
      a[field.name] = v;
    }
    store();
    if (field.type === "select") rerender();
  });
  row.appendChild(input);
  if (field.type === "sound") {
    const pick = document.createElement("button");
    pick.type = "button";
    pick.className = "pick-sound";
    pick.textContent = t("音を選ぶ");
    pick.addEventListener("click", () => pickFile("sound", t("音を選ぶ"), (src) => {
      a.sound = src;
      store();
      rerender();
    }));
    row.appendChild(pick);
  }
  const hint = field.name === "keys" ? keysHint() : field.hint ? t(field.hint) : "";
  if (hint) row.appendChild(hintLine(hint));
  return row;
}

function keysHint() {
  return t(KEYS_HINT) + (ext.os === "linux" ? " " + t("この PC では cmd と ctrl が Ctrl キー、win が Super キーになります。") : "");
}

// A macro's steps: one editor per step, with its wait, and the JSON form as
// the advanced view beside them.
function stepsEditor(a, store) {
  const wrap = document.createElement("div");
  if (!Array.isArray(a.steps)) a.steps = [];
  const steps = a.steps;
  const list = document.createElement("div");
  list.className = "steps";
  const redraw = () => wrap.replaceWith(stepsEditor(a, store));
  steps.forEach((step, i) => {
    if (!isObject(steps[i])) steps[i] = { kind: "none" };
    const box = document.createElement("div");
    box.className = "step";
    const head = document.createElement("div");
    head.className = "step-head";
    const n = document.createElement("strong");
    n.textContent = `${i + 1}.`;
    const waitLabel = document.createElement("label");
    waitLabel.textContent = t("待ち時間（ミリ秒）");
    const wait = document.createElement("input");
    wait.type = "number";
    wait.min = "0";
    wait.max = "60000";
    wait.className = "delay";
    wait.value = Number.isInteger(steps[i].delay) ? String(steps[i].delay) : "";
    wait.addEventListener("change", () => {
      const v = Number(wait.value);
      if (wait.value === "" || !Number.isInteger(v) || v < 0) delete steps[i].delay;
      else steps[i].delay = Math.min(60000, v);
      store();
    });
    const move = (to) => () => { steps.splice(to, 0, steps.splice(i, 1)[0]); store(); redraw(); };
    const up = document.createElement("button");
    up.type = "button";
    up.textContent = t("上へ");
    up.disabled = i === 0;
    up.addEventListener("click", move(i - 1));
    const down = document.createElement("button");
    down.type = "button";
    down.textContent = t("下へ");
    down.disabled = i === steps.length - 1;
    down.addEventListener("click", move(i + 1));
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "step-del";
    remove.textContent = t("削除");
    remove.addEventListener("click", () => { steps.splice(i, 1); store(); redraw(); });
    head.append(n, waitLabel, wait, up, down, remove);
    const editor = document.createElement("div");
    box.append(head, editor);
    actionEditor(editor, steps, i, { hold: false, inMacro: true });
    list.appendChild(box);
  });
  const row = document.createElement("div");
  row.className = "row";
  const add = document.createElement("button");
  add.type = "button";
  add.className = "step-add";
  add.textContent = t("動作を足す");
  add.disabled = steps.length >= MACRO_STEPS;
  add.addEventListener("click", () => { steps.push({ kind: "key", keys: "" }); store(); redraw(); });
  const asJson = document.createElement("button");
  asJson.type = "button";
  asJson.className = "steps-json";
  asJson.textContent = t("JSON で編集");
  const area = document.createElement("textarea");
  area.className = "steps-raw";
  area.spellcheck = false;
  area.hidden = true;
  area.value = JSON.stringify(steps, null, 2);
  asJson.addEventListener("click", () => { area.hidden = !area.hidden; });
  area.addEventListener("change", () => {
    let v;
    try { v = JSON.parse(area.value); } catch (e) { v = null; }
    if (!Array.isArray(v)) { setStatus(t("JSON が正しくありません"), true); return; }
    a.steps = v;
    store();
    const next = stepsEditor(a, store);
    next.querySelector(".steps-raw").hidden = false;
    wrap.replaceWith(next);
  });
  row.append(add, asJson, hintLine(t("動作は {n} 個まで", { n: MACRO_STEPS })));
  wrap.append(list, row, area);
  return wrap;
}
