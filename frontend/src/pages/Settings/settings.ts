import type { UpdateConfig } from '../../types/backend'

/** What the page holds before the stored settings have loaded. */
export function defaultUpdateConfig(): UpdateConfig {
  return { mode: 'auto', check_on_startup: true, last_check_time: null, skipped_version: null }
}

/**
 * The record "保存设置" sends: the user's choices from the page, and the
 * last-check time and skipped version as stored now. A version skipped after
 * the page loaded (from its update dialog, or the shell's start-up dialog)
 * must survive the save; `stored` is null when the refresh failed, and the
 * page's own values are sent then.
 */
export function recordToSave(held: UpdateConfig, stored: UpdateConfig | null): UpdateConfig {
  return {
    mode: held.mode,
    check_on_startup: held.check_on_startup,
    last_check_time: stored ? stored.last_check_time : held.last_check_time,
    skipped_version: stored ? stored.skipped_version : held.skipped_version,
  }
}

export const UPDATE_MODES = [
  { value: 'auto', label: '自动更新（推荐）', description: '检测到更新时自动下载并安装' },
  { value: 'prompt', label: '提示更新', description: '检测到更新时弹窗提示您选择' },
] as const

/**
 * Where the update found by "检查更新" stands: found (the window opens),
 * being skipped, skipped, a skip that failed, left for later, a cancelled
 * download, installed, or a failed update.
 */
export type UpdateOutcome =
  | { kind: 'found' | 'skipping' | 'skipped' | 'later' | 'cancelled' | 'installed'; version: string }
  | { kind: 'skip-failed' | 'failed'; version: string; error: string }

export type StatusTone = 'success' | 'info' | 'error'

/** The line under the version that says how the update window ended. */
export function updateStatusLine(o: UpdateOutcome): { text: string; tone: StatusTone } {
  switch (o.kind) {
    case 'found':
      return { text: `发现新版本 ${o.version}，正在打开更新窗口...`, tone: 'success' }
    case 'skipping':
      return { text: `正在跳过版本 ${o.version}...`, tone: 'info' }
    case 'skipped':
      return { text: `已跳过版本 ${o.version}，启动时不再提示此版本`, tone: 'info' }
    case 'skip-failed':
      return { text: `跳过版本 ${o.version} 失败: ${o.error}`, tone: 'error' }
    case 'later':
      return { text: `已选择稍后提醒，下次检查更新时将再次提示版本 ${o.version}`, tone: 'info' }
    case 'cancelled':
      return { text: `已取消下载版本 ${o.version}`, tone: 'info' }
    case 'installed':
      return { text: `版本 ${o.version} 已安装，重新启动 Marlune 后生效`, tone: 'success' }
    case 'failed':
      return { text: `更新到版本 ${o.version} 失败: ${o.error}`, tone: 'error' }
  }
}
