'use strict';
// How the page names folders (folderNames, folderName) and labels the rows of the
// folder tree (folderTree): no two alike, none blank, the usual labels where they
// are already unique; and the tree's time growing with the length of the list.
// Run: node --test tests/ui/
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = require(path.join(__dirname, '..', '..', 'ui', 'app.js'));

const F = (name, role = '', delimiter = '/') => ({ name, role, delimiter });

test('folderNames: the label where it is unique, else the path, never blank, role names kept', () => {
  const cases = [
    ['unique labels stay as they are',
      [F('INBOX', 'inbox'), F('Sent', 'sent'), F('Junk', 'junk'), F('Work'), F('Work/2024'), F('Caf&AOk-'),
        F('Clients/Acme')],
      ['Inbox', 'Sent', 'Spam', 'Work', '2024', 'Café', 'Acme']],
    ['a shared last part: the paths, a top-level one keeps its name',
      [F('INBOX', 'inbox'), F('Work/Reports'), F('Home/Reports'), F('Reports'), F('Work')],
      ['Inbox', 'Work/Reports', 'Home/Reports', 'Reports', 'Work']],
    ['shared deeper: the whole paths', [F('A/B/Reports'), F('C/B/Reports')], ['A/B/Reports', 'C/B/Reports']],
    ['below the inbox (namespace INBOX.): the path below it',
      [F('INBOX', 'inbox', '.'), F('INBOX.Sent', 'sent', '.'), F('INBOX.Work.Reports', '', '.'),
        F('INBOX.Home.Reports', '', '.'), F('INBOX.Work', '', '.')],
      ['Inbox', 'Sent', 'Work.Reports', 'Home.Reports', 'Work']],
    ['a folder below the inbox beside a top-level one of the same name',
      [F('INBOX', 'inbox'), F('INBOX/Sub'), F('Sub')], ['Inbox', 'Inbox/Sub', 'Sub']],
    ['a folder named as the inbox below it', [F('INBOX', 'inbox'), F('INBOX/Inbox')], ['Inbox', 'Inbox/Inbox']],
    ['an empty last part: the whole name', [F('Aa'), F('Aa/'), F('Aa//'), F('/')], ['Aa', 'Aa/', 'Aa//', '/']],
    ['a role keeps its name while the other can show its path', [F('Junk', 'junk'), F('Work/Spam')],
      ['Spam', 'Work/Spam']],
    ['a role gives way to a folder that has nothing else to show', [F('Junk', 'junk'), F('Spam')], ['Junk', 'Spam']],
    ['two folders of one role', [F('Junk', 'junk'), F('Spam', 'junk')], ['Junk', 'Spam']],
    ['the same text decoded: the names as sent', [F('Caf&AOk-'), F('Café')], ['Caf&AOk-', 'Café']],
    ['other delimiters', [F('A/B', '', '.'), F('A.B', '', '.'), F('C.B', '', '.')], ['A/B', 'A.B', 'C.B']],
    ['nothing', [], []],
    ['a name that draws nothing', [F(' ')], ['(no name)']],
    ['names that draw nothing told apart by their characters, the empty one plain',
      [F('INBOX', 'inbox'), F(' '), F('&IAs-'), F(''), F('  ')],
      ['Inbox', '(no name: U+0020)', '(no name: U+200B)', '(no name)', '(no name: U+0020 U+0020)']],
    ['a part that draws nothing inside two folders: the paths',
      [F('Work'), F('Work/ '), F('Home/&IAs-')], ['Work', 'Work/(no name)', 'Home/(no name)']],
    ['two such parts inside one folder: their characters',
      [F('Work/ '), F('Work/&IAs-')], ['Work/(no name: U+0020)', 'Work/(no name: U+200B)']],
    ['a bidi override alone draws nothing; with letters it is the name',
      [F('&IC4-'), F('&IC4-abc')], ['(no name)', '\u202eabc']],
  ];
  for (const [what, list, want] of cases) {
    const names = app.folderNames(list);
    assert.deepEqual(list.map(f => names.get(f.name)), want, what);
    assert.deepEqual(list.map(f => app.folderName(f, list)), want, what + ' (one at a time)');
    assert.equal(new Set(want).size, want.length, what + ': the table itself');
  }
  // A name listed twice is one folder.
  assert.deepEqual(Array.from(app.folderNames([F('X/Reports'), F('X/Reports'), F('Y/Reports')]).values()),
    ['X/Reports', 'Y/Reports']);
  // A folder not (or no longer) in the list is named among the listed ones.
  assert.equal(app.folderName(F('Home/Reports'), [F('Work/Reports')]), 'Home/Reports');
  assert.equal(app.folderName(F('Home/Reports'), undefined), 'Reports');
  assert.equal(app.folderName(null, []), '');
});

test('folderTree: rows side by side never look the same and are never blank', () => {
  const tree = list => app.folderTree(list).map(n => [list[n.index].name, n.depth, n.label]);
  const cases = [
    ['a folder below the inbox drawn at the top beside a top-level one of that name',
      [F('INBOX', 'inbox'), F('INBOX/Sub'), F('Sub')],
      [['INBOX', 0, 'Inbox'], ['INBOX/Sub', 0, 'Inbox/Sub'], ['Sub', 0, 'Sub']]],
    ['the same with the inbox\'s name', [F('INBOX', 'inbox'), F('INBOX/Inbox')],
      [['INBOX', 0, 'Inbox'], ['INBOX/Inbox', 0, 'Inbox/Inbox']]],
    ['names ending in the delimiter', [F('Aa'), F('Aa/'), F('Aa//')],
      [['Aa', 0, 'Aa'], ['Aa/', 1, 'Aa/'], ['Aa//', 2, 'Aa//']]],
    ['a name ending in the delimiter with no listed parent', [F('Aa/'), F('B//')], [['Aa/', 0, 'Aa/'], ['B//', 0, 'B//']]],
    ['the same last part inside two folders: told apart by their places',
      [F('Work'), F('Work/Reports'), F('Home'), F('Home/Reports')],
      [['Work', 0, 'Work'], ['Work/Reports', 1, 'Reports'], ['Home', 0, 'Home'], ['Home/Reports', 1, 'Reports']]],
    ['two of one folder alike by their delimiters', [F('A'), F('A/B'), F('A.B', '', '.')],
      [['A', 0, 'A'], ['A/B', 1, 'A/B'], ['A.B', 1, 'A.B']]],
    ['unique labels below the inbox stay as they are',
      [F('INBOX', 'inbox', '.'), F('INBOX.Work', '', '.'), F('INBOX.Work.Sub', '', '.'), F('INBOX.Sub', '', '.')],
      [['INBOX', 0, 'Inbox'], ['INBOX.Work', 0, 'Work'], ['INBOX.Work.Sub', 1, 'Sub'], ['INBOX.Sub', 0, 'Sub']]],
    ['a listed name as long as a part of the path is no parent unless it is that part',
      [F('Wxrk'), F('Work'), F('Work/2024'), F('Wxrk/2024'), F('Wozk/2024')],
      [['Wxrk', 0, 'Wxrk'], ['Wxrk/2024', 1, '2024'], ['Work', 0, 'Work'], ['Work/2024', 1, '2024'],
        ['Wozk/2024', 0, 'Wozk/2024']]],
    ['names that draw nothing, at the top and inside a folder',
      [F(''), F(' '), F('&IAs-'), F('Work'), F('Work/ ')],
      [['', 0, '(no name)'], [' ', 0, '(no name: U+0020)'], ['&IAs-', 0, '(no name: U+200B)'], ['Work', 0, 'Work'],
        ['Work/ ', 1, '(no name)']]],
  ];
  for (const [what, list, want] of cases) assert.deepEqual(tree(list), want, what);
});

test('folderNames and folderTree: no name of characters that draw nothing is blank, and none look alike', () => {
  const blank = /^[\p{White_Space}\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]*$/u;
  const unseen = ['', ' ', '  ', '\t', '\u00a0', '\u200b', '\u200e', '\u202e', '\u2066', '\u2060', '\ufeff', '\u3164',
    '\u2800', '\u180e', '\u034f', '\ufe0f', '\u{e0020}', ' \u200b '];
  for (const [where, delim, wrap] of [
    ['at the top', '/', p => [p]],
    ['inside a folder', '/', p => ['Work', 'Work/' + p]],
    ['below the inbox', '.', p => ['INBOX.' + p]],
    ['inside a folder that is not listed', '/', p => ['Lists/' + p]],
    ['as a parent', '/', p => [p, p + '/Sub']],
  ]) {
    const list = [F('INBOX', 'inbox', delim)];
    for (const p of unseen)
      for (const n of wrap(app.encodeMailboxName(p))) if (!list.some(f => f.name === n)) list.push(F(n, '', delim));
    const names = app.folderNames(list);
    const texts = Array.from(names.values());
    assert.deepEqual(texts.filter(t => blank.test(t)), [], where + ': a blank name');
    assert.equal(new Set(texts).size, texts.length, where + ': names alike ' + JSON.stringify(texts));
    const rows = app.folderTree(list);
    assert.deepEqual(rows.filter(r => blank.test(r.label)), [], where + ': a blank row');
    const levels = new Map();
    rows.forEach(r => {
      const p = rows.findLast(q => q.depth === r.depth - 1 && rows.indexOf(q) < rows.indexOf(r));
      const key = r.depth + '|' + (r.depth ? p.index : '');
      levels.set(key, (levels.get(key) || []).concat([r.label]));
    });
    for (const [key, labels] of levels)
      assert.equal(new Set(labels).size, labels.length, where + ': rows side by side alike ' + key + ' ' + JSON.stringify(labels));
  }
});

// Pairs of lists of about the same total size: a few long names and many short
// ones of the same make. A search for a folder's listed ancestor that grows with
// its depth times its length takes many times longer on the long names than on
// the short ones; one that grows with the length of the list takes about as long.
// Groups of a folder and one below it whose path has `parts` parts:
function deepList(groups, parts) {
  const list = [];
  for (let g = 0; g < groups; g++) {
    const top = 'g' + String(g).padStart(5, '0');
    list.push(F(top), F(top + '/a'.repeat(parts)));
  }
  return JSON.parse(JSON.stringify(list));  // flat strings, as the page gets them
}

// Groups of a chain of `levels` folders, each `step` parts below the one before:
// each one's nearest listed ancestor is `step` parts up.
function chainList(groups, levels, step) {
  const list = [];
  for (let g = 0; g < groups; g++) {
    const top = 'g' + String(g).padStart(5, '0');
    list.push(F(top));
    for (let m = 1; m <= levels; m++) list.push(F(top + '/a'.repeat(m * step)));
  }
  return JSON.parse(JSON.stringify(list));
}

test('folderTree and folderNames: the time grows with the length of the list, not the depth of its names', () => {
  const size = list => list.reduce((n, f) => n + f.name.length, 0);
  const pairs = [
    ['a folder and one 4,000 parts below it', deepList(50, 4000), deepList(3600, 50)],
    ['chains of folders 800 parts apart', chainList(20, 5, 800), chainList(7300, 5, 1)],
  ];
  for (const [what, long, short] of pairs) {
    assert.ok(Math.abs(size(long) - size(short)) < size(short) / 10,
      `${what}: lists of about the same size (${size(long)}, ${size(short)})`);
    const best = { long: Infinity, short: Infinity };
    for (let run = 0; run < 5; run++) {
      for (const [which, list] of [['long', long], ['short', short]]) {
        const copy = list.slice();  // a list not named before (folderNames keeps what it worked out for a list)
        const t = process.hrtime.bigint();
        app.folderTree(copy);
        app.folderNames(copy);
        best[which] = Math.min(best[which], Number(process.hrtime.bigint() - t));
      }
    }
    assert.ok(best.long < 5 * best.short, `${what}: the long names took ${(best.long / 1e6).toFixed(1)} ms, ` +
      `the short ones ${(best.short / 1e6).toFixed(1)} ms`);
  }
  // What was timed is the tree asked for.
  assert.deepEqual(app.folderTree(deepList(1, 4000)).map(r => [r.depth, r.label.length]), [[0, 6], [1, 7999]]);
  assert.deepEqual(app.folderTree(chainList(1, 3, 100)).map(r => [r.depth, r.label.length]),
    [[0, 6], [1, 199], [2, 199], [3, 199]]);
});

test('isolated: a name between FSI and PDI, none of its own PDIs closing that isolate', () => {
  const cases = [
    ['plain', 'Work', '\u2068Work\u2069'],
    ['an unclosed override', '\u202eGizmo', '\u2068\u202eGizmo\u2069'],
    ['a PDI that closes nothing, before an override', '\u2069\u202eGizmo', '\u2068\u202eGizmo\u2069'],
    ['isolates of its own kept, a PDI too many left out', 'a\u2067b\u2069c\u2069\u2069', '\u2068a\u2067b\u2069c\u2069'],
    ['an isolate of its own left open, closed', '\u2066x\u2067y', '\u2068\u2066x\u2067y\u2069\u2069\u2069'],
    ['empty', '', '\u2068\u2069'],
  ];
  for (const [what, text, want] of cases) assert.equal(app.isolated(text), want, what);
});
