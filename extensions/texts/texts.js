// The translation of an extension's pages: every text in the host page's
// language (quillExt.lang), from the extension's own table keyed by the
// Japanese text. The build writes the table in place of the marker and puts
// this file into each extension's ui/ as texts.js, which its pages load
// before their own script.
//
// A text from the program carries its values inside it ("知らない動作です:
// foo"): it is found by the key whose {names} stand for them, and each value
// is translated in its turn.
"use strict";

const I18N = @@I18N@@;

const LANG = (() => {
  try {
    const lang = window.parent.quillExt && window.parent.quillExt.lang;
    return lang === "en" || lang === "ko" ? lang : "ja";
  } catch (e) {
    return "ja";
  }
})();

function fillIn(text, vars) {
  return text.replace(/\{(\w+)\}/g, (m, name) => Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m);
}

let programPatterns = null;

// The keys with placeholders as patterns, the longest fixed text first, so a
// more particular key wins over a general one.
function patterns() {
  if (programPatterns) return programPatterns;
  const table = I18N[LANG] || {};
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  programPatterns = Object.keys(table).filter((k) => /\{\w+\}/.test(k)).map((key) => {
    const parts = key.split(/\{(\w+)\}/);
    const fixed = parts.filter((p, i) => i % 2 === 0);
    const names = parts.filter((p, i) => i % 2 === 1);
    const source = fixed.map(escape).join("([\\s\\S]+?)");
    // Only letters count: a key of placeholders and punctuation ("{a}: {b}") would match anything.
    const fixedLength = fixed.join("").replace(/[\s\p{P}]/gu, "").length;
    return { key, names, fixedLength, re: new RegExp("^" + source + "$") };
  }).filter((p) => p.fixedLength > 0).sort((a, b) => b.fixedLength - a.fixedLength);
  return programPatterns;
}

function fromProgram(text) {
  for (const p of patterns()) {
    const m = p.re.exec(text);
    if (!m) continue;
    const vars = {};
    p.names.forEach((name, i) => { vars[name] = t(m[i + 1]); });
    return fillIn(I18N[LANG][p.key], vars);
  }
  return null;
}

// The text to show for a Japanese text, with {name} filled from `vars`.
function t(ja, vars) {
  const text = String(ja == null ? "" : ja);
  let s = text;
  const table = I18N[LANG];
  if (table) {
    if (Object.prototype.hasOwnProperty.call(table, text) && table[text]) s = table[text];
    else if (!vars) s = fromProgram(text) ?? text;
  }
  return vars ? fillIn(s, vars) : s;
}

// The texts written into the markup, and its titles and hints.
function translatePage(root) {
  document.documentElement.lang = LANG;
  if (LANG === "ja") return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent && (parent.tagName === "SCRIPT" || parent.tagName === "STYLE")) continue;
    const text = node.nodeValue.trim();
    if (text && t(text) !== text) node.nodeValue = node.nodeValue.replace(text, () => t(text));
  }
  for (const el of root.querySelectorAll("[title],[aria-label],[alt],[placeholder]")) {
    for (const attr of ["title", "aria-label", "alt", "placeholder"]) {
      const v = el.getAttribute(attr);
      if (v) el.setAttribute(attr, t(v));
    }
  }
}
