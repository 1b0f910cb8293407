export type OpenerModule = typeof import('./opener')

let pending: Promise<OpenerModule> | null = null

/** Loads the opener module on first use and hands out the same one after. */
export function loadOpener(): Promise<OpenerModule> {
  if (!pending) {
    pending = import('./opener').catch((err) => {
      pending = null
      throw err
    })
  }
  return pending
}
