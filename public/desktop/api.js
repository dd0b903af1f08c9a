// ---- Server calls ----

// A refused key means the computer made a new one (in another desktop page,
// say). This page is on this computer, where "/" is served without a key:
// loaded again, it carries the new one. It reloads only when the key served
// now differs from its own, so a refusal for another reason never makes it
// reload over and over. Resolves with whether the page is being reloaded.
let keyCheck = null;
function followNewKey() {
  if (!keyCheck) {
    keyCheck = (async () => {
      try {
        const r = await fetch("/", { cache: "no-store" });
        const served = /const KEY = "([0-9a-f]+)";/.exec(await r.text());
        if (served && served[1] !== KEY) {
          location.reload();
          return true;
        }
      } catch (e) {}
      keyCheck = null;
      return false;
    })();
  }
  return keyCheck;
}

async function apiJson(url, opts) {
  const r = await api(url, opts);
  if (r.status === 403) followNewKey();
  return r.json();
}

function postJson(url, body) {
  return apiJson(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}
