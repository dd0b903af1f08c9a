// Drawing the panel: the bar (profiles, pages, lamps, the program in front)
// and the cells of the current page with their states and timers.
"use strict";

// Small lamps for the OBS connection and the live logins; a tap says more.
function renderIndicators() {
  const box = document.getElementById("indicators");
  box.textContent = "";
  const lamp = (name, tone, text) => {
    const el = document.createElement("button");
    el.type = "button";
    el.className = "ind " + tone;
    el.dataset.ind = name.toLowerCase();
    el.title = text;
    el.append(document.createElement("i"), document.createTextNode(name));
    el.addEventListener("click", () => toast(text));
    box.appendChild(el);
  };
  const obsT = obsTone(obsStatus);
  if (obsT) {
    let text = obsStateText(obsStatus);
    const detail = obsDetail(obsStatus);
    if (detail) text += ` (${detail})`;
    lamp("OBS", obsT, text);
  }
  for (const service of ["twitch", "youtube"]) {
    const s = liveAuth && liveAuth[service];
    const tone = liveTone(s);
    if (tone) lamp(LIVE_NAMES[service], tone, liveStateText(service, s));
  }
}

function renderBar() {
  renderIndicators();
  const sel = document.getElementById("profile");
  sel.textContent = "";
  const list = profiles();
  for (const p of list) {
    const o = document.createElement("option");
    o.value = p.id;
    o.textContent = p.name || p.id;
    sel.appendChild(o);
  }
  const cp = currentProfile();
  if (cp) sel.value = cp.id;
  sel.hidden = list.length < 2;
  const pages = document.getElementById("pages");
  pages.textContent = "";
  const cg = currentPage();
  for (const g of (cp && Array.isArray(cp.pages) ? cp.pages : [])) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = g.name || g.id;
    b.dataset.page = g.id;
    if (cg && g.id === cg.id) b.className = "current";
    b.addEventListener("click", () => { pageId = g.id; render(); });
    pages.appendChild(b);
  }
}

function render() {
  if (sliding) {
    dirty = true;
    return;
  }
  dirty = false;
  renderBar();
  const grid = document.getElementById("grid");
  const empty = document.getElementById("empty");
  const page = currentPage();
  grid.textContent = "";
  if (!page) {
    grid.hidden = true;
    empty.hidden = false;
    return;
  }
  grid.hidden = false;
  empty.hidden = true;
  const cols = Math.max(1, Math.min(12, parseInt(page.cols, 10) || DEFAULT_COLS));
  const rows = Math.max(1, Math.min(12, parseInt(page.rows, 10) || DEFAULT_ROWS));
  grid.style.gridTemplateColumns = `repeat(${cols}, 1fr)`;
  grid.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
  const cells = page.cells && typeof page.cells === "object" ? page.cells : {};
  for (let i = 0; i < cols * rows; i++) {
    const key = String(i);
    const cell = cells[key];
    grid.appendChild(cell && typeof cell === "object" ? makeCell(key, cell) : emptyCell(key));
  }
}

function emptyCell(key) {
  const el = document.createElement("div");
  el.className = "cell empty";
  el.dataset.key = key;
  return el;
}

function makeCell(key, cell) {
  const el = document.createElement("div");
  el.className = "cell";
  el.dataset.key = key;
  if (typeof cell.color === "string" && /^#[0-9a-fA-F]{3,8}$/.test(cell.color)) el.style.background = cell.color;
  if (typeof cell.image === "string" && cell.image.startsWith("img/")) {
    const img = document.createElement("img");
    img.src = cell.image;
    img.alt = "";
    el.appendChild(img);
  }
  const state = cellState(cell);
  if (state.stat !== null || state.note) {
    const s = document.createElement("div");
    s.className = state.stat !== null ? "stat" : "stat note";
    s.textContent = state.stat !== null ? state.stat : state.note;
    el.appendChild(s);
  }
  const hasImage = typeof cell.image === "string" && cell.image.startsWith("img/");
  if (typeof cell.label === "string" && cell.label) {
    const l = document.createElement("div");
    l.className = "label";
    l.textContent = cell.label;
    el.appendChild(l);
  } else if (!hasImage && state.stat === null && !state.note) {
    // Neither label nor picture: say what it does.
    const l = document.createElement("div");
    l.className = "label desc";
    l.textContent = cell.type === "slider" ? describeSlider(cell.slide) : describeAction(cell.action, pageNames());
    el.appendChild(l);
  }
  if (toggles.has(keyOf(key)) || state.on) el.classList.add("on");
  if (cell.type === "slider") {
    addSlider(el, key, cell);
  } else {
    addButton(el, key, cell);
  }
  const timer = timers.get(keyOf(key));
  if (timer) showTimer(el, timer);
  return el;
}

function showTimer(el, timer) {
  const left = Math.max(0, Math.ceil((timer.end - Date.now()) / 1000));
  const o = document.createElement("div");
  o.className = "timer";
  o.textContent = left >= 60 ? `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}` : String(left);
  el.insertBefore(o, el.querySelector(".label"));
}
