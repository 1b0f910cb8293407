import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api, invokeCommand, NOT_IN_SHELL_MESSAGE } from './api'
import { isAppShell } from './bridge'
import { logStore } from './logger'
import { installFakeBridge, reject, type FakeBridge } from '../test/fakeBridge'

interface ApiCase {
  method: keyof typeof api
  values: unknown[]
  command: string
  args: Record<string, unknown>
}

const REC = { any: 'record' }

// Written out independently of the implementation: what each method must put on the wire.
const CASES: ApiCase[] = [
  { method: 'getServiceStatus', values: [], command: 'get_service_status', args: {} },
  { method: 'startService', values: [], command: 'start_service', args: {} },
  { method: 'stopService', values: [], command: 'stop_service', args: {} },
  { method: 'restartService', values: [], command: 'restart_service', args: {} },
  { method: 'getLogs', values: [200], command: 'get_logs', args: { lines: 200 } },
  { method: 'getSystemInfo', values: [], command: 'get_system_info', args: {} },
  { method: 'checkBrimholdInstalled', values: [], command: 'check_brimhold_installed', args: {} },
  { method: 'getBrimholdVersion', values: [], command: 'get_brimhold_version', args: {} },
  { method: 'getConfig', values: [], command: 'get_config', args: {} },
  { method: 'saveConfig', values: [REC], command: 'save_config', args: { config: REC } },
  { method: 'getEnvValue', values: ['K'], command: 'get_env_value', args: { key: 'K' } },
  { method: 'saveEnvValue', values: ['K', 'V'], command: 'save_env_value', args: { key: 'K', value: 'V' } },
  { method: 'getAIProviders', values: [], command: 'get_ai_providers', args: {} },
  { method: 'getOfficialProviders', values: [], command: 'get_official_providers', args: {} },
  { method: 'getAIConfig', values: [], command: 'get_ai_config', args: {} },
  {
    method: 'saveProvider',
    values: ['p', 'u', 'k', 't', ['m']],
    command: 'save_provider',
    args: { providerName: 'p', baseUrl: 'u', apiKey: 'k', apiType: 't', models: ['m'] },
  },
  { method: 'deleteProvider', values: ['p'], command: 'delete_provider', args: { providerName: 'p' } },
  { method: 'setPrimaryModel', values: ['m'], command: 'set_primary_model', args: { modelId: 'm' } },
  { method: 'addAvailableModel', values: ['m'], command: 'add_available_model', args: { modelId: 'm' } },
  { method: 'removeAvailableModel', values: ['m'], command: 'remove_available_model', args: { modelId: 'm' } },
  { method: 'getChannelsConfig', values: [], command: 'get_channels_config', args: {} },
  { method: 'runDoctor', values: [], command: 'run_doctor', args: {} },
  { method: 'testAIConnection', values: [], command: 'test_ai_connection', args: {} },
  { method: 'testChannel', values: ['slack'], command: 'test_channel', args: { channelType: 'slack' } },
  { method: 'getAgentsList', values: [], command: 'get_agents_list', args: {} },
  { method: 'createAgent', values: [REC], command: 'create_agent', args: { params: REC } },
  { method: 'updateAgent', values: [REC], command: 'update_agent', args: { params: REC } },
  { method: 'deleteAgent', values: ['a', true], command: 'delete_agent', args: { params: { agentId: 'a', deleteFiles: true } } },
  { method: 'setDefaultAgent', values: ['a'], command: 'set_default_agent', args: { params: { agentId: 'a' } } },
  { method: 'getAgentById', values: ['a'], command: 'get_agent_by_id', args: { agentId: 'a' } },
  { method: 'getAgentBindings', values: ['a'], command: 'get_agent_bindings', args: { agentId: 'a' } },
  { method: 'setAgentBindings', values: [REC], command: 'set_agent_bindings', args: { params: REC } },
  { method: 'getAvailableChannels', values: [], command: 'get_available_channels', args: {} },
  { method: 'getAgentWorkspaceFiles', values: ['a'], command: 'get_agent_workspace_files', args: { agentId: 'a' } },
  { method: 'saveAgentWorkspaceFile', values: [REC], command: 'save_agent_workspace_file', args: { params: REC } },
  { method: 'getBuiltinAgents', values: [], command: 'get_builtin_agents', args: {} },
  { method: 'getBuiltinAgentWorkspaceFiles', values: ['a'], command: 'get_builtin_agent_workspace_files', args: { agentId: 'a' } },
  { method: 'saveBuiltinAgentWorkspaceFile', values: [REC], command: 'save_builtin_agent_workspace_file', args: { params: REC } },
  { method: 'getBuiltinAgentSkills', values: ['a'], command: 'get_builtin_agent_skills', args: { agentId: 'a' } },
  { method: 'assignSkillToBuiltinAgent', values: ['s', 'a'], command: 'assign_skill_to_builtin_agent', args: { skillId: 's', agentId: 'a' } },
  { method: 'removeSkillFromBuiltinAgent', values: ['s', 'a'], command: 'remove_skill_from_builtin_agent', args: { skillId: 's', agentId: 'a' } },
  { method: 'getSkillsList', values: [], command: 'get_skills_list', args: {} },
  { method: 'getBuiltinSkills', values: [], command: 'get_builtin_skills', args: {} },
  { method: 'checkSkillRequirements', values: ['s'], command: 'check_skill_requirements', args: { skillId: 's' } },
  { method: 'getSkillDetail', values: ['s'], command: 'get_skill_detail', args: { skillId: 's' } },
  { method: 'createSkill', values: [REC], command: 'create_skill', args: { params: REC } },
  { method: 'updateSkillConfig', values: [REC], command: 'update_skill_config', args: { params: REC } },
  { method: 'deleteSkill', values: ['s'], command: 'delete_skill', args: { skillId: 's' } },
  { method: 'installSkillFromZip', values: [REC], command: 'install_skill_from_zip', args: { params: REC } },
  { method: 'exportSkill', values: [REC], command: 'export_skill', args: { params: REC } },
  { method: 'openSkillDirectory', values: ['s'], command: 'open_skill_directory', args: { skillId: 's' } },
  { method: 'installSkillDependency', values: ['s', 'i'], command: 'install_skill_dependency', args: { skillId: 's', installId: 'i' } },
  { method: 'getAgentSkills', values: ['a'], command: 'get_agent_skills', args: { agentId: 'a' } },
  { method: 'assignSkillToAgent', values: ['s', 'a'], command: 'assign_skill_to_agent', args: { skillId: 's', agentId: 'a' } },
  { method: 'removeSkillFromAgent', values: ['s', 'a'], command: 'remove_skill_from_agent', args: { skillId: 's', agentId: 'a' } },
  { method: 'getUpdateConfig', values: [], command: 'get_update_config', args: {} },
  { method: 'saveUpdateConfig', values: [REC], command: 'save_update_config_cmd', args: { config: REC } },
  { method: 'checkMarluneUpdate', values: [], command: 'check_marlune_update', args: {} },
  { method: 'downloadUpdate', values: ['https://x/y'], command: 'download_update', args: { downloadUrl: 'https://x/y' } },
  { method: 'installUpdate', values: ['/f'], command: 'install_update', args: { filePath: '/f' } },
  { method: 'getAppVersion', values: [], command: 'get_app_version', args: {} },
  { method: 'skipVersion', values: ['2.0.0'], command: 'skip_version', args: { version: '2.0.0' } },
  { method: 'cancelUpdate', values: [], command: 'cancel_update', args: {} },
  { method: 'getCronJobs', values: [], command: 'get_cron_jobs', args: {} },
  { method: 'getCronJob', values: ['j'], command: 'get_cron_job', args: { jobId: 'j' } },
  { method: 'createCronJob', values: [REC], command: 'create_cron_job', args: { params: REC } },
  { method: 'updateCronJob', values: [REC], command: 'update_cron_job', args: { params: REC } },
  { method: 'deleteCronJob', values: ['j'], command: 'delete_cron_job', args: { jobId: 'j' } },
  { method: 'toggleCronJob', values: ['j', false], command: 'toggle_cron_job', args: { jobId: 'j', enabled: false } },
  { method: 'runCronJob', values: ['j'], command: 'run_cron_job', args: { jobId: 'j' } },
  { method: 'getCronStats', values: [], command: 'get_cron_stats', args: {} },
  { method: 'validateCronExpression', values: ['0 * * * * *'], command: 'validate_cron_expression', args: { expr: '0 * * * * *' } },
  { method: 'duplicateCronJob', values: ['j'], command: 'duplicate_cron_job', args: { jobId: 'j' } },
  { method: 'getCronJobHistory', values: ['j', 5], command: 'get_cron_job_history', args: { jobId: 'j', limit: 5 } },
  { method: 'importCronJobs', values: ['[]'], command: 'import_cron_jobs', args: { jobsJson: '[]' } },
  { method: 'exportCronJobs', values: [], command: 'export_cron_jobs', args: {} },
  { method: 'getCronRunLogs', values: ['j', 10], command: 'get_cron_run_logs', args: { jobId: 'j', limit: 10 } },
  { method: 'getCronRunLogFiles', values: [], command: 'get_cron_run_log_files', args: {} },
  { method: 'getCronRunLogFileContent', values: ['j.jsonl'], command: 'get_cron_run_log_file_content', args: { fileName: 'j.jsonl' } },
]

type AnyMethod = (...values: unknown[]) => Promise<unknown>
const call = (method: keyof typeof api, values: unknown[]) => (api[method] as unknown as AnyMethod)(...values)

describe('api object', () => {
  let fake: FakeBridge
  beforeEach(() => {
    fake = installFakeBridge(Object.fromEntries(CASES.map((c) => [c.command, { ok: c.command }])))
  })
  afterEach(() => fake.uninstall())

  it('has exactly the 79 methods, in order', () => {
    expect(Object.keys(api)).toEqual(CASES.map((c) => c.method))
    expect(CASES).toHaveLength(79)
  })

  it.each(CASES)('$method sends $command with its keys', async ({ method, values, command, args }) => {
    await expect(call(method, values)).resolves.toEqual({ ok: command })
    expect(fake.calls).toEqual([{ cmd: command, args }])
  })

  it.each([
    { tz: 'Asia/Shanghai', args: { expr: '0 * * * * *', tz: 'Asia/Shanghai' } },
    { tz: '', args: { expr: '0 * * * * *' } },
  ])('validateCronExpression sends the zone "$tz" only when there is one', async ({ tz, args }) => {
    await api.validateCronExpression('0 * * * * *', tz)
    expect(fake.calls).toEqual([{ cmd: 'validate_cron_expression', args }])
  })
})

describe('outside the application shell', () => {
  it('isAppShell is false and every method rejects without logging or sending', async () => {
    expect(isAppShell()).toBe(false)
    const before = logStore.idCounter
    for (const { method, values } of CASES) {
      await expect(call(method, values)).rejects.toThrow(NOT_IN_SHELL_MESSAGE)
    }
    expect(logStore.idCounter).toBe(before)
  })
})

describe('invokeCommand logging', () => {
  let fake: FakeBridge
  beforeEach(() => {
    logStore.clear()
    fake = installFakeBridge({
      ok_cmd: { fine: true },
      bad_cmd: reject('读取失败: 权限不足'),
      save_env_value: null,
      get_ai_config: { providers: [{ name: 'p', apiKey: 'sk-0123456789abcdefghij' }] },
      update_skill_config: 'Config updated for github',
      get_skill_detail: { id: 'github', config: { enabled: true, env: { GITHUB_PAT: 'ghp_typed-into-the-dialog' } } },
    })
  })
  afterEach(() => fake.uninstall())

  const apiEntries = () => logStore.getAll().filter((e) => e.module === 'API')

  it('logs call and answer at debug, and an empty object goes out for a bare call', async () => {
    await invokeCommand('ok_cmd')
    expect(fake.calls[0]).toEqual({ cmd: 'ok_cmd', args: {} })
    const entries = apiEntries()
    expect(entries.map((e) => [e.level, e.message, e.args])).toEqual([
      ['debug', '📡 调用 API: ok_cmd', [undefined]],
      ['debug', '✅ API 响应: ok_cmd', [{ fine: true }]],
    ])
  })

  it('a failing command gives one debug and one error entry and the caller sees the text unchanged', async () => {
    await expect(invokeCommand('bad_cmd', { a: 1 })).rejects.toBe('读取失败: 权限不足')
    expect(apiEntries().map((e) => [e.level, e.message, e.args])).toEqual([
      ['debug', '📡 调用 API: bad_cmd', [{ a: 1 }]],
      ['error', '❌ API 错误: bad_cmd', ['读取失败: 权限不足']],
    ])
  })

  it('an unknown command rejects with the shell text', async () => {
    await expect(invokeCommand('abort_chat')).rejects.toBe('command abort_chat not found')
  })

  it('secrets in arguments and results are masked in the log but sent in the clear', async () => {
    await api.saveEnvValue('OPENAI_API_KEY', 'sk-live-secret-value-123456')
    await api.getAIConfig()
    expect(fake.calls[0]!.args).toEqual({ key: 'OPENAI_API_KEY', value: 'sk-live-secret-value-123456' })
    expect(apiEntries().map((e) => e.args[0])).toEqual([
      { key: '****', value: 'sk-l...3456' },
      null,
      undefined,
      { providers: [{ name: 'p', apiKey: 'sk-0...ghij' }] },
    ])
    const logged = JSON.stringify(apiEntries().map((e) => e.args))
    expect(logged).not.toContain('sk-live-secret-value-123456')
    expect(logged).not.toContain('sk-0123456789abcdefghij')
    const printed = JSON.stringify(
      [...vi.mocked(console.log).mock.calls, ...vi.mocked(console.error).mock.calls].map((c) => c.slice(5)),
    )
    expect(printed).not.toContain('sk-live-secret-value-123456')
    expect(printed).not.toContain('sk-0123456789abcdefghij')
  })

  it('a skill\'s variables are masked in the log whatever their names', async () => {
    await api.updateSkillConfig({ skillId: 'github', enabled: true, env: { GITHUB_PAT: 'ghp_typed-into-the-dialog' } })
    await api.getSkillDetail('github')
    expect(fake.calls[0]!.args).toEqual({
      params: { skillId: 'github', enabled: true, env: { GITHUB_PAT: 'ghp_typed-into-the-dialog' } },
    })
    const logged = JSON.stringify(apiEntries().map((e) => e.args))
    expect(logged).toContain('ghp_...alog')
    expect(logged).not.toContain('ghp_typed-into-the-dialog')
  })
})
