import type { AttachmentKind, ChatViewMessage, PendingAttachment, SessionSummary } from '../../stores/chat'

export const DAY_MS = 86_400_000
export const MAX_ATTACHMENT_BYTES = 20 * 1024 * 1024
export const INPUT_MIN_HEIGHT = 44
export const INPUT_MAX_HEIGHT = 200
export const ATTACHMENT_ACCEPT =
  'image/*,video/*,audio/*,.pdf,.txt,.md,.json,.csv,.doc,.docx,.xls,.xlsx,.ppt,.pptx'

export function fileKind(mimeType: string): AttachmentKind {
  if (mimeType.startsWith('image/')) return 'image'
  if (mimeType.startsWith('video/')) return 'video'
  if (mimeType.startsWith('audio/')) return 'audio'
  return 'file'
}

export function clockTime(ms: number): string {
  return new Date(ms).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' })
}

/**
 * Local calendar days from the day of `ms` back from the day of `now`: 0 for
 * the same day (or a later one), 1 for the day before, whatever the hours
 * between. Days are counted on the dates, so a clock change does not shift them.
 */
export function daysBefore(ms: number, now: number = Date.now()): number {
  const day = (t: number) => {
    const d = new Date(t)
    return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / DAY_MS
  }
  return day(now) - day(ms)
}

/** How long ago a session changed, as the history list shows it. */
export function relativeTime(ms: number, now: number = Date.now()): string {
  const days = daysBefore(ms, now)
  if (days <= 0) return clockTime(ms)
  if (days === 1) return '昨天'
  if (days < 7) return `${days}天前`
  return new Date(ms).toLocaleDateString('zh-CN', { month: 'short', day: 'numeric' })
}

export type SessionGroupLabel = '今天' | '昨天' | '本周' | '更早'

export interface SessionGroup {
  label: SessionGroupLabel
  sessions: SessionSummary[]
}

const GROUP_ORDER: readonly SessionGroupLabel[] = ['今天', '昨天', '本周', '更早']

function groupOf(days: number): SessionGroupLabel {
  if (days <= 0) return '今天'
  if (days === 1) return '昨天'
  if (days < 7) return '本周'
  return '更早'
}

/** Sessions by the local day of their last change; empty groups are left out, order within a group kept. */
export function groupSessions(sessions: readonly SessionSummary[], now: number = Date.now()): SessionGroup[] {
  const buckets = new Map<SessionGroupLabel, SessionSummary[]>()
  for (const s of sessions) {
    const label = groupOf(daysBefore(s.updatedAt, now))
    const list = buckets.get(label) ?? []
    list.push(s)
    buckets.set(label, list)
  }
  return GROUP_ORDER.filter((l) => buckets.has(l)).map((label) => ({ label, sessions: buckets.get(label)! }))
}

export interface MessageGroup {
  role: string
  messages: ChatViewMessage[]
}

/**
 * Consecutive messages of one role, without system and tool messages and
 * without the placeholder the live bubbles stand in for.
 */
export function groupMessages(messages: readonly ChatViewMessage[], hiddenId: string | null): MessageGroup[] {
  const groups: MessageGroup[] = []
  for (const m of messages) {
    if (m.role === 'system' || m.role === 'tool' || m.id === hiddenId) continue
    const last = groups[groups.length - 1]
    if (last && last.role === m.role) last.messages.push(m)
    else groups.push({ role: m.role, messages: [m] })
  }
  return groups
}

/** Reasoning as quoted lines: the leading ">" and the blanks after it go, blank lines stay. */
export function reasoningLines(text: string): string[] {
  return text.split('\n').map((line) => line.replace(/^\s*>\s*/, ''))
}

export function attachmentId(now: number = Date.now()): string {
  return `att-${now}-${Math.random().toString(36).slice(2, 11)}`
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(file)
  })
}

/**
 * Reads the files that fit the size limit, each on its own; `add` gets each
 * one as soon as it has been read, so the order is the order reading ends.
 */
export function readAttachments(files: Iterable<File>, add: (a: PendingAttachment) => void): Promise<void> {
  const jobs: Promise<void>[] = []
  for (const file of files) {
    if (file.size > MAX_ATTACHMENT_BYTES) {
      console.warn('文件过大，跳过:', file.name)
      continue
    }
    jobs.push(
      readAsDataUrl(file).then(
        (dataUrl) => {
          const mimeType = file.type || 'application/octet-stream'
          add({ id: attachmentId(), name: file.name, mimeType, size: file.size, dataUrl, type: fileKind(mimeType) })
        },
        (err) => console.warn('读取文件失败:', file.name, err),
      ),
    )
  }
  return Promise.all(jobs).then(() => undefined)
}

export function clampHeight(contentHeight: number): number {
  return Math.min(INPUT_MAX_HEIGHT, Math.max(INPUT_MIN_HEIGHT, contentHeight))
}
