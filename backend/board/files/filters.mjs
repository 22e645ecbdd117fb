// What the reader narrows the board to: the feeds' own parameters, so that
// the board's address and its feeds' addresses say the same.

export const ORDERS = ['new', 'score', 'trending'];
export const FEEDS = [
  { format: 'atom', type: 'application/atom+xml', name: 'Atom' },
  { format: 'rss', type: 'application/rss+xml', name: 'RSS' },
  { format: 'json', type: 'application/feed+json', name: 'JSON Feed' },
];

const whole = (text) => (text !== null && /^-?\d+$/.test(text.trim()) ? Number(text.trim()) : null);

// A filter from the address's parameters; what is not understood is left out.
export function fromQuery(search) {
  const p = new URLSearchParams(search);
  const limit = whole(p.get('limit'));
  return {
    q: p.get('q') || '',
    dealer: p.get('dealer') || '',
    minScore: whole(p.get('min_score')),
    limit: limit !== null && limit >= 1 && limit <= 1000 ? limit : null,
    order: ORDERS.includes(p.get('order')) ? p.get('order') : 'new',
  };
}

// The query both the board's address and the feeds take, '' for everything.
export function toQuery(f) {
  const p = new URLSearchParams();
  if (f.q.trim()) p.set('q', f.q.trim());
  if (f.dealer) p.set('dealer', f.dealer);
  if (f.minScore !== null) p.set('min_score', String(f.minScore));
  if (f.limit !== null) p.set('limit', String(f.limit));
  if (f.order !== 'new') p.set('order', f.order);
  return p.toString();
}

// The three feeds of a filter, as absolute addresses.
export function feedLinks(f, origin) {
  const query = toQuery(f);
  return FEEDS.map((feed) => ({
    ...feed,
    href: origin + '/feeds/deals.' + feed.format + (query ? '?' + query : ''),
  }));
}

export const fold = (s) => s.normalize('NFKC').toLowerCase();

// Ids are decimal texts that may pass 2^53: the longer is the higher.
const byId = (a, b) => b.id.length - a.id.length || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0);
const orders = {
  new: (a, b) => b.posted - a.posted || byId(a, b),
  score: (a, b) => b.score - a.score || byId(a, b),
  trending: (a, b) => b.perHour - a.perHour || b.score - a.score || byId(a, b),
};

// The topics the filter lets through, in its order, at most its limit.
export function select(topics, f) {
  const words = fold(f.q).split(/\s+/).filter(Boolean);
  const dealer = fold(f.dealer);
  const list = [];
  for (const t of topics) {
    if (dealer && fold(t.dealer) !== dealer) continue;
    if (f.minScore !== null && t.score < f.minScore) continue;
    const title = fold(t.title);
    if (words.every((w) => title.includes(w))) list.push(t);
  }
  list.sort(orders[f.order] || orders.new);
  return f.limit === null ? list : list.slice(0, f.limit);
}
