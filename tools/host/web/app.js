'use strict';
// The live I/O page: the state once from /api/state, then every change from
// the event stream /api/events; nothing is polled.

const TRACE_MS = 5 * 60 * 1000;
const CHANGE_WINDOW_MS = 60 * 1000;
const POINTS_KEPT = 2000;
const SOE_KEPT = 300;

const page = {
  tags: new Map(),   // index -> point (as /api/tags gives it) + changeTimes
  cards: new Map(),  // "bus/id" -> card row data
  traces: new Map(), // index -> [{timestamp, value, quality}]
  bits: { not_read: 0x40, chatter: 0x20 },
  writes: false,
  // Select-before-operate (console option): the output selected for an operate, if any.
  sbo: false,
  operateWindowMs: 10000,
  armed: null,       // { index, level, button, timer }
  cancelling: Promise.resolve(),
  selected: null,
  // What the point list and the event list show (page-side only).
  filter: { text: '', bad: false, chatter: false, outputs: false },
  sort: { key: 'index', direction: 1 },
  soeFilter: { hideStartup: false, tag: '' },
  readOnce: new Set(),  // tags with a good record since the page (re)loaded: later ones are not start-up
  source: null,
  reloadTimer: null,
};

const $ = (id) => document.getElementById(id);

function clock(ms) {
  if (ms === null || ms === undefined) return '-';
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

const hex = (q) => '0x' + q.toString(16).padStart(2, '0');
const cardKey = (bus, id) => `${bus}/${id}`;
const shownValue = (v) => (v === null || v === undefined ? '-' : String(v));
// A double point's value by its state's name: 2 on, 1 off, 0 intermediate, 3 faulty.
const doublePointStates = ['intermediate', 'off', 'on', 'faulty'];
const shownPointValue = (tag, v) =>
  (tag && tag.pin2 !== undefined && doublePointStates[v] !== undefined ? `${doublePointStates[v]} (${v})` : shownValue(v));

// A counter's rate from its records: the count gained since the last record
// at or before RATE_WINDOW_MS ago (or the first one the page saw), per second.
const RATE_WINDOW_MS = 10000;
function trimCounts(tag, now) {
  while (tag.counts.length > 1 && tag.counts[1].t <= now - RATE_WINDOW_MS) tag.counts.shift();
}
function noteCount(tag, timestamp, value) {
  if (tag.count === undefined || typeof value !== 'number') return;
  tag.counts = tag.counts || [];
  tag.counts.push({ t: timestamp, v: value });
  trimCounts(tag, Date.now());
}
function counterRate(tag, now = Date.now()) {
  if (!tag.counts || tag.counts.length === 0) return null;
  trimCounts(tag, now);
  const first = tag.counts[0];
  const span = now - first.t;
  return span > 0 ? ((tag.counts[tag.counts.length - 1].v - first.v) * 1000) / span : null;
}
const shownTagValue = (tag) => {
  if (tag.count === undefined) return shownPointValue(tag, tag.value);
  const rate = counterRate(tag);
  return rate === null ? shownValue(tag.value) : `${shownValue(tag.value)} (${rate.toFixed(2)}/s)`;
};

function cardRemoved(tag) {
  const card = page.cards.get(cardKey(tag.bus, tag.id));
  return !!card && card.state === 'removed';
}

// The same reading of the quality bits as the console's /api/tags.
function qualityMeaning(q, removed) {
  if (q === null || q === undefined) return 'not loaded';
  if (q === 0) return 'good';
  const words = [];
  let rest = q;
  const { not_read: notRead, chatter, feedback, clock, count_lost: countLost } = page.bits;
  if (notRead && (q & notRead) === notRead) {
    words.push(removed ? 'card removed' : 'not read');
    rest &= ~notRead;
  }
  if (chatter && (q & chatter) === chatter) {
    words.push('chatter-blocked');
    rest &= ~chatter;
  }
  if (feedback && (q & feedback) === feedback) {
    words.push('not as commanded');
    rest &= ~feedback;
  }
  if (clock && (q & clock) === clock) {
    words.push('clock not synchronised');
    rest &= ~clock;
  }
  if (countLost && (q & countLost) === countLost) {
    words.push('edges lost');
    rest &= ~countLost;
  }
  if (rest) words.push('other bits ' + hex(rest));
  return words.join(', ');
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// A changed value is marked for a second. An animation would repaint the table
// at every frame while changes keep coming; a mark costs one paint on and one off.
const flashed = new Map();  // element -> when it was marked
function flash(element) {
  element.classList.add('changed');
  flashed.set(element, Date.now());
}
setInterval(() => {
  const before = Date.now() - 1000;
  for (const [element, at] of flashed) {
    if (at > before) continue;
    element.classList.remove('changed');
    flashed.delete(element);
  }
}, 250);

// --- points -----------------------------------------------------------------

function buildPoints() {
  const body = $('points').tBodies[0];
  body.replaceChildren();
  for (const tag of page.tags.values()) {
    const row = document.createElement('tr');
    row.id = `tag-${tag.index}`;
    const type = tag.kind ? `${tag.type} (${tag.kind})` : tag.type;
    row.append(cell(tag.index), cell(tag.name), cell(type), cell(tag.card), cell(tag.pin),
      cell('', 'value'), cell('', 'quality'), cell('', 'ts'), cell('', 'changes'));
    const write = cell('');
    if (tag.output) {
      for (const level of [0, 1]) {
        const button = document.createElement('button');
        button.textContent = `set ${level}`;
        button.className = `set${level}`;
        button.disabled = !page.writes;
        button.title = page.writes ? `write ${level} to ${tag.name}` : 'read-only: the console runs without --http-writes';
        button.addEventListener('click', (event) => {
          event.stopPropagation();
          if (page.sbo) selectOrOperate(tag.index, level, button); else writeTag(tag.index, level);
        });
        write.append(button);
      }
    }
    row.append(write);
    row.addEventListener('click', () => select(tag.index));
    body.append(row);
    showPoint(tag);
  }
}

function showPoint(tag) {
  const row = $(`tag-${tag.index}`);
  if (!row) return;
  row.querySelector('.value').textContent = shownTagValue(tag);
  const quality = row.querySelector('.quality');
  quality.textContent = tag.quality === null ? 'not loaded' : `${hex(tag.quality)} ${qualityMeaning(tag.quality, cardRemoved(tag))}`;
  quality.className = 'quality ' + (tag.quality === 0 ? 'good' : 'bad');
  row.querySelector('.ts').textContent = clock(tag.timestamp);
  showChanges(tag);
  const hidden = !pointShown(tag);
  if (row.hidden !== hidden) {
    row.hidden = hidden;
    countShown();
  }
}

// --- filters and sorting ----------------------------------------------------

function isChatterBlocked(quality) {
  const chatter = page.bits.chatter;
  return !!chatter && quality !== null && (quality & chatter) === chatter;
}

function pointShown(tag) {
  const f = page.filter;
  if (f.bad && (tag.quality === 0 || tag.quality === null)) return false;
  if (f.chatter && !isChatterBlocked(tag.quality)) return false;
  if (f.outputs && !tag.output) return false;
  if (!f.text) return true;
  const text = f.text.toLowerCase();
  return tag.name.toLowerCase().includes(text) || String(tag.card).toLowerCase().includes(text) ||
    String(tag.pin) === text || String(tag.index) === text || `pin ${tag.pin}` === text;
}

function countShown() {
  let shown = 0;
  for (const tag of page.tags.values()) if (!$(`tag-${tag.index}`)?.hidden) ++shown;
  $('shown-count').textContent = shown === page.tags.size ? `${shown} points` : `${shown} of ${page.tags.size} points`;
}

function applyFilter() {
  const f = page.filter;
  f.text = $('filter').value.trim();
  f.bad = $('only-bad').checked;
  f.chatter = $('only-chatter').checked;
  f.outputs = $('only-outputs').checked;
  for (const tag of page.tags.values()) {
    const row = $(`tag-${tag.index}`);
    if (row) row.hidden = !pointShown(tag);
  }
  countShown();
}

function sortValue(tag, key) {
  if (key === 'changes') return tag.changeTimes.length;
  const value = tag[key];
  return value === null || value === undefined ? -Infinity : value;
}

// Rows are moved only when a heading is clicked: live updates change cells in place.
function sortPoints(key) {
  const sort = page.sort;
  sort.direction = sort.key === key ? -sort.direction : 1;
  sort.key = key;
  const tags = [...page.tags.values()];
  tags.sort((a, b) => {
    const x = sortValue(a, key), y = sortValue(b, key);
    const order = typeof x === 'string' || typeof y === 'string' ? String(x).localeCompare(String(y), undefined, { numeric: true }) : x - y;
    return (order || a.index - b.index) * sort.direction;
  });
  const body = $('points').tBodies[0];
  body.append(...tags.map((tag) => $(`tag-${tag.index}`)).filter(Boolean));
  for (const th of document.querySelectorAll('#points th')) {
    th.classList.toggle('sorted-up', th.dataset.key === key && sort.direction > 0);
    th.classList.toggle('sorted-down', th.dataset.key === key && sort.direction < 0);
  }
}

function showChanges(tag) {
  const row = $(`tag-${tag.index}`);
  if (!row) return;
  const since = Date.now() - CHANGE_WINDOW_MS;
  while (tag.changeTimes.length && tag.changeTimes[0] < since) tag.changeTimes.shift();
  row.querySelector('.changes').textContent = tag.changeTimes.length;
  // A counter's rate falls as the window passes without pulses.
  if (tag.count !== undefined) row.querySelector('.value').textContent = shownTagValue(tag);
}

// --- cards ------------------------------------------------------------------

function cardState(card) {
  if (card.inputs === 0) return 'outputs only: not probed';
  if (!card.configured) return 'not configured';
  // How its lines are read, when the driver's log says (event mode only).
  return card.mode ? `${card.state}, ${card.mode}` : card.state;
}

function buildCards(cards) {
  page.cards.clear();
  const body = $('cards').tBodies[0];
  body.replaceChildren();
  for (const card of cards) {
    page.cards.set(cardKey(card.bus, card.id), card);
    const row = document.createElement('tr');
    row.id = `card-${card.bus}-${card.id}`;
    row.append(cell(card.interface), cell(card.bus), cell(card.id), cell(`${card.inputs} in, ${card.outputs} out`),
      cell('', 'state'), cell('', 'since'), cell('', 'probes'));
    body.append(row);
    showCard(card);
  }
}

// The driver says its count of failed probes only when it requests a card's
// lines (0), declares the card removed (4, and it counts on unseen) and sees
// it back (0).
function probesText(card) {
  if (card.inputs === 0 || !card.configured) return '-';
  if (card.failed_probes === null) return 'none logged yet';
  return card.failed_probes_or_more ? `${card.failed_probes} or more in a row` : `${card.failed_probes}`;
}

function showCard(card) {
  const row = $(`card-${card.bus}-${card.id}`);
  if (!row) return;
  const state = row.querySelector('.state');
  state.textContent = cardState(card);
  state.className = `state state-${card.state.replace(/ /g, '-')}`;
  row.querySelector('.since').textContent = card.state === 'removed' || card.state === 'present' ? clock(card.since) : '-';
  row.querySelector('.probes').textContent = probesText(card);
}

// --- sequence of events and writes ------------------------------------------

// A start-up record: one of a tag's records up to its first good one since the
// page loaded or the console started another configuration.
function isStartup(entry) {
  if (page.readOnce.has(entry.tag)) return false;
  if (entry.quality === 0) page.readOnce.add(entry.tag);
  return true;
}

function soeShown(item) {
  const f = page.soeFilter;
  if (f.hideStartup && item.classList.contains('startup')) return false;
  if (!f.tag) return true;
  return item.dataset.tag === f.tag || item.dataset.name.toLowerCase().includes(f.tag.toLowerCase());
}

function applySoeFilter() {
  page.soeFilter.hideStartup = $('hide-startup').checked;
  page.soeFilter.tag = $('soe-tag').value.trim();
  for (const item of $('soe').children) item.hidden = !soeShown(item);
}

function addSoe(entry, newest = true, startup = isStartup(entry)) {
  const list = $('soe');
  const item = document.createElement('li');
  item.dataset.tag = String(entry.tag);
  item.dataset.name = entry.name;
  item.dataset.timestamp = String(entry.timestamp);
  item.textContent = `${clock(entry.timestamp)}  tag ${entry.tag} ${entry.name}  value=${shownPointValue(page.tags.get(entry.tag), entry.value)}  ` +
    `quality=${hex(entry.quality)}`;
  item.className = entry.quality === 0 ? 'good' : 'bad';
  if (startup) item.classList.add('startup');
  item.hidden = !soeShown(item);
  if (newest) {
    // Newest first by the record's own time: an output's write record carries
    // the write's millisecond and may come after a later input change. Before
    // the first item not newer, so one millisecond's records keep their order.
    const later = [...list.children].find((other) => Number(other.dataset.timestamp) <= entry.timestamp);
    list.insertBefore(item, later || null);
  } else {
    list.append(item);
  }
  while (list.children.length > SOE_KEPT) list.lastElementChild.remove();
}

function addWrite(entry, newest = true) {
  const list = $('writes');
  const item = document.createElement('li');
  if (entry.action && entry.action !== 'operate') {
    // A step towards an operate, or one refused.
    const what = entry.action === 'refused' ? `refused ${entry.reason}` : `${entry.action} ${entry.value}` +
      (entry.reason ? ` (${entry.reason})` : '');
    item.textContent = `${clock(entry.time)}  ${entry.from}  tag ${entry.tag}${entry.name ? ' ' + entry.name : ''}  ${what}`;
    item.className = entry.action === 'refused' ? 'bad' : 'step';
    if (newest) list.prepend(item); else list.append(item);
    return;
  }
  item.textContent = `${clock(entry.time)}  ${entry.from}  tag ${entry.tag} ${entry.name} := ${entry.value}  ` +
    `result=${entry.result}` + (entry.log && entry.log.length ? `  FAILED: ${entry.log.join('; ')}` : '');
  item.className = entry.result === 0 && !(entry.log && entry.log.length) ? 'good' : 'bad';
  if (newest) list.prepend(item); else list.append(item);
}

async function writeTag(index, level) {
  const token = $('token').value.trim();
  sessionStorage.setItem('dido-token', token);
  const result = $('write-result');
  result.textContent = `writing ${level} to tag ${index} ...`;
  try {
    const response = await fetch(`/api/write?tag=${index}&value=${level}`, {
      method: 'POST',
      headers: { 'X-Dido-Token': token },
    });
    const body = await response.json();
    if (response.ok) result.textContent = `tag ${index} ${body.name} := ${level}: result=${body.result}`;
    else if (body.error) result.textContent = `refused (${response.status}): ${body.error}`;
    else result.textContent = `tag ${index} ${body.name} := ${level} FAILED: result=${body.result} ${body.log.join('; ')}`;
    result.className = response.ok ? 'good' : 'bad';
  } catch (error) {
    result.textContent = `the console did not answer: ${error}`;
    result.className = 'bad';
  }
}

// --- select, then operate ----------------------------------------------------

function tokenHeader() {
  const token = $('token').value.trim();
  sessionStorage.setItem('dido-token', token);
  return { 'X-Dido-Token': token };
}

function disarm() {
  const armed = page.armed;
  if (!armed) return null;
  page.armed = null;
  clearTimeout(armed.timer);
  armed.button.textContent = `set ${armed.level}`;
  armed.button.classList.remove('armed');
  return armed;
}

// Anything but the operate click cancels a selection.
function cancelSelection(why) {
  const armed = disarm();
  if (!armed) return page.cancelling;
  $('write-result').textContent = `select of tag ${armed.index} cancelled: ${why}`;
  $('write-result').className = '';
  // A select that follows waits for this, so that the console never takes them out of order.
  page.cancelling = fetch(`/api/cancel?tag=${armed.index}`, { method: 'POST', headers: tokenHeader() })
    .catch(() => { /* the console lets the selection run out by itself */ });
  return page.cancelling;
}

async function selectOrOperate(index, level, button) {
  const armed = page.armed;
  if (armed && armed.index === index && armed.level === level) {
    disarm();
    return operateTag(index, level);
  }
  await cancelSelection('another output was chosen');
  const result = $('write-result');
  result.textContent = `selecting tag ${index} for ${level} ...`;
  try {
    const response = await fetch(`/api/select?tag=${index}&value=${level}`, { method: 'POST', headers: tokenHeader() });
    const body = await response.json();
    if (!response.ok) {
      result.textContent = `refused (${response.status}): ${body.error}`;
      result.className = 'bad';
      return;
    }
    const now = body.current ? `now ${shownValue(body.current.value)}, ` +
      `${body.current.quality === 0 ? 'good' : hex(body.current.quality) + ' ' + qualityMeaning(body.current.quality, false)}` : 'now unknown';
    const seconds = Math.round(body.operate_within_ms / 1000);
    result.textContent = `selected tag ${index} ${body.name} := ${level} (${now}): click "operate ${level}" ` +
      `within ${seconds} s; anything else cancels`;
    result.className = 'armed';
    button.textContent = `operate ${level}`;
    button.classList.add('armed');
    page.armed = { index, level, button, timer: setTimeout(() => cancelSelection('the time ran out'), body.operate_within_ms) };
  } catch (error) {
    result.textContent = `the console did not answer: ${error}`;
    result.className = 'bad';
  }
}

async function operateTag(index, level) {
  const result = $('write-result');
  result.textContent = `operating tag ${index} := ${level} ...`;
  try {
    const response = await fetch(`/api/operate?tag=${index}&value=${level}`, { method: 'POST', headers: tokenHeader() });
    const body = await response.json();
    if (response.ok) result.textContent = `operated tag ${index} ${body.name} := ${level}: result=${body.result}`;
    else if (body.error) result.textContent = `refused (${response.status}): ${body.error}`;
    else result.textContent = `tag ${index} ${body.name} := ${level} FAILED: result=${body.result} ${body.log.join('; ')}`;
    result.className = response.ok ? 'good' : 'bad';
  } catch (error) {
    result.textContent = `the console did not answer: ${error}`;
    result.className = 'bad';
  }
}

document.addEventListener('click', (event) => {
  if (page.armed && event.target !== page.armed.button) cancelSelection('something else was clicked');
}, true);
document.addEventListener('keydown', (event) => {
  if (page.armed && event.target !== $('token')) cancelSelection(`${event.key} was pressed`);
}, true);

// --- timeline ---------------------------------------------------------------

function trace(index) {
  if (!page.traces.has(index)) page.traces.set(index, []);
  return page.traces.get(index);
}

function addPoint(index, point) {
  const points = trace(index);
  points.push(point);
  const since = Date.now() - TRACE_MS;
  while (points.length > POINTS_KEPT || (points.length > 1 && points[1].timestamp < since)) points.shift();
}

async function select(index) {
  page.selected = index;
  for (const row of document.querySelectorAll('#points tr.selected')) row.classList.remove('selected');
  $(`tag-${index}`)?.classList.add('selected');
  const tag = page.tags.get(index);
  $('timeline-tag').textContent = tag ? `tag ${index} ${tag.name}` : `tag ${index}`;
  try {
    const response = await fetch(`/api/history?tag=${index}`);
    const history = await response.json();
    const live = trace(index);
    const last = history.length ? history[history.length - 1].timestamp : -Infinity;
    page.traces.set(index, history.concat(live.filter((p) => p.timestamp > last)));
  } catch (error) {
    // The live points alone are drawn.
  }
  draw();
}

function draw() {
  const canvas = $('timeline');
  const context = canvas.getContext('2d');
  const { width, height } = canvas;
  context.clearRect(0, 0, width, height);
  const now = Date.now();
  const start = now - TRACE_MS;
  const left = 40, right = width - 10, top = 10, bottom = height - 20;
  const x = (t) => left + ((Math.max(t, start) - start) / TRACE_MS) * (right - left);
  context.strokeStyle = '#bbb';
  context.fillStyle = '#555';
  context.font = '11px sans-serif';
  for (let minute = 0; minute <= 5; ++minute) {
    const t = start + minute * 60000;
    context.beginPath();
    context.moveTo(x(t), top);
    context.lineTo(x(t), bottom);
    context.stroke();
    context.fillText(minute === 5 ? 'now' : `-${5 - minute} min`, x(t) - 14, height - 5);
  }
  if (page.selected === null) return;
  const points = trace(page.selected).filter((p) => p.value !== null);
  if (!points.length) return;
  const values = points.map((p) => p.value);
  const low = Math.min(0, ...values), high = Math.max(1, ...values);
  const y = (v) => bottom - ((v - low) / (high - low || 1)) * (bottom - top);
  context.fillText(String(high), 5, y(high) + 4);
  context.fillText(String(low), 5, y(low));
  // Quality first, as shaded spans, then the value as a step line over them.
  for (let i = 0; i < points.length; ++i) {
    const end = i + 1 < points.length ? points[i + 1].timestamp : now;
    if (points[i].quality !== 0 && end > start) {
      context.fillStyle = '#f3c4c0';
      context.fillRect(x(points[i].timestamp), top, Math.max(1, x(end) - x(points[i].timestamp)), bottom - top);
    }
  }
  context.strokeStyle = '#2d6cdf';
  context.lineWidth = 2;
  context.beginPath();
  points.forEach((p, i) => {
    const end = i + 1 < points.length ? points[i + 1].timestamp : now;
    if (i === 0) context.moveTo(x(p.timestamp), y(p.value)); else context.lineTo(x(p.timestamp), y(p.value));
    context.lineTo(x(end), y(p.value));
  });
  context.stroke();
  context.lineWidth = 1;
}

// --- the state and the stream -----------------------------------------------

function handle(event) {
  if (event.kind === 'record') {
    const tag = page.tags.get(event.tag);
    if (tag) {
      Object.assign(tag, { value: event.value, quality: event.quality, timestamp: event.timestamp });
      noteCount(tag, event.timestamp, event.value);
      tag.changeTimes.push(event.timestamp);
      showPoint(tag);
      flash($(`tag-${tag.index}`).querySelector('.value'));
    }
    addPoint(event.tag, { timestamp: event.timestamp, value: event.value, quality: event.quality });
    addSoe(event);
    if (event.tag === page.selected) draw();
  } else if (event.kind === 'card') {
    const card = page.cards.get(cardKey(event.bus, event.id));
    if (!card) return;
    Object.assign(card, { state: event.state, since: event.since, failed_probes: event.failed_probes,
      failed_probes_or_more: event.failed_probes_or_more });
    if (event.mode) card.mode = event.mode;
    showCard(card);
    for (const tag of page.tags.values()) if (tag.bus === event.bus && tag.id === event.id) showPoint(tag);
  } else if (event.kind === 'write') {
    addWrite(event);
  } else if (event.kind === 'reload') {
    // The console started another configuration.
    page.source.close();
    page.traces.clear();
    load();
  }
}

function link(state, text = state) {
  const element = $('link');
  element.textContent = text;
  element.className = `status ${state}`;
}

// Why the console refused the stream (all its places taken), or null when it
// did not answer at all.
async function streamRefusal(after) {
  const controller = new AbortController();
  try {
    const response = await fetch(`/api/events?after=${after}`, { signal: controller.signal });
    if (response.status === 503) return (await response.json()).error;
  } catch (error) {
    // Down.
  } finally {
    controller.abort();
  }
  return null;
}

function openStream(after) {
  if (page.source) page.source.close();
  const source = new EventSource(`/api/events?after=${after}`);
  page.source = source;
  source.onopen = () => link('live');
  source.onmessage = (message) => handle(JSON.parse(message.data));
  source.addEventListener('resync', () => { source.close(); load(); });
  source.onerror = async () => {
    // The console ended or restarted, or has no place for another stream:
    // start over from its state once it answers.
    source.close();
    const refused = await streamRefusal(after);
    if (refused) link('refused', `refused: ${refused}`); else link('down');
    clearTimeout(page.reloadTimer);
    page.reloadTimer = setTimeout(load, 2000);
  };
}

async function load() {
  let state;
  try {
    state = await (await fetch('/api/state')).json();
  } catch (error) {
    link('down');
    clearTimeout(page.reloadTimer);
    page.reloadTimer = setTimeout(load, 2000);
    return;
  }
  page.bits = state.quality_bits;
  page.writes = state.writes_enabled;
  page.sbo = !!state.select_before_operate;
  page.operateWindowMs = state.operate_window_ms || page.operateWindowMs;
  disarm();
  $('config').textContent = state.config;
  $('mode').textContent = page.writes ? (page.sbo ? 'writes on (token needed; select, then operate)' : 'writes on (token needed)') : 'read-only';
  $('token-box').hidden = !page.writes;
  page.tags.clear();
  for (const tag of state.tags) {
    page.tags.set(tag.index, Object.assign(tag, { changeTimes: tag.change_times }));
    noteCount(tag, tag.timestamp, tag.value);
  }
  buildCards(state.cards);
  buildPoints();
  applyFilter();
  if (page.sort.key !== 'index' || page.sort.direction !== 1) {
    page.sort.direction = -page.sort.direction;  // sortPoints turns it back
    sortPoints(page.sort.key);
  }
  $('soe').replaceChildren();
  page.readOnce.clear();
  // Oldest first, to know which records are a tag's first ones; shown newest first.
  const startup = state.soe.slice().reverse().map(isStartup).reverse();
  state.soe.forEach((entry, i) => addSoe(entry, false, startup[i]));
  $('writes').replaceChildren();
  for (const entry of state.writes) addWrite(entry, false);
  openStream(state.seq);
  if (page.selected !== null) select(page.selected);
  else draw();
}

$('token').value = sessionStorage.getItem('dido-token') || '';
for (const id of ['filter', 'only-bad', 'only-chatter', 'only-outputs']) $(id).addEventListener('input', applyFilter);
for (const id of ['hide-startup', 'soe-tag']) $(id).addEventListener('input', applySoeFilter);
for (const th of document.querySelectorAll('#points th[data-key]'))
  th.addEventListener('click', () => sortPoints(th.dataset.key));
setInterval(() => {
  for (const tag of page.tags.values()) showChanges(tag);
  draw();
}, 1000);
load();
