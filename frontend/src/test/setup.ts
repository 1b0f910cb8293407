import { beforeEach, vi } from 'vitest'

// The page logs to the console a lot; keep test output readable while
// letting tests inspect what was printed.
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  window.localStorage.clear()
})
