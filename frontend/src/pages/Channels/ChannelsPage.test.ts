import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ChannelsPage from './ChannelsPage.vue'
import { useDialog } from '../../composables/useDialog'
import { installFakeBridge, reject, type Answer, type FakeBridge } from '../../test/fakeBridge'
import type { ChannelConfig } from './channels'

const TYPES = ['telegram', 'discord', 'slack', 'feishu', 'whatsapp', 'imessage', 'wecom', 'qq', 'dingtalk']

function list(overrides: Record<string, Partial<ChannelConfig>> = {}): ChannelConfig[] {
  return TYPES.map((t) => ({ id: t, channel_type: t, enabled: false, config: {}, ...overrides[t] }))
}

const FEISHU = {
  enabled: true,
  config: {
    appId: 'cli_a',
    appSecret: 'sec-123',
    testChatId: 'oc_old',
    requireMention: false,
    streamingChunkMs: 250,
    allowFrom: ['ou_1', 'ou_2'],
    groups: { oc_1: { enabled: true } },
  },
}

describe('channels page', () => {
  let fake: FakeBridge
  let wrapper: VueWrapper

  async function open(answers: Record<string, Answer> = {}) {
    fake = installFakeBridge({
      get_channels_config: list({ feishu: FEISHU }),
      check_feishu_plugin: { installed: true, version: '1.0.2', plugin_name: null },
      save_channel_config: (args: Record<string, unknown>) => `${(args.channel as ChannelConfig).channel_type} 配置已保存`,
      clear_channel_config: 'ok',
      ...answers,
    })
    wrapper = mount(ChannelsPage, { attachTo: document.body })
    await flushPromises()
  }

  const find = (id: string) => wrapper.find(`[data-testid="${id}"]`)
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd)
  const item = (id: string) => wrapper.find(`[data-testid="channel-item"][data-channel="${id}"]`)
  const value = (key: string) => (find(`channel-input-${key}`).element as HTMLInputElement).value

  afterEach(() => {
    wrapper?.unmount()
    fake?.uninstall()
    useDialog().close()
  })

  it('selects the first enabled channel, fills its form and checks its plug-in', async () => {
    await open()
    expect(wrapper.findAll('[data-testid="channel-item"]')).toHaveLength(9)
    expect(item('feishu').attributes('data-configured')).toBe('true')
    expect(item('telegram').attributes('data-configured')).toBe('false')
    expect(find('channel-heading').text()).toBe('配置 飞书')
    expect(value('appId')).toBe('cli_a')
    expect(value('requireMention')).toBe('false')
    expect(value('connectionMode')).toBe('')
    expect(calls('check_feishu_plugin')).toEqual([{ cmd: 'check_feishu_plugin', args: {} }])
    expect(find('plugin-line').text()).toBe('@dorwin-vreld/feishu  v1.0.2')
  })

  it('selects nothing when no channel is enabled', async () => {
    await open({ get_channels_config: list() })
    expect(find('channel-none').text()).toBe('选择左侧渠道进行配置')
  })

  it('offers nothing to save when the list failed to load', async () => {
    await open({ get_channels_config: reject('读取配置文件失败: EACCES') })
    expect(wrapper.findAll('[data-testid="channel-item"]')).toHaveLength(0)
    expect(find('channel-save').exists()).toBe(false)
    expect(calls('save_channel_config')).toHaveLength(0)
    expect(console.error).toHaveBeenCalledWith('获取渠道配置失败:', '读取配置文件失败: EACCES')
  })

  it('shows a failed load as a failure with a retry, not as an empty page', async () => {
    let fail = true
    await open({ get_channels_config: () => (fail ? reject('读取配置文件失败: EACCES') : list({ feishu: FEISHU })) })
    expect(find('channels-load-error').text()).toContain('加载配置失败')
    expect(find('channels-load-error').text()).toContain('读取配置文件失败: EACCES')
    expect(find('channel-none').exists()).toBe(false)
    fail = false
    await find('channels-load-error').find('[data-testid="load-error-retry"]').trigger('click')
    await flushPromises()
    expect(find('channels-load-error').exists()).toBe(false)
    expect(wrapper.findAll('[data-testid="channel-item"]')).toHaveLength(9)
    expect(find('channel-heading').text()).toBe('配置 飞书')
  })

  it('saves only what was changed: an emptied field is sent as null, untouched settings not at all', async () => {
    await open()
    await find('channel-input-appSecret').setValue('sec-new')
    await find('channel-input-testChatId').setValue('')
    await find('channel-input-connectionMode').setValue('websocket')
    await find('channel-save').trigger('click')
    await flushPromises()
    expect(calls('save_channel_config')[0]!.args).toEqual({
      channel: {
        id: 'feishu',
        channel_type: 'feishu',
        enabled: true,
        config: { appSecret: 'sec-new', testChatId: null, connectionMode: 'websocket' },
      },
    })
    expect(calls('get_channels_config')).toHaveLength(2)
    expect(useDialog().state.options).toMatchObject({ message: '渠道配置已保存！', title: '保存成功', variant: 'success' })
    expect(find('channel-save').attributes('disabled')).toBeDefined()
    useDialog().handleConfirm()
    await flushPromises()
    expect(find('channel-save').attributes('disabled')).toBeUndefined()
  })

  it.each([
    { name: 'telegram with nothing typed', channel: 'telegram', typed: {}, missing: 'Bot Token、User ID' },
    { name: 'telegram with blanks for the user', channel: 'telegram', typed: { botToken: '123:abc', userId: '   ' }, missing: 'User ID' },
    { name: 'feishu with its secret cleared', channel: 'feishu', typed: { appSecret: '' }, missing: 'App Secret' },
    { name: 'wecom with only the bot id', channel: 'wecom', typed: { botId: 'b1' }, missing: 'Secret、WebSocket URL' },
    { name: 'qq with nothing typed', channel: 'qq', typed: {}, missing: 'App ID、App Secret、Bot ID' },
  ])('does not save $name and names the empty required fields', async ({ channel, typed, missing }) => {
    await open()
    await item(channel).trigger('click')
    for (const [key, text] of Object.entries(typed)) await find(`channel-input-${key}`).setValue(text)
    await find('channel-save').trigger('click')
    await flushPromises()
    expect(calls('save_channel_config')).toHaveLength(0)
    expect(useDialog().state.visible).toBe(true)
    expect(useDialog().state.options).toMatchObject({ message: `请填写必填项: ${missing}`, title: '无法保存', variant: 'warning' })
    for (const [key, text] of Object.entries(typed)) expect(value(key)).toBe(text)
    useDialog().handleConfirm()
    await flushPromises()
    expect(find('channel-save').attributes('disabled')).toBeUndefined()
  })

  it('shows a save whose answer names an env line it could not write as a warning with that answer', async () => {
    const answer = 'feishu 配置已保存\n字段 testChatId 未写入环境文件 (BRIMHOLD_FEISHU_TESTCHATID): Is a directory (os error 21)'
    await open({ save_channel_config: answer })
    await find('channel-input-testChatId').setValue('oc_new')
    await find('channel-save').trigger('click')
    await flushPromises()
    expect(useDialog().state.options).toMatchObject({ message: answer, title: '配置已保存，部分未写入', variant: 'warning' })
    expect(calls('get_channels_config')).toHaveLength(2)
    expect(value('testChatId')).toBe('oc_new')
  })

  it('alerts a failed save and keeps what was typed', async () => {
    await open({ save_channel_config: reject('写入失败') })
    await find('channel-input-appId').setValue('cli_new')
    await find('channel-save').trigger('click')
    await flushPromises()
    expect(useDialog().state.options).toMatchObject({ message: '保存失败: 写入失败', title: '保存失败', variant: 'error' })
    expect(value('appId')).toBe('cli_new')
  })

  it.each([
    { answer: { success: false, channel: 'feishu', message: 'feishu 未配置', error: '请运行: brimhold channels add --channel feishu' } as Answer, ok: 'false', title: '测试失败', msg: 'feishu 未配置' },
    { answer: { success: true, channel: 'feishu', message: 'feishu 测试消息已发送 (oc_1)', error: null } as Answer, ok: 'true', title: '测试成功', msg: 'feishu 测试消息已发送 (oc_1)' },
    { answer: reject('bridge down'), ok: 'false', title: '测试失败', msg: '测试失败' },
  ])('shows a quick test result: $msg', async ({ answer, ok, title, msg }) => {
    await open({ test_channel: answer })
    await find('channel-test').trigger('click')
    await flushPromises()
    expect(calls('test_channel')[0]!.args).toEqual({ channelType: 'feishu' })
    expect(find('channel-result').attributes('data-success')).toBe(ok)
    expect(find('channel-result').text()).toContain(title)
    expect(find('channel-result-message').text()).toBe(msg)
  })

  it('clears a channel after confirmation: empty form, reload and a success box', async () => {
    let cleared = false
    await open({ get_channels_config: () => (cleared ? list() : list({ feishu: FEISHU })), clear_channel_config: () => { cleared = true; return 'ok' } })
    await find('channel-clear').trigger('click')
    await find('channel-clear-no').trigger('click')
    expect(calls('clear_channel_config')).toHaveLength(0)
    await find('channel-clear').trigger('click')
    expect(find('channel-clear-confirm').text()).toContain('确定清空？')
    await find('channel-clear-yes').trigger('click')
    await flushPromises()
    expect(calls('clear_channel_config')[0]!.args).toEqual({ channelId: 'feishu' })
    expect(value('appId')).toBe('')
    expect(item('feishu').attributes('data-configured')).toBe('false')
    expect(find('channel-result').text()).toContain('测试成功')
    expect(find('channel-result-message').text()).toBe('飞书 配置已清空')
  })

  it.each([
    {
      what: 'installs and checks again',
      install: 'QQ 插件安装成功: 0.3.1' as Answer,
      alert: { message: 'QQ 插件安装成功: 0.3.1', title: '安装结果', variant: 'success' },
      checks: 2,
    },
    {
      what: 'alerts a failed install',
      install: reject('安装 QQ 插件失败: npm ERR'),
      alert: { message: '安装失败: 安装 QQ 插件失败: npm ERR', title: '安装失败', variant: 'error' },
      checks: 1,
    },
  ])('plug-in panel $what', async ({ install, alert, checks }) => {
    await open({ check_feishu_plugin: { installed: false, version: null, plugin_name: null }, install_feishu_plugin: install })
    await item('qq').trigger('click')
    await flushPromises()
    expect(find('plugin-missing').text()).toContain('需要安装QQ插件')
    await find('plugin-install').trigger('click')
    await flushPromises()
    expect(calls('install_feishu_plugin')[0]!.args).toEqual({ pluginName: '@tamsel/qqbot' })
    expect(find('plugin-install').text()).toBe('安装中...')
    expect(useDialog().state.options).toMatchObject(alert)
    useDialog().handleConfirm()
    await flushPromises()
    expect(find('plugin-install').text()).toBe('一键安装插件')
    expect(calls('check_feishu_plugin').filter((c) => c.args!.pluginName === '@tamsel/qqbot')).toHaveLength(checks)
  })

  it('counts a failed plug-in check as not installed', async () => {
    await open({ check_feishu_plugin: reject('no cli') })
    await item('wecom').trigger('click')
    await flushPromises()
    expect(find('plugin-missing').text()).toContain('企业微信渠道需要先安装 @wecom/wecom-brimhold-plugin 插件才能使用。')
    expect(console.error).toHaveBeenCalledWith('检查企业微信插件失败:', 'no cli')
  })

  it('shares the shown state of a secret field between channel types', async () => {
    await open()
    expect(find('channel-input-appSecret').attributes('type')).toBe('password')
    await find('channel-eye-appSecret').trigger('click')
    await item('dingtalk').trigger('click')
    expect(find('channel-input-appSecret').attributes('type')).toBe('text')
    expect(find('channel-eye-appSecret').attributes('title')).toBe('隐藏')
  })

  describe('WhatsApp login', () => {
    beforeEach(() => vi.useFakeTimers())
    afterEach(() => vi.useRealTimers())

    async function startLogin(answers: Record<string, Answer>) {
      await open({ get_channels_config: list({ whatsapp: { enabled: true } }), start_channel_login: 'started', ...answers })
      await find('whatsapp-login-start').trigger('click')
      await flushPromises()
    }

    it('polls until the channel is linked, then reloads and reports', async () => {
      let linked = false
      await startLogin({ test_channel: () => ({ success: linked, message: 'x', error: null }) })
      expect(calls('start_channel_login')[0]!.args).toEqual({ channelType: 'whatsapp' })
      expect(useDialog().state.options).toMatchObject({ title: 'WhatsApp 登录', variant: 'info' })
      expect(find('whatsapp-login-start').text()).toBe('等待登录...')
      await vi.advanceTimersByTimeAsync(6000)
      expect(calls('test_channel')).toHaveLength(2)
      linked = true
      await vi.advanceTimersByTimeAsync(3000)
      expect(find('channel-result-message').text()).toBe('WhatsApp 登录成功！')
      expect(find('whatsapp-login-start').text()).toBe('启动扫码登录')
      expect(calls('get_channels_config')).toHaveLength(2)
      await vi.advanceTimersByTimeAsync(60000)
      expect(calls('test_channel')).toHaveLength(3)
    })

    it('stops polling after a minute', async () => {
      await startLogin({ test_channel: { success: false, message: 'x', error: null } })
      await vi.advanceTimersByTimeAsync(60000)
      expect(find('whatsapp-login-start').text()).toBe('启动扫码登录')
      const count = calls('test_channel').length
      await vi.advanceTimersByTimeAsync(30000)
      expect(calls('test_channel')).toHaveLength(count)
    })

    it('stops polling when the page is left', async () => {
      await startLogin({ test_channel: { success: false, message: 'x', error: null } })
      await vi.advanceTimersByTimeAsync(3000)
      expect(calls('test_channel')).toHaveLength(1)
      wrapper.unmount()
      await vi.advanceTimersByTimeAsync(120000)
      expect(calls('test_channel')).toHaveLength(1)
      expect(vi.getTimerCount()).toBe(0)
    })

    it('starts no poll when the page was left before the login command ended', async () => {
      let finish!: (v: unknown) => void
      await startLogin({ start_channel_login: () => new Promise((res) => (finish = res)), test_channel: { success: true } })
      wrapper.unmount()
      finish('done')
      await flushPromises()
      await vi.advanceTimersByTimeAsync(10000)
      expect(calls('test_channel')).toHaveLength(0)
    })

    it('alerts a login that cannot start', async () => {
      await startLogin({ start_channel_login: reject('WhatsApp 登录失败: exit 1') })
      expect(useDialog().state.options).toMatchObject({
        message: '启动登录失败: WhatsApp 登录失败: exit 1',
        title: '登录失败',
        variant: 'error',
      })
      useDialog().handleConfirm()
      await flushPromises()
      expect(find('whatsapp-login-start').text()).toBe('启动扫码登录')
    })

    it('alerts a login that fails after the page was left', async () => {
      let fail!: (e: unknown) => void
      await startLogin({ start_channel_login: () => new Promise((_res, rej) => (fail = rej)) })
      wrapper.unmount()
      fail('WhatsApp 登录失败: exit 1')
      await flushPromises()
      expect(useDialog().state.visible).toBe(true)
      expect(useDialog().state.options).toMatchObject({ message: '启动登录失败: WhatsApp 登录失败: exit 1', title: '登录失败', variant: 'error' })
      useDialog().handleConfirm()
      await flushPromises()
    })
  })
})
