// ---- Socket ----

const WS_RETRY_MS = 2000;

let ws = null;
let phoneViewSent = false;
// The phones the hub told of on this connection (it names them all again after a registration).
const phonesHere = new Set();

function connectWS() {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const sock = new WebSocket(scheme + "://" + location.host + "/ws?key=" + KEY);
  ws = sock;
  sock.onopen = () => {
    if (ws !== sock) return;
    setPill(pillWs, "on");
    phonesHere.clear();
    sock.send(JSON.stringify({ type: "register-host" }));
    loadNav();
    if (!phoneViewSent) {
      // Phones start on the computer's picture while this page shows home.
      phoneViewSent = true;
      setPhoneView(null);
    }
  };
  sock.onmessage = (ev) => {
    if (ws !== sock) return;
    let msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "mobile-joined") {
      phonesHere.add(msg.id);
      setPill(pillSt, "act");
    } else if (msg.type === "mobile-left") {
      phonesHere.delete(msg.id);
      if (phonesHere.size === 0) setPill(pillSt, "");
    } else if (msg.type === "ext") window.quillExt.dispatch(msg);
    else if (msg.type === "vd-status") $("reach-warn").hidden = true;
    else if (msg.type === "pointer-reach") {
      $("reach-warn-panning").hidden = msg.reason === "no-input";
      $("reach-warn-input").hidden = msg.reason !== "no-input";
      $("reach-warn").hidden = msg.reaches !== false;
    }
    else if (msg.type === "ext-changed") loadNav();
  };
  sock.onclose = () => {
    if (ws !== sock) return;
    ws = null;
    setPill(pillWs, "");
    // A refused key is not retried: the page reloads with the new one.
    followNewKey().then((reloading) => { if (!reloading) setTimeout(connectWS, WS_RETRY_MS); });
  };
}
