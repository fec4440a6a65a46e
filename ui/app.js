'use strict';
// Quillery's page: sidebar of accounts and folders, message list, reader.
// One script, no framework. Every text built into markup goes through esc().
// The pure helpers at the top run in Node as well (tests/ui); everything that
// touches the document starts only when a window is there (see the end).

// ---------------------------------------------------------------------------
// Constants and state
// ---------------------------------------------------------------------------

const PAGE = 50;
const STARRED = '\u0000starred';
const VIEW_DEFAULTS = { pane: 'right', nav: 'full', tint: 'color' };
const PREF_DEFAULTS = { markRead: 'open', images: 'ask', confirmDelete: 'no', interval: '2' };

const state = {
  accounts: [],
  folders: {},
  unread: {},
  account: null,
  folder: null,
  virtual: null,
  items: [],
  total: 0,
  searching: false,
  query: '',
  open: null,
  showImages: false,
  // Counters that tell a late answer from the current one, and pending timers.
  seq: { list: 0, open: 0 },
  chosenUid: null,
  timers: { toast: null, search: null },
};

// The maker's own mail service, as the backend's preset list gives it: its mail
// domains and the domain of its mail server. Filled by loadProviders().
const MAKER = { domains: [], serverDomain: '' };

let view = Object.assign({}, VIEW_DEFAULTS);
let prefs = Object.assign({}, PREF_DEFAULTS);
let trustedImages = [];
let PROVIDERS = [];

// ---------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, c => ESCAPES[c]);
}

function who(a) {
  if (!a) return '(unknown)';
  return a.name || a.email || '(unknown)';
}

function addr(a) {
  if (!a) return '';
  return a.name ? a.name + ' <' + a.email + '>' : (a.email || '');
}

// The short time of a list row, in the user's locale. The formatters are made once:
// making one per row costs more than the rest of the row.
const FORMATS = {};
function fmt(kind) {
  if (!FORMATS[kind]) {
    const opts = {
      time: { hour: '2-digit', minute: '2-digit' },
      day: { day: 'numeric', month: 'short' },
      year: { day: 'numeric', month: 'short', year: 'numeric' },
      full: { dateStyle: 'medium', timeStyle: 'short' },
    }[kind];
    FORMATS[kind] = new Intl.DateTimeFormat(undefined, opts);
  }
  return FORMATS[kind];
}

// The date of a time in seconds since 1970; null for none, for what is not a
// number, and for a time beyond what a date holds (8.64e15 ms either way), so that
// one odd row never stops a list from being drawn.
function dateOf(secs) {
  if (!secs) return null;
  const d = new Date(secs * 1000);
  return Number.isFinite(d.getTime()) ? d : null;
}

function when(secs, now) {
  const d = dateOf(secs);
  if (!d) return '';
  const n = now || new Date();
  if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate())
    return fmt('time').format(d);
  if (d.getFullYear() === n.getFullYear()) return fmt('day').format(d);
  return fmt('year').format(d);
}

function fullDate(secs) {
  const d = dateOf(secs);
  return d ? fmt('full').format(d) : '';
}

function size(bytes) {
  if (bytes > 1048576) return (bytes / 1048576).toFixed(1) + ' MB';
  return Math.max(1, Math.round(bytes / 1024)) + ' KB';
}

function domainOf(text) {
  if (text === null || text === undefined) return '';
  const s = String(text).toLowerCase();
  const at = s.lastIndexOf('@');
  return at < 0 ? s : s.slice(at + 1);
}

// Folder names come from the server in IMAP's modified UTF-7 ("Caf&AOk-" is
// "Café"). The page shows them decoded and always sends them as listed. A name
// that is not valid modified UTF-7 is shown as it stands.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,';
function decodeMailboxName(name) {
  const s = name === null || name === undefined ? '' : String(name);
  if (s.indexOf('&') < 0) return s;
  let out = '';
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c !== '&') { out += c; i++; continue; }
    const end = s.indexOf('-', i + 1);
    if (end < 0) return s;
    const run = s.slice(i + 1, end);
    i = end + 1;
    if (run === '') { out += '&'; continue; }
    let bits = 0, acc = 0;
    const units = [];
    for (const ch of run) {
      const v = B64.indexOf(ch);
      if (v < 0) return s;
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        units.push((acc >> bits) & 0xffff);
        acc &= (1 << bits) - 1;
      }
    }
    if (units.length === 0 || bits >= 6 || acc !== 0) return s;  // leftover bits must be zero padding
    for (let k = 0; k < units.length; k++) {
      const u = units[k];
      if (u >= 0xd800 && u <= 0xdbff) {
        const lo = units[k + 1];
        if (lo === undefined || lo < 0xdc00 || lo > 0xdfff) return s;
        k++;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        return s;
      }
      if (u >= 0x20 && u <= 0x7e) return s;  // printable ASCII is never encoded
    }
    out += String.fromCharCode.apply(null, units);
  }
  return out;
}

const ROLE_LABELS = {
  inbox: 'Inbox', sent: 'Sent', drafts: 'Drafts', trash: 'Trash', junk: 'Spam',
  archive: 'Archive', scheduled: 'Scheduled', snoozed: 'Snoozed',
};

function label(folder) {
  if (!folder) return '';
  const name = String(folder.name || '');
  const delim = folder.delimiter || '';
  if (ROLE_LABELS[folder.role] && (!delim || name.indexOf(delim) < 0)) return ROLE_LABELS[folder.role];
  const last = delim ? name.split(delim).pop() : name;
  return decodeMailboxName(last);
}

// A stored view or preference record laid over its defaults.
function readStored(text, defaults) {
  const out = Object.assign({}, defaults);
  if (typeof text !== 'string') return out;
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object' && !Array.isArray(v))
      for (const k of Object.keys(defaults)) if (typeof v[k] === 'string') out[k] = v[k];
  } catch (e) { /* not JSON: the defaults stand */ }
  return out;
}

function readTrusted(text) {
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v.filter(x => typeof x === 'string') : [];
  } catch (e) { return []; }
}

function initialsOf(account) {
  let words = String((account && account.name) || '').trim().split(/\s+/).filter(Boolean);
  if (words.length < 2) {
    const email = String((account && account.email) || '');
    const local = email.split('@')[0];
    words = local.replace(/([a-z])([A-Z])/g, '$1 $2').split(/[\s._+-]+/).filter(w => /[A-Za-z]/.test(w));
  }
  let out;
  if (words.length === 0) out = '?';
  else if (words.length === 1) out = Array.from(words[0]).slice(0, 2).join('');
  else if (words.length === 2) out = Array.from(words[0])[0] + Array.from(words[1])[0];
  else out = Array.from(words[0])[0] + Array.from(words[1])[0] + Array.from(words[words.length - 1])[0];
  return Array.from(out.toUpperCase()).slice(0, 3).join('');
}

function hueOf(email) {
  let hue = 7;
  for (const ch of String(email || '').toLowerCase()) hue = (hue * 31 + ch.charCodeAt(0)) % 360;
  return hue;
}

// The maker's service from the backend's preset list: the entry "ours" carries its
// mail domains and its incoming server, whose domain the grouping tests hosts against.
function makerFromProviders(list) {
  const ours = Array.isArray(list) ? list.find(p => p && p.id === 'ours') : null;
  if (!ours) return { domains: [], serverDomain: '' };
  const domains = (ours.domains || []).map(d => String(d).toLowerCase());
  const host = Array.isArray(ours.imap) ? String(ours.imap[0]).toLowerCase() : '';
  const dot = host.indexOf('.');
  const serverDomain = dot >= 0 && host.indexOf('.', dot + 1) >= 0 ? host.slice(dot + 1) : host;
  return { domains, serverDomain };
}

const SVG_MARK = (body, cls) =>
  '<svg class="brand-logo' + (cls ? ' ' + cls : '') + '" viewBox="0 0 24 24" aria-hidden="true">' + body + '</svg>';
const TILE = (colour, letter) => SVG_MARK('<rect width="24" height="24" rx="5" fill="' + colour + '"/>' +
  '<text x="12" y="17" text-anchor="middle" font-family="system-ui,sans-serif" font-weight="800" font-size="14" fill="#fff">' +
  letter + '</text>');
const OTHER_LOGO = SVG_MARK('<g fill="none" stroke="#111" stroke-width="1.8"><circle cx="12" cy="12" r="9"/>' +
  '<path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z"/></g>', 'mono');

function endsWithDomain(host, domain) {
  return !!domain && (host === domain || host.endsWith('.' + domain));
}

const SERVICES = [
  { id: 'fernwick', label: 'Fernwick',
    test: (h, d, m) => endsWithDomain(h, m.serverDomain) || m.domains.includes(d),
    mark: '<img class="brand-logo" src="logo.svg" alt="">' },
  { id: 'google', label: 'Google',
    test: h => h.endsWith('gmail.com') || h.includes('google'),
    mark: SVG_MARK('<path d="M21.6 12.2c0-.7-.1-1.4-.2-2H12v3.8h5.4a4.6 4.6 0 0 1-2 3v2.5h3.2c1.9-1.7 3-4.3 3-7.3z" fill="#4285F4"/>' +
      '<path d="M12 22c2.7 0 5-.9 6.6-2.4l-3.2-2.5c-.9.6-2 1-3.4 1-2.6 0-4.8-1.8-5.6-4.1H3.1v2.6A10 10 0 0 0 12 22z" fill="#34A853"/>' +
      '<path d="M6.4 14c-.2-.6-.3-1.3-.3-2s.1-1.4.3-2V7.4H3.1a10 10 0 0 0 0 9.2L6.4 14z" fill="#FBBC05"/>' +
      '<path d="M12 6c1.5 0 2.8.5 3.8 1.5l2.9-2.9A10 10 0 0 0 3.1 7.4L6.4 10C7.2 7.7 9.4 6 12 6z" fill="#EA4335"/>') },
  { id: 'microsoft', label: 'Microsoft',
    test: h => ['office365', 'outlook', 'hotmail', 'live.com'].some(x => h.includes(x)),
    mark: SVG_MARK('<rect x="2" y="2" width="9.5" height="9.5" fill="#F25022"/><rect x="12.5" y="2" width="9.5" height="9.5" fill="#7FBA00"/>' +
      '<rect x="2" y="12.5" width="9.5" height="9.5" fill="#00A4EF"/><rect x="12.5" y="12.5" width="9.5" height="9.5" fill="#FFB900"/>') },
  { id: 'apple', label: 'Apple iCloud',
    test: h => h.includes('me.com') || h.includes('icloud'),
    mark: SVG_MARK('<path fill="#111" d="M16.4 12.6c0-2.4 2-3.5 2-3.6a4.3 4.3 0 0 0-3.4-1.8c-1.4-.1-2.8.9-3.5.9s-1.8-.9-3-.8A4.5 4.5 0 0 0 4.7 9.6c-1.6 2.8-.4 6.9 1.2 9.1.8 1.1 1.6 2.3 2.8 2.3s1.5-.7 2.9-.7 1.7.7 2.9.7 2-1.1 2.7-2.2a9.6 9.6 0 0 0 1.2-2.5 3.9 3.9 0 0 1-2-3.7zM14.1 5.6A3.9 3.9 0 0 0 15 2.8a4 4 0 0 0-2.6 1.3 3.7 3.7 0 0 0-.9 2.7 3.3 3.3 0 0 0 2.6-1.2z"/>', 'mono') },
  { id: 'yahoo', label: 'Yahoo', test: h => h.includes('yahoo'), mark: TILE('#6001d2', 'Y!') },
  { id: 'proton', label: 'Proton',
    test: (h, d) => d.includes('proton') || d.includes('pm.me') || h === '127.0.0.1',
    mark: TILE('#6d4aff', 'P') },
  { id: 'zoho', label: 'Zoho', test: h => h.includes('zoho'), mark: TILE('#e42527', 'Z') },
];

function serviceOf(account, maker) {
  const m = maker || MAKER;
  const h = String((account && account.imap_host) || '').toLowerCase();
  const d = domainOf(account && account.email);
  for (const s of SERVICES) if (s.test(h, d, m)) return s;
  return { id: 'other:' + d, label: d, mark: OTHER_LOGO, other: true };
}

// Accounts grouped by service: groups in table order, other domains after them by
// label; accounts keep their order within a group.
function groupAccounts(accounts, maker) {
  const groups = new Map();
  for (const a of accounts || []) {
    const s = serviceOf(a, maker);
    if (!groups.has(s.id)) groups.set(s.id, { service: s, accounts: [] });
    groups.get(s.id).accounts.push(a);
  }
  const rank = s => { const i = SERVICES.findIndex(x => x.id === s.id); return i < 0 ? 99 : i; };
  return Array.from(groups.values()).sort((x, y) =>
    rank(x.service) - rank(y.service) || x.service.label.localeCompare(y.service.label));
}

// The sidebar rows of one account, in order: its folders as listed, a Starred row
// right after every inbox, and a New folder row last unless the list failed or
// the account reads over POP3.
function folderRows(folders, protocol) {
  const rows = [];
  const list = Array.isArray(folders) ? folders : [];
  list.forEach((folder, index) => {
    rows.push({ kind: 'folder', folder, index });
    if (folder.role === 'inbox') rows.push({ kind: 'starred' });
  });
  if (!(folders && folders.error) && protocol !== 'pop3') rows.push({ kind: 'new' });
  return rows;
}

// The markup of one message row. ctx: { sentLike, role, openUid }.
function rowHtml(m, ctx) {
  let party;
  if (ctx.sentLike || ctx.role === 'scheduled') {
    const to = Array.isArray(m.to) ? m.to : [];
    party = 'To: ' + (to.length ? to.map(who).join(', ') : '—');
  } else {
    party = who(m.from);
  }
  let time = '<span class="when">' + esc(when(m.date)) + '</span>';
  if (ctx.role === 'scheduled' && m.send_at)
    time = '<span class="when sched" title="' + esc('Sends ' + fullDate(m.send_at)) + '">' + esc('⏰ ' + when(m.send_at)) + '</span>';
  else if (ctx.role === 'snoozed' && m.snoozed_until)
    time = '<span class="when sched" title="' + esc('Back ' + fullDate(m.snoozed_until)) + '">' + esc('⏰ ' + when(m.snoozed_until)) + '</span>';
  const cls = [];
  if (!m.seen) cls.push('unread');
  if (ctx.openUid !== undefined && ctx.openUid !== null && m.uid === ctx.openUid) cls.push('active');
  return '<li draggable="true" data-uid="' + esc(m.uid) + '"' + (cls.length ? ' class="' + cls.join(' ') + '"' : '') + '>' +
    '<div class="top"><span class="who">' + esc(party) + '</span>' + (m.flagged ? '<span class="flag">★</span>' : '') + time + '</div>' +
    '<div class="subj">' + (m.answered ? '↩ ' : '') + esc(m.subject) + '</div></li>';
}

function placeholderHtml(text) {
  return '<li class="placeholder">' + esc(text) + '</li>';
}

// ---- Message actions, account form and dialogs: pure helpers ----

// A confirmation armed by a first click is satisfied only by a later, separate
// click: the second click of a double-click comes within this many ms.
const CONFIRM_GAP_MS = 500;
function confirmReady(armedAt, now) {
  return typeof armedAt === 'number' && armedAt > 0 && now - armedAt >= CONFIRM_GAP_MS;
}

// Scheduled and Snoozed are filled only by the program itself: a message moved
// there by hand would be sent at once, or never woken.
function isMoveTarget(folder) {
  return !!folder && folder.role !== 'scheduled' && folder.role !== 'snoozed';
}

// The folders a message of the folder `shown` can be moved to, in list order.
function moveTargets(folders, shown) {
  return (Array.isArray(folders) ? folders : []).filter(f => f.name !== shown && isMoveTarget(f));
}

// IMAP's modified UTF-7 from text: printable ASCII stands for itself ("&" as
// "&-"), every other run becomes "&", its UTF-16 units in base64 (with "," for
// "/", no padding) and "-".
function encodeMailboxName(text) {
  const s = text === null || text === undefined ? '' : String(text);
  let out = '';
  let run = [];
  const flush = () => {
    if (!run.length) return;
    let bits = 0, acc = 0, b = '';
    for (const u of run) {
      acc = (acc << 16) | u;
      bits += 16;
      while (bits >= 6) { bits -= 6; b += B64[(acc >> bits) & 63]; }
      acc &= (1 << bits) - 1;
    }
    if (bits > 0) b += B64[(acc << (6 - bits)) & 63];
    out += '&' + b + '-';
    run = [];
  };
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x20 && c <= 0x7e) {
      flush();
      out += c === 0x26 ? '&-' : s[i];
    } else {
      run.push(c);
    }
  }
  flush();
  return out;
}

// The full name a rename sends as `to`: the parent path decoded (the command
// encodes what it is given), the delimiter, and the name the user typed.
function renamedName(folder, typed) {
  const name = String((folder && folder.name) || '');
  const delim = (folder && folder.delimiter) || '';
  const at = delim ? name.lastIndexOf(delim) : -1;
  const parent = at >= 0 ? decodeMailboxName(name.slice(0, at)) : '';
  return at >= 0 ? parent + delim + typed : typed;
}

// Whether the Folders panel shows a folder's full name beside its label.
function showsFullName(folder) {
  return decodeMailboxName(folder && folder.name) !== label(folder);
}

// The standard port of a security choice.
function standardPort(kind, security, protocol) {
  if (kind === 'smtp') return security === 'tls' ? 465 : 587;
  if (protocol === 'pop3') return security === 'tls' ? 995 : 110;
  return security === 'tls' ? 993 : 143;
}

// The account as save_account reads it, from the form's values: ports as numbers,
// the box as a boolean, a new account's id as null.
function accountInput(v, id) {
  return {
    id: id || null,
    name: String(v.name || ''), email: String(v.email || ''), username: String(v.username || ''),
    protocol: v.protocol === 'pop3' ? 'pop3' : 'imap',
    imap_host: String(v.imap_host || ''), imap_port: Number(v.imap_port),
    incoming_security: v.incoming_security === 'starttls' ? 'starttls' : 'tls',
    smtp_host: String(v.smtp_host || ''), smtp_port: Number(v.smtp_port),
    smtp_security: v.smtp_security === 'tls' ? 'tls' : 'starttls',
    accept_invalid_certs: !!v.accept_invalid_certs,
    signature: String(v.signature || ''),
  };
}

const APPLE_DOMAINS = ['icloud.com', 'me.com', 'mac.com'];
const ICLOUD_HINT = 'iCloud Mail signs in with your @icloud.com address (Settings > your name > iCloud > ' +
  'iCloud Mail on an iPhone), not an Apple ID that is a Gmail or other address. ';

// The note under the provider choice after a settings guess.
function guessNote(g, email) {
  let note = String((g && g.note) || '');
  if (g && g.pop3_available === false && g.supported) note += (note ? ' ' : '') + 'This provider offers IMAP only.';
  if (g && g.provider === 'icloud') {
    const e = String(email || '').trim().toLowerCase();
    if (!APPLE_DOMAINS.some(d => e.endsWith('@' + d))) note = ICLOUD_HINT + note;
  }
  return note;
}

// "a", "a and b", "a, b and c".
function listText(items) {
  const list = Array.from(items || []);
  if (list.length < 2) return list.join('');
  return list.slice(0, -1).join(', ') + ' and ' + list[list.length - 1];
}

// An error text without the "Error: " a thrown Error's text begins with.
function withoutErrorPrefix(text) {
  const s = String(text);
  return s.startsWith('Error: ') ? s.slice(7) : s;
}

// ---------------------------------------------------------------------------
// Page functions (need the document)
// ---------------------------------------------------------------------------

const $ = id => document.getElementById(id);

function invoke(cmd, args) {
  const shell = window.__QUILLERY__;
  if (!shell || !shell.core) return Promise.reject('the command bridge is not available');
  return shell.core.invoke(cmd, args);
}

// A failure value as the one line of text the backend gave.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function openUrl(url) {
  return invoke('plugin:opener|open_url', { url }).catch(e => toast(errText(e)));
}

function toast(text, ms) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(state.timers.toast);
  state.timers.toast = setTimeout(() => { t.hidden = true; }, ms || 3500);
}

function folderOf(accountId, role) {
  const list = state.folders[accountId] || [];
  return list.find(f => f.role === role) || null;
}

function accountById(id) {
  return state.accounts.find(a => a.id === id) || null;
}

function storeWrite(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* ignored */ }
}
function storeRead(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

function applyView() {
  const app = $('app');
  const reading = app.classList.contains('reading');
  const cls = ['pane-' + view.pane, 'nav-' + view.nav];
  if (view.tint === 'plain') cls.push('plain');
  if (reading) cls.push('reading');
  app.className = cls.join(' ');
  for (const key of ['pane', 'nav', 'tint']) {
    const radio = document.querySelector('#view-menu input[name="' + key + '"][value="' + CSS.escape(view[key]) + '"]');
    if (radio) radio.checked = true;
    const select = document.querySelector('select[data-view="' + key + '"]');
    if (select) select.value = view[key];
  }
  storeWrite('view', view);
}

function savePrefs() {
  storeWrite('prefs', prefs);
  startPolling();
}

// Parts of the page that arrive later answer plainly instead of doing nothing.
function notYet(what) { toast(what + ' is not available yet'); }
function openCompose() { notYet('Writing mail'); }
function composeTo() { notYet('Writing mail'); }
function act(name) { if (state.open) notYet('This action (' + name + ')'); }
function startPolling() { /* the new-mail poll arrives with the timers */ }

// ---------------------------------------------------------------------------
// Providers and accounts
// ---------------------------------------------------------------------------

function loadProviders() {
  return invoke('providers').then(list => {
    PROVIDERS = Array.isArray(list) ? list : [];
    const m = makerFromProviders(PROVIDERS);
    MAKER.domains = m.domains;
    MAKER.serverDomain = m.serverDomain;
    $('our-domains').textContent = MAKER.domains.length ? MAKER.domains.join(', ') + ', ' : '';
    fillProviderChoice(PROVIDERS);
    renderSidebar();
  });
}

function loadAccounts() {
  return invoke('list_accounts').then(accounts => {
    state.accounts = Array.isArray(accounts) ? accounts : [];
    const any = state.accounts.length > 0;
    $('compose-btn').disabled = !any;
    $('welcome').hidden = any;
    renderSidebar();
    return Promise.all(state.accounts.map(a => loadFolders(a.id)));
  }).then(() => {
    if (state.account === null && state.accounts.length) {
      const first = state.accounts[0];
      const f = folderOf(first.id, 'inbox') || (state.folders[first.id] || [])[0];
      if (f) selectFolder(first.id, f.name);
    }
  });
}

function loadFolders(id) {
  return invoke('folders', { account: id }).then(list => {
    state.folders[id] = Array.isArray(list) ? list : [];
  }, e => {
    const empty = [];
    empty.error = errText(e);
    state.folders[id] = empty;
  }).then(() => {
    renderSidebar();
    refreshUnread(id);
  });
}

async function refreshUnread(id) {
  const list = (state.folders[id] || []).filter(f => f.role === 'inbox' || f.role === 'junk');
  for (const f of list) {
    try {
      const n = await invoke('unread', { account: id, folder: f.name });
      state.unread[id + '|' + f.name] = n;
    } catch (e) { /* keeps the last count */ }
  }
  renderSidebar();
}

// ---------------------------------------------------------------------------
// Sidebar
// ---------------------------------------------------------------------------

const ICON_PATHS = {
  inbox: '<path d="M4 13l2.5-8h11L20 13v6H4z"/><path d="M4 13h5l1 2h4l1-2h5"/>',
  sent: '<path d="M21 3L10 14"/><path d="M21 3l-7 18-4-7-7-4z"/>',
  drafts: '<path d="M14 3H6v18h12V7z"/><path d="M14 3v4h4"/><path d="M9 17l1-3 5-5 2 2-5 5z"/>',
  scheduled: '<circle cx="11" cy="13" r="7"/><path d="M11 9v4l2 2"/><path d="M16 4h5v5M21 4l-5 5"/>',
  snoozed: '<circle cx="12" cy="13" r="7"/><path d="M12 10v3l2 2M5 4L2 7M19 4l3 3"/>',
  trash: '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>',
  junk: '<path d="M12 3L2 20h20z"/><path d="M12 10v4M12 17v.5"/>',
  archive: '<rect x="3" y="4" width="18" height="5" rx="1"/><path d="M5 9v11h14V9M10 13h4"/>',
  folder: '<path d="M3 6h6l2 2h10v11H3z"/>',
  starred: '<path d="M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.3L12 17.5 6.5 20.4l1-6.3L3 9.7l6.2-.9z"/>',
  newFolder: '<path d="M3 6h6l2 2h10v11H3z"/><path d="M12 11v5M9.5 13.5h5"/>',
};
const ico = body => '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true">' + body + '</svg>';
function folderIcon(role) { return ico(ICON_PATHS[role] || ICON_PATHS.folder); }

function renderSidebar() {
  const box = $('accounts');
  let html = '';
  for (const g of groupAccounts(state.accounts, MAKER)) {
    html += '<div class="service-head" title="' + esc(g.service.label) + '"><span class="service-logo">' + g.service.mark +
      '</span><span class="txt">' + esc(g.service.label) + '</span></div>';
    for (const a of g.accounts) html += accountHtml(a, g.service);
  }
  box.innerHTML = html;
}

function accountHtml(a, service) {
  const tip = a.name ? a.name + ' · ' + a.email : a.email;
  const initials = initialsOf(a);
  const shown = a.name || String(a.email || '').split('@')[0];
  const folders = state.folders[a.id];
  const id = esc(a.id);
  let h = '<div class="acct" data-account="' + id + '">' +
    '<div class="acct-head" title="' + esc(tip) + '">' +
    '<span class="avatar' + (initials.length > 2 ? ' three' : '') + '" data-role="avatar" style="background: hsl(' +
    hueOf(a.email) + ' 60% 74%)">' + esc(initials) + '<span class="badge">' + service.mark + '</span></span>' +
    '<span class="aname"><span class="who">' + esc(shown) + '</span><span class="addr">' + esc(a.email) + '</span></span>' +
    '<button type="button" data-role="acct-settings" title="Account settings">⚙</button></div>';
  if (folders && folders.error) h += '<div class="acct-error">' + esc(folders.error) + '</div>';
  if (folders) {
    for (const row of folderRows(folders, a.protocol)) {
      if (row.kind === 'folder') {
        const f = row.folder;
        const cls = ['folder'];
        if (!f.role && f.delimiter && f.name.indexOf(f.delimiter) >= 0) cls.push('sub');
        if (a.id === state.account && f.name === state.folder && state.virtual !== 'starred') cls.push('active');
        const n = state.unread[a.id + '|' + f.name];
        const text = label(f);
        h += '<div class="' + cls.join(' ') + '" data-i="' + row.index + '" title="' + esc(text) + '">' + folderIcon(f.role) +
          '<span class="fname">' + esc(text) + '</span>' + (n ? '<span class="count">' + esc(n) + '</span>' : '') +
          (f.role ? '' : '<span class="ftools"><button type="button" data-role="rename" title="Rename folder">✎</button>' +
            '<button type="button" data-role="delete" title="Delete folder">🗑</button></span>') + '</div>';
      } else if (row.kind === 'starred') {
        const active = a.id === state.account && state.virtual === 'starred';
        h += '<div class="folder' + (active ? ' active' : '') + '" data-role="starred" title="Starred">' + folderIcon('starred') +
          '<span class="fname">Starred</span></div>';
      } else {
        h += '<div class="folder new-folder-row" data-role="new-folder" title="New folder">' + ico(ICON_PATHS.newFolder) +
          '<span class="fname">New folder</span></div>';
      }
    }
  }
  return h + '</div>';
}

// What a sidebar event points at: the account and, for a folder row, the Folder.
function sidebarTarget(e) {
  const acct = e.target.closest('.acct');
  if (!acct) return null;
  const id = acct.dataset.account;
  const row = e.target.closest('.folder');
  const folder = row && row.dataset.i !== undefined ? (state.folders[id] || [])[Number(row.dataset.i)] : null;
  return { id, row, folder, el: e.target };
}

function acceptsDrop(t) {
  return t && t.folder && t.id === state.account && t.folder.name !== state.folder && isMoveTarget(t.folder);
}

function wireSidebar() {
  const box = $('accounts');
  box.addEventListener('click', e => {
    const t = sidebarTarget(e);
    if (!t) return;
    const role = e.target.closest('[data-role]');
    const r = role ? role.dataset.role : '';
    if (r === 'acct-settings') return openAccountForm(accountById(t.id));
    if (r === 'avatar') { if (view.nav === 'icons') openAccountForm(accountById(t.id)); return; }
    if (r === 'rename') { e.stopPropagation(); return openFolderDialog(t.id, t.folder); }
    if (r === 'delete') { e.stopPropagation(); return deleteFolder(t.id, t.folder, null); }
    if (r === 'starred') return selectFolder(t.id, STARRED);
    if (r === 'new-folder') return openFolderDialog(t.id);
    if (t.folder) selectFolder(t.id, t.folder.name);
  });
  box.addEventListener('contextmenu', e => {
    const t = sidebarTarget(e);
    if (t && t.folder) folderMenu(e, t.id, t.folder);
  });
  box.addEventListener('dragover', e => {
    const t = sidebarTarget(e);
    if (!acceptsDrop(t)) return;
    e.preventDefault();
    t.row.classList.add('drop');
  });
  box.addEventListener('dragleave', e => {
    const row = e.target.closest('.folder');
    if (row && !row.contains(e.relatedTarget)) row.classList.remove('drop');
  });
  box.addEventListener('drop', e => {
    const t = sidebarTarget(e);
    if (!acceptsDrop(t)) return;
    e.preventDefault();
    t.row.classList.remove('drop');
    const uid = Number(e.dataTransfer.getData('text/uid'));
    if (uid) moveUid(uid, t.folder.name);
  });
}

function folderMenu(e, id, folder) {
  e.preventDefault();
  const items = [['New folder', () => openFolderDialog(id)]];
  if (!folder.role) {
    items.push(['Rename', () => openFolderDialog(id, folder)]);
    items.push(['Delete folder', () => deleteFolder(id, folder, null), 'danger']);
  }
  items.push(['Mark all as read', () => markAllRead(id, folder)]);
  const menu = $('ctx-menu');
  menu.replaceChildren();
  for (const [text, run, cls] of items) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    if (cls) b.className = cls;
    b.addEventListener('click', () => { menu.hidden = true; run(); });
    menu.appendChild(b);
  }
  menu.style.left = e.clientX + 'px';
  menu.style.top = e.clientY + 'px';
  menu.hidden = false;
  // Keep the menu inside the window.
  const r = menu.getBoundingClientRect();
  if (r.bottom > window.innerHeight) menu.style.top = Math.max(0, window.innerHeight - r.height - 4) + 'px';
  if (r.right > window.innerWidth) menu.style.left = Math.max(0, window.innerWidth - r.width - 4) + 'px';
}

async function markAllRead(id, folder) {
  try {
    const page = await invoke('messages', { account: id, folder: folder.name, before: 0, limit: 200 });
    for (const m of page.items || []) {
      if (!m.seen) await invoke('set_flag', { account: id, folder: folder.name, uid: m.uid, flag: 'seen', on: true });
    }
    if (state.account === id && state.folder === folder.name) for (const m of state.items) m.seen = true;
    renderList();
    refreshUnread(id);
    toast('Marked as read');
  } catch (e) {
    toast(errText(e));
  }
}

// ---------------------------------------------------------------------------
// Message list
// ---------------------------------------------------------------------------

// Bumped by every selection, load and search: an answer for an older one is dropped.

function currentRole() {
  if (state.virtual === 'starred') return 'starred';
  const f = (state.folders[state.account] || []).find(x => x.name === state.folder);
  return f && f.role ? f.role : '';
}

// The view the list shows: account, folder or virtual view, and search. An
// answer asked for one view is used only while viewKey() still gives the same.
function viewKey() {
  return JSON.stringify([state.account, state.virtual, state.folder, state.searching ? state.query : null]);
}

function selectFolder(id, folder) {
  state.account = id;
  state.virtual = folder === STARRED ? 'starred' : null;
  if (folder === STARRED) {
    const inbox = folderOf(id, 'inbox');
    state.folder = inbox ? inbox.name : 'INBOX';
  } else {
    state.folder = folder;
  }
  state.searching = false;
  state.query = '';
  $('search').value = '';
  clearTimeout(state.timers.search);
  closeReader();
  renderSidebar();
  const acct = accountById(id);
  let title;
  if (state.virtual === 'starred') {
    title = 'Starred';
  } else {
    const f = (state.folders[id] || []).find(x => x.name === folder) || { name: folder, role: '', delimiter: '/' };
    title = label(f);
  }
  $('list-title').textContent = title + ' · ' + (acct ? acct.email : '');
  return loadMessages(true).then(() => renderMoveMenu());
}

function loadMessages(reset) {
  const seq = ++state.seq.list;
  const list = $('messages');
  if (reset) {
    state.items = [];
    list.innerHTML = placeholderHtml('Loading…');
    $('more-btn').hidden = true;
  }
  const call = state.virtual === 'starred'
    ? invoke('starred', { account: state.account })
    : invoke('messages', { account: state.account, folder: state.folder, before: state.items.length, limit: PAGE });
  return call.then(answer => {
    if (seq !== state.seq.list) return;
    if (state.virtual === 'starred') {
      state.items = Array.isArray(answer.items) ? answer.items : [];
      state.total = state.items.length;
    } else {
      state.total = answer.total;
      const items = Array.isArray(answer.items) ? answer.items : [];
      const shown = list.querySelectorAll('li[data-uid]').length;
      if (!reset && shown > 0 && shown === state.items.length && items.length) {
        // An older page under rows already drawn: only the new rows are built and
        // laid out, so a long list does not stall the page on every page.
        state.items = state.items.concat(items);
        const ctx = listContext();
        list.insertAdjacentHTML('beforeend', items.map(m => rowHtml(m, ctx)).join(''));
        $('more-btn').hidden = state.searching || state.items.length >= state.total;
        return;
      }
      state.items = reset ? items : state.items.concat(items);
    }
    renderList();
  }, e => {
    if (seq !== state.seq.list) return;
    list.innerHTML = placeholderHtml(errText(e));
    $('more-btn').hidden = true;
  });
}

// What every row of the list shown depends on.
function listContext() {
  const f = (state.folders[state.account] || []).find(x => x.name === state.folder);
  return {
    sentLike: !!f && (f.role === 'sent' || f.role === 'drafts'),
    role: currentRole(),
    openUid: chosen(),
  };
}

function renderList() {
  const list = $('messages');
  if (!state.items.length) {
    list.innerHTML = placeholderHtml(state.searching ? 'Nothing found' : 'No messages');
  } else {
    const ctx = listContext();
    let html = '';
    for (const m of state.items) html += rowHtml(m, ctx);
    list.innerHTML = html;
  }
  $('more-btn').hidden = state.searching || state.items.length >= state.total;
}

function onSearchInput() {
  clearTimeout(state.timers.search);
  const text = $('search').value.trim();
  state.timers.search = setTimeout(() => runSearch(text), 400);
}

function runSearch(text) {
  if (state.account === null) return;
  if (!text) return refresh();
  state.searching = true;
  state.query = text;
  const seq = ++state.seq.list;
  return invoke('search', { account: state.account, folder: state.folder, query: text }).then(items => {
    if (seq !== state.seq.list) return;
    state.items = Array.isArray(items) ? items : [];
    renderList();
  }, e => {
    if (seq === state.seq.list) toast(errText(e));
  });
}

function refresh() {
  if (state.account === null) return;
  return selectFolder(state.account, state.virtual === 'starred' ? STARRED : state.folder);
}

function wireList() {
  const list = $('messages');
  list.addEventListener('click', e => {
    const li = e.target.closest('li[data-uid]');
    if (li) openMessage(Number(li.dataset.uid));
  });
  list.addEventListener('dragstart', e => {
    const li = e.target.closest('li[data-uid]');
    if (!li) return;
    e.dataTransfer.setData('text/uid', String(li.dataset.uid));
    e.dataTransfer.effectAllowed = 'move';
    li.classList.add('dragging');
  });
  list.addEventListener('dragend', e => {
    const li = e.target.closest('li[data-uid]');
    if (li) li.classList.remove('dragging');
  });
  $('search').addEventListener('input', onSearchInput);
}

// ---------------------------------------------------------------------------
// Reader (opening a message) and moving messages
// ---------------------------------------------------------------------------

// state.chosenUid is the message the user chose last: the keys move on from it
// at once, while its answer may still be on the way (state.open changes only
// when it arrives).

function chosen() {
  return state.chosenUid !== null ? state.chosenUid : (state.open ? state.open.uid : null);
}

function closeReader() {
  state.chosenUid = null;
  ++state.seq.open;
  state.open = null;
  $('reader-msg').hidden = true;
  $('reader-empty').hidden = false;
  $('app').classList.remove('reading');
}

function markActive(uid) {
  for (const li of $('messages').querySelectorAll('li[data-uid]'))
    li.classList.toggle('active', Number(li.dataset.uid) === uid);
}

function openMessage(uid) {
  state.showImages = false;
  state.chosenUid = uid;
  markActive(uid);
  const markRead = prefs.markRead === 'open';
  const account = state.account;
  const seq = ++state.seq.open;
  return invoke('open_message', { account, folder: state.folder, uid, markRead }).then(msg => {
    if (seq !== state.seq.open || account !== state.account) return;
    state.open = msg;
    state.showImages = prefs.images === 'always';
    const s = state.items.find(x => x.uid === uid);
    if (markRead && s && !s.seen) {
      s.seen = true;
      renderList();
      refreshUnread(account);
    }
    renderReader();
  }, e => toast(errText(e)));
}

function messageDocument(msg, showImages) {
  const images = showImages ? 'data: https: http:' : 'data:';
  return '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src ' + images +
    '; style-src \'unsafe-inline\'; font-src data:">' +
    '<base target="_blank"><style>body{font:14px/1.5 system-ui,-apple-system,"Segoe UI",Ubuntu,sans-serif;' +
    'margin:16px;color:#1c2430;overflow-wrap:anywhere}img{max-width:100%;height:auto}' +
    'blockquote{border-left:3px solid #ccd;margin-left:4px;padding-left:10px;color:#556}</style></head><body>' +
    (msg.html || '') + '</body></html>';
}

// A link clicked in the message. The frame shares no origin with the page (no
// script there can reach the page or its bridge), so the page cannot listen to
// its clicks: the link opens a new window, which the shell refuses, handing the
// address to the page as the event "quillery-link".
function followLink(href) {
  if (href.startsWith('mailto:')) {
    const end = href.indexOf('?');
    let to;
    try { to = decodeURIComponent(href.slice(7, end < 0 ? href.length : end)); } catch (e) { return; }
    composeTo(to);
  } else if (/^https?:/i.test(href)) {
    openUrl(href);
  }
}

function renderReader() {
  const msg = state.open;
  if (!msg) return closeReader();
  $('reader-empty').hidden = true;
  $('reader-msg').hidden = false;
  $('app').classList.add('reading');
  $('r-subject').textContent = msg.subject || '';
  const from = msg.from || {};
  $('r-from').textContent = from.name || from.email || '';
  $('r-from-email').textContent = from.name ? '<' + from.email + '>' : '';
  let to = 'To: ' + (msg.to || []).map(addr).join(', ');
  if (msg.cc && msg.cc.length) to += ' · Cc: ' + msg.cc.map(addr).join(', ');
  $('r-to').textContent = to;
  $('r-date').textContent = fullDate(msg.date);
  $('remote-banner').hidden = !(msg.has_remote_images && !state.showImages);
  $('r-body').srcdoc = messageDocument(msg, state.showImages);
}

function renderMoveMenu() {
  const sel = $('move-to');
  while (sel.options.length > 1) sel.remove(1);
  for (const f of moveTargets(state.folders[state.account], state.folder)) {
    const o = document.createElement('option');
    o.value = f.name;
    o.textContent = label(f);
    sel.appendChild(o);
  }
}

// Moves one message of the folder shown (a row dropped onto a folder).
function moveUid(uid, target) {
  return moveTo({ account: state.account, folder: state.folder, uid, key: viewKey() }, target);
}

// Moves the open message, as the toolbar does: nothing while it is still opening.
function moveOpen(target) {
  const t = actionTarget();
  if (t) return withToolbar(() => moveTo(t, target));
}

function afterRemoval(uid) {
  const i = state.items.findIndex(x => x.uid === uid);
  if (i >= 0) state.items.splice(i, 1);
  state.total = Math.max(0, state.total - 1);
  renderList();
  const next = i >= 0 && state.items.length ? state.items[Math.min(i, state.items.length - 1)] : null;
  if (next) openMessage(next.uid);
  else closeReader();
  refreshUnread(state.account);
}

// ---------------------------------------------------------------------------
// Keys, page-wide clicks and the start
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Actions: what every control does, by name
// ---------------------------------------------------------------------------

// A control names its action in data-act; one delegated listener runs it, and
// the key map names the same actions, so a key and its button always do the
// same thing. An action gets the event and the element that carried data-act.
const ACTIONS = {
  refresh: () => refresh(),
  compose: () => openCompose(),
  'add-account': () => openAccountForm(null),
  settings: () => openSettings(),
  more: () => loadMessages(false),
  back: () => backToList(),
  next: () => step(1),
  previous: () => step(-1),
  'nav-switch': () => {
    view.nav = view.nav === 'icons' ? 'full' : 'icons';
    applyView();
  },
  'view-menu': e => {
    e.stopImmediatePropagation();
    $('view-menu').hidden = !$('view-menu').hidden;
  },
};
for (const name of ['reply', 'replyall', 'forward', 'archive', 'junk', 'delete', 'unread', 'flag', 'snooze',
  'unsnooze', 'sendnow', 'unschedule'])
  ACTIONS[name] = () => act(name);

// Keys of the main window (not while a dialog is open or the user types).
const KEYS = {
  F5: 'refresh',
  Escape: 'back',
  Delete: 'delete',
  r: 'reply',
  n: 'compose',
  ArrowDown: 'next',
  ArrowUp: 'previous',
};

function runAction(name, e, el) {
  const action = ACTIONS[name];
  if (action) action(e, el);
}

function backToList() {
  if (!state.open && state.chosenUid === null) return;
  closeReader();
  for (const li of $('messages').querySelectorAll('li.active')) li.classList.remove('active');
}

// Opens the message `delta` rows below (or above) the one chosen last.
function step(delta) {
  if (!state.items.length) return;
  const current = chosen();
  const i = current === null ? -1 : state.items.findIndex(x => x.uid === current);
  const j = Math.min(state.items.length - 1, Math.max(0, i + delta));
  openMessage(state.items[j].uid);
  const li = $('messages').querySelector('li[data-uid="' + state.items[j].uid + '"]');
  if (li) li.scrollIntoView({ block: 'nearest' });
}

function onKey(e) {
  if (document.querySelector('dialog[open]')) return;
  const t = e.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const name = KEYS[e.key];
  if (!name) return;
  e.preventDefault();
  runAction(name, e, null);
}

// ---- Message actions ----
// Each action takes the account, folder and message when it starts and never
// reads them again. While the message chosen last is still opening (the
// highlight has moved on but the reader still shows the previous one) the
// actions do nothing, so they never act on a message the user has left. While a
// toolbar call runs the toolbar is disabled (state.acting): one click, one action.

state.acting = false;
state.deleteArmed = null;

function messageOpening() {
  if (state.opening) return true;
  return state.chosenUid !== null && (!state.open || state.open.uid !== state.chosenUid);
}

// The open message as an action's target, or null when no action may run now.
function actionTarget() {
  if (!state.open || state.acting || messageOpening()) return null;
  return { account: state.account, folder: state.folder, uid: state.open.uid, key: viewKey() };
}

function setToolbarBusy(busy) {
  state.acting = busy;
  for (const el of document.querySelectorAll('#reader-msg .toolbar [data-act], #move-to'))
    if (el.id !== 'back-btn') el.disabled = busy;
}

// Runs one toolbar call with the toolbar disabled; a failure shows in a toast.
function withToolbar(run) {
  setToolbarBusy(true);
  return Promise.resolve().then(run).catch(e => toast(errText(e))).finally(() => setToolbarBusy(false));
}

// A message of target t has left its folder: its row goes when the list still
// shows that folder, and when it is the one chosen the next one opens.
function removedFromView(t) {
  if (t.key !== viewKey()) return;
  if (chosen() === t.uid) return afterRemoval(t.uid);
  state.items = state.items.filter(x => x.uid !== t.uid);
  state.total = Math.max(0, state.total - 1);
  renderList();
  refreshUnread(t.account);
}

function moveTo(t, target) {
  const f = (state.folders[t.account] || []).find(x => x.name === target);
  if (f && !isMoveTarget(f)) return Promise.resolve();
  return invoke('move_message', { account: t.account, folder: t.folder, uid: t.uid, target }).then(() => {
    toast('Moved to ' + (f ? label(f) : decodeMailboxName(target)));
    removedFromView(t);
  }, e => toast(errText(e)));
}

// Archive (and the like): the open message to the account's folder of a role.
function fileOpen(role, missing) {
  const t = actionTarget();
  if (!t) return;
  const f = folderOf(t.account, role);
  if (!f) return toast(missing);
  return withToolbar(() => moveTo(t, f.name));
}

// Spam, or Not spam in the junk folder (back to the inbox).
function junkOpen() {
  const t = actionTarget();
  if (!t) return;
  const junk = folderOf(t.account, 'junk');
  if (junk && junk.name === t.folder) {
    const inbox = folderOf(t.account, 'inbox');
    return withToolbar(() => moveTo(t, inbox ? inbox.name : 'INBOX'));
  }
  if (!junk) return toast('This account has no Junk folder');
  return withToolbar(() => moveTo(t, junk.name));
}

function deleteOpen() {
  const t = actionTarget();
  if (!t) return;
  const now = Date.now();
  if (prefs.confirmDelete === 'yes') {
    const a = state.deleteArmed;
    if (!a || a.uid !== t.uid || a.account !== t.account || a.folder !== t.folder) {
      state.deleteArmed = { uid: t.uid, account: t.account, folder: t.folder, at: now };
      // Every first press has its own timer; whichever fires clears the mark.
      setTimeout(() => { state.deleteArmed = null; }, 4000);
      toast('Press Delete again to confirm');
      return;
    }
    if (!confirmReady(a.at, now)) return;
  }
  state.deleteArmed = null;
  return withToolbar(() => invoke('delete_message', { account: t.account, folder: t.folder, uid: t.uid }).then(() => {
    toast('Deleted');
    removedFromView(t);
  }));
}

function toggleRead() {
  const t = actionTarget();
  if (!t) return;
  const s = state.items.find(x => x.uid === t.uid);
  const on = s ? !s.seen : false;
  return withToolbar(() => invoke('set_flag', { account: t.account, folder: t.folder, uid: t.uid, flag: 'seen', on })
    .then(() => {
      refreshUnread(t.account);
      if (t.key !== viewKey()) return;
      const now = state.items.find(x => x.uid === t.uid);
      if (now) now.seen = on;
      renderList();
      if (!state.open || state.open.uid !== t.uid) return;
      if (on) renderReader();
      else closeReader();
    }));
}

function toggleFlag() {
  const t = actionTarget();
  if (!t) return;
  const s = state.items.find(x => x.uid === t.uid);
  const on = s ? !s.flagged : true;
  return withToolbar(() => invoke('set_flag', { account: t.account, folder: t.folder, uid: t.uid, flag: 'flagged', on })
    .then(() => {
      if (t.key !== viewKey()) return;
      const now = state.items.find(x => x.uid === t.uid);
      if (now) now.flagged = on;
      renderList();
      if (state.open && state.open.uid === t.uid) renderReader();
    }));
}

Object.assign(ACTIONS, {
  archive: () => fileOpen('archive', 'This account has no Archive folder'),
  junk: () => junkOpen(),
  delete: () => deleteOpen(),
  unread: () => toggleRead(),
  flag: () => toggleFlag(),
});

function wireActions() {
  // Nothing of its own beyond the action table: the Move to list is wired with
  // the page, and drops go through moveUid.
}

// ---- Account form ----

const APP_PASSWORD_PAGES = {
  gmail: 'https://myaccount.google.com/apppasswords',
  icloud: 'https://account.apple.com/account/manage/section/security',
  yahoo: 'https://login.yahoo.com/account/security/app-passwords/list',
  startmail: 'https://mail.startmail.com/settings',
};

// state.seq.accountForm counts the openings of the form: an answer acts on the
// form only while the opening that asked is still the current one.
state.seq.accountForm = 0;
state.seq.guess = 0;
state.editing = null;
state.accountSaving = null;      // the opening whose save_account runs
state.accountSupported = true;   // the last guess found an IMAP server
state.appPasswordPage = '';
state.removeArmedAt = 0;

const accountFields = () => $('account-form').elements;

function fillProviderChoice(list) {
  const sel = accountFields().provider;
  while (sel.options.length > 1) sel.remove(1);
  for (const p of list) {
    if (!p || typeof p.id !== 'string') continue;
    sel.add(new Option(String(p.label || p.id), p.id));
  }
  sel.add(new Option('Other / custom servers', 'custom'));
}

function incomingLabel(protocol) {
  $('incoming-label').textContent = protocol === 'pop3' ? 'POP3 server' : 'IMAP server';
}

function updateSaveButton() {
  $('account-save').disabled = state.accountSaving === state.seq.accountForm || !state.accountSupported;
}

function showCertOption(providerId) {
  $('cert-option').hidden = !(providerId === 'proton' || providerId === '' || accountFields().accept_invalid_certs.checked);
}

function disarmRemove() {
  clearTimeout(state.timers.removeArm);
  state.removeArmedAt = 0;
  $('account-remove').textContent = 'Remove account';
}

function openAccountForm(account) {
  const el = accountFields();
  state.editing = account || null;
  ++state.seq.accountForm;
  ++state.seq.guess;
  state.accountSupported = true;
  $('account-form').reset();
  const editing = !!state.editing;
  $('account-title').textContent = editing ? 'Account settings' : 'Add account';
  $('account-save').textContent = editing ? 'Save' : 'Sign in';
  $('account-remove').hidden = !editing;
  $('account-remove').disabled = false;
  disarmRemove();
  $('account-error').textContent = '';
  $('provider-note').textContent = '';
  $('advanced').open = editing;
  el.username.placeholder = 'usually the full email address';
  if (editing) {
    for (const k of ['name', 'email', 'username', 'protocol', 'imap_host', 'imap_port', 'incoming_security', 'smtp_host',
      'smtp_port', 'smtp_security', 'signature'])
      if (account[k] !== undefined && account[k] !== null) el[k].value = String(account[k]);
    el.accept_invalid_certs.checked = !!account.accept_invalid_certs;
    el.password.placeholder = 'Leave blank to keep the saved password';
    el.password.required = false;
  } else {
    el.password.placeholder = '';
    el.password.required = true;
  }
  incomingLabel(el.protocol.value);
  updateSaveButton();
  $('app-password-btn').hidden = true;
  state.appPasswordPage = '';
  showCertOption(null);
  $('account-dlg').showModal();
}

function suggestServers() {
  const el = accountFields();
  incomingLabel(el.protocol.value);
  if (el.provider.value === 'custom') {
    ++state.seq.guess;
    $('provider-note').textContent = 'Enter the server names and ports your mail provider gives you.';
    $('app-password-btn').hidden = true;
    $('cert-option').hidden = false;
    $('advanced').open = true;
    state.accountSupported = true;
    updateSaveButton();
    return Promise.resolve();
  }
  const email = el.email.value;
  if (email.indexOf('@') < 0) return Promise.resolve();
  const seq = ++state.seq.guess;
  return invoke('guess_settings', { email, provider: el.provider.value, protocol: el.protocol.value }).then(g => {
    if (seq !== state.seq.guess || !g) return;
    if (g.protocol !== el.protocol.value) el.protocol.value = g.protocol;
    incomingLabel(g.protocol);
    el.imap_host.value = g.imap_host;
    el.imap_port.value = g.imap_port;
    el.incoming_security.value = g.incoming_security;
    el.smtp_host.value = g.smtp_host;
    el.smtp_port.value = g.smtp_port;
    el.smtp_security.value = g.smtp_security;
    el.accept_invalid_certs.checked = !!g.accept_invalid_certs;
    if (!el.username.value) el.username.placeholder = email;
    $('provider-note').textContent = guessNote(g, email);
    state.appPasswordPage = APP_PASSWORD_PAGES[g.provider] || '';
    $('app-password-btn').hidden = !state.appPasswordPage;
    showCertOption(g.provider);
    state.accountSupported = !!g.supported;
    updateSaveButton();
  }, () => { /* a guess that cannot be made changes nothing */ });
}

function defaultPorts(e) {
  const el = accountFields();
  if (e.target === el.incoming_security)
    el.imap_port.value = standardPort('incoming', el.incoming_security.value, el.protocol.value);
  else if (e.target === el.smtp_security)
    el.smtp_port.value = standardPort('smtp', el.smtp_security.value, el.protocol.value);
}

function saveAccount(e) {
  e.preventDefault();
  const seq = state.seq.accountForm;
  if (state.accountSaving === seq) return;
  const el = accountFields();
  const editing = state.editing;
  const values = {};
  for (const k of ['name', 'email', 'username', 'protocol', 'imap_host', 'imap_port', 'incoming_security', 'smtp_host',
    'smtp_port', 'smtp_security', 'signature']) values[k] = el[k].value;
  values.accept_invalid_certs = el.accept_invalid_certs.checked;
  const input = accountInput(values, editing ? editing.id : null);
  const password = el.password.value;
  state.accountSaving = seq;
  const btn = $('account-save');
  updateSaveButton();
  btn.textContent = 'Checking…';
  $('account-error').textContent = '';
  const current = () => seq === state.seq.accountForm;
  return invoke('save_account', { input, password }).then(acct => {
    if (current()) $('account-dlg').close();
    toast(acct.email + ' is ready');
    if (!editing) state.account = null;
    return loadAccounts().then(() => {
      if (editing) return;
      const inbox = folderOf(acct.id, 'inbox');
      if (inbox) return selectFolder(acct.id, inbox.name);
    }, err => toast(errText(err)));
  }, err => {
    // Shown in the form that asked; when that opening is gone, in a toast.
    if (current() && $('account-dlg').open) {
      $('account-error').textContent = errText(err);
      $('advanced').open = true;
    } else {
      toast(errText(err));
    }
  }).finally(() => {
    if (state.accountSaving === seq) state.accountSaving = null;
    if (current()) {
      btn.textContent = editing ? 'Save' : 'Sign in';
      updateSaveButton();
    }
  });
}

// The browser's own check refused a field. A field inside the closed Server
// settings cannot show the browser's hint, so the section opens and the first
// refused field's name and hint go to the error line.
function onInvalidField(e) {
  const f = e.target;
  if ($('advanced').contains(f)) $('advanced').open = true;
  if (state.timers.invalid) return;
  state.timers.invalid = setTimeout(() => { state.timers.invalid = null; }, 0);
  const l = f.closest('label');
  const name = l ? Array.from(l.childNodes).filter(n => n.nodeType === 3 || n.tagName === 'SPAN')
    .map(n => n.textContent).join('').trim() : f.name;
  $('account-error').textContent = name + ': ' + f.validationMessage;
  setTimeout(() => f.focus(), 0);
}

function removeAccount() {
  const acct = state.editing;
  if (!acct) return;
  const btn = $('account-remove');
  if (btn.disabled) return;
  const now = Date.now();
  if (!state.removeArmedAt) {
    state.removeArmedAt = now;
    btn.textContent = 'Click again to remove';
    state.timers.removeArm = setTimeout(disarmRemove, 4000);
    return;
  }
  if (!confirmReady(state.removeArmedAt, now)) return;
  disarmRemove();
  const seq = state.seq.accountForm;
  btn.disabled = true;
  return invoke('remove_account', { id: acct.id }).then(() => {
    delete state.folders[acct.id];
    if (state.account === acct.id) {
      state.account = null;
      state.folder = null;
      state.virtual = null;
      state.items = [];
      state.total = 0;
      $('list-title').textContent = '';
      renderList();
      closeReader();
    }
    if (seq === state.seq.accountForm) $('account-dlg').close();
    toast('Account removed from this computer (mail stays on the server)');
    loadAccounts().catch(err => toast(errText(err)));
  }, err => {
    if (seq === state.seq.accountForm && $('account-dlg').open) $('account-error').textContent = errText(err);
    else toast(errText(err));
  }).finally(() => { if (seq === state.seq.accountForm) btn.disabled = false; });
}

function wireAccountForm() {
  const form = $('account-form');
  const el = form.elements;
  form.addEventListener('submit', saveAccount);
  form.addEventListener('invalid', onInvalidField, true);
  el.email.addEventListener('change', () => { if (!state.editing) suggestServers(); });
  el.provider.addEventListener('change', suggestServers);
  el.protocol.addEventListener('change', suggestServers);
  el.incoming_security.addEventListener('change', defaultPorts);
  el.smtp_security.addEventListener('change', defaultPorts);
  $('account-cancel').addEventListener('click', () => $('account-dlg').close());
  $('account-remove').addEventListener('click', removeAccount);
  $('app-password-btn').addEventListener('click', () => { if (state.appPasswordPage) openUrl(state.appPasswordPage); });
  // A closed dialog keeps no password.
  $('account-dlg').addEventListener('close', () => {
    if ($('account-dlg').open) return;   // already opened again
    el.password.value = '';
    disarmRemove();
  });
}

// ---- Settings, folder and password dialogs ----

state.folderTarget = null;
state.folderArm = null;          // the sidebar's armed deletion: { key, at }
state.folderBusy = new Set();    // "account|folder" of folder commands under way
state.folderSaving = false;
state.pwAccount = null;
state.pwPlan = null;
state.pwSaving = false;

function openSettings() {
  for (const sel of document.querySelectorAll('select[data-pref]')) sel.value = prefs[sel.dataset.pref];
  $('images-note').textContent = MAKER.domains.length ? 'Pictures always show for ' + listText(MAKER.domains) + '.' : '';
  if (typeof renderTrusted === 'function') renderTrusted();
  applyView();
  showTab('general');
  $('settings-dlg').showModal();
}

function showTab(name) {
  for (const b of document.querySelectorAll('#settings-dlg [data-tab]')) {
    b.classList.toggle('active', b.dataset.tab === name);
    b.setAttribute('aria-selected', b.dataset.tab === name ? 'true' : 'false');
  }
  for (const p of document.querySelectorAll('#settings-dlg [data-panel]')) p.hidden = p.dataset.panel !== name;
  $('settings-error').textContent = '';
  if (name === 'accounts') renderSettingsAccounts();
  if (name === 'folders') renderSettingsFolders();
}

function renderSettingsAccounts() {
  const box = $('settings-accounts');
  if (!state.accounts.length) {
    box.innerHTML = '<li class="muted">No accounts yet</li>';
    return;
  }
  box.innerHTML = state.accounts.map((a, i) => {
    const first = Array.from(String(a.name || a.email || ''))[0] || '';
    return '<li data-i="' + i + '"><span class="avatar" aria-hidden="true">' + esc(first.toUpperCase()) + '</span>' +
      '<span class="grow"><b>' + esc(a.email) + '</b><br><span class="muted">' +
      esc((a.protocol === 'pop3' ? 'POP3' : 'IMAP') + ' · ' + a.imap_host) + '</span></span>' +
      '<button type="button" data-role="edit">Edit</button>' +
      '<button type="button" data-role="password">Change password</button></li>';
  }).join('');
}

function renderSettingsFolders() {
  const sel = $('folders-account');
  const wanted = sel.value || state.account;
  sel.replaceChildren();
  for (const a of state.accounts) sel.add(new Option(a.email, a.id));
  const id = state.accounts.some(a => a.id === wanted) ? wanted : (state.accounts[0] ? state.accounts[0].id : '');
  sel.value = id;
  const list = id ? (state.folders[id] || []) : [];
  $('settings-folders').innerHTML = list.map((f, i) => {
    const text = label(f);
    return '<li data-i="' + i + '">' + folderIcon(f.role) + '<span class="grow">' + esc(text) +
      (showsFullName(f) ? ' <span class="muted">(' + esc(decodeMailboxName(f.name)) + ')</span>' : '') + '</span>' +
      (f.role ? '<span class="tag">standard</span>'
        : '<button type="button" data-role="rename">Rename</button>' +
          '<button type="button" data-role="delete" class="danger">Delete</button>') + '</li>';
  }).join('');
}

function createFolder(id, name) {
  return invoke('create_folder', { account: id, name }).then(() => {
    toast('Folder "' + name + '" created');
    return afterFolderChange(id);
  });
}

function createFromSettings() {
  const name = $('new-folder-name').value.trim();
  const id = $('folders-account').value;
  const btn = $('new-folder-btn');
  if (!name || !id || btn.disabled) return;
  btn.disabled = true;
  $('settings-error').textContent = '';
  return createFolder(id, name).then(() => { $('new-folder-name').value = ''; },
    e => { $('settings-error').textContent = errText(e); }).finally(() => { btn.disabled = false; });
}

function afterFolderChange(id) {
  return loadFolders(id).then(() => {
    renderMoveMenu();
    if ($('settings-dlg').open) renderSettingsFolders();
  });
}

// Deletes a folder after a confirmation: from Settings its row's button is armed
// for 4 s; from the sidebar (no button) the folder is armed for 6 s. Either way
// the confirming click must come apart from the arming one.
function deleteFolder(id, folder, button) {
  if (!folder) return;
  const key = id + '|' + folder.name;
  if (state.folderBusy.has(key)) return;
  const now = Date.now();
  if (button) {
    const armedAt = Number(button.dataset.armedAt || 0);
    if (!armedAt) {
      button.dataset.armedAt = String(now);
      button.textContent = 'Click again to delete';
      setTimeout(() => {
        if (button.dataset.armedAt === String(now)) {
          delete button.dataset.armedAt;
          button.textContent = 'Delete';
        }
      }, 4000);
      return;
    }
    if (!confirmReady(armedAt, now)) return;
    delete button.dataset.armedAt;
  } else {
    const a = state.folderArm;
    if (!a || a.key !== key) {
      state.folderArm = { key, at: now };
      clearTimeout(state.timers.folderArm);
      state.timers.folderArm = setTimeout(() => { state.folderArm = null; }, 6000);
      toast('Click delete again to remove "' + label(folder) + '" and all its messages', 6000);
      return;
    }
    if (!confirmReady(a.at, now)) return;
  }
  state.folderArm = null;
  clearTimeout(state.timers.folderArm);
  state.folderBusy.add(key);
  if (button) button.disabled = true;
  return invoke('delete_folder', { account: id, name: folder.name }).then(() => {
    toast('Folder "' + label(folder) + '" and its messages deleted');
    if (state.account === id && state.folder === folder.name && state.virtual !== 'starred') {
      const inbox = folderOf(id, 'inbox');
      if (inbox) selectFolder(id, inbox.name);
    }
    return afterFolderChange(id);
  }, e => toast(errText(e))).finally(() => {
    state.folderBusy.delete(key);
    if (button) button.disabled = false;
  });
}

function openFolderDialog(id, folder) {
  state.folderTarget = { account: id, folder: folder || null };
  const form = $('folder-form');
  form.reset();
  $('folder-title').textContent = folder ? 'Rename "' + label(folder) + '"' : 'New folder';
  if (folder) form.elements.name.value = label(folder);
  $('folder-error').textContent = '';
  $('folder-save').disabled = state.folderSaving;
  $('folder-dlg').showModal();
  form.elements.name.focus();
}

function folderFailed(t, name, err) {
  if (!$('folder-dlg').open) {
    state.folderTarget = t;
    $('folder-form').elements.name.value = name;
    $('folder-title').textContent = t.folder ? 'Rename "' + label(t.folder) + '"' : 'New folder';
    $('folder-dlg').showModal();
  }
  $('folder-error').textContent = errText(err);
}

function saveFolderDialog(e) {
  e.preventDefault();
  const t = state.folderTarget;
  const typed = $('folder-form').elements.name.value;
  const name = typed.trim();
  if (!t || !name || state.folderSaving) return;
  state.folderSaving = true;
  $('folder-save').disabled = true;
  $('folder-error').textContent = '';
  let run;
  if (t.folder) {
    const from = t.folder.name;
    const to = renamedName(t.folder, name);
    run = invoke('rename_folder', { account: t.account, from, to }).then(() => {
      const shown = state.account === t.account && state.folder === from && state.virtual !== 'starred';
      if (shown) state.folder = encodeMailboxName(to);
      toast('Folder renamed');
      $('folder-dlg').close();
      return afterFolderChange(t.account).then(() => {
        if (!shown || state.account !== t.account) return;
        // The name as the server now lists it.
        const f = (state.folders[t.account] || []).find(x => decodeMailboxName(x.name) === to);
        if (f) state.folder = f.name;
        const acct = accountById(t.account);
        $('list-title').textContent = label(f || { name: state.folder, delimiter: t.folder.delimiter }) + ' · ' +
          (acct ? acct.email : '');
        renderSidebar();
        renderMoveMenu();
      });
    }, err => folderFailed(t, typed, err));
  } else {
    $('folder-dlg').close();
    run = createFolder(t.account, name).catch(err => folderFailed(t, typed, err));
  }
  return run.finally(() => {
    state.folderSaving = false;
    $('folder-save').disabled = false;
  });
}

function openPassword(account) {
  if (!account) return;
  state.pwAccount = account;
  $('password-form').reset();
  $('password-error').textContent = '';
  $('pw-account').textContent = account.email;
  return invoke('password_plan', { account: account.id }).then(plan => {
    state.pwPlan = plan || { in_app: false, url: '' };
    const inApp = !!state.pwPlan.in_app;
    $('pw-in-app').hidden = !inApp;
    $('pw-external').hidden = inApp;
    for (const n of ['current', 'new1', 'new2']) $('password-form').elements[n].required = inApp;
    $('pw-open-page').hidden = !state.pwPlan.url;
    $('pw-external-text').textContent = state.pwPlan.url
      ? 'This provider only lets you change the password on its website.'
      : 'Change the password with your mail provider (its website or control panel).';
    $('password-save').textContent = inApp ? 'Change password' : 'Save new password';
    $('password-dlg').showModal();
  }, e => toast(errText(e)));
}

// While its command runs the password dialog stays open with its buttons
// disabled, so its outcome is always shown.
function setPasswordBusy(busy) {
  state.pwSaving = busy;
  for (const id of ['password-save', 'password-cancel', 'pw-open-page']) $(id).disabled = busy;
}

function savePassword(e) {
  e.preventDefault();
  if (state.pwSaving || !state.pwAccount || !state.pwPlan) return;
  const el = $('password-form').elements;
  const account = state.pwAccount.id;
  const inApp = !!state.pwPlan.in_app;
  $('password-error').textContent = '';
  if (inApp && el.new1.value !== el.new2.value) {
    $('password-error').textContent = 'the two new passwords are different';
    return;
  }
  setPasswordBusy(true);
  const call = inApp
    ? invoke('change_password', { account, current: el.current.value, new: el.new1.value })
    : invoke('save_new_password', { account, password: el.saved.value });
  return call.then(() => {
    if (inApp) toast('Password changed. Use the new one in webmail and on your phone too.', 6000);
    else toast('New password saved');
    setPasswordBusy(false);
    $('password-dlg').close();
    // An account that could not sign in before tries again with the new password.
    if (state.folders[account] && state.folders[account].error) loadFolders(account);
  }, err => {
    $('password-error').textContent = withoutErrorPrefix(errText(err));
  }).finally(() => setPasswordBusy(false));
}

function wireSettings() {
  $('settings-close').addEventListener('click', () => $('settings-dlg').close());
  for (const b of document.querySelectorAll('#settings-dlg [data-tab]'))
    b.addEventListener('click', () => showTab(b.dataset.tab));
  $('settings-add-account').addEventListener('click', () => { $('settings-dlg').close(); openAccountForm(null); });
  $('settings-accounts').addEventListener('click', e => {
    const b = e.target.closest('button[data-role]');
    const li = e.target.closest('li[data-i]');
    if (!b || !li) return;
    const a = state.accounts[Number(li.dataset.i)];
    if (!a) return;
    if (b.dataset.role === 'edit') { $('settings-dlg').close(); openAccountForm(a); }
    else openPassword(a);
  });
  $('folders-account').addEventListener('change', renderSettingsFolders);
  $('settings-folders').addEventListener('click', e => {
    const b = e.target.closest('button[data-role]');
    const li = e.target.closest('li[data-i]');
    const id = $('folders-account').value;
    const f = li && (state.folders[id] || [])[Number(li.dataset.i)];
    if (!b || !f) return;
    if (b.dataset.role === 'rename') openFolderDialog(id, f);
    else deleteFolder(id, f, b);
  });
  $('new-folder-btn').addEventListener('click', createFromSettings);
  $('new-folder-name').addEventListener('keydown', e => { if (e.key === 'Enter') { e.preventDefault(); createFromSettings(); } });
  $('folder-form').addEventListener('submit', saveFolderDialog);
  $('folder-cancel').addEventListener('click', () => $('folder-dlg').close());
  $('password-form').addEventListener('submit', savePassword);
  $('password-cancel').addEventListener('click', () => { if (!state.pwSaving) $('password-dlg').close(); });
  $('password-dlg').addEventListener('cancel', e => { if (state.pwSaving) e.preventDefault(); });
  $('password-dlg').addEventListener('close', () => {
    if ($('password-dlg').open) return;
    for (const n of ['current', 'new1', 'new2', 'saved']) $('password-form').elements[n].value = '';
  });
  $('pw-open-page').addEventListener('click', () => { if (state.pwPlan && state.pwPlan.url) openUrl(state.pwPlan.url); });
  document.addEventListener('click', e => {
    const a = e.target.closest('a[data-external]');
    if (!a) return;
    e.preventDefault();
    openUrl(a.href);
  });
}

// ---------------------------------------------------------------------------
// Page-wide wiring and the start
// ---------------------------------------------------------------------------

function hideMenus() {
  $('view-menu').hidden = true;
  $('time-menu').hidden = true;
  $('ctx-menu').hidden = true;
}

function wire() {
  applyView();
  wireSidebar();
  wireList();
  wireActions();
  wireAccountForm();
  wireSettings();
  document.addEventListener('click', e => {
    const el = e.target.closest('[data-act]');
    if (el && !el.disabled) runAction(el.dataset.act, e, el);
  });
  $('view-menu').addEventListener('click', e => e.stopPropagation());
  $('time-menu').addEventListener('click', e => e.stopPropagation());
  $('view-menu').addEventListener('change', e => {
    const r = e.target;
    if (r.name in VIEW_DEFAULTS) { view[r.name] = r.value; applyView(); }
  });
  for (const sel of document.querySelectorAll('select[data-view]'))
    sel.addEventListener('change', () => { view[sel.dataset.view] = sel.value; applyView(); });
  for (const sel of document.querySelectorAll('select[data-pref]'))
    sel.addEventListener('change', () => { prefs[sel.dataset.pref] = sel.value; savePrefs(); });
  window.addEventListener('quillery-link', e => {
    if (typeof e.detail === 'string' && state.open) followLink(e.detail);
  });
  $('move-to').addEventListener('change', () => {
    const target = $('move-to').value;
    $('move-to').value = '';
    if (target) moveOpen(target);
  });
  document.addEventListener('click', hideMenus);
  document.addEventListener('keydown', e => { if (e.key === 'Escape') $('ctx-menu').hidden = true; }, true);
  document.addEventListener('keydown', onKey);
  startPolling();
}

function start() {
  view = readStored(storeRead('view'), VIEW_DEFAULTS);
  prefs = readStored(storeRead('prefs'), PREF_DEFAULTS);
  trustedImages = readTrusted(storeRead('trustedImages'));
  wire();
  loadProviders().catch(() => {});
  loadAccounts().catch(e => toast(errText(e)));
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  start();
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    PAGE, STARRED, SERVICES, esc, who, addr, when, fullDate, size, domainOf, decodeMailboxName, label,
    readStored, readTrusted, initialsOf, hueOf, makerFromProviders, serviceOf, groupAccounts, folderRows, rowHtml,
    VIEW_DEFAULTS, PREF_DEFAULTS,
    CONFIRM_GAP_MS, confirmReady, isMoveTarget, moveTargets, encodeMailboxName, renamedName, showsFullName,
    standardPort, accountInput, guessNote, listText, withoutErrorPrefix,
  };
}
