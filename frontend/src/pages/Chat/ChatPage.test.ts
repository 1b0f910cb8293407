import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ChatPage from './ChatPage.vue'
import { installFakeBridge, type FakeBridge } from '../../test/fakeBridge'
import { pending } from '../../test/pending'
import { useDialog } from '../../composables/useDialog'
import { useChatStore, type SessionSummary } from '../../stores/chat'
import { useServiceStore } from '../../stores/service'

const AGENTS = {
  agents: [
    { id: 'default', name: '默认助手', description: '通用AI助手', avatar: '🤖', isDefault: true },
    { id: 'coder', name: 'Coder', isDefault: false, model: 'openai/gpt-4o' },
  ],
  defaultId: 'default',
}
const MODELS = {
  models: [
    { id: 'anthropic/claude', name: 'Claude', provider: 'anthropic', isDefault: true },
    { id: 'openai/gpt-4o', name: 'GPT-4o', provider: 'openai', isDefault: false },
  ],
  defaultId: 'anthropic/claude',
}

let fake: FakeBridge
let sessions: SessionSummary[]
let wrapper: VueWrapper | null = null

beforeEach(() => {
  // The message list traces streamed text to the console's debug level.
  vi.spyOn(console, 'debug').mockImplementation(() => {})
  setActivePinia(createPinia())
  sessions = []
  fake = installFakeBridge({
    get_agents: AGENTS,
    get_models: MODELS,
    get_gateway_config: { url: 'ws://127.0.0.1:18789', token_masked: null, token_full: null, password: null },
    save_gateway_config: 'Gateway 配置已保存',
    connect_gateway: { success: true },
    get_sessions: () => ({ sessions: [...sessions] }),
    get_session_messages: { messages: [] },
    create_session: ({ agentId, modelId }: Record<string, unknown>) => {
      const now = Date.now()
      const s = { key: `agent:${String(agentId)}:session-${now}`, id: 'sid', title: '新会话', agentId: agentId as string, modelId: modelId as string, createdAt: now, updatedAt: now, messageCount: 0 }
      sessions.unshift(s)
      return { session: s }
    },
    delete_session: ({ sessionKey }: Record<string, unknown>) => {
      sessions = sessions.filter((s) => s.key !== sessionKey)
      return null
    },
  })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake.uninstall()
})

const byId = (w: VueWrapper, id: string) => w.find(`[data-testid="${id}"]`)

async function mountPage() {
  wrapper = mount(ChatPage, { props: { envStatus: null }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

async function connect(w: VueWrapper) {
  await byId(w, 'chat-gateway-toggle').trigger('click')
  expect(byId(w, 'chat-gateway-status').text()).toBe('未连接')
  await byId(w, 'chat-gateway-connect').trigger('click')
  await flushPromises()
}

describe('ChatPage', () => {
  // The history panel says "暂无会话记录" only after the gateway answered with no session.
  it('with the gateway running the page connects by itself and lists the sessions', async () => {
    const now = Date.now()
    sessions = Array.from({ length: 8 }, (_, i) => ({
      key: `agent:main:s${i}`, id: `s${i}`, title: `Session ${i}`, agentId: 'main', modelId: null, createdAt: now, updatedAt: now, messageCount: 1,
    }))
    const status = pending<unknown>()
    fake.answers.check_gateway_status = () => status.promise
    wrapper = mount(ChatPage, { props: { envStatus: null }, attachTo: document.body })
    await flushPromises()
    expect(byId(wrapper, 'chat-sessions-empty').exists()).toBe(false)
    expect(byId(wrapper, 'chat-sessions-loading').text()).toContain('正在连接 Gateway...')
    status.resolve({ running: true, connected: false })
    await flushPromises()
    expect(wrapper.findAll('[data-testid="chat-session-item"]')).toHaveLength(8)
    expect(byId(wrapper, 'chat-gateway-dot').attributes('data-connected')).toBe('true')
  })

  it('with the gateway stopped the panel says it is not connected and connects on request', async () => {
    fake.answers.check_gateway_status = { running: false, connected: false }
    const w = await mountPage()
    expect(byId(w, 'chat-sessions-empty').exists()).toBe(false)
    const hint = byId(w, 'chat-sessions-disconnected')
    expect(hint.text()).toContain('未连接 Gateway')
    expect(fake.calls.some((c) => c.cmd === 'connect_gateway')).toBe(false)
    await byId(w, 'chat-sessions-connect').trigger('click')
    await flushPromises()
    expect(fake.calls.filter((c) => c.cmd === 'connect_gateway')).toHaveLength(1)
    expect(byId(w, 'chat-sessions-empty').text()).toContain('暂无会话记录')
  })

  it('connect, create a session, send with an attachment, stream, render the final Markdown, delete after confirm', async () => {
    const w = await mountPage()
    expect(byId(w, 'chat-sessions-disconnected').exists()).toBe(true)

    await connect(w)
    expect(fake.calls.map((c) => c.cmd)).toContain('connect_gateway')
    expect(byId(w, 'chat-gateway-dot').attributes('data-connected')).toBe('true')
    expect(byId(w, 'chat-gateway-status').text()).toContain('已连接')

    await byId(w, 'chat-new-session').trigger('click')
    const coder = w.findAll('[data-testid="chat-new-session-agent"]').find((b) => b.attributes('data-agent-id') === 'coder')!
    await coder.trigger('click')
    await byId(w, 'chat-new-session-create').trigger('click')
    await flushPromises()
    const create = fake.calls.find((c) => c.cmd === 'create_session')!
    expect(create.args).toEqual({ agentId: 'coder', modelId: 'openai/gpt-4o' })
    expect(w.findAll('[data-testid="chat-session-item"]')).toHaveLength(1)
    expect(byId(w, 'chat-agent-selector').attributes('disabled')).toBeDefined()

    // Attach a file through the picker, then send with Enter.
    const input = byId(w, 'chat-file-input')
    Object.defineProperty(input.element, 'files', { value: [new File(['hi'], 'note.txt', { type: 'text/plain' })], configurable: true })
    await input.trigger('change')
    await vi.waitFor(() => expect(w.findAll('[data-testid="chat-pending-attachment"]')).toHaveLength(1), { timeout: 30_000 })
    await byId(w, 'chat-input').setValue('explain')
    const reply = pending<unknown>()
    fake.answers.send_chat_message = () => reply.promise
    await byId(w, 'chat-input').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    const send = fake.calls.find((c) => c.cmd === 'send_chat_message')!
    expect(send.args).toMatchObject({ sessionKey: sessions[0]!.key, message: 'explain' })
    expect((send.args!.attachments as unknown[])[0]).toMatchObject({ name: 'note.txt', mime_type: 'text/plain', type: 'file' })
    expect(byId(w, 'chat-send').attributes('disabled')).toBeDefined()
    // Until the first piece arrives the placeholder is hidden and no live bubble shows.
    expect(byId(w, 'chat-waiting').exists()).toBe(false)
    expect(byId(w, 'chat-live').exists()).toBe(false)
    expect(w.findAll('[data-testid="chat-message-group"]').map((g) => g.attributes('data-role'))).toEqual(['user'])

    fake.emit('chat-event', { state: 'delta', message: { content: 'Use **bo' } })
    fake.emit('chat-event', { state: 'delta', message: { content: 'ld**' } })
    await flushPromises()
    expect(byId(w, 'chat-live-reply').html()).toContain('<strong>bold</strong>')
    expect(byId(w, 'chat-waiting').exists()).toBe(false)
    expect(byId(w, 'chat-stop').exists()).toBe(true)

    fake.emit('chat-event', { state: 'final', message: { content: 'Use **bold** and `code`' } })
    reply.resolve({ content: 'Use **bold** and `code`', runId: 'r', status: 'completed' })
    await flushPromises()
    expect(byId(w, 'chat-live-reply').exists()).toBe(false)
    const bubbles = w.findAll('[data-testid="chat-message-content"]')
    expect(bubbles.at(-1)!.find('strong').text()).toBe('bold')
    expect(bubbles.at(-1)!.find('code.md-inline-code').text()).toBe('code')
    expect(w.findAll('[data-testid="chat-message-file"]')).toHaveLength(1)

    // Delete after the confirm dialog.
    const dialog = useDialog()
    await byId(w, 'chat-session-delete').trigger('click')
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options).toMatchObject({ message: '确定要删除会话"新会话"吗？此操作不可恢复。', title: '确认删除', confirmText: '删除' })
    dialog.handleConfirm()
    await flushPromises()
    expect(fake.calls.some((c) => c.cmd === 'delete_session')).toBe(true)
    expect(byId(w, 'chat-sessions-empty').exists()).toBe(true)
    expect(byId(w, 'chat-empty').exists()).toBe(true)
  })

  it('on a machine with no provider the header names no model', async () => {
    fake.answers.get_models = {
      models: [{ id: 'anthropic/claude-sonnet-4-5-20250929', name: 'Claude Sonnet 4.5', provider: 'anthropic', isDefault: true }],
      defaultId: 'anthropic/claude-sonnet-4-5-20250929',
    }
    fake.answers.get_ai_config = { primary_model: null, configured_providers: [], available_models: [] }
    const w = await mountPage()
    expect(byId(w, 'chat-agent-selector').text()).toContain('默认助手')
    expect(byId(w, 'chat-model-name').text()).toBe('选择模型')
    await byId(w, 'chat-model-selector').trigger('click')
    expect(w.findAll('[data-testid="chat-model-option"]')).toHaveLength(0)
  })

  // A keyboard user reaches and opens an old conversation as a mouse user does.
  it('session rows are Tab stops that open with Enter and Space, never from their delete button', async () => {
    const now = Date.now()
    sessions = ['a', 'b', 'c'].map((k) => ({ key: `agent:main:${k}`, id: k, title: `Talk ${k}`, agentId: 'main', modelId: null, createdAt: now, updatedAt: now, messageCount: 1 }))
    fake.answers.check_gateway_status = { running: true, connected: false }
    const w = await mountPage()
    const rows = w.findAll('[data-testid="chat-session-item"]')
    expect(rows).toHaveLength(3)
    for (const row of rows) expect(row.attributes('tabindex')).toBe('0')
    const opened = () => fake.calls.filter((c) => c.cmd === 'get_session_messages').map((c) => c.args!.sessionKey)

    await rows[1]!.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(opened()).toEqual(['agent:main:b'])
    await rows[2]!.trigger('keydown', { key: ' ' })
    await flushPromises()
    expect(opened()).toEqual(['agent:main:b', 'agent:main:c'])
    expect(useChatStore().currentSessionKey).toBe('agent:main:c')
    expect(rows[2]!.attributes('aria-current')).toBe('true')

    // Keys on the row's delete button and an Enter that commits an input method open nothing.
    const del = rows[0]!.find('[data-testid="chat-session-delete"]')
    await del.trigger('keydown', { key: 'Enter' })
    await del.trigger('keydown', { key: ' ' })
    await rows[0]!.trigger('keydown', { key: 'Enter', isComposing: true })
    await rows[0]!.trigger('keydown', { key: 'a' })
    await flushPromises()
    expect(opened()).toEqual(['agent:main:b', 'agent:main:c'])
  })

  it('every button of the page has a name, the history toggle says which way it goes', async () => {
    const now = Date.now()
    sessions = [{ key: 'agent:main:a', id: 'a', title: 'Talk', agentId: 'main', modelId: null, createdAt: now, updatedAt: now, messageCount: 1 }]
    fake.answers.check_gateway_status = { running: true, connected: false }
    const w = await mountPage()
    await byId(w, 'chat-gateway-toggle').trigger('click')
    const unnamed = w.findAll('button').filter((b) => !(b.attributes('aria-label') || b.attributes('title') || b.text().trim()))
    expect(unnamed.map((b) => b.html().slice(0, 80))).toEqual([])
    const toggle = byId(w, 'chat-history-toggle')
    expect(toggle.attributes('aria-label')).toBe('收起历史会话')
    expect(toggle.attributes('aria-expanded')).toBe('true')
    expect(byId(w, 'chat-history-content').attributes('inert')).toBeUndefined()
    await toggle.trigger('click')
    expect(toggle.attributes('aria-label')).toBe('展开历史会话')
    expect(toggle.attributes('aria-expanded')).toBe('false')
    // Folded away, the rows are no Tab stops.
    expect(byId(w, 'chat-history-content').attributes('inert')).toBeDefined()
  })

  it('a reply cut off by the gateway keeps its text, marked interrupted, the error once, and the dot goes grey', async () => {
    fake.answers.check_gateway_status = { running: true, connected: false }
    const w = await mountPage()
    expect(byId(w, 'chat-gateway-dot').attributes('data-connected')).toBe('true')
    const reply = pending<unknown>()
    fake.answers.send_chat_message = () => reply.promise
    await byId(w, 'chat-input').setValue('q')
    await byId(w, 'chat-send').trigger('click')
    await flushPromises()
    fake.emit('chat-event', { state: 'delta', message: { content: 'first ' } })
    fake.emit('chat-event', { state: 'delta', message: { content: 'second' } })
    await flushPromises()
    fake.answers.check_gateway_status = { running: false, connected: false }
    reply.reject('WebSocket 连接已关闭')
    await flushPromises()
    expect(byId(w, 'chat-live').exists()).toBe(false)
    expect(w.findAll('[data-testid="chat-message-content"]').at(-1)!.text()).toBe('first second')
    expect(byId(w, 'chat-message-interrupted').text()).toBe('回复已中断')
    expect(w.findAll('[data-testid="chat-message-error"]').map((e) => e.text())).toEqual(['错误 WebSocket 连接已关闭'])
    expect(w.text()).not.toContain('发送失败')
    expect(byId(w, 'chat-gateway-dot').attributes('data-connected')).toBe('false')
  })

  // The shell's service status drives the link while the chat is open.
  it('a gateway that stops drops the link and one that runs again is connected to', async () => {
    const now = Date.now()
    sessions = Array.from({ length: 8 }, (_, i) => ({
      key: `agent:main:s${i}`, id: `s${i}`, title: `Session ${i}`, agentId: 'main', modelId: null, createdAt: now, updatedAt: now, messageCount: 1,
    }))
    fake.answers.check_gateway_status = { running: true, connected: false }
    const service = useServiceStore()
    service.status = { running: true, pid: 1, port: 18789, uptime_seconds: 1, memory_mb: null, cpu_percent: null }
    const w = await mountPage()
    expect(w.findAll('[data-testid="chat-session-item"]')).toHaveLength(8)

    service.status = { ...service.status, running: false }
    await flushPromises()
    expect(byId(w, 'chat-gateway-dot').attributes('data-connected')).toBe('false')
    expect(byId(w, 'chat-sessions-empty').exists()).toBe(false)
    expect(byId(w, 'chat-sessions-disconnected').text()).toContain('先在概览页启动服务')

    // Away on another page and back: still not connected, never "no sessions".
    w.unmount()
    fake.answers.check_gateway_status = { running: false, connected: false }
    const again = await mountPage()
    expect(byId(again, 'chat-sessions-disconnected').text()).toContain('未连接 Gateway')

    service.status = { ...service.status, running: true }
    await flushPromises()
    expect(byId(again, 'chat-gateway-dot').attributes('data-connected')).toBe('true')
    expect(again.findAll('[data-testid="chat-session-item"]')).toHaveLength(8)
  })

  it('after 断开连接 with the service running the panel says how to connect, and nothing connects by itself', async () => {
    fake.answers.check_gateway_status = { running: true, connected: false }
    fake.answers.disconnect_gateway = null
    const service = useServiceStore()
    service.status = { running: true, pid: 1, port: 18789, uptime_seconds: 1, memory_mb: null, cpu_percent: null }
    const w = await mountPage()
    await byId(w, 'chat-gateway-toggle').trigger('click')
    await byId(w, 'chat-gateway-disconnect').trigger('click')
    await flushPromises()
    const hint = byId(w, 'chat-sessions-disconnected').text()
    expect(hint).toContain('未连接 Gateway')
    expect(hint).not.toContain('先在概览页启动服务')
    expect(hint).toContain('Gateway 服务正在运行')
    service.status = { ...service.status, running: false }
    await flushPromises()
    service.status = { ...service.status, running: true }
    await flushPromises()
    expect(fake.calls.filter((c) => c.cmd === 'connect_gateway')).toHaveLength(1)
    expect(byId(w, 'chat-gateway-dot').attributes('data-connected')).toBe('false')
  })

  it('a reply carrying an image with onerror shows no handler and runs nothing', async () => {
    const w = await mountPage()
    fake.answers.send_chat_message = { content: '<img src=x onerror="window.__chatPwned=1"> hi', runId: 'r', status: 'completed' }
    await byId(w, 'chat-input').setValue('x')
    await byId(w, 'chat-send').trigger('click')
    await flushPromises()
    const html = w.findAll('[data-testid="chat-message-content"]').at(-1)!.html()
    expect(html).not.toMatch(/onerror/i)
    expect(html).toContain('hi')
    expect((window as unknown as Record<string, unknown>).__chatPwned).toBeUndefined()
  })

  const enterCases: { name: string; init: KeyboardEventInit; sends: boolean }[] = [
    { name: 'plain Enter sends', init: { key: 'Enter' }, sends: true },
    { name: 'Shift+Enter makes a new line', init: { key: 'Enter', shiftKey: true }, sends: false },
    { name: 'Enter while an input method composes', init: { key: 'Enter', isComposing: true }, sends: false },
  ]
  it.each(enterCases)('$name', async ({ init, sends }) => {
    const w = await mountPage()
    fake.answers.send_chat_message = { content: 'ok', runId: 'r', status: 'completed' }
    await byId(w, 'chat-input').setValue('hello')
    await byId(w, 'chat-input').trigger('keydown', init)
    await flushPromises()
    expect(fake.calls.some((c) => c.cmd === 'send_chat_message')).toBe(sends)
  })

  it('send and optimise buttons follow the text and attachments', async () => {
    const w = await mountPage()
    const store = useChatStore()
    expect(byId(w, 'chat-send').attributes('disabled')).toBeDefined()
    store.inputMessage = '   '
    store.addAttachment({ id: 'a', name: 'f', mimeType: 'text/plain', size: 1, dataUrl: 'data:,x', type: 'file' })
    await flushPromises()
    expect(byId(w, 'chat-send').attributes('disabled')).toBeUndefined()
    expect(byId(w, 'chat-optimize').attributes('disabled')).toBeDefined()
  })

  it('a refused connection from the refresh button shows the error strip', async () => {
    fake.answers.connect_gateway = { success: false }
    const w = await mountPage()
    await byId(w, 'chat-refresh-sessions').trigger('click')
    await flushPromises()
    expect(byId(w, 'chat-refresh-error').text()).toBe('连接失败，请检查Gateway配置')
  })

  it('the store outlives the page: a second visit shows the same conversation', async () => {
    const w = await mountPage()
    fake.answers.send_chat_message = { content: 'kept reply', runId: 'r', status: 'completed' }
    await byId(w, 'chat-input').setValue('remember me')
    await byId(w, 'chat-send').trigger('click')
    await flushPromises()
    w.unmount()
    wrapper = null
    const again = await mountPage()
    const texts = again.findAll('[data-testid="chat-message-content"]').map((b) => b.text())
    expect(texts).toEqual(['remember me', 'kept reply'])
  })

  it('after Stop before any text the placeholder waits visibly until the first piece, then the live reply returns', async () => {
    const w = await mountPage()
    const store = useChatStore()
    const reply = pending<unknown>()
    fake.answers.send_chat_message = () => reply.promise
    await byId(w, 'chat-input').setValue('q')
    await byId(w, 'chat-send').trigger('click')
    await flushPromises()
    expect(byId(w, 'chat-waiting').exists()).toBe(false)

    await store.stopStreaming()
    await flushPromises()
    expect(byId(w, 'chat-waiting').exists()).toBe(true)

    fake.emit('chat-event', { state: 'delta', message: { content: 'late text' } })
    await flushPromises()
    expect(byId(w, 'chat-waiting').exists()).toBe(false)
    expect(byId(w, 'chat-live-reply').text()).toContain('late text')

    fake.emit('chat-event', { state: 'final', message: { content: 'late text' } })
    reply.resolve({ content: 'late text', runId: 'r', status: 'completed' })
    await flushPromises()
    expect(byId(w, 'chat-live').exists()).toBe(false)
    expect(w.findAll('[data-testid="chat-message-content"]').at(-1)!.text()).toBe('late text')
  })

  it('live reasoning follows the toggle, ends with the reply; a streamed error shows a foldable panel', async () => {
    const w = await mountPage()
    const reply = pending<unknown>()
    fake.answers.send_chat_message = () => reply.promise
    await byId(w, 'chat-input').setValue('q')
    await byId(w, 'chat-send').trigger('click')
    await flushPromises()
    fake.emit('chat-event', { state: 'thinking_delta', thinking: '> step one\n\n> step two' })
    await flushPromises()
    expect(byId(w, 'chat-live-reasoning').text()).toContain('step one')
    expect(byId(w, 'chat-live-reasoning').text()).not.toContain('>')
    await byId(w, 'chat-reasoning-toggle').trigger('click')
    expect(byId(w, 'chat-live-reasoning').exists()).toBe(false)
    expect(byId(w, 'chat-reasoning-toggle').attributes('title')).toBe('显示推理过程')
    await byId(w, 'chat-reasoning-toggle').trigger('click')
    expect(byId(w, 'chat-live-reasoning').exists()).toBe(true)

    fake.emit('chat-event', { state: 'error', errorMessage: '模型超时' })
    reply.resolve({ content: '', runId: 'r', status: 'completed' })
    await flushPromises()
    expect(byId(w, 'chat-live').exists()).toBe(false)
    const panel = byId(w, 'chat-message-error')
    expect(panel.text()).toContain('模型超时')
    await panel.find('button').trigger('click')
    expect(byId(w, 'chat-message-error').text()).not.toContain('模型超时')
  })
})
