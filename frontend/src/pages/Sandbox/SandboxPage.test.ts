import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import SandboxPage from './SandboxPage.vue'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { ACCESS_CHOICES, MODE_CHOICES, SCOPE_CHOICES, choiceDescription, savedText } from './sandbox'

const VALID = { valid: true, errors: [], warnings: [] }
const STORED = { mode: 'non-main', scope: 'agent', workspace_access: 'ro' }

describe('sandbox texts', () => {
  it.each([
    { choices: MODE_CHOICES, value: 'non-main', want: '仅对非主会话启用沙箱（推荐）' },
    { choices: SCOPE_CHOICES, value: 'shared', want: '所有会话共享一个容器' },
    { choices: ACCESS_CHOICES, value: 'rw', want: '读写挂载智能体工作区到 /workspace' },
    { choices: MODE_CHOICES, value: 'sometimes', want: '' },
  ])('describes $value', ({ choices, value, want }) => {
    expect(choiceDescription(choices, value)).toBe(want)
  })

  it.each([
    { validation: null, want: '沙箱配置已保存到 ~/.brimhold/sandbox.json' },
    { validation: VALID, want: '沙箱配置已保存到 ~/.brimhold/sandbox.json' },
    {
      validation: { valid: true, errors: [], warnings: ['a', 'b'] },
      want: '沙箱配置已保存到 ~/.brimhold/sandbox.json (警告: a, b)',
    },
  ])('success text: $want', ({ validation, want }) => {
    expect(savedText(validation)).toBe(want)
  })
})

describe('sandbox page', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper

  async function open(answers: Record<string, Answer> = {}) {
    fake = installFakeBridge({
      get_sandbox_config: STORED,
      validate_sandbox_config_cmd: VALID,
      save_sandbox_config: null,
      ...answers,
    })
    wrapper = mount(SandboxPage, { attachTo: document.body })
    await flushPromises()
  }

  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)
  const selected = () => ['sandbox-mode', 'sandbox-scope', 'sandbox-access'].map((id) => (find(id).element as HTMLSelectElement).value)

  afterEach(() => {
    wrapper?.unmount()
    fake?.uninstall()
  })

  it('edits the stored settings, and the summary follows every change', async () => {
    await open()
    expect(selected()).toEqual(['non-main', 'agent', 'ro'])
    expect(find('sandbox-current').text()).toBe('mode=non-main, scope=agent, workspaceAccess=ro')
    await find('sandbox-scope').setValue('shared')
    expect(find('sandbox-current').text()).toBe('mode=non-main, scope=shared, workspaceAccess=ro')
    expect(find('sandbox-scope-description').text()).toBe('所有会话共享一个容器')
    expect(calls('save_sandbox_config')).toHaveLength(0)
  })

  it('resets to off, session and none every time', async () => {
    await open()
    await find('sandbox-reset').trigger('click')
    expect(selected()).toEqual(['off', 'session', 'none'])
    await find('sandbox-mode').setValue('all')
    await find('sandbox-reset').trigger('click')
    expect(selected()).toEqual(['off', 'session', 'none'])
  })

  it.each([
    {
      what: 'saves after a clean validation',
      validate: VALID as Answer,
      save: null as Answer,
      saves: 1,
      success: '沙箱配置已保存到 ~/.brimhold/sandbox.json',
      error: null,
    },
    {
      what: 'appends the warnings',
      validate: { valid: true, errors: [], warnings: ['需要 Docker', '镜像缺失'] } as Answer,
      save: null as Answer,
      saves: 1,
      success: '沙箱配置已保存到 ~/.brimhold/sandbox.json (警告: 需要 Docker, 镜像缺失)',
      error: null,
    },
    {
      what: 'refuses an invalid record',
      validate: { valid: false, errors: ['模式无效', '作用域无效'], warnings: [] } as Answer,
      save: null as Answer,
      saves: 0,
      success: null,
      error: '配置验证失败: 模式无效, 作用域无效',
    },
    {
      what: 'saves even when validation cannot run',
      validate: reject('busy'),
      save: null as Answer,
      saves: 1,
      success: '沙箱配置已保存到 ~/.brimhold/sandbox.json',
      error: null,
    },
    {
      what: 'shows a failed save',
      validate: VALID as Answer,
      save: reject('保存沙箱配置失败: EROFS'),
      saves: 1,
      success: null,
      error: '保存失败: 保存沙箱配置失败: EROFS',
    },
  ])('$what', async ({ validate, save, saves, success, error }) => {
    await open({ validate_sandbox_config_cmd: validate, save_sandbox_config: save })
    await find('sandbox-mode').setValue('all')
    await find('sandbox-save').trigger('click')
    await flushPromises()
    expect(calls('validate_sandbox_config_cmd')[0]!.args).toEqual({ config: { ...STORED, mode: 'all' } })
    expect(calls('save_sandbox_config')).toHaveLength(saves)
    if (saves) expect(calls('save_sandbox_config')[0]!.args).toEqual({ config: { ...STORED, mode: 'all' } })
    expect(find('sandbox-success').exists() ? find('sandbox-success').text() : null).toBe(success)
    expect(find('sandbox-error').exists() ? find('sandbox-error').text() : null).toBe(error)
    expect(find('sandbox-save').attributes('disabled')).toBeUndefined()
  })

  it('never saves over settings that failed to load', async () => {
    await open({ get_sandbox_config: reject('读取沙箱配置失败: bad json') })
    expect(console.error).toHaveBeenCalledWith('加载沙箱配置失败:', '读取沙箱配置失败: bad json')
    expect(selected()).toEqual(['off', 'session', 'none'])
    expect(find('sandbox-error').text()).toContain('读取沙箱配置失败: bad json')
    expect(find('sandbox-save').attributes('disabled')).toBeDefined()
    await find('sandbox-reset').trigger('click')
    await find('sandbox-save').trigger('click')
    await flushPromises()
    expect(calls('validate_sandbox_config_cmd')).toHaveLength(0)
    expect(calls('save_sandbox_config')).toHaveLength(0)
  })

  it('can save once a retried load succeeds', async () => {
    let fail = true
    await open({ get_sandbox_config: () => (fail ? reject('读取沙箱配置失败: EIO') : STORED) })
    expect(find('sandbox-save').attributes('disabled')).toBeDefined()
    fail = false
    await find('sandbox-retry').trigger('click')
    await flushPromises()
    expect(find('sandbox-error').exists()).toBe(false)
    expect(selected()).toEqual(['non-main', 'agent', 'ro'])
    await find('sandbox-save').trigger('click')
    await flushPromises()
    expect(calls('save_sandbox_config')[0]!.args).toEqual({ config: STORED })
  })
})
