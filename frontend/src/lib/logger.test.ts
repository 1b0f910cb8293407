import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createLogger, formatTime, LogStore, logStore, LOG_LEVEL_KEY, setLogLevel, type LogLevel } from './logger'

const entry = (message: string) => ({ timestamp: new Date(), level: 'info' as const, module: 'App', message, args: [] })

describe('LogStore', () => {
  it('keeps the newest 500 and never reuses ids', () => {
    const store = new LogStore()
    for (let i = 1; i <= 501; i++) store.add(entry(`m${i}`))
    const all = store.getAll()
    expect(all).toHaveLength(500)
    expect(all[0]!.id).toBe(2)
    expect(all[0]!.message).toBe('m2')
    expect(all.at(-1)!.id).toBe(501)
  })

  it('continues counting after clear', () => {
    const store = new LogStore()
    store.add(entry('a'))
    store.add(entry('b'))
    store.clear()
    expect(store.getAll()).toEqual([])
    store.add(entry('c'))
    expect(store.getAll()[0]!.id).toBe(3)
  })

  it('copies entries and calls listeners in order until they unsubscribe', () => {
    const store = new LogStore()
    const seen: string[] = []
    const offA = store.subscribe(() => seen.push('a'))
    store.subscribe(() => seen.push('b'))
    const args = [1]
    store.add({ ...entry('x'), args })
    args.push(2)
    expect(store.getAll()[0]!.args).toEqual([1])
    store.getAll().pop()
    expect(store.getAll()).toHaveLength(1)
    offA()
    store.clear()
    expect(seen).toEqual(['a', 'b', 'b'])
  })
})

describe('Logger', () => {
  beforeEach(() => logStore.clear())

  const levels: LogLevel[] = ['debug', 'info', 'warn', 'error']
  const thresholdCases: { stored: string | null; kept: LogLevel[] }[] = [
    { stored: null, kept: ['debug', 'info', 'warn', 'error'] },
    { stored: 'info', kept: ['info', 'warn', 'error'] },
    { stored: 'warn', kept: ['warn', 'error'] },
    { stored: 'error', kept: ['error'] },
    { stored: 'verbose', kept: ['debug', 'info', 'warn', 'error'] },
  ]

  it.each(thresholdCases)('threshold $stored keeps $kept in store and console', ({ stored, kept }) => {
    if (stored !== null) localStorage.setItem(LOG_LEVEL_KEY, stored)
    const log = createLogger('Testing')
    for (const level of levels) log[level](`msg-${level}`)
    expect(logStore.getAll().map((e) => e.level)).toEqual(kept)
    const printed = [console.log, console.warn, console.error].flatMap((fn) => vi.mocked(fn).mock.calls.map((c) => String(c[0])))
    for (const level of levels) {
      expect(printed.some((p) => p.endsWith(`msg-${level}`))).toBe(kept.includes(level))
    }
  })

  it('reads the level at every call, so setLogLevel acts without reload', () => {
    const log = createLogger('App')
    setLogLevel('error')
    log.info('hidden')
    setLogLevel('debug')
    log.info('shown')
    expect(logStore.getAll().map((e) => e.message)).toEqual(['shown'])
    expect(window.setLogLevel).toBe(setLogLevel)
    expect(window.logStore).toBe(logStore)
  })

  const helperCases: { call: (l: ReturnType<typeof createLogger>) => void; level: LogLevel; message: string; args: unknown[] }[] = [
    { call: (l) => l.apiCall('cmd', { a: 1 }), level: 'debug', message: '📡 调用 API: cmd', args: [{ a: 1 }] },
    { call: (l) => l.apiResponse('cmd', 5), level: 'debug', message: '✅ API 响应: cmd', args: [5] },
    { call: (l) => l.apiError('cmd', 'boom'), level: 'error', message: '❌ API 错误: cmd', args: ['boom'] },
    { call: (l) => l.action('页面切换', { from: 'a', to: 'b' }), level: 'info', message: '👆 用户操作: 页面切换', args: [{ from: 'a', to: 'b' }] },
    { call: (l) => l.state('x', null), level: 'debug', message: '📊 状态变化: x', args: [null] },
  ]
  it.each(helperCases)('$message', ({ call, level, message, args }) => {
    call(createLogger('App'))
    const [e] = logStore.getAll()
    expect([e!.level, e!.module, e!.message, e!.args]).toEqual([level, 'App', message, args])
  })

  const styleCases: { module: string; level: LogLevel; method: 'log' | 'warn' | 'error'; moduleStyle: string; levelStyle: string }[] = [
    { module: 'Chat', level: 'debug', method: 'log', moduleStyle: 'color: #22d3ee; font-weight: bold', levelStyle: 'color: #888; font-weight: normal' },
    { module: 'App', level: 'info', method: 'log', moduleStyle: 'color: #a78bfa; font-weight: bold', levelStyle: 'color: #4ade80; font-weight: normal' },
    { module: 'API', level: 'warn', method: 'warn', moduleStyle: 'color: #fbbf24; font-weight: bold', levelStyle: 'color: #facc15; font-weight: bold' },
    { module: 'Other', level: 'error', method: 'error', moduleStyle: 'color: #94a3b8; font-weight: bold', levelStyle: 'color: #f87171; font-weight: bold' },
  ]
  it.each(styleCases)('$module/$level prints four styled pieces through console.$method', ({ module, level, method, moduleStyle, levelStyle }) => {
    const value = { k: 1 }
    createLogger(module)[level]('100% done', value)
    const [line, ...rest] = vi.mocked(console[method]).mock.calls.at(-1)!
    expect(line).toMatch(new RegExp(`^%c\\d\\d:\\d\\d:\\d\\d\\.\\d{3} %c\\[${module}\\]%c %c100%% done$`))
    expect(rest).toEqual(['color: #666', moduleStyle, '', levelStyle, value])
  })

  it('masks secrets before printing and storing', () => {
    createLogger('AI').info('保存', { provider: { apiKey: 'sk-abcdefghijklmnopqrst' } })
    expect(logStore.getAll()[0]!.args).toEqual([{ provider: { apiKey: 'sk-a...qrst' } }])
    expect(JSON.stringify(vi.mocked(console.log).mock.calls)).not.toContain('sk-abcdefghijklmnopqrst')
  })
})

describe('formatTime', () => {
  it('pads each part', () => {
    expect(formatTime(new Date(2026, 0, 31, 9, 5, 3, 7))).toBe('09:05:03.007')
    expect(formatTime(new Date(2026, 0, 31, 23, 59, 59, 999))).toBe('23:59:59.999')
  })
})
