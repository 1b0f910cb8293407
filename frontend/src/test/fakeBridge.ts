import type { MarluneBridge, ShellEvent } from '../lib/bridge'

export interface Call {
  cmd: string
  args: Record<string, unknown> | undefined
}

/** An answer: a value, a function of the arguments, or a rejection via `reject(...)`. */
export type Answer = unknown | ((args: Record<string, unknown>) => unknown)

const REJECT = Symbol('reject')

export function reject(error: unknown) {
  return { [REJECT]: error }
}

function isRejection(v: unknown): v is { [REJECT]: unknown } {
  return typeof v === 'object' && v !== null && REJECT in v
}

/**
 * Installs a stand-in for the shell's page API. Unknown commands reject with
 * a not-found text, as the real shell does.
 */
export function installFakeBridge(answers: Record<string, Answer> = {}) {
  const calls: Call[] = []
  const listeners = new Map<string, Set<(e: ShellEvent) => void>>()
  const opened: string[] = []
  const opener: string[][] = []
  let nextId = 1

  const bridge: MarluneBridge = {
    core: {
      invoke(cmd: string, args?: Record<string, unknown>) {
        calls.push({ cmd, args })
        if (!(cmd in answers)) return Promise.reject(`command ${cmd} not found`)
        let answer = answers[cmd]
        try {
          if (typeof answer === 'function') answer = (answer as (a: Record<string, unknown>) => unknown)(args ?? {})
        } catch (err) {
          return Promise.reject(err)
        }
        if (isRejection(answer)) return Promise.reject(answer[REJECT])
        return Promise.resolve(answer) as Promise<never>
      },
    },
    event: {
      listen(name, handler) {
        const set = listeners.get(name) ?? new Set()
        set.add(handler as (e: ShellEvent) => void)
        listeners.set(name, set)
        return Promise.resolve(() => {
          set.delete(handler as (e: ShellEvent) => void)
        })
      },
    },
    dialog: {
      open: () => Promise.resolve(null),
      save: () => Promise.resolve(null),
    },
    fs: {
      readFile: () => Promise.resolve(new Uint8Array()),
      writeFile: () => Promise.resolve(),
    },
    shell: {
      open(target: string) {
        opened.push(target)
        return Promise.resolve()
      },
    },
    opener: {
      openUrl: (url: string, openWith?: string) => {
        opener.push(['openUrl', url, String(openWith)])
        return Promise.resolve()
      },
      openPath: (path: string, openWith?: string) => {
        opener.push(['openPath', path, String(openWith)])
        return Promise.resolve()
      },
      revealItemInDir: (paths: string | string[]) => {
        opener.push(['revealItemInDir', ...(Array.isArray(paths) ? paths : ['NOT A LIST', paths])])
        return Promise.resolve()
      },
    },
  }
  window.__MARLUNE__ = bridge

  return {
    bridge,
    calls,
    opened,
    opener,
    answers,
    emit(name: string, payload: unknown) {
      for (const h of listeners.get(name) ?? []) h({ event: name, id: nextId++, payload })
    },
    listenerCount(name: string) {
      return listeners.get(name)?.size ?? 0
    },
    uninstall() {
      delete window.__MARLUNE__
    },
  }
}

export type FakeBridge = ReturnType<typeof installFakeBridge>
