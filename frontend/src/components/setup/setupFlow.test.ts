import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia } from 'pinia'
import App from '../../App.vue'
import { logStore } from '../../lib/logger'
import { installFakeBridge, reject, type FakeBridge } from '../../test/fakeBridge'
import type { EnvironmentStatus } from '../../types/backend'

const MANUAL = '请手动安装 Node.js: https://nodejs.org/'

/** A bare machine whose installs change what the next environment check sees. */
function bareMachine() {
  const machine = { node: false, gateway: false, nodeInstallWorks: false }
  const status = (): EnvironmentStatus => ({
    node_installed: machine.node,
    node_version: machine.node ? 'v22.4.0' : null,
    node_version_ok: machine.node,
    brimhold_installed: machine.gateway,
    brimhold_version: machine.gateway ? '2026.1.5' : null,
    config_dir_exists: machine.gateway,
    ready: machine.node && machine.gateway,
    os: 'linux',
  })
  const answers = {
    check_environment: () => status(),
    install_nodejs: () => {
      if (!machine.nodeInstallWorks) return { success: false, message: 'Node.js 安装失败', error: 'no package manager' }
      machine.node = true
      return { success: true, message: 'Node.js 安装成功！', error: null }
    },
    open_install_terminal: (args: Record<string, unknown>) => (args.installType === 'nodejs' ? reject(MANUAL) : 'Brimhold 安装成功！'),
    install_brimhold: () => {
      machine.gateway = true
      return { success: true, message: 'Brimhold 安装成功！', error: null }
    },
    init_brimhold_config: { success: true, message: '配置初始化成功！', error: null },
    get_service_status: { running: false, pid: null, port: 18789, uptime_seconds: null, memory_mb: null, cpu_percent: null },
    get_logs: [],
    get_system_info: null,
    check_brimhold_update: { update_available: false, current_version: null, latest_version: null, error: null },
    get_update_config: { mode: 'prompt', check_on_startup: false, last_check_time: null, skipped_version: null },
  }
  return { machine, answers }
}

describe('from a bare machine to the dashboard', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper

  beforeEach(() => {
    vi.useFakeTimers()
    logStore.clear()
  })
  afterEach(() => {
    wrapper?.unmount()
    fake?.uninstall()
    vi.useRealTimers()
  })

  it('walks the wizard: install rows, a failed Node.js install, the gateway install, completion', async () => {
    const { machine, answers } = bareMachine()
    fake = installFakeBridge(answers)
    wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
    const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
    const envChecks = () => fake.calls.filter((c) => c.cmd === 'check_environment').length
    await flushPromises()

    // The shell's check and the wizard's own one; the wizard sits above the status card.
    expect(envChecks()).toBe(2)
    expect(find('dashboard-page').exists()).toBe(true)
    expect(find('setup-node-status').text()).toBe('未安装')
    expect(find('setup-install-node').exists()).toBe(true)
    expect(find('setup-install-gateway').attributes('title')).toBe('请先安装 Node.js')

    // No package manager: the install fails and the terminal fallback cannot help either.
    await find('setup-install-node').trigger('click')
    await flushPromises()
    expect(find('setup-message').text()).toBe(`安装失败: ${MANUAL}。${MANUAL}`)
    expect(envChecks()).toBe(2)

    // A working install re-checks at once and offers the gateway.
    machine.nodeInstallWorks = true
    await find('setup-install-node').trigger('click')
    await flushPromises()
    expect(envChecks()).toBe(3)
    expect(find('setup-node-ok').exists()).toBe(true)
    expect(find('setup-install-gateway').attributes('disabled')).toBeUndefined()

    const before = fake.calls.length
    await find('setup-install-gateway').trigger('click')
    await flushPromises()
    const wizardCalls = fake.calls.slice(before).map((c) => c.cmd).filter((c) => !['get_service_status', 'get_logs'].includes(c))
    expect(wizardCalls).toEqual(['install_brimhold', 'init_brimhold_config', 'check_environment'])
    expect(find('setup-complete').text()).toContain('环境就绪！')

    // 1.5 s later the shell checks again, finds the machine ready and the wizard goes.
    await vi.advanceTimersByTimeAsync(1500)
    await flushPromises()
    expect(envChecks()).toBe(5)
    expect(logStore.getAll().some((e) => e.message === '安装向导完成')).toBe(true)
    expect(find('setup-wizard').exists()).toBe(false)
    expect(find('status-card').exists()).toBe(true)
    expect(find('quick-actions').exists()).toBe(true)
  })

  it('a ready machine shows the dashboard without the wizard', async () => {
    const { machine, answers } = bareMachine()
    machine.node = true
    machine.gateway = true
    fake = installFakeBridge(answers)
    wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="status-card"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="setup-wizard"]').exists()).toBe(false)
    expect(fake.calls.filter((c) => c.cmd === 'check_environment')).toHaveLength(1)
  })
})
