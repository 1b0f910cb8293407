// The chat's records and its calls, all sent straight through the bridge:
// the chat logs its own steps, with secrets masked, instead of the api log.
import { invoke } from '../bridge'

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

/** The stored connection settings; the token comes whole and masked. */
export interface GatewayConfigView {
  url: string
  token_masked?: string | null
  token_full?: string | null
  password?: string | null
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

/** A picked file, read into a data address, before and after it is sent. */
export interface PendingAttachment {
  id: string
  name: string
  mimeType: string
  size: number
  dataUrl: string
  type: AttachmentKind
}

/** An attachment as `send_chat_message` takes it. */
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
  /** The reply stopped before it was complete; `content` holds what had arrived. */
  interrupted?: boolean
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

export interface ChatSendArgs {
  sessionKey: string | null
  message: string
  attachments?: ChatAttachment[]
  agentId?: string
  modelId?: string
}

export interface SessionPatch {
  modelId?: string
  label?: string
}

export const getAgents = () => invoke<{ agents?: AgentSummary[]; defaultId?: string | null }>('get_agents')
export const getModels = () => invoke<{ models?: ModelListEntry[]; defaultId?: string | null }>('get_models')
export const getGatewayConfig = () => invoke<GatewayConfigView>('get_gateway_config')
export const saveGatewayConfig = (config: GatewayConnectConfig) =>
  invoke<string>('save_gateway_config', { url: config.url, token: config.token, password: config.password })
export const connectGateway = (config: GatewayConnectConfig) =>
  invoke<{ success?: boolean; error?: string }>('connect_gateway', { config: { ...config } })
export const disconnectGateway = () => invoke<null>('disconnect_gateway')
/** Whether the gateway's port answers, and whether the back end holds a connection to it. */
export const checkGatewayStatus = () => invoke<{ running?: boolean; connected?: boolean }>('check_gateway_status')
export const getSessions = () => invoke<{ sessions?: SessionSummary[] }>('get_sessions')
export const getSessionMessages = (sessionKey: string) =>
  invoke<{ messages?: ChatViewMessage[] }>('get_session_messages', { sessionKey })
export const createSession = (agentId: string | null, modelId: string | null) =>
  invoke<{ session: SessionSummary }>('create_session', { agentId, modelId })
export const deleteSession = (sessionKey: string) => invoke<null>('delete_session', { sessionKey })
export const patchSession = (sessionKey: string, patch: SessionPatch) =>
  invoke<{ session: SessionSummary }>('patch_session', { sessionKey, ...patch })
export const sendChatMessage = (args: ChatSendArgs) =>
  invoke<ChatSendResult>('send_chat_message', { ...args })
/** The back end has no such command, so this always fails; the stop button only hides the live text. */
export const abortChat = (runId: string) => invoke<never>('abort_chat', { runId })
export const optimizePrompt = (prompt: string) => invoke<{ optimized: string }>('optimize_prompt', { prompt })
