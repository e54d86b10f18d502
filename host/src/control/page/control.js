// The host's control page: shows the session the agent streams (pushed as server-sent events)
// and sends the host's decisions back, each as a POST that carries the page's token.

const token = document.querySelector('meta[name="vantrel-token"]').content;
const $ = (id) => document.getElementById(id);

let state = null;
let qrFor = null;
let noticeUntil = 0;  // a message about the host's own action stays a few seconds

function setStatus(text, kind = 'info') {
  const status = $('status');
  status.textContent = text;
  status.dataset.kind = kind;
}

function notice(text, kind) {
  setStatus(text, kind);
  noticeUntil = Date.now() + 6000;
}

async function act(path, body) {
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Vantrel-Token': token },
      body: JSON.stringify(body ?? {}),
      credentials: 'same-origin',
    });
    const reply = await response.json().catch(() => ({ ok: false, error: `HTTP ${response.status}` }));
    if (!reply.ok) notice(reply.error ?? 'The agent refused the request.', 'error');
    return reply.ok === true;
  } catch (error) {
    notice(`The agent did not answer: ${error.message}`, 'error');
    return false;
  }
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(text, action, className = '') {
  const node = element('button', className, text);
  node.type = 'button';
  node.dataset.action = action;
  return node;
}

function badge(text, on) {
  return element('span', `badge ${on === undefined ? '' : on ? 'on' : 'off'}`, text);
}

function clockTime(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function duration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

function shortId(id) {
  return id.slice(0, 8);
}

// Keeps one element per key, in order, so that focus and half-typed values survive updates.
function reconcile(list, items, keyOf, make, update) {
  const existing = new Map([...list.children].map((node) => [node.dataset.key, node]));
  let previous = null;
  for (const item of items) {
    const key = String(keyOf(item));
    let node = existing.get(key);
    if (!node) {
      node = make(item);
      node.dataset.key = key;
    }
    existing.delete(key);
    update(node, item);
    const next = previous ? previous.nextSibling : list.firstChild;
    if (next !== node) list.insertBefore(node, next);
    previous = node;
  }
  for (const node of existing.values()) node.remove();
}

function makeClient(client) {
  const card = element('li', 'card');
  card.dataset.clientId = client.id;
  const title = element('div', 'card-title');
  title.title = client.id;
  const meta = element('div', 'card-meta');
  const actions = element('div', 'card-actions');
  card.append(title, meta, actions);
  actions.addEventListener('click', (event) => {
    const target = event.target.closest('button');
    if (!target) return;
    const id = card.dataset.clientId;
    switch (target.dataset.action) {
      case 'input': act('/api/input', { client_id: id, allowed: target.dataset.allowed === 'true' }); break;
      case 'kick': act('/api/kick', { client_id: id }); break;
      case 'admit': act('/api/admit', { client_id: id, accept: true }); break;
      case 'refuse': act('/api/admit', { client_id: id, accept: false }); break;
      default: break;
    }
  });
  return card;
}

function updateClient(card, client) {
  card.classList.toggle('waiting', !client.admitted);
  const title = card.querySelector('.card-title');
  title.replaceChildren(element('span', '', `Client ${shortId(client.id)}`), document.createTextNode(' '),
    client.admitted ? badge(client.connected ? 'connected' : 'connecting', client.connected) : badge('waiting to be let in'));
  const meta = card.querySelector('.card-meta');
  const facts = [`since ${clockTime(client.since_ms)} (${duration(Date.now() - client.since_ms)})`];
  if (client.admitted) {
    facts.push(client.address ? `from ${client.address}` : 'address not known yet');
    facts.push(client.mode === 'media' ? 'media (video tracks)' : 'JPEG frames');
    facts.push(client.link_kbps === null ? 'link not measured' : `link ${(client.link_kbps / 1000).toFixed(1)} Mbit/s`);
    if (client.mode === 'jpeg') facts.push(`quality ${client.quality}`);
    facts.push(`${client.fps} fps`);
    facts.push(client.audio ? 'audio on' : 'audio off');
    facts.push(client.input_allowed ? 'may control' : 'view only');
  }
  meta.replaceChildren(...facts.map((fact) => element('span', '', fact)));
  const actions = card.querySelector('.card-actions');
  const wanted = client.admitted
    ? [client.input_allowed ? 'revoke' : 'grant', 'kick']
    : ['admit', 'refuse'];
  if (actions.dataset.shape !== wanted.join()) {
    const focused = document.activeElement?.closest('.card-actions') === actions;
    const made = wanted.map((what) => {
      switch (what) {
        case 'revoke': return Object.assign(button('Take control away', 'input', 'secondary'), { title: 'Their mouse and keys stop reaching your desktop' });
        case 'grant': return button('Give control back', 'input', 'secondary');
        case 'kick': return button('Remove', 'kick', 'danger');
        case 'admit': return button('Let in', 'admit');
        default: return button('Turn away', 'refuse', 'danger');
      }
    });
    actions.replaceChildren(...made);
    actions.dataset.shape = wanted.join();
    if (focused) made[0].focus();
  }
  const input = actions.querySelector('[data-action=input]');
  if (input) input.dataset.allowed = String(!client.input_allowed);
  for (const node of actions.querySelectorAll('button')) node.setAttribute('aria-label', `${node.textContent}: client ${shortId(client.id)}`);
}

function makeWindow(window) {
  const card = element('li', 'card');
  const row = element('div', 'window-row');
  const title = element('div', 'card-title');
  const select = document.createElement('select');
  select.dataset.action = 'access';
  for (const [value, label] of [['allow', 'allow'], ['observe', 'observe'], ['block', 'block']]) {
    const option = element('option', '', label);
    option.value = value;
    select.append(option);
  }
  select.addEventListener('change', () => act('/api/access', { app: card.dataset.app, access: select.value }));
  row.append(title, select);
  card.append(row, element('div', 'card-meta'));
  return card;
}

function updateWindow(card, window) {
  card.dataset.windowId = String(window.id);
  card.dataset.app = window.app;
  const title = card.querySelector('.card-title');
  title.textContent = window.title || '(untitled)';
  const select = card.querySelector('select');
  select.setAttribute('aria-label', `Access for ${window.app}: ${window.title}`);
  if (select.value !== window.access) select.value = window.access;
  const meta = card.querySelector('.card-meta');
  const parts = [element('span', '', window.app || '(no application name)'), badge(window.sent ? 'being sent' : 'not sent', window.sent)];
  if (window.input_window) parts.push(badge('takes remote input'));
  meta.replaceChildren(...parts);
}

function render(next) {
  state = next;
  $('session-id').textContent = state.session_id;
  $('password').textContent = state.password_set ? 'set (collaborators need it to join)' : 'none: anyone with the link may join';
  $('sharing').textContent = state.paused ? 'paused: nothing is captured or sent' : 'on';
  const link = $('viewer-link');
  if (link.value !== state.viewer_url) link.value = state.viewer_url;
  const qr = $('qr');
  if (state.viewer_url && qrFor !== state.viewer_url) {
    qrFor = state.viewer_url;
    qr.src = `/qr.svg?for=${encodeURIComponent(state.session_id)}`;
  }
  qr.hidden = !state.viewer_url;

  const pause = $('pause');
  pause.disabled = false;
  pause.textContent = state.paused ? 'Resume sharing' : 'Pause sharing';
  pause.setAttribute('aria-pressed', String(state.paused));
  $('ask').checked = state.ask_before_admitting;

  reconcile($('clients'), state.clients, (c) => c.id, makeClient, updateClient);
  $('clients-empty').hidden = state.clients.length > 0;
  reconcile($('windows'), state.windows, (w) => w.id, makeWindow, updateWindow);
  $('windows-empty').hidden = state.windows.length > 0;

  const unsaved = state.unsaved_apps;
  $('save').disabled = unsaved.length === 0;
  $('save-state').textContent = unsaved.length
    ? `Not saved yet: ${unsaved.join(', ')} (to ${state.config_file})`
    : `Saved rules are in ${state.config_file}`;

  const waiting = state.clients.filter((c) => !c.admitted).length;
  if (Date.now() < noticeUntil) return;
  if (state.paused) setStatus('Sharing is paused: viewers see “paused by the host”.', 'warn');
  else if (waiting) setStatus(`${waiting} waiting to be let in.`, 'warn');
  else setStatus(`Streaming to ${state.clients.length} ${state.clients.length === 1 ? 'person' : 'people'}.`, 'ok');
}

function connect() {
  const events = new EventSource('/api/events');
  events.addEventListener('state', (event) => render(JSON.parse(event.data)));
  events.addEventListener('error', () => {
    setStatus('Lost the connection to the agent; trying again…', 'error');
    $('pause').disabled = true;
  });
}

$('pause').addEventListener('click', () => act('/api/pause', { paused: !(state?.paused) }));
$('ask').addEventListener('change', (event) => act('/api/ask', { enabled: event.target.checked }));
$('save').addEventListener('click', async () => {
  if (await act('/api/save', {})) notice('Saved.', 'ok');
});
$('copy-link').addEventListener('click', async () => {
  const link = $('viewer-link');
  try {
    await navigator.clipboard.writeText(link.value);
  } catch {
    link.select();
    document.execCommand('copy');
  }
  notice('Viewer link copied.', 'ok');
});

connect();
