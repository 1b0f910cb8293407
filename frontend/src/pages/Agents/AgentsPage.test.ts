import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import AgentChannelBindingDialog from './AgentChannelBindingDialog.vue'
import AgentDialog from './AgentDialog.vue'
import AgentWorkspaceEditor from './AgentWorkspaceEditor.vue'
import AgentsPage from './AgentsPage.vue'
import TopAgent from './TopAgent.vue'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { useDialog } from '../../composables/useDialog'
import { defaultAgentId, modelLabel, skillTags, toggleSkill, validateForm, type AgentEntry } from './agents'

const LISTING = {
  workspace_dir: '/h/.brimhold/workspace-1',
  files: ['IDENTITY.md', 'SOUL.md', 'AGENTS.md', 'USER.md', 'MEMORY.md'].map((f) => ({ filename: f, content: `# ${f}`, exists: true })),
}

const AGENT: AgentEntry = {
  id: '12345',
  name: 'Ada',
  description: null,
  avatar: null,
  isDefault: false,
  isBuiltin: false,
  workspace: '/w',
  model: null,
  skills: ['a'],
}

describe('agent rules', () => {
  it.each([
    { model: 'p/m', want: 'm' },
    { model: 'openrouter/anthropic/claude', want: 'anthropic' },
    { model: 'plain', want: 'plain' },
    { model: null, want: '未设置' },
  ])('model label of $model', ({ model, want }) => {
    expect(modelLabel(model)).toBe(want)
  })

  it.each([
    { name: 'x'.repeat(51), description: '', want: { name: '名称不能超过50个字符' } },
    { name: '   ', description: '', want: { name: '请输入智能体名称' } },
    { name: 'ok', description: 'd'.repeat(201), want: { description: '描述不能超过200个字符' } },
    { name: 'ok', description: 'd'.repeat(200), want: {} },
  ])('validates $want', ({ name, description, want }) => {
    expect(validateForm({ name, description, avatar: '', model: '', workspace: '', skills: [] })).toEqual(want)
  })

  it('selects skills with the all-skills flag', () => {
    let s = toggleSkill({ all: true, selected: [] }, 'a')
    expect(s).toEqual({ all: false, selected: ['a'] })
    s = toggleSkill(s, 'b')
    expect(s).toEqual({ all: false, selected: ['a', 'b'] })
    s = toggleSkill(toggleSkill(s, 'a'), 'b')
    expect(s).toEqual({ all: true, selected: [] })
  })

  it('shows four tags at most, built-in first', () => {
    expect(skillTags({ id: 's', name: 's', tags: ['a', 'b', 'c'], bundled: true, eligible: false })).toEqual(['内置', 'a', 'b', 'c'])
    expect(skillTags({ id: 's', name: 's', tags: ['a'], eligible: false })).toEqual(['a', '需配置'])
  })

  // A disabled skill is never eligible; calling it "needs configuration" sends
  // the user looking for a setting that is not missing.
  it('does not call a skill that is only disabled unconfigured', () => {
    expect(skillTags({ id: 's', name: 's', tags: ['a'], eligible: false, disabled: true })).toEqual(['a'])
  })

  const e = (id: string, isDefault: boolean): AgentEntry => ({ ...AGENT, id, name: id, isDefault })
  it.each([
    { name: 'the only agent, unmarked', agents: [e('a', false)], defaultId: 'a', want: 'a' },
    { name: 'the one the answer names', agents: [e('a', true), e('b', true)], defaultId: 'b', want: 'b' },
    { name: 'the marked one without an answer', agents: [e('a', false), e('b', true)], defaultId: null, want: 'b' },
    { name: 'the later of two marked without an answer', agents: [e('a', true), e('b', true)], defaultId: 'gone', want: 'b' },
    { name: 'the first when none is marked', agents: [e('a', false), e('b', false)], defaultId: undefined, want: 'a' },
    { name: 'the built-in one when there is no list', agents: [{ ...e('default', true), isBuiltin: true }], defaultId: 'default', want: 'default' },
    { name: 'none for no agents', agents: [], defaultId: 'default', want: null },
  ])('the default agent is $name', ({ agents, defaultId, want }) => {
    expect(defaultAgentId(agents, defaultId)).toBe(want)
  })
})

describe('agent dialog', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper
  const dialog = useDialog()

  afterEach(() => {
    dialog.close()
    wrapper?.unmount()
  })

  async function open(editingAgent: AgentEntry | null, answers: Record<string, Answer> = {}) {
    fake = installFakeBridge({
      get_skills_list: { skills: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }] },
      create_agent: { ...AGENT, skills: [] },
      update_agent: AGENT,
      get_agent_workspace_files: LISTING,
      ...answers,
    })
    wrapper = mount(AgentDialog, { props: { editingAgent, availableModels: ['p/m1', 'p/m2'] }, attachTo: document.body })
    await flushPromises()
  }
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)

  it('creates once, then edits the agent it created', async () => {
    await open(null)
    await wrapper.find('[data-testid="agent-name"]').setValue(' New ')
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(calls('create_agent').map((c) => c.args)).toEqual([{ params: { name: 'New', model: 'p/m1', skills: [] } }])
    expect(wrapper.find('[data-testid="agent-workspace-editor"]').exists()).toBe(true)

    await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(calls('create_agent')).toHaveLength(1)
    expect(calls('update_agent')[0]!.args).toEqual({ params: { agentId: '12345', name: 'New', model: 'p/m1', skills: [] } })
    expect(wrapper.find('[data-testid="agent-dialog-close"]').text()).toBe('完成')
  })

  it('submits on Enter, but not while an input method is composing', async () => {
    await open(null)
    const name = wrapper.find('[data-testid="agent-name"]')
    await name.setValue('New')
    await name.trigger('keydown', { key: 'Enter', isComposing: true })
    await wrapper.find('[data-testid="agent-form"]').trigger('submit')
    await flushPromises()
    expect(calls('create_agent')).toHaveLength(0)
    await name.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(calls('create_agent')).toHaveLength(1)
  })

  it('sends an empty skill list when an edited agent goes back to all skills', async () => {
    await open(AGENT)
    const all = wrapper.find('[data-testid="agent-all-skills"]')
    expect((all.element as HTMLInputElement).checked).toBe(false)
    await all.setValue(true)
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(calls('update_agent')[0]!.args).toEqual({ params: { agentId: '12345', name: 'Ada', workspace: '/w', skills: [] } })
  })

  // 完成 must not throw away what was typed on the form since the last save.
  it.each([
    { name: 'a changed description is saved', change: 'new text', updates: [{ params: { agentId: '12345', name: 'Ada', description: 'new text', workspace: '/w', skills: ['a'] } }] },
    { name: 'nothing changed sends nothing', change: null, updates: [] },
  ])('完成: $name', async ({ change, updates }) => {
    await open(AGENT)
    if (change !== null) await wrapper.find('[data-testid="agent-description"]').setValue(change)
    await wrapper.find('[data-testid="agent-dialog-close"]').trigger('click')
    await flushPromises()
    expect(calls('update_agent').map((c) => c.args)).toEqual(updates)
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(wrapper.emitted('save')).toHaveLength(1)
  })

  it('完成 stays open when saving the change fails', async () => {
    await open(AGENT, { update_agent: reject('写入失败') })
    await wrapper.find('[data-testid="agent-description"]').setValue('new text')
    await wrapper.find('[data-testid="agent-dialog-close"]').trigger('click')
    await flushPromises()
    expect(calls('update_agent')).toHaveLength(1)
    expect(wrapper.emitted('close')).toBeUndefined()
  })

  // A workspace file typed into but not saved is not thrown away silently.
  it.each([
    { answer: 'cancel' as const, closed: false },
    { answer: 'confirm' as const, closed: true },
  ])('完成 asks before dropping an unsaved file ($answer)', async ({ answer, closed }) => {
    await open(AGENT)
    await wrapper.find('[data-testid="agent-tab-workspace"]').trigger('click')
    await flushPromises()
    await wrapper.find('[data-testid="workspace-text-IDENTITY.md"]').setValue('typed')
    await wrapper.find('[data-testid="agent-dialog-close"]').trigger('click')
    await flushPromises()
    expect(dialog.state.options).toMatchObject({ title: '未保存的修改', variant: 'warning' })
    expect(dialog.state.options.message).toContain('IDENTITY.md')
    if (answer === 'confirm') dialog.handleConfirm()
    else dialog.handleCancel()
    await flushPromises()
    expect(wrapper.emitted('close') !== undefined).toBe(closed)
    expect(calls('save_agent_workspace_file')).toHaveLength(0)
  })

  it('shows no skills when the skills service is not there', async () => {
    fake = installFakeBridge({ create_agent: AGENT })
    wrapper = mount(AgentDialog, { props: { editingAgent: null, availableModels: [] }, attachTo: document.body })
    await flushPromises()
    expect(fake.calls.map((c) => c.cmd)).toContain('get_skills_list')
    expect(wrapper.find('[data-testid="agent-no-skills"]').exists()).toBe(true)
  })
})

describe('workspace editor', () => {
  let wrapper: VueWrapper
  afterEach(() => wrapper?.unmount())

  it('cannot save over files that failed to load', async () => {
    const fake = installFakeBridge({ get_agent_workspace_files: reject('读取失败'), save_agent_workspace_file: 'ok' })
    wrapper = mount(AgentWorkspaceEditor, { props: { agentId: '1', isNewAgent: false }, attachTo: document.body })
    await flushPromises()
    const save = wrapper.find('[data-testid="workspace-save-IDENTITY.md"]')
    expect((save.element as HTMLButtonElement).disabled).toBe(true)
    await save.trigger('click')
    await flushPromises()
    expect(fake.calls.filter((c) => c.cmd === 'save_agent_workspace_file')).toHaveLength(0)
    expect(wrapper.find('[data-testid="workspace-locked"]').exists()).toBe(true)
  })

  it('saves the edited text once loaded', async () => {
    const fake = installFakeBridge({ get_agent_workspace_files: LISTING, save_agent_workspace_file: 'ok' })
    wrapper = mount(AgentWorkspaceEditor, { props: { agentId: '1', isNewAgent: false }, attachTo: document.body })
    await flushPromises()
    const text = wrapper.find('[data-testid="workspace-text-IDENTITY.md"]')
    expect((text.element as HTMLTextAreaElement).value).toBe('# IDENTITY.md')
    await text.setValue('new')
    await wrapper.find('[data-testid="workspace-save-IDENTITY.md"]').trigger('click')
    await flushPromises()
    expect(fake.calls.find((c) => c.cmd === 'save_agent_workspace_file')!.args).toEqual({
      params: { agentId: '1', filename: 'IDENTITY.md', content: 'new' },
    })
  })
})

describe('channel-binding dialog', () => {
  let wrapper: VueWrapper
  afterEach(() => wrapper?.unmount())

  // Saving after a failed load would send an empty list and erase the
  // agent's bindings in brimhold.json.
  it.each(['get_available_channels', 'get_agent_bindings'])('cannot save when %s fails', async (failing) => {
    const fake = installFakeBridge({
      get_available_channels: ['telegram'],
      get_agent_bindings: { bindings: [{ channel: 'telegram' }] },
      set_agent_bindings: 'ok',
      [failing]: reject('读取配置失败'),
    })
    wrapper = mount(AgentChannelBindingDialog, { props: { agent: AGENT }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="binding-load-error"]').text()).toContain('读取配置失败')
    const save = wrapper.find('[data-testid="binding-save"]')
    expect((save.element as HTMLButtonElement).disabled).toBe(true)
    await save.trigger('click')
    await flushPromises()
    expect(fake.calls.filter((c) => c.cmd === 'set_agent_bindings')).toHaveLength(0)
  })

  it('saves the selection once both loads succeed', async () => {
    const fake = installFakeBridge({
      get_available_channels: ['telegram', 'slack'],
      get_agent_bindings: { bindings: [{ channel: 'telegram' }] },
      set_agent_bindings: 'ok',
    })
    wrapper = mount(AgentChannelBindingDialog, { props: { agent: AGENT }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="binding-load-error"]').exists()).toBe(false)
    await wrapper.find('[data-channel="slack"]').trigger('click')
    await wrapper.find('[data-testid="binding-save"]').trigger('click')
    await flushPromises()
    expect(fake.calls.find((c) => c.cmd === 'set_agent_bindings')!.args).toEqual({
      params: { agentId: '12345', bindings: [{ channel: 'telegram' }, { channel: 'slack' }] },
    })
  })
})

describe('built-in agents panel', () => {
  let wrapper: VueWrapper
  afterEach(() => wrapper?.unmount())

  const BUILTIN = { id: 'default', name: '默认助手', description: null, avatar: '🤖', is_default: true, workspace: '/h/.brimhold/workspace', model: null, skills: [] }

  it('lists no skills but keeps working without the skills service', async () => {
    installFakeBridge({
      get_builtin_agents: { agents: [BUILTIN] },
      get_builtin_agent_workspace_files: LISTING,
      get_builtin_agent_skills: ['ghost'],
    })
    wrapper = mount(TopAgent, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-testid="top-agent-tab-skills"]').trigger('click')
    expect(wrapper.find('[data-testid="top-skill-empty"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="top-skill-chip"]').text()).toBe('ghost')
  })

  it('shows a failed agent load as a failure with a retry, not as no agents', async () => {
    let fail = true
    installFakeBridge({
      get_builtin_agents: () => (fail ? reject('读取配置文件失败: EACCES') : { agents: [BUILTIN] }),
      get_builtin_agent_workspace_files: LISTING,
      get_builtin_agent_skills: [],
    })
    wrapper = mount(TopAgent, { attachTo: document.body })
    await flushPromises()
    const failure = wrapper.find('[data-testid="top-agent-load-error"]')
    expect(failure.text()).toContain('加载配置失败')
    expect(failure.text()).toContain('读取配置文件失败: EACCES')
    expect(wrapper.find('[data-testid="top-agent-none"]').exists()).toBe(false)
    fail = false
    await failure.find('[data-testid="load-error-retry"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="top-agent-load-error"]').exists()).toBe(false)
    expect(wrapper.findAll('[data-testid="top-agent-choice"]').map((b) => b.text())).toEqual(['🤖默认助手'])
  })

  it('assigns and removes a skill by clicking its cell', async () => {
    let assigned: string[] = []
    const fake = installFakeBridge({
      get_builtin_agents: { agents: [BUILTIN] },
      get_builtin_agent_workspace_files: LISTING,
      get_builtin_agent_skills: () => assigned,
      get_skills_list: { skills: [{ id: 'w', name: 'Weather' }] },
      assign_skill_to_builtin_agent: (a: Record<string, unknown>) => {
        assigned = [a.skillId as string]
        return 'ok'
      },
      remove_skill_from_builtin_agent: () => {
        assigned = []
        return 'ok'
      },
    })
    wrapper = mount(TopAgent, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-testid="top-agent-tab-skills"]').trigger('click')
    await wrapper.find('[data-testid="top-skill-cell"]').trigger('click')
    await flushPromises()
    expect(fake.calls.find((c) => c.cmd === 'assign_skill_to_builtin_agent')!.args).toEqual({ skillId: 'w', agentId: 'default' })
    expect(wrapper.find('[data-testid="top-skill-chip"]').text()).toBe('Weather')
  })
})

describe('agents page', () => {
  let wrapper: VueWrapper
  afterEach(() => wrapper?.unmount())

  it('shows the load failure with a retry', async () => {
    installFakeBridge({ get_agents_list: reject('坏了'), get_ai_config: { available_models: [] } })
    wrapper = mount(AgentsPage, { attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="agents-error"]').text()).toContain('坏了')
  })

  it('hides delete on the built-in agent and shows the default name', async () => {
    installFakeBridge({
      get_agents_list: {
        agents: [
          { ...AGENT, id: 'default', name: '默认助手', isBuiltin: true, isDefault: true },
          { ...AGENT, model: 'p/m' },
        ],
        defaultId: 'default',
      },
      get_ai_config: { available_models: ['p/m'] },
    })
    wrapper = mount(AgentsPage, { attachTo: document.body })
    await flushPromises()
    const cards = wrapper.findAll('[data-testid="agent-card"]')
    expect(cards).toHaveLength(2)
    expect(cards[0]!.find('[data-testid="agent-delete"]').exists()).toBe(false)
    expect(cards[1]!.find('[data-testid="agent-delete"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="agents-default"]').text()).toBe('默认助手')
  })

  // The header and the cards name the same default agent: the one the
  // gateway uses, also when no entry carries the flag.
  it.each([
    { name: 'a first agent without the flag', agents: [{ ...AGENT, id: 'a', name: 'A' }], defaultId: 'a', want: 'a' },
    {
      name: 'two flagged entries',
      agents: [{ ...AGENT, id: 'a', name: 'A', isDefault: true }, { ...AGENT, id: 'b', name: 'B', isDefault: true }],
      defaultId: 'b',
      want: 'b',
    },
  ])('one default for $name', async ({ agents, defaultId, want }) => {
    installFakeBridge({ get_agents_list: { agents, defaultId }, get_ai_config: { available_models: [] } })
    wrapper = mount(AgentsPage, { attachTo: document.body })
    await flushPromises()
    const cards = wrapper.findAll('[data-testid="agent-card"]')
    const marked = cards.filter((c) => c.find('[data-testid="agent-card-default"]').exists()).map((c) => c.attributes('data-agent-id'))
    expect(marked).toEqual([want])
    const offered = cards.filter((c) => c.find('[data-testid="agent-make-default"]').exists()).map((c) => c.attributes('data-agent-id'))
    expect(offered).toEqual(agents.map((a) => a.id).filter((id) => id !== want))
    expect(wrapper.find('[data-testid="agents-default"]').text()).toBe(agents.find((a) => a.id === want)!.name)
  })
})
