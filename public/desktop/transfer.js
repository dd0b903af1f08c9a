// ---- Settings export and import ----

const btnExport = $("btn-export");
const btnImport = $("btn-import");
const importFile = $("import-file");
const xferMsg = $("xfer-msg");

function showXfer(lines, error) {
  xferMsg.textContent = lines.filter((l) => l).join("\n");
  xferMsg.classList.toggle("err", !!error);
  xferMsg.hidden = false;
}

function skippedLines(list) {
  return (Array.isArray(list) ? list : []).filter((e) => e && typeof e === "object").map((e) => t("{name}: {reason}", {
    name: typeof e.name === "string" && e.name ? e.name : String(e.id == null ? "" : e.id),
    reason: t(String(e.reason == null ? "" : e.reason)),
  }));
}

function xferBusy(busy) {
  btnExport.disabled = busy;
  btnImport.disabled = busy;
}

// The reply as JSON, or null for no reply or no JSON.
async function xferCall(url, opts) {
  try {
    return await apiJson(url, opts);
  } catch (e) {
    return null;
  }
}

function errorText(reply) {
  return reply && typeof reply.error === "string" && reply.error ? t(reply.error) : "";
}

btnExport.addEventListener("click", async () => {
  xferBusy(true);
  let reply;
  try {
    showXfer([t("書き出しています…")], false);
    reply = await xferCall("/api/settings/export", { method: "POST" });
  } finally {
    xferBusy(false);
  }
  if (reply && reply.ok === true) {
    showXfer([
      t("「ダウンロード」フォルダに {name} を保存しました", { name: reply.name == null ? "" : reply.name }),
      reply.path ? t("保存先: {path}", { path: reply.path }) : "",
      ...skippedLines(reply.skipped),
    ], false);
  } else {
    showXfer([t("書き出せませんでした"), errorText(reply)], true);
  }
});

btnImport.addEventListener("click", () => {
  importFile.value = "";
  importFile.click();
});

importFile.addEventListener("change", async () => {
  const file = importFile.files && importFile.files[0];
  if (!file) return;
  if (!confirm(t("今の設定を、このファイルの内容と置き換えますか？\n\n拡張機能の有効・無効と設定も置き換わります。"))) return;
  xferBusy(true);
  let reply;
  try {
    showXfer([t("読み込んでいます…")], false);
    reply = await xferCall("/api/settings/import", { method: "POST", headers: { "Content-Type": "application/zip" }, body: file });
  } finally {
    xferBusy(false);
  }
  if (!reply || reply.ok !== true) {
    // A refused archive names the extensions whose parts could not be taken.
    showXfer([t("読み込めませんでした"), errorText(reply), ...skippedLines(reply && reply.skipped)], true);
    return;
  }
  // A part that was not taken is a failure, whatever went in beside it.
  const skipped = skippedLines(reply.skipped);
  if (skipped.length) showXfer([t("一部を読み込めませんでした"), ...skipped], true);
  else showXfer([t("読み込みました")], false);
  loadNav();
  // The open settings page shows what was imported.
  frameReload(extView);
});
