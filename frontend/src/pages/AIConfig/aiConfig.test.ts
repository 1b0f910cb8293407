import { describe, expect, it } from 'vitest'
import {
  addModelId,
  availableModelIds,
  buildModelRecords,
  customModelIds,
  formForPreset,
  formForProvider,
  hasNameCollision,
  initialModelSelection,
  isWebAddress,
  providerIcon,
  suggestedProviderName,
  providerReplacedBy,
  modelsDroppedBy,
  replaceWarningText,
  type ConfiguredProvider,
  type OfficialProvider,
} from './aiConfig'

const ANTHROPIC: OfficialProvider = {
  id: 'anthropic',
  name: 'Anthropic',
  icon: '🅰',
  default_base_url: 'https://api.anthropic.com',
  api_type: 'anthropic-messages',
  requires_api_key: true,
  docs_url: 'https://docs.anthropic.com',
  suggested_models: [
    { id: 'opus', name: 'Opus', description: 'big', context_window: 300000, max_tokens: 0, recommended: false },
    { id: 'sonnet', name: 'Sonnet', description: null, context_window: 0, max_tokens: 64000, recommended: true },
  ],
}
const KIMI: OfficialProvider = {
  id: 'kimi',
  name: 'Kimi',
  icon: '🌙',
  default_base_url: 'https://api.moonshot.cn/v1',
  api_type: 'openai-completions',
  requires_api_key: false,
  suggested_models: [
    { id: 'k2', name: 'K2', context_window: 128000, max_tokens: 4096 },
    { id: 'k1', name: 'K1' },
  ],
}
const LOCAL: OfficialProvider = {
  id: 'ollama',
  name: 'Ollama',
  icon: '🦙',
  api_type: 'openai-completions',
  requires_api_key: false,
  suggested_models: [],
}
const PRESETS = [ANTHROPIC, KIMI, LOCAL]

const EDITED: ConfiguredProvider = {
  name: 'kimi-custom',
  base_url: 'https://proxy.example/v1',
  api_key_masked: '****',
  has_api_key: true,
  models: [
    { full_id: 'kimi-custom/own', id: 'own', name: 'Own model', api_type: 'anthropic-messages', context_window: 1000, max_tokens: 0, is_primary: false },
    { full_id: 'kimi-custom/k2', id: 'k2', name: 'Old K2', api_type: null, context_window: 5, max_tokens: 6, is_primary: true },
  ],
}

describe('provider name collision', () => {
  it.each([
    { what: 'preset id with its own address', name: 'anthropic', url: 'https://api.anthropic.com', collides: false },
    { what: 'preset id with another address', name: 'anthropic', url: 'https://proxy.example', collides: true },
    { what: 'preset id with an empty address', name: 'kimi', url: '', collides: true },
    { what: 'address differing only by a trailing slash', name: 'kimi', url: 'https://api.moonshot.cn/v1/', collides: true },
    { what: 'preset without a default address', name: 'ollama', url: 'http://localhost:11434', collides: false },
    { what: 'name merely containing a preset id', name: 'anthropic-custom', url: 'https://proxy.example', collides: false },
    { what: 'letter case differs from the id', name: 'Anthropic', url: 'https://proxy.example', collides: false },
    { what: 'unknown name', name: 'my-openai', url: 'https://x', collides: false },
  ])('$what', ({ name, url, collides }) => {
    expect(hasNameCollision(PRESETS, name, url)).toBe(collides)
  })

  it.each([
    { what: 'a preset id', name: 'anthropic', taken: [], want: 'anthropic-custom' },
    { what: 'a custom name', name: 'openai', taken: ['openai'], want: 'openai-custom' },
    { what: 'the first suggestion taken', name: 'openai', taken: ['openai', 'openai-custom'], want: 'openai-custom-2' },
    {
      what: 'numbered ones taken too',
      name: 'kimi',
      taken: ['kimi-custom', 'kimi-custom-2', 'kimi-custom-3'],
      want: 'kimi-custom-4',
    },
  ])('suggests a free name never empty: $what', ({ name, taken, want }) => {
    expect(suggestedProviderName(name, taken)).toBe(want)
  })
})

describe('adding under a configured name', () => {
  it.each([
    { what: 'an exact name', name: 'kimi-custom', replaced: true },
    { what: 'another letter case', name: 'Kimi-custom', replaced: false },
    { what: 'a longer name', name: 'kimi-custom-2', replaced: false },
  ])('finds the provider replaced: $what', ({ name, replaced }) => {
    expect(providerReplacedBy([EDITED], name)).toBe(replaced ? EDITED : null)
  })

  it.each([
    { selected: ['own', 'k2'], dropped: [] },
    { selected: ['k2', 'new'], dropped: ['own'] },
    { selected: ['new'], dropped: ['own', 'k2'] },
  ])('lists the models a replacement drops: $dropped', ({ selected, dropped }) => {
    expect(modelsDroppedBy(EDITED, selected)).toEqual(dropped)
  })

  // A replacement writes the new entry whole: the warning says what the old
  // entry loses, its key included when no new key was typed.
  it.each([
    {
      what: 'a new key, no model dropped',
      keyTyped: true,
      dropped: [],
      want: '⚠️ 已存在名为 "kimi-custom" 的 Provider（2 个模型）。替换将删除它原有的全部设置（包括 API Key 和请求头等其他设置），只保存这里填写的 API 地址、API Key 和模型列表。',
    },
    {
      what: 'no key typed, a model dropped',
      keyTyped: false,
      dropped: ['own'],
      want: '⚠️ 已存在名为 "kimi-custom" 的 Provider（2 个模型）。替换将删除它原有的全部设置（包括 API Key 和请求头等其他设置），只保存这里填写的 API 地址和模型列表；未输入 API Key，替换后将没有 API Key。不再包含的模型: own。',
    },
  ])('says what a replacement keeps: $what', ({ keyTyped, dropped, want }) => {
    expect(replaceWarningText(EDITED, keyTyped, dropped)).toBe(want)
  })
})

describe('preset choice', () => {
  it.each([
    { preset: ANTHROPIC, want: ['sonnet'] },
    { preset: KIMI, want: ['k2'] },
    { preset: LOCAL, want: [] },
  ])('starts $preset.id with $want selected', ({ preset, want }) => {
    expect(initialModelSelection(preset)).toEqual(want)
  })

  it('fills the form from the preset, with an empty address when it has none', () => {
    expect(formForPreset(KIMI)).toEqual({
      name: 'kimi',
      baseUrl: 'https://api.moonshot.cn/v1',
      apiKey: '',
      apiType: 'openai-completions',
      models: ['k2'],
    })
    expect(formForPreset(LOCAL).baseUrl).toBe('')
  })

  it.each([
    { name: 'kimi-custom', icon: '🌙' },
    { name: 'anthropic', icon: '🅰' },
    { name: 'my-proxy', icon: '🔌' },
  ])('shows $icon for provider $name', ({ name, icon }) => {
    expect(providerIcon(PRESETS, name)).toBe(icon)
  })
})

describe('edited provider', () => {
  it('opens with an empty key, its first model api type and its model ids', () => {
    expect(formForProvider(EDITED)).toEqual({
      name: 'kimi-custom',
      baseUrl: 'https://proxy.example/v1',
      apiKey: '',
      apiType: 'anthropic-messages',
      models: ['own', 'k2'],
    })
  })

  it('falls back to the OpenAI api type when the first model has none', () => {
    const provider = { ...EDITED, models: [EDITED.models[1]!] }
    expect(formForProvider(provider).apiType).toBe('openai-completions')
    expect(formForProvider({ ...EDITED, models: [] }).apiType).toBe('openai-completions')
  })
})

describe('model selection', () => {
  it.each([
    { selected: ['a'], typed: 'b', want: ['a', 'b'] },
    { selected: ['a'], typed: 'a', want: ['a'] },
    { selected: ['a'], typed: '', want: ['a'] },
    { selected: ['a'], typed: ' a ', want: ['a', ' a '] },
  ])('adding "$typed" to $selected gives $want', ({ selected, typed, want }) => {
    expect(addModelId(selected, typed)).toEqual(want)
  })

  it('shows as chips only the ids the preset does not suggest', () => {
    expect(customModelIds(['sonnet', 'mine', 'opus'], ANTHROPIC)).toEqual(['mine'])
    expect(customModelIds(['sonnet', 'mine'], null)).toEqual(['sonnet', 'mine'])
  })
})

describe('model records', () => {
  it('takes names and limits from the preset, then the edited model, then defaults', () => {
    const records = buildModelRecords(['opus', 'sonnet', 'own', 'new-one', 'k2'], 'anthropic-messages', ANTHROPIC, EDITED)
    expect(records.map((r) => [r.id, r.name, r.contextWindow, r.maxTokens])).toEqual([
      ['opus', 'Opus', 300000, 8192],
      ['sonnet', 'Sonnet', 200000, 64000],
      ['own', 'Own model', 1000, 8192],
      ['new-one', 'new-one', 200000, 8192],
      ['k2', 'Old K2', 5, 6],
    ])
  })

  it('gives every record the dialog api type, text and image input, no reasoning and no cost', () => {
    const [record] = buildModelRecords(['x'], 'openai-completions', null, null)
    expect(record).toEqual({
      id: 'x',
      name: 'x',
      api: 'openai-completions',
      input: ['text', 'image'],
      contextWindow: 200000,
      maxTokens: 8192,
      reasoning: false,
      cost: null,
    })
  })

  it('keeps the selection order and sends nothing for an empty selection', () => {
    expect(buildModelRecords(['k1', 'k2'], 'a', KIMI, null).map((r) => r.id)).toEqual(['k1', 'k2'])
    expect(buildModelRecords([], 'a', KIMI, null)).toEqual([])
  })
})

describe('documentation links', () => {
  it.each([
    { url: 'https://docs.example', live: true },
    { url: 'HTTP://docs.example', live: true },
    { url: 'javascript:alert(1)', live: false },
    { url: 'file:///etc/passwd', live: false },
    { url: null, live: false },
    { url: undefined, live: false },
  ])('$url is live: $live', ({ url, live }) => {
    expect(isWebAddress(url)).toBe(live)
  })
})

// The gateway can use every model of a configured provider; the allow-list of
// the defaults may be missing, or name models no provider lists.
describe('available models', () => {
  const provider = (name: string, ids: string[]): ConfiguredProvider => ({
    name,
    base_url: 'https://x',
    api_key_masked: '',
    has_api_key: false,
    models: ids.map((id) => ({
      full_id: `${name}/${id}`, id, name: id, api_type: null, context_window: null, max_tokens: null, is_primary: false,
    })),
  })
  it.each([
    {
      name: 'configured models without an allow-list',
      overview: { available_models: [], configured_providers: [provider('openai', ['gpt-4.1', 'gpt-4o']), provider('kimi', ['k2', 'k1'])] },
      want: ['openai/gpt-4.1', 'openai/gpt-4o', 'kimi/k2', 'kimi/k1'],
    },
    {
      name: 'the allow-list first, each model once',
      overview: { available_models: ['kimi/k1', 'env/own'], configured_providers: [provider('kimi', ['k2', 'k1'])] },
      want: ['kimi/k1', 'env/own', 'kimi/k2'],
    },
    { name: 'an answer without lists', overview: {}, want: [] },
    { name: 'no answer yet', overview: null, want: [] },
  ])('$name', ({ overview, want }) => {
    expect(availableModelIds(overview)).toEqual(want)
  })
})
