'use strict';
// An extension that dies is seen, against the real quillmar: its process
// killed (kill -9), the desktop page's list says how it ended and offers to
// start it again; a phone showing its panel says it ended instead of a panel
// that looks live, and shows the panel afresh once it runs again.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, phoneContext } = require('./harness');
const { NO_RTC, pictureShown } = require('./phone_util');
const { Quillmar, startX, poll, tempDir, WAIT_MS } = require('../program/program');
const { writeExtensions } = require('./fixture_ext');

const w = { x: null, q: null, browser: null, ext: null };

test.before(async () => {
  w.x = await startX('xvfb');
  const configHome = tempDir('cfg');
  w.ext = writeExtensions(configHome);
  w.q = await Quillmar.start(w.x, { configHome, env: { QUILLMAR_LANG: 'en' } });
  w.q.ownsConfig = true;
  w.browser = await launchBrowser();
  await w.q.until(async () => (await extEntry()).connected, 'the fixture to run');
});
test.after(async () => {
  if (w.browser) await w.browser.close();
  if (w.q) await w.q.stop();
  if (w.x) await w.x.stop();
});

async function extEntry() {
  return (await w.q.request('GET', '/api/ext')).json.find((e) => e.id === 'fixture');
}

// The fixture's process: the child of quillmar that runs its program.
function fixturePid() {
  const program = path.join(w.ext.dir, 'fixture.js');
  const tasks = `/proc/${w.q.proc.pid}/task`;
  for (const tid of fs.readdirSync(tasks)) {
    for (const pid of fs.readFileSync(`${tasks}/${tid}/children`, 'utf8').split(' ').filter((p) => p)) {
      try {
        if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(program)) return Number(pid);
      } catch (e) {}
    }
  }
  return null;
}

test('a killed extension is shown ended on the desktop and on its panel, and started again from the desktop page', async (t) => {
  // The desktop page first: it opening on its home view shows the phone no panel.
  const deskCtx = await w.browser.newContext({ viewport: { width: 390, height: 770 }, locale: 'en-US' });
  const desk = await openPage(t, deskCtx, `http://127.0.0.1:${w.q.port}/`);
  await desk.waitForSelector('#ext-list [data-ext="fixture"]', { timeout: WAIT_MS });
  assert.equal(await desk.locator('#ext-list [data-ext="fixture"] .ext-again').count(), 0, 'a running one offers nothing');
  const phoneCtx = await phoneContext(w.browser, { locale: 'en-US' });
  await phoneCtx.addInitScript(NO_RTC);
  const phone = await openPage(t, phoneCtx, w.q.phoneUrl());
  await pictureShown(phone);
  assert.equal((await w.q.request('POST', '/api/panel-view', { ext: 'fixture' })).status, 200);
  await phone.waitForFunction(() => {
    const f = document.getElementById('ext-panel');
    return f.classList.contains('visible') && f.contentWindow.got;
  }, null, { timeout: WAIT_MS });
  const token = await phone.evaluate(() => document.getElementById('ext-panel').contentWindow.token);
  assert.equal(await phone.evaluate(() => document.getElementById('ext-ended').hidden), true);

  const pid = await poll(() => fixturePid(), 'the fixture\'s process');
  process.kill(pid, 'SIGKILL');

  // The pages are told: neither reloads by hand.
  await desk.waitForSelector('#ext-list [data-ext="fixture"] .ext-again', { timeout: WAIT_MS });
  assert.equal(await desk.locator('#ext-list [data-ext="fixture"] .ext-ended').textContent(), 'Ended (signal SIGKILL)');
  assert.deepEqual((await extEntry()).exit, { name: 'SIGKILL', signal: 9 });
  assert.equal((await extEntry()).state, 'ended');
  await phone.waitForFunction(() => !document.getElementById('ext-ended').hidden, null, { timeout: WAIT_MS });
  assert.equal(await phone.locator('#ext-ended').textContent(),
    'Fixture (en) has ended. It can be started again in Quillmar on the computer.');
  assert.equal(await phone.evaluate(() => document.getElementById('ext-panel').classList.contains('ended')), true);

  await desk.locator('#ext-list [data-ext="fixture"] .ext-again').click();
  await w.q.until(async () => (await extEntry()).connected, 'the fixture to run again');
  await desk.waitForFunction(() => !document.querySelector('#ext-list [data-ext="fixture"] .ext-again'), null, { timeout: WAIT_MS });
  assert.equal((await extEntry()).state, 'running');
  // The phone's panel shows again, loaded afresh.
  await phone.waitForFunction((old) => {
    const f = document.getElementById('ext-panel');
    return document.getElementById('ext-ended').hidden && !f.classList.contains('ended') && f.contentWindow.token !== old;
  }, token, { timeout: WAIT_MS });
});
