import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import LogsPage from './LogsPage.vue'
import { exportFileName, exportText, filterEntries, formatArgs, moduleChoices } from './logView'
import { createLogger, logStore, type LogEntry } from '../../lib/logger'
import { installFakeBridge } from '../../test/fakeBridge'
import { useDialog } from '../../composables/useDialog'

const at = (h: number, m: number, s: number) => new Date(2026, 0, 31, h, m, s, 250)

const ENTRIES: LogEntry[] = [
  { id: 1, timestamp: at(9, 5, 3), level: 'info', module: 'App', message: 'start', args: [] },
  { id: 2, timestamp: at(9, 5, 4), level: 'error', module: 'API', message: 'fail', args: ['boom', { a: 1 }] },
  { id: 3, timestamp: at(9, 5, 5), level: 'warn', module: 'Chat', message: 'slow', args: [] },
  { id: 4, timestamp: at(9, 5, 6), level: 'debug', module: 'API', message: 'call', args: [undefined] },
]

describe('log view helpers', () => {
  const filterCases: { level: 'all' | LogEntry['level']; module: string; ids: number[] }[] = [
    { level: 'all', module: 'all', ids: [1, 2, 3, 4] },
    { level: 'error', module: 'all', ids: [2] },
    { level: 'all', module: 'API', ids: [2, 4] },
    { level: 'debug', module: 'API', ids: [4] },
    { level: 'warn', module: 'API', ids: [] },
  ]
  it.each(filterCases)('filter level=$level module=$module', ({ level, module, ids }) => {
    expect(filterEntries(ENTRIES, { level, module }).map((e) => e.id)).toEqual(ids)
  })

  it('module choices follow first appearance', () => {
    expect(moduleChoices(ENTRIES)).toEqual(['App', 'API', 'Chat'])
  })

  it('export lines: time without ms, upper-case level, JSON of further values only when present', () => {
    expect(exportText(ENTRIES.slice(0, 3))).toBe(
      ['[09:05:03] [INFO] [App] start', '[09:05:04] [ERROR] [API] fail ["boom",{"a":1}]', '[09:05:05] [WARN] [Chat] slow'].join('\n'),
    )
    expect(exportText([{ ...ENTRIES[1]!, args: [new Error('x')] }])).toBe('[09:05:04] [ERROR] [API] fail ["Error: x"]')
  })

  const nameCases: [string, string][] = [
    ['2026-01-31T23:59:59Z', 'marlune-logs-2026-01-31.txt'],
    ['2026-02-01T00:00:00Z', 'marlune-logs-2026-02-01.txt'],
  ]
  it.each(nameCases)('export name for %s', (iso, name) => expect(exportFileName(new Date(iso))).toBe(name))

  const argCases: [unknown[], string][] = [
    [['a', 1, true], 'a 1 true'],
    [[{ k: [1] }], '{\n  "k": [\n    1\n  ]\n}'],
    [[new Error('bad')], 'Error: bad'],
    [[10n], '10'],
  ]
  it.each(argCases)('formatArgs %#', (args, text) => expect(formatArgs(args)).toBe(text))

  it('formatArgs gives up gracefully on values JSON cannot write', () => {
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    expect(formatArgs([cyclic])).toBe('[无法序列化]')
  })
})

describe('LogsPage', () => {
  beforeEach(() => logStore.clear())
  afterEach(() => delete window.__MARLUNE__)

  function seed() {
    const app = createLogger('App')
    const chat = createLogger('Chat')
    app.info('one')
    app.error('two', { x: 1 })
    chat.warn('three')
    chat.debug('four')
  }

  it('shows entries, counts over all entries whatever the filters, and follows the store', async () => {
    seed()
    const w = mount(LogsPage)
    await flushPromises()
    expect(w.findAll('[data-testid="log-entry"]')).toHaveLength(4)
    expect(w.find('[data-testid="logs-count"]').text()).toBe('4 / 4 条')
    await w.find('[data-testid="logs-level-filter"]').setValue('error')
    expect(w.find('[data-testid="logs-count"]').text()).toBe('1 / 4 条')
    expect(w.find('[data-testid="logs-error-count"]').text()).toBe('1 错误')
    expect(w.find('[data-testid="logs-warn-count"]').text()).toBe('1 警告')
    await w.find('[data-testid="logs-level-filter"]').setValue('all')
    await w.find('[data-testid="logs-module-filter"]').setValue('Chat')
    expect(w.find('[data-testid="logs-count"]').text()).toBe('2 / 4 条')
    expect(w.findAll('[data-testid="logs-module-filter"] option').map((o) => o.text())).toEqual(['所有模块', 'App', 'Chat'])
    createLogger('Chat').info('five')
    await flushPromises()
    expect(w.find('[data-testid="logs-count"]').text()).toBe('3 / 5 条')
    // Chat has a console colour but no colour of its own on this page.
    const moduleClasses = w.findAll('[data-testid="log-module"]').map((m) => [m.text(), m.classes().join(' ')])
    expect(moduleClasses[0]).toEqual(['[Chat]', 'text-gray-400'])
    await w.find('[data-testid="logs-module-filter"]').setValue('App')
    expect(w.find('[data-testid="log-module"]').classes()).toEqual(['text-purple-400'])
    w.unmount()
    expect(logStore.listeners.size).toBe(0)
  })

  it('auto-scroll follows new entries only while it is on, and scrolls when switched back on', async () => {
    const scrollTo = vi.fn()
    Object.defineProperty(HTMLElement.prototype, 'scrollTo', { value: scrollTo, configurable: true, writable: true })
    try {
      const w = mount(LogsPage)
      await flushPromises()
      scrollTo.mockClear()
      createLogger('App').info('new')
      await flushPromises()
      expect(scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: 'smooth' }))
      await w.find('[data-testid="logs-autoscroll"]').setValue(false)
      scrollTo.mockClear()
      createLogger('App').info('newer')
      await flushPromises()
      expect(scrollTo).not.toHaveBeenCalled()
      await w.find('[data-testid="logs-autoscroll"]').setValue(true)
      await flushPromises()
      expect(scrollTo).toHaveBeenCalledTimes(1)
      w.unmount()
    } finally {
      delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo
    }
  })

  it('clear empties the store at once and shows the empty text', async () => {
    seed()
    const w = mount(LogsPage)
    await w.find('[data-testid="logs-clear"]').trigger('click')
    await flushPromises()
    expect(logStore.getAll()).toEqual([])
    expect(w.text()).toContain('暂无日志')
    expect(w.find('[data-testid="logs-count"]').text()).toBe('0 / 0 条')
    w.unmount()
  })

  it('export inside the application writes the filtered lines to the picked file', async () => {
    seed()
    const fake = installFakeBridge()
    const save = vi.spyOn(fake.bridge.dialog, 'save').mockResolvedValue('/home/u/out.txt')
    const write = vi.spyOn(fake.bridge.fs, 'writeFile')
    const w = mount(LogsPage)
    await flushPromises()
    await w.find('[data-testid="logs-module-filter"]').setValue('App')
    await w.find('[data-testid="logs-export"]').trigger('click')
    await flushPromises()
    expect(save.mock.calls[0]![0]!.defaultPath).toMatch(/^marlune-logs-\d{4}-\d\d-\d\d\.txt$/)
    const [path, data] = write.mock.calls[0]!
    expect(path).toBe('/home/u/out.txt')
    const text = new TextDecoder().decode(data as Uint8Array)
    expect(text.split('\n')).toHaveLength(2)
    expect(text).toMatch(/^\[\d\d:\d\d:\d\d\] \[INFO\] \[App\] one\n\[\d\d:\d\d:\d\d\] \[ERROR\] \[App\] two \[\{"x":1\}\]$/)
    w.unmount()
  })

  it('a failed write is reported in the global dialog', async () => {
    const fake = installFakeBridge()
    vi.spyOn(fake.bridge.dialog, 'save').mockResolvedValue('/etc/out.txt')
    vi.spyOn(fake.bridge.fs, 'writeFile').mockRejectedValue('forbidden path: /etc/out.txt')
    const w = mount(LogsPage)
    await w.find('[data-testid="logs-export"]').trigger('click')
    await flushPromises()
    const { state, close } = useDialog()
    expect([state.visible, state.options.message, state.options.variant]).toEqual([
      true,
      '导出日志失败: forbidden path: /etc/out.txt',
      'error',
    ])
    close()
    w.unmount()
  })

  it('a cancelled picker writes nothing', async () => {
    const fake = installFakeBridge()
    const write = vi.spyOn(fake.bridge.fs, 'writeFile')
    const w = mount(LogsPage)
    await w.find('[data-testid="logs-export"]').trigger('click')
    await flushPromises()
    expect(write).not.toHaveBeenCalled()
    w.unmount()
  })
})
