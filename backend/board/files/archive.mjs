// The archive as the board reads it: past deals searched with the board's
// filter, and a topic's score over time drawn as a small chart.
import { ago, compact, el, hostOf, link, safe } from './render.mjs';

export const ARCHIVE = '/archive/topics';
export const PAGE_SIZE = 20;

// The archive's own orders: it keeps no trend, so "trending" asks for the
// newest, the board's default.
const ORDERS = { new: 'new', score: 'score', trending: 'new' };

// The address of one page of past deals for the board's filter. The
// board's limit is the feeds' (up to 1000) and not the archive's, so pages
// are of PAGE_SIZE; `ended` asks for ended topics only, the latest ended first.
export function archiveQuery(f, { ended = false, cursor = null } = {}) {
  const p = new URLSearchParams();
  if (f.q.trim()) p.set('q', f.q.trim());
  for (const d of f.dealers) p.append('dealer', d);
  if (f.minScore !== null) p.set('min_score', String(f.minScore));
  const order = ended ? 'ended' : ORDERS[f.order] || 'new';
  if (order !== 'new') p.set('order', order);
  p.set('limit', String(PAGE_SIZE));
  if (cursor) p.set('cursor', cursor);
  return ARCHIVE + '?' + p.toString();
}

export const CHART = { width: 300, height: 60, pad: 4 };

const readings = (series) =>
  (Array.isArray(series) ? series : [])
    .map((r) => ({ at: Date.parse(r && r.at), score: r && r.score }))
    .filter((r) => Number.isFinite(r.at) && typeof r.score === 'number' && Number.isFinite(r.score));

// The chart's line: [x, y] in a box of `size`, the highest score at the
// top. A row is written only when a figure changed, so a score holds until
// the next row: the line steps, and runs on to `until` (when the topic was
// last seen) if that is later. One reading, or readings all at one time,
// make a level line across; equal scores, a level line through the middle.
export function chartPoints(series, { until = null, size = CHART } = {}) {
  const rows = readings(series);
  if (rows.length === 0) return [];
  const { width, height, pad } = size;
  const first = rows[0].at;
  const end = Math.max(rows[rows.length - 1].at, Number.isFinite(until) ? until : -Infinity);
  const scores = rows.map((r) => r.score);
  const low = Math.min(...scores);
  const high = Math.max(...scores);
  const round = (v) => Math.round(v * 10) / 10;
  const y = (s) => round(high === low ? height / 2 : pad + ((high - s) / (high - low)) * (height - 2 * pad));
  if (end === first) {
    const level = y(rows[rows.length - 1].score);
    return [[pad, level], [width - pad, level]];
  }
  const x = (t) => round(pad + ((t - first) / (end - first)) * (width - 2 * pad));
  const points = [[x(first), y(rows[0].score)]];
  for (let i = 1; i < rows.length; i++) {
    points.push([x(rows[i].at), y(rows[i - 1].score)], [x(rows[i].at), y(rows[i].score)]);
  }
  const last = rows[rows.length - 1];
  if (end > last.at) points.push([x(end), y(last.score)]);
  return points;
}

function span(ms) {
  const minutes = Math.floor(ms / 60000);
  if (minutes < 1) return 'within a minute';
  if (minutes < 60) return 'over ' + minutes + ' min';
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return 'over ' + hours + (hours === 1 ? ' hour' : ' hours');
  return 'over ' + Math.floor(hours / 24) + ' days';
}

// What the chart shows, in words: "score from 3 to 114 over 2 days".
export function chartLabel(series, { until = null } = {}) {
  const rows = readings(series);
  if (rows.length === 0) return 'no score recorded';
  const first = rows[0];
  const last = rows[rows.length - 1];
  const when = span(Math.max(last.at, Number.isFinite(until) ? until : -Infinity) - first.at);
  const peak = Math.max(...rows.map((r) => r.score));
  const text = first.score === last.score ? 'score steady at ' + last.score + ' ' + when
    : 'score from ' + first.score + ' to ' + last.score + ' ' + when;
  return peak > first.score && peak > last.score ? text + ', peak ' + peak : text;
}

const SVG = 'http://www.w3.org/2000/svg';

// The chart of an archived topic (its object with `series`), or null when
// there is nothing to draw. Only presentation attributes and classes: the
// page's policy refuses style attributes.
export function chartOf(archived) {
  const until = Date.parse(archived.last_seen);
  const points = chartPoints(archived.series, { until });
  if (points.length === 0) return null;
  const label = chartLabel(archived.series, { until });
  const figure = el('figure', 'chart');
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'chart-plot');
  svg.setAttribute('viewBox', '0 0 ' + CHART.width + ' ' + CHART.height);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  const title = document.createElementNS(SVG, 'title');
  title.textContent = label;
  const line = document.createElementNS(SVG, 'polyline');
  line.setAttribute('class', 'chart-line');
  line.setAttribute('points', points.map((p) => p.join(',')).join(' '));
  line.setAttribute('fill', 'none');
  line.setAttribute('vector-effect', 'non-scaling-stroke');
  svg.append(title, line);
  // The same words for the eye; the plot already says them to a screen reader.
  const caption = el('p', 'chart-caption', label.charAt(0).toUpperCase() + label.slice(1));
  caption.setAttribute('aria-hidden', 'true');
  figure.append(svg, caption);
  return figure;
}

const stamp = (ms) => {
  const time = el('time', '', ago(ms));
  if (ms) {
    time.dateTime = new Date(ms).toISOString();
    time.title = new Date(ms).toLocaleString();
  }
  return time;
};

// A past deal's card: `t` the topic as the page reads records, `archived`
// the archive's object; `open(card)` opens its details.
export function makePastCard(t, archived, open) {
  const ended = Date.parse(archived.ended_at) || 0;
  const li = el('li', 'deal past' + (ended ? ' ended' : ''));
  li.dataset.topicId = t.id;
  const h = el('h2');
  const title = el('button', 'title', t.title);
  title.type = 'button';
  title.setAttribute('aria-expanded', 'false');
  h.append(title);
  const marks = el('span', 'marks');
  marks.append(ended ? el('span', 'mark ended', 'Ended') : el('span', 'mark listed', 'Listed'));
  const facts = el('ul', 'facts');
  const fact = (name, ...content) => {
    const item = el('li', name);
    item.append(...content);
    facts.append(item);
    return item;
  };
  fact('peak', 'Peak score ' + archived.peak_score);
  fact('score', 'Score ' + t.score);
  const votes = fact('votes', el('span', 'up', '▲ ' + t.up), ' ', el('span', 'down', '▼ ' + t.down));
  votes.setAttribute('aria-label', t.up + ' up votes, ' + t.down + ' down votes');
  fact('views', compact(t.views) + (t.views === 1 ? ' view' : ' views'));
  fact('replies', t.replies + (t.replies === 1 ? ' reply' : ' replies'));
  const times = [];
  if (ended) {
    const at = stamp(ended);
    times.push([at, ended]);
    fact('ended-at', 'ended ', at);
  }
  const posted = stamp(t.posted);
  times.push([posted, t.posted]);
  fact('age', 'posted ', posted);
  const links = el('p', 'links');
  const offer = safe(t.offer);
  if (offer) links.append(link(offer, (t.dealer || hostOf(offer) || 'Offer') + ' ↗', 'offer'));
  else if (t.dealer) fact('dealer', t.dealer);
  const page = safe(t.page);
  if (page) links.append(link(page, 'Forum topic'));
  li.append(h, marks, facts, links);
  const card = { li, title, details: null, id: t.id, topic: t, past: true, times };
  title.addEventListener('click', () => open(card));
  return card;
}

// The age texts of a past card, kept current.
export function refreshPastCard(card) {
  for (const [time, ms] of card.times) time.textContent = ago(ms);
}
