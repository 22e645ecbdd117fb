// What the reader narrows the board to: the feeds' own parameters, so that
// the board's address and its feeds' addresses say the same. The service
// selects the slice the board loads and follows; the same rules here let
// the page narrow what it holds at once, while the next slice is asked for,
// and judge the ended cards it keeps.

export const ORDERS = ['new', 'score', 'trending', 'price'];
export const FEEDS = [
  { format: 'atom', type: 'application/atom+xml', name: 'Atom' },
  { format: 'rss', type: 'application/rss+xml', name: 'RSS' },
  { format: 'json', type: 'application/feed+json', name: 'JSON Feed' },
];
export const OPML = { format: 'opml', type: 'text/x-opml', name: 'OPML' };

const whole = (text) => (text !== null && /^-?\d+$/.test(text.trim()) ? Number(text.trim()) : null);
// Only a number that is written again without an exponent, which the
// service would refuse.
const decimal = (text) => {
  if (text === null || !/^-?(\d+(\.\d*)?|\.\d+)$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return Number.isFinite(n) && !/e/.test(String(n)) ? n : null;
};

const AGE_UNITS = { s: 1000, m: 60000, h: 3600000, d: 86400000 };

// "90m", "6h", "2d", "45s" or whole seconds, in milliseconds; null for anything else.
export function ageMs(text) {
  const m = /^(\d{1,9})([smhd]?)$/.exec(text || '');
  return m ? Number(m[1]) * AGE_UNITS[m[2] || 's'] : null;
}

export const fold = (s) => s.normalize('NFKC').toLowerCase();

// A filter from the address's parameters; what is not understood is left out.
export function fromQuery(search) {
  const p = new URLSearchParams(search);
  const limit = whole(p.get('limit'));
  const maxPrice = decimal(p.get('max_price'));
  const seen = new Set();
  const dealers = [];
  for (const name of p.getAll('dealer')) {
    const key = fold(name.trim());
    if (!key || seen.has(key)) continue;
    seen.add(key);
    dealers.push(name.trim());
  }
  return {
    q: p.get('q') || '',
    dealers,
    minScore: whole(p.get('min_score')),
    minPerHour: decimal(p.get('min_score_per_hour')),
    maxPrice: maxPrice !== null && maxPrice >= 0 ? maxPrice : null,
    maxAge: ageMs(p.get('max_age')) !== null ? p.get('max_age') : '',
    limit: limit !== null && limit >= 1 && limit <= 1000 ? limit : null,
    order: ORDERS.includes(p.get('order')) ? p.get('order') : 'new',
  };
}

// The query both the board's address and the feeds take, '' for everything.
export function toQuery(f) {
  const p = new URLSearchParams();
  if (f.q.trim()) p.set('q', f.q.trim());
  for (const d of f.dealers) p.append('dealer', d);
  if (f.minScore !== null) p.set('min_score', String(f.minScore));
  if (f.minPerHour !== null) p.set('min_score_per_hour', String(f.minPerHour));
  if (f.maxPrice !== null) p.set('max_price', String(f.maxPrice));
  if (f.maxAge) p.set('max_age', f.maxAge);
  if (f.limit !== null) p.set('limit', String(f.limit));
  if (f.order !== 'new') p.set('order', f.order);
  return p.toString();
}

// How many parameters beyond the search narrow or order the list.
export function narrowings(f) {
  return [f.dealers.length > 0, f.minScore !== null, f.minPerHour !== null, f.maxPrice !== null, !!f.maxAge,
    f.limit !== null, f.order !== 'new'].filter(Boolean).length;
}

// Whether the filter leaves topics out (an order alone does not).
export function narrows(f) {
  return termsOf(f.q).length > 0 || narrowings(f) - (f.order !== 'new') > 0;
}

// The feeds of a filter, as absolute addresses, and its OPML file.
export function feedLinks(f, origin) {
  const query = toQuery(f);
  const href = (format) => origin + '/feeds/deals.' + format + (query ? '?' + query : '');
  return { feeds: FEEDS.map((feed) => ({ ...feed, href: href(feed.format) })), opml: href(OPML.format) };
}

// q as terms: each blank-separated word must be in the title; "a|b" either
// of its words; "-word" none of them. A word that is only "-" or "|" asks
// for nothing.
export function termsOf(q) {
  const terms = [];
  for (const word of fold(q).split(/\s+/)) {
    const exclude = word.startsWith('-');
    const any = (exclude ? word.slice(1) : word).split('|').filter(Boolean);
    if (any.length) terms.push({ exclude, any });
  }
  return terms;
}

// Whether `t` is in the slice of `f`, by the same rules as the service's.
// A maximum price leaves out the topics without one.
export function matches(t, f, now = Date.now(), terms = termsOf(f.q)) {
  if (f.dealers.length && !f.dealers.some((d) => fold(d) === fold(t.dealer))) return false;
  if (f.minScore !== null && t.score < f.minScore) return false;
  if (f.minPerHour !== null && t.perHour < f.minPerHour) return false;
  if (f.maxPrice !== null && (!t.price || !(t.price.amount <= f.maxPrice))) return false;
  const age = ageMs(f.maxAge);
  if (age !== null && !(t.posted && now - t.posted <= age)) return false;
  const title = fold(t.title);
  return terms.every(({ exclude, any }) => any.some((w) => title.includes(w)) !== exclude);
}

// Ids are decimal texts that may pass 2^53: the longer is the higher.
const byId = (a, b) => b.id.length - a.id.length || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0);
const orders = {
  new: (a, b) => b.posted - a.posted || byId(a, b),
  score: (a, b) => b.score - a.score || byId(a, b),
  trending: (a, b) => b.perHour - a.perHour || b.score - a.score || byId(a, b),
  // The cheapest first, whatever the currency; no price last; then as new.
  price: (a, b) =>
    !a.price - !b.price || (a.price && b.price && a.price.amount - b.price.amount) || b.posted - a.posted || byId(a, b),
};

// The topics the filter lets through, in its order, at most its limit.
// `inSlice(t)`: a topic already known to be in the filter's slice (the
// service selected it), which the rules here do not judge again.
export function select(topics, f, { now = Date.now(), inSlice = () => false } = {}) {
  const terms = termsOf(f.q);
  const list = topics.filter((t) => inSlice(t) || matches(t, f, now, terms));
  list.sort(orders[f.order] || orders.new);
  return f.limit === null ? list : list.slice(0, f.limit);
}
