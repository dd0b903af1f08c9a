// ---- Views and the window size ----

const HOME_SIZE = { width: 390, height: 770 };

const home = $("home");
const nav = $("nav");
const navItems = $("nav-items");
const extView = $("ext-view");
const extSec = $("ext-sec");
const extList = $("ext-list");

let currentView = "home";
let panelIds = [];
let enlarged = false;

// Redraws the switches and the menu from the list; only the newest list draws.
const loadNav = latestOnly(fetchExtList, (list) => {
  renderExtList(list);
  panelIds = list.filter((e) => extUsable(e) && typeof e.panel === "string" && e.panel).map((e) => e.id);
  const views = list.filter((e) => extUsable(e) && typeof e.settings === "string" && e.settings);
  if (currentView !== "home" && !views.some((v) => v.id === currentView)) showView("home");
  navItems.replaceChildren();
  if (!views.length) {
    nav.hidden = true;
    document.body.classList.remove("column");
    return;
  }
  navItems.appendChild(navTab("home", t("ホーム"), () => showView("home")));
  for (const v of views) navItems.appendChild(navTab(v.id, extName(v), () => showView(v.id, v.settings, v.settingsSize)));
  nav.hidden = false;
  document.body.classList.add("column");
});

function navTab(id, label, open) {
  const b = document.createElement("button");
  b.type = "button";
  b.dataset.view = id;
  b.textContent = String(label == null ? "" : label);
  b.classList.toggle("active", id === currentView);
  b.addEventListener("click", open);
  return b;
}

function renderExtList(list) {
  extSec.hidden = list.length === 0;
  extList.replaceChildren();
  for (const e of list) {
    const row = document.createElement("label");
    row.className = "switch-row ext-row";
    row.dataset.ext = e.id;
    const text = document.createElement("span");
    const name = document.createElement("span");
    name.textContent = String(extName(e) == null ? "" : extName(e));
    text.appendChild(name);
    const sw = document.createElement("input");
    sw.type = "checkbox";
    if (e.unavailable) {
      const why = document.createElement("small");
      why.textContent = t(String(e.unavailable));
      text.appendChild(why);
      row.classList.add("dim");
      sw.disabled = true;
      sw.checked = false;
    } else {
      if (e.enabled === true && e.state === "ended") text.append(...endedNote(e));
      sw.checked = e.enabled === true;
      sw.addEventListener("change", async () => {
        sw.disabled = true;
        try {
          await api("/api/ext/" + encodeURIComponent(e.id), {
            method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled: sw.checked }),
          });
        } catch (err) {}
        loadNav();
      });
    }
    row.append(text, sw);
    extList.appendChild(row);
  }
}

// An extension that ended by itself: how, and the way to start it again.
function endedNote(e) {
  const why = document.createElement("small");
  const exit = e.exit && typeof e.exit === "object" ? e.exit : {};
  why.className = "ext-ended";
  why.textContent = typeof exit.code === "number" ? t("終了しました（終了コード {code}）", { code: exit.code })
    : typeof exit.signal === "number" ? t("終了しました（シグナル {signal}）", { signal: exit.name || exit.signal })
    : t("終了しました");
  const again = document.createElement("button");
  again.type = "button";
  again.className = "btn amber ext-again";
  again.textContent = t("もう一度起動");
  again.addEventListener("click", async (ev) => {
    ev.preventDefault();
    again.disabled = true;
    try {
      await api("/api/ext/" + encodeURIComponent(e.id), {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled: true, restart: true }),
      });
    } catch (err) {}
    loadNav();
  });
  return [why, again];
}

function chromeH() {
  return 46 + (navItems.offsetHeight || 35);
}

// Only the application's own window offers window.ipc; a browser sends nothing.
function postResize(size) {
  const ipc = window.ipc;
  if (!ipc || typeof ipc.postMessage !== "function") return;
  try {
    ipc.postMessage(JSON.stringify({ type: "resize", width: size.width, height: size.height }));
  } catch (e) {}
}

function showView(id, page, size) {
  currentView = id;
  const want = id !== "home" && size && Number(size.width) > 0 && Number(size.height) > 0
    ? { width: Number(size.width), height: Number(size.height) + chromeH() } : null;
  if (want || enlarged) {
    postResize(want || HOME_SIZE);
    enlarged = !!want;
  }
  for (const b of navItems.querySelectorAll("button")) b.classList.toggle("active", b.dataset.view === id);
  home.hidden = id !== "home";
  extView.hidden = id === "home";
  updateRotateButtons();
  if (id !== "home") {
    const src = extUiPath(id, page);
    if (extView.getAttribute("src") !== src) extView.setAttribute("src", src);
  }
  if (id === "home") setPhoneView(null);
  else if (panelIds.includes(id)) setPhoneView(id);
}

function setPhoneView(id) {
  postJson("/api/panel-view", { ext: id }).catch(() => {});
}
