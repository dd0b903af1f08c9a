'use strict';
// Every text a page can show has an entry in its translation table: the
// application's pages (markup and script parts) in public/i18n, each
// extension's pages and its program's texts that reach them in the
// extension's ui/i18n. Korean says "스마트폰" for the phone, one word
// throughout.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JAPANESE, scriptLiterals, cppLiterals, markupTexts, inlineScripts, shape } = require('./sources');

const ROOT = path.resolve(__dirname, '../..');

// Lines that go to standard error or the log, never to a page; and the
// start-up message, written before there is any page.
const DIAGNOSTIC = /\b(log_error|diag|report)\s*\(|STDERR_FILENO|std::cerr|\bstderr\b|\bqlog::/;
const START_UP = /は Quillmar から起動されます/;

// Texts the program translates itself (dialogs, terminal lines): its
// three-language tables, which never reach a page.
const OWN_TABLES = /\blang::Texts\s+\w+\s*=\s*\{[\s\S]*?\};/g;

function read(rel) {
  return fs.readFileSync(path.join(ROOT, rel), 'utf8');
}

function tables(dir) {
  return ['en', 'ko'].map((lang) => JSON.parse(read(`${dir}/${lang}.json`)));
}

function files(dir, ext) {
  const out = [];
  for (const e of fs.readdirSync(path.join(ROOT, dir), { withFileTypes: true })) {
    const rel = `${dir}/${e.name}`;
    if (e.isDirectory()) out.push(...files(rel, ext));
    else if (ext.test(e.name)) out.push(rel);
  }
  return out;
}

// The Japanese texts of pages: their markup and every literal of their scripts.
function pageTexts(htmlFiles, scriptFiles) {
  const found = [];
  for (const f of htmlFiles) {
    const html = read(f);
    for (const text of markupTexts(html)) found.push({ text, where: f });
    for (const script of inlineScripts(html)) {
      for (const l of scriptLiterals(script)) if (!l.searched) found.push({ text: l.text, where: f, template: l.template });
    }
  }
  for (const f of scriptFiles) {
    for (const l of scriptLiterals(read(f))) if (!l.searched) found.push({ text: l.text, where: f, template: l.template });
  }
  return found.filter((x) => JAPANESE.test(x.text));
}

// The Japanese texts of a program that can reach a page: string literals
// outside diagnostics, with their placeholders.
function programTexts(cppFiles) {
  const found = [];
  for (const f of cppFiles) {
    for (const l of cppLiterals(read(f).replace(OWN_TABLES, ''))) {
      if (JAPANESE.test(l.text) && !DIAGNOSTIC.test(l.statement) && !START_UP.test(l.text)) found.push({ text: l.text, where: f });
    }
  }
  return found;
}

// Whether a text finds its entry the way an extension page's t() looks:
// the key itself, else a key whose {names} stand for the text's own values
// (a program's "{}" among them), each value Japanese only when it is covered
// in its turn.
function covered(text, table) {
  if (Object.prototype.hasOwnProperty.call(table, text)) return true;
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const patterns = Object.keys(table).filter((k) => /\{\w+\}/.test(k)).map((key) => {
    const fixed = key.split(/\{\w+\}/);
    return { re: new RegExp('^' + fixed.map(escape).join('([\\s\\S]+?)') + '$'), letters: fixed.join('').replace(/[\s\p{P}]/gu, '').length };
  }).filter((p) => p.letters > 0).sort((a, b) => b.letters - a.letters);
  for (const p of patterns) {
    const m = p.re.exec(text);
    if (m) return m.slice(1).every((v) => v === '{}' || !JAPANESE.test(v) || covered(v, table));
  }
  return false;
}

// Texts without an entry; a program's fmt placeholders count as "{}".
function missing(found, table, byPattern) {
  const keys = new Set(Object.keys(table));
  const out = new Set();
  for (const x of found) {
    if (x.template) out.add(`${x.where}: a text put together in a template literal: ${JSON.stringify(x.text)}`);
    else if (byPattern ? !covered(shape(x.text), table) : !keys.has(x.text)) out.add(`${x.where}: ${JSON.stringify(x.text)}`);
  }
  return [...out];
}

// Words a page may show as they are, in every language: names.
const NAMES = new Set(['Quillmar', 'Quill', 'mar', 'Quillpad', 'FERNTILE', 'OBS', 'Twitch', 'YouTube', 'STREAM', 'LIVE']);

// Texts of the markup written in another language than Japanese, which no
// table can translate.
function untranslatable(htmlFiles) {
  const out = [];
  for (const f of htmlFiles) {
    for (const text of markupTexts(read(f))) {
      if (!JAPANESE.test(text) && (text.match(/[A-Za-z]{3,}/g) || []).some((w) => !NAMES.has(w))) out.push(`${f}: ${JSON.stringify(text)}`);
    }
  }
  return out;
}

const PAGES = [
  {
    name: 'the application',
    tables: 'public/i18n',
    html: ['public/desktop.html', 'public/mobile.html'],
    scripts: ['public/shared.js', ...files('public/desktop', /\.js$/), ...files('public/mobile', /\.js$/)],
    // The command line's help and diagnostic sub-modes write to the terminal only.
    program: files('src', /\.(cpp|h)$/).filter((f) => f !== 'src/app/cli.cpp'),
  },
  {
    name: 'ferntile',
    tables: 'extensions/ferntile/ui/i18n',
    html: files('extensions/ferntile/ui', /\.html$/),
    scripts: files('extensions/ferntile/ui', /\.js$/),
    program: [...files('extensions/ferntile/src', /\.(cpp|h)$/), ...files('extensions/keychord', /\.(cpp|h)$/)],
  },
  {
    name: 'quillpad',
    tables: 'extensions/quillpad/ui/i18n',
    html: files('extensions/quillpad/ui', /\.html$/),
    scripts: files('extensions/quillpad/ui', /\.js$/),
    program: files('extensions/quillpad/src', /\.(cpp|h)$/),
  },
];

for (const p of PAGES) {
  test(`every text of ${p.name}'s pages has an entry`, () => {
    const [en] = tables(p.tables);
    const left = missing(pageTexts(p.html, p.scripts), en, false);
    assert.deepEqual(left, [], `no entry in ${p.tables}/en.json for:\n${left.join('\n')}`);
  });

  test(`${p.name}'s pages write their texts in Japanese, the key of the tables`, () => {
    assert.deepEqual(untranslatable(p.html), []);
  });

  if (p.program.length) {
    test(`every text ${p.name} sends to its pages has an entry`, () => {
      const [en] = tables(p.tables);
      const left = missing(programTexts(p.program), en, true);
      assert.deepEqual(left, [], `no entry in ${p.tables}/en.json for:\n${left.join('\n')}`);
    });
  }

  test(`${p.name}'s Korean says 스마트폰 for the phone`, () => {
    const [, ko] = tables(p.tables);
    const other = Object.entries(ko).filter(([, v]) => /휴대폰|모바일|핸드폰|휴대전화|스마트 폰/.test(v)).map(([k]) => k);
    assert.deepEqual(other, []);
  });
}

test('the readers find what they should, and skip what they should', () => {
  const js = 'a = /"x"/g; b = 1 / 2 / "c"; // "コメント"\nt("閉じる"); `前${x}後`; /* "の" */ s = \'単\\\'\';';
  assert.deepEqual(scriptLiterals(js).map((l) => [l.text, !!l.template]),
    [['c', false], ['閉じる', false], ['前', true], ['後', true], ["単'", false]]);
  assert.deepEqual(scriptLiterals('e.indexOf("（"); e.split( "、"); t("（")').map((l) => [l.text, l.searched]),
    [['（', true], ['、', true], ['（', false]]);
  const cpp = 'log_error(fmt::format("読めません: {}", x));\nreturn rt::Error(\n  "長い" "文");  // "注"\nchar q = \'"\';';
  assert.deepEqual(cppLiterals(cpp).map((l) => [l.text, DIAGNOSTIC.test(l.statement)]),
    [['読めません: {}', true], ['長い文', false]]);
  assert.deepEqual(markupTexts('<p title="題">本文 &amp; 続き</p><script>x("無視")</script>'), ['本文 & 続き', '題']);
  assert.equal(shape('知らない操作です: {}（{:d}）'), '知らない操作です: {}（{}）');
  const table = { '送れませんでした（{why}）': '', '時間切れ': '', '{a}: {b}': '' };
  assert.deepEqual(['送れませんでした（{}）', '送れませんでした（時間切れ）', '送れませんでした（壊れた）', 'あ: い'].map((x) => covered(x, table)),
    [true, true, false, false]);
});
