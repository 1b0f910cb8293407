import { afterEach, describe, expect, it } from 'vitest'
import { loadOpener } from './loadOpener'
import { installFakeBridge } from '../test/fakeBridge'

describe('opener module', () => {
  afterEach(() => delete window.__MARLUNE__)

  it('loads once and forwards to the shell, wrapping a single path in a list', async () => {
    const fake = installFakeBridge()
    const opener = await loadOpener()
    expect(await loadOpener()).toBe(opener)
    await opener.openUrl('https://example.invalid', 'firefox')
    await opener.openPath('/home/u/.brimhold')
    await opener.revealItemInDir('/home/u/a.txt')
    await opener.revealItemInDir(['/home/u/a.txt', '/home/u/b.txt'])
    expect(fake.opener).toEqual([
      ['openUrl', 'https://example.invalid', 'firefox'],
      ['openPath', '/home/u/.brimhold', 'undefined'],
      ['revealItemInDir', '/home/u/a.txt'],
      ['revealItemInDir', '/home/u/a.txt', '/home/u/b.txt'],
    ])
  })
})
