// ---- Extension page contract ----

window.quillExt = extContract((msg) => {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
});
window.quillApi = api;

// Downloads inside the window's web view do not work: the application saves.
// Every failure is a result, never a rejection.
window.quillSave = async function quillSave(name, data) {
  const failed = (error) => ({ ok: false, error });
  try {
    const body = Array.isArray(data) ? new Uint8Array(data) : data;
    const r = await api("/api/save-download?name=" + encodeURIComponent(name == null ? "" : String(name)), {
      method: "POST", headers: { "Content-Type": "application/octet-stream" }, body,
    });
    let reply = null;
    try { reply = await r.json(); } catch (e) {}
    if (reply && reply.ok === true) return { ok: true, name: reply.name, path: reply.path };
    return failed(reply && typeof reply.error === "string" && reply.error ? t(reply.error) : t("保存できませんでした"));
  } catch (e) {
    return failed(t("保存できませんでした"));
  }
};
