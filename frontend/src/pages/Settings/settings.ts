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
