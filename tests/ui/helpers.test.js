'use strict';
// The page's pure helpers, loaded from ui/app.js itself (no window: the page's
// start does not run). Run: node --test tests/ui/
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = require(path.join(__dirname, '..', '..', 'ui', 'app.js'));

test('app.js loads without a window and exports its helpers', () => {
  assert.equal(typeof globalThis.document, 'undefined');
  for (const name of ['esc', 'size', 'when', 'fullDate', 'label', 'initialsOf', 'hueOf', 'serviceOf',
    'groupAccounts', 'folderTree', 'folderRows', 'decodeMailboxName', 'readStored', 'rowHtml'])
    assert.equal(typeof app[name], 'function', name);
  assert.equal(app.PAGE, 50);
  assert.equal(app.STARRED, '\u0000starred');
});

test('esc', () => {
  const cases = [
    [undefined, ''], [null, ''], ['', ''], [0, '0'], [false, 'false'],
    ['plain', 'plain'],
    ['<b>"Tom" & \'Jerry\'</b>', '&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;'],
    ['&amp;', '&amp;amp;'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
  ];
  for (const [input, want] of cases) assert.equal(app.esc(input), want, String(input));
});

test('who and addr', () => {
  assert.equal(app.who({ name: 'Ada', email: 'ada@x.org' }), 'Ada');
  assert.equal(app.who({ name: '', email: 'ada@x.org' }), 'ada@x.org');
  assert.equal(app.who({ name: '', email: '' }), '(unknown)');
  assert.equal(app.who(null), '(unknown)');
  assert.equal(app.addr({ name: 'Ada', email: 'ada@x.org' }), 'Ada <ada@x.org>');
  assert.equal(app.addr({ name: '', email: 'ada@x.org' }), 'ada@x.org');
});

test('size', () => {
  const cases = [
    [0, '1 KB'], [100, '1 KB'], [511, '1 KB'], [1536, '2 KB'], [10240, '10 KB'],
    [1048576, '1024 KB'], [1048577, '1.0 MB'], [5 * 1048576 + 524288, '5.5 MB'],
  ];
  for (const [bytes, want] of cases) assert.equal(app.size(bytes), want, String(bytes));
});

test('when and fullDate', () => {
  assert.equal(app.when(0), '');
  assert.equal(app.fullDate(0), '');
  const now = new Date(2024, 5, 15, 18, 30);   // local time
  const at = d => Math.floor(d.getTime() / 1000);
  const sameDay = app.when(at(new Date(2024, 5, 15, 7, 5)), now);
  assert.match(sameDay, /07.05/);
  const sameYear = app.when(at(new Date(2024, 0, 3, 12, 0)), now);
  assert.match(sameYear, /3/);
  assert.match(sameYear, /Jan/);
  assert.doesNotMatch(sameYear, /2024/);
  const older = app.when(at(new Date(2021, 10, 20, 12, 0)), now);
  assert.match(older, /20/);
  assert.match(older, /Nov/);
  assert.match(older, /2021/);
  // The day before at the same hour is not "today".
  assert.doesNotMatch(app.when(at(new Date(2024, 5, 14, 18, 30)), now), /^\d\d.\d\d$/);
  assert.notEqual(app.fullDate(at(now)), '');
});

test('when and fullDate never throw for a time no date can hold', () => {
  const now = new Date(2024, 5, 15, 18, 30);
  const limit = 8640000000000;   // seconds: 8.64e15 ms, the furthest a date reaches
  for (const secs of [limit, -limit]) {
    assert.notEqual(app.when(secs, now), '', String(secs));
    assert.notEqual(app.fullDate(secs), '', String(secs));
  }
  for (const secs of [limit + 1, -limit - 1, 9223372036854775807, -9223372036854775808, Infinity, NaN,
    undefined, null, 'soon']) {
    assert.equal(app.when(secs, now), '', String(secs));
    assert.equal(app.fullDate(secs), '', String(secs));
  }
});

test('rowHtml draws a row whatever its times', () => {
  const base = { uid: 3, from: { name: 'Ada', email: 'ada@x.org' }, to: [{ name: 'Bo', email: 'bo@x' }],
    subject: 'S', date: 0, seen: true, flagged: false, answered: false, size: 10, send_at: 0, snoozed_until: 0 };
  const cases = [
    [{ snoozed_until: 8640000000001 }, { role: 'snoozed' }],
    [{ snoozed_until: -8640000000001 }, { role: 'snoozed' }],
    [{ send_at: 8640000000001 }, { role: 'scheduled' }],
    [{ send_at: 9223372036854775807 }, { role: 'scheduled' }],
    [{ date: 8640000000001 }, {}],
    [{ date: -9223372036854775808 }, {}],
  ];
  for (const [over, ctx] of cases) {
    const html = app.rowHtml(Object.assign({}, base, over), ctx);
    assert.ok(html.includes('data-uid="3"'), html);
    assert.ok(html.includes('<div class="subj">S</div>'), html);
  }
});

test('decodeMailboxName: modified UTF-7 shown decoded, bad input shown as listed', () => {
  const cases = [
    ['INBOX', 'INBOX'],
    ['Caf&AOk-', 'Café'],
    ['&AOk-t&AOk-', 'été'],
    ['Tom &- Jerry', 'Tom & Jerry'],
    ['&ZeVnLIqe-', '日本語'],
    ['&2D3eAA-', '😀'],                  // a surrogate pair
    ['Work/Caf&AOk-', 'Work/Café'],
    ['&AOk', '&AOk'],                    // no closing dash
    ['&AE-', '&AE-'],                    // encoded printable ASCII ("A") is not valid
    ['&2D0-', '&2D0-'],                  // a lone high surrogate
    ['&AO*-', '&AO*-'],                  // not in the alphabet
    ['&AOl-', '&AOl-'],                  // leftover bits not zero
  ];
  for (const [input, want] of cases) assert.equal(app.decodeMailboxName(input), want, input);
});

test('label', () => {
  const f = (name, role, delimiter = '/') => ({ name, role, delimiter });
  const cases = [
    [f('INBOX', 'inbox'), 'Inbox'], [f('Sent Items', 'sent'), 'Sent'], [f('Drafts', 'drafts'), 'Drafts'],
    [f('Deleted', 'trash'), 'Trash'], [f('Junk', 'junk'), 'Spam'], [f('Archive', 'archive'), 'Archive'],
    [f('Scheduled', 'scheduled'), 'Scheduled'], [f('Snoozed', 'snoozed'), 'Snoozed'],
    [f('Work/Junk', 'junk'), 'Junk'],            // a role folder inside another shows its own name
    [f('Clients/2024', ''), '2024'],
    [f('Clients.2024', '', '.'), '2024'],
    [f('Clients/Caf&AOk-', ''), 'Café'],
    [f('Caf&AOk-', ''), 'Café'],
    [f('Plain', ''), 'Plain'],
    [f('A/B', '', ''), 'A/B'],                    // no delimiter: the whole name
  ];
  for (const [folder, want] of cases) assert.equal(app.label(folder), want, folder.name);
});

test('readStored lays stored fields over the defaults', () => {
  const d = app.VIEW_DEFAULTS;
  const cases = [
    [null, { pane: 'right', nav: 'full', tint: 'color' }],
    ['not json', { pane: 'right', nav: 'full', tint: 'color' }],
    ['[1,2]', { pane: 'right', nav: 'full', tint: 'color' }],
    ['{"pane":"bottom"}', { pane: 'bottom', nav: 'full', tint: 'color' }],
    ['{"pane":"off","nav":"icons","tint":"plain","x":"y"}', { pane: 'off', nav: 'icons', tint: 'plain' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(app.readStored(text, d), want, String(text));
  assert.deepEqual(app.readStored('{"interval":"5"}', app.PREF_DEFAULTS),
    { markRead: 'open', images: 'ask', confirmDelete: 'no', interval: '5' });
  assert.deepEqual(app.readTrusted('["a@b.c","@d.e",3]'), ['a@b.c', '@d.e']);
  assert.deepEqual(app.readTrusted('{}'), []);
  assert.deepEqual(app.readTrusted(null), []);
});

test('initials', () => {
  const a = (name, email) => ({ name, email });
  const cases = [
    [a('Ada Lovelace', 'x@y.z'), 'AL'],
    [a('Ada King Lovelace', 'x@y.z'), 'AKL'],
    [a('Mary Ann Smith Jones', 'x@y.z'), 'MAJ'],
    [a('  ada   lovelace ', 'x@y.z'), 'AL'],
    [a('Ada', 'ada.lovelace@x.org'), 'AL'],
    [a('', 'johnSmith@x.org'), 'JS'],
    [a('', 'x@y.org'), 'X'],
    [a('', '12345@y.org'), '?'],
    [a('', 'ann_b-c+d@y.org'), 'ABD'],
    [a('', 'bob@y.org'), 'BO'],
    [a('Émile Zola', 'x@y.z'), 'ÉZ'],
  ];
  for (const [acct, want] of cases) assert.equal(app.initialsOf(acct), want, JSON.stringify(acct));
});

test('hue', () => {
  assert.equal(app.hueOf('a'), 314);
  assert.equal(app.hueOf('ab'), 112);
  assert.equal(app.hueOf('AB'), 112);
  assert.equal(app.hueOf(''), 7);
});

// The maker's domains come from the backend's preset list; any values show the rule.
const PRESETS = [
  { id: 'ours', domains: ['maker-one.test', 'Maker-Two.test'], imap: ['mail.maker-server.test', 993, 'tls'] },
  { id: 'gmail', domains: ['gmail.com'], imap: ['imap.gmail.com', 993, 'tls'] },
];

test('makerFromProviders', () => {
  assert.deepEqual(app.makerFromProviders(PRESETS),
    { domains: ['maker-one.test', 'maker-two.test'], serverDomain: 'maker-server.test' });
  assert.deepEqual(app.makerFromProviders([]), { domains: [], serverDomain: '' });
  assert.deepEqual(app.makerFromProviders(null), { domains: [], serverDomain: '' });
});

test('serviceOf', () => {
  const maker = app.makerFromProviders(PRESETS);
  const acct = (email, host) => ({ email, imap_host: host });
  const cases = [
    [acct('me@maker-one.test', 'imap.elsewhere.org'), 'fernwick'],
    [acct('me@MAKER-TWO.test', 'x'), 'fernwick'],
    [acct('me@own.org', 'mail.maker-server.test'), 'fernwick'],
    [acct('me@maker-one.test', '127.0.0.1'), 'fernwick'],        // the maker's domain comes first
    [acct('me@gmail.com', 'imap.gmail.com'), 'google'],
    [acct('me@firm.org', 'imap.googlemail.com'), 'google'],
    [acct('me@firm.org', 'outlook.office365.com'), 'microsoft'],
    [acct('me@firm.org', 'imap-mail.outlook.com'), 'microsoft'],
    [acct('me@firm.org', 'imap.mail.me.com'), 'apple'],
    [acct('me@firm.org', 'imap.mail.yahoo.com'), 'yahoo'],
    [acct('me@firm.org', '127.0.0.1'), 'proton'],
    [acct('me@proton.me', 'imap.firm.org'), 'proton'],
    [acct('me@pm.me', 'imap.firm.org'), 'proton'],
    [acct('me@proton.me', 'imap.gmail.com'), 'google'],          // an earlier entry takes it by its host
    [acct('me@firm.org', 'imap.zoho.eu'), 'zoho'],
    [acct('me@Firm.ORG', 'localhost'), 'other:firm.org'],
  ];
  for (const [a, want] of cases) assert.equal(app.serviceOf(a, maker).id, want, JSON.stringify(a));
  // Without the preset list nothing is the maker's.
  assert.equal(app.serviceOf(acct('me@maker-one.test', 'x'), { domains: [], serverDomain: '' }).id,
    'other:maker-one.test');
});

test('groupAccounts: table order, other domains after by label, list order within a group', () => {
  const maker = app.makerFromProviders(PRESETS);
  const acct = (id, email, host) => ({ id, email, imap_host: host });
  const accounts = [
    acct('z1', 'a@zeta.org', 'mail.zeta.org'),
    acct('g1', 'a@gmail.com', 'imap.gmail.com'),
    acct('b1', 'a@beta.org', 'mail.beta.org'),
    acct('m1', 'a@maker-one.test', 'mail.maker-server.test'),
    acct('z2', 'b@zeta.org', 'mail.zeta.org'),
    acct('g2', 'b@gmail.com', 'imap.gmail.com'),
    acct('p1', 'a@x.org', '127.0.0.1'),
  ];
  const groups = app.groupAccounts(accounts, maker);
  assert.deepEqual(groups.map(g => [g.service.id, g.accounts.map(a => a.id)]), [
    ['fernwick', ['m1']], ['google', ['g1', 'g2']], ['proton', ['p1']],
    ['other:beta.org', ['b1']], ['other:zeta.org', ['z1', 'z2']],
  ]);
  assert.equal(groups[3].service.label, 'beta.org');
  assert.deepEqual(app.groupAccounts([], maker), []);
});

test('folderRows: listed order, Starred after every inbox, New folder last', () => {
  const F = (name, role) => ({ name, role, delimiter: '/' });
  const rows = list => app.folderRows(list.folders, list.protocol).map(r =>
    r.kind === 'folder' ? r.folder.name : r.kind);
  const failed = []; failed.error = 'could not reach localhost:1';
  const cases = [
    [{ folders: [F('INBOX', 'inbox'), F('Sent', 'sent'), F('Work', '')], protocol: 'imap' },
      ['INBOX', 'starred', 'Sent', 'Work', 'new']],
    [{ folders: [F('Archive', 'archive'), F('INBOX', 'inbox')], protocol: 'imap' },
      ['Archive', 'INBOX', 'starred', 'new']],
    [{ folders: [F('INBOX', 'inbox'), F('Other/INBOX', 'inbox')], protocol: 'imap' },
      ['INBOX', 'starred', 'Other/INBOX', 'starred', 'new']],
    [{ folders: [F('INBOX', 'inbox')], protocol: 'pop3' }, ['INBOX', 'starred']],
    [{ folders: failed, protocol: 'imap' }, []],
    [{ folders: [], protocol: 'imap' }, ['new']],
  ];
  for (const [input, want] of cases) assert.deepEqual(rows(input), want, JSON.stringify(input));
});

test('folderTree: a folder is drawn inside its nearest listed ancestor, else at the top with its path', () => {
  const F = (name, role = '', delimiter = '/') => ({ name, role, delimiter });
  const tree = list => app.folderTree(list).map(n => [list[n.index].name, n.depth, n.label]);
  const cases = [
    ['parent listed: inside it, last segment', [F('INBOX', 'inbox'), F('Work'), F('Work/2024')],
      [['INBOX', 0, 'Inbox'], ['Work', 0, 'Work'], ['Work/2024', 1, '2024']]],
    ['parent not listed (\\Noselect): at the top with the missing part, not inside the folder before it',
      [F('INBOX', 'inbox'), F('Clients/Acme'), F('Projects')],
      [['INBOX', 0, 'Inbox'], ['Clients/Acme', 0, 'Clients/Acme'], ['Projects', 0, 'Projects']]],
    ['listed order puts another folder between parent and child',
      [F('Projects'), F('Projects X'), F('Projects/Q1')],
      [['Projects', 0, 'Projects'], ['Projects/Q1', 1, 'Q1'], ['Projects X', 0, 'Projects X']]],
    ['nearest listed ancestor: one level below it, the missing part in the label',
      [F('A'), F('A/B/C'), F('A/B/C/D'), F('A/B/E/F')],
      [['A', 0, 'A'], ['A/B/C', 1, 'B/C'], ['A/B/C/D', 2, 'D'], ['A/B/E/F', 1, 'B/E/F']]],
    ['deep chain', [F('a'), F('a/b'), F('a/b/c'), F('a/b/c/d')],
      [['a', 0, 'a'], ['a/b', 1, 'b'], ['a/b/c', 2, 'c'], ['a/b/c/d', 3, 'd']]],
    ['inside a folder with a role, right after it', [F('INBOX', 'inbox'), F('Archive', 'archive'), F('Trash', 'trash'),
      F('Archive/2023')],
      [['INBOX', 0, 'Inbox'], ['Archive', 0, 'Archive'], ['Archive/2023', 1, '2023'], ['Trash', 0, 'Trash']]],
    ['folders below the inbox (namespace INBOX.): at the top, named below it; roles at the top',
      [F('INBOX', 'inbox', '.'), F('INBOX.Sent', 'sent', '.'), F('INBOX.Work', '', '.'), F('INBOX.Work.2024', '', '.'),
        F('INBOX.Old.Mail', '', '.')],
      [['INBOX', 0, 'Inbox'], ['INBOX.Sent', 0, 'Sent'], ['INBOX.Work', 0, 'Work'], ['INBOX.Work.2024', 1, '2024'],
        ['INBOX.Old.Mail', 0, 'Old.Mail']]],
    ['a role folder below another stays at the top', [F('Lists'), F('Lists/Junk', 'junk'), F('Lists/Ada')],
      [['Lists', 0, 'Lists'], ['Lists/Ada', 1, 'Ada'], ['Lists/Junk', 0, 'Junk']]],
    ['the server\'s delimiter and encoded names', [F('Caf&AOk-.Menu', '', '.'), F('X/Y', '', '.')],
      [['Caf&AOk-.Menu', 0, 'Café.Menu'], ['X/Y', 0, 'X/Y']]],
    ['a prefix that is not at a delimiter is no parent', [F('Work'), F('Workshop/A')],
      [['Work', 0, 'Work'], ['Workshop/A', 0, 'Workshop/A']]],
    ['no delimiter: never inside', [F('A', '', ''), F('A/B', '', '')], [['A', 0, 'A'], ['A/B', 0, 'A/B']]],
    ['empty segments', [F('/x'), F('a//b'), F('a')], [['/x', 0, '/x'], ['a', 0, 'a'], ['a//b', 1, '/b']]],
    ['nothing', [], []],
  ];
  for (const [what, list, want] of cases) assert.deepEqual(tree(list), want, what);
  const failed = []; failed.error = 'could not reach localhost:1';
  assert.deepEqual(app.folderTree(failed), []);
  assert.deepEqual(app.folderTree(undefined), []);
});

test('folderRows: a child follows its parent with its place in the list, Starred right after the inbox', () => {
  const F = (name, role = '', delimiter = '/') => ({ name, role, delimiter });
  const folders = [F('INBOX', 'inbox', '.'), F('Archive', 'archive', '.'), F('Trash', 'trash', '.'), F('Archive.2023', '', '.'),
    F('INBOX.Work', '', '.')];
  assert.deepEqual(app.folderRows(folders, 'imap').map(r => r.kind === 'folder' ? [r.folder.name, r.index, r.depth] : r.kind),
    [['INBOX', 0, 0], 'starred', ['Archive', 1, 0], ['Archive.2023', 3, 1], ['Trash', 2, 0], ['INBOX.Work', 4, 0], 'new']);
});

test('rowHtml', () => {
  const base = { uid: 7, from: { name: 'Ada <x>', email: 'ada@x.org' }, to: [], subject: 'Hi & <b>bye</b>',
    date: 0, seen: true, flagged: false, answered: false, size: 10, send_at: 0, snoozed_until: 0 };
  const m = over => Object.assign({}, base, over);
  const cases = [
    [m({}), {}, ['data-uid="7"', 'Ada &lt;x&gt;', 'Hi &amp; &lt;b&gt;bye&lt;/b&gt;'], ['<li draggable="true" data-uid="7" class=', '★', '↩']],
    [m({ seen: false, flagged: true, answered: true }), { openUid: 7 },
      ['class="unread active"', '<span class="flag">★</span>', '↩ Hi'], []],
    [m({ to: [{ name: 'Bo', email: 'bo@x' }, { name: '', email: 'cy@x' }] }), { sentLike: true },
      ['To: Bo, cy@x'], ['Ada']],
    [m({}), { sentLike: true }, ['To: —'], []],
    [m({ to: [{ name: 'Bo', email: 'bo@x' }], send_at: 1700000000 }), { role: 'scheduled' },
      ['To: Bo', 'class="when sched"', 'title="Sends ', '⏰ '], []],
    [m({ snoozed_until: 1700000000 }), { role: 'snoozed' }, ['Ada', 'class="when sched"', 'title="Back '], []],
    [m({ send_at: 0 }), { role: 'scheduled' }, ['class="when"'], ['sched']],
  ];
  for (const [msg, ctx, has, hasNot] of cases) {
    const html = app.rowHtml(msg, ctx);
    for (const s of has) assert.ok(html.includes(s), `${JSON.stringify(ctx)}: expected ${s} in ${html}`);
    for (const s of hasNot) assert.ok(!html.includes(s), `${JSON.stringify(ctx)}: did not expect ${s} in ${html}`);
  }
});

test('PERSONAL_MAIL holds 24 distinct lower-case domains', () => {
  assert.equal(app.PERSONAL_MAIL.length, 24);
  assert.equal(new Set(app.PERSONAL_MAIL).size, 24);
  for (const d of app.PERSONAL_MAIL) assert.equal(d, d.toLowerCase());
});

test('trustedIn and trustKey: who shows pictures, and what allowing a sender remembers', () => {
  const ours = ['fernwick.test', 'hollin.test'];
  const trusted = ['ann@gmail.com', '@shop.example'];
  const cases = [
    // address, trusted now, key remembered when allowed
    ['boss@fernwick.test', true, ''],
    ['Boss@Mail.Hollin.Test', true, ''],            // a subdomain of the maker's, any case
    ['x@notfernwick.test', false, '@notfernwick.test'],
    ['ANN@gmail.com', true, ''],
    ['bob@gmail.com', false, 'bob@gmail.com'],     // personal mail: the address only
    ['Bob@Outlook.com', false, 'bob@outlook.com'],
    ['news@shop.example', true, ''],               // the whole domain
    ['news@eu.shop.example', false, '@eu.shop.example'],
    ['no-at-sign', false, ''],
    ['', false, ''],
  ];
  for (const [address, now, key] of cases) {
    assert.equal(app.trustedIn(address, trusted, ours), now, address);
    assert.equal(app.trustKey(address, trusted, ours), key, address);
  }
  assert.equal(app.trustedIn(null, [], []), false);
});

test('messageDocument: its own policy, pictures only when allowed, the plain body follows the scheme', () => {
  const plain = { html: '<div style="white-space:pre-wrap;word-break:break-word;font-family:inherit">Hi</div>' };
  const html = { html: '<p style="color:red">Hi</p>' };
  assert.equal(app.isPlainBody(plain.html), true);
  assert.equal(app.isPlainBody(''), true);
  assert.equal(app.isPlainBody(html.html), false);
  const blocked = app.messageDocument(html, false);
  assert.ok(blocked.includes("content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:\""));
  assert.ok(blocked.includes('<base target="_blank">'));
  assert.ok(blocked.endsWith('<body><p style="color:red">Hi</p></body></html>'));
  assert.ok(!blocked.includes('color-scheme'));
  assert.ok(!blocked.includes('<script'));
  assert.ok(app.messageDocument(html, true).includes('img-src data: https: http:;'));
  const dark = app.messageDocument(plain, false);
  assert.ok(dark.includes(':root{color-scheme:light dark}'));
  assert.ok(!dark.includes('<meta name="color-scheme"'));
  assert.ok(dark.includes('@media (prefers-color-scheme: dark)'));
});

test('rowHtml and placeholders carry the list box roles', () => {
  const m = { uid: 4, from: { name: 'A', email: 'a@x' }, to: [], subject: 'S', date: 0, seen: true };
  assert.ok(app.rowHtml(m, {}).includes('role="option" aria-selected="false" tabindex="-1"'));
  assert.ok(app.rowHtml(m, { openUid: 4 }).includes('class="active" role="option" aria-selected="true"'));
  // Its place and the list's size, for a list that draws only some of its rows.
  assert.ok(app.rowHtml(m, { size: 420 }, 7).includes('tabindex="-1" aria-posinset="7" aria-setsize="420">'));
  assert.ok(!app.rowHtml(m, {}).includes('aria-posinset'));
});

test('windowRange: the rows a long list draws around the view', () => {
  const W = app.LIST_WINDOW, M = app.LIST_MARGIN;
  assert.equal(W, 100);
  // [n rows, row height, scrollTop, box height] -> [from, to)
  const cases = [
    [[0, 50, 0, 600], [0, 0]],                // empty
    [[80, 50, 900, 600], [0, 80]],            // short: every row, wherever scrolled
    [[100, 50, 0, 600], [0, 100]],
    [[420, 0, 5000, 600], [0, 100]],          // height not known yet: the first rows
    [[420, 50, 0, 600], [0, 100]],            // at the top
    [[420, 50, -30, 600], [0, 100]],          // overscrolled at the top
    [[420, 50, 10000, 600], [157, 257]],      // rows 200..213 in view, in the middle
    [[420, 50, 20400, 600], [320, 420]],      // at the end
    [[420, 50, 99999, 600], [320, 420]],      // past the end
    [[1000, 10, 0, 2000], [0, 241]],          // a box taller than the window: 201 rows and the margins
  ];
  for (const [[n, h, top, box], want] of cases) {
    const got = app.windowRange(n, h, top, box);
    assert.deepEqual(got, want, `windowRange(${n}, ${h}, ${top}, ${box})`);
    if (n > W && h > 0) {
      // The rows in view are always among those drawn, with a margin unless at an end.
      const first = Math.floor(Math.max(0, Math.min(top, n * h - box)) / h);
      const last = Math.min(n - 1, Math.ceil((Math.max(0, Math.min(top, n * h - box)) + box) / h));
      assert.ok(got[0] <= Math.max(0, first - M) || got[0] === 0, `margin above in ${got}`);
      assert.ok(got[1] >= Math.min(n, last + M), `margin below in ${got}`);
    }
  }
});

// ---- Compose, the time menu and the timers ----

test('quoteName and formatMailbox: display names as RFC 5322 wants them', () => {
  const cases = [
    ['Ada', 'Ada'],
    ['Ada Lovelace', 'Ada Lovelace'],
    ["O'Brien-Smith", "O'Brien-Smith"],
    ['Zoë Ångström', 'Zoë Ångström'],
    ['Smith, John', '"Smith, John"'],
    ['John Q. Public', '"John Q. Public"'],
    ['a@b', '"a@b"'],
    ['Team <ops>', '"Team <ops>"'],
    ['Say "hi"', '"Say \\"hi\\""'],
    ['back\\slash', '"back\\\\slash"'],
    ['two  spaces', '"two  spaces"'],
    ['semi;colon', '"semi;colon"'],
    ['  padded  ', 'padded'],
    ['line\r\nbreak', 'line break'],
    ['', ''], [null, ''], [undefined, ''],
  ];
  for (const [name, want] of cases) assert.equal(app.quoteName(name), want, JSON.stringify(name));
  assert.equal(app.formatMailbox({ name: 'Smith, John', email: 'john@x.example' }), '"Smith, John" <john@x.example>');
  assert.equal(app.formatMailbox({ name: 'Ada', email: ' ada@x.org ' }), 'Ada <ada@x.org>');
  assert.equal(app.formatMailbox({ name: '', email: 'ada@x.org' }), 'ada@x.org');
  assert.equal(app.formatMailbox({ name: 'Nobody', email: '' }), '');
  assert.equal(app.formatMailbox(null), '');
});

test('splitRecipients respects quotes, angle brackets and comments', () => {
  const cases = [
    ['', []],
    [null, []],
    [' , ;; ', []],
    ['a@x.org; b@x.org, , c@x.org ;', ['a@x.org', 'b@x.org', 'c@x.org']],
    ['"Smith, John" <john@x.example>', ['"Smith, John" <john@x.example>']],
    ['"Smith, John" <john@x.example>, Ann <ann@x.org>', ['"Smith, John" <john@x.example>', 'Ann <ann@x.org>']],
    ['"a \\" , b" <q@x.org>; c@x.org', ['"a \\" , b" <q@x.org>', 'c@x.org']],
    ['<odd,one@x.org>, d@x.org', ['<odd,one@x.org>', 'd@x.org']],
    ['e@x.org (Eve; admin), f@x.org', ['e@x.org (Eve; admin)', 'f@x.org']],
    ['"unclosed, quote <u@x.org>', ['"unclosed, quote <u@x.org>']],
    ['stray > g@x.org, h@x.org', ['stray > g@x.org', 'h@x.org']],
  ];
  for (const [text, want] of cases) assert.deepEqual(app.splitRecipients(text), want, JSON.stringify(text));
  // What formatMailbox writes, splitRecipients reads back whole.
  const list = [{ name: 'Smith, John', email: 'j@x.example' }, { name: 'Say "hi", ok', email: 's@x.example' },
    { name: '', email: 'p@x.example' }].map(app.formatMailbox);
  assert.deepEqual(app.splitRecipients(list.join(', ')), list);
});

test('replyRecipients: reply-to first, whole addresses compared without case', () => {
  const A = (name, email) => ({ name, email });
  const msg = {
    from: A('Smith, John', 'john.smith@x.example'),
    reply_to: [],
    to: [A('Me', 'ME@own.example'), A('Ann', 'ann@x.example'), A('', '')],
    cc: [A('', 'smith@x.example'), A('', 'JOHN.SMITH@X.EXAMPLE'), A('Ann again', 'ann@x.example'), A('Bo', 'bo@x.example')],
  };
  const cases = [
    [msg, false, { to: ['"Smith, John" <john.smith@x.example>'], cc: [] }],
    [msg, true, { to: ['"Smith, John" <john.smith@x.example>'],
      cc: ['Ann <ann@x.example>', 'smith@x.example', 'Ann again <ann@x.example>', 'Bo <bo@x.example>'] }],
    [Object.assign({}, msg, { reply_to: [A('List', 'list@x.example'), A('', 'bo@x.example')] }), true,
      { to: ['List <list@x.example>', 'bo@x.example'],
        cc: ['Ann <ann@x.example>', 'smith@x.example', 'JOHN.SMITH@X.EXAMPLE', 'Ann again <ann@x.example>'] }],
    [Object.assign({}, msg, { from: A('', ''), to: [], cc: [] }), true, { to: [], cc: [] }],
  ];
  for (const [m, all, want] of cases) assert.deepEqual(app.replyRecipients(m, 'me@own.example', all), want);
});

test('subjects and the reply context', () => {
  const cases = [
    ['Hello', 'Re: Hello', 'Fwd: Hello'],
    ['RE: Hello', 'RE: Hello', 'Fwd: RE: Hello'],
    ['re:x', 're:x', 'Fwd: re:x'],
    ['Fw: Hello', 'Re: Fw: Hello', 'Fw: Hello'],
    ['FWD: Hello', 'Re: FWD: Hello', 'FWD: Hello'],
    ['Fwd Hello', 'Re: Fwd Hello', 'Fwd: Fwd Hello'],
    ['', 'Re: ', 'Fwd: '],
  ];
  for (const [s, re, fwd] of cases) {
    assert.equal(app.replySubject(s), re, s);
    assert.equal(app.forwardSubject(s), fwd, s);
  }
  assert.deepEqual(app.replyMeta({ uid: 9, message_id: '<m@x>', references: '<a@x> <b@x>' }, 'INBOX', 'acc'),
    { in_reply_to: '<m@x>', references: '<a@x> <b@x> <m@x>', reply_uid: 9, reply_folder: 'INBOX', reply_account: 'acc' });
  assert.equal(app.replyMeta({ uid: 1, message_id: '<m@x>', references: '' }, 'F', 'a').references, '<m@x>');
  const none = app.replyMeta({ uid: 1, message_id: '', references: ' <a@x> ' }, 'F', 'a');
  assert.equal(none.in_reply_to, '');
  assert.equal(none.references, '<a@x>');
});

test('plain text steps, link addresses and loadable addresses', () => {
  assert.equal(app.breakBlocks('a<br>b<BR />c<br/>d</p>e</DIV>f</li></h3></blockquote>'),
    'a\nb\nc\nd</p>\ne</DIV>\nf</li>\n</h3>\n</blockquote>\n');
  assert.equal(app.tidyText('\n one\n\n\n\n\ntwo \n'), 'one\n\ntwo');
  const links = [['https://x.org', true], ['HTTP://x', true], ['mailto:a@b', true], ['https://', false],
    ['https://a b', false], ['javascript:alert(1)', false], ['x.org', false], ['ftp://x', false], ['', false]];
  for (const [url, want] of links) assert.equal(app.isLinkAddress(url), want, url);
  const loads = [['data:image/png;base64,AA', false, true], ['DATA:IMAGE/gif,x', false, true],
    ['http://x/a.png', false, false], ['HTTPS://x/a.png', false, false], ['http://x/a.png', true, true],
    [' https://x ', true, true], ['//x/a.png', true, false], ['cid:part1', true, false], ['data:text/html,x', true, false],
    ['quillery://localhost/app.js', true, false], ['', true, false]];
  for (const [url, remote, want] of loads) assert.equal(app.loadableUrl(url, remote), want, `${url} ${remote}`);
});

test('time menu presets in local time', () => {
  const D = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi || 0, 17, 250);
  const show = list => list.map(p => [p.text, p.time.getFullYear(), p.time.getMonth() + 1, p.time.getDate(),
    p.time.getHours(), p.time.getMinutes(), p.time.getSeconds(), p.time.getMilliseconds()]);
  // 2024-06-14 is a Friday.
  assert.deepEqual(show(app.timePresets(D(2024, 6, 14, 14, 35))), [
    ['Later today', 2024, 6, 14, 17, 0, 0, 0],
    ['Tomorrow morning', 2024, 6, 15, 8, 0, 0, 0],
    ['Tomorrow afternoon', 2024, 6, 15, 13, 0, 0, 0],
    ['This weekend', 2024, 6, 15, 9, 0, 0, 0],
    ['Next week', 2024, 6, 17, 8, 0, 0, 0],
  ]);
  const texts = now => app.timePresets(now).map(p => p.text);
  assert.equal(app.timePresets(D(2024, 6, 14, 20, 59))[0].time.getHours(), 23);
  assert.ok(!texts(D(2024, 6, 14, 21, 0)).includes('Later today'));
  // Saturday and Sunday: no weekend; on Sunday next week is tomorrow.
  assert.ok(!texts(D(2024, 6, 15, 10)).includes('This weekend'));
  const sunday = app.timePresets(D(2024, 6, 16, 10));
  assert.deepEqual(sunday.map(p => p.text), ['Later today', 'Tomorrow morning', 'Tomorrow afternoon', 'Next week']);
  assert.equal(sunday[3].time.getDate(), 17);
  // On a Monday, next week is the Monday after; month and year ends roll over.
  assert.equal(app.nextWeekday(1, 8, D(2024, 6, 17, 9)).getDate(), 24);
  assert.deepEqual(show([{ text: 'x', time: app.at(1, 8, 0, D(2024, 12, 31, 23, 30)) }]), [['x', 2025, 1, 1, 8, 0, 0, 0]]);
  assert.equal(app.at(1, 9, 30, D(2024, 2, 28, 12)).getDate(), 29);
  assert.equal(app.localInputValue(new Date(2024, 0, 5, 7, 3, 59)), '2024-01-05T07:03');
  assert.equal(new Date(app.localInputValue(new Date(2024, 0, 5, 7, 3))).getTime(), new Date(2024, 0, 5, 7, 3).getTime());
});

test('poll interval, new rows, due toasts', () => {
  const minutes = [['2', 2], ['1', 1], ['5', 5], ['10', 10], ['30', 30], ['0', 2], ['', 2], ['soon', 2],
    [undefined, 2], ['0.5', 1], ['-3', 1], ['1e9', 1440], ['Infinity', 1440]];
  for (const [value, want] of minutes) assert.equal(app.pollMinutes(value), want, String(value));
  const held = [{ uid: 5 }, { uid: 3 }];
  assert.deepEqual(app.newRows(held, [{ uid: 9 }, { uid: 5 }, { uid: 7 }, { uid: 3 }]), [{ uid: 9 }, { uid: 7 }]);
  assert.deepEqual(app.newRows([], []), []);
  assert.deepEqual(app.newRows(held, undefined), []);
  const toasts = [
    [{ sent: 0, woke: 0 }, []],
    [{ sent: 1, woke: 0 }, ['1 scheduled email sent from a@x.org']],
    [{ sent: 3, woke: 1 }, ['3 scheduled emails sent from a@x.org', '1 snoozed email is back in your inbox']],
    [{ sent: 0, woke: 2 }, ['2 snoozed emails are back in your inbox']],
    [null, []],
  ];
  for (const [counts, want] of toasts) assert.deepEqual(app.dueToasts(counts, 'a@x.org'), want, JSON.stringify(counts));
});

test('a scheduled row says what the server holds of it; "Not sent" only with the reason of a refusal', () => {
  const row = { uid: 1, from: { name: '', email: 'a@x' }, to: [], subject: 's', date: 0, seen: true, flagged: false,
    answered: false, size: 1, send_at: 1000, snoozed_until: 0 };
  const refused = 'the scheduled message "s" was not sent: sending failed: permanent error (550): 5.1.1 no such user here';
  // [state, failure, badge, class, words of the tooltip]
  const cases = [
    ['sent', '', 'Sent', /class="sent-mark"/, /its copy is not in the Sent folder yet/],
    ['sending', '', 'Being sent', /class="sending-mark"/, /Being sent now/],
    ['claimed', '', 'May have gone out', /class="not-sent"/, /Sending was interrupted; it may have gone out/],
    // A refusal told earlier no longer counts once the server holds another state.
    ['claimed', refused, 'May have gone out', /class="not-sent"/, /it may have gone out/],
    ['sent', refused, 'Sent', /class="sent-mark"/, /Sent folder/],
    [undefined, refused, 'Not sent', /class="not-sent"/, /The scheduled message &quot;s&quot; was not sent: sending failed: permanent error \(550\): 5\.1\.1/],
  ];
  for (const [state, failure, badge, cls, words] of cases) {
    const m = state === undefined ? row : Object.assign({}, row, { scheduled_state: state });
    const mark = app.notSentMark(m, 'scheduled', failure);
    assert.match(mark, new RegExp('>' + badge + '<'), state);
    assert.match(mark, cls, state);
    assert.match(mark, words, state);
  }
  // A waiting message has no badge, however late, and a name from a newer backend
  // (or one of Object's own) is not a state.
  assert.equal(app.notSentMark(row, 'scheduled', ''), '');
  assert.equal(app.notSentMark(Object.assign({}, row, { send_at: 1 }), 'scheduled', ''), '');
  assert.equal(app.notSentMark(Object.assign({}, row, { scheduled_state: 'toString' }), 'scheduled', ''), '');
  assert.equal(app.notSentMark(row, 'inbox', refused), '');
  // rowHtml carries the mark of the refusal the passes told for the account and folder shown.
  app.state.account = 'acc';
  app.state.folder = 'Scheduled';
  const failed = app.state.due.failed;
  try {
    assert.doesNotMatch(app.rowHtml(row, { role: 'scheduled' }), /not-sent/);
    app.noteFailures(failed, { sent: 0, woke: 0, warnings: [refused], warning_ids: ['failed\nScheduled\n7\n1'] }, 'acc');
    assert.match(app.rowHtml(row, { role: 'scheduled' }), /<span class="not-sent"[^>]*>Not sent<\/span>/);
    assert.doesNotMatch(app.rowHtml(row, { role: 'drafts' }), /not-sent/);
    app.state.folder = 'Other';
    assert.doesNotMatch(app.rowHtml(row, { role: 'scheduled' }), /not-sent/);
  } finally {
    app.state.account = null;
    app.state.folder = null;
    failed.clear();
  }
});

// ---- Message actions, account form and dialogs ----

test('a confirmation needs a second click apart from the first', () => {
  const cases = [
    [0, 1000, false],          // not armed
    [1000, 1000, false],       // the same click
    [1000, 1250, false],       // the second click of a double-click
    [1000, 1499, false],
    [1000, 1500, true],
    [1000, 4000, true],
  ];
  for (const [armedAt, now, want] of cases) assert.equal(app.confirmReady(armedAt, now), want, `${armedAt} ${now}`);
  assert.equal(app.CONFIRM_GAP_MS, 500);
});

test('Scheduled and Snoozed are never move targets, nor the folder shown', () => {
  const folders = [
    { name: 'INBOX', role: 'inbox', delimiter: '/' },
    { name: 'Snoozed', role: 'snoozed', delimiter: '/' },
    { name: 'Scheduled', role: 'scheduled', delimiter: '/' },
    { name: 'Archive', role: 'archive', delimiter: '/' },
    { name: 'Work/Scheduled', role: 'scheduled', delimiter: '/' },
    { name: 'Caf&AOk-', role: '', delimiter: '/' },
  ];
  assert.deepEqual(app.moveTargets(folders, 'INBOX').map(f => f.name), ['Archive', 'Caf&AOk-']);
  assert.deepEqual(app.moveTargets(folders, 'Archive').map(f => f.name), ['INBOX', 'Caf&AOk-']);
  assert.deepEqual(app.moveTargets(undefined, 'INBOX'), []);
  assert.equal(app.isMoveTarget(null), false);
  assert.equal(app.isMoveTarget({ name: 'Junk', role: 'junk' }), true);
});

test('mailbox names: encoding is the inverse of decoding', () => {
  const cases = [
    ['INBOX', 'INBOX'], ['Café', 'Caf&AOk-'], ['Tom & Jerry', 'Tom &- Jerry'], ['', ''],
    ['Café/2024', 'Caf&AOk-/2024'], ['日本語', '&ZeVnLIqe-'], ['~peter/mail/台北/日本語', '~peter/mail/&U,BTFw-/&ZeVnLIqe-'],
    ['😀', '&2D3eAA-'], ['a\u00e9\u00e9b', 'a&AOkA6Q-b'],
  ];
  for (const [text, wire] of cases) {
    assert.equal(app.encodeMailboxName(text), wire, text);
    assert.equal(app.decodeMailboxName(wire), text, wire);
  }
});

test('a rename keeps the decoded parent path and takes the typed name', () => {
  const cases = [
    [{ name: 'Clients/2024', delimiter: '/' }, '2025', 'Clients/2025'],
    [{ name: 'Caf&AOk-/2024', delimiter: '/' }, '2025', 'Café/2025'],
    [{ name: 'Caf&AOk-/Caf&AOk-', delimiter: '/' }, 'Thé', 'Café/Thé'],
    [{ name: 'INBOX.Caf&AOk-.Old', delimiter: '.' }, 'New', 'INBOX.Café.New'],
    [{ name: 'Work', delimiter: '/' }, 'Play', 'Play'],
    [{ name: 'Work', delimiter: '' }, 'Play', 'Play'],
  ];
  for (const [folder, typed, want] of cases) assert.equal(app.renamedName(folder, typed), want, folder.name);
});

test('the Folders panel shows the full name when it differs from the label, decoded', () => {
  const cases = [
    [{ name: 'Caf&AOk-', role: '', delimiter: '/' }, false],
    [{ name: 'Caf&AOk-/Work', role: '', delimiter: '/' }, true],
    [{ name: 'Work/Junk', role: 'junk', delimiter: '/' }, true],
    [{ name: 'Archive', role: 'archive', delimiter: '/' }, false],
    [{ name: 'INBOX', role: 'inbox', delimiter: '/' }, true],
  ];
  for (const [folder, want] of cases) assert.equal(app.showsFullName(folder), want, folder.name);
});

test('standard ports of the security choices', () => {
  const cases = [
    ['incoming', 'tls', 'imap', 993], ['incoming', 'starttls', 'imap', 143],
    ['incoming', 'tls', 'pop3', 995], ['incoming', 'starttls', 'pop3', 110],
    ['smtp', 'tls', 'imap', 465], ['smtp', 'starttls', 'pop3', 587],
  ];
  for (const [kind, security, protocol, want] of cases)
    assert.equal(app.standardPort(kind, security, protocol), want, `${kind} ${security} ${protocol}`);
});

test('a security change replaces an empty or standard port and keeps a typed one', () => {
  const cases = [
    // empty: the new choice's standard port
    ['smtp', 'tls', 'imap', '', 465], ['smtp', 'starttls', 'imap', '  ', 587],
    ['incoming', 'starttls', 'pop3', '', 110], ['incoming', 'tls', 'imap', undefined, 993],
    // a standard port of either security follows the choice
    ['smtp', 'starttls', 'imap', '465', 587], ['smtp', 'tls', 'imap', '587', 465], ['smtp', 'tls', 'pop3', '465', 465],
    ['incoming', 'starttls', 'imap', '993', 143], ['incoming', 'tls', 'imap', '143', 993],
    ['incoming', 'starttls', 'pop3', '995', 110], ['incoming', 'tls', 'pop3', '110', 995],
    // the other incoming protocol's standard ports too (the protocol changed, the port not yet)
    ['incoming', 'tls', 'pop3', '993', 995], ['incoming', 'starttls', 'imap', '110', 143],
    // a typed port stays, whatever the choice
    ['smtp', 'starttls', 'imap', '2525', '2525'], ['smtp', 'tls', 'imap', '2525', '2525'],
    ['smtp', 'starttls', 'imap', '25', '25'], ['smtp', 'tls', 'imap', '993', '993'],
    ['incoming', 'tls', 'imap', '1143', '1143'], ['incoming', 'starttls', 'pop3', '1110', '1110'],
    ['incoming', 'tls', 'imap', '587', '587'], ['incoming', 'tls', 'imap', '0993', '0993'],
  ];
  for (const [kind, security, protocol, current, want] of cases)
    assert.equal(app.portAfterSecurity(kind, security, protocol, current), want,
      `${kind} ${security} ${protocol} ${JSON.stringify(current)}`);
});

// A key event as the page's key handlers read it; mods: c(trl), a(lt), m(eta), s(hift).
const key = (k, mods = '') => ({ key: k, ctrlKey: mods.includes('c'), altKey: mods.includes('a'),
  metaKey: mods.includes('m'), shiftKey: mods.includes('s') });

test('the shortcut of a key: "n" also with Ctrl, no other key with a modifier but Shift', () => {
  const cases = [
    [key('F5'), 'refresh'], [key('Escape'), 'back'], [key('Delete'), 'delete'], [key('r'), 'reply'],
    [key('n'), 'compose'], [key('ArrowDown'), 'next'], [key('ArrowUp'), 'previous'],
    [key('n', 'c'), 'compose'], [key('n', 'cs'), 'compose'],
    [key('n', 'a'), null], [key('n', 'm'), null], [key('n', 'ca'), null], [key('N', 'cs'), null],
    [key('r', 'c'), null], [key('ArrowDown', 'c'), null], [key('Delete', 'c'), null], [key('F5', 'c'), null],
    [key('ArrowDown', 'a'), null], [key('Escape', 'm'), null],
    [key('R'), null], [key('N'), null], [key('a'), null], [key('Enter'), null], [key(' '), null],
    [key('constructor'), null], [key('toString'), null],
  ];
  for (const [e, want] of cases) assert.equal(app.keyAction(e), want, JSON.stringify(e));
});

test('the keys with which a closed select changes its own choice', () => {
  const cases = [
    [key('ArrowDown'), true], [key('ArrowUp'), true], [key('ArrowLeft'), true], [key('ArrowRight'), true],
    [key('PageUp'), true], [key('PageDown'), true], [key('Home'), true], [key('End'), true],
    [key('ArrowDown', 'c'), true], [key('End', 'a'), true],
    [key('a'), true], [key('R', 's'), true], [key('é'), true], [key('1'), true], [key('😀'), true],
    [key(' '), false], [key('Enter'), false], [key('Tab'), false], [key('Tab', 's'), false], [key('Escape'), false],
    [key('Delete'), false], [key('F5'), false], [key('Shift', 's'), false], [key('Control', 'c'), false],
    [key('a', 'c'), false], [key('a', 'a'), false], [key('a', 'm'), false],
  ];
  for (const [e, want] of cases) assert.equal(app.changesClosedSelect(e), want, JSON.stringify(e));
});

test('the account sent to save_account has numbers for ports and null for a new id', () => {
  const v = {
    name: ' Ada ', email: 'ada@x.org', username: '', protocol: 'pop3', imap_host: 'mail.x.org', imap_port: '995',
    incoming_security: 'tls', smtp_host: 'mail.x.org', smtp_port: '465', smtp_security: 'tls',
    accept_invalid_certs: false, signature: '<b>Ada</b>',
  };
  const input = app.accountInput(v, '');
  assert.deepEqual(input, {
    id: null, name: ' Ada ', email: 'ada@x.org', username: '', protocol: 'pop3', imap_host: 'mail.x.org',
    imap_port: 995, incoming_security: 'tls', smtp_host: 'mail.x.org', smtp_port: 465, smtp_security: 'tls',
    accept_invalid_certs: false, signature: '<b>Ada</b>',
  });
  assert.deepEqual(Object.keys(input), ['id', 'name', 'email', 'username', 'protocol', 'imap_host', 'imap_port',
    'incoming_security', 'smtp_host', 'smtp_port', 'smtp_security', 'accept_invalid_certs', 'signature']);
  assert.equal(app.accountInput(v, 'ada-x-org').id, 'ada-x-org');
  assert.equal(JSON.stringify(app.accountInput({}, null)).includes('null,"name"'), true);
  for (const [k, value] of Object.entries(app.accountInput({}, null)))
    if (k !== 'id' && k !== 'imap_port' && k !== 'smtp_port') assert.notEqual(value, null, k);
});

test('the note after a settings guess', () => {
  const cases = [
    [{ provider: '', note: 'Guessed - check.', pop3_available: true, supported: true }, 'a@x.org', 'Guessed - check.'],
    [{ provider: 'kolab', note: '', pop3_available: false, supported: true }, 'a@kolabnow.com',
      'This provider offers IMAP only.'],
    [{ provider: 'icloud', note: 'Use an app password.', pop3_available: false, supported: true }, ' A@ME.COM ',
      'Use an app password. This provider offers IMAP only.'],
    [{ provider: 'tuta', note: 'No IMAP.', pop3_available: false, supported: false }, 'a@tuta.io', 'No IMAP.'],
  ];
  for (const [g, email, want] of cases) assert.equal(app.guessNote(g, email), want, g.provider);
  const hinted = app.guessNote({ provider: 'icloud', note: 'N.', pop3_available: false, supported: true }, 'a@gmail.com');
  assert.ok(hinted.startsWith('iCloud Mail signs in with your @icloud.com address'), hinted);
  assert.ok(hinted.endsWith('or other address. N. This provider offers IMAP only.'), hinted);
});

test('listText and withoutErrorPrefix', () => {
  assert.equal(app.listText([]), '');
  assert.equal(app.listText(['a']), 'a');
  assert.equal(app.listText(['a', 'b']), 'a and b');
  assert.equal(app.listText(['a', 'b', 'c', 'd', 'e']), 'a, b, c, d and e');
  assert.equal(app.withoutErrorPrefix('Error: sign-in refused'), 'sign-in refused');
  assert.equal(app.withoutErrorPrefix('sign-in refused: Error: x'), 'sign-in refused: Error: x');
});

test('moreAttachmentsText', () => {
  const cases = [
    [undefined, ''], [null, ''], [0, ''], [-1, ''], ['x', ''],
    [1, 'and 1 more attachment not listed'],
    [2, 'and 2 more attachments not listed'],
    [68999, 'and 68,999 more attachments not listed'],
    [1234567, 'and 1,234,567 more attachments not listed'],
  ];
  for (const [count, want] of cases) assert.equal(app.moreAttachmentsText(count), want, String(count));
});
