'use strict';
// Reading the texts a page can show out of our own sources: the string
// literals of scripts and C++ files (with the statement each one is part of),
// and the texts and attributes of a page's markup. Small tokenizers, enough for
// the code of this project; they never run the code.

const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff60]/;

// A token before which "/" starts a regular expression, not a division.
const REGEX_BEFORE = /(^|[(,=:[!&|?{};+\-*%<>~^]|\breturn|\btypeof|\bcase)\s*$/;

// The text of the quoted literal that opens at `i` (escapes decoded, \\n as a
// line break) and where reading goes on after it.
function quoted(src, i) {
  const quote = src[i];
  let text = '';
  for (i += 1; i < src.length && src[i] !== quote; i++) {
    if (src[i] === '\\') {
      i += 1;
      text += src[i] === 'n' ? '\n' : src[i];
    } else {
      text += src[i];
    }
  }
  return [text, i + 1];
}

// A literal right after one of these is looked for in a text, never shown.
const SEARCHED_BEFORE = /\.(indexOf|lastIndexOf|includes|startsWith|endsWith|split)\(\s*$/;

// String literals of a script: [{text, start, searched}] (template literals give their
// text between ${...} parts, each part one literal).
function scriptLiterals(src) {
  const out = [];
  let i = 0;
  let code = '';  // what came before, literals left out, to tell a regex from a division
  while (i < src.length) {
    const c = src[i];
    const next = src[i + 1];
    if (c === '/' && next === '/') {
      i = src.indexOf('\n', i);
      if (i < 0) break;
      continue;
    }
    if (c === '/' && next === '*') {
      i = src.indexOf('*/', i + 2) + 2;
      if (i < 2) break;
      continue;
    }
    if (c === '"' || c === "'") {
      const start = i;
      let text;
      [text, i] = quoted(src, i);
      out.push({ text, start, searched: SEARCHED_BEFORE.test(code.slice(-40)) });
      code += '""';
      continue;
    }
    if (c === '`') {
      let text = '';
      let start = i;
      for (i += 1; i < src.length && src[i] !== '`'; i++) {
        if (src[i] === '\\') {
          i += 1;
          text += src[i];
        } else if (src[i] === '$' && src[i + 1] === '{') {
          out.push({ text, start, template: true });
          let depth = 1;
          for (i += 2; i < src.length && depth > 0; i++) {
            if (src[i] === '{') depth += 1;
            else if (src[i] === '}') depth -= 1;
          }
          i -= 1;
          text = '';
          start = i;
        } else {
          text += src[i];
        }
      }
      i += 1;
      out.push({ text, start, template: true });
      code += '""';
      continue;
    }
    if (c === '/' && REGEX_BEFORE.test(code.slice(-40))) {
      let inClass = false;
      for (i += 1; i < src.length; i++) {
        if (src[i] === '\\') i += 1;
        else if (src[i] === '[') inClass = true;
        else if (src[i] === ']') inClass = false;
        else if (src[i] === '/' && !inClass) break;
      }
      i += 1;
      code += '/re/';
      continue;
    }
    code += c;
    i += 1;
  }
  return out.filter((l) => l.text !== '');
}

// String literals of a C++ file, adjacent ones joined: [{text, statement}],
// `statement` being the code from the start of the statement up to the literal.
function cppLiterals(src) {
  const out = [];
  let statement = '';
  let i = 0;
  let last = null;  // the literal just read, while only white space follows it
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      i = src.indexOf('\n', i);
      if (i < 0) break;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      i = src.indexOf('*/', i + 2) + 2;
      if (i < 2) break;
      continue;
    }
    if (c === 'R' && src[i + 1] === '"' && !/\w/.test(src[i - 1] || '')) {
      const open = src.indexOf('(', i);
      const delim = ')' + src.slice(i + 2, open) + '"';
      const end = src.indexOf(delim, open);
      const text = src.slice(open + 1, end);
      i = end + delim.length;
      last = pushLiteral(out, last, text, statement);
      continue;
    }
    if (c === '"') {
      let text;
      [text, i] = quoted(src, i);
      last = pushLiteral(out, last, text, statement);
      continue;
    }
    if (c === "'" && !/[0-9a-fA-F]/.test(src[i - 1] || '')) {
      i = src.indexOf("'", src[i + 1] === '\\' ? i + 3 : i + 2) + 1;
      continue;
    }
    if (!/\s/.test(c)) last = null;
    statement = c === ';' || c === '{' || c === '}' ? '' : statement + c;
    i += 1;
  }
  return out;
}

function pushLiteral(out, last, text, statement) {
  if (last) {
    last.text += text;
    return last;
  }
  const lit = { text, statement };
  out.push(lit);
  return lit;
}

// The texts of a page's markup outside its scripts and styles, and the
// attributes the pages translate.
function markupTexts(html) {
  const body = html.replace(/<!--[\s\S]*?-->/g, '').replace(/<(script|style)\b[\s\S]*?<\/\1>/gi, '');
  const out = [];
  for (const m of body.matchAll(/>([^<]+)</g)) {
    const text = m[1].trim();
    if (text) out.push(decodeEntities(text));
  }
  for (const m of body.matchAll(/\s(?:title|placeholder|aria-label|alt)="([^"]*)"/g)) {
    if (m[1].trim()) out.push(decodeEntities(m[1]));
  }
  const title = /<title>([^<]*)<\/title>/.exec(html);
  if (title) out.push(title[1]);
  return out;
}

function decodeEntities(s) {
  return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
}

// The inline scripts of a page.
function inlineScripts(html) {
  return [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
}

// A text with its placeholders ({} and {:x} of fmt, {name} of the tables) as
// one mark, so a program's format string meets its table key.
function shape(text) {
  return text.replace(/\{[^{}]*\}/g, '{}');
}

module.exports = { JAPANESE, scriptLiterals, cppLiterals, markupTexts, inlineScripts, shape };
