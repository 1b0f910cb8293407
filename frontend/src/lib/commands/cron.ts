// Records the scheduled-job commands answer with.

export interface CronSchedule {
  kind: 'at' | 'every' | 'cron'
  at?: string
  everyMs?: number
  anchorMs?: number
  expr?: string
  tz?: string
  staggerMs?: number
}

export interface CronPayload {
  kind: 'systemEvent' | 'agentTurn'
  text?: string
  message?: string
  model?: string
  fallbacks?: string[]
  thinking?: string
  timeoutSeconds?: number
  allowUnsafeExternalContent?: boolean
  lightContext?: boolean
  deliver?: boolean
  channel?: string
  to?: string
  bestEffortDeliver?: boolean
}

export interface CronJobState {
  nextRunAtMs?: number
  runningAtMs?: number
  lastRunAtMs?: number
  lastRunStatus?: string
  lastDurationMs?: number
  lastError?: string
}

export interface CronJob {
  id: string
  name: string
  enabled: boolean
  schedule: CronSchedule
  agentId?: string
  sessionTarget: string
  wakeMode: string
  payload: CronPayload
  deleteAfterRun: boolean
  state: CronJobState
  createdAtMs: number
  updatedAtMs: number
}

export interface CronJobList {
  jobs: CronJob[]
  total: number
  enabledCount: number
  runningCount: number
}

export interface CronStats {
  total: number
  enabled: number
  disabled: number
  running: number
  pending: number
  recentSuccess: number
  recentError: number
  runsLast24h: number
}

export interface CronValidation {
  valid: boolean
  error?: string
  nextRuns: number[]
  description?: string
}

export interface CronRunResult {
  jobId: string
  status: string
  error?: string
  summary?: string
  sessionId?: string
}

export interface CronRunLogEntry {
  ts: number
  jobId: string
  action: string
  status?: string
  error?: string
  summary?: string
  durationMs?: number
  nextRunAtMs?: number
  model?: string
  provider?: string
  sessionId?: string
}

export interface CronRunLogFile {
  name: string
  path: string
  size: number
  modifiedMs: number
  entryCount: number
}

export interface CronRunLogPage {
  entries: CronRunLogEntry[]
  total: number
  hasMore: boolean
}

export interface CronRunLogFileList {
  files: CronRunLogFile[]
  total: number
}

/** One past run of a job, as its history lists it. */
export interface CronHistoryEntry {
  timestamp: number
  status: string | null
  error: string | null
  durationMs: number | null
}
