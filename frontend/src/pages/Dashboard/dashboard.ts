import { GATEWAY_PORT } from '../../app/constants'
import type { ServiceStatus, SystemInfoReport } from '../../types/backend'
import type { DoctorCheck, FixResult } from '../../types/diagnostics'

/** The dashboard's own polls, in milliseconds; they run only while it is shown. */
export const STATUS_POLL_MS = 3000
export const LOG_POLL_MS = 2000
export const LOG_LINES = 50

export function portText(status: ServiceStatus | null): string {
  return String(status?.port || GATEWAY_PORT)
}

export function pidText(status: ServiceStatus | null): string {
  return status?.pid != null ? String(status.pid) : '--'
}

export function memoryText(status: ServiceStatus | null): string {
  const mb = status?.memory_mb
  return mb ? `${mb.toFixed(1)} MB` : '--'
}

export function uptimeText(status: ServiceStatus | null): string {
  const seconds = status?.uptime_seconds
  if (!seconds) return '--'
  const hours = Math.floor(seconds / 3600)
  const minutes = Math.floor((seconds % 3600) / 60)
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`
}

export type LineTone = 'red' | 'yellow' | 'green' | 'gray'

const TONE_WORDS: [LineTone, string[]][] = [
  ['red', ['error', 'Error', 'ERROR']],
  ['yellow', ['warn', 'Warn', 'WARN']],
  ['green', ['info', 'Info', 'INFO']],
]

/** Colour of a gateway log line, by the first word family it contains. */
export function logLineTone(line: string): LineTone {
  for (const [tone, words] of TONE_WORDS) {
    if (words.some((w) => line.includes(w))) return tone
  }
  return 'gray'
}

const OS_NAMES: Record<string, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' }

export function osText(info: SystemInfoReport | null): string {
  if (!info) return '-- ()'
  return `${OS_NAMES[info.os] ?? info.os} ${info.os_version} (${info.arch})`
}

export function gatewayVersionText(info: SystemInfoReport | null): string {
  if (!info?.brimhold_installed) return '未安装'
  return info.brimhold_version ?? '已安装'
}

export interface DoctorReport {
  /** Lines appended to the live log panel. */
  logLines: string[]
  /** Dialog message, title and variant. */
  message: string
  variant: 'success' | 'warning'
  details: string
}

export function doctorReport(checks: DoctorCheck[]): DoctorReport {
  const logLines = ['[Marlune] 诊断结果:']
  const details: string[] = []
  let passed = 0
  for (const check of checks) {
    const summary = `${check.passed ? '✓' : '✗'} ${check.name}: ${check.message}`
    logLines.push(`  ${summary}`)
    details.push(summary)
    if (check.passed) {
      passed += 1
    } else if (check.suggestion) {
      logLines.push(`    建议: ${check.suggestion}`)
      details.push(`  建议: ${check.suggestion}`)
    }
  }
  const allPassed = passed === checks.length
  return {
    logLines,
    message: allPassed
      ? `诊断完成：所有 ${checks.length} 项检查均通过`
      : `诊断完成：${passed}/${checks.length} 项通过\n\n建议点击"修复"按钮自动修复问题`,
    variant: allPassed ? 'success' : 'warning',
    details: details.join('\n'),
  }
}

export interface FixReport {
  logLines: string[]
  title: string
  variant: 'success' | 'warning'
  detailsLabel: string
}

export function fixReport(result: FixResult): FixReport {
  const detailLines = (result.details ?? '')
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '')
    .map((line) => `  ${line}`)
  return {
    logLines: [`[Marlune] ${result.success ? '✓' : '✗'} ${result.message}`, ...detailLines],
    title: result.success ? '修复完成' : '修复结果',
    variant: result.success ? 'success' : 'warning',
    detailsLabel: result.success ? '修复详情' : '修复日志',
  }
}
