// The focus ring is drawn in full the moment a control takes focus: a
// transition of every property would grow it from nothing, and a control
// just reached by a key would show no ring for a moment.
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'

// Read as the file it is: the test run leaves style sheets out of imports.
const css = readFileSync('src/styles/main.css', 'utf8').replace(/\/\*[\s\S]*?\*\//g, '')

describe('the focus ring', () => {
  const transitions = [...css.matchAll(/transition(?:-property)?\s*:\s*([^;}]+)/g)].map((m) => m[1]!.trim())

  it('is found in the style sheet, with the transitions to check', () => {
    expect(css).toMatch(/:focus-visible\s*{[^}]*outline:\s*2px solid/)
    expect(transitions.length).toBeGreaterThan(0)
  })

  it.each(transitions)('is not animated by "%s"', (value) => {
    const properties = value.split(',').map((part) => part.trim().split(/\s+/)[0])
    expect(properties.filter((p) => p === 'all' || p!.startsWith('outline'))).toEqual([])
  })
})
