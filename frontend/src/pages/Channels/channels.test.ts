import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  canSaveChannel,
  channelDisplayName,
  channelSchemas,
  configToForm,
  formToConfig,
  isChannelConfigured,
  pluginLine,
  pluginPanels,
  startLoginPoll,
  type ChannelConfig,
} from './channels'

const channel = (type: string, config: Record<string, unknown>, enabled = false): ChannelConfig => ({
  id: type,
  channel_type: type,
  enabled,
  config,
})

describe('channel table', () => {
  it('knows the nine channel types, each with a name and help text', () => {
    expect(Object.keys(channelSchemas)).toEqual([
      'telegram', 'discord', 'slack', 'feishu', 'imessage', 'whatsapp', 'wecom', 'qq', 'dingtalk',
    ])
    for (const schema of Object.values(channelSchemas)) {
      expect(schema.name).not.toBe('')
      expect(schema.help).not.toBe('')
      for (const f of schema.fields) if (f.type === 'select') expect(f.options!.length).toBeGreaterThan(0)
    }
  })
})

describe('configured state', () => {
  it.each([
    { what: 'telegram with only a bot token', ch: channel('telegram', { botToken: 'x' }), want: true },
    { what: 'telegram with only a policy, enabled', ch: channel('telegram', { dmPolicy: 'open' }, true), want: false },
    { what: 'telegram with an empty token', ch: channel('telegram', { botToken: '' }, true), want: false },
    { what: 'telegram with a null token', ch: channel('telegram', { botToken: null }, true), want: false },
    { what: 'qq with a numeric bot id', ch: channel('qq', { botId: 12345 }), want: true },
    { what: 'whatsapp enabled', ch: channel('whatsapp', {}, true), want: true },
    { what: 'whatsapp disabled with settings', ch: channel('whatsapp', { dmPolicy: 'open' }), want: false },
    { what: 'imessage enabled', ch: channel('imessage', {}, true), want: true },
    { what: 'dingtalk with a key but disabled', ch: channel('dingtalk', { appKey: 'k' }), want: false },
    { what: 'an unknown type, enabled', ch: channel('matrix', { a: 1 }, true), want: true },
  ])('$what: $want', ({ ch, want }) => {
    expect(isChannelConfigured(ch)).toBe(want)
  })

  it.each([
    { ch: channel('feishu', {}), id: 'feishu', want: '飞书' },
    { ch: channel('matrix', {}), id: 'matrix', want: 'matrix' },
    { ch: undefined, id: 'gone', want: 'gone' },
  ])('names $id as $want', ({ ch, id, want }) => {
    expect(channelDisplayName(ch, id)).toBe(want)
  })
})

describe('settings round trip', () => {
  const STORED = {
    appId: 'cli_1',
    requireMention: false,
    enabled2: true,
    nothing: null,
    port: 8443,
    ratio: 0.5,
    allowFrom: ['u1', 'u2'],
    groups: { g1: { requireMention: true } },
    emptyList: [],
    textTrue: 'true',
  }

  it('shows every stored value as text', () => {
    expect(configToForm(STORED)).toEqual({
      appId: 'cli_1',
      requireMention: 'false',
      enabled2: 'true',
      nothing: '',
      port: '8443',
      ratio: '0.5',
      allowFrom: '["u1","u2"]',
      groups: '{"g1":{"requireMention":true}}',
      emptyList: '[]',
      textTrue: 'true',
    })
  })

  // A save sends what the user changed and nothing else: the back end keeps
  // every stored key it is not sent, as it stands.
  it('sends nothing for settings left as they were, of any type', () => {
    expect(formToConfig(configToForm(STORED), STORED)).toEqual({})
    const withEmpty = { ...STORED, webhookPath: '' }
    expect(formToConfig(configToForm(withEmpty), withEmpty)).toEqual({})
  })

  it.each([
    { what: 'an emptied text', key: 'appId', text: '', want: null },
    { what: 'a chosen boolean', key: 'requireMention', text: 'true', want: true },
    { what: 'a text "true" edited', key: 'textTrue', text: 'false', want: false },
    { what: 'an edited number', key: 'port', text: '9000', want: 9000 },
    { what: 'a number edited into words', key: 'port', text: 'auto', want: 'auto' },
    { what: 'a number edited with blanks', key: 'port', text: ' 9000', want: ' 9000' },
    { what: 'an emptied number', key: 'port', text: '', want: null },
    { what: 'an emptied list', key: 'allowFrom', text: '', want: null },
    { what: 'an edited list', key: 'allowFrom', text: 'u3', want: 'u3' },
    { what: 'a new text field', key: 'botId', text: '77', want: '77' },
    { what: 'a new field left empty', key: 'botId', text: '', want: undefined },
    { what: 'a stored null left empty', key: 'nothing', text: '', want: undefined },
    { what: 'a stored empty text left empty', key: 'webhookPath', text: '', want: undefined },
  ])('sends $what as $want', ({ key, text, want }) => {
    const stored = { ...STORED, webhookPath: '' }
    const form = { ...configToForm(stored), [key]: text }
    const sent = formToConfig(form, stored)
    expect(sent).toEqual(want === undefined ? {} : { [key]: want })
  })
})

describe('save guard', () => {
  const LIST = [channel('telegram', {}), channel('slack', {})]
  it.each([
    { loaded: true, list: LIST, id: 'slack', want: true },
    { loaded: false, list: LIST, id: 'slack', want: false },
    { loaded: true, list: LIST, id: 'discord', want: false },
    { loaded: true, list: LIST, id: null, want: false },
    { loaded: true, list: [], id: 'slack', want: false },
  ])('loaded=$loaded id=$id: $want', ({ loaded, list, id, want }) => {
    expect(canSaveChannel(loaded, list, id)).toBe(want)
  })
})

describe('plug-in line', () => {
  it.each([
    { status: { installed: true, version: '1.2.0', plugin_name: 'feishu@1.2.0' }, want: 'feishu@1.2.0  v1.2.0' },
    { status: { installed: true, version: '0.3.1', plugin_name: null }, want: '@tamsel/qqbot  v0.3.1' },
    { status: { installed: true, version: null, plugin_name: 'qqbot' }, want: 'qqbot ' },
  ])('$want', ({ status, want }) => {
    expect(pluginLine(status, pluginPanels.qq)).toBe(want)
  })

  it('sends the package name only for wecom and qq', () => {
    expect(pluginPanels.feishu.args).toEqual({})
    expect(pluginPanels.wecom.args).toEqual({ pluginName: '@wecom/wecom-brimhold-plugin' })
    expect(pluginPanels.qq.args).toEqual({ pluginName: '@tamsel/qqbot' })
  })
})

describe('login poll', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function poll(answers: (boolean | Error)[]) {
    const probe = vi.fn(() => {
      const next = answers.shift() ?? false
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next)
    })
    const onSuccess = vi.fn()
    const onEnd = vi.fn()
    const handle = startLoginPoll({ probe, onSuccess, onEnd, intervalMs: 10, timeoutMs: 100 })
    return { probe, onSuccess, onEnd, handle }
  }

  it('asks until one check succeeds, ignoring failed checks', async () => {
    const p = poll([false, new Error('boom'), true])
    await vi.advanceTimersByTimeAsync(30)
    expect(p.probe).toHaveBeenCalledTimes(3)
    expect(p.onSuccess).toHaveBeenCalledTimes(1)
    expect(p.onEnd).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(p.probe).toHaveBeenCalledTimes(3)
    expect(p.onEnd).toHaveBeenCalledTimes(1)
    expect(p.handle.active).toBe(false)
  })

  it('gives up when the time runs out', async () => {
    const p = poll([])
    await vi.advanceTimersByTimeAsync(100)
    expect(p.probe).toHaveBeenCalledTimes(10)
    expect(p.onSuccess).not.toHaveBeenCalled()
    expect(p.onEnd).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(100)
    expect(p.probe).toHaveBeenCalledTimes(10)
  })

  it('stops silently, and ignores an answer that arrives afterwards', async () => {
    let settle!: (ok: boolean) => void
    const onSuccess = vi.fn()
    const onEnd = vi.fn()
    const probe = vi.fn(() => new Promise<boolean>((res) => (settle = res)))
    const handle = startLoginPoll({ probe, onSuccess, onEnd, intervalMs: 10, timeoutMs: 100 })
    await vi.advanceTimersByTimeAsync(10)
    handle.stop()
    settle(true)
    await vi.advanceTimersByTimeAsync(200)
    expect(probe).toHaveBeenCalledTimes(1)
    expect(onSuccess).not.toHaveBeenCalled()
    expect(onEnd).not.toHaveBeenCalled()
  })
})
