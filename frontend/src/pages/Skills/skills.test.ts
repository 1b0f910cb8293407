import { describe, expect, it } from 'vitest'
import { addEntry, apiKeyField, configParams, createParams, emptyForm, envFields, envParams, isWebLink, readiness, skillIcon, sourceBadge } from './skills'

describe('skill page rules', () => {
  it.each([
    { source: 'bundled', label: '内置', tone: 'blue' },
    { source: 'managed', label: '托管', tone: 'green' },
    { source: 'extra', label: '外部', tone: 'purple' },
    { source: 'agent-main', label: '智能体', tone: 'orange' },
    { source: 'elsewhere', label: 'elsewhere', tone: 'orange' },
  ])('badge of $source', ({ source, label, tone }) => {
    expect(sourceBadge(source)).toEqual({ label, tone })
  })

  it('falls back to the package icon', () => {
    expect(skillIcon({ emoji: null })).toBe('📦')
    expect(skillIcon({ emoji: '' })).toBe('📦')
    expect(skillIcon({ emoji: '🚀' })).toBe('🚀')
  })

  it.each([
    ['https://x.example', true],
    ['HTTP://x.example', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['x.example', false],
    [null, false],
  ])('only web addresses are links: %s', (text, want) => {
    expect(isWebLink(text)).toBe(want)
  })

  it('adds list entries as typed, once, never empty', () => {
    const list: string[] = []
    expect(addEntry(list, ' A_KEY ')).toBe(true)
    expect(addEntry(list, ' A_KEY ')).toBe(false)
    expect(addEntry(list, '')).toBe(false)
    expect(list).toEqual([' A_KEY '])
  })

  it('builds create params with trimmed texts and optional keys left out', () => {
    const form = { ...emptyForm(), name: '  My Skill ', description: ' d ', emoji: '  ', homepage: ' https://h ' }
    expect(createParams(form)).toEqual({ name: 'My Skill', description: 'd', homepage: 'https://h', required_env: [], required_bins: [] })
    expect(createParams({ ...form, emoji: '🚀', agentId: 'a1', requiredBins: ['git'] })).toEqual({
      name: 'My Skill', description: 'd', emoji: '🚀', homepage: 'https://h', required_env: [], required_bins: ['git'], agent_id: 'a1',
    })
  })

  it('sends no api key when the field is empty', () => {
    expect(configParams('s', false, '')).toEqual({ skillId: 's', enabled: false })
    expect(configParams('s', true, 'k')).toEqual({ skillId: 's', enabled: true, apiKey: 'k' })
  })

  // Being disabled already makes a skill ineligible; only a skill that is
  // enabled and still not eligible needs configuring.
  it.each([
    { eligible: true, disabled: false, want: '可用' },
    { eligible: false, disabled: false, want: '需配置' },
    { eligible: false, disabled: true, want: null },
  ])('readiness when eligible=$eligible disabled=$disabled', ({ eligible, disabled, want }) => {
    expect(readiness({ eligible, disabled })).toBe(want)
  })

  // A stored api_key satisfies only the skill's primaryEnv; every other
  // required variable needs its own field, stored in the entry's env map.
  it.each([
    { name: 'only a variable', required: ['NOTION_TOKEN'], primary: null, key: false, fields: ['NOTION_TOKEN'] },
    { name: 'the variable is the primary one', required: ['K'], primary: 'K', key: true, fields: [] },
    { name: 'a primary one and another', required: ['K', 'OTHER'], primary: 'K', key: true, fields: ['OTHER'] },
    { name: 'only a primary one', required: [], primary: 'K', key: true, fields: [] },
    { name: 'nothing', required: [], primary: null, key: false, fields: [] },
  ])('fields for $name', ({ required, primary, key, fields }) => {
    const detail = { required_env: required, primary_env: primary, requires_api_key: required.length > 0 || primary !== null }
    expect(apiKeyField(detail)).toBe(key)
    expect(envFields(detail)).toEqual(fields)
  })

  const envCases: { name: string; stored: Record<string, string> | undefined; typed: Record<string, string>; want: Record<string, string> | undefined }[] = [
    { name: 'a typed value joins the stored map', stored: { A: 'a' }, typed: { B: 'b' }, want: { A: 'a', B: 'b' } },
    { name: 'a typed value replaces its stored one', stored: { B: 'old' }, typed: { B: 'new' }, want: { B: 'new' } },
    { name: 'an empty field keeps the stored value', stored: { B: 'old' }, typed: { B: '' }, want: undefined },
    { name: 'nothing typed sends nothing', stored: undefined, typed: { B: '' }, want: undefined },
    { name: 'the same value sends nothing', stored: { B: 'b' }, typed: { B: 'b' }, want: undefined },
  ]
  it.each(envCases)('env map: $name', ({ stored, typed, want }) => {
    expect(envParams(stored, typed)).toEqual(want)
  })

  it('sends the env map only when given', () => {
    expect(configParams('s', true, '', { B: 'b' })).toEqual({ skillId: 's', enabled: true, env: { B: 'b' } })
  })
})
