import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import AgentChannelBindingDialog from './AgentChannelBindingDialog.vue'
import Dialog from '../../components/Dialog.vue'
import AgentDialog from './AgentDialog.vue'
import AgentWorkspaceEditor from './AgentWorkspaceEditor.vue'
import AgentsPage from './AgentsPage.vue'
import TopAgent from './TopAgent.vue'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { useDialog } from '../../composables/useDialog'
import { WORKSPACE_EXAMPLES, defaultAgentId, formForAgent, modelLabel, skillTags, toggleSkill, validateForm, type AgentEntry } from './agents'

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

  // The list names the primary model for an agent without one of its own; the
  // form must not pin it to that model on the next save.
  it.each([
    { name: 'follows the primary model', model: 'p/main', want: '' },
    { name: 'has its own model', model: 'p/other', want: 'p/other' },
    { name: 'has no model at all', model: null, want: '' },
  ])('the form of an agent that $name', ({ model, want }) => {
    expect(formForAgent({ ...AGENT, model }, 'p/main').model).toBe(want)
  })

  // Relative folders are refused when saved, so no example may show one.
  it.each(WORKSPACE_EXAMPLES.map((ex) => [ex.label, ex.value]))('the example %s is a form that is accepted', (_label, value) => {
    expect(value).toMatch(/^(~\/|\/)/)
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

  async function open(editingAgent: AgentEntry | null, answers: Record<string, Answer> = {}, defaultModel: string | null = null) {
    fake = installFakeBridge({
      get_skills_list: { skills: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }] },
      create_agent: { ...AGENT, skills: [] },
      update_agent: AGENT,
      get_agent_workspace_files: LISTING,
      ...answers,
    })
    wrapper = mount(AgentDialog, { props: { editingAgent, availableModels: ['p/m1', 'p/m2'], defaultModel }, attachTo: document.body })
    await flushPromises()
  }
  const text = (file: string) => wrapper.find(`[data-testid="workspace-text-${file}"]`)
  async function typeIdentity(value: string) {
    await wrapper.find('[data-testid="agent-tab-workspace"]').trigger('click')
    await flushPromises()
    await text('IDENTITY.md').setValue(value)
  }
  async function answer(choice: 'confirm' | 'cancel') {
    if (choice === 'confirm') dialog.handleConfirm()
    else dialog.handleCancel()
    await flushPromises()
  }
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)

  it('creates once, then edits the agent it created', async () => {
    await open(null)
    await wrapper.find('[data-testid="agent-name"]').setValue(' New ')
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(calls('create_agent').map((c) => c.args)).toEqual([{ params: { name: 'New', skills: [] } }])
    expect(wrapper.find('[data-testid="agent-workspace-editor"]').exists()).toBe(true)

    await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(calls('create_agent')).toHaveLength(1)
    expect(calls('update_agent')[0]!.args).toEqual({ params: { agentId: '12345', name: 'New', skills: [] } })
    expect(wrapper.find('[data-testid="agent-dialog-close"]').text()).toBe('完成')
  })

  // A new agent follows the primary model unless the user picks one: stored
  // with today's primary model, it would never follow a later change of it.
  // Once created with a model of its own, going back to 使用默认模型 removes it.
  it.each([
    { name: 'left on the default model', pick: null, created: undefined, then: null, updated: undefined },
    { name: 'given a model', pick: 'p/m2', created: 'p/m2', then: null, updated: undefined },
    { name: 'given a model, then put back on the default', pick: 'p/m2', created: 'p/m2', then: '', updated: null },
  ])('a new agent $name', async ({ pick, created, then, updated }) => {
    await open(null)
    const select = wrapper.find('[data-testid="agent-model"]')
    expect((select.element as HTMLSelectElement).value).toBe('')
    await wrapper.find('[data-testid="agent-name"]').setValue('New')
    if (pick !== null) await select.setValue(pick)
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    const sent = (cmd: string) => (calls(cmd)[0]!.args as { params: Record<string, unknown> }).params
    expect(Object.prototype.hasOwnProperty.call(sent('create_agent'), 'model')).toBe(created !== undefined)
    expect(sent('create_agent').model).toBe(created)

    await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    if (then !== null) await wrapper.find('[data-testid="agent-model"]').setValue(then)
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(Object.prototype.hasOwnProperty.call(sent('update_agent'), 'model')).toBe(updated !== undefined)
    expect(sent('update_agent').model).toBe(updated)
  })

  // Nothing typed into a new agent is dropped without a question; an
  // untouched one closes at once.
  it.each([
    { name: 'Esc', act: (w: VueWrapper) => w.find('[data-testid="agent-name"]').trigger('keydown', { key: 'Escape' }) },
    { name: 'the header ✕', act: (w: VueWrapper) => w.find('[data-testid="agent-dialog-x"]').trigger('click') },
    { name: '取消', act: (w: VueWrapper) => w.find('[data-testid="agent-dialog-close"]').trigger('click') },
  ])('$name on a new agent asks before dropping a typed name', async ({ act }) => {
    await open(null)
    await act(wrapper)
    await flushPromises()
    expect(dialog.state.visible).toBe(false)
    expect(wrapper.emitted('close')).toHaveLength(1)
    wrapper.unmount()

    for (const choice of ['cancel', 'confirm'] as const) {
      await open(null)
      await wrapper.find('[data-testid="agent-name"]').setValue('Ada')
      await act(wrapper)
      await flushPromises()
      expect(dialog.state.visible).toBe(true)
      expect(dialog.state.options).toMatchObject({ title: '未保存的修改', variant: 'warning', confirmText: '放弃修改', cancelText: '继续编辑' })
      await answer(choice)
      expect(wrapper.emitted('close') !== undefined).toBe(choice === 'confirm')
      if (choice === 'cancel') expect((wrapper.find('[data-testid="agent-name"]').element as HTMLInputElement).value).toBe('Ada')
      expect(calls('create_agent')).toHaveLength(0)
      expect(wrapper.emitted('save')).toBeUndefined()
      wrapper.unmount()
    }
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

  it('完成 saves a typed workspace file from the basic tab', async () => {
    await open(AGENT, { save_agent_workspace_file: 'ok' })
    await typeIdentity('typed')
    await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    await wrapper.find('[data-testid="agent-dialog-close"]').trigger('click')
    await flushPromises()
    expect(calls('save_agent_workspace_file').map((c) => c.args)).toEqual([{ params: { agentId: '12345', filename: 'IDENTITY.md', content: 'typed' } }])
    expect(calls('update_agent')).toHaveLength(0)
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  // An agent that follows the primary model keeps following it: a save that
  // did not touch the model sends none.
  // An agent with a model of its own shows it chosen, also one the list does
  // not offer; a save that leaves the model alone sends none either way.
  it.each([
    { name: 'follows the primary model', model: 'p/m1', shown: '', options: ['', 'p/m1', 'p/m2'], pick: null, sent: undefined },
    { name: 'has its own model', model: 'p/m2', shown: 'p/m2', options: ['', 'p/m1', 'p/m2'], pick: null, sent: undefined },
    { name: 'has a model the list does not offer', model: 'openai/gpt-4.1', shown: 'openai/gpt-4.1', options: ['', 'p/m1', 'p/m2', 'openai/gpt-4.1'], pick: null, sent: undefined },
    { name: 'has its own model, changed to another', model: 'openai/gpt-4.1', shown: 'openai/gpt-4.1', options: ['', 'p/m1', 'p/m2', 'openai/gpt-4.1'], pick: 'p/m1', sent: 'p/m1' },
    { name: 'follows the primary model, given one', model: 'p/m1', shown: '', options: ['', 'p/m1', 'p/m2'], pick: 'p/m2', sent: 'p/m2' },
    { name: 'has its own model, put back on the default', model: 'openai/gpt-4.1', shown: 'openai/gpt-4.1', options: ['', 'p/m1', 'p/m2', 'openai/gpt-4.1'], pick: '', sent: null },
  ])('an agent that $name', async ({ model, shown, options, pick, sent }) => {
    await open({ ...AGENT, model }, {}, 'p/m1')
    const select = wrapper.find('[data-testid="agent-model"]')
    expect((select.element as HTMLSelectElement).value).toBe(shown)
    expect(select.findAll('option').map((o) => (o.element as HTMLOptionElement).value)).toEqual(options)
    if (pick !== null) await select.setValue(pick)
    await wrapper.find('[data-testid="agent-description"]').setValue('new text')
    await wrapper.find('[data-testid="agent-dialog-close"]').trigger('click')
    await flushPromises()
    expect((calls('update_agent')[0]!.args as { params: Record<string, unknown> }).params.model).toBe(sent)
  })

  it('keeps typed workspace text across a tab switch', async () => {
    await open(AGENT)
    await typeIdentity('typed')
    await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    await wrapper.find('[data-testid="agent-tab-workspace"]').trigger('click')
    await flushPromises()
    expect((text('IDENTITY.md').element as HTMLTextAreaElement).value).toBe('typed')
    expect(calls('get_agent_workspace_files')).toHaveLength(1)
  })

  // The agent's update rewrites the name lines of the IDENTITY.md on disk, so
  // the typed file goes first; the other way round the typed text would
  // overwrite the new name.
  it.each([
    { name: '完成', button: 'agent-dialog-close', closed: true },
    { name: 'the save button', button: 'agent-submit', closed: false },
  ])('$name writes typed IDENTITY.md text before the agent', async ({ button, closed }) => {
    await open(AGENT, { save_agent_workspace_file: 'ok' })
    await typeIdentity('typed')
    await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    await wrapper.find('[data-testid="agent-description"]').setValue('new text')
    await wrapper.find(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(fake.calls.map((c) => c.cmd).filter((c) => c === 'save_agent_workspace_file' || c === 'update_agent')).toEqual([
      'save_agent_workspace_file',
      'update_agent',
    ])
    expect(calls('save_agent_workspace_file')[0]!.args).toEqual({ params: { agentId: '12345', filename: 'IDENTITY.md', content: 'typed' } })
    expect(wrapper.emitted('close') !== undefined).toBe(closed)
    expect(dialog.state.visible).toBe(false)
  })

  // Whatever cannot be saved is dropped only after the user said so, and the
  // dialog can always be left that way.
  const NAME_51 = 'x'.repeat(51)
  it.each([
    { name: 'a name that is too long', answers: {}, edit: 'name' as const, reason: '名称不能超过50个字符' },
    { name: 'an agent the back end refuses', answers: { update_agent: reject('写入失败') }, edit: 'description' as const, reason: '写入失败' },
    { name: 'a file that failed to load', answers: { get_agent_workspace_files: reject('读取失败') }, edit: 'file' as const, reason: 'IDENTITY.md' },
    { name: 'a file that cannot be written', answers: { save_agent_workspace_file: reject('磁盘已满') }, edit: 'file' as const, reason: '磁盘已满' },
  ])('完成 with $name asks before dropping it', async ({ answers, edit, reason }) => {
    for (const choice of ['cancel', 'confirm'] as const) {
      await open(AGENT, answers)
      if (edit === 'name') await wrapper.find('[data-testid="agent-name"]').setValue(NAME_51)
      else if (edit === 'description') await wrapper.find('[data-testid="agent-description"]').setValue('new text')
      else await typeIdentity('typed')
      await wrapper.find('[data-testid="agent-dialog-close"]').trigger('click')
      await flushPromises()
      expect(dialog.state.visible).toBe(true)
      expect(dialog.state.options).toMatchObject({ title: '未保存的修改', variant: 'warning', confirmText: '放弃修改', cancelText: '继续编辑' })
      expect(dialog.state.options.message).toContain(reason)
      await answer(choice)
      expect(wrapper.emitted('close') !== undefined).toBe(choice === 'confirm')
      wrapper.unmount()
    }
  })

  it.each([
    { name: 'the agent', answers: { update_agent: reject('写入失败') }, edit: false, want: '操作失败: 写入失败' },
    { name: 'a typed file', answers: { save_agent_workspace_file: reject('磁盘已满') }, edit: true, want: '操作失败: IDENTITY.md: 磁盘已满' },
  ])('the save button shows why $name was not saved', async ({ answers, edit, want }) => {
    await open(AGENT, answers)
    if (edit) {
      await typeIdentity('typed')
      await wrapper.find('[data-testid="agent-tab-basic"]').trigger('click')
    }
    await wrapper.find('[data-testid="agent-submit"]').trigger('click')
    await flushPromises()
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options).toMatchObject({ message: want, title: '操作失败', variant: 'error' })
    expect(calls('update_agent')).toHaveLength(edit ? 0 : 1)
  })

  it.each([
    { name: 'the header ✕', act: (w: VueWrapper) => w.find('[data-testid="agent-dialog-x"]').trigger('click') },
    { name: 'Esc', act: (w: VueWrapper) => w.find('[data-testid="agent-name"]').trigger('keydown', { key: 'Escape' }) },
  ])('$name closes a dialog with a name that is too long, once the user drops it', async ({ act }) => {
    await open(AGENT)
    await wrapper.find('[data-testid="agent-name"]').setValue(NAME_51)
    await act(wrapper)
    await flushPromises()
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options.title).toBe('未保存的修改')
    await answer('confirm')
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(calls('update_agent')).toHaveLength(0)
  })

  // The question close() opens is the global dialog, which reads keys at the
  // window. In the browser it opens while this very press is still on its
  // way up (microtasks run between listeners), so the press must end at the
  // agent dialog or it answers the question it opened. jsdom runs no
  // microtasks between listeners, so the question cannot open mid-press
  // here; the test mounts the global dialog and checks what makes the
  // difference: the press goes no further than the dialog.
  it('Esc asks once, and the question takes the next Esc', async () => {
    const host = mount(Dialog, {
      props: { visible: false, options: { message: '' }, onConfirm: dialog.handleConfirm, onCancel: dialog.handleCancel },
      attachTo: document.body,
    })
    const sync = () => host.setProps({ visible: dialog.state.visible, options: dialog.state.options })
    const passed: string[] = []
    const listener = (e: KeyboardEvent) => passed.push(e.key)
    window.addEventListener('keydown', listener)
    try {
      await open(AGENT)
      await wrapper.find('[data-testid="agent-name"]').setValue(NAME_51)
      await wrapper.find('[data-testid="agent-name"]').trigger('keydown', { key: 'Escape' })
      await flushPromises()
      await sync()
      expect(passed).toEqual([])
      expect(host.find('[data-testid="dialog-title"]').text()).toBe('未保存的修改')
      // The next Esc answers the question (继续编辑), not the agent dialog.
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
      await flushPromises()
      await sync()
      expect(dialog.state.visible).toBe(false)
      expect(wrapper.emitted('close')).toBeUndefined()
      expect(passed).toEqual([])
    } finally {
      window.removeEventListener('keydown', listener)
      host.unmount()
    }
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

  // The back end keeps every stored item of a channel that stays selected, so
  // the page sends each selected channel once, whatever detail it holds.
  it.each([
    { name: 'one detailed item', bound: [{ channel: 'telegram', account_id: 'bot1' }], count: '已选择 1 / 2 个渠道' },
    {
      name: 'two items of one channel',
      bound: [{ channel: 'telegram', account_id: 'bot1' }, { channel: 'telegram', account_id: 'bot2' }],
      count: '已选择 1 / 2 个渠道',
    },
  ])('saved unchanged, $name goes back as its channel alone', async ({ bound, count }) => {
    const fake = installFakeBridge({ get_available_channels: ['telegram', 'slack'], get_agent_bindings: { bindings: bound }, set_agent_bindings: 'ok' })
    wrapper = mount(AgentChannelBindingDialog, { props: { agent: AGENT }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="binding-count"]').text()).toBe(count)
    await wrapper.find('[data-testid="binding-save"]').trigger('click')
    await flushPromises()
    expect(fake.calls.find((c) => c.cmd === 'set_agent_bindings')!.args).toEqual({ params: { agentId: '12345', bindings: [{ channel: 'telegram' }] } })
  })
})

describe('built-in agents panel', () => {
  let wrapper: VueWrapper
  afterEach(() => wrapper?.unmount())

  const BUILTIN = { id: 'default', name: '默认助手', description: null, avatar: '🤖', is_default: true, workspace: '/h/.brimhold/workspace', model: null, skills: [] }
  const dialog = useDialog()
  afterEach(() => dialog.close())

  // The panel names the default agent by the page's rule, not by the flag of
  // the built-in entry.
  it.each([
    { defaultId: 'default', want: '是' },
    { defaultId: 'ada', want: '否' },
  ])('with $defaultId as the default agent it says $want', async ({ defaultId, want }) => {
    installFakeBridge({ get_builtin_agents: { agents: [BUILTIN] }, get_builtin_agent_workspace_files: LISTING, get_builtin_agent_skills: [] })
    wrapper = mount(TopAgent, { props: { defaultId }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="top-agent-is-default"]').text()).toBe(want)
  })

  it.each([
    { button: 'top-agent-close', choice: 'cancel' as const },
    { button: 'top-agent-close', choice: 'confirm' as const },
    { button: 'top-agent-x', choice: 'confirm' as const },
  ])('$button asks before dropping typed text ($choice)', async ({ button, choice }) => {
    const fake = installFakeBridge({ get_builtin_agents: { agents: [BUILTIN] }, get_builtin_agent_workspace_files: LISTING, get_builtin_agent_skills: [] })
    wrapper = mount(TopAgent, { props: { defaultId: 'default' }, attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-testid="top-agent-tab-workspace"]').trigger('click')
    await wrapper.find('[data-testid="workspace-text-IDENTITY.md"]').setValue('typed')
    await wrapper.find(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options).toMatchObject({ title: '未保存的修改', confirmText: '放弃修改', cancelText: '继续编辑' })
    expect(dialog.state.options.message).toContain('IDENTITY.md')
    if (choice === 'confirm') dialog.handleConfirm()
    else dialog.handleCancel()
    await flushPromises()
    expect(wrapper.emitted('close') !== undefined).toBe(choice === 'confirm')
    expect(fake.calls.filter((c) => c.cmd === 'save_builtin_agent_workspace_file')).toHaveLength(0)
  })

  it('关闭 without typed text closes at once', async () => {
    installFakeBridge({ get_builtin_agents: { agents: [BUILTIN] }, get_builtin_agent_workspace_files: LISTING, get_builtin_agent_skills: [] })
    wrapper = mount(TopAgent, { props: { defaultId: 'default' }, attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-testid="top-agent-close"]').trigger('click')
    await flushPromises()
    expect(dialog.state.visible).toBe(false)
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('lists no skills but keeps working without the skills service', async () => {
    installFakeBridge({
      get_builtin_agents: { agents: [BUILTIN] },
      get_builtin_agent_workspace_files: LISTING,
      get_builtin_agent_skills: ['ghost'],
    })
    wrapper = mount(TopAgent, { props: { defaultId: 'default' }, attachTo: document.body })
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
    wrapper = mount(TopAgent, { props: { defaultId: 'default' }, attachTo: document.body })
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

  // What the panel changed (a skill of the built-in agent) shows on the page
  // once it closes; the panel says which agent is the default as the page does.
  it('reloads when the built-in panel closes and hands it the default agent', async () => {
    const fake = installFakeBridge({
      get_agents_list: { agents: [{ ...AGENT, id: 'ada', name: 'Ada' }], defaultId: 'ada' },
      get_ai_config: { available_models: [] },
      get_builtin_agents: { agents: [] },
    })
    wrapper = mount(AgentsPage, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-testid="agents-builtin"]').trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(TopAgent).props('defaultId')).toBe('ada')
    await wrapper.find('[data-testid="top-agent-close"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="top-agent"]').exists()).toBe(false)
    expect(fake.calls.filter((c) => c.cmd === 'get_agents_list')).toHaveLength(2)
  })

  // No allow-list in the defaults: the configured models are the ones offered and counted.
  it('offers and counts the configured models, and shows an agent\'s own model chosen', async () => {
    const model = (full: string) => ({ full_id: full, id: full.split('/')[1], name: full, api_type: null, context_window: null, max_tokens: null, is_primary: false })
    installFakeBridge({
      get_agents_list: { agents: [{ ...AGENT, model: 'openai/gpt-4.1' }], defaultId: '12345' },
      get_ai_config: {
        primary_model: null,
        available_models: [],
        configured_providers: [{ name: 'openai', base_url: 'https://x', api_key_masked: '', has_api_key: true, models: ['openai/gpt-4.1', 'openai/gpt-4o'].map(model) }],
      },
      get_skills_list: { skills: [] },
    })
    wrapper = mount(AgentsPage, { attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-testid="agents-models"]').text()).toBe('2')
    await wrapper.find('[data-testid="agent-edit"]').trigger('click')
    await flushPromises()
    const select = wrapper.find('[data-testid="agent-model"]')
    expect((select.element as HTMLSelectElement).value).toBe('openai/gpt-4.1')
    expect(select.findAll('option').map((o) => o.text())).toEqual(['使用默认模型', 'openai/gpt-4.1', 'openai/gpt-4o'])
  })

  it('edits an agent that follows the primary model as one without a model of its own', async () => {
    installFakeBridge({
      get_agents_list: { agents: [{ ...AGENT, model: 'p/main' }], defaultId: '12345' },
      get_ai_config: { primary_model: 'p/main', available_models: ['p/main', 'p/other'] },
    })
    wrapper = mount(AgentsPage, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('[data-testid="agent-edit"]').trigger('click')
    await flushPromises()
    expect((wrapper.find('[data-testid="agent-model"]').element as HTMLSelectElement).value).toBe('')
  })
})
