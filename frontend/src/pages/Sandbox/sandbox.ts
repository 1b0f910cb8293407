// Sandbox settings as the page edits them, and the page's four calls.
import { invoke } from '../../lib/bridge'

export interface SandboxConfig {
  mode: string
  scope: string
  workspace_access: string
}

export interface SandboxValidation {
  valid: boolean
  errors: string[]
  warnings: string[]
}

export interface SandboxStatus {
  enabled: boolean
  mode: string
  docker_available: boolean
  docker_version: string | null
  running_containers: number
}

export interface SandboxChoice {
  value: string
  label: string
  description: string
}

export const DEFAULT_SANDBOX: Readonly<SandboxConfig> = { mode: 'off', scope: 'session', workspace_access: 'none' }

export const defaultSandbox = (): SandboxConfig => ({ ...DEFAULT_SANDBOX })

export const MODE_CHOICES: readonly SandboxChoice[] = [
  { value: 'off', label: '关闭', description: '不使用沙箱隔离' },
  { value: 'non-main', label: '非主会话', description: '仅对非主会话启用沙箱（推荐）' },
  { value: 'all', label: '全部', description: '所有会话都在沙箱中运行' },
]

export const SCOPE_CHOICES: readonly SandboxChoice[] = [
  { value: 'session', label: '会话级', description: '每个会话一个容器（推荐）' },
  { value: 'agent', label: '智能体级', description: '每个智能体一个容器' },
  { value: 'shared', label: '共享', description: '所有会话共享一个容器' },
]

export const ACCESS_CHOICES: readonly SandboxChoice[] = [
  { value: 'none', label: '无访问', description: '工具看到沙箱工作区（最安全）' },
  { value: 'ro', label: '只读', description: '只读挂载智能体工作区到 /agent' },
  { value: 'rw', label: '读写', description: '读写挂载智能体工作区到 /workspace' },
]

export const SANDBOX_DOCS_URL = 'https://docs.brimhold.ai/zh-CN/gateway/sandboxing'

/** The description under a list; nothing for a value the list does not hold. */
export function choiceDescription(choices: readonly SandboxChoice[], value: string): string {
  return choices.find((c) => c.value === value)?.description ?? ''
}

export function currentConfigText(config: SandboxConfig): string {
  return `mode=${config.mode}, scope=${config.scope}, workspaceAccess=${config.workspace_access}`
}

export function validationFailureText(validation: SandboxValidation): string {
  return `配置验证失败: ${validation.errors.join(', ')}`
}

export function savedText(validation: SandboxValidation | null): string {
  const base = '沙箱配置已保存到 ~/.brimhold/sandbox.json'
  if (validation && validation.warnings.length > 0) return `${base} (警告: ${validation.warnings.join(', ')})`
  return base
}

export const getSandboxStatus = () => invoke<SandboxStatus>('get_sandbox_status')
export const getSandboxConfig = () => invoke<SandboxConfig>('get_sandbox_config')
export const saveSandboxConfig = (config: SandboxConfig) => invoke<null>('save_sandbox_config', { config })
export const validateSandboxConfig = (config: SandboxConfig) =>
  invoke<SandboxValidation>('validate_sandbox_config_cmd', { config })
