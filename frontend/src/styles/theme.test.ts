// The theme's colours, read from the style sheet itself: changing a colour
// back to one that cannot be read fails here.
import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'

// Read as the file it is: the test run leaves style sheets out of imports.
const css = readFileSync('src/styles/main.css', 'utf8')

interface Rule {
  selector: string
  decls: Record<string, string>
  // The at-rules around it (@layer base, @theme, ...), outermost first.
  within: string[]
}

function rules(text: string): Rule[] {
  const src = text.replace(/\/\*[\s\S]*?\*\//g, '')
  const out: Rule[] = []
  const stack: string[] = []
  let start = 0
  for (let i = 0; i < src.length; i++) {
    if (src[i] === '{') {
      // What stands before a block's brace after the last statement is its selector.
      stack.push(src.slice(start, i).split(';').pop()!.trim())
      start = i + 1
    } else if (src[i] === '}') {
      const body = src.slice(start, i)
      const selector = stack.pop() ?? ''
      if (!body.includes('{')) {
        const decls: Record<string, string> = {}
        for (const d of body.split(';')) {
          const at = d.indexOf(':')
          if (at > 0) decls[d.slice(0, at).trim()] = d.slice(at + 1).trim()
        }
        out.push({ selector, decls, within: [...stack] })
      }
      start = i + 1
    }
  }
  return out
}

const RULES = rules(css)
const THEME = Object.assign({}, ...RULES.filter((r) => r.selector === '@theme').map((r) => r.decls)) as Record<string, string>

function colour(value: string): [number, number, number] {
  const v = value.replace(/var\((--[\w-]+)\)/, (_, name: string) => THEME[name] ?? name)
  const hex = v === '#fff' ? 'ffffff' : /^#([0-9a-f]{6})$/i.exec(v)?.[1]
  if (!hex) throw new Error(`not a colour of the theme: ${value}`)
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number]
}

function luminance([r, g, b]: [number, number, number]): number {
  const f = (c: number) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4)
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
}

function contrast(a: [number, number, number], b: [number, number, number]): number {
  const [x, y] = [luminance(a), luminance(b)]
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
}

// What a translucent colour shows over the page behind it.
const over = (c: [number, number, number], alpha: number, page: [number, number, number]) =>
  c.map((v, i) => Math.round(v * alpha + page[i]! * (1 - alpha))) as [number, number, number]

// The last value of a property among the rules for these selectors, in the
// order of the sheet (which is the order of its layers).
function last(selectors: string[], ...props: string[]): string | undefined {
  let found: string | undefined
  for (const r of RULES) {
    const names = r.selector.split(',').map((s) => s.trim())
    if (!names.some((n) => selectors.includes(n))) continue
    for (const p of props) if (r.decls[p] !== undefined) found = r.decls[p]
  }
  return found
}

const PAGE = colour('var(--color-dark-700)')
const DARK = ['--color-dark-500', '--color-dark-600', '--color-dark-700', '--color-dark-800', '--color-dark-900']

describe('theme colours', () => {
  // Each filled button's label against its own background, in every state
  // it can show; a disabled one is read through its opacity, over the page.
  const STATES = ['', ':hover', ':active', ':disabled']
  it.each(['.btn-primary', '.btn-danger'].flatMap((button) => STATES.map((state) => ({ name: button + state, button, state }))))(
    '$name reads at 4.5:1 or more',
    ({ button, state }) => {
      const chain = [button, `${button}${state}`]
      if (state === ':disabled') chain.unshift('button:disabled')
      const bg = colour(last(chain, 'background', 'background-color')!)
      const fg = colour(last(chain, 'color')!)
      const opacity = Number(last(chain, 'opacity') ?? 1)
      expect(contrast(over(fg, opacity, PAGE), over(bg, opacity, PAGE))).toBeGreaterThanOrEqual(4.5)
    },
  )

  // Buttons and bubbles filled with these shades carry white text.
  it.each(['--color-vrel-500', '--color-vrel-600', '--color-vrel-700'])('white on %s reads at 4.5:1 or more', (name) => {
    expect(contrast([255, 255, 255], colour(`var(${name})`))).toBeGreaterThanOrEqual(4.5)
  })

  // The keyboard focus ring: drawn for every control, outside the layers so
  // that no utility (focus:outline-none) takes it away, and seen at 3:1 or
  // more against the dark surfaces and the filled buttons it is drawn on.
  it('draws a focus ring every control shows, seen on every surface', () => {
    const ring = RULES.find((r) => r.selector === ':focus-visible')
    expect(ring, 'a rule for :focus-visible').toBeDefined()
    expect(ring!.within).toEqual([])
    const [width, style, value] = ring!.decls.outline!.split(/\s+/)
    expect(style).toBe('solid')
    expect(parseFloat(width!)).toBeGreaterThanOrEqual(2)
    const surfaces = [...DARK, '--color-vrel-500', '--color-vrel-600', '--color-danger-600', '--color-danger-700']
    for (const s of surfaces) expect(contrast(colour(value!), colour(`var(${s})`)), s).toBeGreaterThanOrEqual(3)
  })
})
