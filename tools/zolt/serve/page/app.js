// The page of zolt serve: the device's files as tiles, edited through the server's small JSON
// interface. The server keeps every pending change in the library's image; this page only
// draws what the server says and asks it for each step.
'use strict';

const windowId = (self.crypto && crypto.randomUUID) ? crypto.randomUUID() : String(Math.random()).slice(2);
const $ = (id) => document.getElementById(id);
let state = null;
let selected = new Set();   // ids
let lastClicked = null;     // id, for Shift-click ranges
let writing = false;

function human(bytes) {
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KiB';
  return (bytes / 1024 / 1024).toFixed(1) + ' MiB';
}

function say(text, kind) {
  const m = $('message');
  m.hidden = !text;
  m.textContent = text || '';
  m.className = 'message' + (kind ? ' ' + kind : '');
}

async function api(method, path, body, raw) {
  const options = { method, headers: { 'X-Zolt-Window': windowId } };
  if (body !== undefined) {
    if (raw) {
      options.body = body;
      options.headers['Content-Type'] = 'application/octet-stream';
    } else {
      options.body = JSON.stringify(body);
      options.headers['Content-Type'] = 'application/json';
    }
  }
  const response = await fetch(path, options);
  const type = response.headers.get('Content-Type') || '';
  const answer = type.startsWith('application/json') ? await response.json() : null;
  if (!response.ok) throw new Error(answer && answer.error ? answer.error : 'the server answered ' + response.status);
  return answer;
}

function order() { return state.files.map((f) => f.number); }

function render(next) {
  state = next;
  const editable = state.editor && !state.damaged && !writing;
  document.body.classList.toggle('read-only', !editable);
  $('device').textContent = state.device + ' · panel ' + state.panel.width + ' × ' + state.panel.height;

  const banner = $('banner');
  if (state.damaged) {
    banner.hidden = false;
    banner.className = 'banner bad';
    banner.textContent = 'The device\'s file table is damaged (' + state.damaged + '). Nothing can be changed here: run “zolt check” in a terminal.';
  } else if (state.read_only) {
    banner.hidden = false;
    banner.className = 'banner';
    banner.textContent = state.read_only;
  } else {
    banner.hidden = true;
  }

  const pending = $('pending');
  pending.className = 'pending' + (state.pending ? ' some' : '');
  pending.textContent = state.pending
    ? state.pending + (state.pending === 1 ? ' change' : ' changes') + ' not written yet: they are kept here until you press “Write to the device”.'
    : 'Every change is written; nothing is waiting. Changes stay here until you press “Write to the device”.';

  const s = state.space;
  const cap = Math.max(1, s.capacity);
  const kept = s.written - s.removing;
  const bar = $('space').children;
  bar[0].style.width = (100 * kept / cap) + '%';
  bar[1].style.width = (100 * s.removing / cap) + '%';
  bar[2].style.width = (100 * s.adding / cap) + '%';
  let text = human(s.used) + ' of ' + human(s.capacity) + ' used, ' + human(s.free) + ' free';
  const parts = [];
  if (s.adding) parts.push('+' + human(s.adding) + ' added');
  if (s.removing) parts.push('−' + human(s.removing) + ' removed');
  if (parts.length) text += ' once written (pending: ' + parts.join(', ') + ')';
  text += ' · ' + state.files.length + ' of ' + state.file_table_entries + ' files';
  $('space-text').textContent = text;

  const fit = $('fit');
  fit.disabled = !state.fit.available || !editable;
  $('fit-label').title = 'Pictures are turned upright and made no larger than the panel (' + state.panel.width +
    ' × ' + state.panel.height + ') as JPEG; off: every file goes on as it is';

  for (const id of [...selected]) if (!state.files.some((f) => f.id === id)) selected.delete(id);
  $('add-input').disabled = !editable;
  $('add-label').classList.toggle('disabled', !editable);
  $('remove').disabled = !editable || selected.size === 0;
  $('remove').textContent = selected.size > 1 ? 'Remove ' + selected.size + ' selected' : 'Remove selected';
  $('undo').disabled = !editable || !state.pending;
  $('discard').disabled = !editable || !state.pending;
  $('write').disabled = !editable || !state.pending;
  $('restore-input').disabled = !editable;
  $('clock').disabled = !editable;

  // The bar of the last write goes once there is something new to write.
  const box = $('progress-box');
  if (!writing && state.pending && box.dataset.finished === 'yes') box.hidden = true;

  const tiles = $('tiles');
  const old = new Map([...tiles.children].map((t) => [Number(t.dataset.id), t]));
  const wanted = state.files.map((f) => tile(f, old.get(f.id)));
  tiles.replaceChildren(...wanted);
  $('empty').hidden = state.files.length !== 0;
}

function tile(file, reuse) {
  const t = reuse || document.createElement('figure');
  if (!reuse) {
    t.className = 'tile';
    t.dataset.id = file.id;
    const picture = document.createElement('div');
    picture.className = 'picture';
    const img = document.createElement('img');
    img.alt = file.name || ('file ' + file.number);
    img.src = '/api/thumbnail/' + file.id + '?run=' + state.run;
    img.addEventListener('error', () => { picture.textContent = file.kind || 'file'; picture.classList.add('none'); });
    picture.append(img);
    const caption = document.createElement('figcaption');
    caption.innerHTML = '<span class="name"></span><span class="meta"></span>';
    const number = document.createElement('span');
    number.className = 'number';
    const badge = document.createElement('span');
    const remove = document.createElement('button');
    remove.className = 'remove';
    remove.title = 'remove this file';
    remove.textContent = '×';
    remove.addEventListener('click', (e) => { e.stopPropagation(); removeNumbers([Number(t.dataset.number)]); });
    remove.addEventListener('pointerdown', (e) => e.stopPropagation());
    t.append(picture, caption, number, badge, remove);
    t.addEventListener('pointerdown', startDrag);
  }
  t.dataset.number = file.number;
  t.querySelector('.name').textContent = file.name || 'no name';
  t.querySelector('.name').title = file.name || '';
  t.querySelector('.meta').textContent = human(file.size) + ' · ' + (file.kind || '') + (file.width ? ' ' + file.width + '×' + file.height : '');
  t.querySelector('.number').textContent = file.number;
  const badge = t.children[3];
  badge.className = 'badge' + (file.new ? ' new' : file.moved ? ' moved' : '');
  badge.textContent = file.new ? 'new' : file.moved ? 'moved' : '';
  badge.hidden = !file.new && !file.moved;
  t.classList.toggle('selected', selected.has(file.id));
  t.querySelector('.remove').hidden = !state.editor || writing;
  return t;
}

function select(id, event) {
  const ids = state.files.map((f) => f.id);
  if (event.shiftKey && lastClicked !== null && ids.includes(lastClicked)) {
    const a = ids.indexOf(lastClicked), b = ids.indexOf(id);
    for (let i = Math.min(a, b); i <= Math.max(a, b); ++i) selected.add(ids[i]);
  } else if (event.ctrlKey || event.metaKey) {
    if (selected.has(id)) selected.delete(id); else selected.add(id);
    lastClicked = id;
  } else {
    selected = new Set(selected.size === 1 && selected.has(id) ? [] : [id]);
    lastClicked = id;
  }
  render(state);
}

// Reordering by dragging a tile onto its new place: pointer events, so that a mouse, a pen and
// a finger all work, and the tile is dropped before or after the one under the pointer.
let drag = null;
function startDrag(event) {
  if (event.button !== 0) return;
  const t = event.currentTarget;
  drag = { tile: t, x: event.clientX, y: event.clientY, moving: false, target: null, after: false };
  document.addEventListener('pointermove', moveDrag);
  document.addEventListener('pointerup', endDrag, { once: true });
}
function clearMarks() { for (const t of $('tiles').children) t.classList.remove('before', 'after'); }
function moveDrag(event) {
  if (!drag) return;
  if (!drag.moving) {
    if (Math.hypot(event.clientX - drag.x, event.clientY - drag.y) < 6) return;
    if (!state.editor || writing) return;
    drag.moving = true;
    drag.tile.classList.add('dragging');
  }
  clearMarks();
  const under = document.elementFromPoint(event.clientX, event.clientY);
  const target = under && under.closest('.tile');
  drag.target = target && target !== drag.tile ? target : null;
  if (drag.target) {
    const box = drag.target.getBoundingClientRect();
    drag.after = event.clientX > box.left + box.width / 2;
    drag.target.classList.add(drag.after ? 'after' : 'before');
  }
}
async function endDrag(event) {
  document.removeEventListener('pointermove', moveDrag);
  const d = drag;
  drag = null;
  if (!d) return;
  d.tile.classList.remove('dragging');
  clearMarks();
  if (!d.moving) { select(Number(d.tile.dataset.id), event); return; }
  if (!d.target) return;
  const from = Number(d.tile.dataset.number);
  let to = Number(d.target.dataset.number) + (d.after ? 1 : 0);
  const numbers = order();
  numbers.splice(from, 1);
  if (to > from) to -= 1;
  numbers.splice(to, 0, from);
  await step(() => api('POST', '/api/order', { order: numbers }));
}

async function step(request) {
  try {
    const answer = await request();
    if (answer && answer.state && typeof answer.state === 'object') render(answer.state);
    say('');
    return answer;
  } catch (error) {
    say(error.message, 'error');
    await refresh();
    return null;
  }
}

async function removeNumbers(numbers) {
  if (!numbers.length) return;
  await step(() => api('POST', '/api/remove', { numbers }));
}

async function addFiles(files) {
  const list = [...files];
  let added = 0;
  const notes = [];
  for (const file of list) {
    const fit = $('fit').checked && state.fit.available ? 1 : 0;
    // A picture to fit may be larger than the room left; the server checks what it becomes.
    const most = fit && state.most_upload && /^image\//.test(file.type) ? Math.max(state.most_upload, state.fit.most_input) : state.most_upload;
    if (file.size > most) {
      say(file.name + ' (' + human(file.size) + ') does not fit: the device has room for ' + human(state.most_upload) +
          ' more' + (state.most_upload >= state.largest_file ? ' (a file holds at most ' + human(state.largest_file) + ')' : '') + '.', 'error');
      break;
    }
    const answer = await step(() => api('POST', '/api/files?name=' + encodeURIComponent(file.name) + '&fit=' + fit, file, true));
    if (!answer) break;
    ++added;
    const f = answer.added.fit;
    if (f && f.outcome === 'fitted')
      notes.push(file.name + ': ' + f.from + ' ' + human(f.original_size) + ' → ' + f.to + ' ' + human(answer.added.size));
  }
  if (added) say(added + (added === 1 ? ' file' : ' files') + ' added; not written yet.' + (notes.length ? ' Fitted to the panel: ' + notes.join('; ') + '.' : ''));
}

async function refresh() {
  try {
    const next = await api('GET', '/api/state');
    if (next.write.state === 'writing' || next.write.state === 'waiting') {
      if (!writing) followWrite();
    }
    render(next);
  } catch (error) {
    say('The page lost zolt serve: ' + error.message + '. Is zolt still running?', 'error');
  }
}

async function followWrite() {
  writing = true;
  const box = $('progress-box');
  const bar = $('progress');
  box.hidden = false;
  bar.max = 1;
  bar.value = 0;
  $('progress-text').textContent = 'Writing to the device…';
  if (state) render(state);
  for (;;) {
    let p;
    try {
      p = await api('GET', '/api/write');
    } catch (error) {
      $('progress-text').textContent = 'Lost zolt serve: ' + error.message;
      await new Promise((r) => setTimeout(r, 1000));
      continue;
    }
    if (p.total) { bar.max = p.total; bar.value = Math.min(p.done, p.total); }
    if (p.state === 'waiting') say(p.message, 'warn');
    if (p.state === 'writing') { say(''); $('progress-text').textContent = 'Writing to the device… do not unplug it'; }
    if (p.state === 'done') {
      bar.value = bar.max;
      $('progress-text').textContent = 'Done';
      say(p.message);
      break;
    }
    if (p.state === 'failed') {
      $('progress-text').textContent = 'Not written';
      say(p.message, 'error');
      break;
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  writing = false;
  // Finished once the page shows what the write left (nothing pending), not before.
  await refresh();
  box.dataset.finished = 'yes';
}

async function write() {
  $('progress-box').dataset.finished = '';
  const started = await step(() => api('POST', '/api/write'));
  if (started) await followWrite();
}

function localTime() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' +
    two(d.getMinutes()) + ':' + two(d.getSeconds());
}

function setup() {
  $('add-input').addEventListener('change', async (e) => { await addFiles(e.target.files); e.target.value = ''; });
  $('restore-input').addEventListener('change', async (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (!file) return;
    const answer = await step(() => api('POST', '/api/restore', file, true));
    if (answer) say('The backup\'s ' + state.files.length + ' files replace the device\'s on this page. “Write to the device” puts them there; “Undo” takes it back.');
  });
  $('remove').addEventListener('click', () => removeNumbers(state.files.filter((f) => selected.has(f.id)).map((f) => f.number)));
  $('undo').addEventListener('click', () => step(() => api('POST', '/api/undo')));
  $('discard').addEventListener('click', () => step(() => api('POST', '/api/discard')));
  $('write').addEventListener('click', write);
  $('clock').addEventListener('click', async () => {
    const answer = await step(() => api('POST', '/api/clock', { time: localTime() }));
    if (answer) say('The device clock is set to ' + answer.clock + '.');
  });
  document.addEventListener('keydown', (e) => {
    if ((e.key === 'Delete' || e.key === 'Backspace') && selected.size && state.editor && !writing) {
      e.preventDefault();
      removeNumbers(state.files.filter((f) => selected.has(f.id)).map((f) => f.number));
    }
    if ((e.ctrlKey || e.metaKey) && e.key === 'z' && state.pending && state.editor && !writing) {
      e.preventDefault();
      step(() => api('POST', '/api/undo'));
    }
  });
  const drop = $('drop');
  const isFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  drop.addEventListener('dragover', (e) => {
    if (!isFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = state && state.editor && !writing ? 'copy' : 'none';
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    drop.classList.remove('over');
    if (!isFiles(e)) return;
    e.preventDefault();
    if (!state.editor || writing) { say(state.read_only || 'Wait until the write is done.', 'warn'); return; }
    addFiles(e.dataTransfer.files);
  });
  // A file dropped beside the drop area would otherwise replace the page with the file.
  window.addEventListener('dragover', (e) => { if (isFiles(e)) e.preventDefault(); });
  window.addEventListener('drop', (e) => { if (isFiles(e)) e.preventDefault(); });
  window.addEventListener('beforeunload', (e) => { if (state && state.pending) { e.preventDefault(); e.returnValue = ''; } });
  window.addEventListener('pagehide', () => navigator.sendBeacon('/api/release', windowId));
  refresh();
  setInterval(() => { if (!writing) refresh(); }, 2000);
}

setup();
