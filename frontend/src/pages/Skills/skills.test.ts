import { describe, expect, it } from 'vitest'
import { addEntry, configParams, createParams, emptyForm, isWebLink, skillIcon, sourceBadge } from './skills'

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
})
