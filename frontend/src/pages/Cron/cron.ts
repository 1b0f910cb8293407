// Pure helpers of the scheduled jobs page, its job dialog and its run-log
// views: texts, the form and the records the commands take.

import type { CronSchedule, CronPayload, CronJobState, CronJob, CronJobList, CronStats, CronValidation, CronRunResult, CronRunLogEntry, CronRunLogFile } from '../../lib/commands/cron'
export type { CronSchedule, CronPayload, CronJobState, CronJob, CronJobList, CronStats, CronValidation, CronRunResult, CronRunLogEntry, CronRunLogFile }

/** An agent as the job dialog offers it. */
export interface AgentRef {
  id: string
  name: string
}

/** A local date and time in the zh-CN style. */
export function localDateTime(ms: number): string {
  return new Date(ms).toLocaleString('zh-CN', { hour12: false })
}

/**
 * An instant as the date and time of a job's zone. A job without a zone runs
 * in UTC, so an empty zone is UTC; a name this page does not know shows
 * local time.
 */
export function zonedDateTime(ms: number, zone: string): string {
  try {
    return new Date(ms).toLocaleString('zh-CN', { hour12: false, timeZone: zone || 'UTC' })
  } catch {
    return localDateTime(ms)
  }
}

const BLANK = '[ \\t\\n\\v\\f\\r]*'
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/
const PLAIN_UTC = new RegExp(
  `^${BLANK}(\\d{1,4})-${BLANK}(\\d{1,2})-${BLANK}(\\d{1,2})${BLANK}(\\d{1,2}):${BLANK}(\\d{1,2}):${BLANK}(\\d{1,2})$`,
)

function daysInMonth(y: number, m: number): number {
  return new Date(Date.UTC(y, m, 0)).getUTCDate()
}

// Milliseconds since 1970 for valid fields; null for a date that does not
// exist or lies before 1970, as the scheduler does.
function fieldsToMs(f: number[], offsetSeconds: number, millis: number): number | null {
  const [y, mo, d, h, mi, sec] = f as [number, number, number, number, number, number]
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 60) return null
  const base = new Date(0)
  base.setUTCFullYear(y, mo - 1, d)
  base.setUTCHours(h, mi, 0, 0)
  const secs = base.getTime() / 1000 + sec - offsetSeconds
  if (secs < 0) return null
  return secs * 1000 + millis
}

/**
 * A stored at-time read the way the scheduler reads it: RFC 3339 with its
 * offset ("T", "t" or a blank between date and time), else
 * "%Y-%m-%d %H:%M:%S" taken as UTC. Null when neither reads.
 */
export function parseAt(at: string): number | null {
  const r = RFC3339.exec(at)
  if (r) {
    const [, y, mo, d, h, mi, sec, frac, z, sign, oh, om] = r
    if (z || (Number(oh) <= 23 && Number(om) <= 59)) {
      const offset = z ? 0 : (sign === '-' ? -1 : 1) * (Number(oh) * 3600 + Number(om) * 60)
      const millis = frac ? Number(frac.slice(0, 3).padEnd(3, '0')) : 0
      const ms = fieldsToMs([y, mo, d, h, mi, sec].map(Number), offset, millis)
      if (ms !== null) return ms
    }
  }
  const p = PLAIN_UTC.exec(at)
  return p ? fieldsToMs(p.slice(1).map(Number), 0, 0) : null
}

export function localDate(ms: number): string {
  return new Date(ms).toLocaleDateString('zh-CN')
}

export function durationText(d: number): string {
  if (d < 1000) return `${d}ms`
  if (d < 60000) return `${Math.floor(d / 1000)}秒`
  if (d < 3600000) return `${Math.floor(d / 60000)}分钟`
  if (d < 86400000) return `${Math.floor(d / 3600000)}小时`
  return `${Math.floor(d / 86400000)}天`
}

export function nextRunText(t: number | undefined, now: number): string {
  if (!t) return '未计划'
  const r = t - now
  if (r < 0) return '已过期'
  if (r < 60000) return '即将执行'
  if (r < 3600000) return `${Math.floor(r / 60000)}分钟后`
  if (r < 86400000) return `${Math.floor(r / 3600000)}小时后`
  return localDateTime(t)
}

export function scheduleLine(s: CronSchedule): string {
  if (s.kind === 'at') {
    if (!s.at) return '一次性: '
    const ms = parseAt(s.at)
    return `一次性: ${ms === null ? s.at : localDateTime(ms)}`
  }
  if (s.kind === 'every') return `间隔: ${durationText(s.everyMs ?? 0)}`
  return `Cron: ${s.expr ?? ''}`
}

export type BadgeKind = 'running' | 'error' | 'ok' | 'pending' | 'paused'

export function statusBadge(job: CronJob): { kind: BadgeKind; text: string } {
  if (job.state?.runningAtMs != null) return { kind: 'running', text: '运行中' }
  if (!job.enabled) return { kind: 'paused', text: '已暂停' }
  if (job.state?.lastRunStatus === 'error') return { kind: 'error', text: '错误' }
  if (job.state?.lastRunStatus === 'ok') return { kind: 'ok', text: '正常' }
  return { kind: 'pending', text: '待执行' }
}

export function exportFileName(now: Date): string {
  return `cron-jobs-${now.toISOString().slice(0, 10)}.json`
}

// ---------------------------------------------------------------------------
// The job form

/** Six fields, seconds first, as the scheduler reads them: every hour. */
export const DEFAULT_EXPR = '0 0 * * * *'
export const EXPR_PLACEHOLDER = '例如: 0 0 * * * * (每小时，秒 分 时 日 月 周)'

export const INTERVAL_PRESETS: { ms: number; label: string }[] = [
  { ms: 60000, label: '每分钟' },
  { ms: 300000, label: '每5分钟' },
  { ms: 900000, label: '每15分钟' },
  { ms: 1800000, label: '每30分钟' },
  { ms: 3600000, label: '每小时' },
  { ms: 21600000, label: '每6小时' },
  { ms: 43200000, label: '每12小时' },
  { ms: 86400000, label: '每天' },
]

export interface JobForm {
  name: string
  enabled: boolean
  deleteAfterRun: boolean
  scheduleKind: 'cron' | 'every' | 'at'
  scheduleExpr: string
  scheduleTz: string
  scheduleEveryMs: number
  scheduleAt: string // the date-and-time input's value: YYYY-MM-DDTHH:MM[:SS], local
  // The stored at-time and the input value made from it: while the input
  // still holds that value the stored text goes back unchanged.
  storedAt: string
  storedAtInput: string
  payloadKind: 'agentTurn' | 'systemEvent'
  payloadText: string
  agentId: string
  payloadMessage: string
  payloadModel: string
  sessionTarget: string
  wakeMode: string
  // The edited job's schedule and payload as they came: what the dialog does
  // not show goes back from here. Null for a new job.
  storedSchedule: CronSchedule | null
  storedPayload: CronPayload | null
}

/** The machine's own zone name, which a new job starts with. */
export function systemTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? ''
  } catch {
    return ''
  }
}

export function defaultForm(zone = systemTimeZone()): JobForm {
  return {
    name: '',
    enabled: true,
    deleteAfterRun: false,
    scheduleKind: 'cron',
    scheduleExpr: DEFAULT_EXPR,
    scheduleTz: zone,
    scheduleEveryMs: 3600000,
    scheduleAt: '',
    storedAt: '',
    storedAtInput: '',
    payloadKind: 'agentTurn',
    payloadText: '',
    agentId: '',
    payloadMessage: '',
    payloadModel: '',
    sessionTarget: 'main',
    wakeMode: 'next-heartbeat',
    storedSchedule: null,
    storedPayload: null,
  }
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

/** A stored at-time as the date-and-time input shows it, in local time; seconds only when set. */
export function toLocalInput(at: string | undefined): string {
  if (!at) return ''
  const ms = parseAt(at)
  if (ms === null) return ''
  const d = new Date(ms)
  const secs = d.getSeconds() ? `:${pad(d.getSeconds())}` : ''
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}${secs}`
}

/**
 * The input's local date and time as RFC 3339 with the local offset of that
 * moment ("2030-01-01T08:00:00+08:00"), which the scheduler reads; empty
 * stays empty.
 */
export function toRfc3339Local(value: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(value)
  if (!m) return value
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0)) as number[]
  const local = new Date(y!, mo! - 1, d!, h!, mi!, s!)
  const offset = -local.getTimezoneOffset()
  const sign = offset >= 0 ? '+' : '-'
  const abs = Math.abs(offset)
  return `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${pad(s!)}${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
}

export function formFromJob(job: CronJob, zone = systemTimeZone()): JobForm {
  const f = defaultForm(zone)
  f.name = job.name
  f.enabled = job.enabled
  f.deleteAfterRun = job.deleteAfterRun
  f.scheduleKind = job.schedule.kind
  f.scheduleExpr = job.schedule.expr || DEFAULT_EXPR
  // The stored zone, none included: a job without one runs in UTC.
  f.scheduleTz = job.schedule.tz ?? ''
  f.scheduleEveryMs = job.schedule.everyMs || 3600000
  f.scheduleAt = toLocalInput(job.schedule.at)
  f.storedAt = job.schedule.at ?? ''
  f.storedAtInput = f.scheduleAt
  f.payloadKind = job.payload.kind
  f.payloadText = job.payload.text || ''
  f.agentId = job.agentId || ''
  f.payloadMessage = job.payload.message || ''
  f.payloadModel = job.payload.model || ''
  f.sessionTarget = job.sessionTarget
  f.wakeMode = job.wakeMode
  f.storedSchedule = job.schedule
  f.storedPayload = job.payload
  return f
}

/** The first check that fails, as the message to show; null when all pass. */
export function formProblem(f: JobForm, validation: CronValidation | null): string | null {
  if (!f.name.trim()) return '请输入任务名称'
  if (f.scheduleKind === 'cron') {
    if (!f.scheduleExpr.trim()) return '请输入 Cron 表达式'
    if (validation && !validation.valid) return 'Cron 表达式无效，请检查'
  }
  if (f.scheduleKind === 'at' && !f.scheduleAt) return '请选择执行时间'
  if (f.payloadKind === 'systemEvent' && !f.payloadText.trim()) return '请输入系统事件文本'
  if (f.payloadKind === 'agentTurn' && !f.payloadMessage.trim()) return '请输入 Agent 消息'
  return null
}

/**
 * The members of a stored record of the given kind that the dialog does not
 * show, to be sent back as they came (the gateway's delivery settings, a
 * stagger, an anchor...). A record of another kind gives nothing: its
 * members belong to the kind the user left.
 */
function unshown<T extends { kind: string }>(stored: T | null, kind: string, shown: readonly string[]): Partial<T> {
  if (!stored || stored.kind !== kind) return {}
  const rest: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(stored)) if (!shown.includes(key)) rest[key] = value
  return rest as Partial<T>
}

const SHOWN_SCHEDULE = ['kind', 'at', 'everyMs', 'expr', 'tz'] as const
const SHOWN_PAYLOAD = ['kind', 'text', 'message', 'model'] as const

export function buildSchedule(f: JobForm): CronSchedule {
  const kept = unshown(f.storedSchedule, f.scheduleKind, SHOWN_SCHEDULE)
  if (f.scheduleKind === 'every') return { kind: 'every', everyMs: f.scheduleEveryMs, ...kept }
  if (f.scheduleKind === 'at') {
    if (f.storedAt && f.scheduleAt !== '' && f.scheduleAt === f.storedAtInput) return { kind: 'at', at: f.storedAt, ...kept }
    return { kind: 'at', at: toRfc3339Local(f.scheduleAt), ...kept }
  }
  const s: CronSchedule = { kind: 'cron', expr: f.scheduleExpr }
  if (f.scheduleTz) s.tz = f.scheduleTz
  return { ...s, ...kept }
}

export function buildPayload(f: JobForm): CronPayload {
  const kept = unshown(f.storedPayload, f.payloadKind, SHOWN_PAYLOAD)
  if (f.payloadKind === 'systemEvent') return { kind: 'systemEvent', text: f.payloadText, ...kept }
  const p: CronPayload = { kind: 'agentTurn', message: f.payloadMessage }
  if (f.payloadModel) p.model = f.payloadModel
  return { ...p, ...kept }
}

export function buildParams(f: JobForm, jobId?: string): Record<string, unknown> {
  const params: Record<string, unknown> = jobId ? { jobId } : {}
  params.name = f.name
  params.schedule = buildSchedule(f)
  params.payload = buildPayload(f)
  params.enabled = f.enabled
  if (f.agentId) params.agentId = f.agentId
  params.sessionTarget = f.sessionTarget
  params.wakeMode = f.wakeMode
  params.deleteAfterRun = f.deleteAfterRun
  return params
}

/**
 * Answers of overlapping requests applied in the order they were asked:
 * an answer to an older request than the last one applied is dropped.
 */
export function latestOnly() {
  let asked = 0
  let applied = 0
  return {
    next(): number {
      return ++asked
    },
    accept(ticket: number): boolean {
      if (ticket < asked || ticket <= applied) return false
      applied = ticket
      return true
    },
    cancel(): void {
      asked++
    },
  }
}

// ---------------------------------------------------------------------------
// Run logs

export type LogView = 'job' | 'files'

export function logStatusKind(status: string | undefined, view: LogView): 'ok' | 'error' | 'running' | 'other' {
  if (status === 'ok') return 'ok'
  if (status === 'finished') return view === 'files' ? 'ok' : 'other'
  if (status === 'error') return 'error'
  if (status === 'running') return 'running'
  return 'other'
}

export function actionLabel(action: string, view: LogView): string {
  if (action === 'start') return '开始执行'
  if (action === 'complete') return '执行完成'
  if (action === 'finished') return view === 'files' ? '执行完成' : 'finished'
  if (action === 'skip') return '跳过执行'
  return action
}

export function logDurationText(d: number): string {
  if (d === 0) return '-'
  if (d < 1000) return `${d}ms`
  return `${(d / 1000).toFixed(1)}s`
}

export function logSizeText(n: number): string {
  if (n < 1024) return `${n} B`
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`
  return `${(n / 1048576).toFixed(2)} MB`
}

/** Entries grouped by local date, the groups in the order of their first entry. */
export function groupByDay(entries: CronRunLogEntry[]): { date: string; entries: CronRunLogEntry[] }[] {
  const groups: { date: string; entries: CronRunLogEntry[] }[] = []
  const byDate = new Map<string, CronRunLogEntry[]>()
  for (const e of entries) {
    const date = localDate(e.ts)
    let list = byDate.get(date)
    if (!list) {
      list = []
      byDate.set(date, list)
      groups.push({ date, entries: list })
    }
    list.push(e)
  }
  return groups
}
