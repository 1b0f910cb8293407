// The chat's whole state and every back-end call the chat page makes. The
// store outlives the page: leaving the chat and coming back keeps the open
// conversation, the selection and the connection status.

import { defineStore } from 'pinia'
import { errorText, invoke, listen, type UnlistenFn } from '../lib/bridge'
import { chatLogger as log } from '../lib/logger'
import { maskUrlQuery } from '../lib/mask'

export interface AgentSummary {
  id: string
  name: string
  description?: string
  avatar?: string
  isDefault: boolean
  model?: string
}

export interface ModelListEntry {
  id: string
  name: string
  provider: string
  isDefault: boolean
}

export interface GatewayConnectConfig {
  url: string
  token: string
  password: string
}

export interface GatewayLinkStatus {
  connected: boolean
  error?: string
}

export interface SessionSummary {
  key: string
  id: string
  title: string
  agentId: string | null
  modelId: string | null
  createdAt: number
  updatedAt: number
  messageCount: number
}

export type AttachmentKind = 'image' | 'video' | 'audio' | 'file'

export interface PendingAttachment {
  id: string
  name: string
  mimeType: string
  size: number
  dataUrl: string
  type: AttachmentKind
}

export interface ChatAttachment {
  id: string
  type: string
  mime_type: string
  name: string
  size: number
  content: string
}

export interface ChatViewMessage {
  id: string
  role: string
  content: string
  timestamp: number
  attachments?: PendingAttachment[]
  isStreaming?: boolean
  error?: { message: string; timestamp: number }
}

export interface StreamingState {
  isStreaming: boolean
  streamText: string
  streamThinking: string
  runId: string | null
}

/** The payload of "chat-event". */
export interface ChatEvent {
  state?: unknown
  message?: { content?: unknown } | null
  thinking?: unknown
  errorMessage?: unknown
}

export interface ChatSendResult {
  content: string
  runId: string
  status: string
}

/** The send that is running: its events belong to this placeholder only. */
interface ActiveSend {
  token: number
  placeholderId: string
  sessionKey: string | null
}

export const DEFAULT_GATEWAY_URL = 'ws://127.0.0.1:18789'

export const FALLBACK_AGENTS: readonly AgentSummary[] = [
  { id: 'default', name: '默认助手', description: '通用AI助手', isDefault: true },
]

export const FALLBACK_MODELS: readonly ModelListEntry[] = [
  { id: 'anthropic/claude-sonnet-4-5-20250929', name: 'Claude Sonnet 4.5', provider: 'anthropic', isDefault: true },
  { id: 'openai/gpt-4o', name: 'GPT-4o', provider: 'openai', isDefault: false },
]

const initialGatewayConfig = (): GatewayConnectConfig => ({ url: DEFAULT_GATEWAY_URL, token: '', password: '' })

const idleStreaming = (): StreamingState => ({ isStreaming: false, streamText: '', streamThinking: '', runId: null })

export function toChatAttachment(a: PendingAttachment): ChatAttachment {
  return { id: a.id, type: a.type || 'file', mime_type: a.mimeType, name: a.name, size: a.size, content: a.dataUrl }
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '')

let sendCounter = 0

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
    historyPanelCollapsed: false,
    gatewayConfigVisible: false,
    inputMessage: '',
    attachments: [] as PendingAttachment[],
    showReasoning: true,
    isOptimizing: false,
    originalInputMessage: '',
    streaming: idleStreaming(),
    isLoadingSessions: false,
    isLoadingMessages: false,
    activeSend: null as ActiveSend | null,
  }),

  getters: {
    currentSession: (s): SessionSummary | null => s.sessions.find((x) => x.key === s.currentSessionKey) ?? null,
    defaultAgent: (s): AgentSummary | null => s.agents.find((a) => a.isDefault) ?? s.agents[0] ?? null,
    defaultModel: (s): ModelListEntry | null => s.models.find((m) => m.isDefault) ?? s.models[0] ?? null,
    hasOptimized: (s): boolean => s.originalInputMessage !== '',
    /** The running send's placeholder is part of the open conversation. */
    sendInView: (s): boolean =>
      s.activeSend !== null && s.messages.some((m) => m.id === s.activeSend!.placeholderId),
  },

  actions: {
    async loadAgents() {
      log.info('加载智能体列表...')
      try {
        const result = await invoke<{ agents?: AgentSummary[]; defaultId?: string | null }>('get_agents')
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
        const result = await invoke<{ models?: ModelListEntry[]; defaultId?: string | null }>('get_models')
        this.models = result?.models ?? []
        this.selectedModelId = result?.defaultId ?? this.defaultModel?.id ?? null
        log.info(`成功加载 ${this.models.length} 个模型`)
      } catch (err) {
        log.error('加载模型失败', err)
        this.models = FALLBACK_MODELS.map((m) => ({ ...m }))
        this.selectedModelId = FALLBACK_MODELS[0]!.id
      }
    },

    async loadGatewayConfig() {
      log.info('加载Gateway配置...')
      try {
        const result = await invoke<{
          url: string
          token_masked?: string | null
          token_full?: string | null
          password?: string | null
        }>('get_gateway_config')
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
        return
      }
      if (this.isLoadingSessions) {
        log.info('正在加载会话列表，跳过重复调用')
        return
      }
      this.isLoadingSessions = true
      log.info('加载会话列表...')
      try {
        const result = await invoke<{ sessions?: SessionSummary[] }>('get_sessions')
        this.sessions = result?.sessions ?? []
      } catch (err) {
        log.error('加载会话列表失败', err)
        this.sessions = []
      } finally {
        this.isLoadingSessions = false
      }
    },

    async loadMessages(sessionKey: string) {
      if (!this.gatewayStatus.connected) {
        log.info('Gateway 未连接，跳过加载会话消息')
        this.messages = []
        this.currentSessionKey = sessionKey
        return
      }
      if (this.isLoadingMessages) {
        log.info('正在加载会话消息，跳过重复调用')
        return
      }
      this.isLoadingMessages = true
      log.info('加载会话消息...', { sessionKey })
      try {
        const result = await invoke<{ messages?: ChatViewMessage[] }>('get_session_messages', { sessionKey })
        this.messages = result?.messages ?? []
        this.currentSessionKey = sessionKey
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
        const result = await invoke<{ success?: boolean; error?: string }>('connect_gateway', {
          config: { ...this.gatewayConfig },
        })
        const status: GatewayLinkStatus = { connected: result?.success === true }
        if (result?.error != null) status.error = String(result.error)
        this.gatewayStatus = status
        if (!status.connected) return false
        log.info('Gateway连接成功，刷新会话列表...')
        await this.loadSessions()
        return true
      } catch (err) {
        log.error('连接Gateway失败', err)
        this.gatewayStatus = { connected: false, error: errorText(err) }
        return false
      }
    },

    async disconnectGateway() {
      log.action('断开Gateway连接')
      try {
        await invoke('disconnect_gateway')
        this.gatewayStatus = { connected: false }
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
        await invoke('save_gateway_config', { url: next.url, token: next.token, password: next.password })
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
        const result = await invoke<{ session: SessionSummary }>('create_session', { agentId: agent, modelId: model })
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
        await invoke('delete_session', { sessionKey })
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
      const args: Record<string, unknown> = { sessionKey }
      if (modelId != null) args.modelId = modelId
      if (label != null) args.label = label
      try {
        const result = await invoke<{ session: SessionSummary }>('patch_session', args)
        const i = this.sessions.findIndex((s) => s.key === sessionKey)
        if (i >= 0) this.sessions[i] = result.session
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

      const args: Record<string, unknown> = { sessionKey: this.currentSessionKey, message }
      if (files.length) args.attachments = files.map(toChatAttachment)
      if (this.selectedAgentId != null) args.agentId = this.selectedAgentId
      if (this.selectedModelId != null) args.modelId = this.selectedModelId

      try {
        const result = await invoke<ChatSendResult>('send_chat_message', args)
        const placeholder = this.placeholderOf(token)
        if (placeholder?.isStreaming) {
          placeholder.content = text(result?.content)
          placeholder.isStreaming = false
        }
        log.debug('[DEBUG: REPEAT_ISSUE] 消息发送完成', { content: result?.content })
      } catch (err) {
        log.error('发送消息失败', err)
        const placeholder = this.placeholderOf(token)
        if (placeholder) {
          placeholder.content = `发送失败: ${errorText(err)}`
          placeholder.isStreaming = false
        }
      } finally {
        unlisten?.()
        if (this.activeSend?.token === token) this.activeSend = null
        this.isSending = false
        this.isStreaming = false
        this.streaming.isStreaming = false
        this.streaming.runId = null
      }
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
      if (payload === null || typeof payload !== 'object') return
      const state = text(payload.state)
      const content = payload.message && typeof payload.message === 'object' ? payload.message.content : undefined
      // These traces repeat the reply's text, so they stay at debug.
      log.debug('[DEBUG: REPEAT_ISSUE] 收到聊天事件', { state, content, thinking: payload.thinking })
      const placeholder = this.placeholderOf()
      switch (state) {
        case 'thinking_delta':
          this.streaming.streamThinking += text(payload.thinking)
          log.debug('[DEBUG: REPEAT_ISSUE] 思考内容追加', { thinking: this.streaming.streamThinking })
          break
        case 'delta':
          if (typeof content === 'string' && content !== '') {
            this.streaming.streamText += content
            this.streaming.isStreaming = true
            log.debug('[DEBUG: REPEAT_ISSUE] 流式内容追加', { text: this.streaming.streamText })
          }
          break
        case 'final':
          this.streaming.isStreaming = false
          this.streaming.streamText = ''
          this.streaming.runId = null
          if (payload.message && placeholder) {
            placeholder.content = text(content)
            placeholder.isStreaming = false
          }
          // Sending stays blocked until the command itself has answered.
          this.isStreaming = false
          log.debug('[DEBUG: REPEAT_ISSUE] 流式完成', { content })
          break
        case 'error':
          this.streaming.isStreaming = false
          this.streaming.streamText = ''
          this.streaming.runId = null
          this.isStreaming = false
          if (placeholder) {
            placeholder.error = { message: text(payload.errorMessage) || '未知错误', timestamp: Date.now() }
            placeholder.isStreaming = false
          }
          break
        default:
          break
      }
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
        await invoke('abort_chat', { runId })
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
        const result = await invoke<{ optimized: string }>('optimize_prompt', { prompt: this.inputMessage })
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

    setModel(modelId: string) {
      this.selectedModelId = modelId
      log.info('切换模型', { modelId })
    },

    toggleReasoning() {
      this.showReasoning = !this.showReasoning
      log.info('切换推理显示', { showReasoning: this.showReasoning })
    },

    toggleHistoryPanel() {
      this.historyPanelCollapsed = !this.historyPanelCollapsed
    },

    toggleGatewayConfig() {
      this.gatewayConfigVisible = !this.gatewayConfigVisible
    },
  },
})

export type ChatStore = ReturnType<typeof useChatStore>
