'use strict';
// The toasts of a due pass whose answer carries warnings: messages sent whose copy in
// Sent could not be saved. Run: node --test tests/ui/
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = require(path.join(__dirname, '..', '..', 'ui', 'app.js'));

const lost = (subject, why) =>
  `the scheduled message "${subject}" was sent; its copy in the Sent folder could not be saved: ${why}`;
const shown = (subject, why) => 'T' + lost(subject, why).slice(1);

const id = (kind, uid, validity = '7') => `${kind}\nScheduled\n${validity}\n${uid}`;

test('a due pass shows its new warnings after its counts, capitalised, together on one line each', () => {
  const cases = [
    [{ sent: 1, woke: 0, warnings: [lost('Minutes', 'Quota exceeded')], warning_ids: [id('copy', 41)] },
      ['1 scheduled email sent from a@x.org', shown('Minutes', 'Quota exceeded')]],
    [{ sent: 0, woke: 1, warnings: [lost('A', 'x'), lost('B', 'y')], warning_ids: [id('copy', 1), id('copy', 2)] },
      ['1 snoozed email is back in your inbox', shown('A', 'x') + '\n' + shown('B', 'y')]],
    [{ sent: 0, woke: 0, warnings: [lost('A', 'x')] }, [shown('A', 'x')]],
    [{ sent: 0, woke: 0, warnings: ['', 7, null] }, []],
    [{ sent: 0, woke: 0, warnings: 'not a list' }, []],
  ];
  for (const [counts, want] of cases) assert.deepEqual(app.dueToasts(counts, 'a@x.org'), want, JSON.stringify(counts));
});

test('a warning is known by its message, not its subject, and shows once per account', () => {
  const warned = new Set();
  const pass = (account, warnings, ids) =>
    app.dueToasts({ sent: 0, woke: 0, warnings, warning_ids: ids }, 'a@x.org', warned, account);
  assert.deepEqual(pass('acc1', [lost('A', 'Quota exceeded')], [id('copy', 41)]), [shown('A', 'Quota exceeded')]);
  assert.deepEqual(pass('acc1', [lost('A', 'Quota exceeded')], [id('copy', 41)]), []);
  // The server's reason may change from one try to the next: still the same message.
  assert.deepEqual(pass('acc1', [lost('A', 'Internal error [2026-12-14 20:00:01]')], [id('copy', 41)]), []);
  // Another message with the same subject (a weekly report), or without a subject.
  assert.deepEqual(pass('acc1', [lost('A', 'x')], [id('copy', 42)]), [shown('A', 'x')]);
  const none = 'the scheduled message without a subject was sent; its copy in the Sent folder could not be saved: x';
  assert.deepEqual(pass('acc1', [none], [id('copy', 43)]), ['T' + none.slice(1)]);
  assert.deepEqual(pass('acc1', [none], [id('copy', 44)]), ['T' + none.slice(1)]);
  // The same UID in a folder made anew, another kind of warning, another account.
  assert.deepEqual(pass('acc1', [lost('A', 'x')], [id('copy', 41, '8')]), [shown('A', 'x')]);
  assert.deepEqual(pass('acc1', ['x may have gone out'], [id('perhaps', 41)]), ['X may have gone out']);
  assert.deepEqual(pass('acc2', [lost('A', 'x')], [id('copy', 41)]), [shown('A', 'x')]);
  // The counts are never held back.
  assert.deepEqual(app.dueToasts({ sent: 1, woke: 0, warnings: [lost('A', 'x')], warning_ids: [id('copy', 41)] },
    'a@x.org', warned, 'acc1'), ['1 scheduled email sent from a@x.org']);
});

test('a warning toast stays for its time: a later toast shows over it and it comes back', async () => {
  const seen = [];
  const el = {
    hidden: true, text: '',
    get textContent() { return this.text; },
    set textContent(v) { this.text = v; seen.push(v); },
  };
  global.document = { getElementById: () => el };
  try {
    app.toast('First warning', 60, true);
    app.toast('Second warning', 60, true);
    app.toast('Moved to Archive', 20);
    await new Promise(resolve => { const t = setInterval(() => { if (el.hidden) { clearInterval(t); resolve(); } }, 5); });
  } finally {
    delete global.document;
  }
  assert.deepEqual(seen, ['First warning', 'First warning\nSecond warning', 'Moved to Archive',
    'First warning\nSecond warning']);
});

test('a warning already on screen is not told twice when it comes again', () => {
  const el = { hidden: true, textContent: '' };
  global.document = { getElementById: () => el };
  try {
    app.toast('First warning\nSecond warning', 60000, true);
    app.toast('Second warning\nThird warning', 60000, true);
    assert.equal(el.textContent, 'First warning\nSecond warning\nThird warning');
  } finally {
    clearTimeout(app.state.timers.toast);
    app.state.toastKept = null;
    delete global.document;
  }
});
