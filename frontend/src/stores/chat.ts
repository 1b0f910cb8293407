// The chat's whole state and what it does with the back end's answers. The
// store outlives the page: leaving the chat and coming back keeps the open
// conversation, the selection and the connection status.

import { defineStore } from 'pinia'
import { errorText, listen, type UnlistenFn } from '../lib/bridge'
import * as calls from '../lib/commands/chat'
import { getAiConfig } from '../lib/commands/aiConfig'
import type {
  AgentSummary,
  ChatAttachment,
  ChatEvent,
  ChatSendArgs,
  ChatViewMessage,
  GatewayConnectConfig,
  ModelListEntry,
  PendingAttachment,
  SessionPatch,
  SessionSummary,
} from '../lib/commands/chat'
import { chatLogger as log } from '../lib/logger'
import { maskUrlQuery } from '../lib/mask'
import { applyChatEvent, idleStreaming, settleFailedSend, text } from './chatStream'
import { chatUiActions, initialChatUi } from './chatUi'

export type {
  AgentSummary,
  AttachmentKind,
  ChatAttachment,
  ChatEvent,
  ChatSendResult,
  ChatViewMessage,
  GatewayConnectConfig,
  ModelListEntry,
  PendingAttachment,
  SessionSummary,
} from '../lib/commands/chat'
export type { StreamingState } from './chatStream'

export interface GatewayLinkStatus {
  connected: boolean
  error?: string
}

/** The send that is running: its events belong to this placeholder only. */
interface ActiveSend {
  token: number
  placeholderId: string
  sessionKey: string | null
}

export const DEFAULT_GATEWAY_URL = 'ws://127.0.0.1:18789'

/**
 * Where the session list comes from: never asked (not connected), being
 * asked, the gateway's answer, or a failed ask. Only an answer may be shown
 * as "no sessions".
 */
export type SessionsLoad = 'none' | 'loading' | 'done' | 'failed'

export const FALLBACK_AGENTS: readonly AgentSummary[] = [
  { id: 'default', name: '默认助手', description: '通用AI助手', isDefault: true },
]

/**
 * The full ids of the models the configured providers offer, or null when
 * they cannot be read. With no provider configured the model list still holds
 * two stand-ins that nothing serves; only this tells them apart.
 */
async function offeredModelIds(): Promise<Set<string> | null> {
  try {
    const overview = await getAiConfig()
    const ids = new Set<string>()
    for (const provider of overview?.configured_providers ?? []) {
      for (const model of provider?.models ?? []) {
        if (typeof model?.full_id === 'string') ids.add(model.full_id)
      }
    }
    return ids
  } catch (err) {
    log.warn('读取 Provider 配置失败，模型列表按原样使用', err)
    return null
  }
}

const initialGatewayConfig = (): GatewayConnectConfig => ({ url: DEFAULT_GATEWAY_URL, token: '', password: '' })

export function toChatAttachment(a: PendingAttachment): ChatAttachment {
  return { id: a.id, type: a.type || 'file', mime_type: a.mimeType, name: a.name, size: a.size, content: a.dataUrl }
}

let sendCounter = 0

/**
 * A listed session after a patch. The gateway's answer carries the model but
 * neither the title nor the counts (they come back as fallbacks), so only
 * what the patch changed is taken from it.
 */
export function mergePatchedSession(listed: SessionSummary, answer: SessionSummary, patch: SessionPatch): SessionSummary {
  return {
    ...listed,
    modelId: answer.modelId ?? patch.modelId ?? listed.modelId,
    title: patch.label ?? listed.title,
    updatedAt: answer.updatedAt || listed.updatedAt,
  }
}

export const useChatStore = defineStore('chat', {
  state: () => ({
    sessions: [] as SessionSummary[],
    currentSessionKey: null as string | null,
    messages: [] as ChatViewMessage[],
    agents: [] as AgentSummary[],
    models: [] as ModelListEntry[],
    selectedAgentId: null as string | null,
    selectedModelId: null as string | null,
    gatewayConfig: initialGatewayConfig(),
    gatewayStatus: { connected: false } as GatewayLinkStatus,
    isSending: false,
    isStreaming: false,
    ...initialChatUi(),
    inputMessage: '',
    attachments: [] as PendingAttachment[],
    isOptimizing: false,
    originalInputMessage: '',
    streaming: idleStreaming(),
    isLoadingSessions: false,
    sessionsLoad: 'none' as SessionsLoad,
    // The page is finding out whether the gateway runs, to connect to it.
    linkChecking: false,
    // The user disconnected: opening the page again does not connect by itself.
    disconnectedByUser: false,
    // Whether the gateway service runs, as last heard; null while unknown.
    serviceRunning: null as boolean | null,
    isLoadingMessages: false,
    activeSend: null as ActiveSend | null,
  }),

  getters: {
    currentSession: (s): SessionSummary | null => s.sessions.find((x) => x.key === s.currentSessionKey) ?? null,
    defaultAgent: (s): AgentSummary | null => s.agents.find((a) => a.isDefault) ?? s.agents[0] ?? null,
    defaultModel: (s): ModelListEntry | null => s.models.find((m) => m.isDefault) ?? s.models[0] ?? null,
    /** The chosen model's name; a model the list does not offer is never named. */
    selectedModelLabel: (s): string | null => s.models.find((m) => m.id === s.selectedModelId)?.name ?? null,
    hasOptimized: (s): boolean => s.originalInputMessage !== '',
    /** The running send's placeholder is part of the open conversation. */
    sendInView: (s): boolean =>
      s.activeSend !== null && s.messages.some((m) => m.id === s.activeSend!.placeholderId),
  },

  actions: {
    async loadAgents() {
      log.info('加载智能体列表...')
      try {
        const result = await calls.getAgents()
        this.agents = result?.agents ?? []
        this.selectedAgentId = result?.defaultId ?? this.defaultAgent?.id ?? null
        log.info(`成功加载 ${this.agents.length} 个智能体`)
      } catch (err) {
        log.error('加载智能体失败', err)
        this.agents = FALLBACK_AGENTS.map((a) => ({ ...a }))
        this.selectedAgentId = 'default'
      }
    },

    async loadModels() {
      log.info('加载模型列表...')
      try {
        const [result, offered] = await Promise.all([calls.getModels(), offeredModelIds()])
        const listed = result?.models ?? []
        this.models = offered ? listed.filter((m) => offered.has(m.id)) : listed
        // The configured default is chosen only when something offers it.
        const configured = result?.defaultId
        if (configured == null) this.selectedModelId = this.defaultModel?.id ?? null
        else this.selectedModelId = this.models.some((m) => m.id === configured) ? configured : null
        log.info(`成功加载 ${this.models.length} 个模型`)
      } catch (err) {
        log.error('加载模型失败', err)
        this.models = []
        this.selectedModelId = null
      }
    },

    async loadGatewayConfig() {
      log.info('加载Gateway配置...')
      try {
        const result = await calls.getGatewayConfig()
        this.gatewayConfig = {
          url: result?.url ?? DEFAULT_GATEWAY_URL,
          token: result?.token_full ?? '',
          password: result?.password ?? '',
        }
        // The address may carry credentials in its query; the token itself only ever appears masked.
        log.info(`Gateway配置已加载: ${maskUrlQuery(this.gatewayConfig.url)}, Token: ${result?.token_masked ?? '未设置'}`)
      } catch (err) {
        log.warn('加载Gateway配置失败，使用默认值', err)
        this.gatewayConfig = initialGatewayConfig()
      }
    },

    async loadSessions() {
      if (!this.gatewayStatus.connected) {
        log.info('Gateway 未连接，跳过加载会话列表')
        this.sessions = []
        this.sessionsLoad = 'none'
        return
      }
      if (this.isLoadingSessions) {
        log.info('正在加载会话列表，跳过重复调用')
        return
      }
      this.isLoadingSessions = true
      this.sessionsLoad = 'loading'
      log.info('加载会话列表...')
      try {
        const result = await calls.getSessions()
        this.sessions = result?.sessions ?? []
        this.sessionsLoad = 'done'
      } catch (err) {
        log.error('加载会话列表失败', err)
        this.sessions = []
        this.sessionsLoad = 'failed'
      } finally {
        this.isLoadingSessions = false
      }
    },

    async loadMessages(sessionKey: string) {
      if (!this.gatewayStatus.connected) {
        log.info('Gateway 未连接，跳过加载会话消息')
        this.messages = []
        this.currentSessionKey = sessionKey
        this.followSessionModel()
        return
      }
      if (this.isLoadingMessages) {
        log.info('正在加载会话消息，跳过重复调用')
        return
      }
      this.isLoadingMessages = true
      log.info('加载会话消息...', { sessionKey })
      try {
        const result = await calls.getSessionMessages(sessionKey)
        this.messages = result?.messages ?? []
        this.currentSessionKey = sessionKey
        this.followSessionModel()
      } catch (err) {
        log.error('加载会话消息失败', err)
        this.messages = []
      } finally {
        this.isLoadingMessages = false
      }
    },

    async connectGateway(): Promise<boolean> {
      log.action('连接Gateway', { url: maskUrlQuery(this.gatewayConfig.url) })
      try {
        const result = await calls.connectGateway(this.gatewayConfig)
        const status: GatewayLinkStatus = { connected: result?.success === true }
        if (result?.error != null) status.error = String(result.error)
        this.gatewayStatus = status
        if (!status.connected) return false
        this.disconnectedByUser = false
        log.info('Gateway连接成功，刷新会话列表...')
        await this.loadSessions()
        return true
      } catch (err) {
        log.error('连接Gateway失败', err)
        this.gatewayStatus = { connected: false, error: errorText(err) }
        return false
      }
    },

    /**
     * Opening the chat page: the connection settings, then the session list.
     * While not connected (and not disconnected by the user), a gateway that
     * runs is connected to, so the list shown is the gateway's answer rather
     * than an empty list nobody asked for.
     */
    async openGatewayLink() {
      this.linkChecking = true
      try {
        await this.loadGatewayConfig()
        // A link from an earlier visit may have gone with the gateway meanwhile.
        const stands = await this.checkLink()
        if (!stands && !this.disconnectedByUser && this.serviceRunning === true) {
          log.info('Gateway 正在运行，自动连接')
          await this.connectGateway()
          return
        }
        await this.loadSessions()
      } finally {
        this.linkChecking = false
      }
    },

    /**
     * The shell's latest word on the service. A gateway that stops takes the
     * link with it; one that starts running is connected to, unless the user
     * disconnected. A connection the gateway refused is not retried at every
     * poll, only when the gateway starts again.
     */
    async followService(running: boolean) {
      // The opening check is asking already; the next poll looks again.
      if (running && this.linkChecking) return
      const was = this.serviceRunning
      this.serviceRunning = running
      if (!running) {
        if (this.gatewayStatus.connected) {
          log.warn('Gateway 服务已停止，连接已断开')
          await this.dropLink()
        }
        return
      }
      if (was === true || this.gatewayStatus.connected || this.disconnectedByUser) return
      log.info('Gateway 已启动，自动连接')
      await this.connectGateway()
    },

    /** The link is closed: the page says so, and no list stands for the gateway's answer. */
    async dropLink() {
      this.gatewayStatus = { connected: false }
      await this.loadSessions()
    },

    async disconnectGateway() {
      log.action('断开Gateway连接')
      try {
        await calls.disconnectGateway()
        this.disconnectedByUser = true
        await this.dropLink()
      } catch (err) {
        log.error('断开Gateway失败', err)
      }
    },

    async saveGatewayConfig(changes: Partial<GatewayConnectConfig>) {
      const next = { ...this.gatewayConfig, ...changes }
      // An empty token field means "keep the one already configured".
      if (changes.token === '') next.token = this.gatewayConfig.token
      this.gatewayConfig = next
      try {
        await calls.saveGatewayConfig(next)
        log.info('Gateway配置已保存')
      } catch (err) {
        log.error('保存Gateway配置失败', err)
      }
    },

    async createSession(agentId?: string | null, modelId?: string | null): Promise<SessionSummary> {
      log.action('创建新会话')
      const agent = agentId ?? this.selectedAgentId
      const model = modelId ?? this.selectedModelId
      try {
        const result = await calls.createSession(agent, model)
        this.currentSessionKey = result.session.key
        this.messages = []
        await this.loadSessions()
        log.info('会话创建成功，已刷新会话列表')
        return result.session
      } catch (err) {
        log.error('创建会话失败', err)
        const now = Date.now()
        const local: SessionSummary = {
          key: `session-${now}`,
          id: `session-${now}`,
          title: '新会话',
          agentId: agent ?? 'default',
          modelId: model ?? 'default',
          createdAt: now,
          updatedAt: now,
          messageCount: 0,
        }
        this.sessions.unshift(local)
        this.currentSessionKey = local.key
        this.messages = []
        return local
      }
    },

    async deleteSession(sessionKey: string) {
      log.action('删除会话', { sessionKey })
      const wasCurrent = this.currentSessionKey === sessionKey
      this.sessions = this.sessions.filter((s) => s.key !== sessionKey)
      if (wasCurrent) {
        this.currentSessionKey = null
        this.messages = []
      }
      try {
        await calls.deleteSession(sessionKey)
        log.info('会话删除成功', { sessionKey })
        await this.loadSessions()
      } catch (err) {
        log.error('删除会话失败', err)
        await this.loadSessions()
        if (wasCurrent && !this.sessions.some((s) => s.key === sessionKey)) {
          this.currentSessionKey = null
          this.messages = []
        }
        throw err
      }
    },

    async patchSession(sessionKey: string, modelId?: string | null, label?: string | null): Promise<SessionSummary> {
      log.action('修改会话', { sessionKey, modelId, label })
      const patch: SessionPatch = {}
      if (modelId != null) patch.modelId = modelId
      if (label != null) patch.label = label
      try {
        const result = await calls.patchSession(sessionKey, patch)
        const i = this.sessions.findIndex((s) => s.key === sessionKey)
        if (i >= 0) this.sessions[i] = mergePatchedSession(this.sessions[i]!, result.session, patch)
        log.info('会话修改成功')
        return result.session
      } catch (err) {
        log.error('修改会话失败', err)
        throw err
      }
    },

    async sendMessage(message: string, attachments?: PendingAttachment[]) {
      const files = attachments ?? []
      if (message.trim() === '' && files.length === 0) return
      // One send at a time: events carry nothing that tells two replies apart.
      if (this.isSending) {
        log.warn('上一条消息仍在回复中，请稍候')
        return
      }
      const now = Date.now()
      const user: ChatViewMessage = { id: `msg-${now}`, role: 'user', content: message.trim(), timestamp: now }
      if (files.length) user.attachments = files
      this.messages.push(user)
      this.inputMessage = ''
      this.attachments = []
      this.isSending = true
      this.isStreaming = true
      const placeholderId = `msg-${now}-assistant`
      this.messages.push({ id: placeholderId, role: 'assistant', content: '', timestamp: now, isStreaming: true })
      this.streaming = { isStreaming: true, streamText: '', streamThinking: '', runId: `run-${now}` }
      const token = ++sendCounter
      this.activeSend = { token, placeholderId, sessionKey: this.currentSessionKey }

      log.debug('[DEBUG: REPEAT_ISSUE] 开始发送消息', { placeholderId, sessionKey: this.currentSessionKey })
      log.info('发送消息', { content: message.slice(0, 50), attachments: files.length })

      let unlisten: UnlistenFn | null = null
      try {
        unlisten = await listen<ChatEvent>('chat-event', (event) => {
          if (this.activeSend?.token === token) this.applyChatEvent(event.payload)
        })
      } catch (err) {
        // Without events the reply still arrives whole with the command's answer.
        log.warn('订阅聊天事件失败', err)
      }

      const args: ChatSendArgs = { sessionKey: this.currentSessionKey, message }
      let failed = false
      if (files.length) args.attachments = files.map(toChatAttachment)
      if (this.selectedAgentId != null) args.agentId = this.selectedAgentId
      if (this.selectedModelId != null) args.modelId = this.selectedModelId

      try {
        const result = await calls.sendChatMessage(args)
        const placeholder = this.placeholderOf(token)
        if (placeholder?.isStreaming) {
          placeholder.content = text(result?.content)
          placeholder.isStreaming = false
        }
        log.debug('[DEBUG: REPEAT_ISSUE] 消息发送完成', { content: result?.content })
      } catch (err) {
        log.error('发送消息失败', err)
        failed = true
        const placeholder = this.placeholderOf(token)
        if (placeholder) settleFailedSend(placeholder, this.streaming, errorText(err))
      } finally {
        unlisten?.()
        if (this.activeSend?.token === token) this.activeSend = null
        this.isSending = false
        this.isStreaming = false
        this.streaming.isStreaming = false
        this.streaming.runId = null
      }
      // A send fails most often because the gateway went away.
      if (failed && this.gatewayStatus.connected && !(await this.checkLink())) await this.loadSessions()
    },

    /**
     * Asks the back end whether the link still stands (settings held and the
     * gateway listening) and answers that; a link that no longer stands is
     * shown as closed. A status that cannot be read changes nothing.
     */
    async checkLink(): Promise<boolean> {
      let status: { running?: boolean; connected?: boolean } | null
      try {
        status = await calls.checkGatewayStatus()
      } catch (err) {
        log.warn('检查Gateway状态失败', err)
        return this.gatewayStatus.connected
      }
      this.serviceRunning = status?.running === true
      if (status?.connected === true || !this.gatewayStatus.connected) return this.gatewayStatus.connected
      log.warn('Gateway 连接已断开')
      this.gatewayStatus = { connected: false }
      return false
    },

    /** The running send's placeholder, when it is still in the open conversation. */
    placeholderOf(token?: number): ChatViewMessage | undefined {
      const send = this.activeSend
      if (!send || (token !== undefined && send.token !== token)) return undefined
      return this.messages.find((m) => m.id === send.placeholderId)
    },

    /** Applies one "chat-event" to the running send; without one it is dropped. */
    handleChatEvent(payload: ChatEvent) {
      if (!this.activeSend) {
        log.debug('没有进行中的发送，忽略聊天事件', { state: payload?.state })
        return
      }
      this.applyChatEvent(payload)
    },

    applyChatEvent(payload: ChatEvent) {
      applyChatEvent(this, payload)
    },

    /**
     * The back end cannot stop a reply, so this only hides the live text; the
     * send keeps running, its next piece shows the reply again, and no new
     * send can start before it has answered. The run counts as stopped, so a
     * second Stop asks nothing.
     */
    async stopStreaming() {
      const runId = this.streaming.runId
      if (!runId || !this.activeSend) return
      try {
        await calls.abortChat(runId)
        log.info('已停止流式响应')
      } catch (err) {
        log.error('停止流式响应失败', err)
      }
      this.streaming.isStreaming = false
      this.streaming.runId = null
      this.isStreaming = false
    },

    async optimizePrompt(): Promise<boolean> {
      if (this.inputMessage.trim() === '' || this.isOptimizing) return false
      log.action('优化提示词')
      this.isOptimizing = true
      this.originalInputMessage = this.inputMessage
      try {
        const result = await calls.optimizePrompt(this.inputMessage)
        this.inputMessage = text(result?.optimized)
        log.info('提示词优化完成')
        return true
      } catch (err) {
        log.error('提示词优化失败', err)
        this.originalInputMessage = ''
        return false
      } finally {
        this.isOptimizing = false
      }
    },

    revertPrompt() {
      if (this.originalInputMessage === '') return
      this.inputMessage = this.originalInputMessage
      this.originalInputMessage = ''
      log.info('已撤回优化内容')
    },

    clearOptimization() {
      this.originalInputMessage = ''
      this.isOptimizing = false
    },

    addAttachment(attachment: PendingAttachment) {
      this.attachments.push(attachment)
    },

    removeAttachment(id: string) {
      this.attachments = this.attachments.filter((a) => a.id !== id)
    },

    setAgent(agentId: string) {
      this.selectedAgentId = agentId
      log.info('切换智能体', { agentId })
      const model = this.agents.find((a) => a.id === agentId)?.model
      if (!model) return
      if (this.models.some((m) => m.id === model)) {
        this.selectedModelId = model
        log.info('智能体模型已自动设置', { modelId: model })
      } else {
        log.warn('智能体配置的模型不在可用列表中', { modelId: model })
      }
    },

    /**
     * The open session answers with its own model whatever the header says,
     * so the header and the next send follow it. A session made offline
     * without a model holds the placeholder "default", which names none.
     */
    followSessionModel() {
      const model = this.currentSession?.modelId
      if (!model || model === 'default') return
      this.selectedModelId = model
      log.info('已切换到会话的模型', { modelId: model })
    },

    setModel(modelId: string) {
      this.selectedModelId = modelId
      log.info('切换模型', { modelId })
    },

    ...chatUiActions,
  },
})

export type ChatStore = ReturnType<typeof useChatStore>
