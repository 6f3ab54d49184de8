// The station's dashboard. Everything the station says is put in as text
// (textContent, attributes), never as markup: port names and file names come
// from outside.
'use strict';

const svgNS = 'http://www.w3.org/2000/svg';
const tiles = new Map();
let live = null;  // unknown until the first status
let stopped = false;
let lost = false;
let refreshTimer = null;
let refreshAgain = false;

const failureWords = {
  'no-reply': 'the device did not answer',
  'malformed-reply': 'the device sent a garbled reply',
  'refused': 'the device refused a request',
  'write-failed': 'the port could not be written',
  'cancelled': 'stopped before the end',
  'stale-reply': 'a reply to an earlier request came',
  'port-lost': 'the port went away',
  'no result': 'its download ended without a result',
  'no-such-port': 'there is no such port',
  'held-by-another-program': 'another program holds the port',
  'no-permission': 'no permission to open the port',
  'not-a-serial-port': 'it is not a serial port',
};

function words(failure) {
  if (!failure) return '';
  const known = failureWords[failure];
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

function tileFor(port) {
  let tile = tiles.get(port);
  if (tile) return tile;
  const root = make('article', 'tile');
  root.dataset.port = port;
  tile = { root, port: make('div', 'port', port), state: make('div', 'state'), bar: make('div', 'bar'),
           fill: make('div', 'fill'), failure: make('div', 'failure'), detail: make('div', 'detail'),
           counts: make('div', 'counts') };
  tile.bar.appendChild(tile.fill);
  for (const part of ['port', 'state', 'bar', 'failure', 'detail', 'counts']) root.appendChild(tile[part]);
  document.getElementById('tiles').appendChild(root);
  tiles.set(port, tile);
  return tile;
}

function renderTile(p) {
  const tile = tileFor(p.port);
  const state = lost ? 'stopped' : p.state;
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
  tile.detail.textContent = lost ? 'not known: the station does not answer' : detail;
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
  banner.dataset.kind = kind;
  banner.textContent = text;
}

function render(s) {
  live = s.live;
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
    stopped = true;
    setBanner('stopped', `The station has stopped: ${s.totals.devices} device(s), ${s.totals.ok} OK, ` +
                         `${s.totals.failed} failed. Start it again to flash more.`);
  } else if (!lost) {
    setBanner('live', `Live: station ${s.station}, up ${Math.floor(s.uptime_s / 60)} min.`);
  }
}

async function refresh() {
  const response = await fetch('/status', { cache: 'no-store' });
  if (!response.ok) throw new Error(`status ${response.status}`);
  render(await response.json());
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

function follow() {
  const events = new EventSource('/events');
  events.onmessage = message => {
    let event;
    try { event = JSON.parse(message.data); } catch (e) { return; }
    if (lost) { lost = false; }
    if (event.event === 'totals') {
      // The station's last word: take the final figures, then let the station end.
      stopped = true;
      refresh().catch(() => {}).finally(() => events.close());
      return;
    }
    schedule();
  };
  events.onerror = () => {
    if (stopped) { events.close(); return; }
    refresh().catch(() => {
      lost = true;
      events.close();
      setBanner('lost', `The station does not answer since ${new Date().toLocaleTimeString()}: it has stopped ` +
                        'or its machine cannot be reached. The figures below are the last ones it gave; ' +
                        'reload the page once it runs again.');
      for (const tile of tiles.values()) tile.root.dataset.state = 'stopped';
    });
  };
}

refresh().then(() => { if (live) follow(); }).catch(() => {
  setBanner('lost', 'The station does not answer: reload the page once it runs.');
});
