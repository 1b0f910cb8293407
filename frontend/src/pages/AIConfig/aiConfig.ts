// Records of the AI configuration page and the rules of its provider dialog,
// kept apart from the components so they can be checked on their own.
import type {
  AiConfigOverview,
  AiTestResult,
  ConfiguredModel,
  ConfiguredProvider,
  ModelConfig,
  OfficialProvider,
  SuggestedModel,
} from '../../lib/commands/aiConfig'
export type { AiConfigOverview, AiTestResult, ConfiguredModel, ConfiguredProvider, ModelConfig, OfficialProvider, SuggestedModel }
export { availableModelIds } from '../../lib/commands/aiConfig'

export type ApiType = 'openai-completions' | 'anthropic-messages'

export const API_TYPES: readonly { value: ApiType; label: string }[] = [
  { value: 'openai-completions', label: 'OpenAI 兼容 (openai-completions)' },
  { value: 'anthropic-messages', label: 'Anthropic 兼容 (anthropic-messages)' },
]

export const DEFAULT_API_TYPE: ApiType = 'openai-completions'
export const DEFAULT_CONTEXT_WINDOW = 200000
export const DEFAULT_MAX_TOKENS = 8192


/** What a failed test command is shown as: a test that did not pass. */
export function failedTestResult(error: string): AiTestResult {
  return { success: false, provider: 'unknown', model: 'unknown', response: null, error, latency_ms: null }
}

/** The preset a configured provider was made from: the first whose id appears in its name. */
export function presetForProvider(presets: readonly OfficialProvider[], name: string): OfficialProvider | null {
  return presets.find((p) => name.includes(p.id)) ?? null
}

export const UNKNOWN_PROVIDER_ICON = '🔌'

export function providerIcon(presets: readonly OfficialProvider[], name: string): string {
  return presetForProvider(presets, name)?.icon ?? UNKNOWN_PROVIDER_ICON
}

/**
 * True when the name is an official preset's id but the address differs from
 * that preset's own: the gateway's built-in settings could then override it.
 */
export function hasNameCollision(presets: readonly OfficialProvider[], name: string, baseUrl: string): boolean {
  const preset = presets.find((p) => p.id === name)
  if (!preset || !preset.default_base_url) return false
  return baseUrl !== preset.default_base_url
}

/**
 * A name to offer instead of one that collides or is taken: the name with
 * "-custom", numbered from 2 when that is taken as well.
 */
export function suggestedProviderName(name: string, taken: readonly string[]): string {
  const base = `${name}-custom`
  if (!taken.includes(base)) return base
  let n = 2
  while (taken.includes(`${base}-${n}`)) n++
  return `${base}-${n}`
}

/** The configured provider a new one named so would replace, if any. */
export function providerReplacedBy(configured: readonly ConfiguredProvider[], name: string): ConfiguredProvider | null {
  return configured.find((p) => p.name === name) ?? null
}

/** The models of a replaced provider that the new selection leaves out. */
export function modelsDroppedBy(replaced: ConfiguredProvider, selected: readonly string[]): string[] {
  return replaced.models.map((m) => m.id).filter((id) => !selected.includes(id))
}

/**
 * The warning before a replacement. A replacement writes the new entry whole
 * and keeps nothing of the old one, its key neither: without a typed key the
 * provider has none afterwards.
 */
export function replaceWarningText(replaced: ConfiguredProvider, keyTyped: boolean, dropped: readonly string[]): string {
  const kept = keyTyped ? 'API 地址、API Key 和模型列表' : 'API 地址和模型列表；未输入 API Key，替换后将没有 API Key'
  const gone = dropped.length > 0 ? `不再包含的模型: ${dropped.join(', ')}。` : ''
  return (
    `⚠️ 已存在名为 "${replaced.name}" 的 Provider（${replaced.models.length} 个模型）。` +
    `替换将删除它原有的全部设置（包括 API Key 和请求头等其他设置），只保存这里填写的 ${kept}。${gone}`
  )
}

/** The models a freshly chosen preset starts with: its recommended ones, else its first. */
export function initialModelSelection(preset: OfficialProvider): string[] {
  const recommended = preset.suggested_models.filter((m) => m.recommended).map((m) => m.id)
  if (recommended.length > 0) return recommended
  const first = preset.suggested_models[0]
  return first ? [first.id] : []
}

/** Adds a typed model id unless it is empty or already chosen; the text is kept as typed. */
export function addModelId(selected: readonly string[], id: string): string[] {
  if (id === '' || selected.includes(id)) return [...selected]
  return [...selected, id]
}

export function toggleModelId(selected: readonly string[], id: string): string[] {
  return selected.includes(id) ? selected.filter((m) => m !== id) : [...selected, id]
}

/** Selected ids that are not among the preset's suggestions (all of them without a preset). */
export function customModelIds(selected: readonly string[], preset: OfficialProvider | null): string[] {
  const suggested = new Set((preset?.suggested_models ?? []).map((m) => m.id))
  return selected.filter((id) => !suggested.has(id))
}

const firstNonZero = (...values: (number | null | undefined)[]): number =>
  values.find((v): v is number => typeof v === 'number' && v !== 0) ?? 0

/**
 * The model records sent on save, in selection order. Names and limits come
 * from the preset's suggestion first, then from the edited provider's own
 * model, then from fixed defaults.
 */
export function buildModelRecords(
  selected: readonly string[],
  apiType: string,
  preset: OfficialProvider | null,
  editing: ConfiguredProvider | null,
): ModelConfig[] {
  return selected.map((id) => {
    const suggested = preset?.suggested_models.find((m) => m.id === id)
    const existing = editing?.models.find((m) => m.id === id)
    return {
      id,
      name: suggested?.name ?? existing?.name ?? id,
      api: apiType,
      input: ['text', 'image'],
      contextWindow: firstNonZero(suggested?.context_window, existing?.context_window, DEFAULT_CONTEXT_WINDOW),
      maxTokens: firstNonZero(suggested?.max_tokens, existing?.max_tokens, DEFAULT_MAX_TOKENS),
      reasoning: false,
      cost: null,
    }
  })
}

export interface ProviderForm {
  name: string
  baseUrl: string
  apiKey: string
  apiType: string
  models: string[]
}

export function emptyForm(): ProviderForm {
  return { name: '', baseUrl: '', apiKey: '', apiType: DEFAULT_API_TYPE, models: [] }
}

/** The form a configured provider opens with; the key input always starts empty. */
export function formForProvider(provider: ConfiguredProvider): ProviderForm {
  return {
    name: provider.name,
    baseUrl: provider.base_url ?? '',
    apiKey: '',
    apiType: provider.models[0]?.api_type || DEFAULT_API_TYPE,
    models: provider.models.map((m) => m.id),
  }
}

export function formForPreset(preset: OfficialProvider): ProviderForm {
  return {
    name: preset.id,
    baseUrl: preset.default_base_url ?? '',
    apiKey: '',
    apiType: preset.api_type,
    models: initialModelSelection(preset),
  }
}

/** Name, address and at least one model; texts are taken as typed, not trimmed. */
export function isFormComplete(form: ProviderForm): boolean {
  return form.name !== '' && form.baseUrl !== '' && form.models.length > 0
}

/** Links are live only for web addresses. */
export function isWebAddress(text: string | null | undefined): text is string {
  return typeof text === 'string' && /^https?:\/\//i.test(text)
}
