import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import StatusCard from './StatusCard.vue'
import QuickActions from './QuickActions.vue'
import SystemInfo from './SystemInfo.vue'
import { doctorReport, fixReport, logLineTone, type LineTone } from './dashboard'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import type { ServiceStatus, SystemInfoReport } from '../../types/backend'

const STOPPED: ServiceStatus = { running: false, pid: null, port: 18789, uptime_seconds: null, memory_mb: null, cpu_percent: null }
const RUNNING: ServiceStatus = { running: true, pid: 4242, port: 18789, uptime_seconds: 3725, memory_mb: 123.45, cpu_percent: null }

describe('status card', () => {
  const cases: {
    name: string
    status: ServiceStatus | null
    loading: boolean
    dot: string
    word: string
    values: [string, string, string, string]
  }[] = [
    { name: 'before the first answer', status: null, loading: true, dot: 'warning', word: '检测中...', values: ['18789', '--', '--', '--'] },
    { name: 'no status after a failed poll', status: null, loading: false, dot: 'stopped', word: '已停止', values: ['18789', '--', '--', '--'] },
    { name: 'stopped', status: STOPPED, loading: false, dot: 'stopped', word: '已停止', values: ['18789', '--', '--', '--'] },
    { name: 'running for 1 h 2 min', status: RUNNING, loading: false, dot: 'running', word: '运行中', values: ['18789', '4242', '123.5 MB', '1h 2m'] },
    {
      name: 'running for 59 s on port 0 with no memory figure',
      status: { ...RUNNING, port: 0, uptime_seconds: 59, memory_mb: 0 },
      loading: false,
      dot: 'running',
      word: '运行中',
      values: ['18789', '4242', '--', '0m'],
    },
    {
      name: 'running for exactly two hours on another port',
      status: { ...RUNNING, port: 18790, uptime_seconds: 7200, memory_mb: 8 },
      loading: false,
      dot: 'running',
      word: '运行中',
      values: ['18790', '4242', '8.0 MB', '2h 0m'],
    },
  ]
  it.each(cases)('$name', ({ status, loading, dot, word, values }) => {
    const card = mount(StatusCard, { props: { status, loading } })
    expect(card.text()).toContain('服务状态')
    expect(card.find('[data-testid="dashboard-status-dot"]').classes()).toContain(dot)
    expect(card.find('[data-testid="dashboard-status-word"]').text()).toBe(word)
    const tiles = ['port', 'pid', 'memory', 'uptime'].map((k) => card.find(`[data-testid="status-${k}"]`))
    expect(tiles.map((t) => t.find('[data-testid="status-value"]').text())).toEqual(values)
    expect(tiles.map((t) => t.find('[data-testid="status-label"]').text())).toEqual(['端口', '进程 ID', '内存', '运行时间'])
  })
})

describe('quick actions', () => {
  const cases: { name: string; status: ServiceStatus | null; busy: boolean; disabled: Record<string, boolean> }[] = [
    { name: 'no status yet', status: null, busy: false, disabled: { start: false, stop: true, restart: false, diagnose: false, fix: false } },
    { name: 'stopped', status: STOPPED, busy: false, disabled: { start: false, stop: true, restart: false, diagnose: false, fix: false } },
    { name: 'running', status: RUNNING, busy: false, disabled: { start: true, stop: false, restart: false, diagnose: false, fix: false } },
    { name: 'busy while running', status: RUNNING, busy: true, disabled: { start: true, stop: true, restart: true, diagnose: true, fix: true } },
    { name: 'busy while stopped', status: STOPPED, busy: true, disabled: { start: true, stop: true, restart: true, diagnose: true, fix: true } },
  ]
  it.each(cases)('buttons when $name', async ({ status, busy, disabled }) => {
    const bar = mount(QuickActions, { props: { status, loading: busy } })
    expect(bar.text()).toContain('快捷操作')
    for (const [key, off] of Object.entries(disabled)) {
      const button = bar.find(`[data-testid="action-${key}"]`)
      expect(button.attributes('disabled') !== undefined, key).toBe(off)
      await button.trigger('click')
    }
    // A disabled button sends nothing.
    const sent = Object.keys(bar.emitted())
      .filter((e) => e in disabled)
      .sort()
    expect(sent).toEqual(Object.keys(disabled).filter((k) => !disabled[k]).sort())
  })

  it('labels in order and the restart icon spins while busy', () => {
    const bar = mount(QuickActions, { props: { status: RUNNING, loading: true } })
    expect(bar.findAll('button').map((b) => b.text())).toEqual(['启动', '停止', '重启', '诊断', '修复'])
    expect(bar.find('[data-testid="action-restart"] svg').classes()).toContain('animate-spin')
    // The button that does not apply is set back by the theme's colours, not faded.
    expect(bar.find('[data-testid="action-start"]').classes()).toContain('dimmed')
    expect(bar.find('[data-testid="action-start"]').classes().some((c) => c.startsWith('opacity-'))).toBe(false)
  })
})

describe('gateway log line colours', () => {
  const cases: [string, LineTone][] = [
    ['2026-01-01 ERROR boom', 'red'],
    ['Error: listen EADDRINUSE', 'red'],
    ['[gateway] error and info together', 'red'],
    ['eRRor in odd case is not a level', 'gray'],
    ['WARN slow provider', 'yellow'],
    ['Warning: deprecated', 'yellow'],
    ['[INFO] listening on 18789', 'green'],
    ['information', 'green'],
    ['plain line', 'gray'],
    ['', 'gray'],
  ]
  it.each(cases)('%s → %s', (line, tone) => expect(logLineTone(line)).toBe(tone))
})

describe('doctor and fix summaries', () => {
  const check = (name: string, passed: boolean, suggestion: string | null = null) => ({ name, passed, message: `${name} msg`, suggestion })

  const doctorCases: {
    name: string
    checks: ReturnType<typeof check>[]
    message: string
    variant: string
    logLines: string[]
    details: string
  }[] = [
    {
      name: 'all passed',
      checks: [check('A', true), check('B', true)],
      message: '诊断完成：所有 2 项检查均通过',
      variant: 'success',
      logLines: ['[Marlune] 诊断结果:', '  ✓ A: A msg', '  ✓ B: B msg'],
      details: '✓ A: A msg\n✓ B: B msg',
    },
    {
      name: 'one of five failed without a suggestion',
      checks: [check('A', true), check('B', true), check('C', false), check('D', true), check('E', true)],
      message: '诊断完成：4/5 项通过\n\n建议点击"修复"按钮自动修复问题',
      variant: 'warning',
      logLines: ['[Marlune] 诊断结果:', '  ✓ A: A msg', '  ✓ B: B msg', '  ✗ C: C msg', '  ✓ D: D msg', '  ✓ E: E msg'],
      details: '✓ A: A msg\n✓ B: B msg\n✗ C: C msg\n✓ D: D msg\n✓ E: E msg',
    },
    {
      name: 'a failed check with a suggestion; a passed one keeps its suggestion to itself',
      checks: [check('A', false, '运行: npm install -g brimhold'), check('B', true, 'unused')],
      message: '诊断完成：1/2 项通过\n\n建议点击"修复"按钮自动修复问题',
      variant: 'warning',
      logLines: ['[Marlune] 诊断结果:', '  ✗ A: A msg', '    建议: 运行: npm install -g brimhold', '  ✓ B: B msg'],
      details: '✗ A: A msg\n  建议: 运行: npm install -g brimhold\n✓ B: B msg',
    },
  ]
  it.each(doctorCases)('doctor: $name', ({ checks, message, variant, logLines, details }) => {
    expect(doctorReport(checks)).toEqual({ message, variant, logLines, details })
  })

  const fixCases: { name: string; result: { success: boolean; message: string; details: string }; expected: ReturnType<typeof fixReport> }[] = [
    {
      name: 'success with details, blank lines dropped',
      result: { success: true, message: '已修复 2 个问题', details: 'fixed a\n\n   \nfixed b\r\n' },
      expected: { logLines: ['[Marlune] ✓ 已修复 2 个问题', '  fixed a', '  fixed b'], title: '修复完成', variant: 'success', detailsLabel: '修复详情' },
    },
    {
      name: 'success without details: one summary line',
      result: { success: true, message: '所有检查通过，配置正常', details: '' },
      expected: { logLines: ['[Marlune] ✓ 所有检查通过，配置正常'], title: '修复完成', variant: 'success', detailsLabel: '修复详情' },
    },
    {
      name: 'not successful',
      result: { success: false, message: '修复过程', details: 'Error: bad key' },
      expected: { logLines: ['[Marlune] ✗ 修复过程', '  Error: bad key'], title: '修复结果', variant: 'warning', detailsLabel: '修复日志' },
    },
  ]
  it.each(fixCases)('fix: $name', ({ result, expected }) => expect(fixReport(result)).toEqual(expected))
})

describe('system information', () => {
  let fake: FakeBridge | null = null
  afterEach(() => {
    fake?.uninstall()
    fake = null
  })

  const INFO: SystemInfoReport = {
    os: 'linux',
    os_version: '24.04',
    arch: 'x86_64',
    brimhold_installed: true,
    brimhold_version: '2026.1.5',
    node_version: 'v22.4.0',
    config_dir: '/home/u/.brimhold',
  }
  const cases: { name: string; answer: Answer | 'outside'; rows: string[]; installed: boolean }[] = [
    { name: 'linux with everything', answer: INFO, rows: ['Linux 24.04 (x86_64)', '2026.1.5', 'v22.4.0', '/home/u/.brimhold'], installed: true },
    { name: 'macos, gateway without version', answer: { ...INFO, os: 'macos', brimhold_version: null }, rows: ['macOS 24.04 (x86_64)', '已安装', 'v22.4.0', '/home/u/.brimhold'], installed: true },
    { name: 'windows', answer: { ...INFO, os: 'windows' }, rows: ['Windows 24.04 (x86_64)', '2026.1.5', 'v22.4.0', '/home/u/.brimhold'], installed: true },
    {
      name: 'an unknown OS and nothing installed',
      answer: { ...INFO, os: 'plan9', brimhold_installed: false, node_version: null, config_dir: '' },
      rows: ['plan9 24.04 (x86_64)', '未安装', '--', '--'],
      installed: false,
    },
    { name: 'a failed call', answer: reject('boom'), rows: ['-- ()', '未安装', '--', '--'], installed: false },
    { name: 'outside the application', answer: 'outside', rows: ['-- ()', '未安装', '--', '--'], installed: false },
  ]
  it.each(cases)('$name', async ({ answer, rows, installed }) => {
    if (answer !== 'outside') fake = installFakeBridge({ get_system_info: answer })
    const view = mount(SystemInfo)
    await flushPromises()
    expect(view.text()).toContain('系统信息')
    expect(view.find('[data-testid="system-info-loading"]').exists()).toBe(false)
    const values = ['os', 'brimhold', 'node', 'config-dir'].map((k) => view.find(`[data-testid="sysinfo-${k}"] [data-testid="sysinfo-value"]`).text())
    expect(values).toEqual(rows)
    expect(view.find('[data-testid="sysinfo-brimhold"]').attributes('data-installed')).toBe(String(installed))
    expect(fake?.calls.map((c) => c.cmd) ?? []).toEqual(answer === 'outside' ? [] : ['get_system_info'])
  })

  it('shows three pulsing placeholders while loading', () => {
    fake = installFakeBridge({ get_system_info: () => new Promise(() => {}) })
    const view = mount(SystemInfo)
    expect(view.findAll('[data-testid="system-info-loading"] > div')).toHaveLength(3)
    expect(view.find('[data-testid="sysinfo-os"]').exists()).toBe(false)
  })
})
