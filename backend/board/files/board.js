// The deals board: the published list, narrowed in the page, kept current by /events.
(function () {
  'use strict';

  const FEED = '/feeds/deals.json';
  const DETAILS = '/api/v1/topics/';
  const HEALTH = '/healthz';
  const EVENTS = '/events';
  const FLASH_MS = 2500;
  const AGE_REFRESH_MS = 30000;
  const HEALTH_REFRESH_MS = 60000;
  const MAX_BACKOFF_MS = 30000;

  const $ = (id) => document.getElementById(id);
  const ui = {
    status: $('status'),
    warning: $('warning'),
    filters: $('filters'),
    q: $('q'),
    dealer: $('dealer'),
    minScore: $('min_score'),
    order: $('order'),
    count: $('count'),
    deals: $('deals'),
    empty: $('empty'),
    announcer: $('announcer'),
  };

  // Topics by id, as the page knows them; cards are kept so an opened topic stays open.
  const topics = new Map();
  const cards = new Map();
  let shownPublication = null;
  let publishedAt = null;
  let loading = null;

  // ---- filters, kept in the address ----

  const filters = { q: '', dealer: '', minScore: null, order: 'new' };

  function readAddress() {
    const p = new URLSearchParams(location.search);
    filters.q = p.get('q') || '';
    filters.dealer = p.get('dealer') || '';
    const min = p.get('min_score');
    filters.minScore = min !== null && /^-?\d+$/.test(min) ? Number(min) : null;
    const order = p.get('order');
    filters.order = order === 'score' || order === 'trending' ? order : 'new';
    ui.q.value = filters.q;
    ui.minScore.value = filters.minScore === null ? '' : String(filters.minScore);
    ui.order.value = filters.order;
    ensureDealerOption(filters.dealer);
    ui.dealer.value = filters.dealer;
  }

  function writeAddress() {
    const p = new URLSearchParams();
    if (filters.q) p.set('q', filters.q);
    if (filters.dealer) p.set('dealer', filters.dealer);
    if (filters.minScore !== null) p.set('min_score', String(filters.minScore));
    if (filters.order !== 'new') p.set('order', filters.order);
    const query = p.toString();
    history.replaceState(null, '', location.pathname + (query ? '?' + query : ''));
  }

  function readControls() {
    filters.q = ui.q.value;
    filters.dealer = ui.dealer.value;
    const min = ui.minScore.value.trim();
    filters.minScore = /^-?\d+$/.test(min) ? Number(min) : null;
    filters.order = ui.order.value;
    writeAddress();
    render();
  }

  const fold = (s) => s.normalize('NFKC').toLowerCase();

  function matches(t, words, dealer) {
    if (dealer && fold(t.dealer) !== dealer) return false;
    if (filters.minScore !== null && t.score < filters.minScore) return false;
    const title = fold(t.title);
    return words.every((w) => title.includes(w));
  }

  // Ids are decimal texts that may pass 2^53: the longer is the higher.
  const byId = (a, b) =>
    b.id.length - a.id.length || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0);
  const orders = {
    new: (a, b) => b.posted - a.posted || byId(a, b),
    score: (a, b) => b.score - a.score || byId(a, b),
    trending: (a, b) => b.perHour - a.perHour || b.score - a.score || byId(a, b),
  };

  function visibleTopics() {
    const words = fold(filters.q).split(/\s+/).filter(Boolean);
    const dealer = fold(filters.dealer);
    const list = [];
    for (const t of topics.values()) if (matches(t, words, dealer)) list.push(t);
    return list.sort(orders[filters.order] || orders.new);
  }

  // ---- the topics ----

  // A topic record as every surface writes it (the list's keys and
  // score_per_hour), in the shape the page works with. The feed item it came
  // in, if any, gives the page and time where the record does not: its url
  // holds before the hello has named the forum.
  function fromRecord(r, item = {}) {
    const votes = r.Votes || {};
    const offer = r.Offer || {};
    const up = votes.total_up || 0;
    const down = votes.total_down || 0;
    return {
      id: String(r.topic_id),
      title: r.title || '',
      page: pageOf(r.web_path || '') || item.url || '',
      dealer: offer.dealer_name || '',
      offer: offer.url || '',
      score: typeof r.score === 'number' ? r.score : up - down,
      up: up,
      down: down,
      replies: r.total_replies || 0,
      views: r.total_views || 0,
      perHour: r.score_per_hour || 0,
      posted: Date.parse(r.post_time) || Date.parse(item.date_published) || 0,
    };
  }

  // Where the forum's pages are: the hello event says.
  let forumBase = '';
  function pageOf(webPath) {
    if (!webPath || !forumBase) return '';
    const page = forumBase.replace(/\/+$/, '') + (webPath.startsWith('/') ? '' : '/') + webPath;
    return safeHref(page) ? page : '';
  }

  async function loadList() {
    if (loading) return loading;
    loading = (async () => {
      try {
        // Asked again whenever an event says a newer list is out: the feed may
        // be kept until the next cycle, and a kept one would be the old list.
        const answer = await fetch(FEED, { cache: 'no-cache', headers: { Accept: 'application/feed+json' } });
        if (answer.status === 503) {
          topics.clear();
          setStatus('No list has been published yet; the board fills in on its own once it is.');
          render();
          return;
        }
        if (!answer.ok) throw new Error('status ' + answer.status);
        const feed = await answer.json();
        topics.clear();
        for (const item of feed.items || []) {
          const t = fromRecord(item._deal || {}, item);
          topics.set(t.id, t);
        }
        rebuildDealers();
        render();
        updateStatus();
      } catch (e) {
        setStatus('The deals could not be loaded (' + e.message + '); retrying.');
        setTimeout(loadList, 5000);
      } finally {
        loading = null;
      }
    })();
    return loading;
  }

  // ---- cards ----

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function link(href, text) {
    const a = el('a', '', text);
    if (safeHref(href)) a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    return a;
  }

  function safeHref(href) {
    try {
      const u = new URL(href, location.href);
      return u.protocol === 'http:' || u.protocol === 'https:';
    } catch (e) {
      return false;
    }
  }

  function makeCard(t) {
    const li = el('li', 'deal');
    li.dataset.topicId = t.id;
    const h = el('h2');
    const title = el('button', 'title');
    title.type = 'button';
    title.setAttribute('aria-expanded', 'false');
    title.addEventListener('click', () => toggleDetails(card));
    h.append(title);
    const facts = el('ul', 'facts');
    const score = el('li', 'score');
    const votes = el('li', 'votes');
    const rate = el('li', 'rate');
    const dealer = el('li', 'dealer');
    const replies = el('li', 'replies');
    const age = el('li', 'age');
    const time = el('time');
    age.append(time);
    facts.append(score, votes, rate, dealer, replies, age);
    const links = el('p', 'links');
    li.append(h, facts, links);
    const card = { li, title, score, votes, rate, dealer, replies, time, links, details: null, id: t.id, topic: null };
    fillCard(card, t);
    return card;
  }

  function fillCard(card, t) {
    card.topic = t;
    card.title.textContent = t.title;
    card.score.textContent = 'Score ' + t.score;
    card.votes.replaceChildren(
      el('span', 'up', '▲ ' + t.up),
      document.createTextNode(' '),
      el('span', 'down', '▼ ' + t.down),
    );
    card.votes.setAttribute('aria-label', t.up + ' up votes, ' + t.down + ' down votes');
    card.rate.textContent = formatRate(t.perHour);
    card.dealer.textContent = t.dealer || 'no dealer';
    card.replies.textContent = t.replies + (t.replies === 1 ? ' reply' : ' replies');
    card.time.dateTime = t.posted ? new Date(t.posted).toISOString() : '';
    card.time.textContent = ago(t.posted);
    const links = [];
    if (t.offer) links.push(link(t.offer, 'Offer at ' + (hostOf(t.offer) || 'the dealer')));
    if (t.page) links.push(link(t.page, 'Topic on the forum'));
    card.links.replaceChildren(...links);
  }

  function formatRate(perHour) {
    const r = Math.round(perHour * 10) / 10;
    return (r > 0 ? '+' : '') + r + ' per hour';
  }

  function hostOf(href) {
    try {
      return new URL(href).host;
    } catch (e) {
      return '';
    }
  }

  function ago(ms) {
    if (!ms) return 'unknown age';
    const minutes = Math.max(0, Math.floor((Date.now() - ms) / 60000));
    if (minutes < 1) return 'just now';
    if (minutes < 60) return minutes + ' min ago';
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return hours + ' h ago';
    return Math.floor(hours / 24) + ' days ago';
  }

  function render() {
    const list = visibleTopics();
    const wanted = new Set(list.map((t) => t.id));
    // Cards are moved only where the order needs it, and the focus put back
    // if a move took it: a publication must not pull a card from under the
    // keyboard.
    const focused = ui.deals.contains(document.activeElement) ? document.activeElement : null;
    for (const [id, card] of cards) {
      if (!topics.has(id)) cards.delete(id);
      if (!wanted.has(id)) card.li.remove();
    }
    let at = ui.deals.firstElementChild;
    for (const t of list) {
      let card = cards.get(t.id);
      if (!card) {
        card = makeCard(t);
        cards.set(t.id, card);
      } else if (card.topic !== t) {
        fillCard(card, t); // a reloaded list: the same topic, new figures
      }
      if (card.li === at) {
        at = at.nextElementSibling;
      } else {
        ui.deals.insertBefore(card.li, at);
      }
    }
    if (focused && focused.isConnected && document.activeElement !== focused) {
      focused.focus({ preventScroll: true });
    }
    ui.empty.hidden = list.length > 0 || topics.size === 0;
    ui.count.textContent =
      topics.size === 0 ? '' : list.length === topics.size
        ? topics.size + ' deals'
        : list.length + ' of ' + topics.size + ' deals';
  }

  function rebuildDealers() {
    const names = new Map();
    for (const t of topics.values()) if (t.dealer) names.set(fold(t.dealer), t.dealer);
    const chosen = ui.dealer.value;
    const options = [new Option('All dealers', '')];
    for (const name of [...names.values()].sort((a, b) => a.localeCompare(b))) {
      options.push(new Option(name, name));
    }
    ui.dealer.replaceChildren(...options);
    ensureDealerOption(chosen);
    ui.dealer.value = chosen;
  }

  function ensureDealerOption(name) {
    if (!name) return;
    for (const o of ui.dealer.options) if (fold(o.value) === fold(name)) {
      o.value = name;
      return;
    }
    ui.dealer.append(new Option(name, name));
  }

  // ---- a topic opened in place ----

  async function toggleDetails(card) {
    if (card.details) {
      card.details.remove();
      card.details = null;
      card.title.setAttribute('aria-expanded', 'false');
      return;
    }
    const box = el('section', 'details');
    box.id = 'details-' + card.id;
    box.setAttribute('aria-live', 'polite');
    box.append(el('p', '', 'Loading the topic…'));
    card.details = box;
    card.title.setAttribute('aria-expanded', 'true');
    card.title.setAttribute('aria-controls', box.id);
    card.li.append(box);
    let content;
    try {
      const answer = await fetch(DETAILS + encodeURIComponent(card.id));
      if (answer.status === 404) {
        content = [el('p', 'error', 'This deal is no longer on the list.')];
      } else if (!answer.ok) {
        content = [el('p', 'error', 'The forum could not be asked for this topic just now (status ' +
          answer.status + '). Try again in a moment.')];
      } else {
        const details = await answer.json();
        content = [];
        content.push(el('h3', '', 'Description'));
        const description = el('div', 'description');
        description.append(sanitize(details.description || ''));
        if (!description.hasChildNodes()) description.textContent = 'No description.';
        content.push(description);
        if (details.first_post) {
          content.push(el('h3', '', 'First post'));
          content.push(el('p', 'first-post', details.first_post));
        }
      }
    } catch (e) {
      content = [el('p', 'error', 'The service could not be reached. Try again in a moment.')];
    }
    if (card.details === box) box.replaceChildren(...content);
  }

  // Forum HTML through an allow-list: only these elements are made, with no
  // attributes but a checked href; other elements give their text, those
  // below nothing at all. The markup is read by a small tokenizer of our own
  // and never given to the browser's parser: a parsed element's event
  // handler attribute is refused by the page's policy, but refused loudly.
  const KEEP = new Set(['p', 'br', 'em', 'strong', 'b', 'i', 'u', 'ul', 'ol', 'li', 'a', 'blockquote']);
  // Their content is text to the forum's browser too, and dropped here.
  const RAW = new Set(['script', 'style', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'textarea',
    'title', 'plaintext']);
  // Dropped with everything inside them.
  const SUBTREE = new Set(['svg', 'math', 'object', 'template', 'form', 'select', 'button', 'head', 'canvas',
    'video', 'audio', 'picture', 'frameset']);
  const MAX_DEPTH = 32;

  const entities = document.createElement('textarea');
  // Character references in text that holds no markup: a textarea's content
  // is never parsed into elements.
  function decode(text) {
    if (!text.includes('&')) return text;
    entities.innerHTML = text.replace(/</g, '&lt;');
    return entities.value;
  }

  // The tokens of `html`: {text} or {tag, end, attrs}.
  function* tokens(html) {
    let at = 0;
    const n = html.length;
    while (at < n) {
      const lt = html.indexOf('<', at);
      if (lt < 0) {
        yield { text: html.slice(at) };
        return;
      }
      if (lt > at) yield { text: html.slice(at, lt) };
      at = lt;
      if (html.startsWith('<!--', at)) {
        const close = html.indexOf('-->', at + 4);
        at = close < 0 ? n : close + 3;
        continue;
      }
      const next = html[at + 1] || '';
      if (next === '!' || next === '?' || (next === '/' && !/[a-z]/i.test(html[at + 2] || ''))) {
        const close = html.indexOf('>', at + 2);
        at = close < 0 ? n : close + 1;
        continue;
      }
      const end = next === '/';
      const nameStart = at + (end ? 2 : 1);
      if (!/[a-z]/i.test(html[nameStart] || '')) {
        yield { text: '<' };
        at += 1;
        continue;
      }
      let i = nameStart;
      while (i < n && !/[\s/>]/.test(html[i])) i++;
      const tag = html.slice(nameStart, i).toLowerCase();
      const attrs = new Map();
      while (i < n && html[i] !== '>') {
        if (/[\s/]/.test(html[i])) {
          i++;
          continue;
        }
        let j = i;
        while (j < n && !/[\s/>=]/.test(html[j])) j++;
        const name = html.slice(i, j).toLowerCase();
        while (j < n && /\s/.test(html[j])) j++;
        let value = '';
        if (html[j] === '=') {
          j++;
          while (j < n && /\s/.test(html[j])) j++;
          const quote = html[j];
          if (quote === '"' || quote === "'") {
            const close = html.indexOf(quote, j + 1);
            value = html.slice(j + 1, close < 0 ? n : close);
            j = close < 0 ? n : close + 1;
          } else {
            const start = j;
            while (j < n && !/[\s>]/.test(html[j])) j++;
            value = html.slice(start, j);
          }
        }
        if (name && !attrs.has(name)) attrs.set(name, value);
        i = j;
      }
      at = i + 1;
      yield { tag, end, attrs };
      if (!end && RAW.has(tag)) {
        const close = html.toLowerCase().indexOf('</' + tag, at);
        at = close < 0 ? n : close;
      }
    }
  }

  function sanitize(html) {
    const out = document.createDocumentFragment();
    const open = [{ tag: '', node: out }];
    let dropping = null; // the subtree being dropped: its tag and nesting
    for (const t of tokens(html)) {
      if (dropping) {
        if (t.tag === dropping.tag) dropping.depth += t.end ? -1 : 1;
        if (dropping.depth === 0) dropping = null;
        continue;
      }
      const top = open[open.length - 1].node;
      if (t.text !== undefined) {
        top.append(document.createTextNode(decode(t.text)));
      } else if (t.end) {
        const i = open.map((o) => o.tag).lastIndexOf(t.tag);
        if (i > 0) open.length = i;
      } else if (SUBTREE.has(t.tag)) {
        dropping = { tag: t.tag, depth: 1 };
      } else if (KEEP.has(t.tag) && open.length <= MAX_DEPTH) {
        const copy = document.createElement(t.tag);
        if (t.tag === 'a') {
          const href = decode(t.attrs.get('href') || '').trim();
          if (href && safeHref(href)) {
            copy.href = new URL(href, location.href).href;
            copy.target = '_blank';
            copy.rel = 'noopener noreferrer nofollow';
          }
        }
        top.append(copy);
        if (t.tag !== 'br') open.push({ tag: t.tag, node: copy });
      }
    }
    return out;
  }

  // ---- status ----

  function setStatus(text) {
    ui.status.textContent = text;
  }

  function updateStatus() {
    const parts = [];
    if (publishedAt) {
      parts.push('Published ' + publishedAt.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) +
        ' (' + ago(publishedAt.getTime()) + ')');
    }
    parts.push(topics.size + ' topics');
    parts.push(live ? 'live' : 'reconnecting');
    setStatus(parts.join(' · '));
  }

  async function checkHealth() {
    try {
      const answer = await fetch(HEALTH, { cache: 'no-store' });
      const health = await answer.json();
      if (health.published_at) publishedAt = new Date(health.published_at);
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

  // ---- live changes ----

  let live = false;
  let source = null;
  let backoff = 1000;

  function connect() {
    source = new EventSource(EVENTS);
    source.addEventListener('hello', (e) => {
      live = true;
      backoff = 1000;
      const hello = parse(e.data);
      if (!hello) return;
      if (hello.published_at) publishedAt = new Date(hello.published_at);
      if (hello.forum_web_url) forumBase = hello.forum_web_url;
      if (hello.publication !== shownPublication) {
        shownPublication = hello.publication;
        loadList();
      }
      updateStatus();
    });
    source.addEventListener('publication', (e) => {
      const change = parse(e.data);
      if (!change) return;
      if (change.published_at) publishedAt = new Date(change.published_at);
      if (change.previous !== shownPublication) {
        shownPublication = change.publication;
        loadList();
        return;
      }
      shownPublication = change.publication;
      applyChange(change);
    });
    source.addEventListener('reset', (e) => {
      // The list is reloaded as of the publication the reset names, which
      // the next change follows on from.
      const reset = parse(e.data);
      shownPublication = reset ? reset.publication : null;
      loadList();
    });
    source.onerror = () => {
      // The browser would retry at once, for ever; back off instead.
      source.close();
      live = false;
      updateStatus();
      setTimeout(connect, backoff);
      backoff = Math.min(backoff * 2, MAX_BACKOFF_MS);
    };
  }

  function parse(data) {
    try {
      return JSON.parse(data);
    } catch (e) {
      return null;
    }
  }

  function applyChange(change) {
    const touched = [];
    for (const r of change.added || []) {
      const t = fromRecord(r);
      topics.set(t.id, t);
      touched.push(t.id);
    }
    for (const id of change.removed || []) topics.delete(String(id));
    let changed = 0;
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
      const card = cards.get(t.id);
      if (card) fillCard(card, t);
      touched.push(t.id);
      changed++;
    }
    if ((change.added || []).length || (change.removed || []).length) rebuildDealers();
    render();
    updateStatus();
    for (const id of touched) flash(id);
    announce(changed, (change.added || []).length, (change.removed || []).length);
  }

  function flash(id) {
    const card = cards.get(id);
    if (!card) return;
    card.li.classList.add('changed');
    setTimeout(() => card.li.classList.remove('changed'), FLASH_MS);
  }

  function announce(changed, added, removed) {
    const parts = [];
    if (changed) parts.push(changed + (changed === 1 ? ' deal changed' : ' deals changed'));
    if (added) parts.push(added + ' new');
    if (removed) parts.push(removed + ' gone');
    if (parts.length) ui.announcer.textContent = parts.join(', ') + '.';
  }

  // ---- start ----

  ui.filters.addEventListener('submit', (e) => e.preventDefault());
  ui.filters.addEventListener('input', readControls);
  ui.filters.addEventListener('change', readControls);
  window.addEventListener('popstate', () => {
    readAddress();
    render();
  });
  setInterval(() => {
    for (const [id, card] of cards) {
      const t = topics.get(id);
      if (t) card.time.textContent = ago(t.posted);
    }
    updateStatus();
  }, AGE_REFRESH_MS);
  setInterval(checkHealth, HEALTH_REFRESH_MS);

  readAddress();
  checkHealth();
  loadList();
  if (window.EventSource) connect();
})();
