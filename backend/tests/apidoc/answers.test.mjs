// The answers' checker, on the real description and answers made up to be
// right, or wrong in one way each.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { Description, parseRecord } from './answers.mjs';

const description = new Description(
  JSON.parse(fs.readFileSync(new URL('../../../docs/openapi.json', import.meta.url), 'utf8')),
);

const topic = {
  topic_id: 48698,
  forum_id: 9,
  title: 'Smart plug, 4-pack for $49 at Sakura Mart',
  total_views: 24438,
  total_replies: 3,
  web_path: '/topics/48698-smart-plug',
  post_time: '2026-12-31T08:23:00Z',
  last_post_time: '2026-12-31T08:25:00Z',
  Votes: { total_up: 128, total_down: 14 },
  Offer: { dealer_name: 'Sakura Mart', url: 'https://sakura.example.org/p/48698' },
  score: 114,
};
const record = { ...topic, score_per_hour: 12.5, price: { amount: '49', currency: 'USD' } };
const feed = (deal) => ({
  version: 'https://jsonfeed.org/version/1.1',
  title: 'Deals on forum.example.com',
  home_page_url: 'http://localhost/board/',
  feed_url: 'http://localhost/feeds/deals.json',
  description: 'Deals',
  authors: [{ name: 'dealfeed' }],
  items: [
    {
      id: 'tag:forum.example.com,2024:topic/48698',
      url: 'https://forum.example.com/topics/48698-smart-plug',
      title: topic.title,
      content_html: '<p>Sakura Mart</p>',
      date_modified: '2026-12-31T08:25:00Z',
      _deal: deal,
    },
  ],
});
const health = {
  status: 'ok',
  published_at: '2026-12-31T08:26:21Z',
  topics: 193,
  last_cycle_at: '2026-12-31T08:26:21Z',
  last_cycle_outcome: 'published',
  version: '1.0.0',
  commit: 'a1b2c3d4e5f6',
};

const archived = {
  ...topic,
  first_seen: '2026-12-30T08:23:00Z',
  last_seen: '2026-12-31T08:26:00Z',
  ended_at: null,
  peak_score: 114,
  price: { amount: '49', currency: 'USD' },
};

const json = 'application/json';
const answer = (requestLine, status, contentType, body) => {
  const [method, target] = requestLine.split(' ');
  return {
    method,
    target,
    status,
    contentType,
    body: typeof body === 'string' ? body : JSON.stringify(body),
  };
};

test('answers that fit', () => {
  const cases = [
    answer('GET /api/v1/topics', 200, json, [topic]),
    answer('GET /api/v1/topics', 200, json, null),
    answer('HEAD /api/v1/topics', 200, json, ''),
    answer('GET /api/v1/topics', 304, '', ''),
    answer('POST /api/v1/topics', 405, '', ''),
    answer('GET /api/v1/topics/48698', 200, json, {
      topic,
      description: '<p>x</p>',
      first_post: '',
    }),
    answer('GET /api/v1/topics/1', 404, json, { error: 'Topic not found' }),
    answer('GET /feeds/deals.json?order=price&dealer=a&dealer=b', 200, 'application/feed+json', feed(record)),
    answer('GET /feeds/deals.json', 200, 'application/feed+json', feed({ ...record, price: null })),
    answer('GET /feeds/deals.atom', 200, 'application/atom+xml', '<feed/>'),
    answer('GET /feeds/deals.rss?limit=0', 400, json, { error: 'limit must be a whole number from 1 to 1000' }),
    answer('GET /healthz', 200, json, health),
    answer('GET /healthz', 503, json, {
      ...health,
      status: 'starting',
      published_at: null,
      last_cycle_at: null,
      last_cycle_outcome: null,
      alerts: { channels: 1 },
      fleet: { replicas: [] },
    }),
    answer('GET /metrics', 200, 'text/plain; version=0.0.4; charset=utf-8', '# HELP x\n'),
    answer('GET /archive/topics', 404, json, { error: 'the archive is off' }),
    answer('GET /archive/topics?order=price&max_price=50', 200, json, {
      topics: [{ ...archived, price: null }],
      next_cursor: 'bi4x',
    }),
    answer('GET /archive/topics/48698', 200, json, {
      ...archived,
      series: [{ at: '2026-12-30T08:23:00.120Z', up: 3, down: 0, score: 3, views: 40, replies: 0 }],
    }),
  ];
  for (const c of cases) {
    assert.equal(description.check(c), null, `${c.method} ${c.target} ${c.status}`);
  }
});

test('answers that do not fit name what is wrong', () => {
  const cases = [
    [answer('GET /api/v1/topics', 200, json, [{ ...topic, score: undefined }]), /score/],
    [answer('GET /api/v1/topics', 200, json, [{ ...topic, extra: 1 }]), /additional properties/],
    [answer('GET /api/v1/topics/48698', 200, json, { topic: { ...topic, topic_id: '48698' }, description: '', first_post: '' }), /topic_id/],
    [answer('GET /feeds/deals.json', 200, 'application/feed+json', feed({ ...record, price: { amount: 49, currency: 'USD' } })), /amount/],
    [answer('GET /feeds/deals.json', 200, 'application/feed+json', feed({ ...record, price: { amount: '49', currency: 'usd' } })), /currency/],
    [answer('GET /feeds/deals.json', 200, 'application/feed+json', feed(topic)), /score_per_hour/],
    [answer('GET /healthz', 200, json, { ...health, status: 'fine' }), /status/],
    [answer('GET /healthz', 200, json, { ...health, alerts: 'on' }), /alerts/],
    [answer('GET /archive/topics/48698', 200, json, { ...archived, serie: [] }), /unevaluated/],
    [answer('GET /archive/topics', 200, json, { topics: [{ ...archived, ended_at: 'soon' }], next_cursor: null }), /ended_at/],
    [answer('GET /api/v1/topics', 418, json, []), /does not document status 418/],
    [answer('GET /api/v1/topics', 200, 'text/html', '[]'), /content type "text\/html"/],
    [answer('GET /api/v1/topics', 200, json, '[{"topic_id":'), /not JSON/],
    [answer('POST /api/v1/topics', 200, json, []), /no POST operation/],
    [answer('GET /api/v1/topics', 405, 'text/plain', 'no'), /documents no body/],
  ];
  for (const [c, expected] of cases) {
    const problem = description.check(c);
    assert.match(String(problem), expected, `${c.method} ${c.target} ${c.status}`);
  }
});

test('paths the description does not hold are passed over', () => {
  const problem = description.check(answer('GET /nowhere', 404, 'text/plain', '404 page not found'));
  assert.ok(problem?.skipped);
  assert.equal(description.templateOf('/api/v1/topics/48698'), '/api/v1/topics/{id}');
  assert.equal(description.templateOf('/api/v1/topics/48698/x'), undefined);
  // Not a topic id: what the HTTP layer answers such a path is its own.
  for (const target of ['/api/v1/topics/%2e%2e', '/api/v1/topics/12%2F3', '/api/v1/topics/%zz']) {
    assert.ok(description.check(answer(`GET ${target}`, 301, '', ''))?.skipped, target);
  }
  assert.equal(description.check(answer('GET /api/v1/topics/%31%32', 404, json, { error: 'Topic not found' })), null);
});

test('a recorded answer reads back whole', () => {
  const read = parseRecord('GET /feeds/deals.json?q=a\n200\napplication/feed+json\n\n{"a":\n1}');
  assert.deepEqual(read, {
    method: 'GET',
    target: '/feeds/deals.json?q=a',
    status: 200,
    contentType: 'application/feed+json',
    body: '{"a":\n1}',
  });
  assert.throws(() => parseRecord('GET /\n200\n'));
});
