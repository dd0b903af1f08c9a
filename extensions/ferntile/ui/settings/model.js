// The configuration being edited on the settings page, and the profile, page
// and cell chosen in it.
"use strict";

const ext = extensionPage("ferntile");
const DEFAULT_COLS = 4;
const DEFAULT_ROWS = 3;
const MACRO_STEPS = 30;

let config = null;
let profileIdx = 0;
let pageIdx = 0;
let cellKey = null;
// Secrets never come back from the program: a field shows whether one is
// set, and what is typed is sent on its own when saving (from this computer only).
let pendingSecrets = {};

const $ = (id) => document.getElementById(id);
const isObject = (v) => !!v && typeof v === "object" && !Array.isArray(v);

function listJoin(items) {
  return items.join(LANG === "ja" ? "、" : ", ");
}

function defaultConfig() {
  return { profiles: [newProfile("main", t("メイン"))] };
}
function newProfile(id, name) {
  return { id, name, pages: [{ id: "1", name: "1", cols: DEFAULT_COLS, rows: DEFAULT_ROWS, cells: {} }] };
}
function profile() { return config.profiles[profileIdx] || null; }
function page() {
  const p = profile();
  return p && Array.isArray(p.pages) ? p.pages[pageIdx] || null : null;
}
function cells() {
  const g = page();
  if (!g) return null;
  if (!isObject(g.cells)) g.cells = {};
  return g.cells;
}
function cell() {
  const c = cells();
  return c && cellKey !== null ? c[cellKey] || null : null;
}
function section(name) {
  if (!isObject(config[name])) config[name] = {};
  return config[name];
}
function uniqueId(taken, base) {
  let id = base;
  for (let n = 2; taken.includes(id); n++) id = `${base}-${n}`;
  return id;
}

// The names a page or profile action refers to, for the descriptions.
const names = {
  page: (id) => { const p = profile(); const g = p && p.pages.find((x) => x.id === id); return g ? g.name || g.id : null; },
  profile: (id) => { const p = config.profiles.find((x) => x.id === id); return p ? p.name || p.id : null; },
};

// The cells whose tap would run a sleep, or whose macro holds one: a sleep
// only runs as a long press, and never inside a macro.
function sleepProblems() {
  const out = [];
  for (const p of config.profiles) {
    for (const g of Array.isArray(p.pages) ? p.pages : []) {
      for (const [key, c] of Object.entries(isObject(g.cells) ? g.cells : {})) {
        if (!isObject(c) || c.type === "slider") continue;
        const holdMacro = isObject(c.hold) && c.hold.kind === "multi" && holdOnlyIn(c.hold);
        if (holdOnlyIn(c.action) || holdMacro) {
          out.push(c.label ? t("「{label}」", { label: c.label }) : t("{page} の {n} 番目", { page: g.name || g.id, n: Number(key) + 1 }));
        }
      }
    }
  }
  return out;
}
