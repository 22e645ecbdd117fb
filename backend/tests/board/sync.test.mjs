// The board's list and event sync under Node's test runner: ids read as
// text, changes applied, and which list the page holds as events land
// before, during and after a load.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ListSync, Slice, applyChange, fromRecord, parseWithIds, topicsOfFeed } from '../../board/files/sync.mjs';

const BIG = '9007199254740993'; // 2^53 + 1: a double reads it as ...992

test('topic ids are read as text, and nothing else is', async (t) => {
  const cases = [
    ['a record', `{"topic_id":${BIG},"score":-3}`, { topic_id: BIG, score: -3 }],
    ['spaces around the colon', `{"topic_id" :\n ${BIG} }`, { topic_id: BIG }],
    ['removed ids', `{"removed":[${BIG}, 7],"topics":2}`, { removed: [BIG, '7'], topics: 2 }],
    ['an event\'s nesting', `{"added":[{"topic_id":${BIG},"Votes":{"total_up":1}}],"changed":[{"topic_id":5,"score":2}]}`,
      { added: [{ topic_id: BIG, Votes: { total_up: 1 } }], changed: [{ topic_id: '5', score: 2 }] }],
    ['a feed item', `{"items":[{"id":"tag:h,2024:topic/${BIG}","_deal":{"topic_id":${BIG},"score_per_hour":1.5e2}}]}`,
      { items: [{ id: `tag:h,2024:topic/${BIG}`, _deal: { topic_id: BIG, score_per_hour: 150 } }] }],
    ['the key inside a string', '{"title":"\\"topic_id\\":12345678901234567890","n":1}',
      { title: '"topic_id":12345678901234567890', n: 1 }],
    ['a string value named like the key', '{"topic_id_note":"topic_id","total_views":9}',
      { topic_id_note: 'topic_id', total_views: 9 }],
    ['other keys after an id', `{"topic_id":${BIG},"forum_id":9007199254740993}`,
      { topic_id: BIG, forum_id: 9007199254740992 }],
    ['an array under a nested key', '{"removed":[],"x":{"removed":[1,[2]]}}', { removed: [], x: { removed: ['1', [2]] } }],
    ['escapes before the end of a string', '{"a":"x\\\\","topic_id":3}', { a: 'x\\', topic_id: '3' }],
    ['null ids stay null', '{"topic_id":null,"publication":null}', { topic_id: null, publication: null }],
  ];
  for (const [name, text, value] of cases) {
    await t.test(name, () => assert.deepEqual(parseWithIds(text), value));
  }
  assert.throws(() => parseWithIds('{"topic_id":'), SyntaxError);
});

test('a feed and changes read into topics', () => {
  const feed = parseWithIds(`{"items":[{"url":"https://forum.example.com/t/x","_deal":{"topic_id":${BIG},
    "title":"Amplifier","web_path":"/t/amp","post_time":"2026-01-02T03:04:05Z","score":-38,
    "Votes":{"total_up":3,"total_down":41},"total_views":1207,"score_per_hour":-3.1,
    "Offer":{"dealer_name":"Bricks Bytes","url":"https://shop.example.com/a"}}}]}`);
  const topics = topicsOfFeed(feed, 'https://forum.example.com/');
  assert.deepEqual([...topics.keys()], [BIG]);
  const amp = topics.get(BIG);
  assert.equal(amp.page, 'https://forum.example.com/t/amp');
  assert.deepEqual([amp.score, amp.up, amp.down, amp.views, amp.perHour], [-38, 3, 41, 1207, -3.1]);
  assert.equal(amp.price, null);
  // Before the forum is known, the item's own address.
  assert.equal(topicsOfFeed(feed, '').get(BIG).page, 'https://forum.example.com/t/x');

  const change = parseWithIds(`{"added":[{"topic_id":12,"title":"New","price":{"amount":"9.99","currency":"USD"}}],
    "removed":[${BIG},404],"changed":[{"topic_id":12,"score":4},{"topic_id":77,"score":1}]}`);
  assert.deepEqual(applyChange(topics, change, ''), { added: ['12'], removed: [BIG], changed: ['12'] });
  assert.deepEqual([...topics.keys()], ['12']);
  assert.deepEqual(topics.get('12').price, { amount: 9.99, text: '9.99', currency: 'USD' });
  assert.equal(topics.get('12').score, 4);
  assert.equal(fromRecord({ topic_id: '1', price: { amount: 'free' } }).price, null);
});

// A sync whose loads the test ends: loads[i].finish(list) or .fail().
function harness() {
  const h = { loads: [], lists: [], changes: [], retries: [] };
  h.sync = new ListSync({
    load: () => new Promise((resolve, reject) => h.loads.push({ finish: resolve, fail: () => reject(new Error('x')) })),
    onList: (list) => h.lists.push(list),
    onChange: (change) => h.changes.push(change.publication),
    retry: (f) => h.retries.push(f),
  });
  return h;
}
const settle = () => new Promise((resolve) => setImmediate(resolve));
const change = (publication, previous) => ({ publication, previous });

test('which list the page holds as events come', async (t) => {
  await t.test('a change that follows on from the list is applied, with no load', async () => {
    const h = harness();
    h.sync.hello({ publication: 'p1' });
    h.loads[0].finish('list p1');
    await settle();
    h.sync.publication(change('p2', 'p1'));
    h.sync.publication(change('p3', 'p2'));
    assert.deepEqual(h.changes, ['p2', 'p3']);
    assert.equal(h.loads.length, 1);
    assert.equal(h.sync.shown, 'p3');
  });

  await t.test('a hello of the publication shown asks for nothing', async () => {
    const h = harness();
    h.sync.hello({ publication: 'p1' });
    h.loads[0].finish('list p1');
    await settle();
    h.sync.hello({ publication: 'p1' }); // a reconnection
    assert.equal(h.loads.length, 1);
    h.sync.hello({ publication: 'p4' }); // one that missed some
    assert.equal(h.loads.length, 2);
  });

  await t.test('a change that follows on from another list has it loaded', async () => {
    const h = harness();
    h.sync.hello({ publication: 'p1' });
    h.loads[0].finish('list p1');
    await settle();
    h.sync.publication(change('p3', 'p2'));
    assert.deepEqual(h.changes, []);
    h.loads[1].finish('list p3');
    await settle();
    assert.equal(h.sync.shown, 'p3');
    h.sync.publication(change('p4', 'p3'));
    assert.deepEqual(h.changes, ['p4']);
  });

  await t.test('a reset has the list loaded as of its publication', async () => {
    const h = harness();
    h.sync.hello({ publication: 'p1' });
    h.loads[0].finish('list p1');
    await settle();
    h.sync.reset({ publication: 'p9' });
    h.loads[1].finish('list p9');
    await settle();
    h.sync.publication(change('p10', 'p9'));
    assert.deepEqual(h.changes, ['p10']);
  });

  // The load under way may be of the list before the event: once it is
  // done, the list is asked for again, and no change is applied to either
  // list meanwhile.
  for (const [name, during] of [
    ['a change', (s) => s.publication(change('p2', 'p1'))],
    ['a reset', (s) => s.reset({ publication: 'p2' })],
    ['a hello after a reconnection', (s) => s.hello({ publication: 'p2' })],
  ]) {
    await t.test(name + ' that lands during a load', async () => {
      const h = harness();
      h.sync.hello({ publication: 'p1' });
      during(h.sync);
      h.loads[0].finish('list p1');
      await settle();
      assert.deepEqual(h.changes, []);
      assert.equal(h.loads.length, 2, 'the list was not asked for again');
      h.sync.publication(change('p3', 'p2')); // during the second load too
      h.loads[1].finish('list p2');
      await settle();
      assert.equal(h.loads.length, 3);
      h.loads[2].finish('list p3');
      await settle();
      assert.deepEqual(h.lists, ['list p1', 'list p2', 'list p3']);
      assert.equal(h.sync.shown, 'p3');
      h.sync.publication(change('p4', 'p3'));
      assert.deepEqual(h.changes, ['p4']);
      assert.equal(h.loads.length, 3);
    });
  }

  await t.test('a failed load is tried again later, or at once when an event came meanwhile', async () => {
    const h = harness();
    h.sync.hello({ publication: 'p1' });
    h.loads[0].fail();
    await settle();
    assert.equal(h.retries.length, 1);
    h.retries[0]();
    h.sync.publication(change('p2', 'p1'));
    h.loads[1].fail();
    await settle();
    assert.equal(h.loads.length, 3);
    assert.equal(h.retries.length, 1);
    h.loads[2].finish('list p2');
    await settle();
    assert.equal(h.sync.shown, 'p2');
  });

  await t.test('no list published yet, then the first publication', async () => {
    const h = harness();
    h.sync.hello({ publication: null });
    h.loads[0].finish(null);
    await settle();
    assert.equal(h.sync.shown, null);
    h.sync.publication(change('p1', null));
    assert.deepEqual(h.changes, ['p1']);
  });
});

// A stream of one filter's slice: `added` for topics entering it, `removed`
// for those leaving, changes only of its own.
const record = (id, extra = {}) => ({ topic_id: id, title: 'Deal ' + id, score: 1, ...extra });
const feedOf = (...ids) => topicsOfFeed({ items: ids.map((id) => ({ _deal: record(id) })) }, '');
const endedIds = (s) => [...s.ended.keys()].sort();
const goneIds = (s) => [...s.gone].sort();

test('a filter\'s slice as its stream changes it', async (t) => {
  await t.test('entering and leaving a narrowed slice: gone, not known to be ended', () => {
    const s = new Slice();
    s.list(feedOf('1', '2'), 'max_price=10', true);
    const done = s.change({ added: [record('3', { price: { amount: '4', currency: 'USD' } })], removed: ['1'],
      changed: [{ topic_id: '2', score: 7 }, { topic_id: '1', score: 9 }] }, '', true);
    assert.deepEqual(done, { added: ['3'], removed: ['1'], changed: ['2'] });
    assert.deepEqual([...s.topics.keys()], ['2', '3']);
    assert.equal(s.topics.get('2').score, 7);
    assert.equal(s.topics.get('3').price.amount, 4);
    assert.deepEqual([endedIds(s), goneIds(s)], [['1'], ['1']]);
    // The gone card keeps the figures it had when it left.
    assert.equal(s.ended.get('1').score, 1);
    // Back in the slice: listed again, neither ended nor gone.
    s.change({ added: [record('1', { score: 12 })], removed: [], changed: [] }, '', true);
    assert.deepEqual([endedIds(s), goneIds(s), s.topics.get('1').score], [[], [], 12]);
  });

  await t.test('the whole list: a topic that leaves has ended', () => {
    const s = new Slice();
    s.list(feedOf('1', '2'), '', false);
    s.change({ removed: ['2', '99'] }, '', false);
    assert.deepEqual([endedIds(s), goneIds(s)], [['2'], []]);
  });

  await t.test('a reload of the same slice ends what it no longer holds', () => {
    const s = new Slice();
    s.list(feedOf('1', '2'), 'q=hub', true);
    s.list(feedOf('2', '3'), 'q=hub', true);
    assert.deepEqual([[...s.topics.keys()], endedIds(s), goneIds(s)], [['2', '3'], ['1'], ['1']]);
  });

  await t.test('the slice of another filter replaces the topics, none of them leaving', () => {
    const s = new Slice();
    s.list(feedOf('1', '2'), 'q=hub', true);
    s.change({ removed: ['1'] }, '', true);
    s.list(feedOf('3'), 'q=monitor', true);
    // What had left before stays until dismissed; 2 merely is not asked for.
    assert.deepEqual([[...s.topics.keys()], endedIds(s)], [['3'], ['1']]);
    s.dismiss('1');
    assert.deepEqual([endedIds(s), goneIds(s)], [[], []]);
  });
});

test('a closed sync tells nothing more, even of the load it had under way', async () => {
  const h = harness();
  h.sync.hello({ publication: 'p1' });
  h.sync.close();
  h.loads[0].finish('list p1 of the old filter');
  await settle();
  h.sync.publication(change('p2', 'p1'));
  h.sync.reset({ publication: 'p3' });
  h.sync.hello({ publication: 'p4' });
  await h.sync.reload();
  assert.deepEqual([h.lists, h.changes, h.loads.length], [[], [], 1]);

  const failed = harness();
  failed.sync.hello({ publication: 'p1' });
  failed.sync.close();
  failed.loads[0].fail();
  await settle();
  assert.equal(failed.retries.length, 0);
});
