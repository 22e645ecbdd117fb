// The deals board: the published list, narrowed in the page, kept current
// by /events, with what the reader has seen remembered between visits; and,
// where the service keeps an archive, past deals and a topic's score over time.
import { fromQuery, toQuery, feedLinks, select, fold, narrows, narrowings } from './filters.mjs';
import { sanitize } from './sanitize.mjs';
import { SeenStore, SEEN_KEY } from './seen.mjs';
import { ListSync, Slice, fromRecord, parseWithIds, topicsOfFeed } from './sync.mjs';
import { ago, el, fillCard, fragmentOf, hotIds, makeCard, refreshAge } from './render.mjs';
import { ARCHIVE, archiveQuery, chartOf, makePastCard, refreshPastCard } from './archive.mjs';

const FEED = '/feeds/deals.json';
const DETAILS = '/api/v1/topics/';
const LIST = '/api/v1/topics';
const HEALTH = '/healthz';
const EVENTS = '/events';
const FLASH_MS = 2500;
const AGE_REFRESH_MS = 30000;
const HEALTH_REFRESH_MS = 60000;
const MAX_BACKOFF_MS = 30000;
// A list without the live stream, if no hello has come by then.
const HELLO_WAIT_MS = 3000;
// Past deals are searched, and the slice of a new filter followed, once
// typing pauses, not at every key.
const PAST_TYPING_MS = 300;
const FOLLOW_TYPING_MS = 300;
const ARCHIVE_OFF = 'the archive is off';
const TITLE = document.title;

const $ = (id) => document.getElementById(id);
const ui = {
  status: $('status'),
  warning: $('warning'),
  filters: $('filters'),
  q: $('q'),
  dealer: $('dealer'),
  minScore: $('min_score'),
  minPerHour: $('min_score_per_hour'),
  maxPrice: $('max_price'),
  maxAge: $('max_age'),
  order: $('order'),
  moreToggle: $('more-toggle'),
  count: $('count'),
  newCount: $('new-count'),
  markSeen: $('mark-seen'),
  feedList: $('feed-list'),
  opml: $('opml'),
  deals: $('deals'),
  empty: $('empty'),
  toTop: $('to-top'),
  announcer: $('announcer'),
  viewLive: $('view-live'),
  viewPast: $('view-past'),
  live: $('live'),
  past: $('past'),
  pastStatus: $('past-status'),
  pastEnded: $('past-ended'),
  pastDeals: $('past-deals'),
  pastMore: $('past-more'),
};

function storage() {
  try {
    return window.localStorage;
  } catch (e) {
    return { getItem: () => null, setItem: () => {} };
  }
}

// What the page shows: the filter's slice as published, the topics that
// left it since (until dismissed), and a card for each.
class Board {
  constructor() {
    this.slice = new Slice();
    this.cards = new Map();
    this.filter = fromQuery(location.search);
    this.seen = new SeenStore(storage());
    // On a first visit, the first list of every slice counts as seen, so
    // that a reader who starts from a filter and widens it later finds
    // new only what came meanwhile.
    this.firstVisit = !this.seen.known;
    this.adopted = new Set();
  }

  get topics() {
    return this.slice.topics;
  }

  get ended() {
    return this.slice.ended;
  }

  get listed() {
    return this.slice.key !== undefined;
  }

  // The list of the slice `key` (a filter's query).
  list(topics, key) {
    this.slice.list(topics, key, narrows(fromQuery(key)));
    if (this.firstVisit && !this.adopted.has(key)) {
      this.adopted.add(key);
      this.seen.mark(topics.keys());
    }
    this.seen.prune(new Set(topics.keys()));
    rebuildDealers();
    if (narrows(fromQuery(key))) learnDealers();
    this.render();
  }

  change(change) {
    const narrowed = narrows(fromQuery(this.slice.key));
    const { added, removed, changed } = this.slice.change(change, events.forum, narrowed);
    if (added.length || removed.length) rebuildDealers();
    this.render();
    const fresh = new Set(added);
    for (const id of changed) if (!fresh.has(id)) this.flash(id);
    announce(changed.length, added.length, removed.length);
  }

  dismiss(card) {
    const had = card.li.contains(document.activeElement);
    const next = card.li.nextElementSibling || card.li.previousElementSibling;
    this.slice.dismiss(card.id);
    this.render();
    if (had) (next ? next.querySelector('h2 button') : ui.q).focus();
  }

  markSeen(ids) {
    this.seen.mark(ids);
    this.render();
  }

  fresh(id) {
    return this.topics.has(id) && !this.seen.has(id);
  }

  render() {
    // The slice the service chose for this very filter is shown as it is;
    // any other topic (an ended one, or one of the slice held while the
    // filter's own is asked for) by the filter's rules.
    const own = this.slice.key === toQuery(this.filter);
    const shown = select([...this.topics.values(), ...this.ended.values()], this.filter, {
      inSlice: (t) => own && this.topics.has(t.id),
    });
    const hot = hotIds([...this.topics.values()]);
    // Cards are moved only where the order needs it, and the focus put back
    // if a move took it: a publication must not pull a card from under the
    // keyboard.
    const focused = ui.deals.contains(document.activeElement) ? document.activeElement : null;
    const wanted = new Set(shown.map((t) => t.id));
    for (const [id, card] of this.cards) {
      if (!wanted.has(id)) card.li.remove();
      if (!this.topics.has(id) && !this.ended.has(id)) this.cards.delete(id);
    }
    let at = ui.deals.firstElementChild;
    for (const t of shown) {
      let card = this.cards.get(t.id);
      if (!card) {
        card = makeCard(t, { open: (c) => this.toggleDetails(c), dismiss: (c) => this.dismiss(c) });
        this.cards.set(t.id, card);
      }
      const ended = this.ended.has(t.id);
      const gone = ended && this.slice.gone.has(t.id);
      fillCard(card, t, { fresh: !ended && this.fresh(t.id), hot: !ended && hot.has(t.id), ended, gone });
      if (card.li === at) at = at.nextElementSibling;
      else ui.deals.insertBefore(card.li, at);
    }
    if (focused && focused.isConnected && document.activeElement !== focused) {
      focused.focus({ preventScroll: true });
    }
    const total = this.topics.size;
    // An empty list with no filter is one not yet published: the status says so.
    const narrowed = narrows(this.filter);
    ui.empty.hidden = shown.length > 0 || !this.listed || (!narrowed && total + this.ended.size === 0);
    const listedShown = shown.filter((t) => this.topics.has(t.id)).length;
    ui.count.textContent = total === 0 && !narrowed ? '' : listedShown + (listedShown === 1 ? ' deal' : ' deals');
    let fresh = 0;
    for (const id of this.topics.keys()) if (!this.seen.has(id)) fresh++;
    ui.newCount.textContent = fresh ? fresh + ' new' : '';
    ui.markSeen.disabled = fresh === 0;
    document.title = (fresh ? '(' + fresh + ' new) ' : '') + TITLE;
  }

  flash(id) {
    const card = this.cards.get(id);
    if (!card) return;
    card.li.classList.add('changed');
    setTimeout(() => card.li.classList.remove('changed'), FLASH_MS);
  }

  async toggleDetails(card) {
    if (card.details) {
      card.details.remove();
      card.details = null;
      card.title.setAttribute('aria-expanded', 'false');
      return;
    }
    if (this.fresh(card.id)) this.markSeen([card.id]);
    const box = el('section', 'details');
    // A topic may have a card in both views.
    box.id = (card.past ? 'past-details-' : 'details-') + card.id;
    box.setAttribute('aria-live', 'polite');
    box.append(el('p', '', 'Loading the topic…'));
    card.details = box;
    card.title.setAttribute('aria-expanded', 'true');
    card.title.setAttribute('aria-controls', box.id);
    card.li.append(box);
    // Asked at once, shown as each comes: a slow archive holds up no description.
    const chart = chartFor(card.id);
    const content = await detailsOf(card);
    if (card.details !== box) return;
    box.replaceChildren(...content);
    const figure = await chart;
    if (figure && card.details === box) box.append(el('h3', '', 'Score over time'), figure);
  }
}

async function detailsOf(card) {
  try {
    const answer = await fetch(DETAILS + encodeURIComponent(card.id));
    if (answer.status === 404) return [el('p', 'error', 'This deal is no longer on the list.')];
    if (!answer.ok) {
      return [el('p', 'error', 'The forum could not be asked for this topic just now (status ' +
        answer.status + '). Try again in a moment.')];
    }
    const details = await answer.json();
    const content = [el('h3', '', 'Description')];
    const description = el('div', 'description');
    // Relative links lead where they lead on the forum's page of the topic.
    const base = (card.topic && card.topic.page) || events.forum;
    description.append(fragmentOf(sanitize(details.description || '', { base })));
    if (!description.hasChildNodes()) description.textContent = 'No description.';
    content.push(description);
    if (details.first_post) {
      content.push(el('h3', '', 'First post'));
      content.push(el('p', 'first-post', details.first_post));
    }
    return content;
  } catch (e) {
    return [el('p', 'error', 'The service could not be reached. Try again in a moment.')];
  }
}

// ---- the archive: past deals and the score over time ----

// state: 'unknown' until the service has answered an archive request.
// asked: the address of the first page shown, or under way.
const past = {
  state: 'unknown', shown: false, stale: true, loading: false, cursor: null, token: 0, cards: [], timer: 0,
  asked: null,
};

async function errorOf(answer) {
  try {
    return (await answer.json()).error || '';
  } catch (e) {
    return '';
  }
}

// The chart of a topic's score, or null: no archive, a topic it does not
// hold, or any failure leave the details as they are.
async function chartFor(id) {
  if (past.state === 'off') return null;
  try {
    const answer = await fetch(ARCHIVE + '/' + encodeURIComponent(id), { cache: 'no-cache' });
    if (answer.status === 404) {
      if ((await errorOf(answer)) === ARCHIVE_OFF) archiveOff();
      return null;
    }
    if (!answer.ok) return null;
    past.state = 'on';
    return chartOf(parseWithIds(await answer.text()));
  } catch (e) {
    return null;
  }
}

function archiveOff() {
  past.state = 'off';
  past.token++;
  past.loading = false;
  past.cards = [];
  past.cursor = null;
  ui.pastDeals.replaceChildren();
  ui.pastMore.hidden = true;
  ui.pastEnded.parentElement.hidden = true;
  ui.pastStatus.textContent = 'The archive is off on this service: past deals are not kept.';
}

function selectView(showPast, focus) {
  ui.viewLive.setAttribute('aria-selected', String(!showPast));
  ui.viewPast.setAttribute('aria-selected', String(showPast));
  ui.viewLive.tabIndex = showPast ? -1 : 0;
  ui.viewPast.tabIndex = showPast ? 0 : -1;
  ui.live.hidden = showPast;
  ui.past.hidden = !showPast;
  document.body.classList.toggle('showing-past', showPast);
  if (focus) (showPast ? ui.viewPast : ui.viewLive).focus();
  past.shown = showPast;
  if (showPast && past.stale) searchPast(false);
}

// The first page of past deals for the board's filter, or (`more`) the next.
// A later search makes an earlier one's answer moot.
async function searchPast(more) {
  clearTimeout(past.timer);
  if (past.state === 'off') return archiveOff();
  if (more && past.loading) return;
  const token = ++past.token;
  past.stale = false;
  past.loading = true;
  // Not disabled: a disabled button would drop the keyboard focus.
  ui.pastMore.setAttribute('aria-disabled', 'true');
  const url = archiveQuery(board.filter, { ended: ui.pastEnded.checked, cursor: more ? past.cursor : null });
  if (!more) {
    past.asked = url;
    ui.pastStatus.textContent = 'Searching past deals…';
  }
  let page = null;
  let failure = '';
  try {
    const answer = await fetch(url, { cache: 'no-cache' });
    if (token !== past.token) return;
    if (answer.status === 404) return archiveOff();
    if (answer.ok) page = parseWithIds(await answer.text());
    else failure = 'status ' + answer.status;
  } catch (e) {
    failure = e instanceof SyntaxError ? 'an answer it could not read' : 'the service could not be reached';
  }
  if (token !== past.token) return;
  past.loading = false;
  ui.pastMore.removeAttribute('aria-disabled');
  if (failure) {
    ui.pastStatus.textContent = 'Past deals could not be searched just now (' + failure + '). Try again in a moment.';
    if (!more) {
      past.cards = [];
      past.cursor = null;
      ui.pastDeals.replaceChildren();
      ui.pastMore.hidden = true;
      past.stale = true;
      past.asked = null;
    }
    return;
  }
  past.state = 'on';
  const hadFocus = document.activeElement === ui.pastMore;
  const cards = (Array.isArray(page.topics) ? page.topics : []).map((r) =>
    makePastCard(fromRecord(r, { forum: events.forum }), r, (c) => board.toggleDetails(c)));
  if (more) {
    past.cards.push(...cards);
    ui.pastDeals.append(...cards.map((c) => c.li));
  } else {
    past.cards = cards;
    ui.pastDeals.replaceChildren(...cards.map((c) => c.li));
  }
  past.cursor = typeof page.next_cursor === 'string' && page.next_cursor ? page.next_cursor : null;
  ui.pastMore.hidden = !past.cursor;
  const n = past.cards.length;
  ui.pastStatus.textContent = n === 0 ? 'No past deal matches these filters.'
    : n + (n === 1 ? ' past deal' : ' past deals') + (past.cursor ? ', more below' : '');
  // The button is gone after the last page: the focus goes on to what it brought.
  if (hadFocus && ui.pastMore.hidden) (cards.length ? cards[0].title : ui.viewPast).focus();
}

// The archive takes only some of the filter's parameters (and a field's
// change event repeats its input): a filter that asks it the same is no
// new search.
function pastFilterChanged() {
  if (archiveQuery(board.filter, { ended: ui.pastEnded.checked }) === past.asked) return;
  past.stale = true;
  if (!past.shown) return;
  clearTimeout(past.timer);
  past.timer = setTimeout(() => searchPast(false), PAST_TYPING_MS);
}

// ---- filters, kept in the address and in the feeds' addresses ----

const numberText = (v) => (v === null ? '' : String(v));

function showFilter() {
  const f = board.filter;
  ui.q.value = f.q;
  ui.minScore.value = numberText(f.minScore);
  ui.minPerHour.value = numberText(f.minPerHour);
  ui.maxPrice.value = numberText(f.maxPrice);
  ensureOption(ui.maxAge, f.maxAge, f.maxAge);
  ui.maxAge.value = f.maxAge;
  ui.order.value = f.order;
  for (const name of f.dealers) ensureDealerOption(name);
  const chosen = new Set(f.dealers.map(fold));
  for (const o of ui.dealer.options) o.selected = chosen.has(fold(o.value));
  showFeeds();
}

function readControls() {
  const number = (input, test) => {
    const text = input.value.trim();
    return test.test(text) ? Number(text) : null;
  };
  const price = number(ui.maxPrice, /^(\d+(\.\d*)?|\.\d+)$/);
  board.filter = {
    ...board.filter,
    q: ui.q.value,
    dealers: [...ui.dealer.selectedOptions].map((o) => o.value),
    minScore: number(ui.minScore, /^-?\d+$/),
    minPerHour: number(ui.minPerHour, /^-?(\d+(\.\d*)?|\.\d+)$/),
    maxPrice: price,
    maxAge: ui.maxAge.value,
    order: ui.order.value,
  };
  const query = toQuery(board.filter);
  history.replaceState(null, '', location.pathname + (query ? '?' + query : ''));
  showFeeds();
  board.render();
  pastFilterChanged();
  clearTimeout(events.typing);
  if (query !== events.key) events.typing = setTimeout(() => follow(toQuery(board.filter)), FOLLOW_TYPING_MS);
}

// Autodiscovery links for the current filter's feeds, and the same
// addresses in the subscribe box.
function showFeeds() {
  const { feeds, opml } = feedLinks(board.filter, location.origin);
  const folded = narrowings(board.filter);
  ui.moreToggle.textContent = folded ? 'Filters (' + folded + ')' : 'Filters';
  ui.opml.href = opml;
  const items = [];
  for (const feed of feeds) {
    let tag = document.head.querySelector('link[rel="alternate"][type="' + feed.type + '"]');
    if (!tag) {
      tag = document.createElement('link');
      tag.rel = 'alternate';
      tag.type = feed.type;
      document.head.append(tag);
    }
    tag.title = 'Deals (' + feed.name + ')';
    tag.href = feed.href;
    const li = el('li', 'feed');
    const id = 'feed-' + feed.format;
    const label = el('label', '', feed.name);
    label.htmlFor = id;
    const address = el('input');
    address.id = id;
    address.readOnly = true;
    address.value = feed.href;
    address.addEventListener('focus', () => address.select());
    const copy = el('button', 'copy', 'Copy');
    copy.type = 'button';
    copy.setAttribute('aria-label', 'Copy the ' + feed.name + ' address');
    copy.addEventListener('click', () => copyAddress(address));
    li.append(label, address, copy);
    items.push(li);
  }
  ui.feedList.replaceChildren(...items);
}

async function copyAddress(input) {
  try {
    await navigator.clipboard.writeText(input.value);
    ui.announcer.textContent = 'Copied ' + input.value;
  } catch (e) {
    // No clipboard for this page (an address that is not secure): the text
    // is selected for the reader to copy.
    input.focus();
    input.select();
    ui.announcer.textContent = 'Selected; copy it with your keyboard.';
  }
}

// Every dealer of a list or record met on this visit: a filtered slice
// holds only some, and the others stay to be chosen.
const dealers = new Map();

function rebuildDealers() {
  // A topic's spelling over the address's (the feeds' links fold the names).
  for (const t of [...board.topics.values(), ...board.ended.values()]) {
    if (t.dealer) dealers.set(fold(t.dealer), t.dealer);
  }
  const names = [...dealers.values()].sort((a, b) => a.localeCompare(b));
  if (names.join('\n') === [...ui.dealer.options].map((o) => o.text).join('\n')) return;
  const chosen = new Set([...ui.dealer.selectedOptions].map((o) => fold(o.value)));
  const options = names.map((name) => new Option(name, name, false, chosen.has(fold(name))));
  ui.dealer.replaceChildren(...options);
}

// A slice holds only some dealers: the others, to choose from, once per
// visit from the whole list (its smallest form, cached by the browser).
let dealersAsked = false;
async function learnDealers() {
  if (dealersAsked) return;
  dealersAsked = true;
  try {
    const answer = await fetch(LIST);
    if (!answer.ok) return;
    for (const r of await answer.json()) {
      const name = r && r.Offer && r.Offer.dealer_name;
      if (typeof name === 'string' && name && !dealers.has(fold(name))) dealers.set(fold(name), name);
    }
    rebuildDealers();
  } catch (e) {
    // Without them, the dealers of the slice and of what was met before.
  }
}

function ensureDealerOption(name) {
  if (!name) return;
  if (!dealers.has(fold(name))) dealers.set(fold(name), name);
  ensureOption(ui.dealer, dealers.get(fold(name)), dealers.get(fold(name)));
}

// An option for a value the address brought, if the list has none yet.
function ensureOption(selectEl, value, label) {
  if (!value) return;
  for (const o of selectEl.options) {
    if (fold(o.value) === fold(value)) {
      o.value = value;
      return;
    }
  }
  selectEl.append(new Option(label, value));
}

// ---- status ----

function setStatus(text) {
  ui.status.textContent = text;
}

function updateStatus() {
  const parts = [];
  if (events.publishedAt) {
    parts.push('Published ' + events.publishedAt.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) +
      ' (' + ago(events.publishedAt.getTime()) + ')');
  }
  parts.push(board.topics.size + ' topics');
  parts.push(events.live ? 'live' : 'reconnecting');
  setStatus(parts.join(' · '));
}

async function checkHealth() {
  try {
    const answer = await fetch(HEALTH, { cache: 'no-store' });
    const health = await answer.json();
    if (health.published_at) events.publishedAt = new Date(health.published_at);
    if (health.status === 'ok') {
      ui.warning.hidden = true;
    } else {
      ui.warning.textContent = health.status === 'stale'
        ? 'The list is stale: the forum has not been read successfully for a while.'
        : 'No list has been published yet.';
      ui.warning.hidden = false;
    }
    updateStatus();
  } catch (e) {
    ui.warning.textContent = 'The service does not answer its health check.';
    ui.warning.hidden = false;
  }
}

function announce(changed, added, removed) {
  const parts = [];
  if (changed) parts.push(changed + (changed === 1 ? ' deal changed' : ' deals changed'));
  if (added) parts.push(added + ' new');
  if (removed) parts.push(removed + ' ended');
  if (parts.length) ui.announcer.textContent = parts.join(', ') + '.';
}

// ---- the list and live changes ----

const withQuery = (path, key) => path + (key ? '?' + key : '');

async function loadFeed(key) {
  // Asked again whenever an event says a newer list is out: the feed may
  // be kept until the next cycle, and a kept one would be the old list.
  const answer = await fetch(withQuery(FEED, key), {
    cache: 'no-cache', headers: { Accept: 'application/feed+json' },
  });
  if (answer.status === 503) return null;
  // A filter the service refuses (a search too long): its words, which name the parameter.
  if (answer.status === 400) throw new Error((await errorOf(answer)) || 'status 400');
  if (!answer.ok) throw new Error('status ' + answer.status);
  return parseWithIds(await answer.text());
}

// `key`: the filter whose slice the stream and the sync follow.
const events = {
  forum: '', publishedAt: null, live: false, source: null, retry: 0, backoff: 1000, key: undefined, sync: null,
  typing: 0,
};

function syncOf(key) {
  return new ListSync({
    load: () => loadFeed(key),
    onList: (feed) => {
      if (feed === null) {
        board.list(new Map(), key);
        setStatus('No list has been published yet; the board fills in on its own once it is.');
        return;
      }
      board.list(topicsOfFeed(feed, events.forum), key);
      past.stale = true;
      updateStatus();
    },
    onChange: (change) => {
      if (change.published_at) events.publishedAt = new Date(change.published_at);
      board.change(change);
      // Searched again when the view is next chosen, not under the reader's eyes.
      past.stale = true;
      updateStatus();
    },
    onFailure: (e) => setStatus('The deals could not be loaded (' + e.message + '); retrying.'),
  });
}

// The stream and the list of the slice `key`, in place of those of any
// other: the service sends each subscriber only its slice's changes.
function follow(key) {
  clearTimeout(events.typing);
  if (key === events.key) return;
  if (events.sync) events.sync.close();
  clearTimeout(events.retry);
  if (events.source) events.source.close();
  events.source = null;
  events.live = false;
  events.key = key;
  const sync = syncOf(key);
  events.sync = sync;
  events.backoff = 1000;
  if (!window.EventSource) {
    sync.reload();
    return;
  }
  connect();
  // A list without the live stream, if no hello has come by then.
  setTimeout(() => {
    if (sync === events.sync && board.slice.key !== key && !sync.loading) sync.reload();
  }, HELLO_WAIT_MS);
}

function parse(data) {
  try {
    return parseWithIds(data);
  } catch (e) {
    return null;
  }
}

function connect() {
  const source = new EventSource(withQuery(EVENTS, events.key));
  const sync = events.sync;
  events.source = source;
  source.addEventListener('hello', (e) => {
    const hello = parse(e.data);
    events.live = true;
    events.backoff = 1000;
    if (!hello) return;
    if (hello.published_at) events.publishedAt = new Date(hello.published_at);
    if (hello.forum_web_url) events.forum = hello.forum_web_url;
    sync.hello(hello);
    updateStatus();
  });
  source.addEventListener('publication', (e) => {
    const change = parse(e.data);
    if (change) sync.publication(change);
  });
  // The list is reloaded as of the publication the reset names, which the
  // next change follows on from.
  source.addEventListener('reset', (e) => sync.reset(parse(e.data)));
  source.onerror = () => {
    // The browser would retry at once, for ever; back off instead.
    source.close();
    if (source !== events.source) return;
    events.live = false;
    if (board.slice.key !== events.key) sync.reload();
    updateStatus();
    events.retry = setTimeout(connect, events.backoff);
    events.backoff = Math.min(events.backoff * 2, MAX_BACKOFF_MS);
  };
}

// A page kept for the back button would hold its stream, one of the few
// connections the browser opens to the service, while other pages wait.
window.addEventListener('pagehide', () => {
  clearTimeout(events.retry);
  if (events.source) events.source.close();
  events.source = null;
  events.live = false;
});
window.addEventListener('pageshow', (e) => {
  if (e.persisted && window.EventSource && events.sync) connect();
});

// ---- start ----

const board = new Board();

ui.filters.addEventListener('submit', (e) => e.preventDefault());
ui.filters.addEventListener('input', readControls);
ui.filters.addEventListener('change', readControls);
ui.moreToggle.addEventListener('click', () => {
  const open = ui.filters.classList.toggle('open');
  ui.moreToggle.setAttribute('aria-expanded', String(open));
});
ui.markSeen.addEventListener('click', () => board.markSeen(board.topics.keys()));
ui.viewLive.addEventListener('click', () => selectView(false, false));
ui.viewPast.addEventListener('click', () => selectView(true, false));
// A tab list: one stop for Tab, the arrows (wrapping round) and Home and End between the tabs.
for (const tab of [ui.viewLive, ui.viewPast]) {
  tab.addEventListener('keydown', (e) => {
    const other = tab === ui.viewLive;
    const showPast = { ArrowLeft: other, ArrowRight: other, Home: false, End: true }[e.key];
    if (showPast === undefined) return;
    e.preventDefault();
    selectView(showPast, true);
  });
}
ui.pastEnded.addEventListener('change', () => searchPast(false));
ui.pastMore.addEventListener('click', () => searchPast(true));
ui.toTop.addEventListener('click', () => {
  window.scrollTo({ top: 0 });
  ui.q.focus({ preventScroll: true });
});
const showToTop = () => {
  ui.toTop.hidden = window.scrollY < window.innerHeight;
};
window.addEventListener('scroll', showToTop, { passive: true });
window.addEventListener('popstate', () => {
  board.filter = fromQuery(location.search);
  showFilter();
  board.render();
  pastFilterChanged();
  follow(toQuery(board.filter));
});
// Another tab of the board marked topics seen.
window.addEventListener('storage', (e) => {
  if (e.key !== SEEN_KEY) return;
  board.seen.read();
  board.render();
});
setInterval(() => {
  for (const card of board.cards.values()) refreshAge(card);
  for (const card of past.cards) refreshPastCard(card);
  updateStatus();
}, AGE_REFRESH_MS);
setInterval(checkHealth, HEALTH_REFRESH_MS);

showFilter();
checkHealth();
follow(toQuery(board.filter));
