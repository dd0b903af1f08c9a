'use strict';
// Translation of both pages: language choice, the table, and no Japanese left
// on an English or Korean page except server texts that have no key.

const test = require('node:test');
const assert = require('node:assert/strict');
const { FakeServer, TEST_KEY, launchBrowser, phoneContext, WAIT_MS } = require('./harness');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff60]/;

// Every text the page holds (shown or not) and every translated attribute.
function pageTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const tag = n.parentElement && n.parentElement.tagName;
      if (tag !== 'SCRIPT' && tag !== 'STYLE' && n.nodeValue.trim()) out.push(n.nodeValue.trim());
    }
    for (const el of document.querySelectorAll('[title],[aria-label],[alt],[placeholder]')) {
      for (const a of ['title', 'aria-label', 'alt', 'placeholder']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
    }
    out.push(document.title);
    return out;
  });
}

async function assertNoJapanese(page, where, allowed = []) {
  const left = (await pageTexts(page)).filter((s) => JAPANESE.test(s) && !allowed.some((a) => s.includes(a)));
  assert.deepEqual(left, [], `Japanese left on ${where}`);
}

async function desktop(t, locale, desktopLang, setup) {
  const srv = await new FakeServer().start();
  srv.desktopLang = desktopLang;
  if (setup) setup(srv);
  const ctx = await browser.newContext({ locale, viewport: { width: 390, height: 770 } });
  const page = await ctx.newPage();
  t.after(async () => { await ctx.close(); await srv.close(); });
  await page.goto(srv.url + '/');
  return { srv, page };
}

async function phone(t, locale, setup) {
  const srv = await new FakeServer().start();
  if (setup) setup(srv);
  const ctx = await phoneContext(browser, { locale });
  await ctx.addInitScript(() => { delete window.RTCPeerConnection; });
  const page = await ctx.newPage();
  t.after(async () => { await ctx.close(); await srv.close(); });
  await page.goto(`${srv.url}/mobile?key=${TEST_KEY}`);
  return { srv, page };
}

test('language choice and the translation function', async (t) => {
  const { page } = await desktop(t, 'en-US', 'en');
  const r = await page.evaluate(() => ({
    a: pickLang(['ko-KR']), b: pickLang(['en_US']), c: pickLang(['JA']), d: pickLang(['fr-FR', 'de']),
    e: pickLang(['fr', 'ja-JP']), f: pickLang([undefined, '', 'ko']),
    fps: t('今は {fps}fps', { fps: 120 }), half: t('{name}: {reason}', { name: 'pad' }),
    none: t('訳のない文'), esc: esc(`<a href="x">'&'</a>`),
  }));
  assert.deepEqual(r, {
    a: 'ko', b: 'en', c: 'ja', d: 'en', e: 'ja', f: 'ko',
    fps: 'now 120fps', half: 'pad: {reason}', none: '訳のない文',
    esc: '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;',
  });
});

// A program's text arrives with its values filled in: it is found by the key
// whose placeholders stand for them, each value translated in its turn.
test('a text from the program with its values filled in is shown translated', async (t) => {
  const oversized = '3840x5000 は最大解像度 4096 を超えています';
  const { page: desk } = await desktop(t, 'en-US', 'en');
  assert.deepEqual(await desk.evaluate((s) => [t(s), t('ポート 3000 を使用できません（' + s + '）'), t('3840x5000 を超えています')], oversized), [
    '3840x5000 is larger than the maximum resolution, 4096',
    'Port 3000 cannot be used (3840x5000 is larger than the maximum resolution, 4096)',
    '3840x5000 を超えています',
  ]);
  for (const [locale, shown] of [['en-US', 'Virtual display error: 3840x5000 is larger than the maximum resolution, 4096'],
    ['ko-KR', '가상 디스플레이 오류: 3840x5000은(는) 최대 해상도 4096을(를) 넘습니다']]) {
    const { page } = await phone(t, locale, (s) => {
      s.onDeviceInfo = (conn) => conn.ws.send(JSON.stringify({ type: 'vd-error', error: oversized }));
    });
    await page.waitForFunction((want) => document.getElementById('status-text').textContent === want, shown, { timeout: WAIT_MS })
      .catch(async (e) => { throw new Error(`${locale}: ${await page.evaluate(() => document.getElementById('status-text').textContent)}: ${e.message}`); });
  }
});

test('the desktop page follows the desktop language, not the browser', async (t) => {
  const { page } = await desktop(t, 'en-US', 'ko');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
  assert.equal(await page.evaluate(() => document.querySelector('#info-txt').textContent), '스마트폰 연결을 기다리고 있습니다');
  const style = await page.evaluate(() => { const s = getComputedStyle(document.getElementById('info-txt')); return [s.wordBreak, s.overflowWrap]; });
  assert.deepEqual(style, ['keep-all', 'anywhere']);
});

test('a Japanese page is left as written', async (t) => {
  const { page } = await desktop(t, 'en-US', 'ja');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
  assert.equal(await page.evaluate(() => document.getElementById('btn-key-reset').textContent), '接続キーを作り直す');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).wordBreak), 'normal');
});

for (const lang of ['en', 'ko']) {
  test(`the desktop page in ${lang} holds no Japanese, in every state`, async (t) => {
    let state = { phase: 'idle', rotated: false, showCursor: true, highFps: false, fps: 120, webrtcAvailable: true };
    const unkeyed = 'X11 の出力 DUMMY1 を使えません';  // a server text with a detail: no key
    const { srv, page } = await desktop(t, lang === 'en' ? 'en-US' : 'ko-KR', lang, (s) => {
      s.api['GET /api/state'] = () => state;
      s.api['GET /api/setup'] = () => ({ state: 'preparing', message: '仮想ディスプレイドライバーを確認しています…' });
      s.api['GET /api/permissions'] = () => ({ screenCapture: 'denied', accessibility: 'denied', screenCaptureReason: 'wayland' });
      s.api['GET /api/info'] = ((orig) => (c) => ({ ...orig(c), lastMobileIp: '192.168.1.99' }))(s.api['GET /api/info']);
    });
    await page.waitForFunction(() => !document.getElementById('ip-warn').hidden && !document.getElementById('perm-warn').hidden &&
      document.querySelectorAll('#ip-sel option').length === 3, null, { timeout: WAIT_MS });
    await assertNoJapanese(page, 'the preparing page with warnings');
    srv.api['GET /api/setup'] = () => ({ state: 'failed', message: '仮想ディスプレイを作成できませんでした',
      hint: 'ドライバーの導入には、管理者権限の確認で「はい」を選ぶ必要があります。もう一度試して、確認の画面で「はい」を選んでください。',
      detail: unkeyed });
    await page.waitForFunction(() => !document.getElementById('btn-retry').hidden, null, { timeout: WAIT_MS });
    await assertNoJapanese(page, 'the failed set-up', [unkeyed]);
    srv.api['GET /api/setup'] = () => ({ state: 'ready' });
    await page.click('#btn-retry');
    await page.waitForFunction(() => document.getElementById('setup').hidden && document.querySelectorAll('.disp-item').length === 2, null, { timeout: WAIT_MS });
    state = { ...state, phase: 'streaming' };
    await page.waitForFunction(() => document.getElementById('hfps-now').textContent !== '', null, { timeout: WAIT_MS });
    await assertNoJapanese(page, 'the streaming page', [unkeyed]);
    srv.api['POST /api/vd/rotate'] = () => ({ ok: false, error: 'モバイルが接続されていません' });
    await page.click('#btn-rotate');
    await page.waitForFunction(() => document.getElementById('info-card').classList.contains('waiting'), null, { timeout: WAIT_MS });
    await assertNoJapanese(page, 'a failed rotation', [unkeyed]);
  });

  test(`the phone page in ${lang} holds no Japanese, in every state`, async (t) => {
    const { srv, page } = await phone(t, lang === 'en' ? 'en-US' : 'ko-KR', (s) => { s.setupReady = false; s.stream.webrtc = true; });
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
    await page.waitForFunction(() => !/ディスプレイ|接続/.test(document.getElementById('status-text').textContent) &&
      document.getElementById('status-text').textContent.length > 20, null, { timeout: WAIT_MS });
    await assertNoJapanese(page, 'the splash while the PC prepares');
    srv.setupReady = true;
    await page.waitForFunction(() => document.getElementById('stream').classList.contains('visible'), null, { timeout: WAIT_MS });
    await page.waitForFunction(() => document.getElementById('save-sheet').classList.contains('visible'), null, { timeout: WAIT_MS });
    await assertNoJapanese(page, 'the picture with the HUD, notice and save sheet');
    await page.tap('#ss-bookmark');
    await assertNoJapanese(page, 'the save steps');
    const kept = await page.evaluate(() => getComputedStyle(document.getElementById('ss-text')).wordBreak);
    assert.equal(kept, lang === 'ko' ? 'keep-all' : 'normal');
  });
}
