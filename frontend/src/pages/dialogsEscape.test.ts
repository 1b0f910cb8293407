// Esc closes every dialog the same way: as its ✕ does, asking first where
// typed text would be lost.
import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import CronJobDialog from './Cron/CronJobDialog.vue'
import SkillDialog from './Skills/SkillDialog.vue'
import SkillInstallDialog from './Skills/SkillInstallDialog.vue'
import ProviderDialog from './AIConfig/ProviderDialog.vue'
import TopAgent from './Agents/TopAgent.vue'
import AgentChannelBindingDialog from './Agents/AgentChannelBindingDialog.vue'
import { installFakeBridge } from '../test/fakeBridge'
import { useDialog } from '../composables/useDialog'

const LISTING = { workspace_dir: '/w', files: [{ filename: 'IDENTITY.md', content: '# I', exists: true }] }
const BUILTIN = { id: 'default', name: '默认助手', description: null, avatar: '🤖', is_default: true, workspace: '/w', model: null, skills: [] }
const AGENT = { id: 'a', name: 'A', description: null, avatar: null, isDefault: false, isBuiltin: false, workspace: '/w', model: null, skills: [] }

interface Case {
  name: string
  component: Component
  props: Record<string, unknown>
  // Brings the dialog to where the user types (a step), if it needs one.
  prepare?: (w: VueWrapper) => Promise<unknown>
  // The field typed into, for the cases that type.
  field?: string
}

const CASES: Case[] = [
  { name: 'the job dialog', component: CronJobDialog, props: { editingJob: null, agents: [] }, field: 'cron-name' },
  { name: '新建技能', component: SkillDialog, props: { editingSkill: null, agents: [] }, field: 'skill-form-name' },
  { name: 'the archive install dialog', component: SkillInstallDialog, props: { agents: [] }, field: 'skill-install-path' },
  {
    name: '添加 Provider',
    component: ProviderDialog,
    props: { officialProviders: [], editingProvider: null },
    prepare: (w) => w.find('[data-testid="provider-custom"]').trigger('click'),
    field: 'provider-name',
  },
  { name: '管理内置智能体', component: TopAgent, props: { defaultId: 'default' } },
  { name: 'the channel-binding dialog', component: AgentChannelBindingDialog, props: { agent: AGENT } },
]

describe('Esc in a dialog', () => {
  let wrapper: VueWrapper | undefined
  const dialog = useDialog()
  afterEach(() => {
    dialog.close()
    wrapper?.unmount()
    wrapper = undefined
  })

  async function open(c: Case) {
    installFakeBridge({
      get_builtin_agents: { agents: [BUILTIN] },
      get_builtin_agent_workspace_files: LISTING,
      get_builtin_agent_skills: [],
      get_available_channels: ['telegram'],
      get_agent_bindings: { bindings: [] },
    })
    wrapper = mount(c.component, { props: c.props, attachTo: document.body })
    await flushPromises()
    if (c.prepare) await c.prepare(wrapper)
    await flushPromises()
  }

  function escape() {
    const at = document.activeElement ?? document.body
    at.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    return flushPromises()
  }

  it.each(CASES)('closes $name with nothing typed', async (c) => {
    await open(c)
    await escape()
    expect(dialog.state.visible).toBe(false)
    expect(wrapper!.emitted('close')).toHaveLength(1)
  })

  it.each(CASES.filter((c) => c.field))('asks in $name before dropping typed text', async (c) => {
    await open(c)
    const field = wrapper!.find(`[data-testid="${c.field}"]`)
    await field.setValue('typed')
    ;(field.element as HTMLElement).focus()
    await escape()
    expect(dialog.state.visible).toBe(true)
    expect(dialog.state.options).toMatchObject({ title: '未保存的修改', confirmText: '放弃修改', cancelText: '继续编辑' })
    expect(wrapper!.emitted('close')).toBeUndefined()
    dialog.handleCancel()
    await flushPromises()
    expect(wrapper!.emitted('close')).toBeUndefined()
    await escape()
    dialog.handleConfirm()
    await flushPromises()
    expect(wrapper!.emitted('close')).toHaveLength(1)
  })
})
