import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { isSecretKey, maskCommandArgs, maskCommandResult, maskSecret, maskSecrets, maskUrlQuery } from './mask'

describe('isSecretKey', () => {
  const cases: [string, boolean][] = [
    ['apiKey', true],
    ['api_key', true],
    ['token', true],
    ['token_full', true],
    ['password', true],
    ['secret', true],
    ['appSecret', true],
    ['botToken', true],
    ['appToken', true],
    ['OPENAI_API_KEY', true],
    ['gatewayPassword', true],
    ['clientSecretRef', true],
    ['name', false],
    ['baseUrl', false],
    ['message', false],
  ]
  it.each(cases)('%s → %s', (key, secret) => expect(isSecretKey(key)).toBe(secret))
})

describe('maskSecret', () => {
  const cases: [string, string][] = [
    ['', ''],
    ['short', '****'],
    ['exactly-16-chars', '****'],
    ['sk-abcdefghijklmnopqrst', 'sk-a...qrst'],
  ]
  it.each(cases)('%j → %j', (input, out) => expect(maskSecret(input)).toBe(out))
})

describe('maskUrlQuery', () => {
  const cases: [string, string][] = [
    ['http://127.0.0.1:18789/?token=abc123', 'http://127.0.0.1:18789/?token=***'],
    ['打开 http://h/p?a=1&token=zz#x 完成', '打开 http://h/p?a=***&token=*** 完成'],
    // A fragment can carry a token as well as a route: it never reaches the log.
    ['http://h/#token=abc', 'http://h/'],
    ['http://h/#/chat', 'http://h/'],
    ['wss://user:pw@h:1/x?k', 'wss://***@h:1/x?***'],
    ['ws://user:PASS@127.0.0.1:18789/#TOKEN', 'ws://***@127.0.0.1:18789/'],
    ['ws://user@h/x', 'ws://***@h/x'],
    ['ws://[::1]:18789/x?token=1', 'ws://[::1]:18789/x?token=***'],
    ['ws://***@h/?a=***', 'ws://***@h/?a=***'],
    ['http://h/plain/path', 'http://h/plain/path'],
    ['no address here ?token=x', 'no address here ?token=x'],
  ]
  it.each(cases)('%s', (input, out) => expect(maskUrlQuery(input)).toBe(out))

  // The back end masks the addresses in its log lines by the same rule: both
  // suites read one table.
  const shared = JSON.parse(readFileSync('../tests/fixtures/masked_addresses.json', 'utf8')) as {
    what: string
    in: string
    out: string
  }[]
  it('reads the table the back end reads', () => expect(shared.length).toBeGreaterThan(0))
  it.each(shared)('as the back end: $what', (row) => {
    expect(maskUrlQuery(row.in)).toBe(row.out)
    expect(maskUrlQuery(row.out)).toBe(row.out)
    expect(maskUrlQuery(`连接 ${row.in} 完成`)).toBe(`连接 ${row.out} 完成`)
  })
})

describe('maskSecrets (deep)', () => {
  it('masks secret keys at any depth, leaves the rest, and does not touch the input', () => {
    const input = {
      name: 'openai',
      apiKey: 'sk-abcdefghijklmnopqrst',
      nested: { list: [{ botToken: '123:ABC' }, { appSecret: 'xyz' }], url: 'https://h/cb?code=42' },
      auth: { token: { value: 'deep-secret-in-object' }, password: ['p1', 'p2'] },
      maxTokens: 4096,
      hasApiKey: true,
      apiKeyEmpty: '',
    }
    const copy = JSON.parse(JSON.stringify(input))
    expect(maskSecrets(input)).toEqual({
      name: 'openai',
      apiKey: 'sk-a...qrst',
      nested: { list: [{ botToken: '****' }, { appSecret: '****' }], url: 'https://h/cb?code=***' },
      auth: { token: { value: 'deep...ject' }, password: ['****', '****'] },
      maxTokens: 4096,
      hasApiKey: true,
      apiKeyEmpty: '',
    })
    expect(input).toEqual(copy)
  })

  it('survives cycles and keeps scalars and errors usable', () => {
    const a: Record<string, unknown> = { token: 'abc' }
    a.self = a
    const out = maskSecrets(a) as Record<string, unknown>
    expect(out.token).toBe('****')
    expect(out.self).toBe(out)
    expect(maskSecrets(42)).toBe(42)
    expect(maskSecrets(null)).toBe(null)
    const err = maskSecrets(new Error('failed at https://h/?token=abc')) as Error
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe('failed at https://h/?token=***')
  })
})

describe('masking twice', () => {
  const values: unknown[] = [
    { apiKey: 'sk-abcdefghijklmnopqrst', token: 'short', url: 'http://h/?token=abc' },
    ['https://u:p@h/x?a=1', { password: ['a-very-long-password-value'] }],
  ]
  it.each(values)('gives the same result as once (%#)', (v) => {
    expect(maskSecrets(maskSecrets(v))).toEqual(maskSecrets(v))
  })
})

describe('maskCommandArgs', () => {
  const cases: { cmd: string; args: Record<string, unknown>; out: Record<string, unknown> }[] = [
    { cmd: 'save_env_value', args: { key: 'X', value: 'plain-secret' }, out: { key: '****', value: '****' } },
    { cmd: 'get_env_value', args: { key: 'X' }, out: { key: '****' } },
    { cmd: 'save_config', args: { config: { value: 'visible' } }, out: { config: { value: 'visible' } } },
    {
      cmd: 'save_provider',
      args: { providerName: 'p', apiKey: 'sk-abcdefghijklmnopqrst' },
      out: { providerName: 'p', apiKey: 'sk-a...qrst' },
    },
  ]
  it.each(cases)('$cmd', ({ cmd, args, out }) => expect(maskCommandArgs(cmd, args)).toEqual(out))
})

// A skill's variables are secrets whatever they are called: GITHUB_PAT or
// SLACK_COOKIE_AUTH hold no word the key-name rule knows.
const SKILL_ENV = { GITHUB_PAT: 'ghp_0123456789abcdefghij', SLACK_COOKIE_AUTH: 'xoxd-short', PORT: 8080 }
const SKILL_ENV_MASKED = { GITHUB_PAT: 'ghp_...ghij', SLACK_COOKIE_AUTH: '****', PORT: 8080 }

describe('skill variables in command arguments', () => {
  const cases: { cmd: string; args: Record<string, unknown>; out: Record<string, unknown> }[] = [
    {
      cmd: 'update_skill_config',
      args: { params: { skillId: 'github', enabled: true, env: SKILL_ENV } },
      out: { params: { skillId: 'github', enabled: true, env: SKILL_ENV_MASKED } },
    },
    {
      cmd: 'update_skill_config',
      args: { params: { skillId: 'github', enabled: false } },
      out: { params: { skillId: 'github', enabled: false } },
    },
    { cmd: 'update_skill_config', args: { params: null }, out: { params: null } },
    {
      cmd: 'save_config',
      args: { config: { skills: { entries: { github: { enabled: true, env: SKILL_ENV } } }, env: { vars: { A: 'a' } } } },
      out: {
        config: { skills: { entries: { github: { enabled: true, env: SKILL_ENV_MASKED } } }, env: { vars: { A: 'a' } } },
      },
    },
    // An env elsewhere is not a skill's.
    { cmd: 'other', args: { env: { PATH: '/usr/bin' } }, out: { env: { PATH: '/usr/bin' } } },
  ]
  it.each(cases)('$cmd %#', ({ cmd, args, out }) => {
    const copy = JSON.parse(JSON.stringify(args))
    expect(maskCommandArgs(cmd, args)).toEqual(out)
    expect(args).toEqual(copy)
  })
})

describe('skill variables in command answers', () => {
  const cases: { cmd: string; result: unknown; out: unknown }[] = [
    {
      cmd: 'get_skill_detail',
      result: { id: 'github', config: { enabled: true, api_key: 'sk-0123456789abcdefghij', env: SKILL_ENV } },
      out: { id: 'github', config: { enabled: true, api_key: 'sk-0...ghij', env: SKILL_ENV_MASKED } },
    },
    { cmd: 'get_skill_detail', result: { id: 'x', config: null }, out: { id: 'x', config: null } },
    {
      cmd: 'get_config',
      result: { skills: { entries: { github: { env: SKILL_ENV }, bad: 3 } }, gateway: { port: 1 } },
      out: { skills: { entries: { github: { env: SKILL_ENV_MASKED }, bad: 3 } }, gateway: { port: 1 } },
    },
    { cmd: 'get_skill_detail', result: 'plain text', out: 'plain text' },
    { cmd: 'other', result: { config: { env: { A: 'visible' } } }, out: { config: { env: { A: 'visible' } } } },
  ]
  it.each(cases)('$cmd %#', ({ cmd, result, out }) => {
    const copy = JSON.parse(JSON.stringify(result))
    expect(maskCommandResult(cmd, result)).toEqual(out)
    expect(result).toEqual(copy)
  })
})
