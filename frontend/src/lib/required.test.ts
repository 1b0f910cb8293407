import { describe, expect, it } from 'vitest'
import { missingRequired, missingRequiredText, type RequiredField } from './required'

describe('missingRequired', () => {
  const fields: RequiredField[] = [
    { key: 'botToken', label: 'Bot Token', required: true },
    { key: 'userId', label: 'User ID', required: true },
    { key: 'dmPolicy', label: '私聊策略' },
    { key: 'models', label: '模型', required: true },
  ]
  const cases: { name: string; values: Record<string, unknown>; missing: string[] }[] = [
    { name: 'all filled', values: { botToken: 't', userId: '1', models: ['m'] }, missing: [] },
    { name: 'nothing given', values: {}, missing: ['Bot Token', 'User ID', '模型'] },
    { name: 'empty texts', values: { botToken: '', userId: '', models: ['m'] }, missing: ['Bot Token', 'User ID'] },
    { name: 'blanks only count as empty', values: { botToken: '  \t', userId: '7', models: ['m'] }, missing: ['Bot Token'] },
    { name: 'null and undefined', values: { botToken: null, userId: undefined, models: ['m'] }, missing: ['Bot Token', 'User ID'] },
    { name: 'an empty list', values: { botToken: 't', userId: '1', models: [] }, missing: ['模型'] },
    { name: 'optional fields never count', values: { botToken: 't', userId: '1', models: ['m'], dmPolicy: '' }, missing: [] },
    { name: 'numbers and flags are values', values: { botToken: 0, userId: false, models: ['m'] }, missing: [] },
  ]
  it.each(cases)('$name', ({ values, missing }) => {
    expect(missingRequired(fields, values)).toEqual(missing)
  })
})

describe('missingRequiredText', () => {
  const cases: [string[], string][] = [
    [['Bot Token'], '请填写必填项: Bot Token'],
    [['Bot Token', 'User ID'], '请填写必填项: Bot Token、User ID'],
  ]
  it.each(cases)('%j', (labels, text) => expect(missingRequiredText(labels)).toBe(text))
})
