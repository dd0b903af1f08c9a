// ---- Displays ----

const dispSec = $("disp-sec");
const dispList = $("disp-list");

let displays = [];
let selIdx = 0;
let mirrored = false;  // the captured display is a real monitor, mirrored, not a virtual one

async function showDisplayList() {
  try {
    const list = await apiJson("/api/displays");
    if (Array.isArray(list)) displays = list.filter((d) => d && typeof d === "object");
  } catch (e) {}
  try {
    const vd = await apiJson("/api/vd/status");
    mirrored = !!vd && vd.method === "mirror";
  } catch (e) {}
  const virt = displays.findIndex((d) => d.isVirtual === true);
  selIdx = virt >= 0 ? virt : 0;
  renderDisplays();
  if (phase !== "streaming" && displays.length) dispSec.hidden = false;
}

function renderDisplays() {
  dispList.replaceChildren();
  displays.forEach((d, i) => {
    const item = document.createElement("div");
    item.className = "disp-item" + (i === selIdx ? " selected" : "");
    const name = document.createElement("span");
    name.textContent = t("ディスプレイ {n}", { n: Number(d.index) + 1 }) + ": " + d.width + "×" + d.height;
    item.appendChild(name);
    if (d.isPrimary === true) item.appendChild(badge(t("プライマリ"), "green"));
    // isVirtual marks the captured display, which is a monitor of its own when mirrored.
    if (d.isVirtual === true) item.appendChild(badge(mirrored ? t("ミラーリング") : t("仮想"), "accent"));
    item.addEventListener("click", () => {
      selIdx = i;
      renderDisplays();
    });
    dispList.appendChild(item);
  });
}

function badge(text, color) {
  const b = document.createElement("span");
  b.className = "badge " + color;
  b.textContent = text;
  return b;
}
