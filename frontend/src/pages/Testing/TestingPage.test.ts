import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import TestingPage from './TestingPage.vue'
import { logStore } from '../../lib/logger'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { pending } from '../../test/pending'
import type { DoctorCheck } from '../../types/diagnostics'

const INSTALLED: DoctorCheck = { name: 'Brimhold 安装', passed: true, message: 'Brimhold 已安装', suggestion: null }
const MISSING: DoctorCheck = { name: 'Brimhold 安装', passed: false, message: 'Brimhold 未安装', suggestion: '运行: npm install -g brimhold' }
const NODE: DoctorCheck = { name: 'Node.js', passed: true, message: 'v22.4.0', suggestion: null }
const CONFIG: DoctorCheck = { name: '配置文件', passed: true, message: '配置文件存在: /h/.brimhold/brimhold.json', suggestion: null }
const ENV_FILE: DoctorCheck = { name: '环境变量', passed: false, message: '环境变量文件不存在', suggestion: '请配置 AI API Key' }
const DOCTOR: DoctorCheck = { name: 'Brimhold Doctor', passed: true, message: 'line one\nline two', suggestion: null }

describe('testing page', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper

  function start(answer: Answer) {
    fake = installFakeBridge({ run_doctor: answer })
    wrapper = mount(TestingPage, { props: { envStatus: null } })
  }
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const rows = () => wrapper.findAll('[data-testid="testing-row"]')

  beforeEach(() => logStore.clear())
  afterEach(() => {
    wrapper?.unmount()
    fake?.uninstall()
  })

  it('starts empty, with the card, the hint and the notes', () => {
    start([])
    expect(wrapper.text()).toContain('系统诊断')
    expect(wrapper.text()).toContain('检查 Brimhold 安装和配置状态')
    expect(find('testing-run').text()).toBe('运行诊断')
    expect(find('testing-empty').text()).toBe('点击"运行诊断"按钮开始检查系统状态')
    expect(find('testing-results').exists()).toBe(false)
    expect(fake.calls).toEqual([])
    const notes = find('testing-notes').findAll('p').map((p) => p.text())
    expect(notes).toEqual([
      '• 系统诊断会检查 Node.js、Brimhold 安装、配置文件等状态',
      '• AI 连接测试请前往 AI 配置 页面进行',
      '• 渠道测试请前往 消息渠道 页面进行',
    ])
    expect(find('testing-notes').findAll('a')).toHaveLength(0)
  })

  const runCases: {
    name: string
    answer: Answer
    names: string[]
    passedFlags: boolean[]
    passed: string
    failed: string | null
    suggestions: string[]
  }[] = [
    {
      name: 'the tool present: five rows',
      answer: [INSTALLED, NODE, CONFIG, { ...ENV_FILE, passed: true, suggestion: null }, DOCTOR],
      names: ['Brimhold 安装', 'Node.js', '配置文件', '环境变量', 'Brimhold Doctor'],
      passedFlags: [true, true, true, true, true],
      passed: '5 项通过',
      failed: null,
      suggestions: [],
    },
    {
      name: 'the tool missing: four rows, the first red with its suggestion',
      answer: [MISSING, NODE, CONFIG, ENV_FILE],
      names: ['Brimhold 安装', 'Node.js', '配置文件', '环境变量'],
      passedFlags: [false, true, true, false],
      passed: '2 项通过',
      failed: '2 项失败',
      suggestions: ['💡 运行: npm install -g brimhold', '💡 请配置 AI API Key'],
    },
    {
      name: 'a failed call: one red row',
      answer: reject('找不到 brimhold'),
      names: ['诊断执行'],
      passedFlags: [false],
      passed: '0 项通过',
      failed: '1 项失败',
      suggestions: ['💡 请检查 Brimhold 是否正确安装'],
    },
  ]
  it.each(runCases)('$name', async ({ answer, names, passedFlags, passed, failed, suggestions }) => {
    start(answer)
    await find('testing-run').trigger('click')
    await flushPromises()
    expect(fake.calls).toEqual([{ cmd: 'run_doctor', args: {} }])
    expect(rows().map((r) => r.find('[data-testid="testing-row-name"]').text())).toEqual(names)
    expect(rows().map((r) => r.attributes('data-passed'))).toEqual(passedFlags.map(String))
    rows().forEach((r, i) => {
      expect(r.find('[data-testid="testing-row-name"]').classes()).toContain(passedFlags[i] ? 'text-green-400' : 'text-red-400')
    })
    expect(find('testing-passed-count').text()).toBe(passed)
    expect(find('testing-failed-count').exists()).toBe(failed !== null)
    if (failed) expect(find('testing-failed-count').text()).toBe(failed)
    expect(wrapper.findAll('[data-testid="testing-row-suggestion"]').map((s) => s.text())).toEqual(suggestions)
    expect(find('testing-empty').exists()).toBe(false)
    // Not through the command layer: no API lines in the page log.
    expect(logStore.getAll().some((e) => e.module === 'API')).toBe(false)
  })

  it('a failed call shows the error text as the row message', async () => {
    start(reject(new Error('bash: brimhold: command not found')))
    await find('testing-run').trigger('click')
    await flushPromises()
    expect(find('testing-row-message').text()).toBe('bash: brimhold: command not found')
    const failure = logStore.getAll().find((e) => e.message === '诊断执行失败')!
    expect(failure.level).toBe('error')
    expect(failure.module).toBe('Testing')
  })

  it('logs the action, the start, the count and the outcome', async () => {
    start([MISSING, NODE, CONFIG, ENV_FILE])
    await find('testing-run').trigger('click')
    await flushPromises()
    const entries = logStore.getAll().filter((e) => e.module === 'Testing')
    expect(entries.map((e) => [e.level, e.message])).toEqual([
      ['info', '👆 用户操作: 运行系统诊断'],
      ['info', '开始系统诊断...'],
      ['info', '诊断完成，共 4 项检查'],
      ['debug', '📊 状态变化: 诊断结果'],
    ])
    expect(entries[3]!.args).toEqual([{ total: 4, passed: 2, failed: 2 }])
  })

  it('while a run is under way: list empty, no hint, button disabled, no second run', async () => {
    const run = pending<DoctorCheck[]>()
    start(() => run.promise)
    await find('testing-run').trigger('click')
    await flushPromises()
    run.resolve([NODE])
    await flushPromises()
    expect(rows()).toHaveLength(1)

    const second = pending<DoctorCheck[]>()
    fake.answers.run_doctor = () => second.promise
    await find('testing-run').trigger('click')
    expect(rows()).toHaveLength(0)
    expect(find('testing-empty').exists()).toBe(false)
    expect(find('testing-run').attributes('disabled')).toBeDefined()
    expect(find('testing-run').find('.animate-spin').exists()).toBe(true)
    await find('testing-run').trigger('click')
    expect(fake.calls.filter((c) => c.cmd === 'run_doctor')).toHaveLength(2)
    second.resolve([MISSING, DOCTOR])
    await flushPromises()
    expect(rows().map((r) => r.find('[data-testid="testing-row-name"]').text())).toEqual(['Brimhold 安装', 'Brimhold Doctor'])
    expect(find('testing-run').attributes('disabled')).toBeUndefined()
  })

  it('keeps the line breaks of a message and shows no suggestion line for a row without one', async () => {
    start([DOCTOR, { ...NODE, suggestion: '' }])
    await find('testing-run').trigger('click')
    await flushPromises()
    const message = find('testing-row-message')
    expect(message.element.textContent).toBe('line one\nline two')
    expect(message.classes()).toContain('whitespace-pre-wrap')
    expect(wrapper.findAll('[data-testid="testing-row-suggestion"]')).toHaveLength(0)
  })
})
