import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import SkillsPage from './SkillsPage.vue'
import { useDialog } from '../../composables/useDialog'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { unnamedButtons } from '../../test/controlNames'

function entry(over: Record<string, unknown>) {
  return {
    id: 's', name: 'S', description: '', emoji: null, homepage: null, source: 'managed', bundled: false,
    eligible: true, disabled: false, tags: [], version: null, author: null, required_env: [], required_bins: [],
    install_options: [], ...over,
  }
}

const LIST = {
  skills: [
    entry({ id: 'weather', name: 'Weather', source: 'bundled', bundled: true, emoji: '🌤', homepage: 'https://w.example' }),
    entry({ id: 'notes', name: 'Notes', description: 'Take notes', eligible: false, disabled: true, required_env: ['K'], required_bins: ['a', 'b'] }),
    entry({ id: 'x', name: 'X', source: 'agent-main' }),
  ],
  total: 3,
  eligible_count: 2,
}
const AGENTS = { agents: [{ id: 'main', name: 'Main agent' }], defaultId: 'main' }
const DETAIL = {
  ...LIST.skills[1], config: { enabled: false, api_key: 'stored' }, path: '/p', skill_md_content: '---\nname: Notes\n---',
  requires_api_key: true, primary_env: 'K',
  install_options: [{ id: 'dep', kind: 'node', label: 'dep (npm)', bins: [] }],
}

describe('skills page', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper
  const dialog = useDialog()

  async function open(answers: Record<string, Answer> = {}) {
    fake = installFakeBridge({ get_skills_list: LIST, get_agents_list: AGENTS, get_skill_detail: DETAIL, ...answers })
    wrapper = mount(SkillsPage, { attachTo: document.body })
    await flushPromises()
  }
  const all = (id: string) => wrapper.findAll(`[data-testid="${id}"]`)
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)
  const card = (id: string) => wrapper.find(`[data-testid="skill-card"][data-skill="${id}"]`)

  afterEach(() => {
    dialog.close()
    wrapper?.unmount()
    fake?.uninstall()
  })

  it('lists the skills with their badges, state and counters', async () => {
    await open()
    expect(all('skill-name').map((n) => n.text())).toEqual(['Weather', 'Notes', 'X'])
    expect(all('skill-source').map((n) => n.text())).toEqual(['内置', '托管', '智能体'])
    expect(all('skill-state').map((n) => n.text())).toEqual(['可用', '可用'])
    expect(card('notes').find('[data-testid="skill-state"]').exists()).toBe(false)
    expect(all('skill-icon').map((n) => n.text())).toEqual(['🌤', '📦', '📦'])
    expect(all('skill-disabled')).toHaveLength(1)
    expect(card('notes').text()).toContain('1个环境变量')
    expect(card('notes').text()).toContain('2个依赖')
    expect(card('weather').find('[data-testid="skill-delete"]').exists()).toBe(false)
    expect(card('weather').find('[data-testid="skill-edit"]').exists()).toBe(false)
    expect([find('skills-total').text(), find('skills-eligible').text(), find('skills-builtin').text()]).toEqual(['3', '2', '1'])
  })

  it('shows the empty state and opens the skill dialog from it', async () => {
    await open({ get_skills_list: { skills: [], total: 0, eligible_count: 0 } })
    expect(find('skills-empty').text()).toContain('还没有任何技能')
    expect([find('skills-total').text(), find('skills-eligible').text(), find('skills-builtin').text()]).toEqual(['0', '0', '0'])
    await find('skills-create-first').trigger('click')
    expect(find('skill-dialog-title').text()).toBe('新建技能')
  })

  it('a failed load keeps the previous list and offers a retry', async () => {
    await open()
    fake.answers.get_agents_list = reject('读取配置文件失败: denied')
    await card('notes').find('[data-testid="skill-delete"]').trigger('click')
    fake.answers.delete_skill = 'Skill notes deleted'
    dialog.handleConfirm()
    await flushPromises()
    expect(find('skills-load-error').text()).toContain('加载配置失败')
    expect(find('skills-load-error').text()).toContain('读取配置文件失败: denied')
    expect(all('skill-card')).toHaveLength(3)
    fake.answers.get_agents_list = AGENTS
    fake.answers.get_skills_list = { skills: [LIST.skills[0]], total: 1, eligible_count: 1 }
    await find('skills-retry').trigger('click')
    await flushPromises()
    expect(find('skills-load-error').exists()).toBe(false)
    expect(all('skill-card')).toHaveLength(1)
  })

  it('asks before deleting and reloads after', async () => {
    await open({ delete_skill: 'Skill notes deleted' })
    await card('notes').find('[data-testid="skill-delete"]').trigger('click')
    expect(dialog.state.options).toMatchObject({
      message: '确定要删除技能 "Notes" 吗？\n\n删除后将移除技能文件和相关配置。', title: '删除确认', variant: 'warning', confirmText: '删除',
    })
    dialog.handleCancel()
    await flushPromises()
    expect(calls('delete_skill')).toHaveLength(0)
    await card('notes').find('[data-testid="skill-delete"]').trigger('click')
    dialog.handleConfirm()
    await flushPromises()
    expect(calls('delete_skill')[0].args).toEqual({ skillId: 'notes' })
    expect(calls('get_skills_list')).toHaveLength(2)
  })

  it('reports a failed folder opening', async () => {
    await open({ open_skill_directory: reject('Skill directory not found: /p') })
    await card('notes').find('[data-testid="skill-open"]').trigger('click')
    await flushPromises()
    expect(dialog.state.options).toMatchObject({ message: '打开目录失败: Skill directory not found: /p', title: '操作失败', variant: 'error' })
    expect(find('skill-detail-dialog').exists()).toBe(false)
  })

  it('creates a skill with trimmed texts and the lists as typed', async () => {
    await open({ create_skill: entry({}) })
    await find('skills-new').trigger('click')
    expect(find('skill-dialog-save').attributes('disabled')).toBeDefined()
    await find('skill-form-name').setValue('  My Skill ')
    await find('skill-form-description').setValue(' Does things ')
    await find('skill-form-env-input').setValue('A_KEY')
    await find('skill-form-env-input').trigger('keydown', { key: 'Enter' })
    await find('skill-form-env-input').setValue('A_KEY')
    await find('skill-form-env-add').trigger('click')
    await find('skill-form-bin-input').setValue('git')
    await find('skill-form-bin-add').trigger('click')
    await find('skill-form-agent').setValue('main')
    await find('skill-dialog-save').trigger('click')
    await flushPromises()
    expect(calls('create_skill')[0].args).toEqual({
      params: { name: 'My Skill', description: 'Does things', required_env: ['A_KEY'], required_bins: ['git'], agent_id: 'main' },
    })
    expect(find('skill-dialog').exists()).toBe(false)
    expect(calls('get_skills_list')).toHaveLength(2)
  })

  it('keeps the dialog open when creating fails', async () => {
    await open({ create_skill: reject("Skill 'a' already exists") })
    await find('skills-new').trigger('click')
    await find('skill-form-name').setValue('a')
    await find('skill-form-description').setValue('d')
    await find('skill-dialog-save').trigger('click')
    await flushPromises()
    expect(dialog.state.options).toMatchObject({ message: "保存技能失败: Skill 'a' already exists", title: '保存失败', variant: 'error' })
    expect(find('skill-dialog').exists()).toBe(true)
  })

  // No command stores these texts for a skill that exists: they live in its
  // SKILL.md, so the dialog shows them without offering to save them, and it
  // never touches whether the skill is enabled.
  it('the edit dialog shows the skill read-only and stores nothing', async () => {
    await open({ update_skill_config: 'Config updated for notes' })
    await card('notes').find('[data-testid="skill-edit"]').trigger('click')
    expect(find('skill-dialog-title').text()).toBe('编辑技能')
    for (const id of ['skill-form-name', 'skill-form-description', 'skill-form-emoji', 'skill-form-homepage']) {
      const field = find(id).element as HTMLInputElement | HTMLTextAreaElement
      expect(field.disabled || field.readOnly, id).toBe(true)
    }
    expect((find('skill-form-description').element as HTMLTextAreaElement).value).toBe('Take notes')
    expect(all('skill-form-env-chip').map((c) => c.text())).toEqual(['K'])
    expect(all('skill-form-bin-chip').map((c) => c.text())).toEqual(['a', 'b'])
    for (const id of ['skill-form-env-input', 'skill-form-env-add', 'skill-form-bin-input', 'skill-form-bin-add', 'skill-dialog-save']) {
      expect(find(id).exists(), id).toBe(false)
    }
    expect(find('skill-form-env-chip').find('button').exists()).toBe(false)
    expect(find('skill-dialog-stored-note').text()).toContain('SKILL.md')
    await find('skill-dialog-cancel').trigger('click')
    await flushPromises()
    expect(find('skill-dialog').exists()).toBe(false)
    expect(calls('update_skill_config')).toHaveLength(0)
    expect(calls('create_skill')).toHaveLength(0)
  })

  // A card is dimmed while its skill is not usable; its buttons stay at full
  // strength so that they remain readable.
  it.each([
    { skill: 'notes', dimmed: true },
    { skill: 'x', dimmed: false },
  ])('card buttons are never dimmed ($skill)', async ({ skill, dimmed }) => {
    await open()
    expect(card(skill).find('[data-testid="skill-name"]').element.closest('.dimmed') !== null).toBe(dimmed)
    expect(card(skill).element.querySelector('[class*="opacity-"]')).toBeNull()
    const buttons = card(skill).findAll('button')
    expect(buttons.map((b) => b.attributes('data-testid'))).toEqual(['skill-open', 'skill-export', 'skill-edit', 'skill-delete'])
    for (const b of buttons) expect(b.element.closest('.dimmed'), b.attributes('data-testid')).toBeNull()
  })

  // A card opens the detail from the keyboard as from the mouse; a key
  // pressed on one of its own buttons is that button's alone.
  it.each([
    { key: 'Enter', on: null, opens: true },
    { key: ' ', on: null, opens: true },
    { key: 'a', on: null, opens: false },
    { key: 'Enter', on: 'skill-export', opens: false },
    { key: ' ', on: 'skill-delete', opens: false },
  ])('the card takes Tab and opens its detail with $key (pressed on $on)', async ({ key, on, opens }) => {
    await open()
    const target = card('notes')
    expect((target.element as HTMLElement).tabIndex).toBe(0)
    expect(target.attributes('role')).toBe('button')
    const pressed = on === null ? target : target.find(`[data-testid="${on}"]`)
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
    pressed.element.dispatchEvent(event)
    await flushPromises()
    expect(find('skill-detail-dialog').exists()).toBe(opens)
    // Space would also scroll the page.
    expect(event.defaultPrevented).toBe(opens)
    expect(calls('get_skill_detail')).toHaveLength(opens ? 1 : 0)
  })

  it('names every button, on the cards and in the dialogs', async () => {
    await open()
    expect(unnamedButtons(wrapper.element)).toEqual([])
    await card('notes').trigger('click')
    await flushPromises()
    expect(unnamedButtons(find('skill-detail-dialog').element)).toEqual([])
    await find('skill-detail-close').trigger('click')
    await find('skills-new').trigger('click')
    await find('skill-form-env-input').setValue('K')
    await find('skill-form-env-add').trigger('click')
    expect(unnamedButtons(find('skill-dialog').element)).toEqual([])
    await find('skill-dialog-cancel').trigger('click')
    await find('skills-install').trigger('click')
    expect(unnamedButtons(find('skill-install-dialog').element)).toEqual([])
  })

  it('the detail dialog saves the switch and key, assigns, and installs', async () => {
    await open({
      update_skill_config: 'Config updated for notes',
      assign_skill_to_agent: 'Skill notes assigned to agent main',
      install_skill_dependency: reject('Install failed: EACCES'),
    })
    await card('notes').trigger('click')
    await flushPromises()
    expect(find('skill-detail-dialog').exists()).toBe(true)
    expect(find('skill-detail-source').text()).toBe('managed')
    expect(find('skill-detail-enabled').attributes('data-on')).toBe('false')
    expect((find('skill-detail-api-key').element as HTMLInputElement).value).toBe('stored')
    expect(find('skill-detail-md').text()).toContain('name: Notes')

    await find('skill-detail-install').trigger('click')
    await flushPromises()
    expect(calls('install_skill_dependency')[0].args).toEqual({ skillId: 'notes', installId: 'dep' })
    expect(dialog.state.options).toMatchObject({ message: '安装依赖失败: Install failed: EACCES', title: '安装失败', variant: 'error' })
    dialog.close()

    await find('skill-detail-agent').setValue('main')
    await find('skill-detail-assign').trigger('click')
    expect(dialog.state.options).toMatchObject({
      message: '确定要将技能 "Notes" 分配给智能体 "Main agent" 吗？\n\n这将在智能体工作区创建技能副本。', title: '分配确认', confirmText: '分配',
    })
    dialog.handleConfirm()
    await flushPromises()
    expect(calls('assign_skill_to_agent')[0].args).toEqual({ skillId: 'notes', agentId: 'main' })
    expect(dialog.state.options).toMatchObject({ message: '技能已分配给智能体 "Main agent"', title: '分配成功', variant: 'success' })
    dialog.close()

    await find('skill-detail-enabled').trigger('click')
    await find('skill-detail-api-key').setValue('')
    await find('skill-detail-save').trigger('click')
    await flushPromises()
    expect(calls('update_skill_config')[0].args).toEqual({ params: { skillId: 'notes', enabled: true } })
    expect(dialog.state.options).toMatchObject({ message: '配置已保存', title: '保存成功' })
    dialog.close()
    await flushPromises()
    expect(find('skill-detail-dialog').exists()).toBe(false)
  })

  // After a failed load the switch would stay at its initial "on", and saving
  // would re-enable a disabled skill.
  it('the detail dialog cannot save when its detail failed to load', async () => {
    await open({ get_skill_detail: reject('读取配置失败'), update_skill_config: 'Config updated for notes' })
    await card('notes').trigger('click')
    await flushPromises()
    dialog.close()
    await flushPromises()
    expect(find('skill-detail-load-error').text()).toContain('读取配置失败')
    const save = find('skill-detail-save')
    expect((save.element as HTMLButtonElement).disabled).toBe(true)
    await save.trigger('click')
    await flushPromises()
    expect(calls('update_skill_config')).toHaveLength(0)
  })

  it('the detail dialog shows one field per required variable and stores it in env', async () => {
    const notion = entry({ id: 'notion', name: 'Notion', eligible: false, required_env: ['NOTION_TOKEN'] })
    await open({
      get_skills_list: { skills: [notion], total: 1, eligible_count: 0 },
      get_skill_detail: { ...notion, config: { enabled: true, env: { KEEP: 'k' } }, path: '/p', skill_md_content: null, requires_api_key: true, primary_env: null },
      update_skill_config: 'Config updated for notion',
    })
    await card('notion').trigger('click')
    await flushPromises()
    expect(find('skill-detail-api-key').exists()).toBe(false)
    const field = find('skill-detail-env')
    expect(field.attributes('data-env')).toBe('NOTION_TOKEN')
    await field.setValue('secret')
    await find('skill-detail-save').trigger('click')
    await flushPromises()
    expect(calls('update_skill_config')[0].args).toEqual({
      params: { skillId: 'notion', enabled: true, env: { KEEP: 'k', NOTION_TOKEN: 'secret' } },
    })
  })

  it('a skill home page that is not a web address stays text', async () => {
    const odd = entry({ id: 'odd', name: 'Odd', homepage: 'javascript:alert(1)' })
    await open({ get_skills_list: { skills: [odd], total: 1, eligible_count: 1 }, get_skill_detail: { ...odd, config: null, path: '/p', skill_md_content: null, requires_api_key: false, primary_env: null } })
    await card('odd').trigger('click')
    await flushPromises()
    expect(find('skill-detail-homepage').element.tagName).toBe('SPAN')
  })
  it('installs an archive chosen in the picker and lists its warnings', async () => {
    const ok = { success: true, skillId: 'risky', name: 'Risky', error: null, warnings: ['Detected potential risk: a (b)', "Skill 'risky' already exists, will be overwritten"] }
    await open({ install_skill_from_zip: ok })
    let pickerOptions: unknown
    fake.bridge.dialog.open = (options) => {
      pickerOptions = options
      return Promise.resolve('/tmp/risky.zip')
    }
    await find('skills-install').trigger('click')
    expect(find('skill-install-submit').attributes('disabled')).toBeDefined()
    await find('skill-install-browse').trigger('click')
    await flushPromises()
    expect(pickerOptions).toEqual({ multiple: false, filters: [{ name: 'ZIP', extensions: ['zip'] }] })
    expect((find('skill-install-path').element as HTMLInputElement).value).toBe('/tmp/risky.zip')
    await find('skill-install-submit').trigger('click')
    await flushPromises()
    expect(calls('install_skill_from_zip')[0].args).toEqual({ params: { zipPath: '/tmp/risky.zip' } })
    expect(dialog.state.options).toMatchObject({
      message: '技能 "Risky" 安装成功！\n\n警告:\nDetected potential risk: a (b)\nSkill \'risky\' already exists, will be overwritten',
      title: '安装成功', variant: 'success',
    })
    dialog.handleConfirm()
    await flushPromises()
    expect(find('skill-install-dialog').exists()).toBe(false)
    expect(calls('get_skills_list')).toHaveLength(2)

    // Reopened: the path and agent were cleared; a cancelled picker changes nothing.
    await find('skills-install').trigger('click')
    expect((find('skill-install-path').element as HTMLInputElement).value).toBe('')
    fake.bridge.dialog.open = () => Promise.resolve(null)
    await find('skill-install-browse').trigger('click')
    await flushPromises()
    expect((find('skill-install-path').element as HTMLInputElement).value).toBe('')
  })

  it('a failed archive install keeps the dialog and its input, whether thrown or answered', async () => {
    const cases = [
      { answer: reject('ZIP file not found'), text: '安装技能失败: ZIP file not found' },
      { answer: { success: false, skillId: null, name: null, error: 'No valid skill directory found in ZIP', warnings: [] }, text: '安装技能失败: No valid skill directory found in ZIP' },
    ]
    for (const c of cases) {
      await open({ install_skill_from_zip: c.answer })
      await find('skills-install').trigger('click')
      await find('skill-install-path').setValue('/typed.zip')
      await find('skill-install-agent').setValue('main')
      await find('skill-install-submit').trigger('click')
      await flushPromises()
      expect(calls('install_skill_from_zip')[0].args).toEqual({ params: { zipPath: '/typed.zip', agentId: 'main' } })
      expect(dialog.state.options).toMatchObject({ message: c.text, title: '安装失败', variant: 'error' })
      expect((find('skill-install-path').element as HTMLInputElement).value).toBe('/typed.zip')
      expect(calls('get_skills_list')).toHaveLength(1)
      dialog.close()
      wrapper.unmount()
      fake.uninstall()
    }
    await open()
  })

  it('exports from a card and from the detail dialog, and reports failures', async () => {
    await open({ export_skill: { success: true, outputPath: '/h/.brimhold/exports/notes.zip', error: null } })
    await card('notes').find('[data-testid="skill-export"]').trigger('click')
    await flushPromises()
    expect(calls('export_skill')[0].args).toEqual({ params: { skillId: 'notes' } })
    expect(dialog.state.options).toMatchObject({ message: '技能已导出到:\n/h/.brimhold/exports/notes.zip', title: '导出成功', variant: 'success' })
    expect(find('skill-detail-dialog').exists()).toBe(false)
    dialog.close()

    fake.answers.export_skill = { success: false, outputPath: null, error: 'Failed to create ZIP file: denied' }
    await card('weather').trigger('click')
    await flushPromises()
    await find('skill-detail-export').trigger('click')
    await flushPromises()
    expect(calls('export_skill')[1].args).toEqual({ params: { skillId: 'weather' } })
    expect(dialog.state.options).toMatchObject({ message: '导出技能失败: Failed to create ZIP file: denied', title: '导出失败', variant: 'error' })
    dialog.close()

    fake.answers.export_skill = reject("Skill 'weather' not found")
    await find('skill-detail-export').trigger('click')
    await flushPromises()
    expect(dialog.state.options).toMatchObject({ message: "导出技能失败: Skill 'weather' not found", title: '导出失败', variant: 'error' })
  })
})
