// The board's reading of the archive under Node: the address of a page of
// past deals for a filter, and the chart's line and words from a series.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fromQuery } from '../../board/files/filters.mjs';
import { CHART, PAGE_SIZE, archiveQuery, chartLabel, chartPoints } from '../../board/files/archive.mjs';

test('the archive query of the board\'s filter', async (t) => {
  const page = 'limit=' + PAGE_SIZE;
  const cases = [
    ['everything', '', {}, '/archive/topics?' + page],
    ['the words trimmed, and escaped', '?q=%20tom%20%26%20jerry%20', {}, '/archive/topics?q=tom+%26+jerry&' + page],
    ['blank words are no search', '?q=%20%20', {}, '/archive/topics?' + page],
    ['dealer and minimum score', '?dealer=Caf%C3%A9+Ol%C3%A9&min_score=-3', {},
      '/archive/topics?dealer=Caf%C3%A9+Ol%C3%A9&min_score=-3&' + page],
    ['by score', '?order=score', {}, '/archive/topics?order=score&' + page],
    ['several dealers, each', '?dealer=Parcel+Pals&dealer=Bricks+Bytes', {},
      '/archive/topics?dealer=Parcel+Pals&dealer=Bricks+Bytes&' + page],
    // Nor does it keep prices: the newest, and no price or age asked of it.
    ['price, age and trend are the live list\'s alone', '?order=price&max_price=5&max_age=6h&min_score_per_hour=2', {},
      '/archive/topics?' + page],
    // The archive keeps no trend, and refuses an order it does not know.
    ['trending asks for the newest', '?order=trending', {}, '/archive/topics?' + page],
    ['ended only, whatever the board\'s order', '?order=score&q=lamp', { ended: true },
      '/archive/topics?q=lamp&order=ended&' + page],
    // The feeds' limit goes up to 1000, past what the archive takes.
    ['the board\'s limit is not the page\'s', '?limit=500', {}, '/archive/topics?' + page],
    ['the next page', '?q=desk', { cursor: 'bi4xNzk4+/=' },
      '/archive/topics?q=desk&' + page + '&cursor=bi4xNzk4%2B%2F%3D'],
  ];
  for (const [name, search, options, url] of cases) {
    await t.test(name, () => assert.equal(archiveQuery(fromQuery(search), options), url));
  }
});

const at = (minutes) => new Date(Date.UTC(2026, 11, 30, 8, 0) + minutes * 60000).toISOString();
const series = (...rows) => rows.map(([minutes, score]) => ({ at: at(minutes), up: score, down: 0, score }));
const { width: W, height: H, pad: P } = CHART;

test('the chart\'s line from a series', async (t) => {
  const cases = [
    ['nothing recorded', [], {}, []],
    ['not a series', null, {}, []],
    // The lowest score at the bottom, the highest at the top, time across.
    ['scaled to the box, stepping at each change', series([0, 10], [30, 20], [60, 0]), {},
      [[P, H / 2], [W / 2, H / 2], [W / 2, P], [W - P, P], [W - P, H - P]]],
    ['held until last seen', series([0, 0], [10, 5]), { until: Date.parse(at(20)) },
      [[P, H - P], [W / 2, H - P], [W / 2, P], [W - P, P]]],
    ['a last sight before the last row changes nothing', series([0, 0], [10, 5]), { until: Date.parse(at(5)) },
      [[P, H - P], [W - P, H - P], [W - P, P]]],
    ['one reading: a level line across the middle', series([0, 7]), {}, [[P, H / 2], [W - P, H / 2]]],
    ['one reading held until last seen', series([0, 7]), { until: Date.parse(at(9)) }, [[P, H / 2], [W - P, H / 2]]],
    ['equal scores: level through the middle', series([0, 4], [5, 4], [10, 4]), {},
      [[P, H / 2], [W / 2, H / 2], [W / 2, H / 2], [W - P, H / 2], [W - P, H / 2]]],
    ['readings all at one time: level at the last', series([0, 1], [0, 9]), {}, [[P, P], [W - P, P]]],
    ['rows without a time or score are left out', [{ at: 'soon', score: 3 }, { at: at(0) }, ...series([0, 2])], {},
      [[P, H / 2], [W - P, H / 2]]],
  ];
  for (const [name, rows, options, points] of cases) {
    await t.test(name, () => assert.deepEqual(chartPoints(rows, options), points));
  }
  await t.test('inside the box, whatever the scores', () => {
    const rows = series([0, -40], [1, 12345], [2, 3], [90, -2]);
    for (const [x, y] of chartPoints(rows)) {
      assert.ok(x >= P && x <= W - P && y >= P && y <= H - P, [x, y].join());
    }
  });
});

test('the chart in words', () => {
  const cases = [
    [series([0, 3], [60 * 24, 50], [60 * 49, 114]), {}, 'score from 3 to 114 over 2 days'],
    [series([0, 3], [90, 114]), {}, 'score from 3 to 114 over 1 hour'],
    [series([0, 10], [5, 40], [30, 12]), {}, 'score from 10 to 12 over 30 min, peak 40'],
    [series([0, 5]), { until: Date.parse(at(180)) }, 'score steady at 5 over 3 hours'],
    [series([0, -2], [0.2, -4]), {}, 'score from -2 to -4 within a minute'],
    [[], {}, 'no score recorded'],
  ];
  assert.deepEqual(cases.map(([rows, options]) => chartLabel(rows, options)), cases.map((c) => c[2]));
});
