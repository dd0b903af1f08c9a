// The panel's settings view on the desktop page: edits the configuration
// through the program's "config" route, picks pictures and sounds with the
// program's file chooser, moves profiles in and out as files, and shows the
// OBS connection and the live logins as the program reports them.
"use strict";

let nextReq = 1;
const picks = new Map();  // reqId -> what to do with the chosen reference

// A text field bound to one member; empty removes it.
function bind(id, get, apply) {
  $(id).addEventListener("change", () => {
    apply(get($(id)));
    changed();
    render();
  });
}
const text = (el) => el.value;
const setOrDelete = (obj, name, v) => { if (v === "" || v === undefined) delete obj[name]; else obj[name] = v; };

bind("profile-name", text, (v) => { profile().name = v; });
bind("page-name", text, (v) => { page().name = v; });
bind("page-cols", (el) => parseInt(el.value, 10), (v) => { page().cols = Math.max(1, Math.min(12, v || DEFAULT_COLS)); });
bind("page-rows", (el) => parseInt(el.value, 10), (v) => { page().rows = Math.max(1, Math.min(12, v || DEFAULT_ROWS)); });
bind("cell-label", text, (v) => { cell().label = v; });
bind("cell-color", text, (v) => setOrDelete(cell(), "color", v.trim()));
bind("cell-type", text, (v) => {
  const c = cell();
  if (v === "slider") {
    c.type = "slider";
    if (!isObject(c.slide)) c.slide = { kind: "volume" };
  } else {
    delete c.type;
  }
});
bind("cell-toggle", (el) => el.checked, (v) => setOrDelete(cell(), "toggle", v ? true : undefined));
const slideOf = () => {
  const c = cell();
  if (!isObject(c.slide)) c.slide = {};
  return c.slide;
};
bind("slide-kind", text, (v) => { slideOf().kind = v; });
bind("slide-name", text, (v) => setOrDelete(slideOf(), "name", v));
bind("slide-up", text, (v) => setOrDelete(slideOf(), "up", v));
bind("slide-down", text, (v) => setOrDelete(slideOf(), "down", v));
bind("obs-enabled", (el) => el.checked, (v) => { section("obs").enabled = v; });
bind("obs-host", text, (v) => setOrDelete(section("obs"), "host", v));
bind("obs-port", (el) => el.value, (v) => setOrDelete(section("obs"), "port", v === "" ? undefined : Number(v)));
bind("obs-password", text, (v) => { pendingSecrets.obsPassword = v; });
bind("twitch-client", text, (v) => setOrDelete(section("twitch"), "clientId", v.trim()));
bind("yt-client", text, (v) => { pendingSecrets.googleClientId = v.trim(); });
bind("yt-secret", text, (v) => { pendingSecrets.googleClientSecret = v; });

$("profile-sel").addEventListener("change", (e) => { profileIdx = Number(e.target.value); pageIdx = 0; cellKey = null; render(); });
$("page-sel").addEventListener("change", (e) => { pageIdx = Number(e.target.value); cellKey = null; render(); });
$("profile-add").addEventListener("click", () => {
  config.profiles.push(newProfile(uniqueId(config.profiles.map((p) => p.id), "profile"), t("新しいプロファイル")));
  profileIdx = config.profiles.length - 1;
  pageIdx = 0;
  cellKey = null;
  changed();
  render();
});
$("profile-del").addEventListener("click", () => {
  if (config.profiles.length < 2) { setStatus(t("プロファイルは一つ以上要ります"), true); return; }
  const p = profile();
  if (!confirm(t("プロファイル「{name}」を、そのページとボタンごと消しますか？", { name: p.name || p.id }))) return;
  config.profiles.splice(profileIdx, 1);
  profileIdx = 0;
  cellKey = null;
  changed();
  render();
});
$("page-add").addEventListener("click", () => {
  const p = profile();
  const id = uniqueId(p.pages.map((g) => g.id), String(p.pages.length + 1));
  p.pages.push({ id, name: id, cols: DEFAULT_COLS, rows: DEFAULT_ROWS, cells: {} });
  pageIdx = p.pages.length - 1;
  cellKey = null;
  changed();
  render();
});
$("page-del").addEventListener("click", () => {
  const p = profile();
  if (p.pages.length < 2) { setStatus(t("ページは一つ以上要ります"), true); return; }
  const g = page();
  if (!confirm(t("ページ「{name}」を、そのボタンごと消しますか？", { name: g.name || g.id }))) return;
  p.pages.splice(pageIdx, 1);
  pageIdx = 0;
  cellKey = null;
  changed();
  render();
});
$("cell-del").addEventListener("click", () => {
  if (!confirm(t("このボタンを消しますか？"))) return;
  delete cells()[cellKey];
  cellKey = null;
  changed();
  render();
});
$("cell-image-pick").addEventListener("click", () => pickFile("image", t("画像を選ぶ"), (src) => {
  cell().image = src;
  changed();
  render();
}));
$("cell-image-clear").addEventListener("click", () => {
  delete cell().image;
  changed();
  render();
});
$("raw-apply").addEventListener("click", () => {
  try {
    const v = JSON.parse($("raw").value);
    if (!isObject(v)) throw new Error("not an object");
    config = v;
  } catch (e) {
    setStatus(t("JSON が正しくありません"), true);
    return;
  }
  cellKey = null;
  changed();
  render();
});

// The program's file chooser; `done` gets the stored file's reference.
function pickFile(what, title, done) {
  const reqId = nextReq++;
  picks.set(reqId, done);
  ext.send({ kind: "pick-file", reqId, what, title });
}

function onMessage(msg) {
  if (msg.kind === "live-auth") {
    showLive(msg);
  } else if (msg.kind === "obs") {
    showObs(msg);
  } else if (msg.kind === "picked") {
    const done = picks.get(msg.reqId);
    picks.delete(msg.reqId);
    if (typeof msg.error === "string") {
      setStatus(t(msg.error), true);
    } else if (typeof msg.src === "string" && done) {
      done(msg.src);
    }
  }
}

$("save").addEventListener("click", async () => {
  const sleepy = sleepProblems();
  if (sleepy.length) {
    setStatus(t("スリープは「長押ししたとき」の動作にだけ使えます（{cells}）", { cells: listJoin(sleepy) }), true);
    return;
  }
  try {
    // The configuration first: a stored OBS password stays only with the
    // server it was set for, so a new host or port is saved before a
    // password typed for it.
    const hadPassword = isObject(config.secretsSet) && config.secretsSet.obsPassword === true &&
      !("obsPassword" in pendingSecrets);
    const r = await ext.call("PUT", "config", config);
    if (!r.ok) { setStatus(errorText(r, "保存できませんでした"), true); return; }
    if (Object.keys(pendingSecrets).length) {
      const s = await ext.call("PUT", "secrets", pendingSecrets);
      if (!s.ok) { setStatus(errorText(s, "保存できませんでした"), true); return; }
      pendingSecrets = {};
    }
    showConfigProblem(null);
    const now = await ext.call("GET", "config");
    if (now.ok && isObject(now.data) && isObject(now.data.secretsSet)) config.secretsSet = now.data.secretsSet;
    renderSettings();
    if (hadPassword && config.secretsSet.obsPassword !== true) {
      setStatus(t("保存しました。OBS の接続先が変わったため、OBS のパスワードを消しました"));
    } else {
      setStatus(t("保存しました"));
    }
  } catch (e) {
    setStatus(t("保存できませんでした"), true);
  }
});

$("profile-export").addEventListener("click", async () => {
  const p = profile();
  try {
    const r = await ext.call("POST", "profile/export", { profile: p });
    if (!r.ok) { setStatus(errorText(r, "書き出せませんでした"), true); return; }
    const data = JSON.stringify({ ferntileProfile: 1, profile: p, files: r.data.files || {} });
    const saved = HOST.quillSave ? await HOST.quillSave(`ferntile-${p.id}.json`, data) : { ok: false };
    if (saved.ok) setStatus(t("書き出しました: {path}", { path: saved.path }));
    else setStatus(saved.error ? String(saved.error) : t("書き出せませんでした"), true);
  } catch (e) {
    setStatus(t("書き出せませんでした"), true);
  }
});

$("profile-import").addEventListener("click", () => $("import-file").click());
$("import-file").addEventListener("change", async (e) => {
  const file = e.target.files && e.target.files[0];
  e.target.value = "";
  if (!file) return;
  let doc;
  try {
    doc = JSON.parse(await file.text());
  } catch (err) {
    setStatus(t("プロファイルのファイルではありません"), true);
    return;
  }
  if (!doc || typeof doc.profile !== "object" || !doc.profile || !Array.isArray(doc.profile.pages)) {
    setStatus(t("プロファイルのファイルではありません"), true);
    return;
  }
  try {
    const r = await ext.call("POST", "profile/import-files", { files: isObject(doc.files) ? doc.files : {} });
    if (!r.ok) { setStatus(errorText(r, "読み込めませんでした"), true); return; }
    const renamed = r.data.files || {};
    const rewrite = (v) => {
      if (typeof v === "string") return Object.prototype.hasOwnProperty.call(renamed, v) ? renamed[v] : v;
      if (Array.isArray(v)) return v.map(rewrite);
      if (v && typeof v === "object") {
        const out = {};
        for (const [k, x] of Object.entries(v)) out[k] = rewrite(x);
        return out;
      }
      return v;
    };
    const p = rewrite(doc.profile);
    p.id = uniqueId(config.profiles.map((q) => q.id), String(p.id || "profile"));
    config.profiles.push(p);
    profileIdx = config.profiles.length - 1;
    pageIdx = 0;
    cellKey = null;
    render();
    changed();
    // Added to the page, not yet saved: say so, as every other change does.
    const skipped = Number(r.data.skipped) || 0;
    setStatus(skipped ? t("読み込みました（{n} 件は読み込めませんでした）。まだ保存していません", { n: skipped })
      : t("読み込みました。まだ保存していません"), skipped > 0);
  } catch (err) {
    setStatus(t("読み込めませんでした"), true);
  }
});

async function load() {
  try {
    const r = await ext.call("GET", "config");
    config = r.ok && isObject(r.data) ? r.data : defaultConfig();
    showConfigProblem(r.ok ? null : r.data);
    if (!r.ok) setStatus(t("設定を読めません"), true);
  } catch (e) {
    config = defaultConfig();
    setStatus(t("設定を読めません"), true);
  }
  render();
}

const slideKind = $("slide-kind");
for (const [value, label] of SLIDE_KINDS) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = t(label);
  slideKind.appendChild(o);
}
$("slide-keys-hint").textContent = keysHint();
translatePage(document.body);
ext.on(onMessage);
ext.call("GET", "live/status").then((r) => { if (r.ok) showLive(r.data); }).catch(() => {});
ext.call("GET", "obs/status").then((r) => { if (r.ok) showObs(r.data); }).catch(() => {});
load();
