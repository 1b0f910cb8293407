/** Byte counts as the views show them: units of 1024, one decimal above bytes. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  if (bytes < 1024 ** 3) return `${(bytes / 1024 / 1024).toFixed(1)} MB`
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`
}

/**
 * The update views' size text: an empty or unknown size (a release without
 * a package, a download before its first bytes) shows nothing at all.
 */
export function updateSizeText(bytes: number | null | undefined): string {
  return bytes ? formatFileSize(bytes) : ''
}

// The back end names a refused download by its status line, whose reason
// phrase is English; the page says it in its own words with the code.
const REFUSED_DOWNLOAD = /^下载失败: HTTP (\d{3})(?: [^\n]*)?$/

/** A download failure as the update views show it; other texts stay as they are. */
export function downloadFailureText(text: string): string {
  const refused = REFUSED_DOWNLOAD.exec(text)
  return refused ? `下载失败: 服务器返回 ${refused[1]}` : text
}

const HTML_ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]!)
}

/**
 * Release notes as markup: everything escaped first, then "# title" runs
 * shown bold without their marks, line breaks kept.
 */
export function releaseNotesHtml(notes: string): string {
  return notes
    .split(/\r?\n/)
    .map((line) => escapeHtml(line).replace(/#{1,6}\s(.*)$/, (_m, rest: string) => `<strong>${rest}</strong>`))
    .join('<br>')
}
