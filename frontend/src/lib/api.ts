import { invoke, isAppShell } from './bridge'
import { apiLogger } from './logger'
import { maskCommandArgs, maskCommandResult } from './mask'
import type {
  AppVersionInfo,
  InstallResult,
  ServiceStatus,
  SystemInfoReport,
  UpdateCheckResult,
  UpdateConfig,
} from '../types/backend'
import type { DoctorCheck } from '../types/diagnostics'
import type {
  AgentBindings,
  AgentEntry,
  AgentsOverview,
  BuiltinAgentList,
  WorkspaceListing,
} from './commands/agents'
import type { AiConfigOverview, AiTestResult, LegacyProvider, OfficialProvider } from './commands/aiConfig'
import type { ChannelConfig, ChannelTestResult } from './commands/channels'
import type {
  CronHistoryEntry,
  CronJob,
  CronJobList,
  CronRunLogFileList,
  CronRunLogPage,
  CronRunResult,
  CronStats,
  CronValidation,
} from './commands/cron'
import type {
  ArchiveInstallResult,
  DependencyResult,
  ExportResult,
  SkillDetail,
  SkillEntry,
  SkillList,
  SkillRequirements,
} from './commands/skills'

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
    apiLogger.apiResponse(cmd, maskCommandResult(cmd, result))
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
  startService(): Promise<string> {
    return invokeCommand<string>('start_service')
  },
  stopService(): Promise<string> {
    return invokeCommand<string>('stop_service')
  },
  restartService(): Promise<string> {
    return invokeCommand<string>('restart_service')
  },
  getLogs(lines: number): Promise<string[]> {
    return invokeCommand<string[]>('get_logs', { lines })
  },
  getSystemInfo(): Promise<SystemInfoReport> {
    return invokeCommand<SystemInfoReport>('get_system_info')
  },
  checkBrimholdInstalled(): Promise<boolean> {
    return invokeCommand<boolean>('check_brimhold_installed')
  },
  getBrimholdVersion(): Promise<string | null> {
    return invokeCommand<string | null>('get_brimhold_version')
  },
  getConfig(): Promise<Record<string, unknown>> {
    return invokeCommand<Record<string, unknown>>('get_config')
  },
  saveConfig(config: unknown): Promise<string> {
    return invokeCommand<string>('save_config', { config })
  },
  getEnvValue(key: string): Promise<string | null> {
    return invokeCommand<string | null>('get_env_value', { key })
  },
  saveEnvValue(key: string, value: string): Promise<string> {
    return invokeCommand<string>('save_env_value', { key, value })
  },
  getAIProviders(): Promise<LegacyProvider[]> {
    return invokeCommand<LegacyProvider[]>('get_ai_providers')
  },
  getOfficialProviders(): Promise<OfficialProvider[]> {
    return invokeCommand<OfficialProvider[]>('get_official_providers')
  },
  getAIConfig(): Promise<AiConfigOverview> {
    return invokeCommand<AiConfigOverview>('get_ai_config')
  },
  saveProvider(providerName: string, baseUrl: string, apiKey: string, apiType: string, models: unknown): Promise<string> {
    return invokeCommand<string>('save_provider', { providerName, baseUrl, apiKey, apiType, models })
  },
  deleteProvider(providerName: string): Promise<string> {
    return invokeCommand<string>('delete_provider', { providerName })
  },
  setPrimaryModel(modelId: string): Promise<string> {
    return invokeCommand<string>('set_primary_model', { modelId })
  },
  addAvailableModel(modelId: string): Promise<string> {
    return invokeCommand<string>('add_available_model', { modelId })
  },
  removeAvailableModel(modelId: string): Promise<string> {
    return invokeCommand<string>('remove_available_model', { modelId })
  },
  getChannelsConfig(): Promise<ChannelConfig[]> {
    return invokeCommand<ChannelConfig[]>('get_channels_config')
  },
  runDoctor(): Promise<DoctorCheck[]> {
    return invokeCommand<DoctorCheck[]>('run_doctor')
  },
  testAIConnection(): Promise<AiTestResult> {
    return invokeCommand<AiTestResult>('test_ai_connection')
  },
  testChannel(channelType: string): Promise<ChannelTestResult> {
    return invokeCommand<ChannelTestResult>('test_channel', { channelType })
  },
  getAgentsList(): Promise<AgentsOverview> {
    return invokeCommand<AgentsOverview>('get_agents_list')
  },
  createAgent(params: unknown): Promise<AgentEntry> {
    return invokeCommand<AgentEntry>('create_agent', { params })
  },
  updateAgent(params: unknown): Promise<AgentEntry> {
    return invokeCommand<AgentEntry>('update_agent', { params })
  },
  deleteAgent(agentId: string, deleteFiles: boolean): Promise<string> {
    return invokeCommand<string>('delete_agent', { params: { agentId, deleteFiles } })
  },
  setDefaultAgent(agentId: string): Promise<string> {
    return invokeCommand<string>('set_default_agent', { params: { agentId } })
  },
  getAgentById(agentId: string): Promise<AgentEntry> {
    return invokeCommand<AgentEntry>('get_agent_by_id', { agentId })
  },
  getAgentBindings(agentId: string): Promise<AgentBindings> {
    return invokeCommand<AgentBindings>('get_agent_bindings', { agentId })
  },
  setAgentBindings(params: unknown): Promise<string> {
    return invokeCommand<string>('set_agent_bindings', { params })
  },
  getAvailableChannels(): Promise<string[]> {
    return invokeCommand<string[]>('get_available_channels')
  },
  getAgentWorkspaceFiles(agentId: string): Promise<WorkspaceListing> {
    return invokeCommand<WorkspaceListing>('get_agent_workspace_files', { agentId })
  },
  saveAgentWorkspaceFile(params: unknown): Promise<string> {
    return invokeCommand<string>('save_agent_workspace_file', { params })
  },
  getBuiltinAgents(): Promise<BuiltinAgentList> {
    return invokeCommand<BuiltinAgentList>('get_builtin_agents')
  },
  getBuiltinAgentWorkspaceFiles(agentId: string): Promise<WorkspaceListing> {
    return invokeCommand<WorkspaceListing>('get_builtin_agent_workspace_files', { agentId })
  },
  saveBuiltinAgentWorkspaceFile(params: unknown): Promise<string> {
    return invokeCommand<string>('save_builtin_agent_workspace_file', { params })
  },
  getBuiltinAgentSkills(agentId: string): Promise<string[]> {
    return invokeCommand<string[]>('get_builtin_agent_skills', { agentId })
  },
  assignSkillToBuiltinAgent(skillId: string, agentId: string): Promise<string> {
    return invokeCommand<string>('assign_skill_to_builtin_agent', { skillId, agentId })
  },
  removeSkillFromBuiltinAgent(skillId: string, agentId: string): Promise<string> {
    return invokeCommand<string>('remove_skill_from_builtin_agent', { skillId, agentId })
  },
  getSkillsList(): Promise<SkillList> {
    return invokeCommand<SkillList>('get_skills_list')
  },
  getBuiltinSkills(): Promise<SkillEntry[]> {
    return invokeCommand<SkillEntry[]>('get_builtin_skills')
  },
  checkSkillRequirements(skillId: string): Promise<SkillRequirements> {
    return invokeCommand<SkillRequirements>('check_skill_requirements', { skillId })
  },
  getSkillDetail(skillId: string): Promise<SkillDetail> {
    return invokeCommand<SkillDetail>('get_skill_detail', { skillId })
  },
  createSkill(params: unknown): Promise<SkillEntry> {
    return invokeCommand<SkillEntry>('create_skill', { params })
  },
  updateSkillConfig(params: unknown): Promise<string> {
    return invokeCommand<string>('update_skill_config', { params })
  },
  deleteSkill(skillId: string): Promise<string> {
    return invokeCommand<string>('delete_skill', { skillId })
  },
  installSkillFromZip(params: unknown): Promise<ArchiveInstallResult> {
    return invokeCommand<ArchiveInstallResult>('install_skill_from_zip', { params })
  },
  exportSkill(params: unknown): Promise<ExportResult> {
    return invokeCommand<ExportResult>('export_skill', { params })
  },
  openSkillDirectory(skillId: string): Promise<string> {
    return invokeCommand<string>('open_skill_directory', { skillId })
  },
  installSkillDependency(skillId: string, installId: string): Promise<DependencyResult> {
    return invokeCommand<DependencyResult>('install_skill_dependency', { skillId, installId })
  },
  getAgentSkills(agentId: string): Promise<SkillEntry[]> {
    return invokeCommand<SkillEntry[]>('get_agent_skills', { agentId })
  },
  assignSkillToAgent(skillId: string, agentId: string): Promise<string> {
    return invokeCommand<string>('assign_skill_to_agent', { skillId, agentId })
  },
  removeSkillFromAgent(skillId: string, agentId: string): Promise<string> {
    return invokeCommand<string>('remove_skill_from_agent', { skillId, agentId })
  },
  getUpdateConfig(): Promise<UpdateConfig> {
    return invokeCommand<UpdateConfig>('get_update_config')
  },
  saveUpdateConfig(config: UpdateConfig): Promise<string> {
    return invokeCommand<string>('save_update_config_cmd', { config })
  },
  checkMarluneUpdate(): Promise<UpdateCheckResult> {
    return invokeCommand<UpdateCheckResult>('check_marlune_update')
  },
  downloadUpdate(downloadUrl: string): Promise<string> {
    return invokeCommand<string>('download_update', { downloadUrl })
  },
  /** No answer (null) when the installer has taken over from this program. */
  installUpdate(filePath: string): Promise<InstallResult | null> {
    return invokeCommand<InstallResult | null>('install_update', { filePath })
  },
  getAppVersion(): Promise<AppVersionInfo> {
    return invokeCommand<AppVersionInfo>('get_app_version')
  },
  skipVersion(version: string): Promise<string> {
    return invokeCommand<string>('skip_version', { version })
  },
  cancelUpdate(): Promise<string> {
    return invokeCommand<string>('cancel_update')
  },
  getCronJobs(): Promise<CronJobList> {
    return invokeCommand<CronJobList>('get_cron_jobs')
  },
  getCronJob(jobId: string): Promise<CronJob> {
    return invokeCommand<CronJob>('get_cron_job', { jobId })
  },
  createCronJob(params: unknown): Promise<CronJob> {
    return invokeCommand<CronJob>('create_cron_job', { params })
  },
  updateCronJob(params: unknown): Promise<CronJob> {
    return invokeCommand<CronJob>('update_cron_job', { params })
  },
  deleteCronJob(jobId: string): Promise<string> {
    return invokeCommand<string>('delete_cron_job', { jobId })
  },
  toggleCronJob(jobId: string, enabled: boolean): Promise<CronJob> {
    return invokeCommand<CronJob>('toggle_cron_job', { jobId, enabled })
  },
  runCronJob(jobId: string): Promise<CronRunResult> {
    return invokeCommand<CronRunResult>('run_cron_job', { jobId })
  },
  getCronStats(): Promise<CronStats> {
    return invokeCommand<CronStats>('get_cron_stats')
  },
  /** With a zone the next runs are that zone's; without one they are UTC's. */
  validateCronExpression(expr: string, tz?: string): Promise<CronValidation> {
    return invokeCommand<CronValidation>('validate_cron_expression', tz ? { expr, tz } : { expr })
  },
  duplicateCronJob(jobId: string): Promise<CronJob> {
    return invokeCommand<CronJob>('duplicate_cron_job', { jobId })
  },
  getCronJobHistory(jobId: string, limit: number): Promise<CronHistoryEntry[]> {
    return invokeCommand<CronHistoryEntry[]>('get_cron_job_history', { jobId, limit })
  },
  importCronJobs(jobsJson: string): Promise<CronJobList> {
    return invokeCommand<CronJobList>('import_cron_jobs', { jobsJson })
  },
  exportCronJobs(): Promise<string> {
    return invokeCommand<string>('export_cron_jobs')
  },
  getCronRunLogs(jobId: string, limit: number): Promise<CronRunLogPage> {
    return invokeCommand<CronRunLogPage>('get_cron_run_logs', { jobId, limit })
  },
  getCronRunLogFiles(): Promise<CronRunLogFileList> {
    return invokeCommand<CronRunLogFileList>('get_cron_run_log_files')
  },
  getCronRunLogFileContent(fileName: string): Promise<CronRunLogPage> {
    return invokeCommand<CronRunLogPage>('get_cron_run_log_file_content', { fileName })
  },
}

export type Api = typeof api
