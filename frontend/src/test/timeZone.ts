import { afterAll, beforeAll } from 'vitest'

/** Runs the enclosing describe block's tests with the machine's zone set to `zone`. */
export function inTimeZone(zone: string): void {
  const before = process.env.TZ
  beforeAll(() => {
    process.env.TZ = zone
  })
  afterAll(() => {
    if (before === undefined) delete process.env.TZ
    else process.env.TZ = before
  })
}
