// Forum HTML through an allow-list, into a plain tree the page builds
// itself: strings, and {tag, href?, children} for the elements kept, with no
// attribute but a checked href. The markup is read by a small tokenizer of
// our own and never given to the browser's parser: a parsed element's event
// handler attribute is refused by the page's policy, but refused loudly.

const KEEP = new Set(['p', 'br', 'em', 'strong', 'b', 'i', 'u', 'ul', 'ol', 'li', 'a', 'blockquote']);
// Their content is text to the forum's browser too, and dropped here.
const RAW = new Set(['script', 'style', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'textarea',
  'title', 'plaintext']);
// Dropped with everything inside them.
const SUBTREE = new Set(['svg', 'math', 'object', 'template', 'form', 'select', 'button', 'head', 'canvas',
  'video', 'audio', 'picture', 'frameset']);
const MAX_DEPTH = 32;

let entities = null;
// Character references in text that holds no markup: a textarea's content
// is never parsed into elements.
export function decodeWithDocument(text) {
  if (!text.includes('&')) return text;
  entities ??= document.createElement('textarea');
  entities.innerHTML = text.replace(/</g, '&lt;');
  return entities.value;
}

// Where a raw-text element ends, searched from `from`. A search that found
// nothing, or found an end at or past `from`, answers every later search
// for the same tag: thousands of such elements cost one pass, not one each.
function closer(html) {
  const known = new Map();
  return (tag, from) => {
    const last = known.get(tag);
    if (last && last.from <= from && (last.at < 0 || last.at >= from)) return last.at;
    const re = new RegExp('</' + tag + '(?=[\\s/>]|$)', 'gi');
    re.lastIndex = from;
    const found = re.exec(html);
    const at = found ? found.index : -1;
    known.set(tag, { from, at });
    return at;
  };
}

// The tokens of `html`: {text} or {tag, end, selfClosing, attrs}.
export function* tokens(html) {
  const closeOf = closer(html);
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
    let selfClosing = false;
    while (i < n && html[i] !== '>') {
      if (/[\s/]/.test(html[i])) {
        selfClosing = html[i] === '/';
        i++;
        continue;
      }
      selfClosing = false;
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
    yield { tag, end, selfClosing, attrs };
    if (!end && RAW.has(tag)) {
      // Unclosed, only the tag itself is dropped: the rest is still read.
      const close = closeOf(tag, at);
      if (close >= 0) at = close;
    }
  }
}

// For each start tag of a dropped subtree, the index of the end tag that
// closes it; one left open, or written self-closing, closes nothing and is
// dropped alone rather than taking the rest of the description with it.
function subtreeEnds(list) {
  const ends = new Map();
  const open = new Map();
  list.forEach((t, i) => {
    if (!t.tag || !SUBTREE.has(t.tag) || (!t.end && t.selfClosing)) return;
    const stack = open.get(t.tag) || open.set(t.tag, []).get(t.tag);
    if (!t.end) stack.push(i);
    else if (stack.length) ends.set(stack.pop(), i);
  });
  return ends;
}

// An absolute http(s) address of `href` read against `base`, or ''. With no
// base, a relative address leads nowhere we could know.
export function checkedHref(href, base) {
  try {
    const u = base ? new URL(href, base) : new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
  } catch (e) {
    return '';
  }
}

// `base`: the address the description's relative links are read against
// (the forum's page of the topic). `decode`: character references to text.
export function sanitize(html, { base = '', decode = decodeWithDocument } = {}) {
  const list = [...tokens(html)];
  const ends = subtreeEnds(list);
  const root = { tag: '', children: [] };
  const open = [root];
  for (let i = 0; i < list.length; i++) {
    const t = list[i];
    const top = open[open.length - 1];
    if (t.text !== undefined) {
      const text = decode(t.text);
      const last = top.children[top.children.length - 1];
      if (typeof last === 'string') top.children[top.children.length - 1] = last + text;
      else if (text) top.children.push(text);
    } else if (t.end) {
      const at = open.map((o) => o.tag).lastIndexOf(t.tag);
      if (at > 0) open.length = at;
    } else if (SUBTREE.has(t.tag)) {
      if (ends.has(i)) i = ends.get(i);
    } else if (KEEP.has(t.tag) && open.length <= MAX_DEPTH) {
      const copy = { tag: t.tag, children: [] };
      if (t.tag === 'a') {
        const raw = decode(t.attrs.get('href') || '').trim();
        const href = raw && checkedHref(raw, base);
        if (href) copy.href = href;
      }
      top.children.push(copy);
      if (t.tag !== 'br') open.push(copy);
    }
  }
  return root.children;
}
