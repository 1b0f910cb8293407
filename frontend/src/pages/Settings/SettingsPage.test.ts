import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import SettingsPage from './SettingsPage.vue'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import { useDialog } from '../../composables/useDialog'
import { recordToSave, updateStatusLine, type UpdateOutcome } from './settings'
import type { UpdateConfig } from '../../types/backend'

const STORED: UpdateConfig = { mode: 'prompt', check_on_startup: false, last_check_time: '2025-01-01T00:00:00Z', skipped_version: null }
const NEWER = {
  update_available: true,
  current_version: '1.0.9',
  latest_version: '1.1.0',
  release_notes: null,
  download_url: 'https://example.invalid/Marlune_1.1.0_amd64.AppImage',
  file_size: 10,
  error: null,
}

describe('record to save', () => {
  const held: UpdateConfig = { mode: 'auto', check_on_startup: true, last_check_time: null, skipped_version: '1.0.0' }
  it.each([
    { name: 'stored skip and time win', stored: { ...STORED, skipped_version: '2.0.0' }, skip: '2.0.0', time: STORED.last_check_time },
    { name: 'a cleared skip stays cleared', stored: STORED, skip: null, time: STORED.last_check_time },
    { name: 'without the stored record the page values go', stored: null, skip: '1.0.0', time: null },
  ])('$name', ({ stored, skip, time }) => {
    expect(recordToSave(held, stored)).toEqual({ mode: 'auto', check_on_startup: true, last_check_time: time, skipped_version: skip })
  })
})

describe('update status line', () => {
  it.each<{ outcome: UpdateOutcome; text: string; tone: string }>([
    { outcome: { kind: 'found', version: '1.1.0' }, text: '发现新版本 1.1.0，正在打开更新窗口...', tone: 'success' },
    { outcome: { kind: 'skipping', version: '1.1.0' }, text: '正在跳过版本 1.1.0...', tone: 'info' },
    { outcome: { kind: 'skipped', version: '1.1.0' }, text: '已跳过版本 1.1.0，启动时不再提示此版本', tone: 'info' },
    { outcome: { kind: 'skip-failed', version: '1.1.0', error: 'disk full' }, text: '跳过版本 1.1.0 失败: disk full', tone: 'error' },
    { outcome: { kind: 'later', version: '1.1.0' }, text: '已选择稍后提醒，下次检查更新时将再次提示版本 1.1.0', tone: 'info' },
    { outcome: { kind: 'cancelled', version: '1.1.0' }, text: '已取消下载版本 1.1.0', tone: 'info' },
    { outcome: { kind: 'installed', version: '1.1.0' }, text: '版本 1.1.0 已安装，重新启动 Marlune 后生效', tone: 'success' },
    { outcome: { kind: 'failed', version: '1.1.0', error: '签名不符' }, text: '更新到版本 1.1.0 失败: 签名不符', tone: 'error' },
  ])('$outcome.kind', ({ outcome, text, tone }) => {
    expect(updateStatusLine(outcome)).toEqual({ text, tone })
  })
})

describe('settings page', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper
  let stored: UpdateConfig

  async function open(answers: Record<string, Answer> = {}) {
    stored = { ...STORED }
    fake = installFakeBridge({
      get_update_config: () => ({ ...stored }),
      get_app_version: { version: '1.0.9', build_number: 0, release_date: '', release_notes: null },
      save_update_config_cmd: (args: Record<string, unknown>) => {
        stored = { ...(args.config as UpdateConfig) }
        return '配置保存成功'
      },
      skip_version: (args: Record<string, unknown>) => {
        stored = { ...stored, skipped_version: args.version as string }
        return '已跳过此版本'
      },
      ...answers,
    })
    wrapper = mount(SettingsPage, { attachTo: document.body })
    await flushPromises()
  }
  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)

  afterEach(() => {
    vi.useRealTimers()
    wrapper?.unmount()
    fake?.uninstall()
    useDialog().handleCancel()
  })

  it('shows the stored settings, the version and the start-up warning', async () => {
    await open()
    expect(find('app-version').text()).toBe('1.0.9')
    expect(find('update-mode-prompt').attributes('aria-pressed')).toBe('true')
    expect(find('startup-check-warning').exists()).toBe(true)
    await find('startup-check-switch').setValue(true)
    expect(find('startup-check-warning').exists()).toBe(false)
    expect(calls('save_update_config_cmd')).toHaveLength(0)
  })

  it('saves the choices and keeps a version skipped after the page loaded', async () => {
    vi.useFakeTimers()
    await open({ check_marlune_update: NEWER })
    await find('update-mode-auto').trigger('click')
    await find('startup-check-switch').setValue(true)
    // Skip from the page's own update dialog.
    await find('check-update').trigger('click')
    await flushPromises()
    const skipButton = wrapper.findAll('button').find((b) => b.text() === '跳过此版本')
    await skipButton!.trigger('click')
    await flushPromises()
    expect(stored.skipped_version).toBe('1.1.0')
    // Someone else (the start-up dialog) skipped a later one meanwhile.
    stored = { ...stored, skipped_version: '1.2.0' }
    await find('save-settings').trigger('click')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(500)
    expect(calls('save_update_config_cmd').at(-1)!.args).toEqual({
      config: { mode: 'auto', check_on_startup: true, last_check_time: STORED.last_check_time, skipped_version: '1.2.0' },
    })
    expect(useDialog().state.options.message).toBe('设置已保存！')
  })

  it.each([
    { name: 'update found', answer: NEWER as Answer, dialog: true, alert: null },
    { name: 'up to date', answer: { ...NEWER, update_available: false } as Answer, dialog: false, alert: '当前已是最新版本' },
    { name: 'failed check', answer: { ...NEWER, update_available: false, error: '请求 GitHub API 失败: x' } as Answer, dialog: false, alert: '检查更新失败，请稍后重试' },
    { name: 'rejected call', answer: reject('boom') as Answer, dialog: false, alert: '检查更新失败，请稍后重试' },
  ])('check now: $name', async ({ answer, dialog, alert }) => {
    await open({ check_marlune_update: answer })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await find('check-update').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-testid="update-dialog"]').exists()).toBe(dialog)
    if (alert) expect(useDialog().state.options.message).toBe(alert)
    expect(find('check-update').text()).toBe('检查更新')
  })

  // The line under the version tells how the update window ended, never a
  // stale "opening" after it closed.
  it.each([
    { name: 'skipped', answers: {}, press: ['跳过此版本'], line: '已跳过版本 1.1.0，启动时不再提示此版本', skipped: '1.1.0' },
    { name: 'skip refused', answers: { skip_version: reject('disk full') }, press: ['跳过此版本'], line: '跳过版本 1.1.0 失败: disk full', skipped: null },
    { name: 'later', answers: {}, press: ['稍后提醒'], line: '已选择稍后提醒，下次检查更新时将再次提示版本 1.1.0', skipped: null },
    {
      name: 'a failed install, then later',
      answers: { download_update: '/f', install_update: { success: false, message: '安装失败', error: '签名不符' } },
      press: ['立即更新', '稍后提醒'],
      line: '更新到版本 1.1.0 失败: 签名不符',
      skipped: null,
    },
    {
      name: 'installed',
      answers: { download_update: '/f', install_update: { success: true, message: 'ok', error: null } },
      press: ['立即更新'],
      line: '版本 1.1.0 已安装，重新启动 Marlune 后生效',
      skipped: null,
    },
  ])('the status line after the update window: $name', async ({ answers, press, line, skipped }) => {
    await open({ check_marlune_update: NEWER, ...answers })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await find('check-update').trigger('click')
    await flushPromises()
    expect(find('update-status').text()).toBe('发现新版本 1.1.0，正在打开更新窗口...')
    for (const label of press) {
      await wrapper.findAll('[data-testid="update-dialog"] button').find((b) => b.text() === label)!.trigger('click')
      await flushPromises()
    }
    expect(find('update-status').text()).toBe(line)
    expect(stored.skipped_version).toBe(skipped)
  })

  it('a failed save shows the failure alert', async () => {
    vi.useFakeTimers()
    await open({ save_update_config_cmd: reject('写入配置文件失败: x') })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await find('save-settings').trigger('click')
    await flushPromises()
    expect(useDialog().state.options.message).toBe('保存失败，请重试')
  })

  it('uninstall shows the result and closes itself after success', async () => {
    vi.useFakeTimers()
    await open({ uninstall_brimhold: { success: true, message: '卸载成功', error: null } })
    await find('uninstall-open').trigger('click')
    await find('uninstall-confirm').trigger('click')
    await flushPromises()
    expect(find('uninstall-message').text()).toBe('卸载成功')
    await vi.advanceTimersByTimeAsync(2000)
    expect(find('uninstall-dialog').exists()).toBe(false)
  })

  it('opens the configuration folder through the opener', async () => {
    await open({ get_system_info: { config_dir: '/home/u/.brimhold' } })
    await find('open-config-dir').trigger('click')
    await vi.waitFor(() => expect(fake.opener).toContainEqual(['openPath', '/home/u/.brimhold', 'undefined']), { timeout: 30_000 })
  })
})
