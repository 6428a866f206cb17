// The console's live I/O page in a real browser, on the virtual board: the page
// loads, a line set on the board shows within a second, a pulled card shows as
// removed, a write with the token drives the board's line and one without it
// is refused, supervised outputs show their verdict and their write's time,
// and the event list keeps time order. Everything stays on loopback; the run
// ends by itself.
//   node io-page.test.mjs BUILD_DIR [--screenshot FILE]
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? 'build/plain');
const shotAt = process.argv.indexOf('--screenshot');
const screenshot = shotAt > 0 ? path.resolve(process.argv[shotAt + 1]) : null;
const vboardTool = path.join(build, 'tools/vboard/bin/vboard');
const board = mkdtempSync(path.join(tmpdir(), 'dido-browser.'));
const RUN_LIMIT_MS = 90_000;
const SHOW_WITHIN_MS = 1000;

let consoleProcess = null;
let browser = null;
const consoleLines = [];

const vboard = (...args) => execFileSync(vboardTool, ['--dir', board, ...args], { encoding: 'utf8' }).trim();

function cleanUp() {
  if (consoleProcess && consoleProcess.exitCode === null) consoleProcess.kill('SIGKILL');
  try { vboard('destroy'); } catch { /* the board may not exist yet */ }
  rmSync(board, { recursive: true, force: true });
}

// The whole run is bounded: a hang anywhere ends it as a failure.
const watchdog = setTimeout(async () => {
  console.error(`FAIL: the browser test did not end within ${RUN_LIMIT_MS / 1000} s`);
  if (browser) browser.process()?.kill('SIGKILL');
  cleanUp();
  process.exit(1);
}, RUN_LIMIT_MS);

function startConsole(tokenFile, extra = [], config = 'examples/demo.xml') {
  const args = ['--dir', board, 'run', path.join(build, 'dido-host'), '--plugin', path.join(build, 'libdido_driver.so'),
    '--poll-ms', '10', '--http', '127.0.0.1:0', '--http-writes', '--token-file', tokenFile, ...extra,
    config];
  // From the tree's root, so that the page's header shows the configuration as
  // an integrator names it, not this machine's path to it.
  consoleProcess = spawn(vboardTool, args, { cwd: root, stdio: ['pipe', 'pipe', 'pipe'] });
  consoleProcess.stderr.resume();
  let pending = '';
  return new Promise((resolve, reject) => {
    consoleProcess.on('exit', (code) => reject(new Error(`the console ended early (status ${code})`)));
    consoleProcess.stdout.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        consoleLines.push(line);
        const serving = line.match(/http +serving (http:\/\/127\.0\.0\.1:\d+\/)/);
        if (serving) resolve(serving[1]);
      }
    });
  });
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

async function launchBrowser() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    // Names that lead to the console on loopback, as a rebinding name would.
    '--host-resolver-rules=MAP rebound.test 127.0.0.1, MAP named.test 127.0.0.1', `--user-data-dir=${path.join(board, 'chromium-profile')}`];
  // Chromium's sandbox needs user namespaces that root does not get here.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: chromiumPath(), headless: false, args, defaultViewport: { width: 1400, height: 900 } });
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

async function waitForText(page, selector, expected, timeout) {
  try {
    await page.waitForFunction((s, e) => document.querySelector(s)?.textContent.includes(e),
      { timeout, polling: 'mutation' }, selector, expected);
  } catch (error) {
    const shown = await page.$eval(selector, (element) => element.textContent).catch(() => '(no such element)');
    throw new Error(`'${selector}' did not show '${expected}' within ${timeout} ms; it shows '${shown}'`);
  }
}

async function step(name, body) {
  const began = Date.now();
  await body();
  console.log(`ok - ${name} (${Date.now() - began} ms)`);
}

async function main() {
  vboard('create', '0:pinctrl:32', '4:1-0020:16', '5:1-0021:16', '6:1-0022:16');
  const token = randomBytes(16).toString('hex');
  const tokenFile = path.join(board, 'token');
  writeFileSync(tokenFile, `${token}\n`, { mode: 0o600 });
  const url = await startConsole(tokenFile);
  browser = await launchBrowser();
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  // Only the console itself may be asked for anything.
  const foreign = [];
  page.on('request', (request) => { if (!request.url().startsWith(url)) foreign.push(request.url()); });

  await step('the page loads with the point list and the cards', async () => {
    await page.goto(url, { waitUntil: 'load', timeout: 10_000 });
    await waitForText(page, '#link', 'live', 5000);
    assert.equal(await text(page, '#tag-0 td:nth-child(2)'), 'DoorOpen');
    assert.equal(await text(page, '#tag-8 td:nth-child(2)'), 'Relay1');
    await waitForText(page, '#tag-0 .quality', 'good', 5000);
    await waitForText(page, '#card-1-0 .state', 'present', 5000);
  });

  await step(`an input set on the board shows within ${SHOW_WITHIN_MS} ms`, async () => {
    assert.equal(await text(page, '#tag-0 .value'), '0');
    const began = Date.now();
    vboard('set', '1-0020', '0', '0');  // level 0 reads as value 1
    await page.waitForFunction(() => document.querySelector('#tag-0 .value').textContent === '1',
      { timeout: SHOW_WITHIN_MS, polling: 'mutation' });
    console.log(`   shown after ${Date.now() - began} ms`);
    await waitForText(page, '#soe li:first-child', 'DoorOpen  value=1', 1000);
  });

  await step('a pulled card shows as removed, and present again when put back', async () => {
    vboard('pull', '1-0021');
    await waitForText(page, '#card-1-1 .state', 'removed', 5000);
    await waitForText(page, '#card-1-1 .probes', '4 or more in a row', 1000);
    await waitForText(page, '#tag-3 .quality', 'card removed', 5000);
    vboard('restore', '1-0021');
    await waitForText(page, '#card-1-1 .state', 'present', 5000);
    await waitForText(page, '#card-1-1 .probes', '0', 1000);
    await waitForText(page, '#tag-3 .quality', 'good', 5000);
  });

  await step('a write with the token drives the board\'s line and shows who wrote', async () => {
    assert.equal(vboard('get', '1-0022', '0'), '1');
    await page.type('#token', token);
    await page.click('#tag-6 .set1');
    await waitForText(page, '#write-result', 'result=0', 5000);
    assert.equal(vboard('get', '1-0022', '0'), '0', 'an expander output is driven inverted');
    await waitForText(page, '#writes li:first-child', 'Siren := 1', 2000);
    assert.match(await text(page, '#writes li:first-child'), /127\.0\.0\.1:\d+/);
  });

  await step('a write without the token is refused and drives nothing', async () => {
    await page.$eval('#token', (input) => { input.value = ''; });
    await page.click('#tag-6 .set0');
    await waitForText(page, '#write-result', 'refused (403)', 5000);
    const wrong = await page.evaluate(async () => (await fetch('/api/write?tag=6&value=0',
      { method: 'POST', headers: { 'X-Dido-Token': 'not-the-token' } })).status);
    assert.equal(wrong, 403);
    assert.equal(vboard('get', '1-0022', '0'), '0', 'the refused writes left the line as it was');
    assert.ok(consoleLines.some((l) => /http +refused POST \/api\/write\?tag=6&value=0 .*403 wrong or missing token/.test(l)),
      'the console logs the refusal');
    assert.ok(consoleLines.some((l) => /http +write tag 6 +Siren +value=1 result=0 from 127\.0\.0\.1:\d+/.test(l)),
      'the console shows who wrote');
  });

  await step('the timeline draws the selected tag', async () => {
    await page.click('#tag-0');
    await waitForText(page, '#timeline-tag', 'DoorOpen', 2000);
    // Some pixels of the value line's colour.
    const drawn = await page.waitForFunction(() => {
      const canvas = document.getElementById('timeline');
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < pixels.length; i += 4) if (pixels[i] === 0x2d && pixels[i + 1] === 0x6c && pixels[i + 2] === 0xdf) return true;
      return false;
    }, { timeout: 3000 });
    assert.ok(await drawn.jsonValue());
  });

  if (screenshot) {
    vboard('set', '1-0020', '1', '0');
    await waitForText(page, '#tag-1 .value', '1', 2000);
    // Clicking the write buttons scrolled the tables sideways; a wider window
    // shows every column from the first.
    await page.setViewport({ width: 1600, height: 900 });
    await page.$$eval('.scroll', (boxes) => boxes.forEach((box) => { box.scrollLeft = 0; }));
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`   screenshot: ${screenshot}`);
  }

  assert.deepEqual(pageErrors, [], 'the page ran without script errors');
  assert.deepEqual(foreign, [], 'the page asked nothing of any other server');
  await quitConsole();

  await guardedPage(page, tokenFile, token);
  assert.deepEqual(pageErrors, [], 'the guarded page ran without script errors');
  await quitConsole();

  await supervisedOutputs(page, tokenFile, token);
  assert.deepEqual(pageErrors, [], 'the supervised outputs\' page ran without script errors');
  await quitConsole();

  await bigBoard(page, tokenFile);
  assert.deepEqual(pageErrors, [], 'the 600-point page ran without script errors');
  await browser.close();
  browser = null;
  await quitConsole();
}

async function quitConsole() {
  consoleProcess.removeAllListeners('exit');
  const ended = new Promise((resolve) => consoleProcess.on('exit', resolve));
  consoleProcess.stdin.end('quit\n');
  assert.equal(await ended, 0, 'the console ends cleanly');
}

// An event stream held open from here; resolves with its status.
function holdStream(url, held) {
  return new Promise((resolve, reject) => {
    const request = http.get(`${url}api/events`, (response) => { resolve(response.statusCode); response.resume(); });
    request.on('error', reject);
    held.push(request);
  });
}

const CARDS = 10;
const PINS = 60;  // 600 inputs: within the 64 lines one line request may hold

function bigConfig() {
  const cards = [], tags = [];
  for (let c = 0; c < CARDS; ++c) {
    cards.push(`    <interface Name="IN${c}" I2CBus="1" ID="${c}"/>`);
    for (let pin = 0; pin < PINS; ++pin)
      tags.push(`    <Tag Name="In${c}_${pin}" Type="DI" Pin="${pin}" Quality="0" Log="1" interface="IN${c}"/>`);
  }
  const file = path.join(board, 'big.xml');
  writeFileSync(file, `<?xml version="1.0"?>\n<Options>\n  <Drv LogLevel="1" type="DIDO_Driver" DefaultQuality="64"/>\n` +
    `  <settings>\n${cards.join('\n')}\n  </settings>\n  <Tags>\n${tags.join('\n')}\n  </Tags>\n</Options>\n`);
  return file;
}

const vboardAsync = (...args) => new Promise((resolve, reject) => {
  const child = spawn(vboardTool, ['--dir', board, ...args], { stdio: 'ignore' });
  child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`vboard ${args.join(' ')}: status ${code}`))));
});

// 600 points: the filters, the sort, the start-up records, and what the page
// costs while 100 changes a second arrive.
async function bigBoard(page, tokenFile) {
  const chips = [];
  for (let c = 0; c < CARDS; ++c) chips.push(`${4 + c}:1-00${(0x20 + c).toString(16)}:64`);
  vboard('create', '0:pinctrl:32', ...chips);
  const url = await startConsole(tokenFile, [], bigConfig());
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'load', timeout: 10_000 });
  await waitForText(page, '#link', 'live', 5000);
  await waitForText(page, '#tag-599 .quality', 'good', 10_000);

  await step('600 points: the filter box, the quick filters and the sort', async () => {
    await waitForText(page, '#shown-count', '600 points', 2000);
    await page.type('#filter', 'In7_1');
    await waitForText(page, '#shown-count', '11 of 600 points', 2000);  // In7_1 and In7_10..19
    await page.$eval('#filter', (input) => { input.value = ''; input.dispatchEvent(new Event('input')); });
    await page.click('#only-outputs');
    await waitForText(page, '#shown-count', '0 of 600 points', 2000);
    await page.click('#only-outputs');
    vboard('pull', '1-0023');
    await page.click('#only-bad');
    await waitForText(page, '#shown-count', '60 of 600 points', 5000);
    vboard('restore', '1-0023');
    await waitForText(page, '#shown-count', '0 of 600 points', 5000);
    await page.click('#only-bad');
    await page.click('#points th[data-key="name"]');
    await page.click('#points th[data-key="name"]');
    assert.equal(await text(page, '#points tbody tr:first-child td:nth-child(2)'), 'In9_59', 'sorted by name, downwards');
  });

  await step('the event list hides start-up records and shows one tag', async () => {
    vboard('set', '1-0025', '3', '0');
    await waitForText(page, '#soe li:first-child', 'In5_3  value=1', 5000);
    await page.click('#hide-startup');
    const items = await page.$$eval('#soe li', (list) => list.map((i) => ({
      hidden: i.hidden, startup: i.classList.contains('startup'), text: i.textContent })));
    assert.ok(items.filter((i) => i.startup).length > 50, 'the list had filled with start-up records');
    assert.ok(items.every((i) => !i.startup || i.hidden), 'every start-up record is hidden');
    assert.ok(items.some((i) => !i.hidden && i.text.includes('In5_3  value=1')), 'the change is shown');
    assert.ok(items.some((i) => !i.hidden && i.text.includes('In3_0  value=0  quality=0x40')),
      'a pulled card\'s records are no start-up records');
    await page.type('#soe-tag', '303');
    const shown = await page.$$eval('#soe li', (list) => list.filter((i) => !i.hidden).map((i) => i.textContent));
    assert.equal(shown.length, 1, shown.join(' | '));
    assert.match(shown[0], /tag 303 In5_3  value=1/);
    await page.$eval('#soe-tag', (input) => { input.value = ''; input.dispatchEvent(new Event('input')); });
    await page.click('#hide-startup');
  });

  await step('an input change reaches the 600-point page quickly, also under 100 changes/s', async () => {
    const client = await page.target().createCDPSession();
    await client.send('Performance.enable');
    const metric = async () => Object.fromEntries((await client.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const latencies = [];
    const began = await metric();
    const wallBegan = Date.now();
    let level = 0;
    const pending = [];
    const end = Date.now() + 4000;
    let tick = 0;
    while (Date.now() < end) {
      // 100 changes a second over the board, and now and then one whose arrival is timed.
      const card = tick % CARDS, pin = 10 + (Math.floor(tick / CARDS) % 40);
      if (tick % 50 === 0) {
        const index = card * PINS + 5;
        const want = String(level ^= 1);
        const t0 = Date.now();
        await vboardAsync('set', `1-00${(0x20 + card).toString(16)}`, '5', want === '1' ? '0' : '1');
        await page.waitForFunction((i, v) => document.querySelector(`#tag-${i} .value`).textContent === v,
          { timeout: 5000, polling: 'mutation' }, index, want);
        latencies.push(Date.now() - t0);
      } else {
        pending.push(vboardAsync('set', `1-00${(0x20 + card).toString(16)}`, String(pin), String(tick & 1)));
      }
      ++tick;
      // Paced to 100 a second from the start, whatever the timed ones took.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, wallBegan + tick * 10 - Date.now())));
    }
    await Promise.all(pending);
    const ended = await metric();
    const wall = (Date.now() - wallBegan) / 1000;
    const cpu = (ended.TaskDuration - began.TaskDuration) / wall;
    const heapMb = ended.JSHeapUsedSize / (1 << 20);
    const nodes = ended.Nodes;
    latencies.sort((a, b) => a - b);
    const median = latencies[Math.floor(latencies.length / 2)], worst = latencies[latencies.length - 1];
    console.log(`   ${tick} board changes in ${wall.toFixed(1)} s; a change shown after ${median} ms (median), ` +
      `${worst} ms (worst, with the board tool's own start); page main thread busy ${(cpu * 100).toFixed(0)} %, ` +
      `JS heap ${heapMb.toFixed(1)} MB, ${nodes} DOM nodes`);
    assert.ok(worst < 1000, `a change took ${worst} ms to show`);
    assert.ok(cpu < 0.8, `the page kept its main thread ${(cpu * 100).toFixed(0)} % busy`);
    assert.ok(heapMb < 64, `the page's JS heap is ${heapMb.toFixed(1)} MB`);
  });
}

// The console with select-before-operate, a name of its own and its Host rule.
async function guardedPage(page, tokenFile, token) {
  const url = await startConsole(tokenFile,
    ['--http-select-before-operate', '--http-operate-seconds', '5', '--http-host', 'named.test']);
  const port = new URL(url).port;

  await step('a page under a name the console was not given is refused; a given name is served', async () => {
    const rebound = await page.goto(`http://rebound.test:${port}/`, { waitUntil: 'load', timeout: 10_000 });
    assert.equal(rebound.status(), 421);
    const named = await page.goto(`http://named.test:${port}/`, { waitUntil: 'load', timeout: 10_000 });
    assert.equal(named.status(), 200);
  });

  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(url, { waitUntil: 'load', timeout: 10_000 });
  await waitForText(page, '#link', 'live', 5000);
  await waitForText(page, '#mode', 'select, then operate', 2000);

  await step('at 1280 px the write buttons are in view', async () => {
    const inView = await page.$eval('#tag-6 .set1', (button) => {
      const r = button.getBoundingClientRect();
      const box = button.closest('.scroll').getBoundingClientRect();
      return r.left >= box.left && r.right <= box.right && r.right <= window.innerWidth;
    });
    assert.ok(inView, 'the set buttons are not cut off');
  });

  await step('the first click selects and shows the state, the second operates', async () => {
    await page.type('#token', token);
    const before = vboard('get', '1-0022', '0');
    await page.click('#tag-6 .set0');
    await waitForText(page, '#write-result', 'selected tag 6 Siren := 0 (now ', 5000);
    assert.equal(await text(page, '#tag-6 .set0'), 'operate 0');
    assert.equal(vboard('get', '1-0022', '0'), before, 'a select drives nothing');
    await page.click('#tag-6 .set0');
    await waitForText(page, '#write-result', 'operated tag 6 Siren := 0: result=0', 5000);
    assert.equal(vboard('get', '1-0022', '0'), '1', 'value 0 on an expander output is level 1');
    await waitForText(page, '#writes li:first-child', 'Siren := 0', 2000);
    await waitForText(page, '#writes li:nth-child(2)', 'select 0', 2000);
  });

  await step('anything else cancels a selection; an operate without one is refused', async () => {
    await page.click('#tag-6 .set1');
    await waitForText(page, '#write-result', 'selected tag 6 Siren := 1', 5000);
    await page.click('#tag-0');
    await waitForText(page, '#write-result', 'cancelled: something else was clicked', 2000);
    await waitForText(page, '#writes li:first-child', 'cancel 1', 2000);
    const status = await page.evaluate(async (t) => (await fetch('/api/operate?tag=6&value=1',
      { method: 'POST', headers: { 'X-Dido-Token': t } })).status, token);
    assert.equal(status, 409);
    await waitForText(page, '#writes li:first-child', 'refused 409', 2000);
    assert.equal(vboard('get', '1-0022', '0'), '1', 'nothing was driven');
    const write = await page.evaluate(async (t) => (await fetch('/api/write?tag=6&value=1',
      { method: 'POST', headers: { 'X-Dido-Token': t } })).status, token);
    assert.equal(write, 409, 'a plain write cannot go round the select');
  });

  await step('with every stream place taken the page says why instead of "down"', async () => {
    await page.goto('about:blank');
    const held = [];
    try {
      // The closed page's own stream may take a moment to free its place (seconds on a loaded machine).
      let open = 0;
      for (let attempt = 0; attempt < 150 && open < 8; ++attempt) {
        if (await holdStream(url, held) === 200) ++open;
        else await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.equal(open, 8, 'every stream place is taken from here');
      await page.goto(url, { waitUntil: 'load', timeout: 10_000 });
      await waitForText(page, '#link', 'refused: too many live streams open', 5000);
    } finally {
      for (const request of held) request.destroy();
    }
  });
}

// Held outputs with ReadBack, one of them with a Feedback input that must
// follow it within 300 ms: indexes 0 Aux and 1 Door (inputs), 2 Close, 3 Lamp.
function supervisedConfig() {
  const file = path.join(board, 'supervised.xml');
  writeFileSync(file, `<?xml version="1.0"?>
<Options>
  <Drv LogLevel="1" type="DIDO_Driver" DefaultQuality="64" HeldOutputs="1"/>
  <settings>
    <interface Name="DI1" I2CBus="1" ID="0"/>
    <interface Name="DO" I2CBus="-1" ID="-2" ReadBack="1"/>
  </settings>
  <Tags>
    <Tag Name="Aux" Type="DI" Pin="0" Quality="0" Log="1" interface="DI1"/>
    <Tag Name="Door" Type="DI" Pin="1" Quality="0" Log="1" interface="DI1"/>
    <Tag Name="Close" Type="DO" Pin="6" Quality="0" Log="1" interface="DO" Feedback="Aux" FeedbackMs="300"/>
    <Tag Name="Lamp" Type="DO" Pin="7" Quality="0" Log="1" interface="DO"/>
  </Tags>
</Options>
`);
  return file;
}

// The event list's items as the page holds them, newest first.
const soeItems = (page) => page.$$eval('#soe li', (list) => list.map((i) => ({
  name: i.dataset.name, timestamp: Number(i.dataset.timestamp), text: i.textContent })));

function assertTimeOrder(items, what) {
  for (let i = 1; i < items.length; ++i)
    assert.ok(items[i - 1].timestamp >= items[i].timestamp,
      `${what}: '${items[i - 1].text}' is above the newer '${items[i].text}'`);
}

async function supervisedOutputs(page, tokenFile, token) {
  vboard('create', '0:pinctrl:32', '4:1-0020:16');
  const url = await startConsole(tokenFile, [], supervisedConfig());
  await page.goto(url, { waitUntil: 'load', timeout: 10_000 });
  await waitForText(page, '#link', 'live', 5000);
  await waitForText(page, '#tag-1 .quality', 'good', 5000);
  const write = (tag, value) => page.evaluate(async (t, i, v) => (await fetch(`/api/write?tag=${i}&value=${v}`,
    { method: 'POST', headers: { 'X-Dido-Token': t } })).status, token, tag, value);
  // As the page prints a time tag, in this machine's zone like the browser's.
  const clockOf = (ms) => page.evaluate((t) => {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, '0');
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
  }, ms);

  await step('a supervised output shows its read-back verdict and its write\'s own time', async () => {
    const began = Date.now();
    assert.equal(await write(3, 1), 200);
    const ended = Date.now();
    await waitForText(page, '#tag-3 .value', '1', 2000);
    await waitForText(page, '#tag-3 .quality', 'good', 2000);
    await waitForText(page, '#soe', 'Lamp  value=1  quality=0x00', 2000);
    const record = (await soeItems(page)).find((i) => i.name === 'Lamp' && i.text.includes('value=1'));
    // The driver's wall clock and this one are the same clock, in whole milliseconds.
    assert.ok(record.timestamp >= began - 1 && record.timestamp <= ended + 1,
      `the write's record is stamped ${record.timestamp}, not within the write (${began} .. ${ended})`);
    assert.equal(await text(page, '#tag-3 .ts'), await clockOf(record.timestamp), 'the row shows the write\'s time');
  });

  await step('an output whose feedback input does not follow is not as commanded until it does', async () => {
    assert.equal(await write(2, 1), 200);
    await waitForText(page, '#tag-2 .quality', '0x04 not as commanded', 3000);
    assert.match(await page.$eval('#tag-2 .quality', (cell) => cell.className), /\bbad\b/);
    await waitForText(page, '#soe', 'Close  value=1  quality=0x04', 1000);
    vboard('set', '1-0020', '0', '0');  // Aux reads 1: the breaker followed
    await waitForText(page, '#tag-0 .value', '1', 2000);
    await waitForText(page, '#tag-2 .quality', 'good', 3000);
  });

  await step('the event list stays in time order with writes and input changes interleaved', async () => {
    const began = Date.now();
    const rounds = 8;
    for (let round = 0; round < rounds; ++round) {
      assert.equal(await write(3, round % 2), 200);  // Lamp: 0, 1, 0, ...
      vboard('set', '1-0020', '1', String(round % 2));  // Door: 1, 0, 1, ...
      // Longer than a poll cycle, so that the scan sees every level.
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    const recent = (items) => items.filter((i) => i.timestamp >= began - 1);
    const counts = (items) => ({ Lamp: items.filter((i) => i.name === 'Lamp').length,
      Door: items.filter((i) => i.name === 'Door').length });
    await page.waitForFunction((from, n) => [...document.querySelectorAll('#soe li')]
      .filter((i) => Number(i.dataset.timestamp) >= from && ['Lamp', 'Door'].includes(i.dataset.name)).length >= 2 * n,
    { timeout: 5000, polling: 'mutation' }, began - 1, rounds);
    const live = await soeItems(page);
    assert.deepEqual(counts(recent(live)), { Lamp: rounds, Door: rounds }, 'every write and change is listed once');
    assertTimeOrder(live, 'as the records arrived');
    // Loaded afresh: the console's own list is in the same order.
    await page.reload({ waitUntil: 'load', timeout: 10_000 });
    await waitForText(page, '#link', 'live', 5000);
    await page.waitForFunction(() => document.querySelectorAll('#soe li').length > 0, { timeout: 5000 });
    const loaded = await soeItems(page);
    assert.deepEqual(counts(recent(loaded)), { Lamp: rounds, Door: rounds }, 'the reloaded list has them all');
    assertTimeOrder(loaded, 'as loaded');
  });
}

main().then(() => {
  clearTimeout(watchdog);
  cleanUp();
  console.log('browser test: all steps passed');
}, async (error) => {
  clearTimeout(watchdog);
  console.error(`FAIL: ${error.stack ?? error}`);
  console.error('console output:\n' + consoleLines.slice(-40).join('\n'));
  if (browser) await browser.close().catch(() => {});
  cleanUp();
  process.exit(1);
});
