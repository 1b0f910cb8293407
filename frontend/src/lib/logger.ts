import { maskSecrets } from './mask'

export type LogLevel = 'debug' | 'info' | 'warn' | 'error'

export const LOG_LEVELS: readonly LogLevel[] = ['debug', 'info', 'warn', 'error']

const LEVEL_RANK: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 }

export const LOG_LEVEL_KEY = 'LOG_LEVEL'

export interface LogEntry {
  id: number
  timestamp: Date
  level: LogLevel
  module: string
  message: string
  args: unknown[]
}

export type NewLogEntry = Omit<LogEntry, 'id'>

type Listener = () => void

export class LogStore {
  readonly maxLogs = 500
  logs: LogEntry[] = []
  idCounter = 0
  listeners = new Set<Listener>()

  add(entry: NewLogEntry): void {
    this.idCounter += 1
    this.logs.push({ ...entry, args: [...entry.args], id: this.idCounter })
    if (this.logs.length > this.maxLogs) {
      this.logs = this.logs.slice(this.logs.length - this.maxLogs)
    }
    this.notify()
  }

  getAll(): LogEntry[] {
    return [...this.logs]
  }

  /** Empties the list; ids keep counting so an entry is never confused with a cleared one. */
  clear(): void {
    this.logs = []
    this.notify()
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener)
    return () => {
      this.listeners.delete(listener)
    }
  }

  private notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener()
      } catch (err) {
        console.error(err)
      }
    }
  }
}

export const logStore = new LogStore()

const LEVEL_STYLES: Record<LogLevel, { style: string; method: 'log' | 'warn' | 'error' }> = {
  debug: { style: 'color: #888; font-weight: normal', method: 'log' },
  info: { style: 'color: #4ade80; font-weight: normal', method: 'log' },
  warn: { style: 'color: #facc15; font-weight: bold', method: 'warn' },
  error: { style: 'color: #f87171; font-weight: bold', method: 'error' },
}

export const MODULE_COLORS: Record<string, string> = {
  App: '#a78bfa',
  Service: '#60a5fa',
  Config: '#34d399',
  AI: '#f472b6',
  Channel: '#fb923c',
  Setup: '#22d3ee',
  Dashboard: '#a3e635',
  Testing: '#e879f9',
  API: '#fbbf24',
  Chat: '#22d3ee',
}

const OTHER_MODULE_COLOR = '#94a3b8'

export function moduleColor(module: string): string {
  return MODULE_COLORS[module] ?? OTHER_MODULE_COLOR
}

function readStorage(): string | null {
  try {
    return window.localStorage.getItem(LOG_LEVEL_KEY)
  } catch {
    return null
  }
}

/** The threshold in force right now; anything unknown means "debug". */
export function currentLogLevel(): LogLevel {
  const stored = readStorage()
  return LOG_LEVELS.includes(stored as LogLevel) ? (stored as LogLevel) : 'debug'
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0')

/** 24-hour local time with milliseconds, e.g. 09:05:03.007. */
export function formatTime(date: Date): string {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`
}

// A "%" in a message would otherwise be read by the console as a format directive.
const escapeFormat = (text: string) => text.replace(/%/g, '%%')

export class Logger {
  constructor(
    readonly module: string,
    private readonly store: LogStore = logStore,
  ) {}

  debug(message: string, ...args: unknown[]): void {
    this.write('debug', message, args)
  }

  info(message: string, ...args: unknown[]): void {
    this.write('info', message, args)
  }

  warn(message: string, ...args: unknown[]): void {
    this.write('warn', message, args)
  }

  error(message: string, ...args: unknown[]): void {
    this.write('error', message, args)
  }

  apiCall(command: string, ...args: unknown[]): void {
    this.write('debug', `📡 调用 API: ${command}`, args)
  }

  apiResponse(command: string, result: unknown): void {
    this.write('debug', `✅ API 响应: ${command}`, [result])
  }

  apiError(command: string, error: unknown): void {
    this.write('error', `❌ API 错误: ${command}`, [error])
  }

  action(name: string, ...args: unknown[]): void {
    this.write('info', `👆 用户操作: ${name}`, args)
  }

  state(name: string, value: unknown): void {
    this.write('debug', `📊 状态变化: ${name}`, [value])
  }

  private write(level: LogLevel, message: string, rawArgs: unknown[]): void {
    if (LEVEL_RANK[level] < LEVEL_RANK[currentLogLevel()]) return
    const timestamp = new Date()
    const args = rawArgs.map((arg) => maskSecrets(arg))
    const { style, method } = LEVEL_STYLES[level]
    console[method](
      `%c${formatTime(timestamp)} %c[${escapeFormat(this.module)}]%c %c${escapeFormat(message)}`,
      'color: #666',
      `color: ${moduleColor(this.module)}; font-weight: bold`,
      '',
      style,
      ...args,
    )
    this.store.add({ timestamp, level, module: this.module, message, args })
  }
}

export function createLogger(module: string): Logger {
  return new Logger(module)
}

export const appLogger = createLogger('App')
export const aiLogger = createLogger('AI')
export const testingLogger = createLogger('Testing')
export const apiLogger = createLogger('API')
export const chatLogger = createLogger('Chat')

/** Stored unchecked; an unknown word simply means "debug" at the next call. */
export function setLogLevel(level: string): void {
  try {
    window.localStorage.setItem(LOG_LEVEL_KEY, level)
  } catch {
    // Storage can be unavailable; the level then stays as it was.
  }
  console.log(`%c日志级别已设置为: ${escapeFormat(String(level))}`, 'color: #4ade80; font-weight: bold')
}

declare global {
  interface Window {
    logStore?: LogStore
    setLogLevel?: (level: string) => void
  }
}

if (typeof window !== 'undefined') {
  window.logStore = logStore
  window.setLogLevel = setLogLevel
  console.log('%c🐚 Marlune 日志已启用', 'color: #a78bfa; font-weight: bold; font-size: 14px')
  console.log(
    '%c使用 setLogLevel("debug"|"info"|"warn"|"error") 设置日志级别',
    'color: #888; font-size: 12px',
  )
}
