// The board's cards and figures: what a topic looks like on the page.

// A topic gaining at least this many score points an hour is hot whatever
// the rest of the list does; so is the fastest tenth of the list.
export const HOT_PER_HOUR = 60;

const UNITS = [[1e9, 'B'], [1e6, 'M'], [1e3, 'k']];

// A count as a reader takes it in: 950, 1.2k, 15k, 3.4M.
export function compact(n) {
  const a = Math.abs(n);
  for (const [size, unit] of UNITS) {
    if (a >= size * 0.9995) {
      const v = a / size;
      return (n < 0 ? '-' : '') + (v < 9.95 ? v.toFixed(1).replace(/\.0$/, '') : Math.round(v)) + unit;
    }
  }
  const r = a < 9.95 ? Math.round(a * 10) / 10 : Math.round(a);
  return (n < 0 && r !== 0 ? '-' : '') + r;
}

// The trend: "+230/h", "+1.2k/h", "-3.1/h", "0/h".
export function formatRate(perHour) {
  if (!Number.isFinite(perHour)) return '0/h';
  const text = compact(perHour);
  return (text !== '0' && perHour > 0 ? '+' : '') + text + '/h';
}

export function rateLabel(perHour) {
  const text = compact(Math.abs(perHour));
  if (text === '0' || !Number.isFinite(perHour)) return 'trend: score steady';
  return 'trend: score ' + (perHour > 0 ? 'up ' : 'down ') + text + ' an hour';
}

export function ago(ms, now = Date.now()) {
  if (!ms) return 'unknown age';
  const minutes = Math.max(0, Math.floor((now - ms) / 60000));
  if (minutes < 1) return 'just now';
  if (minutes < 60) return minutes + ' min ago';
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours + ' h ago';
  return Math.floor(hours / 24) + ' days ago';
}

// A price in the reader's locale: "$9.99", "1.234,50 €"; a currency that
// is not an ISO 4217 code stands before the amount as it came.
export function formatPrice(price, locale = undefined) {
  if (!price) return '';
  // "Free" names no currency.
  if (!price.currency && price.amount === 0) return 'Free';
  if (/^[A-Z]{3}$/.test(price.currency)) {
    try {
      return new Intl.NumberFormat(locale, { style: 'currency', currency: price.currency }).format(price.amount);
    } catch (e) {
      // A code this browser does not know: as below.
    }
  }
  const digits = (price.text || '').split('.')[1];
  const amount = new Intl.NumberFormat(locale, { minimumFractionDigits: digits ? Math.min(digits.length, 2) : 0,
    maximumFractionDigits: 2 }).format(price.amount);
  return (price.currency ? price.currency + ' ' : '') + amount;
}

// The ids of the hot topics of `topics`.
export function hotIds(topics) {
  const rising = [...topics].filter((t) => t.perHour > 0).sort((a, b) => b.perHour - a.perHour);
  const tenth = Math.floor(topics.length / 10);
  const hot = new Set();
  rising.forEach((t, i) => {
    if (i < tenth || t.perHour >= HOT_PER_HOUR) hot.add(t.id);
  });
  return hot;
}

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function link(href, text, className) {
  const a = el('a', className, text);
  a.href = href;
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  return a;
}

// A sanitised description's tree as nodes of this page.
export function fragmentOf(tree) {
  const out = document.createDocumentFragment();
  const add = (parent, nodes) => {
    for (const n of nodes) {
      if (typeof n === 'string') {
        parent.append(document.createTextNode(n));
        continue;
      }
      const e = document.createElement(n.tag);
      if (n.href) {
        e.href = n.href;
        e.target = '_blank';
        e.rel = 'noopener noreferrer nofollow';
      }
      add(e, n.children);
      parent.append(e);
    }
  };
  add(out, tree);
  return out;
}

// A card: the topic's title (which opens it), its marks and figures, links.
// `on`: {open(card), dismiss(card)}.
export function makeCard(t, on) {
  const li = el('li', 'deal');
  li.dataset.topicId = t.id;
  const h = el('h2');
  const title = el('button', 'title');
  title.type = 'button';
  title.setAttribute('aria-expanded', 'false');
  h.append(title);
  const marks = el('span', 'marks');
  const facts = el('ul', 'facts');
  const parts = {};
  for (const name of ['price', 'score', 'votes', 'rate', 'views', 'replies', 'age', 'dealer']) {
    parts[name] = el('li', name);
    facts.append(parts[name]);
  }
  const time = el('time');
  parts.age.append(time);
  const links = el('p', 'links');
  li.append(h, marks, facts, links);
  const card = { li, title, marks, ...parts, time, links, details: null, id: t.id, topic: null, state: '' };
  title.addEventListener('click', () => on.open(card));
  card.dismiss = () => on.dismiss(card);
  fillCard(card, t, {});
  return card;
}

const mark = (kind, text) => el('span', 'mark ' + kind, text);

// `flags`: {fresh, hot, ended, gone}; gone: it left a filter's slice, so may
// not have ended at all.
export function fillCard(card, t, flags) {
  const state = [flags.fresh, flags.hot, flags.ended, flags.gone].map(Boolean).join();
  if (card.topic === t && card.state === state && card.figures === figures(t)) return;
  card.topic = t;
  card.state = state;
  card.figures = figures(t);
  card.li.classList.toggle('fresh', !!flags.fresh);
  card.li.classList.toggle('hot', !!flags.hot);
  card.li.classList.toggle('cold', t.score < 0);
  card.li.classList.toggle('ended', !!flags.ended);
  card.title.textContent = t.title;
  const marks = [];
  if (flags.ended && flags.gone) {
    const gone = mark('ended', 'Gone');
    gone.title = 'Ended, or no longer matches these filters';
    marks.push(gone);
  } else if (flags.ended) {
    marks.push(mark('ended', 'Ended'));
  }
  if (flags.fresh) marks.push(mark('fresh', 'New'));
  if (flags.hot) marks.push(mark('hot', 'Hot'));
  card.marks.replaceChildren(...marks);
  card.marks.hidden = marks.length === 0;
  card.score.textContent = 'Score ' + t.score;
  card.votes.replaceChildren(
    el('span', 'up', '▲ ' + t.up),
    document.createTextNode(' '),
    el('span', 'down', '▼ ' + t.down),
  );
  card.votes.setAttribute('aria-label', t.up + ' up votes, ' + t.down + ' down votes');
  card.rate.textContent = 'trend ' + formatRate(t.perHour);
  card.rate.title = rateLabel(t.perHour);
  card.rate.setAttribute('aria-label', rateLabel(t.perHour));
  card.views.textContent = compact(t.views) + (t.views === 1 ? ' view' : ' views');
  card.replies.textContent = t.replies + (t.replies === 1 ? ' reply' : ' replies');
  card.time.dateTime = t.posted ? new Date(t.posted).toISOString() : '';
  card.time.textContent = ago(t.posted);
  card.price.textContent = formatPrice(t.price);
  card.price.hidden = !t.price;
  if (t.price) card.price.setAttribute('aria-label', 'price ' + card.price.textContent);
  // The dealer once: the offer's link where there is one.
  const offer = safe(t.offer);
  card.dealer.textContent = offer ? '' : t.dealer || 'no dealer';
  card.dealer.hidden = !!offer;
  const page = safe(t.page);
  const linked = [offer, page, t.dealer, t.title, !!flags.ended].join('\n');
  if (card.linked === linked) return;
  card.linked = linked;
  const links = [];
  if (offer) links.push(link(offer, (t.dealer || hostOf(offer) || 'Offer') + ' ↗', 'offer'));
  if (page) links.push(link(page, 'Forum topic'));
  if (flags.ended) {
    const dismiss = el('button', 'dismiss', 'Dismiss');
    dismiss.type = 'button';
    dismiss.setAttribute('aria-label', 'Dismiss the ended deal ' + t.title);
    dismiss.addEventListener('click', card.dismiss);
    links.push(dismiss);
  }
  // A link that had the focus gives it to its successor, or to the title.
  const focused = card.links.contains(document.activeElement) ? document.activeElement.className : null;
  card.links.replaceChildren(...links);
  if (focused !== null) (links.find((l) => l.className === focused) || card.title).focus({ preventScroll: true });
}

const figures = (t) =>
  [t.score, t.up, t.down, t.perHour, t.views, t.replies, t.price && t.price.text, t.price && t.price.currency].join();

export function safe(href) {
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (e) {
    return '';
  }
}

export function hostOf(href) {
  try {
    return new URL(href).host;
  } catch (e) {
    return '';
  }
}

// The age texts, kept current.
export function refreshAge(card) {
  if (card.topic) card.time.textContent = ago(card.topic.posted);
}
