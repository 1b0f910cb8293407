import { invoke, isAppShell } from './bridge'
import { apiLogger } from './logger'
import { maskCommandArgs } from './mask'
import type {
  AppVersionInfo,
  InstallResult,
  ServiceStatus,
  SystemInfoReport,
  UpdateCheckResult,
  UpdateConfig,
} from '../types/backend'

export const NOT_IN_SHELL_MESSAGE = '当前不在应用环境中运行，请通过 Marlune 应用启动后再使用此功能'

/**
 * The guarded, logged way to call a back-end command. Outside the
 * application it rejects before anything is sent or logged.
 */
export async function invokeCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  if (!isAppShell()) {
    throw new Error(NOT_IN_SHELL_MESSAGE)
  }
  // The log entry keeps the arguments as given (none for a bare call); the
  // bridge always gets an object. The logger masks secrets by key name; only
  // the secrets it cannot see by name are masked here.
  apiLogger.apiCall(cmd, args === undefined ? undefined : maskCommandArgs(cmd, args))
  try {
    const result = await invoke<T>(cmd, args ?? {})
    apiLogger.apiResponse(cmd, result)
    return result
  } catch (err) {
    apiLogger.apiError(cmd, err)
    throw err
  }
}

/**
 * One method per back-end command, in the order the pages know them, each
 * sending its positional values under the keys the command reads.
 */
export const api = {
  getServiceStatus(): Promise<ServiceStatus> {
    return invokeCommand<ServiceStatus>('get_service_status')
  },
  startService<T = unknown>(): Promise<T> {
    return invokeCommand<T>('start_service')
  },
  stopService<T = unknown>(): Promise<T> {
    return invokeCommand<T>('stop_service')
  },
  restartService<T = unknown>(): Promise<T> {
    return invokeCommand<T>('restart_service')
  },
  getLogs<T = unknown>(lines: number): Promise<T> {
    return invokeCommand<T>('get_logs', { lines })
  },
  getSystemInfo(): Promise<SystemInfoReport> {
    return invokeCommand<SystemInfoReport>('get_system_info')
  },
  checkBrimholdInstalled<T = unknown>(): Promise<T> {
    return invokeCommand<T>('check_brimhold_installed')
  },
  getBrimholdVersion<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_brimhold_version')
  },
  getConfig<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_config')
  },
  saveConfig<T = unknown>(config: unknown): Promise<T> {
    return invokeCommand<T>('save_config', { config })
  },
  getEnvValue<T = unknown>(key: string): Promise<T> {
    return invokeCommand<T>('get_env_value', { key })
  },
  saveEnvValue<T = unknown>(key: string, value: string): Promise<T> {
    return invokeCommand<T>('save_env_value', { key, value })
  },
  getAIProviders<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_ai_providers')
  },
  getOfficialProviders<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_official_providers')
  },
  getAIConfig<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_ai_config')
  },
  saveProvider<T = unknown>(providerName: string, baseUrl: string, apiKey: string, apiType: string, models: unknown): Promise<T> {
    return invokeCommand<T>('save_provider', { providerName, baseUrl, apiKey, apiType, models })
  },
  deleteProvider<T = unknown>(providerName: string): Promise<T> {
    return invokeCommand<T>('delete_provider', { providerName })
  },
  setPrimaryModel<T = unknown>(modelId: string): Promise<T> {
    return invokeCommand<T>('set_primary_model', { modelId })
  },
  addAvailableModel<T = unknown>(modelId: string): Promise<T> {
    return invokeCommand<T>('add_available_model', { modelId })
  },
  removeAvailableModel<T = unknown>(modelId: string): Promise<T> {
    return invokeCommand<T>('remove_available_model', { modelId })
  },
  getChannelsConfig<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_channels_config')
  },
  saveChannelConfig<T = unknown>(channel: unknown): Promise<T> {
    return invokeCommand<T>('save_channel_config', { channel })
  },
  runDoctor<T = unknown>(): Promise<T> {
    return invokeCommand<T>('run_doctor')
  },
  testAIConnection<T = unknown>(): Promise<T> {
    return invokeCommand<T>('test_ai_connection')
  },
  testChannel<T = unknown>(channelType: string): Promise<T> {
    return invokeCommand<T>('test_channel', { channelType })
  },
  getAgentsList<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_agents_list')
  },
  createAgent<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('create_agent', { params })
  },
  updateAgent<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('update_agent', { params })
  },
  deleteAgent<T = unknown>(agentId: string, deleteFiles: boolean): Promise<T> {
    return invokeCommand<T>('delete_agent', { params: { agentId, deleteFiles } })
  },
  setDefaultAgent<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('set_default_agent', { params: { agentId } })
  },
  getAgentById<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('get_agent_by_id', { agentId })
  },
  getAgentBindings<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('get_agent_bindings', { agentId })
  },
  setAgentBindings<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('set_agent_bindings', { params })
  },
  getAvailableChannels<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_available_channels')
  },
  getAgentWorkspaceFiles<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('get_agent_workspace_files', { agentId })
  },
  saveAgentWorkspaceFile<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('save_agent_workspace_file', { params })
  },
  getBuiltinAgents<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_builtin_agents')
  },
  getBuiltinAgentWorkspaceFiles<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('get_builtin_agent_workspace_files', { agentId })
  },
  saveBuiltinAgentWorkspaceFile<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('save_builtin_agent_workspace_file', { params })
  },
  getBuiltinAgentSkills<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('get_builtin_agent_skills', { agentId })
  },
  assignSkillToBuiltinAgent<T = unknown>(skillId: string, agentId: string): Promise<T> {
    return invokeCommand<T>('assign_skill_to_builtin_agent', { skillId, agentId })
  },
  removeSkillFromBuiltinAgent<T = unknown>(skillId: string, agentId: string): Promise<T> {
    return invokeCommand<T>('remove_skill_from_builtin_agent', { skillId, agentId })
  },
  getSkillsList<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_skills_list')
  },
  getBuiltinSkills<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_builtin_skills')
  },
  checkSkillRequirements<T = unknown>(skillId: string): Promise<T> {
    return invokeCommand<T>('check_skill_requirements', { skillId })
  },
  getSkillDetail<T = unknown>(skillId: string): Promise<T> {
    return invokeCommand<T>('get_skill_detail', { skillId })
  },
  createSkill<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('create_skill', { params })
  },
  updateSkillConfig<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('update_skill_config', { params })
  },
  deleteSkill<T = unknown>(skillId: string): Promise<T> {
    return invokeCommand<T>('delete_skill', { skillId })
  },
  installSkillFromZip<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('install_skill_from_zip', { params })
  },
  exportSkill<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('export_skill', { params })
  },
  openSkillDirectory<T = unknown>(skillId: string): Promise<T> {
    return invokeCommand<T>('open_skill_directory', { skillId })
  },
  installSkillDependency<T = unknown>(skillId: string, installId: string): Promise<T> {
    return invokeCommand<T>('install_skill_dependency', { skillId, installId })
  },
  getAgentSkills<T = unknown>(agentId: string): Promise<T> {
    return invokeCommand<T>('get_agent_skills', { agentId })
  },
  assignSkillToAgent<T = unknown>(skillId: string, agentId: string): Promise<T> {
    return invokeCommand<T>('assign_skill_to_agent', { skillId, agentId })
  },
  removeSkillFromAgent<T = unknown>(skillId: string, agentId: string): Promise<T> {
    return invokeCommand<T>('remove_skill_from_agent', { skillId, agentId })
  },
  getUpdateConfig(): Promise<UpdateConfig> {
    return invokeCommand<UpdateConfig>('get_update_config')
  },
  saveUpdateConfig(config: UpdateConfig): Promise<void> {
    return invokeCommand<void>('save_update_config_cmd', { config })
  },
  checkMarluneUpdate(): Promise<UpdateCheckResult> {
    return invokeCommand<UpdateCheckResult>('check_marlune_update')
  },
  downloadUpdate(downloadUrl: string): Promise<string> {
    return invokeCommand<string>('download_update', { downloadUrl })
  },
  installUpdate(filePath: string): Promise<InstallResult> {
    return invokeCommand<InstallResult>('install_update', { filePath })
  },
  getAppVersion(): Promise<AppVersionInfo> {
    return invokeCommand<AppVersionInfo>('get_app_version')
  },
  skipVersion(version: string): Promise<void> {
    return invokeCommand<void>('skip_version', { version })
  },
  cancelUpdate(): Promise<void> {
    return invokeCommand<void>('cancel_update')
  },
  getCronJobs<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_cron_jobs')
  },
  getCronJob<T = unknown>(jobId: string): Promise<T> {
    return invokeCommand<T>('get_cron_job', { jobId })
  },
  createCronJob<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('create_cron_job', { params })
  },
  updateCronJob<T = unknown>(params: unknown): Promise<T> {
    return invokeCommand<T>('update_cron_job', { params })
  },
  deleteCronJob<T = unknown>(jobId: string): Promise<T> {
    return invokeCommand<T>('delete_cron_job', { jobId })
  },
  toggleCronJob<T = unknown>(jobId: string, enabled: boolean): Promise<T> {
    return invokeCommand<T>('toggle_cron_job', { jobId, enabled })
  },
  runCronJob<T = unknown>(jobId: string): Promise<T> {
    return invokeCommand<T>('run_cron_job', { jobId })
  },
  getCronStats<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_cron_stats')
  },
  /** With a zone the next runs are that zone's; without one they are UTC's. */
  validateCronExpression<T = unknown>(expr: string, tz?: string): Promise<T> {
    return invokeCommand<T>('validate_cron_expression', tz ? { expr, tz } : { expr })
  },
  duplicateCronJob<T = unknown>(jobId: string): Promise<T> {
    return invokeCommand<T>('duplicate_cron_job', { jobId })
  },
  getCronJobHistory<T = unknown>(jobId: string, limit: number): Promise<T> {
    return invokeCommand<T>('get_cron_job_history', { jobId, limit })
  },
  importCronJobs<T = unknown>(jobsJson: string): Promise<T> {
    return invokeCommand<T>('import_cron_jobs', { jobsJson })
  },
  exportCronJobs<T = unknown>(): Promise<T> {
    return invokeCommand<T>('export_cron_jobs')
  },
  getCronRunLogs<T = unknown>(jobId: string, limit: number): Promise<T> {
    return invokeCommand<T>('get_cron_run_logs', { jobId, limit })
  },
  getCronRunLogFiles<T = unknown>(): Promise<T> {
    return invokeCommand<T>('get_cron_run_log_files')
  },
  getCronRunLogFileContent<T = unknown>(fileName: string): Promise<T> {
    return invokeCommand<T>('get_cron_run_log_file_content', { fileName })
  },
}

export type Api = typeof api
