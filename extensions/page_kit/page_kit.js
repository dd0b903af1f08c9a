// What every extension page does with the host page around it, written once
// for all of them: messages to its program through the host's live socket
// (quillExt), calls into the program's routes (quillApi), the status line and
// the reason a refused call gave. The build puts this file beside each
// extension's pages as page_kit.js; a page loads it after texts.js.
//
//   const ext = extensionPage("quillpad");
//   ext.send({ kind: "view", profile, layer });
//   const r = await ext.call("PUT", "config", config);  // {ok, status, data}, never throws
//   setStatus(r.ok ? t("保存しました") : errorText(r, "保存できませんでした"), !r.ok);
"use strict";

const HOST = window.parent;

function extensionPage(id) {
  return {
    id,
    // The platform word of the host ("linux", "macos").
    os: (HOST.quillExt && HOST.quillExt.os) || "macos",
    send(payload) {
      if (HOST.quillExt) HOST.quillExt.send(id, payload);
    },
    on(handler) {
      if (HOST.quillExt) HOST.quillExt.on(id, handler);
    },
    // One call into the program's routes; a failure to reach it answers
    // status 0. `data` is the JSON answer, null when it was none.
    async call(method, path, body) {
      const opts = { method, headers: { "Content-Type": "application/json" } };
      if (body !== undefined) opts.body = JSON.stringify(body);
      try {
        const r = await HOST.quillApi(`/api/ext/${id}/${path}`, opts);
        let data = null;
        try { data = await r.json(); } catch (e) { data = null; }
        return { ok: r.ok, status: r.status, data };
      } catch (e) {
        return { ok: false, status: 0, data: null };
      }
    },
    load(path) {
      return this.call("GET", path);
    },
  };
}

// The page's status line (#status): a text, in the error colour when `error`.
function setStatus(text, error = false) {
  const el = document.getElementById("status");
  if (!el) return;
  el.textContent = text;
  el.classList.toggle("error", Boolean(error));
}

// The reason a refused call gave (its "error"), in the page's language; ""
// when it gave none.
function refusalReason(reply) {
  const e = reply && reply.data && typeof reply.data.error === "string" ? reply.data.error : "";
  return e ? t(e) : "";
}

// What to say of a refused call: `fallback`, and the reason after it when one came.
function errorText(reply, fallback) {
  const why = refusalReason(reply);
  return why ? t("{what}: {why}", { what: t(fallback), why }) : t(fallback);
}
