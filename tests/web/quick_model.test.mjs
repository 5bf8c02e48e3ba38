// The quick panel's page rules without a page: entries, search, status line,
// ages, selection wrap-around and what an entry shows. The module is imported
// as the page imports it.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../../web/quick/model.js';

// Values as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const NOW = 1_700_000_000_000;
const snippets = [
  { id: 'p1', title: '工作邮箱', text: 'me@example.com', pinned: true, updated_at: NOW - 10_000 },
  { id: 'd1', title: '日期', text: 'Today {{date}}', pinned: false, updated_at: NOW - 300_000 },
];
const history = [
  { id: 3, kind: 'text', text: 'fresh  text\n\nhere', from: 'pc', at: NOW - 10_000 },
  { id: 2, kind: 'image', text: '', from: 'phone', at: NOW - 300_000, thumb: 'data:image/png;base64,AA==' },
  { id: 1, kind: 'text', text: '<b>markup</b>', from: 'phone', at: NOW - 2 * 3600_000 },
];
const all = M.entries(snippets, history);

test('snippets come first, then the history in its order', () => {
  assert.deepEqual(plain(all.map((e) => e.source + ':' + e.id)), ['snippet:p1', 'snippet:d1', 'history:3', 'history:2', 'history:1']);
  assert.equal(all[0].kind, 'snippet');
  assert.equal(all[0].at, NOW - 10_000);
});

test('search matches title, text and kind, trimmed and case-blind', () => {
  const ids = (q) => plain(M.filter(all, q).map((e) => e.id));
  const cases = [
    ['', ['p1', 'd1', 3, 2, 1]],
    ['  ', ['p1', 'd1', 3, 2, 1]],
    ['image', [2]],
    ['snippet', ['p1', 'd1']],
    [' MARKUP ', [1]],
    ['邮箱', ['p1']],
    ['text', [3, 1]],  // the kind "text" takes part: not the image
    ['nothing like it', []],
  ];
  for (const [q, want] of cases) assert.deepEqual(ids(q), want, JSON.stringify(q));
});

test('status line counts what is shown', () => {
  const cases = [
    [all, '5 条 · 2 个常用 · 文字与图片'],
    // A query that hides the snippets counts none of them.
    [M.filter(all, 'fresh'), '1 条 · 文字'],
    [M.filter(all, '邮箱'), '1 条 · 1 个常用 · 文字'],
    [M.filter(history, ''), '3 条 · 文字与图片'],
    // Nothing shown: the list says so, the line does not repeat it.
    [[], ''],
  ];
  for (const [visible, want] of cases) assert.equal(M.status(visible), want, JSON.stringify(visible.map((e) => e.id)));
});

test('ages', () => {
  const cases = [
    [NOW, '刚刚'], [NOW - 59_999, '刚刚'], [NOW + 5_000, '刚刚'], [NOW - 60_000, '1 分钟前'],
    [NOW - 300_000, '5 分钟前'], [NOW - 3_599_999, '59 分钟前'], [NOW - 3_600_000, '1 小时前'],
    [NOW - 2 * 3600_000 - 1, '2 小时前'], [NOW - 50 * 3600_000, '50 小时前'],
  ];
  for (const [at, want] of cases) assert.equal(M.age(at, NOW), want, String(NOW - at));
});

test('selection wraps around at both ends and is clamped after filtering', () => {
  assert.equal(M.step(0, 4, -1), 3);
  assert.equal(M.step(3, 4, 1), 0);
  assert.equal(M.step(1, 4, 1), 2);
  assert.equal(M.step(0, 0, 1), 0);
  assert.equal(M.clampIndex(7, 3), 2);
  assert.equal(M.clampIndex(2, 0), 0);
});

test('what each entry shows', () => {
  const render = (t) => t.replace('{{date}}', '2025-01-05');
  assert.deepEqual(plain(M.describe(all[0], render)), { badge: '常用', label: '工作邮箱', preview: 'me@example.com', meta: '置顶' });
  assert.deepEqual(plain(M.describe(all[1], render)), { badge: '常用', label: '日期', preview: 'Today 2025-01-05', meta: '常用' });
  assert.deepEqual(plain(M.describe(all[2])), { badge: 'TXT', label: 'fresh  text\n\nhere', preview: 'fresh text here', meta: '电脑' });
  assert.deepEqual(plain(M.describe(all[3])), { badge: null, thumb: 'data:image/png;base64,AA==', label: '图片', preview: '图片记录', meta: '手机' });
  assert.equal(M.describe({ source: 'history', kind: 'image', at: NOW }).badge, 'IMG');
  assert.equal(M.describe(all[4]).label, '<b>markup</b>');  // shown as text by the page
});

test('the AI bar needs a visible text or snippet', () => {
  assert.equal(M.hasText(all), true);
  assert.equal(M.hasText(M.filter(all, 'image')), false);
  assert.equal(M.hasText([]), false);
});

test('the page holds itself while it has unfinished work, and only then', () => {
  const cases = [
    [{}, false],
    [{ prompt: '   \n' }, false],
    [{ editorOpen: true }, true],
    [{ settingsOpen: true }, true],
    [{ aiShown: true }, true],
    [{ prompt: '翻译成英文' }, true],
    [{ editorOpen: false, settingsOpen: false, aiShown: false, prompt: '' }, false],
  ];
  for (const [state, expected] of cases) assert.equal(M.holdsWork(state), expected, JSON.stringify(state));
});

test('the theme follows the settings as the other windows do', () => {
  const cases = [
    [{ settings: { theme: 'dark' } }, 'dark'],
    [{ settings: { theme: 'light' } }, 'light'],
    [{ settings: { theme: 'system' } }, 'system'],
    [{ settings: { theme: 'purple' } }, 'system'],
    [{ settings: null }, 'system'],
    [{}, 'system'],
    [null, 'system'],
  ];
  for (const [state, theme] of cases) assert.equal(M.themeOf(state), theme, JSON.stringify(state));
});
