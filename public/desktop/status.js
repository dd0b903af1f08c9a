// ---- Header pills and the status card ----

const pillWs = $("pill-ws");
const pillSt = $("pill-st");
const infoCard = $("info-card");
const infoTxt = $("info-txt");

function setPill(el, state) {
  el.className = "pill" + (state ? " " + state : "");
}

function setCard(kind, text) {
  infoCard.className = "card" + (kind ? " " + kind : "");
  infoTxt.textContent = text;
}
