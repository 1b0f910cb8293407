import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { useDialog } from './useDialog'
import { contentMap, useWorkspaceFiles } from './useWorkspaceFiles'
import type { WorkspaceListing } from '../lib/commands/agents'
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge'

const LISTING: WorkspaceListing = {
  workspace_dir: '/h/.brimhold/workspace-1',
  files: [
    { filename: 'IDENTITY.md', content: 'id', exists: true },
    { filename: 'SOUL.md', content: '', exists: false },
  ],
}

describe('workspace file editing', () => {
  let fake: FakeBridge | null = null
  afterEach(() => {
    fake?.uninstall()
    fake = null
  })

  it('maps a listing to its file texts', () => {
    expect(contentMap(LISTING)).toEqual({ 'IDENTITY.md': 'id', 'SOUL.md': '' })
    expect(contentMap({ workspace_dir: '/w', files: [] })).toEqual({})
  })

  const cases: {
    name: string
    list: () => Promise<WorkspaceListing>
    write: () => Promise<unknown>
    saved: boolean
    writes: number
    unsavedAfter: string[]
    alert: string | null
  }[] = [
    {
      name: 'a loaded file saves and is no longer unsaved',
      list: () => Promise.resolve(LISTING),
      write: () => Promise.resolve('文件 IDENTITY.md 已保存'),
      saved: true,
      writes: 1,
      unsavedAfter: [],
      alert: null,
    },
    {
      name: 'after a failed load nothing is written over the files',
      list: () => Promise.reject('读取失败'),
      write: () => Promise.resolve('ok'),
      saved: false,
      writes: 0,
      unsavedAfter: ['IDENTITY.md'],
      alert: null,
    },
    {
      name: 'a failed write is shown and the text stays unsaved',
      list: () => Promise.resolve(LISTING),
      write: () => Promise.reject('磁盘已满'),
      saved: false,
      writes: 1,
      unsavedAfter: ['IDENTITY.md'],
      alert: '保存文件失败: 磁盘已满',
    },
  ]
  it.each(cases)('$name', async (c) => {
    fake = installFakeBridge()
    const write = vi.fn(c.write)
    const files = useWorkspaceFiles({ list: c.list, write })
    await files.load()
    expect(files.loadFailed.value).toBe(c.writes === 0)
    files.edit('IDENTITY.md', 'typed')
    expect(files.unsavedFiles()).toEqual(['IDENTITY.md'])

    const saving = files.save('IDENTITY.md')
    await flushPromises()
    const dialog = useDialog()
    expect(dialog.state.visible ? dialog.state.options.message : null).toBe(c.alert)
    if (dialog.state.visible) dialog.handleConfirm()
    expect(await saving).toBe(c.saved)
    expect(write).toHaveBeenCalledTimes(c.writes)
    if (c.writes) expect(write).toHaveBeenCalledWith('IDENTITY.md', 'typed')
    expect(files.savingFile.value).toBeNull()
    expect(files.unsavedFiles()).toEqual(c.unsavedAfter)
  })

  // Every typed file is written in turn; the first refusal stops the rest, and
  // what is left unsaved is named with the reason.
  it.each([
    { name: 'all written', list: () => Promise.resolve(LISTING), refuse: null, left: [], writes: 3 },
    { name: 'a refused write', list: () => Promise.resolve(LISTING), refuse: 'SOUL.md', left: ['SOUL.md: 磁盘已满', 'USER.md'], writes: 2 },
    { name: 'a failed load', list: () => Promise.reject('读取失败'), refuse: null, left: ['IDENTITY.md: 文件加载失败，不能保存', 'SOUL.md', 'USER.md'], writes: 0 },
  ])('writing typed files: $name', async ({ list, refuse, left, writes }) => {
    fake = installFakeBridge()
    const write = vi.fn((filename: string) => (filename === refuse ? Promise.reject('磁盘已满') : Promise.resolve('')))
    const files = useWorkspaceFiles({ list, write })
    await files.load()
    for (const f of ['IDENTITY.md', 'SOUL.md', 'USER.md']) files.edit(f, `typed ${f}`)
    expect(await files.saveTyped()).toEqual(left)
    expect(write).toHaveBeenCalledTimes(writes)
    expect(files.unsavedFiles()).toEqual(left.map((l) => l.split(':')[0]))
    expect(useDialog().state.visible).toBe(false)
  })

  it('opens the identity file first, toggles blocks and opens it again on a reset', () => {
    const files = useWorkspaceFiles({ list: () => Promise.resolve(LISTING), write: () => Promise.resolve('') })
    expect([...files.expanded.value]).toEqual(['IDENTITY.md'])
    files.toggle('SOUL.md')
    files.toggle('IDENTITY.md')
    expect([...files.expanded.value]).toEqual(['SOUL.md'])
    files.resetOpen()
    expect([...files.expanded.value]).toEqual(['IDENTITY.md'])
  })
})
