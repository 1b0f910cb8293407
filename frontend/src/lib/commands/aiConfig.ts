// Records the AI configuration commands answer with.
import { invoke } from '../bridge'

export interface SuggestedModel {
  id: string
  name: string
  description?: string | null
  context_window?: number | null
  max_tokens?: number | null
  recommended?: boolean
}

export interface OfficialProvider {
  id: string
  name: string
  icon: string
  default_base_url?: string | null
  api_type: string
  suggested_models: SuggestedModel[]
  requires_api_key: boolean
  docs_url?: string | null
}

export interface ConfiguredModel {
  full_id: string
  id: string
  name: string
  api_type: string | null
  context_window: number | null
  max_tokens: number | null
  is_primary: boolean
}

export interface ConfiguredProvider {
  name: string
  base_url: string
  api_key_masked: string
  has_api_key: boolean
  models: ConfiguredModel[]
}

export interface AiConfigOverview {
  primary_model: string | null
  configured_providers: ConfiguredProvider[]
  available_models: string[]
}

export interface AiTestResult {
  success: boolean
  provider: string
  model: string
  response: string | null
  error: string | null
  latency_ms: number | null
}

/**
 * The models the gateway can use: those the defaults' allow-list names, then
 * every model of a configured provider that the list leaves out. Without an
 * allow-list the configured models are all there is, and they are usable.
 */
export function availableModelIds(overview: Partial<AiConfigOverview> | null | undefined): string[] {
  const ids = [...(overview?.available_models ?? [])]
  for (const provider of overview?.configured_providers ?? []) {
    for (const model of provider.models ?? []) {
      if (!ids.includes(model.full_id)) ids.push(model.full_id)
    }
  }
  return ids
}

/** A provider as the older provider list gives it. */
export interface LegacyProvider {
  id: string
  name: string
  icon: string
  default_base_url: string | null
  models: { id: string; name: string; description: string | null; recommended: boolean }[]
  requires_api_key: boolean
}

/** A model as `save_provider` takes it, in the gateway's key style. */
export interface ModelConfig {
  id: string
  name: string
  api: string
  input: string[]
  contextWindow: number
  maxTokens: number
  reasoning: boolean
  cost: null
}

export interface ProviderSave {
  providerName: string
  baseUrl: string
  /** Null keeps the key already stored. */
  apiKey: string | null
  apiType: string
  models: ModelConfig[]
  /** Set only by a confirmed replacement: the entry is written whole, nothing of the old one kept. */
  replace?: true
}

// The AI configuration page sends these straight through the bridge.
export const getOfficialProviders = () => invoke<OfficialProvider[]>('get_official_providers')
export const getAiConfig = () => invoke<AiConfigOverview>('get_ai_config')
export const testAiConnection = () => invoke<AiTestResult>('test_ai_connection')
export const setPrimaryModel = (modelId: string) => invoke<string>('set_primary_model', { modelId })
export const deleteProvider = (providerName: string) => invoke<string>('delete_provider', { providerName })
export const saveProvider = (provider: ProviderSave) => invoke<string>('save_provider', { ...provider })
