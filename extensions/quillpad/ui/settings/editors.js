// The pieces of the settings page's editors: fields, one action's editor and
// the card of one button, dial or touch pad.
"use strict";

function option(value, text, selected) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  o.selected = selected;
  return o;
}

function select(options, value, onChange) {
  const s = document.createElement("select");
  for (const [v, text] of options) s.append(option(v, text, v === value));
  s.addEventListener("change", () => onChange(s.value));
  return s;
}

function textInput(value, placeholder, onInput) {
  const i = document.createElement("input");
  i.type = "text";
  i.value = typeof value === "string" ? value : "";
  i.placeholder = placeholder;
  i.addEventListener("input", () => onInput(i.value));
  return i;
}

function numberInput(value, min, max, step, onInput) {
  const i = document.createElement("input");
  i.type = "number";
  i.min = min;
  i.max = max;
  i.step = step;
  i.value = value;
  i.addEventListener("input", () => {
    const n = Number(i.value);
    if (i.value !== "" && n >= min && n <= max) onInput(n);
  });
  return i;
}

function button(text, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

function labelled(text, el) {
  const wrap = document.createElement("label");
  wrap.className = "action";
  const s = document.createElement("span");
  s.textContent = text;
  wrap.append(s, el);
  return wrap;
}

// One action's editor; `set` stores the edited action.
function actionEditor(title, action, set) {
  const box = document.createElement("div");
  box.className = "action";
  const name = document.createElement("span");
  name.textContent = title;
  const kind = action && typeof action.kind === "string" ? action.kind : "none";
  const fields = document.createElement("span");
  const fill = (k) => {
    fields.replaceChildren();
    const a = action && action.kind === k ? action : { kind: k };
    if (k === "key") {
      const input = textInput(a.keys, "cmd+c", (v) => { a.keys = v; set(a); changed(); });
      input.className = "keys";
      fields.append(input);
    } else if (k === "wheel") {
      if (!["up", "down", "left", "right"].includes(a.wheel)) a.wheel = "up";
      fields.append(select([["up", t("上")], ["down", t("下")], ["left", t("左")], ["right", t("右")]], a.wheel,
        (v) => { a.wheel = v; set(a); changed(); }));
    } else if (k === "quillmar") {
      if (!["rotate", "cursor"].includes(a.quillmar)) a.quillmar = "cursor";
      fields.append(select([["cursor", t("カーソル表示の切り替え")], ["rotate", t("画面の回転")]], a.quillmar,
        (v) => { a.quillmar = v; set(a); changed(); }));
    }
    action = k === "none" ? null : a;
    set(action);
  };
  const kindPick = select([["none", t("なし")], ["key", t("キー")], ["wheel", t("ホイール")], ["quillmar", t("Quillmar")]],
    kind, (v) => { fill(v); changed(); });
  kindPick.className = "kind";
  box.append(name, kindPick, fields);
  fill(kind);
  return box;
}

function controlCard(ctl, index, all) {
  const card = document.createElement("div");
  card.className = "card";
  card.dataset.key = ctl.key;
  const head = document.createElement("div");
  head.className = "head";
  const type = ctl.type === "dial" || ctl.type === "pad" ? ctl.type : "button";
  const typeName = document.createElement("strong");
  typeName.textContent = t(type === "dial" ? "ダイヤル" : type === "pad" ? "タッチパッド" : "ボタン");
  const label = textInput(ctl.label, t("名前"), (v) => { ctl.label = v; changed(); });
  label.className = "label grow";
  const w = labelled(t("幅"), numberInput(Number(ctl.w) || 1, 1, 8, 1, (n) => { ctl.w = n; changed(); }));
  const h = labelled(t("高さ"), numberInput(Number(ctl.h) || 1, 1, 8, 1, (n) => { ctl.h = n; changed(); }));
  const up = button(t("上へ"), () => { all.splice(index - 1, 0, all.splice(index, 1)[0]); changed(); renderControls(); });
  up.disabled = index === 0;
  const down = button(t("下へ"), () => { all.splice(index + 1, 0, all.splice(index, 1)[0]); changed(); renderControls(); });
  down.disabled = index === all.length - 1;
  const remove = button(t("削除"), () => { all.splice(index, 1); changed(); renderControls(); });
  remove.className = "remove";
  head.append(typeName, label, w, h, up, down, remove);
  card.append(head);
  if (type === "button") {
    const mode = ["tap", "hold", "toggle"].includes(ctl.mode) ? ctl.mode : "tap";
    const pick = select([["tap", t("タップ")], ["hold", t("押している間")], ["toggle", t("切り替え")]], mode,
      (v) => { ctl.mode = v; changed(); });
    pick.className = "mode";
    card.append(labelled(t("押し方"), pick));
    card.append(actionEditor(t("動作"), ctl.action, (a) => { if (a) ctl.action = a; else delete ctl.action; }));
  } else if (type === "dial") {
    card.append(actionEditor(t("右回り"), ctl.cw, (a) => { if (a) ctl.cw = a; else delete ctl.cw; }));
    card.append(actionEditor(t("左回り"), ctl.ccw, (a) => { if (a) ctl.ccw = a; else delete ctl.ccw; }));
  } else {
    card.append(labelled(t("速さ"), numberInput(Number(ctl.speed) || 1.5, 0.1, 10, 0.1, (n) => { ctl.speed = n; changed(); })));
  }
  return card;
}
