import { describe, expect, it } from 'vitest'
import { formatFileSize, releaseNotesHtml, updateSizeText } from './format'

describe('formatFileSize', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1.0 MB'],
    [20 * 1024 * 1024, '20.0 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
  ]
  it.each(cases)('%s → %j', (n, text) => expect(formatFileSize(n)).toBe(text))
})

describe('updateSizeText', () => {
  const cases: [number | null | undefined, string][] = [
    [0, ''],
    [null, ''],
    [undefined, ''],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ]
  it.each(cases)('%s → %j', (n, text) => expect(updateSizeText(n)).toBe(text))
})

describe('releaseNotesHtml', () => {
  const cases: [string, string][] = [
    ['# Title\nplain', '<strong>Title</strong><br>plain'],
    ['### Sub heading', '<strong>Sub heading</strong>'],
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['# <b>x</b>', '<strong>&lt;b&gt;x&lt;/b&gt;</strong>'],
    ['#nospace', '#nospace'],
    ['a & "b"', 'a &amp; &quot;b&quot;'],
  ]
  it.each(cases)('%j', (notes, html) => expect(releaseNotesHtml(notes)).toBe(html))
})
