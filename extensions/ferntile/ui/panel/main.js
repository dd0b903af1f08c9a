// The panel on the phone: the cells of the current page, their presses and
// sliders sent to the program, and what the program sends back.
"use strict";

function onMessage(msg) {
  switch (msg.kind) {
    case "toggles":
      toggles = new Set(Array.isArray(msg.on) ? msg.on : []);
      render();
      break;
    case "config":
      config = msg.config;
      render();
      break;
    case "toast":
      toast(msg.text);
      break;
    case "obs":
      obsStatus = msg;
      render();
      break;
    case "volume":
      volume = typeof msg.value === "number" ? msg.value : null;
      render();
      break;
    case "live":
      liveStats = msg;
      render();
      break;
    case "live-login":
      liveAuth = msg;
      render();
      break;
    case "foreground":
      document.getElementById("app-name").textContent = String(msg.app || "");
      break;
    case "do":
      if (msg.action && typeof msg.action === "object") phoneAction(msg.action, String(msg.key || ""));
      break;
  }
}

async function load() {
  const r = await ext.load("panel-config");
  if (r.ok) config = r.data;
  else if (r.status === 500) {
    document.getElementById("empty").textContent = t("設定を読めませんでした。PC で FERNTILE の設定を開いてください");
  }
  render();
  ext.send({ kind: "hello" });
}

document.getElementById("profile").addEventListener("change", (e) => {
  profileId = e.target.value;
  pageId = null;
  render();
});
document.getElementById("close").addEventListener("click", () => { if (HOST.quillPanel) HOST.quillPanel.close(); });
document.getElementById("full").addEventListener("click", () => {
  if (HOST.quillPanel) HOST.quillPanel.setArea(null);
});
addEventListener("resize", showStrip);
showStrip();
translatePage(document.body);
ext.on(onMessage);
load();
