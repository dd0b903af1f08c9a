// The layout both pages show until one is saved: the settings page starts
// editing from it and the phone panel shows it, with the same ids, so a phone
// shows what the settings show before the first Save.
"use strict";

function defaultLayout() {
  const key = (keys) => ({ kind: "key", keys });
  return {
    profiles: [{
      id: "p1",
      name: t("プロファイル {n}", { n: 1 }),
      layers: [{
        id: "l1",
        name: t("レイヤー {n}", { n: 1 }),
        columns: 4,
        controls: [
          { type: "button", key: "b1", label: "Undo", mode: "tap", action: key("cmd+z") },
          { type: "button", key: "b2", label: "Redo", mode: "tap", action: key("cmd+shift+z") },
          { type: "button", key: "b3", label: "Shift", mode: "hold", action: key("shift") },
          { type: "button", key: "b4", label: "Space", mode: "hold", action: key("Space") },
          { type: "dial", key: "d1", label: "Zoom", w: 2, h: 2, cw: key("cmd++"), ccw: key("cmd+-") },
          { type: "pad", key: "m1", label: "", w: 2, h: 2, speed: 1.5 },
        ],
      }],
    }],
  };
}

// A configuration the pages can show: anything without profiles is the default.
function usableLayout(c) {
  return c && typeof c === "object" && Array.isArray(c.profiles) && c.profiles.length > 0 ? c : defaultLayout();
}
