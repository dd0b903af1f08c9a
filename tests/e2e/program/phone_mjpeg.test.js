'use strict';
// The phone page against the real program on a dummy Xorg: it registers, the
// desktop extends onto a virtual display of the phone's size, the MJPEG
// picture shows and a tap moves the X pointer where it should.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, phoneContext } = require('../pages/harness');
const { NO_RTC, pictureShown, touch } = require('../pages/phone_util');
const { useProgram, monitors, mouse, poll, WAIT_MS } = require('./program');

const world = useProgram({ display: 'xorg' });

async function openPhone(t, viewport) {
  const ctx = await phoneContext(world.browser, { viewport });
  await ctx.addInitScript(NO_RTC);
  const page = await openPage(t, ctx, world.q.phoneUrl());
  return { page, ctx };
}

// The shape of the picture the page has decoded, when it has one.
function decodedShape(page) {
  return page.evaluate(() => {
    const e = document.getElementById('stream');
    return e.complete && e.naturalWidth > 0 && e.naturalWidth / e.naturalHeight;
  });
}

// The virtual display as /api/displays and RandR both see it.
async function virtualDisplay(width, height) {
  return world.q.until(async () => {
    const r = await world.q.request('GET', '/api/displays');
    const vd = r.status === 200 && r.json.find((d) => d.isVirtual);
    return vd && vd.width === width && vd.height === height && vd;
  }, `a ${width}x${height} virtual display`);
}

test('registers, the desktop extends onto a 2532x1170 display and the picture shows', async (t) => {
  const { page } = await openPhone(t);
  const vd = await virtualDisplay(2532, 1170);
  const mon = monitors(world.x).find((m) => m.x === vd.x && m.y === vd.y);
  assert.ok(mon, JSON.stringify(monitors(world.x)));
  assert.deepEqual([mon.width, mon.height], [2532, 1170]);
  assert.ok(monitors(world.x).length >= 2, 'extends the desktop, beside the main monitor');

  await pictureShown(page);
  // A decoded picture of the display's shape (the page turns it on the upright phone).
  const img = await poll(() => page.evaluate(() => {
    const e = document.getElementById('stream');
    return e.complete && e.naturalWidth > 0 && { w: e.naturalWidth, h: e.naturalHeight, rotated: e.classList.contains('rotated') };
  }), 'a decoded picture');
  assert.ok(Math.abs(img.w / img.h - 2532 / 1170) < 0.01, JSON.stringify(img));
  assert.equal(img.rotated, true);
});

test('a tap at the page centre moves the X pointer to the virtual display centre', async (t) => {
  const { page } = await openPhone(t);
  const vd = await virtualDisplay(2532, 1170);
  await pictureShown(page);
  const finger = await touch(page);
  await finger('touchStart', [[195, 422, 1]]);
  await finger('touchEnd', []);
  const want = { x: vd.x + 1266, y: vd.y + 585 };
  const got = await poll(() => {
    const m = mouse(world.x);
    return Math.abs(m.x - want.x) <= 3 && Math.abs(m.y - want.y) <= 3 && m;
  }, `the pointer at ${JSON.stringify(want)}`, WAIT_MS).catch((e) => {
    throw new Error(`${e.message}; it is at ${JSON.stringify(mouse(world.x))}\n${world.q.log.slice(-3000)}`);
  });
  assert.ok(got);

  // A tap near the upright phone's top-left corner lands near the display's bottom-left.
  await finger('touchStart', [[39, 84, 2]]);
  await finger('touchEnd', []);
  const corner = { x: vd.x + Math.round(2532 * 84 / 844), y: vd.y + Math.round(1170 * (1 - 39 / 390)) };
  await poll(() => {
    const m = mouse(world.x);
    return Math.abs(m.x - corner.x) <= 4 && Math.abs(m.y - corner.y) <= 4;
  }, `the pointer at ${JSON.stringify(corner)}`).catch((e) => {
    throw new Error(`${e.message}; it is at ${JSON.stringify(mouse(world.x))}`);
  });
});

test('a drag carries the X pointer along with the finger', async (t) => {
  const { page } = await openPhone(t);
  const vd = await virtualDisplay(2532, 1170);
  await pictureShown(page);
  const finger = await touch(page);
  // Upright phone, landscape display: the page's y runs along the display's x.
  const at = (px, py) => ({ x: vd.x + Math.round(2532 * py / 844), y: vd.y + Math.round(1170 * (1 - px / 390)) });
  const near = (want) => poll(() => {
    const m = mouse(world.x);
    return Math.abs(m.x - want.x) <= 4 && Math.abs(m.y - want.y) <= 4;
  }, `the pointer at ${JSON.stringify(want)}`).catch((e) => { throw new Error(`${e.message}; it is at ${JSON.stringify(mouse(world.x))}`); });
  await finger('touchStart', [[100, 200, 5]]);
  await near(at(100, 200));
  for (let i = 1; i <= 10; i++) {
    await finger('touchMove', [[100 + 15 * i, 200 + 40 * i, 5]]);
    await new Promise((r) => setTimeout(r, 16));
  }
  // Still down: the pointer is where the finger is now.
  await near(at(250, 600));
  await finger('touchEnd', []);
  await near(at(250, 600));
});

test('when the phone the display took its size from leaves, it takes the size of a phone still connected', async (t) => {
  const first = await openPhone(t);
  await virtualDisplay(2532, 1170);
  await pictureShown(first.page);
  const second = await openPhone(t, { width: 360, height: 800 });
  await virtualDisplay(2400, 1080);
  await pictureShown(second.page);
  await second.ctx.close();
  const vd = await virtualDisplay(2532, 1170);
  const mon = monitors(world.x).find((m) => m.x === vd.x && m.y === vd.y);
  assert.deepEqual(mon && [mon.width, mon.height], [2532, 1170], JSON.stringify(monitors(world.x)));
  // The phone that stayed is shown the picture in its own shape again.
  await poll(async () => Math.abs((await decodedShape(first.page)) - 2532 / 1170) < 0.01, 'a picture of the first phone\'s shape');
});

test('after a turn to portrait the display is 1170x2532 and taps map upright', async (t) => {
  const { page } = await openPhone(t);
  await virtualDisplay(2532, 1170);
  await pictureShown(page);
  const r = await world.q.request('POST', '/api/vd/rotate', {});
  assert.equal(r.status, 200, r.body);
  assert.equal(r.json.ok, true, r.body);
  const vd = await virtualDisplay(1170, 2532);
  await page.waitForFunction(() => !document.getElementById('stream').classList.contains('rotated'), null, { timeout: WAIT_MS });
  await pictureShown(page);
  await poll(() => page.evaluate(() => {
    const e = document.getElementById('stream');
    return e.naturalWidth > 0 && Math.abs(e.naturalWidth / e.naturalHeight - 1170 / 2532) < 0.01;
  }), 'an upright picture');
  const finger = await touch(page);
  for (const [px, py, id] of [[195, 422, 1], [39, 84, 2]]) {
    await finger('touchStart', [[px, py, id]]);
    await finger('touchEnd', []);
    const want = { x: vd.x + Math.round(1170 * px / 390), y: vd.y + Math.round(2532 * py / 844) };
    await poll(() => {
      const m = mouse(world.x);
      return Math.abs(m.x - want.x) <= 4 && Math.abs(m.y - want.y) <= 4;
    }, `the pointer at ${JSON.stringify(want)}`).catch((e) => { throw new Error(`${e.message}; it is at ${JSON.stringify(mouse(world.x))}`); });
  }
});
