import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import DashboardPage from './DashboardPage.vue'
import SetupWizard from '../../components/setup/SetupWizard.vue'
import { logStore } from '../../lib/logger'
import { useDialog } from '../../composables/useDialog'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { pending, sequence } from '../../test/pending'
import { READY_ENV as READY } from '../../test/fixtures'
import type { EnvironmentStatus, ServiceStatus } from '../../types/backend'

const STOPPED: ServiceStatus = { running: false, pid: null, port: 18789, uptime_seconds: null, memory_mb: null, cpu_percent: null }
const RUNNING: ServiceStatus = { running: true, pid: 77, port: 18789, uptime_seconds: 120, memory_mb: 50, cpu_percent: null }
const SYSINFO = {
  os: 'linux',
  os_version: '24.04',
  arch: 'x86_64',
  brimhold_installed: true,
  brimhold_version: '2026.1.5',
  node_version: 'v22.4.0',
  config_dir: '/tmp/h/.brimhold',
}
const FIX_QUESTION = '将运行 brimhold doctor --fix 命令来自动修复配置问题。此操作会自动移除或更正无效的配置键值，是否继续？'

describe('dashboard page', () => {
  let fake: FakeBridge | null = null
  let wrapper: VueWrapper | null = null
  const dialog = useDialog()

  function start(answers: Record<string, Answer> = {}, envStatus: EnvironmentStatus | null = READY) {
    fake = installFakeBridge({
      get_service_status: STOPPED,
      get_logs: [],
      get_system_info: SYSINFO,
      ...answers,
    })
    wrapper = mount(DashboardPage, { props: { envStatus }, attachTo: document.body })
    return wrapper
  }
  const find = (id: string) => wrapper!.find(`[data-testid="${id}"]`)
  const count = (cmd: string) => fake!.calls.filter((c) => c.cmd === cmd).length
  const cmdsSince = (n: number) => fake!.calls.slice(n).map((c) => c.cmd)
  // textContent, not text(): the leading blanks of detail lines are part of the line.
  const lines = () => wrapper!.findAll('[data-testid="log-line"]').map((l) => l.element.textContent)

  beforeEach(() => {
    vi.useFakeTimers()
    logStore.clear()
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    fake?.uninstall()
    fake = null
    dialog.handleCancel()
    vi.useRealTimers()
  })

  it('asks once at creation, then polls status every 3 s and logs every 2 s; leaving stops both', async () => {
    start()
    await flushPromises()
    expect([count('get_service_status'), count('get_logs'), count('get_system_info')]).toEqual([1, 1, 1])
    expect(fake!.calls.find((c) => c.cmd === 'get_logs')!.args).toEqual({ lines: 50 })
    const timeline: [number, number, number][] = [
      // [advance ms, status calls, log calls] after each step
      [1999, 1, 1],
      [1, 1, 2],
      [1000, 2, 2],
      [1000, 2, 3],
      [2000, 3, 4],
    ]
    for (const [ms, status, logs] of timeline) {
      await vi.advanceTimersByTimeAsync(ms)
      expect([count('get_service_status'), count('get_logs')]).toEqual([status, logs])
    }
    wrapper!.unmount()
    wrapper = null
    const before = fake!.calls.length
    await vi.advanceTimersByTimeAsync(30000)
    expect(fake!.calls.length).toBe(before)
  })

  it('status goes through the logged command layer, logs through the bare bridge', async () => {
    start()
    await flushPromises()
    const messages = logStore.getAll().map((e) => e.message)
    expect(messages).toContain('📡 调用 API: get_service_status')
    expect(messages).toContain('📡 调用 API: get_system_info')
    expect(messages.some((m) => m.includes('get_logs'))).toBe(false)
  })

  it('outside the application nothing is requested and the card leaves "检测中..."', async () => {
    wrapper = mount(DashboardPage, { props: { envStatus: null } })
    await flushPromises()
    expect(find('dashboard-status-word').text()).toBe('已停止')
    await vi.advanceTimersByTimeAsync(10000)
    for (const id of ['action-start', 'action-restart', 'action-diagnose', 'action-fix', 'log-refresh']) await find(id).trigger('click')
    await flushPromises()
    expect(dialog.state.visible).toBe(false)
    expect(lines()).toEqual([])
    // An action that tried the back end would have reported its failure here.
    expect(console.error).not.toHaveBeenCalled()
    expect(find('log-empty').text()).toBe('暂无日志，请先启动服务')
  })

  it('poll failures keep the last status and lines', async () => {
    start({
      get_service_status: sequence<Answer>(RUNNING, reject('lsof gone')),
      get_logs: sequence<Answer>(['INFO up'], reject('tail gone')),
    })
    await flushPromises()
    expect(find('dashboard-status-word').text()).toBe('运行中')
    expect(lines()).toEqual(['INFO up'])
    await vi.advanceTimersByTimeAsync(3000)
    expect(find('dashboard-status-word').text()).toBe('运行中')
    expect(lines()).toEqual(['INFO up'])
  })

  it('the card reads "检测中..." until the first status answer', async () => {
    const first = pending<ServiceStatus>()
    start({ get_service_status: () => first.promise })
    await flushPromises()
    expect(find('dashboard-status-word').text()).toBe('检测中...')
    expect(find('action-start').attributes('disabled')).toBeUndefined()
    expect(find('action-stop').attributes('disabled')).toBeDefined()
    first.resolve(RUNNING)
    await flushPromises()
    expect(find('dashboard-status-word').text()).toBe('运行中')
  })

  it('log panel: count, colours, toggling by click and keys, controls that do not toggle', async () => {
    start({ get_logs: ['[INFO] listening', 'WARN slow', 'Error: boom', 'plain'] })
    await flushPromises()
    expect(find('log-count').text()).toBe('(4 行)')
    expect(wrapper!.findAll('[data-testid="log-line"]').map((l) => l.attributes('data-tone'))).toEqual(['green', 'yellow', 'red', 'gray'])
    const header = find('log-panel-header')
    const body = () => find('log-body').element as HTMLElement
    expect(header.text()).toContain('实时日志')

    await find('log-auto-refresh').trigger('click')
    await find('log-refresh').trigger('click')
    expect(body().style.display).toBe('')

    const keyCases: { init: KeyboardEventInit; toggles: boolean }[] = [
      { init: { key: 'Enter' }, toggles: true },
      { init: { key: 'Enter', isComposing: true }, toggles: false },
      { init: { key: 'Enter', keyCode: 229 }, toggles: false },
      { init: { key: ' ' }, toggles: true },
      { init: { key: 'a' }, toggles: false },
    ]
    for (const { init, toggles } of keyCases) {
      const wasOpen = body().style.display !== 'none'
      header.element.dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true }))
      await flushPromises()
      expect(body().style.display !== 'none', JSON.stringify(init)).toBe(toggles ? !wasOpen : wasOpen)
    }

    // The key presses above leave the panel open; a click closes it.
    expect(body().style.display).toBe('')
    await header.trigger('click')
    expect(body().style.display).toBe('none')
    expect(find('log-auto-refresh').exists()).toBe(false)
    expect(find('log-chevron-down').exists()).toBe(true)
    expect(find('log-count').text()).toBe('(4 行)')
    await header.trigger('click')
    expect(body().style.display).toBe('')
    expect(find('log-chevron-up').exists()).toBe(true)
  })

  it('Enter on the refresh button inside the header does not toggle the panel', async () => {
    start()
    await flushPromises()
    find('log-refresh').element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    await flushPromises()
    expect((find('log-body').element as HTMLElement).style.display).toBe('')
  })

  it('auto-refresh off stops the log poll; the refresh button still fetches; on again waits for the timer', async () => {
    start()
    await flushPromises()
    await find('log-auto-refresh').setValue(false)
    await vi.advanceTimersByTimeAsync(10000)
    expect(count('get_logs')).toBe(1)
    await find('log-refresh').trigger('click')
    await flushPromises()
    expect(count('get_logs')).toBe(2)
    await find('log-auto-refresh').setValue(true)
    await flushPromises()
    expect(count('get_logs')).toBe(2)
    await vi.advanceTimersByTimeAsync(2000)
    expect(count('get_logs')).toBe(3)
  })

  it('the log body scrolls to its end when lines arrive while open, and when reopened', async () => {
    const logs = sequence<Answer>(['a'], ['a', 'b'], ['a', 'b', 'c'])
    start({ get_logs: logs })
    await flushPromises()
    const body = find('log-body').element as HTMLElement
    Object.defineProperty(body, 'scrollHeight', { configurable: true, get: () => 640 })
    body.scrollTop = 0
    await find('log-refresh').trigger('click')
    await flushPromises()
    expect(body.scrollTop).toBe(640)
    await find('log-panel-header').trigger('click')
    body.scrollTop = 0
    await vi.advanceTimersByTimeAsync(2000)
    expect(lines()).toHaveLength(3)
    expect(body.scrollTop).toBe(0)
    await find('log-panel-header').trigger('click')
    await flushPromises()
    expect(body.scrollTop).toBe(640)
  })

  const actionCases: { button: string; cmd: string; failure: string }[] = [
    { button: 'action-start', cmd: 'start_service', failure: '启动失败:' },
    { button: 'action-stop', cmd: 'stop_service', failure: '停止失败:' },
    { button: 'action-restart', cmd: 'restart_service', failure: '重启失败:' },
  ]
  it.each(actionCases)('$cmd: busy while it runs, then status and logs in turn', async ({ button, cmd }) => {
    const run = pending<string>()
    const status = cmd === 'start_service' ? STOPPED : RUNNING
    start({ get_service_status: status, [cmd]: () => run.promise })
    await flushPromises()
    const n = fake!.calls.length
    await find(button).trigger('click')
    for (const key of ['restart', 'diagnose', 'fix']) expect(find(`action-${key}`).attributes('disabled')).toBeDefined()
    run.resolve('ok')
    await flushPromises()
    expect(cmdsSince(n)).toEqual([cmd, 'get_service_status', 'get_logs'])
    expect(find('action-restart').attributes('disabled')).toBeUndefined()
  })

  it.each(actionCases)('$cmd failing: the page says why, in an alert and in the log panel', async ({ button, cmd, failure }) => {
    const why = '未找到 brimhold 命令，请先安装 Brimhold'
    start({ get_logs: ['INFO old line'], get_service_status: cmd === 'start_service' ? STOPPED : RUNNING, [cmd]: reject(why) })
    await flushPromises()
    await find('log-auto-refresh').setValue(false)
    const n = fake!.calls.length
    await find(button).trigger('click')
    await flushPromises()
    expect(cmdsSince(n)).toEqual([cmd])
    expect(console.error).toHaveBeenCalledWith(failure, why)
    expect(lines()).toEqual(['INFO old line', `[Marlune] ✗ ${failure} ${why}`])
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options).toMatchObject({
      type: 'alert',
      message: `${failure} ${why}`,
      title: '错误',
      variant: 'error',
      details: why,
      detailsLabel: '错误详情',
    })
    dialog.handleConfirm()
    await flushPromises()
    expect(find('action-restart').attributes('disabled')).toBeUndefined()
  })

  const check = (name: string, passed: boolean, suggestion: string | null = null) => ({ name, passed, message: `${name} ok?`, suggestion })
  const doctorCases: {
    name: string
    answer: Answer
    message: string
    options: Record<string, unknown>
    tail: string[]
  }[] = [
    {
      name: 'one of five failed without a suggestion',
      answer: [check('Brimhold 安装', true), check('Node.js', true), check('配置文件', false), check('环境变量', true), check('Brimhold Doctor', true)],
      message: '诊断完成：4/5 项通过\n\n建议点击"修复"按钮自动修复问题',
      options: { title: '诊断结果', variant: 'warning', detailsLabel: '诊断详情' },
      tail: ['[Marlune] 诊断结果:', '  ✓ Brimhold 安装: Brimhold 安装 ok?', '  ✓ Node.js: Node.js ok?', '  ✗ 配置文件: 配置文件 ok?', '  ✓ 环境变量: 环境变量 ok?', '  ✓ Brimhold Doctor: Brimhold Doctor ok?'],
    },
    {
      name: 'all passed',
      answer: [check('Node.js', true)],
      message: '诊断完成：所有 1 项检查均通过',
      options: { title: '诊断结果', variant: 'success', detailsLabel: '诊断详情', details: '✓ Node.js: Node.js ok?' },
      tail: ['[Marlune] 诊断结果:', '  ✓ Node.js: Node.js ok?'],
    },
    {
      name: 'a missing tool with its suggestion',
      answer: [check('Brimhold 安装', false, '运行: npm install -g brimhold')],
      message: '诊断完成：0/1 项通过\n\n建议点击"修复"按钮自动修复问题',
      options: { variant: 'warning', details: '✗ Brimhold 安装: Brimhold 安装 ok?\n  建议: 运行: npm install -g brimhold' },
      tail: ['[Marlune] 诊断结果:', '  ✗ Brimhold 安装: Brimhold 安装 ok?', '    建议: 运行: npm install -g brimhold'],
    },
    {
      name: 'a failed call',
      answer: reject('bash: not found'),
      message: '诊断失败: bash: not found',
      options: { title: '错误', variant: 'error', details: 'bash: not found', detailsLabel: '错误详情' },
      tail: ['[Marlune] ✗ 诊断失败: bash: not found'],
    },
  ]
  it.each(doctorCases)('diagnose: $name', async ({ answer, message, options, tail }) => {
    start({ get_logs: ['INFO old line'], run_doctor: answer })
    await flushPromises()
    await find('log-auto-refresh').setValue(false)
    await find('action-diagnose').trigger('click')
    await flushPromises()
    expect(fake!.calls.find((c) => c.cmd === 'run_doctor')!.args).toEqual({})
    expect(logStore.getAll().some((e) => e.message.includes('run_doctor'))).toBe(false)
    expect(lines()).toEqual(['INFO old line', '[Marlune] 开始运行系统诊断...', ...tail])
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options).toMatchObject({ type: 'alert', message, ...options })
    // Busy lasts until the alert is answered.
    expect(find('action-diagnose').attributes('disabled')).toBeDefined()
    dialog.handleConfirm()
    await flushPromises()
    expect(find('action-diagnose').attributes('disabled')).toBeUndefined()
  })

  it('fix asks first; refusing runs nothing', async () => {
    start({ run_brimhold_fix: { success: true, message: 'x', details: '' } })
    await flushPromises()
    await find('action-fix').trigger('click')
    expect(dialog.state.options).toMatchObject({
      type: 'confirm',
      message: FIX_QUESTION,
      title: '确认修复',
      confirmText: '开始修复',
      cancelText: '取消',
    })
    dialog.handleCancel()
    await flushPromises()
    expect(count('run_brimhold_fix')).toBe(0)
    expect(lines()).toEqual([])
  })

  const fixCases: {
    name: string
    answer: Answer
    message: string
    options: Record<string, unknown>
    tail: string[]
    statusAfter: boolean
  }[] = [
    {
      name: 'success with details',
      answer: { success: true, message: '已修复 2 个问题', details: 'fixed a\n\nfixed b' },
      message: '已修复 2 个问题',
      options: { title: '修复完成', variant: 'success', details: 'fixed a\n\nfixed b', detailsLabel: '修复详情' },
      tail: ['[Marlune] ✓ 已修复 2 个问题', '  fixed a', '  fixed b'],
      statusAfter: true,
    },
    {
      name: 'success with empty details: one line',
      answer: { success: true, message: '所有检查通过，配置正常', details: '' },
      message: '所有检查通过，配置正常',
      options: { title: '修复完成', variant: 'success', detailsLabel: '修复详情' },
      tail: ['[Marlune] ✓ 所有检查通过，配置正常'],
      statusAfter: true,
    },
    {
      name: 'not successful',
      answer: { success: false, message: '修复过程', details: '10 errors' },
      message: '修复过程',
      options: { title: '修复结果', variant: 'warning', details: '10 errors', detailsLabel: '修复日志' },
      tail: ['[Marlune] ✗ 修复过程', '  10 errors'],
      statusAfter: true,
    },
    {
      name: 'a failed call',
      answer: reject('找不到 brimhold 命令，请先通过 npm install -g brimhold 安装'),
      message: '修复失败: 找不到 brimhold 命令，请先通过 npm install -g brimhold 安装',
      options: { title: '错误', variant: 'error', details: '找不到 brimhold 命令，请先通过 npm install -g brimhold 安装', detailsLabel: '错误详情' },
      tail: ['[Marlune] ✗ 修复失败: 找不到 brimhold 命令，请先通过 npm install -g brimhold 安装'],
      statusAfter: false,
    },
  ]
  it.each(fixCases)('fix: $name', async ({ answer, message, options, tail, statusAfter }) => {
    start({ run_brimhold_fix: answer })
    await flushPromises()
    await find('log-auto-refresh').setValue(false)
    await find('action-fix').trigger('click')
    dialog.handleConfirm()
    await flushPromises()
    expect(lines()).toEqual(['[Marlune] 开始运行 brimhold doctor --fix...', ...tail])
    expect(dialog.state.options).toMatchObject({ type: 'alert', message, ...options })
    expect(find('action-fix').attributes('disabled')).toBeDefined()
    const n = fake!.calls.length
    dialog.handleConfirm()
    await flushPromises()
    expect(cmdsSince(n)).toEqual(statusAfter ? ['get_service_status'] : [])
    expect(find('action-fix').attributes('disabled')).toBeUndefined()
  })

  it('appended lines give way to the next log poll', async () => {
    start({ get_logs: ['INFO gateway'], run_doctor: [] })
    await flushPromises()
    await find('action-diagnose').trigger('click')
    await flushPromises()
    expect(lines()).toContain('[Marlune] 开始运行系统诊断...')
    await vi.advanceTimersByTimeAsync(2000)
    expect(lines()).toEqual(['INFO gateway'])
  })

  const wizardCases: { name: string; env: EnvironmentStatus | null; shown: boolean }[] = [
    { name: 'no environment result', env: null, shown: false },
    { name: 'a ready machine', env: READY, shown: false },
    { name: 'a machine that is not ready', env: { ...READY, brimhold_installed: false, ready: false }, shown: true },
  ]
  it.each(wizardCases)('the wizard for $name', async ({ env, shown }) => {
    start({ check_environment: env ?? READY }, env)
    await flushPromises()
    expect(find('setup-wizard').exists()).toBe(shown)
    // The card order stays: wizard, status, actions, log, system.
    const order = ['setup-wizard', 'status-card', 'quick-actions', 'log-panel', 'system-info'].filter((id) => find(id).exists())
    const html = wrapper!.html()
    const positions = order.map((id) => html.indexOf(`data-testid="${id}"`))
    expect([...positions].sort((a, b) => a - b)).toEqual(positions)
  })

  it('the wizard\'s completion is passed on as setupComplete; a ready result then hides it', async () => {
    const notReady = { ...READY, brimhold_installed: false, ready: false }
    start({ check_environment: READY }, notReady)
    await flushPromises()
    expect(find('setup-complete').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1500)
    expect(wrapper!.emitted('setupComplete')).toHaveLength(1)
    await wrapper!.setProps({ envStatus: READY })
    expect(wrapper!.findComponent(SetupWizard).exists()).toBe(false)
  })

  it('right after the wizard installs the gateway, the system info shows it installed', async () => {
    const notReady = { ...READY, brimhold_installed: false, ready: false }
    const before = { ...SYSINFO, brimhold_installed: false, brimhold_version: null }
    start({ check_environment: READY, get_system_info: sequence<Answer>(before, SYSINFO) }, notReady)
    await flushPromises()
    const row = () => find('sysinfo-brimhold')
    expect(row().attributes('data-installed')).toBe('false')
    expect(row().text()).toContain('未安装')
    await vi.advanceTimersByTimeAsync(1500)
    expect(wrapper!.emitted('setupComplete')).toHaveLength(1)
    // The app looks at the environment again and hands the page the result.
    await wrapper!.setProps({ envStatus: READY })
    await flushPromises()
    expect(count('get_system_info')).toBe(2)
    expect(row().attributes('data-installed')).toBe('true')
    expect(row().text()).toContain('2026.1.5')
    // The same status again asks nothing more.
    await wrapper!.setProps({ envStatus: READY })
    await flushPromises()
    expect(count('get_system_info')).toBe(2)
  })
})
