// Code shared by the phone and desktop pages (translation, keyed calls, the
// extension contract); the page build puts this file into both scripts in place of its
// marker. Uses the page's KEY, LANG and I18N.

function pickLang(tags) {
  for (const tag of tags || []) {
    const first = String(tag == null ? "" : tag).toLowerCase().split(/[-_]/)[0];
    if (first === "ja" || first === "ko" || first === "en") return first;
  }
  return "en";
}

function t(ja, vars) {
  let s = String(ja);
  if (LANG !== "ja") {
    const table = I18N[LANG];
    const v = table && Object.prototype.hasOwnProperty.call(table, s) ? table[s] : "";
    if (typeof v === "string" && v) s = v;
  }
  if (vars) {
    s = s.replace(/\{(\w+)\}/g, (m, name) => Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m);
  }
  return s;
}

function translatePage(root) {
  document.documentElement.setAttribute("lang", LANG);
  if (LANG === "ja") return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent && (parent.tagName === "SCRIPT" || parent.tagName === "STYLE")) continue;
    const text = node.nodeValue.trim();
    if (!text) continue;
    const tr = t(text);
    if (tr !== text) node.nodeValue = node.nodeValue.replace(text, () => tr);
  }
  for (const el of root.querySelectorAll("[title],[aria-label],[alt],[placeholder]")) {
    for (const attr of ["title", "aria-label", "alt", "placeholder"]) {
      const v = el.getAttribute(attr);
      if (v) el.setAttribute(attr, t(v));
    }
  }
}

// An extension's name in the page's language, where it gives one.
function extName(e) {
  return e && e.names && typeof e.names[LANG] === "string" && e.names[LANG] ? e.names[LANG] : e.name;
}

// fetch() with the page's access key, as every keyed route wants it.
function api(url, opts) {
  const o = Object.assign({}, opts);
  const headers = new Headers(o.headers || {});
  headers.set("X-Quillmar-Key", KEY);
  o.headers = headers;
  return fetch(url, o);
}

// The extension page contract: an extension's script registers handlers for
// its id and sends "ext" messages to the computer through `sendToHub`.
function extContract(sendToHub) {
  return {
    lang: LANG,
    os: "%%QUILLMAR_OS%%",
    handlers: {},
    on(id, fn) {
      (this.handlers[id] = this.handlers[id] || []).push(fn);
    },
    send(id, payload) {
      sendToHub(Object.assign({}, payload || {}, { type: "ext", ext: id }));
    },
    dispatch(msg) {
      for (const fn of this.handlers[msg.ext] || []) {
        try { fn(msg); } catch (e) { console.error("quillExt handler", e); }
      }
    },
  };
}
