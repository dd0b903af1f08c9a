// Code shared by the phone and desktop pages (keyed calls, the extension
// contract); the page build puts this file into both scripts in place of its
// marker. Uses the page's KEY and LANG.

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
// its id and sends "ext" messages to the computer through `sendToHub`. Ids are
// plain keys: "constructor" or "__proto__" are ids like any other.
function extContract(sendToHub) {
  const handlers = Object.create(null);
  return {
    lang: LANG,
    os: "%%QUILLMAR_OS%%",
    handlers,
    on(id, fn) {
      (handlers[id] = handlers[id] || []).push(fn);
    },
    send(id, payload) {
      sendToHub(Object.assign({}, payload || {}, { type: "ext", ext: id }));
    },
    dispatch(msg) {
      if (!msg || typeof msg.ext !== "string") return;
      for (const fn of (handlers[msg.ext] || []).slice()) {
        try { fn(msg); } catch (e) { console.error("quillExt handler", e); }
      }
    },
  };
}

// Extension pages live in frames and may navigate anywhere: reaching into a
// frame whose page left our origin must never break the host page.
function frameReload(frame) {
  try {
    if (frame.getAttribute("src")) frame.contentWindow.location.reload();
  } catch (e) {}
}

// Draws the newest answer of `fetchList` only: an older, slower
// answer is dropped and its caller waits for the newest to be drawn.
function latestOnly(fetchList, draw) {
  let newest = null;
  return function load() {
    const me = (async () => {
      let list = [];
      try { list = await fetchList(); } catch (e) {}
      if (newest !== me) return newest;
      draw(list);
    })();
    newest = me;
    return me;
  };
}

// The extension list, [] on any failure.
async function fetchExtList() {
  const r = await api("/api/ext", { cache: "no-store" });
  if (!r.ok) return [];
  const list = await r.json();
  return Array.isArray(list) ? list.filter((e) => e && typeof e === "object" && typeof e.id === "string") : [];
}

// Enabled, runnable here: the entries that may show views and panels.
function extUsable(e) {
  return e.enabled === true && !e.unavailable;
}

function extUiPath(id, page) {
  return "/ext-ui/" + KEY + "/" + encodeURIComponent(id) + "/" + (page || "");
}
