// OBS and the live logins as the program reports them: the connection's
// line and the names OBS offers, the Twitch and YouTube login rows.
"use strict";

let obsStatus = null;

function showObs(s) {
  const before = obsStatus;
  obsStatus = s;
  const el = $("obs-state");
  el.className = "state" + (s && s.state === "connected" ? " on" : s && s.state === "failed" ? " bad" : "");
  el.textContent = obsStateText(s);
  const detail = obsDetail(s);
  if (detail) {
    const small = document.createElement("small");
    small.textContent = detail;
    el.appendChild(small);
  }
  if (s && s.state === "connected" && !(before && before.state === "connected")) loadObsNames();
}

function fillList(id, items) {
  $(id).replaceChildren(...[...new Set(items)].filter((x) => typeof x === "string").map((v) => {
    const o = document.createElement("option");
    o.value = v;
    return o;
  }));
}

async function loadObsNames() {
  try {
    const r = await ext.call("GET", "obs/lists");
    if (!r.ok || !isObject(r.data)) return;
    fillList("obs-scenes", Array.isArray(r.data.scenes) ? r.data.scenes : []);
    fillList("obs-inputs", Array.isArray(r.data.inputs) ? r.data.inputs : []);
    const sources = isObject(r.data.sources) ? Object.values(r.data.sources).flat() : [];
    fillList("obs-sources", sources);
  } catch (e) {}
}

// ---- Twitch and YouTube logins ----
// The program's "live/" routes answer with the login state, and it sends
// every later change to this page as "live-auth".

function showLive(auth) {
  for (const service of ["twitch", "youtube"]) {
    const s = auth && auth[service];
    if (!isObject(s)) continue;
    const row = $(`live-${service}`);
    const state = row.querySelector(".live-state");
    let text = s.available ? t("ログインしていません")
      : t(service === "twitch" ? "Twitch のクライアント ID を入れてください" : "YouTube のクライアント ID とシークレットを入れてください");
    if (typeof s.code === "string") text = t("{uri} でコード {code} を入れてください", { code: s.code, uri: s.uri || "" });
    else if (typeof s.user === "string") text = t("{user} でログインしています", { user: s.user });
    state.className = "live-state state" + (typeof s.user === "string" ? " on" : typeof s.error === "string" ? " bad" : "");
    state.textContent = text;
    if (typeof s.error === "string") {
      const detail = document.createElement("small");
      detail.textContent = t(s.error);
      state.appendChild(detail);
    }
    row.querySelector('[data-op="login"]').disabled = !s.available;
    row.querySelector('[data-op="open"]').hidden = typeof s.code !== "string";
    row.querySelector('[data-op="logout"]').hidden = typeof s.user !== "string";
  }
}
for (const service of ["twitch", "youtube"]) {
  for (const button of $(`live-${service}`).querySelectorAll("button")) {
    button.addEventListener("click", async () => {
      const r = await ext.call("POST", `live/${button.dataset.op}`, { service });
      if (r.ok && r.data && r.data.kind === "live-auth") showLive(r.data);
      else if (!r.ok) setStatus(r.data && typeof r.data.error === "string" ? t(r.data.error) : t("できませんでした"), true);
    });
  }
}
