// The board's sanitiser under Node's test runner: what a description's
// markup becomes, hostile and broken markup included.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sanitize } from '../../board/files/sanitize.mjs';

// Character references as the browser reads them, for what these cases use.
const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const decode = (text) =>
  text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, ref) => {
    if (ref[0] !== '#') return NAMED[ref.toLowerCase()] ?? whole;
    return String.fromCodePoint(ref[1].toLowerCase() === 'x' ? parseInt(ref.slice(2), 16) : Number(ref.slice(1)));
  });

const FORUM_PAGE = 'https://forum.example.com/t/deal-7';
const clean = (html, base = FORUM_PAGE) => sanitize(html, { base, decode });
const p = (...children) => ({ tag: 'p', children });
const a = (href, ...children) => (href ? { tag: 'a', href, children } : { tag: 'a', children });

test('what a description becomes', async (t) => {
  const cases = [
    ['kept markup, its attributes left behind',
      '<p class="x" style="color:red">Safe <em onclick="go()">part</em></p>',
      [p('Safe ', { tag: 'em', children: ['part'] })]],
    ['script, style and frames with all they hold',
      'a<script>window.pwned=1</script>b<style>p{}</style>c<iframe src="javascript:x"></iframe>d',
      ['abcd']],
    ['a raw-text element closed in other case', 'a<TITLE>x</title >b<Script>y</SCRIPT>c', ['abc']],
    ['an end tag that only starts like the closer', 'a<title>x</titles>y</title>b', ['ab']],
    ['an unclosed raw-text element drops only its tag', '<p>a</p><textarea><p>rest</p>', [p('a'), p('rest')]],
    ['a self-closing dropped element leaves the rest', '<p>a</p><svg/><p>b</p>', [p('a'), p('b')]],
    ['a self-closing one with attributes', '<p>a</p><svg viewBox="0 0 1 1" /><p>b</p>', [p('a'), p('b')]],
    ['an unclosed dropped element leaves the rest', '<p>a</p><svg><p>b</p>', [p('a'), p('b')]],
    ['a dropped subtree with nesting', 'a<svg><svg><p>x</p></svg><p>y</p></svg>b', ['ab']],
    ['unclosed inside a closed one', 'a<math><math>x</math>b', ['ab']],
    ['a dropped subtree hides a script', '<svg><script>window.pwned="svg"</script></svg>z', ['z']],
    ['an unquoted value ending in a slash is no self-closing', 'a<svg x=y/>b</svg>c', ['ac']],
    ['comments and declarations', 'a<!-- <script>x</script> -->b<!doctype html>c<?xml?>d', ['abcd']],
    ['an unclosed comment ends the text', 'a<!-- b', ['a']],
    ['character references in text', 'tail &lt;text&gt; &amp; more', ['tail <text> & more']],
    ['a lone angle bracket', 'a < b and 1<2', ['a < b and 1<2']],
    ['stray end tags', '</p>a</b>b', ['ab']],
  ];
  for (const [name, html, tree] of cases) {
    await t.test(name, () => assert.deepEqual(clean(html), tree));
  }
});

test('links lead where they lead on the forum, and only over http(s)', async (t) => {
  const cases = [
    ['absolute', 'https://shop.example.com/x', FORUM_PAGE, 'https://shop.example.com/x'],
    ['root-relative', '/t/other-deal', FORUM_PAGE, 'https://forum.example.com/t/other-deal'],
    ['page-relative', 'deal-8#post-2', FORUM_PAGE, 'https://forum.example.com/t/deal-8#post-2'],
    ['scheme-relative', '//cdn.example.net/a', FORUM_PAGE, 'https://cdn.example.net/a'],
    ['relative, with no forum known', '/t/other-deal', '', ''],
    ['javascript', 'javascript:window.pwned=1', FORUM_PAGE, ''],
    ['javascript behind references', '&#106;avascript:window.pwned=1', FORUM_PAGE, ''],
    ['javascript behind spaces', '  javascript:x', FORUM_PAGE, ''],
    ['data', 'data:text/html,<b>x</b>', FORUM_PAGE, ''],
    ['empty', '', FORUM_PAGE, ''],
  ];
  for (const [name, href, base, expected] of cases) {
    await t.test(name, () => {
      const html = '<a href="' + href.replace(/"/g, '&quot;') + '">go</a>';
      assert.deepEqual(clean(html, base), [a(expected, 'go')]);
    });
  }
});

test('markup nests at most 32 deep', () => {
  let tree = clean('<b>'.repeat(100) + 'deep');
  let depth = 0;
  while (typeof tree[0] === 'object') {
    tree = tree[0].children;
    depth++;
  }
  assert.equal(depth, 32);
  assert.deepEqual(tree, ['deep']);
});

// Each raw-text element once searched the whole description for its end: a
// description of many of them took hours, rather than a moment.
test('many raw-text elements are read in one pass', { timeout: 60000 }, () => {
  const pairs = 200000;
  assert.deepEqual(clean('<title></title>'.repeat(pairs) + 'end'), ['end']);
  assert.deepEqual(clean('<p>x</p>' + '<title>'.repeat(pairs) + 'end'), [p('x'), 'end']);
  assert.deepEqual(clean('<svg>'.repeat(pairs) + 'end'), ['end']);
});
