// The controller's settings page on the desktop: profiles of layers of
// buttons, dials and touch pads, saved through quillpad's own "config" route,
// and the choice of what the phones show ("view").
"use strict";

async function save() {
  const btn = document.getElementById("btn-save");
  btn.disabled = true;
  try {
    const r = await ext.call("PUT", "config", config);
    if (r.ok && r.data && r.data.ok === true) {
      savedViews = viewsOf(config);
      document.getElementById("unreadable").hidden = true;
      setStatus(typeof r.data.kept === "string"
        ? t("保存しました（読めなかった設定は {copy} に残しました）", { copy: r.data.kept }) : t("保存しました"));
    } else {
      setStatus(refusalReason(r) || t("保存できませんでした"), true);
    }
  } finally {
    btn.disabled = false;
  }
}

// The phones can only show what the program has: a profile or layer added
// since the last save is not there yet.
function showOnPhones() {
  if (!isSaved(profile().id, layer().id)) {
    setStatus(t("このプロファイルかレイヤーはまだ保存されていません。保存してからスマホに表示してください"), true);
    return;
  }
  ext.send({ kind: "view", profile: profile().id, layer: layer().id });
  setStatus(t("スマホに表示しました"));
}

// A config.json the program could not read: the page edits the default
// layout, and the first save keeps the file as it was.
function showUnreadable(state) {
  const u = state.ok && state.data && state.data.unreadable;
  const note = document.getElementById("unreadable");
  note.hidden = !u;
  if (u) {
    note.textContent = t("{file} を読めませんでした（{why}）。いまは既定の配置を表示しています。保存すると、元のファイルは {copy} に残ります",
      { file: String(u.file), why: String(u.why), copy: String(u.copy) });
  }
}

async function load() {
  const [r, state] = await Promise.all([ext.load("config"), ext.load("config-state")]);
  if (!r.ok) setStatus(t("読み込めませんでした"), true);
  savedViews = viewsOf(r.ok ? r.data : null);
  config = normalise(r.ok ? r.data : null);
  sel = { profile: 0, layer: 0 };
  showUnreadable(state);
  render();
}

function wire() {
  const texts = {
    "heading": "Quillpad の設定", "lbl-profile": "プロファイル", "lbl-layer": "レイヤー", "lbl-columns": "列の数",
    "btn-profile-add": "追加", "btn-profile-remove": "削除", "btn-layer-add": "追加", "btn-layer-remove": "削除",
    "btn-add-button": "ボタンを追加", "btn-add-dial": "ダイヤルを追加", "btn-add-pad": "タッチパッドを追加",
    "btn-save": "保存", "btn-view": "スマホに表示",
  };
  for (const [id, ja] of Object.entries(texts)) document.getElementById(id).textContent = t(ja);
  document.getElementById("hint").textContent =
    t("キーの書き方: cmd（= ctrl）, shift, alt, win と + でつなぎます。例: cmd+shift+z、F5、Numpad7") +
    (ext.os === "linux" ? " " + t("この PC では cmd と ctrl が Ctrl キー、win が Super キーになります。") : "");
  const on = (id, ev, fn) => document.getElementById(id).addEventListener(ev, fn);
  on("profile-pick", "change", (e) => { sel = { profile: Number(e.target.value), layer: 0 }; render(); });
  on("layer-pick", "change", (e) => { sel.layer = Number(e.target.value); render(); });
  on("profile-name", "input", (e) => {
    profile().name = e.target.value;
    document.getElementById("profile-pick").options[sel.profile].textContent = profile().name || profile().id;
    changed();
  });
  on("layer-name", "input", (e) => {
    layer().name = e.target.value;
    document.getElementById("layer-pick").options[sel.layer].textContent = layer().name || layer().id;
    changed();
  });
  on("layer-columns", "input", (e) => {
    const n = Number(e.target.value);
    if (n >= 1 && n <= 8) { layer().columns = Math.round(n); changed(); }
  });
  on("btn-profile-add", "click", () => {
    config.profiles.push({ id: newId("p"), name: t("プロファイル {n}", { n: config.profiles.length + 1 }),
      layers: [{ id: newId("l"), name: t("レイヤー {n}", { n: 1 }), columns: 4, controls: [] }] });
    sel = { profile: config.profiles.length - 1, layer: 0 };
    changed();
    render();
  });
  on("btn-profile-remove", "click", () => {
    if (config.profiles.length < 2) return;
    const name = profile().name || profile().id;
    if (!confirm(t("プロファイル「{name}」を、そのレイヤーとボタンごと消しますか？", { name }))) return;
    config.profiles.splice(sel.profile, 1);
    sel = { profile: Math.max(0, sel.profile - 1), layer: 0 };
    changed();
    render();
  });
  on("btn-layer-add", "click", () => {
    const layers = profile().layers;
    layers.push({ id: newId("l"), name: t("レイヤー {n}", { n: layers.length + 1 }), columns: 4, controls: [] });
    sel.layer = layers.length - 1;
    changed();
    render();
  });
  on("btn-layer-remove", "click", () => {
    const layers = profile().layers;
    if (layers.length < 2) return;
    if (!confirm(t("レイヤー「{name}」を、そのボタンごと消しますか？", { name: layer().name || layer().id }))) return;
    layers.splice(sel.layer, 1);
    sel.layer = Math.max(0, sel.layer - 1);
    changed();
    render();
  });
  on("btn-add-button", "click", () => addControl("button"));
  on("btn-add-dial", "click", () => addControl("dial"));
  on("btn-add-pad", "click", () => addControl("pad"));
  on("btn-save", "click", save);
  on("btn-view", "click", showOnPhones);
}

translatePage(document.body);
wire();
load();
