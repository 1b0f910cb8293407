import { ref } from 'vue'
import { errorText, isAppShell } from '../lib/bridge'
import { toggleIn } from '../lib/toggleSet'
import type { WorkspaceListing } from '../lib/commands/agents'
import { useDialog } from './useDialog'

/** The file shown open when an agent's files are first shown. */
const FIRST_OPEN = 'IDENTITY.md'

// Files whose listing failed are never written: empty text would replace
// what is on disk.
const LOCKED = '文件加载失败，不能保存'

/** The file map of a listing. */
export function contentMap(listing: WorkspaceListing): Record<string, string> {
  const map: Record<string, string> = {}
  for (const f of listing.files ?? []) map[f.filename] = f.content
  return map
}

export interface WorkspaceFileCalls {
  list(): Promise<WorkspaceListing>
  write(filename: string, content: string): Promise<unknown>
}

/**
 * The editing state of an agent's workspace files: what is loaded, what is
 * typed, which blocks are open and which file is being written. Saving stays
 * locked after a failed load, since it would write empty text over files
 * that were never read.
 */
export function useWorkspaceFiles(calls: WorkspaceFileCalls) {
  const dialog = useDialog()
  const loading = ref(false)
  const contents = ref<Record<string, string>>({})
  // The files as last loaded or saved, to tell which ones hold unsaved text.
  const stored = ref<Record<string, string>>({})
  const folder = ref('')
  const expanded = ref(new Set<string>([FIRST_OPEN]))
  const savingFile = ref<string | null>(null)
  const loadFailed = ref(false)

  async function load(): Promise<void> {
    if (!isAppShell()) return
    loading.value = true
    try {
      const listing = await calls.list()
      folder.value = listing.workspace_dir
      contents.value = contentMap(listing)
      stored.value = { ...contents.value }
      loadFailed.value = false
    } catch (err) {
      console.error('加载工作区文件失败:', err)
      loadFailed.value = true
    }
    loading.value = false
  }

  function resetOpen(): void {
    expanded.value = new Set([FIRST_OPEN])
  }

  function toggle(filename: string): void {
    toggleIn(expanded, filename)
  }

  function edit(filename: string, text: string): void {
    contents.value = { ...contents.value, [filename]: text }
  }

  /** Writes one file; the reason it was not written, or null once it is. */
  async function write(filename: string): Promise<string | null> {
    if (loadFailed.value) return LOCKED
    if (!isAppShell()) return null
    const content = contents.value[filename] ?? ''
    savingFile.value = filename
    let failure: string | null = null
    try {
      await calls.write(filename, content)
      stored.value = { ...stored.value, [filename]: content }
    } catch (err) {
      failure = errorText(err)
    }
    savingFile.value = null
    return failure
  }

  /** Writes one file; true once it is written. A failure is shown, not thrown. */
  async function save(filename: string): Promise<boolean> {
    if (!isAppShell() || loadFailed.value) return false
    const failure = await write(filename)
    if (failure !== null) await dialog.alert(`保存文件失败: ${failure}`, { title: '保存失败', variant: 'error' })
    return failure === null
  }

  /**
   * Writes every file holding typed text, stopping at the first that fails;
   * the lines naming what is still unsaved and why, empty once all is written.
   */
  async function saveTyped(): Promise<string[]> {
    const typed = unsavedFiles()
    for (const [i, filename] of typed.entries()) {
      const failure = await write(filename)
      if (failure !== null) return [`${filename}: ${failure}`, ...typed.slice(i + 1)]
    }
    return []
  }

  /** The files whose text differs from what was last loaded or saved. */
  function unsavedFiles(): string[] {
    return Object.keys(contents.value).filter((f) => contents.value[f] !== (stored.value[f] ?? ''))
  }

  return { loading, contents, folder, expanded, savingFile, loadFailed, load, resetOpen, toggle, edit, save, saveTyped, unsavedFiles }
}

/**
 * Asks before throwing away what could not be saved, one line per item;
 * true when the user chose to drop it.
 */
export function confirmDiscard(lines: string[]): Promise<boolean> {
  return useDialog().confirm(`以下修改尚未保存：\n${lines.join('\n')}\n\n确定要放弃这些修改吗？`, {
    title: '未保存的修改',
    variant: 'warning',
    confirmText: '放弃修改',
    cancelText: '继续编辑',
  })
}
