// The list as published and kept current by /events: the records read
// into topics, the changes applied, and which list the page holds.

// JSON whose topic ids stay text: the value of every "topic_id" key and
// every number of a "removed" array is quoted before the text is parsed, so
// ids past 2^53 keep their digits. Strings are stepped over whole, so no
// text inside one is touched.
export function parseWithIds(text) {
  let out = '';
  let copied = 0;
  const containers = []; // {array, key}: the key each open container is the value of
  let key = null;
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < n && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      let k = j + 1;
      while (k < n && (text[k] === ' ' || text[k] === '\t' || text[k] === '\n' || text[k] === '\r')) k++;
      if (text[k] === ':') key = JSON.parse(text.slice(i, j + 1));
      i = j;
    } else if (c === '{' || c === '[') {
      containers.push({ array: c === '[', key });
      key = null;
    } else if (c === '}' || c === ']') {
      containers.pop();
      key = null;
    } else if (c === ',') {
      key = null;
    } else if (c === '-' || (c >= '0' && c <= '9')) {
      const m = /-?\d+(\.\d+)?([eE][+-]?\d+)?/y;
      m.lastIndex = i;
      const number = m.exec(text)[0];
      const top = containers[containers.length - 1];
      const id = top && (top.array ? top.key === 'removed' : key === 'topic_id');
      if (id && /^-?\d+$/.test(number)) {
        out += text.slice(copied, i) + '"' + number + '"';
        copied = i + number.length;
      }
      i += number.length - 1;
    }
  }
  return JSON.parse(copied ? out + text.slice(copied) : text);
}

// Where a topic's page is: the forum's address (the hello event's) and its path.
export function pageOf(webPath, forum) {
  if (!webPath || !forum) return '';
  const page = forum.replace(/\/+$/, '') + (webPath.startsWith('/') ? '' : '/') + webPath;
  try {
    const u = new URL(page);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (e) {
    return '';
  }
}

// A record's price: {amount: "9.99", currency: "USD"} (the amount a decimal
// text, so that no digit is lost on the way), or null. A number is taken too.
export function priceOf(p) {
  if (!p || typeof p !== 'object') return null;
  const text = typeof p.amount === 'number' ? String(p.amount) : p.amount;
  if (typeof text !== 'string' || !/^\d+(\.\d+)?$/.test(text)) return null;
  const amount = Number(text);
  if (!Number.isFinite(amount)) return null;
  return { amount, text, currency: typeof p.currency === 'string' ? p.currency.trim().toUpperCase() : '' };
}

// A topic record as every surface writes it (the list's keys and
// score_per_hour), in the shape the page works with. The feed item it came
// in, if any, gives the page and time where the record does not.
export function fromRecord(r, { item = {}, forum = '' } = {}) {
  const votes = r.Votes || {};
  const offer = r.Offer || {};
  const up = votes.total_up || 0;
  const down = votes.total_down || 0;
  return {
    id: String(r.topic_id),
    title: r.title || '',
    page: pageOf(r.web_path || '', forum) || item.url || '',
    dealer: offer.dealer_name || '',
    offer: offer.url || '',
    score: typeof r.score === 'number' ? r.score : up - down,
    up,
    down,
    replies: r.total_replies || 0,
    views: r.total_views || 0,
    perHour: r.score_per_hour || 0,
    posted: Date.parse(r.post_time) || Date.parse(item.date_published) || 0,
    price: priceOf(r.price),
  };
}

// The topics of a feed document, by id.
export function topicsOfFeed(feed, forum) {
  const topics = new Map();
  for (const item of feed.items || []) {
    if (!item._deal) continue;
    const t = fromRecord(item._deal, { item, forum });
    topics.set(t.id, t);
  }
  return topics;
}

// A publication's change applied to `topics`; the ids it added, removed
// and changed (of topics the page had).
export function applyChange(topics, change, forum) {
  const added = [];
  const removed = [];
  const changed = [];
  for (const r of change.added || []) {
    const t = fromRecord(r, { forum });
    topics.set(t.id, t);
    added.push(t.id);
  }
  for (const raw of change.removed || []) {
    const id = String(raw);
    if (topics.delete(id)) removed.push(id);
  }
  for (const c of change.changed || []) {
    const t = topics.get(String(c.topic_id));
    if (!t) continue;
    if (c.Votes) {
      t.up = c.Votes.total_up;
      t.down = c.Votes.total_down;
    }
    if (typeof c.score === 'number') t.score = c.score;
    if (typeof c.total_replies === 'number') t.replies = c.total_replies;
    if (typeof c.total_views === 'number') t.views = c.total_views;
    if (typeof c.score_per_hour === 'number') t.perHour = c.score_per_hour;
    if ('price' in c) t.price = priceOf(c.price);
    changed.push(t.id);
  }
  return { added, removed, changed };
}

// The topics of one filter's slice as the page holds them, and those that
// left it while shown (kept until dismissed). `key` names the slice (the
// filter's query): a list of another slice replaces the topics without any
// of them leaving, since the reader chose to see others. Under a filter
// that narrows, a topic leaving the slice may have ended or merely stopped
// matching (its score fell, it aged): it is `gone`, not known to be ended.
export class Slice {
  constructor() {
    this.topics = new Map();
    this.ended = new Map();
    this.gone = new Set();
    this.key = undefined; // undefined: no list loaded yet
  }

  list(topics, key, narrowed) {
    if (key === this.key) {
      for (const [id, t] of this.topics) if (!topics.has(id)) this.leave(t, narrowed);
    }
    for (const id of topics.keys()) this.keep(id);
    this.topics = topics;
    this.key = key;
  }

  // A change of the stream of this slice: `added` came into it, `removed` left it.
  change(change, forum, narrowed) {
    const leaving = (change.removed || []).map((id) => this.topics.get(String(id))).filter(Boolean);
    const done = applyChange(this.topics, change, forum);
    for (const t of leaving) this.leave(t, narrowed);
    for (const id of done.added) this.keep(id);
    return done;
  }

  dismiss(id) {
    this.keep(id);
  }

  leave(t, narrowed) {
    this.ended.set(t.id, t);
    if (narrowed) this.gone.add(t.id);
    else this.gone.delete(t.id);
  }

  keep(id) {
    this.ended.delete(id);
    this.gone.delete(id);
  }
}

// Which publication the page's list is as of, and what the events say of
// it. A change is applied only to the list it follows on from; any other
// event, or one that lands while a list is being loaded (that list may be
// older than the event), has the list loaded again once the load under way
// is done.
//   load():      the list, or null while none is published; throws on failure
//   onList(l):   a loaded list replaces the page's
//   onChange(c): a change follows on from the page's list
//   onFailure(e) and retry(f): a failed load, and when to try again
// One sync follows one stream, of one filter's slice: a new filter is a new
// stream and a new sync, and the old one, closed, tells nothing more even of
// a load it had under way.
export class ListSync {
  constructor({ load, onList, onChange, onFailure = () => {}, retry = (f) => setTimeout(f, 5000) }) {
    Object.assign(this, { load, onList, onChange, onFailure, retry });
    this.shown = undefined; // the publication the page's list is as of; undefined: none loaded
    this.latest = undefined; // the newest publication the events have named
    this.loading = null;
    this.again = false;
    this.closed = false;
  }

  close() {
    this.closed = true;
  }

  hello(hello) {
    if (this.closed) return;
    this.latest = hello.publication;
    if (this.loading) this.again = true;
    else if (hello.publication !== this.shown) this.reload();
  }

  publication(change) {
    if (this.closed) return;
    this.latest = change.publication;
    if (this.loading) {
      this.again = true;
    } else if (this.shown !== undefined && change.previous === this.shown) {
      this.shown = change.publication;
      this.onChange(change);
    } else {
      this.reload();
    }
  }

  reset(reset) {
    if (this.closed) return;
    this.latest = reset ? reset.publication : undefined;
    this.reload();
  }

  reload() {
    if (this.closed) return Promise.resolve();
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.again = false;
    const target = this.latest;
    this.loading = (async () => {
      let failed = false;
      try {
        const list = await this.load();
        if (this.closed) return;
        this.shown = target;
        this.onList(list);
      } catch (e) {
        if (this.closed) return;
        failed = true;
        this.onFailure(e);
      } finally {
        this.loading = null;
      }
      if (this.closed) return;
      if (this.again) await this.reload();
      else if (failed) this.retry(() => this.reload());
    })();
    return this.loading;
  }
}
