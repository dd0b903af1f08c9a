'use strict';
// A phone that opens the program with a wrong key, none, or under a name that
// is not this computer's is shown a page it can read, in its language, that
// says what to do; under this computer's own name it gets the phone page.

const os = require('node:os');
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, phoneContext } = require('../pages/harness');
const { Quillmar } = require('./program');

const TEXTS = {
  'ja-JP': '接続キーが違います。PC の Quillmar に表示されている QR コードを読み取り直してください',
  'en-US': 'The connection key is wrong. Scan the QR code shown in Quillmar on your PC again',
  'ko-KR': '연결 키가 다릅니다. PC의 Quillmar에 표시된 QR 코드를 다시 스캔해 주세요',
};
// The name a phone may know this computer by on the local network, and one
// that is not this computer's; the browser resolves both to loopback.
const OWN_NAME = `${os.hostname().split('.')[0].toLowerCase()}.local`;
const OTHER_NAME = 'quillmar.example';

let q;
let browser;
test.before(async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  q = await Quillmar.start({ env });
  browser = await launchBrowser([`--host-resolver-rules=MAP ${OWN_NAME} 127.0.0.1, MAP ${OTHER_NAME} 127.0.0.1`]);
});
test.after(async () => {
  if (browser) await browser.close();
  if (q) await q.stop();
});

// Opens `url` on a phone of `locale`; the answer's status and, when it is the
// refusal page, its text and how it lies on the phone's screen.
async function open(url, locale = 'en-US') {
  const ctx = await phoneContext(browser, { locale });
  try {
    const page = await ctx.newPage();
    const res = await page.goto(url);
    const seen = await page.evaluate(() => {
      const p = document.getElementById('refusal');
      if (!p) return { text: null, phonePage: !!document.querySelector('script') };
      const box = p.getBoundingClientRect();
      return {
        text: p.textContent,
        width: document.documentElement.clientWidth,
        fontSize: parseFloat(getComputedStyle(p).fontSize),
        inside: box.left >= 0 && box.right <= document.documentElement.clientWidth,
      };
    });
    return { status: res.status(), ...seen };
  } finally {
    await ctx.close();
  }
}

test('a wrong key or none: a page in the phone\'s language, at its size, saying to scan the code again', async () => {
  for (const [locale, text] of Object.entries(TEXTS)) {
    for (const query of ['?key=wrong', '']) {
      const got = await open(`${q.url}/mobile${query}`, locale);
      assert.equal(got.status, 403);
      assert.equal(got.text, text, `${locale} ${query}`);
      assert.equal(got.width, 390, 'laid out at the phone\'s width, not a desktop\'s');
      assert.ok(got.fontSize >= 16, `readable: ${got.fontSize}px`);
      assert.ok(got.inside, 'the text stays on the screen');
    }
  }
});

test('this computer\'s own name is this computer; another name gets the same page', async () => {
  const own = await open(`http://${OWN_NAME}:${q.port}/mobile?key=${q.key}`);
  assert.equal(own.status, 200);
  assert.equal(own.text, null);
  assert.ok(own.phonePage);
  const other = await open(`http://${OTHER_NAME}:${q.port}/mobile?key=${q.key}`, 'ko-KR');
  assert.equal(other.status, 403);
  assert.equal(other.text, TEXTS['ko-KR']);
});
