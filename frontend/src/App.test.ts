import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia } from 'pinia'
import App from './App.vue'
import { PAGES } from './app/pages'
import { logStore } from './lib/logger'
import { installFakeBridge, reject, type Answer, type FakeBridge } from './test/fakeBridge'
import { pending } from './test/pending'

const ENV = {
  node_installed: true,
  node_version: 'v22.1.0',
  node_version_ok: true,
  brimhold_installed: true,
  brimhold_version: '1.2.0',
  config_dir_exists: true,
  ready: true,
  os: 'linux',
}
const RUNNING = { running: true, pid: 42, port: 18789, uptime_seconds: null, memory_mb: null, cpu_percent: null }
const NO_UPDATE = { update_available: false, current_version: '1.2.0', latest_version: '1.2.0', error: null }
const GW_UPDATE = { update_available: true, current_version: '1.2.0', latest_version: '1.3.0', error: null }
const UPDATE_CFG = { mode: 'prompt', check_on_startup: true, last_check_time: null, skipped_version: null }
const APP_RELEASE = {
  update_available: true,
  current_version: '1.0.9',
  latest_version: '1.1.0',
  release_notes: '# 新功能\n修复',
  download_url: 'https://example.invalid/m.deb',
  file_size: 2048,
  error: null,
}

const count = (fake: FakeBridge, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length

describe('application shell', () => {
  let fake: FakeBridge | null = null
  let wrapper: VueWrapper | null = null

  function start(answers: Record<string, Answer>, stubs: Record<string, boolean> = {}) {
    fake = installFakeBridge({
      check_environment: ENV,
      get_service_status: RUNNING,
      check_brimhold_update: NO_UPDATE,
      get_update_config: UPDATE_CFG,
      check_marlune_update: NO_UPDATE,
      ...answers,
    })
    // The dashboard runs polls of its own; the shell's tests count only the shell's calls.
    wrapper = mount(App, { global: { plugins: [createPinia()], stubs: { DashboardPage: true, ...stubs } }, attachTo: document.body })
    return { fake, wrapper }
  }

  beforeEach(() => {
    vi.useFakeTimers()
    logStore.clear()
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    fake?.uninstall()
    fake = null
    vi.useRealTimers()
  })

  const frame = () => wrapper!.find('[data-testid="app-frame"]')
  const startScreen = () => wrapper!.find('[data-testid="start-screen"]')

  it('shows the start screen while check_environment runs, then the frame', async () => {
    const env = pending<typeof ENV>()
    start({ check_environment: () => env.promise })
    await flushPromises()
    expect(startScreen().text()).toContain('正在启动...')
    expect(frame().exists()).toBe(false)
    env.resolve(ENV)
    await flushPromises()
    expect(startScreen().exists()).toBe(false)
    expect(frame().exists()).toBe(true)
    expect(logStore.getAll().map((e) => e.message)).toEqual(
      expect.arrayContaining(['🐚 App 组件已挂载', '开始检查系统环境...', '环境检查完成']),
    )
  })

  it('a failed environment check still shows the frame, with no status for pages', async () => {
    start({ check_environment: reject('boom') })
    await flushPromises()
    expect(frame().exists()).toBe(true)
    const page = wrapper!.findComponent(PAGES[0]!.component)
    expect((page.props() as Record<string, unknown>).envStatus).toBeNull()
    expect(logStore.getAll().find((e) => e.message === '环境检查失败')?.level).toBe('error')
  })

  it('polls the service status at once and every 3 s; failures keep the last status', async () => {
    let answer: unknown = RUNNING
    start({ get_service_status: () => (answer instanceof Error ? Promise.reject(answer) : answer) })
    await flushPromises()
    expect(count(fake!, 'get_service_status')).toBe(1)
    expect(wrapper!.find('[data-testid="status-dot"]').classes()).toContain('running')
    expect(wrapper!.text()).toContain('服务运行中')
    answer = new Error('down')
    await vi.advanceTimersByTimeAsync(3000)
    expect(count(fake!, 'get_service_status')).toBe(2)
    expect(wrapper!.text()).toContain('服务运行中')
    answer = { ...RUNNING, running: false, port: 18790 }
    await vi.advanceTimersByTimeAsync(3000)
    expect(count(fake!, 'get_service_status')).toBe(3)
    expect(wrapper!.find('[data-testid="status-dot"]').classes()).toContain('stopped')
    expect(wrapper!.find('[data-testid="service-port"]').text()).toBe('端口: 18790')
    // The poll goes straight to the bridge: nothing in the page log.
    expect(logStore.getAll().some((e) => e.message.includes('get_service_status'))).toBe(false)
  })

  const bannerCases: { name: string; answer: Answer; shown: boolean }[] = [
    { name: 'an available update', answer: GW_UPDATE, shown: true },
    { name: 'no update', answer: NO_UPDATE, shown: false },
    { name: 'a failed check', answer: reject('npm down'), shown: false },
  ]
  it.each(bannerCases)('the gateway banner appears at 2 s only for $name', async ({ answer, shown }) => {
    start({ check_brimhold_update: answer })
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1999)
    expect(count(fake!, 'check_brimhold_update')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(count(fake!, 'check_brimhold_update')).toBe(1)
    const banner = wrapper!.find('[data-testid="gateway-update-banner"]')
    expect(banner.exists()).toBe(shown)
    if (shown) expect(banner.text()).toContain('发现新版本 Brimhold 1.3.0')
  })

  it('the gateway banner takes its own room above the frame instead of lying over the header', async () => {
    start({ check_brimhold_update: GW_UPDATE })
    await vi.advanceTimersByTimeAsync(2000)
    const banner = wrapper!.find('[data-testid="gateway-update-banner"]').element as HTMLElement
    const header = wrapper!.find('[data-testid="header"]').element
    // No overlay: it lies in the flow, before the frame, in the same column,
    // and the frame gives up the room the banner takes.
    expect(banner.className).not.toMatch(/(^|\s)(fixed|absolute|sticky)(\s|$)/)
    expect(banner.className).not.toMatch(/(^|\s)z-/)
    expect(banner.compareDocumentPosition(header) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
    // (The test renderer wraps transitions in an element of its own.)
    let column = banner.parentElement!
    while (column.tagName.toLowerCase().endsWith('-stub')) column = column.parentElement!
    expect(column.classList.contains('flex-col')).toBe(true)
    expect(column.contains(frame().element)).toBe(true)
    expect(frame().classes()).toEqual(expect.arrayContaining(['min-h-0', 'flex-1']))
    expect(frame().classes()).not.toContain('h-full')
  })

  it('a successful gateway update re-checks the environment and hides the banner 3 s later', async () => {
    const update = pending<unknown>()
    start({
      check_brimhold_update: GW_UPDATE,
      update_brimhold: () => update.promise,
    })
    await vi.advanceTimersByTimeAsync(2000)
    await wrapper!.find('[data-testid="gateway-update-now"]').trigger('click')
    expect(wrapper!.find('[data-testid="gateway-update-now"]').text()).toBe('更新中...')
    expect(wrapper!.find('[data-testid="gateway-update-now"]').attributes('disabled')).toBeDefined()
    update.resolve({ success: true, message: 'Brimhold 已更新到 1.3.0', error: null })
    await flushPromises()
    expect(count(fake!, 'check_environment')).toBe(2)
    expect(wrapper!.find('[data-testid="gateway-update-result"]').text()).toBe('Brimhold 已更新到 1.3.0')
    expect(wrapper!.find('[data-testid="gateway-update-now"]').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(2999)
    expect(wrapper!.find('[data-testid="gateway-update-banner"]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(wrapper!.find('[data-testid="gateway-update-banner"]').exists()).toBe(false)
  })

  it('a rejected gateway update shows the failure in the banner; close hides it for good', async () => {
    start({ check_brimhold_update: GW_UPDATE, update_brimhold: reject('npm exploded') })
    await vi.advanceTimersByTimeAsync(2000)
    await wrapper!.find('[data-testid="gateway-update-now"]').trigger('click')
    await flushPromises()
    expect(wrapper!.find('[data-testid="gateway-update-result"]').text()).toBe('更新过程中发生错误')
    expect(count(fake!, 'check_environment')).toBe(1)
    await wrapper!.find('[data-testid="gateway-update-close"]').trigger('click')
    expect(wrapper!.find('[data-testid="gateway-update-banner"]').exists()).toBe(false)
  })

  const startupUpdateCases: {
    name: string
    config: Answer
    check: Answer
    dialog: boolean
    checked: boolean
    downloads: number
  }[] = [
    { name: 'prompt mode waits for the user', config: UPDATE_CFG, check: APP_RELEASE, dialog: true, checked: true, downloads: 0 },
    { name: 'auto mode starts downloading', config: { ...UPDATE_CFG, mode: 'auto' }, check: APP_RELEASE, dialog: true, checked: true, downloads: 1 },
    { name: 'check at start-up off asks nothing', config: { ...UPDATE_CFG, check_on_startup: false }, check: APP_RELEASE, dialog: false, checked: false, downloads: 0 },
    { name: 'a skipped version shows nothing', config: { ...UPDATE_CFG, skipped_version: '1.1.0' }, check: APP_RELEASE, dialog: false, checked: true, downloads: 0 },
    { name: 'a failed feed is silent', config: UPDATE_CFG, check: reject('offline'), dialog: false, checked: true, downloads: 0 },
  ]
  it.each(startupUpdateCases)('own update check at 5 s: $name', async ({ config, check, dialog, checked, downloads }) => {
    const download = pending<string>()
    start({ get_update_config: config, check_marlune_update: check, download_update: () => download.promise })
    await vi.advanceTimersByTimeAsync(4999)
    expect(count(fake!, 'get_update_config')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(count(fake!, 'check_marlune_update')).toBe(checked ? 1 : 0)
    expect(wrapper!.find('[data-testid="update-dialog"]').exists()).toBe(dialog)
    expect(count(fake!, 'download_update')).toBe(downloads)
  })

  it('skipping a version from the start-up dialog records it', async () => {
    start({ check_marlune_update: APP_RELEASE, skip_version: null })
    await vi.advanceTimersByTimeAsync(5000)
    await flushPromises()
    const skip = wrapper!.findAll('[data-testid="update-dialog"] button').find((b) => b.text() === '跳过此版本')!
    await skip.trigger('click')
    await flushPromises()
    expect(fake!.calls.find((c) => c.cmd === 'skip_version')?.args).toEqual({ version: '1.1.0' })
    expect(wrapper!.find('[data-testid="update-dialog"]').exists()).toBe(false)
  })

  it('clicking every sidebar item shows its title, logs the switch and re-creates the page', async () => {
    start({})
    await flushPromises()
    let from = 'dashboard'
    for (const page of [...PAGES.slice(1), PAGES[0]!]) {
      await wrapper!.find(`[data-testid="nav-${page.id}"]`).trigger('click')
      await flushPromises()
      expect(wrapper!.find('[data-testid="page-title"]').text()).toBe(page.title)
      expect(wrapper!.find('[data-testid="page-description"]').text()).toBe(page.description)
      expect(wrapper!.find(`[data-testid="nav-${page.id}"]`).attributes('aria-current')).toBe('page')
      const last = logStore.getAll().filter((e) => e.message === '👆 用户操作: 页面切换').at(-1)!
      expect(last.args).toEqual([{ from, to: page.id }])
      from = page.id
    }
    // Leaving the log page and coming back builds it anew.
    await wrapper!.find('[data-testid="nav-logs"]').trigger('click')
    const first = wrapper!.findComponent(PAGES.find((p) => p.id === 'logs')!.component).vm
    await wrapper!.find('[data-testid="nav-chat"]').trigger('click')
    await wrapper!.find('[data-testid="nav-logs"]').trigger('click')
    const second = wrapper!.findComponent(PAGES.find((p) => p.id === 'logs')!.component).vm
    expect(second).not.toBe(first)
  })

  // A transform on an entering page makes it the frame of the fixed dialogs
  // it holds: a dialog opened during the entrance sat inside the page area,
  // then jumped to the middle of the window as the entrance ended, and a
  // click aimed at it before the jump landed on another control.
  it('a page entering or leaving moves without a transform, so its dialogs stay put', async () => {
    // The real transition, so that its classes are applied.
    start({}, { transition: false })
    await flushPromises()
    const seen = new Set<string>()
    const container = wrapper!.find('[data-testid="page-container"]').element
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of [r.target, ...Array.from(r.addedNodes)])
          if (n instanceof HTMLElement && n.parentElement === container) seen.add(n.className)
      }
    })
    observer.observe(container, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] })
    for (const page of ['cron', 'agents', 'skills']) {
      await wrapper!.find(`[data-testid="nav-${page}"]`).trigger('click')
      for (let i = 0; i < 10; i++) {
        await vi.advanceTimersByTimeAsync(50)
        await flushPromises()
      }
    }
    observer.disconnect()
    const classes = [...seen]
    // The entrance was seen at all, with its fade.
    expect(classes.some((c) => /(^|\s)opacity-0(\s|$)/.test(c))).toBe(true)
    expect(classes.filter((c) => /(^|\s)-?(translate|scale|rotate|skew)-|(^|\s)transform(\s|$)/.test(c))).toEqual([])
  })

  it('setupComplete from a page runs the environment check again', async () => {
    start({})
    await flushPromises()
    wrapper!.findComponent(PAGES[0]!.component).vm.$emit('setupComplete')
    await flushPromises()
    expect(count(fake!, 'check_environment')).toBe(2)
    expect(logStore.getAll().some((e) => e.message === '安装向导完成')).toBe(true)
  })

  it('the dashboard button opens the address and logs it masked; a failure falls back to the plain address', async () => {
    let url: Answer = 'http://127.0.0.1:18789/?token=s3cr3t-value'
    start({ get_dashboard_url: () => url })
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    await flushPromises()
    await wrapper!.find('[data-testid="header-dashboard"]').trigger('click')
    await flushPromises()
    expect(fake!.opened).toEqual(['http://127.0.0.1:18789/?token=s3cr3t-value'])
    expect(console.log).toHaveBeenCalledWith('打开 Dashboard URL:', 'http://127.0.0.1:18789/?token=***')
    url = reject('no token')
    await wrapper!.find('[data-testid="header-dashboard"]').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('打开 Dashboard 失败:', 'no token')
    expect(fake!.opened).toEqual(['http://127.0.0.1:18789/?token=s3cr3t-value', 'http://127.0.0.1:18789'])
    expect(open).not.toHaveBeenCalled()
  })

  it('unmounting stops the poll and both start-up timers', async () => {
    start({})
    await flushPromises()
    wrapper!.unmount()
    wrapper = null
    await vi.advanceTimersByTimeAsync(10000)
    expect(fake!.calls.map((c) => c.cmd)).toEqual(['check_environment', 'get_service_status'])
  })
})

describe('application shell outside the application', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('skips the check, polls nothing and shows a red dot on port 18789', async () => {
    const w = mount(App, { global: { plugins: [createPinia()] } })
    await flushPromises()
    await vi.advanceTimersByTimeAsync(10000)
    expect(w.find('[data-testid="app-frame"]').exists()).toBe(true)
    expect(w.find('[data-testid="status-dot"]').classes()).toContain('stopped')
    expect(w.text()).toContain('服务未启动')
    expect(w.find('[data-testid="service-port"]').text()).toBe('端口: 18789')
    expect(logStore.getAll().at(-1)?.level).toBe('warn')
    w.unmount()
  })
})
