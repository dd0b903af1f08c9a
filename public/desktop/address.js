// ---- Address and QR code ----

const NETCHECK_POLL_MS = 5000;
// The computer's address can change while the page is open (a new lease, a
// network left): the list, the address and its QR code follow within this.
const INFO_POLL_MS = 3000;

const ipSel = $("ip-sel");
const qrImg = $("qr-img");
const qrPh = $("qr-ph");
const mobUrl = $("mob-url");
const ipWarn = $("ip-warn");
const ipWarnBody = $("ip-warn-body");

let chosenIp = null;  // the address picked from the list, while the list has it
let shownIps = null;  // the list last drawn, as JSON
let shownUrl = null;
let netcheckStarted = false;

async function fetchInfo(ip) {
  const info = await apiJson("/api/info" + (ip != null ? "?ip=" + encodeURIComponent(ip) : ""));
  if (info.mobileUrl !== shownUrl) {
    shownUrl = info.mobileUrl;
    mobUrl.textContent = info.mobileUrl || "—";
    if (info.qr) {
      qrImg.src = info.qr;
      qrImg.hidden = false;
      qrPh.hidden = true;
    }
  }
  return info;
}

function listedIps(info) {
  return Array.isArray(info.ips) ? info.ips.filter((e) => e && typeof e === "object") : [];
}

// The warning, drawn again only when the list changes (not when another
// address is picked from it).
function drawIpWarning(info, ips) {
  if (info.lastMobileIp && !ips.some((e) => e.ip === info.lastMobileIp)) {
    ipWarnBody.innerHTML =
      t("<p>前回スマホがつないだ <b>{ip}</b> ではなくなったため、スマホのホーム画面・ブックマークからは開けません。QR コードを読み取り直してください。</p>", { ip: esc(info.lastMobileIp) }) +
      t("<p>毎回同じ IP にするには、ルーターの設定でこの PC の IP を固定してください（「DHCP の固定割り当て」「IP アドレスの予約」などの名前です）。</p>");
    ipWarn.hidden = false;
  } else {
    ipWarn.hidden = true;
  }
}

function drawIpList(ips, selected) {
  ipSel.replaceChildren();
  for (const e of ips) {
    const label = e.type === "ethernet" ? t("[有線]") : e.type === "wifi" ? "[WiFi]" : t("[その他]");
    const opt = document.createElement("option");
    opt.value = String(e.ip);
    opt.textContent = label + " " + e.ip + "  (" + e.name + ")";
    opt.selected = e.ip === selected;
    ipSel.appendChild(opt);
  }
}

// The address, its QR code and the list as the computer has them now; an
// address picked from the list stays while the list has it.
async function refreshInfo() {
  let info = await fetchInfo(chosenIp);
  let ips = listedIps(info);
  if (chosenIp !== null && !ips.some((e) => e.ip === chosenIp)) {
    chosenIp = null;
    info = await fetchInfo(null);
    ips = listedIps(info);
  }
  const listed = JSON.stringify(ips);
  if (listed !== shownIps) {
    shownIps = listed;
    drawIpWarning(info, ips);
    drawIpList(ips, info.ip);
  }
}

async function loadInfo() {
  try {
    await refreshInfo();
    if (!netcheckStarted) {
      netcheckStarted = true;
      netcheck();
      setInterval(netcheck, NETCHECK_POLL_MS);
    }
  } catch (e) {}
  setTimeout(loadInfo, INFO_POLL_MS);
}

ipSel.addEventListener("change", () => {
  chosenIp = ipSel.value;
  fetchInfo(chosenIp).catch(() => {});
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
  else if (!(await followNewKey())) alert(t("接続キーを作り直せませんでした"));
});
