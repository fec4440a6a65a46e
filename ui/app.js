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
  opening: null,  // uid of the message being opened (see readerBusy)
  menuReturn: null,  // the row whose keys opened the folder menu
  drawn: { from: 0, to: 0, size: 0 },  // the rows of state.items drawn, and how many it held (see renderList)
  rowHeight: 0,  // a list row's height in pixels, measured when a long list is drawn
  sidebarRowHeight: 0,  // a folder row's height, measured when a tree is drawn in part (SIDEBAR_WINDOW)
  timers: { toast: null, search: null },
  toastKept: null,  // a warning's toast, shown for its whole time (see toast)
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

// A text that is not empty and yet draws nothing: white space, control and format
// characters (zero-width ones, bidi controls) and the other default-ignorable
// ones, the braille blank. A name of such characters is drawn as NO_NAME.
const UNSEEN = /^[\p{White_Space}\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]+$/u;
const NO_NAME = '(no name)';

// A part of a folder's name as the page shows it: one that draws nothing reads
// NO_NAME, or with `spell` names its characters ("(no name: U+0020 U+200B)").
function shownPart(part, spell) {
  if (!UNSEEN.test(part)) return part;
  if (!spell) return NO_NAME;
  const codes = Array.from(part, c => 'U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0'));
  return '(no name: ' + codes.join(' ') + ')';
}

// A folder's path a part at a time (the parts between delimiters), decoded. Only
// a part with an "&" holds encoded text.
function pathParts(text, delim) {
  return (delim ? text.split(delim) : [text]).map(p => p.indexOf('&') < 0 ? p : decodeMailboxName(p));
}

// A folder's path decoded, each part shown by shownPart. The folder tree and the
// folders' names are worked out anew over the whole list whenever a folder is made,
// renamed or deleted, so the paths decoded are kept (by delimiter, then path) from
// one list to the next: DECODED holds those looked up since it was last emptied,
// DECODED_BEFORE those of the time before, so that it holds about as many as one
// account's lists name.
let DECODED = new Map(), DECODED_BEFORE = new Map(), DECODED_COUNT = 0;
const DECODED_MOST = 100000;
function decodePath(text, delim) {
  let now = DECODED.get(delim);
  if (!now) DECODED.set(delim, now = new Map());
  let out = now.get(text);
  if (out !== undefined) return out;
  const before = DECODED_BEFORE.get(delim);
  out = before && before.get(text);
  if (out === undefined) out = pathParts(text, delim).map(p => shownPart(p)).join(delim);
  if (++DECODED_COUNT > DECODED_MOST) {
    DECODED_BEFORE = DECODED;
    DECODED = new Map([[delim, now = new Map()]]);
    DECODED_COUNT = 1;
  }
  now.set(text, out);
  return out;
}

// A folder's whole name decoded with every part that draws nothing spelled out
// (shownPart), NO_NAME for the empty name, or '' where every part draws something.
function spelledName(f) {
  const name = String(f.name || '');
  if (!name) return NO_NAME;
  const delim = f.delimiter || '';
  const parts = pathParts(name, delim);
  return parts.some(p => UNSEEN.test(p)) ? parts.map(p => shownPart(p, true)).join(delim) : '';
}

// A name put inside other plain text (a toast, a title): isolated for bidi (FSI ...
// PDI), so that right-to-left text or an unclosed override in it leaves the text
// around it as it is. A PDI of the name's own that closes no isolate of the name
// would close this one early: it is left out (it draws nothing); an isolate the
// name leaves open is closed before this one.
function isolated(text) {
  let open = 0, out = '';
  for (const c of String(text)) {
    if (c === '\u2066' || c === '\u2067' || c === '\u2068') open++;
    if (c === '\u2069') {
      if (!open) continue;
      open--;
    }
    out += c;
  }
  return '\u2068' + out + '\u2069'.repeat(open + 1);
}

// Where the part of a name below the inbox starts ("INBOX" in any letter case and
// the delimiter), or 0 when the name is not below the inbox.
function belowInboxAt(name, delim) {
  if (!delim || name.length <= 5 + delim.length || name.slice(0, 5).toUpperCase() !== 'INBOX') return 0;
  return name.startsWith(delim, 5) ? 5 + delim.length : 0;
}

// Whether a folder shows the name of its role (Inbox, Sent, ...) as its label.
function shownByRole(f) {
  return !!ROLE_LABELS[f.role] && label(f) === ROLE_LABELS[f.role];
}

// Texts for n things, no two alike wherever they can be told apart. Each thing
// shows the first of its candidates (candidate(i, level) for level 0, 1, ...: a
// text, '' to pass over, undefined after the last); while two show the same text,
// those sharing it go on to their next candidate that differs from it. A thing
// kept(i, level) goes on only when none of the others sharing its text can. The
// work grows with the total length of the candidates taken, since each thing takes
// each of its candidates at most once, and never with the square of their number.
function distinctTexts(n, candidate, kept) {
  // Made to allocate little, as it runs over every folder of a list each time the
  // list changes: the next different candidate of each thing is kept in two arrays
  // (its level: UNKNOWN until looked for, -1 for none), and a text one thing shows
  // is held by that thing's number, not by a list of one.
  const UNKNOWN = -2;
  const level = new Array(n).fill(-1);
  const text = new Array(n).fill('');
  const aheadLevel = new Array(n).fill(UNKNOWN);
  const aheadText = new Array(n).fill('');
  const next = i => {  // whether thing i has a next different candidate
    if (aheadLevel[i] === UNKNOWN) {
      aheadLevel[i] = -1;
      for (let l = level[i] + 1; ; l++) {
        const t = candidate(i, l);
        if (t === undefined) break;
        if (t !== '' && t !== text[i]) { aheadLevel[i] = l; aheadText[i] = t; break; }
      }
    }
    return aheadLevel[i] >= 0;
  };
  const take = i => {
    next(i);
    level[i] = aheadLevel[i]; text[i] = aheadText[i];
    aheadLevel[i] = UNKNOWN; aheadText[i] = '';
  };
  const holders = new Map();  // text -> the thing showing it, or the things
  const shared = [];          // texts that more than one thing may show
  const place = i => {
    const t = text[i];
    const h = holders.get(t);
    if (h === undefined) { holders.set(t, i); return; }
    if (typeof h === 'number') holders.set(t, [h, i]);
    else if (h.push(i) < 2) return;
    shared.push(t);
  };
  for (let i = 0; i < n; i++) {
    if (next(i)) take(i);
    place(i);
  }
  const going = new Array(n).fill(false);
  while (shared.length) {
    const t = shared.pop();
    const h = holders.get(t);
    if (typeof h === 'number' || h.length < 2) continue;
    const movable = h.filter(i => next(i));
    const free = kept ? movable.filter(i => !kept(i, level[i])) : movable;
    const go = free.length ? free : movable;
    if (!go.length) continue;
    for (const i of go) going[i] = true;
    const stay = h.filter(i => !going[i]);
    holders.set(t, stay);
    for (const i of go) { going[i] = false; take(i); place(i); }
    if (stay.length >= 2) shared.push(t);
  }
  return text;
}

// How each folder of a list is named wherever the page names one folder (the Move
// to list, the list's title, dialogs and toasts): by its label (the name of its
// role, or the last part of its name), and where another folder of the list would
// look the same, or the last part is empty, by its path below the inbox, then with
// the inbox's name before that path ("Inbox/Reports", never taken for a folder at
// the top), then by its whole name, then by that name with the characters of each
// part that draws nothing spelled out, then by the name as the server sends it (a
// part that draws nothing reads "(no name)" in each: see shownPart). A folder with
// a role keeps its role's name while the others sharing it can go on.
// A Map from each listed name to its text, worked out once for a list (the page
// replaces a folder list whole, never changes one).
const NAMES_OF = new WeakMap();
function folderNames(folders) {
  if (NAMES_OF.has(folders)) return NAMES_OF.get(folders);
  const first = new Map();
  for (const f of Array.isArray(folders) ? folders : []) {
    const n = String(f.name || '');
    if (!first.has(n)) first.set(n, f);
  }
  const own = Array.from(first.values());
  const candidate = (k, level) => {
    const f = own[k];
    const name = String(f.name || '');
    const delim = f.delimiter || '';
    const cut = belowInboxAt(name, delim);
    switch (level) {
      case 0: return shownPart(label(f));
      case 1: return cut ? decodePath(name.slice(cut), delim) : '';
      case 2: return cut ? ROLE_LABELS.inbox + delim + decodePath(name.slice(cut), delim) : '';
      case 3: return decodePath(name, delim);
      case 4: return spelledName(f);
      case 5: return (delim ? name.split(delim) : [name]).map(p => shownPart(p)).join(delim);
      default: return undefined;
    }
  };
  const texts = distinctTexts(own.length, candidate, (k, level) => level === 0 && shownByRole(own[k]));
  const out = new Map();
  own.forEach((f, k) => out.set(String(f.name || ''), texts[k]));
  if (Array.isArray(folders)) NAMES_OF.set(folders, out);
  return out;
}

// The text that names one folder among the folders of its account (folderNames).
function folderName(folder, folders) {
  if (!folder) return '';
  const name = String(folder.name || '');
  const list = Array.isArray(folders) ? folders : [];
  const listed = list.some(f => String(f.name || '') === name);
  return folderNames(listed ? list : list.concat([folder])).get(name);
}

// The nearest listed ancestor of each folder of a list (its index, or -1): the
// longest listed name that is the folder's name cut before one of its delimiters.
// The work grows with the total length of the names: a name is cut only where a
// listed name is as long (the lengths of the listed names shorter than it, never
// more of them than its own length), and a cut is known by a hash of the name up
// to it, worked out as the name is read once (seeded anew each time, so that no
// list can be made to collide); only a listed name of the same length and hashes
// is compared whole.
function listedAncestors(list) {
  const names = list.map(f => String(f.name || ''));
  const parent = list.map(() => -1);
  const lengths = Array.from(new Set(names.map(n => n.length))).sort((x, y) => x - y);
  const cutsOf = [];  // for each folder that may be inside another: its cuts as long as a listed name
  const wanted = new Set();
  list.forEach((f, i) => {
    const delim = f.delimiter || '';
    if (f.role || !delim) return;
    const name = names[i];
    const cuts = [];
    for (let j = 0; j < lengths.length && lengths[j] < name.length; j++) {
      const k = lengths[j];
      if (k > 0 && name.startsWith(delim, k)) cuts.push(k);
    }
    if (cuts.length) cutsOf[i] = cuts;
    for (const k of cuts) wanted.add(k);
  });
  if (!wanted.size) return parent;
  const s1 = (Math.random() * 0x100000000) >>> 0, s2 = (Math.random() * 0x100000000) >>> 0;
  const hashes = (text, upTo, at) => {  // at(k, h1, h2) for every k of upTo, the hashes of text before k
    let h1 = s1, h2 = s2;
    let j = 0;
    for (let k = 0; j < upTo.length; k++) {
      if (k === upTo[j]) { at(k, h1, h2); j++; }
      const c = text.charCodeAt(k);
      h1 = Math.imul(h1 ^ c, 0x9e3779b1); h1 ^= h1 >>> 15;
      h2 = Math.imul(h2 ^ c, 0x85ebca77); h2 ^= h2 >>> 13;
    }
  };
  const byHash = new Map();  // first hash -> [index, second hash, ...] of the listed names of a wanted length
  const seen = new Set();
  names.forEach((n, i) => {
    if (!wanted.has(n.length) || seen.has(n)) return;
    seen.add(n);
    hashes(n + '\u0000', [n.length], (k, h1, h2) => {
      if (!byHash.has(h1)) byHash.set(h1, []);
      byHash.get(h1).push(i, h2);
    });
  });
  cutsOf.forEach((cuts, i) => {
    const name = names[i];
    const found = [];
    hashes(name, cuts, (k, h1, h2) => found.push(k, h1, h2));
    for (let j = found.length - 3; j >= 0 && parent[i] < 0; j -= 3) {
      const hits = byHash.get(found[j + 1]) || [];
      for (let h = 0; h < hits.length; h += 2) {
        const p = hits[h];
        if (p !== i && hits[h + 1] === found[j + 2] && names[p].length === found[j] && name.startsWith(names[p])) {
          parent[i] = p;
          break;
        }
      }
    }
  });
  return parent;
}

// The folder tree of one account: each folder of the list once, as { folder, index
// (its place in the list), depth, label }, in the order drawn. A folder without a
// role is drawn inside its nearest listed ancestor (a parent the server does not
// list, such as one that cannot be selected, is passed over), one level deeper,
// and labelled with the part of its name below that ancestor, so the names of the
// missing parents stay in its label ("Clients/Acme"); with no listed ancestor it is
// drawn at the top with its whole name. Folders with a role stay at the top with
// their usual label. The inbox draws nothing inside it (its Starred row follows
// it): folders below it, as on servers that keep every folder there, are drawn at
// the top, labelled with the part of the name below the inbox. Top-level folders
// keep the list's order, and so do the folders inside one folder, right after it.
// Rows drawn side by side never look the same and are never blank: where two of
// one level would share a label, or a label would be empty ("Aa/" inside "Aa"),
// the folder is labelled as it is named elsewhere (folderNames), e.g. a folder
// below the inbox drawn at the top beside a top-level one of the same name.
// The time taken grows with the total length of the names.
function folderTree(folders) {
  const list = Array.isArray(folders) ? folders : [];
  const parent = listedAncestors(list);
  // The folders drawn inside each folder, for the folders that have any (the
  // lists are made only for those: this runs over every folder at each change).
  const inside = new Array(list.length);
  const top = [];
  list.forEach((f, i) => {
    const p = parent[i];
    if (p < 0 || list[p].role === 'inbox') top.push(i);
    else if (inside[p]) inside[p].push(i);
    else inside[p] = [i];
  });
  const own = list.map((f, i) => {
    if (f.role) return shownPart(label(f));
    const delim = f.delimiter || '';
    const name = String(f.name || '');
    const rest = parent[i] < 0 ? name : name.slice(String(list[parent[i]].name).length + delim.length);
    return decodePath(rest, delim);
  });
  let names = null;
  const named = i => (names || (names = folderNames(list))).get(String(list[i].name || ''));
  const text = new Array(list.length);
  const settle = group => {
    const candidate = (k, level) => level === 0 ? own[group[k]] : level === 1 ? named(group[k]) : undefined;
    const t = distinctTexts(group.length, candidate, (k, level) => level === 0 && shownByRole(list[group[k]]));
    group.forEach((i, k) => { text[i] = t[k]; });
  };
  settle(top);
  for (const group of inside) if (group) settle(group);
  const out = [];
  const todo = [], depths = [];  // the folders still to draw, the last first, with their depths
  for (let k = top.length - 1; k >= 0; k--) { todo.push(top[k]); depths.push(0); }
  while (todo.length) {
    const i = todo.pop(), depth = depths.pop();
    out.push({ folder: list[i], index: i, depth, label: text[i] });
    const group = inside[i];
    if (group) for (let k = group.length - 1; k >= 0; k--) { todo.push(group[k]); depths.push(depth + 1); }
  }
  return out;
}

// The sidebar rows of one account, in order: its folder tree (folderTree), a
// Starred row right after every inbox, and a New folder row last unless the list
// failed or the account reads over POP3.
function folderRows(folders, protocol) {
  const rows = [];
  for (const node of folderTree(folders)) {
    node.kind = 'folder';
    rows.push(node);
    if (node.folder.role === 'inbox') rows.push({ kind: 'starred' });
  }
  if (!(folders && folders.error) && protocol !== 'pop3') rows.push({ kind: 'new' });
  return rows;
}

// The markup of one message row. ctx: { sentLike, role, openUid, size }; pos is
// the row's place in the list (from 1), told with ctx.size to assistive tools since
// a long list draws only some of its rows.
function rowHtml(m, ctx, pos) {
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
  time += rowMark(m, ctx);
  const cls = [];
  if (!m.seen) cls.push('unread');
  if (ctx.openUid !== undefined && ctx.openUid !== null && m.uid === ctx.openUid) cls.push('active');
  const selected = cls.includes('active');
  return '<li draggable="true" data-uid="' + esc(m.uid) + '"' + (cls.length ? ' class="' + cls.join(' ') + '"' : '') +
    ' role="option" aria-selected="' + selected + '" tabindex="-1"' +
    (ctx.size && pos ? ' aria-posinset="' + pos + '" aria-setsize="' + ctx.size + '"' : '') + '>' +
    '<div class="top"><span class="who">' + esc(party) + '</span>' + (m.flagged ? '<span class="flag">★</span>' : '') + time + '</div>' +
    '<div class="subj">' + (m.answered ? '↩ ' : '') + esc(m.subject) + '</div></li>';
}

function placeholderHtml(text) {
  return '<li class="placeholder" role="option" aria-disabled="true">' + esc(text) + '</li>';
}

// ---- Compose, time menu and timers: pure helpers ----

// A display name as RFC 5322 wants it in a header: plain words of atom characters
// stay as they are, anything else becomes one quoted string with " and \ escaped.
// Control characters never reach the header (they become spaces).
const ATOM_WORD = /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~\u0080-\uffff]+$/;
function quoteName(name) {
  const s = String(name === null || name === undefined ? '' : name).replace(/[\u0000-\u001f\u007f]+/g, ' ').trim();
  if (!s) return '';
  if (s.split(' ').every(w => ATOM_WORD.test(w))) return s;
  return '"' + s.replace(/["\\]/g, '\\$&') + '"';
}

// One recipient for a To or Cc field: the quoted name and the address in angle
// brackets, or the bare address when there is no name.
function formatMailbox(a) {
  if (!a) return '';
  const email = String(a.email || '').trim();
  const name = quoteName(a.name);
  return name && email ? name + ' <' + email + '>' : email;
}

// A To, Cc or Bcc field cut into its recipients: at every "," and ";" that stands
// outside a quoted name, angle brackets and a comment; pieces trimmed, empty ones
// dropped. So "Smith, John" <john@x.example> stays one recipient.
function splitRecipients(text) {
  const s = text === null || text === undefined ? '' : String(text);
  const out = [];
  let cur = '';
  let quoted = false, angle = 0, paren = 0;
  const push = () => { const t = cur.trim(); if (t) out.push(t); cur = ''; };
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quoted) {
      cur += c;
      if (c === '\\' && i + 1 < s.length) cur += s[++i];
      else if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === '<') angle++;
    else if (c === '>' && angle) angle--;
    else if (c === '(') paren++;
    else if (c === ')' && paren) paren--;
    else if ((c === ',' || c === ';') && !angle && !paren) { push(); continue; }
    cur += c;
  }
  push();
  return out;
}

// The recipients of a reply: To holds the Reply-To addresses (else the sender);
// a reply to all adds the message's To and then Cc addresses to Cc, leaving out
// empty ones, the own address and whole addresses already in To (letter case
// does not count).
function replyRecipients(msg, own, all) {
  const usable = a => a && String(a.email || '').trim();
  const key = a => String(a.email).trim().toLowerCase();
  const replyTo = (Array.isArray(msg.reply_to) ? msg.reply_to : []).filter(usable);
  const primary = replyTo.length ? replyTo : [msg.from].filter(usable);
  const taken = new Set(primary.map(key));
  const self = String(own || '').trim().toLowerCase();
  let cc = [];
  if (all) {
    cc = [].concat(Array.isArray(msg.to) ? msg.to : [], Array.isArray(msg.cc) ? msg.cc : [])
      .filter(a => usable(a) && key(a) !== self && !taken.has(key(a)));
  }
  return { to: primary.map(formatMailbox), cc: cc.map(formatMailbox) };
}

function replySubject(subject) {
  const s = String(subject || '');
  return /^re:/i.test(s) ? s : 'Re: ' + s;
}

function forwardSubject(subject) {
  const s = String(subject || '');
  return /^fwd?:/i.test(s) ? s : 'Fwd: ' + s;
}

// The reply context: what the answer refers to and where the answered message lies.
function replyMeta(msg, folder, account) {
  const id = String(msg.message_id || '');
  return {
    in_reply_to: id,
    references: (String(msg.references || '') + ' ' + id).trim(),
    reply_uid: msg.uid,
    reply_folder: folder,
    reply_account: account,
  };
}

// The first and last steps of turning the editor's HTML into plain text: line
// breaks for <br> and the ends of blocks, then runs of blank lines cut to one.
function breakBlocks(html) {
  return String(html || '')
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|li|h[1-9]|blockquote)\s*>/gi, '$&\n');
}
function tidyText(text) {
  return String(text || '').replace(/\n{3,}/g, '\n\n').trim();
}

// A link the editor accepts: a web or mail address with something after the
// scheme and no white space.
function isLinkAddress(url) {
  return /^(https?:\/\/|mailto:)\S+$/i.test(String(url || ''));
}

// What a picture or a style may load when quoted into the editor: data pictures
// always, web addresses only from a trusted sender, nothing else.
function loadableUrl(url, allowRemote) {
  const u = String(url || '').trim().toLowerCase();
  if (u.startsWith('data:image/')) return true;
  return !!allowRemote && (u.startsWith('https:') || u.startsWith('http:'));
}

// Times of the time menu, in local time: `days` calendar days from `now` at the
// hour and minute given; and the next weekday (0 Sunday .. 6 Saturday) strictly
// after today.
function at(days, hour, minute, now) {
  const d = now ? new Date(now.getTime()) : new Date();
  d.setDate(d.getDate() + days);
  d.setHours(hour, minute || 0, 0, 0);
  return d;
}
function nextWeekday(weekday, hour, now) {
  const n = now ? new Date(now.getTime()) : new Date();
  const add = (weekday - n.getDay() + 7) % 7 || 7;
  return at(add, hour, 0, n);
}

// The time menu's presets for the moment `now`: [{ text, time: Date }].
function timePresets(now) {
  const n = now ? new Date(now.getTime()) : new Date();
  const out = [];
  const later = new Date(n.getTime() + 3 * 3600000);
  later.setMinutes(0, 0, 0);
  if (later.getFullYear() === n.getFullYear() && later.getMonth() === n.getMonth() && later.getDate() === n.getDate())
    out.push({ text: 'Later today', time: later });
  out.push({ text: 'Tomorrow morning', time: at(1, 8, 0, n) });
  out.push({ text: 'Tomorrow afternoon', time: at(1, 13, 0, n) });
  if (n.getDay() !== 0 && n.getDay() !== 6) out.push({ text: 'This weekend', time: nextWeekday(6, 9, n) });
  out.push({ text: 'Next week', time: nextWeekday(1, 8, n) });
  return out;
}

// A Date as the value of a datetime-local field (local time, to the minute).
function localInputValue(d) {
  const p = n => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' + p(d.getMinutes());
}

// Minutes between new-mail checks from the stored preference: not a number or 0
// gives 2, below 1 gives 1, and a day at most (a timer cannot wait much longer).
function pollMinutes(value) {
  const n = Number(value);
  if (!n) return 2;
  if (n < 1) return 1;
  return Math.min(n, 1440);
}

// The rows of a poll's answer that the list does not hold yet, in answer order.
function newRows(held, answer) {
  const have = new Set((held || []).map(m => m.uid));
  return (answer || []).filter(m => m && !have.has(m.uid));
}

// The toasts of one due pass for an account: the counts, then the warnings of its
// scheduled messages (sent whose copy in Sent could not be saved, perhaps sent, not
// sent because they could not be marked, not sent because the server refused them or
// sending failed). Later passes warn again of the same
// message; each warning is known by the account and the id the run gives it (its
// kind, folder, UIDVALIDITY and UID), so `warned` (a Set kept across passes, when
// given) holds the ones already shown and each shows once. The new warnings of a pass
// come as one text, one line each, so that none hides another; the caller marks them
// shown (`keys`) when it shows that text.
function dueToasts(counts, address, warned, account) {
  const out = [];
  const sent = Number(counts && counts.sent) || 0;
  const woke = Number(counts && counts.woke) || 0;
  if (sent > 0) out.push(sent + ' scheduled email' + (sent > 1 ? 's' : '') + ' sent from ' + address);
  if (woke > 0) out.push(woke + ' snoozed email' + (woke === 1 ? ' is' : 's are') + ' back in your inbox');
  const fresh = dueWarnings(counts, warned, account);
  if (fresh.texts.length) {
    const text = fresh.texts.join('\n');
    out.push(text);
    if (warned) fresh.keys.forEach(k => warned.add(k));
  }
  return out;
}

// The warnings of a run_due answer not in `warned`: their texts (each begun with a
// capital) and keys. A warning without an id (an older backend) is known by its text.
function dueWarnings(counts, warned, account) {
  const texts = [], keys = [];
  const warnings = counts && Array.isArray(counts.warnings) ? counts.warnings : [];
  const ids = counts && Array.isArray(counts.warning_ids) ? counts.warning_ids : [];
  warnings.forEach((w, i) => {
    if (typeof w !== 'string' || !w) return;
    const id = typeof ids[i] === 'string' && ids[i] ? ids[i] : 'text\n' + w;
    const key = String(account) + '\n' + id;
    if ((warned && warned.has(key)) || keys.includes(key)) return;
    keys.push(key);
    texts.push(w.charAt(0).toUpperCase() + w.slice(1));
  });
  return { texts, keys };
}

// What the page says of a message of Scheduled, from the state the server holds
// (its summary's `scheduled_state`) and, for one still waiting, why its last send
// was refused or failed having sent nothing (`failure`, the run's warning, which
// names the message and holds the server's answer; or ''):
//   badge, cls    the row's badge (none while it simply waits)
//   text          the badge's tooltip, and the reader's line in place of the date
//   sendNow       whether Send now is offered; `ask`: only after asking, since the
//                 message may already have gone out
//   cancel        whether Cancel sending is offered
// A message that went out offers nothing that would send it again, nor one that is
// being sent (by this copy of Quillery or another) right now.
const SCHEDULED_STATES = {
  sending: { badge: 'Being sent', cls: 'sending-mark', sendNow: false, cancel: false,
    text: 'Being sent now — Quillery (here or on another computer) is sending it' },
  claimed: { badge: 'May have gone out', cls: 'not-sent', sendNow: true, ask: true, cancel: true,
    text: 'Sending was interrupted; it may have gone out. Send now asks before sending it again' },
  sent: { badge: 'Sent', cls: 'sent-mark', sendNow: false, cancel: false,
    text: 'Sent — its copy is not in the Sent folder yet (it could not be saved, or it was saved and this ' +
      'message waits to be removed); Quillery tries again' },
};
function scheduledView(m, failure) {
  const st = m && m.scheduled_state;
  if (typeof st === 'string' && Object.prototype.hasOwnProperty.call(SCHEDULED_STATES, st))
    return Object.assign({ ask: false }, SCHEDULED_STATES[st]);
  if (failure) {
    const why = String(failure);
    return { badge: 'Not sent', cls: 'not-sent', sendNow: true, ask: false, cancel: true,
      text: why.charAt(0).toUpperCase() + why.slice(1) };
  }
  return { badge: '', cls: '', sendNow: true, ask: false, cancel: true,
    text: m && m.send_at ? 'Will be sent ' + fullDate(m.send_at) : '' };
}

// The badge of a row of Scheduled (see scheduledView), or ''.
function notSentMark(m, role, failure) {
  if (role !== 'scheduled' || !m) return '';
  const v = scheduledView(m, failure);
  return v.badge ? '<span class="' + v.cls + '" title="' + esc(v.text) + '">' + esc(v.badge) + '</span>' : '';
}

// The badge of a list row drawn by rowHtml: what became of a scheduled message.
function rowMark(m, ctx) {
  if (!ctx || ctx.role !== 'scheduled' || !m) return '';
  return notSentMark(m, ctx.role, sendFailure(state.due.failed, state.account, state.folder, m.uid));
}

// A run_due warning id: "kind\nfolder\nUIDVALIDITY\nUID" (the folder's name may
// itself hold line breaks: the kind is the first line, the numbers the last two).
function warningId(id) {
  const parts = typeof id === 'string' ? id.split('\n') : [];
  if (parts.length < 4) return null;
  const uid = Number(parts[parts.length - 1]);
  const validity = parts[parts.length - 2];
  if (!Number.isInteger(uid) || uid <= 0 || !/^\d+$/.test(validity)) return null;
  return { kind: parts[0], folder: parts.slice(1, -2).join('\n'), validity, uid };
}

function failureKey(account, folder, uid) {
  return JSON.stringify([String(account), String(folder), Number(uid)]);
}

// The refusals and failures of a due pass's answer (warnings of the kind "failed":
// nothing went out) into `failed`, a Map kept across passes: failureKey ->
// { account, folder, validity, text }. A newer one replaces an older one of the same
// message; a folder seen with another UIDVALIDITY forgets the ones of the old (its
// UIDs now name other messages).
function noteFailures(failed, counts, account) {
  const warnings = counts && Array.isArray(counts.warnings) ? counts.warnings : [];
  const ids = counts && Array.isArray(counts.warning_ids) ? counts.warning_ids : [];
  warnings.forEach((w, i) => {
    const id = warningId(ids[i]);
    if (!id || id.kind !== 'failed' || typeof w !== 'string' || !w) return;
    for (const [k, v] of failed)
      if (v.account === String(account) && v.folder === id.folder && v.validity !== id.validity) failed.delete(k);
    failed.set(failureKey(account, id.folder, id.uid),
      { account: String(account), folder: id.folder, validity: id.validity, text: w });
  });
  return failed;
}

// Why the message was not sent ('' when it was not refused, as far as the passes told).
function sendFailure(failed, account, folder, uid) {
  const f = failed ? failed.get(failureKey(account, folder, uid)) : null;
  return f ? f.text : '';
}

// The failures of a folder's messages that the server no longer holds waiting (sent,
// claimed, moved away: `held` maps the uids it holds to their summaries) are
// forgotten.
function forgetFailures(failed, account, folder, held) {
  for (const [k, v] of failed) {
    if (v.account !== String(account) || v.folder !== folder) continue;
    const uid = JSON.parse(k)[2];
    const m = held.get(uid);
    if (!m || m.scheduled_state) failed.delete(k);
  }
}

// A send that failed after the end of the message's data had begun to go out: the
// server may have taken it (the error of `send`).
const MAY_HAVE_GONE = 'the message may have gone out';
function mayHaveGone(text) {
  return String(text).startsWith(MAY_HAVE_GONE);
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

// The port field after a change of its security choice: empty, or holding a port
// the form itself offers (either security, and for the incoming server either
// protocol), it takes the new choice's standard port; any other port was typed
// (or given by the provider's settings) and stays as it is.
function portAfterSecurity(kind, security, protocol, current) {
  const text = String(current ?? '').trim();
  const offered = [];
  for (const p of kind === 'smtp' ? ['imap'] : ['imap', 'pop3'])
    for (const s of ['tls', 'starttls']) offered.push(String(standardPort(kind, s, p)));
  const typed = text !== '' && !offered.includes(text);
  return typed ? current : standardPort(kind, security, protocol);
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

// Shows a toast for `ms` (3.5 s by default). A toast with `keep` (a warning) is shown
// for its whole time whatever comes meanwhile: a later toast shows over it and it
// comes back afterwards, and a later warning joins it on a line of its own.
function toast(text, ms, keep) {
  if (keep) {
    const held = state.toastKept;
    // A warning already on screen is not told twice.
    const lines = held ? held.text.split('\n') : [];
    const fresh = String(text).split('\n').filter(line => !lines.includes(line));
    state.toastKept = { text: lines.concat(fresh).join('\n'), ms: ms || 10000 };
    paintToast(state.toastKept.text, state.toastKept.ms);
  } else {
    paintToast(text, ms || 3500);
  }
}

function paintToast(text, ms) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(state.timers.toast);
  state.timers.toast = setTimeout(() => {
    const kept = state.toastKept;
    if (kept && kept.text !== text) { paintToast(kept.text, kept.ms); return; }
    state.toastKept = null;
    t.hidden = true;
  }, ms);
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

// Whether a message is shown: a class of #app (applyView keeps it) and of the two
// panes, which the single-pane view shows one at a time by their own class.
function setReading(on) {
  for (const id of ['app', 'list-pane', 'reader']) $(id).classList.toggle('reading', on);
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
  // Rows of another height (the icons-only sidebar) in trees drawn in part.
  syncSidebar();
}

function savePrefs() {
  storeWrite('prefs', prefs);
  startPolling();
}

// ---------------------------------------------------------------------------
// Providers and accounts
// ---------------------------------------------------------------------------

function loadProviders() {
  return invoke('providers').then(list => {
    PROVIDERS = Array.isArray(list) ? list : [];
    const m = makerFromProviders(PROVIDERS);
    MAKER.domains.splice(0, MAKER.domains.length, ...m.domains);  // in place: OUR_DOMAINS is this list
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

// The attributes of one sidebar row as an item of its account's folder tree: the
// rows take the focus one at a time (see rovingFocus), never by Tab each.
function treeItem(name, selected, level) {
  return ' role="treeitem" tabindex="-1" aria-level="' + level + '" aria-label="' + esc(name) + '" aria-selected="' +
    selected + '"' + (selected ? ' aria-current="page"' : '');
}

// What the sidebar was drawn from (the account list, each account's folder list,
// the maker's domains, which group the accounts) and what each of its rows shows
// that can change without them: its unread count and whether it is selected.
// renderSidebar draws the sidebar anew only when the account list or the maker's
// domains changed. When only folder lists did (a folder made, renamed or deleted),
// it changes the rows of those accounts in place: rows drawn as before stay, the
// others are built, removed or moved (placeItems). Otherwise it changes only the
// rows whose count or selection did. A drawing anew takes time with the number of
// rows (seconds with 20,000 folders); the rest, with the rows that changed.
state.sidebar = null;

function sidebarSource() {
  return {
    accounts: state.accounts,
    folders: state.accounts.map(a => state.folders[a.id]),
    maker: MAKER.domains.join('\n') + '\n' + MAKER.serverDomain,
  };
}

function sameSource(x, y) {
  return !!x && sameFrame(x, y) && x.folders.every((f, i) => f === y.folders[i]);
}

// Whether two sources differ in their folder lists at most.
function sameFrame(x, y) {
  return !!x && x.accounts === y.accounts && x.maker === y.maker && x.folders.length === y.folders.length;
}

// What a row of the sidebar shows that changes on its own: { n (its unread count,
// 0 for none), active }. row: { id, folder } or, for a Starred row, { id }.
function rowNow(row) {
  return { n: rowCount(row), active: rowActive(row) };
}
// The parts of rowNow, which updateSidebar asks of every row each time a count or
// the selection may have changed: they make nothing new but a row's key into the
// unread counts, once.
function rowCount(row) {
  if (!row.folder) return 0;
  if (row.unreadKey === undefined) row.unreadKey = row.id + '|' + row.folder.name;
  return state.unread[row.unreadKey] || 0;
}
function rowActive(row) {
  if (!row.folder) return row.id === state.account && state.virtual === 'starred';
  return row.id === state.account && row.folder.name === state.folder && state.virtual !== 'starred';
}

const countHtml = n => n ? '<span class="count" aria-hidden="true">' + esc(n) + '</span>' : '';
const unreadLabel = (full, n) => full + (n ? ', ' + n + ' unread' : '');
const rowKey = el => el.closest('.acct').dataset.account + '\n' + el.dataset.key;

function renderSidebar() {
  const box = $('accounts');
  const source = sidebarSource();
  const was = state.sidebar;
  if (sameSource(was && was.source, source)) return updateSidebar(box, was.rows);
  if (sameFrame(was && was.source, source) && refolder(box, was, source)) return;
  const focused = focusKey(box, '.folder', rowKey);
  const accts = new Map(), drawn = new Map();
  box.innerHTML = sidebarHtml(accts, drawn);
  // The rows in the order drawn, the New folder rows too.
  const els = box.querySelectorAll('.folder');
  let k = 0;
  for (const el of box.querySelectorAll(':scope > .acct')) {
    const id = el.dataset.account;
    const [from, to] = drawn.get(id) || [0, 0];
    const items = accts.get(id) || [];
    for (let i = from; i < to; i++) {
      const item = items[i];
      item.el = els[k++];
      if (item.row) item.row.el = item.el;
      if (item.row && item.row.folder) ROW_FOLDERS.set(item.el, item.row.folder);
    }
  }
  state.sidebar = { source, accts, rows: allRows(accts) };
  SIDEBAR_DRAWN.clear();
  for (const [id, range] of drawn) SIDEBAR_DRAWN.set(id, range);
  rovingFocus(box, '.folder', focused, rowKey);
  syncSidebar();
}

// The rows that change on their own (see rowNow), of every account.
function allRows(accts) {
  const rows = [];
  for (const items of accts.values()) for (const item of items) if (item.row) rows.push(item.row);
  return rows;
}

// The markup of the whole sidebar; each account's folder items go into `accts`
// and the part of them drawn, [from, to), into `drawn`, each under the account's
// id as the page reads it (data-account), see accountHtml.
function sidebarHtml(accts, drawn) {
  let html = '';
  for (const g of groupAccounts(state.accounts, MAKER)) {
    html += '<div class="service-head" title="' + esc(g.service.label) + '"><span class="service-logo">' + g.service.mark +
      '</span><span class="txt">' + esc(g.service.label) + '</span></div>';
    for (const a of g.accounts) html += accountHtml(a, g.service, accts, drawn);
  }
  return html;
}

// Changes in place the folder trees of the accounts whose folder list changed
// (where the account had a tree drawn, and has one now); answers false, changing
// nothing, where an account's tree must be drawn anew (its list failed, or had not
// come). Each changed row then shows its count and selection (updateSidebar); the
// focus stays on its row, or where that row went, on the row the account's folder
// of the same name has now, else on the row that takes Tab.
function refolder(box, was, source) {
  const els = new Map();
  for (const el of box.querySelectorAll(':scope > .acct')) els.set(el.dataset.account, el);
  const todo = [];
  for (let i = 0; i < source.folders.length; i++) {
    const before = was.source.folders[i], now = source.folders[i];
    if (before === now) continue;
    const id = String(state.accounts[i].id);
    const el = els.get(id);
    const tree = el && el.querySelector(':scope > .folders');
    if (!tree || !was.accts.has(id) || !before || before.error || !now || now.error) return false;
    todo.push([state.accounts[i], tree, now]);
  }
  const active = document.activeElement;
  const focused = active && box.contains(active) && active.closest ? active.closest('.folder') : null;
  const focusedKey = focused ? rowKey(focused) : null;
  for (const [a, tree, folders] of todo) {
    const id = String(a.id);
    const items = folderItems(a, folders);
    // The same stretch of rows as before, until syncSidebar finds the one in view.
    const [from, to] = SIDEBAR_DRAWN.get(id) || [0, 0];
    const range = keptRange(items.length, from, to);
    drawTree(tree, was.accts.get(id).slice(from, to), items, range);
    was.accts.set(id, items);
    SIDEBAR_DRAWN.set(id, range);
  }
  was.source = source;
  was.rows = allRows(was.accts);
  updateSidebar(box, was.rows);
  syncSidebar();
  if (focused && !(focused.isConnected && focused.contains(document.activeElement))) {
    let back = focused.isConnected ? focused : null;
    if (!back) {
      const [id, key] = [focusedKey.slice(0, focusedKey.indexOf('\n')), focusedKey.slice(focusedKey.indexOf('\n') + 1)];
      const item = (was.accts.get(id) || []).find(x => x.el && x.el.dataset.key === key);
      back = item ? item.el : box.querySelector('.folder[tabindex="0"]');
    }
    if (back) {
      for (const r of box.querySelectorAll('.folder[tabindex="0"]')) if (r !== back) r.tabIndex = -1;
      back.tabIndex = 0;
      back.focus({ preventScroll: true });
    }
  }
  return true;
}

// Puts an account's tree `tree`, drawn from the items `old`, into the order of
// `items`: an item drawn as an old one (the same sig) takes over its element and
// what it shows of its count and selection (and the row its Folder, rowFolder);
// the others are built. Only the elements outside the longest run already in
// order are moved.
function placeItems(tree, old, items) {
  // sig -> the old item of that sig, or the old items (rarely more than one)
  const pool = new Map();
  old.forEach((it, k) => {
    it.at = k;
    it.taken = false;
    const sig = itemSig(it);
    const same = pool.get(sig);
    if (same === undefined) pool.set(sig, it);
    else if (Array.isArray(same)) same.push(it);
    else pool.set(sig, [same, it]);
  });
  for (const it of items) {
    const sig = itemSig(it);
    const same = pool.get(sig);
    let o;
    if (Array.isArray(same)) o = same.shift();
    else if (same !== undefined) { o = same; pool.delete(sig); }
    if (!o) { it.at = -1; it.el = null; continue; }
    o.taken = true;
    it.el = o.el;
    it.at = o.at;
    if (it.row) { it.row.el = o.el; it.row.n = o.row.n; it.row.active = o.row.active; }
  }
  for (const o of old) {
    if (o.taken) continue;
    o.el.remove();
    o.el = null;
    if (o.row) o.row.el = null;
  }
  const stay = inOrder(items.map(it => it.at));
  const make = document.createElement('template');
  let next = null;
  for (let k = items.length - 1; k >= 0; k--) {
    const it = items[k];
    if (!it.el) {
      make.innerHTML = drawnItemHtml(it);
      it.el = make.content.firstElementChild;
      if (it.row) it.row.el = it.el;
      tree.insertBefore(it.el, next);
    } else if (!stay.has(k)) {
      tree.insertBefore(it.el, next);
    }
    if (it.row && it.row.folder) ROW_FOLDERS.set(it.el, it.row.folder);
    next = it.el;
  }
}

// A folder tree of more than SIDEBAR_WINDOW rows is drawn in part, as the message
// list is: the rows around the sidebar's view, with the tree's padding standing in
// for the rows above and below them. With thousands of folders every element of
// the page costs time each time WebKit styles the page anew (a dialog opened or
// closed) and each time the script's memory is collected, and a row changed can
// lay out all its neighbours. SIDEBAR_DRAWN: the account's id, as the page reads
// it (data-account) -> [from, to), the rows of its tree drawn. It outlives a
// drawing of the sidebar anew, which so draws the same rows.
const SIDEBAR_WINDOW = 150, SIDEBAR_MARGIN = 30;
const SIDEBAR_DRAWN = new Map();

// The rows to draw of a tree of n rows whose rows [from, to) were drawn, until the
// view is known: the same stretch (moved up where the tree is shorter now), or
// the first rows; all of them in a tree of at most SIDEBAR_WINDOW.
function keptRange(n, from, to) {
  if (n <= SIDEBAR_WINDOW) return [0, n];
  const size = Math.max(SIDEBAR_WINDOW, to - from);
  const a = Math.max(0, Math.min(from, n - size));
  return [a, Math.min(n, a + size)];
}

// The padding of a tree of n rows drawn in part, as a style attribute's text ('' for
// none), once a row's height is known.
function treePadding(n, range) {
  const h = state.sidebarRowHeight;
  if (!(h > 0) || (range[0] === 0 && range[1] === n)) return '';
  return 'padding-top: ' + range[0] * h + 'px; padding-bottom: ' + (n - range[1]) * h + 'px';
}
function padTree(tree, n, range) {
  const pad = treePadding(n, range);
  if ((tree.getAttribute('style') || '') === pad) return;
  if (pad) tree.setAttribute('style', pad);
  else tree.removeAttribute('style');
}

// Draws the rows `range` of `items` in `tree`, whose rows drawn are the items `old`
// (placeItems: those that stay are kept).
function drawTree(tree, old, items, range) {
  placeItems(tree, old, items.slice(range[0], range[1]));
  padTree(tree, items.length, range);
}

// A folder row's height, from the rows of a tree drawn (all folder rows have one;
// the New folder row stands a little lower), once it can be measured.
function measureTree(tree) {
  const rows = tree.querySelectorAll(':scope > .folder:not(.new-folder-row)');
  if (rows.length < 2) return state.sidebarRowHeight;
  const h = (rows[rows.length - 1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top) / (rows.length - 1);
  if (h > 0) state.sidebarRowHeight = h;
  return state.sidebarRowHeight;
}

// Draws the rows around the sidebar's view of each tree drawn in part, where the
// view has come near either end of its rows drawn (or the tree was drawn before
// its rows could be measured). The focus stays on its row, or where the row left,
// goes to the row that takes Tab (without scrolling to it). Runs on each scroll of
// the sidebar, once a frame, before it is painted.
function syncSidebar() {
  const was = state.sidebar;
  if (!was || !Array.from(was.accts.values()).some(items => items.length > SIDEBAR_WINDOW)) return;
  const side = $('sidebar'), box = $('accounts');
  const el = document.activeElement;
  const focused = el && box.contains(el) ? el.closest('.folder') : null;
  let moved = false;
  for (const acct of box.querySelectorAll(':scope > .acct')) {
    const id = acct.dataset.account;
    const items = was.accts.get(id);
    const tree = items && items.length > SIDEBAR_WINDOW && acct.querySelector(':scope > .folders');
    if (!tree) continue;
    const n = items.length, h = measureTree(tree);
    const [from, to] = SIDEBAR_DRAWN.get(id) || [0, 0];
    if (!(h > 0)) continue;
    // How far the view's top is below the tree's first row, and the rows in view.
    const below = side.getBoundingClientRect().top + side.clientTop - tree.getBoundingClientRect().top;
    const first = Math.floor(below / h), last = Math.ceil((below + side.clientHeight) / h);
    let range = [from, to];
    if ((from > 0 && first < from + SIDEBAR_MARGIN) || (to < n && last > to - SIDEBAR_MARGIN))
      range = windowRange(n, h, below, side.clientHeight, SIDEBAR_WINDOW, SIDEBAR_MARGIN);
    if (range[0] === from && range[1] === to) {
      padTree(tree, n, range);
      continue;
    }
    drawTree(tree, items.slice(from, to), items, range);
    SIDEBAR_DRAWN.set(id, range);
    moved = true;
  }
  if (!moved) return;
  const stop = sidebarTabStop(box);
  if (focused && !focused.isConnected && stop) stop.focus({ preventScroll: true });
}

// The Folder of each folder row of the sidebar, as last drawn.
const ROW_FOLDERS = new WeakMap();
function rowFolder(row) {
  return (row && ROW_FOLDERS.get(row)) || null;
}

// The places k of a longest increasing run of the numbers at[k] that are not
// negative (patience sorting), as a Set.
function inOrder(at) {
  const tails = [], prev = new Array(at.length).fill(-1);
  for (let k = 0; k < at.length; k++) {
    if (at[k] < 0) continue;
    let lo = 0, hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (at[tails[mid]] < at[k]) lo = mid + 1; else hi = mid;
    }
    if (lo > 0) prev[k] = tails[lo - 1];
    tails[lo] = k;
  }
  const out = new Set();
  for (let k = tails.length ? tails[tails.length - 1] : -1; k >= 0; k = prev[k]) out.add(k);
  return out;
}

// The rows whose count or selection changed, changed as renderSidebar draws them;
// the rows take the focus one at a time as after a drawing (rovingFocus), the focus
// staying where it is.
function updateSidebar(box, rows) {
  for (const row of rows) {
    if (!row.el) continue;
    const n = rowCount(row), active = rowActive(row);
    if (n !== row.n) {
      const count = row.el.querySelector('.count');
      if (count && n) count.textContent = String(n);
      else if (count) count.remove();
      else row.el.querySelector('.fname').insertAdjacentHTML('afterend', countHtml(n));
      row.el.setAttribute('aria-label', unreadLabel(row.full, n));
      row.n = n;
    }
    if (active !== row.active) {
      row.el.classList.toggle('active', active);
      row.el.setAttribute('aria-selected', String(active));
      if (active) row.el.setAttribute('aria-current', 'page');
      else row.el.removeAttribute('aria-current');
      row.active = active;
    }
  }
  sidebarTabStop(box);
}

// Gives tabindex 0 to the folder row that takes Tab (the focused one, else the
// selected one, else the first drawn) and -1 to the others; answers that row.
function sidebarTabStop(box) {
  const el = document.activeElement;
  const stop = (el && box.contains(el) && el.closest('.folder')) || box.querySelector('.folder.active') ||
    box.querySelector('.folder');
  for (const r of box.querySelectorAll('.folder[tabindex="0"]')) if (r !== stop) r.tabIndex = -1;
  if (stop && stop.tabIndex !== 0) stop.tabIndex = 0;
  return stop;
}

// The markup of one account in the sidebar; its folder items (folderItems) go into
// `accts` under its id, and the stretch of them drawn into `drawn` (see
// SIDEBAR_DRAWN: the stretch drawn before, until syncSidebar finds the one in view).
function accountHtml(a, service, accts, drawn) {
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
    '<button type="button" data-role="acct-settings" title="Account settings" aria-label="' +
    esc('Account settings of ' + a.email) + '">⚙</button></div>';
  if (folders && folders.error) h += '<div class="acct-error" role="alert">' + esc(folders.error) + '</div>';
  if (folders) {
    const items = folderItems(a, folders);
    const [from, to] = SIDEBAR_DRAWN.get(String(a.id)) || [0, 0];
    const range = keptRange(items.length, from, to);
    accts.set(String(a.id), items);
    drawn.set(String(a.id), range);
    const pad = treePadding(items.length, range);
    h += '<div class="folders" role="tree" aria-label="' + esc('Folders of ' + a.email) + '"' +
      (pad ? ' style="' + pad + '"' : '') + '>';
    for (let i = range[0]; i < range[1]; i++) h += drawnItemHtml(items[i]);
    h += '</div>';
  }
  return h + '</div>';
}

// The rows of an account's folder tree (folderRows), each as { sig, row }: sig is
// what its markup is drawn from besides its count and selection, which two items
// of the same sig alone can differ in (for a folder's row, null until itemSig
// works it out); row, for a row that changes on its own, is { id, folder, full, n,
// active } (see rowNow: n and active as its element shows them) with what else
// draws it (text, depth).
function folderItems(a, folders) {
  const tree = folderRows(folders, a.protocol);
  // A label that rows inside different folders share ("Reports" in Work and in
  // Home): such a row's tooltip and name for assistive tools tell it apart as
  // the folder is named elsewhere (folderNames). A row of a name that draws
  // nothing ("(no name)") has that name spelled out there (spelledName).
  const uses = new Map();
  for (const row of tree) if (row.kind === 'folder') uses.set(row.label, (uses.get(row.label) || 0) + 1);
  let names = null;
  const items = [];
  for (const row of tree) {
    if (row.kind === 'folder') {
      const f = row.folder;
      const text = row.label;
      const full = (!f.role && spelledName(f)) ||
        (uses.get(text) > 1 ? (names || (names = folderNames(folders))).get(String(f.name || '')) || text : text);
      // Its count and selection are looked up as it is drawn (drawnItemHtml), its
      // sig when it is placed (itemSig): a long tree draws few of its rows.
      items.push({ sig: null, row: { id: a.id, folder: f, full, text, depth: row.depth, n: 0, active: false } });
    } else if (row.kind === 'starred') {
      items.push({ sig: 'starred', row: Object.assign({ id: a.id, full: 'Starred' }, rowNow({ id: a.id })) });
    } else {
      items.push({ sig: 'new', row: null });
    }
  }
  return items;
}

// An item's sig (see folderItems), worked out once.
function itemSig(item) {
  if (item.sig === null) {
    const r = item.row, f = r.folder;
    item.sig = 'f\u0000' + f.name + '\u0000' + (f.role || '') + '\u0000' + r.text + '\u0000' + r.full + '\u0000' + r.depth;
  }
  return item.sig;
}

// itemHtml of an item about to be drawn, with the count and selection its row has now.
function drawnItemHtml(item) {
  if (item.row) { item.row.n = rowCount(item.row); item.row.active = rowActive(item.row); }
  return itemHtml(item);
}

// The markup of one row of a folder tree (see folderItems), with its count and
// selection as its row holds them.
function itemHtml(item) {
  const r = item.row;
  if (item.sig === 'new') {
    return '<div class="folder new-folder-row" data-role="new-folder" data-key="new" title="New folder"' +
      treeItem('New folder', false, 1) + '><div class="in">' + ico(ICON_PATHS.newFolder) +
      '<span class="fname">New folder</span></div></div>';
  }
  if (item.sig === 'starred') {
    return '<div class="folder' + (r.active ? ' active' : '') + '" data-role="starred" data-key="starred" title="Starred"' +
      treeItem('Starred', r.active, 1) + '><div class="in">' + folderIcon('starred') +
      '<span class="fname">Starred</span></div></div>';
  }
  const f = r.folder;
  return '<div class="folder' + (r.depth > 0 ? ' sub' : '') + (r.active ? ' active' : '') + '" data-key="' + esc('f:' + f.name) + '" title="' + esc(r.full) + '"' +
    (r.depth > 1 ? ' style="--depth: ' + r.depth + '"' : '') +
    treeItem(unreadLabel(r.full, r.n), r.active, r.depth + 1) + '><div class="in">' + folderIcon(f.role) +
    '<span class="fname">' + esc(r.text) + '</span>' + countHtml(r.n) + '</div></div>';
}

// The Rename and Delete buttons a folder row of the user's own shows while the
// pointer is over it. They are put into a row when the pointer first comes over
// it (wireSidebar), not drawn with every row: every element of the sidebar is
// styled again whenever the whole page is (a dialog opened or closed), and with
// thousands of folders these buttons would be a third of them.
const FOLDER_TOOLS = '<span class="ftools"><button type="button" data-role="rename" title="Rename folder" ' +
  'aria-label="Rename folder" tabindex="-1">✎</button><button type="button" data-role="delete" ' +
  'title="Delete folder" aria-label="Delete folder" tabindex="-1">🗑</button></span>';
function addFolderTools(row) {
  const f = rowFolder(row);
  const inner = row && row.firstElementChild;
  if (f && !f.role && inner && !inner.querySelector('.ftools')) inner.insertAdjacentHTML('beforeend', FOLDER_TOOLS);
}

// What a sidebar event points at: the account and, for a folder row, the Folder.
function sidebarTarget(e) {
  const acct = e.target.closest('.acct');
  if (!acct) return null;
  const id = acct.dataset.account;
  const row = e.target.closest('.folder');
  const folder = rowFolder(row);
  return { id, row, folder, el: e.target };
}

function acceptsDrop(t) {
  return t && t.folder && t.id === state.account && t.folder.name !== state.folder && isMoveTarget(t.folder);
}

function wireSidebar() {
  const box = $('accounts');
  $('sidebar').addEventListener('scroll', syncSidebar, { passive: true });
  window.addEventListener('resize', syncSidebar);
  box.addEventListener('mouseover', e => {
    const row = e.target.closest('.folder');
    if (row) addFolderTools(row);
  });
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
    b.setAttribute('role', 'menuitem');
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
    title = isolated(folderName(f, state.folders[id]));
  }
  setListTitle(title + ' · ' + (acct ? acct.email : ''));
  return loadMessages(true).then(() => renderMoveMenu());
}

// The list's title, cut with an ellipsis where it is long: the whole of it is its
// tooltip.
function setListTitle(text) {
  const el = $('list-title');
  el.textContent = text;
  el.title = text;
}

// An answer is used only while the view it was asked for is still shown and no
// later load or search of it has started.
function loadMessages(reset) {
  const seq = ++state.seq.list;
  const list = $('messages');
  if (reset) {
    state.items = [];
    list.innerHTML = placeholderHtml('Loading…');
    state.drawn = { from: 0, to: 0, size: 0 };
    $('more-btn').hidden = true;
  }
  const key = viewKey();
  const current = () => seq === state.seq.list && key === viewKey();
  $('more-btn').disabled = true;
  const call = state.virtual === 'starred'
    ? invoke('starred', { account: state.account })
    : invoke('messages', { account: state.account, folder: state.folder, before: state.items.length, limit: PAGE });
  return call.then(answer => {
    if (!current()) return;
    $('more-btn').disabled = false;
    if (state.virtual === 'starred') {
      state.items = Array.isArray(answer.items) ? answer.items : [];
      state.total = state.items.length;
    } else {
      state.total = answer.total;
      const items = Array.isArray(answer.items) ? answer.items : [];
      if (!reset && items.length && state.drawn.to > 0) {
        // An older page under rows already drawn: those stay, and only rows the
        // window takes in are built, so a long list does not stall the page.
        state.items = state.items.concat(items);
        syncWindow(list);
        $('more-btn').hidden = state.searching || state.items.length >= state.total;
        return;
      }
      state.items = reset ? items : state.items.concat(items);
    }
    renderList();
  }, e => {
    if (!current()) return;
    list.innerHTML = placeholderHtml(errText(e));
    state.drawn = { from: 0, to: 0, size: 0 };
    // Older rows that failed to load can be asked for again: the rows held stay.
    $('more-btn').disabled = false;
    $('more-btn').hidden = reset || state.searching || state.items.length >= state.total;
  });
}

// What every row of the list shown depends on.
function listContext() {
  const f = (state.folders[state.account] || []).find(x => x.name === state.folder);
  return {
    sentLike: !!f && (f.role === 'sent' || f.role === 'drafts'),
    role: currentRole(),
    openUid: chosen(),
    size: state.items.length,
  };
}

// A list of up to LIST_WINDOW rows is drawn whole. A longer one (a folder paged
// far down holds thousands of summaries, and each drawn row costs the page about
// 19 KB) draws only the LIST_WINDOW rows around what is in view; the list's
// ::before and ::after stand in for the rows above and below, so the scroll height
// is that of every row, and scrolling to within LIST_MARGIN rows of either end of
// the drawn rows draws the rows around the view again.
const LIST_WINDOW = 100;
const LIST_MARGIN = 20;

// Measures a row's height from the rows drawn (all rows of the list have one).
function measureRows(list) {
  const rows = list.querySelectorAll('li[data-uid]');
  if (rows.length < 2) return;
  const h = (rows[rows.length - 1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top) / (rows.length - 1);
  if (h > 0) state.rowHeight = h;
}

// The rows to draw, [from, to), of a list of n rows of height h scrolled to
// scrollTop in a box clientHeight high: `least` rows (more when that many do not
// fill the box and its margins of `margin` rows) with the rows in view in the
// middle. Until a row's height is known, the first rows.
function windowRange(n, h, scrollTop, clientHeight, least = LIST_WINDOW, margin = LIST_MARGIN) {
  if (n <= least || !(h > 0)) return [0, Math.min(n, least)];
  const visible = Math.ceil(clientHeight / h) + 1;
  const size = Math.max(least, visible + 2 * margin);
  const top = Math.floor(Math.max(0, scrollTop) / h);
  const from = Math.max(0, Math.min(n - size, top - Math.floor((size - visible) / 2)));
  return [from, Math.min(n, from + size)];
}

function drawnRange(list) {
  return windowRange(state.items.length, state.rowHeight, list.scrollTop, list.clientHeight);
}

function renderList() {
  const list = $('messages');
  const focused = focusKey(list, 'li[data-uid]', el => el.dataset.uid);
  const n = state.items.length;
  if (!n) {
    list.innerHTML = placeholderHtml(state.searching ? 'Nothing found' : 'No messages');
    state.drawn = { from: 0, to: 0, size: 0 };
  } else {
    if (n > LIST_WINDOW && !state.rowHeight) measureRows(list);
    const [from, to] = drawnRange(list);
    list.innerHTML = rowsHtml(from, to, listContext());
    state.drawn = { from, to, size: n };
  }
  // Measured again on every full draw: a folder's rows may stand a little taller
  // (a badge, a glyph from another font) than another's.
  if (n > LIST_WINDOW) measureRows(list);
  placeRows(list);
  listFocus(list, focused);
  $('more-btn').hidden = state.searching || n >= state.total;
}

function rowsHtml(from, to, ctx) {
  let html = '';
  for (let i = from; i < to; i++) html += rowHtml(state.items[i], ctx, i + 1);
  return html;
}

// The heights that stand in for the rows not drawn (the list's ::before and ::after).
function placeRows(list) {
  const n = state.items.length;
  if (n > LIST_WINDOW) {
    list.style.setProperty('--above', state.drawn.from * state.rowHeight + 'px');
    list.style.setProperty('--below', (n - state.drawn.to) * state.rowHeight + 'px');
  } else {
    list.style.removeProperty('--above');
    list.style.removeProperty('--below');
  }
}

// A long list scrolled near either end of its drawn rows draws the rows around the
// view. Scroll events come once a frame, before it is painted.
function onListScroll() {
  const n = state.items.length;
  const h = state.rowHeight;
  if (n <= LIST_WINDOW || !h) return;
  const list = $('messages');
  const top = Math.floor(list.scrollTop / h);
  const bottom = Math.ceil((list.scrollTop + list.clientHeight) / h);
  const { from, to } = state.drawn;
  if ((from > 0 && top < from + LIST_MARGIN) || (to < n && bottom > to - LIST_MARGIN)) syncWindow(list);
}

// Draws the rows of the window around the view (drawnRange) when state.items kept
// the rows drawn and their order and only grew at the end or the view moved: the
// rows that stay are kept (with the list's new size), those that leave are dropped
// by their place in the list, and only the rows coming in are built. Building rows
// costs time and memory the page does not fully give back.
function syncWindow(list) {
  const n = state.items.length;
  if (n > LIST_WINDOW && !state.rowHeight) measureRows(list);
  const { from, to } = state.drawn;
  const [a, b] = drawnRange(list);
  if (b <= from || a >= to || to > n || list.childNodes.length !== to - from) {
    renderList();
    return;
  }
  const focused = focusKey(list, 'li[data-uid]', el => el.dataset.uid);
  const range = document.createRange();
  if (a > from) {
    range.setStart(list, 0);
    range.setEnd(list, a - from);
    range.deleteContents();
  }
  if (b < to) {
    range.setStart(list, b - Math.max(a, from));
    range.setEnd(list, list.childNodes.length);
    range.deleteContents();
  }
  range.detach();
  if (state.drawn.size !== n)
    for (const li of list.querySelectorAll('li[aria-setsize]')) li.setAttribute('aria-setsize', String(n));
  const ctx = listContext();
  if (a < from) list.insertAdjacentHTML('afterbegin', rowsHtml(a, from, ctx));
  if (b > to) list.insertAdjacentHTML('beforeend', rowsHtml(to, b, ctx));
  state.drawn = { from: a, to: b, size: n };
  placeRows(list);
  listFocus(list, focused);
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
  const key = viewKey();
  return invoke('search', { account: state.account, folder: state.folder, query: text }).then(items => {
    if (seq !== state.seq.list || key !== viewKey()) return;
    state.items = Array.isArray(items) ? items : [];
    renderList();
  }, e => {
    if (seq === state.seq.list && key === viewKey()) toast(errText(e));
  });
}

function refresh() {
  if (state.account === null) return;
  return selectFolder(state.account, state.virtual === 'starred' ? STARRED : state.folder);
}

function wireList() {
  const list = $('messages');
  list.addEventListener('scroll', onListScroll, { passive: true });
  window.addEventListener('resize', onListScroll);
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
// ---- Sidebar and list by keyboard ----
// ---------------------------------------------------------------------------

// The folder rows and the message rows are each one stop of the Tab key: one row
// at a time carries tabindex 0 (the selected one, else the first), and the arrow
// keys move on from there. Redraws rebuild the rows, so the row that had the
// focus is found again by its key and given the focus back.

function focusKey(box, selector, keyOf) {
  const el = document.activeElement;
  const row = el && box.contains(el) && el.closest ? el.closest(selector) : null;
  return row ? keyOf(row) : null;
}

function rovingFocus(box, selector, focusedKey, keyOf) {
  const rows = Array.from(box.querySelectorAll(selector));
  const has = rows.find(r => r === document.activeElement);
  let stop = rows.find(r => r.classList.contains('active')) || has || rows[0] || null;
  const back = focusedKey === null ? null : rows.find(r => keyOf(r) === focusedKey) || stop;
  if (back) stop = back;
  for (const r of rows) r.tabIndex = r === stop ? 0 : -1;
  if (back) back.focus({ preventScroll: true });
}

// rovingFocus for the message list, looking up only the rows it needs: a long list
// is drawn again every few rows scrolled.
function listFocus(list, focusedUid) {
  const el = document.activeElement;
  const has = el && el.parentNode === list && el.matches('li[data-uid]') ? el : null;
  let stop = list.querySelector('li.active[data-uid]') || has || list.querySelector('li[data-uid]');
  const back = focusedUid === null ? null : list.querySelector('li[data-uid="' + focusedUid + '"]') || stop;
  if (back) stop = back;
  for (const r of list.querySelectorAll('li[tabindex="0"]')) if (r !== stop) r.tabIndex = -1;
  if (stop) stop.tabIndex = 0;
  if (back) back.focus({ preventScroll: true });
}

function moveRowFocus(rows, to) {
  rows.forEach((r, i) => { r.tabIndex = i === to ? 0 : -1; });
  rows[to].focus();
  rows[to].scrollIntoView({ block: 'nearest' });
}

// What a folder row does when chosen, by click or by Enter.
function activateRow(row) {
  const id = row.closest('.acct').dataset.account;
  const r = row.dataset.role;
  if (r === 'starred') return selectFolder(id, STARRED);
  if (r === 'new-folder') return openFolderDialog(id);
  const folder = rowFolder(row);
  if (folder) return selectFolder(id, folder.name);
}

function onSidebarKey(e) {
  const row = e.target;
  if (!row.classList || !row.classList.contains('folder')) return;
  // A tree drawn in part has its rows drawn around the view: the row and those
  // next to it are drawn once the row is in view; the first and the last row, once
  // the view is at the top or the bottom.
  const side = $('sidebar');
  if (e.key === 'Home') side.scrollTop = 0;
  else if (e.key === 'End') side.scrollTop = side.scrollHeight;
  else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') row.scrollIntoView({ block: 'nearest' });
  syncSidebar();
  const rows = Array.from($('accounts').querySelectorAll('.folder'));
  const i = rows.indexOf(row);
  let to = -1;
  if (e.key === 'ArrowDown') to = Math.min(rows.length - 1, i + 1);
  else if (e.key === 'ArrowUp') to = Math.max(0, i - 1);
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = rows.length - 1;
  else if (e.key === 'Enter' || e.key === ' ') activateRow(row);
  else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) folderMenuFromKey(row);
  else return;
  e.preventDefault();
  e.stopPropagation();
  if (to >= 0) moveRowFocus(rows, to);
}

// The folder menu opened from the keyboard: under the row, its first item
// focused; Escape gives the focus back to the row.
function folderMenuFromKey(row) {
  const id = row.closest('.acct').dataset.account;
  const folder = rowFolder(row);
  if (!folder) return;
  const r = row.getBoundingClientRect();
  folderMenu({ preventDefault() {}, clientX: r.left + 24, clientY: r.bottom }, id, folder);
  state.menuReturn = row;
  const first = $('ctx-menu').querySelector('button');
  if (first) first.focus();
}

// Where the arrows, Home and End take the focus in a menu of n entries from entry
// i (around from the ends); -1 for any other key.
function menuStep(key, i, n) {
  if (key === 'ArrowDown') return (i + 1) % n;
  if (key === 'ArrowUp') return (i - 1 + n) % n;
  if (key === 'Home') return 0;
  if (key === 'End') return n - 1;
  return -1;
}

function onMenuKey(e) {
  const items = Array.from(e.currentTarget.querySelectorAll('button'));
  const i = items.indexOf(document.activeElement);
  if (e.key === 'Tab') { closeMenus(); return; }
  const to = menuStep(e.key, i, items.length);
  if (to < 0) return;
  e.preventDefault();
  e.stopPropagation();
  if (items.length) items[to].focus();
}

// Hides the open menus; says whether one was open. The focus goes back to where
// the keyboard opened the menu from.
function closeMenus() {
  let any = false;
  if (!$('time-menu').hidden) {
    closeTimeMenu(true);  // also takes it out of the top layer and gives the focus back
    any = true;
  }
  for (const id of ['view-menu', 'ctx-menu']) {
    const m = $(id);
    if (m && !m.hidden) { m.hidden = true; any = true; }
  }
  const back = state.menuReturn;
  state.menuReturn = null;
  if (any && back && back.isConnected) back.focus();
  return any;
}

// Escape that closes a menu does only that: the open message stays.
function onEscapeForMenus(e) {
  if (e.key !== 'Escape' || !closeMenus()) return;
  e.preventDefault();
  e.stopImmediatePropagation();
}

function onListKey(e) {
  const li = e.target;
  if (!li.dataset || li.dataset.uid === undefined) return;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    e.stopPropagation();
    openMessage(Number(li.dataset.uid));
  } else if ((e.key === 'Home' || e.key === 'End') && state.items.length) {
    e.preventDefault();
    e.stopPropagation();
    const m = state.items[e.key === 'Home' ? 0 : state.items.length - 1];
    openMessage(m.uid);
    focusRow(m.uid);
  }
}

function focusRow(uid) {
  const list = $('messages');
  let li = list.querySelector('li[data-uid="' + uid + '"]');
  if (!li && state.rowHeight) {
    // A row of a long list not drawn: the list scrolls to it first.
    const i = state.items.findIndex(x => x.uid === uid);
    if (i < 0) return;
    list.scrollTop = Math.max(0, (i + 0.5) * state.rowHeight - list.clientHeight / 2);
    syncWindow(list);
    li = list.querySelector('li[data-uid="' + uid + '"]');
  }
  if (!li) return;
  li.scrollIntoView({ block: 'nearest' });
  if ($('messages').contains(document.activeElement)) li.focus({ preventScroll: true });
}

// Keys typed inside the message's frame, which the page never sees itself: the
// shell tells them as the event "quillery-key". They count only while the focus
// is in that frame; anywhere else the page has had the key already.
function onFrameKey(e) {
  const d = e.detail;
  if (!d || typeof d.key !== 'string') return;
  if (document.activeElement !== $('r-body')) return;
  if (d.key === 'Escape' && closeMenus()) return;
  onKey({ key: d.key, target: document.body, ctrlKey: !!d.ctrl, altKey: !!d.alt, metaKey: false,
    shiftKey: !!d.shift, preventDefault() {} });
}

function wireKeyboard() {
  // Rows show their focus ring while the keyboard is in use (the engine's own
  // test for that misses focus moved by the page's arrow-key handlers).
  const root = document.documentElement;
  document.addEventListener('keydown', () => root.classList.add('keys'), true);
  document.addEventListener('mousedown', () => root.classList.remove('keys'), true);
  $('accounts').addEventListener('keydown', onSidebarKey);
  $('messages').addEventListener('keydown', onListKey);
  $('ctx-menu').addEventListener('keydown', onMenuKey);
  window.addEventListener('quillery-key', onFrameKey);
}

// ---------------------------------------------------------------------------
// ---- Reader ----
// ---------------------------------------------------------------------------

// state.chosenUid is the message the user chose last: the keys move on from it
// at once, while its answer may still be on the way (state.open changes only
// when it arrives).
//
// state.opening is the uid of the message being opened, null when none is. While
// it is set the reader's toolbar, its attachment buttons and the keys of the
// message actions are disabled: after ArrowDown the highlight is already on the
// next row while state.open is still the previous message, and an action then
// would hit the wrong one. Actions on the open message check it (readerBusy()).

function chosen() {
  return state.chosenUid !== null ? state.chosenUid : (state.open ? state.open.uid : null);
}

function readerBusy() {
  return state.opening !== null;
}

// Disables (or enables) every control of the open message but Back, and shows the
// loading state: over the message shown, or in place of the empty state.
function setOpening(uid) {
  state.opening = uid;
  const busy = uid !== null;
  const msg = $('reader-msg');
  msg.classList.toggle('opening', busy && !msg.hidden);
  msg.setAttribute('aria-busy', busy ? 'true' : 'false');
  for (const el of msg.querySelectorAll('.toolbar button, .toolbar select, #r-attachments button, #show-images, #send-ask button'))
    if (el.id !== 'back-btn') setLocked(el, busy || state.acting === true);
  $('reader-loading').hidden = !(busy && msg.hidden);
  $('reader-empty').hidden = busy || !msg.hidden;
}

function closeReader() {
  const hadFocus = $('reader').contains(document.activeElement);
  leaveOpenMessage(null);
  state.chosenUid = null;
  ++state.seq.open;
  state.open = null;
  setOpening(null);
  $('reader-msg').hidden = true;
  $('reader-empty').hidden = false;
  setReading(false);
  // The focus does not stay on what was hidden: it goes to the list.
  if (hadFocus) {
    const row = $('messages').querySelector('li[tabindex="0"]');
    if (row) row.focus();
  }
}

function markActive(uid) {
  const list = $('messages');
  for (const li of list.querySelectorAll('li.active[data-uid], li[data-uid][aria-selected="true"]')) {
    li.classList.remove('active');
    li.setAttribute('aria-selected', 'false');
  }
  const li = uid === null ? null : list.querySelector('li[data-uid="' + uid + '"]');
  if (li) {
    li.classList.add('active');
    li.setAttribute('aria-selected', 'true');
  }
  listFocus(list, null);
}

// What was asked for the open message ends when another message takes its place
// (`uid`, or null when the reader closes): the time menu opened for it closes, and
// the question before sending it again goes, so that neither acts on a message the
// user no longer sees.
function leaveOpenMessage(uid) {
  const tm = state.timeMenu;
  if (tm && tm.target && !(tm.target.uid === uid && tm.target.key === viewKey())) {
    if (!$('time-menu').hidden) closeTimeMenu(false);
    state.timeMenu = null;
  }
  if (state.sendAsk && !(state.sendAsk.t.uid === uid && state.sendAsk.t.key === viewKey())) hideSendAsk();
}

function openMessage(uid) {
  const account = state.account;
  const folder = state.folder;
  const key = viewKey();
  leaveOpenMessage(uid);
  state.showImages = false;
  state.chosenUid = uid;
  markActive(uid);
  setOpening(uid);
  const markRead = prefs.markRead === 'open';
  const seq = ++state.seq.open;
  return invoke('open_message', { account, folder, uid, markRead }).then(msg => {
    // The server marked it read even when the user has moved on: the list says so
    // as long as it still shows that folder (a uid names one message of a folder).
    if (markRead && account === state.account && folder === state.folder) {
      const s = state.items.find(x => x.uid === uid);
      if (s && !s.seen) {
        s.seen = true;
        renderList();
      }
      refreshUnread(account);
    }
    if (seq !== state.seq.open || key !== viewKey()) return;
    state.open = msg;
    state.showImages = prefs.images === 'always';
    setOpening(null);
    renderReader();
  }, async e => {
    // A due pass running now may have moved the message away (sent it from
    // Scheduled, woken it from Snoozed): once the list has followed that pass, a
    // message it moved is no longer chosen and its failure to open is no news.
    const pass = state.due.running[account];
    if (pass && seq === state.seq.open) await pass.catch(() => {});
    if (seq !== state.seq.open || key !== viewKey()) return;
    setOpening(null);
    toast(errText(e));
  });
}

// The reader's toolbar and date line, from the open message's summary and the
// view's role; drawn again on their own when the summary changes (a due pass found
// another state on the server), without loading the body again.
function renderReaderHead() {
  const msg = state.open;
  if (!msg) return;
  const s = summaryOf(msg.uid);
  const role = currentRole();
  const acct = accountById(state.account);
  const pop3 = !!acct && acct.protocol === 'pop3';
  const junk = folderOf(state.account, 'junk');
  const bar = name => $('reader-msg').querySelector('.toolbar [data-act="' + name + '"]');
  bar('flag').textContent = s && s.flagged ? '★ Unflag' : '☆ Flag';
  bar('unread').textContent = s && !s.seen ? 'Mark read' : 'Mark unread';
  bar('junk').textContent = junk && junk.name === state.folder ? 'Not spam' : 'Spam';
  bar('snooze').hidden = pop3 || role === 'snoozed' || role === 'scheduled';
  bar('unsnooze').hidden = role !== 'snoozed';
  const sched = role === 'scheduled'
    ? scheduledView(s, sendFailure(state.due.failed, state.account, state.folder, msg.uid)) : null;
  bar('sendnow').hidden = !sched || !sched.sendNow;
  bar('unschedule').hidden = !sched || !sched.cancel;
  // The question before sending again stays only while it still fits.
  if (state.sendAsk && !(sched && sched.ask && sameMessage(state.sendAsk.t, openTarget()))) hideSendAsk();

  let date = fullDate(msg.date);
  if (sched && sched.text) date = sched.text;
  else if (role === 'snoozed' && s && s.snoozed_until) date = 'Snoozed until ' + fullDate(s.snoozed_until);
  $('r-date').textContent = date;
}

// The body of a plain-text message as the backend wraps it. It is drawn in the
// colours of the page's scheme; HTML mail keeps the white page it was made for.
const PLAIN_BODY = '<div style="white-space:pre-wrap;word-break:break-word;font-family:inherit">';
function isPlainBody(html) {
  return !html || String(html).startsWith(PLAIN_BODY);
}

// The plain body takes the page's scheme from its style sheet: a color-scheme meta
// element in the frame would have WebKit style the whole page again each time a
// message opens, which takes as long as the page is large (thousands of folders).
function messageDocument(msg, showImages) {
  const images = showImages ? 'data: https: http:' : 'data:';
  const plain = isPlainBody(msg.html);
  return '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src ' + images +
    '; style-src \'unsafe-inline\'; font-src data:">' +
    '<base target="_blank"><style>body{font:14px/1.5 system-ui,-apple-system,"Segoe UI",Ubuntu,sans-serif;' +
    'margin:16px;color:#1c2430;overflow-wrap:anywhere}img{max-width:100%;height:auto}' +
    'blockquote{border-left:3px solid #ccd;margin-left:4px;padding-left:10px;color:#556}' +
    (plain ? ':root{color-scheme:light dark}' +
      '@media (prefers-color-scheme: dark){html{background:#1a1e24}body{color:#e6e9ee}a{color:#3fbfa6}}' : '') +
    '</style></head><body>' + (msg.html || '') + '</body></html>';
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

function summaryOf(uid) {
  return state.items.find(x => x.uid === uid) || null;
}

function renderReader() {
  const msg = state.open;
  if (!msg) return closeReader();
  $('reader-empty').hidden = true;
  $('reader-loading').hidden = true;
  $('reader-msg').hidden = false;
  setReading(true);
  $('r-subject').textContent = msg.subject || '';
  const from = msg.from || {};
  $('r-from').textContent = from.name || from.email || '';
  $('r-from-email').textContent = from.name ? '<' + from.email + '>' : '';
  let to = 'To: ' + (msg.to || []).map(addr).join(', ');
  if (msg.cc && msg.cc.length) to += ' · Cc: ' + msg.cc.map(addr).join(', ');
  $('r-to').textContent = to;

  renderReaderHead();

  if (trustsImages(from.email)) state.showImages = true;
  $('remote-banner').hidden = !(msg.has_remote_images && !state.showImages);

  const box = $('r-attachments');
  box.replaceChildren();
  const atts = Array.isArray(msg.attachments) ? msg.attachments : [];
  for (const a of atts) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.act = 'save-attachment';
    b.dataset.index = String(a.index);
    b.title = 'Save to Downloads';
    b.textContent = '📎 ' + a.name + ' (' + size(a.size) + ')';
    b.setAttribute('aria-label', 'Save ' + a.name + ' (' + size(a.size) + ') to Downloads');
    box.appendChild(b);
  }
  if (atts.length > 1) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.act = 'save-all';
    b.textContent = '⬇ Save all ' + atts.length;
    b.setAttribute('aria-label', 'Save all ' + atts.length + ' attachments to Downloads');
    box.appendChild(b);
  }
  const more = moreAttachmentsText(msg.more_attachments);
  if (more) {
    const line = document.createElement('p');
    line.className = 'more-attachments muted';
    line.textContent = more;
    box.appendChild(line);
  }

  const frame = $('r-body');
  frame.classList.toggle('plain-body', isPlainBody(msg.html));
  frame.srcdoc = messageDocument(msg, state.showImages);
}

// The line under an attachment list cut short: how many more the message holds.
function moreAttachmentsText(count) {
  const n = Number(count);
  if (!Number.isFinite(n) || n < 1) return '';
  return 'and ' + Math.floor(n).toLocaleString('en-US') + ' more attachment' + (n === 1 ? '' : 's') + ' not listed';
}

// ---- Pictures from the internet ----

// The five mail domains of the maker's own service (filled from the preset list,
// in place) and the large personal-mail services, where one sender's address is
// remembered rather than the whole domain.
const OUR_DOMAINS = MAKER.domains;
const PERSONAL_MAIL = [
  'gmail.com', 'googlemail.com',
  'yahoo.com', 'yahoo.co.in', 'yahoo.in', 'ymail.com',
  'outlook.com', 'hotmail.com', 'live.com', 'msn.com',
  'icloud.com', 'me.com', 'mac.com',
  'aol.com',
  'proton.me', 'protonmail.com', 'pm.me',
  'zoho.com', 'zoho.in',
  'rediffmail.com',
  'gmx.com',
  'tuta.io', 'tutanota.com',
  'mail.com',
];

// Whether pictures of `address` always load, given the trusted list and the
// maker's domains.
function trustedIn(address, trusted, ours) {
  const e = String(address || '').toLowerCase();
  const d = domainOf(e);
  if ((ours || []).some(o => d === o || d.endsWith('.' + o))) return true;
  return trusted.includes(e) || trusted.includes('@' + d);
}

// The entry that trusting `address` adds to the list, or '' when nothing is to be
// added (no at sign, or trusted already).
function trustKey(address, trusted, ours) {
  const e = String(address || '').toLowerCase();
  if (e.indexOf('@') < 0 || trustedIn(e, trusted, ours)) return '';
  const d = domainOf(e);
  return PERSONAL_MAIL.includes(d) ? e : '@' + d;
}

function trustsImages(address) {
  return trustedIn(address, trustedImages, OUR_DOMAINS);
}

function trustImages(address) {
  const key = trustKey(address, trustedImages, OUR_DOMAINS);
  if (!key) return '';
  trustedImages.push(key);
  storeWrite('trustedImages', trustedImages);
  return key.replace(/^@/, '');
}

function showPictures() {
  const msg = state.open;
  if (!msg || readerBusy()) return;
  const kept = trustImages(msg.from && msg.from.email);
  state.showImages = true;
  renderReader();
  if (kept) toast('Pictures from ' + kept + ' will always show');
}

// The trusted senders in Settings > General, each with its Remove button.
function renderTrusted() {
  const box = $('trusted-list');
  if (!box) return;
  box.replaceChildren();
  if (!trustedImages.length) {
    const row = document.createElement('div');
    row.className = 'trusted-row muted';
    row.textContent = 'None yet';
    box.appendChild(row);
    return;
  }
  trustedImages.forEach((entry, i) => {
    const row = document.createElement('div');
    row.className = 'trusted-row';
    const text = document.createElement('span');
    text.className = 'grow';
    text.textContent = entry.startsWith('@') ? 'Everyone at ' + entry.slice(1) : entry;
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.act = 'untrust';
    b.dataset.index = String(i);
    b.textContent = 'Remove';
    b.setAttribute('aria-label', 'Remove ' + text.textContent);
    row.append(text, b);
    box.appendChild(row);
  });
}

function untrust(i) {
  if (i >= 0 && i < trustedImages.length) trustedImages.splice(i, 1);
  storeWrite('trustedImages', trustedImages);
  renderTrusted();
}

// ---- Saving attachments ----

// Each save names the account, folder and uid of the message it started from,
// whatever the reader shows by the time it runs.
function messageSource() {
  return state.open ? { account: state.account, folder: state.folder, uid: state.open.uid } : null;
}

function saveOne(src, index) {
  return invoke('save_attachment', { account: src.account, folder: src.folder, uid: src.uid, index });
}

function reveal(path) {
  return invoke('plugin:opener|reveal_item_in_dir', { paths: [path] }).catch(() => {});
}

function saveAttachment(index) {
  const src = messageSource();
  if (!src || readerBusy()) return;
  return saveOne(src, index).then(path => {
    toast('Saved to ' + path);
    return reveal(path);
  }, e => toast(errText(e)));
}

async function saveAll() {
  const src = messageSource();
  if (!src || readerBusy()) return;
  const list = (state.open.attachments || []).map(a => a.index);
  let saved = 0;
  let last = null;
  for (const index of list) {
    try {
      last = await saveOne(src, index);
      saved++;
    } catch (e) {
      toast(errText(e));
    }
  }
  toast('Saved ' + saved + ' file' + (saved === 1 ? '' : 's') + ' to Downloads');
  if (saved > 0) await reveal(last);
}

// ---------------------------------------------------------------------------
// Moving messages
// ---------------------------------------------------------------------------

// The Move to list moves on a change, to the option at the place chosen. Its list,
// once open, shows the options as they were when it opened, so they are built
// anew only while it is closed: it opens only with the focus on it, and while it
// has the focus a change of the folders waits until the focus goes elsewhere in
// the page, or it gets a press or a key (before they can open its list), or it
// changes (once its choice is read).
state.moveStale = false;
function renderMoveMenu() {
  const sel = $('move-to');
  if (document.activeElement === sel) { state.moveStale = true; return; }
  syncMoveMenu();
}

// What the Move to list was built from: { folders (the account's folder list),
// shown (the folder it leaves out), options (one for each folder of the list, null
// for a folder no message is moved to) }. A folder shown, in the same folder list,
// only takes its option out and puts back that of the folder shown before. Another
// folder list of the same account (a folder made, renamed or deleted) keeps the
// options of the folders it still has, their text changed where their name did, and
// builds, removes or moves only the others (placeOptions); the list is built anew
// only for another account, since a list of thousands of options takes a tenth of
// a second and more to build and lay out.
state.moveBuilt = null;

function syncMoveMenu() {
  const b = state.moveBuilt;
  const folders = state.folders[state.account];
  if (!b || !Array.isArray(folders) || !Array.isArray(b.folders)) return buildMoveMenu();
  if (b.folders !== folders) {
    return b.account === state.account ? placeOptions(b, folders) : buildMoveMenu();
  }
  state.moveStale = false;
  if (b.shown === state.folder) return;
  const sel = moveList();
  const now = folders.findIndex(f => f.name === state.folder);
  const was = folders.findIndex(f => f.name === b.shown);
  if (now >= 0 && b.options[now] && b.options[now].parentNode === sel) b.options[now].remove();
  if (was >= 0 && b.options[was] && b.options[was].parentNode !== sel) {
    let next = null;
    for (let k = was + 1; k < folders.length && !next; k++) if (b.options[k] && b.options[k].parentNode === sel) next = b.options[k];
    sel.insertBefore(b.options[was], next);
  }
  sel.selectedIndex = 0;
  b.shown = state.folder;
}

// The option of each folder that a message can be moved to, as { name, text }.
function moveOptionsOf(folders) {
  const names = folderNames(folders);
  return folders.map(f => isMoveTarget(f) ? { name: f.name, text: names.get(String(f.name || '')) } : null);
}

function buildMoveMenu() {
  const sel = moveList();
  state.moveStale = false;
  sel.length = 1;
  const folders = state.folders[state.account];
  const list = Array.isArray(folders) ? folders : [];
  const texts = [];
  const options = moveOptionsOf(list).map((want, i) => {
    if (!want) return null;
    texts[i] = want.text;
    const o = document.createElement('option');
    o.value = want.name;
    o.textContent = want.text;
    return o;
  });
  const put = document.createDocumentFragment();
  options.forEach((o, i) => { if (o && list[i].name !== state.folder) put.appendChild(o); });
  sel.appendChild(put);
  state.moveBuilt = { account: state.account, folders, shown: state.folder, options, texts };
  settleMoveList(false);
}

// A Move to list of more than MOVE_HELD choices is kept out of the page until the
// user comes to it (a press or a key on it, or the focus), and goes out again once
// the focus has gone elsewhere in the page: WebKit styles and measures every
// option of a select each time it lays the select out anew (the reader shown, a
// choice put in or taken out, a style above it changed), which with thousands of
// folders takes a quarter of a second and more. Out of the page the choices wait
// in MOVE_STORE, a select of its own with the same first choice; moveList() is the
// select that holds them now.
const MOVE_HELD = 1000;
let MOVE_STORE = null;  // made on first use
function moveList() {
  if (!MOVE_STORE) {
    MOVE_STORE = document.createElement('select');
    MOVE_STORE.appendChild(new Option('Move to…', ''));
  }
  return MOVE_STORE.length > 1 ? MOVE_STORE : $('move-to');
}

// Puts the Move to choices into the page's list (wanted: the user comes to it),
// or where they belong: in the page while they are few or the list has the focus,
// else in MOVE_STORE. Both lists are left on their first choice.
function settleMoveList(wanted) {
  const page = $('move-to');
  const from = moveList();  // (MOVE_STORE made)
  const to = wanted || document.activeElement === page || from.length - 1 <= MOVE_HELD ? page : MOVE_STORE;
  if (from === to) return;
  const r = document.createRange();
  r.setStart(from, 1);
  r.setEnd(from, from.childNodes.length);
  to.appendChild(r.extractContents());
  r.detach();
  from.selectedIndex = 0;
  to.selectedIndex = 0;
}

// Puts the Move to list built as `b` into the order of the account's new folder
// list `folders`: an option of a folder of the same name stays (its text changed
// where the folder's name among the others did), the others are built or removed,
// and only the options outside the longest run already in order are moved.
function placeOptions(b, folders) {
  const sel = moveList();
  state.moveStale = false;
  // The options as built (their place in b.options: their order in the list) and
  // the text each was given, so that neither is read back from the page.
  const old = new Map(), twice = [];
  b.options.forEach((o, k) => { if (o && old.has(o.value)) twice.push(k); else if (o) old.set(o.value, k); });
  const texts = [];
  const shown = [], at = [];
  const options = moveOptionsOf(folders).map((want, i) => {
    if (!want) return null;
    let o;
    const k = old.get(want.name);
    if (k !== undefined) {
      old.delete(want.name);
      o = b.options[k];
      if (b.texts[k] !== want.text) o.textContent = want.text;
    } else {
      o = document.createElement('option');
      o.value = want.name;
      o.textContent = want.text;
    }
    texts[i] = want.text;
    if (folders[i].name !== state.folder) {
      shown.push(o);
      at.push(k !== undefined && o.parentNode === sel ? k : -1);
    } else if (o.parentNode === sel) {
      o.remove();
    }
    return o;
  });
  for (const k of old.values()) b.options[k].remove();
  for (const k of twice) b.options[k].remove();
  const stay = inOrder(at);
  let next = null;
  for (let k = shown.length - 1; k >= 0; k--) {
    if (!stay.has(k)) sel.insertBefore(shown[k], next);
    next = shown[k];
  }
  sel.selectedIndex = 0;
  state.moveBuilt = { account: state.account, folders, shown: state.folder, options, texts };
  settleMoveList(false);
}

function moveMenuClosed() {
  if (state.moveStale) syncMoveMenu();
}

// Moves one message of the folder shown (a row dropped onto a folder). The open
// message moves as the toolbar moves it: with the toolbar locked, and not while
// another toolbar call runs.
function moveUid(uid, target) {
  const t = { account: state.account, folder: state.folder, uid, key: viewKey() };
  return uid === chosen() ? withToolbar(() => moveTo(t, target)) : moveTo(t, target);
}

// Before a press or a key can open the Move to list: the message open now is the
// one a choice there moves. state.moveFor keeps it ({ t }) until the choice, or
// until the focus has gone elsewhere in the page (the list is closed then).
state.moveFor = null;
function moveListOpening(e) {
  // Locked: the list does not open, and only the keys that leave it act.
  if (moveLocked()) {
    if (e.type === 'mousedown' || !['Tab', 'Escape', 'Shift'].includes(e.key)) e.preventDefault();
    return;
  }
  moveMenuClosed();
  settleMoveList(true);
  state.moveFor = { t: actionTarget() };
}

// Moves the open message, as the toolbar does: nothing while it is still opening,
// and nothing when it is not the message the Move to list was opened for (another
// took its place while the list was open). A choice made without the list opened
// (assistive technology) is for the message open now.
function moveOpen(target) {
  const t = actionTarget();
  const opened = state.moveFor;
  state.moveFor = null;
  if (!t || (opened && !sameMessage(opened.t, t))) return;
  return withToolbar(() => moveTo(t, target));
}

// Whether two action targets name the same message of the same view.
function sameMessage(a, b) {
  return !!a && !!b && a.account === b.account && a.folder === b.folder && a.uid === b.uid && a.key === b.key;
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
// The actions on the open message: none runs while the next message is opening.
const MESSAGE_ACTIONS = ['reply', 'replyall', 'forward', 'archive', 'junk', 'delete', 'unread', 'flag', 'snooze',
  'unsnooze', 'sendnow', 'unschedule'];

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

// ---- Reader actions ----
Object.assign(ACTIONS, {
  'save-attachment': (e, el) => saveAttachment(Number(el.dataset.index)),
  'save-all': () => saveAll(),
  'show-images': () => showPictures(),
  untrust: (e, el) => untrust(Number(el.dataset.index)),
});

function runAction(name, e, el) {
  const action = ACTIONS[name];
  if (action) action(e, el);
}

function backToList() {
  if (!state.open && state.chosenUid === null) return;
  closeReader();
  markActive(null);
}

// Opens the message `delta` rows below (or above) the one chosen last.
function step(delta) {
  if (!state.items.length) return;
  const current = chosen();
  const i = current === null ? -1 : state.items.findIndex(x => x.uid === current);
  const j = Math.min(state.items.length - 1, Math.max(0, i + delta));
  openMessage(state.items[j].uid);
  focusRow(state.items[j].uid);
}

// The action of a key of the main window, or null. Held with Alt or Meta a key is
// no shortcut, nor with Ctrl but for "n" (new mail): the other Ctrl keys keep the
// engine's or the focused element's own meaning.
function keyAction(e) {
  const name = Object.hasOwn(KEYS, e.key) ? KEYS[e.key] : null;
  if (!name || e.altKey || e.metaKey || (e.ctrlKey && name !== 'compose')) return null;
  return name;
}

// Keys with which a closed select changes its choice by itself: the engine's
// arrows, pages, Home and End, and type-ahead of a printed character. Space and
// Enter open the select's list instead.
const SELECT_NAVIGATION = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End'];

function changesClosedSelect(e) {
  if (SELECT_NAVIGATION.includes(e.key)) return true;
  return [...e.key].length === 1 && e.key !== ' ' && !e.ctrlKey && !e.altKey && !e.metaKey;
}

// The Move to list moves the message on a change, so it may change only by a
// choice in its opened list (a click, or Space or Enter and a choice there): its
// keyboard navigation while closed is turned off. The shortcut keys still act
// there (onKey), as on any control that is not a typing field.
function onMoveKey(e) {
  if (changesClosedSelect(e)) e.preventDefault();
}

function onKey(e) {
  if (document.querySelector('dialog[open]')) return;
  const t = e.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
  const name = keyAction(e);
  if (!name) return;
  e.preventDefault();
  if (readerBusy() && MESSAGE_ACTIONS.includes(name)) return;
  // The open time menu has the keyboard: no key acts on the list or the message
  // behind it. A new mail may open over it (and closes it).
  if (!$('time-menu').hidden && name !== 'compose') return;
  // Escape with the question before sending again showing closes only the
  // question, as Don't send does (and as Escape closes only a menu): the message
  // stays open.
  if (name === 'back' && !$('send-ask').hidden) { hideSendAsk(); return; }
  runAction(name, e, null);
}

// ---------------------------------------------------------------------------
// ---- Compose, the time menu and the timers ----
// ---------------------------------------------------------------------------

// Compose: each opening of the dialog is a record of its own, so that a send's
// answer acts only on the opening that sent it.
//   { n, meta, files, reads (the chain of file reads), busy (a send or scheduling
//     in flight), open (its dialog shows it), armed (Discard asked once),
//     baseline (the fields as opened, null after a failed send reopened it),
//     snapshot (the fields when its dialog closed), savedRange }
state.seq.compose = 0;
state.compose = null;
state.composeQueue = [];      // openings whose send failed while another draft was open
state.timeMenu = null;        // { onPick, busy, anchor, target } of its last opening
state.polling = {};           // account id -> true while its poll tick runs
// The pass or send in flight per account; the warnings shown; the refusals of
// scheduled messages still waiting (noteFailures).
state.due = { running: {}, warned: new Set(), failed: new Map() };
state.timers.poll = null;
state.timers.dueFirst = null;
state.timers.due = null;

const MAX_ATTACHMENT = 25 * 1048576;
const DRAFT_FONT = "font-family:system-ui,-apple-system,'Segoe UI',sans-serif;font-size:14px";

// ---- Quoting: outside HTML into the editor ----

// Elements that never come into the editor: they load, run, restyle the page or
// take part in the compose form.
const DROP_TAGS = 'script,style,link,meta,base,title,head,iframe,frame,frameset,object,embed,applet,noscript,' +
  'template,form,input,button,select,textarea,option,optgroup,datalist,output,label,fieldset,dialog,' +
  'svg,math,audio,video,source,track,canvas,map,area,slot';
// Attributes that load, run, clash with the page's own ids and classes, shadow
// page globals by name, or make part of the editor behave differently.
const DROP_ATTRS = new Set(['id', 'class', 'name', 'form', 'formaction', 'action', 'srcset', 'background', 'poster',
  'lowsrc', 'dynsrc', 'longdesc', 'ping', 'data', 'codebase', 'usemap', 'contenteditable', 'tabindex', 'autofocus',
  'accesskey', 'is', 'slot', 'part', 'popover', 'popovertarget', 'popovertargetaction', 'command', 'commandfor',
  'draggable', 'hidden', 'inert', 'target', 'nonce']);
// Style properties that would lift quoted content out of its place and over the
// user's own text or the page: positioning, anything that makes a layer of its
// own painted above its neighbours, and paint that reaches outside its box.
const DROP_STYLE = new RegExp('^(-webkit-)?(position|inset.*|top|right|bottom|left|z-index|transform.*|translate|' +
  'rotate|scale|zoom|opacity|filter|backdrop-filter|mix-blend-mode|isolation|will-change|contain|container.*|' +
  'content-visibility|clip-path|clip|mask.*|perspective.*|offset.*|outline.*|text-shadow|box-reflect)$');
// Margins are kept only as a plain length or percentage that is not negative.
const MARGIN_PROP = /^(-webkit-)?margin/;
const SAFE_MARGIN = /^(auto|0|\d*\.?\d+(px|em|rem|ex|ch|pt|pc|cm|mm|in|%)?)$/i;

function cleanStyle(el, allowRemote) {
  const st = el.style;
  for (let i = st.length - 1; i >= 0; i--) {
    const prop = st[i];
    const value = st.getPropertyValue(prop);
    const urls = value.match(/url\(\s*(['"]?)(.*?)\1\s*\)/gi) || [];
    const badUrl = urls.some(u => !loadableUrl(u.replace(/^url\(\s*['"]?|['"]?\s*\)$/gi, ''), allowRemote));
    if (DROP_STYLE.test(prop) || prop.startsWith('--') || (MARGIN_PROP.test(prop) && !SAFE_MARGIN.test(value.trim())) ||
        badUrl || /(image-set|cross-fade|element|image)\s*\(/i.test(value)) st.removeProperty(prop);
  }
  // What the engine could not read, or could only read at use (var()), is
  // dropped whole rather than trusted.
  const text = el.getAttribute('style') || '';
  if (!text.trim() || /\\|@import|expression\s*\(|var\s*\(/i.test(text) || (/url\s*\(/i.test(text) && !allowRemote))
    el.removeAttribute('style');
}

// Outside HTML (a message being quoted, a signature) as nodes for the editor,
// parsed where nothing loads, with style sheets, scripts, form parts, ids and
// classes removed and, unless allowRemote, every address that would load
// something from the network taken out.
function cleanNodes(html, allowRemote) {
  const doc = new DOMParser().parseFromString('<!DOCTYPE html><html><body>' + String(html || ''), 'text/html');
  for (const node of doc.querySelectorAll(DROP_TAGS)) node.remove();
  for (const node of Array.from(doc.body.querySelectorAll('*'))) {
    for (const a of Array.from(node.attributes)) {
      const n = a.name.toLowerCase();
      // data-* too: the page's own controls are found by data-act and data-cmd.
      if (n.startsWith('on') || n.startsWith('data-') || DROP_ATTRS.has(n) || n.includes(':')) node.removeAttribute(a.name);
    }
    if (node.tagName === 'A') {
      const href = (node.getAttribute('href') || '').trim();
      if (href && !/^(https?:|mailto:)/i.test(href)) node.removeAttribute('href');
    } else {
      node.removeAttribute('href');
    }
    if (node.tagName === 'IMG') {
      const src = node.getAttribute('src');
      if (src !== null && !loadableUrl(src, allowRemote)) {
        const alt = (node.getAttribute('alt') || '').trim();
        if (alt) node.replaceWith(doc.createTextNode('[' + alt + ']'));
        else node.remove();
        continue;
      }
    } else {
      node.removeAttribute('src');
    }
    if (node.hasAttribute('style')) cleanStyle(node, allowRemote);
  }
  const frag = document.createDocumentFragment();
  for (const node of Array.from(doc.body.childNodes)) frag.appendChild(document.importNode(node, true));
  return frag;
}

// Our own markup (a draft the editor held before) back into the editor, parsed
// outside the page first.
function ownNodes(html) {
  const doc = new DOMParser().parseFromString('<!DOCTYPE html><html><body>' + String(html || ''), 'text/html');
  for (const el of doc.querySelectorAll('script,style,link,meta,base')) el.remove();
  const frag = document.createDocumentFragment();
  for (const node of Array.from(doc.body.childNodes)) frag.appendChild(document.importNode(node, true));
  return frag;
}

function makeEl(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

// Whether pictures of this sender may load (the reader's trusted senders, when
// the page has them; every sender is untrusted otherwise).
function quoteTrusts(address) {
  return typeof trustsImages === 'function' ? !!trustsImages(address) : false;
}

// The signature block of an account: an empty paragraph, then "-- " and the
// signature, which passes through the same cleaning as quoted mail.
function signatureHtml(account) {
  const frag = document.createDocumentFragment();
  if (!account || !account.signature) return frag;
  frag.appendChild(makeEl('p')).appendChild(makeEl('br'));
  const div = makeEl('div', '-- ', 'signature');
  div.appendChild(makeEl('br'));
  div.appendChild(cleanNodes(account.signature, true));
  frag.appendChild(div);
  return frag;
}

function quoteBlock(msg) {
  const frag = document.createDocumentFragment();
  frag.appendChild(makeEl('p', 'On ' + fullDate(msg.date) + ', ' + addr(msg.from || {}) + ' wrote:'));
  frag.appendChild(makeEl('blockquote')).appendChild(cleanNodes(msg.html, quoteTrusts(msg.from && msg.from.email)));
  return frag;
}

function forwardBlock(msg) {
  const frag = document.createDocumentFragment();
  const head = frag.appendChild(makeEl('p'));
  const lines = ['---------- Forwarded message ----------', 'From: ' + addr(msg.from || {}),
    'Date: ' + fullDate(msg.date), 'Subject: ' + (msg.subject || ''), 'To: ' + (msg.to || []).map(addr).join(', ')];
  lines.forEach((line, i) => { if (i) head.appendChild(makeEl('br')); head.appendChild(document.createTextNode(line)); });
  frag.appendChild(cleanNodes(msg.html, quoteTrusts(msg.from && msg.from.email)));
  return frag;
}

// Plain text of the editor's HTML, decoded in a document that loads nothing.
function htmlToText(html) {
  const doc = new DOMParser().parseFromString('<!DOCTYPE html><html><body>' + breakBlocks(html), 'text/html');
  return tidyText(doc.body.textContent || '');
}

// ---- The compose dialog ----

function composeFields() { return $('compose-form').elements; }

function readFields() {
  const f = composeFields();
  return { account: f.account.value, to: f.to.value, cc: f.cc.value, bcc: f.bcc.value, subject: f.subject.value,
    html: $('editor').innerHTML };
}

function writeFields(v) {
  const f = composeFields();
  f.account.value = v.account;
  f.to.value = v.to;
  f.cc.value = v.cc;
  f.bcc.value = v.bcc;
  f.subject.value = v.subject;
}

function fillFromSelect(selected) {
  const sel = composeFields().account;
  sel.replaceChildren();
  for (const a of state.accounts) {
    const o = makeEl('option', a.name ? a.name + ' <' + a.email + '>' : a.email);
    o.value = a.id;
    sel.appendChild(o);
  }
  const want = selected && accountById(selected) ? selected : (accountById(state.account) ? state.account : state.accounts[0].id);
  sel.value = want;
}

// Send, Schedule and the time menu's choice follow the in-flight flag of the
// opening the dialog shows.
function showBusy() {
  const op = state.compose;
  const busy = !!(op && op.busy);
  $('send-btn').disabled = busy;
  $('send-btn').textContent = busy ? 'Sending…' : 'Send';
  $('schedule-btn').disabled = busy;
  renderTimeMenuState();
}

function setBusy(op, busy) {
  op.busy = busy;
  if (state.compose === op) showBusy();
}

function showDialogOf(op, error) {
  // A time menu left open on the page would lie under the dialog.
  if (!$('time-menu').hidden) closeTimeMenu(false);
  state.compose = op;
  op.open = true;
  op.armed = false;
  $('compose-error').textContent = error || '';
  $('compose-ask').hidden = !op.ask;
  $('link-box').hidden = true;
  renderFiles(op);
  showBusy();
  $('compose-dlg').showModal();
}

// Opens compose: { to, cc, subject, body (HTML text, or nodes built here), meta,
// from (an account id) }.
function openCompose(opts) {
  const o = opts || {};
  if (!state.accounts.length) { toast('Add an account first'); return null; }
  if ($('compose-dlg').open) return null;
  const op = { n: ++state.seq.compose, meta: Object.assign({}, o.meta || {}), files: [], reads: Promise.resolve(),
    busy: false, open: false, armed: false, baseline: null, snapshot: null, savedRange: null };
  fillFromSelect(o.from);
  const f = composeFields();
  f.to.value = o.to || '';
  f.cc.value = o.cc || '';
  f.bcc.value = '';
  f.subject.value = o.subject || '';
  const editor = $('editor');
  editor.replaceChildren();
  editor.appendChild(makeEl('p')).appendChild(makeEl('br'));
  editor.appendChild(signatureHtml(accountById(f.account.value)));
  if (o.body) editor.appendChild(typeof o.body === 'string' ? cleanNodes(o.body, false) : o.body);
  op.baseline = readFields();
  showDialogOf(op, '');
  if (f.to.value) {
    editor.focus();
    const r = document.createRange();
    r.setStart(editor.firstChild, 0);
    r.collapse(true);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
  } else {
    f.to.focus();
  }
  return op;
}

function composeTo(address) {
  return openCompose({ to: address });
}

// The message in the reader, with the account, folder and view it was opened
// from; none while another message is on its way into the reader.
// The open message as the target of what the user asks for now; null while the
// message chosen last is still opening (messageOpening).
function openTarget() {
  if (!state.open || messageOpening()) return null;
  return { account: state.account, folder: state.folder, uid: state.open.uid, key: viewKey(), msg: state.open };
}

function composeReply(all) {
  const t = openTarget();
  if (!t) return null;
  const acct = accountById(t.account);
  const r = replyRecipients(t.msg, acct ? acct.email : '', all);
  return openCompose({ to: r.to.join(', '), cc: r.cc.join(', '), subject: replySubject(t.msg.subject),
    body: quoteBlock(t.msg), meta: replyMeta(t.msg, t.folder, t.account), from: t.account });
}

function composeForward() {
  const t = openTarget();
  if (!t) return null;
  return openCompose({ subject: forwardSubject(t.msg.subject), body: forwardBlock(t.msg), from: t.account });
}

// Whether closing would lose something: files, or fields changed since opening
// (a reopened draft always counts).
function draftHasContent(op) {
  if (op.files.length || op.reading) return true;
  const now = readFields();
  if (!op.baseline) return ['to', 'cc', 'bcc', 'subject'].some(k => now[k].trim()) || !!$('editor').textContent.trim();
  return ['account', 'to', 'cc', 'bcc', 'subject', 'html'].some(k => now[k] !== op.baseline[k]);
}

// Discard and Escape: a draft with something in it asks once more.
function requestDiscard() {
  const op = state.compose;
  if (!op || !op.open) return;
  if (op.armed || !draftHasContent(op)) { closeCompose(); return; }
  op.armed = true;
  $('compose-error').textContent = 'This draft will be lost. Press Discard or Escape again to throw it away.';
}

// Closes the dialog and ends its opening at once (the dialog's own close event
// comes later, when another opening may already show).
function closeCompose() {
  endOpening();
  $('compose-dlg').close();
}

function endOpening() {
  const op = state.compose;
  if (op && op.open) {
    op.snapshot = readFields();
    op.open = false;
    op.armed = false;
  }
  hideComposeAsk(op);
  $('editor').replaceChildren();
  $('compose-files').replaceChildren();
  $('link-box').hidden = true;
  if ($('compose-dlg').contains($('time-menu'))) closeTimeMenu(false);
  if (state.composeQueue.length) setTimeout(reopenQueued, 0);
}

function onComposeClosed() {
  // Closed some other way than closeCompose().
  if (!$('compose-dlg').open && state.compose && state.compose.open) endOpening();
}

function reopenQueued() {
  if ($('compose-dlg').open || !state.composeQueue.length) return;
  const { op, error } = state.composeQueue.shift();
  restoreDraft(op, error);
}

// A draft whose send failed after its dialog closed comes back with its error.
function restoreDraft(op, error) {
  if ($('compose-dlg').open) {
    state.composeQueue.push({ op, error });
    toast(error);
    return;
  }
  const v = op.sent || op.snapshot;
  fillFromSelect(v.account);
  writeFields(v);
  $('editor').replaceChildren(ownNodes(v.html));
  op.baseline = null;
  showDialogOf(op, error);
  composeFields().to.focus();
}

function renderFiles(op) {
  const box = $('compose-files');
  box.replaceChildren();
  for (const file of op.files) {
    const chip = makeEl('span', '📎 ' + file.name + ' (' + size(file.size) + ')', 'chip');
    const rm = makeEl('button', '✕');
    rm.type = 'button';
    rm.title = 'Remove';
    rm.setAttribute('aria-label', 'Remove ' + file.name);
    rm.addEventListener('click', () => {
      op.files.splice(op.files.indexOf(file), 1);
      renderFiles(op);
    });
    chip.appendChild(rm);
    box.appendChild(chip);
  }
}

function readFile(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result || ''));
    reader.onerror = () => reject(reader.error ? reader.error.message || String(reader.error) : 'could not read the file');
    reader.readAsDataURL(file);
  });
}

// A note about the draft: a toast, and the dialog's error line, since a modal
// dialog covers the toast.
function composeNote(op, text) {
  toast(text);
  if (state.compose === op && op.open) $('compose-error').textContent = text;
}

// Chosen files are read one after the other, in order; Send and Schedule wait for
// the whole chain.
function attachFiles(op, list) {
  op.reading = (op.reading || 0) + 1;
  op.reads = op.reads.then(async () => {
    for (const file of list) {
      if (file.size > MAX_ATTACHMENT) { composeNote(op, file.name + ' is over 25 MB'); continue; }
      try {
        const url = await readFile(file);
        const comma = url.indexOf(',');
        op.files.push({ name: file.name, mime: file.type || 'application/octet-stream', size: file.size,
          data: comma < 0 ? '' : url.slice(comma + 1) });
      } catch (e) {
        composeNote(op, 'Could not read ' + file.name + ': ' + errText(e));
      }
      if (state.compose === op && op.open) renderFiles(op);
    }
  }).finally(() => { op.reading--; });
  return op.reads;
}

function buildDraft(v, op) {
  return {
    to: splitRecipients(v.to),
    cc: splitRecipients(v.cc),
    bcc: splitRecipients(v.bcc),
    subject: v.subject,
    html: '<div style="' + DRAFT_FONT + '">' + v.html + '</div>',
    text: htmlToText(v.html),
    in_reply_to: op.meta.in_reply_to || '',
    references: op.meta.references || '',
    attachments: op.files.map(f => ({ name: f.name, mime: f.mime, data: f.data })),
  };
}

// Sends the draft, or with a time (seconds since 1970) schedules it. One call
// per opening at a time; its answer acts on that opening only. A draft whose last
// send may have gone out (the connection failed after its data, before the
// server's answer) is sent or scheduled again only after asking: `again` is the
// question's answer, a second, separate choice (composeAgain).
async function send(e, sendAt, again) {
  if (e && e.preventDefault) e.preventDefault();
  const op = state.compose;
  if (!op || !op.open || op.busy) return;
  if (op.mayHaveGone && !again) { askComposeAgain(op, sendAt); return; }
  hideComposeAsk(op);
  setBusy(op, true);
  $('compose-error').textContent = '';
  try {
    // Every chosen file, also those chosen while waiting.
    for (let chain = null; chain !== op.reads;) {
      chain = op.reads;
      await chain;
    }
    const v = op.open ? readFields() : op.snapshot;
    op.sent = v;
    const draft = buildDraft(v, op);
    const from = v.account;
    if (sendAt) {
      await invoke('schedule_send', { account: from, draft, sendAt });
      if (op.open && state.compose === op) closeCompose();
      toast('Scheduled for ' + fullDate(sendAt) + ". Keep Quillery open on a computer that's on at that time.", 7000);
      loadFolders(from);
    } else {
      const reply = op.meta.reply_uid !== undefined && op.meta.reply_folder !== undefined &&
        from === op.meta.reply_account;
      const answer = await invoke('send', { account: from, draft, replyToUid: reply ? op.meta.reply_uid : null,
        replyFolder: reply ? op.meta.reply_folder : null });
      if (op.open && state.compose === op) closeCompose();
      // Sent either way; a copy that could not be saved in Sent is said, and longer.
      const warning = answer && typeof answer.warning === 'string' ? answer.warning : '';
      if (warning) toast(warning.charAt(0).toUpperCase() + warning.slice(1), 10000);
      else toast('Sent');
      if (reply && state.account === from && state.folder === op.meta.reply_folder) {
        const row = state.items.find(x => x.uid === op.meta.reply_uid);
        if (row && !row.answered) { row.answered = true; renderList(); }
      }
    }
    op.done = true;
    op.mayHaveGone = false;
  } catch (err) {
    let text = errText(err);
    if (mayHaveGone(text)) {
      // The server may have taken it: the page says so, and only a second choice sends again.
      op.mayHaveGone = true;
      text = text.charAt(0).toUpperCase() + text.slice(1) + '. Ask a recipient whether it arrived before you send ' +
        'it again.';
    }
    if (op.open && state.compose === op) $('compose-error').textContent = text;
    else restoreDraft(op, text);
  } finally {
    setBusy(op, false);
    // Send, disabled while busy, or the question's button, hidden, lost the focus:
    // it goes back to Send, below the error line, not to the page behind the dialog.
    const f = document.activeElement;
    if (op.open && state.compose === op && (!f || f === document.body)) $('send-btn').focus();
  }
}

// The question before a draft that may already have gone out is sent (or, with
// `sendAt`, scheduled) again.
function askComposeAgain(op, sendAt) {
  op.ask = { sendAt: sendAt || 0, at: Date.now() };
  $('compose-again').textContent = sendAt ? 'Schedule again' : 'Send again';
  $('compose-ask').hidden = false;
  $('compose-again').focus();
}

function hideComposeAsk(op) {
  if (op) op.ask = null;
  $('compose-ask').hidden = true;
}

// Don't send (or Escape): the question goes, the draft stays, the focus is on Send.
function keepDraft() {
  hideComposeAsk(state.compose);
  $('send-btn').focus();
}

// Send again: the question's answer, not the second click of a double-click that
// began on Send.
function composeAgain() {
  const op = state.compose;
  const ask = op && op.open && !op.busy ? op.ask : null;
  if (!ask || !confirmReady(ask.at, Date.now())) return;
  return send(null, ask.sendAt, true);
}

// Keeps the editor's markup valid after the list commands, which put a list
// inside the paragraph that held the caret: the paragraph is split around it.
function fixLists(root) {
  const sel = getSelection();
  const r = sel.rangeCount ? sel.getRangeAt(0) : null;
  const saved = r ? [r.startContainer, r.startOffset, r.endContainer, r.endOffset] : null;
  const filled = p => p.textContent.trim() !== '' || p.querySelector('img');
  let changed = false;
  for (const list of Array.from(root.querySelectorAll('ul, ol'))) {
    const p = list.parentElement;
    if (!p || p === root || !root.contains(p)) continue;
    if (p.tagName !== 'P') {
      const outer = p.closest('p');
      if (outer && root.contains(outer)) { outer.after(list); changed = true; }
      continue;
    }
    const before = makeEl('p');
    const after = makeEl('p');
    while (p.firstChild !== list) before.appendChild(p.firstChild);
    while (list.nextSibling) after.appendChild(list.nextSibling);
    if (filled(before)) p.before(before);
    p.before(list);
    if (filled(after)) list.after(after);
    p.remove();
    changed = true;
  }
  if (changed && saved && root.contains(saved[0]) && root.contains(saved[2])) {
    try {
      const nr = document.createRange();
      nr.setStart(saved[0], saved[1]);
      nr.setEnd(saved[2], saved[3]);
      sel.removeAllRanges();
      sel.addRange(nr);
    } catch (e) { /* the caret stays where the engine left it */ }
  }
}

function editorRange() {
  const sel = getSelection();
  if (!sel.rangeCount) return null;
  const r = sel.getRangeAt(0);
  return $('editor').contains(r.commonAncestorContainer) ? r.cloneRange() : null;
}

// Puts the focus back into the editor with the selection it last had.
function focusEditor(op) {
  const editor = $('editor');
  editor.focus();
  if (op && op.lastRange && editor.contains(op.lastRange.commonAncestorContainer)) {
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(op.lastRange);
  }
}

function runEditorCommand(cmd) {
  const op = state.compose;
  if (!op) return;
  if (cmd === 'createLink') return openLinkBox(op);
  focusEditor(op);
  document.execCommand(cmd, false, null);
  if (cmd === 'insertUnorderedList' || cmd === 'insertOrderedList') fixLists($('editor'));
  $('editor').focus();
}

function openLinkBox(op) {
  op.savedRange = editorRange() || op.lastRange || null;
  $('link-box').hidden = false;
  $('link-url').value = 'https://';
  $('link-url').focus();
}

function addLink() {
  const op = state.compose;
  const url = $('link-url').value.trim();
  $('link-box').hidden = true;
  if (!op) return;
  const range = op.savedRange;
  op.savedRange = null;
  if (!range || !isLinkAddress(url)) { $('editor').focus(); return; }
  const editor = $('editor');
  editor.focus();
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  if (range.collapsed) document.execCommand('insertHTML', false, '<a href="' + esc(url) + '">' + esc(url) + '</a>');
  else document.execCommand('createLink', false, url);
  editor.focus();
}

function wireCompose() {
  const dlg = $('compose-dlg');
  const form = $('compose-form');
  // Only a click on Send sends. Enter in a one-line field submits the form (or
  // clicks its submit button, so Send is a plain button): that sends nothing, or
  // a key pressed to move on would send a half-written message.
  form.addEventListener('submit', e => e.preventDefault());
  $('send-btn').addEventListener('click', e => send(e, 0));
  $('compose-again').addEventListener('click', composeAgain);
  $('compose-keep').addEventListener('click', keepDraft);
  form.addEventListener('input', () => { if (state.compose) state.compose.armed = false; });
  $('compose-cancel').addEventListener('click', requestDiscard);
  dlg.addEventListener('cancel', e => {
    e.preventDefault();
    if (!$('time-menu').hidden && dlg.contains($('time-menu'))) return closeTimeMenu(true);
    if (!$('link-box').hidden && document.activeElement === $('link-url')) {
      $('link-box').hidden = true;
      return $('editor').focus();
    }
    // The question before sending again: Escape closes only it, as Don't send does.
    if (!$('compose-ask').hidden) return keepDraft();
    requestDiscard();
  });
  dlg.addEventListener('close', onComposeClosed);
  $('schedule-btn').addEventListener('click', e => {
    e.stopPropagation();   // the page-wide click would close the menu at once
    const op = state.compose;
    if (!op || op.busy) return;
    hideMenus();
    openTimeMenu($('schedule-btn'), { title: 'Send at', onPick: secs => send(null, secs),
      busy: () => op.busy || !op.open || state.compose !== op });
  });
  const bar = $('editor-bar');
  bar.addEventListener('mousedown', e => { if (e.target.closest('button[data-cmd]')) e.preventDefault(); });
  bar.addEventListener('click', e => {
    const b = e.target.closest('button[data-cmd]');
    if (b) runEditorCommand(b.dataset.cmd);
  });
  document.addEventListener('selectionchange', () => {
    const op = state.compose;
    if (!op || !op.open) return;
    const r = editorRange();
    if (r) op.lastRange = r;
  });
  $('link-add').addEventListener('click', addLink);
  $('link-url').addEventListener('keydown', e => {
    if (e.key === 'Enter') { e.preventDefault(); addLink(); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); $('link-box').hidden = true; $('editor').focus(); }
  });
  $('attach-input').addEventListener('change', () => {
    const input = $('attach-input');
    const list = Array.from(input.files || []);
    input.value = '';
    if (state.compose && list.length) attachFiles(state.compose, list);
  });
  try { document.execCommand('defaultParagraphSeparator', false, 'p'); } catch (e) { /* the engine's default */ }
}

// ---- The time menu ----

const PRESET_FORMAT = { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };

// Opens the time menu under `anchor`: openTimeMenu(anchor, { title, onPick, busy,
// target }) (or openTimeMenu(anchor, title, onPick)). onPick gets the chosen time in
// whole seconds since 1970; busy(), when given, holds the choice off while it is
// true; a menu opened for the open message (`target`, an action target) closes when
// another message takes its place or the reader closes (leaveOpenMessage).
// Over a modal dialog the menu goes inside that dialog, so that it shows above it
// and Escape closes the menu, not the dialog.
function openTimeMenu(anchor, opts, onPick) {
  const o = typeof opts === 'string' ? { title: opts, onPick } : Object.assign({}, opts);
  const menu = $('time-menu');
  const host = (anchor && anchor.closest && anchor.closest('dialog[open]')) || document.body;
  if (menu.parentNode !== host) host.appendChild(menu);
  const presets = $('time-presets');
  presets.replaceChildren();
  const format = new Intl.DateTimeFormat(undefined, PRESET_FORMAT);
  for (const p of timePresets()) {
    const b = makeEl('button', p.text + ' ');
    b.type = 'button';
    b.dataset.time = String(Math.floor(p.time.getTime() / 1000));
    b.appendChild(makeEl('span', format.format(p.time), 'muted'));
    presets.appendChild(b);
  }
  $('time-title').textContent = o.title || '';
  $('time-pick').value = localInputValue(at(1, 9, 0));
  $('time-error').textContent = '';
  state.timeMenu = { onPick: o.onPick, busy: o.busy, anchor, target: o.target || null };
  menu.hidden = false;
  liftMenu(menu, true);
  renderTimeMenuState();
  const r = anchor ? anchor.getBoundingClientRect() : { left: 8, bottom: 8 };
  const left = Math.min(r.left, window.innerWidth - menu.offsetWidth - 8);
  const top = Math.min(r.bottom + 6, window.innerHeight - menu.offsetHeight - 8);
  menu.style.left = Math.max(0, left) + 'px';
  menu.style.top = Math.max(0, top) + 'px';
  const first = presets.querySelector('button');
  if (first) first.focus();
}

function timeMenuBusy() {
  const tm = state.timeMenu;
  return !!(tm && tm.busy && tm.busy());
}

function renderTimeMenuState() {
  const busy = timeMenuBusy();
  for (const b of $('time-menu').querySelectorAll('button')) b.disabled = busy;
}

// The menu shows in the top layer (as a popover), above a modal dialog and
// unclipped by it; as a child of that dialog it still takes clicks and keys.
function liftMenu(menu, on) {
  if (typeof menu.showPopover !== 'function') return;
  try {
    if (menu.matches(':popover-open')) menu.hidePopover();
    if (on) menu.showPopover();
  } catch (e) { /* shown in place */ }
}

function closeTimeMenu(refocus) {
  const menu = $('time-menu');
  const wasOpen = !menu.hidden;
  menu.hidden = true;
  liftMenu(menu, false);
  const tm = state.timeMenu;
  if (refocus && wasOpen && tm && tm.anchor && tm.anchor.isConnected) tm.anchor.focus();
}

function pickTime(secs) {
  const tm = state.timeMenu;
  if (!tm || $('time-menu').hidden || timeMenuBusy()) return;
  closeTimeMenu(true);
  state.timeMenu = null;
  if (tm.onPick) tm.onPick(secs);
}

function onTimeSet() {
  const v = $('time-pick').value;
  const d = v ? new Date(v) : null;
  if (!d || !Number.isFinite(d.getTime()) || d.getTime() <= Date.now()) {
    $('time-error').textContent = 'Pick a time in the future';
    toast('Pick a time in the future');
    return;
  }
  pickTime(Math.floor(d.getTime() / 1000));
}

// The time menu's own keys: the arrows, Home and End move between its buttons and
// Enter picks the focused one (the button's own press); the date field keeps its
// keys.
function onTimeMenuKey(e) {
  if (e.target === $('time-pick')) return;
  const items = Array.from($('time-menu').querySelectorAll('button:not(:disabled)'));
  const to = items.length ? menuStep(e.key, items.indexOf(document.activeElement), items.length) : -1;
  if (to < 0) return;
  e.preventDefault();
  e.stopPropagation();
  items[to].focus();
}

function wireTimeMenu() {
  $('time-menu').addEventListener('keydown', onTimeMenuKey);
  $('time-presets').addEventListener('click', e => {
    const b = e.target.closest('button[data-time]');
    if (b) pickTime(Number(b.dataset.time));
  });
  $('time-set').addEventListener('click', onTimeSet);
  $('time-pick').addEventListener('keydown', e => { if (e.key === 'Enter') { e.preventDefault(); onTimeSet(); } });
}

// ---- Reader actions: reply, forward, snooze and the scheduled messages ----

// After a message left the folder on the server: when the view it was taken from
// still shows, its row goes (and the next message opens when it was the open one).
function leaveView(t) {
  if (t.key !== viewKey()) { refreshUnread(t.account); return; }
  if (chosen() === t.uid) { afterRemoval(t.uid); return; }
  const before = state.items.length;
  state.items = state.items.filter(x => x.uid !== t.uid);
  if (state.items.length !== before) state.total = Math.max(0, state.total - 1);
  renderList();
  refreshUnread(t.account);
}

// Scheduled sending of one account runs one thing at a time: a due pass, Send now
// and Cancel sending would otherwise find the same message and send it twice.
// A due pass skips an account that is busy; the user's actions wait their turn.
async function withDueLock(id, run) {
  while (state.due.running[id]) await state.due.running[id].catch(() => {});
  const p = Promise.resolve().then(run);
  state.due.running[id] = p;
  try { return await p; } finally { if (state.due.running[id] === p) delete state.due.running[id]; }
}

function snoozeAction(e, btn) {
  e.stopImmediatePropagation();   // the page-wide click would close the menu at once
  hideMenus();
  const t = actionTarget();
  if (!t || (btn && btn.disabled)) return;
  openTimeMenu(btn, { title: 'Snooze until', busy: () => !!(btn && btn.disabled), target: t,
    // Only for the message the menu was opened for, and only while it is open.
    onPick: until => sameMessage(t, openTarget()) && withToolbar(async () => {
      try {
        await invoke('snooze', { account: t.account, folder: t.folder, uid: t.uid, until });
      } catch (err) { toast(errText(err)); return; }
      toast('Snoozed until ' + fullDate(until));
      await loadFolders(t.account);
      leaveView(t);
    }) });
}

function unsnoozeAction(e, btn) {
  const t = actionTarget();
  if (!t) return;
  return withToolbar(async () => {
    try { await invoke('unsnooze', { account: t.account, uid: t.uid }); } catch (err) { toast(errText(err)); return; }
    toast('Back in your inbox');
    leaveView(t);
  });
}

// Send now sends what the server holds waiting. Under the account's due lock (no
// pass runs meanwhile) the rows are first brought up to the server's state, and the
// message is sent only when that still allows it: not while it is being sent, not
// once it went out, and, when it may already have gone out (its sending was cut
// off), only after asking: the question's Send again is a second, separate choice.
function sendNowAction(e, btn) {
  const t = actionTarget();
  if (!t) return;
  hideSendAsk();
  return sendScheduled(t, false).then(asked => { if (asked === 'ask') showSendAsk(t); });
}

// `t`: the action target; `again`: the user's answer to the question. Answers 'ask'
// when the question is to be asked first.
function sendScheduled(t, again) {
  const shown = summaryOf(t.uid);
  return withToolbar(() => withDueLock(t.account, async () => {
    // The server's summaries while the folder still shows (else the one shown).
    const held = t.key === viewKey() ? await followDue(t.account) : null;
    if (held && !held.has(t.uid)) return;   // sent or moved meanwhile: its row has gone
    const s = held ? held.get(t.uid) : shown;
    const v = scheduledView(s, '');
    if (!v.sendNow) { toast(v.badge === 'Sent' ? 'This message was already sent' : 'This message is being sent'); return; }
    if (v.ask && !again) return 'ask';
    try { await invoke('send_scheduled_now', { account: t.account, uid: t.uid }); } catch (err) {
      await refused(t, err);
      return;
    }
    state.due.failed.delete(failureKey(t.account, t.folder, t.uid));
    toast('Sent');
    leaveView(t);
  }));
}

// The question before a scheduled message that may already have gone out is sent
// again, for the open message `t`.
state.sendAsk = null;
function showSendAsk(t) {
  if (!sameMessage(t, openTarget())) return;
  state.sendAsk = { t, at: Date.now() };
  $('send-ask').hidden = false;
  $('send-again').focus();
}

function hideSendAsk() {
  const hadFocus = $('send-ask').contains(document.activeElement);
  state.sendAsk = null;
  $('send-ask').hidden = true;
  if (hadFocus && !$('reader-msg').hidden) {
    const b = $('reader-msg').querySelector('.toolbar [data-act="sendnow"]');
    if (b && !b.hidden) b.focus();
  }
}

// Send again: only for the message asked about, while it is open, and not as the
// second click of a double-click that began on Send now.
function sendAgain() {
  const ask = state.sendAsk;
  const t = actionTarget();
  if (!ask || !t) return;
  if (!sameMessage(ask.t, t)) { hideSendAsk(); return; }
  if (!confirmReady(ask.at, Date.now())) return;
  hideSendAsk();
  return sendScheduled(t, true);
}

function unscheduleAction(e, btn) {
  const t = actionTarget();
  if (!t) return;
  const drafts = folderOf(t.account, 'drafts');
  if (!drafts) { toast('This account has no Drafts folder'); return; }
  return withToolbar(() => withDueLock(t.account, async () => {
    try {
      await invoke('move_message', { account: t.account, folder: t.folder, uid: t.uid, target: drafts.name });
    } catch (err) { await refused(t, err); return; }
    toast('Moved to ' + isolated(folderName(drafts, state.folders[t.account])));
    leaveView(t);
  }));
}

Object.assign(ACTIONS, {
  reply: () => composeReply(false),
  replyall: () => composeReply(true),
  forward: () => composeForward(),
  snooze: snoozeAction,
  unsnooze: unsnoozeAction,
  sendnow: sendNowAction,
  unschedule: unscheduleAction,
});

// ---- Timers: the new-mail poll and the due work ----

// (Re)starts the new-mail poll; the first start also starts the due-work timers
// (15 s after the start, then every minute), which never stop.
function startPolling() {
  clearInterval(state.timers.poll);
  state.timers.poll = setInterval(pollTick, pollMinutes(prefs.interval) * 60000);
  if (state.timers.due === null) {
    state.timers.dueFirst = setTimeout(runDue, 15000);
    state.timers.due = setInterval(runDue, 60000);
  }
}

// One poll: the unread counts of every account and the new rows of the list
// shown. An account whose previous tick still runs is skipped.
function pollTick() {
  for (const a of state.accounts.slice()) {
    if (state.polling[a.id]) continue;
    state.polling[a.id] = true;
    const jobs = [Promise.resolve().then(() => refreshUnread(a.id))];
    if (a.id === state.account && !state.searching) jobs.push(pollList());
    Promise.all(jobs.map(p => p.catch(() => {}))).then(() => { delete state.polling[a.id]; });
  }
}

function pollList() {
  const key = viewKey();
  const seq = state.seq.list;
  const starred = state.virtual === 'starred';
  const call = starred ? invoke('starred', { account: state.account })
    : invoke('messages', { account: state.account, folder: state.folder, before: 0, limit: PAGE });
  return call.then(answer => {
    if (key !== viewKey() || seq !== state.seq.list) return;   // another view, or a newer load
    const items = answer && Array.isArray(answer.items) ? answer.items : [];
    state.total = starred ? items.length : answer.total;
    const fresh = newRows(state.items, items);
    if (fresh.length) {
      state.items = fresh.concat(state.items);
      renderList();
    }
  });
}

// One due-work pass over the IMAP accounts, one after the other. An account whose
// previous pass (or a Send now) still runs is skipped.
async function runDue() {
  for (const a of state.accounts.slice()) {
    if (a.protocol === 'pop3' || state.due.running[a.id]) continue;
    await withDueLock(a.id, () => duePass(a));
  }
}

async function duePass(a) {
  let counts = null;
  try { counts = await invoke('run_due', { account: a.id }); } catch (e) { /* the next pass tries again */ }
  if (counts) {
    noteFailures(state.due.failed, counts, a.id);
    // The warnings come last, together, and stay 8 s and 4 s more a line (toast's
    // `keep`: shown for their whole time, whatever shows meanwhile).
    const plain = dueToasts({ sent: counts.sent, woke: counts.woke }, a.email).length;
    dueToasts(counts, a.email, state.due.warned, a.id).forEach((text, i) => {
      if (i < plain) toast(text);
      else toast(text, 8000 + 4000 * text.split('\n').length, true);
    });
  }
  if (a.id === state.account && !state.searching) {
    const role = currentRole();
    // Scheduled shows the state the server holds after every pass: one may have
    // sent, claimed, marked or found refused any of its messages, or found another
    // copy of Quillery sending one. Snoozed loses the messages woken; elsewhere the
    // messages a pass brought (a woken one, a copy in Sent) join the list's top.
    if (role === 'scheduled' || (role === 'snoozed' && counts && counts.woke > 0)) await followDue(a.id);
    else if (counts && (counts.sent > 0 || counts.woke > 0)) await pollList().catch(() => {});
  }
  if (counts && counts.woke > 0) refreshUnread(a.id);
}

// The rows of the folder shown follow the server: the folder's newest messages are
// asked for, as many as the list holds and a page more (a message that came in
// meanwhile pushes the held ones down). The rows of messages no longer there go
// (the reader closes when its message was one of them, so nothing opens or acts on
// a message moved away), the others take the server's summary (a scheduled
// message's state), and messages newer than every row held join at the top. The
// selection, the focused row and the scroll stay; the open message's body is not
// loaded again, only its toolbar and date line are drawn anew. Answers the
// server's summaries by uid, or null when they could not be had (the list then
// stays as it was) or the view changed meanwhile.
async function followDue(account) {
  const key = viewKey();
  const seq = state.seq.list;
  const folder = state.folder;
  const want = state.items.length + PAGE;
  let there = new Map();
  const order = [];
  let total = 0;
  try {
    while (there.size < want) {
      const answer = await invoke('messages', { account, folder, before: there.size, limit: Math.min(200, want - there.size) });
      const items = answer && Array.isArray(answer.items) ? answer.items : [];
      for (const x of items) if (x && !there.has(x.uid)) { there.set(x.uid, x); order.push(x); }
      total = Number(answer && answer.total) || 0;
      if (!items.length || there.size >= total) break;
    }
  } catch (e) { there = null; }
  if (key !== viewKey() || seq !== state.seq.list) return null;   // another view, or a newer load
  if (there) {
    forgetFailures(state.due.failed, account, folder, there);
    state.total = total;
    if (state.items.some(x => x.uid === chosen() && !there.has(x.uid))) closeReader();
    state.items = followedRows(state.items, order, PAGE);
  }
  renderList();
  if (state.open) renderReaderHead();
  return there;
}

// The rows after following the server (followDue): `held` the rows shown, `order`
// the folder's newest summaries in list order. The held rows the server still holds
// keep their places with its summaries; the server's rows above the first held row
// that is still there (messages newer than all) come first; nothing older is added.
// With no held row left, the server's first `page` rows.
function followedRows(held, order, page) {
  const have = new Set(held.map(x => x.uid));
  const first = order.findIndex(x => have.has(x.uid));
  if (first < 0) return order.slice(0, page);
  return order.slice(0, first).concat(order.slice(first).filter(x => have.has(x.uid)));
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
  return state.acting ? null : openTarget();
}

function setToolbarBusy(busy) {
  state.acting = busy;
  for (const el of document.querySelectorAll('#reader-msg .toolbar [data-act], #move-to, #send-ask button'))
    if (el.id !== 'back-btn') setLocked(el, busy || readerBusy());
}

// Locks (or frees) a control of the open message. The Move to list is not disabled
// but marked so (aria-disabled), drawn dimmed by its box, and kept from opening
// while locked (moveListOpening): WebKit styles a select again whole, each of its
// options, when it is disabled or enabled or its own style changes, and with
// thousands of folders that froze the page twice for every message opened. Its
// choice acts only on a message open and free (moveOpen) either way.
function setLocked(el, locked) {
  if (el.id !== 'move-to') { el.disabled = locked; return; }
  if (moveLocked() === locked) return;
  el.setAttribute('aria-disabled', String(locked));
  $('move-box').classList.toggle('locked', locked);
}

function moveLocked() {
  return $('move-to').getAttribute('aria-disabled') === 'true';
}

// Runs one toolbar call with the toolbar disabled; a failure shows in a toast.
function withToolbar(run) {
  if (state.acting) return Promise.resolve();
  setToolbarBusy(true);
  return Promise.resolve().then(run).catch(e => toast(errText(e))).finally(() => setToolbarBusy(false));
}

function moveTo(t, target) {
  const f = (state.folders[t.account] || []).find(x => x.name === target);
  if (f && !isMoveTarget(f)) return Promise.resolve();
  return invoke('move_message', { account: t.account, folder: t.folder, uid: t.uid, target }).then(() => {
    toast('Moved to ' + isolated(f ? folderName(f, state.folders[t.account]) : decodeMailboxName(target)));
    leaveView(t);
  }, e => refused(t, e));
}

// An action on a message refused: the toast says why, and in Scheduled (a message
// being sent, or sent, is neither moved nor deleted) the rows and the reader then
// say what the server holds.
function refused(t, e) {
  toast(errText(e));
  if (t.key === viewKey() && currentRole() === 'scheduled') return followDue(t.account);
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
    leaveView(t);
  }, e => refused(t, e)));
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
  const [kind, port] = e.target === el.incoming_security ? ['incoming', el.imap_port]
    : e.target === el.smtp_security ? ['smtp', el.smtp_port] : [];
  if (!port) return;
  const next = String(portAfterSecurity(kind, e.target.value, el.protocol.value, port.value));
  if (next !== port.value) port.value = next;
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
      setListTitle('');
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
    // A name that draws nothing reads "(no name)", spelled out in its tooltip.
    const text = shownPart(label(f)) || NO_NAME;
    const spelled = spelledName(f);
    return '<li data-i="' + i + '">' + folderIcon(f.role) + '<span class="grow"' + (spelled ? ' title="' + esc(spelled) + '"' : '') +
      '><bdi>' + esc(text) + '</bdi>' +
      (showsFullName(f) ? ' <span class="muted">(<bdi>' + esc(decodePath(String(f.name || ''), f.delimiter || '')) + '</bdi>)</span>' : '') +
      '</span>' +
      (f.role ? '<span class="tag">standard</span>'
        : '<button type="button" data-role="rename">Rename</button>' +
          '<button type="button" data-role="delete" class="danger">Delete</button>') + '</li>';
  }).join('');
}

function createFolder(id, name) {
  return invoke('create_folder', { account: id, name }).then(() => {
    toast('Folder "' + isolated(shownPart(name)) + '" created');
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

// The Move to list follows in a task of its own, once the sidebar is drawn: with
// thousands of folders each takes a while, and together they would hold up the
// page for the sum.
function afterFolderChange(id) {
  return loadFolders(id).then(() => new Promise(resolve => setTimeout(resolve, 0))).then(() => {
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
      toast('Click delete again to remove "' + isolated(folderName(folder, state.folders[id])) + '" and all its messages', 6000);
      return;
    }
    if (!confirmReady(a.at, now)) return;
  }
  state.folderArm = null;
  clearTimeout(state.timers.folderArm);
  state.folderBusy.add(key);
  if (button) button.disabled = true;
  const named = folderName(folder, state.folders[id]);
  return invoke('delete_folder', { account: id, name: folder.name }).then(() => {
    toast('Folder "' + isolated(named) + '" and its messages deleted');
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
  $('folder-title').textContent = folder ? 'Rename "' + isolated(folderName(folder, state.folders[id])) + '"' : 'New folder';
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
    $('folder-title').textContent =
      t.folder ? 'Rename "' + isolated(folderName(t.folder, state.folders[t.account])) + '"' : 'New folder';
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
        const shownName = folderName(f || { name: state.folder, delimiter: t.folder.delimiter }, state.folders[t.account]);
        setListTitle(isolated(shownName) + ' · ' + (acct ? acct.email : ''));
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
    moveMenuClosed();
    if (target) moveOpen(target);
  });
  $('move-to').addEventListener('keydown', onMoveKey);
  // Before a press or a key can open its list (an open list has the pointer and
  // the keyboard to itself), and once it has lost the focus to the page. (Its
  // list, as it opens, takes the window's focus and so the select's.)
  for (const type of ['mousedown', 'keydown']) $('move-to').addEventListener(type, moveListOpening);
  $('move-to').addEventListener('focus', () => settleMoveList(true));
  $('move-to').addEventListener('blur', () => {
    if (!document.hasFocus()) return;
    moveMenuClosed();
    state.moveFor = null;
    settleMoveList(false);
  });
  document.addEventListener('click', hideMenus);
  document.addEventListener('keydown', onEscapeForMenus, true);
  wireKeyboard();
  document.addEventListener('keydown', onKey);
  wireCompose();
  wireTimeMenu();
  $('send-again').addEventListener('click', sendAgain);
  $('send-keep').addEventListener('click', hideSendAsk);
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
    readStored, readTrusted, initialsOf, hueOf, makerFromProviders, serviceOf, groupAccounts, folderTree, folderRows, rowHtml, windowRange, LIST_WINDOW, LIST_MARGIN,
    VIEW_DEFAULTS, PREF_DEFAULTS,
    keyAction, changesClosedSelect, portAfterSecurity,
    PERSONAL_MAIL, trustedIn, trustKey, isPlainBody, messageDocument,
    CONFIRM_GAP_MS, confirmReady, isMoveTarget, moveTargets, encodeMailboxName, renamedName, showsFullName,
    standardPort, accountInput, guessNote, listText, withoutErrorPrefix,
  };
}

// How folders are named.
if (typeof module !== 'undefined' && module.exports) Object.assign(module.exports, { folderNames, folderName, isolated });

// Compose, the time menu and the timers.
if (typeof module !== 'undefined' && module.exports) {
  Object.assign(module.exports, {
    state, quoteName, formatMailbox, splitRecipients, replyRecipients, replySubject, forwardSubject, replyMeta,
    breakBlocks, tidyText, isLinkAddress, loadableUrl, at, nextWeekday, timePresets, localInputValue, pollMinutes,
    newRows, dueToasts, notSentMark, toast,
  });
}

// What the page says of scheduled messages, and of a send that may have gone out.
if (typeof module !== 'undefined' && module.exports) {
  Object.assign(module.exports, {
    scheduledView, warningId, noteFailures, sendFailure, forgetFailures, followedRows, mayHaveGone, MAY_HAVE_GONE,
  });
}

// The reader's attachment list.
if (typeof module !== 'undefined' && module.exports) Object.assign(module.exports, { moreAttachmentsText });
