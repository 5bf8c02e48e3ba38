// The page-side snippet renderer, imported the way a page imports it. Run
// with TZ=Asia/Shanghai (ctest sets it), so local and UTC dates differ by
// eight hours.
import test from 'node:test';
import assert from 'node:assert/strict';
import { render } from '../../web/lib/snippets.js';

test('the time zone the expectations are written for', () => {
  assert.equal(process.env.TZ, 'Asia/Shanghai');
});

test('placeholders in any case and spacing; unknown names stay', () => {
  const monday = new Date(2025, 0, 6, 9, 7);
  assert.equal(render('{{ DATE }} {{weekday}} {{week}}', monday), '2025-01-06 星期一 {{week}}');
  const cases = [
    ['{{date}}|{{time}}|{{datetime}}', '2025-01-06|09:07|2025-01-06 09:07'],
    ['{{ Date }}{{TIME}}', '2025-01-0609:07'],
    ['{{\tyear  }}-{{month}}-{{day}}', '2025-01-06'],
    ['{{ dates }} {date} {{ da te }} {{}}', '{{ dates }} {date} {{ da te }} {{}}'],
    ['{{{date}}}', '{2025-01-06}'],
    ['a {{date}} b {{date}}', 'a 2025-01-06 b 2025-01-06'],
  ];
  for (const [text, expected] of cases) assert.equal(render(text, monday), expected, text);
});

test('zero padding and the unpadded year', () => {
  const cases = [
    [new Date(2025, 0, 5, 9, 7), '2025-01-05 09:07 01 05 2025 星期日'],
    [new Date(2025, 11, 31, 23, 59), '2025-12-31 23:59 12 31 2025 星期三'],
    [new Date(2024, 1, 29, 0, 0), '2024-02-29 00:00 02 29 2024 星期四'],
  ];
  for (const [date, expected] of cases) {
    assert.equal(render('{{datetime}} {{month}} {{day}} {{year}} {{weekday}}', date), expected);
  }
  const early = new Date(2000, 0, 1, 5, 3);
  early.setFullYear(987);
  assert.equal(render('{{year}} {{date}}', early), '987 987-01-01');
});

test('every weekday name', () => {
  const names = [];
  for (let day = 5; day < 12; day += 1) names.push(render('{{weekday}}', new Date(2025, 0, day, 12)));
  assert.deepEqual(names, ['星期日', '星期一', '星期二', '星期三', '星期四', '星期五', '星期六']);
});

test('local time, not UTC', () => {
  // 20:30 UTC on Sunday 5 January is 04:30 on Monday in Shanghai.
  const d = new Date(Date.UTC(2025, 0, 5, 20, 30));
  assert.equal(render('{{datetime}} {{weekday}}', d), '2025-01-06 04:30 星期一');
});

test('text that is not a string', () => {
  const d = new Date(2025, 0, 6, 9, 7);
  assert.equal(render(null, d), '');
  assert.equal(render(undefined, d), '');
  assert.equal(render(42, d), '42');
  assert.equal(render('plain', d), 'plain');
});

test('the date defaults to now', () => {
  const before = new Date();
  const out = render('{{date}} {{time}}');
  const after = new Date();
  const stamp = (d) => render('{{date}} {{time}}', d);
  assert.ok(out === stamp(before) || out === stamp(after), out);
});
