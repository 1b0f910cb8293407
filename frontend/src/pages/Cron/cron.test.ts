import { describe, expect, it } from 'vitest'
import { inTimeZone } from '../../test/timeZone'
import {
  actionLabel,
  buildParams,
  defaultForm,
  durationText,
  formFromJob,
  formProblem,
  latestOnly,
  logDurationText,
  logSizeText,
  logStatusKind,
  nextRunText,
  parseAt,
  scheduleLine,
  zonedDateTime,
  statusBadge,
  toRfc3339Local,
  type CronJob,
  type CronPayload,
  type CronSchedule,
  type JobForm,
} from './cron'

const job = (over: Partial<CronJob> = {}): CronJob => ({
  id: 'cron-1',
  name: 'n',
  enabled: true,
  schedule: { kind: 'cron', expr: '0 0 9 * * *' },
  sessionTarget: 'main',
  wakeMode: 'next-heartbeat',
  payload: { kind: 'agentTurn', message: 'm' },
  deleteAfterRun: false,
  state: {},
  createdAtMs: 1,
  updatedAtMs: 1,
  ...over,
})

describe('texts', () => {
  it('durations and next runs', () => {
    const cases: [number, string][] = [
      [999, '999ms'],
      [59999, '59秒'],
      [3599999, '59分钟'],
      [86399999, '23小时'],
      [86400000, '1天'],
    ]
    for (const [d, want] of cases) expect(durationText(d)).toBe(want)
    expect(nextRunText(undefined, 0)).toBe('未计划')
    expect(nextRunText(0, 0)).toBe('未计划')
    expect(nextRunText(5, 10)).toBe('已过期')
    expect(nextRunText(59999, 0)).toBe('即将执行')
    expect(nextRunText(120000, 0)).toBe('2分钟后')
    expect(nextRunText(7200000, 0)).toBe('2小时后')
  })

  it('badges in order', () => {
    expect(statusBadge(job({ enabled: false, state: { runningAtMs: 1 } })).text).toBe('运行中')
    expect(statusBadge(job({ state: { lastRunStatus: 'error' } })).text).toBe('错误')
    expect(statusBadge(job({ state: { lastRunStatus: 'ok' } })).text).toBe('正常')
    expect(statusBadge(job({ state: { lastRunStatus: 'OK' } })).text).toBe('待执行')
    expect(statusBadge(job({ enabled: false, state: { lastRunStatus: 'error' } })).text).toBe('已暂停')
  })

  it('run-log labels differ between the two views only for finished', () => {
    expect(actionLabel('finished', 'job')).toBe('finished')
    expect(actionLabel('finished', 'files')).toBe('执行完成')
    expect(logStatusKind('finished', 'job')).toBe('other')
    expect(logStatusKind('finished', 'files')).toBe('ok')
    expect(logDurationText(0)).toBe('-')
    expect(logDurationText(1500)).toBe('1.5s')
    expect(logSizeText(2048)).toBe('2.0 KB')
    expect(logSizeText(3 * 1048576)).toBe('3.00 MB')
  })
})

describe('the job form', () => {
  it('defaults to six fields and the system zone', () => {
    const f = defaultForm('Asia/Shanghai')
    expect(f.scheduleExpr).toBe('0 0 * * * *')
    expect(f.scheduleTz).toBe('Asia/Shanghai')
  })

  // An edited job shows the zone it has, none included: a job without one
  // runs in UTC and must not gain the system's zone by being saved.
  it.each([
    { stored: { kind: 'cron', expr: '0 45 23 * * *' }, shown: '' },
    { stored: { kind: 'cron', expr: '0 45 23 * * *', tz: 'UTC' }, shown: 'UTC' },
    { stored: { kind: 'cron', expr: '0 45 23 * * *', tz: 'America/New_York' }, shown: 'America/New_York' },
    { stored: { kind: 'every', everyMs: 60000 }, shown: '' },
  ] as { stored: CronSchedule; shown: string }[])('edits $stored.kind with zone "$shown" and sends it back as it was', ({ stored, shown }) => {
    const f = formFromJob(job({ schedule: stored }), 'Asia/Shanghai')
    expect(f.scheduleTz).toBe(shown)
    expect(buildParams({ ...f, name: 'renamed' }, 'cron-1').schedule).toEqual(stored)
  })

  it('drops the zone the user cleared', () => {
    const f = formFromJob(job({ schedule: { kind: 'cron', expr: '0 0 9 * * *', tz: 'Asia/Shanghai' } }), 'Asia/Shanghai')
    expect(buildParams({ ...f, scheduleTz: '' }, 'cron-1').schedule).toEqual({ kind: 'cron', expr: '0 0 9 * * *' })
  })

  // A rename changes the name only: what the dialog does not show goes back
  // as it came, and what it shows is the form's.
  const gatewayPayload: CronPayload = {
    kind: 'agentTurn',
    message: 'm',
    model: 'openai/gpt-4',
    deliver: true,
    channel: 'telegram',
    to: '12345',
    timeoutSeconds: 300,
    fallbacks: ['a/b', 'c/d'],
    thinking: 'high',
    lightContext: true,
    bestEffortDeliver: false,
  }
  it.each([
    {
      what: 'a rename keeps every stored field',
      stored: { schedule: { kind: 'cron', expr: '0 0 9 * * *', tz: 'Asia/Shanghai', staggerMs: 30000 }, payload: gatewayPayload },
      change: (f: JobForm) => ({ ...f, name: 'renamed' }),
      want: { schedule: { kind: 'cron', expr: '0 0 9 * * *', tz: 'Asia/Shanghai', staggerMs: 30000 }, payload: gatewayPayload },
    },
    {
      what: 'an interval keeps its anchor',
      stored: { schedule: { kind: 'every', everyMs: 60000, anchorMs: 1234 }, payload: { kind: 'systemEvent', text: 't' } },
      change: (f: JobForm) => ({ ...f, scheduleEveryMs: 300000 }),
      want: { schedule: { kind: 'every', everyMs: 300000, anchorMs: 1234 }, payload: { kind: 'systemEvent', text: 't' } },
    },
    {
      what: 'changed shown fields are the form\'s, cleared ones go',
      stored: { schedule: { kind: 'cron', expr: '0 0 9 * * *', staggerMs: 5 }, payload: gatewayPayload },
      change: (f: JobForm) => ({ ...f, scheduleExpr: '0 0 10 * * *', payloadMessage: 'n', payloadModel: '' }),
      want: {
        schedule: { kind: 'cron', expr: '0 0 10 * * *', staggerMs: 5 },
        payload: (({ model: _, ...rest }) => ({ ...rest, message: 'n' }))(gatewayPayload),
      },
    },
    {
      what: 'a new kind starts without the old kind\'s fields',
      stored: { schedule: { kind: 'cron', expr: '0 0 9 * * *', staggerMs: 5 }, payload: gatewayPayload },
      change: (f: JobForm) => ({ ...f, scheduleKind: 'every' as const, payloadKind: 'systemEvent' as const, payloadText: 't' }),
      want: { schedule: { kind: 'every', everyMs: 3600000 }, payload: { kind: 'systemEvent', text: 't' } },
    },
  ] as {
    what: string
    stored: { schedule: CronSchedule; payload: CronPayload }
    change: (f: JobForm) => JobForm
    want: { schedule: CronSchedule; payload: CronPayload }
  }[])('$what', ({ stored, change, want }) => {
    const f = change(formFromJob(job(stored), 'Europe/Berlin'))
    const sent = buildParams(f, 'cron-1')
    expect(sent.schedule).toEqual(want.schedule)
    expect(sent.payload).toEqual(want.payload)
  })

  it('blocks an empty expression or time', () => {
    const f = { ...defaultForm('UTC'), name: 'a', payloadMessage: 'm' }
    expect(formProblem(f, null)).toBeNull()
    expect(formProblem({ ...f, scheduleExpr: '  ' }, null)).toBe('请输入 Cron 表达式')
    expect(formProblem(f, { valid: false, nextRuns: [] })).toBe('Cron 表达式无效，请检查')
    expect(formProblem({ ...f, scheduleKind: 'at' }, null)).toBe('请选择执行时间')
    expect(formProblem({ ...f, name: ' ' }, null)).toBe('请输入任务名称')
    expect(formProblem({ ...f, payloadKind: 'systemEvent' }, null)).toBe('请输入系统事件文本')
  })

  it('sends at-times in RFC 3339 with the local offset', () => {
    const text = toRfc3339Local('2030-01-01T08:00')
    expect(text).toMatch(/^2030-01-01T08:00:00[+-]\d{2}:\d{2}$/)
    expect(new Date(text).getTime()).toBe(new Date(2030, 0, 1, 8, 0).getTime())
    const f = { ...defaultForm(''), name: 'a', scheduleKind: 'at' as const, scheduleAt: '2030-01-01T08:00', payloadMessage: 'm' }
    expect(buildParams(f)).toEqual({
      name: 'a',
      schedule: { kind: 'at', at: text },
      payload: { kind: 'agentTurn', message: 'm' },
      enabled: true,
      sessionTarget: 'main',
      wakeMode: 'next-heartbeat',
      deleteAfterRun: false,
    })
    expect(buildParams({ ...f, scheduleKind: 'cron', scheduleTz: '', agentId: 'x' }, 'cron-1')).toMatchObject({
      jobId: 'cron-1',
      schedule: { kind: 'cron', expr: '0 0 * * * *' },
      agentId: 'x',
    })
  })

  // The back end's reading of a stored at-time: RFC 3339 with its offset, else
  // "%Y-%m-%d %H:%M:%S" taken as UTC.
  it.each([
    { at: '2030-01-02 03:04:05', want: Date.UTC(2030, 0, 2, 3, 4, 5) },
    { at: ' 2030-1-2  3:4:5', want: Date.UTC(2030, 0, 2, 3, 4, 5) },
    { at: '2030-01-0203:04:05', want: Date.UTC(2030, 0, 2, 3, 4, 5) },
    { at: '2030-01-02T03:04:05+08:00', want: Date.UTC(2030, 0, 1, 19, 4, 5) },
    { at: '2030-01-02t03:04:05.1234z', want: Date.UTC(2030, 0, 2, 3, 4, 5, 123) },
    { at: '2030-01-02 03:04:05-01:30', want: Date.UTC(2030, 0, 2, 4, 34, 5) },
    { at: '2030-01-02T03:04:05', want: null },
    { at: '2030-01-02T03:04Z', want: null },
    { at: '2030-02-29 00:00:00', want: null },
    { at: '2030-01-02T03:04:05+24:00', want: null },
    { at: '1969-12-31 23:59:59', want: null },
    { at: '2030-01-02 03:04:05 ', want: null },
    { at: 'soon', want: null },
  ])('reads the at-time "$at"', ({ at, want }) => {
    expect(parseAt(at)).toBe(want)
  })

  it('edits a stored at-time at its instant and sends it back unchanged when untouched', () => {
    const stored = '2030-01-02 03:04:05'
    const instant = new Date(Date.UTC(2030, 0, 2, 3, 4, 5))
    const f = formFromJob(job({ schedule: { kind: 'at', at: stored } }), 'UTC')
    const p = (n: number) => String(n).padStart(2, '0')
    expect(f.scheduleAt).toBe(
      `${instant.getFullYear()}-${p(instant.getMonth() + 1)}-${p(instant.getDate())}T${p(instant.getHours())}:${p(instant.getMinutes())}:05`,
    )
    expect(buildParams({ ...f, name: 'renamed' }, 'cron-1').schedule).toEqual({ kind: 'at', at: stored })
    const moved = buildParams({ ...f, scheduleAt: '2031-05-06T07:08' }, 'cron-1').schedule as { at: string }
    expect(new Date(moved.at).getTime()).toBe(new Date(2031, 4, 6, 7, 8).getTime())
    expect(scheduleLine({ kind: 'at', at: stored })).toBe(`一次性: ${instant.toLocaleString('zh-CN', { hour12: false })}`)
  })

  // The machine's own zone is set apart from UTC, so that an empty zone
  // shown in local time would show.
  describe('on a machine east of UTC', () => {
    inTimeZone('Asia/Shanghai')

    it.each([
      { zone: 'Asia/Shanghai', want: '2030/1/7 08:30:00' },
      { zone: 'UTC', want: '2030/1/7 00:30:00' },
      { zone: 'America/New_York', want: '2030/1/6 19:30:00' },
      { zone: '', want: '2030/1/7 00:30:00' },
    ])('shows a run in the zone "$zone"', ({ zone, want }) => {
      expect(zonedDateTime(Date.UTC(2030, 0, 7, 0, 30), zone)).toBe(want)
    })
  })

  it('keeps only the answer to the latest validation request', () => {
    const t = latestOnly()
    const first = t.next()
    const second = t.next()
    expect(t.accept(second)).toBe(true)
    expect(t.accept(first)).toBe(false)
    const third = t.next()
    t.cancel()
    expect(t.accept(third)).toBe(false)
  })
})
