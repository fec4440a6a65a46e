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

test('a due pass shows each warning after its counts, capitalised', () => {
  const cases = [
    [{ sent: 1, woke: 0, warnings: [lost('Minutes', 'Quota exceeded')] },
      ['1 scheduled email sent from a@x.org', shown('Minutes', 'Quota exceeded')]],
    [{ sent: 0, woke: 1, warnings: [lost('A', 'x'), lost('B', 'y')] },
      ['1 snoozed email is back in your inbox', shown('A', 'x'), shown('B', 'y')]],
    [{ sent: 0, woke: 0, warnings: [lost('A', 'x')] }, [shown('A', 'x')]],
    [{ sent: 0, woke: 0, warnings: ['', 7, null] }, []],
    [{ sent: 0, woke: 0, warnings: 'not a list' }, []],
  ];
  for (const [counts, want] of cases) assert.deepEqual(app.dueToasts(counts, 'a@x.org'), want, JSON.stringify(counts));
});

test('a warning repeated by later passes shows once per account and message', () => {
  const warned = new Set();
  const pass = (account, warnings) => app.dueToasts({ sent: 0, woke: 0, warnings }, 'a@x.org', warned, account);
  assert.deepEqual(pass('acc1', [lost('A', 'Quota exceeded')]), [shown('A', 'Quota exceeded')]);
  assert.deepEqual(pass('acc1', [lost('A', 'Quota exceeded')]), []);
  // The server's reason may change from one try to the next: still the same message.
  assert.deepEqual(pass('acc1', [lost('A', 'Internal error [2026-12-14 20:00:01]')]), []);
  // Another message, or the same subject on another account, is told.
  assert.deepEqual(pass('acc1', [lost('A', 'x'), lost('B', 'x')]), [shown('B', 'x')]);
  assert.deepEqual(pass('acc2', [lost('A', 'x')]), [shown('A', 'x')]);
  // The counts are never held back.
  assert.deepEqual(app.dueToasts({ sent: 1, woke: 0, warnings: [lost('A', 'x')] }, 'a@x.org', warned, 'acc1'),
    ['1 scheduled email sent from a@x.org']);
});
