import { formatTime, type LogEntry, type LogLevel } from '../../lib/logger'

export type LevelFilter = 'all' | LogLevel

export interface LogFilters {
  level: LevelFilter
  module: string
}

export function filterEntries(entries: readonly LogEntry[], filters: LogFilters): LogEntry[] {
  return entries.filter(
    (e) => (filters.level === 'all' || e.level === filters.level) && (filters.module === 'all' || e.module === filters.module),
  )
}

/** Distinct modules in order of first appearance. */
export function moduleChoices(entries: readonly LogEntry[]): string[] {
  return [...new Set(entries.map((e) => e.module))]
}

export function countLevel(entries: readonly LogEntry[], level: LogLevel): number {
  return entries.reduce((n, e) => (e.level === level ? n + 1 : n), 0)
}

function argText(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`
  if (value !== null && typeof value === 'object') return JSON.stringify(value, null, 2)
  return String(value)
}

/** The second row of an entry: each value as indented JSON or as text. */
export function formatArgs(args: readonly unknown[]): string {
  try {
    return args.map(argText).join(' ')
  } catch {
    return '[无法序列化]'
  }
}

// Errors have no enumerable fields; without this they would export as "{}".
function jsonReplacer(_key: string, value: unknown): unknown {
  return value instanceof Error ? `${value.name}: ${value.message}` : value
}

const pad = (n: number) => String(n).padStart(2, '0')

function exportLine(entry: LogEntry): string {
  const t = entry.timestamp
  const time = `${pad(t.getHours())}:${pad(t.getMinutes())}:${pad(t.getSeconds())}`
  let line = `[${time}] [${entry.level.toUpperCase()}] [${entry.module}] ${entry.message}`
  if (entry.args.length > 0) {
    let json: string
    try {
      json = JSON.stringify(entry.args, jsonReplacer)
    } catch {
      json = '[无法序列化]'
    }
    line += ` ${json}`
  }
  return line
}

export function exportText(entries: readonly LogEntry[]): string {
  return entries.map(exportLine).join('\n')
}

/** "marlune-logs-" + the UTC date + ".txt". */
export function exportFileName(now: Date): string {
  return `marlune-logs-${now.toISOString().slice(0, 10)}.txt`
}

export { formatTime }
