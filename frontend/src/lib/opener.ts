// Kept in its own chunk: only the settings page needs it, and only on demand.
import { bridge } from './bridge'

export function openUrl(url: string, openWith?: string): Promise<void> {
  return bridge().opener.openUrl(url, openWith)
}

export function openPath(path: string, openWith?: string): Promise<void> {
  return bridge().opener.openPath(path, openWith)
}

/** A single path is sent as a one-element list, as the shell expects a list. */
export function revealItemInDir(paths: string | string[]): Promise<void> {
  return bridge().opener.revealItemInDir(Array.isArray(paths) ? paths : [paths])
}
