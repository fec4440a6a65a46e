'use strict';
// What the page says and offers for a scheduled message, from the state the server
// holds and the refusals the due passes told; the rows after following the server;
// a send that may have gone out. Run: node --test tests/ui/
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const app = require(path.join(__dirname, '..', '..', 'ui', 'app.js'));

const row = (state, sendAt = 1000) => Object.assign({ uid: 5, subject: 's', send_at: sendAt },
  state === undefined ? {} : { scheduled_state: state });
const refusal = 'the scheduled message "s" was not sent: sending failed: permanent error (554): 5.7.1 message refused by policy';

test('each state of a scheduled message offers only what cannot send it twice unasked', () => {
  // [summary, failure, badge, sendNow, ask, cancel, the reader's line]
  const cases = [
    [row(undefined), '', '', true, false, true, 'Will be sent ' + app.fullDate(1000)],
    [row(undefined), refusal, 'Not sent', true, false, true, 'T' + refusal.slice(1)],
    [row('sending'), '', 'Being sent', false, false, false, /^Being sent now/],
    [row('sending'), refusal, 'Being sent', false, false, false, /^Being sent now/],
    [row('claimed'), '', 'May have gone out', true, true, true, /it may have gone out\. Send now asks before/],
    [row('sent'), '', 'Sent', false, false, false, /^Sent — its copy is not in the Sent folder yet/],
    // Nothing known of it (no summary): the date stays, as for any message.
    [null, '', '', true, false, true, ''],
    [row(undefined, 0), '', '', true, false, true, ''],
    // A name the page does not know is not a state, nor one of Object's own.
    [row('constructor'), '', '', true, false, true, 'Will be sent ' + app.fullDate(1000)],
  ];
  for (const [m, failure, badge, sendNow, ask, cancel, line] of cases) {
    const v = app.scheduledView(m, failure);
    const what = JSON.stringify([m, failure]);
    assert.deepEqual([v.badge, v.sendNow, v.ask, v.cancel], [badge, sendNow, ask, cancel], what);
    if (line instanceof RegExp) assert.match(v.text, line, what);
    else assert.equal(v.text, line, what);
  }
});

test('a warning id names its kind, folder, UIDVALIDITY and UID', () => {
  const cases = [
    ['failed\nScheduled\n7\n41', { kind: 'failed', folder: 'Scheduled', validity: '7', uid: 41 }],
    ['copy\nINBOX.Scheduled\n1700000000\n3', { kind: 'copy', folder: 'INBOX.Scheduled', validity: '1700000000', uid: 3 }],
    // A folder whose name holds a line break: the kind is the first line, the numbers the last two.
    ['failed\nOdd\nname\n7\n2', { kind: 'failed', folder: 'Odd\nname', validity: '7', uid: 2 }],
    ['failed\nScheduled\n7', null],
    ['failed\nScheduled\nx\n41', null],
    ['failed\nScheduled\n7\n0', null],
    ['failed\nScheduled\n7\n4.5', null],
    ['', null],
    [undefined, null],
    [41, null],
  ];
  for (const [id, want] of cases) assert.deepEqual(app.warningId(id), want, JSON.stringify(id));
});

test('the refusals a pass tells are kept per message, the newest reason, until the server holds another state', () => {
  const failed = new Map();
  const pass = (account, warnings, ids) => app.noteFailures(failed, { sent: 0, woke: 0, warnings, warning_ids: ids }, account);
  const id = (kind, uid, validity = '7', folder = 'Scheduled') => `${kind}\n${folder}\n${validity}\n${uid}`;
  // Only refusals count: a copy that could not be saved, or a message that may have gone out, is no refusal.
  pass('a', ['copy lost', 'perhaps sent', 'could not mark'], [id('copy', 1), id('perhaps', 2), id('unmarkable', 3)]);
  assert.equal(failed.size, 0);
  pass('a', [refusal, 'x'], [id('failed', 1), 'not an id']);
  assert.equal(app.sendFailure(failed, 'a', 'Scheduled', 1), refusal);
  assert.equal(app.sendFailure(failed, 'b', 'Scheduled', 1), '', 'another account');
  assert.equal(app.sendFailure(failed, 'a', 'Scheduled', 2), '', 'another message');
  assert.equal(app.sendFailure(failed, 'a', 'Other', 1), '', 'another folder');
  assert.equal(app.sendFailure(null, 'a', 'Scheduled', 1), '');
  // A later pass's reason replaces the earlier one; a pass without it keeps it.
  pass('a', ['the server said no again'], [id('failed', 1)]);
  pass('a', [], []);
  pass('a', undefined, undefined);
  assert.equal(app.sendFailure(failed, 'a', 'Scheduled', 1), 'the server said no again');
  // Another account's refusal of its own message 1 is its own.
  pass('b', ['b refused'], [id('failed', 1)]);
  assert.equal(app.sendFailure(failed, 'a', 'Scheduled', 1), 'the server said no again');
  assert.equal(app.sendFailure(failed, 'b', 'Scheduled', 1), 'b refused');
  // The folder seen with a new UIDVALIDITY: its old UIDs name other messages now.
  pass('a', ['second'], [id('failed', 2)]);
  pass('a', ['under a new validity'], [id('failed', 9, '8')]);
  assert.deepEqual([1, 2, 9].map(uid => app.sendFailure(failed, 'a', 'Scheduled', uid)), ['', '', 'under a new validity']);
  assert.equal(app.sendFailure(failed, 'b', 'Scheduled', 1), 'b refused');
  // Following the server: a refused message that is gone, or holds a state now, is forgotten; one still waiting stays.
  pass('a', ['one', 'two', 'three'], [id('failed', 10, '8'), id('failed', 11, '8'), id('failed', 12, '8')]);
  const held = new Map([[10, row(undefined)], [11, row('claimed')]]);
  app.forgetFailures(failed, 'a', 'Scheduled', held);
  assert.deepEqual([9, 10, 11, 12].map(uid => app.sendFailure(failed, 'a', 'Scheduled', uid)), ['', 'one', '', '']);
  assert.equal(app.sendFailure(failed, 'b', 'Scheduled', 1), 'b refused');
});

test('the rows after following the server keep their places, lose what went and gain what is newer', () => {
  const r = (uid, extra) => Object.assign({ uid }, extra || {});
  const uids = rows => rows.map(x => x.uid);
  // [held, server, want]
  const cases = [
    [[5, 4, 3], [5, 4, 3, 2, 1], [5, 4, 3]],
    [[5, 4, 3], [7, 6, 5, 3, 2, 1], [7, 6, 5, 3]],         // two newer; 4 went; nothing older joins
    [[5, 4, 3], [4], [4]],
    [[5, 4, 3], [2, 1], [2, 1]],                           // none held left: the server's first page
    [[], [3, 2, 1], [3, 2, 1]],
    [[5], [], []],
  ];
  for (const [held, server, want] of cases)
    assert.deepEqual(uids(app.followedRows(held.map(u => r(u)), server.map(u => r(u)), 2 + 1)), want, JSON.stringify([held, server]));
  assert.deepEqual(uids(app.followedRows([r(9)], [5, 4, 3, 2].map(u => r(u)), 2)), [5, 4], 'a page at most');
  // A held row takes the server's summary (its state).
  const got = app.followedRows([r(5), r(4)], [r(5, { scheduled_state: 'claimed' }), r(4)], 50);
  assert.deepEqual(got.map(x => x.scheduled_state), ['claimed', undefined]);
});

test('a send that may have gone out is known by its error', () => {
  const cases = [
    ['the message may have gone out: the connection failed before the server confirmed it: network error: the server closed the connection', true],
    [app.MAY_HAVE_GONE, true],
    ['sending failed: network error: the server closed the connection', false],
    ['sending failed: the message may have gone out', false],
    ['', false],
  ];
  for (const [text, want] of cases) assert.equal(app.mayHaveGone(text), want, text);
});
