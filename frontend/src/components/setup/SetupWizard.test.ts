import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import SetupWizard from './SetupWizard.vue'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { pending, sequence } from '../../test/pending'
import { READY_ENV as READY } from '../../test/fixtures'
import type { EnvironmentStatus } from '../../types/backend'

const NO_NODE: EnvironmentStatus = {
  ...READY,
  node_installed: false,
  node_version: null,
  node_version_ok: false,
  brimhold_installed: false,
  brimhold_version: null,
  ready: false,
}
const OLD_NODE: EnvironmentStatus = { ...NO_NODE, node_installed: true, node_version: 'v18.19.0' }
const NO_GATEWAY: EnvironmentStatus = { ...READY, brimhold_installed: false, brimhold_version: null, ready: false }

const TERMINAL = '已打开安装终端，请在终端中完成安装后点击"重新检查"'
const OK = { success: true, message: 'ok', error: null }
const FAILED = { success: false, message: '安装失败', error: 'exit 1' }
const MANUAL = '请手动安装 Node.js: https://nodejs.org/'

describe('set-up wizard', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper

  function start(answers: Record<string, Answer>) {
    fake = installFakeBridge(answers)
    wrapper = mount(SetupWizard, { props: { embedded: true } })
    return wrapper
  }
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const cmds = () => fake.calls.map((c) => c.cmd)

  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined!
    fake?.uninstall()
    vi.useRealTimers()
  })

  it('shows the head and the checking view until the first check answers', async () => {
    const env = pending<EnvironmentStatus>()
    start({ check_environment: () => env.promise })
    expect(wrapper.text()).toContain('环境配置')
    expect(wrapper.text()).toContain('检测到缺少必要的依赖，请完成以下安装')
    expect(find('setup-checking').text()).toBe('正在检测系统环境...')
    env.resolve(NO_NODE)
    await flushPromises()
    expect(find('setup-checking').exists()).toBe(false)
    expect(find('setup-install').exists()).toBe(true)
  })

  const rowCases: {
    name: string
    env: EnvironmentStatus
    nodeLine: string
    nodeOk: boolean
    gatewayLine: string
    gatewayButton: 'enabled' | 'blocked' | 'none'
  }[] = [
    { name: 'no Node.js', env: NO_NODE, nodeLine: '未安装', nodeOk: false, gatewayLine: '未安装', gatewayButton: 'blocked' },
    { name: 'an old Node.js', env: OLD_NODE, nodeLine: 'v18.19.0 (需要 v22+)', nodeOk: false, gatewayLine: '未安装', gatewayButton: 'blocked' },
    { name: 'Node.js ready, no gateway', env: NO_GATEWAY, nodeLine: 'v22.4.0 ✓', nodeOk: true, gatewayLine: '未安装', gatewayButton: 'enabled' },
    {
      name: 'gateway present with an old Node.js',
      env: { ...OLD_NODE, brimhold_installed: true, brimhold_version: '2026.1.5' },
      nodeLine: 'v18.19.0 (需要 v22+)',
      nodeOk: false,
      gatewayLine: '2026.1.5',
      gatewayButton: 'none',
    },
  ]
  it.each(rowCases)('install rows for $name', async ({ env, nodeLine, nodeOk, gatewayLine, gatewayButton }) => {
    start({ check_environment: env })
    await flushPromises()
    expect(find('setup-node-status').text()).toBe(nodeLine)
    expect(find('setup-node-row').attributes('data-ok')).toBe(String(nodeOk))
    expect(find('setup-install-node').exists()).toBe(!nodeOk)
    expect(find('setup-node-ok').exists()).toBe(nodeOk)
    expect(find('setup-gateway-status').text()).toBe(gatewayLine)
    const button = find('setup-install-gateway')
    expect(button.exists()).toBe(gatewayButton !== 'none')
    expect(find('setup-gateway-ok').exists()).toBe(gatewayButton === 'none')
    if (gatewayButton === 'blocked') {
      expect(button.attributes('disabled')).toBeDefined()
      expect(button.attributes('title')).toBe('请先安装 Node.js')
      // Its disabled look is the theme's, never a fade that cannot be read.
      expect(button.classes()).toContain('btn-primary')
      expect(button.classes().some((c) => c.startsWith('opacity-'))).toBe(false)
    }
    if (gatewayButton === 'enabled') {
      expect(button.attributes('disabled')).toBeUndefined()
      expect(button.attributes('title')).toBeUndefined()
    }
    if (!nodeOk) expect(find('setup-install-node').text()).toBe('安装')
    const link = find('setup-node-download')
    expect(link.text()).toBe('手动下载 Node.js')
    expect(link.attributes()).toMatchObject({ href: 'https://nodejs.org/en/download', target: '_blank', rel: 'noopener noreferrer' })
  })

  it('a ready result shows the complete view and emits complete 1500 ms later, never the install rows', async () => {
    start({ check_environment: READY })
    await flushPromises()
    expect(find('setup-install').exists()).toBe(false)
    expect(find('setup-complete').text()).toContain('环境就绪！')
    expect(find('setup-complete').text()).toContain('Node.js 和 Brimhold 已正确安装')
    await vi.advanceTimersByTimeAsync(1499)
    expect(wrapper.emitted('complete')).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    expect(wrapper.emitted('complete')).toHaveLength(1)
  })

  it('a wizard destroyed before the delay emits nothing', async () => {
    fake = installFakeBridge({ check_environment: READY })
    const onComplete = vi.fn()
    const short = mount(SetupWizard, { props: { embedded: true, onComplete } })
    await flushPromises()
    short.unmount()
    await vi.advanceTimersByTimeAsync(2000)
    expect(onComplete).not.toHaveBeenCalled()
  })

  it('a first check that fails leaves only the head; its message waits for the install view', async () => {
    start({ check_environment: sequence<Answer>(reject('probe crashed'), NO_NODE) })
    await flushPromises()
    for (const view of ['setup-checking', 'setup-install', 'setup-complete', 'setup-message']) {
      expect(find(view).exists()).toBe(false)
    }
    expect(wrapper.text()).not.toContain('probe crashed')
  })

  it('a failing re-check shows its message under the rows and keeps them', async () => {
    start({ check_environment: sequence<Answer>(NO_NODE, reject('probe crashed')) })
    await flushPromises()
    await find('setup-recheck').trigger('click')
    await flushPromises()
    expect(find('setup-message').text()).toBe('检查环境失败: probe crashed')
    expect(find('setup-node-status').text()).toBe('未安装')
  })

  it('"重新检查" shows the checking view until the result arrives', async () => {
    const second = pending<EnvironmentStatus>()
    start({ check_environment: sequence<Answer>(NO_NODE, second.promise) })
    await flushPromises()
    expect(find('setup-recheck').text()).toBe('重新检查')
    await find('setup-recheck').trigger('click')
    expect(find('setup-install').exists()).toBe(false)
    expect(find('setup-checking').exists()).toBe(true)
    second.resolve(NO_GATEWAY)
    await flushPromises()
    expect(find('setup-checking').exists()).toBe(false)
    expect(find('setup-node-status').text()).toBe('v22.4.0 ✓')
  })

  it('while the Node.js install runs every other button waits and only its own reads "安装中..."', async () => {
    const install = pending<unknown>()
    // A result whose version rule alone would let the gateway button through,
    // so its disabled state can only come from the running install.
    start({
      check_environment: { ...NO_GATEWAY, node_installed: false, node_version: null },
      install_nodejs: () => install.promise,
      open_install_terminal: 'opened',
    })
    await flushPromises()
    expect(find('setup-install-gateway').attributes('disabled')).toBeUndefined()
    await find('setup-install-node').trigger('click')
    expect(find('setup-install-node').text()).toBe('安装中...')
    expect(find('setup-install-node').attributes('disabled')).toBeDefined()
    expect(find('setup-install-gateway').text()).toBe('安装')
    expect(find('setup-install-gateway').attributes('disabled')).toBeDefined()
    expect(find('setup-recheck').attributes('disabled')).toBeDefined()
    install.resolve(FAILED)
    await flushPromises()
    expect(find('setup-install-node').text()).toBe('安装')
    expect(find('setup-recheck').attributes('disabled')).toBeUndefined()
  })

  const installCases: {
    name: string
    env: EnvironmentStatus
    button: string
    answers: Record<string, Answer>
    calls: string[]
    terminalType?: string
    message: string | null
  }[] = [
    {
      name: 'Node.js installed: re-check at once, no configuration step',
      env: NO_NODE,
      button: 'setup-install-node',
      answers: { install_nodejs: OK },
      calls: ['check_environment', 'install_nodejs', 'check_environment'],
      message: null,
    },
    {
      name: 'gateway installed: first configuration, then the re-check',
      env: NO_GATEWAY,
      button: 'setup-install-gateway',
      answers: { install_brimhold: OK, init_brimhold_config: FAILED },
      calls: ['check_environment', 'install_brimhold', 'init_brimhold_config', 'check_environment'],
      message: null,
    },
    {
      name: 'Node.js install unsuccessful: the terminal opens',
      env: NO_NODE,
      button: 'setup-install-node',
      answers: { install_nodejs: FAILED, open_install_terminal: 'opened' },
      calls: ['check_environment', 'install_nodejs', 'open_install_terminal'],
      terminalType: 'nodejs',
      message: TERMINAL,
    },
    {
      name: 'Node.js install unsuccessful and no terminal: both causes (the manual-install text twice)',
      env: NO_NODE,
      button: 'setup-install-node',
      answers: { install_nodejs: FAILED, open_install_terminal: reject(MANUAL) },
      calls: ['check_environment', 'install_nodejs', 'open_install_terminal', 'open_install_terminal'],
      terminalType: 'nodejs',
      message: `安装失败: ${MANUAL}。${MANUAL}`,
    },
    {
      name: 'Node.js install rejected: the terminal still opens',
      env: NO_NODE,
      button: 'setup-install-node',
      answers: { install_nodejs: reject('不支持的操作系统: plan9'), open_install_terminal: 'opened' },
      calls: ['check_environment', 'install_nodejs', 'open_install_terminal'],
      terminalType: 'nodejs',
      message: TERMINAL,
    },
    {
      name: 'gateway install rejected and no terminal',
      env: NO_GATEWAY,
      button: 'setup-install-gateway',
      answers: { install_brimhold: reject('E1'), open_install_terminal: reject('E2') },
      calls: ['check_environment', 'install_brimhold', 'open_install_terminal'],
      terminalType: 'brimhold',
      message: '安装失败: E1。E2',
    },
    {
      name: 'gateway configuration rejected: the terminal fallback',
      env: NO_GATEWAY,
      button: 'setup-install-gateway',
      answers: { install_brimhold: OK, init_brimhold_config: reject('mkdir denied'), open_install_terminal: 'Brimhold 安装成功！' },
      calls: ['check_environment', 'install_brimhold', 'init_brimhold_config', 'open_install_terminal'],
      terminalType: 'brimhold',
      message: TERMINAL,
    },
  ]
  it.each(installCases)('$name', async ({ env, button, answers, calls, terminalType, message }) => {
    start({ check_environment: env, ...answers })
    await flushPromises()
    await find(button).trigger('click')
    await flushPromises()
    expect(cmds()).toEqual(calls)
    for (const call of fake.calls.filter((c) => c.cmd === 'open_install_terminal')) {
      expect(call.args).toEqual({ installType: terminalType })
    }
    for (const call of fake.calls.filter((c) => c.cmd !== 'open_install_terminal')) {
      expect(call.args).toEqual({})
    }
    if (message === null) expect(find('setup-message').exists()).toBe(false)
    else expect(find('setup-message').text()).toBe(message)
    // The fallback never re-checks on its own.
    expect(find(button).attributes('disabled')).toBeUndefined()
  })

  it('a successful install whose re-check is ready completes', async () => {
    start({ check_environment: sequence<Answer>(NO_GATEWAY, READY), install_brimhold: OK, init_brimhold_config: OK })
    await flushPromises()
    await find('setup-install-gateway').trigger('click')
    await flushPromises()
    expect(find('setup-complete').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1500)
    expect(wrapper.emitted('complete')).toHaveLength(1)
  })

  it('a new action clears the previous message', async () => {
    const again = pending<unknown>()
    start({
      check_environment: NO_NODE,
      install_nodejs: sequence<Answer>(FAILED, again.promise),
      open_install_terminal: 'opened',
    })
    await flushPromises()
    await find('setup-install-node').trigger('click')
    await flushPromises()
    expect(find('setup-message').text()).toBe(TERMINAL)
    await find('setup-install-node').trigger('click')
    expect(find('setup-message').exists()).toBe(false)
    again.resolve(FAILED)
    await flushPromises()
  })
})
