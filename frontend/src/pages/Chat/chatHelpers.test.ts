import { describe, expect, it } from 'vitest'
import { inTimeZone } from '../../test/timeZone'
import type { ChatViewMessage, PendingAttachment, SessionSummary } from '../../stores/chat'
import {
  DAY_MS,
  MAX_ATTACHMENT_BYTES,
  clampHeight,
  clockTime,
  fileKind,
  groupMessages,
  groupSessions,
  readAttachments,
  reasoningLines,
  relativeTime,
} from './chatHelpers'

// A fixed local noon keeps "today" and the day counts independent of when the tests run.
const NOW = new Date(2026, 5, 15, 12, 0, 0).getTime()
const HOUR = 3_600_000

const session = (key: string, updatedAt: number): SessionSummary => ({
  key, id: key, title: key, agentId: null, modelId: null, createdAt: 0, updatedAt, messageCount: 0,
})

describe('session grouping by calendar day', () => {
  // Ages from a local noon: whole local days before it, not 24-hour spans.
  const cases: { age: number; group: string }[] = [
    { age: -HOUR, group: '今天' },
    { age: 0, group: '今天' },
    { age: 12 * HOUR, group: '今天' },
    { age: 12 * HOUR + 1, group: '昨天' },
    { age: DAY_MS, group: '昨天' },
    { age: 36 * HOUR, group: '昨天' },
    { age: 36 * HOUR + 1, group: '本周' },
    { age: 6 * DAY_MS + 12 * HOUR, group: '本周' },
    { age: 6 * DAY_MS + 12 * HOUR + 1, group: '更早' },
    { age: 6.9 * DAY_MS, group: '更早' },
  ]
  it.each(cases)('age $age ms falls into $group', ({ age, group }) => {
    expect(groupSessions([session('s', NOW - age)], NOW)).toEqual([{ label: group, sessions: [session('s', NOW - age)] }])
  })

  it('groups come in fixed order, empty ones left out, store order kept inside', () => {
    const list = [
      session('old', NOW - 30 * DAY_MS),
      session('t1', NOW - HOUR),
      session('old2', NOW - 8 * DAY_MS),
      session('t2', NOW - 2 * HOUR),
    ]
    expect(groupSessions(list, NOW).map((g) => [g.label, g.sessions.map((s) => s.key)])).toEqual([
      ['今天', ['t1', 't2']],
      ['更早', ['old', 'old2']],
    ])
    expect(groupSessions([], NOW)).toEqual([])
  })
})

describe('relative time of a session', () => {
  const cases: { ago: number; text: string }[] = [
    { ago: 0, text: clockTime(NOW) },
    { ago: 3 * HOUR, text: clockTime(NOW - 3 * HOUR) },
    { ago: 12 * HOUR + 1, text: '昨天' },
    { ago: DAY_MS, text: '昨天' },
    { ago: 2 * DAY_MS - 1, text: '2天前' },
    { ago: 2 * DAY_MS, text: '2天前' },
    { ago: 6 * DAY_MS, text: '6天前' },
    { ago: 6.9 * DAY_MS, text: new Date(NOW - 6.9 * DAY_MS).toLocaleDateString('zh-CN', { month: 'short', day: 'numeric' }) },
    { ago: 7 * DAY_MS, text: new Date(NOW - 7 * DAY_MS).toLocaleDateString('zh-CN', { month: 'short', day: 'numeric' }) },
  ]
  it.each(cases)('$ago ms ago reads $text', ({ ago, text }) => expect(relativeTime(NOW - ago, NOW)).toBe(text))

  it('the clock form has two-digit hour and minute', () => {
    expect(clockTime(new Date(2026, 0, 1, 7, 5).getTime())).toBe('07:05')
  })
})

// The list follows the user's clock: a session from 23:25 is yesterday's at
// 02:25, however few hours lie between.
describe('days in Asia/Shanghai around midnight', () => {
  inTimeZone('Asia/Shanghai')
  // Shanghai is UTC+8 all year: local times written as UTC minus eight hours.
  const at = (day: number, h: number, m: number, s = 0, ms = 0) => Date.UTC(2026, 5, day, h - 8, m, s, ms)

  const cases: { name: string; now: number; updated: number; group: string; text: string }[] = [
    { name: '23:25 yesterday at 02:25', now: at(15, 2, 25), updated: at(14, 23, 25), group: '昨天', text: '昨天' },
    { name: 'the last millisecond of yesterday', now: at(15, 0, 0), updated: at(14, 23, 59, 59, 999), group: '昨天', text: '昨天' },
    { name: 'midnight today', now: at(15, 2, 25), updated: at(15, 0, 0), group: '今天', text: '00:00' },
    { name: '00:10 at 23:50 the same day', now: at(15, 23, 50), updated: at(15, 0, 10), group: '今天', text: '00:10' },
    { name: '01:00 two days ago, 25 hours back', now: at(15, 2, 0), updated: at(13, 1, 0), group: '本周', text: '2天前' },
    { name: 'six days ago at midnight', now: at(15, 23, 59), updated: at(9, 0, 0), group: '本周', text: '6天前' },
    { name: 'seven days ago just before midnight', now: at(15, 0, 1), updated: at(8, 23, 59), group: '更早', text: '6月8日' },
  ]
  it.each(cases)('$name: $group, $text', ({ now, updated, group, text }) => {
    expect(groupSessions([session('s', updated)], now).map((g) => g.label)).toEqual([group])
    expect(relativeTime(updated, now)).toBe(text)
  })
})

describe('small formatters', () => {
  const kinds: [string, string][] = [
    ['image/png', 'image'],
    ['video/mp4', 'video'],
    ['audio/ogg', 'audio'],
    ['application/pdf', 'file'],
    ['', 'file'],
  ]
  it.each(kinds)('fileKind(%s) = %s', (mime, kind) => expect(fileKind(mime)).toBe(kind))

  const heights: [number, number][] = [
    [0, 44],
    [44, 44],
    [120, 120],
    [200, 200],
    [900, 200],
  ]
  it.each(heights)('box height for content %d is %d', (content, h) => expect(clampHeight(content)).toBe(h))

  it('reasoning lines lose their quote marks and keep blank lines', () => {
    expect(reasoningLines('> first\n>   second\n\nplain\n >x')).toEqual(['first', 'second', '', 'plain', 'x'])
  })
})

describe('message grouping', () => {
  const msg = (id: string, role: string): ChatViewMessage => ({ id, role, content: id, timestamp: 0 })

  it('joins runs of one role, drops system and tool messages and the hidden placeholder', () => {
    const list = [msg('u1', 'user'), msg('u2', 'user'), msg('s', 'system'), msg('a1', 'assistant'), msg('t', 'tool'), msg('a2', 'assistant'), msg('ph', 'assistant')]
    expect(groupMessages(list, 'ph').map((g) => [g.role, g.messages.map((m) => m.id)])).toEqual([
      ['user', ['u1', 'u2']],
      ['assistant', ['a1', 'a2']],
    ])
    expect(groupMessages(list, null).at(-1)!.messages.map((m) => m.id)).toEqual(['a1', 'a2', 'ph'])
  })
})

describe('reading attachments', () => {
  it('accepts exactly 20 MiB, skips one byte more, and reads each file as a data URL', async () => {
    const file = (name: string, size: number, type: string) => {
      const f = new File(['abc'], name, { type })
      Object.defineProperty(f, 'size', { value: size })
      return f
    }
    const added: PendingAttachment[] = []
    await readAttachments(
      [file('ok.png', MAX_ATTACHMENT_BYTES, 'image/png'), file('big.bin', MAX_ATTACHMENT_BYTES + 1, ''), file('note', 3, '')],
      (a) => added.push(a),
    )
    expect(added.map((a) => a.name).sort()).toEqual(['note', 'ok.png'])
    const note = added.find((a) => a.name === 'note')!
    expect(note).toMatchObject({ mimeType: 'application/octet-stream', type: 'file', size: 3 })
    expect(note.dataUrl).toMatch(/^data:application\/octet-stream;base64,YWJj$/)
    expect(note.id).toMatch(/^att-\d+-[0-9a-z]{1,9}$/)
    expect(added.find((a) => a.name === 'ok.png')!.type).toBe('image')
    expect(console.warn).toHaveBeenCalledWith('文件过大，跳过:', 'big.bin')
  })
})
