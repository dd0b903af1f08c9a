// The translation of every page, the application's two and the extensions':
// the text to show in the page's language (LANG), from the table keyed by the
// Japanese text (I18N[LANG]). The page defines I18N and LANG before this part;
// the application's pages hold it inline, an extension's pages load it as their
// texts.js with the extension's own tables.
//
// A text from the program carries its values inside it ("3840x5000 は最大解像度
// 4096 を超えています"): it is found by the key whose {names} stand for them,
// and each value is translated in its turn. An error with its causes
// ("message: cause: cause") is translated part by part.

function pickLang(tags) {
  for (const tag of tags || []) {
    const first = String(tag == null ? "" : tag).toLowerCase().split(/[-_]/)[0];
    if (first === "ja" || first === "ko" || first === "en") return first;
  }
  return "en";
}

function fillIn(text, vars) {
  return text.replace(/\{(\w+)\}/g, (m, name) => Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m);
}

let filledPatterns = null;

// The keys with placeholders as patterns, the longest fixed text first, so a
// more particular key wins over a general one.
function patterns() {
  if (filledPatterns) return filledPatterns;
  const table = I18N[LANG] || {};
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  filledPatterns = Object.keys(table).filter((k) => /\{\w+\}/.test(k)).map((key) => {
    const parts = key.split(/\{(\w+)\}/);
    const fixed = parts.filter((p, i) => i % 2 === 0);
    const names = parts.filter((p, i) => i % 2 === 1);
    const source = fixed.map(escape).join("([\\s\\S]+?)");
    // Only letters count: a key of placeholders and punctuation ("{a}: {b}") would match anything.
    const fixedLength = fixed.join("").replace(/[\s\p{P}]/gu, "").length;
    return { key, names, fixedLength, re: new RegExp("^" + source + "$") };
  }).filter((p) => p.fixedLength > 0).sort((a, b) => b.fixedLength - a.fixedLength);
  return filledPatterns;
}

function fromFilledKey(text) {
  for (const p of patterns()) {
    const m = p.re.exec(text);
    if (!m) continue;
    const vars = {};
    p.names.forEach((name, i) => { vars[name] = t(m[i + 1]); });
    return fillIn(I18N[LANG][p.key], vars);
  }
  return null;
}

function fromChain(text) {
  const at = text.indexOf(": ");
  if (at < 0) return null;
  const head = text.slice(0, at);
  const rest = text.slice(at + 2);
  const shownHead = t(head);
  const shownRest = t(rest);
  return shownHead !== head || shownRest !== rest ? shownHead + ": " + shownRest : null;
}

// The text to show for a Japanese text, with {name} filled from `vars`. A text
// without an entry is shown as it is.
function t(ja, vars) {
  const text = String(ja == null ? "" : ja);
  let s = text;
  const table = LANG === "ja" ? null : I18N[LANG];
  if (table) {
    if (Object.prototype.hasOwnProperty.call(table, text) && typeof table[text] === "string" && table[text]) s = table[text];
    else if (!vars) s = fromFilledKey(text) ?? fromChain(text) ?? text;
  }
  return vars ? fillIn(s, vars) : s;
}

// The texts written into the markup, and its titles and hints.
function translatePage(root) {
  document.documentElement.setAttribute("lang", LANG);
  if (LANG === "ja") return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent && (parent.tagName === "SCRIPT" || parent.tagName === "STYLE")) continue;
    const text = node.nodeValue.trim();
    if (!text) continue;
    const tr = t(text);
    if (tr !== text) node.nodeValue = node.nodeValue.replace(text, () => tr);
  }
  for (const el of root.querySelectorAll("[title],[aria-label],[alt],[placeholder]")) {
    for (const attr of ["title", "aria-label", "alt", "placeholder"]) {
      const v = el.getAttribute(attr);
      if (v) el.setAttribute(attr, t(v));
    }
  }
}
