'use strict';
// ferntile's pages in English and Korean against the real program: the panel
// on an en-US and a ko-KR phone with the program's toasts and the OBS lamp,
// the settings view with the editor of every action kind, and no Japanese
// left on any of them.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, WAIT_MS } = require('../pages/harness');
const { MiniHost, openPanel, openSettings, frameTexts } = require('./host');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff60]/;

// OBS set up on a port where nothing listens: the lamp shows the failure.
const CONFIG = {
  obs: { enabled: true, host: '127.0.0.1', port: 9 },
  profiles: [{
    id: 'p', name: 'Main',
    pages: [{ id: 'g', name: 'One', cols: 3, rows: 2, cells: {
      0: { label: 'Fail', action: { kind: 'foo' } },
      1: { action: { kind: 'key', keys: 'cmd+c' } },
      2: { action: { kind: 'page', page: 'next' } },
      3: { action: { kind: 'timer', seconds: 1 } },
      4: { label: 'Macro', action: { kind: 'multi', steps: [{ kind: 'key', keys: 'F5', delay: 100 }, { kind: 'media', media: 'mute' }] } },
      5: { type: 'slider', slide: { kind: 'volume' } },
    } }],
  }],
};

async function noJapanese(frame, where) {
  const left = (await frameTexts(frame)).filter((s) => JAPANESE.test(s));
  assert.deepEqual(left, [], `Japanese left on ${where}`);
}

for (const [lang, locale, texts] of [
  ['en', 'en-US', { unknown: 'Unknown action: foo', timeUp: 'Time is up', lost: 'OBS cannot be reached' }],
  ['ko', 'ko-KR', { unknown: '알 수 없는 동작입니다: foo', timeUp: '시간이 되었습니다', lost: 'OBS를 찾을 수 없습니다' }],
]) {
  test(`the panel on a ${locale} phone, its toasts and its OBS lamp hold no Japanese`, async (t) => {
    const host = await new MiniHost().start(CONFIG);
    const { frame } = await openPanel(browser, t, host, { lang, locale });
    await frame.locator('.ind[data-ind="obs"].bad').waitFor({ timeout: WAIT_MS });
    assert.equal(await frame.locator('.cell[data-key="1"] .label.desc').textContent(), 'cmd+c');
    await frame.locator('.cell[data-key="0"]').tap();
    await frame.locator('.toast', { hasText: texts.unknown }).waitFor({ timeout: WAIT_MS });
    await frame.locator('.cell[data-key="3"]').tap();
    await frame.locator('.toast', { hasText: texts.timeUp }).waitFor({ timeout: WAIT_MS });
    await frame.locator('.ind[data-ind="obs"]').tap();
    await frame.locator('.toast', { hasText: texts.lost }).waitFor({ timeout: WAIT_MS });
    await noJapanese(frame, `the ${lang} panel with its toasts`);
  });

  test(`the settings view in ${lang} names every action kind and field in the user's words`, async (t) => {
    const host = await new MiniHost().start(CONFIG);
    const { frame } = await openSettings(browser, t, host, { lang });
    await frame.locator('#obs-state.bad').waitFor({ timeout: WAIT_MS });
    await frame.locator('#grid button[data-key="4"]').click();
    await frame.locator('#action-edit .step').first().waitFor({ timeout: WAIT_MS });
    await noJapanese(frame, `the ${lang} settings with a macro open`);
    const kinds = await frame.locator('#action-edit > .row select.kind').evaluate((s) => [...s.options].map((o) => [o.value, o.textContent]));
    assert.ok(kinds.length > 15);
    // Labels, never the configuration's own words.
    for (const [value, label] of kinds) assert.notEqual(label, value, `the kind ${value} has a label`);
    for (const [value] of kinds) {
      await frame.locator('#hold-edit select.kind').selectOption(value === 'none' ? 'key' : value);
      await noJapanese(frame, `the ${lang} editor of "${value}"`);
      const fields = await frame.locator('#hold-edit .row > label').allTextContents();
      for (const name of ['appvol', 'multi', 'toVd', 'program', 'args', 'dir', 'op', 'keys']) {
        assert.ok(!fields.includes(name), `"${name}" is shown as a label for ${value}`);
      }
    }
    await frame.locator('#save').click();
    await frame.locator('#status', { hasText: lang === 'en' ? 'Saved' : '저장했습니다' }).waitFor({ timeout: WAIT_MS });
    await noJapanese(frame, `the ${lang} settings after saving`);
  });
}
