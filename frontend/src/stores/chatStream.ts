// How one "chat-event" changes the reply being streamed: the live text, the
// thinking text, and the placeholder message the reply ends up in.
import type { ChatEvent, ChatViewMessage } from '../lib/commands/chat'
import { chatLogger as log } from '../lib/logger'

export interface StreamingState {
  isStreaming: boolean
  streamText: string
  streamThinking: string
  runId: string | null
}

export const idleStreaming = (): StreamingState => ({ isStreaming: false, streamText: '', streamThinking: '', runId: null })

/** What an event may change: the store, seen from the stream's side. */
export interface StreamTarget {
  streaming: StreamingState
  isStreaming: boolean
  /** The running send's placeholder, when it is still in the open conversation. */
  placeholderOf(): ChatViewMessage | undefined
}

export const text = (v: unknown): string => (typeof v === 'string' ? v : '')

export function applyChatEvent(target: StreamTarget, payload: ChatEvent): void {
  if (payload === null || typeof payload !== 'object') return
  const state = text(payload.state)
  const content = payload.message && typeof payload.message === 'object' ? payload.message.content : undefined
  // These traces repeat the reply's text, so they stay at debug.
  log.debug('[DEBUG: REPEAT_ISSUE] 收到聊天事件', { state, content, thinking: payload.thinking })
  const placeholder = target.placeholderOf()
  const streaming = target.streaming
  switch (state) {
    case 'thinking_delta':
      streaming.streamThinking += text(payload.thinking)
      log.debug('[DEBUG: REPEAT_ISSUE] 思考内容追加', { thinking: streaming.streamThinking })
      break
    case 'delta':
      if (typeof content === 'string' && content !== '') {
        streaming.streamText += content
        streaming.isStreaming = true
        log.debug('[DEBUG: REPEAT_ISSUE] 流式内容追加', { text: streaming.streamText })
      }
      break
    case 'final':
      streaming.isStreaming = false
      streaming.streamText = ''
      streaming.runId = null
      if (payload.message && placeholder) {
        placeholder.content = text(content)
        placeholder.isStreaming = false
      }
      // Sending stays blocked until the command itself has answered.
      target.isStreaming = false
      log.debug('[DEBUG: REPEAT_ISSUE] 流式完成', { content })
      break
    case 'error':
      streaming.isStreaming = false
      if (placeholder) keepPartialReply(placeholder, streaming)
      streaming.streamText = ''
      streaming.runId = null
      target.isStreaming = false
      if (placeholder) {
        placeholder.error = { message: text(payload.errorMessage) || '未知错误', timestamp: Date.now() }
        placeholder.isStreaming = false
      }
      break
    default:
      break
  }
}

/** A reply that ends early keeps the text that arrived, marked as cut off. */
function keepPartialReply(placeholder: ChatViewMessage, streaming: StreamingState): void {
  if (placeholder.content !== '' || streaming.streamText === '') return
  placeholder.content = streaming.streamText
  placeholder.interrupted = true
}

/**
 * The send command failed. What had arrived stays, marked interrupted, and
 * the error is shown once: a gateway error already in the error panel is not
 * repeated, and only a reply with nothing to show reads "发送失败: ...".
 */
export function settleFailedSend(placeholder: ChatViewMessage, streaming: StreamingState, message: string): void {
  keepPartialReply(placeholder, streaming)
  streaming.streamText = ''
  placeholder.isStreaming = false
  if (placeholder.error) return
  if (placeholder.content === '') placeholder.content = `发送失败: ${message}`
  else placeholder.error = { message, timestamp: Date.now() }
}
