'use strict';
// The panel and settings pages of ferntile in Chromium, against the real
// program behind host.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, phoneContext, openPage, WAIT_MS } = require('../pages/harness');
const { MiniHost } = require('./host');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const CONFIG = {
  obs: { enabled: false, password: 'secret-pw' },
  profiles: [{
    id: 'p', name: 'Main',
    pages: [
      { id: 'g1', name: 'One', cols: 2, rows: 2, cells: {
        0: { label: '<b>Mute</b>', toggle: true, action: { kind: 'none' } },
        1: { label: 'Fail', action: { kind: 'foo' } },
        2: { type: 'slider', label: 'Vol', slide: { kind: 'volume' } },
        3: { label: 'Hold me', action: { kind: 'none' }, hold: { kind: 'none' } },
      } },
      { id: 'g2', name: 'Two', cols: 1, rows: 1, cells: { 0: { label: 'Back', action: { kind: 'page', page: 'g1' } } } },
    ],
  }],
};

async function openPhone(t, host) {
  const ctx = await phoneContext(browser);
  const page = await openPage(t, ctx, host.url + '/phone', () => host.stop());
  host.pages.mobile = page;
  const frame = page.frameLocator('#frame');
  await frame.locator('.cell').first().waitFor({ timeout: WAIT_MS });
  return { page, frame };
}

test('the panel shows the cells, sends presses, slides and hello, and shows toggles and toasts', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openPhone(t, host);
  await host.until(() => host.sent('hello').length === 1, 'hello');
  const labels = await frame.locator('.cell .label').allTextContents();
  assert.deepEqual(labels, ['<b>Mute</b>', 'Fail', 'Vol', 'Hold me']);
  assert.equal(await frame.locator('.cell b').count(), 0);  // a label is text, never markup

  await frame.locator('.cell[data-key="0"]').tap();
  await host.until(() => host.sent('press').length === 1, 'the press');
  assert.deepEqual(host.sent('press')[0].msg, { kind: 'press', profile: 'p', page: 'g1', cell: '0', hold: false, type: 'ext', ext: 'ferntile' });
  await frame.locator('.cell[data-key="0"].on').waitFor({ timeout: WAIT_MS });

  await frame.locator('.cell[data-key="1"]').tap();
  await frame.locator('.toast', { hasText: '知らない動作です: foo' }).waitFor({ timeout: WAIT_MS });

  // A long press sends the hold action's press.
  const hold = frame.locator('.cell[data-key="3"]');
  const box = await hold.boundingBox();
  const mouse = hold.page().mouse;
  await mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await mouse.down();
  await host.until(() => host.sent('press').some((m) => m.msg.cell === '3' && m.msg.hold === true), 'the long press');
  await mouse.up();
  assert.equal(host.sent('press').filter((m) => m.msg.cell === '3').length, 1);

  await frame.locator('.cell[data-key="2"] input').evaluate((el) => {
    el.value = '750';
    el.dispatchEvent(new Event('input'));
    el.dispatchEvent(new Event('change'));
  });
  await host.until(() => host.sent('slide').length >= 1, 'the slide');
  const slide = host.sent('slide').at(-1).msg;
  assert.deepEqual([slide.cell, slide.value], ['2', 0.75]);

  // Pages: the tab, and a "page" action the panel runs itself.
  await frame.locator('#pages button', { hasText: 'Two' }).tap();
  await frame.locator('.cell', { hasText: 'Back' }).tap();
  await frame.locator('.cell .label', { hasText: 'Hold me' }).waitFor({ timeout: WAIT_MS });
  // The phone's copy of the configuration has no OBS password.
  assert.ok(!JSON.stringify(host.read).includes('secret-pw'));
});

test('a saved configuration reaches the open panel', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openPhone(t, host);
  const next = structuredClone(CONFIG);
  next.profiles[0].pages[0].cells[0].label = 'Renamed';
  const r = await host.call('PUT', 'config', next);
  assert.equal(r.status, 200);
  await frame.locator('.cell .label', { hasText: 'Renamed' }).waitFor({ timeout: WAIT_MS });
});

async function openSettings(t, host) {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'ja-JP' });
  const page = await openPage(t, ctx, host.url + '/desktop', () => host.stop());
  host.pages.host = page;
  const frame = page.frameLocator('#frame');
  await frame.locator('#grid button').first().waitFor({ timeout: WAIT_MS });
  return { page, frame };
}

test('the settings page edits and saves through the program, and sends pick-file', async (t) => {
  // No display: the program's chooser answers with its error, which the page shows.
  const host = await new MiniHost().start(CONFIG, { DISPLAY: '' });
  const { frame } = await openSettings(t, host);
  assert.equal(await frame.locator('#profile-name').inputValue(), 'Main');
  // The password never comes back to a page: the field says it is set.
  assert.equal(await frame.locator('#obs-password').inputValue(), '');
  assert.notEqual(await frame.locator('#obs-password').getAttribute('placeholder'), '');
  await frame.locator('#grid button[data-key="1"]').click();
  await frame.locator('#cell-label').fill('Changed <i>');
  await frame.locator('#cell-label').press('Tab');
  await frame.locator('#save').click();
  await frame.locator('#status', { hasText: '保存しました' }).waitFor({ timeout: WAIT_MS });
  const saved = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'config.json'), 'utf8'));
  assert.equal(saved.profiles[0].pages[0].cells[1].label, 'Changed <i>');
  assert.equal(saved.obs.password, undefined);  // it went to secrets.json
  assert.equal(JSON.parse(fs.readFileSync(path.join(host.dataDir, 'secrets.json'), 'utf8')).obsPassword, 'secret-pw');

  await frame.locator('#cell-image-pick').click();
  await host.until(() => host.sent('pick-file').length === 1, 'pick-file');
  const pick = host.sent('pick-file')[0];
  assert.equal(pick.from, 'host');
  assert.equal(pick.msg.what, 'image');
  await frame.locator('#status', { hasText: 'ファイルを選ぶ画面を出せません' }).waitFor({ timeout: WAIT_MS });
});

test('a configuration file that cannot be read is said so on both pages, with where the old one is kept', async (t) => {
  const host = new MiniHost();
  fs.mkdirSync(host.dataDir, { recursive: true });
  fs.writeFileSync(path.join(host.dataDir, 'config.json'), '{"profiles": [{"id": "p",');
  await host.start(CONFIG);
  const kept = path.join(host.dataDir, 'config.json.broken');
  const { frame } = await openSettings(t, host);
  const problem = frame.locator('#config-problem');
  await problem.waitFor({ timeout: WAIT_MS });
  const text = await problem.textContent();
  assert.match(text, /設定のファイルを読めませんでした/);
  assert.ok(text.includes(`元のファイルは ${kept} に残してあります`), text);
  assert.ok(text.includes(path.join(host.dataDir, 'config.json')), text);
  assert.equal(fs.readFileSync(kept, 'utf8'), '{"profiles": [{"id": "p",');

  const phone = await openPage(t, await phoneContext(browser), host.url + '/phone', () => {});
  host.pages.mobile = phone;
  await phone.frameLocator('#frame').locator('#empty', { hasText: '設定を読めませんでした' }).waitFor({ timeout: WAIT_MS });

  // Saving replaces the file; the notice goes.
  await frame.locator('#save').click();
  await frame.locator('#status', { hasText: '保存しました' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await problem.isHidden(), true);
  assert.ok(Array.isArray(JSON.parse(fs.readFileSync(path.join(host.dataDir, 'config.json'), 'utf8')).profiles));
});

test('a profile goes out as a file and comes back in with its pictures', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { page, frame } = await openSettings(t, host);
  const picture = Buffer.from('not really a png, but bytes');
  const doc = {
    ferntileProfile: 1,
    profile: { id: 'p', name: 'Imported', pages: [{ id: 'x', cols: 1, rows: 1, cells: { 0: { label: 'Pic', image: 'img/00000000000000aa.png' } } }] },
    files: { 'img/00000000000000aa.png': picture.toString('base64') },
  };
  await frame.locator('#import-file').setInputFiles({ name: 'p.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
  await frame.locator('#status', { hasText: '読み込みました' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await frame.locator('#profile-name').inputValue(), 'Imported');
  const stored = fs.readdirSync(path.join(host.folder, 'ui', 'img'));
  assert.equal(stored.length, 1);
  assert.deepEqual(fs.readFileSync(path.join(host.folder, 'ui', 'img', stored[0])), picture);
  await frame.locator('#save').click();
  await frame.locator('#status', { hasText: '保存しました' }).waitFor({ timeout: WAIT_MS });
  const saved = JSON.parse(fs.readFileSync(path.join(host.dataDir, 'config.json'), 'utf8'));
  assert.equal(saved.profiles[1].id, 'p-2');
  assert.equal(saved.profiles[1].pages[0].cells[0].image, `img/${stored[0]}`);

  await frame.locator('#profile-export').click();
  await frame.locator('#status', { hasText: '書き出しました' }).waitFor({ timeout: WAIT_MS });
  const out = await page.evaluate(() => window.saved);
  assert.equal(out.length, 1);
  assert.equal(out[0].name, 'ferntile-p-2.json');
  const exported = JSON.parse(out[0].data);
  assert.deepEqual(exported.files, { [`img/${stored[0]}`]: picture.toString('base64') });
});
