import { describe, expect, it } from 'vitest'
import { downloadFailureText, formatFileSize, releaseNotesHtml, updateSizeText } from './format'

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

describe('downloadFailureText', () => {
  it.each([
    ['下载失败: HTTP 404 Not Found', '下载失败: 服务器返回 404'],
    ['下载失败: HTTP 503 Service Unavailable', '下载失败: 服务器返回 503'],
    ['下载失败: HTTP 599', '下载失败: 服务器返回 599'],
    ['下载失败: 超时', '下载失败: 超时'],
    ['请求下载失败: HTTP 404 Not Found', '请求下载失败: HTTP 404 Not Found'],
    ['下载失败: HTTP 40 Not Found', '下载失败: HTTP 40 Not Found'],
    ['下载失败: HTTP 404 Not Found\n更多', '下载失败: HTTP 404 Not Found\n更多'],
    ['', ''],
  ])('%j reads %j', (input, shown) => expect(downloadFailureText(input)).toBe(shown))

  // Only the refused-status form changes: any other text comes through as it was.
  it('leaves every other text as it was, on many random texts', () => {
    const heads = ['下载失败: HTTP ', '下载失败: ', '请求下载失败: HTTP ', '下载失败：HTTP ', '', 'x下载失败: HTTP ']
    const pieces = ['404', '5', '0', ' Not Found', ' ', '\n', 'x', 'HTTP ', '已取消更新', '：']
    let seed = 20260615
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648
    const pick = <T,>(list: T[]) => list[Math.floor(next() * list.length)]!
    let changed = 0
    const wrong: string[] = []
    for (let i = 0; i < 20000; i++) {
      let text = pick(heads)
      const n = Math.floor(next() * 4)
      for (let k = 0; k < n; k++) text += pick(pieces)
      const m = /^下载失败: HTTP (\d{3})(?: [^\n]*)?$/.exec(text)
      if (m) changed++
      if (downloadFailureText(text) !== (m ? `下载失败: 服务器返回 ${m[1]}` : text)) wrong.push(text)
    }
    expect(wrong).toEqual([])
    expect(changed).toBeGreaterThan(50)
    expect(20000 - changed).toBeGreaterThan(10000)
  })
})
