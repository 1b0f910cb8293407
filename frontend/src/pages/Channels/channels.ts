// The channel types the page knows, how a stored channel config becomes form
// texts and back, and the WhatsApp login poll.
import type { Component } from 'vue'
import { Apple, Bell, Hash, MessageCircle, MessageSquare, MessagesSquare, Slack } from 'lucide-vue-next'

import type { ChannelConfig, ChannelPluginStatus, ChannelTestResult, PluginArgs } from '../../lib/commands/channels'
export type { ChannelConfig, ChannelPluginStatus, ChannelTestResult }

/** What the result box shows, for tests, clears and the login alike. */
export interface ResultBox {
  success: boolean
  message: string
  error: string | null
}

export interface FieldOption {
  value: string
  label: string
}

export interface ChannelField {
  key: string
  label: string
  type: 'text' | 'password' | 'select'
  placeholder?: string
  required?: boolean
  options?: FieldOption[]
}

export interface ChannelSchema {
  name: string
  icon: Component
  color: string
  fields: ChannelField[]
  help: string
}

/** A drop-down field; each choice is [stored value, label]. */
function selectField(key: string, label: string, choices: [string, string][]): ChannelField {
  return { key, label, type: 'select', options: choices.map(([value, text]) => ({ value, label: text })) }
}

const DM_POLICY = selectField('dmPolicy', '私聊策略', [
  ['pairing', '配对模式'],
  ['open', '开放模式'],
  ['disabled', '禁用'],
])

const GROUP_POLICY = selectField('groupPolicy', '群组策略', [
  ['allowlist', '白名单'],
  ['open', '开放'],
  ['disabled', '禁用'],
])

const TEST_CHANNEL_ID: ChannelField = {
  key: 'testChannelId',
  label: '测试 Channel ID',
  type: 'text',
  placeholder: '用于发送测试消息的频道 ID (可选)',
}

export const channelSchemas: Record<string, ChannelSchema> = {
  telegram: {
    name: 'Telegram',
    icon: MessageCircle,
    color: 'text-blue-400',
    help: '1. 搜索 @BotFather 发送 /newbot 获取 Token  2. 搜索 @userinfobot 获取 User ID',
    fields: [
      { key: 'botToken', label: 'Bot Token', type: 'password', placeholder: '从 @BotFather 获取', required: true },
      { key: 'userId', label: 'User ID', type: 'text', placeholder: '你的 Telegram User ID', required: true },
      DM_POLICY,
      GROUP_POLICY,
    ],
  },
  discord: {
    name: 'Discord',
    icon: Hash,
    color: 'text-indigo-400',
    help: '从 Discord Developer Portal 获取，开启开发者模式可复制 Channel ID',
    fields: [
      { key: 'botToken', label: 'Bot Token', type: 'password', placeholder: 'Discord Bot Token', required: true },
      TEST_CHANNEL_ID,
      DM_POLICY,
    ],
  },
  slack: {
    name: 'Slack',
    icon: Slack,
    color: 'text-purple-400',
    help: '从 Slack API 后台获取，Channel ID 可从频道详情复制',
    fields: [
      { key: 'botToken', label: 'Bot Token', type: 'password', placeholder: 'xoxb-...', required: true },
      { key: 'appToken', label: 'App Token', type: 'password', placeholder: 'xapp-...' },
      TEST_CHANNEL_ID,
    ],
  },
  feishu: {
    name: '飞书',
    icon: MessagesSquare,
    color: 'text-blue-400',
    help: '从飞书开放平台获取凭证，Chat ID 可从群聊设置中获取',
    fields: [
      { key: 'appId', label: 'App ID', type: 'text', placeholder: '飞书应用 App ID', required: true },
      { key: 'appSecret', label: 'App Secret', type: 'password', placeholder: '飞书应用 App Secret', required: true },
      { key: 'testChatId', label: '测试 Chat ID', type: 'text', placeholder: '用于发送测试消息的群聊/用户 ID (可选)' },
      selectField('connectionMode', '连接模式', [
        ['websocket', 'WebSocket (推荐)'],
        ['webhook', 'Webhook'],
      ]),
      selectField('domain', '部署区域', [
        ['feishu', '国内 (feishu.cn)'],
        ['lark', '海外 (larksuite.com)'],
      ]),
      selectField('requireMention', '需要 @提及', [
        ['true', '是'],
        ['false', '否'],
      ]),
    ],
  },
  imessage: {
    name: 'iMessage',
    icon: Apple,
    color: 'text-green-400',
    help: '仅支持 macOS，需要授权消息访问权限',
    fields: [DM_POLICY, GROUP_POLICY],
  },
  whatsapp: {
    name: 'WhatsApp',
    icon: MessageCircle,
    color: 'text-green-400',
    help: '需要扫描二维码登录，运行: brimhold channels login --channel whatsapp',
    fields: [DM_POLICY, GROUP_POLICY],
  },
  wecom: {
    name: '企业微信',
    icon: MessageSquare,
    color: 'text-blue-400',
    help: '企业微信机器人配置，需要先安装官方插件: brimhold plugins install @wecom/wecom-brimhold-plugin',
    fields: [
      { key: 'botId', label: 'Bot ID', type: 'text', placeholder: '企业微信机器人 Bot ID', required: true },
      { key: 'secret', label: 'Secret', type: 'password', placeholder: '企业微信机器人 Secret', required: true },
      { key: 'websocketUrl', label: 'WebSocket URL', type: 'text', placeholder: 'wss://openws.work.weixin.qq.com', required: true },
    ],
  },
  qq: {
    name: 'QQ',
    icon: MessageCircle,
    color: 'text-green-400',
    help: 'QQ 机器人配置，需要先安装官方插件: brimhold plugins install @tamsel/qqbot',
    fields: [
      { key: 'appId', label: 'App ID', type: 'text', placeholder: 'QQ 机器人 App ID', required: true },
      { key: 'appSecret', label: 'App Secret', type: 'password', placeholder: 'QQ 机器人 App Secret', required: true },
      { key: 'botId', label: 'Bot ID', type: 'text', placeholder: 'QQ 机器人 Bot ID', required: true },
    ],
  },
  dingtalk: {
    name: '钉钉',
    icon: Bell,
    color: 'text-blue-400',
    help: '从钉钉开放平台获取',
    fields: [
      { key: 'appKey', label: 'App Key', type: 'text', placeholder: '钉钉应用 App Key' },
      { key: 'appSecret', label: 'App Secret', type: 'password', placeholder: '钉钉应用 App Secret' },
    ],
  },
}

export type PluginType = 'feishu' | 'wecom' | 'qq'

export interface PluginPanel {
  packageName: string
  /** Arguments of the check and install commands; feishu relies on the back end's default. */
  args: PluginArgs
  checking: string
  installed: string
  missingHeading: string
  missingLine: string
  checkFailedLog: string
}

/** What the page knows of one plug-in: its last status and what is under way. */
export interface PluginState {
  status: ChannelPluginStatus | null
  checking: boolean
  installing: boolean
}

export const pluginPanels: Record<PluginType, PluginPanel> = {
  feishu: {
    packageName: '@dorwin-vreld/feishu',
    args: {},
    checking: '正在检查飞书插件状态...',
    installed: '飞书插件已安装',
    missingHeading: '需要安装飞书插件',
    missingLine: '飞书渠道需要先安装 @dorwin-vreld/feishu 插件才能使用。',
    checkFailedLog: '检查飞书插件失败:',
  },
  wecom: {
    packageName: '@wecom/wecom-brimhold-plugin',
    args: { pluginName: '@wecom/wecom-brimhold-plugin' },
    checking: '正在检查企业微信插件状态...',
    installed: '企业微信插件已安装',
    missingHeading: '需要安装企业微信插件',
    missingLine: '企业微信渠道需要先安装 @wecom/wecom-brimhold-plugin 插件才能使用。',
    checkFailedLog: '检查企业微信插件失败:',
  },
  qq: {
    packageName: '@tamsel/qqbot',
    args: { pluginName: '@tamsel/qqbot' },
    checking: '正在检查QQ插件状态...',
    installed: 'QQ插件已安装',
    missingHeading: '需要安装QQ插件',
    missingLine: 'QQ渠道需要先安装 @tamsel/qqbot 插件才能使用。',
    checkFailedLog: '检查QQ插件失败:',
  },
}

export function isPluginType(type: string): type is PluginType {
  return Object.prototype.hasOwnProperty.call(pluginPanels, type)
}

export const NOT_INSTALLED: ChannelPluginStatus = { installed: false, version: null, plugin_name: null }

/** "<name> v<version>", the package name standing in for a missing plug-in name. */
export function pluginLine(status: ChannelPluginStatus, panel: PluginPanel): string {
  const name = status.plugin_name ?? panel.packageName
  return status.version ? `${name}  v${status.version}` : `${name} `
}

export function schemaFor(type: string): ChannelSchema | null {
  return Object.prototype.hasOwnProperty.call(channelSchemas, type) ? channelSchemas[type]! : null
}

/**
 * A channel with required fields counts as configured when one of them holds
 * a value; a channel without any goes by its enabled flag.
 */
export function isChannelConfigured(channel: ChannelConfig): boolean {
  const required = schemaFor(channel.channel_type)?.fields.filter((f) => f.required) ?? []
  if (required.length === 0) return channel.enabled
  return required.some((f) => {
    const v = channel.config[f.key]
    return v !== undefined && v !== null && v !== ''
  })
}

export function channelDisplayName(channel: ChannelConfig | undefined, id: string): string {
  if (!channel) return id
  return schemaFor(channel.channel_type)?.name ?? channel.channel_type ?? id
}

/** The text a stored value shows as in the form. */
export function valueToText(value: unknown): string {
  if (value === null || value === undefined) return ''
  if (typeof value === 'string') return value
  if (typeof value === 'boolean') return value ? 'true' : 'false'
  if (typeof value === 'number') return String(value)
  try {
    return JSON.stringify(value) ?? ''
  } catch {
    return String(value)
  }
}

export function configToForm(config: Record<string, unknown>): Record<string, string> {
  const form: Record<string, string> = {}
  for (const [key, value] of Object.entries(config)) form[key] = valueToText(value)
  return form
}

const NUMBER_TEXT = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/

/**
 * The config a save sends: only what the user changed. The back end keeps
 * every stored setting it is not sent, so a setting left as it was (of any
 * type, an empty text included) is not sent at all. A field the user emptied
 * is sent as null, which removes it. Texts "true" and "false" become
 * booleans; an edited number stays a number when the new text still is one.
 */
export function formToConfig(form: Record<string, string>, stored: Record<string, unknown>): Record<string, unknown> {
  const config: Record<string, unknown> = {}
  for (const [key, text] of Object.entries(form)) {
    const isStored = Object.prototype.hasOwnProperty.call(stored, key)
    const original = isStored ? stored[key] : undefined
    if (isStored ? text === valueToText(original) : text === '') continue
    if (text === '') config[key] = null
    else if (text === 'true') config[key] = true
    else if (text === 'false') config[key] = false
    else if (typeof original === 'number' && NUMBER_TEXT.test(text) && Number.isFinite(Number(text))) config[key] = Number(text)
    else config[key] = text
  }
  return config
}

/** What the save answers when everything it was given was stored. */
export function plainSaveAnswer(channelType: string): string {
  return `${channelType} 配置已保存`
}

/** Saving needs a channel list that loaded, and the selected channel in it. */
export function canSaveChannel(listLoaded: boolean, channels: readonly ChannelConfig[], selectedId: string | null): boolean {
  return listLoaded && selectedId !== null && channels.some((c) => c.id === selectedId)
}

export const LOGIN_POLL_MS = 3000
export const LOGIN_TIMEOUT_MS = 60000

export interface LoginPollOptions {
  /** One status check; true once the channel is linked. Failures count as "not yet". */
  probe: () => Promise<boolean>
  onSuccess: () => void
  /** Runs once when the poll ends for any reason other than `stop()`. */
  onEnd: () => void
  intervalMs?: number
  timeoutMs?: number
}

export interface LoginPoll {
  stop(): void
  readonly active: boolean
}

/**
 * Asks every few seconds whether the login went through, without waiting for
 * the previous answer, until one says yes or the time runs out. `stop()` ends
 * it silently; answers that arrive afterwards are ignored.
 */
export function startLoginPoll(options: LoginPollOptions): LoginPoll {
  let active = true
  const stop = () => {
    active = false
    clearInterval(interval)
    clearTimeout(timeout)
  }
  const interval = setInterval(() => {
    options
      .probe()
      .then((ok) => {
        if (!ok || !active) return
        stop()
        options.onSuccess()
        options.onEnd()
      })
      .catch(() => {})
  }, options.intervalMs ?? LOGIN_POLL_MS)
  const timeout = setTimeout(() => {
    if (!active) return
    stop()
    options.onEnd()
  }, options.timeoutMs ?? LOGIN_TIMEOUT_MS)
  return {
    stop,
    get active() {
      return active
    },
  }
}
