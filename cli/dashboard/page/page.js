// The station's dashboard. Everything the station says is put in as text
// (textContent, attributes), never as markup: port names and file names come
// from outside.
'use strict';

const svgNS = 'http://www.w3.org/2000/svg';
const tiles = new Map();  // by the port's index: two names may show the same
let live = null;  // unknown until the first status
let stopped = false;
let lost = false;
let refreshTimer = null;
let refreshAgain = false;
let events = null;
let station = '';
let uptime = null;       // { seconds, at }: the station's uptime at the last status, and when it came
let lastHeard = null;    // when the station last answered (a status or an event)
let lostSince = null;

// What the tool says for each failure, from every status. A Map, not an
// object: a failure named 'constructor' or '__proto__' is shown as it is,
// not as something every object has.
let failureWords = new Map();

function words(failure) {
  if (!failure) return '';
  const known = failureWords.get(failure);
  return known ? `${known} (${failure})` : failure;
}

function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function svg(tag, attributes, title) {
  const node = document.createElementNS(svgNS, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (title !== undefined) {
    const tip = document.createElementNS(svgNS, 'title');
    tip.textContent = title;
    node.appendChild(tip);
  }
  return node;
}

function yieldText(value) { return value === null || value === undefined ? '–' : `${value} %`; }

function tileFor(index, port) {
  let tile = tiles.get(index);
  if (tile) return tile;
  const root = make('article', 'tile');
  root.dataset.port = port;
  root.dataset.index = index;
  tile = { root, port: make('div', 'port', port), state: make('div', 'state'), bar: make('div', 'bar'),
           fill: make('div', 'fill'), failure: make('div', 'failure'), detail: make('div', 'detail'),
           counts: make('div', 'counts') };
  tile.bar.appendChild(tile.fill);
  for (const part of ['port', 'state', 'bar', 'failure', 'detail', 'counts']) root.appendChild(tile[part]);
  document.getElementById('tiles').appendChild(root);
  tiles.set(index, tile);
  return tile;
}

function renderTile(p) {
  const tile = tileFor(p.index, p.port);
  const state = lost || stopped ? 'stopped' : p.state;
  if (tile.root.dataset.state !== state) tile.root.dataset.state = state;
  const number = p.device > 0 ? ` #${p.device}` : '';
  const stateWords = { waiting: 'waiting', flashing: `flashing${number}`, ok: `OK${number}`,
                       failed: `FAILED${number}`, stopped: 'stopped' }[state];
  tile.state.textContent = state === 'flashing' ? `${p.percent ?? 0} %` : stateWords;
  tile.bar.hidden = state !== 'flashing';
  tile.fill.style.width = `${p.percent ?? 0}%`;
  let detail = p.detail;
  if (state === 'flashing') {
    detail = `${stateWords}` + (p.segment !== null ? `, segment ${p.segment}` : '') +
             (p.retries > 0 ? `, ${p.retries} retries, last: ${words(p.last_failure)}` : '');
  }
  tile.failure.textContent = p.state === 'failed' ? words(p.failure) : '';
  tile.detail.textContent = lost ? 'not known: the station does not answer'
                          : stopped ? 'the station has stopped' : detail;
  tile.counts.textContent = `${p.ok} OK, ${p.failed} failed, yield ${yieldText(p.yield_percent)}`;
}

function renderTotals(t) {
  const box = document.getElementById('totals');
  box.replaceChildren();
  const items = [['devices', t.devices], ['OK', t.ok], ['failed', t.failed]];
  if (t.interrupted > 0) items.push(['interrupted', t.interrupted]);
  items.push(['yield', yieldText(t.yield_percent)]);
  for (const [name, value] of items) {
    const item = make('span', 'total');
    item.dataset.total = name;
    item.appendChild(make('b', '', String(value)));
    item.appendChild(document.createTextNode(` ${name}`));
    box.appendChild(item);
  }
}

function axis(chart, height, top, label) {
  chart.appendChild(svg('line', { x1: 40, y1: height - 20, x2: 600, y2: height - 20 }));
  chart.appendChild(svg('text', { x: 0, y: top + 10 }, undefined)).textContent = label;
}

function drawVolume(buckets) {
  const chart = document.getElementById('chart-volume');
  chart.replaceChildren();
  const shown = buckets.slice(-36);  // six hours
  const max = Math.max(1, ...shown.map(b => b.ok + b.failed));
  const top = 10, height = 200, plot = height - 20 - top;
  axis(chart, height, top, String(max));
  const width = 560 / Math.max(shown.length, 12);
  shown.forEach((b, i) => {
    const x = 40 + i * width + 1;
    const okHeight = plot * b.ok / max, failedHeight = plot * b.failed / max;
    const base = height - 20;
    const when = b.start.slice(11, 16);
    chart.appendChild(svg('rect', { class: 'bar ok', x, y: base - okHeight, width: width - 2, height: okHeight,
                                    'data-count': b.ok, 'data-start': b.start }, `${when}: ${b.ok} OK`));
    chart.appendChild(svg('rect', { class: 'bar failed', x, y: base - okHeight - failedHeight, width: width - 2,
                                    height: failedHeight, 'data-count': b.failed, 'data-start': b.start },
                          `${when}: ${b.failed} failed`));
    if (i === 0 || i === shown.length - 1) {
      chart.appendChild(svg('text', { x, y: height - 5 })).textContent = when;
    }
  });
}

function drawSeconds(devices) {
  const chart = document.getElementById('chart-seconds');
  chart.replaceChildren();
  const shown = devices.slice(-100);
  const max = Math.max(1, ...shown.map(d => d.seconds));
  const top = 10, height = 200, plot = height - 20 - top;
  axis(chart, height, top, `${Math.ceil(max)} s`);
  const width = 560 / Math.max(shown.length, 30);
  shown.forEach((d, i) => {
    const h = plot * d.seconds / max;
    chart.appendChild(svg('rect', { class: `bar ${d.ok ? 'ok' : 'failed'}`, x: 40 + i * width + 1,
                                    y: height - 20 - h, width: Math.max(width - 2, 1), height: h,
                                    'data-seconds': d.seconds }, `${d.time}: ${d.seconds} s`));
  });
}

function renderRecords(records) {
  const body = document.querySelector('#records tbody');
  body.replaceChildren();
  for (const r of records) {
    const row = make('tr');
    const cells = [r.time.replace('T', ' ').replace('Z', ''), r.station, r.port,
                   r.device === null ? '' : `#${r.device}`, r.result, words(r.failure),
                   r.seconds === null ? '' : r.seconds.toFixed(3)];
    cells.forEach((text, i) => row.appendChild(make('td', i === 4 ? r.result : i === 2 ? 'port' : '', text)));
    body.appendChild(row);
  }
}

function setBanner(kind, text) {
  const banner = document.getElementById('banner');
  if (banner.dataset.kind !== kind) banner.dataset.kind = kind;
  if (banner.textContent !== text) banner.textContent = text;
}

// "45 s", "12 min", "3 h 5 min"
function span(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.floor(s / 60) % 60} min`;
}

function showStopped(totals) {
  stopped = true;
  setBanner('stopped', `The station has stopped: ${totals.devices} device(s), ${totals.ok} OK, ` +
                       `${totals.failed} failed. Start it again to flash more.`);
  for (const tile of tiles.values()) {
    tile.root.dataset.state = 'stopped';
    tile.detail.textContent = 'the station has stopped';
  }
}

// The banner of a running station, once a second: its uptime goes on while
// nothing else changes, and a lost station says how long ago it last spoke.
function showLiveOrLost() {
  if (live !== true || stopped) return;
  const now = Date.now();
  if (lost) {
    setBanner('lost', `The station does not answer since ${new Date(lostSince).toLocaleTimeString()} ` +
                      `(last heard ${span((now - lastHeard) / 1000)} ago): it has stopped or its machine ` +
                      'cannot be reached. The figures below are the last ones it gave; this page ' +
                      'reconnects by itself once it runs again.');
  } else if (uptime) {
    setBanner('live', `Live: station ${station}, up ${Math.floor((uptime.seconds + (now - uptime.at) / 1000) / 60)} min.`);
  }
}

function render(s) {
  failureWords = new Map(Object.entries(s.failure_words));
  live = s.live;
  station = s.station;
  uptime = { seconds: s.uptime_s, at: Date.now() };
  document.getElementById('station').textContent = s.live ? s.station : '';
  document.getElementById('title').textContent = s.live ? 'comflash station' : 'comflash reports';
  const image = s.live ? `image ${s.image}, SHA-256 ${s.image_sha256}` : `${s.files.length} report file(s): ${s.files.join(', ')}`;
  document.getElementById('image').textContent = image;
  for (const p of s.ports) renderTile(p);
  document.getElementById('tiles').hidden = !s.live;
  renderTotals(s.totals);
  drawVolume(s.per_ten_minutes);
  drawSeconds(s.seconds_per_device);
  renderRecords(s.records);
  const notices = document.getElementById('notices');
  notices.replaceChildren(...s.notices.map(n => make('li', '', n)));
  document.getElementById('notices-title').hidden = s.notices.length === 0;
  if (!s.live) {
    const range = s.totals.first ? ` from ${s.totals.first} to ${s.totals.last}` : '';
    setBanner('report', `Finished reports${range}.`);
  } else if (s.stopped || stopped) {
    showStopped(s.totals);
  } else {
    showLiveOrLost();
  }
}

async function refresh() {
  const response = await fetch('/status', { cache: 'no-store' });
  if (!response.ok) throw new Error(`status ${response.status}`);
  const status = await response.json();
  heard();
  render(status);
}

function heard() {
  lastHeard = Date.now();
  if (lost) {
    lost = false;
    lostSince = null;
    schedule();  // the figures of now, the tiles' states again
  }
}

function loseStation() {
  if (lost || stopped) return;
  lost = true;
  lostSince = Date.now();
  if (lastHeard === null) lastHeard = lostSince;
  for (const tile of tiles.values()) {
    tile.root.dataset.state = 'stopped';
    tile.detail.textContent = 'not known: the station does not answer';
  }
  showLiveOrLost();
}

// At most one status request every 250 ms, and one more after the last change.
function schedule() {
  if (refreshTimer !== null) { refreshAgain = true; return; }
  refresh().catch(() => {});
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    if (refreshAgain) { refreshAgain = false; schedule(); }
  }, 250);
}

// The stream of events. The browser reconnects it by itself after a network
// error; a refused stream (the server busy) is opened again after a pause.
function follow() {
  if (stopped) return;
  const stream = new EventSource('/events');
  events = stream;
  stream.onopen = () => heard();
  stream.onmessage = message => {
    let event;
    try { event = JSON.parse(message.data); } catch (e) { return; }
    heard();
    if (event.event === 'totals') {
      // The station's last word, and what the page says from now on, even
      // when the final status can no longer be fetched.
      showStopped({ devices: event.ok + event.failed, ok: event.ok, failed: event.failed });
      refresh().catch(() => {}).finally(() => stream.close());
      return;
    }
    schedule();
  };
  stream.onerror = () => {
    if (stopped) { stream.close(); return; }
    if (stream.readyState === EventSource.CLOSED && events === stream) setTimeout(follow, 5000);
    refresh().catch(() => loseStation());
  };
}

setInterval(showLiveOrLost, 1000);

function start() {
  refresh().then(() => { if (live) follow(); }).catch(() => {
    setBanner('lost', 'The station does not answer yet: this page tries again every 5 s.');
    setTimeout(start, 5000);
  });
}
start();
