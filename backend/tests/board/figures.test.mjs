// The figures a card shows, as a reader takes them in.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { HOT_PER_HOUR, compact, formatPrice, formatRate, hotIds } from '../../board/files/render.mjs';
import { priceOf } from '../../board/files/sync.mjs';

test('the trend, labelled and rounded', () => {
  const cases = [
    [0, '0/h'], [0.04, '0/h'], [-0.04, '0/h'], [0.25, '+0.3/h'], [3.14, '+3.1/h'], [-3.1, '-3.1/h'],
    [9.96, '+10/h'], [230.4, '+230/h'], [999.4, '+999/h'], [999.6, '+1k/h'], [1234, '+1.2k/h'],
    [15400, '+15k/h'], [-2500000, '-2.5M/h'], [15495923838.4, '+15B/h'], [NaN, '0/h'], [Infinity, '0/h'],
  ];
  assert.deepEqual(cases.map(([rate]) => [rate, formatRate(rate)]), cases);
  assert.deepEqual([0, 1, 950, 1000, 1207, 99999, 1e6].map(compact), ['0', '1', '950', '1k', '1.2k', '100k', '1M']);
});

test('hot: the fastest tenth of the list, or past the threshold', () => {
  const list = (rates) => rates.map((perHour, i) => ({ id: String(i), perHour }));
  const cases = [
    ['a short list has no tenth', [5, 3, 1], []],
    ['the fastest tenth', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20], ['19', '18']],
    ['past the threshold whatever the rest', [HOT_PER_HOUR, HOT_PER_HOUR - 1, 0], ['0']],
    ['a falling topic never', Array(20).fill(-5), []],
  ];
  for (const [name, rates, hot] of cases) assert.deepEqual([...hotIds(list(rates))].sort(), hot.sort(), name);
});

test('a price, from the record to the card', async (t) => {
  const cases = [
    ['dollars', { amount: '9.99', currency: 'USD' }, 'en-US', '$9.99'],
    ['the cents the locale writes', { amount: '1299', currency: 'USD' }, 'en-US', '$1,299.00'],
    ['euros in German', { amount: '1234.5', currency: 'EUR' }, 'de-DE', '1.234,50\u00a0€'],
    ['a currency without cents', { amount: '1500', currency: 'JPY' }, 'en-US', '¥1,500'],
    ['a code in lower case', { amount: '20', currency: 'cad' }, 'en-US', 'CA$20.00'],
    ['free, of no currency', { amount: '0', currency: '' }, 'en-US', 'Free'],
    ['no currency', { amount: '12.5', currency: '' }, 'en-US', '12.5'],
    ['a currency that is no code', { amount: '3', currency: 'Bucks' }, 'en-US', 'BUCKS 3'],
    ['an amount as a number', { amount: 4.5, currency: 'USD' }, 'en-US', '$4.50'],
    ['no price', null, 'en-US', ''],
    ['an amount that is no decimal', { amount: '9,99', currency: 'USD' }, 'en-US', ''],
    ['a negative amount', { amount: '-1', currency: 'USD' }, 'en-US', ''],
    ['no amount', { currency: 'USD' }, 'en-US', ''],
  ];
  for (const [name, record, locale, text] of cases) {
    await t.test(name, () => assert.equal(formatPrice(priceOf(record), locale), text));
  }
  // Ordered by its value, the text kept as it came.
  assert.deepEqual(priceOf({ amount: '0.10', currency: 'USD' }), { amount: 0.1, text: '0.10', currency: 'USD' });
});
