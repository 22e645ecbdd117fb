// The board's filters under Node: the address read and written as the
// feeds take it, and which topics a filter lets through, in what order.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  ageMs, feedLinks, fromQuery, matches, narrows, select, termsOf, toQuery,
} from '../../board/files/filters.mjs';

const NOW = Date.UTC(2026, 11, 31, 12, 0);
const HOUR = 3600000;

function deal(id, title, { dealer = 'Northwind Outlet', score = 1, perHour = 0, hoursOld = 1, price = null } = {}) {
  return { id, title, dealer, score, perHour, posted: NOW - hoursOld * HOUR, price };
}
const usd = (amount) => ({ amount, text: String(amount), currency: 'USD' });

test('the address read and written again', async (t) => {
  const cases = [
    ['nothing', '', ''],
    ['every parameter, in one spelling',
      '?order=price&max_age=6h&max_price=25.5&min_score_per_hour=1.5&min_score=-3&dealer=Bricks+Bytes' +
        '&q=usb+-hub&limit=20',
      'q=usb+-hub&dealer=Bricks+Bytes&min_score=-3&min_score_per_hour=1.5&max_price=25.5&max_age=6h' +
        '&limit=20&order=price'],
    ['several dealers, each once whatever its case',
      '?dealer=Caf%C3%A9+Ol%C3%A9&dealer=Parcel+Pals&dealer=caf%C3%A9+ol%C3%A9',
      'dealer=Caf%C3%A9+Ol%C3%A9&dealer=Parcel+Pals'],
    ['an empty dealer asks for none', '?dealer=&dealer=%20', ''],
    ['either and excluded words kept as typed', '?q=ssd%7Cnvme%20-refurbished', 'q=ssd%7Cnvme+-refurbished'],
    ['ages in minutes, hours and days', '?max_age=90m', 'max_age=90m'],
    ['an age in whole seconds', '?max_age=90', 'max_age=90'],
    ['an age of nothing', '?max_age=0h', 'max_age=0h'],
    ['an age in weeks is left out', '?max_age=2w', ''],
    ['a negative age is left out', '?max_age=-1h', ''],
    ['a price of no number is left out', '?max_price=cheap', ''],
    ['a negative price is left out', '?max_price=-1', ''],
    ['a whole price', '?max_price=10', 'max_price=10'],
    ['a price written as the service reads it', '?max_price=.50', 'max_price=0.5'],
    ['a price past what is written without an exponent is left out', '?max_price=' + '9'.repeat(22), ''],
    ['a score of no whole number is left out', '?min_score=1.5', ''],
    ['a negative trend', '?min_score_per_hour=-2', 'min_score_per_hour=-2'],
    ['an order the feeds do not have', '?order=cheapest', ''],
    ['a limit past the feeds\'', '?limit=1001', ''],
  ];
  for (const [name, search, query] of cases) {
    await t.test(name, () => assert.equal(toQuery(fromQuery(search)), query));
  }
});

test('the feeds and the OPML file of a filter', () => {
  const { feeds, opml } = feedLinks(fromQuery('?dealer=A&dealer=B&order=price'), 'https://deals.example.com');
  const query = '?dealer=A&dealer=B&order=price';
  assert.deepEqual(feeds.map((f) => f.href),
    ['atom', 'rss', 'json'].map((f) => 'https://deals.example.com/feeds/deals.' + f + query));
  assert.equal(opml, 'https://deals.example.com/feeds/deals.opml' + query);
  assert.equal(feedLinks(fromQuery(''), 'https://deals.example.com').opml, 'https://deals.example.com/feeds/deals.opml');
});

test('search words: all of them, either of a|b, none of -word', async (t) => {
  const cases = [
    ['a word within words, any case', 'CHAIR', 'Office armchairs', true],
    ['every word', 'office chair', 'Office chair, mesh', true],
    ['a word missing', 'office desk', 'Office chair, mesh', false],
    ['either word', 'ssd|nvme', '2 TB NVMe drive', true],
    ['neither word', 'ssd|nvme', '2 TB hard drive', false],
    ['an excluded word', 'drive -refurbished', 'Refurbished 2 TB drive', false],
    ['an excluded word absent', 'drive -refurbished', 'New 2 TB drive', true],
    ['excluded, either of them', '-used|refurbished', 'Used drive', false],
    ['a hyphen within a word is searched for', 'usb-c', 'USB-C hub', true],
    ['a lone hyphen or bar asks for nothing', '- |', 'Anything', true],
    ['empty alternatives are dropped', 'hub|', 'USB hub', true],
    ['only excluded words', '-hub', 'Monitor stand', true],
    ['compatibility forms fold alike', 'ﬁlter', 'Water filter', true],
  ];
  for (const [name, q, title, wanted] of cases) {
    const f = fromQuery('?q=' + encodeURIComponent(q));
    await t.test(name, () => assert.equal(matches(deal('1', title), f, NOW), wanted));
  }
  assert.deepEqual(termsOf(' a|b  -c '), [{ exclude: false, any: ['a', 'b'] }, { exclude: true, any: ['c'] }]);
});

test('the other parameters', async (t) => {
  const cases = [
    ['one of several dealers, any case', '?dealer=bricks+bytes&dealer=Parcel+Pals', { dealer: 'Bricks Bytes' }, true],
    ['a dealer not chosen', '?dealer=Parcel+Pals', { dealer: 'Bricks Bytes' }, false],
    ['the whole name only', '?dealer=Bricks', { dealer: 'Bricks Bytes' }, false],
    ['the minimum score itself', '?min_score=5', { score: 5 }, true],
    ['below the minimum score', '?min_score=5', { score: 4 }, false],
    ['the minimum trend itself', '?min_score_per_hour=2.5', { perHour: 2.5 }, true],
    ['below the minimum trend', '?min_score_per_hour=2.5', { perHour: 2.4 }, false],
    ['the highest price itself', '?max_price=9.99', { price: usd(9.99) }, true],
    ['dearer', '?max_price=9.99', { price: usd(10) }, false],
    ['no price, under a highest price', '?max_price=100', { price: null }, false],
    ['no price, with no highest price', '', { price: null }, true],
    ['a free deal', '?max_price=0', { price: usd(0) }, true],
    ['within the age', '?max_age=6h', { hoursOld: 5.9 }, true],
    ['older than the age', '?max_age=6h', { hoursOld: 6.1 }, false],
    ['within 90 minutes', '?max_age=90m', { hoursOld: 1.4 }, true],
    ['older than 90 minutes', '?max_age=90m', { hoursOld: 1.6 }, false],
    ['within 2 days', '?max_age=2d', { hoursOld: 47 }, true],
    ['no post time, under an age', '?max_age=2d', { hoursOld: NOW / HOUR }, false],
  ];
  for (const [name, search, fields, wanted] of cases) {
    await t.test(name, () => assert.equal(matches(deal('1', 'Deal', fields), fromQuery(search), NOW), wanted));
  }
  assert.deepEqual(['2d', '45s', '0', '1.5h', 'h', ''].map(ageMs), [2 * 24 * HOUR, 45000, 0, null, null, null]);
});

test('whether a filter narrows the list', () => {
  const cases = [['', false], ['?order=price', false], ['?q=%20', false], ['?q=-', false], ['?q=hub', true],
    ['?dealer=A', true], ['?max_price=5', true], ['?max_age=1h', true], ['?limit=3', true], ['?min_score_per_hour=0', true]];
  assert.deepEqual(cases.map(([search]) => [search, narrows(fromQuery(search))]), cases);
});

test('the orders, price among them', async (t) => {
  const topics = [
    deal('7', 'a', { price: usd(20), score: 3, perHour: 1, hoursOld: 1.5 }),
    deal('8', 'b', { price: null, score: 9, perHour: 5, hoursOld: 1 }),
    deal('9', 'c', { price: usd(5), score: 1, perHour: 5, hoursOld: 2 }),
    deal('10', 'd', { price: usd(20), score: 3, perHour: 0, hoursOld: 2 }),
    deal('11', 'e', { price: null, score: 0, perHour: 0, hoursOld: 2 }),
    deal('9007199254740993', 'f', { price: usd(0), score: -2, perHour: -1, hoursOld: 4 }),
  ];
  const cases = [
    // The cheapest first; no price last; ties as new.
    ['price', '?order=price', ['9007199254740993', '9', '7', '10', '8', '11']],
    ['new', '', ['8', '7', '11', '10', '9', '9007199254740993']],
    ['score', '?order=score', ['8', '10', '7', '9', '11', '9007199254740993']],
    ['trending, then score', '?order=trending', ['8', '9', '7', '10', '11', '9007199254740993']],
    ['a limit after the order', '?order=price&limit=2', ['9007199254740993', '9']],
    ['a filter, then the order', '?order=price&max_price=10', ['9007199254740993', '9']],
  ];
  for (const [name, search, ids] of cases) {
    const f = fromQuery(search);
    await t.test(name, () => assert.deepEqual(select(topics, f, { now: NOW }).map((x) => x.id), ids));
  }
});

test('topics of the service\'s own slice are not judged again', () => {
  // The service read a price that the page has not: its slice stands.
  const slice = new Set(['8']);
  const topics = [deal('8', 'In the slice', { price: null }), deal('9', 'Held from before', { price: null })];
  const f = fromQuery('?max_price=10');
  assert.deepEqual(select(topics, f, { now: NOW, inSlice: (x) => slice.has(x.id) }).map((x) => x.id), ['8']);
  assert.deepEqual(select(topics, f, { now: NOW }), []);
});
