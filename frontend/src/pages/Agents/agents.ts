// Data and rules of the agents page, its dialogs and the built-in agents
// panel, kept apart from the components so they can be tested directly.
import type { AgentEntry, AgentsOverview, BuiltinAgent, WorkspaceListing } from '../../lib/commands/agents'
export type { AgentEntry, AgentsOverview, BuiltinAgent, WorkspaceListing }

export interface SkillItem {
  id: string
  name: string
  emoji?: string | null
  description?: string | null
  tags?: string[]
  bundled?: boolean
  eligible?: boolean
  disabled?: boolean
  homepage?: string | null
}

export interface WorkspaceFileInfo {
  filename: string
  title: string
  description: string
  color: string
}

export const WORKSPACE_FILES: readonly WorkspaceFileInfo[] = [
  { filename: 'IDENTITY.md', title: '身份信息', description: '定义智能体的基础身份信息，包括名称、角色、专长和目标', color: 'text-blue-400' },
  { filename: 'SOUL.md', title: '人格特质', description: '设定智能体的人格特质、语气风格与行为边界', color: 'text-pink-400' },
  { filename: 'AGENTS.md', title: '能力范围', description: '规范智能体的能力范围与安全准则', color: 'text-green-400' },
  { filename: 'USER.md', title: '用户信息', description: '记录用户的个人信息与偏好', color: 'text-yellow-400' },
  { filename: 'MEMORY.md', title: '交互记忆', description: '存储智能体与用户的长期交互记忆', color: 'text-purple-400' },
]

export const AVATARS = ['🤖', '🧠', '💡', '🔮', '⚡', '🎯', '🚀', '🌟', '🎭', '🐱', '🦊', '🐉'] as const

// A workspace is a folder under the home folder ("~/...") or an absolute
// path; a relative one is refused when saved, so none is shown here.
export const WORKSPACE_EXAMPLES = [
  { label: '主目录示例', value: '~/.brimhold/workspace-my-agent' },
  { label: '项目目录示例', value: '~/projects/my-agent' },
  { label: '绝对路径示例', value: '/srv/agents/my-agent' },
] as const

const CHANNEL_NAMES: Record<string, string> = {
  telegram: 'Telegram',
  discord: 'Discord',
  slack: 'Slack',
  feishu: '飞书',
  imessage: 'iMessage',
  whatsapp: 'WhatsApp',
  wecom: '企业微信',
  dingtalk: '钉钉',
}

export function channelName(id: string): string {
  return Object.prototype.hasOwnProperty.call(CHANNEL_NAMES, id) ? CHANNEL_NAMES[id]! : id
}

/**
 * The agent the gateway runs by default. The back end names it in
 * `defaultId` (the flagged entry, the later one of two; else the first; the
 * built-in one for an empty list); without a usable answer the same rule is
 * applied to the list here. The header and the cards both use this, so they
 * never name different agents.
 */
export function defaultAgentId(agents: readonly AgentEntry[], defaultId?: string | null): string | null {
  if (defaultId && agents.some((a) => a.id === defaultId)) return defaultId
  return ([...agents].reverse().find((a) => a.isDefault) ?? agents[0])?.id ?? null
}

/** The piece between the first and the second slash, or the whole id. */
export function modelLabel(model: string | null | undefined): string {
  if (!model) return '未设置'
  const parts = model.split('/')
  return parts.length > 1 ? parts[1]! : model
}

export interface AgentForm {
  name: string
  description: string
  avatar: string
  model: string
  workspace: string
  skills: string[]
}

export interface FieldErrors {
  name?: string
  description?: string
}

export function validateForm(form: AgentForm): FieldErrors {
  const errors: FieldErrors = {}
  if (form.name.trim() === '') errors.name = '请输入智能体名称'
  else if ([...form.name].length > 50) errors.name = '名称不能超过50个字符'
  if ([...form.description].length > 200) errors.description = '描述不能超过200个字符'
  return errors
}

/**
 * The form of an agent, or of a new one. The list gives the primary model as
 * the model of an agent that has none of its own, so that model is shown as
 * 使用默认模型: preset to it, a save would pin the agent to today's primary
 * model. An agent whose own model is the primary one shows it the same way;
 * a save then sends no model and leaves the stored one as it is. A new agent
 * starts on 使用默认模型 too, so that it follows a later change of the
 * primary model unless the user picks one.
 */
export function formForAgent(agent: AgentEntry | null, defaultModel?: string | null): AgentForm {
  if (agent) {
    return {
      name: agent.name ?? '',
      description: agent.description ?? '',
      avatar: agent.avatar ?? '',
      model: agent.model && agent.model !== defaultModel ? agent.model : '',
      workspace: agent.workspace ?? '',
      skills: [...(agent.skills ?? [])],
    }
  }
  return { name: '', description: '', avatar: '', model: '', workspace: '', skills: [] }
}

/**
 * The models the 主模型 select offers after 使用默认模型: the available ones,
 * and the agent's own model when the list lacks it, so that it shows chosen.
 */
export function modelOptions(available: readonly string[], current: string): string[] {
  return current === '' || available.includes(current) ? [...available] : [...available, current]
}

/** Skill selection: clicking a card, with the all-skills flag. */
export function toggleSkill(state: { all: boolean; selected: string[] }, id: string): { all: boolean; selected: string[] } {
  let selected = state.all ? [] : [...state.selected]
  selected = selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id]
  if (selected.length === 0) return { all: true, selected: [] }
  return { all: false, selected }
}

/** The tags shown on a skill card: at most four. */
export function skillTags(skill: SkillItem): string[] {
  const tags = [...(skill.tags ?? [])]
  if (skill.bundled) tags.unshift('内置')
  // A disabled skill is never eligible; that alone is no missing setting.
  if (skill.eligible === false && skill.disabled !== true) tags.push('需配置')
  return tags.slice(0, 4)
}

function optional(value: string): string | undefined {
  return value === '' ? undefined : value
}

function compact(params: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(params).filter(([, v]) => v !== undefined))
}

export function createParams(form: AgentForm, allSkills: boolean): Record<string, unknown> {
  return compact({
    name: form.name.trim(),
    description: optional(form.description.trim()),
    avatar: optional(form.avatar),
    model: optional(form.model),
    workspace: optional(form.workspace.trim()),
    skills: allSkills ? [] : [...form.skills],
  })
}

/**
 * The update of an existing agent. Switching it back to all skills sends an
 * empty list, which clears its stored skills; leaving the key out would keep
 * the old restriction while the dialog shows "all skills". `loadedModel` is
 * the model the agent has as far as the form knows (as opened or last
 * saved; '' for none of its own): a model left as it was is not sent, so the
 * stored model entry stays exactly as it is, and 使用默认模型 chosen for an
 * agent with a model of its own sends null, which removes that model.
 */
export function updateParams(
  agentId: string,
  form: AgentForm,
  allSkills: boolean,
  builtin: boolean,
  loadedModel?: string,
): Record<string, unknown> {
  return compact({
    agentId,
    name: form.name.trim(),
    description: optional(form.description.trim()),
    avatar: optional(form.avatar),
    model: form.model === (loadedModel ?? '') ? undefined : form.model === '' ? null : form.model,
    workspace: builtin ? undefined : optional(form.workspace.trim()),
    skills: allSkills ? [] : [...form.skills],
  })
}

/** The skill list of the skills service; empty (and logged) when it is not there. */
export function skillsOf(result: unknown): SkillItem[] {
  if (result && typeof result === 'object' && Array.isArray((result as { skills?: unknown }).skills)) {
    return (result as { skills: SkillItem[] }).skills
  }
  return []
}

export function firstHomepage(skills: SkillItem[]): string | null {
  for (const s of skills) {
    if (s.homepage) return s.homepage
  }
  return null
}

export function isWebAddress(url: string | null | undefined): url is string {
  return typeof url === 'string' && /^https?:\/\//i.test(url)
}
