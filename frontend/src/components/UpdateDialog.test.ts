import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import UpdateDialog from './UpdateDialog.vue'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../test/fakeBridge'
import { pending } from '../test/pending'
import type { UpdateCheckResult } from '../types/backend'

const RELEASE: UpdateCheckResult = {
  update_available: true,
  current_version: '1.0.9',
  latest_version: '1.1.0',
  release_notes: '# 标题\n<i>正文</i>',
  download_url: 'https://example.invalid/m.deb',
  file_size: 1536,
  error: null,
}

const button = (w: ReturnType<typeof mount>, text: string) => w.findAll('button').find((b) => b.text() === text)

describe('update dialog', () => {
  let fake: FakeBridge | null = null
  afterEach(() => {
    fake?.uninstall()
    fake = null
  })

  const actionCases: {
    name: string
    info: UpdateCheckResult
    answers: Record<string, Answer>
    error: string | null
    cmds: string[]
    outcome?: unknown
  }[] = [
    {
      name: 'download then install',
      info: RELEASE,
      answers: { download_update: '/home/u/.brimhold/updates/m.deb', install_update: { success: true, message: 'ok', error: null } },
      error: null,
      cmds: ['download_update', 'install_update'],
      outcome: { kind: 'installed' },
    },
    {
      name: 'an installer that takes over answers nothing, and that is no failure',
      info: RELEASE,
      answers: { download_update: '/f', install_update: null },
      error: null,
      cmds: ['download_update', 'install_update'],
      outcome: { kind: 'installed' },
    },
    {
      name: 'a failed install shows its error',
      info: RELEASE,
      answers: { download_update: '/f', install_update: { success: false, message: '安装失败', error: '签名不符' } },
      error: '签名不符',
      cmds: ['download_update', 'install_update'],
      outcome: { kind: 'failed', error: '签名不符' },
    },
    {
      name: 'a failed install without error shows its message',
      info: RELEASE,
      answers: { download_update: '/f', install_update: { success: false, message: '安装失败', error: null } },
      error: '安装失败',
      cmds: ['download_update', 'install_update'],
      outcome: { kind: 'failed', error: '安装失败' },
    },
    {
      name: 'a rejected download shows the error text',
      info: RELEASE,
      answers: { download_update: reject('下载失败: 超时') },
      error: '下载失败: 超时',
      cmds: ['download_update'],
      outcome: { kind: 'failed', error: '下载失败: 超时' },
    },
    {
      name: 'a refused download names the status code in Chinese, not the English reason',
      info: RELEASE,
      answers: { download_update: reject('下载失败: HTTP 404 Not Found') },
      error: '下载失败: 服务器返回 404',
      cmds: ['download_update'],
      outcome: { kind: 'failed', error: '下载失败: 服务器返回 404' },
    },
    {
      name: 'no download address asks nothing',
      info: { ...RELEASE, download_url: null },
      answers: {},
      error: '无法获取下载链接',
      cmds: [],
      outcome: { kind: 'failed', error: '无法获取下载链接' },
    },
  ]

  it.each(actionCases)('立即更新: $name', async ({ info, answers, error, cmds, outcome }) => {
    fake = installFakeBridge(answers)
    const w = mount(UpdateDialog, { props: { updateInfo: info } })
    await flushPromises()
    await button(w, '立即更新')!.trigger('click')
    await flushPromises()
    expect(fake.calls.map((c) => c.cmd)).toEqual(cmds)
    expect(w.find('[data-testid="update-error"]').exists()).toBe(error !== null)
    if (error) expect(w.find('[data-testid="update-error"]').text()).toContain(error)
    // Buttons come back after any outcome, so the user may try again.
    expect(button(w, '立即更新')).toBeDefined()
    // The page that opened the dialog is told how the update ended.
    expect(w.emitted('outcome')).toEqual([[outcome]])
    w.unmount()
  })

  it('auto start downloads at once, shows progress, and cancel asks the back end and closes', async () => {
    fake = installFakeBridge({ download_update: () => new Promise(() => {}), cancel_update: null })
    const w = mount(UpdateDialog, { props: { updateInfo: RELEASE, autoStart: true } })
    await flushPromises()
    expect(fake.calls.map((c) => c.cmd)).toEqual(['download_update'])
    expect(fake.calls[0]!.args).toEqual({ downloadUrl: RELEASE.download_url })
    fake.emit('update-download-progress', { downloaded: 512, total: 1024, percentage: 50, speed: '1 KB/s' })
    await flushPromises()
    expect(w.find('[data-testid="update-progress"]').text()).toContain('50.0%')
    expect(w.find('[data-testid="update-progress"]').text()).toContain('512 B / 1.0 KB')
    expect(w.find('button[aria-label="关闭"]').attributes('disabled')).toBeDefined()
    await button(w, '取消下载')!.trigger('click')
    expect(fake.calls.map((c) => c.cmd)).toContain('cancel_update')
    expect(w.emitted('outcome')).toEqual([[{ kind: 'cancelled' }]])
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
    expect(fake.listenerCount('update-download-progress')).toBe(0)
  })

  // The dialog that opens by itself starts downloading at once: the button
  // that had focus is disabled, and the ones shown while it runs go when it
  // fails. Focus stays in the dialog throughout.
  it('keeps focus inside while a download it started by itself runs and fails', async () => {
    const download = pending<string>()
    fake = installFakeBridge({ download_update: () => download.promise })
    const w = mount(UpdateDialog, { props: { updateInfo: RELEASE, autoStart: true }, attachTo: document.body })
    const inside = async () => {
      await flushPromises()
      await new Promise((resolve) => setTimeout(resolve, 0))
      const active = document.activeElement as HTMLElement
      return w.element.contains(active) && !(active as HTMLButtonElement).disabled
    }
    try {
      expect(await inside()).toBe(true)
      expect(document.activeElement!.textContent).toBe('取消下载')
      download.reject('HTTP 404')
      expect(await inside()).toBe(true)
      expect(w.find('[data-testid="update-error"]').exists()).toBe(true)
    } finally {
      w.unmount()
    }
  })

  it('skip emits the version then close; later only closes', async () => {
    fake = installFakeBridge()
    const w = mount(UpdateDialog, { props: { updateInfo: RELEASE } })
    await button(w, '跳过此版本')!.trigger('click')
    expect(w.emitted('skip')).toEqual([['1.1.0']])
    await button(w, '稍后提醒')!.trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
    expect(w.emitted('outcome')).toBeUndefined()
    expect(fake.calls).toEqual([])
    w.unmount()
  })

  it('release notes never carry markup of their own', () => {
    fake = installFakeBridge()
    const w = mount(UpdateDialog, { props: { updateInfo: RELEASE } })
    expect(w.html()).toContain('<strong>标题</strong><br>&lt;i&gt;正文&lt;/i&gt;')
    expect(w.find('i').exists()).toBe(false)
    w.unmount()
  })
})
