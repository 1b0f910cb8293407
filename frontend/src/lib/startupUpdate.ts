import { api } from './api'
import { appLogger } from './logger'
import type { UpdateCheckResult, UpdateConfig } from '../types/backend'

export interface StartupUpdateOffer {
  result: UpdateCheckResult
  config: UpdateConfig
  /** In "auto" mode the dialog starts downloading at once. */
  autoStart: boolean
}

/**
 * The check the shell runs once after start. Resolves with the release to
 * offer, or null when there is nothing to show; it never rejects, because a
 * failed background check is only logged.
 */
export async function runStartupUpdateCheck(): Promise<StartupUpdateOffer | null> {
  try {
    const config = await api.getUpdateConfig()
    if (!config.check_on_startup) {
      appLogger.info('Marlune 启动时检查更新已禁用')
      return null
    }
    if (config.skipped_version) {
      appLogger.info('已跳过版本', config.skipped_version)
    }
    appLogger.info('检查 Marlune 更新...')
    const result = await api.checkMarluneUpdate()
    appLogger.info('Marlune 更新检查结果', result)
    if (!result.update_available) return null
    if (config.skipped_version != null && config.skipped_version === result.latest_version) {
      appLogger.info('用户已跳过此版本')
      return null
    }
    const autoStart = config.mode === 'auto'
    appLogger.info(autoStart ? '自动更新模式，开始下载更新' : '提示更新模式，显示更新弹窗')
    return { result, config, autoStart }
  } catch (err) {
    appLogger.error('检查 Marlune 更新失败', err)
    return null
  }
}
