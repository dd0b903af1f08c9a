// ---- Loading the page again ----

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

// The window's web view has no reload key of its own: F5 and Ctrl+R load the
// page again there as they do in a browser.
document.addEventListener("keydown", (e) => {
  if (e.key === "F5" || (e.ctrlKey && !e.altKey && (e.key === "r" || e.key === "R"))) {
    e.preventDefault();
    location.reload();
  }
});
