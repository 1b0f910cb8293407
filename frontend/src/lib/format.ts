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
