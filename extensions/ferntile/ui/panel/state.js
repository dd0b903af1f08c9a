// The panel on the phone: what it shows (the configuration, the chosen
// profile and page, the program's figures) and the little it asks of it.
"use strict";

const ext = extensionPage("ferntile");
const HOLD_MS = 500;
const SLIDE_SEND_MS = 50;
const STEP_PX = 24;
const TOAST_MS = 3000;
const DEFAULT_COLS = 4;
const DEFAULT_ROWS = 3;
// The figures a live cell shows, by service.
const STAT_OPS = { twitch: ["viewers", "followers"], youtube: ["viewers", "subscribers"] };

let config = null;
let profileId = null;
let pageId = null;
let toggles = new Set();
let obsStatus = null;
let volume = null;
let liveStats = null;
let liveAuth = null;
const timers = new Map();  // toggle key -> {end, interval}
let sliding = null;         // the slider the finger is on: redrawing waits for it
let dirty = false;

function profiles() {
  return config && Array.isArray(config.profiles) ? config.profiles : [];
}
function currentProfile() {
  const list = profiles();
  return list.find((p) => p && p.id === profileId) || list[0] || null;
}
function currentPage() {
  const p = currentProfile();
  const pages = p && Array.isArray(p.pages) ? p.pages : [];
  return pages.find((g) => g && g.id === pageId) || pages[0] || null;
}
function keyOf(cellKey) {
  const p = currentProfile();
  const g = currentPage();
  return `${p ? p.id : ""}/${g ? g.id : ""}/${cellKey}`;
}

function toast(text) {
  const el = document.createElement("div");
  el.className = "toast";
  el.textContent = t(String(text));
  document.getElementById("toasts").appendChild(el);
  setTimeout(() => el.remove(), TOAST_MS);
}

// Whether a cell's OBS or live figure says it is on, and the figure it shows.
function cellState(cell) {
  const a = cell && cell.action;
  if (!a || typeof a !== "object") return { on: false, stat: null };
  if (a.kind === "obs" && obsStatus && obsStatus.connected) {
    const name = String(a.name || "").trim();
    switch (a.obs) {
      case "scene": return { on: name !== "" && obsStatus.scene === name, stat: null };
      case "stream": return { on: !!obsStatus.streaming, stat: null };
      case "record": return { on: !!obsStatus.recording, stat: null };
      case "recordPause": return { on: !!obsStatus.paused, stat: null };
      case "mute": return { on: !!(obsStatus.muted || {})[name], stat: null };
      case "source": {
        const scene = String(a.scene || "").trim() || obsStatus.scene;
        return { on: !!(obsStatus.visible || {})[`${scene}/${name}`], stat: null };
      }
    }
  }
  if (STAT_OPS[a.kind] && STAT_OPS[a.kind].includes(a.op)) {
    const login = liveAuth && liveAuth[a.kind];
    if (login && typeof login.user !== "string") return { on: false, stat: null, note: t("ログインしていません") };
    const s = liveStats && liveStats[a.kind];
    if (s && s[a.op] !== null && s[a.op] !== undefined) return { on: !!s.live, stat: String(s[a.op]) };
  }
  return { on: false, stat: null };
}

// The names a page or profile action refers to, for the descriptions.
function pageNames() {
  return {
    page: (id) => { const p = currentProfile(); const g = p && Array.isArray(p.pages) && p.pages.find((x) => x && x.id === id); return g ? g.name || g.id : null; },
    profile: (id) => { const p = profiles().find((x) => x && x.id === id); return p ? p.name || p.id : null; },
  };
}
