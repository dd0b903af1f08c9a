// ---- Extension page contract ----

window.quillExt = extContract(wsSend);

window.quillApi = api;

// Extension panels: which panel is on screen and whether it hides the picture.
let panels = [];
let currentPanel = null;
let panelVideo = true;
const panelAreas = new Map();  // panel id -> {edge, size} of its last strip, or null
let panelChoices = 0;          // counts openPanel calls: a later choice wins over a waiting one
function panelHidesVideo() { return currentPanel !== null && !panelVideo; }

// ---- Extension panels ----

const STRIP_EDGES = ["right", "left", "bottom"];
const STRIP_MIN = 40;
const STRIP_DEFAULT = 120;
const extPanel = document.getElementById("ext-panel");
const extEnded = document.getElementById("ext-ended");
let shownEnded = null;  // the panel shown as ended, until it runs again

function findPanel(id) {
  return id == null ? null : panels.find((p) => p.id === id) || null;
}

const loadPanels = latestOnly(fetchExtList, (list) => {
  panels = list.filter((e) => extUsable(e) && typeof e.panel === "string" && e.panel);
  drawHudPanels(panels);
  if (currentPanel !== null && !findPanel(currentPanel)) openPanel(null);
  showPanelState();
});

// A panel whose extension ended says so; once the extension runs again its
// page starts afresh.
function showPanelState() {
  const panel = findPanel(currentPanel);
  const ended = !!panel && panel.state === "ended";
  extPanel.classList.toggle("ended", ended);
  extEnded.hidden = !ended;
  if (ended) {
    extEnded.textContent = t("{name} は終了しました。PC の Quillmar でもう一度起動できます", { name: extName(panel) });
    shownEnded = panel.id;
  } else if (panel && shownEnded === panel.id && panel.state === "running") {
    shownEnded = null;
    frameReload(extPanel);
  }
}

function openPanel(id) {
  panelChoices += 1;
  const panel = findPanel(id);
  const before = currentPanel;
  if (before !== null && (!panel || panel.id !== before)) notifyPanelVisible(false);
  currentPanel = panel ? panel.id : null;
  leaveStrip();
  if (!panel) {
    extPanel.classList.remove("visible");  // its page stays loaded
    showPanelState();
    setPanelVideo(true);
    return;
  }
  closeSaveSheet(false);
  const src = extUiPath(panel.id, panel.panel);
  const loaded = extPanel.getAttribute("src") === src;
  if (!loaded) {
    extPanel.setAttribute("src", src);
    panelAreas.delete(panel.id);
  }
  extPanel.classList.add("visible");
  showPanelState();
  hud.classList.remove("visible");
  clearTimeout(hudTimer);
  // Video, then strip, then the event: a panel that answers the event with a
  // strip of its own overrides the restored one.
  setPanelVideo(panel.panelVideo === true);
  if (loaded) {
    const area = panelAreas.get(panel.id);
    if (area) setPanelArea(area);
    if (before !== panel.id) notifyPanelVisible(true);
  }
}

// A hidden panel stays loaded and sees no page-hide: this tells it to let go
// of held keys and the like.
function notifyPanelVisible(visible) {
  try {
    const w = extPanel.contentWindow;
    w.dispatchEvent(new w.CustomEvent("quillpanel-visible", { detail: { visible } }));
  } catch (e) {}
}

function setPanelVideo(on) {
  panelVideo = !!on;
  extPanel.classList.toggle("over-video", panelVideo);
  if (!panelVideo) {
    stopStream();
  } else if (streamUrl && !rtc && !img.getAttribute("src")) {
    startStream();
  }
}

function inStrip() {
  return extPanel.hasAttribute("data-edge");
}

function leaveStrip() {
  extPanel.removeAttribute("data-edge");
  extPanel.style.removeProperty("--edge-size");
}

function stripEdge(area) {
  return area && STRIP_EDGES.includes(area.edge) ? area.edge : null;
}

function setPanelArea(area) {
  const edge = stripEdge(area);
  if (!edge) {
    if (inStrip()) {
      leaveStrip();
      const panel = findPanel(currentPanel);
      setPanelVideo(panel ? panel.panelVideo === true : true);
    }
    return;
  }
  const half = (edge === "bottom" ? window.innerHeight : window.innerWidth) / 2;
  const asked = typeof area.size === "number" && !Number.isNaN(area.size) && area.size !== 0 ? area.size : STRIP_DEFAULT;
  const size = Math.min(half, Math.max(STRIP_MIN, asked));
  extPanel.style.setProperty("--edge-size", size + "px");
  extPanel.setAttribute("data-edge", edge);
  // The rest of the screen is the computer's picture, touches and all.
  setPanelVideo(true);
}

async function onPanelView(msg) {
  const id = msg.ext == null ? null : msg.ext;
  if (id !== null && !findPanel(id)) {
    // A phone that just connected hears the choice before its first list.
    const choice = panelChoices;
    await loadPanels();
    if (choice !== panelChoices) return;  // something newer was chosen meanwhile
  }
  if (id === null) openPanel(null);
  else if (findPanel(id)) openPanel(id);
}

function onExtPanel(msg) {
  if (msg.open === true) {
    if (findPanel(msg.ext)) openPanel(msg.ext);
  } else if (msg.open === false && currentPanel !== null && currentPanel === msg.ext) {
    openPanel(null);
  }
}

function onExtChanged(msg) {
  const src = extPanel.getAttribute("src") || "";
  const reload = Array.isArray(msg.reload) ? msg.reload : [];
  if (reload.some((id) => typeof id === "string" && src.startsWith(extUiPath(id)))) frameReload(extPanel);
  loadPanels();
}

// Touches inside a panel never reach this document: every page the frame
// loads gets the keep-awake listeners too.
extPanel.addEventListener("load", () => {
  try {
    const doc = extPanel.contentDocument;
    if (doc) addAwakeListeners(doc);
  } catch (e) {}
});

window.quillPanel = {
  setVideo(on) {
    if (currentPanel !== null && !inStrip()) setPanelVideo(!!on);
  },
  setArea(area) {
    if (currentPanel === null) return;
    const edge = stripEdge(area);
    panelAreas.set(currentPanel, edge ? { edge, size: area.size } : null);
    setPanelArea(area);
  },
  close() {
    openPanel(null);
  },
  open(id) {
    if (id == null) openPanel(null);
    else if (findPanel(id)) openPanel(id);
  },
  list() {
    return panels.map((p) => ({ id: p.id, name: extName(p) }));
  },
};
