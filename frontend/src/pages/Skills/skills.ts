// The skills page's pure rules over the records the skills service answers with.
import type { InstallOption, SkillEntry, SkillList, SkillConfigEntry, SkillDetail, DependencyResult, ArchiveInstallResult, ExportResult } from '../../lib/commands/skills'
import type { AgentsOverview } from '../../lib/commands/agents'
export type { InstallOption, SkillEntry, SkillList, SkillConfigEntry, SkillDetail, DependencyResult, ArchiveInstallResult, ExportResult, AgentsOverview }

export interface AgentChoice {
  id: string
  name: string
}

export const DEFAULT_ICON = '📦'

export const MARKETPLACES = [
  { label: 'VrelHub 官方社区', url: 'https://vrelhub.ai', tone: 'accent' },
  { label: 'SkillHub 技能商店', url: 'https://skillhub.club', tone: 'neutral' },
] as const

export type BadgeTone = 'blue' | 'green' | 'purple' | 'orange'

export function sourceBadge(source: string): { label: string; tone: BadgeTone } {
  if (source === 'bundled') return { label: '内置', tone: 'blue' }
  if (source === 'managed') return { label: '托管', tone: 'green' }
  if (source === 'extra') return { label: '外部', tone: 'purple' }
  if (source.startsWith('agent-')) return { label: '智能体', tone: 'orange' }
  return { label: source, tone: 'orange' }
}

export const BADGE_CLASSES: Record<BadgeTone, string> = {
  blue: 'bg-blue-500/15 text-blue-300',
  green: 'bg-green-500/15 text-green-300',
  purple: 'bg-purple-500/15 text-purple-300',
  orange: 'bg-orange-500/15 text-orange-300',
}

export function skillIcon(skill: { emoji: string | null | undefined }): string {
  return skill.emoji ? skill.emoji : DEFAULT_ICON
}

export function builtinCount(skills: SkillEntry[]): number {
  return skills.filter((s) => s.bundled).length
}

/** Only web addresses become links; any other text stays plain text. */
export function isWebLink(text: string | null | undefined): boolean {
  return !!text && /^https?:\/\//i.test(text.trim())
}

/** Adds an entry to a list of names: as typed, once, never empty. */
export function addEntry(list: string[], entry: string): boolean {
  if (!entry || list.includes(entry)) return false
  list.push(entry)
  return true
}

export interface SkillForm {
  name: string
  description: string
  emoji: string
  homepage: string
  agentId: string
  requiredEnv: string[]
  requiredBins: string[]
}

export function emptyForm(): SkillForm {
  return { name: '', description: '', emoji: '', homepage: '', agentId: '', requiredEnv: [], requiredBins: [] }
}

export function formOf(skill: SkillEntry | null): SkillForm {
  if (!skill) return emptyForm()
  return {
    name: skill.name,
    description: skill.description,
    emoji: skill.emoji ?? '',
    homepage: skill.homepage ?? '',
    agentId: '',
    requiredEnv: [...(skill.required_env ?? [])],
    requiredBins: [...(skill.required_bins ?? [])],
  }
}

export function canSave(form: SkillForm): boolean {
  return form.name.trim() !== '' && form.description.trim() !== ''
}

/** The params of create_skill: trimmed texts, optional keys left out when empty. */
export function createParams(form: SkillForm): Record<string, unknown> {
  const params: Record<string, unknown> = {
    name: form.name.trim(),
    description: form.description.trim(),
  }
  const emoji = form.emoji.trim()
  if (emoji) params.emoji = emoji
  const homepage = form.homepage.trim()
  if (homepage) params.homepage = homepage
  params.required_env = [...form.requiredEnv]
  params.required_bins = [...form.requiredBins]
  if (form.agentId) params.agent_id = form.agentId
  return params
}

/**
 * The params of update_skill_config from the detail dialog: an empty key is
 * not sent, and the env map only when it changed.
 */
export function configParams(
  skillId: string,
  enabled: boolean,
  apiKey: string,
  env?: Record<string, string>,
): Record<string, unknown> {
  const params: Record<string, unknown> = { skillId, enabled }
  if (apiKey) params.apiKey = apiKey
  if (env) params.env = env
  return params
}

/**
 * The state badge of a skill: "可用" when eligible, "需配置" when it is
 * enabled and still not eligible, none when it is disabled (a disabled skill
 * is never eligible, and its own "已禁用" badge already says why).
 */
export function readiness(skill: { eligible: boolean; disabled: boolean }): '可用' | '需配置' | null {
  if (skill.eligible) return '可用'
  return skill.disabled ? null : '需配置'
}

type KeyNeeds = Pick<SkillDetail, 'required_env' | 'primary_env' | 'requires_api_key'>

/**
 * A stored api_key satisfies only the variable named by the skill's
 * primaryEnv, so the key field is offered only when there is one.
 */
export function apiKeyField(detail: KeyNeeds): boolean {
  return detail.requires_api_key && !!detail.primary_env
}

/** The required variables the api_key does not cover: each gets a field of its own, stored in env. */
export function envFields(detail: KeyNeeds): string[] {
  return (detail.required_env ?? []).filter((name, i, all) => name !== detail.primary_env && all.indexOf(name) === i)
}

/**
 * The env map to send: the stored one with every filled field set. An empty
 * field keeps what is stored, as the key field does. Undefined when nothing
 * changes, so a stored map is never rewritten for nothing.
 */
export function envParams(
  stored: Record<string, string> | undefined,
  typed: Record<string, string>,
): Record<string, string> | undefined {
  const next: Record<string, string> = { ...(stored ?? {}) }
  let changed = false
  for (const [name, value] of Object.entries(typed)) {
    if (value === '' || next[name] === value) continue
    next[name] = value
    changed = true
  }
  return changed ? next : undefined
}

export function deleteQuestion(name: string): string {
  return `确定要删除技能 "${name}" 吗？\n\n删除后将移除技能文件和相关配置。`
}

export function assignQuestion(skillName: string, agentName: string): string {
  return `确定要将技能 "${skillName}" 分配给智能体 "${agentName}" 吗？\n\n这将在智能体工作区创建技能副本。`
}

/** What install_skill_from_zip answers; `warnings` holds risky patterns and replaced skills. */
export const ZIP_FILTER = [{ name: 'ZIP', extensions: ['zip'] }]

/** The params of install_skill_from_zip: no agent means the global skills folder. */
export function installParams(zipPath: string, agentId: string): Record<string, unknown> {
  const params: Record<string, unknown> = { zipPath }
  if (agentId) params.agentId = agentId
  return params
}

export function installedMessage(name: string | null, warnings: string[] | null | undefined): string {
  let message = `技能 "${name ?? ''}" 安装成功！`
  if (warnings && warnings.length) message += `\n\n警告:\n${warnings.join('\n')}`
  return message
}

export function exportedMessage(outputPath: string | null): string {
  return `技能已导出到:\n${outputPath ?? ''}`
}
