import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises } from '@vue/test-utils'
import { toChatAttachment, useChatStore, type ChatEvent, type PendingAttachment } from './chat'
import { installFakeBridge, reject, type FakeBridge } from '../test/fakeBridge'
import { pending } from '../test/pending'
import { logStore } from '../lib/logger'

const ATTACHMENT: PendingAttachment = {
  id: 'att-1-abc',
  name: 'cat.png',
  mimeType: 'image/png',
  size: 3,
  dataUrl: 'data:image/png;base64,AAAA',
  type: 'image',
}

let fake: FakeBridge

beforeEach(() => {
  setActivePinia(createPinia())
  logStore.clear()
  fake = installFakeBridge()
})

afterEach(() => fake.uninstall())

/** A store with one send started and its command held open. */
async function startSend(text = 'hello', attachments?: PendingAttachment[]) {
  const store = useChatStore()
  const reply = pending<unknown>()
  fake.answers.send_chat_message = () => reply.promise
  const done = store.sendMessage(text, attachments)
  await flushPromises()
  return { store, reply, done }
}

const placeholderOf = (store: ReturnType<typeof useChatStore>) => store.messages[store.messages.length - 1]!

describe('chat events applied to the running send', () => {
  interface Case {
    name: string
    events: ChatEvent[]
    streamText: string
    streamThinking: string
    live: boolean
    content: string
    streamingMsg: boolean
    error?: string
    interrupted?: boolean
  }
  const cases: Case[] = [
    {
      name: 'deltas append and show the live reply',
      events: [{ state: 'delta', message: { content: 'Hel' } }, { state: 'delta', message: { content: 'lo' } }],
      streamText: 'Hello', streamThinking: '', live: true, content: '', streamingMsg: true,
    },
    {
      name: 'an empty or missing delta changes nothing',
      events: [{ state: 'delta', message: { content: '' } }, { state: 'delta' }, { state: 'delta', message: { content: 5 } }],
      streamText: '', streamThinking: '', live: true, content: '', streamingMsg: true,
    },
    {
      name: 'thinking accumulates, absent thinking adds nothing',
      events: [{ state: 'thinking_delta', thinking: 'a' }, { state: 'thinking_delta' }, { state: 'thinking_delta', thinking: 'b' }],
      streamText: '', streamThinking: 'ab', live: true, content: '', streamingMsg: true,
    },
    {
      name: 'final fills the placeholder, keeps the reasoning until the next send',
      events: [{ state: 'thinking_delta', thinking: 't' }, { state: 'delta', message: { content: 'A' } }, { state: 'final', message: { content: 'AB' } }],
      streamText: '', streamThinking: 't', live: false, content: 'AB', streamingMsg: false,
    },
    {
      name: 'final without message ends streaming but leaves the placeholder text',
      events: [{ state: 'delta', message: { content: 'A' } }, { state: 'final' }],
      streamText: '', streamThinking: '', live: false, content: '', streamingMsg: true,
    },
    {
      name: 'error goes to the error panel, the text so far stays in the reply',
      events: [{ state: 'delta', message: { content: 'A' } }, { state: 'error', errorMessage: 'quota' }],
      streamText: '', streamThinking: '', live: false, content: 'A', streamingMsg: false, error: 'quota', interrupted: true,
    },
    {
      name: 'error without text says unknown',
      events: [{ state: 'error', errorMessage: '' }],
      streamText: '', streamThinking: '', live: false, content: '', streamingMsg: false, error: '未知错误',
    },
    {
      name: 'unknown states and non-objects are ignored',
      events: [{ state: 'aborted' }, { state: 'tool_call' }, null as unknown as ChatEvent, 'x' as unknown as ChatEvent],
      streamText: '', streamThinking: '', live: true, content: '', streamingMsg: true,
    },
  ]

  it.each(cases)('$name', async (c) => {
    const { store, reply, done } = await startSend()
    for (const e of c.events) fake.emit('chat-event', e)
    expect(store.streaming.streamText).toBe(c.streamText)
    expect(store.streaming.streamThinking).toBe(c.streamThinking)
    expect(store.streaming.isStreaming).toBe(c.live)
    const ph = placeholderOf(store)
    expect(ph.role).toBe('assistant')
    expect(ph.content).toBe(c.content)
    expect(ph.isStreaming ?? false).toBe(c.streamingMsg)
    expect(ph.error?.message).toBe(c.error)
    expect(ph.interrupted ?? false).toBe(c.interrupted ?? false)
    // Whatever the events say, sending stays blocked until the command answers.
    expect(store.isSending).toBe(true)
    reply.resolve({ content: 'whole', runId: 'r', status: 'completed' })
    await done
    expect(store.isSending).toBe(false)
  })

  it('handleChatEvent without a running send changes nothing', () => {
    const store = useChatStore()
    store.messages.push({ id: 'm', role: 'assistant', content: 'old', timestamp: 1, isStreaming: true })
    store.handleChatEvent({ state: 'final', message: { content: 'new' } })
    store.handleChatEvent({ state: 'delta', message: { content: 'x' } })
    expect(store.messages[0]!.content).toBe('old')
    expect(store.streaming.streamText).toBe('')
  })
})

describe('the send lifecycle', () => {
  it('subscribes before the command, sends the arguments, unsubscribes after the answer', async () => {
    const store = useChatStore()
    store.currentSessionKey = 'agent:main:s1'
    store.selectedAgentId = 'main'
    store.selectedModelId = 'openai/gpt-4o'
    let listenersAtCall = -1
    fake.answers.send_chat_message = () => {
      listenersAtCall = fake.listenerCount('chat-event')
      return { content: 'hi there', runId: 'r1', status: 'completed' }
    }
    store.inputMessage = '  hi  '
    store.attachments = [ATTACHMENT]
    await store.sendMessage('  hi  ', [ATTACHMENT])

    expect(listenersAtCall).toBe(1)
    expect(fake.listenerCount('chat-event')).toBe(0)
    const call = fake.calls.find((c) => c.cmd === 'send_chat_message')!
    expect(call.args).toEqual({
      sessionKey: 'agent:main:s1',
      message: '  hi  ',
      attachments: [{ id: 'att-1-abc', type: 'image', mime_type: 'image/png', name: 'cat.png', size: 3, content: 'data:image/png;base64,AAAA' }],
      agentId: 'main',
      modelId: 'openai/gpt-4o',
    })
    const [user, reply] = store.messages
    expect(user).toMatchObject({ role: 'user', content: 'hi', attachments: [ATTACHMENT] })
    expect(reply).toMatchObject({ role: 'assistant', content: 'hi there', isStreaming: false })
    expect(store.inputMessage).toBe('')
    expect(store.attachments).toEqual([])
    expect(store.isSending).toBe(false)
    expect(store.isStreaming).toBe(false)
    expect(store.streaming.isStreaming).toBe(false)
  })

  it('no session sends null and leaves attachments out', async () => {
    const store = useChatStore()
    fake.answers.send_chat_message = { content: '', runId: 'r', status: 'completed' }
    await store.sendMessage('x')
    const args = fake.calls.find((c) => c.cmd === 'send_chat_message')!.args!
    expect(args.sessionKey).toBeNull()
    expect('attachments' in args).toBe(false)
  })

  const nothingCases: [string, PendingAttachment[] | undefined][] = [
    ['', undefined],
    ['   \n', []],
  ]
  it.each(nothingCases)('blank text %j without attachments sends nothing', async (text, files) => {
    const store = useChatStore()
    await store.sendMessage(text, files)
    expect(store.messages).toEqual([])
    expect(fake.calls).toEqual([])
  })

  it('blank text with an attachment is sent', async () => {
    const store = useChatStore()
    fake.answers.send_chat_message = { content: 'ok', runId: 'r', status: 'completed' }
    await store.sendMessage('  ', [ATTACHMENT])
    expect(fake.calls.map((c) => c.cmd)).toEqual(['send_chat_message'])
    expect(store.messages[0]!.content).toBe('')
  })

  it('a failed send shows the error as the reply text', async () => {
    const store = useChatStore()
    fake.answers.send_chat_message = reject('Gateway 服务未运行，请先启动服务')
    await store.sendMessage('x')
    expect(placeholderOf(store)).toMatchObject({ content: '发送失败: Gateway 服务未运行，请先启动服务', isStreaming: false })
    expect(fake.listenerCount('chat-event')).toBe(0)
    expect(store.isSending).toBe(false)
  })

  // A reply cut off keeps what arrived, marked interrupted, with its error shown once.
  const cutCases: { name: string; events: ChatEvent[]; failure: string; content: string; interrupted: boolean }[] = [
    {
      name: 'a gateway error after two pieces, then the failed command',
      events: [{ state: 'delta', message: { content: 'Hel' } }, { state: 'delta', message: { content: 'lo' } }, { state: 'error', errorMessage: '聊天失败' }],
      failure: '聊天失败', content: 'Hello', interrupted: true,
    },
    {
      name: 'a gateway error before any text',
      events: [{ state: 'error', errorMessage: '聊天失败' }],
      failure: '聊天失败', content: '', interrupted: false,
    },
    {
      name: 'the link closing after two pieces',
      events: [{ state: 'delta', message: { content: 'Hel' } }, { state: 'delta', message: { content: 'lo' } }],
      failure: 'WebSocket 连接已关闭', content: 'Hello', interrupted: true,
    },
    {
      name: 'the link closing after a Stop',
      events: [{ state: 'delta', message: { content: 'Hel' } }, { state: 'stop' as never }, { state: 'delta', message: { content: 'lo' } }],
      failure: 'WebSocket 连接已关闭', content: 'Hello', interrupted: true,
    },
  ]
  it.each(cutCases)('a reply cut off: $name', async ({ events, failure, content, interrupted }) => {
    const { store, reply, done } = await startSend()
    for (const e of events) {
      if (e.state === 'stop') await store.stopStreaming()
      else fake.emit('chat-event', e)
    }
    reply.reject(failure)
    await done
    const ph = placeholderOf(store)
    expect(ph).toMatchObject({ content, isStreaming: false, error: { message: failure } })
    expect(ph.interrupted ?? false).toBe(interrupted)
    expect(store.streaming).toMatchObject({ isStreaming: false, streamText: '' })
    expect(store.isSending).toBe(false)
  })

  // The dot follows the link: after a failed send the store asks whether the gateway is still there.
  const linkCases: { name: string; status: unknown; connected: boolean }[] = [
    { name: 'a gateway that stopped', status: { running: false, connected: false }, connected: false },
    { name: 'settings the back end no longer holds', status: { running: true, connected: false }, connected: false },
    { name: 'a gateway still there', status: { running: true, connected: true }, connected: true },
    { name: 'a status nobody could read', status: reject('no status'), connected: true },
  ]
  it.each(linkCases)('after a failed send the link is checked: $name', async ({ status, connected }) => {
    const { store, reply, done } = await startSend()
    store.gatewayStatus = { connected: true }
    fake.answers.check_gateway_status = status
    fake.emit('chat-event', { state: 'delta', message: { content: 'A' } })
    reply.reject('WebSocket 连接已关闭')
    await done
    await flushPromises()
    expect(store.gatewayStatus.connected).toBe(connected)
  })

  it('a second send while the first runs is refused and nothing mixes', async () => {
    const { store, reply, done } = await startSend('first')
    await store.sendMessage('second')
    expect(fake.calls.filter((c) => c.cmd === 'send_chat_message')).toHaveLength(1)
    expect(store.messages.map((m) => m.content)).toEqual(['first', ''])
    fake.emit('chat-event', { state: 'final', message: { content: 'reply 1' } })
    reply.resolve({ content: 'reply 1', runId: 'r', status: 'completed' })
    await done
    expect(store.messages.map((m) => m.content)).toEqual(['first', 'reply 1'])
  })

  it('Stop only hides the live reply: the send stays blocking and later pieces show again', async () => {
    const { store, reply, done } = await startSend()
    fake.emit('chat-event', { state: 'delta', message: { content: 'A' } })
    await store.stopStreaming()
    expect(fake.calls.find((c) => c.cmd === 'abort_chat')?.args).toEqual({ runId: expect.stringMatching(/^run-\d+$/) })
    expect(store.streaming).toMatchObject({ isStreaming: false, runId: null })
    expect(store.isStreaming).toBe(false)
    expect(store.isSending).toBe(true)
    expect(fake.listenerCount('chat-event')).toBe(1)
    await store.stopStreaming()
    expect(fake.calls.filter((c) => c.cmd === 'abort_chat')).toHaveLength(1)

    fake.emit('chat-event', { state: 'delta', message: { content: 'B' } })
    expect(store.streaming).toMatchObject({ isStreaming: true, streamText: 'AB' })
    fake.emit('chat-event', { state: 'final', message: { content: 'AB' } })
    reply.resolve({ content: 'AB', runId: 'r', status: 'completed' })
    await done
    expect(placeholderOf(store).content).toBe('AB')
    expect(store.isSending).toBe(false)
  })

  it('Stop with no send running calls nothing', async () => {
    const store = useChatStore()
    await store.stopStreaming()
    expect(fake.calls).toEqual([])
  })

  it('events of a send never land in another conversation opened meanwhile', async () => {
    const { store, reply, done } = await startSend('in A')
    store.gatewayStatus = { connected: true }
    fake.answers.get_session_messages = { messages: [{ id: 'b1', role: 'assistant', content: 'B history', timestamp: 1, isStreaming: true }] }
    await store.loadMessages('session-B')
    expect(store.sendInView).toBe(false)
    fake.emit('chat-event', { state: 'delta', message: { content: 'x' } })
    fake.emit('chat-event', { state: 'final', message: { content: 'reply for A' } })
    reply.resolve({ content: 'reply for A', runId: 'r', status: 'completed' })
    await done
    expect(store.messages).toEqual([{ id: 'b1', role: 'assistant', content: 'B history', timestamp: 1, isStreaming: true }])
  })

  it('the next send starts with empty reasoning and a new run id', async () => {
    const first = await startSend('one')
    fake.emit('chat-event', { state: 'thinking_delta', thinking: 'hmm' })
    first.reply.resolve({ content: 'r', runId: 'r', status: 'completed' })
    await first.done
    expect(first.store.streaming.streamThinking).toBe('hmm')
    const second = await startSend('two')
    expect(second.store.streaming).toMatchObject({ isStreaming: true, streamText: '', streamThinking: '' })
    expect(second.store.streaming.runId).toMatch(/^run-\d+$/)
    second.reply.resolve({ content: 'r', runId: 'r', status: 'completed' })
    await second.done
  })

  it('traces that repeat the reply text are written at debug only', async () => {
    const { reply, done } = await startSend()
    fake.emit('chat-event', { state: 'delta', message: { content: 'SECRET-REPLY' } })
    fake.emit('chat-event', { state: 'final', message: { content: 'SECRET-REPLY' } })
    reply.resolve({ content: 'SECRET-REPLY', runId: 'r', status: 'completed' })
    await done
    const repeating = logStore.getAll().filter((e) => JSON.stringify(e.args).includes('SECRET-REPLY') || e.message.includes('REPEAT_ISSUE'))
    expect(repeating.length).toBeGreaterThan(0)
    expect(repeating.every((e) => e.level === 'debug')).toBe(true)
  })
})

describe('lists, sessions and the gateway', () => {
  it('agents fall back to the built-in agent and models to none when loading fails', async () => {
    const store = useChatStore()
    await Promise.all([store.loadAgents(), store.loadModels()])
    expect(store.agents).toEqual([{ id: 'default', name: '默认助手', description: '通用AI助手', isDefault: true }])
    expect(store.selectedAgentId).toBe('default')
    // A list nobody could read offers no model, so none is named.
    expect(store.models).toEqual([])
    expect(store.selectedModelId).toBeNull()
    expect(store.selectedModelLabel).toBeNull()
  })

  // The models offered are those of the configured providers: with none
  // configured the back end still lists two stand-ins, which nothing serves.
  const STAND_INS = {
    models: [
      { id: 'anthropic/claude-sonnet-4-5-20250929', name: 'Claude Sonnet 4.5', provider: 'anthropic', isDefault: true },
      { id: 'openai/gpt-4o', name: 'GPT-4o', provider: 'openai', isDefault: false },
    ],
    defaultId: 'anthropic/claude-sonnet-4-5-20250929',
  }
  const provider = (name: string, ids: string[]) => ({
    name, base_url: 'https://x', api_key_masked: '', has_api_key: true,
    models: ids.map((id) => ({ full_id: `${name}/${id}`, id, name: id, api_type: null, context_window: null, max_tokens: null, is_primary: false })),
  })
  const LOCAL = {
    models: [
      { id: 'local/qwen3', name: 'Qwen3', provider: 'local', isDefault: false },
      { id: 'openai/gpt-4.1', name: 'GPT-4.1', provider: 'openai', isDefault: false },
    ],
  }
  const modelCases: { name: string; models: unknown; ai: unknown; listed: string[]; selected: string | null; label: string | null }[] = [
    {
      name: 'an empty machine offers none and names none',
      models: STAND_INS, ai: { primary_model: null, configured_providers: [], available_models: [] },
      listed: [], selected: null, label: null,
    },
    {
      name: 'the configured default when a provider offers it',
      models: { ...LOCAL, defaultId: 'openai/gpt-4.1' }, ai: { primary_model: 'openai/gpt-4.1', configured_providers: [provider('local', ['qwen3']), provider('openai', ['gpt-4.1'])], available_models: [] },
      listed: ['local/qwen3', 'openai/gpt-4.1'], selected: 'openai/gpt-4.1', label: 'GPT-4.1',
    },
    {
      name: 'a configured default no provider offers is not named',
      models: { ...LOCAL, defaultId: 'gone/model' }, ai: { primary_model: 'gone/model', configured_providers: [provider('local', ['qwen3']), provider('openai', ['gpt-4.1'])], available_models: [] },
      listed: ['local/qwen3', 'openai/gpt-4.1'], selected: null, label: null,
    },
    {
      name: 'without a default the first offered one, as before',
      models: { ...LOCAL, defaultId: null }, ai: { primary_model: null, configured_providers: [provider('local', ['qwen3']), provider('openai', ['gpt-4.1'])], available_models: [] },
      listed: ['local/qwen3', 'openai/gpt-4.1'], selected: 'local/qwen3', label: 'Qwen3',
    },
    {
      name: 'when the providers cannot be read the list stands as given',
      models: { ...LOCAL, defaultId: 'openai/gpt-4.1' }, ai: reject('读取配置失败'),
      listed: ['local/qwen3', 'openai/gpt-4.1'], selected: 'openai/gpt-4.1', label: 'GPT-4.1',
    },
  ]
  it.each(modelCases)('models offered: $name', async ({ models, ai, listed, selected, label }) => {
    fake.answers.get_models = models
    fake.answers.get_ai_config = ai
    const store = useChatStore()
    store.selectedModelId = 'stale/model'
    await store.loadModels()
    expect(store.models.map((m) => m.id)).toEqual(listed)
    expect(store.selectedModelId).toBe(selected)
    expect(store.selectedModelLabel).toBe(label)
  })

  const choiceCases: { name: string; answer: unknown; selected: string | null }[] = [
    { name: 'defaultId wins', answer: { agents: [{ id: 'a', isDefault: true }, { id: 'b', isDefault: false }], defaultId: 'b' }, selected: 'b' },
    { name: 'else the flagged default', answer: { agents: [{ id: 'a', isDefault: false }, { id: 'b', isDefault: true }] }, selected: 'b' },
    { name: 'else the first', answer: { agents: [{ id: 'a', isDefault: false }] }, selected: 'a' },
    { name: 'none at all', answer: { agents: [] }, selected: null },
  ]
  it.each(choiceCases)('agent choice: $name', async ({ answer, selected }) => {
    fake.answers.get_agents = answer
    const store = useChatStore()
    store.selectedAgentId = 'stale'
    await store.loadAgents()
    expect(store.selectedAgentId).toBe(selected)
  })

  it('gateway settings: the full token is kept, only the masked one and a masked address are logged', async () => {
    fake.answers.get_gateway_config = { url: 'ws://127.0.0.1:18789/?token=abcdef123456', token_masked: 'abcd****', token_full: 'abcdef123456', password: null }
    const store = useChatStore()
    await store.loadGatewayConfig()
    expect(store.gatewayConfig).toEqual({ url: 'ws://127.0.0.1:18789/?token=abcdef123456', token: 'abcdef123456', password: '' })
    fake.answers.connect_gateway = { success: false }
    await store.connectGateway()
    const text = JSON.stringify(logStore.getAll().map((e) => [e.message, e.args]))
    expect(text).not.toContain('abcdef123456')
    expect(text).toContain('token=***')
  })

  it('an empty token keeps the configured one when saving', async () => {
    fake.answers.save_gateway_config = 'Gateway 配置已保存'
    const store = useChatStore()
    store.gatewayConfig = { url: 'ws://a', token: 'tok', password: '' }
    await store.saveGatewayConfig({ url: 'ws://b', token: '', password: 'pw' })
    expect(store.gatewayConfig).toEqual({ url: 'ws://b', token: 'tok', password: 'pw' })
    expect(fake.calls.at(-1)).toEqual({ cmd: 'save_gateway_config', args: { url: 'ws://b', token: 'tok', password: 'pw' } })
  })

  const connectCases: { name: string; answer: unknown; ok: boolean; status: object; loads: boolean }[] = [
    { name: 'accepted', answer: { success: true }, ok: true, status: { connected: true }, loads: true },
    { name: 'refused without text', answer: { success: false }, ok: false, status: { connected: false }, loads: false },
    { name: 'rejected call', answer: reject('boom'), ok: false, status: { connected: false, error: 'boom' }, loads: false },
  ]
  it.each(connectCases)('connect: $name', async ({ answer, ok, status, loads }) => {
    fake.answers.connect_gateway = answer
    fake.answers.get_sessions = { sessions: [] }
    const store = useChatStore()
    expect(await store.connectGateway()).toBe(ok)
    expect(store.gatewayStatus).toEqual(status)
    expect(fake.calls.some((c) => c.cmd === 'get_sessions')).toBe(loads)
  })

  // Opening the chat: a running gateway is connected to, so the list shown is
  // the gateway's answer; otherwise nothing is asked and the list says so.
  const openCases: {
    name: string
    status: unknown
    disconnectedByUser?: boolean
    connects: boolean
    connected: boolean
    sessionsLoad: string
  }[] = [
    { name: 'a running gateway is connected to and listed', status: { running: true, connected: false }, connects: true, connected: true, sessionsLoad: 'done' },
    { name: 'one the back end holds already is connected to as well', status: { running: true, connected: true }, connects: true, connected: true, sessionsLoad: 'done' },
    { name: 'a stopped gateway is left alone', status: { running: false, connected: false }, connects: false, connected: false, sessionsLoad: 'none' },
    { name: 'a failed status check is left alone', status: reject('no status'), connects: false, connected: false, sessionsLoad: 'none' },
    { name: 'after the user disconnected nothing connects', status: { running: true, connected: false }, disconnectedByUser: true, connects: false, connected: false, sessionsLoad: 'none' },
  ]
  it.each(openCases)('opening the chat: $name', async ({ status, disconnectedByUser, connects, connected, sessionsLoad }) => {
    const SESSION = { key: 'agent:main:s1', id: 's1', title: 'One', agentId: 'main', modelId: null, createdAt: 1, updatedAt: 1, messageCount: 2 }
    Object.assign(fake.answers, {
      get_gateway_config: { url: 'ws://127.0.0.1:18789', token_masked: 'abcd****', token_full: 'tok-full', password: null },
      check_gateway_status: status,
      connect_gateway: { success: true },
      disconnect_gateway: null,
      get_sessions: { sessions: [SESSION] },
    })
    const store = useChatStore()
    if (disconnectedByUser) {
      await store.connectGateway()
      await store.disconnectGateway()
      fake.calls.length = 0
    }
    const opening = store.openGatewayLink()
    // Until the gateway has been asked, the panel knows it is checking.
    expect(store.linkChecking).toBe(true)
    await opening
    expect(store.linkChecking).toBe(false)
    const connectCalls = fake.calls.filter((c) => c.cmd === 'connect_gateway')
    expect(connectCalls.map((c) => c.args)).toEqual(connects ? [{ config: { url: 'ws://127.0.0.1:18789', token: 'tok-full', password: '' } }] : [])
    expect(store.gatewayStatus.connected).toBe(connected)
    expect(store.sessions).toEqual(connected ? [SESSION] : [])
    expect(store.sessionsLoad).toBe(sessionsLoad)
  })

  // The page follows the link: a gateway that stops drops it, one that runs
  // again is connected to, unless the user disconnected.
  const SESSION = { key: 'agent:main:s1', id: 's1', title: 'One', agentId: 'main', modelId: null, createdAt: 1, updatedAt: 1, messageCount: 2 }
  const followCases: {
    name: string
    connected: boolean
    byUser?: boolean
    knownRunning: boolean | null
    running: boolean
    connects: boolean
    after: boolean
    listed: number
  }[] = [
    { name: 'the gateway stops while connected', connected: true, knownRunning: true, running: false, connects: false, after: false, listed: 0 },
    { name: 'the gateway runs again after it stopped', connected: false, knownRunning: false, running: true, connects: true, after: true, listed: 1 },
    { name: 'the gateway runs again after the user disconnected', connected: false, byUser: true, knownRunning: false, running: true, connects: false, after: false, listed: 0 },
    { name: 'a gateway that went on running is not asked again each time', connected: false, knownRunning: true, running: true, connects: false, after: false, listed: 0 },
    { name: 'a running gateway already connected', connected: true, knownRunning: true, running: true, connects: false, after: true, listed: 1 },
  ]
  it.each(followCases)('following the service: $name', async ({ connected, byUser, knownRunning, running, connects, after, listed }) => {
    Object.assign(fake.answers, { connect_gateway: { success: true }, get_sessions: { sessions: [SESSION] } })
    const store = useChatStore()
    store.gatewayStatus = { connected }
    store.sessions = connected ? [SESSION] : []
    store.sessionsLoad = connected ? 'done' : 'none'
    store.disconnectedByUser = byUser === true
    store.serviceRunning = knownRunning
    await store.followService(running)
    expect(fake.calls.filter((c) => c.cmd === 'connect_gateway')).toHaveLength(connects ? 1 : 0)
    expect(store.gatewayStatus.connected).toBe(after)
    expect(store.sessions).toHaveLength(listed)
    expect(store.sessionsLoad).toBe(after ? 'done' : 'none')
    expect(store.serviceRunning).toBe(running)
  })

  it('a gateway seen running while the page is still asking is left to that ask, and to the next poll', async () => {
    Object.assign(fake.answers, { connect_gateway: { success: true }, get_sessions: { sessions: [SESSION] } })
    const store = useChatStore()
    store.serviceRunning = false
    store.linkChecking = true
    await store.followService(true)
    expect(fake.calls).toEqual([])
    expect(store.serviceRunning).toBe(false)
    store.linkChecking = false
    await store.followService(true)
    expect(store.gatewayStatus.connected).toBe(true)
  })

  it('opening the chat again after the gateway stopped shows the link as closed, not an empty list', async () => {
    Object.assign(fake.answers, {
      get_gateway_config: { url: 'ws://127.0.0.1:18789', token_masked: null, token_full: null, password: null },
      check_gateway_status: { running: false, connected: false },
      get_sessions: { sessions: [] },
    })
    const store = useChatStore()
    store.gatewayStatus = { connected: true }
    store.sessions = [SESSION]
    await store.openGatewayLink()
    expect(store.gatewayStatus).toEqual({ connected: false })
    expect(store.sessions).toEqual([])
    expect(store.sessionsLoad).toBe('none')
    expect(store.serviceRunning).toBe(false)
    expect(fake.calls.some((c) => c.cmd === 'get_sessions')).toBe(false)
  })

  it('disconnecting closes the link: the list goes and nothing connects by itself', async () => {
    Object.assign(fake.answers, { disconnect_gateway: null, connect_gateway: { success: true } })
    const store = useChatStore()
    store.gatewayStatus = { connected: true }
    store.serviceRunning = true
    store.sessions = [SESSION]
    store.sessionsLoad = 'done'
    await store.disconnectGateway()
    expect(store.gatewayStatus).toEqual({ connected: false })
    expect(store.sessions).toEqual([])
    expect(store.sessionsLoad).toBe('none')
    await store.followService(true)
    expect(fake.calls.some((c) => c.cmd === 'connect_gateway')).toBe(false)
  })

  it('the session list says whether it is the gateway\'s answer', async () => {
    const store = useChatStore()
    store.gatewayStatus = { connected: true }
    fake.answers.get_sessions = reject('gateway gone')
    await store.loadSessions()
    expect(store.sessionsLoad).toBe('failed')
    fake.answers.get_sessions = { sessions: [] }
    await store.loadSessions()
    expect(store.sessionsLoad).toBe('done')
    store.gatewayStatus = { connected: false }
    await store.loadSessions()
    expect(store.sessionsLoad).toBe('none')
  })

  it('two session loads at once make one call; a disconnected load empties the list', async () => {
    const store = useChatStore()
    store.gatewayStatus = { connected: true }
    const answer = pending<unknown>()
    fake.answers.get_sessions = () => answer.promise
    const a = store.loadSessions()
    const b = store.loadSessions()
    answer.resolve({ sessions: [{ key: 'k' }] })
    await Promise.all([a, b])
    expect(fake.calls.filter((c) => c.cmd === 'get_sessions')).toHaveLength(1)
    expect(logStore.getAll().some((e) => e.message === '正在加载会话列表，跳过重复调用')).toBe(true)
    store.gatewayStatus = { connected: false }
    await store.loadSessions()
    expect(store.sessions).toEqual([])
  })

  it('creating a session while the call fails makes a local one, current and listed first', async () => {
    const store = useChatStore()
    store.selectedAgentId = 'main'
    store.messages = [{ id: 'x', role: 'user', content: 'old', timestamp: 1 }]
    const s = await store.createSession()
    expect(s).toMatchObject({ title: '新会话', agentId: 'main', modelId: 'default', messageCount: 0 })
    expect(s.key).toMatch(/^session-\d+$/)
    expect(store.sessions[0]).toEqual(s)
    expect(store.currentSessionKey).toBe(s.key)
    expect(store.messages).toEqual([])
  })

  it('deleting the open session clears it at once and rethrows a failure after reloading', async () => {
    const store = useChatStore()
    store.gatewayStatus = { connected: true }
    store.sessions = [
      { key: 'a', id: 'a', title: 'A', agentId: null, modelId: null, createdAt: 0, updatedAt: 0, messageCount: 0 },
      { key: 'b', id: 'b', title: 'B', agentId: null, modelId: null, createdAt: 0, updatedAt: 0, messageCount: 0 },
    ]
    store.currentSessionKey = 'a'
    store.messages = [{ id: 'x', role: 'user', content: 'hi', timestamp: 1 }]
    const answer = pending<unknown>()
    fake.answers.delete_session = () => answer.promise
    fake.answers.get_sessions = { sessions: [store.sessions[1]] }
    const job = store.deleteSession('a')
    expect(store.currentSessionKey).toBeNull()
    expect(store.messages).toEqual([])
    expect(store.sessions.map((s) => s.key)).toEqual(['b'])
    answer.reject('读取 sessions.json 失败: x')
    await expect(job).rejects.toBe('读取 sessions.json 失败: x')
    expect(fake.calls.filter((c) => c.cmd === 'get_sessions')).toHaveLength(1)
  })

  it('patching leaves absent values out and replaces the listed entry', async () => {
    const store = useChatStore()
    store.sessions = [{ key: 'a', id: 'a', title: 'A', agentId: null, modelId: null, createdAt: 0, updatedAt: 0, messageCount: 0 }]
    const patched = { key: 'a', id: 'a', title: 'A', agentId: null, modelId: 'm', createdAt: 0, updatedAt: 5, messageCount: 0 }
    fake.answers.patch_session = { session: patched }
    await store.patchSession('a', 'm')
    expect(fake.calls[0]).toEqual({ cmd: 'patch_session', args: { sessionKey: 'a', modelId: 'm' } })
    expect(store.sessions).toEqual([patched])
  })

  // The header shows the selected session's model, and sending uses it.
  it.each([
    { name: 'a listed model', modelId: 'openai/gpt-4.1', connected: true, selected: 'openai/gpt-4.1', label: 'GPT-4.1' },
    { name: 'a model no provider offers is used but not named', modelId: 'x/unlisted', connected: true, selected: 'x/unlisted', label: null },
    { name: 'offline', modelId: 'openai/gpt-4.1', connected: false, selected: 'openai/gpt-4.1', label: 'GPT-4.1' },
    { name: 'a session without a model', modelId: null, connected: true, selected: 'local/qwen3', label: 'Qwen3 32B (本地)' },
    { name: 'a local session made without one', modelId: 'default', connected: true, selected: 'local/qwen3', label: 'Qwen3 32B (本地)' },
  ])('opening a session follows its model: $name', async ({ modelId, connected, selected, label }) => {
    const store = useChatStore()
    store.gatewayStatus = { connected }
    store.models = [
      { id: 'local/qwen3', name: 'Qwen3 32B (本地)', provider: 'local', isDefault: true },
      { id: 'openai/gpt-4.1', name: 'GPT-4.1', provider: 'openai', isDefault: false },
    ]
    store.selectedModelId = 'local/qwen3'
    store.sessions = [{ key: 'b', id: 'b', title: 'B', agentId: 'main', modelId, createdAt: 0, updatedAt: 0, messageCount: 1 }]
    fake.answers.get_session_messages = { messages: [] }
    await store.loadMessages('b')
    expect(store.currentSessionKey).toBe('b')
    expect(store.selectedModelId).toBe(selected)
    expect(store.selectedModelLabel).toBe(label)
    fake.answers.send_chat_message = { content: 'ok' }
    await store.sendMessage('hi')
    expect(fake.calls.find((c) => c.cmd === 'send_chat_message')!.args!.modelId).toBe(selected)
  })

  // The gateway's answer to a patch carries no title: the list keeps its own.
  it.each([
    { name: 'a new model', model: 'p/m2', label: null, title: 'My talk', modelId: 'p/m2' },
    { name: 'a new label', model: null, label: 'Renamed', title: 'Renamed', modelId: 'p/m1' },
  ])('patching keeps what the answer does not carry: $name', async ({ model, label, title, modelId }) => {
    const store = useChatStore()
    store.sessions = [{ key: 'a', id: 'sid-a', title: 'My talk', agentId: 'main', modelId: 'p/m1', createdAt: 7, updatedAt: 8, messageCount: 4 }]
    const answer = { key: 'a', id: 'a', title: '会话', agentId: null, modelId: model ?? 'p/m1', createdAt: 0, updatedAt: 0, messageCount: 0 }
    fake.answers.patch_session = { session: answer }
    await store.patchSession('a', model, label)
    expect(store.sessions).toEqual([
      { key: 'a', id: 'sid-a', title, agentId: 'main', modelId, createdAt: 7, updatedAt: 8, messageCount: 4 },
    ])
  })

  it('choosing an agent takes its model only when that model is offered', () => {
    const store = useChatStore()
    store.models = [{ id: 'p/m1', name: 'm1', provider: 'p', isDefault: true }]
    store.agents = [
      { id: 'a', name: 'A', isDefault: false, model: 'p/m1' },
      { id: 'b', name: 'B', isDefault: false, model: 'p/absent' },
    ]
    store.selectedModelId = 'x'
    store.setAgent('b')
    expect(store.selectedModelId).toBe('x')
    store.setAgent('a')
    expect(store.selectedModelId).toBe('p/m1')
  })
})

describe('prompt optimisation', () => {
  it('optimises, reverts, and forgets the original after a failure', async () => {
    const store = useChatStore()
    store.inputMessage = ' draft '
    fake.answers.optimize_prompt = ({ prompt }: Record<string, unknown>) => ({ optimized: `better(${String(prompt)})` })
    expect(await store.optimizePrompt()).toBe(true)
    expect(store.inputMessage).toBe('better( draft )')
    expect(store.hasOptimized).toBe(true)
    store.revertPrompt()
    expect(store.inputMessage).toBe(' draft ')
    expect(store.hasOptimized).toBe(false)

    fake.answers.optimize_prompt = reject('提示词不能为空')
    expect(await store.optimizePrompt()).toBe(false)
    expect(store.hasOptimized).toBe(false)
    expect(store.inputMessage).toBe(' draft ')

    store.inputMessage = '   '
    expect(await store.optimizePrompt()).toBe(false)
    expect(fake.calls.filter((c) => c.cmd === 'optimize_prompt')).toHaveLength(2)
  })

  it('toChatAttachment says "file" for an empty kind', () => {
    expect(toChatAttachment({ ...ATTACHMENT, type: '' as never }).type).toBe('file')
  })
})
