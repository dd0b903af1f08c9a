'use strict';
// The settings view's cell editor against the real program: a sleep only as a
// long press, deleting that asks first, cells that say what they do, and
// macros as a list of steps with their JSON beside it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, WAIT_MS } = require('../pages/harness');
const { MiniHost, openSettings } = require('./host');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const CONFIG = {
  profiles: [{
    id: 'p', name: 'Main',
    pages: [{ id: 'g', name: 'One', cols: 2, rows: 2, cells: {
      0: { label: 'Nap', action: { kind: 'none' } },
      1: { action: { kind: 'key', keys: 'cmd+shift+z' } },
      2: { label: 'Steps', action: { kind: 'multi', steps: [{ kind: 'key', keys: 'F5' }] } },
    } }],
  }],
};

function saved(host) {
  const file = path.join(host.dataDir, 'config.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

async function status(frame, text) {
  await frame.locator('#status', { hasText: text }).waitFor({ timeout: WAIT_MS });
}

test('sleep is offered for a long press only, and a tap that sleeps is not saved', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openSettings(browser, t, host);
  await frame.locator('#grid button[data-key="0"]').click();
  await frame.locator('#action-edit select.kind').selectOption('system');
  await frame.locator('#hold-edit select.kind').selectOption('system');
  const sleep = (editor) => frame.locator(`${editor} select[data-field="system"] option[value="sleep"]`);
  assert.equal(await sleep('#action-edit').isDisabled(), true);
  assert.equal(await sleep('#hold-edit').isDisabled(), false);
  await frame.locator('#hold-edit select[data-field="system"]').selectOption('sleep');
  await frame.locator('#save').click();
  await status(frame, '保存しました');
  assert.deepEqual(saved(host).profiles[0].pages[0].cells[0].hold, { kind: 'system', system: 'sleep' });

  // One written by hand in the JSON, as a tap and inside a macro: refused with the cells named.
  const c = structuredClone(saved(host));
  c.profiles[0].pages[0].cells[0].action = { kind: 'system', system: 'sleep' };
  c.profiles[0].pages[0].cells[2].hold = { kind: 'multi', steps: [{ kind: 'system', system: 'sleep' }] };
  await frame.locator('#raw').fill(JSON.stringify(c));
  await frame.locator('#raw-apply').click();
  await frame.locator('#save').click();
  await frame.locator('#status.error').waitFor({ timeout: WAIT_MS });
  assert.equal(await frame.locator('#status').textContent(), 'スリープは「長押ししたとき」の動作にだけ使えます（「Nap」、「Steps」）');
  assert.deepEqual(saved(host).profiles[0].pages[0].cells[0].action, { kind: 'system', system: 'desktop' });  // as saved before
});

test('a cell is deleted only once the user says yes', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { page, frame } = await openSettings(browser, t, host);
  await frame.locator('#grid button[data-key="1"]').click();
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await frame.locator('#cell-del').click();
  assert.deepEqual(asked, ['このボタンを消しますか？']);
  assert.equal(await frame.locator('#grid button[data-key="1"].empty').count(), 0);
  page.once('dialog', (d) => d.accept());
  await frame.locator('#cell-del').click();
  await frame.locator('#grid button[data-key="1"].empty').waitFor({ timeout: WAIT_MS });
});

test('a cell without label or picture shows what it does', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openSettings(browser, t, host);
  assert.equal(await frame.locator('#grid button[data-key="1"] .desc').textContent(), 'cmd+shift+z');
  await frame.locator('#grid button[data-key="1"]').click();
  await frame.locator('#action-edit select.kind').selectOption('obs');
  await frame.locator('#action-edit select[data-field="obs"]').selectOption('stream');
  assert.equal(await frame.locator('#grid button[data-key="1"] .desc').textContent(), '配信を始める・止める');
});

test('a macro is a list of steps with their waits, and its JSON is the same list', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openSettings(browser, t, host);
  await frame.locator('#grid button[data-key="2"]').click();
  const steps = frame.locator('#action-edit .step');
  assert.equal(await steps.count(), 1);
  await frame.locator('#action-edit .step-add').click();
  await steps.nth(1).locator('select.kind').selectOption('media');
  await steps.nth(1).locator('input.delay').fill('250');
  await steps.nth(1).locator('input.delay').press('Tab');
  await steps.nth(1).locator('.step-head button').first().click();  // up
  // Macros hold no macros.
  assert.equal(await steps.nth(0).locator('select.kind option[value="multi"]').count(), 0);

  await frame.locator('#action-edit .steps-json').click();
  const raw = frame.locator('#action-edit .steps-raw');
  assert.deepEqual(JSON.parse(await raw.inputValue()), [{ kind: 'media', media: 'playpause', delay: 250 }, { kind: 'key', keys: 'F5' }]);
  await raw.fill(JSON.stringify([{ kind: 'text', text: 'hi' }]));
  await raw.press('Tab');
  await frame.locator('#action-edit .step input[data-field="text"], #action-edit .step textarea[data-field="text"]').first().waitFor({ timeout: WAIT_MS });
  assert.equal(await steps.count(), 1);
  await frame.locator('#save').click();
  await status(frame, '保存しました');
  assert.deepEqual(saved(host).profiles[0].pages[0].cells[2].action, { kind: 'multi', steps: [{ kind: 'text', text: 'hi' }] });
});

// A name or label typed and then left by pressing another cell: the change
// is kept and the press selects that cell (the grid is not drawn again under
// the pointer).
test('a click on another cell right after typing a name or label is not lost', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openSettings(browser, t, host);
  await frame.locator('#grid button[data-key="0"]').click();
  await frame.locator('#cell-label').fill('Renamed');
  await frame.locator('#grid button[data-key="1"]').click();
  await frame.locator('#grid button[data-key="1"].selected').waitFor({ timeout: WAIT_MS });
  assert.equal(await frame.locator('#grid button[data-key="0"]').textContent(), 'Renamed');

  await frame.locator('#profile-name').fill('Main renamed');
  await frame.locator('#grid button[data-key="2"]').click();
  await frame.locator('#grid button[data-key="2"].selected').waitFor({ timeout: WAIT_MS });
  assert.equal(await frame.locator('#cell-label').inputValue(), 'Steps');
  assert.equal(await frame.locator('#profile-sel option:checked').textContent(), 'Main renamed');

  // An action's field too.
  await frame.locator('#grid button[data-key="1"]').click();
  await frame.locator('#action-edit input[data-field="keys"]').fill('cmd+c');
  await frame.locator('#grid button[data-key="0"]').click();
  await frame.locator('#grid button[data-key="0"].selected').waitFor({ timeout: WAIT_MS });
  await frame.locator('#save').click();
  await status(frame, '保存しました');
  const c = saved(host).profiles[0];
  assert.equal(c.name, 'Main renamed');
  assert.equal(c.pages[0].cells[0].label, 'Renamed');
  assert.equal(c.pages[0].cells[1].action.keys, 'cmd+c');
});

// A profile read from a file joins the page unsaved, and says so.
test('an imported profile is shown as not yet saved, and nothing is saved until Save', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openSettings(browser, t, host);
  await frame.locator('#grid button[data-key="0"]').click();
  await frame.locator('#cell-label').fill('Unsaved edit');
  await frame.locator('#cell-label').press('Tab');
  await status(frame, '未保存の変更があります');
  const doc = { ferntileProfile: 1, profile: { id: 'q', name: 'From a file', pages: [{ id: 'x', cols: 1, rows: 1, cells: {} }] }, files: {} };
  await frame.locator('#import-file').setInputFiles({ name: 'q.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
  await status(frame, '読み込みました。まだ保存していません');
  assert.equal(saved(host).profiles.length, 1);
  assert.equal(saved(host).profiles[0].pages[0].cells[0].label, 'Nap');
  await frame.locator('#save').click();
  await status(frame, '保存しました');
  assert.deepEqual(saved(host).profiles.map((p) => p.name), ['Main', 'From a file']);
});

test('a secret that is set says so in its field in full, in every language', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  assert.equal((await host.call('PUT', 'secrets', { obsPassword: 'pw', googleClientSecret: 's' }, true)).status, 200);
  for (const lang of ['ja', 'en', 'ko']) {
    const { frame } = await openSettings(browser, t, host, { lang });
    for (const id of ['obs-password', 'yt-secret']) {
      const field = frame.locator(`#${id}`);
      await frame.locator(`#${id}:not([placeholder=""])`).waitFor({ timeout: WAIT_MS });
      const fit = await field.evaluate((el) => {
        const style = getComputedStyle(el);
        const ctx = document.createElement('canvas').getContext('2d');
        ctx.font = style.font;
        const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { text: el.placeholder, needs: ctx.measureText(el.placeholder).width, room };
      });
      assert.ok(fit.needs <= fit.room, `${lang} ${id}: "${fit.text}" needs ${fit.needs} px, has ${fit.room}`);
    }
  }
});
