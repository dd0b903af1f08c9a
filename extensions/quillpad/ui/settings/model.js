// The configuration being edited on the settings page, and the profile and
// layer chosen in it.
"use strict";

const ext = extensionPage("quillpad");
let config = null;
let sel = { profile: 0, layer: 0 };
// The profile and layer ids the program has (loaded or saved last), which
// the phones can be told to show: profile id -> Set of layer ids.
let savedViews = new Map();

function newId(prefix) {
  return prefix + Date.now().toString(36) + Math.random().toString(36).slice(2, 7);
}

// The configuration in a shape the page can edit; unknown members stay.
function normalise(c) {
  c = usableLayout(c);
  for (const p of c.profiles) {
    if (typeof p.id !== "string") p.id = newId("p");
    if (typeof p.name !== "string") p.name = "";
    if (!Array.isArray(p.layers) || p.layers.length === 0) p.layers = [{ id: newId("l"), name: t("レイヤー {n}", { n: 1 }), columns: 4, controls: [] }];
    for (const l of p.layers) {
      if (typeof l.id !== "string") l.id = newId("l");
      if (typeof l.name !== "string") l.name = "";
      if (!Array.isArray(l.controls)) l.controls = [];
      l.controls = l.controls.filter((ctl) => ctl && typeof ctl === "object");
      for (const ctl of l.controls) {
        if (typeof ctl.key !== "string") ctl.key = newId("b");
      }
    }
  }
  return c;
}

function viewsOf(c) {
  const views = new Map();
  for (const p of usableLayout(c).profiles) {
    if (!p || typeof p.id !== "string") continue;
    const layers = Array.isArray(p.layers) ? p.layers : [];
    views.set(p.id, new Set(layers.filter((l) => l && typeof l.id === "string").map((l) => l.id)));
  }
  return views;
}

function isSaved(profileId, layerId) {
  return savedViews.has(profileId) && savedViews.get(profileId).has(layerId);
}

function profile() { return config.profiles[sel.profile]; }
function layer() { return profile().layers[sel.layer]; }

function changed() { setStatus(t("未保存の変更があります")); }
