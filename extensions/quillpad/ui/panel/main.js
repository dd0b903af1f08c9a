// The program's payloads, the first configuration and the bar's buttons.
"use strict";

function onMessage(msg) {
  if (!document.body) return;  // a page that was replaced since
  if (msg.kind === "config") {
    config = msg.config;
    render();
  } else if (msg.kind === "view") {
    if (typeof msg.profile === "string" && typeof msg.layer === "string") {
      view = { profile: msg.profile, layer: msg.layer };
      render();
    }
  } else if (msg.kind === "toggle") {
    if (msg.on) toggledOn.add(msg.key);
    else toggledOn.delete(msg.key);
    showToggles();
  } else if (msg.kind === "toggle-reset") {
    toggledOn.clear();
    showToggles();
  }
}

async function loadConfig() {
  const r = await ext.load("config");
  if (r.ok) config = r.data;
  render();
}

document.documentElement.lang = LANG;
document.getElementById("btn-release").textContent = t("すべて離す");
document.getElementById("btn-close").textContent = t("閉じる");
document.getElementById("btn-release").addEventListener("click", releaseAll);
document.getElementById("btn-close").addEventListener("click", () => {
  releaseAll();
  if (HOST.quillPanel) HOST.quillPanel.close();
});
window.addEventListener("quillpanel-visible", (e) => {
  if (e.detail && e.detail.visible === false) releaseAll();
});
window.addEventListener("pagehide", releaseAll);
window.addEventListener("resize", fitRows);
ext.on(onMessage);
loadConfig();
