import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import AIConfig from './AIConfig.vue'
import { useDialog } from '../../composables/useDialog'
import { logStore } from '../../lib/logger'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import type { AiConfigOverview, OfficialProvider } from './aiConfig'

const PRESETS: OfficialProvider[] = [
  {
    id: 'anthropic',
    name: 'Anthropic',
    icon: '🅰',
    default_base_url: 'https://api.anthropic.com',
    api_type: 'anthropic-messages',
    requires_api_key: true,
    docs_url: 'https://docs.anthropic.com',
    suggested_models: [
      { id: 'claude-a', name: 'Claude A', description: 'fast', context_window: 200000, max_tokens: 64000, recommended: true },
      { id: 'claude-b', name: 'Claude B', description: 'deep', context_window: 300000, max_tokens: 32000, recommended: false },
    ],
  },
  {
    id: 'kimi',
    name: 'Kimi',
    icon: '🌙',
    default_base_url: 'https://api.moonshot.cn/v1',
    api_type: 'openai-completions',
    requires_api_key: false,
    suggested_models: [{ id: 'k2', name: 'K2', context_window: 128000, max_tokens: 4096 }],
  },
]

const OVERVIEW: AiConfigOverview = {
  primary_model: 'anthropic/claude-a',
  configured_providers: [
    {
      name: 'anthropic',
      base_url: 'https://api.anthropic.com',
      api_key_masked: 'sk-a...wxyz',
      has_api_key: true,
      models: [
        { full_id: 'anthropic/claude-a', id: 'claude-a', name: 'Claude A', api_type: 'anthropic-messages', context_window: 200000, max_tokens: 64000, is_primary: true },
        { full_id: 'anthropic/claude-b', id: 'claude-b', name: 'Claude B', api_type: 'anthropic-messages', context_window: 300000, max_tokens: 32000, is_primary: false },
      ],
    },
    { name: 'my-proxy', base_url: 'https://proxy.example/v1', api_key_masked: '', has_api_key: false, models: [] },
  ],
  available_models: ['anthropic/claude-a', 'anthropic/claude-b'],
}

const EMPTY: AiConfigOverview = { primary_model: null, configured_providers: [], available_models: [] }

describe('AI configuration page', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper

  async function open(answers: Record<string, Answer> = {}) {
    fake = installFakeBridge({
      get_official_providers: PRESETS,
      get_ai_config: OVERVIEW,
      save_provider: 'ok',
      set_primary_model: 'ok',
      delete_provider: 'ok',
      ...answers,
    })
    wrapper = mount(AIConfig, { attachTo: document.body })
    await flushPromises()
  }

  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const findAll = (id: string) => wrapper.findAll(`[data-testid="${id}"]`)
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)

  beforeEach(() => logStore.clear())
  afterEach(() => {
    wrapper?.unmount()
    fake?.uninstall()
    useDialog().close()
  })

  it('loads presets and overview directly, with every provider expanded', async () => {
    await open()
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(['get_ai_config', 'get_official_providers'])
    expect(logStore.getAll().some((e) => e.module === 'API')).toBe(false)
    expect(find('ai-primary-model').text()).toBe('anthropic/claude-a')
    expect(find('ai-provider-count').text()).toBe('2 个 Provider')
    expect(find('ai-model-count').text()).toBe('2 个可用模型')
    expect(findAll('ai-provider-body')).toHaveLength(2)
    expect(findAll('ai-provider-icon').map((w) => w.text())).toEqual(['🅰', '🔌'])
    expect(findAll('ai-set-primary').map((b) => b.element.closest('[data-model]')!.getAttribute('data-model'))).toEqual([
      'anthropic/claude-b',
    ])
    expect(findAll('ai-model-chip').map((c) => c.attributes('data-primary'))).toEqual(['true', 'false'])
  })

  // Configured providers' models are usable although no allow-list names them.
  it('counts and lists the configured models when the defaults name none', async () => {
    await open({ get_ai_config: { ...OVERVIEW, available_models: [] } })
    expect(find('ai-model-count').text()).toBe('2 个可用模型')
    expect(findAll('ai-model-chip').map((c) => c.text())).toEqual(['anthropic/claude-a', 'anthropic/claude-b'])
  })

  it('shows the load failure with a retry that loads again', async () => {
    let fail = true
    await open({ get_ai_config: () => (fail ? reject('读取配置文件失败: denied') : OVERVIEW) })
    expect(find('ai-load-error').text()).toContain('加载配置失败')
    expect(find('ai-load-error').text()).toContain('读取配置文件失败: denied')
    fail = false
    await find('ai-load-error').find('[data-testid="load-error-retry"]').trigger('click')
    await flushPromises()
    expect(find('ai-load-error').exists()).toBe(false)
    expect(findAll('ai-provider-card')).toHaveLength(2)
  })

  it('without a primary model shows 未设置 and cannot test', async () => {
    await open({ get_ai_config: EMPTY })
    expect(find('ai-primary-model').text()).toBe('未设置')
    expect(find('ai-test').attributes('disabled')).toBeDefined()
    expect(find('ai-no-providers').text()).toContain('还没有配置任何 AI Provider')
  })

  it.each([
    {
      what: 'a passing test with latency',
      answer: { success: true, provider: 'current', model: 'default', response: 'OK\nfine', error: null, latency_ms: 812 } as Answer,
      success: 'true',
      texts: ['连接成功', '响应时间: 812ms', 'AI 响应:', 'OK\nfine'],
      absent: ['错误信息:'],
    },
    {
      what: 'a test reporting zero latency',
      answer: { success: false, provider: 'current', model: 'default', response: null, error: '401', latency_ms: 0 } as Answer,
      success: 'false',
      texts: ['连接失败', '错误信息:', '401'],
      absent: ['响应时间'],
    },
    {
      what: 'a test command that fails',
      answer: reject('找不到 brimhold'),
      success: 'false',
      texts: ['连接失败', '找不到 brimhold'],
      absent: ['响应时间', 'AI 响应:'],
    },
  ])('shows $what', async ({ answer, success, texts, absent }) => {
    await open({ test_ai_connection: answer })
    await find('ai-test').trigger('click')
    await flushPromises()
    const panel = find('ai-test-result')
    expect(panel.attributes('data-success')).toBe(success)
    for (const t of texts) expect((panel.element as HTMLElement).textContent).toContain(t)
    for (const t of absent) expect(panel.text()).not.toContain(t)
    await find('ai-test-close').trigger('click')
    expect(find('ai-test-result').exists()).toBe(false)
  })

  it('sets the primary model by full id and reloads', async () => {
    await open()
    await find('ai-set-primary').trigger('click')
    await flushPromises()
    expect(calls('set_primary_model')).toEqual([{ cmd: 'set_primary_model', args: { modelId: 'anthropic/claude-b' } }])
    expect(calls('get_ai_config')).toHaveLength(2)
  })

  it('alerts when setting the primary model fails', async () => {
    await open({ set_primary_model: reject('写入失败') })
    await find('ai-set-primary').trigger('click')
    await flushPromises()
    const { state } = useDialog()
    expect(state.options).toMatchObject({ message: '设置失败: 写入失败', title: '设置失败', variant: 'error' })
  })

  it.each([
    { confirmed: true, deletes: 1 },
    { confirmed: false, deletes: 0 },
  ])('deletes a provider only when confirmed ($confirmed)', async ({ confirmed, deletes }) => {
    await open()
    await findAll('ai-delete-provider')[1]!.trigger('click')
    const dialog = useDialog()
    expect(dialog.state.options).toMatchObject({
      message: '确定要删除 Provider "my-proxy" 吗？',
      title: '删除确认',
      variant: 'warning',
      confirmText: '删除',
      cancelText: '取消',
    })
    if (confirmed) dialog.handleConfirm()
    else dialog.handleCancel()
    await flushPromises()
    expect(calls('delete_provider')).toHaveLength(deletes)
    if (deletes) expect(calls('delete_provider')[0]!.args).toEqual({ providerName: 'my-proxy' })
  })

  describe('provider dialog', () => {
    it('adds a provider from a preset with its recommended model', async () => {
      await open({ get_ai_config: EMPTY })
      await find('ai-add-first-provider').trigger('click')
      expect(findAll('provider-preset').map((b) => b.attributes('data-preset'))).toEqual(['anthropic', 'kimi'])
      await wrapper.find('[data-preset="anthropic"]').trigger('click')
      expect(find('provider-dialog-title').text()).toBe('配置 Anthropic')
      expect((find('provider-name').element as HTMLInputElement).value).toBe('anthropic')
      expect(find('provider-model-count').text()).toBe('(已选 1 个)')
      expect(find('provider-docs').attributes('href')).toBe('https://docs.anthropic.com')
      await find('provider-api-key').setValue('sk-ant-secret-value-123456')
      await find('provider-save').trigger('click')
      await flushPromises()
      expect(calls('save_provider')).toHaveLength(1)
      expect(calls('save_provider')[0]!.args).toEqual({
        providerName: 'anthropic',
        baseUrl: 'https://api.anthropic.com',
        apiKey: 'sk-ant-secret-value-123456',
        apiType: 'anthropic-messages',
        models: [
          {
            id: 'claude-a',
            name: 'Claude A',
            api: 'anthropic-messages',
            input: ['text', 'image'],
            contextWindow: 200000,
            maxTokens: 64000,
            reasoning: false,
            cost: null,
          },
        ],
      })
      expect(find('provider-dialog').exists()).toBe(false)
      expect(calls('get_ai_config')).toHaveLength(2)
      const saved = logStore.getAll().find((e) => e.message === '✓ Provider anthropic 已保存')
      expect(saved?.module).toBe('AI')
      expect(JSON.stringify(logStore.getAll())).not.toContain('sk-ant-secret-value-123456')
    })

    it.each([
      { name: 'a preset that needs a key, without one', preset: 'anthropic', key: '', error: '请填写必填项: API Key' },
      { name: 'a preset that needs a key, with blanks', preset: 'anthropic', key: '   ', error: '请填写必填项: API Key' },
      { name: 'a preset that needs a key, with one', preset: 'anthropic', key: 'sk-ant-1', error: null },
      { name: 'a preset without a key', preset: 'kimi', key: '', error: null },
    ])('required API key: $name', async ({ preset, key, error }) => {
      await open({ get_ai_config: EMPTY })
      await find('ai-add-provider').trigger('click')
      await wrapper.find(`[data-preset="${preset}"]`).trigger('click')
      expect(find('provider-api-key-required').exists()).toBe(preset === 'anthropic')
      await find('provider-api-key').setValue(key)
      await find('provider-save').trigger('click')
      await flushPromises()
      if (error) {
        expect(calls('save_provider')).toHaveLength(0)
        expect(find('provider-error').text()).toBe(error)
        expect(find('provider-dialog').exists()).toBe(true)
      } else {
        expect(calls('save_provider')).toHaveLength(1)
        expect(find('provider-dialog').exists()).toBe(false)
      }
    })

    it('warns about an official name with another address, then saves anyway or renames', async () => {
      await open({ get_ai_config: EMPTY })
      await find('ai-add-provider').trigger('click')
      await wrapper.find('[data-preset="anthropic"]').trigger('click')
      await find('provider-api-key').setValue('sk-proxy-key')
      await find('provider-base-url').setValue('https://proxy.example/v1')
      expect(find('provider-collision-hint').text()).toContain('使用建议名称: anthropic-custom')

      await find('provider-save').trigger('click')
      await flushPromises()
      expect(calls('save_provider')).toHaveLength(0)
      expect(find('provider-collision-warning').text()).toContain('"anthropic"')
      expect(find('provider-collision-warning').text()).toContain('"anthropic-custom"')
      expect(find('provider-save').exists()).toBe(false)

      await find('provider-warning-cancel').trigger('click')
      expect(find('provider-collision-warning').exists()).toBe(false)
      await find('provider-save').trigger('click')
      await find('provider-use-suggested').trigger('click')
      expect((find('provider-name').element as HTMLInputElement).value).toBe('anthropic-custom')
      expect(find('provider-collision-hint').exists()).toBe(false)
      // The new name takes the warning's reason away, and the warning with it.
      expect(find('provider-collision-warning').exists()).toBe(false)

      await find('provider-name').setValue('anthropic')
      await find('provider-save').trigger('click')
      await find('provider-save-anyway').trigger('click')
      await flushPromises()
      expect(calls('save_provider').map((c) => c.args!.providerName)).toEqual(['anthropic'])
      expect(calls('save_provider')[0]!.args!.baseUrl).toBe('https://proxy.example/v1')
      // Nothing is configured under that name: a plain add, no replacement.
      expect(calls('save_provider')[0]!.args).not.toHaveProperty('replace')
    })

    // Adding under a name already configured would replace that provider
    // whole (address, key, models): nothing is written without a yes.
    it.each([
      { what: 'a preset over the configured anthropic', preset: 'anthropic', name: null, dropped: 'claude-b', key: 'sk-new-key' },
      { what: 'a custom provider over my-proxy', preset: null, name: 'my-proxy', dropped: null, key: null },
    ])('asks before replacing: $what', async ({ preset, name, dropped, key }) => {
      await open()
      await find('ai-add-provider').trigger('click')
      if (preset) {
        await wrapper.find(`[data-preset="${preset}"]`).trigger('click')
        await find('provider-api-key').setValue('sk-new-key')
      } else {
        await find('provider-custom').trigger('click')
        await find('provider-name').setValue(name!)
        await find('provider-base-url').setValue('https://proxy.example/v1')
        await find('provider-custom-model').setValue('m1')
        await find('provider-custom-model').trigger('keydown', { key: 'Enter' })
      }
      const shownName = preset ?? name!
      expect(find('provider-exists-hint').text()).toContain(`"${shownName}"`)

      await find('provider-save').trigger('click')
      await flushPromises()
      expect(calls('save_provider')).toHaveLength(0)
      const warning = find('provider-replace-warning').text()
      expect(warning).toContain(`已存在名为 "${shownName}" 的 Provider`)
      if (dropped) expect(warning).toContain(dropped)
      // Nothing of the old entry stays, its key neither.
      expect(warning).toContain('删除它原有的全部设置')
      expect(warning.includes('替换后将没有 API Key')).toBe(key === null)
      expect(find('provider-collision-warning').text()).toContain(`"${shownName}-custom"`)

      await find('provider-warning-cancel').trigger('click')
      await flushPromises()
      expect(calls('save_provider')).toHaveLength(0)
      expect(find('provider-dialog').exists()).toBe(true)

      await find('provider-save').trigger('click')
      expect(find('provider-save-anyway').text()).toBe('替换并保存')
      await find('provider-save-anyway').trigger('click')
      await flushPromises()
      // The new entry is written whole: the call says so, with the new fields only.
      const args = calls('save_provider').map((c) => c.args!)
      expect(args.map((a) => [a.providerName, a.apiKey, a.replace])).toEqual([[shownName, key, true]])
      expect(find('provider-dialog').exists()).toBe(false)
    })

    // The question appears where the user looks, with focus on its safe answer.
    it.each([
      { what: 'replacing a configured provider', url: null },
      { what: 'an official name with another address', url: 'https://proxy.example/v1' },
    ])('the question is scrolled into view and focused: $what', async ({ url }) => {
      const scrolled: Element[] = []
      const original = Element.prototype.scrollIntoView
      Element.prototype.scrollIntoView = function (this: Element) {
        scrolled.push(this)
      }
      try {
        await open(url ? { get_ai_config: EMPTY } : {})
        await find('ai-add-provider').trigger('click')
        await wrapper.find('[data-preset="anthropic"]').trigger('click')
        await find('provider-api-key').setValue('sk-new-key')
        if (url) await find('provider-base-url').setValue(url)
        await find('provider-save').trigger('click')
        await flushPromises()
        const question = find('provider-collision-warning').element
        expect(scrolled).toContain(question)
        expect(document.activeElement).toBe(find('provider-use-suggested').element)
      } finally {
        Element.prototype.scrollIntoView = original
      }
    })

    // An answer that takes the question away hands focus to the save button
    // that comes back in its place, never to the page's body.
    it.each(['provider-warning-cancel', 'provider-use-suggested'])('focus goes back to 保存 after %s', async (answer) => {
      await open()
      await find('ai-add-provider').trigger('click')
      await wrapper.find('[data-preset="anthropic"]').trigger('click')
      await find('provider-api-key').setValue('sk-new-key')
      await find('provider-save').trigger('click')
      await flushPromises()
      ;(find(answer).element as HTMLElement).focus()
      await find(answer).trigger('click')
      await flushPromises()
      expect(find('provider-collision-warning').exists()).toBe(false)
      expect(document.activeElement).toBe(find('provider-save').element)
    })

    it('renames to the suggested free name instead of replacing', async () => {
      await open()
      await find('ai-add-provider').trigger('click')
      await wrapper.find('[data-preset="anthropic"]').trigger('click')
      await find('provider-api-key').setValue('sk-new-key')
      await find('provider-save').trigger('click')
      await find('provider-use-suggested').trigger('click')
      expect((find('provider-name').element as HTMLInputElement).value).toBe('anthropic-custom')
      expect(find('provider-exists-hint').exists()).toBe(false)
      expect(find('provider-replace-warning').exists()).toBe(false)
      await find('provider-save').trigger('click')
      await flushPromises()
      expect(calls('save_provider').map((c) => c.args!.providerName)).toEqual(['anthropic-custom'])
    })

    it('suggests a name for a custom provider that takes an official name', async () => {
      await open({ get_ai_config: EMPTY })
      await find('ai-add-provider').trigger('click')
      await find('provider-custom').trigger('click')
      await find('provider-name').setValue('kimi')
      await find('provider-base-url').setValue('https://proxy.example/v1')
      await find('provider-custom-model').setValue('m1')
      await find('provider-custom-model').trigger('keydown', { key: 'Enter' })
      expect(find('provider-collision-hint').text()).toContain('使用建议名称: kimi-custom')
      await find('provider-save').trigger('click')
      expect(find('provider-collision-warning').text()).toContain('建议使用不同的名称，如 "kimi-custom"')
      expect(find('provider-collision-warning').text()).not.toContain('""')
      expect(calls('save_provider')).toHaveLength(0)
    })

    it('keeps the dialog open with the error when the save fails', async () => {
      await open({ get_ai_config: EMPTY, save_provider: reject('写入配置文件失败: disk full') })
      await find('ai-add-provider').trigger('click')
      await find('provider-custom').trigger('click')
      expect(find('provider-dialog-title').text()).toBe('自定义 Provider')
      expect(find('provider-save').attributes('disabled')).toBeDefined()
      await find('provider-name').setValue('my-openai')
      await find('provider-base-url').setValue('https://x.example/v1')
      await find('provider-custom-model').setValue('gpt-x')
      await find('provider-custom-model').trigger('keydown', { key: 'Enter' })
      expect(findAll('provider-custom-chip').map((c) => c.attributes('data-model'))).toEqual(['gpt-x'])
      await find('provider-save').trigger('click')
      await flushPromises()
      expect(calls('save_provider')[0]!.args!.apiKey).toBeNull()
      expect(find('provider-error').text()).toBe('保存失败: 写入配置文件失败: disk full')
      expect(find('provider-dialog').exists()).toBe(true)
    })

    it('does not add a model on Enter while an input method is composing', async () => {
      await open({ get_ai_config: EMPTY })
      await find('ai-add-provider').trigger('click')
      await find('provider-custom').trigger('click')
      await find('provider-custom-model').setValue('模型')
      await find('provider-custom-model').trigger('keydown', { key: 'Enter', isComposing: true })
      expect(findAll('provider-custom-chip')).toHaveLength(0)
      await find('provider-custom-model').trigger('keydown', { key: 'Enter' })
      expect(findAll('provider-custom-chip')).toHaveLength(1)
    })

    it('edits a provider: fixed name, kept key, dropped models', async () => {
      await open()
      await findAll('ai-edit-provider')[0]!.trigger('click')
      expect(find('provider-dialog-title').text()).toBe('编辑 Provider: anthropic')
      expect(find('provider-name').attributes('disabled')).toBeDefined()
      expect(find('provider-back').exists()).toBe(false)
      expect(find('provider-api-key').attributes('placeholder')).toBe('留空保持原有 API Key 不变，或输入新的 Key')
      expect(find('provider-save').text()).toBe('更新')
      await wrapper.find('[data-testid="provider-suggested-model"][data-model="claude-a"]').trigger('click')
      await find('provider-save').trigger('click')
      await flushPromises()
      const args = calls('save_provider')[0]!.args!
      expect(args.apiKey).toBeNull()
      expect((args.models as { id: string }[]).map((m) => m.id)).toEqual(['claude-b'])
      expect(logStore.getAll().some((e) => e.message === '✓ Provider anthropic 已更新')).toBe(true)
    })
  })
})
