// Drawing the settings page from the configuration: the profile and page
// choices, the grid of cells, the chosen cell's editor, the connection
// settings and the banner of a configuration the program could not read.
"use strict";

function changed() {
  setStatus(t("未保存の変更があります"));
  $("raw").value = JSON.stringify(config, null, 2);
}

function fillSelect(sel, items, current) {
  sel.textContent = "";
  items.forEach((item, i) => {
    const o = document.createElement("option");
    o.value = String(i);
    o.textContent = item;
    sel.appendChild(o);
  });
  sel.value = String(current);
}

// A field's change comes as it loses focus, which pressing another button
// causes: drawing the page again at that moment would replace the button
// under the pointer, and its click would be lost. While a pointer is down,
// drawing waits until it is released and the click has been handled.
let pointerIsDown = false;
const afterRelease = new Set();
document.addEventListener("pointerdown", () => { pointerIsDown = true; }, true);
for (const type of ["pointerup", "pointercancel"]) {
  document.addEventListener(type, () => {
    pointerIsDown = false;
    if (!afterRelease.size) return;
    const todo = [...afterRelease];
    afterRelease.clear();
    setTimeout(() => { for (const fn of todo) fn(); }, 0);
  }, true);
}
// True when drawing with `fn` was put off until the pointer is released.
function putOffWhilePressed(fn) {
  if (!pointerIsDown) return false;
  afterRelease.add(fn);
  return true;
}

function render() {
  if (putOffWhilePressed(render)) return;
  if (!Array.isArray(config.profiles) || config.profiles.length === 0) config.profiles = defaultConfig().profiles;
  profileIdx = Math.min(profileIdx, config.profiles.length - 1);
  const p = profile();
  if (!Array.isArray(p.pages) || p.pages.length === 0) p.pages = newProfile("x", "").pages;
  pageIdx = Math.min(pageIdx, p.pages.length - 1);
  fillSelect($("profile-sel"), config.profiles.map((q) => q.name || q.id), profileIdx);
  $("profile-name").value = p.name || "";
  fillSelect($("page-sel"), p.pages.map((g) => g.name || g.id), pageIdx);
  const g = page();
  $("page-name").value = g.name || "";
  const cols = Math.max(1, Math.min(12, parseInt(g.cols, 10) || DEFAULT_COLS));
  const rows = Math.max(1, Math.min(12, parseInt(g.rows, 10) || DEFAULT_ROWS));
  $("page-cols").value = cols;
  $("page-rows").value = rows;
  renderGrid();
  renderCell();
  renderSettings();
  $("raw").value = JSON.stringify(config, null, 2);
}

// The page's cells; one without label or picture says what it does.
function renderGrid() {
  if (putOffWhilePressed(renderGrid)) return;
  const g = page();
  const cols = Math.max(1, Math.min(12, parseInt(g.cols, 10) || DEFAULT_COLS));
  const rows = Math.max(1, Math.min(12, parseInt(g.rows, 10) || DEFAULT_ROWS));
  const grid = $("grid");
  grid.textContent = "";
  grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
  for (let i = 0; i < cols * rows; i++) {
    const key = String(i);
    const c = cells()[key];
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.key = key;
    if (isObject(c)) {
      const hasImage = typeof c.image === "string" && c.image.startsWith("img/");
      if (hasImage) {
        const img = document.createElement("img");
        img.src = c.image;
        img.alt = "";
        b.appendChild(img);
      }
      if (typeof c.label === "string" && c.label) {
        b.appendChild(document.createTextNode(c.label));
      } else if (!hasImage) {
        const d = document.createElement("span");
        d.className = "desc";
        d.textContent = (c.type === "slider" ? describeSlider(c.slide) : describeAction(c.action, names)) || t("何もしない");
        b.appendChild(d);
      }
    } else {
      b.className = "empty";
      b.textContent = "+";
    }
    if (key === cellKey) b.classList.add("selected");
    b.addEventListener("click", () => {
      cellKey = key;
      if (!isObject(cells()[key])) {
        cells()[key] = { label: "", action: { kind: "none" } };
        changed();
      }
      render();
    });
    grid.appendChild(b);
  }
}

function renderCell() {
  const c = cell();
  $("cell-none").hidden = !!c;
  $("cell-edit").hidden = !c;
  if (!c) return;
  $("cell-label").value = c.label || "";
  $("cell-label").placeholder = c.type === "slider" ? describeSlider(c.slide) : describeAction(c.action, names);
  $("cell-color").value = c.color || "";
  const img = $("cell-image");
  img.hidden = !(typeof c.image === "string" && c.image);
  if (!img.hidden) img.src = c.image;
  $("cell-type").value = c.type === "slider" ? "slider" : "button";
  $("cell-toggle").checked = c.toggle === true;
  const slider = c.type === "slider";
  $("slide-edit").hidden = !slider;
  $("action-edit").hidden = slider;
  $("hold-edit").hidden = slider;
  const s = isObject(c.slide) ? c.slide : {};
  const kind = SLIDE_KINDS.some(([k]) => k === s.kind) ? s.kind : "volume";
  $("slide-kind").value = kind;
  $("slide-name").value = s.name || "";
  $("slide-up").value = s.up || "";
  $("slide-down").value = s.down || "";
  $("slide-name-row").hidden = kind !== "obs";
  $("slide-up-row").hidden = kind !== "keys";
  $("slide-down-row").hidden = kind !== "keys";
  actionEditor($("action-edit"), c, "action", { hold: false, inMacro: false });
  actionEditor($("hold-edit"), c, "hold", { hold: true, inMacro: false });
}

function renderSettings() {
  const obs = isObject(config.obs) ? config.obs : {};
  $("obs-enabled").checked = obs.enabled === true;
  $("obs-host").value = obs.host || "";
  $("obs-port").value = obs.port === undefined ? "" : obs.port;
  showSecret("obs-password", "obsPassword");
  const tw = isObject(config.twitch) ? config.twitch : {};
  $("twitch-client").value = tw.clientId || "";
  const yt = isObject(config.youtube) ? config.youtube : {};
  showSecret("yt-client", "googleClientId");
  showSecret("yt-secret", "googleClientSecret");
}

function showSecret(id, key) {
  const set = isObject(config.secretsSet) && config.secretsSet[key] === true;
  $(id).value = typeof pendingSecrets[key] === "string" ? pendingSecrets[key] : "";
  $(id).placeholder = set ? t("設定済み（変えるときだけ入力）") : "";
}

// The program could not read its configuration file: say so, and where the
// old one is kept, instead of passing the default off as the user's.
function showConfigProblem(p) {
  const el = $("config-problem");
  el.hidden = !isObject(p);
  if (el.hidden) return;
  const lines = [t("設定のファイルを読めませんでした。この画面は初めの設定を表示しています")];
  if (typeof p.error === "string" && p.error) lines.push(t(p.error));
  if (typeof p.kept === "string" && p.kept) lines.push(t("元のファイルは {path} に残してあります", { path: p.kept }));
  lines.push(t("保存すると、この画面の設定で置き換えます"));
  el.textContent = lines.join("\n");
}
