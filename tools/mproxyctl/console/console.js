// The console's page: polls the server's shared collection (api/fleet,
// api/process?id=N) at the pace chosen and draws it. Everything that comes
// from a host (identities, column names, texts) enters the page as text
// (textContent), never as markup; plots carry fixed labels only.
'use strict';

const view = {
  pace: 2000,
  timer: null,
  sortKey: null,
  busy: false,
  again: false,
  sortDir: 1,
  filter: '',
  rows: new Map(),      // host id -> {tr, cells, sparks, host}
  processPlots: new Map(),  // column name -> {box, graph}
  processId: null,
  updates: 0,
};
const plotting = typeof Dygraph === 'function';

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function duration(ms) {
  if (ms === null || ms === undefined || ms < 0) return '-';
  let s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86400); s -= d * 86400;
  const h = Math.floor(s / 3600); s -= h * 3600;
  const m = Math.floor(s / 60); s -= m * 60;
  if (d > 0) return d + 'd ' + h + 'h';
  if (h > 0) return h + 'h ' + m + 'm';
  if (m > 0) return m + 'm ' + s + 's';
  return s + 's';
}

async function getJson(url) {
  const answer = await fetch(url, {cache: 'no-store', credentials: 'same-origin'});
  if (!answer.ok) throw new Error('HTTP ' + answer.status);
  return answer.json();
}

function setStatus(text, failing) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.classList.toggle('failing', Boolean(failing));
}

function setProblem(text) {
  const p = document.getElementById('problem');
  p.hidden = !text;
  p.textContent = text || '';
}

function points(series) {
  return series.map(p => [new Date(p[0]), p[1]]);
}

// A plot in |div|, made once and fed anew; none while there is no point.
function plot(holder, div, series, options) {
  if (!plotting) {
    if (!div.textContent) div.textContent = 'no plots in this build';
    return holder;
  }
  const data = points(series);
  if (data.length === 0) return holder;
  if (holder) {
    holder.updateOptions({file: data});
    return holder;
  }
  return new Dygraph(div, data, Object.assign({
    labels: ['time', 'per second'],
    legend: 'never',
    connectSeparatedPoints: false,
    drawPoints: false,
    strokeWidth: 1.5,
    includeZero: true,
    axes: {x: {pixelsPerLabel: 90}},
  }, options));
}

const sparkOptions = {
  width: 140, height: 30, fillGraph: true, interactionModel: {},
  axes: {x: {drawAxis: false, drawGrid: false}, y: {drawAxis: false, drawGrid: false}},
};

function lastRate(series) {
  for (let i = series.length - 1; i >= 0; --i) if (series[i][1] !== null) return series[i][1];
  return null;
}

function sortValue(host, key, now) {
  switch (key) {
    case 'pid': case 'workers': return host[key] === null ? -1 : host[key];
    case 'uptime': return host.start_ms ? now - host.start_ms : -1;
    case 'requests': case 'answers': { const r = lastRate(host[key]); return r === null ? -1 : r; }
    default: return String(host[key] || '').toLowerCase();
  }
}

function matches(host) {
  if (!view.filter) return true;
  const f = view.filter.toLowerCase();
  return [host.app, host.server, host.machine].some(v => String(v || '').toLowerCase().includes(f));
}

function newRow(host) {
  const tr = el('tr');
  const cells = {};
  for (const key of ['app', 'server', 'machine', 'pid', 'uptime', 'workers', 'state', 'requests', 'answers']) {
    const td = el('td');
    td.dataset.key = key;
    if (key === 'pid' || key === 'uptime' || key === 'workers') td.className = 'num';
    if (key === 'state') td.className = 'state';
    tr.appendChild(td);
    cells[key] = td;
  }
  const link = el('a');
  link.href = '#/process/' + Number(host.id);
  cells.server.appendChild(link);
  cells.serverLink = link;
  const sparks = {};
  for (const key of ['requests', 'answers']) {
    cells[key].className = 'spark';
    const value = el('span', '', 'rate');
    const div = el('div', null, 'spark-plot');
    cells[key].appendChild(div);
    cells[key].appendChild(value);
    sparks[key] = {div, value, graph: null};
  }
  return {tr, cells, sparks, host};
}

function fillRow(row, host, now) {
  row.host = host;
  const c = row.cells;
  row.tr.className = host.state;
  row.tr.dataset.state = host.state;
  row.tr.dataset.hostId = String(host.id);
  c.app.textContent = host.app;
  c.serverLink.textContent = host.server;
  c.machine.textContent = host.machine || '-';
  c.pid.textContent = host.pid ? String(host.pid) : '-';
  c.uptime.textContent = host.state === 'gone' || !host.start_ms ? '-' : duration(now - host.start_ms);
  c.workers.textContent = host.workers === null ? '-' : String(host.workers);
  let state = host.state;
  if ((state === 'stale' || state === 'gone') && host.since_answer_ms !== null) {
    state += ', no answer for ' + duration(host.since_answer_ms);
  }
  c.state.textContent = state;
  c.state.title = host.error || '';
  for (const key of ['requests', 'answers']) {
    const s = row.sparks[key];
    s.graph = plot(s.graph, s.div, host[key], sparkOptions);
    // The rate of the latest tick only: a host that stopped answering has none.
    const latest = host[key].length ? host[key][host[key].length - 1][1] : null;
    s.value.textContent = latest === null ? '' : ' ' + latest.toFixed(1);
  }
  row.tr.hidden = !matches(host);
}

function renderFleet(doc) {
  document.getElementById('channel').textContent =
      (doc.channel === 'nats' ? 'the NATS fleet' : "this machine's proxies") +
      (doc.tick_ms ? ', asked every ' + doc.tick_ms / 1000 + ' s' : '');
  setProblem(doc.ok === false ? 'the fleet cannot be reached now: ' + doc.error : '');
  const tbody = document.querySelector('#fleet tbody');
  const seen = new Set();
  for (const host of doc.hosts) {
    seen.add(host.id);
    let row = view.rows.get(host.id);
    if (!row) {
      row = newRow(host);
      view.rows.set(host.id, row);
    }
    fillRow(row, host, doc.now_ms);
  }
  for (const [id, row] of view.rows) {
    if (!seen.has(id)) {
      row.tr.remove();
      view.rows.delete(id);
    }
  }
  const ordered = [...view.rows.values()].sort((a, b) => {
    const x = sortValue(a.host, view.sortKey, doc.now_ms), y = sortValue(b.host, view.sortKey, doc.now_ms);
    return (x < y ? -1 : x > y ? 1 : a.host.id - b.host.id) * view.sortDir;
  });
  for (const row of ordered) tbody.appendChild(row.tr);  // moves rows already there
  const counts = {};
  for (const h of doc.hosts) counts[h.state] = (counts[h.state] || 0) + 1;
  document.getElementById('counts').textContent =
      doc.hosts.length + ' hosts' + Object.keys(counts).sort().map(k => ', ' + counts[k] + ' ' + k).join('');
}

function fillTable(table, answer, emptyText) {
  table.replaceChildren();
  if (!answer || answer.error) {
    const tr = el('tr');
    tr.appendChild(el('td', answer ? 'not available: ' + answer.error : emptyText, 'note'));
    table.appendChild(tr);
    return;
  }
  const head = el('tr');
  for (const c of answer.columns) head.appendChild(el('th', c));
  table.appendChild(head);
  for (const r of answer.rows) {
    const tr = el('tr');
    for (const cell of r) tr.appendChild(el('td', cell));
    table.appendChild(tr);
  }
}

function renderProcess(doc) {
  setProblem(doc.state === 'serving' || doc.state === 'duplicate' ? '' :
             'this process is ' + doc.state + (doc.error ? ': ' + doc.error : ''));
  document.getElementById('p-title').textContent = doc.app + ' / ' + doc.server;
  const facts = document.getElementById('p-facts');
  facts.replaceChildren();
  const list = [['state', doc.state], ['machine', doc.machine || '-'], ['pid', doc.pid || '-'],
                ['uptime', doc.start_ms ? duration(doc.now_ms - doc.start_ms) : '-'],
                ['workers', doc.workers === null ? '-' : doc.workers],
                ['module version', doc.module_version || 'unknown']];
  for (const [k, v] of list) {
    facts.appendChild(el('dt', k));
    facts.appendChild(el('dd', v));
  }
  const plots = document.getElementById('p-plots');
  for (const column of Object.keys(doc.rates).sort()) {
    let p = view.processPlots.get(column);
    if (!p) {
      const box = el('div', null, 'plot-box');
      box.appendChild(el('h4', column));
      const div = el('div', null, 'rate-plot');
      box.appendChild(div);
      plots.appendChild(box);
      p = {box, div, graph: null};
      view.processPlots.set(column, p);
    }
    p.graph = plot(p.graph, p.div, doc.rates[column], {width: 320, height: 120});
  }
  fillTable(document.getElementById('p-workers'), doc.state === 'serving' || doc.state === 'duplicate'
            ? doc.workers_table : null, 'no answer');
  const waiting = doc.details_ready ? 'no answer' : 'asking...';
  fillTable(document.getElementById('p-plugins'), doc.details_ready ? doc.plugins : null, waiting);
  fillTable(document.getElementById('p-functions'), doc.details_ready ? doc.functions : null, waiting);
}

function route() {
  const m = /^#\/process\/(\d+)$/.exec(location.hash);
  const id = m ? Number(m[1]) : null;
  document.getElementById('fleet-view').hidden = id !== null;
  document.getElementById('process-view').hidden = id === null;
  if (id !== view.processId) {
    view.processId = id;
    view.processPlots.clear();
    document.getElementById('p-plots').replaceChildren();
  }
}

// One request at a time: an update asked meanwhile (a new pace, a sort, a
// new view) runs once the one under way has ended.
async function update() {
  if (view.busy) {
    view.again = true;
    return;
  }
  view.busy = true;
  view.again = false;
  try {
    if (view.processId === null) {
      renderFleet(await getJson('api/fleet'));
    } else {
      const doc = await getJson('api/process?id=' + view.processId);
      doc.workers_table = doc.workers;
      doc.workers = doc.workers_table && doc.workers_table.rows ? doc.workers_table.rows.length : null;
      renderProcess(doc);
    }
    view.updates += 1;
    document.body.dataset.updates = String(view.updates);
    setStatus('updated ' + new Date().toLocaleTimeString());
  } catch (e) {
    setStatus('the console server does not answer (' + e.message + '); trying again', true);
  }
  view.busy = false;
  clearTimeout(view.timer);
  view.timer = setTimeout(update, view.again ? 0 : view.pace);
}

function sortBy(key) {
  if (view.sortKey === key) view.sortDir = -view.sortDir; else { view.sortKey = key; view.sortDir = 1; }
  for (const th of document.querySelectorAll('#fleet th')) {
    th.classList.toggle('sorted-up', th.dataset.key === view.sortKey && view.sortDir > 0);
    th.classList.toggle('sorted-down', th.dataset.key === view.sortKey && view.sortDir < 0);
  }
}

function start() {
  const pace = document.getElementById('pace');
  const saved = Number(localStorage.getItem('mproxy-console-pace'));
  if ([...pace.options].some(o => Number(o.value) === saved)) pace.value = String(saved);
  view.pace = Number(pace.value);
  pace.addEventListener('change', () => {
    view.pace = Number(pace.value);
    localStorage.setItem('mproxy-console-pace', pace.value);
    update();
  });
  const filter = document.getElementById('filter');
  filter.addEventListener('input', () => {
    view.filter = filter.value;
    for (const row of view.rows.values()) row.tr.hidden = !matches(row.host);
  });
  for (const th of document.querySelectorAll('#fleet th')) {
    th.addEventListener('click', () => { sortBy(th.dataset.key); update(); });
  }
  sortBy('server');
  window.addEventListener('hashchange', () => { route(); update(); });
  route();
  update();
}

start();
