// ---- Address and QR code ----

const NETCHECK_POLL_MS = 5000;
const INFO_RETRY_MS = 2000;

const ipSel = $("ip-sel");
const qrImg = $("qr-img");
const qrPh = $("qr-ph");
const mobUrl = $("mob-url");
const ipWarn = $("ip-warn");
const ipWarnBody = $("ip-warn-body");

async function fetchInfo(ip) {
  const info = await apiJson("/api/info" + (ip != null ? "?ip=" + encodeURIComponent(ip) : ""));
  mobUrl.textContent = info.mobileUrl || "—";
  if (info.qr) {
    qrImg.src = info.qr;
    qrImg.hidden = false;
    qrPh.hidden = true;
  }
  return info;
}

async function loadInfo() {
  let info;
  try {
    info = await fetchInfo();
  } catch (e) {
    setTimeout(loadInfo, INFO_RETRY_MS);
    return;
  }
  const ips = Array.isArray(info.ips) ? info.ips : [];
  if (info.lastMobileIp && !ips.some((e) => e && e.ip === info.lastMobileIp)) {
    ipWarnBody.innerHTML =
      t("<p>前回スマホがつないだ <b>{ip}</b> ではなくなったため、スマホのホーム画面・ブックマークからは開けません。QR コードを読み取り直してください。</p>", { ip: esc(info.lastMobileIp) }) +
      t("<p>毎回同じ IP にするには、ルーターの設定でこの PC の IP を固定してください（「DHCP の固定割り当て」「IP アドレスの予約」などの名前です）。</p>");
    ipWarn.hidden = false;
  } else {
    ipWarn.hidden = true;
  }
  ipSel.replaceChildren();
  for (const e of ips) {
    if (!e) continue;
    const label = e.type === "ethernet" ? t("[有線]") : e.type === "wifi" ? "[WiFi]" : t("[その他]");
    const opt = document.createElement("option");
    opt.value = String(e.ip);
    opt.textContent = label + " " + e.ip + "  (" + e.name + ")";
    opt.selected = e.ip === info.ip;
    ipSel.appendChild(opt);
  }
  netcheck();
  setInterval(netcheck, NETCHECK_POLL_MS);
}

ipSel.addEventListener("change", () => {
  fetchInfo(ipSel.value).catch(() => {});
  netcheck();
});

// The network check answers "unknown" on this platform, for which nothing is shown.
function netcheck() {
  const ip = ipSel.value;
  api("/api/netcheck" + (ip ? "?ip=" + encodeURIComponent(ip) : "")).catch(() => {});
}

$("btn-key-reset").addEventListener("click", async () => {
  if (!confirm(t("接続キーを作り直しますか？\n\nつないでいるスマホはすべて切れ、今までの QR コード・ホーム画面・ブックマークからは開けなくなります。スマホは新しい QR コードを読み取り直してください。"))) return;
  let ok = false;
  try {
    const r = await api("/api/key/regenerate", { method: "POST" });
    ok = r.ok;
  } catch (e) {}
  // The page carries the key it was served with: load it anew for the new one.
  if (ok) location.reload();
  else alert(t("接続キーを作り直せませんでした"));
});
