// The window shell publishes its page API on `window.__MARLUNE__` before any
// page script runs. Everything the page does with the back end goes through
// the small surface typed here.

export interface ShellEvent<T = unknown> {
  event: string
  id: number
  payload: T
}

export type UnlistenFn = () => void

export interface FileFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  defaultPath?: string
  directory?: boolean
  multiple?: boolean
  filters?: FileFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: FileFilter[]
}

export interface MarluneBridge {
  core: {
    invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
  }
  event: {
    listen<T = unknown>(name: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn>
  }
  dialog: {
    open(options?: OpenDialogOptions): Promise<string | string[] | null>
    save(options?: SaveDialogOptions): Promise<string | null>
  }
  fs: {
    readFile(path: string): Promise<Uint8Array>
    writeFile(path: string, data: Uint8Array | string): Promise<void>
  }
  shell: {
    open(target: string): Promise<void>
  }
  opener: {
    openUrl(url: string, openWith?: string): Promise<void>
    openPath(path: string, openWith?: string): Promise<void>
    revealItemInDir(paths: string | string[]): Promise<void>
  }
  notification?: Record<string, (...args: unknown[]) => unknown>
  process?: {
    exit(code?: number): Promise<void>
    relaunch(): Promise<void>
  }
}

declare global {
  interface Window {
    __MARLUNE__?: MarluneBridge
  }
}

/** True only inside the application window, where the shell's bridge exists. */
export function isAppShell(): boolean {
  return typeof window !== 'undefined' && window.__MARLUNE__ != null
}

/**
 * The bridge object itself. Outside the shell this throws the plain
 * TypeError a missing object would cause, so direct calls fail the way the
 * pages expect and guard against with `isAppShell` where it matters.
 */
export function bridge(): MarluneBridge {
  return (window as Window).__MARLUNE__ as MarluneBridge
}

/**
 * Calls a back-end command directly: no guard and nothing logged. The
 * argument object is always present on the wire.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().core.invoke<T>(cmd, args)
  } catch (err) {
    return Promise.reject(err)
  }
}

/** Subscribes to a back-end event; resolves with the function that stops it. */
export function listen<T = unknown>(
  name: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  try {
    return bridge().event.listen<T>(name, handler)
  } catch (err) {
    return Promise.reject(err)
  }
}

/** Asks the desktop to open an address with its default handler. */
export function shellOpen(target: string): Promise<void> {
  try {
    return bridge().shell.open(target)
  } catch (err) {
    return Promise.reject(err)
  }
}

/** Turns whatever a failed call rejected with into the text the page shows. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message
  return String(err)
}
